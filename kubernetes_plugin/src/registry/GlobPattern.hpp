// The regular expression of a glob pattern of the image configuration: "*" any run, "?" one
// byte, the expression's own special characters escaped, anchored at both ends.

#ifndef KUBERNETES_PLUGIN_REGISTRY_GLOB_PATTERN_HPP
#define KUBERNETES_PLUGIN_REGISTRY_GLOB_PATTERN_HPP

#include <cstring>
#include <string>

namespace job_launcher::impls::kubernetes {

inline std::string globToRegex(const std::string& pattern) {
  std::string expression = "^";
  for (char c : pattern) {
    if (c == '*')
      expression += ".*";
    else if (c == '?')
      expression += '.';
    else if (c != '\0' && std::strchr("$()+.[\\]^{|}", c) != nullptr)
      expression += std::string("\\") + c;
    else
      expression += c;
  }
  return expression + "$";
}

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_REGISTRY_GLOB_PATTERN_HPP
