/*
 * Counts the open streams and waiting bytes of each caller name, and derives from them a stream's
 * pause threshold and whether a caller is over its limit. StreamShares::open admits a stream by
 * handing out a StreamShare, whose destructor gives its count and bytes back. Both hold the
 * registry through a shared_ptr, so a StreamShare may outlive the StreamShares that made it.
 */
#include <launcher/StreamShares.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace server_core::http {

struct StreamShare::Caller {
  std::string name;
  // Changed under the registry's mutex; read without it.
  std::atomic<int> open{0};
  std::atomic<std::size_t> waiting{0};
};

struct StreamShare::Registry {
  explicit Registry(const StreamShareLimits& limits) : limits(limits) {}
  const StreamShareLimits limits;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Caller>> callers;
};

StreamShare::StreamShare(std::shared_ptr<Registry> registry, std::shared_ptr<Caller> caller)
    : registry_(std::move(registry)), caller_(std::move(caller)) {}

StreamShare::~StreamShare() {
  caller_->waiting -= waiting_;
  std::lock_guard<std::mutex> lock(registry_->mutex);
  // The last stream of a caller takes the caller's entry with it.
  if (--caller_->open == 0) {
    auto it = registry_->callers.find(caller_->name);
    if (it != registry_->callers.end() && it->second == caller_)
      registry_->callers.erase(it);
  }
}

// Takes the stream's new total, not an increment: going from 500 to 200 takes 300 off the caller's
// sum. The two branches keep the unsigned difference from wrapping.
void StreamShare::setWaiting(std::size_t bytes) {
  if (bytes >= waiting_)
    caller_->waiting += bytes - waiting_;
  else
    caller_->waiting -= waiting_ - bytes;
  waiting_ = bytes;
}

std::size_t StreamShare::pauseAtBytes(std::size_t most) const {
  const int open = std::max(1, caller_->open.load());
  const std::size_t share = registry_->limits.pauseBudget / static_cast<std::size_t>(open);
  // With a pauseBudget of 1200 and three open streams the share is 400 before clamping. The inner
  // min keeps the lower bound from exceeding most, which std::clamp requires.
  return std::clamp(share, std::min(kMinPauseAtBytes, most), most);
}

bool StreamShare::callerOverLimit(std::size_t more) const {
  // This stream's own bytes are left out: with a limit of 100 and 90 waiting, 30 of them its own,
  // 40 more passes and 41 does not.
  const std::size_t others = caller_->waiting.load() - waiting_;
  return others + more > registry_->limits.waitingLimit;
}

std::size_t StreamShare::waitingLimit() const {
  return registry_->limits.waitingLimit;
}

StreamShares::StreamShares(const StreamShareLimits& limits)
    : registry_(std::make_shared<StreamShare::Registry>(limits)) {}

StreamShares::~StreamShares() = default;

std::shared_ptr<StreamShare> StreamShares::open(const std::string& caller) {
  std::lock_guard<std::mutex> lock(registry_->mutex);
  std::shared_ptr<StreamShare::Caller>& entry = registry_->callers[caller];
  if (!entry) {
    entry = std::make_shared<StreamShare::Caller>();
    entry->name = caller;
  }
  if (entry->open.load() >= registry_->limits.maxStreams) {
    // With maxStreams at zero or below, even a first stream is refused, and the entry operator[]
    // just created must go again.
    if (entry->open.load() == 0)
      registry_->callers.erase(caller);
    return nullptr;
  }
  ++entry->open;
  return std::make_shared<StreamShare>(registry_, entry);
}

int StreamShares::openStreams(const std::string& caller) const {
  std::lock_guard<std::mutex> lock(registry_->mutex);
  auto it = registry_->callers.find(caller);
  return it == registry_->callers.end() ? 0 : it->second->open.load();
}

std::size_t StreamShares::waitingBytes(const std::string& caller) const {
  std::lock_guard<std::mutex> lock(registry_->mutex);
  auto it = registry_->callers.find(caller);
  return it == registry_->callers.end() ? 0 : it->second->waiting.load();
}

const StreamShareLimits& StreamShares::limits() const {
  return registry_->limits;
}

StreamShares& streamShares() {
  static StreamShares shares;
  return shares;
}

}  // namespace server_core::http
