// The shared-out queue of fetches and metadata reads, added to from many threads while its
// tasks finish on the I/O threads and on threads of their own (run under ThreadSanitizer too).

#include <slurm_plugin/FairQueue.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::slurm {
namespace {

TEST(FairQueueConcurrency, AddsFromManyThreadsWhileTasksFinishEverywhere) {
  constexpr std::size_t kLimit = 6;
  constexpr int kUsers = 3;
  constexpr int kAdders = 6;
  constexpr int kPerAdder = 300;
  test_support::IoThreads io(3);
  const auto queue = std::make_shared<FairQueue>(io.context(), kLimit);
  std::array<std::atomic<int>, kUsers> runningBy{};
  std::array<std::atomic<int>, kUsers> mostBy{};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  const auto raise = [](std::atomic<int>& highest, int value) {
    for (int seen = highest.load(); value > seen && !highest.compare_exchange_weak(seen, value);) {
    }
  };

  std::vector<std::thread> adders;
  for (int adder = 0; adder < kAdders; ++adder) {
    adders.emplace_back([&, adder] {
      for (int i = 0; i < kPerAdder; ++i) {
        const int user = (adder + i) % kUsers;
        const std::string key = std::to_string(adder) + "-" + std::to_string(i);
        queue->add("u" + std::to_string(user), key, [&, user, i](const FairQueue::Finished& end) {
          raise(most, ++running);
          raise(mostBy[user], ++runningBy[user]);
          const auto finish = [&, user, end] {
            --runningBy[user];
            --running;
            ++done;
            end();
          };
          // Some finish at once, some on a thread of their own, some after a read elsewhere.
          if (i % 3 == 0)
            finish();
          else if (i % 3 == 1)
            std::thread(finish).detach();
          else
            std::thread([finish] {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              finish();
            }).detach();
        });
      }
    });
  }
  for (std::thread& adder : adders)
    adder.join();
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return done.load() >= kAdders * kPerAdder && queue->counts().running == 0; },
      std::chrono::seconds(120)));
  const FairQueue::Counts counts = queue->counts();
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_LE(counts.mostRunning, kLimit);
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  for (const std::atomic<int>& highest : mostBy)
    EXPECT_LE(highest.load(), static_cast<int>(kLimit / 2));
}

}  // namespace
}  // namespace job_launcher::impls::slurm
