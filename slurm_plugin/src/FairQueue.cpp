#include <slurm_plugin/FairQueue.hpp>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace job_launcher::impls::slurm {

FairQueue::FairQueue(boost::asio::io_context& ioContext, std::size_t limit)
    : ioContext_(ioContext),
      limit_(limit == 0 ? 1 : limit),
      perUser_(std::max<std::size_t>(1, limit_ / 2)) {}

bool FairQueue::add(const std::string& user, const std::string& key, Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!keys_.insert(key).second)
      return false;
    std::deque<Waiting>& queue = waiting_[user];
    if (queue.empty())
      turns_.push_back(user);
    queue.push_back(Waiting{user, key, std::move(task)});
  }
  startWaiting();
  return true;
}

bool FairQueue::holds(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.count(key) != 0;
}

FairQueue::Counts FairQueue::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts counts;
  counts.waiting = keys_.size() - running_;
  counts.running = running_;
  counts.mostRunning = mostRunning_;
  counts.started = started_;
  return counts;
}

void FairQueue::startWaiting() {
  std::vector<Waiting> starting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (running_ < limit_) {
      // The first user in turn who has not all of a user's places.
      const auto next = std::find_if(turns_.begin(), turns_.end(), [this](const std::string& user) {
        const auto running = runningBy_.find(user);
        return running == runningBy_.end() || running->second < perUser_;
      });
      if (next == turns_.end())
        break;
      const std::string user = *next;
      turns_.erase(next);
      std::deque<Waiting>& queue = waiting_[user];
      starting.push_back(std::move(queue.front()));
      queue.pop_front();
      if (queue.empty())
        waiting_.erase(user);
      else
        turns_.push_back(user);
      ++runningBy_[user];
      ++running_;
      ++started_;
    }
    if (running_ > mostRunning_)
      mostRunning_ = running_;
  }
  const std::shared_ptr<FairQueue> self = shared_from_this();
  for (Waiting& next : starting) {
    boost::asio::post(ioContext_, [self, next = std::move(next)]() {
      // Once only, whatever the task does with it.
      const auto done = std::make_shared<std::atomic<bool>>(false);
      const std::string user = next.user;
      const std::string key = next.key;
      next.task([self, done, user, key]() {
        if (!done->exchange(true))
          self->finish(user, key);
      });
    });
  }
}

void FairQueue::finish(const std::string& user, const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.erase(key);
    --running_;
    const auto running = runningBy_.find(user);
    if (running != runningBy_.end() && --running->second == 0)
      runningBy_.erase(running);
  }
  startWaiting();
}

}  // namespace job_launcher::impls::slurm
