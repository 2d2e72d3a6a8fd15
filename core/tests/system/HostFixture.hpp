// Fixture trees for the host-fact tests: files written under a per-test directory that
// stands in for /, /proc, /sys/fs/cgroup or /etc, and environment variables restored when
// the test ends.

#ifndef CORE_TESTS_SYSTEM_HOST_FIXTURE_HPP
#define CORE_TESTS_SYSTEM_HOST_FIXTURE_HPP

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <testing/TestSupport.hpp>

namespace test_support {

class HostTree {
 public:
  std::string root() const { return dir_.str(); }
  std::string path(const std::string& relative) const { return dir_.str() + "/" + relative; }

  // Writes `text` to `relative`, creating the directories on the way.
  void write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = path(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }

  void mkdir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  testing_support::TempDir dir_;
};

// Sets (or, with no value, removes) one variable and restores it when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
      saved_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace test_support

#endif  // CORE_TESTS_SYSTEM_HOST_FIXTURE_HPP
