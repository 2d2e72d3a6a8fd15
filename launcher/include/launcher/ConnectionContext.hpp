// One accepted HTTP connection as the REST handlers hold it. Ordinary answers go through the
// connection directly; a streamed answer goes through the context, which writes the response
// head before the first chunk (or as soon as the stream is accepted, beginStream), keeps
// exactly one write in flight so chunks leave in the order they were submitted (from any
// thread), and ends the stream either with the terminal chunk (the whole answer came) or, cut,
// without it, and closes the connection. Once watched, it tells its owner once when the client
// goes away; from then on every chunk is dropped. A stream asked for with HEAD gets its head
// alone: the connection is closed once it has been written, as if the client had gone.
//
// A stream's chunks wait in the context while the client reads slower than they come. Its
// producer is asked to pause once kPauseAtBytes wait (less when its caller's share says so,
// setStreamShare) and to go on once a quarter of that does (setPauseHandler). Chunks are
// written a slice at a time, and every slice the connection takes counts as the client's
// progress: a client that takes nothing while chunks wait, for the stall limit, is dropped as if
// it had gone; so is one whose chunks pass kMaxQueuedBytes, or whose caller's streams together
// pass the share's waiting limit (producers that cannot pause). Both are logged.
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

class StreamShare;

class ConnectionContext : public std::enable_shared_from_this<ConnectionContext> {
 public:
  static constexpr std::size_t kPauseAtBytes = 2 * 1024 * 1024;
  static constexpr std::size_t kResumeAtBytes = kPauseAtBytes / 4;
  // Far above what a client that reads ever has waiting, with or without pauses.
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kDefaultStallLimit{300000};
  // The most of a chunk one write hands the connection.
  static constexpr std::size_t kWriteSliceBytes = 16 * 1024;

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
  // Called with true when the chunks waiting reach kPauseAtBytes (or the share's smaller
  // figure) and with false once they are down to a quarter of it again; `seqId` grows with
  // each call. Runs outside the context's locks on the thread that queued or wrote, so two
  // calls may overtake each other: the larger `seqId` is the later state.
  void setPauseHandler(std::function<void(bool paused, int seqId)> handler);
  // The stream's part of its caller's share; held until the client goes away or the context
  // ends. Empty: the stream counts for no caller.
  void setStreamShare(std::shared_ptr<StreamShare> share);
  // How long chunks may wait without any being written before the client is dropped
  // (process-wide; tests shorten it).
  static void setStallLimitForTest(std::chrono::milliseconds limit);
  // The value's JSON text and a line feed, as one chunk.
  void writeStreamJson(const core::json::Value& value, int status, const std::string& contentType);
  // The terminal chunk: the whole answer came. The connection is closed once it has been
  // written.
  void endStream();
  // Writes the head now, before any chunk (a stream the producer has accepted); the status
  // and content type are those the first chunk would give. Nothing when it was written.
  void beginStream(int status, const std::string& contentType);

  // True once a streamed answer has begun: its head has been queued, so nothing but chunks and
  // the terminal chunk may follow on this connection.
  bool hasStreamBegun() const;
  // For an error that ends a stream: when the stream has begun, cuts it (what was queued is
  // written, then the connection is closed without the terminal chunk, so that the client
  // sees an incomplete answer) and answers true. Otherwise answers false and drops every
  // later chunk, so that the caller's complete answer (a JSON error) is the only one written.
  bool cutStreamIfBegun();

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
  void writeHead(const std::unique_lock<std::mutex>& lock, int status,
                 const std::string& contentType);
  void writeNext(const std::unique_lock<std::mutex>& lock);
  std::optional<PauseCall> pauseChange(const std::unique_lock<std::mutex>& lock);
  void armStallTimer(const std::unique_lock<std::mutex>& lock);
  void setQueuedBytes(const std::unique_lock<std::mutex>& lock, std::size_t bytes);
  // True when a cut stream has nothing left to write (its connection is then closed).
  bool cutDone(const std::unique_lock<std::mutex>& lock) const;
  void onWrite(const boost::system::error_code& error, std::size_t bytes);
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
  // The bytes of the chunks in writeQueue_ not yet written, the one being written included.
  std::size_t queuedBytes_ = 0;
  // The bytes of the front chunk already written, and whether a write is in flight.
  std::size_t frontWritten_ = 0;
  bool writing_ = false;
  // The terminal chunk has been queued, or the stream was cut: nothing more is queued.
  bool endQueued_ = false;
  bool cut_ = false;
  std::shared_ptr<StreamShare> share_;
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
