// The PostgreSQL test server of scripts/pg-test-server, as tests find it: through the
// VX_TEST_PG_* variables it prints. Each test makes a database of its own (PgTestDatabase),
// dropped when the test ends, so tests running at the same time never see each other's rows.

#ifndef TESTING_POSTGRES_TEST_SERVER_HPP
#define TESTING_POSTGRES_TEST_SERVER_HPP

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/SlurmCluster.hpp>

namespace testing_support {

struct PgServer {
  std::string host;
  std::string port;
  std::string user;
  std::string password;

  // The libpq key=value string for `database`, without the password.
  std::string connectionString(const std::string& database) const {
    return "host=" + host + " port=" + port + " user=" + user + " dbname=" + database +
           " sslmode=disable";
  }

  // Runs psql on `database` with the script on its standard input (stopping at the first
  // error); the output and exit status.
  core::testing::ShellResult psql(const std::string& database, const std::string& script) const {
    const std::string command = "PGPASSWORD='" + password +
                                "' psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + host + " -p " + port +
                                " -U " + user + " -d " + database + " 2>&1 <<'VX_PSQL_EOF'\n" +
                                script + "\nVX_PSQL_EOF\n";
    return core::testing::runShell(command);
  }
};

// The server, or none when scripts/pg-test-server was not started for this run.
inline std::optional<PgServer> pgTestServer() {
  auto get = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  PgServer server{get("VX_TEST_PG_HOST"), get("VX_TEST_PG_PORT"), get("VX_TEST_PG_USER"),
                  get("VX_TEST_PG_PASSWORD")};
  if (server.host.empty() || server.port.empty() || server.user.empty())
    return std::nullopt;
  return server;
}

// A database of the test's own, made on construction and dropped (with its sessions) when
// the object goes.
class PgTestDatabase {
 public:
  explicit PgTestDatabase(PgServer server) : server_(std::move(server)) {
    static std::atomic<int> counter{0};
    name_ = "vx_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const core::testing::ShellResult made =
        server_.psql("postgres", "DROP DATABASE IF EXISTS " + name_ +
                                     " WITH (FORCE);\nCREATE DATABASE " + name_ + ";");
    if (made.status != 0)
      throw std::runtime_error("cannot create test database " + name_ + ": " + made.output);
  }
  ~PgTestDatabase() {
    server_.psql("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE);");
  }
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const PgServer& server() const { return server_; }
  std::string connectionString() const { return server_.connectionString(name_); }
  // psql on this database; fails the test when the script fails.
  std::string run(const std::string& script) const {
    const core::testing::ShellResult result = server_.psql(name_, script);
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
  }

 private:
  PgServer server_;
  std::string name_;
};

}  // namespace testing_support

// Skips the current test, visibly, when no PostgreSQL test server runs; fails it instead
// where the services must be there. Declares `pgServer` (a testing_support::PgServer).
#define VX_REQUIRE_PG(pgServer)                                                          \
  const auto pgServer##Found = ::testing_support::pgTestServer();                        \
  if (!pgServer##Found) {                                                                \
    if (::testing_support::testServicesRequired())                                       \
      FAIL() << "VX_TEST_PG_HOST is not set: the PostgreSQL test server is not running"; \
    GTEST_SKIP() << "needs the PostgreSQL test server: eval \"$(scripts/pg-test-server " \
                    "start)\" first";                                                    \
  }                                                                                      \
  const ::testing_support::PgServer& pgServer = *pgServer##Found

#endif  // TESTING_POSTGRES_TEST_SERVER_HPP
