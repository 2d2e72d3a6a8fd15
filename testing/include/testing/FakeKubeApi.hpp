// The fake Kubernetes API server (testing/fake_kube_api/) as a child of the test: it listens on
// 127.0.0.1 and ::1, plain and over TLS, prints its ports on its first output line and takes
// JSON control commands on its standard input, one reply line each. Destroying the fixture
// closes that input; the fake then kills what it started and exits, and so it does when the
// test program dies.

#ifndef TESTING_FAKE_KUBE_API_HPP
#define TESTING_FAKE_KUBE_API_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <shared_core/json/Json.hpp>

#include <core/Base64.hpp>

#include <testing/JsonLineChild.hpp>

namespace test_support {

class FakeKubeApi {
 public:
  // `script`: fake_kube_api.py; `certDir`: where its test CA and server certificate are kept
  // (made there on first use, once per build tree).
  FakeKubeApi(const std::string& script, const std::string& certDir,
              const std::string& token = "test-token")
      : child_({script, "--token", token, "--cert-dir", certDir}, "the fake Kubernetes API") {}

  FakeKubeApi(const FakeKubeApi&) = delete;
  FakeKubeApi& operator=(const FakeKubeApi&) = delete;

  // "http", "https", "http6" or "https6".
  int port(const std::string& which) { return child_.info()[which].getInt(); }
  std::string caFile() { return child_.info()["ca"].getString(); }
  std::string url(const std::string& which) {
    const bool six = which.back() == '6';
    const std::string scheme = which.substr(0, which.size() - (six ? 1 : 0));
    return scheme + "://" + (six ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port(which));
  }

  // One command (a JSON object's text) and the fake's reply.
  core::json::Object control(const std::string& command) { return child_.control(command); }

  // Every request so far: objects with "method", "uri", "headers", "body" and "time" (seconds
  // on the fake's monotonic clock).
  core::json::Array requests() { return control(R"({"cmd":"requests"})")["requests"].getArray(); }
  // The URIs of the requests so far whose path starts with `prefix`, in arrival order.
  std::vector<std::string> requestUris(const std::string& prefix) {
    std::vector<std::string> uris;
    for (const core::json::Value& request : requests()) {
      const std::string uri = request.getObject()["uri"].getString();
      if (uri.rfind(prefix, 0) == 0)
        uris.push_back(uri);
    }
    return uris;
  }
  void clearRequests() { control(R"({"cmd":"clearRequests"})"); }
  int openConnections() { return control(R"({"cmd":"openConnections"})")["count"].getInt(); }
  // Answers to requests whose method and path start match wait until released.
  void hold(const std::string& method, const std::string& pathPrefix) {
    control(R"({"cmd":"hold","method":")" + method + R"(","path":")" + pathPrefix + R"("})");
  }
  int held() { return control(R"({"cmd":"held"})")["count"].getInt(); }
  // The oldest `count` held answers go out; -1: all of them, and nothing is held any more.
  void release(int count) {
    control(count < 0 ? std::string(R"({"cmd":"release","all":true})")
                      : R"({"cmd":"release","count":)" + std::to_string(count) + "}");
  }
  // The next `count` matching requests get `status` and `body` (a JSON text).
  void failNext(const std::string& method, const std::string& pathPrefix, int count, int status,
                const std::string& body = "{}") {
    control(R"({"cmd":"failNext","method":")" + method + R"(","path":")" + pathPrefix +
            R"(","count":)" + std::to_string(count) + R"(,"status":)" + std::to_string(status) +
            R"(,"body":)" + body + "}");
  }
  // The same for the requests whose query string holds `query` and whose body holds
  // `bodyContains` (an empty text matches every one).
  void failNextWhere(const std::string& method, const std::string& pathPrefix,
                     const std::string& query, const std::string& bodyContains, int count,
                     int status, const std::string& body = "{}") {
    core::json::Object command;
    command.insert("cmd", std::string("failNext"));
    command.insert("method", method);
    command.insert("path", pathPrefix);
    command.insert("query", query);
    command.insert("bodyContains", bodyContains);
    command.insert("count", count);
    command.insert("status", status);
    core::json::Value answer;
    static_cast<void>(answer.parse(body));
    command.insert("body", answer);
    control(command.write());
  }
  // The next `count` matching requests get `status` and exactly the bytes of `body` (broken
  // JSON, NUL bytes, anything), sent as `contentType`. Rules are matched in the order given.
  void answerNext(const std::string& method, const std::string& pathPrefix, int status,
                  const std::string& body, int count = 1,
                  const std::string& contentType = "application/json") {
    const std::string encoded = base64(body);
    core::json::Object command;
    command.insert("cmd", std::string("answerNext"));
    command.insert("method", method);
    command.insert("path", pathPrefix);
    command.insert("status", status);
    command.insert("count", count);
    command.insert("bodyBase64", encoded);
    command.insert("contentType", contentType);
    control(command.write());
  }
  // Forgets every scripted answer and failure still waiting for a request.
  void clearAnswers() { control(R"({"cmd":"clearAnswers"})"); }
  // The next `count` lists that present a continue token find it expired (410 "Expired").
  void expireNextContinue(int count = 1) {
    control(R"({"cmd":"expireNextContinue","count":)" + std::to_string(count) + "}");
  }
  // The next GET whose path starts with `pathPrefix` gets a chunked 200 of exactly `pieces`,
  // one HTTP chunk each, then `end`: "close" (the body ends), "open" (nothing more) or
  // "abort" (the connection is cut inside a chunk).
  void streamNext(const std::string& pathPrefix, const std::vector<std::string>& pieces,
                  const std::string& end = "close",
                  const std::string& contentType = "application/json") {
    core::json::Array encoded;
    for (const std::string& piece : pieces)
      encoded.push_back(base64(piece));
    core::json::Object command;
    command.insert("cmd", std::string("streamNext"));
    command.insert("path", pathPrefix);
    command.insert("piecesBase64", encoded);
    command.insert("end", end);
    command.insert("contentType", contentType);
    control(command.write());
  }
  // Open watches: the number of them; a BOOKMARK to each that allows them; their end.
  int openWatches() { return control(R"({"cmd":"openWatches"})")["count"].getInt(); }
  // Open watches of one resource ("pods", "events", "services").
  int openWatches(const std::string& resource) {
    return control(R"({"cmd":"openWatches","resource":")" + resource + R"("})")["count"].getInt();
  }
  // An ERROR event with a Status of `code` and `message` to each watch of `resource`, which
  // the fake then ends.
  void watchError(const std::string& resource, int code, const std::string& message) {
    core::json::Object command;
    command.insert("cmd", std::string("watchError"));
    command.insert("resource", resource);
    command.insert("code", code);
    command.insert("message", message);
    control(command.write());
  }
  // A merge patch (a JSON object's text) of a stored object, seen by watches as MODIFIED.
  core::json::Object patch(const std::string& resource, const std::string& name,
                           const std::string& mergePatch, const std::string& ns = "default") {
    return control(R"({"cmd":"patch","resource":")" + resource + R"(","namespace":")" + ns +
                   R"(","name":")" + name + R"(","patch":)" + mergePatch + "}");
  }
  // Removes a stored object, seen by watches as DELETED.
  core::json::Object remove(const std::string& resource, const std::string& name,
                            const std::string& ns = "default") {
    return control(R"({"cmd":"delete","resource":")" + resource + R"(","namespace":")" + ns +
                   R"(","name":")" + name + R"("})");
  }
  void bookmark() { control(R"({"cmd":"bookmark"})"); }
  void endWatches() { control(R"({"cmd":"endWatches"})"); }
  // Versions before the current one leave the watch window: a watch from one gets 410.
  void compact() { control(R"({"cmd":"compact"})"); }
  // More log text of a pod's container, or the container's end, for every follower. Each line
  // is stamped with the time its first piece came, as the node does; a read with time stamps
  // sends "<RFC 3339 time> " before each line, and sinceTime (to the second, as the API server
  // passes it on) leaves out the earlier lines.
  void appendLog(const std::string& pod, const std::string& container, const std::string& text) {
    core::json::Object command;
    command.insert("cmd", std::string("appendLog"));
    command.insert("pod", pod);
    command.insert("container", container);
    command.insert("textBase64", base64(text));
    control(command.write());
  }
  void endLog(const std::string& pod, const std::string& container) {
    control(R"({"cmd":"endLog","pod":")" + pod + R"(","container":")" + container + R"("})");
  }
  // How the later log follows of a container are sent: the log in pieces of a seeded random
  // size between `chunkMin` and `chunkMax` bytes (0: as it came), and closed by the server
  // after `closeAfter[i]` bytes on the i-th connection, then after `closeAfterDefault` bytes
  // on every further one (-1: they follow until the container ends).
  void logFollows(const std::string& pod, const std::string& container, int chunkMin, int chunkMax,
                  const std::vector<long long>& closeAfter, long long closeAfterDefault = -1,
                  int seed = 1) {
    core::json::Object command;
    command.insert("cmd", std::string("logFollows"));
    command.insert("pod", pod);
    command.insert("container", container);
    command.insert("chunkMin", chunkMin);
    command.insert("chunkMax", chunkMax);
    command.insert("seed", seed);
    core::json::Array counts;
    for (long long count : closeAfter)
      counts.push_back(static_cast<std::int64_t>(count));
    command.insert("closeAfter", counts);
    if (closeAfterDefault >= 0)
      command.insert("closeAfterDefault", static_cast<std::int64_t>(closeAfterDefault));
    control(command.write());
  }
  // The server ends the container's open log follows now, as it does now and then; the log
  // goes on. The number of follows ended.
  int closeFollows(const std::string& pod, const std::string& container) {
    return control(R"({"cmd":"closeFollows","pod":")" + pod + R"(","container":")" + container +
                   R"("})")["follows"]
        .getInt();
  }
  // The node rotates the container's log: later reads and follows see only what is written
  // from now on (open follows go on with it).
  void rotateLog(const std::string& pod, const std::string& container) {
    control(R"({"cmd":"rotateLog","pod":")" + pod + R"(","container":")" + container + R"("})");
  }
  // The server goes down at once, every connection cut, and is back on the same ports after
  // `downMilliseconds`, with what it stored and the pods' logs.
  void restart(int downMilliseconds) {
    control(R"({"cmd":"restart","downMs":)" + std::to_string(downMilliseconds) + "}");
  }
  // The next exec or attach session starts with these messages instead of the usual empty
  // frame on the first writable channel; with `closeAtOnce` it then closes normally.
  void wsNext(const std::vector<std::string>& messages, bool closeAtOnce = false) {
    core::json::Array encoded;
    for (const std::string& message : messages)
      encoded.push_back(base64(message));
    core::json::Object command;
    command.insert("cmd", std::string("wsNext"));
    command.insert("messagesBase64", encoded);
    command.insert("closeAtOnce", closeAtOnce);
    control(command.write());
  }
  // Every exec and attach session: "verb", "pod", "container", "query", "protocol",
  // "authorization", "framesBase64" (what it received) and "closeCode".
  core::json::Array sessions() { return control(R"({"cmd":"sessions"})")["sessions"].getArray(); }
  // What the attach sessions of pods whose name starts with `podPrefix` wrote on the stdin
  // channel, one text a frame (without its channel byte), in order.
  std::vector<std::string> attachedStdin(const std::string& podPrefix) {
    std::vector<std::string> texts;
    for (const core::json::Value& value : sessions()) {
      core::json::Object session = value.getObject();
      if (session["verb"].getString() != "attach" ||
          session["pod"].getString().rfind(podPrefix, 0) != 0)
        continue;
      for (const core::json::Value& frame : session["framesBase64"].getArray()) {
        std::string bytes;
        // The fake writes every frame it records as base64: anything else is its own fault.
        if (core::base64::decode(frame.getString(), &bytes))
          throw std::runtime_error("fake Kubernetes API recorded a frame that is not base64: " +
                                   frame.getString());
        if (!bytes.empty() && bytes[0] == '\0')
          texts.push_back(bytes.substr(1));
      }
    }
    return texts;
  }
  void delay(int milliseconds) {
    control(R"({"cmd":"delay","ms":)" + std::to_string(milliseconds) + "}");
  }
  void setToken(const std::string& token) {
    control(R"({"cmd":"setToken","token":")" + token + R"("})");
  }
  // Adds an object (a JSON text) as if it had been created in `ns`.
  core::json::Object seed(const std::string& resource, const std::string& object,
                          const std::string& ns = "default") {
    return control(R"({"cmd":"seed","resource":")" + resource + R"(","namespace":")" + ns +
                   R"(","object":)" + object + "}")["object"]
        .getObject();
  }

  // Polls `condition` until it holds; false after `limit`. For waiting on the fake, never for
  // measuring time.
  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  static std::string base64(const std::string& bytes) {
    std::string encoded;
    // Encoding bytes in memory cannot fail.
    (void)core::base64::encode(bytes, &encoded);
    return encoded;
  }

  JsonLineChild child_;
};

}  // namespace test_support

#endif  // TESTING_FAKE_KUBE_API_HPP
