// The built admin service: start-up, its routes over the socket and the loopback port, the
// read-only mode, the static pages, overlapping saves, the version test build, seeded random
// requests, a local user racing the start for the socket's path, and the stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <pannet/Schema.hpp>
#include <testing/HttpTestServer.hpp>
#include <testing/RandomInput.hpp>
#include <testing/SocketPathRacer.hpp>

#include "PannetServiceSupport.hpp"

namespace pannet_test {
namespace {

const std::string kValues = "/api/config/v1/values";
const std::string kJson = "application/json";

void writeBaseFiles(const ConfigDir& config) {
  config.write("database.conf", "provider = sqlite\nport = 5432\n");
  config.write("launcher.slurm.resources.conf", "[small]\ncpus = 1\nmem-mb = 100\n");
}

std::string portUpdate(const std::string& port, const std::string& version) {
  return posted({"halvery", "database"}, R"({"key": "internalDatabase", "fields": [
      {"key": "port", "value": )" + port + R"(, "version": ")" +
                                             version + R"("}]})");
}

std::string slurmUpdate(const std::string& cpus, const std::string& version) {
  return posted({"distributedWorkloads", "slurm", "resourceProfiles"},
                R"({"key": "small", "version": ")" + version + R"(", "fields": [
      {"key": "cpus", "value": )" +
                    cpus + R"(, "version": ")" + version + R"("}]})");
}

TEST(ServiceProgram, StartUp) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  {
    Service service({VX_PANNET, {"-check"}});
    EXPECT_EQ(service.run(), 0) << service.errors();
    EXPECT_TRUE(std::regex_match(
        service.output(),
        std::regex(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \[pannet\] INFO Configuration check OK\n)")))
        << service.output();
  }
  {
    Service service({VX_PANNET, {"-check=maybe"}});
    EXPECT_EQ(service.run(), 2);
    EXPECT_NE(service.errors().find("Usage of pannet:"), std::string::npos) << service.errors();
  }
  {
    Service service({VX_PANNET, {"-check", "-signature-private-key-file=/nonexistent/key.pem"}});
    EXPECT_EQ(service.run(), 1);
    EXPECT_NE(service.output().find("ERROR Invalid signature private key [error: cannot read the "
                                    "signature private key file /nonexistent/key.pem: No such "
                                    "file or directory]"),
              std::string::npos)
        << service.output();
  }
  {
    Service service({VX_PANNET, {}, true, {{"HALVERY_SERVICE_USER", ""}}});
    EXPECT_EQ(service.run(), 1);
    EXPECT_NE(service.output().find("ERROR Admin service failed [error: HALVERY_SERVICE_USER is "
                                    "not set]"),
              std::string::npos)
        << service.output();
    EXPECT_FALSE(std::filesystem::exists(service.socketPath()));
  }
  // A leftover file at the socket's path does not stop the start; the socket is the service
  // user's and its group's alone.
  Service service({VX_PANNET});
  std::ofstream(service.socketPath()) << "stale";
  ASSERT_TRUE(service.start());
  struct stat info {};
  ASSERT_EQ(::lstat(service.socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  const passwd* alice = ::getpwnam("vx-alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(info.st_uid, alice->pw_uid);
  EXPECT_EQ(info.st_gid, alice->pw_gid);
  service.stop();
}

TEST(ServiceProgram, RoutesOverTheSocket) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  Service service({VX_PANNET});
  writeBaseFiles(service.config());
  ASSERT_TRUE(service.start());

  const HttpAnswer schema = service.get("/api/config/v1/schema");
  EXPECT_EQ(schema.status, 200);
  EXPECT_EQ(schema.body, pannet::schema::RawSchema());
  EXPECT_EQ(schema.header("Content-Type"), kJson);

  // Stored values that do not validate are still a 200; the findings are inside.
  service.config().write("launcher.slurm.resources.conf", "[small]\nmem-mb = 100\n");
  const HttpAnswer values = service.get(kValues);
  EXPECT_EQ(values.status, 200);
  EXPECT_EQ(values.header("Content-Type"), kJson);
  EXPECT_NE(values.body.find("Field 'cpus' is required."), std::string::npos) << values.body;
  writeBaseFiles(service.config());

  // A change with the current version is saved; one with an old version is refused whole.
  const std::string databaseBefore = service.config().read("database.conf");
  const std::string current = sha256sum(service.config().path("database.conf"));
  const HttpAnswer validated = service.post("/api/config/v1/validate", portUpdate("5433", current));
  EXPECT_EQ(validated.status, 200) << validated.body;
  EXPECT_EQ(validated.header("Content-Type"), kJson);
  EXPECT_EQ(service.config().read("database.conf"), databaseBefore);
  const HttpAnswer stale = service.post(kValues, portUpdate("5434", "0123"));
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.header("Content-Type"), kJson);
  EXPECT_NE(stale.body.find("\"version_mismatch\""), std::string::npos) << stale.body;
  EXPECT_EQ(service.config().read("database.conf"), databaseBefore);
  const HttpAnswer saved = service.post(kValues, portUpdate("5433", current));
  EXPECT_EQ(saved.status, 200) << saved.body;
  expectGolden(VX_PANNET_GOLDEN, "service_database.conf", service.config().read("database.conf"));
  EXPECT_NE(saved.body.find(sha256sum(service.config().path("database.conf"))), std::string::npos);

  const HttpAnswer notJson = service.post(kValues, "{not json");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.header("Content-Type"), kJson);
  EXPECT_EQ(notJson.body.rfind(R"({"level":"error","type":"any","message":"Unable to parse )"
                               R"(request body: )",
                               0),
            0u)
      << notJson.body;

  const HttpAnswer hello =
      service.curl("-H 'X-Vexmoor-Admin-Username: <b>'", "/api/config/v1/whoami");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "Hello &lt;b&gt;!");

  // The pages: a client route gets the entry page, a file is itself, ".." stays inside the
  // web root, and a path outside the prefix is not found.
  for (const char* path : {"/config/x", "/config", "/config/", "/config/../secret.txt",
                           "/config/assets/../../secret.txt"}) {
    const HttpAnswer page = service.get(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body, "<html>the pages</html>\n") << path;
  }
  const HttpAnswer script = service.get("/config/assets/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log(1);\n");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  // HEAD is answered with the length of the body alone.
  const HttpAnswer scriptHead = service.curl("-X HEAD", "/config/assets/app.js");
  EXPECT_EQ(scriptHead.status, 200);
  EXPECT_EQ(scriptHead.header("Content-Length"), "16");
  EXPECT_EQ(scriptHead.body, "");
  EXPECT_EQ(service.get("/config/assets").header("Location"), "assets/");
  const HttpAnswer outside = service.get("/y");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "404 page not found\n");
  EXPECT_EQ(service.get("/api/config/v1/values/").header("Location"), kValues);
  const HttpAnswer permanent = service.curl("-X POST -d '{}'", "/api/config/v1/values/");
  EXPECT_EQ(permanent.headers.rfind("HTTP/1.1 308 Permanent Redirect\r\n", 0), 0u)
      << permanent.headers;
  EXPECT_EQ(permanent.header("Location"), kValues);
  const HttpAnswer wrongMethod = service.curl("-X DELETE", kValues);
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header("Allow"), "GET, HEAD, OPTIONS, POST");
}

TEST(ServiceProgram, ReadOnlyModeServesTheGetRoutesAlone) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  Service service({VX_PANNET, {"-read-only"}});
  writeBaseFiles(service.config());
  ASSERT_TRUE(service.start());
  EXPECT_NE(service.output().find("INFO Starting admin service in read-only mode"),
            std::string::npos);
  EXPECT_EQ(service.get(kValues).status, 200);
  EXPECT_EQ(service.get("/api/config/v1/version-info").status, 200);
  const HttpAnswer post = service.post(kValues, "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD, OPTIONS");
  for (const std::string path :
       {"/api/config/v1/validate", "/api/config/v1/reload", "/config/x", "/config/assets/app.js"}) {
    const HttpAnswer answer =
        path.rfind("/api", 0) == 0 ? service.post(path, "{}") : service.get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(service.get("/api/config/v1/whoami").status, 404);
}

// In a child that has entered the service's network namespace (when it has one) and become
// `account`: `body`, which writes its report to the descriptor it is given.
core::testing::ChildResult asAccount(const Service& service, const char* account,
                                     const std::function<int(int out)>& body) {
  return core::testing::runInChild([&](int out) {
    if (service.inNamespace()) {
      const int network =
          ::open(("/run/netns/" + service.network().name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (network < 0 || ::setns(network, CLONE_NEWNET) != 0) {
        core::testing::writeText(out, std::string("setns: ") + std::strerror(errno));
        return 90;
      }
    }
    return core::testing::runAsUser(account, [&] { return body(out); });
  });
}

// A connection to the local socket; -1 (with errno) when it fails.
int connectToSocket(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  const int code = errno;
  if (fd >= 0)
    ::close(fd);
  errno = code;
  return -1;
}

// A connection to the loopback port; -1 when it fails.
int connectToPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(3031);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What arrives until the other end closes, or until one whole answer with its announced
// body is there when `oneAnswer` (or nothing comes for 30 seconds).
std::string receiveAll(int fd, bool oneAnswer = false) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    const std::size_t end = answer.find("\r\n\r\n");
    const std::size_t length = answer.find("\r\nContent-Length: ");
    if (oneAnswer && end != std::string::npos && length != std::string::npos && length < end &&
        answer.size() >= end + 4 + std::strtoul(answer.c_str() + length + 18, nullptr, 10))
      break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) <= 0)
      break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// The connections of the service's network namespace that the service's side still holds
// (accepted or waiting to be), apart from the listener. An end that has closed first waits out
// TIME_WAIT in the kernel alone, held by no process.
std::size_t openConnections(pid_t service) {
  std::ifstream table("/proc/" + std::to_string(service) + "/net/tcp");
  std::string line;
  std::getline(table, line);
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    count += local.size() > 5 && local.substr(local.size() - 5) == ":0BD7" && state != "0A" &&
             state != "06";
  }
  return count;
}

std::string postHead(std::size_t length, const std::string& moreHeaders = "") {
  return "POST " + kValues +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + moreHeaders + "\r\n";
}

// Only root, the service's own user and the service user are answered on the loopback port.
// Once a client has closed its connection the kernel's tables show its end without owner (as
// user 0): a request that arrives that way is refused like any other user's, never taken for
// root's. A refused peer's body is never read.
TEST(ServiceProgram, LoopbackPortAnswersOnlyRootItselfAndTheServiceUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  Service service({VX_PANNET, {}, false});
  writeBaseFiles(service.config());
  ASSERT_TRUE(service.start()) << service.output();
  EXPECT_NE(service.output().find("DEBUG Admin service started [address: localhost:3031]"),
            std::string::npos);
  const HttpAnswer root = service.get(kValues);
  EXPECT_EQ(root.status, 200);
  const HttpAnswer alice = service.curl("", kValues, "vx-alice");
  EXPECT_EQ(alice.status, 200);
  const HttpAnswer bob = service.curl("", kValues, "vx-bob");
  EXPECT_EQ(bob.status, 403);
  EXPECT_EQ(bob.body, R"({"level":"error","type":"any","message":"Forbidden"})");
  EXPECT_EQ(bob.header("Content-Type"), kJson);

  const std::string before = service.config().read("database.conf");
  // The padding keeps the request arriving after the client has closed its end.
  const std::string body = portUpdate("7777", sha256sum(service.config().path("database.conf"))) +
                           std::string(2 << 20, ' ');
  const std::string request = postHead(body.size()) + body;
  // The refusal comes once the head is in: what the client still sends may find the
  // connection closed.
  const core::testing::ChildResult sent = asAccount(service, "vx-bob", [&](int out) {
    for (int i = 0; i < 10; ++i) {
      const int fd = connectToPort();
      if (fd < 0) {
        core::testing::writeText(out, std::string("connect: ") + std::strerror(errno));
        return 1;
      }
      (void)sendAll(fd, request);
      ::close(fd);
    }
    return 0;
  });
  ASSERT_EQ(0, sent.exitCode) << sent.output;
  EXPECT_TRUE(testing_support::waitUntil([&] { return openConnections(service.pid()) == 0; },
                                         std::chrono::seconds(120)));
  EXPECT_EQ(before, service.config().read("database.conf"));

  // Announcing a body of 800 MiB and sending none: the refusal comes without waiting for it,
  // and tells the client not to go on with the connection.
  const core::testing::ChildResult refused = asAccount(service, "vx-bob", [&](int out) {
    const int fd = connectToPort();
    if (fd < 0 || !sendAll(fd, postHead(800u << 20)))
      return 1;
    core::testing::writeText(out, receiveAll(fd, true));
    return 0;
  });
  EXPECT_EQ(0, refused.exitCode);
  EXPECT_EQ(0u, refused.output.find("HTTP/1.1 403 ")) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("\r\nConnection: close\r\n")) << refused.output;
  EXPECT_NE(std::string::npos,
            refused.output.find(R"({"level":"error","type":"any","message":"Forbidden"})"));

  // Whatever else another user sends meets the refusal before anything else: any method, an
  // encoded or absolute target, a body announced, awaited with "100-continue" or sent in
  // chunks without end (none of it is read). Only a head past the server's limit is refused by
  // the server itself.
  const std::string save = portUpdate("7001", sha256sum(service.config().path("database.conf")));
  const std::string forbidden = R"({"level":"error","type":"any","message":"Forbidden"})";
  struct Probe {
    std::string name;
    std::string request;
    std::string status;  // the start of the answer
    std::string body;
  };
  const std::string host = " HTTP/1.1\r\nHost: localhost:3031\r\n";
  const std::vector<Probe> probes = {
      {"a save", postHead(save.size()) + save, "HTTP/1.1 403 Forbidden\r\n", forbidden},
      {"HEAD", "HEAD " + kValues + host + "\r\n", "HTTP/1.1 403 Forbidden\r\n", ""},
      {"OPTIONS", "OPTIONS " + kValues + host + "\r\n", "HTTP/1.1 403 Forbidden\r\n", forbidden},
      {"unknown method", "FOO " + kValues + host + "\r\n", "HTTP/1.1 403 Forbidden\r\n", forbidden},
      {"encoded path", "GET /api/config/v1/%76alues" + host + "\r\n", "HTTP/1.1 403 Forbidden\r\n",
       forbidden},
      {"absolute target", "GET http://localhost:3031" + kValues + host + "\r\n",
       "HTTP/1.1 403 Forbidden\r\n", forbidden},
      {"waiting to continue", postHead(save.size(), "Expect: 100-continue\r\n"),
       "HTTP/1.1 403 Forbidden\r\n", forbidden},
      {"endless chunks",
       "POST " + kValues + host + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(60000, '{'),
       "HTTP/1.1 403 Forbidden\r\n", forbidden},
      {"head past the limit",
       "GET " + kValues + host + "X-Pad: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 400 ",
       ""},
  };
  const core::testing::ChildResult probed = asAccount(service, "vx-bob", [&](int out) {
    for (const Probe& probe : probes) {
      const int fd = connectToPort();
      if (fd < 0)
        return 1;
      (void)sendAll(fd, probe.request);
      const std::string answer = receiveAll(fd, true);
      ::close(fd);
      const std::size_t end = answer.find("\r\n\r\n");
      if (answer.rfind(probe.status, 0) != 0 || end == std::string::npos ||
          answer.substr(end + 4) != probe.body) {
        core::testing::writeText(out, probe.name + ": " + answer.substr(0, 300));
        return 2;
      }
    }
    return 0;
  });
  EXPECT_EQ(0, probed.exitCode) << probed.output;
  EXPECT_EQ(before, service.config().read("database.conf"));

  // Root's own request, sent the same way but kept open (and asking for the connection to
  // end after the answer), is saved.
  const core::testing::ChildResult saved = asAccount(service, "root", [&](int out) {
    const int fd = connectToPort();
    if (fd < 0 || !sendAll(fd, postHead(body.size(), "Connection: close\r\n") + body))
      return 1;
    core::testing::writeText(out, receiveAll(fd));
    return 0;
  });
  EXPECT_EQ(0u, saved.output.find("HTTP/1.1 200 ")) << saved.output.substr(0, 300);
  EXPECT_NE(std::string::npos, service.config().read("database.conf").find("port     = 7777"));
}

// Bodies beyond the cap are refused with 413 without the service holding them, whether their
// length is announced or they come in chunks; a save far larger than a real one still passes.
TEST(ServiceProgram, OversizedBodiesAreRefusedWithoutBeingHeld) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  Service service({VX_PANNET});
  writeBaseFiles(service.config());
  ASSERT_TRUE(service.start());
  const std::string version = sha256sum(service.config().path("database.conf"));
  const HttpAnswer large =
      service.post(kValues, portUpdate("6001", version) + std::string(1 << 20, ' '));
  EXPECT_EQ(200, large.status) << large.body.substr(0, 300);
  const std::string saved = service.config().read("database.conf");

  const std::string huge = service.dir() + "/huge-body";
  std::ofstream(huge, std::ios::binary)
      << portUpdate("6002", version) << std::string(64 << 20, ' ');
  for (const std::string encoding : {"", "-H 'Transfer-Encoding: chunked' "}) {
    const long peakBefore = peakMemoryKib(service.pid());
    const HttpAnswer answer =
        service.curl("-X POST " + encoding + "--data-binary @" + shellQuoted(huge), kValues);
    EXPECT_EQ(413, answer.status) << encoding << answer.body.substr(0, 300);
    EXPECT_NE(answer.headers.find("HTTP/1.1 413 Payload Too Large\r\n"), std::string::npos)
        << encoding << answer.headers;
    EXPECT_EQ(R"({"level":"error","type":"any","message":"Error reading request body: the body is )"
              R"(larger than 16777216 bytes"})",
              answer.body)
        << encoding;
    EXPECT_LT(peakMemoryKib(service.pid()) - peakBefore, 32 * 1024) << encoding;
  }
  EXPECT_EQ(saved, service.config().read("database.conf"));
  EXPECT_EQ(service.get("/api/config/v1/schema").status, 200);
}

// Connections that come faster than the service accepts them wait in its listening queue, as
// long a queue as the system allows (net.core.somaxconn, a setting of each network namespace),
// on the socket and on the loopback port alike: `ss` shows a listener's queue length.
TEST(ServiceProgram, ListensWithTheSystemsBacklog) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  {
    Service service({VX_PANNET});
    ASSERT_TRUE(service.start());
    const std::string maximum = core::testing::runShell("cat /proc/sys/net/core/somaxconn").output;
    EXPECT_EQ(maximum,
              core::testing::runShell("ss -xlH | awk -v p=" + shellQuoted(service.socketPath()) +
                                      " '$5 == p {print $4}'")
                  .output);
  }
  Service service({VX_PANNET, {}, false});
  ASSERT_TRUE(service.start());
  const std::string inside = service.network().exec();
  const std::string maximum =
      core::testing::runShell(inside + "cat /proc/sys/net/core/somaxconn").output;
  EXPECT_EQ(maximum,
            core::testing::runShell(inside + "ss -tlnH 'sport = :3031' | awk '{print $3}'").output);
}

// The socket is created for the service's own user alone, so that even under an open
// file-creation mask nobody else connects before its owner and mode are set. The start is held
// (stopped) where the owner is about to be set.
TEST(ServiceProgram, SocketIsNeverOpenToOthersDuringStartUp) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  if (::access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs strace (scripts/install-deps)";
  Service::Options options(VX_PANNET);
  options.umask = 0;
  options.wrapper = {"/usr/bin/strace",
                     "-qq",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=chown,fchownat",
                     "-e",
                     "inject=chown,fchownat:signal=SIGSTOP"};
  Service service(options);
  writeBaseFiles(service.config());
  service.launch();
  // The service is strace's child and stops on its way into the owner change. The socket
  // exists from the bind on; the stop keeps the mode from being set until the service is
  // continued below, so everything checked until then sees the start-up window.
  pid_t held = -1;
  struct EndHeld {
    const pid_t& pid;
    ~EndHeld() {
      if (pid > 0)
        ::kill(pid, SIGKILL);
    }
  } endHeld{held};
  struct stat info {};
  const auto bound = [&] {
    std::ifstream children("/proc/" + std::to_string(service.pid()) + "/task/" +
                           std::to_string(service.pid()) + "/children");
    return static_cast<bool>(children >> held) &&
           ::lstat(service.socketPath().c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  };
  ASSERT_TRUE(testing_support::waitUntil(bound, std::chrono::seconds(60)))
      << service.output() << service.errors();
  EXPECT_EQ(0u, info.st_mode & 077) << std::oct << (info.st_mode & 0777);
  const int bob = core::testing::runAsUser(
      "vx-bob", [&] { return connectToSocket(service.socketPath()) >= 0 ? 0 : errno; });
  EXPECT_EQ(EACCES, bob);
  // Continued until it answers (a continue that comes before the stop is lost).
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        ::kill(held, SIGCONT);
        return service.get("/api/config/v1/schema").status == 200;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(0, ::lstat(service.socketPath().c_str(), &info));
  EXPECT_EQ(0660u, info.st_mode & 0777);
}

TEST(ServiceProgram, OverlappingSavesNeverRevertEachOther) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  Service service({VX_PANNET});
  writeBaseFiles(service.config());
  ASSERT_TRUE(service.start());
  const std::string database = sha256sum(service.config().path("database.conf"));

  // Both read the same versions of one file: one is saved, the other is told so.
  auto first = std::async(std::launch::async,
                          [&] { return service.post(kValues, portUpdate("6001", database)); });
  auto second = std::async(std::launch::async,
                           [&] { return service.post(kValues, portUpdate("6002", database)); });
  const HttpAnswer a = first.get();
  const HttpAnswer b = second.get();
  EXPECT_EQ(std::min(a.status, b.status), 200) << a.body << b.body;
  EXPECT_EQ(std::max(a.status, b.status), 400) << a.body << b.body;
  const HttpAnswer& refused = a.status == 400 ? a : b;
  const std::string kept = a.status == 200 ? "6001" : "6002";
  EXPECT_NE(refused.body.find("\"version_mismatch\""), std::string::npos) << refused.body;
  EXPECT_NE(service.config().read("database.conf").find("port     = " + kept), std::string::npos)
      << service.config().read("database.conf");

  // Changes to two files, each with its file's versions: both are kept. (A save writes every
  // file in its layout, so the versions are read again.)
  const std::string databaseNow = sha256sum(service.config().path("database.conf"));
  const std::string slurm = sha256sum(service.config().path("launcher.slurm.resources.conf"));
  auto toDatabase = std::async(
      std::launch::async, [&] { return service.post(kValues, portUpdate("6003", databaseNow)); });
  auto toSlurm = std::async(std::launch::async,
                            [&] { return service.post(kValues, slurmUpdate("3", slurm)); });
  const HttpAnswer database2 = toDatabase.get();
  const HttpAnswer slurm2 = toSlurm.get();
  EXPECT_EQ(database2.status, 200) << database2.body;
  EXPECT_EQ(slurm2.status, 200) << slurm2.body;
  EXPECT_NE(service.config().read("database.conf").find("port     = 6003"), std::string::npos);
  EXPECT_NE(service.config().read("launcher.slurm.resources.conf").find("cpus   = 3"),
            std::string::npos)
      << service.config().read("launcher.slurm.resources.conf");
}

TEST(ServiceProgram, VersionTestBuildAnswersFromMadeUpData) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  Service service({VX_PANNET_TESTMODE, {}, true, {{"HALVERY_VERSION", "2026.09.1+1.pro1"}}});
  ASSERT_TRUE(service.start());
  EXPECT_NE(service.output().find("INFO Test version check mode enabled (build with test flag) - "
                                  "using local mock data"),
            std::string::npos);
  const HttpAnswer info = service.get("/api/config/v1/version-info");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find(R"("latest":{"version":"2026.09.2+999.build99",)"), std::string::npos)
      << info.body;
  // Today plus 30 days, at midnight: 29 whole days ahead (30 just after midnight).
  EXPECT_TRUE(std::regex_search(info.body, std::regex(R"("days_until_support_end":(29|30)\})")))
      << info.body;
}

// The release feed is asked directly, on its own loopback address, whatever proxy the
// environment names (here one that nothing listens on).
TEST(ServiceProgram, VersionCheckGoesStraightToTheFeed) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  std::atomic<int> asked{0};
  test_support::HttpTestServer feed(
      [&asked](const core::http::Request& request, core::http::Response* response) {
        if (request.uri() != "/versions.json") {
          response->setStatusCode(404);
          return;
        }
        ++asked;
        response->setContentType("application/json");
        response->setBody(R"({"artifacts":[{"version":"2026.12.0+1.pro1","date":"2026-12-10"}]})");
      });
  Service service({VX_PANNET,
                   {},
                   true,
                   {{"HALVERY_VERSION", "2026.09.1+1.pro1"},
                    {"HALVERY_VERSION_CHECK_URL", feed.url("http", "/versions.json")},
                    {"http_proxy", "http://127.0.0.1:9"},
                    {"https_proxy", "http://127.0.0.1:9"}}});
  ASSERT_TRUE(service.start());
  const HttpAnswer info = service.get("/api/config/v1/version-info");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find(R"("latest":{"version":"2026.12.0+1.pro1",)"), std::string::npos)
      << info.body << service.output();
  EXPECT_EQ(asked, 1);
}

// Connects to the socket, sends the bytes, closes the sending side and reads what comes back.
std::string exchange(const std::string& socketPath, const std::string& bytes) {
  const int fd = connectToSocket(socketPath);
  if (fd < 0)
    return "connect failed";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer = receiveAll(fd);
  ::close(fd);
  return answer;
}

TEST(ServiceProgram, SurvivesRandomRequests) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  Service service({VX_PANNET});
  writeBaseFiles(service.config());
  ASSERT_TRUE(service.start());
  const std::vector<std::string> seeds = {
      "GET /api/config/v1/values HTTP/1.1\r\nHost: p\r\n\r\n",
      "POST /api/config/v1/validate HTTP/1.1\r\nHost: p\r\nContent-Length: 2\r\n\r\n{}",
      "POST /api/config/v1/validate HTTP/1.1\r\nHost: p\r\nContent-Length: 27\r\n\r\n"
      "{\"key\":\"root\",\"sections\":[]}",
      "GET /config/../../x?y=%zz HTTP/1.1\r\nHost: p\r\nX-Vexmoor-Admin-Username: <a>\r\n\r\n",
      "OPTIONS /api/config/v1/schema HTTP/1.1\r\nHost: p\r\n\r\n",
  };
  const std::regex statusLine(R"(HTTP/1\.[01] \d{3} [^\r\n]*\r\n[\s\S]*)");
  testing_support::forEachRandomInput(
      0xa11ce5,
      [&](testing_support::RandomInput& input) {
        const std::string request =
            input.oneIn(5) ? input.bytes(200)
                           : input.mutate(input.pick(seeds), {"\r\n", ":", " ", "/", "..", "%"});
        const std::string answer = exchange(service.socketPath(), request);
        EXPECT_TRUE(answer.empty() || std::regex_match(answer, statusLine))
            << answer.substr(0, 200);
      },
      40);
  // Still serving, with the files unchanged.
  EXPECT_EQ(service.get("/api/config/v1/schema").status, 200);
  EXPECT_EQ(service.config().read("database.conf"), "provider = sqlite\nport = 5432\n");
}

// vx-bob can write the socket's directory and races every start for its path, putting
// something of his own in the socket's place the moment the socket appears: a link to a file of
// root's (symbolic, or hard to one open to everyone), or a socket of his own. Neither the file
// his link leads to nor his socket ever changes; a start that finds something else in its
// socket's place fails naming the path, and one that made its socket stops on SIGTERM with 0.
TEST(ServiceProgram, WhatARacerPutsInTheSocketsPlaceIsNeverChanged) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  const testing_support::RacedSocketDirectory raced("vx-bob");
  ASSERT_TRUE(raced.ready());
  const std::string socketPath = raced.socketPath("pannet.sock");
  Service service({VX_PANNET, {}, true, {{"HALVERY_ADMIN_SOCKET_PATH", socketPath}}});
  const std::string listening = "DEBUG Listening on unix socket [socketPath: " + socketPath + "]";
  for (const auto& race : raced.races()) {
    SCOPED_TRACE(race.name);
    testing_support::SocketPathRacer racer("vx-bob", socketPath, race.swap, race.chosen);
    ASSERT_TRUE(racer.running());
    const int starts = race.swap == testing_support::SocketPathRacer::Swap::SymbolicLink ? 200 : 20;
    int refused = 0;
    for (int start = 0; start < starts; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      // The last start's output goes before this one's child would empty it itself.
      std::ofstream(service.dir() + "/out", std::ios::trunc).flush();
      service.launch();
      ASSERT_TRUE(testing_support::waitUntil(
          [&] { return service.exited() || service.output().find(listening) != std::string::npos; },
          std::chrono::seconds(60)))
          << service.output() << service.errors();
      if (service.output().find(listening) != std::string::npos) {
        service.stop();
        EXPECT_EQ(service.waitForExit(), 0) << service.output() << service.errors();
      } else {
        ++refused;
        EXPECT_EQ(service.waitForExit(), 1);
        EXPECT_NE(service.output().find("ERROR Admin service failed [error: listen unix " +
                                        socketPath + ": "),
                  std::string::npos)
            << service.output();
      }
      ASSERT_TRUE(raced.untouched());
      ASSERT_TRUE(racer.leftAsMade(socketPath));
    }
    std::cout << race.name << ": " << refused << " of " << starts
              << " starts found it in the socket's place\n";
  }
}

// Whether a new connection to the socket is refused: the listener is closed.
bool refusesConnections(const std::string& socketPath) {
  const int fd = connectToSocket(socketPath);
  if (fd < 0)
    return true;
  ::close(fd);
  return false;
}

// SIGTERM and SIGINT stop the service as the launcher stops: no connection is taken any more,
// the requests under way (a head half sent, a body half sent) are answered once whole, then the
// service ends with 0 and its socket goes.
TEST(ServiceProgram, AStopSignalAnswersTheRequestsUnderWay) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    Service service({VX_PANNET});
    writeBaseFiles(service.config());
    ASSERT_TRUE(service.start());
    const std::string body = "{\"key\": \"root\"}";
    struct UnderWay {
      std::string first;
      std::string rest;
      int fd = -1;
    };
    std::vector<UnderWay> underWay = {
        {"GET /api/config/v1/schema HTTP/1.1\r\nHost: pannet\r\n", "\r\n"},
        {"POST /api/config/v1/validate HTTP/1.1\r\nHost: pannet\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 4),
         body.substr(4)},
    };
    for (UnderWay& request : underWay) {
      request.fd = connectToSocket(service.socketPath());
      ASSERT_GE(request.fd, 0);
      ASSERT_TRUE(sendAll(request.fd, request.first));
    }
    ASSERT_EQ(::kill(service.pid(), signal), 0);
    ASSERT_TRUE(testing_support::waitUntil([&] { return refusesConnections(service.socketPath()); },
                                           std::chrono::seconds(30)));
    for (UnderWay& request : underWay) {
      ASSERT_TRUE(sendAll(request.fd, request.rest));
      const std::string answer = receiveAll(request.fd);
      ::close(request.fd);
      EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << request.first << "\n" << answer;
      if (request.first.rfind("GET", 0) == 0)
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    }
    EXPECT_EQ(service.waitForExit(), 0) << service.output() << service.errors();
    EXPECT_FALSE(std::filesystem::exists(service.socketPath()));
  }
}

}  // namespace
}  // namespace pannet_test
