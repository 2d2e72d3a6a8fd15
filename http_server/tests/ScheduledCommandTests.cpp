// The scheduled commands of a running server on a 10 ms tick: order, removal of finished
// commands, duplicates, commands that throw, late additions; and when a tick comes due.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include <http_server/AsyncServers.hpp>
#include <testing/LogCapture.hpp>

#include "ScheduledTick.hpp"

namespace http_server_test {
namespace {

using boost::posix_time::milliseconds;
using core::log::LogLevel;

// The names of the commands in the order they ran.
class TickLog {
 public:
  // The name is stored under the lock and the waiter is woken after the lock is released, so a
  // woken `first` can take the mutex at once.
  void add(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(name);
    }
    changed_.notify_all();
  }
  // Waits (at most 30 s) for `count` entries and returns the first `count` (fewer on failure).
  std::vector<std::string> first(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock before sleeping and after each wake-up, so names
    // added before the call count too. On a timeout the code simply goes on, and the caller's
    // comparison then shows which commands did run.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return names_.size() >= count; });
    // Ticks go on while a test looks at the log, so entries beyond `count` are cut off. The `min`
    // keeps the end iterator within the vector when the wait timed out.
    return std::vector<std::string>(names_.begin(),
                                    names_.begin() + std::min(count, names_.size()));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

// Runs `body` at every tick; a false result finishes it.
class TickCommand : public core::ScheduledCommand {
 public:
  explicit TickCommand(const std::function<bool()>& body) : ScheduledCommand(body) {}
  void execute() override {
    // If `command_` throws, `finished_` is left as it was and the exception goes on to the caller,
    // so a throwing command stays scheduled and throws again at the next tick.
    if (!command_())
      finished_ = true;
  }
};

// With `runs` 2 the body returns true (1 left), then false (0 left), so it logs twice; with 1 it
// finishes after its first run. A negative count is never decremented and never finishes. The body
// holds a reference to `log`, so tests declare the log before the server, which is then destroyed
// first.
std::shared_ptr<TickCommand> logging(TickLog& log, const std::string& name, int runs = -1) {
  // The counter is shared by pointer: copies of the std::function count down together, and the
  // lambda can change it without being mutable.
  auto left = std::make_shared<int>(runs);
  return std::make_shared<TickCommand>([&log, name, left] {
    log.add(name);
    return *left < 0 || --*left > 0;
  });
}

// A server with no listener: only its I/O context and its ticks matter here.
class TickingServer {
 public:
  TickingServer() : server_("Ticking", "", true, {}, {}, 0, nullptr) {
    server_.setScheduledCommandInterval(milliseconds(10));
  }
  // Waiting after the stop ensures that no command still runs when the members, and then the
  // test's log, are destroyed. A test may already have called `stop` itself.
  ~TickingServer() {
    server_.stop();
    server_.waitUntilStopped();
  }
  core::http::TcpIpAsyncServer& operator*() { return server_; }
  core::http::TcpIpAsyncServer* operator->() { return &server_; }

 private:
  core::http::TcpIpAsyncServer server_;
};

TEST(ScheduledCommands, FinishedCommandsLeaveAfterTheirTickAndDuplicatesRunTwice) {
  TickLog log;
  TickingServer server;
  server->addScheduledCommand(logging(log, "once", 1));
  server->addScheduledCommand(logging(log, "a"));
  // One object is added twice. It never finishes, so both entries must show up in each tick, next
  // to each other.
  auto twice = logging(log, "dup");
  server->addScheduledCommand(twice);
  server->addScheduledCommand(twice);
  server->addScheduledCommand(logging(log, "b"));
  // Started only after all five commands are in place, so the first tick already finds the
  // complete list.
  ASSERT_FALSE(server->run(2));

  const std::vector<std::string> expected = {"once", "a",   "dup", "dup", "b",  // first tick
                                             "a",    "dup", "dup", "b",         // second
                                             "a",    "dup", "dup", "b"};
  EXPECT_EQ(log.first(expected.size()), expected);
}

TEST(ScheduledCommands, ThrowingCommandsAreLoggedAndTheOthersKeepRunning) {
  test_support::LogCapture capture;
  TickLog log;
  TickingServer server;
  server->addScheduledCommand(logging(log, "before"));
  // One command throws a std::exception and the next an int, since the two are logged differently:
  // the first with its message, the second as unknown.
  server->addScheduledCommand(
      std::make_shared<TickCommand>([]() -> bool { throw std::runtime_error("tick failed"); }));
  server->addScheduledCommand(std::make_shared<TickCommand>([]() -> bool { throw 42; }));
  server->addScheduledCommand(logging(log, "after"));
  ASSERT_FALSE(server->run(1));

  const std::vector<std::string> expected = {"before", "after",  "before",
                                             "after",  "before", "after"};
  EXPECT_EQ(log.first(expected.size()), expected);
  // Both throwing commands stand between "before" and "after", so three "after" entries mean three
  // throws of each. More ticks may have passed by now, hence at least 3.
  EXPECT_GE(capture.count(LogLevel::ERROR, {"Unexpected exception: tick failed"}), 3u);
  EXPECT_GE(capture.count(LogLevel::ERROR, {"Unknown exception"}), 3u);
}

TEST(ScheduledCommands, TicksGoOnWithoutCommandsAndReachLateOnes) {
  TickLog log;
  TickingServer server;
  ASSERT_FALSE(server->run(1));
  // Several empty ticks pass first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server->addScheduledCommand(logging(log, "late", 2));
  EXPECT_EQ(log.first(2), (std::vector<std::string>{"late", "late"}));
}

TEST(ScheduledCommands, SingleThreadedServingTicksToo) {
  TickLog log;
  TickingServer server;
  server->addScheduledCommand(logging(log, "single", 1));
  // Serving occupies the calling thread until the server is stopped, so it gets its own; `stop`
  // has to come before `join`, or the join would not return.
  std::thread serving([&] { EXPECT_FALSE(server->runSingleThreaded()); });
  EXPECT_EQ(log.first(1), std::vector<std::string>{"single"});
  server->stop();
  serving.join();
}

TEST(ScheduledCommands, AnEmptyCommandIsRefused) {
  test_support::LogCapture capture;
  TickLog log;
  TickingServer server;
  server->addScheduledCommand(nullptr);
  // Added after the refused null, this one shows that the list still works and that the ticks are
  // not disturbed.
  server->addScheduledCommand(logging(log, "kept", 2));
  ASSERT_FALSE(server->run(1));
  EXPECT_EQ(log.first(2), (std::vector<std::string>{"kept", "kept"}));
  EXPECT_TRUE(capture.contains(LogLevel::WARNING, "ASSERTION FAILED: command"));
}

TEST(ScheduledTick, ExpiryKeepsWholeMillisecondsAndStaysInRange) {
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::now();
  struct Row {
    const char* name;
    boost::posix_time::time_duration interval;
    system_clock::time_point expected;
  };
  // Fractions of a millisecond are dropped, so 1500 us gives 1 ms and 999 us gives 0. 300000000
  // hours are about 1.08e18 us, which Boost's 64-bit microsecond count holds, but 1.08e21 ns,
  // which a 64-bit nanosecond clock (up to about 9.2e18) does not: such values must clamp to the
  // clock's ends instead of wrapping round.
  const Row rows[] = {
      {"10 ms", milliseconds(10), now + std::chrono::milliseconds(10)},
      {"1.5 ms as 1 ms", boost::posix_time::microseconds(1500), now + std::chrono::milliseconds(1)},
      {"under 1 ms as 0", boost::posix_time::microseconds(999), now},
      {"zero", boost::posix_time::time_duration(), now},
      {"negative", milliseconds(-5), now - std::chrono::milliseconds(5)},
      {"beyond the clock", boost::posix_time::hours(300000000), system_clock::time_point::max()},
      {"unbounded", boost::posix_time::pos_infin, system_clock::time_point::max()},
      {"before the clock", boost::posix_time::hours(-300000000), system_clock::time_point::min()},
      {"unknown", boost::posix_time::not_a_date_time, now},
  };
  for (const Row& row : rows)
    EXPECT_EQ(core::http::scheduledTickExpiry(row.interval, now), row.expected) << row.name;
}

}  // namespace
}  // namespace http_server_test
