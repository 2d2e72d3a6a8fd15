// Sends a response whose body comes from a stream response: the header block, then one chunk
// per piece (size line, data, CRLF: three writes, the data not copied) and the last chunk
// "0\r\n\r\n". It ends through exactly one of its two callbacks: completion when the last
// chunk went out or the peer went away, failure for any other write error.

#ifndef HTTP_SERVER_STREAM_WRITER_HPP
#define HTTP_SERVER_STREAM_WRITER_HPP

#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include <core/http/Response.hpp>
#include <shared_core/Error.hpp>

#include <http_server/SocketOperations.hpp>

namespace core::http {

class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
 public:
  // Copies `response` as it stands (its stream response is shared).
  StreamWriter(std::shared_ptr<ISocketOperations> transport, const Response& response,
               std::function<void()> onComplete, std::function<void(const Error&)> onFailure);

  // Starts sending; the writer must be owned by a shared pointer. Each pending write keeps it.
  void write();

 private:
  void writeNextStreamChunk();
  // False when the write succeeded; otherwise runs the callback that fits and returns true.
  bool handleError(const boost::system::error_code& ec);

  std::shared_ptr<ISocketOperations> transport_;
  std::function<void()> onComplete_;
  std::function<void(const Error&)> onFailure_;
  std::shared_ptr<Response> response_;
  std::string headerBlock_;
};

}  // namespace core::http

#endif  // HTTP_SERVER_STREAM_WRITER_HPP
