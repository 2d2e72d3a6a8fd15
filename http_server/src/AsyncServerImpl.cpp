/*
 * Runs an HTTP server over one I/O context, for TCP and for local stream sockets. Configuration is
 * taken before the start; run() then fixes the limits, starts accepting and adds service threads,
 * while runSingleThreaded() serves on the caller's thread. An accepted connection passes
 * admission, has its headers checked in onHeadersParsed, reaches its handler through
 * handleConnection and leaves the books in onConnectionClosed. The connection list, peer counts,
 * statistics and acceptor share connectionsMutex_, which is recursive because locked steps call
 * each other. For an orderly end, stopAccepting() drains the listener's queue, stop() closes the
 * connections and waitUntilStopped() joins the threads.
 */
#include <http_server/AsyncServerImpl.hpp>

#include <linux/filter.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include <core/LogOptions.hpp>
#include <core/http/URL.hpp>
#include <core/system/Signals.hpp>
#include <shared_core/Assert.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>

#include "LogExceptions.hpp"
#include "PeerIdentity.hpp"
#include "PeerShares.hpp"
#include "ScheduledTick.hpp"
#include "WorkTurns.hpp"

namespace core::http {

namespace {

// A completion callback that does nothing, for answers after whose write the server has no further
// step to take.
void ignoreAnswerWrite(const boost::system::error_code&, std::size_t) {}

// Codes that make the accept loop back off, and that end the process when abortOnResourceError_ is
// set. Only the number is compared, so callers may pass a code of any error category that carries
// errno values.
bool isResourceExhaustion(int code) {
  return code == ENOMEM || code == EMFILE;
}

const char* const kAcceptedMethods[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS", "PATCH", "DELETE"};

// An exact, case-sensitive comparison: "GET" is accepted and "get" is not. Handlers added with
// addProxyHandler are not held to this list.
bool isAcceptedMethod(const std::string& method) {
  for (const char* accepted : kAcceptedMethods) {
    if (method == accepted)
      return true;
  }
  return false;
}

boost::posix_time::ptime universalTime() {
  return core::date_time::currentTimeWithMicroseconds();
}

// The location of an informational line, only when the log shows locations.
ErrorLocation infoLocation(const ErrorLocation& location) {
  return log::isLogCodeLocationsEnabled() ? location : ErrorLocation();
}

// A URI shorter than the prefix does not match, since compare() then sees only the shorter text.
// An empty prefix matches every URI.
bool hasStreamingPrefix(const std::string& uri, const std::set<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (uri.compare(0, prefix.size(), prefix) == 0)
      return true;
  }
  return false;
}

// Wraps a synchronous handler in the asynchronous signature, so that one handler table serves both
// kinds. The handler is copied into the lambda because the caller's reference may be gone when a
// request arrives.
AsyncUriHandlerFunction blockingAdapter(const UriHandlerFunction& handler) {
  return [handler](std::shared_ptr<AsyncConnection> connection) {
    runBlockingHandler(handler, connection);
  };
}

}  // namespace

// The handler fills in the connection's own response object, and the answer is written as soon as
// it returns. If it throws, the write is skipped and the exception goes on to the caller; for
// handlers run by the server that is runHandler, which logs it.
void runBlockingHandler(const UriHandlerFunction& handler,
                        const std::shared_ptr<AsyncConnection>& connection) {
  handler(*connection->request(), connection->response());
  connection->writeResponse(true, &ignoreAnswerWrite);
}

// The server's three forms of logging an exception caught in one of its steps; a system
// error is also checked for resource exhaustion when `checkResources` is set.
#define VX_SERVER_CATCH(checkResources)                                                     \
  catch (const std::system_error& e) {                                                      \
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION); \
    if (checkResources)                                                                     \
      checkForResourceExhaustion(                                                           \
          boost::system::error_code(e.code().value(), boost::system::generic_category()),   \
          ERROR_LOCATION);                                                                  \
  }                                                                                         \
  catch (const std::exception& e) {                                                         \
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION); \
  }                                                                                         \
  catch (...) {                                                                             \
    log::logErrorMessage("Unknown exception", ERROR_LOCATION);                              \
  }

// Leaves the calling setter without storing anything once the server runs. It expands to a bare
// return, so it fits only functions returning void, and BOOST_CURRENT_FUNCTION and __LINE__ name
// the setter that was misused.
#define VX_CHECK_NOT_RUNNING()                            \
  if (!checkNotRunning(BOOST_CURRENT_FUNCTION, __LINE__)) \
  return

// The three timers are built on the I/O context owned by acceptorService_, so that member has to
// be declared before them: members are initialised in declaration order, not in the order written
// here.
template <typename ProtocolType>
AsyncServerImpl<ProtocolType>::AsyncServerImpl(
    const std::string& serverName, const std::string& baseUri, bool disableOriginCheck,
    const std::vector<boost::regex>& allowedOrigins, const Headers& additionalResponseHeaders,
    int statsMonitorSeconds, const std::shared_ptr<AsyncServerStatsProvider>& statsProvider)
    : serverName_(serverName),
      baseUri_(baseUri),
      disableOriginCheck_(disableOriginCheck),
      allowedOrigins_(allowedOrigins),
      additionalResponseHeaders_(additionalResponseHeaders),
      statsMonitorSeconds_(statsMonitorSeconds),
      statsProvider_(statsProvider),
      readTimeout_(Connection::kDefaultReadTimeout),
      maxContentLength_(RequestParser::kDefaultMaxContentLength),
      scheduledCommandInterval_(boost::posix_time::seconds(3)),
      scheduledCommandTimer_(acceptorService_.ioContext()),
      acceptRetryTimer_(acceptorService_.ioContext()),
      writeDeadlineTimer_(acceptorService_.ioContext()),
      clock_(&universalTime),
      statistics_(universalTime()) {}

template <typename ProtocolType>
AsyncServerImpl<ProtocolType>::~AsyncServerImpl() {
  // Connections released from here on (the pending one, those in handlers the I/O context
  // still holds) find the server gone.
  alive_.reset();
  // Releasing the pending connection can run its destructor, and an exception leaving a destructor
  // would terminate the process.
  try {
    ptrNextConnection_.reset();
  } catch (...) {
  }
}

// True while the configuration may still change. The setters rely on it instead of a lock: what
// they store is written before the service threads exist and only read afterwards.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::checkNotRunning(const char* function, long line) {
  if (!running_)
    return true;
  // A value set now would be read by the service threads without a lock: it is not taken.
  assertionFailed("!running_", function, __FILE__, line);
  return false;
}

template <typename ProtocolType>
boost::asio::io_context& AsyncServerImpl<ProtocolType>::ioContext() {
  return acceptorService_.ioContext();
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setAbortOnResourceError(bool abort) {
  VX_CHECK_NOT_RUNNING();
  // With this set, an ENOMEM or EMFILE that reaches checkForResourceExhaustion aborts the process
  // instead of being logged as a warning.
  abortOnResourceError_ = abort;
}

// Entries are searched in the order they were added and the first matching prefix wins, so a
// longer prefix must be added before a shorter one that it begins with: after "/files", an entry
// for "/files/raw" would never be reached. baseUri_ is put in front here, so callers pass the
// prefix without it.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::addHandler(const std::string& prefix,
                                               const AsyncUriHandlerFunction& handler) {
  VX_CHECK_NOT_RUNNING();
  uriHandlers_.push_back(HandlerEntry{baseUri_ + prefix, handler, {}, false});
}

// Fills the uploadHandler slot and leaves the plain handler empty. That is how onHeadersParsed
// knows to set a form handler on the connection, and how runHandler picks the call to make.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::addUploadHandler(const std::string& prefix,
                                                     const AsyncUriUploadHandlerFunction& handler) {
  VX_CHECK_NOT_RUNNING();
  uriHandlers_.push_back(HandlerEntry{baseUri_ + prefix, {}, handler, false});
}

// The final true marks the entry as a proxy: onHeadersParsed then skips the method list and the
// origin comparison for its URIs.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::addProxyHandler(const std::string& prefix,
                                                    const AsyncUriHandlerFunction& handler) {
  VX_CHECK_NOT_RUNNING();
  uriHandlers_.push_back(HandlerEntry{baseUri_ + prefix, handler, {}, true});
}

// The check here makes the assertion name this function; the one in addHandler is what actually
// keeps a late handler out of the table.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::addBlockingHandler(const std::string& prefix,
                                                       const UriHandlerFunction& handler) {
  checkNotRunning(BOOST_CURRENT_FUNCTION, __LINE__);
  addHandler(prefix, blockingAdapter(handler));
}

// Used by runHandler when no prefix matches. Without one, such requests go to the not-found
// handler or get a plain 404.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setDefaultHandler(const AsyncUriHandlerFunction& handler) {
  VX_CHECK_NOT_RUNNING();
  defaultHandler_ = handler;
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setBlockingDefaultHandler(const UriHandlerFunction& handler) {
  checkNotRunning(BOOST_CURRENT_FUNCTION, __LINE__);
  setDefaultHandler(blockingAdapter(handler));
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setRequestFilter(const RequestFilter& filter) {
  VX_CHECK_NOT_RUNNING();
  requestFilter_ = filter;
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setResponseFilter(const ResponseFilter& filter) {
  VX_CHECK_NOT_RUNNING();
  responseFilter_ = filter;
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setNotFoundHandler(const NotFoundHandler& handler) {
  VX_CHECK_NOT_RUNNING();
  notFoundHandler_ = handler;
}

// Stored as given, without baseUri_ in front, unlike the handler prefixes. It is compared with the
// start of the connection's whole URI when the connection closes, so the caller includes the base
// itself.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::addStatsIgnoredUriPrefix(const std::string& prefix) {
  VX_CHECK_NOT_RUNNING();
  statsIgnoredUriPrefixes_.insert(prefix);
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setReadTimeout(std::chrono::milliseconds timeout) {
  VX_CHECK_NOT_RUNNING();
  readTimeout_ = timeout;
}

// Zero turns write deadlines off altogether: the sweep is not armed. A positive value is also the
// grace period that the minimum write rate is added to.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setWriteTimeout(std::chrono::milliseconds timeout) {
  VX_CHECK_NOT_RUNNING();
  writeTimeout_ = timeout;
}

// Looked at only by the write deadline sweep, so it has no effect unless a write timeout is set
// too. Zero leaves only the check for writes that make no progress.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setMinimumWriteRate(std::uint64_t bytesPerSecond) {
  VX_CHECK_NOT_RUNNING();
  minimumWriteRate_ = bytesPerSecond;
}

// Handed to the work turns only when peer shares are on; otherwise makeTurns passes zero in its
// place.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setAnswerByteLimit(std::uint64_t bytes) {
  VX_CHECK_NOT_RUNNING();
  answerByteLimit_ = bytes;
}

// Zero asks run() to derive a limit from the process's descriptor limit. If that cannot be read or
// is infinite, the limit stays zero and connections are not counted against one.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setConnectionLimit(std::size_t limit) {
  VX_CHECK_NOT_RUNNING();
  connectionLimit_ = limit;
}

// Switches admission from one overall limit to a share for each peer (admitByShare), and makes
// run() create work turns even when no number of working threads was set.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setPeerShares(bool enabled) {
  VX_CHECK_NOT_RUNNING();
  peerShares_ = enabled;
}

// Matters only for TCP with peer shares: peers are then looked up once the number of connections
// makes their shares matter, not at each accept.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setLazyPeerIdentity(bool lazy) {
  VX_CHECK_NOT_RUNNING();
  lazyPeerIdentity_ = lazy;
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setSpareThread(bool spare) {
  VX_CHECK_NOT_RUNNING();
  spareThread_ = spare;
}

// The timer fires once, so each sweep arms the next. Timeouts of 200 ms, 5 s and 30 s give periods
// of 50 ms, 500 ms and 1 s. A stop ends the chain, because the handler returns without arming
// again once running_ is false.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::armWriteDeadlineSweep() {
  // A tenth of the deadline, within 50 ms and 1 s: a stalled connection goes soon after it.
  const auto period = std::clamp(writeTimeout_ / 10, std::chrono::milliseconds(50),
                                 std::chrono::milliseconds(1000));
  writeDeadlineTimer_.expires_after(period);
  writeDeadlineTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || !running_)
      return;
    // Sweeping and arming have separate try blocks, so that a sweep that throws is logged and the
    // next one still comes.
    try {
      sweepStalledWrites();
    }
    VX_SERVER_CATCH(false)
    try {
      armWriteDeadlineSweep();
    }
    VX_SERVER_CATCH(false)
  });
}

// Closes connections on two grounds: a client that has taken nothing for the whole timeout, and
// one that takes something but too slowly. It works on strong references copied out of the list,
// so close() can report back and change the list while this loop goes on.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::sweepStalledWrites() {
  const std::vector<std::shared_ptr<Connection>> live = liveConnections();
  const auto now = std::chrono::steady_clock::now();
  std::size_t stalled = 0;
  std::size_t slow = 0;
  for (const auto& connection : live) {
    // A stream's writer keeps deadlines of its own.
    if (connection->writesItsOwnBody())
      continue;
    if (connection->writeStalledFor(now) >= writeTimeout_) {
      connection->close();
      ++stalled;
      // One already closed as stalled must not be counted a second time as slow.
      continue;
    }
    if (minimumWriteRate_ == 0)
      continue;
    const auto write = connection->writeUnderWay(now);
    if (!write)
      continue;
    // The deadline, and the time the write's bytes take at the minimum rate.
    const auto allowed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        writeTimeout_ + std::chrono::microseconds(write->bytes * 1000000 / minimumWriteRate_));
    if (write->elapsed > allowed) {
      connection->close();
      ++slow;
    }
  }
  if (stalled > 0) {
    log::logWarningMessage("Closed " + std::to_string(stalled) +
                               " connection(s) whose client took no part of an answer for " +
                               std::to_string(writeTimeout_.count()) + " ms",
                           ERROR_LOCATION);
  }
  if (slow > 0) {
    log::logWarningMessage("Closed " + std::to_string(slow) +
                               " connection(s) whose client took an answer more slowly than " +
                               std::to_string(minimumWriteRate_) +
                               " bytes a second after its first " +
                               std::to_string(writeTimeout_.count()) + " ms",
                           ERROR_LOCATION);
  }
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setMaxContentLength(std::uint64_t limit) {
  VX_CHECK_NOT_RUNNING();
  maxContentLength_ = limit;
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setConnectionOptions(const ConnectionOptions& options) {
  VX_CHECK_NOT_RUNNING();
  connectionOptions_ = options;
}

// The time between two ticks of the scheduled commands. Commands are looked at only on a tick, so
// none can run more often than this.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setScheduledCommandInterval(
    const boost::posix_time::time_duration& interval) {
  VX_CHECK_NOT_RUNNING();
  scheduledCommandInterval_ = interval;
}

// May be called while the server runs, unlike the handler setters, because the list has its own
// mutex. That mutex is not recursive and is held while commands execute, so a command must not add
// another from inside its execute().
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::addScheduledCommand(
    const std::shared_ptr<ScheduledCommand>& command) {
  // An empty command would end every later tick.
  if (!command) {
    assertionFailed("command", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(scheduledCommandMutex_);
    scheduledCommands_.push_back(command);
  }
  VX_LOG_EXCEPTIONS
}

// The statistics window is restarted in the same locked step, so that its start and its later
// readings come from the same clock.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setClockForTest(Clock clock) {
  std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
  clock_ = std::move(clock);
  statistics_.restartWindow(clock_());
}

// Arms one tick. Both the start of the server and the end of each tick come through here, and an
// exception is logged rather than passed on to the start or to the event loop.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::waitForScheduledCommandTimer() {
  try {
    scheduledCommandTimer_.expires_at(
        scheduledTickExpiry(scheduledCommandInterval_, std::chrono::system_clock::now()));
    scheduledCommandTimer_.async_wait(
        [this](const boost::system::error_code& ec) { handleScheduledCommandTimer(ec); });
  } catch (const boost::system::system_error& e) {
    log::logError(Error(e.code(), ERROR_LOCATION));
  }
  VX_SERVER_CATCH(false)
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::handleScheduledCommandTimer(
    const boost::system::error_code& ec) {
  // A cancelled wait ends the ticks quietly, and another error ends them with a log line; in both
  // cases the timer is not armed again.
  if (ec == boost::asio::error::operation_aborted)
    return;
  if (ec) {
    log::logError(Error(ec, ERROR_LOCATION));
    return;
  }
  try {
    runScheduledCommands();
  }
  VX_SERVER_CATCH(false)
  // Whatever the commands did: one that throws must not end the ticks of the others.
  waitForScheduledCommandTimer();
}

// Runs the commands in the order they were added, with the list locked throughout, so a slow
// command delays the others as well as any addScheduledCommand call. Each has its own try block,
// so one that throws does not cost those after it their turn.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::runScheduledCommands() {
  std::lock_guard<std::mutex> lock(scheduledCommandMutex_);
  for (const auto& command : scheduledCommands_) {
    try {
      command->execute();
    } catch (const std::exception& e) {
      log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
    } catch (...) {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
    }
  }
  // Only after every command of the tick has had its turn; the others keep their order.
  scheduledCommands_.erase(std::remove_if(scheduledCommands_.begin(), scheduledCommands_.end(),
                                          [](const std::shared_ptr<ScheduledCommand>& command) {
                                            return command->finished();
                                          }),
                           scheduledCommands_.end());
}

// Serves on the calling thread and returns only when the event loop has ended. The setup that
// run() does is not repeated here: no descriptor-based limit, no stats monitor and no work turns,
// so each handler runs directly on this thread.
template <typename ProtocolType>
Error AsyncServerImpl<ProtocolType>::runSingleThreaded() {
  // Set before the first accept, because admission refuses connections while running_ is false.
  running_ = true;
  acceptNextRequest();
  waitForScheduledCommandTimer();
  if (writeTimeout_.count() > 0)
    armWriteDeadlineSweep();
  runServiceThread();
  return Success();
}

// Starts the server and returns while the service threads work; a second call on a running server
// changes nothing and reports success. The limit, the turns and the listener's ends are settled
// first because admission and the service threads read them without a lock.
template <typename ProtocolType>
Error AsyncServerImpl<ProtocolType>::run(std::size_t threads) {
  if (running_)
    return Success();

  rlimit limit{};
  // Takes three quarters of the soft descriptor limit, leaving the rest for files and other
  // sockets: 1024 gives 768. Dividing before multiplying keeps a very large limit from
  // overflowing, at the cost of rounding 1023 down to 765.
  if (connectionLimit_ == 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY)
    connectionLimit_ = static_cast<std::size_t>(limit.rlim_cur) / 4 * 3;

  initStatsMonitor();
  makeTurns(threads);
  if constexpr (std::is_same_v<ProtocolType, boost::asio::ip::tcp>) {
    // The listening socket's ends are read once here and reused in admitByShare for each accepted
    // connection. When they cannot be had, admission asks with the connection's descriptor alone.
    if (peerShares_ && acceptorService_.acceptor().is_open()) {
      if (std::optional<TcpEnds> ends = listenerEnds(acceptorService_.acceptor().native_handle()))
        listenerEnds_ = std::make_shared<const TcpEnds>(std::move(*ends));
    }
  }
  // Below this many connections, one more cannot take any peer to its share, however many
  // peers they are of: the largest count below the share of as many peers and one.
  unknownPeersUpTo_ = 0;
  // With a limit of 100 this stops at 10: 9 is below 100 / 10 = 10, but 10 is not below 100 / 11 =
  // 9. With a limit of 1, or none, it stays 0 and admitUnknownPeer turns every connection over to
  // the full look-up.
  while (connectionLimit_ > 0 &&
         unknownPeersUpTo_ < connectionLimit_ / std::max<std::size_t>(2, unknownPeersUpTo_ + 1))
    ++unknownPeersUpTo_;
  // Must come before acceptNextRequest, which can take queued connections on this very thread:
  // admission would refuse them while running_ is false.
  running_ = true;
  acceptNextRequest();
  waitForScheduledCommandTimer();
  if (writeTimeout_.count() > 0)
    armWriteDeadlineSweep();

  // A new thread inherits the signal mask of the thread that creates it, so signals are blocked
  // before the service threads are made; they then start with them blocked and signals go to other
  // threads.
  core::system::SignalBlocker blocker;
  Error error = blocker.blockAll();
  if (error)
    return error;

  try {
    const std::size_t started = serviceThreadsFor(threads);
    for (std::size_t i = 0; i < started; ++i)
      threads_.push_back(std::make_shared<std::thread>([this]() { runServiceThread(); }));
  } catch (const std::system_error& e) {
    return systemError(e, ERROR_LOCATION);
  }
  return Success();
}

// How many handlers may run at once, apart from how many threads serve the I/O context. Zero sets
// no separate number.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::setWorkingThreads(std::size_t working) {
  VX_CHECK_NOT_RUNNING();
  workingThreads_ = working;
}

// Creates the turns that bound how many handlers run at once, or leaves turns_ null, in which case
// handleConnection calls handlers directly. With 16 threads and 4 working threads there are 4
// turns; with peer shares alone there are as many turns as threads, and they serve only to order
// the peers.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::makeTurns(std::size_t threads) {
  if (turns_ || threads == 0 || (!peerShares_ && workingThreads_ == 0))
    return;
  WorkTurns::Limits limits;
  limits.turns = workingThreads_ > 0 ? std::min(workingThreads_, threads) : threads;
  // Only turns fewer than the threads stand for the cores: a thread waiting then leaves a
  // core to another.
  limits.lendWhileWaiting = workingThreads_ > 0;
  limits.answerBytes = peerShares_ ? answerByteLimit_ : 0;
  turns_ = std::make_shared<WorkTurns>(limits);
}

// With 8 threads and 8 turns the spare makes 9. With 4 working threads out of 8 no spare is added,
// since 4 threads are already beyond the turns.
template <typename ProtocolType>
std::size_t AsyncServerImpl<ProtocolType>::serviceThreadsFor(std::size_t threads) const {
  // A thread to spare beyond the turns: the one that reads a request of a peer with few while
  // a heavy peer holds every turn, and runs it.
  if (!turns_ || !spareThread_ || (workingThreads_ > 0 && workingThreads_ < threads))
    return threads;
  return threads + 1;
}

// The body of each service thread, and of the caller's thread in single-threaded mode. The scope
// registers the thread with the turns for as long as it serves.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::runServiceThread() {
  std::optional<WorkTurns::ThreadScope> scope;
  if (turns_)
    scope.emplace(*turns_);
  // A handler that throws costs the loop one turn, not the pool a thread.
  for (;;) {
    try {
      // A normal return means the loop was stopped or ran out of work. After an exception from a
      // handler, Asio allows run() to be called again without a restart, which is what the
      // surrounding loop does.
      ioContext().run();
      return;
    } catch (const boost::system::system_error& e) {
      log::logError(Error(e.code(), ERROR_LOCATION));
    } catch (const std::system_error& e) {
      log::logError(systemError(e, ERROR_LOCATION));
    } catch (const std::exception& e) {
      log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
    } catch (...) {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
    }
    // A stop may have come while the exception was being logged; running the loop again would then
    // do nothing useful.
    if (ioContext().stopped())
      return;
  }
}

// Does nothing when the acceptor is already closed, so stopAccepting and stop may both call it.
// Both do so with connectionsMutex_ held, which the recursive mutex allows.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::closeAcceptor() {
  // Under the lock that the accept step holds, so the two never use the acceptor at once.
  std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
  if (acceptorService_.acceptor().is_open()) {
    boost::system::error_code ec;
    acceptorService_.acceptor().close(ec);
    if (ec)
      log::logError(Error(ec, ERROR_LOCATION));
  }
}

// Turns new clients away while leaving the listener open for those already queued. A listener that
// is not TCP has no packets to filter and goes through removeSocketPath instead.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::refuseNewConnects() {
  if constexpr (std::is_same_v<ProtocolType, boost::asio::ip::tcp>) {
    // The first packet of a connect (SYN without ACK) is dropped: the client tries again a
    // moment later and is refused by the closed listener. The handshakes already under way
    // end in the queue, since their last packets pass.
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),  // the TCP header's flags
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    if (acceptorService_.acceptor().is_open() &&
        ::setsockopt(acceptorService_.acceptor().native_handle(), SOL_SOCKET, SO_ATTACH_FILTER,
                     &program, sizeof(program)) != 0)
      log::logError(systemError(errno, ERROR_LOCATION));
  } else {
    removeSocketPath();
  }
}

// Returns with the listener closed while the established connections go on; stop() is what ends
// those. It blocks the caller by sleeping, and it relies on service threads to take the queued
// connections meanwhile.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::stopAccepting() {
  // A connection its client completed before the stop waits in the listener's queue, and its
  // request may be there already; closing the listener would reset it. New connects are
  // turned away first, then the accept loop takes what is queued until the queue has stayed
  // empty for a moment (a handshake under way may still end in it), for up to a second.
  refuseNewConnects();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int emptyLooks = 0;
  try {
    for (;;) {
      {
        // Held for one look at a time and released for the sleep, because the accept step needs
        // the same lock to empty the queue.
        std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
        if (!acceptorService_.acceptor().is_open())
          return;
        pollfd queued{acceptorService_.acceptor().native_handle(), POLLIN, 0};
        // A waiting connection sets the count back to zero, so the queue has to look empty five
        // times in a row, 2 ms or more apart, before the listener is closed.
        emptyLooks = ::poll(&queued, 1, 0) > 0 ? 0 : emptyLooks + 1;
        if (!running_ || std::chrono::steady_clock::now() >= deadline || emptyLooks >= 5) {
          closeAcceptor();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  VX_LOG_EXCEPTIONS
}

// Turns the list of weak references into strong ones under the lock, leaving out connections that
// are already being destroyed. Callers then use the connections without holding the server's lock.
// An exception is logged and the result may be short or empty.
template <typename ProtocolType>
std::vector<std::shared_ptr<typename AsyncServerImpl<ProtocolType>::Connection>>
AsyncServerImpl<ProtocolType>::liveConnections() {
  std::vector<std::shared_ptr<Connection>> connections;
  try {
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    connections.reserve(connections_.size());
    for (const auto& weak : connections_) {
      if (std::shared_ptr<Connection> connection = weak.lock())
        connections.push_back(std::move(connection));
    }
  }
  VX_LOG_EXCEPTIONS
  return connections;
}

// Offers the answer to each live connection; which of them count as silent is decided by the
// connection.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::answerSilentConnections(const Response& answer) {
  for (const auto& connection : liveConnections())
    connection->answerIfSilent(answer);
}

template <typename ProtocolType>
std::size_t AsyncServerImpl<ProtocolType>::busyConnectionCount() {
  const std::vector<std::shared_ptr<Connection>> connections = liveConnections();
  // Asked outside the server's lock: a connection reports its close under its own.
  return static_cast<std::size_t>(
      std::count_if(connections.begin(), connections.end(),
                    [](const auto& connection) { return connection->hasRequestInProgress(); }));
}

// Ends service at once, without waiting for requests in progress. It does not join the service
// threads, so waitUntilStopped() has to follow before the server may be destroyed.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::stop() {
  log::logDebugAction([this](std::optional<log::LogMessageProperties>&) {
    return "Stopping server: " + serverName_;
  });

  // Ordered by owner rather than by pointer value, so an entry keeps its place and can still be
  // found after its connection has expired.
  std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections;
  try {
    // Clearing running_ and copying the list happen under one lock. Admission tests running_ under
    // the same lock, so a connection is either in this copy and closed below, or refused.
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    closeAcceptor();
    ioContext().stop();
    running_ = false;
    connections = connections_;
  }
  VX_LOG_EXCEPTIONS

  // Handlers still waiting for a turn are dropped outside the lock: a connection that goes
  // with its handler reports its close.
  if (turns_)
    turns_->close();

  // The list is not cleared here: each connection leaves it through its own close report
  // (or its destructor's), so that one whose close another thread has already begun is still
  // counted as finished or dropped when that thread gets there.
  //
  // The connection waiting to be accepted is not touched: its socket is given the accepted
  // descriptor by the accept's handler, which a service thread may be running now. That
  // handler finds the server stopped and closes it (admission refuses once running_ is
  // false); an accept whose handler never runs keeps the descriptor in the operation, which
  // closes it.
  for (const auto& weak : connections) {
    if (auto connection = weak.lock())
      connection->close();
  }

  log::logDebugAction([this](std::optional<log::LogMessageProperties>&) {
    return "Server stopped: " + serverName_;
  });
}

// Call it after stop(), or it blocks for as long as the server runs, and not from a service
// thread, which cannot join itself. After runSingleThreaded() there are no threads to wait for.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::waitUntilStopped() {
  for (const auto& thread : threads_) {
    if (thread->joinable())
      thread->join();
  }
}

// Counts the admitted connections that have not yet reported their close, idle ones included. An
// exception while counting gives 0.
template <typename ProtocolType>
int AsyncServerImpl<ProtocolType>::getActiveConnectionCount() {
  try {
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    return static_cast<int>(connections_.size());
  }
  VX_LOG_EXCEPTIONS
  return 0;
}

// Appends to the connections the caller passes in, fills info, and returns the next sequence
// number to be given out. List and counters are read under one lock, so they describe the same
// moment. With reset set, the statistics are asked to begin anew as well.
template <typename ProtocolType>
std::int64_t AsyncServerImpl<ProtocolType>::getServerInfoSnapshot(
    std::vector<ConnectionInfo>& connections, ServerInfo& info, bool reset) {
  const std::size_t given = connections.size();
  try {
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    const boost::posix_time::ptime now = clock_();
    for (const auto& weak : connections_) {
      auto connection = weak.lock();
      if (!connection)
        continue;
      typename Connection::StatsView view = connection->statsView();
      connections.push_back(ConnectionInfo{
          connection->isClosed(), connection->isRequestDispatched(),
          connection->isResponseStarted(), std::move(view.uri), std::move(view.label),
          view.startTime, static_cast<std::int64_t>(connection->sequenceNumber())});
    }
    statistics_.snapshot(now, reset, info);
    return nextSequenceNumber_;
  }
  VX_LOG_EXCEPTIONS
  // Recognisably empty rather than half filled.
  connections.resize(given);
  info = ServerInfo();
  return 0;
}

// Registers the periodic report once, and not at all when the interval is 0. It needs scheduled
// ticks to run, and run() starts those after this call.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::initStatsMonitor() {
  if (statsMonitorInitialized_ || statsMonitorSeconds_ == 0)
    return;
  statsMonitorInitialized_ = true;
  log::logInfoMessage("Server: " + serverName_ + " - stats monitor reporting interval: " +
                          std::to_string(statsMonitorSeconds_) + "s",
                      infoLocation(ERROR_LOCATION));
  addScheduledCommand(std::make_shared<PeriodicCommand>(
      boost::posix_time::seconds(statsMonitorSeconds_), [this]() { return logStatsMonitor(); }));
}

// Takes a snapshot that also resets the counters, so each report covers the time since the last
// one. It runs as a scheduled command, with scheduledCommandMutex_ held, and then takes
// connectionsMutex_; code holding the latter must not wait for the former.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::logStatsMonitor() {
  std::vector<ConnectionInfo> connections;
  ServerInfo info;
  const std::int64_t nextSequenceNumber = getServerInfoSnapshot(connections, info, true);
  // Stays empty if closing the interval throws, and the report is still written.
  std::optional<std::int64_t> idleIntervals;
  try {
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    idleIntervals = statistics_.endInterval(info.numRequests >= 1,
                                            info.numStreaming >= 1 || !connections.empty());
  }
  VX_LOG_EXCEPTIONS

  const ErrorLocation location = infoLocation(ERROR_LOCATION);
  for (const std::string& line :
       statsReportLines(serverName_, statsMonitorSeconds_, info, nextSequenceNumber,
                        connections.size(), idleIntervals))
    log::logInfoMessage(line, location);

  // The lines for single connections are built only at debug level, because there can be as many
  // as there are connections.
  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    const boost::posix_time::ptime now = clock_();
    for (const ConnectionInfo& connection : connections)
      log::logDebugMessage(activeConnectionLine(serverName_, connection, now), location);
  }
  return true;
}

// The accept step: it builds a connection, lets the acceptor fill its socket and passes it to
// takeAccepted, until the queue is empty or the batch is full, and then leaves a waiting accept
// with the reactor. ptrNextConnection_ is one slot, so only one accept may be under way at a time.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::acceptNextRequest() {
  // Connections can outlive the server inside handlers the I/O context still holds. Each callback
  // therefore tries this token first, and the destructor resets alive_ before it releases
  // anything.
  std::weak_ptr<int> alive = alive_;
  auto onHeadersParsed = [this, alive](std::shared_ptr<Connection> connection, Request* request) {
    auto keep = alive.lock();
    return keep && this->onHeadersParsed(std::move(connection), request);
  };
  auto onConnection = [this, alive](std::shared_ptr<Connection> connection, Request* request) {
    if (auto keep = alive.lock())
      handleConnection(std::move(connection), request);
  };
  auto onClosed = [this, alive](std::weak_ptr<Connection> connection, bool destroying,
                                bool dispatched) {
    if (auto keep = alive.lock())
      onConnectionClosed(std::move(connection), destroying, dispatched);
  };
  RequestFilter requestFilter = [this, alive](boost::asio::io_context& context, Request* request,
                                              std::function<void(std::shared_ptr<Response>)> next) {
    if (alive.lock())
      applyRequestFilter(context, request, std::move(next));
    else
      next(nullptr);
  };
  ResponseFilter responseFilter = [this, alive](const Request& request, Response* response) {
    if (auto keep = alive.lock())
      applyResponseFilter(request, response);
  };

  // Connections already waiting to be accepted are taken here, one after the other: through
  // the reactor each would cost a pass of the whole queue, and in a burst of connects (a
  // client's connections reaching their request limit together) the last would wait for
  // every other's pass. At most kAcceptedAtOnce, then the reactor's turn again.
  for (std::size_t taken = 0;; ++taken) {
    boost::system::error_code ec;
    {
      std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
      auto& acceptor = acceptorService_.acceptor();
      if (!acceptor.is_open())
        return;
      // Taken for each connection object built, including the one that waits with the reactor, so
      // the numbers run ahead of the connections actually accepted.
      std::int64_t sequenceNumber = nextSequenceNumber_++;
      auto connection = std::make_shared<Connection>(
          ioContext(), sslContext_, static_cast<std::uint64_t>(sequenceNumber), onHeadersParsed,
          onConnection, onClosed, requestFilter, responseFilter);
      connection->setReadTimeout(readTimeout_);
      connection->setMaxContentLength(maxContentLength_);
      connection->setOptions(connectionOptions_);
      // With peer shares the writes are tracked once the peer is known (admitByShare).
      if (writeTimeout_.count() > 0 && !peerShares_)
        connection->trackWrites();
      // The slot keeps the connection alive while the accept is under way, and it is where
      // takeAccepted finds it.
      ptrNextConnection_ = connection;
      bool atOnce = taken < kAcceptedAtOnce;
      if (atOnce && !acceptor.non_blocking()) {
        // A listener that cannot be made non-blocking is left to the reactor.
        boost::system::error_code modeError;
        acceptor.non_blocking(true, modeError);
        atOnce = !modeError;
      }
      if (atOnce)
        acceptor.accept(connection->socket(), ec);
      // An empty queue is no error: the same connection object, still without a socket, is given
      // to the waiting accept. The call returns at once, and handleAccept carries on when a client
      // comes.
      if (!atOnce || ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        acceptor.async_accept(connection->socket(),
                              [this](const boost::system::error_code& ec) { handleAccept(ec); });
        return;
      }
    }
    const bool exhausted = takeAccepted(ec);
    // After exhaustion the retry timer takes over, and a bad descriptor means the listener was
    // closed, so both leave the loop. After another error the loop simply builds the next
    // connection.
    if (exhausted || (ec && ec.value() == EBADF)) {
      if (exhausted)
        continueAccepting(true);
      return;
    }
  }
}

// A cancelled accept, as when the listener is closed, does not start another one. Any other
// outcome goes through takeAccepted, whose result says whether to pause first.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::handleAccept(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted)
    return;
  continueAccepting(takeAccepted(ec));
}

// Finishes one accept and tells the caller whether to back off before the next. Exceptions are
// absorbed here, so one connection that fails does not end the accept loop.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::takeAccepted(const boost::system::error_code& ec) {
  bool exhausted = false;
  try {
    if (!ec) {
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
        connection = ptrNextConnection_;
      }
      std::shared_ptr<Connection> evicted;
      const bool admitted = admitConnection(connection, &evicted);
      // Closed before the newcomer starts, and after admission has released the lock, since a
      // close reports back through onConnectionClosed.
      if (evicted)
        evicted->close();
      if (!admitted) {
        connection->close();
      } else {
        boost::system::error_code optionError;
        // Keepalive lets the kernel notice clients that vanished without closing. Failing to set
        // it is only logged, and the connection is served all the same.
        connection->socket().set_option(boost::asio::socket_base::keep_alive(true), optionError);
        if (optionError) {
          log::logDebugAction([&](std::optional<log::LogMessageProperties>&) {
            return serverName_ + " - could not enable keepalive: " + optionError.message();
          });
        }
        // Comes last, because reading can lead to a request on another thread: by now the
        // connection is listed and has its peer set.
        connection->startReading(clock_());
      }
    } else if (ec.value() != EBADF) {
      log::logError(Error(ec, ERROR_LOCATION));
      exhausted = isResourceExhaustion(ec.value());
      checkForResourceExhaustion(ec, ERROR_LOCATION);
    }
  } catch (const std::system_error& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
    boost::system::error_code code(e.code().value(), boost::system::generic_category());
    exhausted = exhausted || isResourceExhaustion(code.value());
    checkForResourceExhaustion(code, ERROR_LOCATION);
  } catch (const std::exception& e) {
    log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
  } catch (...) {
    log::logErrorMessage("Unknown exception", ERROR_LOCATION);
  }
  return exhausted;
}

// The plain limit, used without peer shares. connectionLimitReached_ remembers that the warning
// was given: with a limit of 768, the first refusal at 768 logs, later ones are silent, and a
// check that finds fewer connections arms the warning again.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::overConnectionLimit() {
  std::size_t live = 0;
  bool firstRefusal = false;
  {
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    live = connections_.size();
    if (connectionLimit_ == 0 || live < connectionLimit_) {
      connectionLimitReached_ = false;
      return false;
    }
    firstRefusal = !connectionLimitReached_;
    connectionLimitReached_ = true;
  }
  if (firstRefusal) {
    log::logWarningMessage(
        "Connection limit reached (" + std::to_string(live) + "); new connections are closed",
        ERROR_LOCATION);
  }
  return true;
}

// Decides whether a new connection is kept, and lists it if so. With peer shares, room may be made
// by giving up another connection, which is returned in evicted for the caller to close.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::admitConnection(const std::shared_ptr<Connection>& connection,
                                                    std::shared_ptr<Connection>* evicted) {
  if (peerShares_)
    return admitByShare(connection, evicted);
  if (overConnectionLimit())
    return false;
  return addConnection(connection);
}

// Identifies the peer, then decides and records the outcome in one locked step, so that two
// decisions cannot use the same counts. A refused connection is left out of the books, and the
// caller closes it.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::admitByShare(const std::shared_ptr<Connection>& connection,
                                                 std::shared_ptr<Connection>* evicted) {
  // The kernel's answers come before the lock: the socket table's costs a system call.
  PeerIdentity peer;
  const int fd = connection->socket().native_handle();
  if constexpr (std::is_same_v<ProtocolType, boost::asio::local::stream_protocol>) {
    peer = localPeer(fd);
  } else {
    const TcpEnds ends = listenerEnds_ ? tcpEnds(fd, *listenerEnds_) : tcpEnds(fd);
    // While few connections are held the newcomer is counted without a look-up. Once that is no
    // longer possible, those counted so far are identified first, because decideShare needs a true
    // count for each peer.
    if (lazyPeerIdentity_) {
      if (admitUnknownPeer(connection, ends))
        return true;
      identifyUnknownPeers();
    }
    peer = tcpPeer(ends);
  }
  system::user::UserIdentity identity;
  if (peer.uid)
    identity.userId = *peer.uid;
  if (peer.gid)
    identity.groupId = *peer.gid;
  const std::string key = peer.key();
  connection->setPeer(identity, peer.address, key);
  trackPeersWrites(connection, key);

  // Composed under the lock, where the counts are at hand, and logged after it is released.
  std::string warning;
  bool admitted = false;
  {
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    // A stop copies the list under this lock: one admitted after it would never be closed.
    if (!running_)
      return false;
    const ShareDecision decision =
        connectionLimit_ == 0
            ? ShareDecision()
            : decideShare(peerCounts_, key, connections_.size(), connectionLimit_);
    if (decision.kind == ShareDecision::Kind::AdmitAfterClosingIdlestOf) {
      *evicted = idlestConnectionOf(decision.over);
      admitted = *evicted != nullptr;
      // The evicted connection gives up its peer's count at once, so the counts are right before
      // it closes. It stays in connections_ until its close report, and forgetPeer then finds
      // nothing left to do.
      if (admitted)
        forgetPeer(*evicted);
    } else {
      admitted = decision.kind == ShareDecision::Kind::Admit;
    }
    const auto held = peerCounts_.find(key);
    if (admitted) {
      connections_.insert(connection);
      peerOf_[connection] = CountedPeer{key, nullptr};
      ++peerCounts_[key];
      connectionLimitReached_ = false;
    } else if (held == peerCounts_.end()) {
      // A peer that holds nothing is not remembered: the limit, not its share, refused it.
      if (!connectionLimitReached_) {
        connectionLimitReached_ = true;
        warning = "Connection limit reached (" + std::to_string(connections_.size()) +
                  "); new connections are closed";
      }
    } else if (peersAtShare_.insert(key).second) {
      // Told once while the peer holds connections.
      warning = "Connections of " + key + " refused: it holds " + std::to_string(held->second) +
                " of " + std::to_string(connectionLimit_) + " connections, its share is " +
                std::to_string(decision.share);
    }
  }
  if (!warning.empty())
    log::logWarningMessage(warning, ERROR_LOCATION);
  return admitted;
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::trackPeersWrites(const std::shared_ptr<Connection>& connection,
                                                     const std::string& key) {
  // Its writes count as its peer's bytes waiting, for the peer's share of them.
  if (turns_ && answerByteLimit_ > 0) {
    // The callback holds its own reference to the turns, so it stays valid however long the
    // connection lives.
    connection->trackWrites(
        [turns = turns_, key](std::int64_t bytes) { turns->addWaitingBytes(key, bytes); });
  } else {
    connection->trackWrites();
  }
}

// Admits a TCP connection without the look-up of its peer's identity, counting it under the empty
// key. False does not mean refused, only that the caller must go through the full share decision.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::admitUnknownPeer(const std::shared_ptr<Connection>& connection,
                                                     const TcpEnds& ends) {
  // One lock for the common case of a server that is far from its limit.
  std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
  // A newcomer's peer need not be known while so few connections are held that no peer can
  // be at its share: counted with the others not known yet, until there are more. Once stopped,
  // the share's admission below refuses it.
  if (!running_ || connections_.size() >= unknownPeersUpTo_)
    return false;
  // Set before the connection is listed: a stop may answer it from another thread as soon as
  // it is, and finds its writes tracked.
  connection->setPeer(system::user::UserIdentity(), ends.peerAddress, std::string());
  trackPeersWrites(connection, std::string());
  connections_.insert(connection);
  // The stored ends mark the entry as not yet identified and are what identifyUnknownPeers works
  // from later. An entry of a known peer holds null here, and unknownPeers_ counts the entries
  // that do not.
  peerOf_[connection] = CountedPeer{std::string(), std::make_shared<TcpEnds>(ends)};
  ++peerCounts_[std::string()];
  ++unknownPeers_;
  connectionLimitReached_ = false;
  return true;
}

// Moves the connections counted under the empty key to their peers' own keys. Three unknown ones,
// two from peer A and one from B, turn a count of 3 into A: 2 and B: 1, and unknownPeers_ falls to
// 0. It locks twice, with the slow look-ups in between.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::identifyUnknownPeers() {
  std::vector<std::pair<std::weak_ptr<Connection>, std::shared_ptr<const TcpEnds>>> unknown;
  {
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    if (unknownPeers_ == 0)
      return;
    for (const auto& [weak, counted] : peerOf_) {
      if (counted.ends)
        unknown.emplace_back(weak, counted.ends);
    }
  }
  // The look-ups outside the lock, from the ends read at accept (the socket may be closing).
  std::vector<std::pair<std::weak_ptr<Connection>, std::string>> keys;
  for (const auto& [weak, ends] : unknown)
    keys.emplace_back(weak, tcpPeer(*ends).key());
  std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
  for (const auto& [weak, key] : keys) {
    const auto entry = peerOf_.find(weak);
    // Gone meanwhile, or forgotten to make room.
    if (entry == peerOf_.end() || !entry->second.ends)
      continue;
    // The old key's count is dropped before the new one is raised, and an entry reaching zero is
    // removed, because a key found in peerCounts_ is taken to mean a peer that holds something.
    const auto count = peerCounts_.find(entry->second.key);
    if (count != peerCounts_.end() && --count->second == 0)
      peerCounts_.erase(count);
    entry->second = CountedPeer{key, nullptr};
    ++peerCounts_[key];
    --unknownPeers_;
  }
}

// Finds, among the given peers, the connection whose last activity lies furthest back, passing
// over those closed or inside a handler. Returns null when none qualifies, and the newcomer is
// then refused. The caller must hold connectionsMutex_, since this walks peerOf_.
template <typename ProtocolType>
std::shared_ptr<typename AsyncServerImpl<ProtocolType>::Connection>
AsyncServerImpl<ProtocolType>::idlestConnectionOf(const std::set<std::string>& peers) {
  std::shared_ptr<Connection> idlest;
  std::chrono::steady_clock::time_point since;
  for (const auto& [weak, counted] : peerOf_) {
    if (peers.count(counted.key) == 0)
      continue;
    std::shared_ptr<Connection> connection = weak.lock();
    // One whose request a handler is working on goes last: it is not idle.
    if (!connection || connection->isClosed() || connection->inHandler())
      continue;
    const std::chrono::steady_clock::time_point active = connection->lastActivity();
    if (!idlest || active < since) {
      idlest = std::move(connection);
      since = active;
    }
  }
  return idlest;
}

// Takes a connection out of the peer books and does nothing if it is not there, so an eviction and
// the later close report may both call it. The caller must hold connectionsMutex_.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::forgetPeer(const std::weak_ptr<Connection>& connection) {
  const auto entry = peerOf_.find(connection);
  if (entry == peerOf_.end())
    return;
  if (entry->second.ends)
    --unknownPeers_;
  const auto count = peerCounts_.find(entry->second.key);
  if (count != peerCounts_.end() && --count->second == 0) {
    // Has to come before the next line, which destroys the key that count refers to.
    peersAtShare_.erase(count->first);
    peerCounts_.erase(count);
  }
  peerOf_.erase(entry);
}

// Lists a connection without any peer books, for servers that do not use peer shares. False,
// whether from a stop or an exception, makes the caller close it.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::addConnection(const std::weak_ptr<Connection>& connection) {
  try {
    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    // A stop copies the list under this lock: one added after it would never be closed.
    if (!running_)
      return false;
    connections_.insert(connection);
    return true;
  }
  VX_LOG_EXCEPTIONS
  return false;
}

// After a failed accept for want of descriptors the client stays in the listener's queue, so an
// immediate retry would fail in the same way and spin. The pause gives other connections time to
// close.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::scheduleAcceptRetry() {
  log::logDebugAction([this](std::optional<log::LogMessageProperties>&) {
    return serverName_ + " - backing off 100ms before re-accepting after resource exhaustion";
  });
  acceptRetryTimer_.expires_after(std::chrono::milliseconds(100));
  acceptRetryTimer_.async_wait(
      [this](const boost::system::error_code& ec) { handleAcceptRetry(ec); });
}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::handleAcceptRetry(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted)
    return;
  continueAccepting(false);
}

// Takes the next accept step, either now or after the pause. The early return keeps the lines
// below for the case where that step threw.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::continueAccepting(bool backOff) {
  try {
    if (backOff)
      scheduleAcceptRetry();
    else
      acceptNextRequest();
    return;
  }
  VX_SERVER_CATCH(false)
  // Retry through the back-off timer rather than stop accepting for good.
  try {
    scheduleAcceptRetry();
  }
  VX_SERVER_CATCH(false)
}

// Ignores codes other than the two exhaustion ones, so callers can pass whatever error they
// caught. std::abort() ends the process without running destructors.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::checkForResourceExhaustion(const boost::system::error_code& ec,
                                                               const ErrorLocation& location) {
  if (!isResourceExhaustion(ec.value()))
    return;
  if (abortOnResourceError_) {
    log::logErrorMessage("(ABORTING SERVER): Resource exhaustion", location);
    std::abort();
  }
  log::logWarningMessage("Resource exhaustion error occurred (continuing to run)", location);
}

// The configured filter runs last and so sees the server's own headers already set and can change
// them.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::applyResponseFilter(const Request& request,
                                                        Response* response) {
  response->setHeader("Server", serverName_);
  for (const Header& header : additionalResponseHeaders_)
    response->setHeader(header);
  if (responseFilter_)
    responseFilter_(request, response);
}

// The continuation goes to the filter, which may call it later; without a filter it is called at
// once, with null for "no answer yet".
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::applyRequestFilter(
    boost::asio::io_context& ioContext, Request* request,
    std::function<void(std::shared_ptr<Response>)> continuation) {
  if (requestFilter_)
    requestFilter_(ioContext, request, std::move(continuation));
  else
    continuation(nullptr);
}

// Returns a copy of the first entry whose prefix begins the URI, or a default entry with no
// handlers when none does. Callers test the handlers to tell the two apart.
template <typename ProtocolType>
typename AsyncServerImpl<ProtocolType>::HandlerEntry AsyncServerImpl<ProtocolType>::findUriHandler(
    const std::string& uri) {
  for (const HandlerEntry& entry : uriHandlers_) {
    if (uri.compare(0, entry.prefix.size(), entry.prefix) == 0)
      return entry;
  }
  return HandlerEntry();
}

// A hook called at the start of onHeadersParsed, before the request is admitted; it does nothing
// here.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::onRequest(typename ProtocolType::socket*, Request*) {}

template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::removeSocketPath() {}

// A hook that can refuse a request before its handler is looked up. It gets the response so that a
// refusal can carry a status, and it admits everything here.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::admitRequest(typename ProtocolType::socket*, Request*,
                                                 Response*) {
  return true;
}

// Decides, before a handler runs, whether the request goes on. False refuses it, with the status
// already set for a bad method (405) or origin (400). An exception is logged and also counts as a
// refusal.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::onHeadersParsed(std::shared_ptr<Connection> connection,
                                                    Request* request) {
  try {
    onRequest(&connection->socket(), request);
    if (!admitRequest(&connection->socket(), request, connection->response()))
      return false;
    if (notFoundHandler_)
      connection->response()->setNotFoundHandler(notFoundHandler_);

    HandlerEntry entry = findUriHandler(request->uri());
    // Only the prefix, and below it the form handler, are kept on the connection; runHandler looks
    // the entry up again when it needs the rest.
    connection->setHandlerPrefix(entry.prefix);
    if (!entry.proxy) {
      if (!isAcceptedMethod(request->method())) {
        log::logErrorMessage(
            "Invalid method " + request->method() + " requested for uri: " + request->uri(),
            ERROR_LOCATION);
        connection->response()->setStatusCode(405);
        return false;
      }
      if (!disableOriginCheck_ && !originAllowed(request, connection->response()))
        return false;
    }
    if (entry.uploadHandler)
      connection->setFormHandler(entry.uploadHandler);
    return true;
  }
  VX_SERVER_CATCH(true)
  return false;
}

// Compares the host the request says it came from with the server's own host as the client sees
// it. Origin is preferred and Referer is the fallback; a request that yields no host from either
// is let through.
template <typename ProtocolType>
bool AsyncServerImpl<ProtocolType>::originAllowed(Request* request, Response* response) {
  std::string origin = request->headerValue("Origin");
  if (origin.empty())
    origin = request->headerValue("Referer");
  const std::string originHost = URL(origin).host();
  const std::string expectedHost = URL(request->externalBaseUri()).host();
  if (originHost.empty() || originHost == expectedHost)
    return true;
  for (const boost::regex& allowed : allowedOrigins_) {
    if (boost::regex_match(originHost, allowed))
      return true;
  }
  log::logErrorMessage("Rejecting request with mismatched originator " + originHost +
                           " - expected: " + expectedHost + " for URI " + request->uri(),
                       ERROR_LOCATION);
  response->setStatusCode(400);
  return false;
}

// Chooses when the handler runs: directly when there are no turns, directly when one is free for
// this peer, and otherwise queued under the peer's key until a turn comes.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::handleConnection(std::shared_ptr<Connection> connection,
                                                     Request* request) {
  try {
    // Counted as started when it arrives, whether its handler runs now or waits its turn.
    if (statsProvider_)
      statsProvider_->requestStarted(connection.get());
    if (!turns_) {
      runHandler(connection, request);
      return;
    }
    // The common case, with nothing to keep: a turn is free for it here and now.
    if (const WorkTurns::Turn turn = turns_->tryStart(connection->peerKey())) {
      runHandler(connection, request);
      return;
    }
    std::weak_ptr<int> alive = alive_;
    WorkTurns::Work work;
    // Capturing the connection keeps it alive while the work waits. The token covers a server that
    // is destroyed before the turn comes.
    work.run = [this, alive, connection, request]() {
      if (auto keep = alive.lock())
        runHandler(connection, request);
    };
    work.post = [connection](std::function<void()> run) {
      // Posted through the connection's strand, so the delayed handler does not run at the same
      // time as other work on that strand.
      boost::asio::post(connection->strand(), std::move(run));
    };
    // A handler dropped for a closed connection has returned, as far as the statistics go.
    work.gone = [this, alive, connection]() {
      if (!connection->isClosed())
        return false;
      if (auto keep = alive.lock(); keep && statsProvider_)
        statsProvider_->handlerReturned(connection.get());
      return true;
    };
    turns_->submit(connection->peerKey(), std::move(work));
  }
  VX_SERVER_CATCH(true)
}

// Picks the handler for the URI and calls it. Exceptions are caught and logged here, so the turn
// and the service thread carry on.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::runHandler(const std::shared_ptr<Connection>& connection,
                                               Request* request) {
  try {
    HandlerEntry entry = findUriHandler(request->uri());
    if (!entry.handler && !entry.uploadHandler)
      entry.handler = defaultHandler_;

    if (!entry.handler && !entry.uploadHandler) {
      log::logErrorMessage("Handler not found for uri: " + request->uri(), ERROR_LOCATION);
      if (notFoundHandler_)
        notFoundHandler_(*request, connection->response());
      else
        connection->response()->setStatusCode(404);
      // Answered here: left unwritten, the client would only see its connection close.
      connection->writeResponse(true, &ignoreAnswerWrite);
      return;
    }

    if (statsMonitorSeconds_ != 0)
      connection->setHandlerStartTime(clock_());
    // An asynchronous handler may return before its answer is written, so the end time and the
    // handlerReturned() call below mark its return, not the end of the request.
    if (entry.handler)
      entry.handler(connection);
    else
      entry.uploadHandler(connection, std::string(), true);
    if (statsMonitorSeconds_ != 0)
      connection->setHandlerEndTime(clock_());

    if (statsProvider_)
      statsProvider_->handlerReturned(connection.get());
  }
  VX_SERVER_CATCH(true)
}

// Called when a connection closes and again when it is destroyed. The close report does the
// counting and takes it off the list; the destructor's report then finds nothing registered, so a
// request is not counted twice. One destroyed without a close report counts as dropped if its
// request had been dispatched.
template <typename ProtocolType>
void AsyncServerImpl<ProtocolType>::onConnectionClosed(std::weak_ptr<Connection> weak,
                                                       bool destroying, bool dispatched) {
  // During destruction the object can no longer be locked, so only the weak reference is used. It
  // still finds its entries, as the list is ordered by owner.
  std::shared_ptr<Connection> connection = destroying ? nullptr : weak.lock();
  // Logged once the lock is released.
  const char* note = nullptr;
  bool notRegistered = false;
  try {
    // Gathered before the lock, which then covers only the counters and one list append.
    FinishedRequest finished;
    if (connection) {
      typename Connection::StatsView view = connection->statsView();
      finished.streaming = hasStreamingPrefix(view.uri, statsIgnoredUriPrefixes_);
      finished.uri = std::move(view.uri);
      finished.label = std::move(view.label);
      finished.sequenceNumber = static_cast<std::int64_t>(connection->sequenceNumber());
      finished.startTime = view.startTime;
      finished.handlerStartTime = view.handlerStartTime;
      finished.handlerEndTime = view.handlerEndTime;
    }

    std::lock_guard<std::recursive_mutex> lock(connectionsMutex_);
    forgetPeer(weak);
    if (destroying) {
      bool registered = connections_.erase(weak) > 0;
      if (registered && statsProvider_ && dispatched)
        statsProvider_->requestDropped();
      return;
    }
    if (connection) {
      const boost::posix_time::ptime now = clock_();
      if (statsProvider_ && dispatched) {
        // Tested before the erase below. A connection no longer on the list has been counted
        // already, or was never admitted, and gets only a debug line.
        if (connections_.count(weak) > 0)
          statsProvider_->requestFinished(*connection->request(), *connection->response(),
                                          finished.streaming);
        else
          notRegistered = true;
      }
      note = statistics_.countFinished(finished, now);
    }
    connections_.erase(weak);
  }
  VX_LOG_EXCEPTIONS

  if (notRegistered) {
    log::logDebugAction([&](std::optional<log::LogMessageProperties>&) {
      return "Closing connection not found in the list: " +
             connectionLogLabel(*connection->request());
    });
  }
  if (note) {
    log::logDebugAction(
        [note](std::optional<log::LogMessageProperties>&) { return std::string(note); });
  }
}

// The member definitions live in this source file, so other sources can link only against the
// protocols instantiated here; a further protocol needs its own line.
template class AsyncServerImpl<boost::asio::ip::tcp>;
template class AsyncServerImpl<boost::asio::local::stream_protocol>;

}  // namespace core::http
