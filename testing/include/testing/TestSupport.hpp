// Helpers shared by the test programs: a per-test temporary directory and skips for tests
// that need root or the accounts made by scripts/test-fixtures.

#ifndef TESTING_TEST_SUPPORT_HPP
#define TESTING_TEST_SUPPORT_HPP

#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many times `needle` occurs in `text`, overlapping occurrences included.
inline std::size_t countOccurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// The status codes of the HTTP/1.x answers in `raw` (status lines of HTTP/1.1 or 1.0), in
// order: what a connection answered to what was sent on it.
inline std::vector<int> statusCodesOf(const std::string& raw) {
  std::vector<int> statuses;
  for (std::size_t at = raw.find("HTTP/1."); at != std::string::npos;
       at = raw.find("HTTP/1.", at + 1)) {
    if (at + 12 <= raw.size() && raw[at + 8] == ' ')
      statuses.push_back(std::atoi(raw.substr(at + 9, 3).c_str()));
  }
  return statuses;
}

// The first of `texts` that `raw` does not hold after the one before it; empty when it holds
// them all in that order.
inline std::string firstMissingInOrder(const std::string& raw,
                                       const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const std::string& text : texts) {
    at = raw.find(text, at);
    if (at == std::string::npos)
      return text;
    at += text.size();
  }
  return std::string();
}

inline bool isRoot() {
  return ::geteuid() == 0;
}

inline bool accountExists(const char* name) {
  return ::getpwnam(name) != nullptr;
}

// The name of the account the tests run as ("root" when the user database does not know it).
inline std::string currentUserName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? std::string(entry->pw_name) : std::string("root");
}

}  // namespace testing_support

// Skips the current test, visibly, when the process is not root.
#define VX_REQUIRE_ROOT()                                       \
  do {                                                          \
    if (!::testing_support::isRoot())                           \
      GTEST_SKIP() << "needs root (CI runs the tests as root)"; \
  } while (false)

// Skips the current test when a test account from scripts/test-fixtures is missing.
#define VX_REQUIRE_ACCOUNT(name)                                                        \
  do {                                                                                  \
    if (!::testing_support::accountExists(name))                                        \
      GTEST_SKIP() << "needs the account " << (name) << " (run scripts/test-fixtures)"; \
  } while (false)

#endif  // TESTING_TEST_SUPPORT_HPP
