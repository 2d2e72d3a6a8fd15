// The template corpus: each case a template, its data as JSON, and the expected output or
// error text. A corpus file holds several cases:
//
//   === name.tpl
//   --- template
//   ...
//   --- data
//   {...}
//   --- output            (or: --- error)
//   ...
//
// Each section is the lines up to the next marker, without the final line break. The template
// is parsed under the case's name, so errors name it.

#ifndef TEMPLATE_ENGINE_TESTS_CORPUS_HPP
#define TEMPLATE_ENGINE_TESTS_CORPUS_HPP

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <template_engine/Functions.hpp>
#include <template_engine/Json.hpp>
#include <template_engine/TemplateSet.hpp>

namespace template_engine::testing {

struct CorpusCase {
  std::string file;
  std::string name;
  std::string templateText;
  std::string data;
  std::optional<std::string> output;
  std::optional<std::string> error;
};

inline std::vector<CorpusCase> readCorpusFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<CorpusCase> cases;
  std::string line;
  std::string* section = nullptr;
  std::string sectionName;
  auto finishSection = [&]() {
    if (section != nullptr && !section->empty() && section->back() == '\n')
      section->pop_back();
    section = nullptr;
  };
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      finishSection();
      cases.push_back(CorpusCase{path.filename().string(), line.substr(4), "", "{}", {}, {}});
      continue;
    }
    if (line.rfind("--- ", 0) == 0 && !cases.empty()) {
      finishSection();
      CorpusCase& current = cases.back();
      sectionName = line.substr(4);
      if (sectionName == "template") {
        section = &current.templateText;
      } else if (sectionName == "data") {
        current.data.clear();
        section = &current.data;
      } else if (sectionName == "output") {
        current.output.emplace();
        section = &*current.output;
      } else if (sectionName == "error") {
        current.error.emplace();
        section = &*current.error;
      } else {
        throw std::runtime_error(path.string() + ": unknown section " + sectionName);
      }
      continue;
    }
    if (section != nullptr)
      *section += line + "\n";
  }
  finishSection();
  return cases;
}

inline std::vector<CorpusCase> readCorpus(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".txt")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<CorpusCase> cases;
  for (const auto& file : files) {
    std::vector<CorpusCase> more = readCorpusFile(file);
    cases.insert(cases.end(), more.begin(), more.end());
  }
  return cases;
}

// What a template gives: its output, or the error text of parsing, of the data or of running.
struct Outcome {
  std::string output;
  std::optional<std::string> error;
};

inline Outcome runTemplate(const std::string& name, const std::string& text, const Value& data) {
  TemplateSet set("__launcher_root_template__");
  set.setFunctions(funcMap(set));
  Outcome outcome;
  outcome.error = set.parse(name, text);
  if (outcome.error)
    return outcome;
  // Executed in a clone with its own table, as a render does.
  TemplateSet clone = set.clone();
  clone.setFunctions(funcMap(clone));
  outcome.error = clone.execute(name, data, &outcome.output);
  return outcome;
}

inline Outcome runCase(const CorpusCase& corpusCase) {
  Value data;
  if (std::optional<std::string> error = readJson(corpusCase.data, &data))
    return Outcome{"", "data: " + *error};
  return runTemplate(corpusCase.name, corpusCase.templateText, data);
}

}  // namespace template_engine::testing

#endif  // TEMPLATE_ENGINE_TESTS_CORPUS_HPP
