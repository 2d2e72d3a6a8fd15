#include <probewick/cmd/RootCommand.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <probewick/kestrune/Kestrune.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/TestSupport.hpp>

#include "ToolRun.hpp"

namespace probewick::cmd {
namespace {

namespace fs = std::filesystem;
using probewick_test::ToolDir;
using probewick_test::ToolResult;
using probewick_test::ToolRunOptions;

const std::string kInfo = "2024-05-01T12:00:00.123Z [kestrune] INFO connecting";
const std::string kDebug = "2024-05-01T12:00:00.123Z [kestrune] DEBUG sending";
const std::string kWarning = "2024-05-01T12:00:00.123Z [kestrune] WARNING slow answer";

TEST(IsValidJSON, TakesExactlyOneValueOfAnyKind) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"[]", true},
      {"{}", true},
      {" \t\r\n[{\"a\": [1, 2.5e3, -0, true, null, \"\\u00e9\"]}]\n", true},
      {"\"text\"", true},
      {"-1", true},
      {"1e400", false},  // beyond the range of a double
      {"null", true},
      {std::string(100000, '[') + std::string(100000, ']'), true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"[1,]", false},
      {"[] []", false},
      {"[]x", false},
      {"/* note */ []", false},
      {"NaN", false},
      {"{'a': 1}", false},
      {std::string("[]\0[", 4), false},
      {"[\"\xff\"]", false},
      {"\x0c[]", false},
  };
  for (const auto& [text, valid] : rows)
    EXPECT_EQ(valid, isValidJSON(text)) << text.substr(0, 40);
}

// Help and usage errors, which never reach the helper.
TEST(RootCommand, PrintsHelpAndRefusesWrongUsage) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> outputHas;  // empty: no output
    std::string error;                   // empty: success
  };
  const std::vector<Row> rows = {
      {{},
       {"Manages interpreter environments for Vexmoor Halvery.",
        "sudo vexmoor-server "
        "interpreters [command] [options]",
        "add", "Add one or more interpreters", "inspect",
        "(preview) Inspect interpreter environments"},
       ""},
      {{"--help"}, {"Usage: vexmoor-server interpreters", "Verbosity level (0-2)"}, ""},
      {{"add", "-h"},
       {"Add one or more interpreters from JSON input.", "--stdin",
        "sudo vexmoor-server interpreters add --file runtime.json", "Global Flags:"},
       ""},
      {{"help", "inspect"}, {"vexmoor-server interpreters inspect", "--python-path"}, ""},
      {{"help", "nothing"}, {}, "unknown command \"nothing\" for \"vexmoor-server interpreters\""},
      {{"launch"}, {}, "The following argument was not expected: launch"},
      {{"list", "extra"}, {}, "The following argument was not expected: extra"},
      {{"-v", "much", "list"}, {}, "Could not convert: --verbose = much"},
      {{"delete"}, {}, "must specify either --id or --cluster-name"},
      {{"delete", "-r", "r1"}, {}, "must specify either --id or --cluster-name"},
      {{"add"},
       {},
       "no JSON input provided. Use the --file flag, --stdin flag, or provide the "
       "JSON as an argument"},
      {{"add", "{"}, {}, "invalid JSON input"},
      {{"add", "   "}, {}, "invalid JSON input"},
      {{"add", ""}, {}, "invalid JSON input"},
      {{"add", "--file", "/", "[]"}, {}, "failed to read file /: Is a directory"},
      {{"add", "--file", "/nonexistent/runtime.json", "[]"},
       {},
       "failed to read file /nonexistent/runtime.json: No such file or directory"},
  };
  for (const Row& row : rows) {
    std::string output;
    const core::Error error = NewRootCommand()->Execute(row.args, &output);
    const std::string name = row.args.empty() ? "(none)" : row.args[0];
    if (row.error.empty()) {
      EXPECT_FALSE(error) << name << ": " << error.getMessage();
    } else {
      EXPECT_EQ(row.error, error.getMessage()) << name;
    }
    for (const std::string& text : row.outputHas)
      EXPECT_NE(std::string::npos, output.find(text)) << name << ": " << text << "\n" << output;
    if (row.outputHas.empty()) {
      EXPECT_EQ("", output) << name;
    }
  }
}

// The built tool with the stand-in beside it: what each command line sends the helper.
TEST(Program, SendsEachCommandsEndpointAndParameters) {
  ToolDir tool;
  tool.placeHelper();
  // Without a line feed the answer reads the same at every verbosity.
  tool.scriptHelper("[]");
  const std::string file = tool.path("runtime.json");
  probewick_test::writeText(file, "  [{\"from\": \"file\"}]\n");
  struct Row {
    std::vector<std::string> args;
    std::string stdinText;
    std::string endpoint;
    std::string params;
  };
  const std::string list = "/runtime_rpc/list_runtimes";
  const std::string add = "/runtime_rpc/add_runtimes";
  const std::string remove = "/runtime_rpc/delete_runtimes";
  const std::string inspect = "/runtime_rpc/inspect_runtimes";
  const std::vector<Row> rows = {
      {{"list"}, "", list, "[]"},
      {{"list", "-n", "c1", "-r", "r1"}, "", list, R"([{"cluster":"c1","resourceId":"r1"}])"},
      {{"list", "-r", "r1"}, "", list, R"([{"resourceId":"r1"}])"},
      {{"list", "--cluster", "c1"}, "", list, R"([{"cluster":"c1"}])"},
      {{"add", "[]"}, "", add, R"(["[]"])"},
      {{"add", R"([{"clusterName": "Local"}])", "ignored"},
       "",
       add,
       R"(["[{\"clusterName\": \"Local\"}]"])"},
      {{"add", "--stdin", "--file", file}, "[\"stdin\"]", add, R"(["[\"stdin\"]"])"},
      {{"add", "--file", file, "[]"}, "", add, R"(["  [{\"from\": \"file\"}]\n"])"},
      {{"delete", "--id", "X", "--cluster", "c"}, "", remove, R"([{"runtimeId":"X"}])"},
      {{"delete", "-n", "c", "-r", "r"}, "", remove, R"([{"cluster":"c","resourceId":"r"}])"},
      {{"inspect", "-l", "python", "-l", "r"},
       "",
       inspect,
       R"([{"languages":"python,r","verbosity":0}])"},
      {{"inspect"}, "", inspect, R"([{"verbosity":0}])"},
      {{"-v", "2", "inspect"}, "", inspect, R"([{"verbosity":2}])"},
      {{"inspect", "-v", "2"}, "", inspect, R"([{"verbosity":2}])"},
      {{"inspect", "-u", "alice", "-q", "batch", "-r", "/r", "-p", "/a", "-i", "img", "-n", "k",
        "--python-path", "/b"},
       "",
       inspect,
       R"([{"cluster":"k","image":"img","pythonPaths":"/a,/b","queue":"batch","rPaths":"/r",)"
       R"("user":"alice","verbosity":0}])"},
  };
  for (const Row& row : rows) {
    const std::string name = row.args.back();
    const ToolResult result = tool.run(probewick_test::commandLine(row.args, row.stdinText));
    ASSERT_EQ(0, result.status) << name << ": " << result.err;
    EXPECT_EQ("[]\n", result.out) << name;
    EXPECT_EQ((std::vector<std::string>{row.endpoint, row.params}), tool.recordedArgs()) << name;
    EXPECT_EQ("", tool.record()["stdin"].getString()) << name;
  }
}

TEST(Program, PrintsTheAnswerWithTheHelpersLinesItsVerbosityKeeps) {
  ToolDir tool;
  tool.placeHelper();
  const std::string answer = kInfo + "\n[{\"id\": \"1\"}]\n\n2>" + kDebug + "\n2>" + kWarning +
                             "\n2024-05-01T12:00:00.123Z [merrid] DEBUG other\n";
  const std::string unchanged = kInfo + "\n[{\"id\": \"1\"}]\n\n" + kDebug + "\n" + kWarning +
                                "\n2024-05-01T12:00:00.123Z [merrid] DEBUG other\n";
  tool.scriptHelper(answer);
  struct Row {
    const char* verbose;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"0", "[{\"id\": \"1\"}]\n" + kWarning + "\n2024-05-01T12:00:00.123Z [merrid] DEBUG other\n"},
      {"1", kInfo + "\n[{\"id\": \"1\"}]\n" + kWarning +
                "\n2024-05-01T12:00:00.123Z [merrid] DEBUG other\n"},
      {"2", unchanged + "\n"},
  };
  for (const Row& row : rows) {
    const ToolResult result = tool.run({"list", "--verbose", row.verbose});
    ASSERT_EQ(0, result.status) << row.verbose << ": " << result.err;
    EXPECT_EQ(row.out, result.out) << row.verbose;
    if (std::string(row.verbose) == "0") {
      // Nothing below ERROR is logged.
      EXPECT_EQ("", result.err);
    }
    if (std::string(row.verbose) == "2") {
      EXPECT_NE(std::string::npos,
                result.err.find(
                    " level=DEBUG msg=\"Executing kestrune\" path=" + tool.path("tool/kestrune") +
                    " endpoint=/runtime_rpc/list_runtimes params=[]\n"))
          << result.err;
      EXPECT_NE(std::string::npos,
                result.err.find(" level=INFO msg=\"Got interpreter list result\""));
    }
  }
  // An answer made only of dropped lines comes back whole.
  tool.scriptHelper(kInfo + "\n" + kDebug + "\n");
  const ToolResult result = tool.run({"list"});
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(kInfo + "\n" + kDebug + "\n\n", result.out);
}

TEST(Program, ReportsFailuresOnStandardErrorWithStatusOne) {
  ToolDir tool;
  tool.placeHelper();
  struct Row {
    std::vector<std::string> args;
    std::string script;
    int helperStatus;
    std::string err;  // the whole standard error
    std::string stdinPath = {};
  };
  const std::vector<Row> rows = {
      {{"list"},
       "boom\n",
       3,
       "level=ERROR msg=\"Error listing interpreters\" error=\"kestrune failed: exit status 3"
       "\\nOutput: boom\\n\"\nError: kestrune failed: exit status 3\nOutput: boom\n\n"},
      {{"add", "[]"},
       "{\"state\": \"ERROR\"}",
       0,
       "level=ERROR msg=\"Failed to add runtime\" error=\"kestrune returned error: {\\\"state\\\": "
       "\\\"ERROR\\\"}\"\nError: kestrune returned error: {\"state\": \"ERROR\"}\n"},
      {{"delete", "--id", "X"},
       "x",
       4,
       "level=ERROR msg=\"Failed to delete interpreters by ID\" id=X error=\"kestrune failed: "
       "exit status 4\\nOutput: x\"\nError: kestrune failed: exit status 4\nOutput: x\n"},
      {{"add", "{"}, "", 0, "Error: invalid JSON input\n"},
      {{"add", "--stdin", "[]"}, "", 0, "Error: failed to read from stdin: Is a directory\n", "/"},
  };
  for (const Row& row : rows) {
    fs::remove(tool.recordPath());
    tool.scriptHelper(row.script, row.helperStatus);
    ToolRunOptions options = probewick_test::commandLine(row.args);
    options.stdinPath = row.stdinPath;
    const ToolResult result = tool.run(options);
    const std::string name = row.args[0];
    EXPECT_EQ(1, result.status) << name;
    EXPECT_EQ("", result.out) << name;
    // The log line's time comes first.
    const std::string err = result.err.rfind("time=", 0) == 0
                                ? result.err.substr(result.err.find(' ') + 1)
                                : result.err;
    EXPECT_EQ(row.err, err) << name;
  }
  EXPECT_FALSE(tool.helperRan()) << "invalid input never reaches the helper";
}

// The helper is looked for beside the tool's executable, never in the working directory.
TEST(Program, RunsOnlyTheHelperBesideItsOwnExecutable) {
  if (kestrune::fileExists(kestrune::kInstalledKestrunePath))
    GTEST_SKIP() << "a helper is installed at " << kestrune::kInstalledKestrunePath;
  ToolDir tool;
  tool.scriptHelper("[]\n");
  // A helper in the working directory, and in its bin/, is never run.
  probewick_test::placeProgram(VX_KESTRUNE_STAND_IN, tool.workDir() + "/kestrune");
  probewick_test::placeProgram(VX_KESTRUNE_STAND_IN, tool.workDir() + "/bin/kestrune");
  ToolRunOptions options = probewick_test::commandLine({"list"});
  options.workingDirectory = tool.workDir();
  ToolResult result = tool.run(options);
  EXPECT_EQ(1, result.status);
  const std::string notFound =
      "kestrune binary not found. Make sure Vexmoor Halvery/Server is installed correctly";
  EXPECT_NE(std::string::npos,
            result.err.find(" level=ERROR msg=\"Error listing interpreters\" error=\"" + notFound +
                            "\"\nError: " + notFound + "\n"))
      << result.err;
  EXPECT_FALSE(tool.helperRan());

  // One in bin/ beside the tool runs, in the caller's working directory.
  tool.placeHelper("bin/kestrune");
  result = tool.run(options);
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("[]\n", result.out);
  ASSERT_TRUE(tool.helperRan());
  EXPECT_EQ(tool.workDir(), tool.record()["cwd"].getString());
}

// A key file that exists but that the user running the tool cannot read.
void writeRootOnlyKey(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  probewick_test::writeText(path, "secret");
  ::chmod(path.c_str(), 0600);
}

TEST(Program, RefusesAUserWhoCannotReadTheKeyFile) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  ToolDir tool;
  tool.placeHelper();
  tool.scriptHelper("[]\n");
  const std::string key = tool.configDir() + "/vexmoor/session-rpc-key";
  writeRootOnlyKey(key);

  ToolRunOptions options = probewick_test::commandLine({"list"});
  options.user = probewick_test::accountIdentity("vx-alice");
  ToolResult result = tool.run(options);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("Error: vx-alice does not have permission to read " + key + "\n", result.err);
  EXPECT_EQ("", result.out);
  EXPECT_FALSE(tool.helperRan());

  // A user id without an account is named by its number.
  const uid_t uid = probewick_test::unnamedUid();
  options.user = probewick_test::Identity{uid, uid};
  result = tool.run(options);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("Error: uid=" + std::to_string(uid) + " does not have permission to read " + key + "\n",
            result.err);
  EXPECT_FALSE(tool.helperRan());

  // Root may read it, and the command runs.
  options.user.reset();
  result = tool.run(options);
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_TRUE(tool.helperRan());
}

TEST(Program, AReadableFirstKeyFilePassesWhateverComesLater) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  ToolDir tool;
  tool.placeHelper();
  tool.scriptHelper("[]\n");
  const std::string first = tool.path("xdg-a/vexmoor/session-rpc-key");
  fs::create_directories(fs::path(first).parent_path());
  probewick_test::writeText(first, "secret");
  ::chmod(first.c_str(), 0644);
  writeRootOnlyKey(tool.path("xdg-b/vexmoor/session-rpc-key"));

  ToolRunOptions options = probewick_test::commandLine({"list"});
  options.user = probewick_test::accountIdentity("vx-alice");
  options.env = {{"VEXMOOR_CONFIG_DIR", ""},
                 {"XDG_CONFIG_DIRS",
                  tool.path("xdg-missing") + ":" + tool.path("xdg-a") + ":" + tool.path("xdg-b")}};
  const ToolResult result = tool.run(options);
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("[]\n", result.out);
  EXPECT_TRUE(tool.helperRan());
}

// Puts an unreadable key at /etc/vexmoor in a private mount namespace, over a tmpfs (and, when
// the machine has no /etc/vexmoor, over an overlay of /etc whose changes stay in memory), then
// runs the tool as vx-alice with a configuration directory that holds no key. The child's
// status: 0 when the tool failed as it should, 2 when the mounts could not be made.
int runWithSystemKeyInChild(const ToolDir& tool) {
  if (!testing_support::enterPrivateMountNamespace())
    return 2;
  const std::string scratch = tool.path("scratch");
  fs::create_directories(scratch);
  if (!fs::exists("/etc/vexmoor")) {
    if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      std::perror("tmpfs for the overlay");
      return 2;
    }
    fs::create_directories(scratch + "/upper");
    fs::create_directories(scratch + "/work");
    const std::string layers =
        "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    if (::mount("overlay", "/etc", "overlay", 0, layers.c_str()) != 0) {
      std::perror("overlay over /etc");
      return 2;
    }
    fs::create_directories("/etc/vexmoor");
  }
  if (::mount("tmpfs", "/etc/vexmoor", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("tmpfs at /etc/vexmoor");
    return 2;
  }
  writeRootOnlyKey("/etc/vexmoor/session-rpc-key");

  ToolRunOptions options = probewick_test::commandLine({"list"});
  options.user = probewick_test::accountIdentity("vx-alice");
  const ToolResult result = tool.run(options);
  const std::string expected =
      "Error: vx-alice does not have permission to read /etc/vexmoor/session-rpc-key\n";
  if (result.status != 1 || result.err != expected || tool.helperRan()) {
    std::fprintf(stderr, "status %d, standard error: %s\n", result.status, result.err.c_str());
    return 1;
  }
  return 0;
}

TEST(Program, AnUnreadableSystemKeyFailsWhenTheConfigurationDirectoryHasNone) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  ToolDir tool;
  tool.placeHelper();
  tool.scriptHelper("[]\n");
  const bool hadSystemDirectory = fs::exists("/etc/vexmoor");
  const testing_support::ChildResult child =
      testing_support::runInChild([&tool] { return runWithSystemKeyInChild(tool); });
  if (child.exitCode == 2)
    GTEST_SKIP() << "no private mounts here: " << child.stderrText;
  EXPECT_EQ(0, child.exitCode) << child.stderrText;
  EXPECT_EQ(hadSystemDirectory, fs::exists("/etc/vexmoor")) << "the mounts stayed in the child";
}

}  // namespace
}  // namespace probewick::cmd
