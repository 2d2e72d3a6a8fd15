// A set of values that several threads share. Every operation takes the set's one mutex for
// its whole run; a failure to take it, or an exception inside, is logged and never reaches
// the caller: `contains` then answers false and the changing operations do nothing.

#ifndef CORE_THREADSAFE_SET_HPP
#define CORE_THREADSAFE_SET_HPP

#include <set>
#include <utility>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

namespace core::thread {

template <typename T>
class ThreadsafeSet {
 public:
  ThreadsafeSet() = default;
  ThreadsafeSet(const ThreadsafeSet&) = delete;
  ThreadsafeSet& operator=(const ThreadsafeSet&) = delete;

  bool contains(const T& value) const {
    bool found = false;
    guarded([&]() { found = values_.count(value) != 0; });
    return found;
  }

  void insert(const T& value) {
    guarded([&]() { values_.insert(value); });
  }

  // Keeps only the values that `keep` also holds.
  void retainOnly(const std::set<T>& keep) {
    guarded([&]() {
      for (auto it = values_.begin(); it != values_.end();) {
        if (keep.count(*it) == 0)
          it = values_.erase(it);
        else
          ++it;
      }
    });
  }

  std::size_t size() const {
    std::size_t count = 0;
    guarded([&]() { count = values_.size(); });
    return count;
  }

 private:
  template <typename Operation>
  void guarded(Operation&& operation) const {
    try {
      boost::lock_guard<boost::mutex> lock(mutex_);
      std::forward<Operation>(operation)();
    } catch (const boost::thread_exception& e) {
      log::logError(Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
    } catch (...) {
      log::logCurrentException(ERROR_LOCATION);
    }
  }

  mutable boost::mutex mutex_;
  std::set<T> values_;
};

}  // namespace core::thread

#endif  // CORE_THREADSAFE_SET_HPP
