// The built program: its command line, its start on a local socket and on TCP, the
// capabilities it raises for home directories, and its profiling listener.

#include <netinet/in.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <idcrest/Service.hpp>
#include <testing/ChildProcess.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest::testing {
namespace {

namespace fs = std::filesystem;

// A TCP socket bound to the port on every interface, or -1 when the port is taken.
int bindPort(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  const int no = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  address.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool portFree(int port) {
  const int fd = bindPort(port);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

TEST(Program, CommandLine) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> argv0;
    int status;
    std::string out;  // a part of standard output ("" : nothing written)
    std::string err;  // all of standard error, or a part of it when `errPart`
    bool errPart;
    std::string logPart;  // a part of a log line on standard output ("" : none looked for)
  };
  const std::string help = "A SCIM v2-compliant user provisioning API for Halvery";
  // A bad connection budget is logged by the pre-run step with the program id, and the
  // unknown provider then ends the command before anything else is opened.
  const std::map<std::string, std::string> badBudget = {
      {"HALVERY_IDCREST_MAX_DB_CONNECTIONS", "ten"}};
  const std::vector<std::string> failing = {"serve", "--db-provider", "postgres"};
  const std::string budgetLine =
      "ERROR Failed to read options from environment [error: invalid "
      "HALVERY_IDCREST_MAX_DB_CONNECTIONS \"ten\": must be a positive integer]";
  const std::string provider = "Error: unsupported database provider: 'postgres'\n";
  const std::vector<Row> rows = {
      {"no command prints help", {}, {}, {}, 0, help, "", false, ""},
      {"help flag", {"--help"}, {}, {}, 0, "serve", "", false, ""},
      {"help command", {"help", "serve"}, {}, {}, 0, "Start the SCIM v2 API server", "", false, ""},
      {"serve help", {"serve", "-h"}, {}, {}, 0, "Start the SCIM v2 API server", "", false, ""},
      {"unknown command",
       {"frobnicate"},
       {},
       {},
       1,
       "",
       "Error: unknown command \"frobnicate\" for \"halvery-user-service\"\n"
       "Run 'halvery-user-service --help' for usage.\n",
       false,
       ""},
      {"unsupported provider", failing, {}, {}, 1, "", provider, false, ""},
      {"provider before the command",
       {"--db-provider", "postgres", "serve"},
       {},
       {},
       1,
       "",
       provider,
       false,
       ""},
      {"password source with a capital",
       {"serve", "--db-password", "Interactive"},
       {},
       {},
       1,
       "",
       "invalid value \"Interactive\"",
       true,
       ""},
      {"unknown flag of serve",
       {"serve", "--bogus"},
       {},
       {},
       1,
       "",
       "Error: unknown flag: --bogus\n",
       false,
       ""},
      {"absolute invocation path", failing, badBudget, "/opt/halvery/bin/idcrest", 1, "", provider,
       false, "[idcrest] " + budgetLine},
      {"invocation path ending in a slash", failing, badBudget, "relative/tool/", 1, "", provider,
       false, "[tool] ERROR"},
      {"empty invocation path", failing, badBudget, "", 1, "", provider, false, "[.] ERROR"},
      {"invocation path of slashes", failing, badBudget, "///", 1, "", provider, false,
       "[/] ERROR"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceProcess::Setup setup;
    setup.args = row.args;
    setup.env = row.env;
    setup.argv0 = row.argv0;
    ServiceProcess program(setup);
    EXPECT_EQ(program.wait(), row.status);
    const std::string out = program.log();
    if (row.out.empty() && row.logPart.empty()) {
      EXPECT_EQ(out, "");
    } else if (!row.out.empty()) {
      EXPECT_NE(out.find(row.out), std::string::npos) << out;
    }
    if (!row.logPart.empty()) {
      EXPECT_NE(out.find(row.logPart), std::string::npos) << out;
    }
    if (row.errPart) {
      EXPECT_NE(program.errors().find(row.err), std::string::npos) << program.errors();
    } else {
      EXPECT_EQ(program.errors(), row.err);
    }
    // Usage is never printed after an error.
    EXPECT_EQ(program.errors().find("Usage"), std::string::npos) << program.errors();
  }
}

TEST(Program, StartsOnLocalSocket) {
  testing_support::TempDir dir;
  const std::string database = dir.file("product.sqlite");
  ASSERT_EQ(testing_support::createProductSQLite(VX_PRODUCT_DB_FIXTURES, database), "");
  const std::string socket = dir.file("api.sock");
  // Whatever is at the path makes way: first a regular file, then the socket a killed
  // process left behind.
  std::ofstream(socket) << "not a socket";
  ServiceProcess::Setup setup;
  setup.args = {"serve", "--sqlite-file", database, "extra", "positional"};
  setup.env = {{"HALVERY_IDCREST_SOCKET_PATH", socket}};
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "over a regular file" : "over a stale socket");
    ServiceProcess program(setup);
    // The service opens its socket to everyone just after it starts listening, so a connection
    // alone does not mean it is ready.
    const auto openToAll = [&socket] {
      struct stat info {};
      return ::stat(socket.c_str(), &info) == 0 && (info.st_mode & 07777) == 0666;
    };
    ASSERT_TRUE(core::testing::waitUntil([&] {
      return (socketAnswers(socket) && openToAll()) || !program.running();
    })) << program.log()
        << program.errors();
    ASSERT_TRUE(program.running()) << program.log() << program.errors();
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    const std::string log = program.log();
    EXPECT_EQ(logLines(log, {"] INFO Starting user service [socket: " + socket + "]"}).size(), 1u)
        << log;
    // Without tokens: one warning each, and every request refused.
    EXPECT_EQ(logLines(log, {"] WARN Halvery request key is not set, Halvery will not be able "
                             "to proxy requests to this service"})
                  .size(),
              1u);
    EXPECT_EQ(logLines(log, {"] WARN Halvery root NSS token is not set, root-level NSS "
                             "operations will not be available"})
                  .size(),
              1u);
    EXPECT_EQ(logLines(log, {"] WARN Halvery user NSS token is not set, user-level NSS "
                             "operations will not be available"})
                  .size(),
              1u);
    const Client client = Client::Socket(socket);
    for (const char* token : {"", "anything"}) {
      const HttpAnswer answer = client.request("GET", "/scim/v2/ServiceProviderConfig",
                                               {std::string("Authorization: Bearer ") + token});
      EXPECT_EQ(answer.status, 401) << answer.failure;
    }
    program.kill();
    EXPECT_TRUE(fs::exists(socket)) << "a killed service leaves its socket";
  }
}

// The threads of a running process, from its status file.
std::size_t threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0)
      return std::stoul(line.substr(8));
  }
  return 0;
}

// vx-bob, whom the socket's mode lets connect, holds a hundred connections with half a
// request each: the service spends no thread on them and answers his other requests meanwhile,
// pipelined ones in order on one connection, all refused for want of a token; an announced
// body past the limit is refused before it is sent, and the connection then closes.
TEST(Program, AnotherUserOnTheSocketHoldsNoThreadsAndGetsNoFurtherThanTheToken) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  testing_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string database = dir.file("product.sqlite");
  ASSERT_EQ(testing_support::createProductSQLite(VX_PRODUCT_DB_FIXTURES, database), "");
  const std::string socket = dir.file("api.sock");
  ServiceProcess::Setup setup;
  setup.args = {"serve", "--sqlite-file", database};
  setup.env = {{"HALVERY_IDCREST_SOCKET_PATH", socket}};
  ServiceProcess program(setup);
  ASSERT_TRUE(core::testing::waitUntil([&] {
    struct stat info {};
    return (socketAnswers(socket) && ::stat(socket.c_str(), &info) == 0 &&
            (info.st_mode & 07777) == 0666) ||
           !program.running();
  })) << program.log();
  ASSERT_TRUE(program.running()) << program.log() << program.errors();
  const std::string get = "GET /scim/v2/Users HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection first(socket);
  first.send(get);
  ASSERT_NE(first.readAnswers(1).find("HTTP/1.1 401 "), std::string::npos);
  // The first service threads answer while the server is still starting the rest of its
  // pool (one a core): the count is taken once it has stopped growing.
  std::size_t threadsBefore = threadsOf(program.pid());
  for (int steady = 0, round = 0; steady < 5 && round < 300; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = threadsOf(program.pid());
    steady = now == threadsBefore ? steady + 1 : 0;
    threadsBefore = now;
  }

  const core::testing::ChildResult bob = core::testing::runInChild([&](int out) {
    return core::testing::runAsUser("vx-bob", [&] {
      std::vector<std::unique_ptr<RawConnection>> held;
      for (int i = 0; i < 100; ++i) {
        held.push_back(std::make_unique<RawConnection>(socket));
        if (!held.back()->connected())
          return 1;
        held.back()->send("GET /scim/v2/Users HTTP/1.1\r\nHost: x\r\n");
      }
      RawConnection pipelined(socket);
      pipelined.send(get + get + get);
      const std::string answers = pipelined.readAnswers(3);
      const std::size_t threads = threadsOf(program.pid());
      pipelined.send(
          "POST /scim/v2/Users HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer guess\r\n"
          "Content-Length: 104857600\r\n\r\n");
      bool timedOut = true;
      const std::string refusal = pipelined.readAll(&timedOut);
      core::testing::writeText(out, std::to_string(threads) + "\n" + answers + "\n--\n" + refusal +
                                        (timedOut ? "\n(timed out)" : ""));
      return 0;
    });
  });
  ASSERT_EQ(bob.exitCode, 0) << bob.output;
  const std::size_t end = bob.output.find('\n');
  const std::size_t threadsHeld = std::stoul(bob.output.substr(0, end));
  EXPECT_LE(threadsHeld, threadsBefore + 2) << threadsBefore;
  const std::string answers = bob.output.substr(end + 1, bob.output.find("\n--\n") - end - 1);
  EXPECT_EQ(testing_support::countOccurrences(answers, "HTTP/1.1 401 Unauthorized\r\n"), 3u)
      << answers;
  EXPECT_EQ(answers.find("Connection: close"), std::string::npos) << answers;
  const std::string refusal = bob.output.substr(bob.output.find("\n--\n") + 4);
  EXPECT_EQ(refusal.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("Connection: close\r\n"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("\r\n\r\n413 Payload Too Large\n"), std::string::npos) << refusal;
  EXPECT_TRUE(program.running());
}

TEST(Program, StartsOnTcpPort) {
  if (!portFree(23579))
    GTEST_SKIP() << "TCP port 23579 is taken on this host; the service's fixed port cannot be "
                    "tested";
  testing_support::TempDir dir;
  const std::string database = dir.file("product.sqlite");
  ASSERT_EQ(testing_support::createProductSQLite(VX_PRODUCT_DB_FIXTURES, database), "");
  ServiceProcess::Setup setup;
  setup.args = {"serve", "--sqlite-file", database};
  setup.env = {{"HALVERY_IDCREST_REQUEST_KEY", kRequestKey}};
  ServiceProcess program(setup);
  ASSERT_TRUE(program.waitForLog("INFO Starting user service [address: :23579]"))
      << program.log() << program.errors();
  const Client client = Client::Tcp(23579);
  HttpAnswer answer;
  ASSERT_TRUE(core::testing::waitUntil([&] {
    answer = client.get("/scim/v2/ServiceProviderConfig", kRequestKey);
    return answer.status == 200 || !program.running();
  })) << answer.failure;
  EXPECT_EQ(answer.status, 200) << answer.failure << program.log();
  EXPECT_EQ(answer.header("Content-Type"), "application/scim+json");
  // A second service cannot have the port: serve fails and says why.
  ServiceProcess second(setup);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.errors().find("Error: listen tcp :23579: "), std::string::npos)
      << second.errors();
}

// The effective capability set of every thread of the process, as /proc shows it.
std::vector<std::string> threadCapabilities(pid_t pid) {
  std::vector<std::string> sets;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    // A thread that ended after the listing (a short connection's) has no status any more.
    const std::string status = testing_support::readFile(task.path() / "status");
    const std::size_t at = status.find("CapEff:\t");
    if (at != std::string::npos)
      sets.push_back(status.substr(at + 8, 16));
  }
  return sets;
}

TEST(Program, RaisesCapabilitiesForHomeDirectories) {
  VX_REQUIRE_ROOT();
  struct Row {
    std::string value;
    std::vector<std::string> runner;
    // "raised", "refused" (cap_chown missing) or "untouched"
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"1", {}, "raised"},
      {"1", {"/usr/bin/setpriv", "--bounding-set=-chown", "--"}, "refused"},
      {"true", {}, "untouched"},
      {"01", {}, "untouched"},
      {" 1", {}, "untouched"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("HALVERY_MKHOMEDIR \"" + row.value + "\", " + row.outcome);
    RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite",
                           {{{"HALVERY_MKHOMEDIR", row.value}}, row.runner});
    ASSERT_TRUE(service.ready());
    const std::string log = service.process().log();
    const bool raised = row.outcome == "raised";
    EXPECT_EQ(logLines(log, {"] DEBUG Started with capability set [caps: "}).size(),
              row.outcome == "untouched" ? 0u : 1u)
        << log;
    EXPECT_EQ(logLines(log, {"] INFO Running with capability set [caps: "}).size(),
              raised ? 1u : 0u)
        << log;
    EXPECT_EQ(logLines(log, {"] ERROR Error raising privileges [error: missing required "
                             "capability: cap_chown]"})
                  .size(),
              row.outcome == "refused" ? 1u : 0u)
        << log;
    // A connection of its own keeps a thread of the server alive while /proc is read.
    const int held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, service.socketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(core::testing::waitUntil(
        [&] { return threadCapabilities(service.process().pid()).size() >= 2; }));
    for (const std::string& set : threadCapabilities(service.process().pid())) {
      if (raised) {
        EXPECT_EQ(set, "0000000000000003");
      } else {
        EXPECT_NE(set, "0000000000000003");
      }
    }
    ::close(held);

    if (row.value != "1" || row.outcome == "untouched")
      continue;
    // A created user gets a home only where the capabilities were raised.
    const HttpAnswer created = service.client().send(
        "POST", "/scim/v2/Users", kRequestKey, userDoc(R"("userName":"capuser","active":true)"));
    ASSERT_EQ(created.status, 201) << created.body << service.process().log();
    const std::string home = service.homeRoot() + "/capuser";
    EXPECT_EQ(unquoted(jsonAt(created.body, userExtensionPointer("homeDirectory"))), home);
    EXPECT_EQ(fs::exists(home), raised) << home;
    if (raised) {
      struct stat info {};
      ASSERT_EQ(::stat(home.c_str(), &info), 0);
      EXPECT_EQ(static_cast<std::int64_t>(info.st_uid),
                std::stoll(jsonAt(created.body, userExtensionPointer("posixUserId"))));
    }
  }
}

TEST(Program, ProfilingListener) {
  const int taken = bindPort(kProfilingPort);
  if (taken < 0)
    GTEST_SKIP() << "TCP port 6060 is taken on this host; the profiling listener cannot be tested";
  {
    // The port held here: the listener fails, the service goes on.
    RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite",
                           {{{"IDCREST_ENABLE_PROFILING", "false"}}, {}});
    ASSERT_TRUE(service.ready());
    EXPECT_TRUE(
        service.process().waitForLog("ERROR Error start profiling server [error: listen "
                                     "tcp :6060: "))
        << service.process().log();
    EXPECT_EQ(logLines(service.process().log(), {"] INFO Profiling enabled"}).size(), 1u);
    EXPECT_EQ(service.client().get("/scim/v2/ServiceProviderConfig", kRequestKey).status, 200);
  }
  ::close(taken);
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite",
                         {{{"IDCREST_ENABLE_PROFILING", "0"}}, {}});
  ASSERT_TRUE(service.ready());
  const Client profiling = Client::Tcp(kProfilingPort);
  HttpAnswer index;
  ASSERT_TRUE(core::testing::waitUntil([&] {
    index = profiling.request("GET", "/debug/pprof/");
    return index.status == 200;
  })) << index.failure;
  for (const char* path : {"cmdline", "profile", "symbol", "trace"})
    EXPECT_NE(index.body.find(std::string("/debug/pprof/") + path), std::string::npos);
  // No token needed; the command line's words are separated by NUL bytes.
  const HttpAnswer cmdline = profiling.request("GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find(std::string("serve") + '\0' + "--sqlite-file"), std::string::npos);
  const HttpAnswer profile = profiling.request("GET", "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(profile.status, 200);
  EXPECT_NE(profile.body.find("\tidcrest\t"), std::string::npos) << profile.body;
  EXPECT_EQ(profiling.request("GET", "/debug/pprof/profile?seconds=x").status, 400);
  const HttpAnswer trace = profiling.request("GET", "/debug/pprof/trace?seconds=1");
  EXPECT_EQ(trace.status, 200);
  EXPECT_NE(trace.body.find("samples"), std::string::npos) << trace.body;
  const HttpAnswer symbol = profiling.request("GET", "/debug/pprof/symbol");
  EXPECT_EQ(symbol.body, "num_symbols: 1\n");
  EXPECT_EQ(profiling.request("GET", "/debug/pprof/nothing").status, 404);
}

}  // namespace
}  // namespace idcrest::testing
