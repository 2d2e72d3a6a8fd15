#include <plugin_sdk/FrameworkCommunicator.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <core/StringUtils.hpp>
#include <core/Thread.hpp>

#include <launcher_protocol/PluginHeartbeatTimer.hpp>
#include <launcher_protocol/PluginMessageHandler.hpp>

#include <plugin_sdk/ResponseBacklog.hpp>

#include "RunGuarded.hpp"

namespace job_launcher::impls {

using plugins::PluginRequest;

namespace {

constexpr std::size_t kReadBufferSize = 1024;
constexpr int kStdoutPipeSize = 1024 * 1024;
// Kept bodies from this size on go into the pipe by reference instead of as a copy.
constexpr std::size_t kSpliceMinimum = 64 * 1024;

// Bodies that may still lie in the pipe when their communicator goes: never freed, so that
// what the launcher still reads of them is what was sent.
void holdUntilExit(std::vector<std::shared_ptr<const std::string>> bodies) {
  static std::mutex mutex;
  static auto* held = new std::vector<std::shared_ptr<const std::string>>();
  std::lock_guard<std::mutex> guard(mutex);
  for (auto& body : bodies)
    held->push_back(std::move(body));
}

// The request type each alternative of RequestHandler is registered under, and the name
// logged when its function is empty; in the order of the alternatives.
struct HandlerKind {
  int type;
  const char* name;
};
constexpr std::array<HandlerKind, std::variant_size_v<RequestHandler>> kHandlerKinds = {{
    {plugins::ClusterInfoRequestType, "ClusterInfoRequest"},
    {plugins::SubmitJobRequestType, "SubmitJobRequest"},
    {plugins::JobStateRequestType, "JobStateRequest"},
    {plugins::JobStatusRequestType, "JobStatusRequest"},
    {plugins::JobControlRequestType, "JobControlRequest"},
    {plugins::JobOutputRequestType, "JobOutputRequest"},
    {plugins::JobResourceUtilizationRequestType, "JobResourceUtilizationRequest"},
    {plugins::JobNetworkRequestType, "JobNetworkRequestHandler"},
    {plugins::BootstrapRequestType, "BootstrapRequest"},
    {plugins::SetLoadBalancerNodesRequestType, "SetLoadBalancerNodesRequestHandler"},
    {plugins::ConfigReloadRequestType, "ConfigReloadRequestHandler"},
}};

// The request class a handler function takes.
template <typename Function>
struct RequestOf;
template <typename Request>
struct RequestOf<RequestHandlerFunction<Request>> {
  using type = Request;
};

core::Error protocolError(const std::string& description, const core::ErrorLocation& location) {
  return core::systemError(EPROTO, description, location);
}

}  // namespace

// ---- IFrameworkCommunicator -------------------------------------------------------------------

IFrameworkCommunicator::IFrameworkCommunicator()
    : ioContext_(std::make_unique<boost::asio::io_context>()) {}

IFrameworkCommunicator::~IFrameworkCommunicator() = default;

void IFrameworkCommunicator::sendResponseText(std::string text) {
  core::json::Object message;
  std::shared_ptr<plugins::PluginResponse> response;
  if (!message.parse(text))
    response = plugins::PluginResponse::fromJson(std::move(message));
  if (!response) {
    core::log::logErrorMessage("Could not read back a written response: " + text, ERROR_LOCATION);
    return;
  }
  sendResponse(*response);
}

void IFrameworkCommunicator::sendResponseParts(std::string head,
                                               std::shared_ptr<const std::string> body,
                                               std::string tail) {
  head.append(*body);
  head.append(tail);
  sendResponseText(std::move(head));
}

std::shared_ptr<ResponseBacklog> IFrameworkCommunicator::responseBacklog() const {
  return nullptr;
}

void makeValidResponseText(std::string* text) {
  if (core::string_utils::findInvalidUtf8(*text) == std::string::npos)
    return;
  static std::atomic<bool> warned{false};
  const std::string message =
      "A response held bytes that are not UTF-8; each invalid sequence is sent as U+FFFD";
  if (!warned.exchange(true))
    core::log::logWarningMessage(message, ERROR_LOCATION);
  else
    core::log::logDebugMessage(message, ERROR_LOCATION);
  *text = core::string_utils::toValidUtf8(*text);
}

// ---- FrameworkCommunicator --------------------------------------------------------------------

struct FrameworkCommunicator::Impl {
  explicit Impl(boost::asio::io_context& ioContext) : stdin(ioContext), stdout(ioContext) {
    // A descriptor that cannot be watched (not a pipe, socket or terminal) is reported by
    // start rather than thrown from the constructor.
    boost::system::error_code error;
    stdin.assign(::dup(STDIN_FILENO), error);
    if (error)
      descriptorError =
          core::systemError(error.value(), "Could not read from stdin", ERROR_LOCATION);
    // A longer pipe takes a long answer (a list of many jobs) in a few writes and lets it wait
    // there whole while the launcher is still busy with the one before; where stdout is no
    // pipe or the size is refused, it stays as it is.
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kStdoutPipeSize);
    stdout.assign(::dup(STDOUT_FILENO), error);
    if (error && !descriptorError)
      descriptorError =
          core::systemError(error.value(), "Could not write to stdout", ERROR_LOCATION);
  }

  std::vector<std::shared_ptr<boost::thread>> threads;
  plugins::PluginMessageHandler messageHandler;
  boost::asio::posix::stream_descriptor stdin;
  boost::asio::posix::stream_descriptor stdout;
  core::Error descriptorError;
  std::array<char, kReadBufferSize> readBuffer{};
  // A frame waiting to be written: its prefix and payload (the payload's head, a body kept
  // elsewhere, and its tail) go out as buffers of one write.
  struct Frame {
    std::array<char, 4> prefix;
    std::string payload;
    std::shared_ptr<const std::string> body;
    std::string tail;
    // Some of the body went into the pipe by reference.
    bool spliced = false;
  };
  std::deque<Frame> responseQueue;

  // A long kept body goes into the pipe by reference (vmsplice): the plugin's copy into pipe
  // pages, each newly allocated and zeroed, and both sides' spinning on the pipe's lock
  // while the other copies cost more than the rest of a listing. The pipe then holds the
  // body's own pages, so a body leaves `retained` only once the launcher has read all of it:
  // with `bytesWritten` bytes written and `unread` of them in the pipe (FIONREAD), every byte
  // before bytesWritten - unread has been read. Both under `mutex`.
  struct Retained {
    std::uint64_t end;
    std::shared_ptr<const std::string> body;
  };
  std::deque<Retained> retained;
  std::uint64_t bytesWritten = 0;
  // Cleared for good when stdout takes no vmsplice (a file or a socket, not a pipe). Under
  // `mutex`, like every step of a write.
  bool spliceable = true;

  // With `mutex` held: lets go of the bodies the launcher has read in full.
  void releaseRead() {
    if (retained.empty())
      return;
    int unread = 0;
    if (::ioctl(stdout.native_handle(), FIONREAD, &unread) != 0 || unread < 0)
      return;
    const std::uint64_t read = bytesWritten - static_cast<std::uint64_t>(unread);
    while (!retained.empty() && retained.front().end <= read)
      retained.pop_front();
  }

  ~Impl() {
    std::vector<std::shared_ptr<const std::string>> inPipe;
    for (auto& entry : retained)
      inPipe.push_back(std::move(entry.body));
    for (auto& frame : responseQueue) {
      if (frame.spliced)
        inPipe.push_back(std::move(frame.body));
    }
    if (!inPipe.empty())
      holdUntilExit(std::move(inPipe));
  }
  // Changed under `mutex` only; atomic because registerRequestHandler reads it without it.
  std::atomic<bool> running{false};
  bool started = false;
  std::mutex mutex;
  std::shared_ptr<plugins::PluginHeartbeatTimer> heartbeatTimer;
  // Written before start only, then read without a lock.
  std::map<int, RequestHandler> requestHandlers;
  // The bytes of the frames in responseQueue.
  std::shared_ptr<ResponseBacklog> backlog = std::make_shared<ResponseBacklog>();

  static std::size_t sizeOf(const Frame& frame) {
    return frame.prefix.size() + frame.payload.size() + (frame.body ? frame.body->size() : 0) +
           frame.tail.size();
  }
};

FrameworkCommunicator::FrameworkCommunicator(int heartbeatIntervalSeconds, int threadPoolSize,
                                             const ErrorHandler& errorHandler)
    : heartbeatIntervalSeconds_(heartbeatIntervalSeconds),
      threadPoolSize_(threadPoolSize),
      errorHandler_(errorHandler),
      pImpl_(std::make_unique<Impl>(ioContext())) {}

FrameworkCommunicator::~FrameworkCommunicator() {
  // Normally every thread was joined; one never joined must not end the process.
  for (const auto& thread : pImpl_->threads) {
    if (thread->joinable())
      thread->detach();
  }
}

void FrameworkCommunicator::registerRequestHandler(RequestHandler handler) {
  if (pImpl_->running)
    core::assertionFailed("!running_", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
  const int type = kHandlerKinds[handler.index()].type;
  pImpl_->requestHandlers.emplace(type, std::move(handler));
}

core::Error FrameworkCommunicator::start() {
  core::Error result;
  {
    std::lock_guard<std::mutex> guard(pImpl_->mutex);
    if (pImpl_->started)
      return core::Success();
    pImpl_->started = true;
    try {
      result = pImpl_->descriptorError;
      if (!result)
        result = startThreads();
      if (!result) {
        readStdin();
        startHeartbeat();
        pImpl_->running = true;
      }
    } catch (const boost::thread_resource_error& e) {
      result = core::Error(e.code(), ERROR_LOCATION);
      core::log::logError(result, ERROR_LOCATION);
    } catch (...) {
      result = core::unknownError(core::currentExceptionMessage(), ERROR_LOCATION);
      core::log::logCurrentException(ERROR_LOCATION);
    }
  }
  if (result) {
    // Not running: let any thread already started end, so that join returns.
    boost::system::error_code ignored;
    pImpl_->stdin.close(ignored);
    pImpl_->stdout.close(ignored);
    ioContext().stop();
  }
  return result;
}

core::Error FrameworkCommunicator::startThreads() {
  std::shared_ptr<FrameworkCommunicator> self = shared_from_this();
  for (int i = 0; i < threadPoolSize_; ++i) {
    boost::thread thread = core::thread::run([self] { self->runIoContext(); });
    if (thread.get_id() == boost::thread::id())
      return core::systemError(EAGAIN, "Could not create a service thread", ERROR_LOCATION);
    pImpl_->threads.push_back(std::make_shared<boost::thread>(std::move(thread)));
  }
  return core::Success();
}

void FrameworkCommunicator::runIoContext() {
  auto guard = boost::asio::make_work_guard(ioContext());
  // An exception out of any task is logged and the thread goes on serving.
  while (!ioContext().stopped()) {
    bool finished = false;
    runGuarded(ERROR_LOCATION, [&] {
      ioContext().run();
      finished = true;
    });
    if (finished)
      break;
  }
}

void FrameworkCommunicator::readStdin() {
  std::weak_ptr<FrameworkCommunicator> weak = weak_from_this();
  pImpl_->stdin.async_read_some(
      boost::asio::buffer(pImpl_->readBuffer),
      [weak](const boost::system::error_code& error, std::size_t bytesRead) {
        if (auto self = weak.lock())
          self->onStdin(error, bytesRead);
      });
}

void FrameworkCommunicator::onStdin(const boost::system::error_code& error, std::size_t bytesRead) {
  if (error == boost::asio::error::operation_aborted)
    return;
  if (error) {
    onError(core::systemError(error.value(), "Could not read from stdin", ERROR_LOCATION));
    return;
  }

  std::vector<std::string> messages;
  core::Error framingError;
  {
    std::lock_guard<std::mutex> guard(pImpl_->mutex);
    // A stop since the read completed means nothing more is taken.
    if (!pImpl_->running)
      return;
    runGuarded(ERROR_LOCATION, [&] {
      framingError =
          pImpl_->messageHandler.handleBytes(pImpl_->readBuffer.data(), bytesRead, &messages);
    });
  }
  if (framingError) {
    // Messages completed by the same read are abandoned with the pipe.
    onError(framingError);
    return;
  }

  std::weak_ptr<FrameworkCommunicator> weak = weak_from_this();
  for (std::string& message : messages) {
    boost::asio::post(ioContext(), [weak, payload = std::move(message)] {
      if (auto self = weak.lock())
        runGuarded(ERROR_LOCATION, [&] { self->handleMessage(payload); });
    });
  }

  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  if (pImpl_->running)
    readStdin();
}

namespace {

core::Error parseMessage(const std::string& payload, std::shared_ptr<PluginRequest>* pRequest) {
  core::json::Value value;
  if (value.parse(payload) || !value.isObject())
    return protocolError("Received malformed framework message: " + payload, ERROR_LOCATION);

  std::shared_ptr<PluginRequest> request;
  if (core::Error error = PluginRequest::fromJson(value.getObject(), &request))
    return error;
  if (!request || !request->isValid())
    return protocolError("Received invalid framework message: " + payload, ERROR_LOCATION);
  *pRequest = request;
  return core::Success();
}

}  // namespace

void FrameworkCommunicator::handleMessage(const std::string& payload) {
  std::shared_ptr<PluginRequest> request;
  if (core::Error error = parseMessage(payload, &request)) {
    onError(error);
    return;
  }
  notifyRequestReceived(request);
}

void FrameworkCommunicator::notifyRequestReceived(const std::shared_ptr<PluginRequest>& request) {
  const int type = request->getType();
  if (type == plugins::HeartbeatRequestType)
    return;

  auto found = pImpl_->requestHandlers.find(type);
  if (found == pImpl_->requestHandlers.end()) {
    core::log::logDebugAction([type](std::optional<core::log::LogMessageProperties>& properties) {
      properties.emplace();
      properties->emplace_back("messageType", boost::any(type));
      return std::string("Received request for type with no registered handler");
    });
    sendResponse(plugins::ErrorResponse(request->getRequestId(), 0,
                                        plugins::ErrorResponse::RequestNotSupported,
                                        "Request not supported"));
    return;
  }

  const RequestHandler& handler = found->second;
  std::visit(
      [&](const auto& function) {
        using Function = std::decay_t<decltype(function)>;
        using Request = typename RequestOf<Function>::type;
        if (!function) {
          const char* name = kHandlerKinds[handler.index()].name;
          core::log::logDebugAction(
              [name](std::optional<core::log::LogMessageProperties>& properties) {
                properties.emplace();
                properties->emplace_back("messageType", boost::any(std::string(name)));
                return std::string("Received request for type with empty registered handler");
              });
          return;
        }
        // The factory built the class of this type, so the cast always holds.
        if (auto typed = std::dynamic_pointer_cast<Request>(request))
          function(typed);
      },
      handler);
}

void FrameworkCommunicator::sendResponse(const plugins::PluginResponse& response) {
  sendResponseText(response.toJson().write());
}

void FrameworkCommunicator::sendResponseText(std::string text) {
  sendResponseParts(std::move(text), nullptr, std::string());
}

void FrameworkCommunicator::sendResponseParts(std::string head,
                                              std::shared_ptr<const std::string> body,
                                              std::string tail) {
  makeValidResponseText(&head);
  makeValidResponseText(&tail);
  core::log::logTraceAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    properties.emplace();
    properties->emplace_back("msg", boost::any(head + (body ? *body : std::string()) + tail));
    return std::string("Queueing response message");
  });
  const std::size_t size = head.size() + (body ? body->size() : 0) + tail.size();
  Impl::Frame frame{plugins::PluginMessageHandler::formatPrefix(size), std::move(head),
                    std::move(body), std::move(tail)};

  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  if (!pImpl_->running)
    return;
  const bool idle = pImpl_->responseQueue.empty();
  pImpl_->backlog->add(Impl::sizeOf(frame));
  pImpl_->responseQueue.push_back(std::move(frame));
  if (idle)
    writeNext();
}

std::shared_ptr<ResponseBacklog> FrameworkCommunicator::responseBacklog() const {
  return pImpl_->backlog;
}

// With the mutex held.
void FrameworkCommunicator::writeNext() {
  if (!pImpl_->running || pImpl_->responseQueue.empty())
    return;
  std::weak_ptr<FrameworkCommunicator> weak = weak_from_this();
  // The front element is the write's buffer; it leaves the queue only when the write is done,
  // and appending to a deque never moves it.
  const Impl::Frame& frame = pImpl_->responseQueue.front();
  if (frame.body && frame.body->size() >= kSpliceMinimum && pImpl_->spliceable) {
    const std::array<boost::asio::const_buffer, 2> head{boost::asio::buffer(frame.prefix),
                                                        boost::asio::buffer(frame.payload)};
    boost::asio::async_write(pImpl_->stdout, head,
                             [weak](const boost::system::error_code& error, std::size_t) {
                               if (auto self = weak.lock()) {
                                 if (error)
                                   self->onWrite(error);
                                 else
                                   self->spliceBody(0);
                               }
                             });
    return;
  }
  const std::array<boost::asio::const_buffer, 4> buffers{
      boost::asio::buffer(frame.prefix), boost::asio::buffer(frame.payload),
      frame.body ? boost::asio::buffer(*frame.body) : boost::asio::const_buffer(),
      boost::asio::buffer(frame.tail)};
  boost::asio::async_write(pImpl_->stdout, buffers,
                           [weak](const boost::system::error_code& error, std::size_t) {
                             if (auto self = weak.lock())
                               self->onWrite(error);
                           });
}

// Takes the mutex: a stop may close stdout meanwhile, and the front frame stays put until
// onWrite takes it off the queue. An error goes to onWrite through the context, since onWrite
// and the stop it may lead to take the mutex themselves.
void FrameworkCommunicator::spliceBody(std::size_t offset) {
  std::weak_ptr<FrameworkCommunicator> weak = weak_from_this();
  auto done = [weak](const boost::system::error_code& error, std::size_t) {
    if (auto self = weak.lock())
      self->onWrite(error);
  };
  auto fail = [this, &weak](int code) {
    boost::asio::post(ioContext(), [weak, code] {
      if (auto self = weak.lock())
        self->onWrite(boost::system::error_code(code, boost::system::system_category()));
    });
  };
  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  if (!pImpl_->running || pImpl_->responseQueue.empty())
    return;
  Impl::Frame& frame = pImpl_->responseQueue.front();
  const std::string& body = *frame.body;
  const int fd = pImpl_->stdout.native_handle();
  while (offset < body.size()) {
    iovec part{const_cast<char*>(body.data() + offset), body.size() - offset};
    const ssize_t written = ::vmsplice(fd, &part, 1, SPLICE_F_NONBLOCK);
    if (written > 0) {
      frame.spliced = true;
      offset += static_cast<std::size_t>(written);
      continue;
    }
    const int code = written < 0 ? errno : EIO;
    if (code == EINTR)
      continue;
    if (code == EAGAIN) {
      pImpl_->stdout.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                [weak, offset](const boost::system::error_code& error) {
                                  if (auto self = weak.lock()) {
                                    if (error)
                                      self->onWrite(error);
                                    else
                                      self->spliceBody(offset);
                                  }
                                });
      return;
    }
    if (offset == 0 && (code == EINVAL || code == EBADF || code == ENOSYS)) {
      // stdout is no pipe: this body and every later one are written as copies.
      pImpl_->spliceable = false;
      const std::array<boost::asio::const_buffer, 2> rest{boost::asio::buffer(body),
                                                          boost::asio::buffer(frame.tail)};
      boost::asio::async_write(pImpl_->stdout, rest, done);
      return;
    }
    fail(code);
    return;
  }
  boost::asio::async_write(pImpl_->stdout, boost::asio::buffer(frame.tail), done);
}

void FrameworkCommunicator::onWrite(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted)
    return;
  if (error) {
    onError(core::systemError(error.value(), "Could not write to stdout", ERROR_LOCATION));
    return;
  }
  std::vector<std::function<void()>> resumed;
  {
    std::lock_guard<std::mutex> guard(pImpl_->mutex);
    if (!pImpl_->responseQueue.empty()) {
      Impl::Frame& frame = pImpl_->responseQueue.front();
      const std::size_t size = Impl::sizeOf(frame);
      pImpl_->bytesWritten += size;
      resumed = pImpl_->backlog->remove(size);
      if (frame.spliced)
        pImpl_->retained.push_back(Impl::Retained{pImpl_->bytesWritten, std::move(frame.body)});
      pImpl_->responseQueue.pop_front();
    }
    pImpl_->releaseRead();
    if (pImpl_->heartbeatTimer)
      pImpl_->heartbeatTimer->onMessageSent();
    writeNext();
  }
  // The relays that waited go on as tasks of their own, outside this lock.
  for (std::function<void()>& resume : resumed)
    boost::asio::post(ioContext(), [resume = std::move(resume)] {
      runGuarded(ERROR_LOCATION, [&] { resume(); });
    });
}

// With the mutex held.
void FrameworkCommunicator::startHeartbeat() {
  std::weak_ptr<FrameworkCommunicator> weak = weak_from_this();
  const auto interval = static_cast<std::uint32_t>(std::max(heartbeatIntervalSeconds_, 0));
  pImpl_->heartbeatTimer = std::make_shared<plugins::PluginHeartbeatTimer>(
      ioContext(), interval,
      [weak] {
        if (auto self = weak.lock())
          self->sendHeartbeat();
      },
      3, plugins::PluginHeartbeatTimer::Callback());
  pImpl_->heartbeatTimer->start();
}

void FrameworkCommunicator::sendHeartbeat() {
  sendResponse(plugins::HeartbeatResponse());
}

void FrameworkCommunicator::onError(const core::Error& error) {
  stop();
  if (errorHandler_)
    errorHandler_(error);
}

void FrameworkCommunicator::stop() {
  std::lock_guard<std::mutex> guard(pImpl_->mutex);
  if (!pImpl_->running)
    return;
  runGuarded(ERROR_LOCATION, [&] {
    core::log::logInfoMessage("Stopping FrameworkCommunicator", ERROR_LOCATION);
    if (pImpl_->heartbeatTimer)
      pImpl_->heartbeatTimer->stop();
    boost::system::error_code ignored;
    pImpl_->stdin.close(ignored);
    pImpl_->stdout.close(ignored);
    ioContext().stop();
  });
  pImpl_->running = false;
}

void FrameworkCommunicator::join() {
  const boost::thread::id self = boost::this_thread::get_id();
  for (const auto& thread : pImpl_->threads) {
    if (thread->joinable() && thread->get_id() != self)
      thread->join();
  }
}

}  // namespace job_launcher::impls
