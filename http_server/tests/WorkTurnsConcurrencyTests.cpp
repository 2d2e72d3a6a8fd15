// The turns of a server's handlers shared among peers: who starts at once, who waits and who
// is next, the bytes a peer's answers have waiting, waits that lend a turn, and handlers
// dropped. Each handler runs on a thread of its own and holds until the test lets it go, as a
// handler holds a service thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/WaitScope.hpp>

#include "WorkTurns.hpp"

namespace http_server_test {
namespace {

using core::http::WorkTurns;

class Board {
 public:
  explicit Board(const WorkTurns::Limits& limits) : turns_(std::make_shared<WorkTurns>(limits)) {}
  ~Board() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [name, job] : jobs_) {
        job.released = true;
        job.waitEnded = true;
      }
    }
    changed_.notify_all();
    // Whatever was kept is let go: the turns go before the threads that hold them.
    turns_->close();
    for (;;) {
      std::vector<std::function<void()>> posted;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        posted.swap(posted_);
      }
      if (posted.empty())
        break;
      for (auto& run : posted)
        run();
    }
    for (std::thread& thread : threads_)
      thread.join();
  }

  WorkTurns& turns() { return *turns_; }

  // A handler `name` of `peer`, submitted on a thread of its own; returns once it runs or
  // waits. With `waits` it holds inside a wait scope until endWait, then until released;
  // with `gone` its connection has closed by the time its turn comes.
  void submit(const std::string& peer, const std::string& name, bool waits = false,
              bool gone = false) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_[name].waits = waits;
    }
    WorkTurns::Work work{[this, name] { body(name); },
                         [this](std::function<void()> run) {
                           std::lock_guard<std::mutex> lock(mutex_);
                           posted_.push_back(std::move(run));
                         },
                         [gone] { return gone; }};
    threads_.emplace_back([this, peer, name, work] {
      WorkTurns::ThreadScope scope(*turns_);
      turns_->submit(peer, work);
      // Returned: it ran here and the turns have counted its end, or it was kept.
      std::lock_guard<std::mutex> lock(mutex_);
      Job& job = jobs_[name];
      job.submitted = true;
      job.finished = job.running;
      changed_.notify_all();
    });
    waitFor([&] { return jobs_[name].running || jobs_[name].submitted; });
  }

  // Runs each handler handed back to start, on a thread of its own, until it runs.
  void pump() {
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      posted.swap(posted_);
      startedSincePump_ = 0;
      droppedSincePump_ = 0;
    }
    for (auto& run : posted) {
      threads_.emplace_back([this, run] {
        WorkTurns::ThreadScope scope(*turns_);
        run();
        std::lock_guard<std::mutex> lock(mutex_);
        if (lastRun_.empty())
          ++droppedSincePump_;
        else
          jobs_[lastRun_].finished = true;
        changed_.notify_all();
      });
    }
    // Each one runs, or is dropped (its thread ends without running a handler).
    waitFor([&] { return startedSincePump_ + droppedSincePump_ >= posted.size(); });
  }

  std::size_t posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_.size();
  }

  // The handlers running now (in a wait or not).
  std::set<std::string> running() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> names;
    for (const auto& [name, job] : jobs_) {
      if (job.running && !job.done)
        names.insert(name);
    }
    return names;
  }
  bool ran(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_[name].running;
  }

  // Lets the handler end, and waits until the turns know.
  void release(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_[name].released = true;
      jobs_[name].waitEnded = true;
    }
    changed_.notify_all();
    waitFor([&] { return jobs_[name].finished; });
  }
  // The handler's wait ends; it goes on holding until released.
  void endWait(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_[name].waitEnded = true;
    }
    changed_.notify_all();
    waitFor([&] { return jobs_[name].afterWait; });
  }
  void waitInside(const std::string& name) {
    waitFor([&] { return jobs_[name].insideWait; });
  }

 private:
  struct Job {
    bool waits = false;
    bool submitted = false;
    bool running = false;
    bool insideWait = false;
    bool waitEnded = false;
    bool afterWait = false;
    bool released = false;
    bool done = false;
    bool finished = false;
  };

  void body(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    Job& job = jobs_[name];
    job.running = true;
    ++startedSincePump_;
    changed_.notify_all();
    if (job.waits) {
      lock.unlock();
      {
        core::WaitScope wait;
        lock.lock();
        job.insideWait = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return job.waitEnded; });
        lock.unlock();
      }
      lock.lock();
      job.afterWait = true;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return job.released; });
    job.done = true;
    lastRun_ = name;
  }

  template <typename Predicate>
  void waitFor(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), predicate));
  }

  std::shared_ptr<WorkTurns> turns_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Job> jobs_;
  std::vector<std::function<void()>> posted_;
  std::size_t startedSincePump_ = 0;
  std::size_t droppedSincePump_ = 0;
  std::vector<std::thread> threads_;
  // The handler the calling thread ran last.
  static thread_local std::string lastRun_;
};

thread_local std::string Board::lastRun_;

WorkTurns::Limits turnsOf(std::size_t turns, std::uint64_t answerBytes = 0, bool lend = false) {
  WorkTurns::Limits limits;
  limits.turns = turns;
  limits.answerBytes = answerBytes;
  limits.lendWhileWaiting = lend;
  return limits;
}

using Names = std::set<std::string>;

// Alone, a peer holds every turn, and its next handler waits for one of them.
TEST(WorkTurns, APeerAloneHoldsEveryTurnAndNoMore) {
  Board board(turnsOf(2));
  board.submit("bob", "b1");
  board.submit("bob", "b2");
  board.submit("bob", "b3");
  EXPECT_EQ(board.running(), (Names{"b1", "b2"}));
  EXPECT_EQ(board.turns().counts().waiting, 1u);
  board.release("b1");
  ASSERT_EQ(board.posted(), 1u);
  board.pump();
  EXPECT_EQ(board.running(), (Names{"b2", "b3"}));
}

// While one peer holds every turn, a peer under its share starts at once, beyond the turns;
// the heavy peer's next handler waits until the turns are back within their number.
TEST(WorkTurns, APeerWithFewStartsWhileAnotherHoldsEveryTurn) {
  Board board(turnsOf(2));
  board.submit("bob", "b1");
  board.submit("bob", "b2");
  board.submit("bob", "b3");
  // A turn taken on the thread that asks, as a server does for a handler it runs at once:
  // none for bob, who waits behind his own, and one for alice, under her share.
  EXPECT_FALSE(board.turns().tryStart("bob"));
  {
    const WorkTurns::Turn turn = board.turns().tryStart("alice");
    EXPECT_TRUE(turn);
    EXPECT_EQ(board.turns().counts().atWork, 3u);
  }
  EXPECT_EQ(board.turns().counts().atWork, 2u);
  board.submit("root", "r1");
  EXPECT_EQ(board.running(), (Names{"b1", "b2", "r1"}));
  EXPECT_EQ(board.turns().counts().atWork, 3u);
  // At its share of one turn, root's next waits too...
  board.submit("root", "r2");
  EXPECT_FALSE(board.ran("r2"));
  // ... until its first ends, when it is below its share again.
  board.release("r1");
  ASSERT_EQ(board.posted(), 1u);
  board.pump();
  EXPECT_EQ(board.running(), (Names{"b1", "b2", "r2"}));
  // Bob at his share gets no turn while the turns are all held.
  board.release("b1");
  EXPECT_EQ(board.posted(), 0u);
  board.release("r2");
  ASSERT_EQ(board.posted(), 1u);
  board.pump();
  EXPECT_EQ(board.running(), (Names{"b2", "b3"}));
}

// A turn that frees goes to the waiting peer that holds fewest.
TEST(WorkTurns, TheNextFreeTurnGoesToThePeerHoldingFewest) {
  Board board(turnsOf(2));
  board.submit("bob", "b1");
  board.submit("bob", "b2");
  board.submit("bob", "b3");
  board.submit("alice", "a1");
  board.submit("alice", "a2");
  EXPECT_EQ(board.running(), (Names{"b1", "b2", "a1"}));
  board.release("b1");
  EXPECT_EQ(board.posted(), 0u);
  board.release("a1");
  ASSERT_EQ(board.posted(), 1u);
  board.pump();
  EXPECT_EQ(board.running(), (Names{"b2", "a2"}));
  board.release("a2");
  board.pump();
  EXPECT_EQ(board.running(), (Names{"b2", "b3"}));
}

// A peer whose answers have more bytes waiting than its share starts nothing, with turns
// free, until its client takes enough of them; the others go on.
TEST(WorkTurns, APeerOverItsShareOfBytesStartsNothingUntilItsClientTakesThem) {
  struct Row {
    const char* name;
    std::map<std::string, std::int64_t> bytes;
    bool bobStarts;
  };
  // A limit of 120: half of it for the only peer with bytes waiting, a third each for three.
  const std::vector<Row> rows = {
      {"nothing waiting", {}, true},
      {"alone, below half", {{"bob", 59}}, true},
      {"alone, at half", {{"bob", 60}}, false},
      {"with another, below half", {{"bob", 59}, {"alice", 100}}, true},
      {"with two others, past a third", {{"bob", 40}, {"alice", 1}, {"root", 1}}, false},
      {"with two others, below a third", {{"bob", 39}, {"alice", 1}, {"root", 1}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Board board(turnsOf(4, 120));
    for (const auto& [peer, bytes] : row.bytes)
      board.turns().addWaitingBytes(peer, bytes);
    board.submit("bob", "b1");
    EXPECT_EQ(board.ran("b1"), row.bobStarts);
    // Another peer with nothing waiting starts whatever bob has.
    board.submit("carol", "c1");
    EXPECT_TRUE(board.ran("c1"));
    if (row.bobStarts)
      continue;
    // Bob's client takes what waits: his handler is handed back to start.
    board.turns().addWaitingBytes("bob", -row.bytes.at("bob"));
    ASSERT_EQ(board.posted(), 1u);
    board.pump();
    EXPECT_TRUE(board.ran("b1"));
  }
}

// A kept handler whose connection has gone is dropped when its turn comes; a close drops the
// handlers kept, and every later one.
TEST(WorkTurns, HandlersOfConnectionsGoneAndAfterACloseAreDropped) {
  Board board(turnsOf(1));
  board.submit("bob", "b1");
  board.submit("bob", "b2", false, true);
  board.submit("bob", "b3");
  board.release("b1");
  // Both are handed back one after the other: b2, dropped on its connection's thread, then b3.
  board.pump();
  EXPECT_FALSE(board.ran("b2"));
  EXPECT_FALSE(board.ran("b3"));
  board.pump();
  EXPECT_EQ(board.running(), (Names{"b3"}));
  board.submit("bob", "b4");
  EXPECT_EQ(board.turns().counts().waiting, 1u);
  board.turns().close();
  EXPECT_EQ(board.turns().counts().waiting, 0u);
  board.submit("alice", "a1");
  board.release("b3");
  EXPECT_EQ(board.posted(), 0u);
  EXPECT_FALSE(board.ran("b4"));
  EXPECT_FALSE(board.ran("a1"));
}

// A handler waiting in a wait scope lends its turn; back from its wait with no turn free, it
// goes on without one, and its end gives back nothing it does not hold.
TEST(WorkTurns, AWaitingHandlerLendsItsTurn) {
  Board board(turnsOf(1, 0, true));
  board.submit("bob", "b1", true);
  board.waitInside("b1");
  EXPECT_EQ(board.turns().counts().atWork, 0u);
  board.submit("bob", "b2");
  EXPECT_TRUE(board.ran("b2"));
  board.endWait("b1");
  EXPECT_EQ(board.turns().counts().atWork, 1u);
  board.release("b1");
  EXPECT_EQ(board.turns().counts().atWork, 1u);
  board.submit("bob", "b3");
  EXPECT_FALSE(board.ran("b3"));
  board.release("b2");
  board.pump();
  EXPECT_TRUE(board.ran("b3"));
  board.release("b3");
  EXPECT_EQ(board.turns().counts().atWork, 0u);
}

}  // namespace
}  // namespace http_server_test
