// The blocking helpers over the asynchronous clients, against scripted plain and TLS loopback
// servers with certificates made by the openssl CLI: what arrives on the wire, what the caller
// gets back, and the client's own errors for a refused connection, a server that never
// answers and a certificate that names another host.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <core/http/BlockingRequest.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/SslStream.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>

#include <testing/ScopedEnv.hpp>
#include <testing/ScriptedServer.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestSupport.hpp>
#include "ClientTestSupport.hpp"

using testing_support::Script;
using testing_support::ScriptedServer;
namespace pt = boost::posix_time;

namespace {

core::http::Request getRequest(const std::string& uri) {
  core::http::Request request;
  request.setMethod("GET");
  request.setUri(uri);
  request.setHeader("Accept", "application/json");
  return request;
}

const std::string kAnswer =
    "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Answer: yes\r\n\r\nhello";

class BlockingRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new test_support::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  static std::unique_ptr<ScriptedServer> tlsServer(std::vector<Script> scripts) {
    return std::make_unique<ScriptedServer>(
        std::move(scripts), "127.0.0.1",
        testing_support::TlsFiles{certificates_->path("server1.pem"),
                                  certificates_->path("server1.key")});
  }

  static core::http::BlockingRequestLimits trustingCa1() {
    core::http::BlockingRequestLimits limits;
    limits.certificateAuthority = certificates_->text("ca1.pem");
    return limits;
  }

  static test_support::TestCertificates* certificates_;
};

test_support::TestCertificates* BlockingRequest::certificates_ = nullptr;

TEST_F(BlockingRequest, PlainExchangeFillsTheResponseAndSendsTheRequestAsGiven) {
  ScriptedServer server({Script().readRequest().send(kAnswer)});
  core::http::Response response;
  const core::Error error =
      core::http::sendBlockingRequest("127.0.0.1", std::to_string(server.port()), pt::seconds(5),
                                      getRequest("/v2/?n=1"), &response);
  ASSERT_FALSE(error) << error.getSummary();
  EXPECT_EQ(response.statusCode(), 201);
  EXPECT_EQ(response.body(), "hello");
  EXPECT_EQ(response.headerValue("X-Answer"), "yes");
  ASSERT_TRUE(server.waitForFinished(0));
  const std::string received = server.received(0);
  EXPECT_EQ(received.rfind("GET /v2/?n=1 HTTP/1.1\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("Accept: application/json\r\n"), std::string::npos) << received;
  // The client fills in the Host header the caller left out.
  EXPECT_NE(received.find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << received;
}

TEST_F(BlockingRequest, SendRequestDrivesACallersClientOnItsContext) {
  ScriptedServer server({Script().readRequest().send(kAnswer)});
  boost::asio::io_context io;
  boost::shared_ptr<core::http::IAsyncClient> client =
      boost::make_shared<core::http::TcpIpAsyncClient>(
          io, "127.0.0.1", std::to_string(server.port()), pt::seconds(5));
  core::http::Response response;
  response.setStatusCode(999);
  ASSERT_FALSE(core::http::sendRequest(io, client, getRequest("/given"), &response));
  EXPECT_EQ(response.statusCode(), 201);
  ASSERT_TRUE(server.waitForReceived(0, "GET /given HTTP/1.1"));
}

TEST_F(BlockingRequest, TlsWithTheTestAuthoritySucceeds) {
  auto server = tlsServer({Script().readRequest().send(kAnswer)});
  core::http::Response response;
  const core::Error error = core::http::sendBlockingSslRequest(
      "localhost", std::to_string(server->port()), true, pt::seconds(5), getRequest("/secure"),
      &response, trustingCa1());
  ASSERT_FALSE(error) << error.getSummary();
  EXPECT_EQ(response.statusCode(), 201);
  EXPECT_EQ(response.body(), "hello");
  // The host is the server name the handshake sends.
  EXPECT_EQ(server->serverName(0), "localhost");
}

TEST_F(BlockingRequest, TlsThroughTheDefaultTrustStoreHonoursSslCertFile) {
  auto server = tlsServer({Script().readRequest().send(kAnswer)});
  // The default store is read when the first verifying context without an authority of its
  // own is made, and that context is kept for the process; no other test of this program
  // uses it.
  testing_support::ScopedEnvVar trust("SSL_CERT_FILE", certificates_->path("ca1.pem").c_str());
  core::http::Response response;
  const core::Error error =
      core::http::sendBlockingSslRequest("localhost", std::to_string(server->port()), true,
                                         pt::seconds(5), getRequest("/secure"), &response);
  ASSERT_FALSE(error) << error.getSummary();
  EXPECT_EQ(response.statusCode(), 201);
}

TEST_F(BlockingRequest, FailuresAreTheClientsErrors) {
  // A certificate for "localhost" reached as 127.0.0.1 fails verification; so does one from
  // an authority the caller does not trust.
  auto server = tlsServer({Script().readRequest().send(kAnswer)});
  const std::string port = std::to_string(server->port());
  core::http::Response untouched;
  untouched.setStatusCode(999);
  const core::Error wrongName = core::http::sendBlockingSslRequest(
      "127.0.0.1", port, true, pt::seconds(5), getRequest("/"), &untouched, trustingCa1());
  ASSERT_TRUE(wrongName);
  EXPECT_NE(wrongName.getSummary().find("certificate verify failed"), std::string::npos)
      << wrongName.getSummary();
  core::http::BlockingRequestLimits otherCa;
  otherCa.certificateAuthority = certificates_->text("ca2.pem");
  const core::Error wrongAuthority = core::http::sendBlockingSslRequest(
      "localhost", port, true, pt::seconds(5), getRequest("/"), &untouched, otherCa);
  ASSERT_TRUE(wrongAuthority);
  EXPECT_NE(wrongAuthority.getSummary().find("certificate verify failed"), std::string::npos)
      << wrongAuthority.getSummary();

  // Nothing listens: the connection is refused.
  const std::string closedPort = std::to_string(test_support::freeLoopbackPort());
  const core::Error refused = core::http::sendBlockingRequest(
      "127.0.0.1", closedPort, pt::seconds(5), getRequest("/"), &untouched);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.getCode(), ECONNREFUSED) << refused.getSummary();
  const core::Error refusedTls = core::http::sendBlockingSslRequest(
      "localhost", closedPort, true, pt::seconds(5), getRequest("/"), &untouched, trustingCa1());
  ASSERT_TRUE(refusedTls);
  EXPECT_EQ(refusedTls.getCode(), ECONNREFUSED) << refusedTls.getSummary();

  // A server that reads the request and never answers ends at the request deadline.
  ScriptedServer silent({Script().readRequest().stall()});
  core::http::BlockingRequestLimits shortDeadline;
  shortDeadline.requestTimeout = pt::milliseconds(300);
  const core::Error timedOut =
      core::http::sendBlockingRequest("127.0.0.1", std::to_string(silent.port()), pt::seconds(5),
                                      getRequest("/"), &untouched, shortDeadline);
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut.getCode(), ETIMEDOUT) << timedOut.getSummary();
  silent.stop();

  // A server that closes without an answer.
  ScriptedServer closing({Script().readRequest().close()});
  const core::Error closed = core::http::sendBlockingRequest(
      "127.0.0.1", std::to_string(closing.port()), pt::seconds(5), getRequest("/"), &untouched);
  EXPECT_TRUE(closed);
  EXPECT_EQ(untouched.statusCode(), 999);
}

// Over a local socket the request goes to the socket file, with "localhost" as its host unless
// the caller names one; a missing file, a socket nobody listens on and a path longer than a
// socket address holds are the client's errors.
TEST_F(BlockingRequest, LocalSocketExchangeAndItsFailures) {
  testing_support::TempDir dir;
  const std::string path = dir.file("server.sock");
  ScriptedServer server({Script().readRequest().send(kAnswer)}, path);
  core::http::Request request = getRequest("/v2/reload");
  request.setMethod("POST");
  request.setBody("{}");
  core::http::Response response;
  const core::Error error = core::http::sendBlockingLocalRequest(path, request, &response);
  ASSERT_FALSE(error) << error.getSummary();
  EXPECT_EQ(response.statusCode(), 201);
  EXPECT_EQ(response.body(), "hello");
  ASSERT_TRUE(server.waitForFinished(0));
  const std::string received = server.received(0);
  EXPECT_EQ(received.rfind("POST /v2/reload HTTP/1.1\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("\r\nHost: localhost\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("\r\nContent-Length: 2\r\n"), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\n{}")) << received;

  // A socket bound but not listening refuses the connection.
  const std::string idle = dir.file("idle.sock");
  const int idleFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, idle.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(idleFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct Row {
    std::string path;
    int code;
  };
  const std::vector<Row> rows = {
      {dir.file("missing.sock"), ENOENT},
      {idle, ECONNREFUSED},
      {"/" + std::string(sizeof(address.sun_path), 'x'), ENAMETOOLONG},
  };
  for (const Row& row : rows) {
    core::http::Response untouched;
    untouched.setStatusCode(999);
    const core::Error failed =
        core::http::sendBlockingLocalRequest(row.path, getRequest("/"), &untouched);
    ASSERT_TRUE(failed) << row.path;
    EXPECT_EQ(failed.getCode(), row.code) << failed.getSummary();
    EXPECT_EQ(untouched.statusCode(), 999) << row.path;
  }
  ::close(idleFd);
}

// The clients with their socket in view, to see its options while a request runs.
class PlainProbe : public core::http::TcpIpAsyncClient {
 public:
  using TcpIpAsyncClient::TcpIpAsyncClient;
  bool noDelay() {
    boost::asio::ip::tcp::no_delay option;
    boost::system::error_code ec;
    socket().get_option(option, ec);
    return !ec && option.value();
  }
};

class TlsProbe : public core::http::TcpIpAsyncClientSsl {
 public:
  using TcpIpAsyncClientSsl::TcpIpAsyncClientSsl;
  bool noDelay() {
    boost::asio::ip::tcp::no_delay option;
    boost::system::error_code ec;
    socket().next_layer().get_option(option, ec);
    return !ec && option.value();
  }
};

TEST_F(BlockingRequest, ConnectedSocketsSendWithoutDelay) {
  // Without TCP_NODELAY the request that follows a TLS handshake waits for the server's
  // delayed acknowledgement of the handshake's last flight.
  ScriptedServer plain({Script().readRequest().send(kAnswer)});
  auto tls = tlsServer({Script().readRequest().send(kAnswer)});
  {
    boost::asio::io_context io;
    auto client = boost::make_shared<PlainProbe>(io, "127.0.0.1", std::to_string(plain.port()),
                                                 pt::seconds(5));
    bool noDelay = false;
    client->setConnectHandler([&] { noDelay = client->noDelay(); });
    ASSERT_FALSE(core::http::sendRequest(io, client, getRequest("/"), nullptr));
    EXPECT_TRUE(noDelay);
  }
  {
    boost::asio::io_context io;
    auto client = boost::make_shared<TlsProbe>(io, "localhost", std::to_string(tls->port()), true,
                                               certificates_->text("ca1.pem"), pt::seconds(5));
    bool noDelay = false;
    client->setConnectHandler([&] { noDelay = client->noDelay(); });
    ASSERT_FALSE(core::http::sendRequest(io, client, getRequest("/"), nullptr));
    EXPECT_TRUE(noDelay);
  }
}

}  // namespace
