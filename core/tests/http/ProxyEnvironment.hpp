// The proxy variables of a child program's environment for the proxy tests.

#ifndef CORE_TESTS_HTTP_PROXY_ENVIRONMENT_HPP
#define CORE_TESTS_HTTP_PROXY_ENVIRONMENT_HPP

#include <map>
#include <string>

namespace test_support {

// Every proxy variable is cleared unless `set` names it, so that the caller's own environment
// cannot leak into a case.
inline std::map<std::string, std::string> proxyEnvironment(
    const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> env = {{"http_proxy", ""},  {"HTTP_PROXY", ""},
                                            {"https_proxy", ""}, {"HTTPS_PROXY", ""},
                                            {"no_proxy", ""},    {"NO_PROXY", ""}};
  for (const auto& [name, value] : set)
    env[name] = value;
  return env;
}

}  // namespace test_support

#endif  // CORE_TESTS_HTTP_PROXY_ENVIRONMENT_HPP
