// What the template tests share: a umask for the length of a scope, a file's permission bits,
// template files written into a directory, and the structural form of rendered YAML that
// goldens are compared in.

#ifndef KUBERNETES_PLUGIN_TESTS_TEMPLATE_TEST_SUPPORT_HPP
#define KUBERNETES_PLUGIN_TESTS_TEMPLATE_TEST_SUPPORT_HPP

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <shared_core/json/Json.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/KubernetesTemplating.hpp>

#include "TestText.hpp"

namespace template_test {

using test_text::has;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits; -1 when the file cannot be examined.
inline int modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return -1;
  return static_cast<int>(info.st_mode & 07777);
}

inline void writeFile(const std::string& path, const std::string& text, int mode = -1) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (mode >= 0)
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A template file declaring `version`, with `body` after the version line.
inline std::string versioned(const std::string& version, const std::string& body) {
  return "# Version: " + version + "\n" + body;
}

// The structure of a YAML document as one text: mappings with their keys sorted, sequences
// in order, quoted scalars as texts and plain ones as the integer, boolean or null they read
// as (any other plain scalar is a text). Texts found in `replace` are written as their
// replacement, so one document can be compared with another that holds other texts in the
// same places.
inline std::string canonicalYaml(const YAML::Node& node,
                                 const std::map<std::string, std::string>& replace = {}) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& member : node)
        members.emplace_back(canonicalYaml(member.first, replace),
                             canonicalYaml(member.second, replace));
      std::sort(members.begin(), members.end());
      std::string text = "{";
      for (const auto& [key, value] : members)
        text += key + ":" + value + ",";
      return text + "}";
    }
    case YAML::NodeType::Sequence: {
      std::string text = "[";
      for (const auto& element : node)
        text += canonicalYaml(element, replace) + ",";
      return text + "]";
    }
    case YAML::NodeType::Scalar: {
      const std::string& scalar = node.Scalar();
      if (node.Tag() != "!") {
        if (scalar == "true" || scalar == "false")
          return "bool:" + scalar;
        if (scalar == "null" || scalar == "~" || scalar.empty())
          return "null";
        const bool digits = !scalar.empty() &&
                            std::all_of(scalar.begin(), scalar.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
        if (digits)
          return "int:" + scalar;
      }
      const auto found = replace.find(scalar);
      const std::string& text = found == replace.end() ? scalar : found->second;
      return "text" + std::to_string(text.size()) + ":" + text;
    }
    default:
      return "null";
  }
}

inline YAML::Node loadYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << "not YAML: " << e.what() << "\n" << text;
    return YAML::Node();
  }
}

// The template input of a job as the submission builds it, as JSON text.
inline std::string jobInput(const job_launcher::impls::JobPtr& job) {
  core::json::Object input;
  EXPECT_FALSE(
      job_launcher::impls::kubernetes::createJobTemplateInput(job, true, &input, 1.0, 1.0));
  return input.write();
}

inline std::string serviceInput(const job_launcher::impls::JobPtr& job) {
  core::json::Object input;
  EXPECT_FALSE(job_launcher::impls::kubernetes::createServiceTemplateInput(job, &input));
  return input.write();
}

}  // namespace template_test

#endif  // KUBERNETES_PLUGIN_TESTS_TEMPLATE_TEST_SUPPORT_HPP
