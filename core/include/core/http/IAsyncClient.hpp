// What callers hold of an asynchronous HTTP client: fill the request, set the handlers and
// settings, execute once, close to abandon. The outcome arrives through the handlers on the
// threads of the I/O context the client was made on.

#ifndef CORE_HTTP_IASYNC_CLIENT_HPP
#define CORE_HTTP_IASYNC_CLIENT_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/Error.hpp>

namespace core::http {

class Request;
class Response;

// The whole response, once it is complete.
using ResponseHandler = boost::function<void(const Response&)>;
// The failure that ended the request; called at most once, never after the response.
using ErrorHandler = boost::function<void(const Error&)>;
// One piece of a chunked body (at most 1 MiB); false pauses delivery until
// resumeChunkProcessing. An empty piece marks the end of the response.
using ChunkHandler = boost::function<bool(const Response&, const std::string&)>;
// Called once the whole request has been written.
using ConnectHandler = boost::function<void()>;
// Completion of a read or write through the Socket interface.
using IoHandler = boost::function<void(const boost::system::error_code&, std::size_t)>;

struct ConnectionRetrySettings {
  // How long after the first refused connection new attempts may still start;
  // not-a-date-time: never retry.
  boost::posix_time::time_duration maxRetryDuration{boost::posix_time::not_a_date_time};
  // Wait between a failure and the next attempt, at millisecond resolution. A value that is
  // not a finite duration means no retry.
  boost::posix_time::time_duration retryInterval{boost::posix_time::not_a_date_time};
  // Runs before each retry with the request (which it may change) and whether this is the
  // first failure; an error it returns is reported instead and ends the retrying.
  boost::function<Error(Request&, bool)> recoveryHandler;
};

// An asynchronous byte stream. Completions run on the owner's strand.
class Socket {
 public:
  virtual void asyncReadSome(boost::asio::mutable_buffer buffer, const IoHandler& handler) = 0;
  // The whole buffer (sequence) is written before the handler runs.
  virtual void asyncWrite(boost::asio::const_buffer buffer, const IoHandler& handler) = 0;
  virtual void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                          const IoHandler& handler) = 0;
  // Closes the connection; nothing is reported after it.
  virtual void close() = 0;

 protected:
  ~Socket() = default;
};

class IAsyncClient : public Socket {
 public:
  virtual ~IAsyncClient() = default;

  // The request to send; fill it before execute. A missing or empty "Host" is filled in.
  virtual Request& request() = 0;
  virtual void setConnectionRetrySettings(const ConnectionRetrySettings& settings) = 0;
  // Limit for the whole execute, connection attempts and retry waits included; below 1 ms
  // or not a finite duration: no limit.
  virtual void setRequestTimeout(const boost::posix_time::time_duration& timeout) = 0;
  // Starts the request; call once. An empty chunk handler keeps one set earlier.
  virtual void execute(const ResponseHandler& onResponse, const ErrorHandler& onError,
                       const ChunkHandler& onChunk = ChunkHandler()) = 0;
  virtual void setChunkHandler(const ChunkHandler& handler) = 0;
  // Set after the request was written, the handler runs at once on the calling thread.
  virtual void setConnectHandler(const ConnectHandler& handler) = 0;
  // Offers the refused chunk again, then the rest; does nothing when nothing is paused.
  virtual void resumeChunkProcessing() = 0;
  // Cancels the request deadline and drops the four handlers.
  virtual void releaseHandlers() = 0;
  // Runs every completion on the caller's strand, which must outlive the client.
  virtual void setStrand(boost::asio::io_context::strand& strand) = 0;
};

}  // namespace core::http

#endif  // CORE_HTTP_IASYNC_CLIENT_HPP
