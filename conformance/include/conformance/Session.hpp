// The shared steps of the conformance suite: the built launcher as a child, running one plugin
// as its only cluster, driven as callers drive it (signed HTTP requests with a "user-id"
// cookie, over TCP, TLS or the local socket), and open streams read chunk by chunk.

#ifndef CONFORMANCE_SESSION_HPP
#define CONFORMANCE_SESSION_HPP

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

#include <conformance/PluginDescription.hpp>

namespace conformance {

enum class Transport { Tcp, Tls, LocalSocket };

// One launcher, or two hosts of one job space (a Local plugin only): jobs are submitted through
// host B and everything else (lists, streams, control) goes through host A, which shows B's
// jobs as its own.
enum class Layout { OneHost, TwoHosts };

// A whole answer.
struct Answer {
  int status = 0;  // 0 when no status line came back
  std::string body;
  std::string contentType;
  bool chunked = false;

  // The body as JSON (null when it is not JSON).
  core::json::Value json() const;
  core::json::Object object() const;
  int errorCode() const;
  std::string message() const;
};

// One streamed answer, read as it arrives (while a wait runs) until the launcher ends it or it
// is closed.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads until `done` holds for what has arrived (true), or the answer ended or `limit`
  // passed without it (false).
  bool waitFor(const std::function<bool(const Stream&)>& done,
               std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits until at least `count` chunks have arrived, or the answer ended; true when they did.
  bool waitForChunks(std::size_t count,
                     std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Waits until the launcher ended the answer (terminating chunk or closed connection).
  bool waitForEnd(std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // For answers too large to keep: reads until the launcher ends the answer, handing each
  // chunk to `onChunk` as it is decoded; only the head is kept (chunks() stays empty). True
  // when the terminating chunk came; false when the answer ended otherwise or nothing came for
  // `idle`.
  bool streamChunks(const std::function<void(const std::string&)>& onChunk,
                    std::chrono::seconds idle = std::chrono::seconds(60)) const;

  int status() const;
  bool chunked() const;
  std::vector<std::string> chunks() const;
  // Each chunk read as one JSON object (an empty object where a chunk is not one).
  std::vector<core::json::Object> objects() const;
  // Whether the terminating chunk came, and whether the chunked body was malformed.
  bool complete() const;
  bool malformed() const;
  bool ended() const;
  // The body of an answer that was not chunked.
  std::string body() const;

  // Closes the connection as a caller leaving would.
  void close();

 private:
  friend class Session;
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Session {
 public:
  Session(PluginDescription description, const Programs& programs,
          Transport transport = Transport::Tcp, Layout layout = Layout::OneHost);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Launches the launcher and waits until it answers GET /status; false when it did not.
  bool start();
  // kill -9 of the launcher (its plugin follows it), then a fresh start on the same
  // configuration and scratch folder. Two hosts: both, and then B's jobs are shown on A again.
  bool killAndRestartLauncher();
  // kill -9 of the plugin; true once the launcher has started a new one that answers. Two
  // hosts: B's plugin, then A's, and then B's jobs are shown on A again.
  bool killPlugin();
  pid_t pluginPid() const;

  const PluginDescription& description() const;
  std::string cluster() const;
  std::string folder() const;
  std::string launcherLog() const;

  // One signed request as the description's job user (`user` names another; "" for none).
  Answer request(const std::string& method, const std::string& uri,
                 const std::string& body = std::string()) const;
  Answer requestAs(const std::string& user, const std::string& method, const std::string& uri,
                   const std::string& body = std::string()) const;
  // Bytes sent as they are.
  Answer sendRaw(const std::string& bytes) const;
  std::unique_ptr<Stream> openStream(const std::string& uri) const;
  std::unique_ptr<Stream> openStreamAs(const std::string& user, const std::string& uri) const;

  // A new job of the recipe with its own folder and texts; not submitted yet.
  RecipeJob newJob(const std::string& stdoutText, const std::string& stderrText);
  // POST /v1/jobs with the recipe's submission; sets the job's encoded id on success.
  Answer submit(RecipeJob& job) const;
  // Submits, runs and checks the job is Running; false (with the reason) when a step failed.
  bool submitRunning(RecipeJob& job, std::string* pReason = nullptr);
  // Polls GET /v1/jobs/{id} until its status is `status`.
  bool waitForStatus(const RecipeJob& job, const std::string& status,
                     std::chrono::seconds limit = std::chrono::seconds(60)) const;
  Answer control(const RecipeJob& job, const std::string& operation) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace conformance

#endif  // CONFORMANCE_SESSION_HPP
