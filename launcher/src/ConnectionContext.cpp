#include <launcher/ConnectionContext.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>
#include <http_server/AsyncConnection.hpp>
#include <http_server/AsyncConnectionImpl.hpp>
#include <launcher/StreamShares.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

namespace server_core::http {

namespace {

const std::string& terminalChunk() {
  static const std::string chunk = core::http::util::formatChunk(std::string());
  return chunk;
}

// The environment may shorten the limit for a test of the launcher program.
std::int64_t initialStallLimitMs() {
  const char* value = std::getenv("VEXMOOR_STREAM_STALL_LIMIT_MS_FOR_TEST");
  if (value != nullptr) {
    char* end = nullptr;
    const long long ms = std::strtoll(value, &end, 10);
    if (end != value && *end == '\0' && ms > 0)
      return ms;
  }
  return ConnectionContext::kDefaultStallLimit.count();
}

std::atomic<std::int64_t> s_stallLimitMs{initialStallLimitMs()};

std::chrono::milliseconds stallLimit() {
  return std::chrono::milliseconds(s_stallLimitMs.load());
}

// A streamed answer keeps little of itself unsent in the socket: the kernel otherwise takes
// megabytes a client that reads slowly needs long to drain, and wakes the writer only once a
// good part of them has gone, so that a client taking bytes all along would look stalled. The
// stream's writes then complete as the client takes its bytes. (A local socket has no such
// buffer to speak of.)
void limitUnsentBytes(core::http::AsyncConnection& connection) {
  constexpr int kUnsentBytes = 64 * 1024;
  auto* tcp =
      dynamic_cast<core::http::AsyncConnectionImpl<boost::asio::ip::tcp::socket>*>(&connection);
  if (tcp == nullptr)
    return;
  if (::setsockopt(tcp->socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes,
                   sizeof(kUnsentBytes)) != 0) {
    core::log::logDebugMessage("Could not limit the unsent bytes of a streaming connection: " +
                                   std::string(std::strerror(errno)),
                               ERROR_LOCATION);
  }
}

}  // namespace

struct ConnectionContext::StallTimer {
  explicit StallTimer(boost::asio::io_context& ioContext) : timer(ioContext) {}
  boost::asio::steady_timer timer;
};

ConnectionContext::ConnectionContext(std::shared_ptr<core::http::AsyncConnection> connection)
    : connection_(std::move(connection)) {}

ConnectionContext::~ConnectionContext() = default;

void ConnectionContext::setStallLimitForTest(std::chrono::milliseconds limit) {
  s_stallLimitMs = limit.count();
}

void ConnectionContext::setPauseHandler(std::function<void(bool paused, int seqId)> handler) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  pauseHandler_ = std::move(handler);
}

void ConnectionContext::setStreamShare(std::shared_ptr<StreamShare> share) {
  std::shared_ptr<StreamShare> released;
  std::unique_lock<std::mutex> lock(writeMutex_);
  released = std::move(share_);
  share_ = std::move(share);
  if (share_)
    share_->setWaiting(queuedBytes_);
}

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
  // The stream no longer counts for its caller, whatever still holds the context.
  std::shared_ptr<StreamShare> released;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    released = std::move(share_);
  }
  released.reset();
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

void ConnectionContext::drop(const std::string& reason) {
  // Dropped as a caller that leaves: closing the connection ends the watching read, which
  // runs the closed handler (the stream's cancel).
  const core::http::Request& request = *connection_->request();
  core::log::logWarningMessage(
      "Closing a streaming connection whose caller does not read: " + reason, std::string(),
      core::log::LogMessageProperties{{"requestMethod", request.method()},
                                      {"requestUri", request.uri()}},
      ERROR_LOCATION);
  connection_->close();
}

void ConnectionContext::writeHead(const std::unique_lock<std::mutex>& lock, int status,
                                  const std::string& contentType) {
  (void)lock;
  core::http::Response* response = connection_->response();
  response->setNoCacheHeaders();
  if (response->contentType().empty())
    response->setContentType(contentType);
  response->setHeader("Transfer-Encoding", "chunked");
  response->setStatusCode(status);
  limitUnsentBytes(*connection_);
  std::shared_ptr<ConnectionContext> self = shared_from_this();
  writing_ = true;
  streamState_ = kHeadWriting;
  // The head's completion reports no bytes of a chunk.
  connection_->writeResponseHeaders(
      [self](const boost::system::error_code& error, std::size_t) { self->onWrite(error, 0); });
}

void ConnectionContext::beginStream(int status, const std::string& contentType) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  if (closed_.load() || streamState_ != kNothingWritten)
    return;
  writeHead(lock, status, contentType);
}

void ConnectionContext::writeStreamChunk(const std::string& data, int status,
                                         const std::string& contentType) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  if (closed_.load() || streamState_ == kRefused || streamState_ == kDropped ||
      streamState_ == kEnded || endQueued_)
    return;
  std::string chunk = core::http::util::formatChunk(data);
  std::string dropReason;
  if (!writeQueue_.empty() && queuedBytes_ + chunk.size() > kMaxQueuedBytes) {
    dropReason =
        "more than " + std::to_string(kMaxQueuedBytes) + " bytes are waiting to be written";
  } else if (!writeQueue_.empty() && share_ &&
             share_->callerOverLimit(queuedBytes_ + chunk.size())) {
    dropReason = "its caller's streams have more than " + std::to_string(share_->waitingLimit()) +
                 " bytes waiting to be written";
  }
  if (!dropReason.empty()) {
    streamState_ = kDropped;
    lock.unlock();
    drop(dropReason);
    return;
  }
  if (streamState_ == kNothingWritten)
    writeHead(lock, status, contentType);
  if (data.empty())
    endQueued_ = true;
  if (writeQueue_.empty())
    progressAt_ = std::chrono::steady_clock::now();
  setQueuedBytes(lock, queuedBytes_ + chunk.size());
  writeQueue_.push_back(std::move(chunk));
  armStallTimer(lock);
  writeNext(lock);
  const std::optional<PauseCall> call = pauseChange(lock);
  lock.unlock();
  callPauseHandler(call);
}

void ConnectionContext::setQueuedBytes(const std::unique_lock<std::mutex>& lock,
                                       std::size_t bytes) {
  (void)lock;
  queuedBytes_ = bytes;
  if (share_)
    share_->setWaiting(bytes);
}

std::optional<ConnectionContext::PauseCall> ConnectionContext::pauseChange(
    const std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (!pauseHandler_)
    return std::nullopt;
  // A caller with many streams open gives each a smaller part of its budget.
  const std::size_t pauseAt = share_ ? share_->pauseAtBytes(kPauseAtBytes) : kPauseAtBytes;
  const bool pause = !paused_ && queuedBytes_ >= pauseAt;
  const bool resume = paused_ && queuedBytes_ <= pauseAt / 4;
  if (!pause && !resume)
    return std::nullopt;
  paused_ = pause;
  return PauseCall{pause, ++pauseSeqId_, pauseHandler_};
}

void ConnectionContext::callPauseHandler(const std::optional<PauseCall>& call) {
  if (!call)
    return;
  try {
    call->handler(call->paused, call->seqId);
  } catch (const std::exception& e) {
    core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
}

void ConnectionContext::armStallTimer(const std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (stallTimerArmed_)
    return;
  if (!stallTimer_)
    stallTimer_ = std::make_unique<StallTimer>(connection_->ioContext());
  stallTimerArmed_ = true;
  std::weak_ptr<ConnectionContext> weak = weak_from_this();
  stallTimer_->timer.expires_at(progressAt_ + stallLimit());
  stallTimer_->timer.async_wait([weak](const boost::system::error_code& error) {
    if (error)
      return;
    if (std::shared_ptr<ConnectionContext> self = weak.lock())
      self->onStallTimer();
  });
}

void ConnectionContext::onStallTimer() {
  {
    std::unique_lock<std::mutex> lock(writeMutex_);
    stallTimerArmed_ = false;
    // Nothing waits (the timer is armed again with the next chunk), or the stream is over.
    if (writeQueue_.empty() || closed_.load() || streamState_ == kEnded || streamState_ == kDropped)
      return;
    if (std::chrono::steady_clock::now() - progressAt_ < stallLimit()) {
      armStallTimer(lock);
      return;
    }
    streamState_ = kDropped;
  }
  drop("nothing was written to it for " +
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stallLimit()).count()) +
       " s");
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

bool ConnectionContext::cutStreamIfBegun() {
  bool closeNow = false;
  {
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (streamState_ == kNothingWritten || streamState_ == kRefused) {
      streamState_ = kRefused;
      return false;
    }
    if (endQueued_)
      return true;
    endQueued_ = true;
    cut_ = true;
    closeNow = cutDone(lock);
  }
  // Never under the write lock: closing may run the connection's own close handling.
  if (closeNow)
    connection_->close();
  return true;
}

bool ConnectionContext::cutDone(const std::unique_lock<std::mutex>& lock) const {
  (void)lock;
  return cut_ && !writing_ && writeQueue_.empty() && streamState_ != kDropped;
}

void ConnectionContext::writeNext(const std::unique_lock<std::mutex>& lock) {
  if (!lock.owns_lock() || lock.mutex() != &writeMutex_) {
    core::log::logErrorMessage("ASSERTION FAILED: writeNext called without the write lock",
                               ERROR_LOCATION);
    return;
  }
  if (writing_ || closed_.load() || writeQueue_.empty() || streamState_ != kStreaming)
    return;
  const std::string& front = writeQueue_.front();
  if (frontWritten_ == 0 && front == terminalChunk())
    streamState_ = kEnding;
  // A slice at a time: each that the connection takes is progress of the client's, however
  // long the chunk.
  const std::size_t slice = std::min(kWriteSliceBytes, front.size() - frontWritten_);
  writing_ = true;
  std::shared_ptr<ConnectionContext> self = shared_from_this();
  // The chunk stays at the front of the queue, and so alive, until all of it was written.
  connection_->asyncWrite(boost::asio::const_buffer(front.data() + frontWritten_, slice),
                          [self, slice](const boost::system::error_code& error, std::size_t) {
                            self->onWrite(error, slice);
                          });
}

void ConnectionContext::onWrite(const boost::system::error_code& error, std::size_t bytes) {
  bool closeConnection = false;
  std::optional<PauseCall> call;
  {
    std::unique_lock<std::mutex> lock(writeMutex_);
    writing_ = false;
    if (error) {
      closeConnection = true;
    } else if (!closed_.load() && streamState_ != kDropped) {
      progressAt_ = std::chrono::steady_clock::now();
      if (streamState_ == kHeadWriting && connection_->request()->method() == "HEAD") {
        // HEAD gets the head of the stream alone; the close ends the stream's producer.
        streamState_ = kEnded;
        writeQueue_.clear();
        frontWritten_ = 0;
        setQueuedBytes(lock, 0);
        closeConnection = true;
      } else if (streamState_ == kHeadWriting) {
        streamState_ = kStreaming;
      } else if (!writeQueue_.empty()) {
        frontWritten_ += bytes;
        setQueuedBytes(lock, queuedBytes_ - std::min(bytes, queuedBytes_));
        if (frontWritten_ >= writeQueue_.front().size()) {
          writeQueue_.pop_front();
          frontWritten_ = 0;
          if (streamState_ == kEnding) {
            streamState_ = kEnded;
            closeConnection = true;
          }
        }
      }
      if (!closeConnection) {
        closeConnection = cutDone(lock);
        writeNext(lock);
        call = pauseChange(lock);
      }
    }
  }
  callPauseHandler(call);
  // Closing may run the connection's own close handling; never under the write lock.
  if (closeConnection)
    connection_->close();
}

}  // namespace server_core::http
