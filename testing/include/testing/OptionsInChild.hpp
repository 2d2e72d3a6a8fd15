// A plugin's options object is process-wide and read once, so each test case reads it in a
// forked child of its own, which reports what it got.

#ifndef TESTING_OPTIONS_IN_CHILD_HPP
#define TESTING_OPTIONS_IN_CHILD_HPP

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>

namespace testing_support {

// Runs `readAndReport(argc, argv)` in a child, with `programName` before `arguments` and
// `configDir` as the configuration directory (VEXMOOR_CONFIG_DIR). What it returns follows the
// child's standard output (the help) on its standard error, which is the result.
template <typename ReadAndReport>
std::string readOptionsInChild(const std::string& programName, const std::string& configDir,
                               std::vector<std::string> arguments, ReadAndReport readAndReport) {
  arguments.insert(arguments.begin(), programName);
  const ChildResult child = runInChild([&]() {
    ::setenv("VEXMOOR_CONFIG_DIR", configDir.c_str(), 1);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string report = readAndReport(static_cast<int>(argv.size() - 1), argv.data());
    std::cout.flush();
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.stderrText;
  return child.stderrText;
}

}  // namespace testing_support

#endif  // TESTING_OPTIONS_IN_CHILD_HPP
