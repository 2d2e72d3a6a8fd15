// Where a test program finds its helper programs, scripts and fixture files.
//
// The build hands each test program these paths relative to the directory that holds the
// program (macros such as VX_DRASTEL expand to a call of `fromTestProgram`). Absolute paths
// compiled in would make every object of a test program differ from one checkout to another,
// so that no checkout could reuse the compiler cache of another, and sources with definitions
// of their own cannot join the combined (unity) sources of their program.

#ifndef TESTING_TEST_PATHS_HPP
#define TESTING_TEST_PATHS_HPP

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace test_support {

// The absolute form of `relative`, a path from the running test program's directory. The
// text lives as long as the program, so callers may keep the pointer.
inline const char* fromTestProgram(const char* relative) {
  static std::mutex mutex;
  static std::map<std::string, std::string> resolved;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = resolved.find(relative);
  if (found != resolved.end())
    return found->second.c_str();
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) {
    std::perror("test paths: cannot read /proc/self/exe");
    std::abort();
  }
  self[length] = '\0';
  const std::filesystem::path path =
      (std::filesystem::path(self).parent_path() / relative).lexically_normal();
  std::string text = path.string();
  // A path to a directory keeps no trailing slash, as the build wrote it.
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return resolved.emplace(relative, std::move(text)).first->second.c_str();
}

}  // namespace test_support

#endif  // TESTING_TEST_PATHS_HPP
