// Opening the three kinds of listener through the test server program: what clients (curl,
// openssl s_client, raw sockets) get, and the start-up failures with their messages.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/SocketPathRacer.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestSupport.hpp>

#include "ServerProcess.hpp"

namespace http_server_test {
namespace {

using core::testing::runShell;

std::string octalMode(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    return "missing";
  char text[8];
  std::snprintf(text, sizeof(text), "%o", status.st_mode & 07777);
  return text;
}

// A socket file at `path` that nothing listens on any more, as a killed server leaves it.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(ServerStartup, TcpAnswersCurlWithServerNameAndExtraHeaders) {
  ServerProcess server({"--name", "Startup Check", "--header", "X-Extra: yes"});
  ASSERT_TRUE(server.serving()) << server.log();
  auto result =
      runShell("curl -si --max-time 20 --data-binary hello '" + server.url("/echo") + "'");
  EXPECT_NE(result.output.find("HTTP/1.1 200"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Server: Startup Check\r\n"), std::string::npos);
  EXPECT_NE(result.output.find("X-Extra: yes\r\n"), std::string::npos);
  EXPECT_NE(result.output.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(result.output.find("method: POST\nuri: /echo\nprefix: \n"), std::string::npos);
  EXPECT_NE(result.output.find("body: hello"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

TEST(ServerStartup, TlsAnswersOpensslAndCurl) {
  test_support::TestCertificates certificates;
  ServerProcess server(
      {"--tls", certificates.path("server1.pem"), certificates.path("server1.key")});
  ASSERT_TRUE(server.serving()) << server.log();
  const std::string port = std::to_string(server.endpoint().port);

  auto curl =
      runShell("curl -si --max-time 20 --cacert '" + certificates.path("ca1.pem") +
               "' --resolve localhost:" + port + ":127.0.0.1 https://localhost:" + port + "/a/x");
  EXPECT_NE(curl.output.find("HTTP/1.1 200"), std::string::npos) << curl.output;
  EXPECT_NE(curl.output.find("prefix: /a\n"), std::string::npos);

  auto sClient = runShell(
      "printf 'GET /tls HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n' | "
      "timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
      port + " -CAfile '" + certificates.path("ca1.pem") + "' 2>/dev/null");
  EXPECT_NE(sClient.output.find("HTTP/1.1 200"), std::string::npos) << sClient.output;
  EXPECT_NE(sClient.output.find("uri: /tls"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

TEST(ServerStartup, FailuresNameTheirCause) {
  test_support::TestCertificates certificates;
  testing_support::TempDir dir;
  // A port that is taken while the server starts.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string takenPort = std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const std::string missing = dir.file("missing.pem");
  const std::vector<Case> cases = {
      {"port in use", {"--port", takenPort}, {"system error 98 "}},
      {"certificate and key missing",
       {"--tls", missing, missing},
       {"system error 2 ", "Certificate file does not exist"}},
      {"certificate missing",
       {"--tls", missing, certificates.path("server1.key")},
       {"Certificate file does not exist"}},
      {"key missing",
       {"--tls", certificates.path("server1.pem"), missing},
       {"system error 2 ", "Key file does not exist"}},
      {"key of another certificate",
       {"--tls", certificates.path("server1.pem"), certificates.path("server2.key")},
       {"key values mismatch"}},
      {"certificate not PEM",
       {"--tls", certificates.path("server1.key"), certificates.path("server1.key")},
       {"cannot listen: "}},
      {"socket path of 108 bytes",
       {"--unix", dir.str() + "/" + std::string(107 - dir.str().size(), 's')},
       {"system error 36 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.args);
    EXPECT_FALSE(server.serving());
    EXPECT_EQ(server.wait(), 1);
    const std::string log = server.log();
    for (const std::string& text : c.expected)
      EXPECT_NE(log.find(text), std::string::npos) << log;
  }
  ::close(taken);
}

TEST(ServerStartup, LocalSocketIsOwnerOnlyAndRemovedAtExit) {
  testing_support::TempDir dir;
  const std::string path = dir.file("server.socket");
  ServerProcess server({"--unix", path});
  ASSERT_TRUE(server.serving()) << server.log();
  EXPECT_EQ(octalMode(path), "600");
  auto result = runShell("curl -s --max-time 20 --unix-socket '" + path + "' http://localhost/a/b");
  EXPECT_NE(result.output.find("prefix: /a\nuid: 0\ngid: 0\n"), std::string::npos) << result.output;
  EXPECT_EQ(server.terminate(), 0);
  EXPECT_EQ(octalMode(path), "missing");
}

TEST(ServerStartup, LocalSocketReplacesStaleSocketAndMakesParent) {
  testing_support::TempDir dir;
  const std::string stale = dir.file("stale.socket");
  leaveStaleSocket(stale);
  ASSERT_EQ(octalMode(stale).empty(), false);
  {
    ServerProcess server({"--unix", stale});
    ASSERT_TRUE(server.serving()) << server.log();
    EXPECT_NE(get(server.endpoint(Transport::Unix), "/x").find("200 OK"), std::string::npos);
    EXPECT_EQ(server.terminate(), 0);
  }

  const std::string nested = dir.file("made") + "/server.socket";
  ServerProcess server({"--unix", nested});
  ASSERT_TRUE(server.serving()) << server.log();
  EXPECT_EQ(octalMode(dir.file("made")), "1777");
  EXPECT_EQ(server.terminate(), 0);
}

TEST(ServerStartup, LocalSocketPathOf107BytesWorks) {
  testing_support::TempDir dir;
  const std::string path = dir.str() + "/" + std::string(106 - dir.str().size(), 's');
  ASSERT_EQ(path.size(), 107u);
  ServerProcess server({"--unix", path});
  ASSERT_TRUE(server.serving()) << server.log();
  EXPECT_NE(get(server.endpoint(Transport::Unix), "/x").find("200 OK"), std::string::npos);
  EXPECT_EQ(server.terminate(), 0);
}

// Whatever else is at the path belongs to someone else: start-up fails and leaves it alone.
TEST(ServerStartup, LocalSocketLeavesOtherFilesAlone) {
  testing_support::TempDir dir;
  const std::string regular = dir.file("regular");
  std::ofstream(regular) << "keep";
  const std::string directory = dir.file("directory");
  std::filesystem::create_directory(directory);
  std::ofstream(directory + "/inside") << "keep";
  const std::string link = dir.file("link");
  std::filesystem::create_symlink(regular, link);
  const std::string live = dir.file("live.socket");
  ServerProcess owner({"--unix", live});
  ASSERT_TRUE(owner.serving()) << owner.log();

  struct Case {
    std::string path;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{regular, "system error 17 "},
                                         {directory, "system error 17 "},
                                         {link, "system error 17 "},
                                         {live, "system error 98 "}}) {
    SCOPED_TRACE(c.path);
    ServerProcess server({"--unix", c.path});
    EXPECT_FALSE(server.serving());
    EXPECT_EQ(server.wait(), 1);
    EXPECT_NE(server.log().find(c.expected), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("[stream: " + c.path + "]"), std::string::npos);
  }
  EXPECT_EQ(testing_support::readFile(regular), "keep");
  EXPECT_EQ(testing_support::readFile(directory + "/inside"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The live server still serves.
  EXPECT_NE(get(owner.endpoint(Transport::Unix), "/x").find("200 OK"), std::string::npos);
  EXPECT_EQ(owner.terminate(), 0);
}

TEST(ServerStartup, LocalClientOfAnotherUserIsIdentified) {
  VX_REQUIRE_ROOT();
  if (!testing_support::accountExists("vx-alice"))
    GTEST_SKIP() << "account vx-alice missing (made by scripts/test-fixtures)";
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string path = dir.file("server.socket");
  ServerProcess server({"--unix", path, "--mode", "666"});
  ASSERT_TRUE(server.serving()) << server.log();
  EXPECT_EQ(octalMode(path), "666");
  passwd* alice = ::getpwnam("vx-alice");
  auto result = runShell("su -s /bin/sh vx-alice -c \"curl -s --max-time 20 --unix-socket '" +
                         path + "' http://localhost/who\"");
  EXPECT_NE(result.output.find("uid: " + std::to_string(alice->pw_uid) +
                               "\ngid: " + std::to_string(alice->pw_gid) + "\n"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(server.terminate(), 0);
}

// vx-bob can write the socket's directory and races every start for its path, putting
// something of his own in the socket's place the moment the socket appears: a link to a file of
// root's (symbolic, or hard to one open to everyone), or a socket of his own. Neither the file
// his link leads to nor his socket ever changes; a start that finds something else in its
// socket's place fails naming the path.
TEST(ServerStartup, WhatARacerPutsInTheSocketsPlaceIsNeverChanged) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  const testing_support::RacedSocketDirectory raced("vx-bob");
  ASSERT_TRUE(raced.ready());
  const std::string path = raced.socketPath("server.socket");
  for (const auto& race : raced.races()) {
    SCOPED_TRACE(race.name);
    testing_support::SocketPathRacer racer("vx-bob", path, race.swap, race.chosen);
    ASSERT_TRUE(racer.running());
    const int starts = race.swap == testing_support::SocketPathRacer::Swap::SymbolicLink ? 200 : 20;
    int refused = 0;
    for (int start = 0; start < starts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      // What the last start or the racer left goes first, as an administrator would remove it.
      ::unlink(path.c_str());
      {
        ServerProcess server({"--unix", path});
        if (server.serving()) {
          EXPECT_EQ(server.terminate(), 0);
        } else {
          ++refused;
          EXPECT_EQ(server.wait(), 1);
          EXPECT_NE(server.log().find("[stream: " + path + "]"), std::string::npos) << server.log();
        }
      }
      ASSERT_TRUE(raced.untouched());
      ASSERT_TRUE(racer.leftAsMade(path));
    }
    std::cout << race.name << ": " << refused << " of " << starts
              << " starts found it in the socket's place\n";
  }
}

}  // namespace
}  // namespace http_server_test
