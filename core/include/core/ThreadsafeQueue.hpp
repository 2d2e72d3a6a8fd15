// A first-in, first-out queue that several threads share. Waiting for an item is an
// interruption point of the waiting thread, so a thread blocked on a queue can be stopped.

#ifndef CORE_THREADSAFE_QUEUE_HPP
#define CORE_THREADSAFE_QUEUE_HPP

#include <deque>
#include <exception>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread_time.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

namespace core::thread {

template <typename T>
class ThreadsafeQueue {
 public:
  // A queue with its own mutex and condition variable.
  ThreadsafeQueue()
      : pMutex_(new boost::mutex()),
        pWaitCondition_(new boost::condition_variable_any()),
        freeSyncObjects_(true) {}

  // A queue on the given synchronisation objects; with `freeSyncObjects` the queue destroys
  // them when it goes.
  ThreadsafeQueue(boost::mutex* pMutex, boost::condition_variable_any* pWaitCondition,
                  bool freeSyncObjects)
      : pMutex_(pMutex), pWaitCondition_(pWaitCondition), freeSyncObjects_(freeSyncObjects) {}

  virtual ~ThreadsafeQueue() {
    if (freeSyncObjects_) {
      delete pMutex_;
      delete pWaitCondition_;
    }
  }

  ThreadsafeQueue(const ThreadsafeQueue&) = delete;
  ThreadsafeQueue& operator=(const ThreadsafeQueue&) = delete;

  // Appends a copy of `item`, then wakes every waiting thread (after the lock is released,
  // so the woken threads do not run straight into it).
  void enque(const T& item) {
    try {
      boost::lock_guard<boost::mutex> lock(*pMutex_);
      queue_.push_back(item);
    } catch (const boost::thread_exception& e) {
      log::logError(Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
    } catch (...) {
      log::logCurrentException(ERROR_LOCATION);
    }
    pWaitCondition_->notify_all();
  }

  // Takes the first item into `pVal`; false at once when there is none.
  bool deque(T* pVal) {
    try {
      boost::lock_guard<boost::mutex> lock(*pMutex_);
      return takeFront(pVal);
    } catch (const boost::thread_exception& e) {
      log::logError(Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
      return false;
    }
  }

  // Like deque(pVal), but waits up to `waitDuration` for an item. The deadline is fixed once,
  // so wake-ups without an item do not stretch the wait.
  bool deque(T* pVal, const boost::posix_time::time_duration& waitDuration) {
    const boost::system_time deadline = boost::get_system_time() + waitDuration;
    try {
      boost::unique_lock<boost::mutex> lock(*pMutex_);
      while (queue_.empty()) {
        if (!pWaitCondition_->timed_wait(lock, deadline))
          break;
      }
      return takeFront(pVal);
    } catch (const boost::thread_exception& e) {
      log::logError(Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
      return false;
    }
  }

  bool isEmpty() {
    try {
      boost::lock_guard<boost::mutex> lock(*pMutex_);
      return queue_.empty();
    } catch (const boost::thread_exception& e) {
      log::logError(Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
      return true;
    }
  }

  // Waits for the next wake-up of the queue's waiters (any enque), or, with a duration, at
  // most that long. False when the time ran out.
  bool wait(const boost::posix_time::time_duration& waitDuration =
                boost::posix_time::time_duration(boost::posix_time::not_a_date_time)) {
    try {
      boost::unique_lock<boost::mutex> lock(*pMutex_);
      if (waitDuration.is_special()) {
        pWaitCondition_->wait(lock);
        return true;
      }
      return pWaitCondition_->timed_wait(lock, boost::get_system_time() + waitDuration);
    } catch (const boost::thread_exception& e) {
      log::logError(Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
      return false;
    }
  }

 private:
  bool takeFront(T* pVal) {
    if (queue_.empty())
      return false;
    *pVal = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

  boost::mutex* pMutex_;
  boost::condition_variable_any* pWaitCondition_;
  bool freeSyncObjects_;
  std::deque<T> queue_;
};

}  // namespace core::thread

#endif  // CORE_THREADSAFE_QUEUE_HPP
