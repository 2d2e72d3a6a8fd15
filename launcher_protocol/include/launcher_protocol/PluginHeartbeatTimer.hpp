// Keeps one end of a launcher-plugin pipe alive and watches the other end. The owner reports
// every message it wrote and read; the timer posts the owner's send callback to the I/O
// context after a whole interval without a write, and its failure callback once the number
// of intervals without a read reaches the miss limit. Deadlines are measured on the
// monotonic clock, so a change of the system time neither delays nor hastens them.

#ifndef LAUNCHER_PROTOCOL_PLUGIN_HEARTBEAT_TIMER_HPP
#define LAUNCHER_PROTOCOL_PLUGIN_HEARTBEAT_TIMER_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace job_launcher::plugins {

class PluginHeartbeatTimer : public std::enable_shared_from_this<PluginHeartbeatTimer> {
 public:
  using Callback = std::function<void()>;

  // An interval of zero switches every operation off but stop. Both callbacks run as tasks
  // on `ioContext`, never inside the timer's own calls; either may be empty. Without a miss
  // limit, reads are not watched.
  PluginHeartbeatTimer(boost::asio::io_context& ioContext, std::chrono::microseconds interval,
                       const Callback& sendHeartbeatFunc,
                       std::optional<int> maxMissedHeartbeats = std::nullopt,
                       const Callback& onFailureFunc = Callback());
  // The interval in whole seconds.
  PluginHeartbeatTimer(boost::asio::io_context& ioContext, std::uint32_t intervalSeconds,
                       const Callback& sendHeartbeatFunc,
                       std::optional<int> maxMissedHeartbeats = std::nullopt,
                       const Callback& onFailureFunc = Callback());
  ~PluginHeartbeatTimer();

  PluginHeartbeatTimer(const PluginHeartbeatTimer&) = delete;
  PluginHeartbeatTimer& operator=(const PluginHeartbeatTimer&) = delete;

  // Arms the timers one interval from now. The object must be owned by a shared pointer.
  void start();
  // For good: cancels pending waits, and nothing is posted afterwards.
  void stop();

  // A message was written: the next heartbeat is due one interval from now.
  void onMessageSent();
  // A message was read: the miss count restarts and the next miss is one interval from now.
  void onMessageReceived();

  std::chrono::microseconds getInterval() const { return interval_; }

 private:
  struct Impl;

  void onSendTimer(const boost::system::error_code& error);
  void onReceiveTimer(const boost::system::error_code& error);
  void armSendTimer();
  void armReceiveTimer();

  const std::chrono::microseconds interval_;
  std::unique_ptr<Impl> pImpl_;
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_PLUGIN_HEARTBEAT_TIMER_HPP
