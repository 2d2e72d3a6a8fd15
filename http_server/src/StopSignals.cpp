/*
 * Waits for SIGINT or SIGTERM on its own thread and runs the callback there, for the first signal
 * only: the wait is not renewed.
 */
#include <http_server/StopSignals.hpp>

#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace core::http {

struct StopSignals::Impl {
  boost::asio::io_context context;
  boost::asio::signal_set signals{context, SIGINT, SIGTERM};
  std::thread thread;
};

StopSignals::StopSignals(std::function<void(int signal)> onSignal)
    : impl_(std::make_unique<Impl>()) {
  impl_->signals.async_wait(
      [onSignal = std::move(onSignal)](const boost::system::error_code& error, int signal) {
        if (!error)
          onSignal(signal);
      });
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

StopSignals::~StopSignals() {
  // Without the stop, a wait still pending would keep the join from returning.
  impl_->context.stop();
  impl_->thread.join();
}

}  // namespace core::http
