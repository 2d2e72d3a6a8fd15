// Shared pieces of the configuration model's tests: a configuration directory the store
// reads through VEXMOOR_CONFIG_DIR, captured log lines, digests by `sha256sum` and golden files.
#ifndef PANNET_TESTS_PANNET_TEST_SUPPORT_HPP
#define PANNET_TESTS_PANNET_TEST_SUPPORT_HPP

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <pannet/IniStore.hpp>
#include <pannet/Schema.hpp>
#include <pannet/Values.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/HalveryHandler.hpp>
#include <tools_common/Log.hpp>

namespace pannet_test {

using pannet::values::FieldPtr;
using pannet::values::Section;
using pannet::values::SectionPtr;

// Collects the lines of the process logger while it lives.
class LogLines {
 public:
  LogLines() : previous_(tools::log::Default()) {
    tools::log::SetDefault(tools::log::Logger(tools::log::halveryHandler(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
          return core::Error(core::Success());
        },
        tools::log::LevelDebug, "pannet")));
  }
  ~LogLines() { tools::log::SetDefault(previous_); }
  // True when some line holds the level name and the text.
  bool has(const std::string& level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(" " + level + " ") != std::string::npos && line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  tools::log::Logger previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A temporary configuration directory named by VEXMOOR_CONFIG_DIR.
class ConfigDir {
 public:
  ConfigDir() : env_("VEXMOOR_CONFIG_DIR", dir_.str().c_str()) {}
  std::string path(const std::string& name) const { return dir_.file(name); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const { return testing_support::readFile(path(name)); }
  // The whole tree loaded from the directory.
  SectionPtr load() const {
    std::unique_ptr<pannet::values::Config> config;
    core::Error error = pannet::values::Config::NewConfig(
        pannet::schema::GetConfigSchema(), std::make_shared<pannet::values::DefaultStoreFactory>(),
        &config);
    EXPECT_FALSE(error) << error.getSummary();
    return config ? config->RootSection : nullptr;
  }
  core::Error save(const SectionPtr& root) const {
    pannet::values::Config config(std::make_shared<pannet::values::DefaultStoreFactory>());
    config.RootSection = root;
    return config.SaveSections(pannet::schema::GetConfigSchema());
  }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedEnvVar env_;
};

// The digest as the `sha256sum` program prints it.
inline std::string sha256sum(const std::string& path) {
  std::string command = "sha256sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return {};
  char buffer[256] = {};
  std::string out;
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
    out += buffer;
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

// The section a path of keys leads to below `root` (the root's own key not included).
inline SectionPtr sectionAt(const SectionPtr& root, const std::vector<std::string>& path) {
  SectionPtr current = root;
  for (const std::string& key : path) {
    SectionPtr next;
    for (const SectionPtr& child : current->Sections) {
      if (child->Key == key) {
        next = child;
        break;
      }
    }
    if (!next)
      return nullptr;
    current = next;
  }
  return current;
}

inline FieldPtr fieldOf(const SectionPtr& section, const std::string& key) {
  for (const FieldPtr& field : section->Fields) {
    if (field->Key == key)
      return field;
  }
  return nullptr;
}

inline std::string prettyJson(const std::string& json) {
  core::json::Value value;
  EXPECT_FALSE(value.parse(json)) << json;
  return value.writeFormatted() + "\n";
}

// Compares `actual` with the golden file; VX_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expectGolden(const std::string& goldenDir, const std::string& name,
                         const std::string& actual) {
  const std::string path = goldenDir + "/" + name;
  if (const char* update = std::getenv("VX_UPDATE_GOLDEN"); update != nullptr && *update == '1') {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(testing_support::readFile(path), actual) << "golden file " << name;
}

// Pretty JSON of a section with every digest replaced by the name of the file it belongs to,
// so golden files do not change with the digests.
inline std::string withDigestNames(std::string json, const ConfigDir& dir,
                                   const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (!std::filesystem::exists(dir.path(file)))
      continue;
    const std::string digest = sha256sum(dir.path(file));
    if (digest.empty())
      continue;
    for (std::size_t at = json.find(digest); at != std::string::npos; at = json.find(digest))
      json.replace(at, digest.size(), "sha256:" + file);
  }
  return json;
}

// Every "@sha:<file>@" replaced by the file's digest.
inline std::string withDigests(std::string text, const ConfigDir& dir) {
  for (std::size_t at = text.find("@sha:"); at != std::string::npos; at = text.find("@sha:")) {
    const std::size_t end = text.find('@', at + 1);
    const std::string file = text.substr(at + 5, end - at - 5);
    text.replace(at, end + 1 - at, sha256sum(dir.path(file)));
  }
  return text;
}

// The posted root holding `inner` as the section at the path of keys.
inline std::string posted(const std::vector<std::string>& path, const std::string& inner) {
  std::string json = inner;
  for (auto it = path.rbegin(); it != path.rend(); ++it)
    json = R"({"key": ")" + *it + R"(", "sections": [)" + json + "]}";
  return R"({"key": "root", "sections": [)" + json + "]}";
}

}  // namespace pannet_test

#endif  // PANNET_TESTS_PANNET_TEST_SUPPORT_HPP
