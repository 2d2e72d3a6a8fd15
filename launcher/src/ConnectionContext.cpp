#include <launcher/ConnectionContext.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>
#include <http_server/AsyncConnection.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

namespace server_core::http {

namespace {

const std::string& terminalChunk() {
  static const std::string chunk = core::http::util::formatChunk(std::string());
  return chunk;
}

// The bytes a stream may have queued and not yet written. Plugins write as fast as their jobs
// produce, and nothing slows them down, so a caller that stops reading would otherwise make
// the queue grow until the launcher runs out of memory. The limit is far above what a reading
// caller ever has waiting; it is only reached when the caller has stopped reading.
constexpr std::size_t kMaxQueuedStreamBytes = 16 * 1024 * 1024;

}  // namespace

ConnectionContext::ConnectionContext(std::shared_ptr<core::http::AsyncConnection> connection)
    : connection_(std::move(connection)) {}

ConnectionContext::~ConnectionContext() = default;

void ConnectionContext::setConnectionClosedHandler(const std::function<void()>& handler) {
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    closedHandler_ = handler;
  }
  startRead();
}

void ConnectionContext::startRead() {
  std::shared_ptr<ConnectionContext> self = shared_from_this();
  connection_->asyncReadSome(
      boost::asio::buffer(readBuffer_, sizeof(readBuffer_)),
      [self](const boost::system::error_code& error, std::size_t) { self->onRead(error); });
}

void ConnectionContext::onRead(const boost::system::error_code& error) {
  if (!error) {
    // Whatever a client sends after its request means nothing; keep watching.
    startRead();
    return;
  }
  notifyConnectionClosed();
}

void ConnectionContext::notifyConnectionClosed() {
  if (closed_.exchange(true))
    return;
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler.swap(closedHandler_);
  }
  if (handler) {
    try {
      handler();
    } catch (const std::exception& e) {
      core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
    } catch (...) {
      core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
    }
  }
}

void ConnectionContext::writeStreamChunk(const std::string& data, int status,
                                         const std::string& contentType) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  if (closed_.load() || streamState_ == kRefused || streamState_ == kOverflowed)
    return;
  std::string chunk = core::http::util::formatChunk(data);
  if (!writeQueue_.empty() && queuedBytes_ + chunk.size() > kMaxQueuedStreamBytes) {
    // Dropped as a caller that leaves: closing the connection ends the watching read, which
    // runs the closed handler (the stream's cancel). Nothing more is queued or written.
    streamState_ = kOverflowed;
    lock.unlock();
    const core::http::Request& request = *connection_->request();
    core::log::logWarningMessage(
        "Closing a streaming connection whose caller does not read: more than " +
            std::to_string(kMaxQueuedStreamBytes) + " bytes are waiting to be written",
        std::string(),
        core::log::LogMessageProperties{{"requestMethod", request.method()},
                                        {"requestUri", request.uri()}},
        ERROR_LOCATION);
    connection_->close();
    return;
  }
  bool startWriter = false;
  if (streamState_ == kNothingWritten) {
    core::http::Response* response = connection_->response();
    response->setNoCacheHeaders();
    if (response->contentType().empty())
      response->setContentType(contentType);
    response->setHeader("Transfer-Encoding", "chunked");
    response->setStatusCode(status);
    std::shared_ptr<ConnectionContext> self = shared_from_this();
    connection_->writeResponseHeaders(
        [self](const boost::system::error_code& error, std::size_t) { self->onWrite(error); });
    streamState_ = kHeadWriting;
  } else {
    startWriter = writeQueue_.empty() && streamState_ == kStreaming;
  }
  queuedBytes_ += chunk.size();
  writeQueue_.push_back(std::move(chunk));
  if (startWriter)
    writeNext(lock);
}

void ConnectionContext::writeStreamJson(const core::json::Value& value, int status,
                                        const std::string& contentType) {
  writeStreamChunk(value.write() + "\n", status, contentType);
}

void ConnectionContext::endStream() {
  writeStreamChunk(std::string(), 200, std::string());
}

bool ConnectionContext::hasStreamBegun() const {
  std::lock_guard<std::mutex> lock(writeMutex_);
  return streamState_ != kNothingWritten && streamState_ != kRefused;
}

bool ConnectionContext::endStreamIfBegun() {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (streamState_ == kNothingWritten || streamState_ == kRefused) {
      streamState_ = kRefused;
      return false;
    }
  }
  endStream();
  return true;
}

void ConnectionContext::writeNext(const std::unique_lock<std::mutex>& lock) {
  if (!lock.owns_lock() || lock.mutex() != &writeMutex_) {
    core::log::logErrorMessage("ASSERTION FAILED: writeNext called without the write lock",
                               ERROR_LOCATION);
    return;
  }
  if (closed_.load() || writeQueue_.empty() || streamState_ == kOverflowed)
    return;
  const std::string& front = writeQueue_.front();
  if (front == terminalChunk())
    streamState_ = kEnding;
  std::shared_ptr<ConnectionContext> self = shared_from_this();
  // The chunk stays at the front of the queue, and so alive, until its write completed.
  connection_->asyncWrite(
      boost::asio::const_buffer(front.data(), front.size()),
      [self](const boost::system::error_code& error, std::size_t) { self->onWrite(error); });
}

void ConnectionContext::onWrite(const boost::system::error_code& error) {
  bool closeConnection = false;
  {
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (error) {
      closeConnection = true;
    } else if (!closed_.load() && streamState_ != kOverflowed) {
      if (streamState_ == kHeadWriting) {
        streamState_ = kStreaming;
        writeNext(lock);
      } else {
        queuedBytes_ -= writeQueue_.front().size();
        writeQueue_.pop_front();
        if (streamState_ == kEnding) {
          streamState_ = kEnded;
          closeConnection = true;
        } else {
          writeNext(lock);
        }
      }
    }
  }
  // Closing may run the connection's own close handling; never under the write lock.
  if (closeConnection)
    connection_->close();
}

}  // namespace server_core::http
