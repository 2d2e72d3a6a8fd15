// What one caller's open streams may hold in the launcher together: how many are open at once,
// and how many bytes wait in them for the caller to read. A stream takes a share when it is
// accepted and gives it back when its connection closes; a caller that holds the most streams
// already gets none. The bytes a stream may have waiting before its producer is asked to pause
// shrink as its caller opens more, so that all of a caller's streams together wait on about the
// pause budget; a caller whose streams have more than the waiting limit together (producers
// that cannot pause) loses the stream that adds to them. Other callers' shares are their own.
//
// Any thread may use every operation.

#ifndef LAUNCHER_STREAM_SHARES_HPP
#define LAUNCHER_STREAM_SHARES_HPP

#include <cstddef>
#include <memory>
#include <string>

namespace server_core::http {

struct StreamShareLimits {
  // Open streams of one caller at once.
  int maxStreams = 64;
  // What one caller's streams together have waiting before they are asked to pause.
  std::size_t pauseBudget = 32 * 1024 * 1024;
  // What one caller's streams together may have waiting at all.
  std::size_t waitingLimit = 64 * 1024 * 1024;
};

// One open stream's part of its caller's share; given back when it is destroyed.
class StreamShare {
 public:
  static constexpr std::size_t kMinPauseAtBytes = 64 * 1024;

  struct Registry;
  struct Caller;
  StreamShare(std::shared_ptr<Registry> registry, std::shared_ptr<Caller> caller);
  ~StreamShare();
  StreamShare(const StreamShare&) = delete;
  StreamShare& operator=(const StreamShare&) = delete;

  // The bytes of this stream that wait now.
  void setWaiting(std::size_t bytes);
  // When this stream's producer is asked to pause: the caller's pause budget shared among its
  // open streams, at least kMinPauseAtBytes and at most `most`.
  std::size_t pauseAtBytes(std::size_t most) const;
  // Whether the caller's streams together would have more than the waiting limit with `more`
  // bytes waiting in this one.
  bool callerOverLimit(std::size_t more) const;
  std::size_t waitingLimit() const;

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Caller> caller_;
  std::size_t waiting_ = 0;
};

class StreamShares {
 public:
  StreamShares() : StreamShares(StreamShareLimits()) {}
  explicit StreamShares(const StreamShareLimits& limits);
  ~StreamShares();
  StreamShares(const StreamShares&) = delete;
  StreamShares& operator=(const StreamShares&) = delete;

  // A share for one more stream of `caller`; empty when the caller holds the most already.
  std::shared_ptr<StreamShare> open(const std::string& caller);
  int openStreams(const std::string& caller) const;
  std::size_t waitingBytes(const std::string& caller) const;
  const StreamShareLimits& limits() const;

 private:
  std::shared_ptr<StreamShare::Registry> registry_;
};

// The launcher's shares, for every stream endpoint.
StreamShares& streamShares();

}  // namespace server_core::http

#endif  // LAUNCHER_STREAM_SHARES_HPP
