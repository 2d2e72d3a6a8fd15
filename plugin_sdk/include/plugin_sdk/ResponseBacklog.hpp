// What a plugin has queued for the launcher and not yet written. The relays of output streams
// wait while it is high: a job writes faster than a busy launcher reads, and what the relay
// took from the job's files would otherwise pile up in the plugin, however much the job
// writes. The backlog closes once `high` bytes wait and opens again once no more than `low`
// do, so that relays neither stop for every response nor hold the pipe idle.
//
// Thread-safe. The communicator adds what it queues and removes what it has written.

#ifndef PLUGIN_SDK_RESPONSE_BACKLOG_HPP
#define PLUGIN_SDK_RESPONSE_BACKLOG_HPP

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace job_launcher::impls {

class ResponseBacklog {
 public:
  static constexpr std::size_t kDefaultHigh = 2 * 1024 * 1024;
  static constexpr std::size_t kDefaultLow = 512 * 1024;

  explicit ResponseBacklog(std::size_t high = kDefaultHigh, std::size_t low = kDefaultLow);

  void add(std::size_t bytes);
  // Returns what waited for the backlog to open when this removal opened it: the caller runs
  // each once, holding no lock of its own (the communicator posts them).
  std::vector<std::function<void()>> remove(std::size_t bytes);

  // Whether relays may go on.
  bool isOpen() const;
  // Runs `resume` once the backlog is open: at once, on this thread, when it is already; so
  // the caller holds no lock that `resume` takes.
  void whenOpen(std::function<void()> resume);

 private:
  const std::size_t high_;
  const std::size_t low_;
  mutable std::mutex mutex_;
  std::size_t queued_ = 0;
  bool open_ = true;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_RESPONSE_BACKLOG_HPP
