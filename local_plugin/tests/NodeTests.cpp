// Requests to a peer's launcher through a node, on the wire: the scripted server plays the
// peer on loopback addresses, openssl checks the signatures, the secure-cookie reader the
// cookies, and TLS runs against a test CA trusted through SSL_CERT_FILE.

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <core/Base64.hpp>
#include <core/http/Response.hpp>
#include <core/http/SecureCookie.hpp>
#include <local_plugin/Node.hpp>
#include <local_plugin/Options.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/ScriptedServer.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::local {
namespace {

using namespace std::chrono_literals;
using core::log::LogLevel;
using testing_support::Script;
using testing_support::ScriptedServer;

// The declared length of 2 matches the body "{}", so a client can finish reading without waiting
// for the connection to close.
constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

// A request as the peer received it.
struct Received {
  // Splits at the first blank line: the head keeps the request line and headers without their
  // final line break, and the body starts after the four separator bytes. When there is no blank
  // line, `end` is npos, so the whole text becomes the head and the body stays empty.
  explicit Received(const std::string& text) : text(text) {
    const std::size_t end = text.find("\r\n\r\n");
    head = text.substr(0, end);
    body = end == std::string::npos ? std::string() : text.substr(end + 4);
  }
  // The leading line break in the key ties the match to the start of a header line, so "Date" is
  // not found inside a longer name ending in it. The name is matched case-sensitively with one
  // space after the colon. An absent header and a header with an empty value both give an empty
  // string.
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos)
      return std::string();
    const std::size_t start = at + key.size();
    // The last header has no line break after it in `head`, so the find gives npos; the huge
    // length that results is cut by substr to the end of the head.
    return head.substr(start, head.find("\r\n", start) - start);
  }
  std::string text;
  std::string head;
  std::string body;
};

// What the handlers of one request saw.
struct Outcome {
  // Guards the fields below between the handlers and the test thread that polls ended().
  std::mutex mutex;
  int responses = 0;
  int status = 0;
  std::vector<std::string> chunks;
  std::vector<core::Error> errors;

  // The handlers made here capture `this`, so the Outcome has to outlive the request. The tests
  // declare it before the node, which makes it the later of the two to be destroyed.
  core::http::ResponseHandler onResponse() {
    return [this](const core::http::Response& response) {
      std::lock_guard<std::mutex> guard(mutex);
      ++responses;
      status = response.statusCode();
    };
  }
  core::http::ErrorHandler onError() {
    return [this](const core::Error& error) {
      std::lock_guard<std::mutex> guard(mutex);
      errors.push_back(error);
    };
  }
  // Ignores the response it is given, so `status` stays 0 when a request yields only chunks.
  core::http::ChunkHandler onChunk() {
    return [this](const core::http::Response&, const std::string& chunk) {
      std::lock_guard<std::mutex> guard(mutex);
      chunks.push_back(chunk);
      return true;
    };
  }
  // A response, an error or an empty last chunk counts as the end. With chunks "first" and
  // "second" alone it is still false, and a stream that breaks off there ends only when its error
  // arrives.
  bool ended() {
    std::lock_guard<std::mutex> guard(mutex);
    return responses + errors.size() > 0 || (!chunks.empty() && chunks.back().empty());
  }
};

// Each test gets its own io_context, run by a background thread, while the keys and certificates
// are made once and shared by the suite.
class NodeRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new test_support::TestCertificates();
    files_->makeRsaKeyPair("node");
    files_->makeIpCertificate("peer", "127.0.0.3");
    files_->makeIpCertificate("elsewhere", "127.0.0.9");
    // The unnamed stream is closed at the end of the statement, so all 48 bytes are on disk before
    // initialize() is given the path.
    std::ofstream(files_->path("cookie-key")) << std::string(48, 'c');
    ASSERT_FALSE(core::http::secure_cookie::initialize(core::FilePath(files_->path("cookie-key"))));
    ::setenv("SSL_CERT_FILE", files_->path("ca1.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  void SetUp() override {
    // Options is one object for the whole process, so the key path is set again before each test;
    // a test may replace it, and TearDown clears it.
    Options::getInstance().setSignaturePrivateKeyFileForTest(files_->path("node.key"));
    // run() returns at once when a context has nothing to do. The guard in `work_` already exists
    // here and keeps the thread running until a test sends its first request.
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even if operations are still pending, and the join must follow
  // before the members are destroyed: destroying a std::thread that is still joinable ends the
  // process, and the thread uses `io_`.
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
    Options::getInstance().setSignaturePrivateKeyFileForTest(std::string());
  }

  // One port serves the host and every extra address, so a test chooses which of them answers by
  // where its server listens. The node manager pointer is empty. The idle timeout is infinite, so
  // it plays no part in when a stream ends, and the connection timeout is shorter than the 30
  // seconds the tests wait.
  std::shared_ptr<Node> node(const std::string& host, const std::vector<std::string>& addresses,
                             unsigned short port, bool ssl = false) {
    NodeSettings settings;
    settings.port = std::to_string(port);
    settings.enableSsl = ssl;
    settings.verifySslCerts = true;
    settings.connectionTimeout = boost::posix_time::seconds(10);
    settings.streamIdleTimeout = boost::posix_time::pos_infin;
    settings.ioContext = &io_;
    return std::make_shared<Node>(host, addresses, std::weak_ptr<INodeManager>(), settings);
  }

  // Whether openssl accepts the request's signature over Date, a line feed and the body.
  bool signatureVerifies(const Received& request) const {
    std::string signature;
    if (core::base64::decode(request.header("X-VX-Message-Signature"), &signature))
      return false;
    testing_support::TempDir dir;
    // Binary mode keeps the bytes as received, and both files are closed at the end of their
    // statements, before openssl opens them.
    std::ofstream(dir.file("signed"), std::ios::binary) << request.header("Date") << "\n"
                                                        << request.body;
    std::ofstream(dir.file("signature"), std::ios::binary) << signature;
    return core::testing::runShell("openssl dgst -sha256 -verify '" + files_->path("node.pub") +
                                   "' -signature '" + dir.file("signature") + "' '" +
                                   dir.file("signed") + "' >/dev/null 2>&1")
               .status == 0;
  }

  static test_support::TestCertificates* files_;
  boost::asio::io_context io_;
  // Must be declared after `io_`: members are initialized in declaration order, and the guard is
  // built from the context.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::thread thread_;
};

test_support::TestCertificates* NodeRequestTest::files_ = nullptr;

TEST_F(NodeRequestTest, GetAndPostCarryHostCookieAndSignature) {
  struct Row {
    core::json::Object body;
    std::string method;
  };
  core::json::Object posted;
  posted["jobId"] = "abc";
  posted["count"] = 2;
  // sendRequest is given no method, so the body has to decide it: an empty object must go out as
  // GET and a filled one as POST.
  const std::vector<Row> rows = {{core::json::Object(), "GET"}, {posted, "POST"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    ScriptedServer peer({Script().readRequest().send(kOk)}, "127.0.0.3");
    Outcome outcome;
    std::shared_ptr<Node> peerNode = node("127.0.0.3", {}, peer.port());
    peerNode->sendRequest("/jobs?tags=a", "vx-alice", row.body, outcome.onResponse(),
                          outcome.onError(), outcome.onChunk());
    ASSERT_TRUE(testing_support::waitUntil([&] { return outcome.ended(); }, 30s));
    EXPECT_EQ(outcome.status, 200);
    const Received request(peer.received(0));
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")),
              row.method + " /jobs?tags=a HTTP/1.1");
    // The Host header holds the bare address, without the port, although the server's port is
    // passed to the node.
    EXPECT_EQ(request.header("Host"), "127.0.0.3");
    // An empty object must send no body at all, not the two characters "{}".
    EXPECT_EQ(request.body, row.body.isEmpty() ? "" : row.body.write());
    if (!row.body.isEmpty()) {
      EXPECT_EQ(request.header("Content-Length"), std::to_string(row.body.write().size()));
    }
    EXPECT_TRUE(signatureVerifies(request));

    const std::string cookie = request.header("Cookie");
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    ASSERT_EQ(cookie.rfind("user-id=", 0), 0u) << cookie;
    const std::size_t end = cookie.find(';');
    EXPECT_EQ(cookie.substr(end), "; path=/; HttpOnly");
    std::string reason;
    // "user-id=" is 8 characters long, so the value starts at 8 and runs for `end` - 8 characters;
    // a semicolon at 50 would give 42. Reading it back must return the user name passed to
    // sendRequest.
    EXPECT_EQ(core::http::secure_cookie::readSecureCookie(cookie.substr(8, end - 8), &reason),
              "vx-alice")
        << cookie << " " << reason;
  }
}

TEST_F(NodeRequestTest, TriesNameThenEachAddressAndReportsOnceWhenAllFail) {
  ScriptedServer peer({Script().readRequest().send(kOk)}, "127.0.0.3");
  Outcome reached;
  std::shared_ptr<Node> peerNode =
      node("no-such-host.invalid", {"127.0.0.2", "127.0.0.3"}, peer.port());
  peerNode->sendRequest("/jobs", "vx-alice", core::json::Object(), reached.onResponse(),
                        reached.onError(), reached.onChunk());
  ASSERT_TRUE(testing_support::waitUntil([&] { return reached.ended(); }, 30s));
  EXPECT_EQ(reached.status, 200);
  // Failed attempts before the one that succeeds must not reach the error handler.
  EXPECT_TRUE(reached.errors.empty());
  ASSERT_EQ(peer.connectionCount(), 1u);
  // The header names the address that was reached, not the node's own name, and the signature must
  // still hold after the earlier attempts.
  EXPECT_EQ(Received(peer.received(0)).header("Host"), "127.0.0.3");
  EXPECT_TRUE(signatureVerifies(Received(peer.received(0))));

  Outcome refused;
  std::shared_ptr<Node> closedNode = node("127.0.0.4", {"127.0.0.2"}, peer.port());
  closedNode->sendRequest("/jobs", "vx-alice", core::json::Object(), refused.onResponse(),
                          refused.onError(), refused.onChunk());
  ASSERT_TRUE(testing_support::waitUntil([&] { return refused.ended(); }, 30s));
  // ended() is already true after the first error; the extra wait gives a second one time to show
  // up before the errors are counted.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0].getCode(), 111);
  // The description names the node's host, not the address tried last.
  EXPECT_EQ(refused.errors[0].getProperty("description"),
            "Could not connect to remote node: 127.0.0.4");
  EXPECT_EQ(refused.responses, 0);
}

TEST_F(NodeRequestTest, StreamBrokenOffAfterItsFirstChunksIsNotSentAgain) {
  // The chunk sizes 5 and 6 are the lengths of "first" and "second". The reset comes in place of
  // the zero-length chunk that would close the body properly, so the client sees a broken stream
  // and not a finished one.
  ScriptedServer peer({Script()
                           .readRequest()
                           .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                           .send("5\r\nfirst\r\n")
                           .pause(50ms)
                           .send("6\r\nsecond\r\n")
                           .pause(50ms)
                           .reset()},
                      "127.0.0.3");
  Outcome outcome;
  // The same address is listed twice, so a second attempt would have a listening server to go to
  // and would appear in the connection count.
  std::shared_ptr<Node> peerNode = node("127.0.0.3", {"127.0.0.3"}, peer.port());
  peerNode->sendRequest("/jobs/x/output", "vx-alice", core::json::Object(), outcome.onResponse(),
                        outcome.onError(), outcome.onChunk());
  ASSERT_TRUE(testing_support::waitUntil([&] { return outcome.ended(); }, 30s));
  // Leaves time for a repeated request or a second error to arrive before the checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(outcome.errors.size(), 1u);
  // The connection had been made, so the error must not be the one reported when no address can be
  // reached.
  EXPECT_NE(outcome.errors[0].getCode(), 111);
  EXPECT_EQ(peer.connectionCount(), 1u);
}

TEST_F(NodeRequestTest, TlsChecksThePeersCertificateAgainstTheAddress) {
  struct Row {
    std::string certificate;
    bool accepted;
  };
  for (const Row& row : std::vector<Row>{{"peer", true}, {"elsewhere", false}}) {
    SCOPED_TRACE(row.certificate);
    ScriptedServer peer({Script().readRequest().send(kOk)}, "127.0.0.3",
                        testing_support::TlsFiles{files_->path(row.certificate + ".pem"),
                                                  files_->path(row.certificate + ".key")});
    Outcome outcome;
    std::shared_ptr<Node> peerNode = node("127.0.0.3", {}, peer.port(), true);
    peerNode->sendRequest("/jobs", "vx-alice", core::json::Object(), outcome.onResponse(),
                          outcome.onError(), outcome.onChunk());
    ASSERT_TRUE(testing_support::waitUntil([&] { return outcome.ended(); }, 30s));
    // A refused certificate must end the request before any response, which leaves `status` at its
    // initial 0 and gives exactly one error.
    EXPECT_EQ(outcome.status, row.accepted ? 200 : 0);
    EXPECT_EQ(outcome.errors.size(), row.accepted ? 0u : 1u);
  }
}

TEST_F(NodeRequestTest, WithoutAKeyRequestsGoOutUnsigned) {
  // Covers both ways of having no key: no path set, and a path to a file that does not exist. The
  // path is set before the node is created.
  for (const std::string& key : {std::string(), files_->path("absent.key")}) {
    Options::getInstance().setSignaturePrivateKeyFileForTest(key);
    test_support::LogCapture log;
    ScriptedServer peer({Script().readRequest().send(kOk)}, "127.0.0.3");
    Outcome outcome;
    std::shared_ptr<Node> peerNode = node("127.0.0.3", {}, peer.port());
    peerNode->sendRequest("/jobs", "vx-alice", core::json::Object(), outcome.onResponse(),
                          outcome.onError(), outcome.onChunk());
    ASSERT_TRUE(testing_support::waitUntil([&] { return outcome.ended(); }, 30s));
    EXPECT_EQ(outcome.status, 200);
    // header() gives an empty string for an absent header, so this holds when no signature was
    // sent. The request itself still succeeds, and at least one error must be logged.
    EXPECT_EQ(Received(peer.received(0)).header("X-VX-Message-Signature"), "") << key;
    EXPECT_FALSE(log.count(LogLevel::ERROR, {}) == 0) << key;
  }
}

TEST(NodeLocality, FirstAnswerIsKept) {
  boost::asio::io_context io;
  NodeSettings settings;
  // Nothing runs this context; the locality checks are called directly and send no request.
  settings.ioContext = &io;
  Node byAddress("peer", {"10.0.0.5", "192.168.1.4"}, {}, settings);
  test_support::LogCapture log;
  EXPECT_TRUE(byAddress.isLocalNode("here", {"192.168.1.4", "10.0.0.5"}));
  EXPECT_TRUE(log.contains(LogLevel::DEBUG,
                           "Node peer determined to be a local node. It shares address "
                           "192.168.1.4"));
  // With no addresses left and a different host name, a new comparison would find nothing in
  // common, so a true result can only be the earlier answer.
  byAddress.setIpAddresses({});
  EXPECT_TRUE(byAddress.isLocalNode("elsewhere", {}));

  Node other("peer", {"10.0.0.5"}, {}, settings);
  EXPECT_FALSE(other.isLocalNode("here", {"10.0.0.6"}));
  // A negative answer is kept too: name and address both match now, yet the result stays false.
  EXPECT_FALSE(other.isLocalNode("peer", {"10.0.0.5"}));
  EXPECT_EQ(other.getNodeAddresses(), (std::list<std::string>{"peer", "10.0.0.5"}));
}

}  // namespace
}  // namespace job_launcher::impls::local
