#include <probewick/kestrune/Kestrune.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/StringUtils.hpp>
#include <probewick/api/TextHandler.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "ToolRun.hpp"

namespace probewick::kestrune {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnvVar;

const std::string kInfo = "2024-05-01T12:00:00.123Z [kestrune] INFO connecting";
const std::string kDebug = "2024-05-01T12:00:00.123456Z [kestrune] DEBUG sending";
const std::string kWarning = "2024-05-01T12:00:00.1Z [kestrune] WARNING slow answer";
const std::string kError = "2024-05-01T12:00:00.123Z [kestrune] ERROR it broke";
const std::string kTrace = "2024-05-01T12:00:00.123Z [kestrune] TRACE details";

TEST(ExtractJSONFromOutput, KeepsTheAnswerAndTheHelpersLinesItsVerbosityAsksFor) {
  const std::string mixed = kInfo + "\n[{\"id\":1}]\n" + kDebug + "\n\n" + kWarning + "\n";
  struct Row {
    const char* name;
    std::string output;
    int verbosity;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"verbosity 0 keeps data and warnings", mixed, 0, "[{\"id\":1}]\n" + kWarning},
      {"verbosity 1 keeps information too", mixed, 1, kInfo + "\n[{\"id\":1}]\n" + kWarning},
      {"verbosity 2 changes nothing", mixed, 2, mixed},
      {"verbosity above 2 changes nothing", "\n\na\n", 7, "\n\na\n"},
      {"a negative verbosity acts as 0", mixed, -3, "[{\"id\":1}]\n" + kWarning},
      {"error lines stay", kError + "\n{}\n", 0, kError + "\n{}"},
      {"other levels go", kTrace + "\n{}", 1, "{}"},
      {"only dropped lines come back whole", kInfo + "\n" + kDebug + "\n", 0,
       kInfo + "\n" + kDebug + "\n"},
      {"only empty lines come back whole", "\n\n", 0, "\n\n"},
      {"empty output", "", 0, ""},
      {"another program's line is data", "2024-05-01T12:00:00.123Z [merrid] DEBUG x\n" + kDebug, 0,
       "2024-05-01T12:00:00.123Z [merrid] DEBUG x"},
      {"a stamp not at the start is data", " " + kDebug + "\n", 0, " " + kDebug},
      {"a fraction needs a digit", "2024-05-01T12:00:00.Z [kestrune] DEBUG x", 0,
       "2024-05-01T12:00:00.Z [kestrune] DEBUG x"},
      {"any one character before the fraction, even a wide one",
       "2024-05-01T12:00:00\u00b7123Z [kestrune] DEBUG x\n{}", 0, "{}"},
      {"two characters before the fraction are data",
       "2024-05-01T12:00:00..123Z [kestrune] DEBUG x", 0,
       "2024-05-01T12:00:00..123Z [kestrune] DEBUG x"},
      {"a level is a prefix", "2024-05-01T12:00:00.123Z [kestrune] INFORMATION x\n{}", 0, "{}"},
      {"so is a warning's", "2024-05-01T12:00:00.123Z [kestrune] WARNINGS x\n{}", 0,
       "2024-05-01T12:00:00.123Z [kestrune] WARNINGS x\n{}"},
      {"carriage returns stay with their line", "{}\r\n" + kDebug + "\r\n", 0, "{}\r"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.expected, extractJSONFromOutput(row.output, row.verbosity)) << row.name;
}

// Lines of a helper answer for the random cases.
std::vector<std::string> answerLines(testing_support::RandomInput& input) {
  const std::vector<std::string> seeds = {
      kInfo, kDebug, kWarning, kError, kTrace, "[{\"id\":\"a\"}]", "", "{}", "null"};
  std::vector<std::string> lines;
  const std::size_t count = input.below(12);
  for (std::size_t i = 0; i < count; ++i) {
    switch (input.below(4)) {
      case 0:
        lines.push_back(input.bytes(64));
        break;
      case 1:
        lines.push_back(input.mutate(input.pick(seeds), {"[kestrune]", "Z", ".", " ", "\n"}));
        break;
      case 2:
        lines.push_back(input.oneIn(8) ? std::string(200000 + input.below(100000), 'x')
                                       : input.pick(seeds));
        break;
      default:
        lines.push_back(input.pick(seeds));
        break;
    }
  }
  return lines;
}

TEST(ExtractJSONFromOutput, SurvivesRandomAnswers) {
  testing_support::forEachRandomInput(0x6b657374, [](testing_support::RandomInput& input) {
    std::string output;
    for (const std::string& line : answerLines(input))
      output += line + (input.oneIn(5) ? "" : "\n");
    const int verbosity = static_cast<int>(input.below(4)) - 1;
    const std::string result = extractJSONFromOutput(output, verbosity);
    if (verbosity >= 2 || result == output)
      return;
    // Otherwise every line of the result is a non-empty line of the answer, in order.
    std::size_t from = 0;
    for (const std::string& line : core::string_utils::split(result, "\n")) {
      ASSERT_FALSE(line.empty());
      const std::size_t at = output.find(line, from);
      ASSERT_NE(std::string::npos, at);
      from = at + line.size();
    }
  });
}

TEST(FindKestrunePath, TriesBesideTheProgramThenTheInstalledPlace) {
  if (fileExists(kInstalledKestrunePath))
    GTEST_SKIP() << "a helper is installed at " << kInstalledKestrunePath;
  struct Row {
    const char* name;
    std::vector<std::string> files;  // relative; a trailing "/" makes a directory
    std::vector<std::pair<std::string, std::string>> links;  // (link, target)
    std::string expected;                                    // relative; empty: not found
  };
  const std::vector<Row> rows = {
      {"nothing", {}, {}, ""},
      {"beside the program", {"kestrune", "bin/kestrune"}, {}, "kestrune"},
      {"in bin beside the program", {"bin/kestrune"}, {}, "bin/kestrune"},
      {"a directory is skipped", {"kestrune/", "bin/kestrune"}, {}, "bin/kestrune"},
      {"only directories", {"kestrune/", "bin/kestrune/"}, {}, ""},
      {"a link counts by its target", {"real"}, {{"kestrune", "real"}}, "kestrune"},
      {"a dangling link is absent", {"bin/kestrune"}, {{"kestrune", "missing"}}, "bin/kestrune"},
      {"a link to a directory is skipped", {"dir/"}, {{"kestrune", "dir"}}, ""},
  };
  for (const Row& row : rows) {
    testing_support::TempDir dir;
    for (const std::string& file : row.files) {
      if (file.back() == '/') {
        fs::create_directories(dir.path() / file);
      } else {
        fs::create_directories((dir.path() / file).parent_path());
        probewick_test::writeText(dir.file(file), "#!/bin/sh\n");
      }
    }
    for (const auto& [link, target] : row.links)
      fs::create_symlink(target, dir.path() / link);
    core::Result<std::string> found = findKestrunePath(dir.str());
    if (row.expected.empty()) {
      ASSERT_FALSE(found) << row.name;
      EXPECT_EQ(kKestruneNotFound, found.error().getMessage()) << row.name;
    } else {
      ASSERT_TRUE(found) << row.name;
      EXPECT_EQ(dir.file(row.expected), *found) << row.name;
    }
  }
  EXPECT_EQ(std::vector<std::string>{kInstalledKestrunePath}, kestruneCandidatePaths(""));
  // This program's own directory, not the working directory.
  EXPECT_EQ(fs::path(VX_PROBEWICK).parent_path().string(), programDirectory());
}

// Runs of the stand-in through `callHelper`, scripted by the environment.
class CallHelper : public ::testing::Test {
 protected:
  core::Result<std::string> call(const std::string& script, int verbosity = 0,
                                 const core::json::Array& params = core::json::Array()) {
    probewick_test::writeText(scriptPath_, script);
    return callHelper(VX_KESTRUNE_STAND_IN, "/runtime_rpc/list_runtimes", params, logger_,
                      verbosity);
  }

  core::json::Object record() const {
    core::json::Object object;
    (void)object.parse(testing_support::readFile(recordPath_));
    return object;
  }

  testing_support::TempDir dir_;
  std::string recordPath_ = dir_.file("record.json");
  std::string scriptPath_ = dir_.file("script");
  ScopedEnvVar record_{"VX_KESTRUNE_RECORD", recordPath_.c_str()};
  ScopedEnvVar script_{"VX_KESTRUNE_SCRIPT", scriptPath_.c_str()};
  std::string logs_;
  tools::log::Logger logger_{api::textHandler(
      [this](std::string_view line) {
        logs_ += line;
        return core::Success();
      },
      tools::log::LevelDebug)};
};

TEST_F(CallHelper, PassesEndpointAndParametersAsTwoArgumentsWithInputAtItsEnd) {
  core::json::Array params;
  core::json::Object filter;
  filter.insert("cluster", "a b; $(touch x)");
  params.push_back(filter);
  for (const core::json::Array& sent : {core::json::Array(), params}) {
    ASSERT_TRUE(call("[]\n", 0, sent));
    core::json::Object run = record();
    const core::json::Array args = run["args"].getValue<core::json::Array>();
    ASSERT_EQ(2u, args.getSize());
    EXPECT_EQ("/runtime_rpc/list_runtimes", args[0].getString());
    EXPECT_EQ(sent.write(), args[1].getString());
    EXPECT_EQ("", run["stdin"].getString());
    EXPECT_EQ(fs::current_path().string(), run["cwd"].getString());
  }
  EXPECT_EQ("[]", core::json::Array().write());
  // The log shows where the helper is and what it was sent.
  EXPECT_NE(std::string::npos,
            logs_.find("msg=\"Executing kestrune\" path=" + std::string(VX_KESTRUNE_STAND_IN) +
                       " endpoint=/runtime_rpc/list_runtimes params=\"[{\\\"cluster\\\":"));
  EXPECT_NE(std::string::npos, logs_.find("msg=\"Received kestrune output\" output=\"[]\\n\""));
}

TEST_F(CallHelper, CollectsBothOutputsInTheOrderWritten) {
  const std::string script = "2>" + kInfo + "\n{\"a\":\n2>" + kWarning + "\n1}\n";
  core::Result<std::string> result = call(script, 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(kInfo + "\n{\"a\":\n" + kWarning + "\n1}\n", *result);
  // A long answer does not stop the helper while it writes.
  const std::string longLine(1 << 20, 'j');
  result = call(longLine + "\n2>" + kDebug + "\n", 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(longLine, *result);
}

TEST_F(CallHelper, FailsOnAnExitStatusASignalOrErrorInTheOutput) {
  struct Row {
    const char* name;
    const char* status;
    const char* signal;
    std::string script;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"exit 3", "3", nullptr, "boom\n2>" + kError + "\n",
       "kestrune failed: exit status 3\nOutput: boom\n" + kError + "\n"},
      {"exit 1 without output", "1", nullptr, "", "kestrune failed: exit status 1\nOutput: "},
      {"killed", nullptr, "9", "partial", "kestrune failed: signal: killed\nOutput: partial"},
      {"ERROR inside a value", nullptr, nullptr, "{\"state\":\"ERROR\"}\n",
       "kestrune returned error: {\"state\":\"ERROR\"}\n"},
      {"an ERROR log line", nullptr, nullptr, "2>" + kError + "\n[]\n",
       "kestrune returned error: " + kError + "\n[]\n"},
  };
  for (const Row& row : rows) {
    ScopedEnvVar status("VX_KESTRUNE_STATUS", row.status);
    ScopedEnvVar signal("VX_KESTRUNE_SIGNAL", row.signal);
    core::Result<std::string> result = call(row.script, 2);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(row.expected, result.error().getMessage()) << row.name;
  }
  // "error" in lower case is an answer like any other.
  core::Result<std::string> result = call("{\"error\":null}\n");
  ASSERT_TRUE(result);
  EXPECT_EQ("{\"error\":null}", *result);
}

TEST_F(CallHelper, FailsWhenTheHelperCannotStart) {
  const std::string notExecutable = dir_.file("kestrune");
  probewick_test::writeText(notExecutable, "#!/bin/sh\necho never\n");
  ::chmod(notExecutable.c_str(), 0644);
  core::Result<std::string> result =
      callHelper(notExecutable, "/runtime_rpc/list_runtimes", {}, logger_, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ("kestrune failed: cannot start " + notExecutable + ": Permission denied\nOutput: ",
            result.error().getMessage());

  // An argument longer than the kernel takes is refused before the start.
  core::json::Array huge;
  huge.push_back(std::string(200000, 'j'));
  result = callHelper(VX_KESTRUNE_STAND_IN, "/runtime_rpc/add_runtimes", huge, logger_, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ("kestrune failed: cannot start " + std::string(VX_KESTRUNE_STAND_IN) +
                ": Argument list too long\nOutput: ",
            result.error().getMessage());
  EXPECT_FALSE(fs::exists(recordPath_));
}

}  // namespace
}  // namespace probewick::kestrune
