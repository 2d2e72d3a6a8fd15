// Turns at work for a pool of service threads: at most as many of them run handlers at once
// as there are turns, so that on a small machine a request is not taken off its core in the
// middle by another service thread, the way more threads than cores take turns in ticks of
// the kernel. A thread that waits inside a core::WaitScope (on the database, on another
// process's lock) lends its turn meanwhile, so waits do not hold up the other requests.
//
// A thread coming back from a wait takes a turn again only if one is free; otherwise it
// finishes what it is doing without one and waits for a turn before its next piece of work.
// Nothing then ever waits on a thread that is itself waiting for a turn.

#ifndef HTTP_SERVER_WORK_TURNS_HPP
#define HTTP_SERVER_WORK_TURNS_HPP

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <shared_core/WaitScope.hpp>

namespace core::http {

class WorkTurns {
 public:
  explicit WorkTurns(std::size_t turns) : count_(turns) {}

  // Waits for a free turn; false once closed.
  bool take() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return closed_ || count_ > 0; });
    if (closed_)
      return false;
    --count_;
    return true;
  }
  bool tryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || count_ == 0)
      return false;
    --count_;
    return true;
  }
  void giveBack() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    free_.notify_one();
  }
  // Every take() now and later returns false.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    free_.notify_all();
  }

  // One service thread's hold on its turns, observing its waits; on the thread itself.
  class Holder final : public IWaitObserver {
   public:
    explicit Holder(WorkTurns& turns) : turns_(turns) { observeWaits(this); }
    ~Holder() override {
      observeWaits(nullptr);
      if (holding_)
        turns_.giveBack();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Before each piece of work: holds a turn; false once the turns are closed.
    bool hold() {
      if (!holding_)
        holding_ = turns_.take();
      return holding_;
    }

    void waitBegins() override {
      if (holding_) {
        holding_ = false;
        turns_.giveBack();
      }
    }
    void waitEnds() override { holding_ = turns_.tryTake(); }

   private:
    WorkTurns& turns_;
    bool holding_ = false;
  };

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::size_t count_;
  bool closed_ = false;
};

}  // namespace core::http

#endif  // HTTP_SERVER_WORK_TURNS_HPP
