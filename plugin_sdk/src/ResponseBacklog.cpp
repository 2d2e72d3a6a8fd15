/*
 * Counts queued bytes and closes once they reach the high mark, then stays closed until they have
 * dropped to the low mark. Callbacks parked in between are returned by the remove call that
 * reopens it, and its caller has to run them.
 */
#include <plugin_sdk/ResponseBacklog.hpp>

#include <utility>

namespace job_launcher::impls {

ResponseBacklog::ResponseBacklog(std::size_t high, std::size_t low) : high_(high), low_(low) {}

void ResponseBacklog::add(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_ += bytes;
  if (queued_ >= high_)
    open_ = false;
}

std::vector<std::function<void()>> ResponseBacklog::remove(std::size_t bytes) {
  std::vector<std::function<void()>> resumed;
  std::lock_guard<std::mutex> lock(mutex_);
  queued_ = bytes < queued_ ? queued_ - bytes : 0;
  if (!open_ && queued_ <= low_) {
    open_ = true;
    resumed.swap(waiting_);
  }
  return resumed;
}

bool ResponseBacklog::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void ResponseBacklog::whenOpen(std::function<void()> resume) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
      waiting_.push_back(std::move(resume));
      return;
    }
  }
  // Called after the lock is released, so that `resume` may use this object again without
  // deadlocking on its mutex.
  resume();
}

}  // namespace job_launcher::impls
