// One accepted HTTP connection as the REST handlers hold it. Ordinary answers go through the
// connection directly; a streamed answer goes through the context, which writes the response
// head before the first chunk, keeps exactly one write in flight so chunks leave in the order
// they were submitted (from any thread), ends the stream with the terminal chunk and closes
// the connection. Once watched, it tells its owner once when the client goes away; from then
// on every chunk is dropped. A stream asked for with HEAD gets its head alone: the connection
// is closed once it has been written, as if the client had gone.
//
// A stream's chunks wait in the context while the client reads slower than they come. Its
// producer is asked to pause once kPauseAtBytes wait and to go on once no more than
// kResumeAtBytes do (setPauseHandler). A client that reads nothing while chunks wait, for the
// stall limit, is dropped as if it had gone; so is one whose chunks pass kMaxQueuedBytes (a
// producer that cannot pause). Both are logged.
//
// Always owned through a shared pointer: every pending read and write holds one.

#ifndef LAUNCHER_CONNECTION_CONTEXT_HPP
#define LAUNCHER_CONNECTION_CONTEXT_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace boost::system {
class error_code;
}

namespace core::http {
class AsyncConnection;
}

namespace core::json {
class Value;
}

namespace server_core::http {

class ConnectionContext : public std::enable_shared_from_this<ConnectionContext> {
 public:
  static constexpr std::size_t kPauseAtBytes = 2 * 1024 * 1024;
  static constexpr std::size_t kResumeAtBytes = 512 * 1024;
  // Far above what a client that reads ever has waiting, with or without pauses.
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kDefaultStallLimit{300000};

  // `connection` must not be null.
  explicit ConnectionContext(std::shared_ptr<core::http::AsyncConnection> connection);
  virtual ~ConnectionContext();

  ConnectionContext(const ConnectionContext&) = delete;
  ConnectionContext& operator=(const ConnectionContext&) = delete;

  const std::shared_ptr<core::http::AsyncConnection>& connection() const { return connection_; }

  // Replaces the handler and starts watching the connection for the client's close.
  void setConnectionClosedHandler(const std::function<void()>& handler);
  // True once the client went away (only while watched).
  bool isClosed() const { return closed_.load(); }
  // What the client's going away does: marks the context closed and runs the closed handler
  // once (later calls do nothing). For connections whose watching read can no longer end,
  // such as those the stopped server closed.
  void notifyConnectionClosed();

  // Queues one chunk. Only the first call's status and content type reach the client. A chunk
  // that would take the bytes queued and not yet written past kMaxQueuedBytes (a caller that
  // stopped reading) closes the connection instead, as if the caller had left; this is logged.
  void writeStreamChunk(const std::string& data, int status, const std::string& contentType);
  // Called with true when the chunks waiting reach kPauseAtBytes and with false once they are
  // down to kResumeAtBytes again; `seqId` grows with each call. Runs outside the context's
  // locks on the thread that queued or wrote, so two calls may overtake each other: the
  // larger `seqId` is the later state.
  void setPauseHandler(std::function<void(bool paused, int seqId)> handler);
  // How long chunks may wait without any being written before the client is dropped
  // (process-wide; tests shorten it).
  static void setStallLimitForTest(std::chrono::milliseconds limit);
  // The value's JSON text and a line feed, as one chunk.
  void writeStreamJson(const core::json::Value& value, int status, const std::string& contentType);
  // The terminal chunk; the connection is closed once it has been written.
  void endStream();

  // True once a streamed answer has begun: its head has been queued, so nothing but chunks and
  // the terminal chunk may follow on this connection.
  bool hasStreamBegun() const;
  // For an error that ends a stream: when the stream has begun, ends it (terminal chunk, then
  // close) and answers true. Otherwise answers false and drops every later chunk, so that the
  // caller's complete answer (a JSON error) is the only one written.
  bool endStreamIfBegun();

 private:
  // kDropped: the caller stopped reading (its chunks passed the limit, or none was written
  // for the stall limit) and the connection was closed; nothing more is queued or written.
  enum StreamState {
    kNothingWritten = 0,
    kHeadWriting,
    kStreaming,
    kEnding,
    kEnded,
    kRefused,
    kDropped
  };
  // A call of the pause handler, decided under the write lock and made after it.
  struct PauseCall {
    bool paused = false;
    int seqId = 0;
    std::function<void(bool, int)> handler;
  };

  void startRead();
  void onRead(const boost::system::error_code& error);
  // The following require `lock` to hold writeMutex_.
  void writeNext(const std::unique_lock<std::mutex>& lock);
  std::optional<PauseCall> pauseChange(const std::unique_lock<std::mutex>& lock);
  void armStallTimer(const std::unique_lock<std::mutex>& lock);
  void onWrite(const boost::system::error_code& error);
  void onStallTimer();
  void callPauseHandler(const std::optional<PauseCall>& call);
  // Closes the connection of a caller that does not read, saying why.
  void drop(const std::string& reason);

  std::shared_ptr<core::http::AsyncConnection> connection_;
  std::atomic<bool> closed_{false};
  int streamState_ = kNothingWritten;
  std::mutex handlerMutex_;
  std::function<void()> closedHandler_;
  char readBuffer_[1] = {};
  mutable std::mutex writeMutex_;
  std::deque<std::string> writeQueue_;
  // The sizes of the chunks in writeQueue_, the one being written included.
  std::size_t queuedBytes_ = 0;
  std::function<void(bool, int)> pauseHandler_;
  bool paused_ = false;
  int pauseSeqId_ = 0;
  // The stall deadline: when the last write completed, or chunks began to wait after none did;
  // the timer runs while chunks wait.
  std::chrono::steady_clock::time_point progressAt_;
  struct StallTimer;
  std::unique_ptr<StallTimer> stallTimer_;
  bool stallTimerArmed_ = false;
};

}  // namespace server_core::http

#endif  // LAUNCHER_CONNECTION_CONTEXT_HPP
