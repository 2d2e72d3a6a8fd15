#include <core/system/AsyncChildProcess.hpp>
#include <core/system/ProcessSupervisor.hpp>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/Process.hpp>

#include <testing/LogCapture.hpp>

namespace core::system {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using core::log::LogLevel;
using test_support::LogCapture;

// What a polled child reported, in order of arrival.
struct Events {
  std::string stdoutText;
  std::string stderrText;
  std::vector<std::string> order;
  std::vector<int> exitCodes;

  ProcessCallbacks callbacks() {
    ProcessCallbacks result;
    result.onStdout = [this](ProcessOperations&, const std::string& chunk) {
      stdoutText += chunk;
      order.push_back("stdout");
    };
    result.onStderr = [this](ProcessOperations&, const std::string& chunk) {
      stderrText += chunk;
      order.push_back("stderr");
    };
    result.onExit = [this](int code) {
      exitCodes.push_back(code);
      order.push_back("exit");
    };
    return result;
  }
};

// Polls until the child has exited (or a generous limit passes).
void pollToExit(AsyncChildProcess& child) {
  for (int i = 0; i < 3000 && !child.exited(); ++i) {
    child.poll();
    if (!child.exited())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(AsyncChildProcessTest, ShortLineThenExit) {
  AsyncChildProcess child("echo hello; exit 0", ProcessOptions());
  Events events;
  ASSERT_FALSE(child.run());
  child.callbacks = events.callbacks();
  pollToExit(child);
  ASSERT_TRUE(child.exited());
  EXPECT_EQ(events.stdoutText, "hello\n");
  ASSERT_FALSE(events.order.empty());
  EXPECT_EQ(events.order.back(), "exit");
  EXPECT_EQ(events.exitCodes, std::vector<int>{0});
}

TEST(AsyncChildProcessTest, PseudoterminalDeliversOnlyThroughStdout) {
  ProcessOptions options;
  options.pseudoterminal = TerminalSize{80, 25};
  AsyncChildProcess child("echo out; echo err >&2; exit 0", options);
  Events events;
  ASSERT_FALSE(child.run());
  child.callbacks = events.callbacks();
  pollToExit(child);
  ASSERT_TRUE(child.exited());
  EXPECT_NE(events.stdoutText.find("out"), std::string::npos);
  EXPECT_NE(events.stdoutText.find("err"), std::string::npos);
  EXPECT_TRUE(events.stderrText.empty());
}

TEST(AsyncChildProcessTest, PollReturningFalseTerminatesTheChild) {
  AsyncChildProcess child("exec sleep 100", ProcessOptions());
  Events events;
  ASSERT_FALSE(child.run());
  child.callbacks = events.callbacks();
  child.callbacks.onPoll = [](ProcessOperations&) { return false; };
  pollToExit(child);
  EXPECT_EQ(events.exitCodes, std::vector<int>{143});
}

TEST(AsyncChildProcessTest, QueriesBeforeTheFirstPoll) {
  AsyncChildProcess child("exit 0", ProcessOptions());
  EXPECT_TRUE(child.hasUnlistedSubprocess());
  EXPECT_FALSE(child.hasListedSubprocess());
  EXPECT_TRUE(child.currentWorkingDirectory().isEmpty());
  EXPECT_TRUE(child.producedRecentOutput());
  ASSERT_FALSE(child.run());
  pollToExit(child);
}

TEST(AsyncChildProcessTest, PollOffTheMainThreadOnlyLogsWhenTheSwitchIsOn) {
  AsyncChildProcess child("echo hi; exit 0", ProcessOptions());
  Events events;
  ASSERT_FALSE(child.run());
  child.callbacks = events.callbacks();
  core::log::setLogLevel(LogLevel::DEBUG);
  LogCapture log;
  setPollOnlyOnMainThread(true);
  std::thread other([&]() {
    for (int i = 0; i < 20; ++i) {
      child.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  other.join();
  setPollOnlyOnMainThread(false);
  EXPECT_TRUE(events.order.empty());
  EXPECT_TRUE(
      log.contains(LogLevel::DEBUG, "Skipping poll events for child process - not on main thread"));
  pollToExit(child);
  EXPECT_EQ(events.stdoutText, "hi\n");
}

TEST(AsyncChildProcessTest, ProgramFormWithOutputFilesWarns) {
  LogCapture log;
  ProcessOptions options;
  options.stdErrFile = FilePath(std::string("/tmp/unused-by-this-form"));
  AsyncChildProcess child("/bin/sh", {"-c", "echo err >&2"}, options);
  EXPECT_TRUE(log.contains(LogLevel::WARNING,
                           "stdOutFile/stdErrFile options cannot be used with runProgram"));
  Events events;
  ASSERT_FALSE(child.run());
  child.callbacks = events.callbacks();
  pollToExit(child);
  EXPECT_EQ(events.stderrText, "err\n");
}

TEST(AsyncChildProcessTest, ListedNamesMatchExactly) {
  struct Case {
    const char* listedName;
    bool unlisted;
    bool listed;
  };
  const Case cases[] = {{"sleep", false, true}, {"Sleep", true, false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.listedName);
    ProcessOptions options;
    options.reportSubprocesses = true;
    options.listedSubprocesses = {row.listedName};
    AsyncChildProcess child("sleep 5 & wait", options);
    ASSERT_FALSE(child.run());
    std::vector<std::pair<bool, bool>> states;
    child.callbacks.onSubprocessState = [&](bool unlisted, bool listed) {
      states.emplace_back(unlisted, listed);
    };
    for (int i = 0; i < 500; ++i) {
      child.poll();
      if (!states.empty() && (states.back().first || states.back().second))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), std::make_pair(row.unlisted, row.listed));
    EXPECT_EQ(child.hasUnlistedSubprocess(), row.unlisted);
    EXPECT_EQ(child.hasListedSubprocess(), row.listed);
    EXPECT_FALSE(child.terminate());
    pollToExit(child);
  }
}

TEST(AsyncChildProcessTest, WorkingDirectoryIsReported) {
  ProcessOptions options;
  options.trackWorkingDirectory = true;
  AsyncChildProcess child("cd /tmp; sleep 3", options);
  ASSERT_FALSE(child.run());
  std::vector<std::string> directories;
  int subprocessStates = 0;
  child.callbacks.onWorkingDirectory = [&](const FilePath& path) {
    directories.push_back(path.getPath());
  };
  child.callbacks.onSubprocessState = [&](bool, bool) { ++subprocessStates; };
  pollToExit(child);
  ASSERT_FALSE(directories.empty());
  EXPECT_EQ(directories.front(), "/tmp");
  // Both callbacks follow every check, even with the subprocess check off.
  EXPECT_EQ(subprocessStates, static_cast<int>(directories.size()));
}

// Checks run on the poll's own timetable: every interval while the child writes, four
// intervals apart once it has been quiet for the recent-output delay. Scaled down here.
TEST(AsyncChildProcessTest, SubprocessChecksSlowDownWhenTheChildIsQuiet) {
  int checks = 0;
  ChildProcessSubprocPoll poll(::getpid(), milliseconds(100), milliseconds(20),
                               time_duration(boost::posix_time::pos_infin),
                               [&](pid_t) {
                                 ++checks;
                                 return std::vector<SubprocInfo>();
                               },
                               {}, {});
  auto pollFor = [&](std::chrono::milliseconds span, bool output) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      poll.poll(output);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  pollFor(std::chrono::milliseconds(600), true);
  const int busyChecks = checks;
  pollFor(std::chrono::milliseconds(300), false);
  checks = 0;
  pollFor(std::chrono::milliseconds(600), false);
  const int quietChecks = checks;
  EXPECT_GE(busyChecks, 2 * quietChecks) << busyChecks << " busy, " << quietChecks << " quiet";
  EXPECT_GE(busyChecks, 1);
  poll.stop();
  EXPECT_FALSE(poll.poll(true));
}

TEST(ProcessSupervisorTest, PollWithoutChildrenReturnsFalse) {
  ProcessSupervisor supervisor;
  EXPECT_FALSE(supervisor.poll());
  EXPECT_FALSE(supervisor.hasRunningChildren());
  EXPECT_TRUE(supervisor.wait(milliseconds(10), milliseconds(10)));
}

TEST(ProcessSupervisorTest, CompletionFormsCollectTheResult) {
  struct Case {
    const char* input;
    const char* command;
    const char* expected;
  };
  // With an empty input nothing is written and stdin stays open: cat waits until timeout
  // ends it.
  const Case cases[] = {
      {"abc", "cat", "abc"},
      {"", "timeout 1 cat; echo end", "end\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.command);
    ProcessSupervisor supervisor;
    std::vector<ProcessResult> results;
    ASSERT_FALSE(
        supervisor.runCommand(row.command, row.input, ProcessOptions(),
                              [&](const ProcessResult& result) { results.push_back(result); }));
    EXPECT_TRUE(supervisor.wait(milliseconds(10), time_duration(boost::posix_time::pos_infin)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].stdoutText, row.expected);
  }
}

TEST(ProcessSupervisorTest, NestedPollAndChildrenStartedFromCallbacks) {
  ProcessSupervisor supervisor;
  int firstPolls = 0;
  int secondPolls = 0;
  int pollsCalls = 0;
  std::vector<bool> nestedResults;
  bool started = false;

  ProcessCallbacks second;
  second.onPoll = [&](ProcessOperations&) {
    ++secondPolls;
    return true;
  };
  ProcessCallbacks first;
  first.onPoll = [&](ProcessOperations&) {
    ++firstPolls;
    nestedResults.push_back(supervisor.poll());
    if (!started) {
      started = true;
      EXPECT_FALSE(supervisor.runCommand("exit 0", ProcessOptions(), second));
    }
    return true;
  };
  ASSERT_FALSE(supervisor.runCommand("sleep 0.3", ProcessOptions(), first));

  EXPECT_TRUE(supervisor.poll());
  ++pollsCalls;
  // Polled once in this call; the child started inside it waits for the next poll.
  EXPECT_EQ(firstPolls, 1);
  EXPECT_EQ(secondPolls, 0);
  EXPECT_EQ(nestedResults, std::vector<bool>{true});

  supervisor.poll();
  EXPECT_EQ(firstPolls, 2);
  EXPECT_EQ(secondPolls, 1);
  EXPECT_TRUE(supervisor.wait(milliseconds(10), time_duration(boost::posix_time::pos_infin)));
  EXPECT_FALSE(supervisor.hasRunningChildren());
}

TEST(ProcessSupervisorTest, WaitGivesUpAfterMaxWaitAndTerminateAllEndsChildren) {
  ProcessSupervisor supervisor;
  std::vector<int> codes;
  ASSERT_FALSE(supervisor.runCommand(
      "exec sleep 100", ProcessOptions(),
      [&](const ProcessResult& result) { codes.push_back(result.exitCode); }));
  EXPECT_FALSE(supervisor.wait(milliseconds(10), milliseconds(100)));
  supervisor.terminateAll();
  EXPECT_TRUE(supervisor.hasRunningChildren());
  EXPECT_TRUE(supervisor.wait(milliseconds(10), time_duration(boost::posix_time::pos_infin)));
  EXPECT_EQ(codes, std::vector<int>{143});
}

TEST(ProcessSupervisorTest, BusyChildrenSkipThoseExcludedFromActivity) {
  ProcessSupervisor supervisor;
  ProcessOptions excluded;
  excluded.excludeFromActivity = true;
  ASSERT_FALSE(supervisor.runCommand("exec sleep 100", excluded, ProcessCallbacks()));
  // Before any poll a child counts as busy (recent output is assumed).
  EXPECT_FALSE(supervisor.hasBusyChildren());
  ASSERT_FALSE(supervisor.runCommand("exec sleep 100", ProcessOptions(), ProcessCallbacks()));
  EXPECT_TRUE(supervisor.hasBusyChildren());
  supervisor.terminateAll();
  EXPECT_TRUE(supervisor.wait(milliseconds(10), time_duration(boost::posix_time::pos_infin)));
}

TEST(ProcessSupervisorTest, FailedStartRecordsNothing) {
  ProcessSupervisor supervisor;
  Error error =
      supervisor.runProgram("/nonexistent/program", {}, ProcessOptions(), ProcessCallbacks());
  EXPECT_TRUE(error);
  EXPECT_FALSE(supervisor.hasRunningChildren());
}

}  // namespace
}  // namespace core::system
