// What the tests of mirroring and of the proxied streams share: timers that wait until the
// test fires them, an HTTP client that only records what it was asked and lets the test play
// the peer's answers into its handlers, a node manager that keeps the local copies and the
// records mirrored into it, the job records and chunked answers a peer's launcher sends, and
// node dependencies that reach a scripted peer over loopback.

#ifndef LOCAL_PLUGIN_TESTS_PEER_TEST_SUPPORT_HPP
#define LOCAL_PLUGIN_TESTS_PEER_TEST_SUPPORT_HPP

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <core/ITimer.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <local_plugin/INode.hpp>
#include <local_plugin/Node.hpp>
#include <plugin_sdk/Job.hpp>

#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::local::peer_test {

// A timer whose wait completes only when the test fires it, on the test's thread.
class ManualTimer : public core::ITimer {
 public:
  void cancel() override {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = Handler();
  }
  void expiresFromNow(const boost::posix_time::time_duration& duration) override {
    std::lock_guard<std::mutex> guard(mutex_);
    expiry = duration;
    handler_ = Handler();
  }
  void asyncWait(const Handler& handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = handler;
  }
  bool pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<bool>(handler_);
  }
  boost::posix_time::time_duration pendingExpiry() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return expiry;
  }
  // Runs the pending wait's handler as an expiry; nothing when none is pending.
  void fire() {
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::swap(handler, handler_);
    }
    if (handler)
      handler(boost::system::error_code());
  }
  boost::posix_time::time_duration expiry;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
};

// Every timer made, in order. Waits still pending at the end are dropped, since a wait that
// holds its own timer would otherwise keep it for ever.
class ManualTimers {
 public:
  ManualTimers() = default;
  ManualTimers(const ManualTimers&) = delete;
  ManualTimers& operator=(const ManualTimers&) = delete;
  ~ManualTimers() {
    for (const auto& timer : timers_)
      timer->cancel();
  }

  core::TimerPtr make() {
    std::lock_guard<std::mutex> guard(mutex_);
    timers_.push_back(std::make_shared<ManualTimer>());
    return timers_.back();
  }
  std::vector<std::shared_ptr<ManualTimer>> all() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return timers_;
  }
  // The pending waits of `duration`.
  std::vector<std::shared_ptr<ManualTimer>> pending(
      const boost::posix_time::time_duration& duration) const {
    std::vector<std::shared_ptr<ManualTimer>> found;
    for (const auto& timer : all()) {
      if (timer->pending() && timer->pendingExpiry() == duration)
        found.push_back(timer);
    }
    return found;
  }
  std::size_t pendingCount() const {
    std::size_t count = 0;
    for (const auto& timer : all())
      count += timer->pending() ? 1 : 0;
    return count;
  }
  // Waits until a wait of `duration` is pending and fires it; false when none came.
  bool fireWhenPending(const boost::posix_time::time_duration& duration,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::shared_ptr<ManualTimer> timer;
    if (!testing_support::waitUntil(
            [&] {
              std::vector<std::shared_ptr<ManualTimer>> found = pending(duration);
              if (!found.empty())
                timer = found.front();
              return timer != nullptr;
            },
            limit))
      return false;
    timer->fire();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ManualTimer>> timers_;
};

// A client that sends nothing: it keeps its request and handlers, and the test answers
// through them as the real client would, from any thread.
class FakeAsyncClient : public core::http::IAsyncClient {
 public:
  core::http::Request& request() override { return request_; }
  void setConnectionRetrySettings(const core::http::ConnectionRetrySettings&) override {}
  void setRequestTimeout(const boost::posix_time::time_duration&) override {}
  void execute(const core::http::ResponseHandler& onResponse,
               const core::http::ErrorHandler& onError,
               const core::http::ChunkHandler& onChunk) override {
    std::lock_guard<std::mutex> guard(mutex_);
    onResponse_ = onResponse;
    onError_ = onError;
    if (onChunk)
      onChunk_ = onChunk;
    // The request is filled before execute, on the thread that sends it.
    path_ = request_.uri();
  }
  void setChunkHandler(const core::http::ChunkHandler& handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    onChunk_ = handler;
  }
  void setConnectHandler(const core::http::ConnectHandler&) override {}
  void resumeChunkProcessing() override {}
  void releaseHandlers() override {}
  void setStrand(boost::asio::io_context::strand&) override {}
  void asyncReadSome(boost::asio::mutable_buffer, const core::http::IoHandler&) override {}
  void asyncWrite(boost::asio::const_buffer, const core::http::IoHandler&) override {}
  void asyncWrite(const std::vector<boost::asio::const_buffer>&,
                  const core::http::IoHandler&) override {}
  void close() override {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }

  bool closed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return closed_;
  }
  // The request's target once it was sent; empty before.
  std::string path() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return path_;
  }

  // The peer's answers; each does nothing once the client was closed or a handler ended the
  // exchange, as the real client stops delivering then.
  void respond(int status, const std::string& body) {
    core::http::ResponseHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_ || ended_)
        return;
      ended_ = true;
      handler = onResponse_;
    }
    core::http::Response response;
    response.setStatusCode(status);
    response.setBody(body);
    if (handler)
      handler(response);
  }
  // True when the handler asked for more.
  bool chunk(const std::string& text) {
    core::http::ChunkHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_ || ended_)
        return false;
      handler = onChunk_;
    }
    core::http::Response response;
    const bool more = handler && handler(response, text);
    if (!more || text.empty()) {
      std::lock_guard<std::mutex> guard(mutex_);
      ended_ = true;
    }
    return more;
  }
  void fail(const core::Error& error) {
    core::http::ErrorHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_ || ended_)
        return;
      ended_ = true;
      handler = onError_;
    }
    if (handler)
      handler(error);
  }
  // What the real client would do after its chunk handler refused a chunk: report an error
  // anyway, which a careful caller must ignore.
  void failAfterEnd(const core::Error& error) {
    core::http::ErrorHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      handler = onError_;
    }
    if (handler)
      handler(error);
  }

 private:
  mutable std::mutex mutex_;
  core::http::Request request_;
  core::http::ResponseHandler onResponse_;
  core::http::ErrorHandler onError_;
  core::http::ChunkHandler onChunk_;
  std::string path_;
  bool closed_ = false;
  bool ended_ = false;
};

// Node dependencies for tests: fake clients or real plain ones (to a scripted peer), and
// manual timers.
class PeerDependencies : public Node::IDependencies {
 public:
  explicit PeerDependencies(bool realClients) : realClients_(realClients) {}

  boost::shared_ptr<core::http::IAsyncClient> createAsyncClient(
      boost::asio::io_context& io, const std::string& address, const std::string& port, bool, bool,
      const boost::posix_time::time_duration& timeout) override {
    if (realClients_)
      return boost::make_shared<core::http::TcpIpAsyncClient>(io, address, port, timeout);
    auto client = boost::make_shared<FakeAsyncClient>();
    std::lock_guard<std::mutex> guard(mutex_);
    fakes_.push_back(client);
    return client;
  }
  core::TimerPtr createTimer(boost::asio::io_context&) override { return timers.make(); }

  std::vector<boost::shared_ptr<FakeAsyncClient>> fakes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fakes_;
  }
  // The fake clients whose request went to `path`, in order.
  std::vector<boost::shared_ptr<FakeAsyncClient>> fakesFor(const std::string& path) const {
    std::vector<boost::shared_ptr<FakeAsyncClient>> found;
    for (const auto& client : fakes()) {
      if (client->path() == path)
        found.push_back(client);
    }
    return found;
  }

  ManualTimers timers;

 private:
  const bool realClients_;
  mutable std::mutex mutex_;
  std::vector<boost::shared_ptr<FakeAsyncClient>> fakes_;
};

// The local side of mirroring: local copies by plugin job id, and every record mirrored in.
class RecordingManager : public INodeManager {
 public:
  struct Update {
    std::string id;
    std::string host;
    std::string status;
    std::string message;
  };

  void updateJob(const JobPtr& job, const boost::posix_time::ptime&) override {
    JobLock lock = job->acquireLock();
    std::lock_guard<std::mutex> guard(mutex_);
    updates_.push_back(Update{job->id, job->host, job->status, job->statusMessage});
  }
  JobPtr getJob(const std::string& id) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = copies_.find(id);
    return it == copies_.end() ? JobPtr() : it->second;
  }

  void addCopy(const std::string& id, const std::string& status, const std::string& message) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->status = status;
    job->statusMessage = message;
    std::lock_guard<std::mutex> guard(mutex_);
    copies_[id] = job;
  }
  std::vector<Update> updates() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return updates_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, JobPtr> copies_;
  std::vector<Update> updates_;
};

inline std::string encodedJobId(const std::string& cluster, const std::string& id) {
  std::string encoded;
  util::encodeJobId(cluster, id, &encoded);
  return encoded;
}

// A job record as a peer's launcher lists it: the encoded id and the cluster added.
inline core::json::Object peerJobRecord(const std::string& cluster, const std::string& id,
                                        const std::string& host, const std::string& status,
                                        const std::string& message = std::string()) {
  Job job;
  job.id = id;
  job.name = "mirrored";
  job.user = "vx-alice";
  job.host = host;
  job.status = status;
  job.statusMessage = message;
  job.pid = 4242;
  core::json::Object record = job.toJson();
  record["id"] = encodedJobId(cluster, id);
  record["cluster"] = cluster;
  return record;
}

// One status stream entry as a peer's launcher writes it, with its line feed.
inline std::string statusEntry(const std::string& encodedId, const std::string& status,
                               const std::string& message = std::string()) {
  core::json::Object entry;
  entry["id"] = encodedId;
  entry["name"] = std::string("mirrored");
  entry["status"] = status;
  if (!message.empty())
    entry["statusMessage"] = message;
  return entry.write() + "\n";
}

// The wire form of a chunked answer.
inline std::string chunkedHead(int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}
inline std::string wireChunk(const std::string& text) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", text.size());
  return size + text + "\r\n";
}
inline constexpr char kLastChunk[] = "0\r\n\r\n";
// A whole answer with a body.
inline std::string wholeAnswer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The request line of what a peer received ("GET /jobs HTTP/1.1").
inline std::string requestLine(const std::string& received) {
  return received.substr(0, received.find("\r\n"));
}

}  // namespace job_launcher::impls::local::peer_test

#endif  // LOCAL_PLUGIN_TESTS_PEER_TEST_SUPPORT_HPP
