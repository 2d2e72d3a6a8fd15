// The independent SCIM cross-check of testing/scim-check: a Node.js script over the npm
// package scimmy (pinned by its lockfile; scripts/install-deps runs `npm ci` there). It
// validates User and Group resources with the package's schemas and answers which resources a
// filter selects. Questions and replies are one JSON object each (see check.mjs).

#ifndef TESTING_SCIM_CHECK_HPP
#define TESTING_SCIM_CHECK_HPP

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <testing/ChildProcess.hpp>
#include <testing/TestSupport.hpp>

namespace testing_support {

// Whether the package is installed in the cross-check's directory.
inline bool scimCheckInstalled(const std::string& directory) {
  return std::filesystem::exists(directory + "/node_modules/scimmy/package.json");
}

// The cross-check's reply to `question`; throws when it could not answer (its message on
// the test's standard error).
inline std::string askScimCheck(const std::string& directory, const std::string& question) {
  TempDir scratch;
  const std::string file = scratch.file("question.json");
  std::ofstream(file, std::ios::binary) << question;
  const core::testing::ShellResult result =
      core::testing::runShell("cd '" + directory + "' && exec node check.mjs < '" + file + "'");
  if (result.status != 0)
    throw std::runtime_error("scim-check exited with " + std::to_string(result.status) + " for " +
                             question);
  return result.output;
}

}  // namespace testing_support

// Skips the current test, visibly, when `npm ci` has not been run in the cross-check's
// directory.
#define VX_REQUIRE_SCIM_CHECK(directory)                              \
  do {                                                                \
    if (!::testing_support::scimCheckInstalled(directory))            \
      GTEST_SKIP() << "needs the SCIM cross-check in " << (directory) \
                   << " (scripts/install-deps runs npm ci there)";    \
  } while (false)

#endif  // TESTING_SCIM_CHECK_HPP
