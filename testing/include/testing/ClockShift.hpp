// One program's wall clock moved by a test while it runs, as an NTP step moves a host's clock:
// the environment that preloads the clock-shift library (testing/src/ClockShift.cpp) into the
// program named, and the shift, changed with `set`. Children started with the environment
// inherit it; only the named program is shifted.

#ifndef TESTING_CLOCK_SHIFT_HPP
#define TESTING_CLOCK_SHIFT_HPP

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <testing/TestSupport.hpp>

namespace test_support {

class ClockShift {
 public:
  // `library` is the built shared library, `program` the file name of the program to shift.
  ClockShift(std::string library, std::string program)
      : library_(std::move(library)), program_(std::move(program)) {
    // A plugin reads it after lowering its privilege to its server user.
    ::chmod(dir_.str().c_str(), 0755);
    set(std::chrono::seconds(0));
  }

  // What to add to the program's environment.
  std::map<std::string, std::string> environment() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = asan == nullptr ? std::string() : std::string(asan) + ":";
    // The library comes before the sanitizer runtime in the program's library list.
    asanOptions += "verify_asan_link_order=0";
    return {{"LD_PRELOAD", library_},
            {"VX_CLOCK_SHIFT_FILE", file()},
            {"VX_CLOCK_SHIFT_PROGRAM", program_},
            {"ASAN_OPTIONS", asanOptions}};
  }

  // Replaces the file in one rename, so the program never reads half of it; in force within a
  // few milliseconds.
  void set(std::chrono::seconds shift) const {
    const std::string next = file() + ".next";
    std::ofstream(next) << shift.count() << "\n";
    ::chmod(next.c_str(), 0644);
    std::rename(next.c_str(), file().c_str());
  }

  std::string file() const { return dir_.file("shift"); }

 private:
  testing_support::TempDir dir_;
  std::string library_;
  std::string program_;
};

}  // namespace test_support

#endif  // TESTING_CLOCK_SHIFT_HPP
