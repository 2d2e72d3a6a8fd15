// One connection attempt of an HTTP client: resolves a host and port, tries the endpoints in
// the resolver's order on the client's socket, and bounds all of it with one time limit.
// Exactly one of the two handlers is called, once (both only when the connected handler
// throws). They are called under the connector's lock, so they must hand their work
// elsewhere and never call back into the connector. Every step runs on the given strand (the
// client's, so that the socket is never used from two threads at once), else on one of the
// connector's own.

#ifndef CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>

#include <core/http/IAsyncClient.hpp>

namespace core::http {

class TcpIpAsyncConnector : public boost::enable_shared_from_this<TcpIpAsyncConnector> {
 public:
  // `socket` belongs to the client, which outlives the attempt, as does `strand`.
  TcpIpAsyncConnector(boost::asio::io_context& ioContext, boost::asio::ip::tcp::socket* socket,
                      boost::asio::io_context::strand* strand = nullptr);

  // Call once, on a connector owned by a shared pointer; the caller may drop its pointer at
  // once. A timeout that is not a finite duration sets no limit; a finite one is used at
  // whole milliseconds and covers resolution and every connect. `protocol` limits the
  // resolution to one address family.
  void connect(const std::string& address, const std::string& port,
               const ConnectHandler& onConnected, const ErrorHandler& onError,
               const boost::posix_time::time_duration& timeout,
               const boost::optional<boost::asio::ip::tcp>& protocol = boost::none);

 private:
  void handleResolve(const boost::system::error_code& ec,
                     const boost::asio::ip::tcp::resolver::results_type& endpoints);
  void handleConnect(const boost::system::error_code& ec,
                     boost::asio::ip::tcp::resolver::results_type::const_iterator next);
  void onConnectionTimeout(const boost::system::error_code& ec);
  void connectTo(boost::asio::ip::tcp::resolver::results_type::const_iterator endpoint);
  void handleErrorCode(const boost::system::error_code& ec, const ErrorLocation& location);
  void handleUnexpectedError(const std::string& description, const ErrorLocation& location);
  void fail(const Error& error);
  // "<address>:<port>" with an IPv6 address in brackets, for log lines.
  std::string target() const;

  boost::asio::io_context& ioContext_;
  boost::asio::ip::tcp::socket* socket_;
  boost::asio::ip::tcp::resolver resolver_;
  ConnectHandler connectedHandler_;
  ErrorHandler errorHandler_;
  std::string address_;
  std::string port_;
  bool isConnected_ = false;
  bool hasFailed_ = false;
  boost::mutex mutex_;
  boost::shared_ptr<boost::asio::system_timer> connectionTimer_;
  boost::asio::ip::tcp::resolver::results_type endpoints_;
  boost::asio::io_context::strand ownStrand_;
  boost::asio::io_context::strand* strand_;
};

}  // namespace core::http

#endif  // CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP
