#include "Templating.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <template_engine/Functions.hpp>
#include <template_engine/Json.hpp>
#include <template_engine/TemplateSet.hpp>

#include "Internal.hpp"
#include "ObjectChecks.hpp"
#include "Versions.hpp"

namespace template_engine {

namespace {

// The two process-wide references. Each is replaced as a whole under the mutex and read by
// copying the shared pointer under it, so a render keeps the set it started with however many
// reloads follow; the mutex is held only for those copies, never while parsing or rendering.
struct EngineState {
  std::mutex mutex;
  std::shared_ptr<const std::string> directory;
  std::shared_ptr<const TemplateSet> root;
};

EngineState& engineState() {
  // Never destroyed: plugin threads may still render while the process exits.
  static EngineState* const state = new EngineState;
  return *state;
}

std::shared_ptr<const std::string> currentDirectory() {
  EngineState& state = engineState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.directory;
}

std::shared_ptr<const TemplateSet> currentRoot() {
  EngineState& state = engineState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.root;
}

void publishRoot(std::shared_ptr<const TemplateSet> root) {
  EngineState& state = engineState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.root = std::move(root);
}

std::string systemErrorText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::string joinPath(const std::string& directory, std::string_view name) {
  if (directory.empty())
    return std::string(name);
  return directory + (directory.back() == '/' ? "" : "/") + std::string(name);
}

// A path with a NUL byte names no file: the system would silently open the shorter path
// before it. The error shows the NUL as "\x00", since the caller reads the text up to a NUL.
void refuseNulInPath(const std::string& path) {
  if (path.find('\0') == std::string::npos)
    return;
  std::string shown;
  for (char c : path)
    shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
  throw TemplatingError("open " + shown + ": " + systemErrorText(EINVAL));
}

// The whole file; throws the system's error, naming the path.
std::string readTemplateFile(const std::string& path) {
  refuseNulInPath(path);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw TemplatingError("open " + path + ": " + systemErrorText(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw TemplatingError("read " + path + ": " + systemErrorText(errno));
  return text;
}

// The regular files (or links to them) directly in `directory` whose names end in ".tpl",
// sorted by name.
std::vector<std::string> templateFileNames(const std::string& directory) {
  const std::string opened = directory.empty() ? "." : directory;
  refuseNulInPath(opened);
  DIR* dir = ::opendir(opened.c_str());
  if (dir == nullptr)
    throw TemplatingError("open " + directory + ": " + systemErrorText(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tpl") != 0)
      continue;
    struct stat info {};
    if (::stat(joinPath(directory, name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
      names.push_back(name);
  }
  ::closedir(dir);
  if (names.empty())
    throw TemplatingError("template: no file matches " + quoteText(joinPath(directory, "*.tpl")));
  std::sort(names.begin(), names.end());
  return names;
}

// A new root set holding every template file of `directory`.
std::shared_ptr<const TemplateSet> parseDirectory(const std::string& directory) {
  auto root = std::make_shared<TemplateSet>(kRootTemplateName);
  root->setFunctions(funcMap(*root));
  for (const std::string& name : templateFileNames(directory)) {
    if (std::optional<std::string> error =
            root->parse(name, readTemplateFile(joinPath(directory, name))))
      throw TemplatingError(*error);
  }
  return root;
}

// The first line of the file without its line break (and a carriage return before it).
std::string firstLineOf(const std::string& path) {
  refuseNulInPath(path);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw TemplatingError("open " + path + ": " + systemErrorText(errno));
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad())
      throw TemplatingError("read " + path + ": " + systemErrorText(errno));
    throw TemplatingError("template file " + path + " is empty");
  }
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

// A line break, then only white space, then another line break.
bool hasBlankLine(const std::string& text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    std::size_t next = at + 1;
    while (next < text.size() &&
           (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' || text[next] == '\f'))
      ++next;
    if (next < text.size() && text[next] == '\n')
      return true;
  }
  return false;
}

}  // namespace

void loadTemplateDirectory(std::string directory) {
  {
    EngineState& state = engineState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.directory = std::make_shared<const std::string>(directory);
  }
  try {
    publishRoot(parseDirectory(directory));
  } catch (...) {
    // What the files held before the failure is not in force: renders find no template.
    auto empty = std::make_shared<TemplateSet>(kRootTemplateName);
    empty->setFunctions(funcMap(*empty));
    publishRoot(std::move(empty));
    throw;
  }
}

void reloadTemplateDirectory() {
  const std::shared_ptr<const std::string> directory = currentDirectory();
  if (!directory)
    throw TemplatingError("template engine not initialized");
  publishRoot(parseDirectory(*directory));
}

std::string RenderTemplateImpl(std::string_view name, std::string_view jobJson,
                               std::string_view pullSecret, std::string* pWarning) {
  Value job;
  if (std::optional<std::string> error = readJson(jobJson, &job))
    throw TemplatingError(*error);
  if (job.isNone())
    job = Value(Map());
  if (job.kind() != Kind::Map)
    throw TemplatingError(std::string("the job JSON is ") + kindName(job.kind()) +
                          ", not an object");
  const Value data(Map{{"Job", job}});

  const std::shared_ptr<const TemplateSet> root = currentRoot();
  if (!root)
    throw TemplatingError("template engine not initialized");
  TemplateSet clone = root->clone();
  clone.setFunctions(funcMap(clone));
  std::string out;
  if (std::optional<std::string> error = clone.execute(name, data, &out))
    throw TemplatingError(*error);
  return injectImagePullSecret(detail::trimmed(out), std::string(pullSecret), pWarning);
}

std::string validateTemplateVersion(std::string_view name, std::string_view expectedVersion) {
  SemanticVersion expected;
  if (std::optional<std::string> why = parseStrictVersion(expectedVersion, &expected))
    throw TemplatingError("invalid v2 semantic version " + std::string(expectedVersion) + ". " +
                          *why);
  const std::shared_ptr<const std::string> directory = currentDirectory();
  if (!directory)
    throw TemplatingError("template engine not initialized");
  const std::string path = joinPath(*directory, name);
  const std::optional<std::string> declared = declaredVersionText(firstLineOf(path));
  if (!declared)
    throw TemplatingError("template file " + path + " has no declared version");
  SemanticVersion version;
  if (!parseLenientVersion(*declared, &version))
    throw TemplatingError("template file " + path + " has invalid semantic version " + *declared);
  const auto message = [&](const std::string& phrase) {
    return "template file " + path + " version " + *declared + " " + phrase + " version " +
           std::string(expectedVersion);
  };
  if (std::optional<std::string> error = checkMajorVersion(version, expected))
    throw TemplatingError(message(*error));
  if (std::optional<std::string> phrase = versionCompare(version, expected))
    return message(*phrase);
  return std::string();
}

void validateTemplate(std::string_view name, std::string_view jobJson,
                      std::string_view expectedVersion, std::optional<std::string>* pRendered,
                      std::string* pWarnings) {
  std::string warnings = validateTemplateVersion(name, expectedVersion);
  if (!warnings.empty())
    warnings += "\n";
  std::string ignored;
  *pRendered = RenderTemplateImpl(name, jobJson, std::string_view(), &ignored);
  const std::string& rendered = **pRendered;
  if (hasBlankLine(rendered))
    warnings += "Rendered template contains blank lines\n";
  const YAML::Node object = readYamlObject(rendered);
  if (name == "job.tpl")
    warnings += ValidateJobObject(object);
  else if (name == "service.tpl")
    warnings += ValidateServiceObject(object);
  *pWarnings = std::move(warnings);
}

void resetTemplatingForTest() {
  EngineState& state = engineState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.directory.reset();
  state.root.reset();
}

}  // namespace template_engine
