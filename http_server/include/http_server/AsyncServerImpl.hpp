// The server over TCP or unix-domain stream sockets: one accept outstanding at a time, each
// into a fresh connection; request dispatch by a linear search of the handler table, the
// method and origin checks; service threads that keep serving after a handler throws.
//
// While the connections it holds number at least its connection limit (by default three
// quarters of the soft RLIMIT_NOFILE, read at run), new clients are closed at once, so idle
// clients cannot exhaust the descriptors of a server that aborts on EMFILE. With peer shares,
// no peer holds more than its share of that limit.
//
// With a write deadline, every connection's writes are looked at a few times within it, and
// one whose client has taken nothing of its answer for that long is closed, or (with a
// minimum rate) one whose write has taken longer than the deadline and its size at that rate.
//
// A command that throws in a scheduled tick is logged and the tick goes on; the next tick is
// armed whatever the commands did. With a statistics interval, the first run adds the
// monitor, which logs the window's figures, slow requests and (at DEBUG) live connections.

#ifndef HTTP_SERVER_ASYNC_SERVER_IMPL_HPP
#define HTTP_SERVER_ASYNC_SERVER_IMPL_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/regex_fwd.hpp>

#include <core/http/AsyncServerStatsProvider.hpp>
#include <core/http/SslForward.hpp>
#include <http_server/AsyncConnectionImpl.hpp>
#include <http_server/AsyncServer.hpp>
#include <http_server/SocketAcceptorService.hpp>

namespace core::http {

class WorkTurns;
struct TcpEnds;

template <typename ProtocolType>
class AsyncServerImpl : public AsyncServer, boost::noncopyable {
 public:
  using Connection = AsyncConnectionImpl<typename ProtocolType::socket>;

  AsyncServerImpl(const std::string& serverName, const std::string& baseUri,
                  bool disableOriginCheck, const std::vector<boost::regex>& allowedOrigins,
                  const Headers& additionalResponseHeaders, int statsMonitorSeconds,
                  const std::shared_ptr<AsyncServerStatsProvider>& statsProvider);
  // Does not stop the server: the owner stops it and waits for its threads first.
  ~AsyncServerImpl() override;

  boost::asio::io_context& ioContext() override;
  void setAbortOnResourceError(bool abort) override;
  void addHandler(const std::string& prefix, const AsyncUriHandlerFunction& handler) override;
  void addUploadHandler(const std::string& prefix,
                        const AsyncUriUploadHandlerFunction& handler) override;
  void addProxyHandler(const std::string& prefix, const AsyncUriHandlerFunction& handler) override;
  void addBlockingHandler(const std::string& prefix, const UriHandlerFunction& handler) override;
  void setDefaultHandler(const AsyncUriHandlerFunction& handler) override;
  void setBlockingDefaultHandler(const UriHandlerFunction& handler) override;
  void setRequestFilter(const RequestFilter& filter) override;
  void setResponseFilter(const ResponseFilter& filter) override;
  void setNotFoundHandler(const NotFoundHandler& handler) override;
  void addStatsIgnoredUriPrefix(const std::string& prefix) override;
  void setReadTimeout(std::chrono::milliseconds timeout) override;
  void setWriteTimeout(std::chrono::milliseconds timeout) override;
  void setMinimumWriteRate(std::uint64_t bytesPerSecond) override;
  void setAnswerByteLimit(std::uint64_t bytes) override;
  void setConnectionLimit(std::size_t limit) override;
  void setPeerShares(bool enabled) override;
  void setSpareThread(bool spare) override;
  void setLazyPeerIdentity(bool lazy) override;
  void setMaxContentLength(std::uint64_t limit) override;
  void setConnectionOptions(const ConnectionOptions& options) override;
  void setScheduledCommandInterval(const boost::posix_time::time_duration& interval) override;
  void addScheduledCommand(const std::shared_ptr<ScheduledCommand>& command) override;
  Error runSingleThreaded() override;
  Error run(std::size_t threads) override;
  void setWorkingThreads(std::size_t working) override;
  bool isRunning() override { return running_; }
  void stopAccepting() override;
  void answerSilentConnections(const Response& answer) override;
  std::size_t busyConnectionCount() override;
  void stop() override;
  void waitUntilStopped() override;
  int getActiveConnectionCount() override;
  std::int64_t getServerInfoSnapshot(std::vector<ConnectionInfo>& connections, ServerInfo& info,
                                     bool reset) override;

  // One report of the statistics monitor; its periodic command calls it. Always true.
  bool logStatsMonitor();

  using Clock = std::function<boost::posix_time::ptime()>;
  // The UTC time source of every statistics time (connection start, handler start and end,
  // close, snapshot); the microsecond clock unless replaced. Set it before run.
  void setClockForTest(Clock clock);

  SocketAcceptorService<ProtocolType>& acceptorService() { return acceptorService_; }
  // Throws the I/O library's system error when the acceptor is not open.
  typename ProtocolType::endpoint localEndpoint() {
    return acceptorService_.acceptor().local_endpoint();
  }

 protected:
  // Called for every request once its headers are parsed, before any check.
  virtual void onRequest(typename ProtocolType::socket* socket, Request* request);
  // Asked after onRequest, before the method check and before any of the body is read: false
  // refuses the request with what it put in `response`, and the connection closes after that
  // answer without reading on; an admitted request may be readied for its body. Admits every
  // request unless overridden.
  virtual bool admitRequest(typename ProtocolType::socket* socket, Request* request,
                            Response* response);
  // A local socket's server removes its socket file, so that no client connects any more
  // (see stopAccepting); does nothing unless overridden.
  virtual void removeSocketPath();
  void setSslContext(const std::shared_ptr<boost::asio::ssl::context>& context) {
    sslContext_ = context;
  }

 private:
  struct HandlerEntry {
    std::string prefix;
    AsyncUriHandlerFunction handler;
    AsyncUriUploadHandlerFunction uploadHandler;
    bool proxy = false;
  };

  // Connections taken from the listen queue at one go before the reactor's turn comes again.
  static constexpr std::size_t kAcceptedAtOnce = 64;

  bool checkNotRunning(const char* function, long line);
  void initStatsMonitor();
  void waitForScheduledCommandTimer();
  void handleScheduledCommandTimer(const boost::system::error_code& ec);
  void runScheduledCommands();
  // The write deadline's check of every connection, while the server runs.
  void armWriteDeadlineSweep();
  void sweepStalledWrites();
  // The connections listed that are still alive, taken under the lock, to be asked outside it.
  std::vector<std::shared_ptr<Connection>> liveConnections();
  void runServiceThread();
  // The turns of the handlers, when there are any (see setPeerShares); the service threads
  // to start for `threads` asked.
  void makeTurns(std::size_t threads);
  std::size_t serviceThreadsFor(std::size_t threads) const;
  // Runs the request's handler (or answers 404 when there is none).
  void runHandler(const std::shared_ptr<Connection>& connection, Request* request);
  // Closes the listener; connectionsMutex_ may be held (it is recursive).
  void closeAcceptor();
  // Turns new connects away while the ones already made are taken (see stopAccepting).
  void refuseNewConnects();
  void acceptNextRequest();
  void handleAccept(const boost::system::error_code& ec);
  // Admits and starts the connection just accepted (or logs the accept's failure); true when
  // the failure is one of exhausted resources, after which accepting backs off.
  bool takeAccepted(const boost::system::error_code& ec);
  // Registers an admitted connection; false once the server has stopped.
  bool addConnection(const std::weak_ptr<Connection>& connection);
  void scheduleAcceptRetry();
  void handleAcceptRetry(const boost::system::error_code& ec);
  // The next accept now, or after the back-off; when neither can start, the back-off again.
  void continueAccepting(bool backOff);
  bool overConnectionLimit();
  // Registers the accepted connection unless the limit or its peer's share refuses it; a
  // connection of another peer that must make room for it is handed back in `evicted`.
  bool admitConnection(const std::shared_ptr<Connection>& connection,
                       std::shared_ptr<Connection>* evicted);
  bool admitByShare(const std::shared_ptr<Connection>& connection,
                    std::shared_ptr<Connection>* evicted);
  // With lazy peer identity: admits the connection with its peer not known when no peer can be
  // at its share (false otherwise, nothing done); looks up the peers of the connections
  // admitted so, and counts each as its peer's.
  bool admitUnknownPeer(const std::shared_ptr<Connection>& connection, const TcpEnds& ends);
  void identifyUnknownPeers();
  // Tracks the connection's writes, told to the turns as its peer's bytes when they count.
  void trackPeersWrites(const std::shared_ptr<Connection>& connection, const std::string& key);
  // Under connectionsMutex_: the connection of the peers that can go first, or none.
  std::shared_ptr<Connection> idlestConnectionOf(const std::set<std::string>& peers);
  // Under connectionsMutex_.
  void forgetPeer(const std::weak_ptr<Connection>& connection);
  void checkForResourceExhaustion(const boost::system::error_code& ec,
                                  const ErrorLocation& location);
  void applyResponseFilter(const Request& request, Response* response);
  void applyRequestFilter(boost::asio::io_context& ioContext, Request* request,
                          std::function<void(std::shared_ptr<Response>)> continuation);
  bool onHeadersParsed(std::shared_ptr<Connection> connection, Request* request);
  bool originAllowed(Request* request, Response* response);
  void handleConnection(std::shared_ptr<Connection> connection, Request* request);
  void onConnectionClosed(std::weak_ptr<Connection> connection, bool destroying, bool dispatched);
  HandlerEntry findUriHandler(const std::string& uri);

  std::recursive_mutex connectionsMutex_;
  SocketAcceptorService<ProtocolType> acceptorService_;
  bool abortOnResourceError_ = false;
  std::string serverName_;
  std::string baseUri_;
  bool disableOriginCheck_;
  std::vector<boost::regex> allowedOrigins_;
  Headers additionalResponseHeaders_;
  std::shared_ptr<boost::asio::ssl::context> sslContext_;
  std::shared_ptr<Connection> ptrNextConnection_;
  std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections_;
  std::vector<HandlerEntry> uriHandlers_;
  AsyncUriHandlerFunction defaultHandler_;
  RequestFilter requestFilter_;
  ResponseFilter responseFilter_;
  NotFoundHandler notFoundHandler_;
  std::set<std::string> statsIgnoredUriPrefixes_;
  int statsMonitorSeconds_;
  std::shared_ptr<AsyncServerStatsProvider> statsProvider_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::milliseconds writeTimeout_{0};
  std::uint64_t minimumWriteRate_ = 0;
  std::uint64_t answerByteLimit_ = 0;
  std::uint64_t maxContentLength_;
  ConnectionOptions connectionOptions_;
  std::atomic<bool> running_{false};
  std::vector<std::shared_ptr<std::thread>> threads_;
  // As set before run; the turns made at run, then only read. Connections' byte meters hold
  // them too.
  std::size_t workingThreads_ = 0;
  bool spareThread_ = true;
  std::shared_ptr<WorkTurns> turns_;
  boost::posix_time::time_duration scheduledCommandInterval_;
  boost::asio::system_timer scheduledCommandTimer_;
  boost::asio::system_timer acceptRetryTimer_;
  boost::asio::steady_timer writeDeadlineTimer_;
  std::mutex scheduledCommandMutex_;
  std::vector<std::shared_ptr<ScheduledCommand>> scheduledCommands_;
  Clock clock_;
  bool statsMonitorInitialized_ = false;
  // The statistics, under connectionsMutex_.
  ServerStatistics statistics_;
  std::int64_t nextSequenceNumber_ = 0;
  // As set, else three quarters of the soft descriptor limit at run; 0: no limit.
  std::size_t connectionLimit_ = 0;
  bool connectionLimitReached_ = false;
  // Under connectionsMutex_, with peer shares: each connection's peer and each peer's count,
  // and the peers told of in the log as being at their share.
  bool peerShares_ = false;
  // A connection's peer as counted: its key, or while it is not known yet (lazy peer
  // identity) an empty key and the ends to look it up by.
  struct CountedPeer {
    std::string key;
    std::shared_ptr<const TcpEnds> ends;
  };
  std::map<std::weak_ptr<Connection>, CountedPeer, std::owner_less<std::weak_ptr<Connection>>>
      peerOf_;
  std::map<std::string, std::size_t> peerCounts_;
  std::set<std::string> peersAtShare_;
  // With lazy peer identity: below this many connections a newcomer's peer is not looked up
  // (set at run); the connections counted so, to be looked up once there are more.
  bool lazyPeerIdentity_ = false;
  std::size_t unknownPeersUpTo_ = 0;
  std::size_t unknownPeers_ = 0;
  // Over TCP with peer shares, the listener's local end when it is bound to one address (set at
  // run): an accepted socket's is the same, and need not be asked for.
  std::shared_ptr<const TcpEnds> listenerEnds_;
  // Callbacks bound into connections hold it weakly: a connection outliving the server (or
  // released while the server's members go) finds it gone and leaves the server alone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

extern template class AsyncServerImpl<boost::asio::ip::tcp>;
extern template class AsyncServerImpl<boost::asio::local::stream_protocol>;

}  // namespace core::http

#endif  // HTTP_SERVER_ASYNC_SERVER_IMPL_HPP
