#include <launcher_protocol/PluginHeartbeatTimer.hpp>

#include <limits>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace job_launcher::plugins {

using Clock = std::chrono::steady_clock;

struct PluginHeartbeatTimer::Impl {
  Impl(boost::asio::io_context& context, const Callback& send, std::optional<int> maxMissed,
       const Callback& failure)
      : ioContext(context),
        sendHeartbeatFunc(send),
        maxMissedHeartbeats(maxMissed),
        onFailureFunc(failure),
        receiveDeadline(Clock::now()),
        sendDeadline(receiveDeadline) {}

  boost::asio::io_context& ioContext;
  const Callback sendHeartbeatFunc;
  const std::optional<int> maxMissedHeartbeats;
  const Callback onFailureFunc;

  int missedHeartbeats = 0;
  Clock::time_point receiveDeadline;
  Clock::time_point sendDeadline;
  std::shared_ptr<boost::asio::steady_timer> sendTimer;
  std::shared_ptr<boost::asio::steady_timer> receiveTimer;
  bool stopped = false;
  std::mutex mutex;
};

PluginHeartbeatTimer::PluginHeartbeatTimer(boost::asio::io_context& ioContext,
                                           std::chrono::microseconds interval,
                                           const Callback& sendHeartbeatFunc,
                                           std::optional<int> maxMissedHeartbeats,
                                           const Callback& onFailureFunc)
    : interval_(interval),
      pImpl_(std::make_unique<Impl>(ioContext, sendHeartbeatFunc, maxMissedHeartbeats,
                                    onFailureFunc)) {}

PluginHeartbeatTimer::PluginHeartbeatTimer(boost::asio::io_context& ioContext,
                                           std::uint32_t intervalSeconds,
                                           const Callback& sendHeartbeatFunc,
                                           std::optional<int> maxMissedHeartbeats,
                                           const Callback& onFailureFunc)
    : PluginHeartbeatTimer(ioContext,
                           std::chrono::microseconds(std::int64_t{intervalSeconds} * 1000000),
                           sendHeartbeatFunc, maxMissedHeartbeats, onFailureFunc) {}

PluginHeartbeatTimer::~PluginHeartbeatTimer() = default;

// Both arm functions run with the mutex held.
void PluginHeartbeatTimer::armSendTimer() {
  std::weak_ptr<PluginHeartbeatTimer> weak = weak_from_this();
  pImpl_->sendTimer->expires_at(pImpl_->sendDeadline);
  pImpl_->sendTimer->async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock())
      self->onSendTimer(error);
  });
}

void PluginHeartbeatTimer::armReceiveTimer() {
  std::weak_ptr<PluginHeartbeatTimer> weak = weak_from_this();
  pImpl_->receiveTimer->expires_at(pImpl_->receiveDeadline);
  pImpl_->receiveTimer->async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock())
      self->onReceiveTimer(error);
  });
}

void PluginHeartbeatTimer::start() {
  if (interval_.count() == 0)
    return;
  // Fails before anything is armed when the object is not owned by a shared pointer.
  std::weak_ptr<PluginHeartbeatTimer> owner = shared_from_this();

  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  pImpl_->sendDeadline = Clock::now() + interval_;
  pImpl_->sendTimer = std::make_shared<boost::asio::steady_timer>(pImpl_->ioContext);
  armSendTimer();

  if (pImpl_->maxMissedHeartbeats) {
    pImpl_->receiveDeadline = Clock::now() + interval_;
    pImpl_->receiveTimer = std::make_shared<boost::asio::steady_timer>(pImpl_->ioContext);
    armReceiveTimer();
  }
}

void PluginHeartbeatTimer::stop() {
  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  pImpl_->stopped = true;
  if (pImpl_->sendTimer)
    pImpl_->sendTimer->cancel();
  if (pImpl_->receiveTimer)
    pImpl_->receiveTimer->cancel();
}

void PluginHeartbeatTimer::onMessageSent() {
  if (interval_.count() == 0)
    return;
  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  pImpl_->sendDeadline = Clock::now() + interval_;
}

void PluginHeartbeatTimer::onMessageReceived() {
  if (interval_.count() == 0)
    return;
  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  pImpl_->missedHeartbeats = 0;
  pImpl_->receiveDeadline = Clock::now() + interval_;
}

void PluginHeartbeatTimer::onSendTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted)
    return;
  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  if (pImpl_->stopped)
    return;
  const Clock::time_point now = Clock::now();
  if (now >= pImpl_->sendDeadline) {
    if (pImpl_->sendHeartbeatFunc)
      boost::asio::post(pImpl_->ioContext, pImpl_->sendHeartbeatFunc);
    pImpl_->sendDeadline = now + interval_;
  }
  armSendTimer();
}

void PluginHeartbeatTimer::onReceiveTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted)
    return;
  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  if (pImpl_->stopped)
    return;
  const Clock::time_point now = Clock::now();
  if (now >= pImpl_->receiveDeadline) {
    if (pImpl_->missedHeartbeats < std::numeric_limits<int>::max())
      ++pImpl_->missedHeartbeats;
    if (pImpl_->maxMissedHeartbeats && pImpl_->missedHeartbeats == *pImpl_->maxMissedHeartbeats &&
        pImpl_->onFailureFunc)
      boost::asio::post(pImpl_->ioContext, pImpl_->onFailureFunc);
    pImpl_->receiveDeadline = now + interval_;
  }
  armReceiveTimer();
}

}  // namespace job_launcher::plugins
