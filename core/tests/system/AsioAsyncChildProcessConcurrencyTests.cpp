#include <core/system/AsioAsyncChildProcess.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

namespace core::system {
namespace {

using core::log::LogLevel;
using test_support::IoThreads;
using test_support::LogCapture;
using test_support::Recorder;

using test_support::threadSafeOptions;

std::shared_ptr<AsioAsyncChildProcess> startCommand(IoThreads& io, const std::string& command,
                                                    Recorder& recorder, bool withOnError = true) {
  auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), command, threadSafeOptions());
  Error error = child->run(recorder.callbacks(withOnError));
  EXPECT_FALSE(error) << error.asString();
  return child;
}

// The process state letter from /proc, or 0 when the process is gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(AsioAsyncChildProcessTest, ReportsExitCodes) {
  struct Case {
    const char* command;
    int exitCode;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 143},
      {"kill -KILL $$", 137},
  };
  IoThreads io;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.command);
    Recorder recorder;
    auto child = startCommand(io, row.command, recorder);
    EXPECT_EQ(recorder.waitForExit(), row.exitCode);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.exitCodes.size(), 1u);
    EXPECT_TRUE(recorder.chunkSizes.empty());
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_TRUE(child->exited());
  }
}

// Paused, the output waits in the pipe: the child blocks once the pipe is full and its exit
// waits too. Resumed, every byte arrives in order, then the exit.
TEST(AsioAsyncChildProcessTest, PausedOutputWaitsInThePipeUntilResumed) {
  testing_support::TempDir dir;
  const std::string written = dir.file("written");
  IoThreads io;
  Recorder recorder;
  // About 1.3 MB, far more than a pipe holds, then a mark once all of it was written.
  auto child = startCommand(io, "seq 1 200000; touch " + written + "; exit 4", recorder);
  child->pauseOutput(true);
  std::size_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    seen = recorder.stdoutText.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // At most the reads under way at the pause came after it.
    EXPECT_LE(recorder.stdoutText.size(), seen + 2 * 1024);
    EXPECT_TRUE(recorder.exitCodes.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(written));

  child->pauseOutput(false);
  ASSERT_EQ(recorder.waitForExit(), 4);
  std::string expected;
  for (int i = 1; i <= 200000; ++i)
    expected += std::to_string(i) + "\n";
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.stdoutText, expected);
  EXPECT_EQ(recorder.lateEvents, 0);
}

TEST(AsioAsyncChildProcessTest, DeliversOutputInOrderInSmallChunksBeforeTheExit) {
  IoThreads io;
  Recorder recorder;
  // 3000 bytes that show any reordering: the numbers from 1 upwards, one a line.
  auto child = startCommand(io, "seq 1 1000 | head -c 3000; seq 1 20000 >&2; exit 3", recorder);
  ASSERT_EQ(recorder.waitForExit(), 3);

  std::string expectedOut;
  std::string expectedErr;
  for (int i = 1; i <= 1000; ++i)
    expectedOut += std::to_string(i) + "\n";
  expectedOut.resize(3000);
  for (int i = 1; i <= 20000; ++i)
    expectedErr += std::to_string(i) + "\n";

  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.stdoutText, expectedOut);
  EXPECT_EQ(recorder.stderrText, expectedErr);
  for (std::size_t size : recorder.chunkSizes) {
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, 1024u);
  }
  EXPECT_EQ(recorder.lateEvents, 0);
  EXPECT_EQ(recorder.exitCodes.size(), 1u);
}

// With a larger read size the reads grow while they come back full, never past that size,
// and the text still arrives whole and in order. The child writes its 60000 bytes in one
// write (dd's one block), so they wait in the pipe together.
TEST(AsioAsyncChildProcessTest, LargerReadSizeGivesLargerChunksUpToIt) {
  IoThreads io;
  Recorder recorder;
  ProcessOptions options = threadSafeOptions();
  options.maxReadSize = 16384;
  auto child = std::make_shared<AsioAsyncChildProcess>(
      io.context(), "dd if=/dev/zero bs=60000 count=1 status=none; exit 3", options);
  ASSERT_FALSE(child->run(recorder.callbacks(true)));
  ASSERT_EQ(recorder.waitForExit(), 3);

  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.stdoutText, std::string(60000, '\0'));
  std::size_t largest = 0;
  for (std::size_t size : recorder.chunkSizes) {
    EXPECT_LE(size, 16384u);
    largest = std::max(largest, size);
  }
  EXPECT_GT(largest, 1024u);
}

// Text that differs byte by byte arrives exactly, with every read size, whether the reads
// come full, part full or in small pieces, and no read hands over more than that size.
TEST(AsioAsyncChildProcessTest, LongTextArrivesExactlyWhateverTheReadsHold) {
  std::string expected;
  for (int i = 1; i <= 40000; ++i)
    expected += std::to_string(i) + "\n";
  for (std::size_t readSize : {std::size_t(1024), std::size_t(16384), std::size_t(1) << 20}) {
    SCOPED_TRACE(readSize);
    IoThreads io;
    Recorder recorder;
    ProcessOptions options = threadSafeOptions();
    options.maxReadSize = readSize;
    // seq writes in pieces of its own size; the pauses leave reads that find part of it.
    auto child = std::make_shared<AsioAsyncChildProcess>(
        io.context(), "seq 1 20000; sleep 0.05; seq 20001 30000; sleep 0.05; seq 30001 40000",
        options);
    ASSERT_FALSE(child->run(recorder.callbacks(true)));
    ASSERT_EQ(recorder.waitForExit(), 0);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.stdoutText.size(), expected.size());
    EXPECT_TRUE(recorder.stdoutText == expected);
    for (std::size_t size : recorder.chunkSizes)
      EXPECT_LE(size, readSize);
  }
}

TEST(AsioAsyncChildProcessTest, WaitsForDescendantsThatHoldTheOutputOpen) {
  IoThreads io;
  Recorder recorder;
  auto child = startCommand(io, "(sleep 1; echo background) & exit 0", recorder);
  ASSERT_EQ(recorder.waitForExit(), 0);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.stdoutText, "background\n");
}

// The child closes both output streams but lives on: about 5 s later the end of the streams
// is reported as an error and the child terminated.
TEST(AsioAsyncChildProcessTest, ChildThatClosesItsOutputIsReportedAndTerminated) {
  IoThreads io;
  Recorder recorder;
  auto child = startCommand(io, "exec >&- 2>&-; exec sleep 100", recorder);
  ASSERT_EQ(recorder.waitForExit(), 143);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_NE(recorder.errors[0].find("End of file"), std::string::npos) << recorder.errors[0];
  // Queued ahead of the exit.
  EXPECT_EQ(recorder.errorsAfterExit, 0);
}

// Without onError the condition goes to the log; a child that ignores the terminate signal is
// killed 30 s later and reported with 137.
TEST(AsioAsyncChildProcessTest, ChildThatIgnoresTerminateIsKilledAfterTheGrace) {
  IoThreads io;
  LogCapture log;
  Recorder recorder;
  auto child = startCommand(io, "trap '' TERM; exec >&- 2>&-; exec sleep 100", recorder, false);
  const pid_t pid = child->getPid();
  ASSERT_EQ(recorder.waitForExit(std::chrono::seconds(100)), 137);
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "End of file"));
  // Killed but, as the parent's own business, not reaped: collect it here.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(AsioAsyncChildProcessTest, TerminateEndsARunningChildAndDoesNothingAfterTheExit) {
  IoThreads io;
  Recorder recorder;
  auto child = startCommand(io, "exec sleep 100", recorder);
  EXPECT_FALSE(child->exited());
  EXPECT_FALSE(child->terminate());
  ASSERT_EQ(recorder.waitForExit(), 143);
  EXPECT_TRUE(child->exited());
  // The pid may already belong to another process: nothing may be sent to it now.
  EXPECT_FALSE(child->terminate());
  child->asyncWriteToStdin("dropped", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.exitCodes.size(), 1u);
}

// The terminate grace comes from the options: a short one kills a child that ignores SIGTERM
// soon, none leaves it to the owner, whose SIGKILL is then reported.
TEST(AsioAsyncChildProcessTest, TerminateGraceFromTheOptions) {
  IoThreads io;
  for (const bool withGrace : {true, false}) {
    SCOPED_TRACE(withGrace ? "grace of one second" : "no grace");
    Recorder recorder;
    ProcessOptions options = threadSafeOptions();
    options.terminateGrace = withGrace ? std::optional<std::chrono::milliseconds>(1000)
                                       : std::optional<std::chrono::milliseconds>();
    auto child = std::make_shared<AsioAsyncChildProcess>(
        io.context(), "trap '' TERM; echo ready; while :; do sleep 1; done", options);
    ASSERT_FALSE(child->run(recorder.callbacks(true)));
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.stdoutText == "ready\n"; }));
    const pid_t pid = child->getPid();
    ASSERT_FALSE(child->terminate());
    if (withGrace) {
      EXPECT_EQ(recorder.waitForExit(std::chrono::seconds(30)), 137);
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      continue;
    }
    EXPECT_EQ(recorder.waitForExit(std::chrono::seconds(2)), std::nullopt);
    EXPECT_NE(processState(pid), 0);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(recorder.waitForExit(), 137);
    EXPECT_EQ(processState(pid), 0);
  }
}

// A child in a group of its own whose exit is watched: its exit is reported although a
// descendant holds its output open, and what is left of its group is sent SIGTERM, whether
// it holds the output or not. Without the watch the exit waits for the descendant.
TEST(AsioAsyncChildProcessTest, WatchedChildEndsWhatIsLeftOfItsGroup) {
  IoThreads io;
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    const char* background;
  } cases[] = {
      {"descendant holding the output", "sleep 600 &"},
      {"descendant with output of its own", "sleep 600 >/dev/null 2>&1 &"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    ProcessOptions options = threadSafeOptions();
    options.ownProcessGroup = true;
    options.endGroupAtExit = true;
    const std::string pidFile = dir.file("descendant");
    auto child = std::make_shared<AsioAsyncChildProcess>(
        io.context(), std::string(c.background) + " echo $! > " + pidFile + "; exit 3", options);
    ASSERT_FALSE(child->run(recorder.callbacks(true)));
    EXPECT_EQ(recorder.waitForExit(std::chrono::seconds(30)), 3);
    const pid_t descendant = std::atoi(testing_support::readFile(pidFile).c_str());
    ASSERT_GT(descendant, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (processState(descendant) != 0 && processState(descendant) != 'Z' &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(processState(descendant) == 0 || processState(descendant) == 'Z');
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_TRUE(recorder.errors.empty());
  }
}

// Once the I/O context no longer runs, an ended child is still collected on request.
TEST(AsioAsyncChildProcessTest, ReapCollectsAnEndedChildWithoutTheContext) {
  boost::asio::io_context idle;
  Recorder recorder;
  auto child = std::make_shared<AsioAsyncChildProcess>(idle, "exit 0", threadSafeOptions());
  ASSERT_FALSE(child->run(recorder.callbacks(true)));
  const pid_t pid = child->getPid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (processState(pid) != 'Z' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(processState(pid), 'Z');
  EXPECT_TRUE(child->reap());
  EXPECT_EQ(processState(pid), 0);
  EXPECT_TRUE(child->reap());
  EXPECT_TRUE(child->exited());
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_TRUE(recorder.exitCodes.empty());
}

TEST(AsioAsyncChildProcessTest, TextsQueuedFromSeveralThreadsArriveWholeAndInOrder) {
  IoThreads io;
  Recorder recorder;
  auto child = startCommand(io, "cat", recorder);

  // Texts larger than a pipe's buffer, so that writes are partial and must be continued.
  const int kThreads = 4;
  const int kTexts = 40;
  const std::size_t kPayload = 70000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t]() {
      for (int i = 0; i < kTexts; ++i) {
        std::string text = "<" + std::to_string(t) + ":" + std::to_string(i) + ":";
        text.append(kPayload, static_cast<char>('a' + t));
        text += ">";
        child->asyncWriteToStdin(text, false);
      }
    });
  }
  for (auto& writer : writers)
    writer.join();
  child->asyncWriteToStdin("", true);
  ASSERT_EQ(recorder.waitForExit(), 0);

  std::lock_guard<std::mutex> lock(recorder.mutex);
  const std::string& out = recorder.stdoutText;
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int texts = 0;
  while (pos < out.size()) {
    ASSERT_EQ(out[pos], '<') << "at " << pos;
    const std::size_t end = out.find('>', pos);
    ASSERT_NE(end, std::string::npos);
    std::istringstream header(out.substr(pos + 1, 40));
    int thread = -1;
    int index = -1;
    char colon = 0;
    header >> thread >> colon >> index;
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(index, next[thread]++) << "thread " << thread;
    const std::size_t payloadStart = out.find(':', out.find(':', pos) + 1) + 1;
    EXPECT_EQ(end - payloadStart, kPayload);
    EXPECT_EQ(out.find_first_not_of(static_cast<char>('a' + thread), payloadStart), end);
    pos = end + 1;
    ++texts;
  }
  EXPECT_EQ(texts, kThreads * kTexts);
}

TEST(AsioAsyncChildProcessTest, NoTextReachesTheChildAfterAnEofEntry) {
  IoThreads io;
  Recorder recorder;
  auto child = startCommand(io, "cat", recorder);
  child->asyncWriteToStdin("abc", false);
  child->asyncWriteToStdin("", true);
  child->asyncWriteToStdin("late", false);
  ASSERT_EQ(recorder.waitForExit(), 0);
  child->asyncWriteToStdin("after the exit", true);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.stdoutText, "abc");
}

// The whole input given at the start: one that the pipe takes at once (empty too) is there,
// with its end, before the child runs; a larger one goes on from where the pipe filled. A
// text queued afterwards never follows the end.
TEST(AsioAsyncChildProcessTest, InitialStdinArrivesWholeAndEnded) {
  std::string large;
  for (int i = 0; large.size() < 300000; ++i)
    large += std::to_string(i) + ",";
  for (const std::string& input : {std::string(), std::string("profile"), large}) {
    SCOPED_TRACE(input.size());
    IoThreads io;
    Recorder recorder;
    ProcessOptions options = threadSafeOptions();
    options.initialStdin = input;
    auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), "cat", options);
    Error error = child->run(recorder.callbacks(true));
    ASSERT_FALSE(error) << error.asString();
    child->asyncWriteToStdin("late", true);
    ASSERT_EQ(recorder.waitForExit(), 0);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.stdoutText.size(), input.size());
    EXPECT_TRUE(recorder.stdoutText == input);
  }
}

// A child that closed its stdin: the first write fails, is logged once, and every later text
// is dropped at once instead of piling up.
TEST(AsioAsyncChildProcessTest, FailedWriteIsLoggedOnceAndLaterTextsAreDropped) {
  IoThreads io;
  LogCapture log;
  Recorder recorder;
  auto child = startCommand(io, "exec 0<&-; echo closed; sleep 1; exit 5", recorder);
  ASSERT_TRUE(recorder.waitFor([&]() { return recorder.stdoutText == "closed\n"; }));
  for (int i = 0; i < 20; ++i)
    child->asyncWriteToStdin("text " + std::to_string(i) + "\n", false);
  ASSERT_EQ(recorder.waitForExit(), 5);
  int failures = 0;
  for (const auto& [level, line] : log.lines()) {
    if (level == LogLevel::ERROR &&
        line.find("Writing to the child's standard input failed") != std::string::npos)
      ++failures;
  }
  EXPECT_EQ(failures, 1);
}

TEST(AsioAsyncChildProcessTest, PseudoterminalIsRefusedWithoutCallbacks) {
  IoThreads io;
  ProcessOptions options;
  options.pseudoterminal = TerminalSize{80, 25};
  Recorder recorder;
  auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), "echo hello; exit 0", options);
  const pid_t before = child->getPid();
  Error error = child->run(recorder.callbacks());
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EBADF);
  EXPECT_EQ(before, -1);
  const pid_t pid = child->getPid();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_TRUE(recorder.chunkSizes.empty());
    EXPECT_TRUE(recorder.exitCodes.empty());
    EXPECT_TRUE(recorder.errors.empty());
  }
  if (pid > 0)
    ::waitpid(pid, nullptr, 0);
}

TEST(AsioAsyncChildProcessTest, DestroyedProcessObjectCallsNothingAfterwards) {
  IoThreads io;
  Recorder recorder;
  auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), "sleep 0.3; echo late; exit 4",
                                                       threadSafeOptions());
  ASSERT_FALSE(child->run(recorder.callbacks()));
  const pid_t pid = child->getPid();
  child.reset();

  // The child is left alone: it runs to its end and stays unreaped.
  for (int i = 0; i < 200 && processState(pid) != 'Z'; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(processState(pid), 'Z');
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_TRUE(recorder.chunkSizes.empty());
    EXPECT_TRUE(recorder.exitCodes.empty());
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

// Starts a child from `depth` frames down, so that each depth starts it from a call stack of
// its own: a debugging allocator records a stack the first time it sees it, under a lock.
int startAtDepth(int depth, IoThreads& io, const std::shared_ptr<Recorder>& recorder) {
  if (depth > 0)
    return startAtDepth(depth - 1, io, recorder) + 1;
  auto child = std::make_shared<AsioAsyncChildProcess>(io.context(), "exit 5", threadSafeOptions());
  Error error = child->run(recorder->callbacks());
  EXPECT_FALSE(error) << error.asString();
  if (recorder->waitForExit(std::chrono::seconds(30)) != 5) {
    ADD_FAILURE() << "a child started " << depth << " frames down never reported its exit";
    // A child stuck before its exec would otherwise outlive the test.
    ::kill(child->getPid(), SIGKILL);
  }
  return 0;
}

// Several threads start children at the same moment, each round from call stacks never seen
// before, so some thread is often inside the allocator's bookkeeping while another forks. A
// child that freed or allocated anything between its fork and its exec would wait on that
// thread's lock for ever and never report its exit.
TEST(AsioAsyncChildProcessTest, ChildrenStartedTogetherFromNewCallStacks) {
  IoThreads io;
  const int kThreads = 6;
  const int kRounds = 25;
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&]() {
      for (int round = 0; round < kRounds; ++round) {
        // All threads begin a round together.
        ++arrived;
        while (arrived < kThreads * (round + 1))
          std::this_thread::yield();
        startAtDepth(round, io, std::make_shared<Recorder>());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
}

// Every run of a child that writes about 6.7 MB and exits with 3, several at a time on four
// I/O threads. The line structure of base64 output shows any lost, doubled or reordered
// chunk, since the 1024-byte reads and the 77-byte lines never line up.
TEST(AsioAsyncChildProcessTest, StressManyLargeOutputsInOrder) {
  // The full load is 1000 runs (VX_ASIO_CHILD_STRESS_RUNS=1000); the default keeps the
  // suite's time reasonable on a shared machine.
#if defined(__SANITIZE_THREAD__)
  int runs = 8;
#else
  int runs = 40;
#endif
  if (const char* text = std::getenv("VX_ASIO_CHILD_STRESS_RUNS"))
    runs = std::atoi(text);
  const int kParallel = 8;
  const std::size_t kBytes = 5000000;
  const std::size_t kEncoded = (kBytes + 2) / 3 * 4;
  const std::size_t kLines = (kEncoded + 75) / 76;

  IoThreads io;
  std::atomic<int> started{0};
  std::atomic<int> failures{0};
  auto worker = [&]() {
    for (;;) {
      const int run = started++;
      if (run >= runs)
        return;
      Recorder recorder;
      std::size_t column = 0;
      std::size_t lines = 0;
      bool wellFormed = true;
      ProcessCallbacks callbacks = recorder.callbacks();
      // Checked as it comes instead of collected: 1000 runs would not fit in memory.
      callbacks.onStdout = [&](ProcessOperations&, const std::string& chunk) {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        if (chunk.empty() || chunk.size() > 1024 || !recorder.exitCodes.empty())
          wellFormed = false;
        for (char c : chunk) {
          if (c == '\n') {
            if (column != 76 && lines + 1 != kLines)
              wellFormed = false;
            column = 0;
            ++lines;
          } else {
            ++column;
          }
        }
      };
      auto child = std::make_shared<AsioAsyncChildProcess>(
          io.context(), "head -c 5000000 /dev/urandom | base64; exit 3", threadSafeOptions());
      Error error = child->run(callbacks);
      const std::optional<int> code = error ? std::nullopt : recorder.waitForExit();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> lock(recorder.mutex);
      if (error || code != 3 || !wellFormed || lines != kLines || column != 0 ||
          recorder.exitCodes.size() != 1 || !recorder.errors.empty()) {
        ++failures;
        ADD_FAILURE() << "run " << run << ": lines " << lines << " code " << (code ? *code : -999)
                      << " " << error.asString();
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < kParallel; ++i)
    workers.emplace_back(worker);
  for (auto& thread : workers)
    thread.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace core::system
