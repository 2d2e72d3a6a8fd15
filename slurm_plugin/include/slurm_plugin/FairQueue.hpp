// Work that the jobs of many users cause, shared out among the users: tasks wait in a queue of
// their user's and start in turn across the users that have tasks waiting, at most `limit` at
// a time and at most half of them (at least one) a user's, so that one user's thousand tasks,
// however long each takes, leave a place for another user's task. Each task has a key (a job
// id); a task whose key is already waiting or running is not queued again. Tasks start on the
// I/O context, never on the thread that adds them: adding costs the caller (a listing's
// handler) nothing but the queueing.

#ifndef SLURM_PLUGIN_FAIR_QUEUE_HPP
#define SLURM_PLUGIN_FAIR_QUEUE_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls::slurm {

class FairQueue : public std::enable_shared_from_this<FairQueue> {
 public:
  // Ends the task it is given to: called once, from any thread, when the task's work is over.
  using Finished = std::function<void()>;
  using Task = std::function<void(const Finished& finished)>;

  FairQueue(boost::asio::io_context& ioContext, std::size_t limit);

  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues `task` as `user`'s under `key`; false, and the task dropped, when a task of that key
  // is waiting or running.
  bool add(const std::string& user, const std::string& key, Task task);
  // Whether a task of `key` is waiting or running.
  bool holds(const std::string& key) const;

  struct Counts {
    std::size_t waiting = 0;
    std::size_t running = 0;
    // The most that have run at once.
    std::size_t mostRunning = 0;
    std::uint64_t started = 0;
  };
  Counts counts() const;

 private:
  struct Waiting {
    std::string user;
    std::string key;
    Task task;
  };
  // Takes as many waiting tasks as may start, in turn by user, and posts their starts.
  void startWaiting();
  void finish(const std::string& user, const std::string& key);

  boost::asio::io_context& ioContext_;
  const std::size_t limit_;
  const std::size_t perUser_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Waiting>> waiting_;
  // The users with tasks waiting, the next to start first.
  std::deque<std::string> turns_;
  std::set<std::string> keys_;
  std::map<std::string, std::size_t> runningBy_;
  std::size_t running_ = 0;
  std::size_t mostRunning_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_FAIR_QUEUE_HPP
