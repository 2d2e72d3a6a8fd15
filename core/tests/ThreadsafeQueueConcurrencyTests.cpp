/*
 * Exercises a queue shared between threads: item order, timed and untimed waits, interruption, and
 * who owns the mutex and condition. Workers are boost threads, so a blocked call can be
 * interrupted. Their results come back through atomics or are read after a join, so the assertions
 * do not race with them.
 */
#include <core/ThreadsafeQueue.hpp>

#include <atomic>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

namespace core::thread {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

TEST(ThreadsafeQueue, FirstInFirstOutWithoutWaiting) {
  ThreadsafeQueue<int> queue;
  int value = -1;
  EXPECT_TRUE(queue.isEmpty());
  // With no timeout given, an empty queue answers false at once and leaves the output alone, so
  // the -1 survives.
  EXPECT_FALSE(queue.deque(&value));
  EXPECT_EQ(value, -1);

  for (int i = 1; i <= 3; ++i)
    queue.enque(i);
  EXPECT_FALSE(queue.isEmpty());
  std::vector<int> taken;
  while (queue.deque(&value))
    taken.push_back(value);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(queue.isEmpty());
}

TEST(ThreadsafeQueue, TimedDequeGetsAnItemFromAnotherThreadOrGivesUp) {
  ThreadsafeQueue<int> queue;
  int value = 0;
  EXPECT_FALSE(queue.deque(&value, milliseconds(10)));

  boost::thread producer([&queue]() { queue.enque(42); });
  // Generous: the producer only has to start.
  EXPECT_TRUE(queue.deque(&value, seconds(60)));
  EXPECT_EQ(value, 42);
  producer.join();
}

TEST(ThreadsafeQueue, SharedSynchronisationObjectsOutliveTheQueue) {
  auto* pMutex = new boost::mutex();
  auto* pCondition = new boost::condition_variable_any();
  {
    // The inner block destroys the queue first. Had it deleted the pair, the lock below would
    // touch freed memory.
    ThreadsafeQueue<int> queue(pMutex, pCondition, false);
    queue.enque(1);
  }
  // Still usable: the queue did not own them.
  pMutex->lock();
  pMutex->unlock();
  delete pMutex;
  delete pCondition;
}

TEST(ThreadsafeQueue, WaitsAreInterruptionPoints) {
  ThreadsafeQueue<int> queue;
  for (int timed = 0; timed < 2; ++timed) {
    std::atomic<bool> interrupted{false};
    boost::thread waiter([&]() {
      try {
        int value;
        if (timed)
          queue.deque(&value, boost::posix_time::hours(1));
        else
          queue.wait();
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
      }
    });
    // Boost keeps the request pending until the thread reaches an interruption point, so the
    // waiter need not be blocked yet.
    waiter.interrupt();
    waiter.join();
    EXPECT_TRUE(interrupted) << (timed ? "timed deque" : "wait");
  }
}

TEST(ThreadsafeQueue, WaitEndsAtTheNextEnque) {
  ThreadsafeQueue<int> queue;
  std::atomic<bool> woken{false};
  std::atomic<bool> waiting{false};
  boost::thread waiter([&]() {
    waiting = true;
    queue.wait();
    woken = true;
  });
  // Keep queuing until the waiter has seen one: an enque before it waits is not remembered.
  while (!woken) {
    if (waiting)
      queue.enque(1);
    boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
  }
  waiter.join();
  // wait() takes nothing out, so what was queued is still there.
  EXPECT_FALSE(queue.isEmpty());
}

TEST(ThreadsafeQueue, EveryItemReachesExactlyOneConsumer) {
  ThreadsafeQueue<int> queue;
  constexpr int kProducers = 4;
  constexpr int kItemsEach = 2000;
  std::vector<std::vector<int>> received(kProducers);
  std::atomic<int> remaining{kProducers * kItemsEach};

  boost::thread_group threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.create_thread([&queue, p]() {
      for (int i = 0; i < kItemsEach; ++i)
        queue.enque(p * kItemsEach + i);
    });
    threads.create_thread([&queue, &received, &remaining, p]() {
      int value;
      // The 5 ms limit brings a consumer back to this check; an untimed wait could block for good
      // once others took the last items.
      while (remaining > 0) {
        if (queue.deque(&value, milliseconds(5))) {
          received[p].push_back(value);
          --remaining;
        }
      }
    });
  }
  threads.join_all();

  std::set<int> all;
  std::size_t total = 0;
  for (const auto& items : received) {
    total += items.size();
    all.insert(items.begin(), items.end());
  }
  // The producers queue 0 to 7999 without repeats, so 8000 received and 8000 distinct mean nothing
  // was lost or delivered twice.
  EXPECT_EQ(total, static_cast<std::size_t>(kProducers * kItemsEach));
  EXPECT_EQ(all.size(), total);
}

}  // namespace
}  // namespace core::thread
