#include <launcher_protocol/LauncherProtocolNames.hpp>

#include <cstddef>
#include <utility>

namespace job_launcher::plugins {

namespace {

// Each table is written once; both directions are built from it.
constexpr std::pair<const char*, int> kControlOperations[] = {
    {"suspend", 0}, {"resume", 1}, {"stop", 2}, {"kill", 3}, {"cancel", 4},
};

constexpr std::pair<const char*, int> kOutputTypes[] = {
    {"stdout", 0},
    {"stderr", 1},
    {"both", 2},
};

template <std::size_t N>
std::map<std::string, int> codesByName(const std::pair<const char*, int> (&pairs)[N]) {
  std::map<std::string, int> codes;
  for (const auto& [name, code] : pairs)
    codes.emplace(name, code);
  return codes;
}

template <std::size_t N>
std::map<int, std::string> namesByCode(const std::pair<const char*, int> (&pairs)[N]) {
  std::map<int, std::string> names;
  for (const auto& [name, code] : pairs)
    names.emplace(code, name);
  return names;
}

}  // namespace

const std::map<std::string, int>& controlOperationCodes() {
  static const std::map<std::string, int> codes = codesByName(kControlOperations);
  return codes;
}

const std::map<int, std::string>& controlOperationNames() {
  static const std::map<int, std::string> names = namesByCode(kControlOperations);
  return names;
}

const std::map<std::string, int>& outputTypeCodes() {
  static const std::map<std::string, int> codes = codesByName(kOutputTypes);
  return codes;
}

const std::map<int, std::string>& outputTypeNames() {
  static const std::map<int, std::string> names = namesByCode(kOutputTypes);
  return names;
}

}  // namespace job_launcher::plugins
