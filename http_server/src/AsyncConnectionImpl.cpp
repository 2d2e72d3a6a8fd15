#include <http_server/AsyncConnectionImpl.hpp>

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/CloseSocket.hpp>
#include <core/http/ConnectionEndError.hpp>
#include <core/http/Util.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>

#include "HeaderBlock.hpp"
#include "LogExceptions.hpp"
#include "SocketOperationsImpl.hpp"
#include "StreamWriter.hpp"

namespace core::http {

namespace {

void ignoreWrite(const boost::system::error_code&, std::size_t) {}

// Handlers must be callable; an empty one would throw out of the I/O thread.
IoHandler callable(const IoHandler& handler) {
  return handler ? handler : IoHandler(&ignoreWrite);
}

constexpr std::size_t kUnknownByteCount = std::numeric_limits<std::size_t>::max();

}  // namespace

template <typename SocketType>
AsyncConnectionImpl<SocketType>::AsyncConnectionImpl(
    boost::asio::io_context& ioContext, std::shared_ptr<boost::asio::ssl::context> sslContext,
    std::uint64_t sequenceNumber, HeadersParsedHandler onHeadersParsed,
    ConnectionHandler onConnection, ClosedHandler onClosed, RequestFilter requestFilter,
    ResponseFilter responseFilter)
    : ioContext_(ioContext),
      onHeadersParsed_(std::move(onHeadersParsed)),
      onConnection_(std::move(onConnection)),
      onClosed_(std::move(onClosed)),
      requestFilter_(std::move(requestFilter)),
      responseFilter_(std::move(responseFilter)),
      sequenceNumber_(sequenceNumber),
      strand_(boost::asio::make_strand(ioContext)),
      readTimer_(ioContext) {
  if (sslContext) {
    sslStream_ = std::make_shared<SslStream>(ioContext, *sslContext);
    socket_ = std::shared_ptr<SocketType>(sslStream_, &sslStream_->next_layer());
    socketOperations_ = std::make_shared<SocketOperations<SslStream>>(sslStream_, strand_);
  } else {
    socket_ = std::make_shared<SocketType>(ioContext);
    socketOperations_ = std::make_shared<SocketOperations<SocketType>>(socket_, strand_);
  }
  request_.setConnectionNumber(static_cast<std::int64_t>(sequenceNumber));
}

template <typename SocketType>
AsyncConnectionImpl<SocketType>::~AsyncConnectionImpl() {
  try {
    close(true);
  } catch (...) {
  }
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::asyncReadSome(boost::asio::mutable_buffer buffer,
                                                    const IoHandler& handler) {
  socketOperations_->asyncReadSome(buffer, callable(handler));
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::asyncWrite(boost::asio::const_buffer buffer,
                                                 const IoHandler& handler) {
  socketOperations_->asyncWrite(buffer, callable(handler));
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::asyncWrite(
    const std::vector<boost::asio::const_buffer>& buffers, const IoHandler& handler) {
  socketOperations_->asyncWrite(buffers, callable(handler));
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::close() {
  close(false);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::close(bool destroying) {
  if (destroying && !closed_) {
    log::logDebugAction([this](std::optional<log::LogMessageProperties>&) {
      return "Closing connection without an explicit response for URI: " +
             connectionLogLabel(request_);
    });
  }

  // Clearing the form handler below may drop a reference to this connection.
  std::shared_ptr<AsyncConnectionImpl> keep = destroying ? nullptr : this->weak_from_this().lock();
  ClosedHandler onClosed;
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!closed_) {
      closed_ = true;
      onClosed = onClosed_;
      data_.reset();
      parser_.clearFormHandler();
      if (destroying || !keep) {
        // Nothing can be pending: every pending operation owns the connection.
        closeLowestLayer();
      } else if (ioContext_.stopped()) {
        // The server has stopped: a task put on the strand would never run, and the client
        // would wait for a close that does not come. A handler the stop found running may
        // still be using the timer and the socket on another thread, so neither is changed
        // here: the socket is only shut down, which the client sees as the close and which
        // makes that handler's next read or write fail; the descriptor is closed with the
        // connection. The timer's handler can no longer run.
        boost::system::error_code ignored;
        socket_->shutdown(boost::asio::socket_base::shutdown_both, ignored);
      } else {
        // On the strand, so that no step of a pending read or write uses the socket while
        // it closes; the timer belongs to the strand as well.
        boost::asio::dispatch(strand_, [keep]() {
          keep->readTimer_.cancel();
          keep->closeLowestLayer();
        });
      }
    }
  }
  VX_LOG_EXCEPTIONS

  if (onClosed)
    onClosed(this->weak_from_this(), destroying, requestDispatched_);
}

template <typename SocketType>
bool AsyncConnectionImpl<SocketType>::hasRequestInProgress() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Every close marks the connection closed under the mutex before its socket is closed, so
  // the socket is still open here.
  if (closed_)
    return false;
  if (!awaitingRequest_ || requestDispatched_ || responseStarted_)
    return true;
  int waiting = 0;
  return ::ioctl(socket_->native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::closeLowestLayer() {
  Error error = closeSocket(*socket_);
  if (error && !isConnectionEndError(error))
    logConnectionError(error);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::setRequestLabel(const std::string& label) {
  request_.setConnectionLabel(label);
  std::lock_guard<std::mutex> lock(statsMutex_);
  statsView_.label = label;
}

template <typename SocketType>
typename AsyncConnectionImpl<SocketType>::StatsView AsyncConnectionImpl<SocketType>::statsView()
    const {
  std::lock_guard<std::mutex> lock(statsMutex_);
  return statsView_;
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::setHandlerStartTime(const boost::posix_time::ptime& time) {
  request_.setHandlerStartTime(time);
  std::lock_guard<std::mutex> lock(statsMutex_);
  statsView_.handlerStartTime = time;
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::setHandlerEndTime(const boost::posix_time::ptime& time) {
  request_.setHandlerEndTime(time);
  std::lock_guard<std::mutex> lock(statsMutex_);
  statsView_.handlerEndTime = time;
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::startReading() {
  startReading(core::date_time::currentTimeWithMicroseconds());
}

template <typename SocketType>
std::chrono::steady_clock::time_point AsyncConnectionImpl<SocketType>::lastActivity() const {
  const std::chrono::steady_clock::time_point read(
      std::chrono::steady_clock::duration(lastRead_.load()));
  return std::max(read, socketOperations_->lastWrite());
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::setPeer(const system::user::UserIdentity& peer,
                                              const std::string& address, const std::string& key) {
  peer_ = peer;
  peerAddress_ = address;
  peerKey_ = key;
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::answerIfSilent(const Response& answer) {
  auto connection = self();
  auto copy = std::make_shared<Response>();
  copy->assign(answer);
  boost::asio::post(strand_, [connection, copy]() {
    bool handshaking = false;
    {
      std::lock_guard<std::recursive_mutex> lock(connection->mutex_);
      int waiting = 0;
      if (connection->closed_ || !connection->awaitingRequest_ || connection->requestDispatched_ ||
          connection->responseStarted_ || connection->timedOut_ ||
          (::ioctl(connection->socket_->native_handle(), FIONREAD, &waiting) == 0 && waiting > 0))
        return;
      // As for the read deadline: whatever the client sends from now on is not read.
      connection->timedOut_ = true;
      connection->deadlinePassed_ = true;
      handshaking = connection->readPhase_ == ReadPhase::Handshake;
    }
    // A TLS client still in its handshake could not read an answer.
    if (handshaking) {
      connection->close();
      return;
    }
    connection->response_.assign(*copy);
    connection->writeResponse(true, &ignoreWrite);
  });
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::startReading(const boost::posix_time::ptime& startTime) {
  lastRead_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  startTime_ = startTime;
  request_.setStartTime(startTime_);
  if (peer_) {
    request_.setPeerIdentity(*peer_);
    request_.setPeerAddress(peerAddress_);
  }
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    statsView_.startTime = startTime_;
  }

  if (!sslStream_) {
    if (readTimeout_.count() > 0) {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      unarmedDeadline_ = std::chrono::steady_clock::now() + readTimeout_;
    }
    readSome();
    return;
  }
  if (readTimeout_.count() > 0)
    armReadTimer(readTimeout_);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    readPhase_ = ReadPhase::Handshake;
  }
  auto connection = self();
  sslStream_->async_handshake(
      boost::asio::ssl::stream_base::server,
      boost::asio::bind_executor(strand_, [connection](const boost::system::error_code& ec) {
        connection->handleHandshake(ec);
      }));
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::setOptions(const ConnectionOptions& options) {
  options_ = options;
  if (options.maxHeadSize > 0)
    parser_.setMaxHeadSize(options.maxHeadSize);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::armReadTimer(std::chrono::milliseconds timeout) {
  const std::uint64_t generation = ++timerGeneration_;
  idleWaitPending_ = false;
  if (timeout.count() <= 0) {
    readTimer_.cancel();
    return;
  }
  waitForTimer(std::chrono::steady_clock::now() + timeout, generation);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::armIdleTimer() {
  if (options_.idleTimeout.count() <= 0) {
    armReadTimer(options_.idleTimeout);
    return;
  }
  idleDeadline_ = std::chrono::steady_clock::now() + options_.idleTimeout;
  // The wait under way ends first, and then waits for the rest.
  if (idleWaitPending_ && readTimer_.expiry() <= idleDeadline_)
    return;
  const std::uint64_t generation = ++timerGeneration_;
  idleWaitPending_ = true;
  waitForTimer(idleDeadline_, generation);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::waitForTimer(std::chrono::steady_clock::time_point until,
                                                   std::uint64_t generation) {
  std::weak_ptr<AsyncConnectionImpl> weak = this->weak_from_this();
  readTimer_.expires_at(until);
  readTimer_.async_wait(
      boost::asio::bind_executor(strand_, [weak, generation](const boost::system::error_code& ec) {
        auto connection = weak.lock();
        if (connection && connection->timerGeneration_ == generation)
          connection->handleTimer(ec);
      }));
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::handleTimer(const boost::system::error_code& ec) {
  if (!ec && idleWaitPending_) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    idleWaitPending_ = false;
    if (!awaitingRequest_) {
      // A request has begun since: its own deadline holds from its first byte, and is armed
      // now if a read of it has not armed it yet.
      if (unarmedDeadline_ && !closed_)
        armUnarmedDeadline();
      return;
    }
    // Answers since the wait began moved the deadline on.
    if (std::chrono::steady_clock::now() < idleDeadline_) {
      idleWaitPending_ = true;
      waitForTimer(idleDeadline_, timerGeneration_);
      return;
    }
  }
  handleReadTimeout(ec);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::armDeadlineUnlessWaiting() {
  // Only the connection's first read may go without its timer: every later one waits with
  // it, so a client that keeps bytes coming but never ends its request still meets it.
  boost::system::error_code ec;
  if (!unarmedReadDone_ && socket_->available(ec) > 0 && !ec) {
    // The read completes at once; the next one, if any, arms the timer.
    unarmedReadDone_ = true;
    return;
  }
  armUnarmedDeadline();
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::armUnarmedDeadline() {
  const std::chrono::steady_clock::time_point deadline = *unarmedDeadline_;
  unarmedDeadline_.reset();
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  armReadTimer(std::max(left, std::chrono::milliseconds(1)));
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::readSome() {
  bool timedOut = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (deadlinePassed_)
      timedOut = timedOut_ = true;
    else
      readPhase_ = ReadPhase::WaitingForClient;
    if (!timedOut && unarmedDeadline_)
      armDeadlineUnlessWaiting();
  }
  if (timedOut) {
    answerTimeout();
    return;
  }
  auto connection = self();
  socketOperations_->asyncReadSome(
      boost::asio::buffer(buffer_),
      [connection](const boost::system::error_code& ec, std::size_t bytes) {
        connection->handleRead(ec, bytes);
      });
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::handleHandshake(const boost::system::error_code& ec) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The deadline closed the connection; its error is of our own making.
    if (timedOut_ || closed_)
      return;
  }
  if (!ec) {
    readSome();
    return;
  }
  Error error(ec, ERROR_LOCATION);
  if (!isConnectionEndError(error))
    logConnectionError(error);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::handleRead(const boost::system::error_code& ec,
                                                 std::size_t bytes) {
  try {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (timedOut_ || closed_)
        return;
      lastRead_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      readPhase_ = ReadPhase::ServerDeciding;
      if (awaitingRequest_ && !ec && bytes > 0) {
        awaitingRequest_ = false;
        // A kept connection's next request starts with its first byte, not when the answer
        // before it was written (the handlers count their deadlines from it).
        if (requestsAnswered_ > 0)
          request_.setStartTime(core::date_time::currentTimeWithMicroseconds());
        // A kept connection's deadline for the request runs from its first byte. It is armed
        // by the first read of the request that must wait (readSome): a request that comes
        // whole arms and cancels no timer.
        if (options_.keepAlive && requestsAnswered_ > 0 && readTimeout_.count() > 0)
          unarmedDeadline_ = std::chrono::steady_clock::now() + readTimeout_;
      }
    }
    if (ec) {
      Error error(ec, ERROR_LOCATION);
      if (!isConnectionEndError(error))
        logConnectionError(error);
      close();
      return;
    }

    lastReadBytes_ = bytes;
    RequestParser::status status = RequestParser::error;
    try {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      status = parser_.parse(request_, buffer_.data(), buffer_.data() + bytes);
      std::lock_guard<std::mutex> statsLock(statsMutex_);
      statsView_.uri = request_.uri();
    }
    VX_LOG_EXCEPTIONS

    switch (status) {
      case RequestParser::error:
        // The response filter sees what was read of the request, but for its body, which
        // nobody reads any more.
        request_.takeBody();
        requestSnapshot_ = request_;
        response_.setStatusCode(refusalStatus());
        writeResponse(true, &ignoreWrite);
        break;
      case RequestParser::incomplete:
        if (!sendInterimContinue())
          readSome();
        break;
      case RequestParser::headers_parsed:
        requestSnapshot_ = request_;
        if (requestFilter_) {
          auto connection = self();
          requestFilter_(ioContext_, &request_,
                         [connection, ec, bytes](std::shared_ptr<Response> response) {
                           connection->handleRequestFilterResult(ec, bytes, response);
                         });
        } else {
          afterHeadersParsed(ec, bytes);
        }
        break;
      case RequestParser::complete:
        endReadDeadline();
        requestComplete_ = true;
        if (options_.keepAlive && parser_.bytesAfterRequest() > 0)
          nextRequestBytes_.assign(buffer_.data() + bytes - parser_.bytesAfterRequest(),
                                   parser_.bytesAfterRequest());
        requestDispatched_ = true;
        onConnection_(self(), &request_);
        break;
      case RequestParser::form_data_waiting:
      case RequestParser::form_complete:
        break;
    }
  }
  VX_LOG_EXCEPTIONS
}

template <typename SocketType>
int AsyncConnectionImpl<SocketType>::refusalStatus() const {
  if (parser_.chunkedBodyTooLarge())
    return 413;
  if (parser_.targetTooLong())
    return 414;
  if (parser_.headTooLarge())
    return options_.headTooLargeStatus;
  if (parser_.unsupportedCoding() || parser_.connectRefused())
    return 501;
  if (parser_.unsupportedVersion())
    return 505;
  return 400;
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::afterHeadersParsed(const boost::system::error_code& ec,
                                                         std::size_t bytes) {
  if (onHeadersParsed_(self(), &request_))
    handleRead(ec, bytes);
  else
    writeResponse(true, &ignoreWrite);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::handleRequestFilterResult(
    const boost::system::error_code& ec, std::size_t bytes,
    const std::shared_ptr<Response>& response) {
  try {
    if (response) {
      response_.assign(*response);
      writeResponse(true, &ignoreWrite);
    } else {
      afterHeadersParsed(ec, bytes);
    }
  }
  VX_LOG_EXCEPTIONS
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::writeResponse(bool close, const IoHandler& handler) {
  responseStarted_ = true;
  if (!response_.containsHeader("Date"))
    response_.setHeader("Date", util::httpDate(core::date_time::currentTimeInSeconds()));
  const bool keep = close && keepsAlive();
  if (close && !keep)
    response_.setHeader("Connection", "close");
  else if (keep && request_.httpVersionMajor() == 1 && request_.httpVersionMinor() == 0)
    response_.setHeader("Connection", "keep-alive");
  response_.setHeader("X-Content-Type-Options", "nosniff");
  if (responseFilter_)
    responseFilter_(requestSnapshot_, &response_);

  auto connection = self();
  IoHandler done = callable(handler);
  // The answer to HEAD is the one to GET without its body: its head, lengths and all.
  const bool head = request_.method() == "HEAD";
  if (response_.streamResponse() && !head) {
    auto writer = std::make_shared<StreamWriter>(
        socketOperations_, response_,
        [connection, close, done]() {
          if (close)
            connection->close();
          done(boost::system::error_code(), kUnknownByteCount);
        },
        [connection, close, done](const Error& error) {
          if (!isConnectionEndError(error))
            connection->logConnectionError(error);
          if (close)
            connection->close();
          done(boost::system::error_code(error.getCode(), boost::system::generic_category()),
               kUnknownByteCount);
        });
    writer->write();
    return;
  }

  int status = response_.statusCode();
  // (A streamed answer to HEAD says it comes in chunks, as its GET would.)
  if (response_.body().empty() && !response_.streamResponse() &&
      response_.headerValue("Content-Length").empty() && !(status >= 100 && status <= 199) &&
      status != 204)
    response_.setContentLength(0);

  BufferList pieces = response_.toBuffers(Header());
  responseHead_ = joinPieces(pieces, pieces.size() - 1);
  std::vector<boost::asio::const_buffer> buffers{
      boost::asio::const_buffer(responseHead_.data(), responseHead_.size())};
  if (!pieces.back().empty() && !head)
    buffers.emplace_back(pieces.back().data(), pieces.back().size());
  socketOperations_->asyncWrite(
      buffers,
      [connection, close, keep, done](const boost::system::error_code& ec, std::size_t bytes) {
        if (keep && !ec) {
          // The caller is done with this request before the connection takes the next.
          done(ec, bytes);
          connection->startNextRequest();
          return;
        }
        connection->handleWrite(ec, close);
        done(ec, bytes);
      });
}

template <typename SocketType>
bool AsyncConnectionImpl<SocketType>::keepsAlive() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!options_.keepAlive || !requestComplete_ || closed_ || timedOut_ ||
      parser_.closeAfterAnswer() || response_.streamResponse() ||
      requestsAnswered_ + 1 >= options_.maxRequests)
    return false;
  // Every "Connection" line of either side counts; "close" in any of them ends it.
  if (headerListContains(response_.headers(), "Connection", "close") ||
      headerListContains(request_.headers(), "Connection", "close"))
    return false;
  if (request_.httpVersionMinor() == 0)
    return headerListContains(request_.headers(), "Connection", "keep-alive");
  return true;
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::startNextRequest() {
  std::string pending;
  const boost::posix_time::ptime now = core::date_time::currentTimeWithMicroseconds();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_)
      return;
    ++requestsAnswered_;
    request_.reset();
    request_.setConnectionNumber(static_cast<std::int64_t>(sequenceNumber_));
    request_.setStartTime(now);
    if (peer_) {
      request_.setPeerIdentity(*peer_);
      request_.setPeerAddress(peerAddress_);
    }
    requestSnapshot_.reset();
    response_.reset();
    parser_.reset();
    data_.reset();
    requestDispatched_ = false;
    responseStarted_ = false;
    writesOwnBody_ = false;
    deadlinePassed_ = false;
    timedOut_ = false;
    formDataStarted_ = false;
    requestComplete_ = false;
    continueSent_ = false;
    awaitingRequest_ = true;
    readPhase_ = ReadPhase::Idle;
    unarmedDeadline_.reset();
    startTime_ = now;
    pending.swap(nextRequestBytes_);
  }
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    statsView_ = StatsView();
    statsView_.startTime = now;
  }
  armIdleTimer();
  if (pending.empty()) {
    readSome();
    return;
  }
  // What came with the last read fits the buffer it came in.
  const std::size_t bytes = pending.size();
  std::copy(pending.begin(), pending.end(), buffer_.begin());
  auto connection = self();
  boost::asio::post(strand_, [connection, bytes]() {
    connection->handleRead(boost::system::error_code(), bytes);
  });
}

template <typename SocketType>
bool AsyncConnectionImpl<SocketType>::sendInterimContinue() {
  // An HTTP/1.0 client knows no interim answers: its expectation is ignored.
  if (!options_.interimContinue || continueSent_ || !parser_.headComplete() ||
      request_.httpVersionMinor() == 0 ||
      !headerListContains(request_.headers(), "Expect", "100-continue"))
    return false;
  continueSent_ = true;
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto connection = self();
  socketOperations_->asyncWrite(boost::asio::const_buffer(kContinue.data(), kContinue.size()),
                                [connection](const boost::system::error_code& ec, std::size_t) {
                                  if (ec)
                                    connection->handleWrite(ec, true);
                                  else
                                    connection->readSome();
                                });
  return true;
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::writeResponse(const Response& response, bool close,
                                                    const Headers& extraHeaders,
                                                    const IoHandler& handler) {
  response_.assign(response, extraHeaders);
  writeResponse(close, handler);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::writeResponseHeaders(const IoHandler& handler) {
  writesOwnBody_ = true;
  if (!response_.containsHeader("Date"))
    response_.setHeader("Date", util::httpDate(core::date_time::currentTimeInSeconds()));
  responseHead_ = headerBlock(response_);
  socketOperations_->asyncWrite(
      boost::asio::const_buffer(responseHead_.data(), responseHead_.size()), callable(handler));
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::writeError(const Error& error) {
  response_.setError(error);
  writeResponse(true, &ignoreWrite);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::handleWrite(const boost::system::error_code& ec, bool close) {
  try {
    if (ec) {
      Error error(ec, ERROR_LOCATION);
      if (!isConnectionEndError(error) && error != systemError(EPROTOTYPE, ErrorLocation()))
        logConnectionError(error);
    }
    if (ec || close)
      this->close();
  }
  VX_LOG_EXCEPTIONS
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::continueParsing() {
  auto connection = self();
  boost::asio::post(ioContext_, [connection]() {
    connection->handleRead(boost::system::error_code(), connection->lastReadBytes_);
  });
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::setData(const boost::any& data) {
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    data_ = std::make_unique<boost::any>(data);
  }
  VX_LOG_EXCEPTIONS
}

template <typename SocketType>
boost::any AsyncConnectionImpl<SocketType>::getData() {
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (data_)
      return *data_;
  }
  VX_LOG_EXCEPTIONS
  return boost::any();
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::setFormHandler(const AsyncUriUploadHandlerFunction& handler) {
  // The parser runs the form handler under the mutex, and clears it when the request ends,
  // fails or the connection closes, which releases this reference.
  auto connection = self();
  parser_.setFormHandler([connection, handler](const std::string& data, bool complete) {
    if (!connection->formDataStarted_) {
      connection->formDataStarted_ = true;
      connection->endReadDeadline();
    }
    return handler(connection, data, complete);
  });
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::handleReadTimeout(const boost::system::error_code& ec) {
  if (ec)
    return;
  ReadPhase phase = ReadPhase::Idle;
  bool quiet = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (closed_ || requestDispatched_ || responseStarted_ || formDataStarted_)
      return;
    deadlinePassed_ = true;
    phase = readPhase_;
    // A kept connection that has sent nothing of a request is merely idle.
    quiet = options_.keepAlive && awaitingRequest_;
    // While the server decides about the headers nobody waits for the client; the next
    // read, if any, answers the timeout instead.
    if (phase == ReadPhase::Handshake || phase == ReadPhase::WaitingForClient)
      timedOut_ = true;
  }
  if (phase == ReadPhase::Handshake || (phase == ReadPhase::WaitingForClient && quiet))
    close();
  else if (phase == ReadPhase::WaitingForClient)
    answerTimeout();
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::answerTimeout() {
  Response timeout;
  timeout.setStatusCode(408);
  response_.assign(timeout);
  writeResponse(true, &ignoreWrite);
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::endReadDeadline() {
  // The timer belongs to the strand. Called on it, as when the parser sees the request's end,
  // the cancel is made at once rather than queued as one more handler for every request.
  if (strand_.running_in_this_thread()) {
    stopReadTimer();
    return;
  }
  std::weak_ptr<AsyncConnectionImpl> weak = this->weak_from_this();
  boost::asio::post(strand_, [weak]() {
    if (auto connection = weak.lock())
      connection->stopReadTimer();
  });
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::stopReadTimer() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    unarmedDeadline_.reset();
  }
  // The wait for a kept connection's next request stays: when it ends it finds this one
  // begun, and the answer moves its deadline on. A cancel would queue one more handler on
  // the strand for every request.
  if (!idleWaitPending_)
    readTimer_.cancel();
}

template <typename SocketType>
void AsyncConnectionImpl<SocketType>::logConnectionError(Error error) {
  error.addProperty("request", connectionLogLabel(request_));
  log::logError(error);
}

template class AsyncConnectionImpl<boost::asio::ip::tcp::socket>;
template class AsyncConnectionImpl<boost::asio::local::stream_protocol::socket>;

}  // namespace core::http
