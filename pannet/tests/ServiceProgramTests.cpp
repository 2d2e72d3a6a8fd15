// The built admin service: start-up, its routes over the socket and the loopback port, the
// read-only mode, the static pages, overlapping saves, the version test build and seeded
// random requests.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pannet/Schema.hpp>
#include <testing/RandomInput.hpp>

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
  EXPECT_EQ(service.get("/config/assets").header("Location"), "assets/");
  const HttpAnswer outside = service.get("/y");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "404 page not found\n");
  EXPECT_EQ(service.get("/api/config/v1/values/").header("Location"), kValues);
  const HttpAnswer wrongMethod = service.curl("-X DELETE", kValues);
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header("Allow"), "GET, OPTIONS, POST");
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
  EXPECT_EQ(post.header("Allow"), "GET, OPTIONS");
  for (const std::string path :
       {"/api/config/v1/validate", "/api/config/v1/reload", "/config/x", "/config/assets/app.js"}) {
    const HttpAnswer answer =
        path.rfind("/api", 0) == 0 ? service.post(path, "{}") : service.get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(service.get("/api/config/v1/whoami").status, 404);
}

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

// Connects to the socket, sends the bytes, closes the sending side and reads what comes back.
std::string exchange(const std::string& socketPath, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) <= 0)
      break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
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

}  // namespace
}  // namespace pannet_test
