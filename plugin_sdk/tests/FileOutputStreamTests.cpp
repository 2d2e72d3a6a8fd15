// The file output stream on a real I/O context with a real process supervisor: `ls` and
// `tail` run through the sandbox helper stand-in. The search clock and the back-off waits are
// replaced through the stream's test hooks where steps are counted, so no test waits out the
// real back-off. The end-to-end cases through the test plugin follow at the end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <core/system/AsioProcessSupervisor.hpp>

#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <plugin_sdk/FileOutputStream.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <plugin_sdk/ResponseBacklog.hpp>

#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <testing/LogCapture.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/StreamAcceptance.hpp>

namespace {

using namespace std::chrono_literals;
using core::log::LogLevel;
using job_launcher::impls::FileOutputStream;
using job_launcher::impls::OutputStream;
namespace process_spawning = job_launcher::impls::process_spawning;
namespace plugins = job_launcher::plugins;

// Bounds only a failing wait. A search that times out after five seconds runs a dozen real
// `ls` children on the way, which on a loaded machine took more than 20 s.
constexpr auto kWait = 60s;

void writeText(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

struct Chunk {
  std::string type;
  std::string output;
  std::uint64_t seqId = 0;
  bool complete = false;
};

// What a stream delivered, in the order of delivery.
class Received {
 public:
  OutputStream::DataCallback data() {
    return [this](core::json::Object& object, bool complete) {
      Chunk chunk;
      chunk.type = object.hasMember("outputType") ? object["outputType"].getString() : "";
      chunk.output = object.hasMember("output") ? object["output"].getString() : "";
      chunk.seqId = object["seqId"].getUInt64();
      chunk.complete = complete;
      std::lock_guard<std::mutex> guard(mutex_);
      chunks_.push_back(chunk);
      changed_.notify_all();
    };
  }
  OutputStream::ErrorCallback error() {
    return [this]() {
      std::lock_guard<std::mutex> guard(mutex_);
      ++errors_;
      changed_.notify_all();
    };
  }

  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, done);
  }
  bool waitForEnd() {
    return waitFor([this] { return errors_ > 0 || (!chunks_.empty() && chunks_.back().complete); });
  }
  bool waitForText(const std::string& text) {
    return waitFor([&] { return textLocked() == text; });
  }

  std::vector<Chunk> chunks() {
    std::lock_guard<std::mutex> guard(mutex_);
    return chunks_;
  }
  int errors() {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }
  int completions() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(
        std::count_if(chunks_.begin(), chunks_.end(), [](const Chunk& c) { return c.complete; }));
  }
  std::string text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return textLocked();
  }

 private:
  std::string textLocked() const {
    std::string text;
    for (const Chunk& chunk : chunks_)
      text += chunk.output;
    return text;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Chunk> chunks_;
  int errors_ = 0;
};

// `tail` processes whose command line names `path`, with their users.
std::vector<std::string> tailUsers(const std::string& path) {
  std::vector<std::string> users;
  FILE* ps = ::popen("ps -eo user:32,args", "r");
  if (ps == nullptr)
    return users;
  char buffer[8192];
  while (std::fgets(buffer, sizeof(buffer), ps) != nullptr) {
    const std::string line = buffer;
    const std::size_t blank = line.find(' ');
    const std::string args = line.substr(line.find_first_not_of(' ', blank));
    if (args.rfind("tail ", 0) == 0 && args.find(path) != std::string::npos)
      users.push_back(line.substr(0, blank));
  }
  ::pclose(ps);
  return users;
}

// A started I/O context with service threads and a supervisor on it. Streams must be gone
// before it is destroyed.
class FileOutputStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_spawning::setDrastelPath(VX_DRASTEL);
    core::log::setLogLevel(LogLevel::DEBUG);
    ::chmod(dir_.str().c_str(), 0755);
  }

  void TearDown() override {
    supervisor_.terminateAll(true);
    if (!threads_.empty())
      supervisor_.wait(boost::posix_time::seconds(35));
    work_.reset();
    for (std::thread& thread : threads_)
      thread.join();
  }

  void startThreads(int count = 4) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  std::shared_ptr<FileOutputStream> makeStream(bool follow, const std::string& stdoutPath,
                                               const std::string& stderrPath,
                                               std::uint64_t timeoutSeconds = 30) {
    return std::make_shared<FileOutputStream>(supervisor_, follow, "", core::FilePath(stdoutPath),
                                              core::FilePath(stderrPath), io_, received_.data(),
                                              received_.error(), timeoutSeconds);
  }

  // Waits until the supervisor has no child left: every tail has exited.
  bool tailsGone() { return supervisor_.wait(boost::posix_time::seconds(35)); }

  testing_support::TempDir dir_;
  Received received_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  core::system::AsioProcessSupervisor supervisor_{io_};
  std::vector<std::thread> threads_;
};

// The search clock advances by exactly each back-off delay, and the wait itself is cut to
// nothing, so the steps are those of a search that really waited.
struct SteppedSearch {
  std::shared_ptr<std::vector<std::int64_t>> delaysMs =
      std::make_shared<std::vector<std::int64_t>>();
  std::shared_ptr<boost::posix_time::ptime> clock = std::make_shared<boost::posix_time::ptime>(
      boost::posix_time::time_from_string("2026-01-01 00:00:00"));

  FileOutputStream::HooksForTest hooks(std::function<void(std::size_t)> onDelay = {}) const {
    FileOutputStream::HooksForTest hooks;
    auto clockCopy = clock;
    auto delays = delaysMs;
    hooks.now = [clockCopy] { return *clockCopy; };
    hooks.searchDelay = [clockCopy, delays, onDelay](std::chrono::microseconds delay) {
      delays->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      *clockCopy += boost::posix_time::microseconds(delay.count());
      if (onDelay)
        onDelay(delays->size());
      return std::chrono::microseconds(0);
    };
    return hooks;
  }
};

TEST_F(FileOutputStreamTest, SearchBacksOffUntilFoundOrTimedOut) {
  struct Case {
    const char* name;
    std::uint64_t timeoutSeconds;
    // The file appears during this many-th wait; 0: never.
    std::size_t createdDuringWait;
    std::vector<std::int64_t> delaysMs;
    // DEBUG lines about the failing `ls`: from the 11th failure of the stream on.
    std::size_t lsFailureLines;
  };
  const std::vector<Case> cases{
      {"timeout 0: one wait, then given up", 0, 0, {50}, 0},
      // 50 + ... + 300 = 1050 ms > 1 s after the sixth wait.
      {"timeout 1", 1, 0, {50, 100, 150, 200, 250, 300}, 0},
      // 2250 ms after the ninth wait, then whole seconds: 3250, 4250, 5250 > 5 s; 13 steps.
      {"timeout 5: slow steps and logged ls failures",
       5,
       0,
       {50, 100, 150, 200, 250, 300, 350, 400, 450, 1000, 1000, 1000},
       3},
      {"created during the fourth wait", 30, 4, {50, 100, 150, 200}, 0},
  };
  startThreads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    test_support::LogCapture log;
    const std::string path = dir_.file(std::string("late-") + std::to_string(c.timeoutSeconds));
    std::filesystem::remove(path);
    SteppedSearch search;
    auto stream = std::make_shared<FileOutputStream>(supervisor_, false, "", core::FilePath(path),
                                                     core::FilePath(), io_, received.data(),
                                                     received.error(), c.timeoutSeconds);
    const std::size_t createAt = c.createdDuringWait;
    stream->setHooksForTest(search.hooks([path, createAt](std::size_t waits) {
      if (waits == createAt)
        writeText(path, "late\n");
    }));
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(received.waitForEnd());

    EXPECT_EQ(*search.delaysMs, c.delaysMs);
    const std::string missing = "Could not find " + path + " within timeout.";
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"'ls " + path + "' failed with error code ("}),
              c.lsFailureLines);
    if (c.createdDuringWait == 0) {
      EXPECT_EQ(received.errors(), 1);
      EXPECT_TRUE(received.chunks().empty());
      EXPECT_EQ(log.count(LogLevel::ERROR, {missing}), 1u);
    } else {
      EXPECT_EQ(received.errors(), 0);
      EXPECT_EQ(received.text(), "late\n");
      EXPECT_EQ(received.completions(), 1);
      EXPECT_EQ(log.count(LogLevel::ERROR, {missing}), 0u);
    }
  }
}

// Both files are searched; the one that exists gets no tail when the other never shows up.
TEST_F(FileOutputStreamTest, OneMissingFileFailsTheWholeSearch) {
  startThreads();
  test_support::LogCapture log;
  const std::string present = dir_.file("present.out");
  const std::string missing = dir_.file("missing.err");
  writeText(present, "here\n");
  SteppedSearch search;
  auto stream = makeStream(true, present, missing, 1);
  stream->setHooksForTest(search.hooks());
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(received_.waitForEnd());
  EXPECT_EQ(received_.errors(), 1);
  EXPECT_TRUE(received_.chunks().empty());
  EXPECT_EQ(log.count(LogLevel::ERROR, {"Could not find " + missing + " within timeout."}), 1u);
  EXPECT_EQ(log.count(LogLevel::ERROR, {"Could not find " + present}), 0u);
  EXPECT_FALSE(supervisor_.hasRunningChildren());
}

TEST_F(FileOutputStreamTest, FilesPrintedWholeWithoutFollow) {
  struct Case {
    const char* name;
    std::string stdoutName;
    std::string stderrName;
    std::string stdoutText;
    std::string stderrText;
    // Type of each output chunk's text, by content.
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases{
      {"empty file: completion only", "empty.out", "", "", "", {}},
      {"stdout only", "a.out", "", "one\ntwo\n", "", {{"stdout", "one\ntwo\n"}}},
      {"stderr only", "", "a.err", "", "bad\n", {{"stderr", "bad\n"}}},
      {"two files", "b.out", "b.err", "out\n", "err\n", {{"stdout", "out\n"}, {"stderr", "err\n"}}},
      {"one shared file: one tail, mixed", "both.log", "both.log", "", "", {}},
      {"name with quotes, blanks, $ and backquotes",
       "it's \"x\" $HOME `id`.out",
       "",
       "odd\n",
       "",
       {{"stdout", "odd\n"}}},
  };
  startThreads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    const std::string out = c.stdoutName.empty() ? "" : dir_.file(c.stdoutName);
    const std::string err = c.stderrName.empty() ? "" : dir_.file(c.stderrName);
    std::vector<std::pair<std::string, std::string>> expected = c.expected;
    if (!out.empty())
      writeText(out, c.stdoutText);
    if (!err.empty() && err != out)
      writeText(err, c.stderrText);
    if (!out.empty() && out == err) {
      writeText(out, "shared\n");
      expected = {{"mixed", "shared\n"}};
    }
    auto stream = std::make_shared<FileOutputStream>(supervisor_, false, "", core::FilePath(out),
                                                     core::FilePath(err), io_, received.data(),
                                                     received.error(), 30);
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(received.waitForEnd());
    EXPECT_EQ(received.errors(), 0);
    std::vector<Chunk> chunks = received.chunks();
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().complete);
    EXPECT_EQ(received.completions(), 1);
    // Pieces of one type join up to that file's text; the two tails may interleave.
    for (const auto& [type, text] : expected) {
      std::string joined;
      for (const Chunk& chunk : chunks) {
        if (chunk.type == type)
          joined += chunk.output;
      }
      EXPECT_EQ(joined, text) << type;
    }
    std::vector<std::uint64_t> seqIds;
    for (const Chunk& chunk : chunks)
      seqIds.push_back(chunk.seqId);
    std::sort(seqIds.begin(), seqIds.end());
    for (std::size_t i = 0; i < seqIds.size(); ++i)
      EXPECT_EQ(seqIds[i], i + 1);
  }
}

// Waits until only `stream`'s own pending work held it and that work has run.
bool releaseAndWait(std::shared_ptr<FileOutputStream>& stream) {
  std::weak_ptr<FileOutputStream> weak = stream;
  stream.reset();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  return weak.expired();
}

// After stop nothing reaches the owner: not the text written later, not a completion from an
// end of stream that was already under way.
TEST_F(FileOutputStreamTest, StopDeliversNothingMore) {
  startThreads();
  const std::string path = dir_.file("followed.out");
  writeText(path, "first\n");
  auto stream = makeStream(true, path, "");
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(received_.waitForText("first\n"));

  stream->endStream();
  EXPECT_TRUE(stream->removeRequestId(1));
  writeText(path, "second\n", true);
  EXPECT_TRUE(tailsGone());

  // Only the end-of-stream wait still holds the stream; once it has let go, it has run.
  ASSERT_TRUE(releaseAndWait(stream));
  EXPECT_EQ(received_.text(), "first\n");
  EXPECT_EQ(received_.completions(), 0);
  EXPECT_EQ(received_.errors(), 0);
}

// The job's end may be reported after the tails have completed the stream by themselves: the
// stream has ended once and says nothing more.
TEST_F(FileOutputStreamTest, EndOfStreamAfterCompletionAddsNothing) {
  startThreads();
  const std::string path = dir_.file("done.out");
  writeText(path, "all\n");
  auto stream = makeStream(false, path, "");
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(received_.waitForEnd());
  ASSERT_EQ(received_.completions(), 1);
  stream->endStream();
  ASSERT_TRUE(releaseAndWait(stream));
  EXPECT_EQ(received_.completions(), 1);
  EXPECT_EQ(received_.text(), "all\n");
}

// A search step that runs once the stream was stopped or let go searches nothing and reports
// nothing, even when its timeout has long passed.
TEST_F(FileOutputStreamTest, SearchStepAfterStopOrReleaseDoesNothing) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "stopped");
    test_support::LogCapture log;
    auto clockReads = std::make_shared<int>(0);
    FileOutputStream::HooksForTest hooks;
    hooks.now = [clockReads] {
      ++*clockReads;
      return boost::posix_time::ptime(boost::posix_time::pos_infin);
    };
    auto stream = makeStream(false, dir_.file("never.out"), "", 0);
    stream->setHooksForTest(hooks);
    ASSERT_FALSE(stream->init());
    if (release)
      stream.reset();
    else
      stream->removeRequestId(1);
    // No service thread runs yet: the queued step runs here, after the stop.
    io_.restart();
    io_.poll();
    EXPECT_EQ(*clockReads, 0);
    EXPECT_EQ(received_.errors(), 0);
    EXPECT_TRUE(received_.chunks().empty());
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"Launching drastel"}), 0u);
  }
}

TEST_F(FileOutputStreamTest, OneOfTwoTailsFailingToStartFailsTheStream) {
  startThreads();
  const std::string out = dir_.file("two.out");
  const std::string err = dir_.file("two.err");
  writeText(out, "out\n");
  writeText(err, "err\n");
  for (const std::string& failing : {out, err}) {
    SCOPED_TRACE(failing);
    Received received;
    test_support::LogCapture log;
    auto attempted = std::make_shared<std::vector<std::string>>();
    FileOutputStream::HooksForTest hooks;
    hooks.tailStartFailure = [attempted, failing](const core::FilePath& path) {
      attempted->push_back(path.getPath());
      return path.getPath() == failing
                 ? core::systemError(EMFILE, "no descriptor left for the tail", ERROR_LOCATION)
                 : core::Success();
    };
    auto stream = std::make_shared<FileOutputStream>(supervisor_, true, "", core::FilePath(out),
                                                     core::FilePath(err), io_, received.data(),
                                                     received.error(), 30);
    stream->setHooksForTest(hooks);
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(received.waitForEnd());
    // Both starts were tried; the one that started has been terminated.
    EXPECT_EQ(*attempted, (std::vector<std::string>{out, err}));
    EXPECT_TRUE(tailsGone());
    EXPECT_EQ(received.errors(), 1);
    EXPECT_TRUE(received.chunks().empty());
    EXPECT_EQ(log.count(LogLevel::ERROR, {"no descriptor left for the tail"}), 1u);
  }
}

// A job that fills its files fast and ends: the stream relays every byte of both files, in
// order, however long that takes, and completes once, after the last byte. The owner here is
// slow for a while after the job's end, so far more is left to relay than any fixed grace
// would wait for.
TEST_F(FileOutputStreamTest, EndOfStreamRelaysEverythingLeftThenCompletes) {
  startThreads();
  const std::string out = dir_.file("fast.out");
  const std::string err = dir_.file("fast.err");
  writeText(out, "start\n");
  writeText(err, "");
  Received received;
  std::atomic<bool> ended{false};
  std::atomic<bool> slowed{false};
  OutputStream::DataCallback data = received.data();
  OutputStream::DataCallback slow = [&](core::json::Object& chunk, bool complete) {
    if (ended && !slowed.exchange(true))
      std::this_thread::sleep_for(2500ms);
    data(chunk, complete);
  };
  auto stream =
      std::make_shared<FileOutputStream>(supervisor_, true, "", core::FilePath(out),
                                         core::FilePath(err), io_, slow, received.error(), 30);
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(received.waitForText("start\n"));

  std::string outText = "start\n";
  std::string errText;
  {
    std::ofstream outFile(out, std::ios::app);
    std::ofstream errFile(err, std::ios::app);
    for (int i = 0; i < 100000; ++i) {
      const std::string line = "line " + std::to_string(i) + " of the job's standard output\n";
      outFile << line;
      outText += line;
      if (i % 10 == 0) {
        errFile << "error " << i << "\n";
        errText += "error " + std::to_string(i) + "\n";
      }
    }
  }
  ended = true;
  stream->endStream();
  stream.reset();  // as the owner does: the stream keeps itself until it has ended
  ASSERT_TRUE(received.waitForEnd());
  EXPECT_EQ(received.errors(), 0);
  EXPECT_EQ(received.completions(), 1);
  const std::vector<Chunk> chunks = received.chunks();
  ASSERT_TRUE(chunks.back().complete);
  std::string relayedOut;
  std::string relayedErr;
  std::uint64_t highest = 0;
  for (const Chunk& chunk : chunks) {
    (chunk.type == "stderr" ? relayedErr : relayedOut) += chunk.output;
    highest = std::max(highest, chunk.seqId);
  }
  EXPECT_EQ(relayedOut.size(), outText.size());
  EXPECT_TRUE(relayedOut == outText) << "standard output differs";
  EXPECT_TRUE(relayedErr == errText) << "standard error differs";
  EXPECT_EQ(chunks.back().seqId, highest);
  EXPECT_EQ(highest, chunks.size());
  EXPECT_TRUE(tailsGone());
}

// A file that will not reach its end (a pipe whose writer stays): once the job has ended the
// stream gives up after a while without output and fails, rather than call itself complete.
TEST_F(FileOutputStreamTest, EndOfStreamThatCannotReachTheEndFails) {
  startThreads();
  const std::string path = dir_.file("pipe.out");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Read and write, so that neither this open nor the tails' waits for the other end.
  const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  test_support::LogCapture log;
  auto stream = makeStream(true, path, "");
  FileOutputStream::HooksForTest hooks;
  hooks.drainStallLimit = 300ms;
  stream->setHooksForTest(hooks);
  ASSERT_FALSE(stream->init());
  ASSERT_EQ(::write(writer, "a\n", 2), 2);
  // A tail keeps what it read from a pipe until the pipe ends, so nothing arrives: wait for
  // the follower itself.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (tailUsers(path).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(tailUsers(path).empty());
  stream->endStream();
  stream.reset();
  ASSERT_TRUE(received_.waitForEnd());
  EXPECT_EQ(received_.errors(), 1);
  EXPECT_EQ(received_.completions(), 0);
  EXPECT_TRUE(log.contains(LogLevel::WARNING, "relayed nothing for too long"));
  EXPECT_TRUE(tailsGone());
  ::close(writer);
}

// About 2 MB of numbered lines: far more than the pipe of a tail holds.
std::string largeText() {
  std::string text;
  for (int i = 0; i < 100000; ++i)
    text += "line " + std::to_string(i) + " of a long output\n";
  return text;
}

// Paused by the launcher, the stream takes nothing more from its file, however much it holds;
// a pause request that comes late (a number not above the last) changes nothing; resumed, it
// relays the rest in order and completes.
TEST_F(FileOutputStreamTest, PausedStreamLeavesItsFileUnreadUntilResumed) {
  startThreads();
  const std::string out = dir_.file("large.out");
  const std::string text = largeText();
  writeText(out, text);
  auto stream = makeStream(false, out, "");
  stream->pause(true, 1);
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(testing_support::waitUntil([&] { return !tailUsers(out).empty(); }, kWait));
  std::this_thread::sleep_for(500ms);
  // At most what the tail's first read held.
  EXPECT_LE(received_.text().size(), 2048u);
  stream->pause(false, 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(received_.text().size(), 2048u);

  stream->pause(false, 2);
  ASSERT_TRUE(received_.waitForEnd());
  EXPECT_EQ(received_.errors(), 0);
  EXPECT_TRUE(received_.text() == text) << received_.text().size() << " of " << text.size();
  EXPECT_TRUE(tailsGone());
}

// A paused stream that is stopped (its caller went away, or was dropped) or let go of
// leaves no process: its tail, whose output nobody reads any more, is collected and its pipes
// and process descriptor closed at once, and nothing more reaches the owner. Whether it
// follows its file or reads it once, the same.
TEST_F(FileOutputStreamTest, APausedStreamThatIsStoppedLeavesNoTailBehind) {
  startThreads();
  const std::string out = dir_.file("large.out");
  writeText(out, largeText());
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "following" : "read once");
    auto stream = makeStream(follow, out, "");
    stream->pause(true, 1);
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(testing_support::waitUntil([&] { return !tailUsers(out).empty(); }, kWait));
    const std::size_t before = received_.text().size();
    EXPECT_TRUE(stream->removeRequestId(1));
    EXPECT_TRUE(tailsGone());
    EXPECT_TRUE(tailUsers(out).empty());
    ASSERT_TRUE(releaseAndWait(stream));
    EXPECT_EQ(received_.text().size(), before);
    EXPECT_EQ(received_.completions(), 0);
    EXPECT_EQ(received_.errors(), 0);
  }
}

// The job ends while the stream is paused: the tail that reads the file to its end starts
// paused too, the time paused does not count as a file that does not end, and once resumed the
// stream relays the rest and completes.
TEST_F(FileOutputStreamTest, PauseAcrossTheJobsEndIsNoStall) {
  startThreads();
  const std::string out = dir_.file("large.out");
  writeText(out, "first\n");
  auto stream = makeStream(true, out, "");
  FileOutputStream::HooksForTest hooks;
  hooks.drainStallLimit = 300ms;
  stream->setHooksForTest(hooks);
  ASSERT_FALSE(stream->init());
  ASSERT_TRUE(received_.waitForText("first\n"));
  stream->pause(true, 1);
  const std::string rest = largeText();
  writeText(out, rest, true);
  stream->endStream();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(received_.errors(), 0);
  EXPECT_EQ(received_.completions(), 0);
  EXPECT_LE(received_.text().size(), 6u + 4096u);

  stream->pause(false, 2);
  stream.reset();
  ASSERT_TRUE(received_.waitForEnd());
  EXPECT_EQ(received_.errors(), 0);
  EXPECT_TRUE(received_.text() == "first\n" + rest) << received_.text().size();
  EXPECT_TRUE(tailsGone());
}

// The plugin's backlog of responses: while it is high the relay waits, and it goes on once
// the backlog is written (here by the test, as a slow launcher would read).
TEST_F(FileOutputStreamTest, RelayWaitsWhileTheResponseBacklogIsHigh) {
  startThreads();
  const std::string out = dir_.file("large.out");
  const std::string text = largeText();
  writeText(out, text);
  auto backlog = std::make_shared<job_launcher::impls::ResponseBacklog>(256 * 1024, 1024);
  Received received;
  OutputStream::DataCallback data = received.data();
  OutputStream::DataCallback queued = [&](core::json::Object& chunk, bool complete) {
    backlog->add(chunk.write().size());
    data(chunk, complete);
  };
  auto stream =
      std::make_shared<FileOutputStream>(supervisor_, false, "", core::FilePath(out),
                                         core::FilePath(""), io_, queued, received.error(), 30);
  stream->setResponseBacklog(backlog);
  ASSERT_FALSE(stream->init());
  std::size_t waits = 0;
  while (received.completions() == 0) {
    // The relay stops with the backlog at its mark, give or take the reads under way.
    if (!backlog->isOpen()) {
      std::this_thread::sleep_for(100ms);
      const std::size_t before = received.text().size();
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(received.text().size(), before);
      ++waits;
      for (std::function<void()>& resume : backlog->remove(std::size_t(1) << 40))
        resume();
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(waits, 3u);
  EXPECT_TRUE(received.text() == text) << received.text().size() << " of " << text.size();
  stream.reset();
  EXPECT_TRUE(tailsGone());
}

// The job ends while the search still waits for its file: a file that appears within the
// grace is printed whole, without following, and the stream completes.
TEST_F(FileOutputStreamTest, FileFoundAfterTheJobEndedIsPrintedWhole) {
  startThreads();
  const std::string path = dir_.file("late.out");
  auto stream = makeStream(true, path, "");
  ASSERT_FALSE(stream->init());
  stream->endStream();
  stream.reset();
  std::this_thread::sleep_for(300ms);
  writeText(path, "late\n");
  ASSERT_TRUE(received_.waitForEnd());
  EXPECT_EQ(received_.text(), "late\n");
  EXPECT_EQ(received_.completions(), 1);
  EXPECT_EQ(received_.errors(), 0);
  EXPECT_TRUE(tailsGone());
}

}  // namespace

// ---- End to end: the test plugin serves output requests for jobs of a second user ----------

namespace {
namespace e2e {

int intMember(core::json::Object message, const char* name) {
  return message.hasMember(name) ? message[name].getInt() : -1000;
}

std::string textMember(core::json::Object message, const char* name) {
  return message.hasMember(name) && message[name].isString() ? message[name].getString()
                                                             : std::string();
}

bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One test plugin that runs output tails through the stand-in helper; jobs belong to vx-alice.
class OutputPlugin {
 public:
  static constexpr const char* kUser = "vx-alice";

  OutputPlugin() {
    ::chmod(dir_.str().c_str(), 0755);
    std::filesystem::create_directories(logDir());
    ::chmod(logDir().c_str(), 0777);
    // Started as root, the plugin lowers its effective user to the server user; the helper
    // takes root back (the real user is still root) to switch to the job's user.
    const std::string helper = VX_DRASTEL;
    process_ = std::make_unique<test_support::PluginProcess>(
        VX_TEST_PLUGIN,
        std::vector<std::string>{
            "--server-user", "vx-bob", "--enable-debug-logging", "1", "--scratch-path",
            dir_.file("scratch"), "--logging-dir", logDir(), "--heartbeat-interval-seconds", "0",
            "--job-expiry-hours", "24", "--plugin-name", "test-cluster",
            "--plugin-metrics-interval-seconds", "0", "--test-drastel-path", helper},
        std::vector<std::string>{"VX_LOG_DIR=" + logDir(), "LSAN_OPTIONS=detect_leaks=0"});
  }

  // A plugin that stops on its own end of input terminates its tails first.
  ~OutputPlugin() {
    process_->closeStdin();
    process_->waitForExit(std::chrono::seconds(15));
  }
  OutputPlugin(const OutputPlugin&) = delete;
  OutputPlugin& operator=(const OutputPlugin&) = delete;

  // A job of vx-alice with the given output files, status and search timeout; its id.
  std::string submit(const std::string& stdoutFile, const std::string& stderrFile,
                     const std::string& status, int findTimeoutSeconds = 30) {
    core::json::Object job;
    job.insert("name", "n");
    job.insert("command", "true");
    job.insert("cluster", "c");
    job.insert("user", kUser);
    job.insert("stdoutFile", stdoutFile);
    job.insert("stderrFile", stderrFile);
    core::json::Array config;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"test-initial-status", status},
          {"test-output-find-timeout", std::to_string(findTimeoutSeconds)}}) {
      core::json::Object entry;
      entry.insert("name", name);
      entry.insert("value", value);
      config.push_back(entry);
    }
    job.insert("config", config);
    const std::uint64_t requestId = ++requestId_;
    process_->writeFrame(plugins::SubmitJobRequest(requestId, kUser, kUser, job).toJson().write());
    core::json::Object answer = next(requestId);
    if (!answer.hasMember("jobs"))
      return std::string();
    core::json::Array jobs = answer["jobs"].getArray();
    return jobs.isEmpty() ? std::string() : textMember(jobs[0].getObject(), "id");
  }

  // Opens an output stream; its request id.
  std::uint64_t requestOutput(const std::string& jobId, int outputType) {
    const std::uint64_t requestId = ++requestId_;
    process_->writeFrame(
        plugins::JobOutputRequest(requestId, kUser, kUser, jobId, jobId, outputType)
            .toJson()
            .write());
    return requestId;
  }

  // Stops a running job ("Finished"), which ends its output streams.
  void stopJob(const std::string& jobId) {
    const std::uint64_t requestId = ++requestId_;
    process_->writeFrame(
        plugins::JobControlRequest(requestId, "", "*", jobId, jobId, 2).toJson().write());
    EXPECT_EQ(intMember(next(requestId), "messageType"), plugins::JobControlResponseType);
  }

  // The next response to `requestId` (status reports aside); frames of other requests are
  // kept for later.
  core::json::Object next(std::uint64_t requestId) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (intMember(*it, "requestId") == static_cast<int>(requestId)) {
        core::json::Object found = *it;
        pending_.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> frame =
          process_->readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()));
      if (!frame)
        break;
      core::json::Object message;
      if (message.parse(*frame))
        continue;
      if (intMember(message, "messageType") == plugins::JobStatusResponseType)
        continue;
      if (intMember(message, "requestId") == static_cast<int>(requestId))
        return message;
      pending_.push_back(message);
    }
    ADD_FAILURE() << "no response to request " << requestId << "\n" << logText();
    return core::json::Object();
  }

  std::string logText() const {
    return testing_support::readFile(logDir() + "/sdk-test-plugin.log") + process_->stderrText();
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  std::string logDir() const { return dir_.file("logs"); }

  testing_support::TempDir dir_;
  std::unique_ptr<test_support::PluginProcess> process_;
  std::vector<core::json::Object> pending_;
  std::uint64_t requestId_ = 0;
};

// Output chunks of one request, read until its completion chunk or an error response; the
// plugin's acceptance of the stream is kept apart.
struct Stream {
  std::vector<core::json::Object> chunks;
  std::optional<core::json::Object> acceptance;
  std::optional<core::json::Object> error;

  bool complete() const {
    return !chunks.empty() && core::json::Object(chunks.back())["complete"].getBool();
  }
  std::string text() const {
    std::string text;
    for (const core::json::Object& chunk : chunks)
      text += textMember(chunk, "output");
    return text;
  }
  // Reads until the text is `text`, the stream completes or fails.
  void readUntil(OutputPlugin& plugin, std::uint64_t requestId,
                 const std::optional<std::string>& untilText = std::nullopt) {
    while (!complete() && !error && (!untilText || text() != *untilText)) {
      core::json::Object message = plugin.next(requestId);
      if (test_support::isStreamAcceptance(message)) {
        EXPECT_FALSE(acceptance) << "a second acceptance: " << message.write();
        acceptance = message;
      } else if (intMember(message, "messageType") == plugins::JobOutputResponseType) {
        chunks.push_back(message);
      } else {
        error = message;
      }
    }
  }
  // One numbering covers the acceptance and the chunks: 1, 2, 3 ..., none twice.
  void expectNumbered() const {
    EXPECT_TRUE(acceptance);
    std::vector<int> numbers;
    if (acceptance)
      numbers.push_back(intMember(*acceptance, "seqId"));
    for (const core::json::Object& chunk : chunks)
      numbers.push_back(intMember(chunk, "seqId"));
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i)
      EXPECT_EQ(numbers[i], static_cast<int>(i + 1));
  }
};

class FileOutputStreamPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    VX_REQUIRE_ACCOUNT("vx-bob");
    plugin_ = std::make_unique<OutputPlugin>();
  }

  std::unique_ptr<OutputPlugin> plugin_;
};

TEST_F(FileOutputStreamPluginTest, LateFileIsFollowedAsTheJobUserUntilTheJobEnds) {
  const std::string path = plugin_->file("late.out");
  const std::string id = plugin_->submit(path, "", "Running");
  ASSERT_FALSE(id.empty());
  const std::uint64_t requestId = plugin_->requestOutput(id, 0);
  std::thread writer([path] {
    std::this_thread::sleep_for(700ms);
    writeText(path, "1\n");
  });
  Stream stream;
  stream.readUntil(*plugin_, requestId, std::string("1\n"));
  writer.join();
  ASSERT_EQ(stream.text(), "1\n");
  EXPECT_EQ(tailUsers(path), std::vector<std::string>{"vx-alice"});

  writeText(path, "2\n", true);
  stream.readUntil(*plugin_, requestId, std::string("1\n2\n"));
  ASSERT_EQ(stream.text(), "1\n2\n");
  // The job's end completes the stream two seconds later and ends its tail.
  plugin_->stopJob(id);
  stream.readUntil(*plugin_, requestId);
  ASSERT_TRUE(stream.complete()) << plugin_->logText();
  EXPECT_FALSE(stream.error);
  stream.expectNumbered();
  for (std::size_t i = 0; i + 1 < stream.chunks.size(); ++i)
    EXPECT_EQ(textMember(stream.chunks[i], "outputType"), "stdout");
  EXPECT_TRUE(waitUntil([&] { return tailUsers(path).empty(); })) << "a tail survived";
}

TEST_F(FileOutputStreamPluginTest, FilesTheUserCannotSeeOrReadFailTheRequest) {
  struct Case {
    const char* name;
    std::string path;
    bool searchTimesOut;
  };
  const std::string locked = plugin_->file("locked");
  std::filesystem::create_directories(locked);
  ::chmod(locked.c_str(), 0700);
  writeText(locked + "/inside.out", "hidden\n");
  ::chmod((locked + "/inside.out").c_str(), 0644);
  const std::string secret = plugin_->file("secret.out");
  writeText(secret, "secret\n");
  ::chmod(secret.c_str(), 0600);
  const std::vector<Case> cases{
      {"never created", plugin_->file("never.out"), true},
      {"in a directory the user cannot search", locked + "/inside.out", true},
      {"not readable by the user: tail fails before any output", secret, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = plugin_->submit(c.path, "", "Running", 1);
    ASSERT_FALSE(id.empty());
    const std::uint64_t requestId = plugin_->requestOutput(id, 0);
    Stream stream;
    stream.readUntil(*plugin_, requestId);
    ASSERT_TRUE(stream.error);
    // Taken on, then failed: the error follows the acceptance.
    EXPECT_TRUE(stream.acceptance);
    EXPECT_TRUE(stream.chunks.empty());
    EXPECT_EQ(intMember(*stream.error, "errorCode"), 7) << stream.error->write();
    EXPECT_EQ(textMember(*stream.error, "errorMessage"), "The job output could not be found");
    const std::string missing = "Could not find " + c.path + " within timeout.";
    EXPECT_EQ(plugin_->logText().find(missing) != std::string::npos, c.searchTimesOut);
    EXPECT_TRUE(waitUntil([&] { return tailUsers(c.path).empty(); }));
  }
}

// One file for both streams: one tail, every chunk typed "mixed".
TEST_F(FileOutputStreamPluginTest, SharedFileIsFollowedOnceAsMixed) {
  const std::string path = plugin_->file("both.log");
  writeText(path, "m\n");
  const std::string id = plugin_->submit(path, path, "Running");
  const std::uint64_t requestId = plugin_->requestOutput(id, 2);
  Stream stream;
  stream.readUntil(*plugin_, requestId, std::string("m\n"));
  ASSERT_EQ(stream.text(), "m\n");
  EXPECT_EQ(tailUsers(path).size(), 1u);
  plugin_->stopJob(id);
  stream.readUntil(*plugin_, requestId);
  ASSERT_TRUE(stream.complete());
  for (std::size_t i = 0; i + 1 < stream.chunks.size(); ++i)
    EXPECT_EQ(textMember(stream.chunks[i], "outputType"), "mixed");
  EXPECT_TRUE(waitUntil([&] { return tailUsers(path).empty(); }));
}

// A job that has ended is printed once, without following.
TEST_F(FileOutputStreamPluginTest, EndedJobsArePrintedWholeThenComplete) {
  struct Case {
    const char* name;
    std::string fileName;
    std::string text;
  };
  const std::vector<Case> cases{
      {"empty file: the completion chunk only", "empty.out", ""},
      {"quotes, blanks, $ and backquotes in the path", "a 'b' \"c\" $HOME `id` d.out", "x\ny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = plugin_->file(c.fileName);
    writeText(path, c.text);
    const std::string id = plugin_->submit(path, "", "Finished");
    const std::uint64_t requestId = plugin_->requestOutput(id, 0);
    Stream stream;
    stream.readUntil(*plugin_, requestId);
    ASSERT_TRUE(stream.complete()) << plugin_->logText();
    EXPECT_EQ(stream.text(), c.text);
    stream.expectNumbered();
    if (c.text.empty()) {
      EXPECT_EQ(stream.chunks.size(), 1u);
    }
  }
}

}  // namespace e2e
}  // namespace
