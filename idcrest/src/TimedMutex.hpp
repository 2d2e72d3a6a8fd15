// A mutex that can be waited for until a time, made of a mutex and a condition variable (the
// standard timed mutex takes its lock in a call that ThreadSanitizer cannot follow). Meets the
// requirements of a timed lockable, so std::unique_lock and std::condition_variable_any work
// with it.

#ifndef IDCREST_TIMED_MUTEX_HPP
#define IDCREST_TIMED_MUTEX_HPP

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace idcrest {

class TimedMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_)
      return false;
    held_ = true;
    return true;
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& until) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!free_.wait_until(guard, until, [this] { return !held_; }))
      return false;
    held_ = true;
    return true;
  }
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& length) {
    return try_lock_until(std::chrono::steady_clock::now() + length);
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace idcrest

#endif  // IDCREST_TIMED_MUTEX_HPP
