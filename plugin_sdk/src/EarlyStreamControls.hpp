// The cancels and pauses of streams that came before the stream was registered. The
// communicator hands every request to its threads as a task of its own, so the launcher's
// cancel (or pause) of a stream may be handled before the request that opens it: kept here,
// it takes effect when that request comes. Entries that no request takes (the stream had
// already ended, as after every stream the plugin completes) are forgotten after a while, and
// there are never more than a few thousand.
//
// The caller takes the registry lock of its streams around both the note and the take, so
// that a control either finds its stream registered or is noted before the stream looks.

#ifndef PLUGIN_SDK_EARLY_STREAM_CONTROLS_HPP
#define PLUGIN_SDK_EARLY_STREAM_CONTROLS_HPP

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace job_launcher::impls {

class EarlyStreamControls {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::chrono::seconds kKeptFor{120};

  struct Controls {
    bool cancelled = false;
    // The latest pause (paused, its number), when one came.
    std::optional<std::pair<bool, int>> pause;
  };

  void noteCancel(std::uint64_t requestId) {
    note(requestId, [](Controls& controls) { controls.cancelled = true; });
  }
  void notePause(std::uint64_t requestId, bool paused, int seqId) {
    note(requestId, [&](Controls& controls) {
      if (!controls.pause || controls.pause->second < seqId)
        controls.pause = std::make_pair(paused, seqId);
    });
  }
  // What came early for the request, which is forgotten here.
  Controls take(std::uint64_t requestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(requestId);
    if (it == entries_.end())
      return Controls();
    Controls controls = it->second;
    entries_.erase(it);
    return controls;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  template <typename Change>
  void note(std::uint64_t requestId, const Change& change) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // The oldest go first: by age, then by number.
    while (!order_.empty() &&
           (now - order_.front().first > kKeptFor || order_.size() >= kMaxEntries)) {
      entries_.erase(order_.front().second);
      order_.pop_front();
    }
    auto [it, inserted] = entries_.try_emplace(requestId);
    if (inserted)
      order_.emplace_back(now, requestId);
    change(it->second);
  }

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Controls> entries_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> order_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_EARLY_STREAM_CONTROLS_HPP
