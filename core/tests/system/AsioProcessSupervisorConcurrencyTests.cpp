#include <core/system/AsioProcessSupervisor.hpp>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/AsioAsyncChildProcess.hpp>

#include <testing/AsioChildTestSupport.hpp>

namespace core::system {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_duration;
using test_support::IoThreads;
using test_support::Recorder;

using test_support::threadSafeOptions;

// Direct children of `pid`, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> result;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  pid_t child = 0;
  while (children >> child)
    result.push_back(child);
  return result;
}

// Whether `pid` still runs (a zombie does not).
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(AsioProcessSupervisorTest, FailedStartReturnsTheChildsErrorAndKeepsNothing) {
  IoThreads io;
  AsioProcessSupervisor supervisor(io.context());
  std::shared_ptr<AsioAsyncChildProcess> child;
  Recorder recorder;
  Error error = supervisor.runProgram("/nonexistent/program", {}, threadSafeOptions(),
                                      recorder.callbacks(), &child);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_FALSE(supervisor.hasRunningChildren());
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->getPid(), -1);
  EXPECT_TRUE(supervisor.wait(time_duration(boost::posix_time::neg_infin)));
}

TEST(AsioProcessSupervisorTest, ExitRemovesTheChildAndCallsTheCallerOnce) {
  IoThreads io;
  AsioProcessSupervisor supervisor(io.context());
  Recorder recorder;
  ASSERT_FALSE(
      supervisor.runCommand("echo out; exit 7", threadSafeOptions(), recorder.callbacks()));
  EXPECT_TRUE(supervisor.wait());
  EXPECT_FALSE(supervisor.hasRunningChildren());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.exitCodes, std::vector<int>{7});
  EXPECT_EQ(recorder.stdoutText, "out\n");
}

TEST(AsioProcessSupervisorTest, EmptyCallerExitCallbackStillRemovesTheChild) {
  IoThreads io;
  AsioProcessSupervisor supervisor(io.context());
  ASSERT_FALSE(supervisor.runProgram("/bin/true", {}, threadSafeOptions(), ProcessCallbacks()));
  EXPECT_TRUE(supervisor.wait());
  EXPECT_FALSE(supervisor.hasRunningChildren());
}

TEST(AsioProcessSupervisorTest, WaitFollowsTheRulesOfSpecialAndFiniteDurations) {
  IoThreads io;
  AsioProcessSupervisor supervisor(io.context());
  const time_duration notADateTime(boost::posix_time::not_a_date_time);
  const time_duration negInfinity(boost::posix_time::neg_infin);
  const time_duration posInfinity(boost::posix_time::pos_infin);

  // With no child every limit gives true.
  for (const time_duration& limit :
       std::vector<time_duration>{notADateTime, negInfinity, posInfinity, milliseconds(0)})
    EXPECT_TRUE(supervisor.wait(limit));

  ASSERT_FALSE(supervisor.runCommand("exec sleep 100", threadSafeOptions(), ProcessCallbacks()));
  EXPECT_FALSE(supervisor.wait(negInfinity));
  EXPECT_FALSE(supervisor.wait(milliseconds(100)));
  EXPECT_TRUE(supervisor.hasRunningChildren());

  // Not-a-date-time waits for the notification that the set became empty.
  std::thread terminator([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    supervisor.terminateAll(false);
  });
  EXPECT_TRUE(supervisor.wait(notADateTime) || supervisor.wait(posInfinity));
  terminator.join();
  EXPECT_FALSE(supervisor.hasRunningChildren());
  EXPECT_TRUE(supervisor.wait(milliseconds(10)));
}

TEST(AsioProcessSupervisorTest, TerminateAllWithDescendantsLeavesNoneRunning) {
  IoThreads io;
  AsioProcessSupervisor supervisor(io.context());
  std::shared_ptr<AsioAsyncChildProcess> child;
  Recorder recorder;
  ASSERT_FALSE(supervisor.runCommand("sleep 100 & sleep 100", threadSafeOptions(),
                                     recorder.callbacks(), &child));
  const pid_t pid = child->getPid();
  std::vector<pid_t> descendants;
  for (int i = 0; i < 200 && descendants.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    descendants = childrenOf(pid);
  }
  ASSERT_EQ(descendants.size(), 2u);

  supervisor.terminateAll(true);
  EXPECT_TRUE(supervisor.wait(time_duration(boost::posix_time::pos_infin)));
  // The shell ends by the terminate signal, or with 137 once its foreground sleep was killed.
  const std::optional<int> code = recorder.waitForExit();
  EXPECT_TRUE(code == 143 || code == 137) << (code ? *code : -999);
  for (pid_t descendant : descendants) {
    for (int i = 0; i < 200 && isRunning(descendant); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(isRunning(descendant)) << descendant;
  }
}

TEST(AsioProcessSupervisorTest, ExitAfterTheSupervisorIsGoneCallsNothing) {
  IoThreads io;
  Recorder recorder;
  std::shared_ptr<AsioAsyncChildProcess> child;
  {
    AsioProcessSupervisor supervisor(io.context());
    ASSERT_FALSE(supervisor.runCommand("sleep 0.3; exit 2", threadSafeOptions(),
                                       recorder.callbacks(), &child));
  }
  for (int i = 0; i < 500 && !child->exited(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(child->exited());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_TRUE(recorder.exitCodes.empty());
}

TEST(AsioProcessSupervisorTest, CallerMayDropTheChildRightAfterTheStart) {
  IoThreads io;
  AsioProcessSupervisor supervisor(io.context());
  Recorder recorders[8];
  for (Recorder& recorder : recorders) {
    ASSERT_FALSE(
        supervisor.runCommand("echo hi; exit 1", threadSafeOptions(), recorder.callbacks()));
  }
  EXPECT_TRUE(supervisor.wait());
  for (Recorder& recorder : recorders) {
    EXPECT_EQ(recorder.waitForExit(), 1);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.stdoutText, "hi\n");
  }
}

}  // namespace
}  // namespace core::system
