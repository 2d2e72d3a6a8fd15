/*
 * Recognises errors that mean a connection has ended or its endpoint is gone, and builds the text
 * of a Host header.
 */
#include <core/http/SocketUtils.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/errc.hpp>

namespace core::http {

bool isConnectionEndError(const Error& error) {
  if (!error)
    return false;
  namespace errc = boost::system::errc;
  static const int kSystemCodes[] = {errc::timed_out, errc::connection_reset,
                                     errc::bad_file_descriptor, errc::broken_pipe,
                                     errc::no_such_file_or_directory};
  for (int code : kSystemCodes) {
    if (error == systemError(code, ErrorLocation()))
      return true;
  }
  // stream_truncated is what a TLS peer causes by closing the connection without a close_notify.
  return error == boost::system::error_code(boost::asio::error::eof) ||
         error == boost::system::error_code(boost::asio::ssl::error::stream_truncated);
}

std::string formatHostHeader(const std::string& host, const std::string& port) {
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" and "8080" give
  // "[::1]:8080".
  if (host.find(':') != std::string::npos && (host.empty() || host[0] != '['))
    return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace core::http
