// Waits until a number of answers, given by the handlers of asynchronous calls, have come.

#ifndef VX_BENCHMARKS_LATCH_HPP
#define VX_BENCHMARKS_LATCH_HPP

#include <condition_variable>
#include <mutex>

namespace vx_bench {

class Latch {
 public:
  explicit Latch(int count = 1) : remaining_(count) {}
  void done() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (remaining_ > 0 && --remaining_ == 0)
      condition_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return remaining_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  int remaining_;
};

}  // namespace vx_bench

#endif  // VX_BENCHMARKS_LATCH_HPP
