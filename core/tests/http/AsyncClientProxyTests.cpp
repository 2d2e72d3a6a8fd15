// The clients behind proxies named by the environment. Each case runs the client in a child
// program, since the proxy settings are read once per process: a recording proxy shows the
// exact bytes of the forward request and of the CONNECT tunnel, and Debian's tinyproxy
// carries one plain and one TLS request as a real proxy would.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ScriptedServer.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <testing/ChildProgram.hpp>
#include <testing/SslTestFixture.hpp>
#include "ClientTestSupport.hpp"
#include "ProxyEnvironment.hpp"
#include "RecordingProxy.hpp"

using testing_support::Script;
using testing_support::ScriptedServer;

namespace {

// Runs the client program as a child with a chosen proxy environment, then compares what it
// printed with what the proxy and the target server saw. A case starts its target and its proxy
// first, because their ports go into the child's arguments and environment, and then calls
// runClient. The child's output shows how the request ended but not which way it went. The route
// is therefore read from proxy.heads(), from the target's connection count or from the request the
// target received. TLS targets and the client's trusted CA come from one certificate set shared by
// the suite.
const std::string kProgram = VX_HTTP_CLIENT_PROGRAM;
using test_support::kOk;

test_support::ChildResult runClient(const std::map<std::string, std::string>& set,
                                    const std::vector<std::string>& args) {
  return test_support::runChild(kProgram, args, test_support::proxyEnvironment(set));
}

std::string proxyUrl(unsigned short port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// Debian's tinyproxy with its own configuration on a free loopback port, in the foreground;
// stopped on destruction.
class Tinyproxy {
 public:
  // Returns only once the proxy accepts connections, so a test can use port() at once; every other
  // way out is an exception.
  Tinyproxy() {
    // Checked before the fork, so a missing program gives this message at once instead of a child
    // that exits and ten seconds of polling.
    if (::access("/usr/bin/tinyproxy", X_OK) != 0)
      throw std::runtime_error("tinyproxy is not installed (scripts/install-deps)");
    port_ = test_support::freeLoopbackPort();
    {
      // The inner block closes the stream, and so flushes it, before the fork; otherwise tinyproxy
      // could read an incomplete configuration.
      std::ofstream conf(dir_.file("tinyproxy.conf"));
      conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
           << "LogLevel Warning\nDisableViaHeader Yes\n";
      // Only root can change to another user, so these lines are left out for an ordinary one.
      if (::geteuid() == 0)
        conf << "User nobody\nGroup nogroup\n";
    }
    // With -d tinyproxy stays in the foreground, so pid_ is the server itself. Were it to detach,
    // stop() would signal and wait for a process that had already ended.
    pid_ = ::fork();
    // The child leaves through _exit if execl fails, so it runs none of the exit handlers or
    // destructors copied from the test program.
    if (pid_ == 0) {
      ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      // At most 200 tries with 50 ms between them, about ten seconds in all.
      if (accepts())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended here or it would outlive the test.
    stop();
    throw std::runtime_error("tinyproxy did not start");
  }
  ~Tinyproxy() { stop(); }

  unsigned short port() const { return port_; }

 private:
  // Makes a throwaway connection just to learn whether something listens. Each try takes a new
  // socket, since the state of a socket after a failed connect is not specified.
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
  }

  // Ends the child and collects its exit status, so that no zombie stays behind. The guard
  // matters: kill with 0 would signal the test's own process group, and with -1, which is also
  // what a failed fork returns, every process it may signal.
  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second call do nothing.
    pid_ = -1;
  }

  // Holds the configuration file. The destructor's body stops the proxy before members are
  // destroyed, so the directory is there for as long as the proxy runs.
  testing_support::TempDir dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

// Keeps the certificates in a static member because they are made before the first test object
// exists and serve all the cases. The servers, in contrast, are made anew by each case, so counts
// and recorded heads start from zero.
class HttpClientProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new test_support::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // Presents the server1 certificate, which must fit what tlsArgs asks the client to verify:
  // issued by ca1 and valid for "localhost".
  std::unique_ptr<ScriptedServer> tlsServer(std::vector<Script> scripts) {
    return std::make_unique<ScriptedServer>(
        std::move(scripts), "127.0.0.1",
        testing_support::TlsFiles{certificates_->path("server1.pem"),
                                  certificates_->path("server1.key")});
  }

  static std::vector<std::string> tlsArgs(unsigned short port) {
    return {"tls=1",
            "address=127.0.0.1",
            "port=" + std::to_string(port),
            "uri=/tunnelled",
            "verify=1",
            "verify-name=localhost",
            "ca-file=" + certificates_->path("ca1.pem")};
  }

  // The query is there to show that it survives the rewriting to an absolute target and back.
  static std::vector<std::string> plainArgs(unsigned short port) {
    return {"address=127.0.0.1", "port=" + std::to_string(port), "uri=/path?q=1"};
  }

  static test_support::TestCertificates* certificates_;
};

test_support::TestCertificates* HttpClientProxy::certificates_ = nullptr;

}  // namespace

// Through a forward proxy the request line carries the absolute target.
TEST_F(HttpClientProxy, PlainRequestThroughHttpProxy) {
  ScriptedServer target({Script().readRequest().send(kOk)});
  test_support::RecordingProxy proxy;
  auto result = runClient({{"http_proxy", proxyUrl(proxy.port())}}, plainArgs(target.port()));
  EXPECT_EQ(result.out, "status=200\nbody=ok\n") << result.err;
  const std::string hostPort = "127.0.0.1:" + std::to_string(target.port());
  const std::string expected = "GET http://" + hostPort +
                               "/path?q=1 HTTP/1.1\r\nHost: " + hostPort +
                               "\r\nConnection: close\r\n\r\n";
  // Must stop the test on failure, since the next line reads the first element.
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0], expected);
}

// The variable is chosen by the kind of request: http_proxy has no say over a TLS one.
TEST_F(HttpClientProxy, TlsGoesDirectWithOnlyAnHttpProxy) {
  auto target = tlsServer({Script().readRequest().send(kOk)});
  test_support::RecordingProxy proxy;
  auto result = runClient({{"http_proxy", proxyUrl(proxy.port())}}, tlsArgs(target->port()));
  EXPECT_EQ(result.out, "status=200\nbody=ok\n") << result.err;
  EXPECT_TRUE(proxy.heads().empty());
  EXPECT_EQ(target->connectionCount(), 1u);
}

// The tunnel request is exactly the request line and the Host header; the proxy's answer may
// come in pieces, its header lines later than its status line.
TEST_F(HttpClientProxy, TlsThroughConnectTunnel) {
  struct Row {
    const char* name;
    // Each string is sent as a piece of its own.
    std::vector<std::string> answer;
  };
  const std::vector<Row> rows = {
      {"one segment", {"HTTP/1.1 200 Connection established\r\n\r\n"}},
      {"header lines in a later segment",
       {"HTTP/1.1 200 Connection established\r\n", "Proxy-Agent: recorder\r\nX-A: 1\r\n\r\n"}},
      {"HTTP/1.0 with another phrase", {"HTTP/1.0 200 OK\r\n\r\n"}},
  };
  for (const auto& row : rows) {
    // A new target and proxy for each row, so that the first head and the first received request
    // belong to this row.
    auto target = tlsServer({Script().readRequest().send(kOk)});
    test_support::RecordingProxy proxy(row.answer);
    auto result = runClient({{"https_proxy", proxyUrl(proxy.port())}}, tlsArgs(target->port()));
    EXPECT_EQ(result.out, "status=200\nbody=ok\n") << row.name << ": " << result.err;
    const std::string hostPort = "127.0.0.1:" + std::to_string(target->port());
    ASSERT_EQ(proxy.heads().size(), 1u) << row.name;
    // Unlike the forwarded plain request, this head carries no "Connection: close"; that header
    // belongs to the request inside the tunnel.
    EXPECT_EQ(proxy.heads()[0],
              "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n")
        << row.name;
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. Inside the tunnel the request line has the bare path again.
    EXPECT_EQ(target->received(0).rfind("GET /tunnelled HTTP/1.1\r\n", 0), 0u) << row.name;
  }
}

TEST_F(HttpClientProxy, RefusedTunnel) {
  auto target = tlsServer({Script().readRequest().send(kOk)});
  test_support::RecordingProxy proxy({"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"});
  auto result = runClient({{"https_proxy", proxyUrl(proxy.port())}}, tlsArgs(target->port()));
  // The address and port reported are those of the target, although it was the proxy that refused.
  EXPECT_EQ(result.out,
            "error=111 system\ndescription=Proxy connection failed\naddress=127.0.0.1"
            "\nport=" +
                std::to_string(target->port()) + "\n")
      << result.err;
  // After the refusal the client does not fall back to a direct connection.
  EXPECT_EQ(target->connectionCount(), 0u);
}

TEST_F(HttpClientProxy, NoProxyRuleGoesDirect) {
  ScriptedServer plainTarget({Script().readRequest().send(kOk)});
  auto tlsTarget = tlsServer({Script().readRequest().send(kOk)});
  test_support::RecordingProxy proxy;
  const std::map<std::string, std::string> env = {{"http_proxy", proxyUrl(proxy.port())},
                                                  {"https_proxy", proxyUrl(proxy.port())},
                                                  {"no_proxy", "localhost,127.0.0.1"}};
  auto plain = runClient(env, plainArgs(plainTarget.port()));
  EXPECT_EQ(plain.out, "status=200\nbody=ok\n") << plain.err;
  auto tls = runClient(env, tlsArgs(tlsTarget->port()));
  EXPECT_EQ(tls.out, "status=200\nbody=ok\n") << tls.err;
  EXPECT_TRUE(proxy.heads().empty());
}

// A client told to connect directly passes neither proxy, whatever the environment names.
TEST_F(HttpClientProxy, DirectConnectionPassesNoProxy) {
  ScriptedServer plainTarget({Script().readRequest().send(kOk)});
  auto tlsTarget = tlsServer({Script().readRequest().send(kOk)});
  test_support::RecordingProxy proxy;
  const std::map<std::string, std::string> env = {{"http_proxy", proxyUrl(proxy.port())},
                                                  {"https_proxy", proxyUrl(proxy.port())}};
  // Taken by value, because the loop adds an argument and the elements of an initializer list are
  // const.
  for (std::vector<std::string> args :
       {plainArgs(plainTarget.port()), tlsArgs(tlsTarget->port())}) {
    args.push_back("direct=1");
    auto result = runClient(env, args);
    EXPECT_EQ(result.out, "status=200\nbody=ok\n") << args[0] << ": " << result.err;
  }
  EXPECT_TRUE(proxy.heads().empty());
  EXPECT_EQ(plainTarget.connectionCount(), 1u);
  EXPECT_EQ(tlsTarget->connectionCount(), 1u);
}

// A proxy URL without a usable port goes to the scheme's port: 80 for http, 443 otherwise,
// and 80 when the port text is not a number.
TEST_F(HttpClientProxy, ProxyDefaultPorts) {
  // Binding ports 80 and 443 normally needs root.
  VX_REQUIRE_ROOT();
  struct Row {
    const char* variable;
    const char* url;
    unsigned short proxyPort;
    bool tls;
  };
  const std::vector<Row> rows = {
      {"http_proxy", "http://127.0.0.1", 80, false},
      {"http_proxy", "http://127.0.0.1:", 80, false},
      {"https_proxy", "https://127.0.0.1", 443, true},
      {"https_proxy", "http://127.0.0.1/", 80, true},
      {"https_proxy", "https://127.0.0.1:notaport", 80, true},
  };
  for (const auto& row : rows) {
    std::unique_ptr<test_support::RecordingProxy> proxy;
    try {
      proxy = std::make_unique<test_support::RecordingProxy>(
          std::vector<std::string>{"HTTP/1.1 200 Connection established\r\n\r\n"}, row.proxyPort);
    } catch (const std::exception& e) {
      // Skipping returns from the whole test, so the rows after a taken port are not run either.
      GTEST_SKIP() << "port " << row.proxyPort << " is taken here: " << e.what();
    }
    ScriptedServer plainTarget({Script().readRequest().send(kOk)});
    auto tlsTarget = tlsServer({Script().readRequest().send(kOk)});
    auto result = runClient({{row.variable, row.url}},
                            row.tls ? tlsArgs(tlsTarget->port()) : plainArgs(plainTarget.port()));
    EXPECT_EQ(result.out, "status=200\nbody=ok\n") << row.url << ": " << result.err;
    // A direct connection would print the same output, so this count is what shows that the proxy
    // was reached on the default port.
    EXPECT_EQ(proxy->heads().size(), 1u) << row.url;
  }
}

TEST_F(HttpClientProxy, Tinyproxy) {
  // Throws when tinyproxy is missing, which fails the test instead of skipping it.
  Tinyproxy tinyproxy;
  ScriptedServer plainTarget({Script().readRequest().send(kOk)});
  auto tlsTarget = tlsServer({Script().readRequest().send(kOk)});
  const std::map<std::string, std::string> env = {{"http_proxy", proxyUrl(tinyproxy.port())},
                                                  {"https_proxy", proxyUrl(tinyproxy.port())}};
  auto plain = runClient(env, plainArgs(plainTarget.port()));
  EXPECT_EQ(plain.out, "status=200\nbody=ok\n") << plain.err;
  // The proxy turned the absolute target back into a path for the server.
  EXPECT_EQ(plainTarget.received(0).rfind("GET /path?q=1 HTTP/1.", 0), 0u)
      << plainTarget.received(0);
  auto tls = runClient(env, tlsArgs(tlsTarget->port()));
  EXPECT_EQ(tls.out, "status=200\nbody=ok\n") << tls.err;
  // The version can be checked in full here because the tunnel passes the client's bytes on
  // unchanged, whereas tinyproxy writes its own request line for the plain request.
  EXPECT_EQ(tlsTarget->received(0).rfind("GET /tunnelled HTTP/1.1\r\n", 0), 0u);
}
