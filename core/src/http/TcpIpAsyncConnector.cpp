/*
 * Connects a caller's socket to a named host: it resolves the name, tries the addresses in turn
 * and reports through a success or an error handler, with an optional time limit over the whole
 * attempt. The timer and the resolver complete on the strand but the connect operations do not, so
 * the completion steps take mutex_ and look at hasFailed_ to see whether the attempt is already
 * over. The handlers are called with that lock held, so they should do little more than post work
 * elsewhere.
 */
#include <core/http/TcpIpAsyncConnector.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/errc.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/Logger.hpp>

#include <core/http/SocketUtils.hpp>

#include "ClientTiming.hpp"

namespace core::http {

namespace {

using boost::asio::ip::tcp;

// Runs one completion step under the connector's lock; a lock failure is logged and the
// step skipped.
template <typename Step>
void underLock(boost::mutex& mutex, const Step& step) {
  try {
    // boost::mutex is not recursive: a step that came back here with the same mutex would block on
    // itself.
    boost::lock_guard<boost::mutex> guard(mutex);
    step();
  } catch (const boost::lock_error& e) {
    log::logError(Error(e.code(), ERROR_LOCATION));
  }
}

// underLock, with an exception inside the step handed to `fail` as the text to report.
template <typename Step, typename Fail>
void underLockGuarded(boost::mutex& mutex, const Step& step, const Fail& fail) {
  // The try block sits inside the locked step, so `fail` runs with the mutex still held and may
  // change the connector's state.
  underLock(mutex, [&] {
    try {
      step();
    } catch (const std::exception& e) {
      fail(std::string("Unexpected exception: ") + e.what());
    } catch (...) {
      fail("Unknown exception");
    }
  });
}

}  // namespace

// The socket is used through the bare pointer and must stay alive until the last pending operation
// has completed. A null strand selects the connector's own.
TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, tcp::socket* socket,
                                         boost::asio::io_context::strand* strand)
    : ioContext_(ioContext),
      socket_(socket),
      resolver_(ioContext),
      ownStrand_(ioContext),
      strand_(strand != nullptr ? strand : &ownStrand_) {}

void TcpIpAsyncConnector::connect(const std::string& address, const std::string& port,
                                  const ConnectHandler& onConnected, const ErrorHandler& onError,
                                  const boost::posix_time::time_duration& timeout,
                                  const boost::optional<tcp>& protocol) {
  connectedHandler_ = onConnected;
  errorHandler_ = onError;
  address_ = address;
  port_ = port;
  // The pending operations hold such a pointer, so the connector lives on after the caller drops
  // its own. The object must therefore already be owned by a shared pointer when connect is
  // called.
  auto self = shared_from_this();

  // Started first, so that the limit covers the name resolution too.
  if (detail::isFiniteDuration(timeout)) {
    connectionTimer_ = boost::make_shared<boost::asio::system_timer>(ioContext_);
    connectionTimer_->expires_at(detail::expiryAfter(timeout));
    connectionTimer_->async_wait(boost::asio::bind_executor(
        *strand_, [self](const boost::system::error_code& ec) { self->onConnectionTimeout(ec); }));
  }

  auto onResolve = boost::asio::bind_executor(
      *strand_,
      [self](const boost::system::error_code& ec, const tcp::resolver::results_type& endpoints) {
        self->handleResolve(ec, endpoints);
      });
  const auto noFlags = tcp::resolver::flags();
  // A given protocol restricts the lookup to IPv4 or IPv6; without one, addresses of both kinds
  // may come back.
  if (protocol)
    resolver_.async_resolve(*protocol, address_, port_, noFlags, onResolve);
  else
    resolver_.async_resolve(address_, port_, noFlags, onResolve);
}

void TcpIpAsyncConnector::handleResolve(const boost::system::error_code& ec,
                                        const tcp::resolver::results_type& endpoints) {
  // The lookup is cancelled by onConnectionTimeout, which reports the failure itself.
  if (ec == boost::asio::error::operation_aborted)
    return;
  underLockGuarded(
      mutex_,
      [&] {
        if (hasFailed_)
          return;
        if (ec) {
          handleErrorCode(ec, ERROR_LOCATION);
        } else if (endpoints.empty()) {
          // A lookup that succeeds without any address brings no error code, so one is supplied
          // for the report.
          handleErrorCode(boost::system::error_code(boost::system::errc::io_error,
                                                    boost::system::system_category()),
                          ERROR_LOCATION);
        } else {
          endpoints_ = endpoints;
          connectTo(endpoints_.begin());
        }
      },
      [&](const std::string& description) { handleUnexpectedError(description, ERROR_LOCATION); });
}

void TcpIpAsyncConnector::connectTo(tcp::resolver::results_type::const_iterator endpoint) {
  tcp::endpoint target = endpoint->endpoint();
  // The successor is fixed now and travels with the completion, which needs it if this address
  // fails. async_connect opens a closed socket for the address family of its target, which is why
  // a used socket has to be closed first.
  auto next = std::next(endpoint);
  socket_->async_connect(target,
                         [self = shared_from_this(), next](const boost::system::error_code& ec) {
                           self->handleConnect(ec, next);
                         });
}

void TcpIpAsyncConnector::handleConnect(const boost::system::error_code& ec,
                                        tcp::resolver::results_type::const_iterator next) {
  if (ec == boost::asio::error::operation_aborted)
    return;
  underLockGuarded(
      mutex_,
      [&] {
        if (hasFailed_)
          return;
        // With addresses A and B, a failure at A arrives with `next` at B, so B is tried. A
        // failure at B arrives with `next` at the end, and only B's error is reported.
        if (ec && next != endpoints_.end()) {
          // A socket whose connect failed is closed before it is opened for the next address.
          socket_->close();
          connectTo(next);
        } else if (ec) {
          handleErrorCode(ec, ERROR_LOCATION);
        } else {
          // Cancelling comes too late for a wait that has already expired; its handler then finds
          // this flag and leaves the connection alone.
          isConnected_ = true;
          if (connectionTimer_)
            connectionTimer_->cancel();
          if (connectedHandler_)
            connectedHandler_();
        }
      },
      [&](const std::string& description) { handleUnexpectedError(description, ERROR_LOCATION); });
}

void TcpIpAsyncConnector::onConnectionTimeout(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted)
    return;
  underLockGuarded(
      mutex_,
      [&] {
        if (isConnected_ || hasFailed_)
          return;
        if (log::isLogLevel(log::LogLevel::DEBUG)) {
          log::logDebugMessage(
              "In onConnectionTimeout - cancelling socket connection to: " + target(),
              ERROR_LOCATION);
        }
        // Covers a limit that passes during the lookup, when the socket may not be open yet; the
        // cancel further down covers a pending connect.
        resolver_.cancel();
        if (!socket_->is_open()) {
          if (log::isLogLevel(log::LogLevel::DEBUG)) {
            log::logDebugMessage(
                "Socket to: " + target() + " is already closed in onConnectionTimeout",
                ERROR_LOCATION);
          }
        } else {
          boost::system::error_code ignored;
          socket_->cancel(ignored);
        }
        // A connect that completed just before the cancel finds this flag in handleConnect and
        // ends quietly, even if it succeeded.
        hasFailed_ = true;
        if (errorHandler_)
          errorHandler_(systemError(boost::system::errc::timed_out, ERROR_LOCATION));
      },
      // Nothing is left to fail: only the log hears of it.
      [](const std::string& description) { log::logErrorMessage(description, ERROR_LOCATION); });
}

void TcpIpAsyncConnector::handleErrorCode(const boost::system::error_code& ec,
                                          const ErrorLocation& location) {
  fail(Error(ec, location));
}

void TcpIpAsyncConnector::handleUnexpectedError(const std::string& description,
                                                const ErrorLocation& location) {
  fail(systemError(boost::system::errc::state_not_recoverable, description, location));
}

// Runs with mutex_ already held by the completion step that calls it, so it must not lock again.
void TcpIpAsyncConnector::fail(const Error& error) {
  // The timer is null when connect was given no finite limit. An exception from cancel is
  // swallowed so that it cannot keep the error from reaching errorHandler_.
  if (connectionTimer_) {
    try {
      connectionTimer_->cancel();
    } catch (const boost::system::system_error&) {
      // The limit then passes later and finds the attempt failed.
    }
  }
  hasFailed_ = true;
  if (errorHandler_)
    errorHandler_(error);
}

std::string TcpIpAsyncConnector::target() const {
  return formatHostHeader(address_, port_);
}

}  // namespace core::http
