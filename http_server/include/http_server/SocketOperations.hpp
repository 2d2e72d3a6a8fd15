// The read and write layer of a server connection over a plain socket or a TLS stream on it.
// Every completion runs through the connection's strand; nothing here opens or closes.

#ifndef HTTP_SERVER_SOCKET_OPERATIONS_HPP
#define HTTP_SERVER_SOCKET_OPERATIONS_HPP

#include <vector>

#include <boost/asio/buffer.hpp>

#include <core/http/IAsyncClient.hpp>

namespace core::http {

class ISocketOperations {
 public:
  virtual ~ISocketOperations() = default;

  // One read of at least one byte, at most the buffer's length.
  virtual void asyncReadSome(boost::asio::mutable_buffer buffer, const IoHandler& handler) = 0;
  // The whole buffer (list) goes out, in writes of at most 65,536 bytes, before the handler
  // runs once with the total; a failure reports the bytes written before it. A list is copied,
  // the bytes it points to are not: they must live until the handler runs.
  virtual void asyncWrite(boost::asio::mutable_buffer buffer, const IoHandler& handler) = 0;
  virtual void asyncWrite(boost::asio::const_buffer buffer, const IoHandler& handler) = 0;
  virtual void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                          const IoHandler& handler) = 0;
};

}  // namespace core::http

#endif  // HTTP_SERVER_SOCKET_OPERATIONS_HPP
