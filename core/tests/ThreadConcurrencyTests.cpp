/*
 * Checks thread launching, joining and main-thread detection in core::thread with real threads.
 * onLaunchedThread runs a function on a new thread and brings its value back, which lets
 * blockedSignalsOfThisThread report a launched thread's signal mask for comparison with the
 * caller's. Promises and futures put the threads in a fixed order, and LogCapture shows which
 * outcomes are reported and which stay silent.
 */
#include <core/Thread.hpp>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>

namespace core::thread {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;

// Reads the signal mask from the Linux proc entry of the calling thread, addressed by its kernel
// thread id because each thread has a mask of its own. The field is hexadecimal, with signal n at
// bit n - 1, so SIGINT (2) is the value 0x2. Without a SigBlk line the result is 0.
std::uint64_t blockedSignalsOfThisThread() {
  std::ifstream status("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0)
      return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// Runs `function` on a thread from safeLaunchThread and waits for it to end.
template <typename T>
T onLaunchedThread(const std::function<T()>& function) {
  std::promise<T> result;
  boost::thread thread;
  // The lambda refers to locals of this function, so the join below must come before the return.
  safeLaunchThread([&]() { result.set_value(function()); }, &thread);
  T value = result.get_future().get();
  thread.join();
  return value;
}

TEST(Thread, MainThreadIsRecordedAtLoad) {
  EXPECT_TRUE(isMainThread());
  EXPECT_FALSE(onLaunchedThread<bool>([]() { return isMainThread(); }));
}

TEST(Thread, LaunchedThreadStartsWithSignalsBlocked) {
  const std::uint64_t callerBefore = blockedSignalsOfThisThread();
  const std::uint64_t blocked = onLaunchedThread<std::uint64_t>(blockedSignalsOfThisThread);
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP || signal == 32 || signal == 33)
      continue;  // never blockable
    // Fault signals stay open because Linux kills a process that faults while the signal is
    // blocked, without running its handler.
    const bool fault =
        signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
    EXPECT_EQ((blocked >> (signal - 1)) & 1, fault ? 0u : 1u) << "signal " << signal;
  }
  // The caller's mask is back as it was.
  EXPECT_EQ(blockedSignalsOfThisThread(), callerBefore);
}

TEST(Thread, RunReturnsAJoinableThreadStartedWithSignalsBlocked) {
  const std::uint64_t callerBefore = blockedSignalsOfThisThread();
  // A plain variable is enough, since the join orders the thread's write before the reads below.
  std::uint64_t blocked = 0;
  boost::thread thread = run([&blocked]() { blocked = blockedSignalsOfThisThread(); });
  ASSERT_TRUE(thread.joinable());
  thread.join();
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGUSR1})
    EXPECT_EQ((blocked >> (signal - 1)) & 1, 1u) << "signal " << signal;
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
    EXPECT_EQ((blocked >> (signal - 1)) & 1, 0u) << "signal " << signal;
  EXPECT_EQ(blockedSignalsOfThisThread(), callerBefore);
}

TEST(Thread, AssertMainThread) {
  LogCapture log;
  EXPECT_TRUE(assertMainThread("d", "f", ERROR_LOCATION));
  EXPECT_TRUE(log.empty());

  EXPECT_FALSE(onLaunchedThread<bool>([]() { return assertMainThread("d", "f", ERROR_LOCATION); }));
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "'f' was called from non-main thread (d)"));

  EXPECT_FALSE(onLaunchedThread<bool>([]() { return assertMainThread("g", ERROR_LOCATION); }));
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "'g' was called from non-main thread"));
  // The shorter overload must leave out the parentheses altogether, not print an empty pair.
  EXPECT_FALSE(log.contains(LogLevel::ERROR, "'g' was called from non-main thread ("));
}

TEST(Thread, LaunchWithoutHandleRunsDetached) {
  // The thread waits until the launch has returned: a thread that ends while Boost is still
  // detaching it races inside Boost.Thread itself (seen under ThreadSanitizer). It shares the
  // promise, since it may still be inside set_value when get() returns.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  auto launched = std::make_shared<std::promise<void>>();
  std::shared_future<void> launchReturned = launched->get_future().share();
  safeLaunchThread([ran, launchReturned]() {
    launchReturned.wait();
    ran->set_value();
  });
  launched->set_value();
  done.get();
}

TEST(Thread, LaunchIntoHeldHandleDetachesTheOldThread) {
  std::promise<void> releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();
  // Shared, because the detached first thread may still be inside set_value at the end.
  auto firstDone = std::make_shared<std::promise<void>>();
  std::future<void> firstFinished = firstDone->get_future();
  boost::thread handle;
  safeLaunchThread(
      [release, firstDone]() {
        release.wait();
        firstDone->set_value();
      },
      &handle);
  // Saved now because the second launch replaces what the handle refers to.
  const boost::thread::id firstId = handle.get_id();

  std::promise<void> secondRan;
  // Returns although the first thread is still blocked: it is detached, not joined.
  safeLaunchThread([&secondRan]() { secondRan.set_value(); }, &handle);
  EXPECT_NE(handle.get_id(), firstId);
  secondRan.get_future().get();
  handle.join();

  releaseFirst.set_value();
  // Returning from get shows that the detached thread kept running to its end after losing its
  // handle.
  firstFinished.get();
}

TEST(Thread, JoinOfEmptyHandleIsTrueAndSilent) {
  LogCapture log;
  boost::thread none;
  // An empty handle has nothing to wait for, so this counts as success and the time limit does not
  // matter.
  EXPECT_TRUE(joinOrAbandonThread(none, "idle thread", false, boost::posix_time::seconds(1)));
  EXPECT_TRUE(log.empty());
}

TEST(Thread, ThreadThatDoesNotStopIsAbandoned) {
  LogCapture log;
  // The thread waits on something the interruption cannot end, until the test lets it go.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  boost::thread worker;
  // Waiting on a standard future is not a Boost interruption point, so the interruption request
  // has no effect on it.
  safeLaunchThread([released]() { released.wait(); }, &worker);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      joinOrAbandonThread(worker, "busy worker", true, boost::posix_time::milliseconds(200)));
  // Only a lower bound is checked, because a busy machine may take longer than the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // Abandoning detaches the thread, which leaves the handle empty while the thread still runs.
  EXPECT_FALSE(worker.joinable());
  EXPECT_TRUE(
      log.contains(LogLevel::WARNING, "busy worker did not stop on its own; abandoning it"));
  release->set_value();
}

TEST(Thread, InterruptionEndsASleepingThread) {
  LogCapture log;
  boost::thread worker;
  safeLaunchThread(
      []() {
        try {
          // sleep_for is a Boost interruption point and throws thread_interrupted when asked to
          // stop.
          boost::this_thread::sleep_for(boost::chrono::hours(1));
        } catch (const boost::thread_interrupted&) {
        }
      },
      &worker);
  // The limit of 60 seconds is far below the hour of sleep, so a true result has to come from the
  // interruption.
  EXPECT_TRUE(joinOrAbandonThread(worker, "sleeper", true, boost::posix_time::seconds(60)));
  EXPECT_TRUE(log.empty());
}

TEST(Thread, JoiningItselfIsReportedAndAbandoned) {
  LogCapture log;
  boost::thread worker;
  std::promise<void> handleSet;
  std::shared_future<void> ready = handleSet.get_future().share();
  std::promise<bool> result;
  safeLaunchThread(
      [&worker, ready, &result]() {
        // The thread reads worker, which the launch fills in, so it waits until the launch has
        // returned.
        ready.wait();
        result.set_value(
            joinOrAbandonThread(worker, "self joiner", false, boost::posix_time::seconds(1)));
      },
      &worker);
  handleSet.set_value();
  EXPECT_FALSE(result.get_future().get());
  // This message differs from the one for a thread that runs out of time, so the test tells the
  // two failures apart.
  EXPECT_TRUE(log.contains(LogLevel::WARNING, "error while stopping self joiner; abandoning it"));
}

TEST(Thread, ThreadIdText) {
  EXPECT_EQ(safe_convert::numberToString(boost::thread::id()), "{Not-any-thread}");
  const std::string text = onLaunchedThread<std::string>(
      []() { return safe_convert::numberToString(boost::this_thread::get_id()); });
  std::ostringstream expected;
  // The id of a running thread is its native handle in lower-case hexadecimal.
  expected << std::hex << ::pthread_self();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("0x"), std::string::npos);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  EXPECT_EQ(safe_convert::numberToString(boost::this_thread::get_id()), expected.str());
}

}  // namespace
}  // namespace core::thread
