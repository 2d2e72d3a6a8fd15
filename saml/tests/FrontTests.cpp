// The built `saml` program's HTTP front as the web server meets it: the listener chosen by the
// socket variable and the port, the shared secret, routes and methods, the metadata failure
// replies, the public base URI, the debug output and the stop.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/ConnectAs.hpp>
#include <testing/HttpTestServer.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <saml/cmd/Front.hpp>

#include "ResponseCrafter.hpp"
#include "SamlFlowSupport.hpp"

namespace saml_test {
namespace {

using saml::cmd::errorReply;
using testing_support::readToEnd;
using testing_support::sendAll;

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string metadataFile(const testing_support::TempDir& dir) {
  const std::string path = dir.file("idp.xml");
  crypto_test::writeFile(path, craftedIdpMetadata());
  return path;
}

TEST(SamlFront, TheSocketVariableAndThePortChooseTheListener) {
  testing_support::TempDir dir;
  const std::string metadata = metadataFile(dir);

  // The socket alone, in place of a file an earlier run left.
  const std::string socketPath = dir.file("stale.sock");
  crypto_test::writeFile(socketPath, "left over");
  SamlProgram::Launch onSocket{{"--idp-metadata-path", metadata}};
  onSocket.socketPath = socketPath;
  SamlProgram socketOnly(onSocket);
  ASSERT_TRUE(socketOnly.waitUntilListening()) << socketOnly.err();
  EXPECT_TRUE(isSocket(socketPath));
  // The socket belongs to the helper's user, with the mode its umask gives.
  struct stat socketInfo {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &socketInfo), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(socketInfo.st_uid, ::getuid());
  EXPECT_EQ(socketInfo.st_mode & 0777, 0777 & ~mask);
  EXPECT_EQ(socketOnly.out(), "SAML Version 0.9.2\n");
  EXPECT_EQ(Merrid(socketOnly.endpoint()).send("GET", "/saml/metadata").status, 200);

  // The port as well: TCP only.
  const int port = test_support::freeLoopbackPort();
  SamlProgram::Launch both{
      {"--idp-metadata-path", metadata, "--listen-port", std::to_string(port)}};
  both.socketPath = dir.file("unused.sock");
  SamlProgram tcp(both);
  ASSERT_TRUE(tcp.waitUntilListening()) << tcp.err();
  EXPECT_FALSE(isSocket(dir.file("unused.sock")));
  EXPECT_EQ(tcp.out(),
            "SAML Version 0.9.2\nNow listening on port " + std::to_string(port) + " ...\n");
  Endpoint endpoint;
  endpoint.port = port;
  EXPECT_EQ(Merrid(endpoint).send("GET", "/saml/metadata").status, 200);

  // A port that is taken ends the program.
  SamlProgram second(both);
  EXPECT_EQ(second.waitForExit(), 1);
  EXPECT_EQ(second.err(), "Problem starting HTTP listener: listen tcp :" + std::to_string(port) +
                              ": Address already in use\n");

  // A socket that cannot be made ends the program.
  SamlProgram::Launch badSocket{{"--idp-metadata-path", metadata}};
  badSocket.socketPath = dir.file("no/such/dir/saml.sock");
  SamlProgram failed(badSocket);
  EXPECT_EQ(failed.waitForExit(), 1);
  EXPECT_EQ(failed.err().rfind("can't open unix socket: listen unix " + badSocket.socketPath, 0),
            0u)
      << failed.err();
}

TEST(SamlFront, WithoutSocketOrPortItListensOnPort8000) {
  if (!portIsFree(8000))
    GTEST_SKIP() << "port 8000 is taken on this machine";
  testing_support::TempDir dir;
  SamlProgram::Launch launch{{"--idp-metadata-path", metadataFile(dir)}};
  launch.socket = false;
  SamlProgram saml(launch);
  if (!saml.waitUntilListening() && saml.err().find("Address already in use") != std::string::npos)
    GTEST_SKIP() << "port 8000 was taken while the helper started";
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  EXPECT_EQ(saml.out(), "SAML Version 0.9.2\nNow listening on port 8000 ...\n");
  Endpoint endpoint;
  endpoint.port = 8000;
  EXPECT_EQ(Merrid(endpoint).send("GET", "/saml/metadata").status, 200);
}

// The metadata of a plain-http URL is allowed only because it never leaves this machine: a
// proxy named by the environment (here one that nothing answers) is never asked.
TEST(SamlFront, MetadataIsFetchedStraightFromTheIdentityProvider) {
  MetadataServer metadata(craftedIdpMetadata(), false);
  SamlProgram::Launch launch{{"--skip-checks", "--idp-metadata-url", metadata.url("http")}};
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
    launch.environment[name] = "http://127.0.0.1:9";
  SamlProgram saml(launch);
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  EXPECT_EQ(Merrid(saml.endpoint()).send("GET", "/saml/metadata").status, 200) << saml.err();
  EXPECT_EQ(metadata.requests(), 1);
}

TEST(SamlFront, TheSecretIsCheckedBeforeAnySamlWork) {
  MetadataServer metadata(craftedIdpMetadata(), false);
  const std::vector<std::string> args = {"--skip-checks", "--idp-metadata-url",
                                         metadata.url("http")};
  SamlProgram saml(args);
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  const std::string secret = kSecret;
  std::string oneOff = secret;
  oneOff.back() = 'X';
  for (const std::string& presented :
       {oneOff, secret.substr(0, secret.size() - 1), secret + "x", std::string()}) {
    SCOPED_TRACE(presented);
    const HttpReply reply = Merrid(saml.endpoint(), presented).send("GET", "/saml/metadata");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Forbidden\n");
  }
  EXPECT_EQ(metadata.requests(), 0);
  EXPECT_EQ(Merrid(saml.endpoint()).send("GET", "/saml/metadata").status, 200);
  EXPECT_EQ(metadata.requests(), 1);
  // Blanks and tabs around a header's value are no part of it.
  for (const std::string& presented : {secret + " ", "\t" + secret + " \t"}) {
    SCOPED_TRACE(presented);
    EXPECT_EQ(Merrid(saml.endpoint(), presented).send("GET", "/saml/metadata").status, 200);
  }
  EXPECT_EQ(metadata.requests(), 3);

  // Without a secret nobody gets in.
  SamlProgram::Launch open{args};
  open.secret = "";
  SamlProgram unguarded(open);
  ASSERT_TRUE(unguarded.waitUntilListening()) << unguarded.err();
  EXPECT_EQ(unguarded.out(), "Warning: SAML secret is not defined\n");
  for (const std::string& presented : {std::string(), secret}) {
    Headers headers = {{"X-Saml-Secret", presented}};
    EXPECT_EQ(httpExchange(unguarded.endpoint(), "GET", "/saml/metadata", headers).status, 403);
  }
  EXPECT_EQ(metadata.requests(), 3);
}

// Resident memory of a process, in bytes (VmRSS of its status file).
std::size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A body of any size, announced or streamed, is answered without being held: the path and
// the secret are checked before any of it is read, an announced length above the limit is
// refused unread, and a stream without a length is cut off at the limit. Each connection is
// closed after its answer, so what a refused request still sends is never read.
TEST(SamlFront, ABodyAboveTheLimitIsNeverHeld) {
  testing_support::TempDir dir;
  SamlProgram saml(std::vector<std::string>{"--idp-metadata-path", metadataFile(dir)});
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  const std::size_t before = residentBytes(saml.process().pid());
  ASSERT_GT(before, 0u);
  const std::string block(std::size_t(1) << 20, 'A');
  const std::string secretHeader = std::string("X-Saml-Secret: ") + kSecret + "\r\n";
  struct Row {
    const char* name;
    std::string head;  // the request up to the body
    bool chunked;      // the body follows in chunks, without a length
    bool waits;        // the client waits for "100 Continue" before it sends the body
    int status;
    const char* body;
  };
  const std::string announced = "Content-Length: 1610612736\r\n";
  const Row rows[] = {
      {"unrouted", "POST /nowhere HTTP/1.1\r\n" + announced, false, false, 404,
       "404 page not found\n"},
      {"no secret", "POST /saml/acs HTTP/1.1\r\n" + announced, false, false, 403, "Forbidden\n"},
      {"announced", "POST /saml/acs HTTP/1.1\r\n" + secretHeader + announced, false, false, 413,
       "Request Entity Too Large\n"},
      {"waiting to continue",
       "POST /saml/acs HTTP/1.1\r\nExpect: 100-continue\r\n" + secretHeader + announced, false,
       true, 413, "Request Entity Too Large\n"},
      {"streamed", "POST /saml/acs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + secretHeader, true,
       false, 413, "Request Entity Too Large\n"},
      {"streamed by PUT", "PUT /saml/acs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + secretHeader,
       true, false, 413, "Request Entity Too Large\n"},
  };
  // Up to 64 MiB of the announced body; false once the server no longer takes it.
  auto sendBody = [&block](int fd) {
    for (int i = 0; i < 64; ++i)
      if (!sendAll(fd, block))
        return false;
    return true;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connectTo(saml.endpoint());
    ASSERT_GE(fd, 0);
    const timeval deadline{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
    ASSERT_TRUE(sendAll(fd, row.head + "Host: localhost\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n\r\n"));
    // The server answers and closes the connection: the body finds it closed.
    if (row.chunked) {
      // 20 MiB in chunks, more than the limit: the server stops reading at the limit.
      const std::string chunk = "100000\r\n" + block + "\r\n";
      bool taken = true;
      for (int i = 0; i < 20 && taken; ++i)
        taken = sendAll(fd, chunk);
      EXPECT_FALSE(taken);
    } else if (!row.waits) {
      EXPECT_FALSE(sendBody(fd));
    }
    const std::string raw = readToEnd(fd);
    const HttpReply reply = parseReply(raw);
    EXPECT_EQ(reply.status, row.status) << raw;
    EXPECT_EQ(reply.body, row.body);
    if (row.waits) {
      EXPECT_FALSE(sendBody(fd));
    }
    ::close(fd);
  }
  // At most the limit was held at a time (with the sanitizer's quarantine of freed blocks), never
  // what was announced.
  EXPECT_LT(residentBytes(saml.process().pid()), before + (std::size_t(128) << 20));
  EXPECT_EQ(Merrid(saml.endpoint()).send("GET", "/saml/metadata").status, 200);
}

// Another user of the machine reaches the helper's TCP port but not its secret: whatever the
// path's spelling, the method or the body, nothing passes the secret check, and neither an
// oversized head nor a chunked body without end ties the helper up.
TEST(SamlFront, AnotherUserOnThePortGetsNoFurtherThanTheSecretCheck) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  testing_support::TempDir dir;
  const int port = test_support::freeLoopbackPort();
  SamlProgram saml(std::vector<std::string>{"--idp-metadata-path", metadataFile(dir),
                                            "--listen-port", std::to_string(port)});
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  Endpoint endpoint;
  endpoint.port = port;

  const int failedStep = core::testing::runAsUser("vx-bob", [&endpoint] {
    struct Probe {
      std::string method;
      std::string target;
      Headers headers;
      std::string body;
      int status;
    };
    const std::vector<Probe> probes = {
        {"GET", "/saml/metadata", {}, "", 403},
        {"GET", "/saml/metadata", {{"X-Saml-Secret", "guess"}}, "", 403},
        {"GET", "/%73aml%2Fmetadata", {}, "", 403},
        {"HEAD", "/saml/metadata", {}, "", 403},
        {"POST", "/saml/acs", {{"X-Saml-Secret", ""}}, "SAMLResponse=x", 403},
        {"GET", "/other", {}, "", 404},
    };
    int step = 0;
    for (const Probe& probe : probes) {
      ++step;
      if (httpExchange(endpoint, probe.method, probe.target, probe.headers, probe.body).status !=
          probe.status)
        return step;
    }
    // A head past the server's limit is refused; a chunked body that never ends is refused
    // before any of it is read.
    const std::vector<std::pair<std::string, int>> raw = {
        {"GET /saml/metadata HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         400},
        {"POST /saml/acs HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
             std::string(100000, 'e'),
         403},
    };
    for (const auto& [request, status] : raw) {
      ++step;
      const int fd = connectTo(endpoint);
      if (fd < 0)
        return step;
      const timeval deadline{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
      (void)sendAll(fd, request);
      const HttpReply reply = parseReply(readToEnd(fd));
      ::close(fd);
      if (reply.status != status)
        return step;
    }
    return 0;
  });
  EXPECT_EQ(failedStep, 0);
  EXPECT_EQ(Merrid(endpoint).send("GET", "/saml/metadata").status, 200);
}

// A body sent in chunks reaches the SAML handling whole: the login it carries succeeds.
TEST(SamlFront, ALoginPostedInChunksIsRead) {
  testing_support::TempDir dir;
  InProcessSaml saml;
  serveAgainstCraftedIdp(saml, dir);
  const HttpReply start = Merrid(saml.endpoint()).startLogin("state=chunked");
  ASSERT_EQ(start.status, 301);
  const std::string requestID =
      saml::sp::firstValue(queryOf(start.header("Location")), "RelayState");
  CraftedResponse crafted = CraftedResponse::at(saml.clock.now());
  crafted.inResponseTo = requestID;
  crafted.confirmationInResponseTo = requestID;
  const std::string body =
      formEncode({{"SAMLResponse", base64(craftXml(crafted))}, {"RelayState", requestID}});
  std::string request = std::string("POST /saml/acs HTTP/1.1\r\nHost: localhost\r\n") +
                        "X-Saml-Secret: " + kSecret + "\r\nX-Saml-Base-Uri: " + kPublicBase +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  char size[16];
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    std::snprintf(size, sizeof(size), "%zx", piece.size());
    request += std::string(size) + "\r\n" + piece + "\r\n";
  }
  request += "0\r\n\r\n";
  const int fd = connectTo(saml.endpoint());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, request));
  const HttpReply reply = parseReply(readToEnd(fd));
  ::close(fd);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"error\":\"\""), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("\"state\":\"chunked\""), std::string::npos) << reply.body;
}

TEST(SecretMatches, OnlyTheWholeSetSecret) {
  EXPECT_TRUE(saml::cmd::secretMatches("s3cret", "s3cret"));
  EXPECT_FALSE(saml::cmd::secretMatches("s3cret", "s3cre"));
  EXPECT_FALSE(saml::cmd::secretMatches("s3cret", "s3cret!"));
  EXPECT_FALSE(saml::cmd::secretMatches("s3cret", "S3cret"));
  EXPECT_FALSE(saml::cmd::secretMatches("s3cret", std::string("s3cret\0", 7)));
  EXPECT_FALSE(saml::cmd::secretMatches("", ""));
}

TEST(SamlFront, RoutesMethodsAndCacheHeaders) {
  MetadataServer metadata(craftedIdpMetadata(), false);
  SamlProgram saml(
      std::vector<std::string>{"--skip-checks", "--idp-metadata-url", metadata.url("http")});
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  const Merrid merrid(saml.endpoint());
  struct Row {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not compared
    bool samlAnswer;   // reached the SAML handling: cache headers, a metadata fetch
  };
  const Row rows[] = {
      {"GET", "/other", 404, "404 page not found\n", false},
      {"GET", "/samlx", 404, "404 page not found\n", false},
      {"POST", "/saml", 405, "405 method not allowed\n", true},
      {"GET", "/saml/acs", 405, "405 method not allowed\n", true},
      {"GET", "/saml/acs/", 405, "405 method not allowed\n", true},
      {"GET", "/saml/acs//", 405, "405 method not allowed\n", true},
      {"DELETE", "/saml/metadata", 405, "405 method not allowed\n", true},
      {"GET", "/saml/other", 404, "404 page not found\n", true},
      {"GET", "/saml/", 301, nullptr, true},
      {"GET", "/saml/metadata/", 200, nullptr, true},
      {"POST", "/saml/acs/", 200, nullptr, true},
      // HEAD is answered as GET, without the body.
      {"HEAD", "/saml/metadata", 200, "", true},
      {"HEAD", "/saml/acs", 405, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    const int fetchedBefore = metadata.requests();
    const HttpReply reply = merrid.send(row.method, row.target);
    EXPECT_EQ(reply.status, row.status);
    if (row.body != nullptr) {
      EXPECT_EQ(reply.body, row.body);
    }
    if (reply.status == 404 || reply.status == 405) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(metadata.requests(), fetchedBefore + (row.samlAnswer ? 1 : 0));
    EXPECT_EQ(reply.header("Cache-Control"),
              row.samlAnswer ? "no-cache, no-store, must-revalidate" : "");
    EXPECT_EQ(reply.header("Pragma"), row.samlAnswer ? "no-cache" : "");
    EXPECT_EQ(reply.header("Expires"), row.samlAnswer ? "0" : "");
  }
  const HttpReply document = merrid.send("GET", "/saml/metadata");
  EXPECT_EQ(document.headerCount("Content-Length"), 1u);
  EXPECT_EQ(document.header("Content-Length"), std::to_string(document.body.size()));
}

TEST(SamlFront, AMetadataFailureAnswersJsonOrTheMetadataPathsError) {
  MetadataServer metadata(craftedIdpMetadata(), false);
  SamlProgram saml(std::vector<std::string>{"--skip-checks", "--idp-metadata-url",
                                            metadata.url("http", "/missing")});
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  const Merrid merrid(saml.endpoint());
  const HttpReply start = merrid.startLogin("state=abc");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body,
            "{\"attributes\":null,\"state\":\"\",\"error\":\"loading the metadata returned a HTTP "
            "status 404\"}");
  EXPECT_NE(saml.err().find("SAML handling error trying to determine IdP metadata: loading the "
                            "metadata returned a HTTP status 404\n"),
            std::string::npos)
      << saml.err();
  const HttpReply document = merrid.send("GET", "/saml/metadata");
  EXPECT_EQ(document.status, 500);
  EXPECT_EQ(document.body, "Unable to obtain metadata\n");
}

TEST(SamlFront, ThePublicBaseUriShapesTheServiceProviderUrls) {
  testing_support::TempDir dir;
  SamlProgram saml(std::vector<std::string>{"--idp-metadata-path", metadataFile(dir)});
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();

  const Merrid prefixed(saml.endpoint(), kSecret, "https://public.test:8443/prefix?ignored=1");
  const HttpReply start = prefixed.startLogin();
  ASSERT_EQ(start.status, 301);
  const std::string request = redirectRequestXml(start.header("Location"));
  EXPECT_NE(
      request.find("AssertionConsumerServiceURL=\"https://public.test:8443/prefix/saml/acs\""),
      std::string::npos)
      << request;
  EXPECT_NE(request.find(">https://public.test:8443/prefix/saml/metadata</saml:Issuer>"),
            std::string::npos)
      << request;
  EXPECT_NE(prefixed.send("GET", "/saml/metadata")
                .body.find("entityID=\"https://public.test:8443/prefix/saml/metadata\""),
            std::string::npos);

  // Without the header: the request's own host, plain http.
  const Merrid direct(saml.endpoint(), kSecret, "");
  const HttpReply document =
      direct.send("GET", "/saml/metadata", "", {{"Host", "sp.internal:9000"}});
  EXPECT_NE(document.body.find("entityID=\"http://sp.internal:9000/saml/metadata\""),
            std::string::npos)
      << document.body;
  EXPECT_NE(document.body.find("Location=\"http://sp.internal:9000/saml/acs\""), std::string::npos);

  const Merrid broken(saml.endpoint(), kSecret, "https://bad host/");
  EXPECT_EQ(broken.startLogin().body,
            errorReply("parse \"https://bad host/\": invalid character \" \" in URL"));
  EXPECT_NE(saml.err().find("SAML handling error trying to parse 'https://bad host/' as a URL"),
            std::string::npos)
      << saml.err();
}

TEST(SamlFront, DebugLinesAppearOnlyWithDebug) {
  testing_support::TempDir dir;
  const std::string metadata = metadataFile(dir);
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "with --debug" : "without --debug");
    std::vector<std::string> args = {"--idp-metadata-path", metadata};
    if (debug)
      args.push_back("--debug");
    SamlProgram saml(args);
    ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
    EXPECT_EQ(Merrid(saml.endpoint()).startLogin().status, 301);
    const std::string out = saml.out();
    for (const char* line :
         {"SAML request received with path /saml\n", "Creating authentication request\n",
          "Returning authentication request as redirect\n"})
      EXPECT_EQ(out.find(line) != std::string::npos, debug) << out;
  }
}

// The identity provider's metadata at "/metadata" of a loopback server, whose answers wait
// while it is held.
class HeldMetadata {
 public:
  explicit HeldMetadata(std::string document)
      : document_(std::move(document)),
        server_([this](const core::http::Request& request, core::http::Response* response) {
          answer(request, response);
        }) {}
  // Nothing waits any more when the server stops.
  ~HeldMetadata() { release(); }

  std::string url() const { return server_.url("http", "/metadata"); }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // True once a fetch waits.
  bool waitForFetch() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ > 0; });
  }

 private:
  void answer(const core::http::Request&, core::http::Response* response) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
    response->setContentType("application/samlmetadata+xml");
    response->setBody(document_);
  }

  std::string document_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
  // Last: it stops, and no handler runs any more, before the members it uses go.
  test_support::HttpTestServer server_;
};

// SIGTERM and SIGINT stop the helper as the launcher stops: no connection is taken any more,
// the requests under way are answered (one half sent, one whose fetch of the identity
// provider's metadata is held), then the helper ends with 0 and its socket goes.
TEST(SamlFront, AStopSignalAnswersTheRequestsUnderWay) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    HeldMetadata metadata(craftedIdpMetadata());
    SamlProgram saml(
        std::vector<std::string>{"--skip-checks", "--idp-metadata-url", metadata.url()});
    ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
    metadata.hold();
    std::future<HttpReply> held = std::async(std::launch::async, [&saml] {
      return Merrid(saml.endpoint()).send("GET", "/saml/metadata");
    });
    ASSERT_TRUE(metadata.waitForFetch());
    const int halfSent = connectTo(saml.endpoint());
    ASSERT_GE(halfSent, 0);
    const timeval limit{60, 0};
    ASSERT_EQ(::setsockopt(halfSent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
    ASSERT_TRUE(sendAll(halfSent, std::string("GET /saml/metadata HTTP/1.1\r\nHost: sp.test\r\n") +
                                      "X-Saml-Secret: " + kSecret + "\r\n"));
    ASSERT_EQ(::kill(saml.process().pid(), signal), 0);
    // The stop has begun once a new connection is refused.
    EXPECT_TRUE(testing_support::waitUntil(
        [&saml] {
          const int fd = connectTo(saml.endpoint());
          if (fd >= 0)
            ::close(fd);
          return fd < 0;
        },
        std::chrono::seconds(30)));
    metadata.release();
    ASSERT_TRUE(sendAll(halfSent, "\r\n"));
    EXPECT_EQ(parseReply(readToEnd(halfSent)).status, 200);
    ::close(halfSent);
    EXPECT_EQ(held.get().status, 200);
    EXPECT_EQ(saml.waitForExit(), 0) << saml.err();
    EXPECT_FALSE(isSocket(saml.endpoint().socketPath));
  }
}

}  // namespace
}  // namespace saml_test
