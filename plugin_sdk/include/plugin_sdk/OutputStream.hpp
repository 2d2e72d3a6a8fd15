// Base of every job output stream: one stream serves one launcher output request. It numbers
// and formats the chunks its subclass reports and makes stopping happen at most once.

#ifndef PLUGIN_SDK_OUTPUT_STREAM_HPP
#define PLUGIN_SDK_OUTPUT_STREAM_HPP

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace job_launcher::impls {

class ResponseBacklog;

// 0 standard output, 1 standard error, 2 both in one stream.
enum ProcessOutputType { StandardOutput = 0, StandardError = 1, Mixed = 2 };

class OutputStream {
 public:
  using DataCallback = boost::function<void(core::json::Object&, bool)>;
  using ErrorCallback = boost::function<void()>;

  OutputStream(const DataCallback& onData, const ErrorCallback& onError);
  virtual ~OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  virtual core::Error init() = 0;
  // The job has ended: deliver what is still to come, then report the stream complete.
  virtual void endStream() = 0;

  // Stops the stream once; always true, since a stream serves one request. Never throws.
  bool removeRequestId(std::uint64_t requestId);

  // The launcher's pause of the stream, while its caller reads slower than the stream comes:
  // paused, the stream takes nothing more from its source. The launcher numbers its pause
  // requests; one with a number not above the last one taken came late and changes nothing.
  void pause(bool paused, int seqId);
  // What the plugin has queued for the launcher; sources that can wait (the files of a file
  // output stream) wait while it is high. Set before init.
  void setResponseBacklog(std::shared_ptr<ResponseBacklog> backlog);
  // {"seqId"} alone, not complete: the word that the plugin has taken the stream on, which
  // the launcher answers its caller's status line with before any output comes.
  void reportAccepted();

 protected:
  // The requester has gone: stop producing output at once. Runs under the stop lock.
  virtual void stop() = 0;
  // Stops (true) or resumes reading the source, for the launcher's pause; in the order of
  // its requests, under no lock of the stream's own. Streams whose source cannot wait do
  // nothing (the launcher then drops a caller that falls too far behind).
  virtual void pauseSource(bool paused);
  const std::shared_ptr<ResponseBacklog>& responseBacklog() const { return backlog_; }

  // {"outputType", "output", "seqId"}; an unknown type leaves "outputType" out. The output goes
  // out as valid UTF-8, which the launcher's messages must be: an ill-formed sequence becomes
  // U+FFFD, and a character cut short at the end waits for the rest in the next report of the
  // same type (nothing is sent when that was all of it).
  void reportOutput(int type, const std::string& output);
  // {"seqId"} with the complete flag, after what is still held back (as U+FFFD).
  void reportComplete();
  // The next chunk number (1, 2, ...), for subclasses that relay ready-made chunks.
  std::uint64_t getNextSeqId();

  DataCallback onData_;
  ErrorCallback onError_;
  std::atomic<std::uint64_t> sequence_{1};
  boost::mutex mutex_;
  bool stopped_ = false;

 private:
  void sendOutput(int type, const std::string& output);

  // Per output type (the last for unknown types), the start of a character whose remaining
  // bytes have not been reported yet.
  std::mutex heldMutex_;
  std::array<std::string, 4> held_;

  // The launcher's pause: its state and the number of its last request taken. The mutex also
  // keeps pauseSource calls in order.
  std::mutex pauseMutex_;
  bool paused_ = false;
  int pauseSeqId_ = 0;
  std::shared_ptr<ResponseBacklog> backlog_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_OUTPUT_STREAM_HPP
