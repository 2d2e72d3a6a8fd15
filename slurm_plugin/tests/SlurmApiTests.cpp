// The Slurm command runner against fake tools (for the answers a real Slurm cannot be made to
// give) and against the real tools of the test cluster.

#include <slurm_plugin/SlurmApi.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <prometheus/histogram.h>

#include <core/system/AsioProcessSupervisor.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/SlurmCluster.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/CommandUtils.hpp>
#include <slurm_plugin/SlurmError.hpp>

#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;

// Every call of one run's handler.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, core::Error>> calls;

  CommandResultHandler handler() {
    return [this](const std::string& output, core::Error error) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(output, error);
      changed.notify_all();
    };
  }

  // The first call; nothing when none came within a generous limit.
  std::optional<std::pair<std::string, core::Error>> wait() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(120), [this]() { return !calls.empty(); }))
      return std::nullopt;
    return calls.front();
  }

  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

class SlurmCommandRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    process_spawning::setDrastelPath(VX_DRASTEL);
    ASSERT_NO_FATAL_FAILURE(setOptions({}));
  }

  void TearDown() override {
    // Every run has ended: its handler ran exactly once, or never after a failed start.
    ASSERT_TRUE(supervisor_->wait(boost::posix_time::seconds(120)));
    drain();
    api_.reset();
    supervisor_.reset();
    io_.reset();
    for (const auto& [calls, started] : runs_)
      EXPECT_EQ(calls->count(), started ? 1u : 0u);
  }

  // The options with the fake tools' directory as slurm-bin-path, then `extra`.
  void setOptions(std::vector<std::string> extra) {
    extra.insert(extra.begin(),
                 {"--slurm-service-user=" + serviceUser(), "--slurm-bin-path=" + tools_.path()});
    test::setOptions(extra);
  }

  // As root the tools run as a fixture account; otherwise as this user, without a switch.
  static bool asAccount() {
    return testing_support::isRoot() && testing_support::accountExists("vx-bob");
  }
  static std::string serviceUser() { return asAccount() ? "vx-bob" : test::currentUserName(); }
  static std::string runUser() { return asAccount() ? "*" : ""; }

  // Starts `command`; the start's error, and the run's calls.
  std::pair<core::Error, std::shared_ptr<Calls>> start(const SlurmCommand& command,
                                                       const std::string& user = runUser()) {
    auto calls = std::make_shared<Calls>();
    // A given HOME spares the account lookup of a run as the current user.
    const core::system::Options environment = {{"HOME", "/"}};
    const core::Error error =
        api_->doExecCmd(command, user, std::string(), environment, calls->handler(), true);
    runs_.emplace_back(calls, !error);
    return {error, calls};
  }

  // Runs `command` to its end: its output and error.
  std::pair<std::string, core::Error> run(const SlurmCommand& command,
                                          const std::string& user = runUser()) {
    auto [error, calls] = start(command, user);
    EXPECT_FALSE(error) << error.asString();
    if (error)
      return {std::string(), error};
    std::optional<std::pair<std::string, core::Error>> result = calls->wait();
    EXPECT_TRUE(result) << "the handler was not called";
    return result ? *result : std::pair<std::string, core::Error>();
  }

  // Lets every queued handler of the I/O threads run.
  void drain() {
    for (int i = 0; i < 2; ++i) {
      std::promise<void> done;
      boost::asio::post(io_->context(), [&done]() { done.set_value(); });
      done.get_future().wait();
    }
  }

  test::ToolDir tools_;
  std::vector<std::pair<std::shared_ptr<Calls>, bool>> runs_;
  std::unique_ptr<test_support::IoThreads> io_ = std::make_unique<test_support::IoThreads>(1);
  std::unique_ptr<core::system::AsioProcessSupervisor> supervisor_ =
      std::make_unique<core::system::AsioProcessSupervisor>(io_->context());
  std::shared_ptr<SlurmApi> api_ = std::make_shared<SlurmApi>(nullptr, io_->context(), *supervisor_,
                                                              std::make_shared<CommandUtils>());
};

TEST_F(SlurmCommandRuns, ExitCodeAndOutputsGiveTheResult) {
  const struct {
    const char* name;
    int exitCode;
    const char* out;
    const char* err;
    int code;  // 0: success
    const char* message;
  } cases[] = {
      {"nothing", 0, "", "", 0, ""},
      {"a warning on success", 0, "", "warn", 0, ""},
      {"output counts as success", 1, "out", "err", 0, ""},
      {"failure with a reason", 1, "", "T", 7, "Slurm command exited due to an unknown error: T"},
      {"silent failure", 1, "", "", 7, "Slurm command exited due to an unknown error"},
      {"no tool", 127, "", "sh: 1: x: not found", 8, ""},
      {"no such file, other code", 2, "", "No such file or directory", 7,
       "Slurm command exited due to an unknown error: No such file or directory"},
      {"127 in silence", 127, "", "", 7, "Slurm command exited due to an unknown error"},
      {"node configuration", 1, "", "Requested node configuration is not available", 4,
       "An invalid request was received from the user"},
      {"node configuration on success", 0, "", "Requested node configuration is not available", 0,
       ""},
  };
  test_support::LogCapture log(LogLevel::DEBUG);
  int row = 0;
  std::size_t debugEntries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = "tool" + std::to_string(row++);
    tools_.addTool(tool, std::string("printf '%s' '") + c.out + "'; printf '%s' '" + c.err +
                             "' >&2; exit " + std::to_string(c.exitCode));
    const auto [output, error] = run(SlurmCommand(tool, {"--flag"}));
    EXPECT_EQ(output, c.out);
    EXPECT_EQ(error.getCode(), c.code) << error.asString();
    if (c.code != 0) {
      EXPECT_EQ(error.getName(), "slurm");
      if (*c.message != '\0') {
        EXPECT_EQ(error.getMessage(), c.message);
      }
    }
    // One DEBUG entry whenever the tool wrote to standard error, whatever the result.
    const std::size_t entries =
        log.count(LogLevel::DEBUG, {"Slurm command returned error", tools_.file(tool)});
    EXPECT_EQ(entries, *c.err != '\0' ? 1u : 0u);
    if (*c.err != '\0') {
      EXPECT_EQ(
          log.count(LogLevel::DEBUG,
                    {"Slurm command returned error", tools_.file(tool) + " with arguments [--flag]",
                     "exitCode: " + std::to_string(c.exitCode), std::string("stdErr: ") + c.err}),
          1u);
    }
    debugEntries += entries;
  }
  EXPECT_EQ(debugEntries, 7u);

  // One observation per run, in ten buckets and the infinite one.
  const prometheus::ClientMetric metric = api_->commandLatencyHistogram()->Collect();
  EXPECT_EQ(metric.histogram.sample_count, std::size(cases));
  ASSERT_EQ(metric.histogram.bucket.size(), 11u);
  EXPECT_EQ(metric.histogram.bucket.back().cumulative_count, std::size(cases));
  for (std::size_t i = 0; i < commandLatencyBuckets().size(); ++i)
    EXPECT_EQ(metric.histogram.bucket[i].upper_bound, commandLatencyBuckets()[i]);
}

// With slurm-bin-path D the sinfo descriptor runs D/sinfo, with its arguments as they are.
TEST_F(SlurmCommandRuns, ToolsRunFromTheBinPath) {
  tools_.addTool("sinfo", "echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done");
  const auto [output, error] = run(SlurmCommand::sinfoCommand());
  EXPECT_FALSE(error) << error.asString();
  EXPECT_EQ(output, tools_.file("sinfo") + "\n[--noheader]\n[--format=%P]\n");
}

TEST_F(SlurmCommandRuns, RunTimesAreCutToWholeMilliseconds) {
  using std::chrono::microseconds;
  const struct {
    microseconds elapsed;
    double seconds;
  } cases[] = {
      {microseconds(0), 0.0},         {microseconds(999), 0.0},       {microseconds(1000), 0.001},
      {microseconds(1999900), 1.999}, {microseconds(30000500), 30.0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.elapsed.count());
    EXPECT_DOUBLE_EQ(commandRunSeconds(row.elapsed), row.seconds);
  }
  EXPECT_EQ(commandLatencyBuckets(),
            (std::vector<double>{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5, 10, 30}));
}

// The standard input may be a batch script with the job's environment: it reaches the tool
// and no log line, not even at TRACE.
TEST_F(SlurmCommandRuns, TheInputReachesTheToolButNoLog) {
  tools_.addTool("reader", "cat; echo warn >&2");
  test_support::LogCapture log(LogLevel::TRACE);
  const auto [output, error] = run(SlurmCommand("reader", {"-x"}, "secret"));
  EXPECT_FALSE(error);
  EXPECT_EQ(output, "secret");
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Slurm command returned error", "and input of 6 bytes"}),
            1u);
  EXPECT_EQ(log.count(LogLevel::TRACE, {"Launching drastel", "\"stdInput\":6"}), 1u);
  for (const auto& [level, line] : log.lines())
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(SlurmCommandRuns, TheHandlerRunsAfterTheRunnerIsGone) {
  tools_.addTool("waiter",
                 "while [ ! -e '" + tools_.file("go") + "' ]; do sleep 0.05; done; echo done");
  auto [error, calls] = start(SlurmCommand("waiter"));
  ASSERT_FALSE(error) << error.asString();
  const std::weak_ptr<prometheus::Histogram> histogram = api_->commandLatencyHistogram();
  api_.reset();
  EXPECT_TRUE(histogram.expired());
  std::ofstream(tools_.file("go")) << "";
  const auto result = calls->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, "done\n");
  EXPECT_FALSE(result->second);
}

TEST_F(SlurmCommandRuns, AFailedStartNeverCallsTheHandler) {
  process_spawning::setDrastelPath(tools_.file("no-such-helper"));
  auto [error, calls] = start(SlurmCommand("sinfo"));
  EXPECT_TRUE(error);
  // TearDown checks, once every queued handler has run, that it was never called.
}

class SlurmCommandDeadline : public SlurmCommandRuns {
 protected:
  void SetUp() override {
    // The kill takes root back, as the plugin does for a tool running as another user.
    VX_REQUIRE_ROOT();
    SlurmCommandRuns::SetUp();
  }
};

bool processGone(pid_t pid) {
  const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST_F(SlurmCommandDeadline, AHungToolIsKilledWithItsChildren) {
  // Long enough for the sandbox helper and the shell to reach the tool's first output on a
  // loaded machine; a second was not.
  ASSERT_NO_FATAL_FAILURE(setOptions({"--slurm-command-timeout-seconds=5"}));
  const struct {
    const char* name;
    const char* printed;
  } cases[] = {{"silent", ""}, {"after printing", "partial"}};
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = "hang" + std::to_string(row++);
    const std::string pidFile = tools_.written() + "/" + tool + ".pid";
    tools_.addTool(tool, std::string("printf '%s' '") + c.printed + "'; sleep 300 & echo $! > '" +
                             pidFile + "'; wait");
    const auto [output, error] = run(SlurmCommand(tool));
    EXPECT_EQ(error.getName(), "slurm");
    EXPECT_EQ(error.getCode(), 7);
    EXPECT_EQ(error.getMessage(),
              "Slurm command exited due to an unknown error: timed out after 5 s");
    EXPECT_EQ(output, c.printed);
    const pid_t child = std::stoi("0" + testing_support::readFile(pidFile));
    ASSERT_GT(child, 1);
    for (int i = 0; i < 600 && !processGone(child); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(processGone(child)) << "the tool's child " << child << " is still running";
  }
}

TEST_F(SlurmCommandDeadline, ZeroMeansNoDeadline) {
  ASSERT_NO_FATAL_FAILURE(setOptions({"--slurm-command-timeout-seconds=0"}));
  tools_.addTool("slow", "sleep 1.5; echo done");
  const auto [output, error] = run(SlurmCommand("slow"));
  EXPECT_FALSE(error) << error.asString();
  EXPECT_EQ(output, "done\n");
}

// The real tools of the test cluster, as a user.
class SlurmRealTools : public SlurmCommandRuns {
 protected:
  void SetUp() override {
    VX_REQUIRE_SLURM_ACCOUNTS();
    process_spawning::setDrastelPath(VX_DRASTEL);
    ASSERT_NO_FATAL_FAILURE(test::setOptions({"--slurm-service-user=vx-bob"}));
  }
};

TEST_F(SlurmRealTools, PartitionsAsAUser) {
  const auto [output, error] = run(SlurmCommand::sinfoCommand(), "vx-alice");
  EXPECT_FALSE(error) << error.asString();
  EXPECT_EQ(output, "debug*\ngpu\n");
}

TEST_F(SlurmRealTools, ABinPathWithoutTheToolsIsCommandNotFound) {
  ASSERT_NO_FATAL_FAILURE(
      test::setOptions({"--slurm-service-user=vx-bob", "--slurm-bin-path=" + tools_.path()}));
  const auto [output, error] = run(SlurmCommand::sinfoCommand(), "vx-alice");
  EXPECT_EQ(error.getCode(), 8) << error.asString();
  EXPECT_NE(error.getMessage().find(tools_.file("sinfo")), std::string::npos) << error.getMessage();
  EXPECT_NE(error.getMessage().find("(exit status 127)"), std::string::npos);
}

TEST_F(SlurmRealTools, AnImpossibleRequestIsInvalid) {
  SlurmCommand command = SlurmCommand::sbatchCommand();
  command.arguments().push_back("--mem=99999999");
  command.arguments().push_back("--job-name=vexmoor-slurmopts-impossible");
  command.arguments().push_back("--output=/dev/null");
  command.input() = "#!/bin/sh\ntrue\n";
  const auto [output, error] = run(command, "vx-alice");
  if (!output.empty()) {
    // Refused as expected or not, no job of ours stays behind.
    SlurmCommand cancel = SlurmCommand::scancelCommand();
    cancel.arguments().push_back(output.substr(0, output.find_first_of(";\n")));
    run(cancel, "vx-alice");
  }
  EXPECT_EQ(error.getCode(), 4) << error.asString() << " output: " << output;
  EXPECT_EQ(error.getMessage(), "An invalid request was received from the user");
}

}  // namespace
}  // namespace job_launcher::impls::slurm
