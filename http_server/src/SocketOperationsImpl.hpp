// The socket operations over one stream type: a plain TCP or unix socket, or a TLS stream
// over either. Completions are bound to the connection's strand, so the intermediate steps
// of a composed write or of a TLS read run there too.

#ifndef HTTP_SERVER_SOCKET_OPERATIONS_IMPL_HPP
#define HTTP_SERVER_SOCKET_OPERATIONS_IMPL_HPP

#include <memory>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/write.hpp>

#include <http_server/SocketOperations.hpp>

namespace core::http {

template <typename Stream>
class SocketOperations : public ISocketOperations {
 public:
  SocketOperations(std::shared_ptr<Stream> stream, boost::asio::io_context::strand& strand)
      : stream_(std::move(stream)), strand_(strand) {}

  void asyncReadSome(boost::asio::mutable_buffer buffer, const IoHandler& handler) override {
    stream_->async_read_some(buffer, boost::asio::bind_executor(strand_, handler));
  }

  void asyncWrite(boost::asio::mutable_buffer buffer, const IoHandler& handler) override {
    boost::asio::async_write(*stream_, buffer, boost::asio::bind_executor(strand_, handler));
  }

  void asyncWrite(boost::asio::const_buffer buffer, const IoHandler& handler) override {
    boost::asio::async_write(*stream_, buffer, boost::asio::bind_executor(strand_, handler));
  }

  void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                  const IoHandler& handler) override {
    boost::asio::async_write(*stream_, buffers, boost::asio::bind_executor(strand_, handler));
  }

 private:
  std::shared_ptr<Stream> stream_;
  boost::asio::io_context::strand& strand_;
};

}  // namespace core::http

#endif  // HTTP_SERVER_SOCKET_OPERATIONS_IMPL_HPP
