// The HTTPS client against a scripted TLS server and `openssl s_server`, with certificates
// made by the openssl CLI: verification of chain and name, the server name sent, and a peer
// that ends without a TLS close notification.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <testing/ScriptedServer.hpp>

#include <core/http/Request.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>

#include <testing/SslTestFixture.hpp>
#include "ClientTestSupport.hpp"

using test_support::Outcome;
using testing_support::Script;
using testing_support::ScriptedServer;
namespace pt = boost::posix_time;

namespace {

using test_support::kOk;

// Runs the HTTPS client inside the test process against a TLS server on a loopback port. A case
// starts a server with its script, builds a client for that port, and lets runToEnd drive the
// io_context until the request is over; the Outcome then holds what the handlers were given. The
// server's certificate stays the same, so the cases vary what the client trusts, which name it
// checks and which name it sends. The certificates are made once and shared by the suite through a
// static pointer, which must be set before a server or client is built.
class HttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new test_support::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // A TLS server with the certificate of CA 1 for "localhost".
  std::unique_ptr<ScriptedServer> server(std::vector<Script> scripts) {
    return std::make_unique<ScriptedServer>(
        std::move(scripts), "127.0.0.1",
        testing_support::TlsFiles{certificates_->path("server1.pem"),
                                  certificates_->path("server1.key")});
  }

  boost::shared_ptr<core::http::TcpIpAsyncClientSsl> client(
      boost::asio::io_context& io, unsigned short port, bool verify, const std::string& ca,
      const std::string& sni = std::string(), const std::string& verifyName = std::string()) {
    auto made = boost::make_shared<core::http::TcpIpAsyncClientSsl>(
        io, "127.0.0.1", std::to_string(port), verify, ca, pt::seconds(20), sni, verifyName);
    made->request().setMethod("GET");
    made->request().setUri("/secure");
    return made;
  }

  static std::string ca(const std::string& name) { return certificates_->text(name); }

  static test_support::TestCertificates* certificates_;
};

test_support::TestCertificates* HttpsClient::certificates_ = nullptr;

}  // namespace

TEST_F(HttpsClient, VerifiedChainAndName) {
  auto tls = server({Script().readRequest().send(kOk)});
  boost::asio::io_context io;
  auto https = client(io, tls->port(), true, ca("ca1.pem"), "", "localhost");
  Outcome outcome;
  test_support::runToEnd(io, *https, outcome);
  EXPECT_EQ(outcome.responses, 1) << outcome.error.asString();
  EXPECT_EQ(outcome.body, "ok");
  EXPECT_EQ(tls->received(0).rfind("GET /secure HTTP/1.1\r\n", 0), 0u);
}

// Failures of verification end the request at the handshake, without another attempt.
TEST_F(HttpsClient, VerificationFailures) {
  // Each row spoils one thing only, the name or the authority, so a failure can be traced to that
  // check.
  struct Row {
    const char* name;
    std::string ca;
    std::string verifyName;
  };
  const std::vector<Row> rows = {
      {"wrong name", ca("ca1.pem"), "other.example"},
      {"address is not the certificate's name", ca("ca1.pem"), ""},
      {"other authority", ca("ca2.pem"), "localhost"},
  };
  for (const auto& row : rows) {
    auto tls = server({Script().readRequest().send(kOk)});
    boost::asio::io_context io;
    auto https = client(io, tls->port(), true, row.ca, "", row.verifyName);
    int recoveries = 0;
    // Retries are switched on so that a count of zero means something: without them the client
    // would have had no reason to try again.
    https->setConnectionRetrySettings(
        test_support::countingRetries(pt::seconds(10), pt::milliseconds(100), recoveries));
    Outcome outcome;
    test_support::runToEnd(io, *https, outcome);
    // Stops at the first row without an error, since the checks below read that error.
    ASSERT_EQ(outcome.errors, 1) << row.name;
    EXPECT_EQ(recoveries, 0) << row.name;
    EXPECT_EQ(outcome.error.getProperty("address"), "127.0.0.1") << row.name;
    // One connection means that TCP was established and the failure came after it, and that no
    // second attempt followed.
    EXPECT_EQ(tls->connectionCount(), 1u) << row.name;
    // Nothing of the request may leave the client before the certificate is accepted.
    EXPECT_EQ(tls->received(0), "") << row.name;
  }
}

TEST_F(HttpsClient, VerifyOffAcceptsAnyCertificate) {
  auto tls = server({Script().readRequest().send(kOk)});
  boost::asio::io_context io;
  // Wrong in both respects, authority and name; with verification on, either would end the
  // request, as the rows above show.
  auto https = client(io, tls->port(), false, ca("ca2.pem"), "", "other.example");
  Outcome outcome;
  test_support::runToEnd(io, *https, outcome);
  EXPECT_EQ(outcome.responses, 1) << outcome.error.asString();
}

// The name checked against the certificate and the name sent to the server are separate.
TEST_F(HttpsClient, ServerNameSent) {
  struct Row {
    const char* name;
    std::string sni;
    std::string expected;
  };
  // The verified name is "localhost" in both rows, so verification passes whatever server name is
  // sent.
  const std::vector<Row> rows = {
      {"explicit server name", "front.example", "front.example"},
      {"the address otherwise", "", "127.0.0.1"},
  };
  for (const auto& row : rows) {
    auto tls = server({Script().readRequest().send(kOk)});
    boost::asio::io_context io;
    auto https = client(io, tls->port(), true, ca("ca1.pem"), row.sni, "localhost");
    Outcome outcome;
    test_support::runToEnd(io, *https, outcome);
    EXPECT_EQ(outcome.responses, 1) << row.name << ": " << outcome.error.asString();
    EXPECT_EQ(tls->serverName(0), row.expected) << row.name;
  }
}

TEST_F(HttpsClient, BodyEndedByTcpCloseWithoutNotify) {
  // The answer has neither a length nor chunked framing, so its body ends only where the stream
  // ends.
  auto tls = server({Script()
                         .readRequest()
                         .send("HTTP/1.1 200 OK\r\nX-Body: to-close\r\n\r\nuntil the end")
                         .closeWithoutNotify()});
  boost::asio::io_context io;
  auto https = client(io, tls->port(), true, ca("ca1.pem"), "", "localhost");
  Outcome outcome;
  test_support::runToEnd(io, *https, outcome);
  // Asio reports a missing close notification as a truncated stream. For a body of this form that
  // has to count as its end and not as an error.
  EXPECT_EQ(outcome.responses, 1) << outcome.error.asString();
  EXPECT_EQ(outcome.body, "until the end");
}

TEST_F(HttpsClient, ChunkedOverTls) {
  // Chunks of 3 and 2 bytes, then the zero-size chunk that ends the body.
  auto tls = server({Script().readRequest().send(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")});
  boost::asio::io_context io;
  auto https = client(io, tls->port(), true, ca("ca1.pem"), "", "localhost");
  Outcome outcome;
  test_support::runToEnd(io, *https, outcome, true);
  // The final empty string is the end mark handed to the chunk handler, not data.
  EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"abc", "de", ""}));
}

// A real TLS server of another make: `openssl s_server -www` answers with its status page.
TEST_F(HttpsClient, OpensslServer) {
  test_support::TlsServer openssl({"-cert", certificates_->path("server1.pem"), "-key",
                                   certificates_->path("server1.key"), "-www"});
  boost::asio::io_context io;
  auto https = client(io, openssl.port(), true, ca("ca1.pem"), "", "localhost");
  // Replaces the "/secure" that client() has set; this works because the request is not sent
  // before runToEnd.
  https->request().setUri("/");
  Outcome outcome;
  test_support::runToEnd(io, *https, outcome);
  ASSERT_EQ(outcome.responses, 1) << outcome.error.asString();
  EXPECT_EQ(outcome.status, 200);
  // The page contains the name of the command, which shows that the body came from this server.
  EXPECT_NE(outcome.body.find("s_server"), std::string::npos);
}
