// Running the same work on several threads that start at one moment.

#ifndef SCIM_TESTS_CONCURRENCY_TEST_SUPPORT_HPP
#define SCIM_TESTS_CONCURRENCY_TEST_SUPPORT_HPP

#include <atomic>
#include <thread>
#include <vector>

namespace scim::testing {

inline constexpr int kThreads = 8;

// All threads start together, so that first uses and reads really overlap. `work` gets the
// thread's number, from 0.
template <typename Work>
void runTogether(Work work) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&go, &work, i] {
      while (!go.load())
        std::this_thread::yield();
      work(i);
    });
  }
  go = true;
  for (auto& thread : threads)
    thread.join();
}

}  // namespace scim::testing

#endif  // SCIM_TESTS_CONCURRENCY_TEST_SUPPORT_HPP
