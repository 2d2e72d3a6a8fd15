// The queue that shares out fetches and metadata reads among the users whose jobs cause them:
// the turns across users, a user's share of the places, keys queued once, and starts that never
// run on the thread that adds them. Tasks here are held until the test finishes them.

#include <slurm_plugin/FairQueue.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::slurm {
namespace {

using namespace std::chrono_literals;

// The tasks a queue started, in order, each held until finished.
class HeldTasks {
 public:
  FairQueue::Task task(const std::string& name) {
    return [this, name](const FairQueue::Finished& finished) {
      std::lock_guard<std::mutex> lock(mutex_);
      started_.push_back(name);
      threads_.push_back(std::this_thread::get_id());
      finishers_[name] = finished;
    };
  }
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Waits until `count` tasks have started; false when they did not.
  bool waitForStarts(std::size_t count) {
    return testing_support::waitUntil([&] { return started().size() >= count; }, 30s);
  }
  void finish(const std::string& name) {
    FairQueue::Finished finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished = finishers_.at(name);
    }
    finished();
  }
  // Finishes every task started so far (again, for those finished before).
  void finishStarted() {
    for (const std::string& name : started())
      finish(name);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> started_;
  std::vector<std::thread::id> threads_;
  std::map<std::string, FairQueue::Finished> finishers_;
};

// One I/O thread: the tasks start in the order the queue posts them.
class FairQueueTest : public ::testing::Test {
 protected:
  test_support::IoThreads io_{1};
  HeldTasks tasks_;
};

// vx-bob's ten tasks take half of the four places; vx-alice's task and vx-carol's, added after
// all of his, start at once in the other half, and each place freed goes to the next user in
// turn who has less than half.
TEST_F(FairQueueTest, AUsersTasksTakeHalfThePlacesAndOthersGoInTurn) {
  const auto queue = std::make_shared<FairQueue>(io_.context(), 4);
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(
        queue->add("vx-bob", "b" + std::to_string(i), tasks_.task("b" + std::to_string(i))));
  ASSERT_TRUE(tasks_.waitForStarts(2));
  ASSERT_TRUE(queue->add("vx-alice", "a1", tasks_.task("a1")));
  ASSERT_TRUE(queue->add("vx-carol", "c1", tasks_.task("c1")));
  ASSERT_TRUE(queue->add("vx-carol", "c2", tasks_.task("c2")));
  ASSERT_TRUE(tasks_.waitForStarts(4));
  EXPECT_EQ(tasks_.started(), (std::vector<std::string>{"b1", "b2", "a1", "c1"}));
  EXPECT_EQ(queue->counts().running, 4u);
  EXPECT_EQ(queue->counts().waiting, 9u);

  tasks_.finish("b1");
  ASSERT_TRUE(tasks_.waitForStarts(5));
  tasks_.finish("c1");
  ASSERT_TRUE(tasks_.waitForStarts(6));
  EXPECT_EQ(tasks_.started(), (std::vector<std::string>{"b1", "b2", "a1", "c1", "b3", "c2"}));

  // vx-bob's rest, two at a time.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        EXPECT_LE(queue->counts().running, 4u);
        tasks_.finishStarted();
        return queue->counts().started == 13 && queue->counts().running == 0;
      },
      30s));
  EXPECT_EQ(queue->counts().waiting, 0u);
  EXPECT_EQ(queue->counts().mostRunning, 4u);
}

// A key is queued once while its task waits or runs, and may be queued again once it has
// finished; a task finished twice frees one place.
TEST_F(FairQueueTest, AKeyIsQueuedOnceAtATime) {
  const auto queue = std::make_shared<FairQueue>(io_.context(), 2);
  ASSERT_TRUE(queue->add("vx-bob", "7", tasks_.task("first")));
  EXPECT_FALSE(queue->add("vx-bob", "7", tasks_.task("again, waiting or running")));
  EXPECT_FALSE(queue->add("vx-alice", "7", tasks_.task("another user's, same key")));
  ASSERT_TRUE(tasks_.waitForStarts(1));
  EXPECT_TRUE(queue->holds("7"));
  tasks_.finish("first");
  tasks_.finish("first");
  ASSERT_TRUE(testing_support::waitUntil([&] { return !queue->holds("7"); }, 30s));
  EXPECT_EQ(queue->counts().running, 0u);
  ASSERT_TRUE(queue->add("vx-bob", "7", tasks_.task("later")));
  ASSERT_TRUE(tasks_.waitForStarts(2));
  EXPECT_EQ(tasks_.started(), (std::vector<std::string>{"first", "later"}));
}

// Adding only queues: every task starts on a thread of the I/O context.
TEST_F(FairQueueTest, TasksNeverStartOnTheThreadThatAddsThem) {
  const auto queue = std::make_shared<FairQueue>(io_.context(), 8);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(queue->add("vx-alice", std::to_string(i), tasks_.task(std::to_string(i))));
  ASSERT_TRUE(tasks_.waitForStarts(4));
  for (const std::thread::id& thread : tasks_.threads())
    EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace job_launcher::impls::slurm
