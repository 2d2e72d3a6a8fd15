// The plugin program's start-up, run loop and shutdown, seen from the launcher's side: the
// test plugin is started with the launcher's argument list on real pipes.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/OptionsBase.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <testing/PluginProcess.hpp>

namespace {

using namespace std::chrono_literals;
using test_support::PluginProcess;

// An upper limit on waiting for an exit, not a pause. It has to stay well above the two seconds or
// more that the stop sequence after SIGTERM takes by itself.
constexpr auto kExitWait = 20s;

using testing_support::currentUserName;

using testing_support::parseObject;

// A message without a type yields -1000, so that it is mistaken neither for a heartbeat (0) nor
// for an error response (-1).
int messageType(core::json::Object message) {
  return message.hasMember("messageType") ? message["messageType"].getInt() : -1000;
}

// One plugin start in its own directory: scratch path, logging directory and the log
// directory of the logging set-up.
class PluginRun {
 public:
  PluginRun() {
    // The server user must reach the paths below after the privilege drop.
    ::chmod(dir_.str().c_str(), 0755);
    // Only the log directory is made here. The scratch path is left for the plugin, because
    // several tests check whether the plugin created it. The mode is set by a separate chmod,
    // which the umask does not reduce.
    std::filesystem::create_directories(logDir());
    ::chmod(logDir().c_str(), 0777);
  }

  std::string scratchPath() const { return dir_.file("scratch"); }
  std::string logDir() const { return dir_.file("logs"); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // As root the plugin lowers privilege to a server user; the fixture account serves.
  static std::string serverUser() {
    return testing_support::isRoot() ? "vx-bob" : currentUserName();
  }

  // The launcher's argument list, with `overrides` replacing or adding options.
  std::vector<std::string> launcherArguments(
      const std::map<std::string, std::string>& overrides = {},
      const std::vector<std::string>& extra = {}) const {
    // The metrics interval is 0 by default because nextNonHeartbeat() skips heartbeats only: a
    // metrics message would be taken for the answer a test is waiting for.
    std::vector<std::pair<std::string, std::string>> options{
        {"--server-user", serverUser()},       {"--enable-debug-logging", "0"},
        {"--scratch-path", scratchPath()},     {"--logging-dir", logDir()},
        {"--heartbeat-interval-seconds", "0"}, {"--job-expiry-hours", "24"},
        {"--plugin-name", "test-cluster"},     {"--plugin-metrics-interval-seconds", "0"},
    };
    std::vector<std::string> arguments;
    for (auto& [name, value] : options) {
      auto it = overrides.find(name);
      arguments.push_back(name);
      arguments.push_back(it == overrides.end() ? value : it->second);
    }
    // Overrides that match no default are added at the end. "--scratch-path" replaces the value in
    // its place above, while "--thread-pool-size" is not among the defaults and is appended here,
    // so an override never puts the same option on the line twice.
    for (auto& [name, value] : overrides) {
      bool known = false;
      for (auto& option : options)
        known = known || option.first == name;
      if (!known) {
        arguments.push_back(name);
        arguments.push_back(value);
      }
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // VX_LOG_DIR names the same directory as --logging-dir and is set for every run, including those
  // started with a bare argument list that has no logging option.
  std::unique_ptr<PluginProcess> start(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment = {}) const {
    // A process that changed its effective user cannot be inspected by the leak checker.
    std::vector<std::string> variables{"VX_LOG_DIR=" + logDir(), "LSAN_OPTIONS=detect_leaks=0"};
    variables.insert(variables.end(), environment.begin(), environment.end());
    return std::make_unique<PluginProcess>(VX_TEST_PLUGIN, arguments, variables);
  }

  std::string dir() const { return dir_.str(); }

  // Reads the file anew on each call, so it can be polled while the plugin runs. A test that
  // compares positions in the log must search a single copy, since the file may grow between two
  // calls.
  std::string logText() const {
    return testing_support::readFile(dir_.file("logs/sdk-test-plugin.log"));
  }

  std::size_t logCount(const std::string& text) const {
    return testing_support::countOccurrences(logText(), text);
  }

 private:
  // Tests declare their PluginRun before the PluginProcess, so the process object is destroyed
  // first, while the directory it works in still exists.
  testing_support::TempDir dir_;
};

// Frames until one that is not a heartbeat, or nothing.
std::optional<core::json::Object> nextNonHeartbeat(PluginProcess& plugin,
                                                   std::chrono::milliseconds timeout) {
  // One deadline covers all the frames read. If each read had the full timeout, a plugin sending a
  // heartbeat every second would keep this loop going for ever; with 20 s and a heartbeat after 1
  // s, the next read gets at most 19 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> frame =
        plugin.readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
    if (!frame)
      return std::nullopt;
    core::json::Object message = parseObject(*frame);
    if (messageType(message) != 0)
      return message;
  }
  return std::nullopt;
}

// The default request id, 11, differs from the response id 0 expected for the first answer, so a
// mix-up of the two ids in a response would show.
std::string bootstrapRequest(int major, int minor, int patch, int requestId = 11) {
  return "{\"messageType\":1,\"requestId\":" + std::to_string(requestId) +
         ",\"version\":{\"major\":" + std::to_string(major) +
         ",\"minor\":" + std::to_string(minor) + ",\"patch\":" + std::to_string(patch) + "}}";
}

// Closes standard input and expects the orderly stop that follows.
void expectStopsAfterStdinCloses(PluginProcess& plugin) {
  // The end of its input is the plugin's cue to stop, and it counts as a normal end with code 0.
  // waitForExit() returns an optional, so an empty result fails the comparison as well.
  plugin.closeStdin();
  EXPECT_EQ(plugin.waitForExit(kExitWait), 0) << plugin.stderrText();
}

TEST(PluginEntryPointTest, VersionIsAnsweredBeforeAnythingElse) {
  // --version wins wherever it stands: after an unknown option, after a thread pool size that
  // otherwise ends start-up with code 22, and after the switch to command line mode.
  const std::vector<std::vector<std::string>> cases{
      {"--version"},
      {"--no-such-option", "x", "--version"},
      {"--thread-pool-size", "1", "--version"},
      {"--test-command-line-mode", "--version"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    PluginRun run;
    std::unique_ptr<PluginProcess> plugin = run.start(arguments);
    ASSERT_TRUE(plugin->isRunning());
    // The version text is plain output without message frames, so it is read raw up to its end
    // before the exit is checked.
    const std::string text = plugin->readRawUntilClosed(20s);
    EXPECT_EQ(plugin->waitForExit(kExitWait), 0) << arguments.front();
    EXPECT_NE(text.find("Plugin sdk-test-plugin\nVersion 2.28.0-615\nRevision "), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nPlugin API Version 3.9.0\n"), std::string::npos) << text;
    const std::string last = "Executable " + std::string(VX_TEST_PLUGIN) + "\n";
    // Guards the subtraction in the next check: for a text shorter than the expected last line the
    // unsigned difference would wrap round and substr() would throw.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    // Nothing was set up: no log file, no scratch path.
    EXPECT_FALSE(std::filesystem::exists(run.scratchPath()));
  }
}

TEST(PluginEntryPointTest, BootstrapAcceptsMajorVersionThreeOnly) {
  struct Case {
    int major, minor, patch;
    std::optional<std::string> refusedVersion;
  };
  // Only the major number decides: 3.15.7 is accepted although its minor version is above the
  // plugin's own 9. The case with -1 shows that a negative major version is refused and repeated
  // with its sign.
  const std::vector<Case> cases{
      {3, 0, 0, std::nullopt},
      {3, 15, 7, std::nullopt},
      {4, 0, 0, "4.0.0"},
      {-1, 2, 3, "-1.2.3"},
  };
  for (const Case& c : cases) {
    PluginRun run;
    std::unique_ptr<PluginProcess> plugin =
        run.start(run.launcherArguments({{"--heartbeat-interval-seconds", "1"}}));
    ASSERT_TRUE(plugin->isRunning());
    // A heartbeat goes out first and must not use up a response id.
    std::optional<std::string> heartbeat = plugin->readFrame(20s);
    ASSERT_TRUE(heartbeat) << plugin->stderrText() << run.logText();
    EXPECT_EQ(messageType(parseObject(*heartbeat)), 0);

    ASSERT_TRUE(plugin->writeFrame(bootstrapRequest(c.major, c.minor, c.patch)));
    std::optional<core::json::Object> response = nextNonHeartbeat(*plugin, 20s);
    ASSERT_TRUE(response) << run.logText();
    EXPECT_EQ((*response)["requestId"].getInt(), 11);
    EXPECT_EQ((*response)["responseId"].getInt(), 0);
    if (!c.refusedVersion) {
      EXPECT_EQ(messageType(*response), 1) << c.major << "." << c.minor;
      core::json::Object version = (*response)["version"].getObject();
      // The answer carries the plugin's own API version, 3.9.0, and not the one the request named.
      EXPECT_EQ(version["major"].getInt(), 3);
      EXPECT_EQ(version["minor"].getInt(), 9);
      EXPECT_EQ(version["patch"].getInt(), 0);
    } else {
      EXPECT_EQ(messageType(*response), -1);
      EXPECT_EQ((*response)["errorCode"].getInt(), 10);
      EXPECT_EQ((*response)["errorMessage"].getString(),
                "The plugin supports API version 3.X.XXXX. The launcher's API version is " +
                    *c.refusedVersion);
    }
    // A refused version does not end the plugin: it keeps running until its input closes and then
    // exits with 0 like an accepted one.
    expectStopsAfterStdinCloses(*plugin);
  }
}

TEST(PluginEntryPointTest, OptionsFileValueBeatsCommandLine) {
  PluginRun run;
  const std::string fromFile = run.file("from-file");
  {
    // The enclosing block closes the file, so its text is written out before the plugin is started
    // and reads it.
    std::ofstream config(run.file("plugin.conf"));
    config << "scratch-path=" << fromFile << "\n";
  }
  // --scratch-path is still on the command line with the run's usual path, so both sources set the
  // option and the directory that appears tells which one won.
  std::unique_ptr<PluginProcess> plugin =
      run.start(run.launcherArguments({{"--config-file", run.file("plugin.conf")}}));
  ASSERT_TRUE(plugin->isRunning());
  expectStopsAfterStdinCloses(*plugin);
  EXPECT_TRUE(std::filesystem::is_directory(fromFile)) << run.logText();
  EXPECT_FALSE(std::filesystem::exists(run.scratchPath()));
}

TEST(PluginEntryPointTest, InvalidSettingsEndStartUpWithCode22) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{"--job-expiry-hours", "-1"}}, "job-expiry-hours must be a positive number."},
      {{{"--thread-pool-size", "1"}},
       "thread-pool-size must be set to at least 2. It is recommended to use the default "
       "setting."},
  };
  for (const Case& c : cases) {
    PluginRun run;
    std::unique_ptr<PluginProcess> plugin = run.start(run.launcherArguments(c.options));
    ASSERT_TRUE(plugin->isRunning());
    EXPECT_EQ(plugin->waitForExit(kExitWait), 22) << c.message;
    // The reason has to reach standard error, where it can be read even when start-up ends this
    // early.
    EXPECT_NE(plugin->stderrText().find(c.message), std::string::npos) << plugin->stderrText();
  }
  // The thread-pool refusal is an ERROR line; the expiry message is written bare.
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin =
      run.start(run.launcherArguments({{"--thread-pool-size", "1"}}));
  EXPECT_EQ(plugin->waitForExit(kExitWait), 22);
  EXPECT_NE(plugin->stderrText().find("ERROR thread-pool-size must be set"), std::string::npos);
}

TEST(PluginEntryPointTest, BoundarySettingsAreAccepted) {
  // These are the lowest accepted values, one above the refused ones: 0 hours against -1, and 2
  // threads against 1.
  const std::vector<std::map<std::string, std::string>> cases{
      {{"--job-expiry-hours", "0"}},
      {{"--thread-pool-size", "2"}},
  };
  for (const auto& options : cases) {
    PluginRun run;
    std::unique_ptr<PluginProcess> plugin = run.start(run.launcherArguments(options));
    ASSERT_TRUE(plugin->isRunning());
    // An answer to the bootstrap request proves that start-up got past the option checks and into
    // the run loop.
    ASSERT_TRUE(plugin->writeFrame(bootstrapRequest(3, 9, 0)));
    std::optional<core::json::Object> response = nextNonHeartbeat(*plugin, 20s);
    ASSERT_TRUE(response) << options.begin()->first << run.logText();
    EXPECT_EQ(messageType(*response), 1);
    expectStopsAfterStdinCloses(*plugin);
  }
}

TEST(PluginEntryPointTest, DefaultThreadPoolSizeIsOnlineProcessorsButAtLeastFour) {
  // With 2 processors online the expected size is 4, with 16 it is 16. sysconf() returns -1 on
  // failure; the maximum is taken as a signed long before the cast, so that also gives 4 and not a
  // huge unsigned number.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(job_launcher::impls::OptionsBase::defaultThreadPoolSize(),
            static_cast<std::uint32_t>(std::max<long>(online, 4)));
}

TEST(PluginEntryPointTest, LoggingConfigurationThatCannotBeReadIsLoggedOnStandardError) {
  PluginRun run;
  // A directory where the logging configuration file should be: it exists but cannot be read.
  const std::string conf = run.dir() + "/logging.conf";
  ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
  std::unique_ptr<PluginProcess> plugin =
      run.start(run.launcherArguments({{"--thread-pool-size", "1"}}), {"VX_LOG_CONF_FILE=" + conf});
  // The plugin still starts up (and here stops at the refused setting), logging on stderr.
  EXPECT_EQ(plugin->waitForExit(kExitWait), 22);
  const std::string text = plugin->stderrText();
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  // The refused thread pool size is an ERROR line too, so the path is looked for to show that the
  // unreadable configuration file was reported as well.
  EXPECT_NE(text.find(conf), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR thread-pool-size must be set"), std::string::npos) << text;
}

TEST(PluginEntryPointTest, ScratchPathThatCannotBeCreatedExits2) {
  PluginRun run;
  // Nobody can create directories under /proc, not even root, so this fails whichever account runs
  // the test.
  const std::string bad = "/proc/no-such-dir/scratch";
  std::unique_ptr<PluginProcess> plugin =
      run.start(run.launcherArguments({{"--scratch-path", bad}}));
  EXPECT_EQ(plugin->waitForExit(kExitWait), 2);
  EXPECT_NE(
      plugin->stderrText().find("Invalid scratch path " + bad + " - please ensure that it exists"),
      std::string::npos)
      << plugin->stderrText();
}

TEST(PluginEntryPointTest, DebugLoggingWritesTheDebugLogFile) {
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin =
      run.start(run.launcherArguments({{"--enable-debug-logging", "1"}}));
  ASSERT_TRUE(plugin->isRunning());
  ASSERT_TRUE(plugin->writeFrame(bootstrapRequest(3, 9, 0)));
  ASSERT_TRUE(nextNonHeartbeat(*plugin, 20s));
  expectStopsAfterStdinCloses(*plugin);
  // Debug lines are looked for in a file of their own beside the usual log. It is read after the
  // plugin has exited, when no more can be written to it.
  const std::string text = testing_support::readFile(run.logDir() + "/sdk-test-plugin-debug.log");
  EXPECT_NE(text.find("DEBUG Test plugin set up"), std::string::npos) << text;
}

TEST(PluginEntryPointTest, StdinClosedIsAFatalErrorAndAnOrderlyStop) {
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin = run.start(run.launcherArguments());
  ASSERT_TRUE(plugin->isRunning());
  ASSERT_TRUE(plugin->writeFrame(bootstrapRequest(3, 9, 0)));
  ASSERT_TRUE(nextNonHeartbeat(*plugin, 20s));
  expectStopsAfterStdinCloses(*plugin);
  // Both searches use one copy of the log, and the second begins where the first matched, so the
  // stop line counts only if it comes after the fatal error.
  const std::string log = run.logText();
  const std::size_t fatal = log.find(
      "ERROR Received fatal error while attempting to communicate with Job Launcher Framework.");
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_NE(log.find("Stopping plugin...", fatal), std::string::npos) << log;
}

// The log line's time, in seconds since midnight.
std::optional<double> secondsOfDay(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos)
    return std::nullopt;
  // Finds the start of the line that holds the text. The log's first line has no line break before
  // it, in which case the line starts at 0. Forty characters are more than the time stamp needs.
  const std::size_t start = log.rfind('\n', at);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1, 40);
  // 2026-12-17T13:50:45.409931Z
  if (line.size() < 20 || line[10] != 'T')
    return std::nullopt;
  // Hours, minutes and seconds sit at fixed offsets 11, 14 and 17, and the seconds run up to the
  // Z. For 13:50:45.409931 the result is 46800 + 3000 + 45.409931 = 49845.409931. The date is
  // dropped, so callers must allow for midnight.
  const double hours = std::stod(line.substr(11, 2));
  const double minutes = std::stod(line.substr(14, 2));
  const double seconds = std::stod(line.substr(17, line.find('Z') - 17));
  return hours * 3600 + minutes * 60 + seconds;
}

TEST(PluginEntryPointTest, SigtermRunsTheStopSequence) {
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin =
      run.start(run.launcherArguments({{"--test-pre-stop-response", "1"}}));
  ASSERT_TRUE(plugin->isRunning());
  ASSERT_TRUE(plugin->writeFrame(bootstrapRequest(3, 9, 0)));
  ASSERT_TRUE(nextNonHeartbeat(*plugin, 20s));
  plugin->terminate();

  // The response the pre-stop cleanup queued is still written.
  std::optional<core::json::Object> response = nextNonHeartbeat(*plugin, 20s);
  ASSERT_TRUE(response) << run.logText();
  EXPECT_EQ((*response)["errorMessage"].getString(), "pre-stop cleanup");
  // The answer to the bootstrap request used response id 0, so this one is the second response.
  EXPECT_EQ((*response)["responseId"].getInt(), 1);
  EXPECT_EQ(plugin->waitForExit(kExitWait), 0);

  const std::string log = run.logText();
  const std::size_t signal = log.find("INFO Received signal 15");
  const std::size_t cleanup = log.find("INFO Running pre-stop cleanup...");
  const std::size_t stopping = log.find("INFO Stopping plugin...");
  ASSERT_NE(signal, std::string::npos) << log;
  ASSERT_NE(cleanup, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  // Positions in the same copy of the log stand for the order of the steps: signal, cleanup, stop.
  EXPECT_LT(signal, cleanup);
  EXPECT_LT(cleanup, stopping);
  // The pause between the two is part of the sequence, read from the plugin's own log times.
  std::optional<double> cleanupAt = secondsOfDay(log, "INFO Running pre-stop cleanup...");
  std::optional<double> stoppingAt = secondsOfDay(log, "INFO Stopping plugin...");
  ASSERT_TRUE(cleanupAt && stoppingAt);
  double pause = *stoppingAt - *cleanupAt;
  // A negative pause means that midnight passed between the two lines. Cleanup at 86399.0 and stop
  // at 1.5 give -86397.5, and adding a day's 86400 seconds makes it 2.5.
  if (pause < 0)
    pause += 24 * 3600;
  // Only the lower limit is checked, since a busy machine may stretch the pause.
  EXPECT_GE(pause, 2.0);
}

// The test plugin leaves cluster information and configuration reload to the SDK: both are
// answered at once that the plugin does not support them, and the plugin goes on.
TEST(PluginEntryPointTest, OperationsWithoutOverrideAreAnsweredNotSupported) {
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin = run.start(run.launcherArguments());
  ASSERT_TRUE(plugin->isRunning());
  // Both unsupported requests are sent before the bootstrap request and without waiting for an
  // answer, so refusing them must not keep the plugin from accepting the bootstrap that follows.
  ASSERT_TRUE(plugin->writeFrame("{\"messageType\":9,\"requestId\":5}"));
  ASSERT_TRUE(plugin->writeFrame("{\"messageType\":202,\"requestId\":6}"));
  ASSERT_TRUE(plugin->writeFrame(bootstrapRequest(3, 9, 0, 7)));
  // Answers are filed by request id, so they may arrive in any order. The loop ends once three
  // different ids are answered, or fails when no answer comes within 20 s.
  std::map<int, core::json::Object> answers;
  while (answers.size() < 3) {
    std::optional<core::json::Object> response = nextNonHeartbeat(*plugin, 20s);
    ASSERT_TRUE(response) << run.logText();
    answers[(*response)["requestId"].getInt()] = *response;
  }
  const std::pair<int, const char*> refused[] = {
      {5, "The plugin does not support cluster information"},
      {6, "The plugin does not support configuration reload"}};
  for (const auto& [requestId, message] : refused) {
    core::json::Object& answer = answers[requestId];
    EXPECT_EQ(messageType(answer), -1) << answer.write();
    EXPECT_EQ(answer["errorCode"].getInt(), 1);
    EXPECT_EQ(answer["errorMessage"].getString(), message);
  }
  EXPECT_EQ(messageType(answers[7]), 1);
  expectStopsAfterStdinCloses(*plugin);
  EXPECT_NE(run.logText().find("ERROR getClusterInfo not implemented"), std::string::npos)
      << run.logText();
}

// A plugin whose init takes long (as one loading many job files does) neither reads its input
// nor runs its communicator meanwhile: the end of its input or a signal still stops it while it
// starts, without its answering the bootstrap request already waiting, and it exits 0.
TEST(PluginEntryPointTest, StopWhileStartingEndsTheStartUp) {
  enum class Stop { InputClosed, Sigterm, Sigint };
  for (const Stop stop : {Stop::InputClosed, Stop::Sigterm, Stop::Sigint}) {
    SCOPED_TRACE(static_cast<int>(stop));
    PluginRun run;
    // An init of 600 seconds is far longer than any wait in this test, so an exit in time can only
    // mean that the init was cut short.
    std::unique_ptr<PluginProcess> plugin =
        run.start(run.launcherArguments({{"--test-init-seconds", "600"}}));
    ASSERT_TRUE(plugin->isRunning());
    ASSERT_TRUE(plugin->writeFrame(bootstrapRequest(3, 9, 0)));
    // The stop must arrive while init is running. Sent straight after the start, it could reach
    // the plugin in an earlier phase and test something else.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return run.logText().find("Test init started") != std::string::npos; }, 20s))
        << run.logText();
    if (stop == Stop::InputClosed)
      plugin->closeStdin();
    else
      ::kill(plugin->pid(), stop == Stop::Sigterm ? SIGTERM : SIGINT);
    EXPECT_EQ(plugin->waitForExit(kExitWait), 0) << run.logText();
    // The bootstrap request was written before the stop, so a frame here would be an answer to it
    // from a plugin that never finished starting.
    EXPECT_FALSE(plugin->readFrame(100ms));
    const std::string log = run.logText();
    EXPECT_NE(log.find(stop == Stop::InputClosed
                           ? "The launcher closed the plugin's input while the plugin was starting"
                           : "Received signal"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Stopped while starting"), std::string::npos) << log;
    // The pre-stop cleanup belongs to a plugin that is up and running, so it must be left out when
    // start-up did not finish.
    EXPECT_EQ(log.find("Running pre-stop cleanup..."), std::string::npos) << log;
  }
}

TEST(PluginEntryPointTest, FailedStartStepEndsTheRunWith1) {
  PluginRun run;
  // The metrics collector would be started after init: it must not keep the plugin alive.
  std::unique_ptr<PluginProcess> plugin = run.start(run.launcherArguments(
      {{"--test-init-fails", "1"}, {"--plugin-metrics-interval-seconds", "1"}}));
  ASSERT_TRUE(plugin->isRunning());
  // The test neither closes the input nor sends a signal, so the plugin has to end by itself once
  // init has failed.
  EXPECT_EQ(plugin->waitForExit(kExitWait), 1);
  EXPECT_NE(run.logText().find("test init failure"), std::string::npos) << run.logText();
  EXPECT_EQ(run.logText().find("Running pre-stop cleanup..."), std::string::npos);
}

// Reads for the whole window and keeps only messages of type 203. Other frames that arrive
// meanwhile are consumed and lost, so an answer a test still needs must be read before this is
// called.
std::vector<core::json::Object> metricsFrames(PluginProcess& plugin,
                                              std::chrono::milliseconds window) {
  std::vector<core::json::Object> metrics;
  for (const std::string& frame : plugin.readFramesFor(window)) {
    core::json::Object message = parseObject(frame);
    if (messageType(message) == 203)
      metrics.push_back(message);
  }
  return metrics;
}

TEST(PluginMetricsTest, MetricsAreSentEveryInterval) {
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin =
      run.start(run.launcherArguments({{"--plugin-metrics-interval-seconds", "1"}}));
  ASSERT_TRUE(plugin->isRunning());
  // Two messages, however slowly a loaded machine starts the plugin.
  std::vector<core::json::Object> metrics;
  // Messages add up over windows of one second, and the loop stops at the second message, or after
  // 20 windows if the plugin does not send enough.
  for (int i = 0; i < 20 && metrics.size() < 2; ++i) {
    std::vector<core::json::Object> more = metricsFrames(*plugin, 1000ms);
    metrics.insert(metrics.end(), more.begin(), more.end());
  }
  ASSERT_GE(metrics.size(), 2u) << run.logText();
  // Metrics are sent unasked, so both ids are 0. The latency sample is empty because the test
  // plugin supplies no metrics of its own, which the log line checked at the end confirms.
  for (core::json::Object& message : metrics) {
    EXPECT_EQ(message["requestId"].getInt(), 0);
    EXPECT_EQ(message["responseId"].getInt(), 0);
    EXPECT_TRUE(message.hasMember("uptimeSeconds"));
    EXPECT_GT(message["memoryUsageBytes"].getInt64(), 0);
    core::json::Object sample = message["clusterInteractionLatencySample"].getObject();
    EXPECT_TRUE(sample["buckets"].getArray().isEmpty());
    EXPECT_EQ(sample["sum"].getDouble(), 0.0);
  }
  expectStopsAfterStdinCloses(*plugin);
  EXPECT_NE(run.logText().find("INFO getImplMetrics not implemented"), std::string::npos);
}

TEST(PluginMetricsTest, ZeroIntervalSendsNothing) {
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin = run.start(run.launcherArguments());
  ASSERT_TRUE(plugin->isRunning());
  // Showing that nothing comes takes the full wait: in 2.5 s an interval of one second, the
  // shortest used here, would have had time for a message.
  EXPECT_TRUE(metricsFrames(*plugin, 2500ms).empty());
  expectStopsAfterStdinCloses(*plugin);
}

TEST(PluginMetricsTest, FailedCollectionIsLoggedAndRetried) {
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin = run.start(run.launcherArguments(
      {{"--plugin-metrics-interval-seconds", "1"}, {"--test-metrics-failures", "2"}}));
  ASSERT_TRUE(plugin->isRunning());
  std::optional<core::json::Object> metrics;
  // With two failures one second apart the first message is due at about the third attempt, and
  // ten windows leave room for a slow start.
  for (int i = 0; i < 10 && !metrics; ++i) {
    std::vector<core::json::Object> frames = metricsFrames(*plugin, 1000ms);
    if (!frames.empty())
      metrics = frames.front();
  }
  ASSERT_TRUE(metrics) << run.logText();
  // Exactly two lines: each failure is logged once, and the attempt that produced the message
  // comes after both.
  EXPECT_EQ(run.logCount("ERROR Failed to collect metrics: "), 2u) << run.logText();
  EXPECT_NE(run.logText().find("metrics source unavailable"), std::string::npos);
  expectStopsAfterStdinCloses(*plugin);
}

// The colon is part of the match, so a field whose name merely begins with the same letters is not
// taken. The returned value keeps its leading tab, as in "\t0\t1000" for Uid, and is empty if the
// process is gone or has no such field.
std::string procStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return line.substr(field.size() + 1);
  }
  return std::string();
}

TEST(PluginPrivilegeTest, RootPluginServesAsTheServerUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  core::system::User bob;
  ASSERT_FALSE(core::system::User::getUserByName("vx-bob", &bob));
  for (const bool existedBefore : {false, true}) {
    PluginRun run;
    if (existedBefore) {
      // The second round starts with a directory owned by root and closed to others (0700). The
      // plugin has to hand it to the server user and open it to 0755, just as if it had created
      // it.
      std::filesystem::create_directory(run.scratchPath());
      ::chmod(run.scratchPath().c_str(), 0700);
    }
    std::unique_ptr<PluginProcess> plugin = run.start(run.launcherArguments());
    ASSERT_TRUE(plugin->isRunning());
    // Once it answers, start-up is over.
    ASSERT_TRUE(plugin->writeFrame(bootstrapRequest(3, 9, 0)));
    ASSERT_TRUE(nextNonHeartbeat(*plugin, 20s)) << plugin->stderrText();
    std::istringstream uids(procStatusField(plugin->pid(), "Uid"));
    // If the status could not be read, the stream is empty and these values stay as they are, so a
    // missing line is not mistaken for root's id 0.
    unsigned realUid = 99999, effectiveUid = 99999;
    uids >> realUid >> effectiveUid;
    // The Uid line gives the real id first and the effective id second. Only the effective id is
    // lowered; the real one stays root.
    EXPECT_EQ(realUid, 0u);
    EXPECT_EQ(effectiveUid, bob.getUserId()) << "existed before: " << existedBefore;
    struct stat info {};
    ASSERT_EQ(::stat(run.scratchPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, bob.getUserId()) << "existed before: " << existedBefore;
    // The mask drops the file type bits from st_mode and leaves the permissions, including the
    // set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "existed before: " << existedBefore;
    expectStopsAfterStdinCloses(*plugin);
  }
}

TEST(PluginPrivilegeTest, UnknownServerUserEndsStartUp) {
  VX_REQUIRE_ROOT();
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin =
      run.start(run.launcherArguments({{"--server-user", "vx-no-such-user"}}));
  const std::optional<int> code = plugin->waitForExit(kExitWait);
  ASSERT_TRUE(code);
  // The number comes from the system's user lookup, so it is not fixed here; it only has to be
  // non-zero and, as checked below, the same as in the message.
  EXPECT_NE(*code, 0);
  const std::string text = plugin->stderrText();
  EXPECT_NE(text.find("Could not retrieve server user details. Please ensure that the server "
                      "user \"vx-no-such-user\" exists"),
            std::string::npos)
      << text;
  // The exit code is the lookup error's own code.
  EXPECT_NE(text.find(" error " + std::to_string(*code) + " "), std::string::npos) << text;
}

TEST(PluginCommandLineModeTest, DestinationWritesBareMessages) {
  PluginRun run;
  std::unique_ptr<PluginProcess> plugin = run.start({"--test-command-line-mode"});
  EXPECT_EQ(plugin->waitForExit(kExitWait), 0);
  // The whole of standard error is compared, so a single time stamp, level or source location left
  // in the output would fail the test.
  EXPECT_EQ(plugin->stderrText(),
            "plain message\n"
            "first line\nsecond line\n"
            "warning text\n"
            "the description text\n");
}

}  // namespace
