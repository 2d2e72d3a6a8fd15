// Fixtures of the store tests: the product tables on either engine (a SQLite file, or a
// database of the PostgreSQL test server), seeded with the engines' own clients, resources
// made from SCIM JSON, and the tools' log lines collected for assertions.

#ifndef IDCREST_TESTS_STORE_TEST_SUPPORT_HPP
#define IDCREST_TESTS_STORE_TEST_SUPPORT_HPP

#include <signal.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <idcrest/Directory.hpp>
#include <idcrest/Options.hpp>
#include <idcrest/Schemas.hpp>
#include <scim/json/Deserialize.hpp>
#include <scim/prop/Resource.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/PostgresTestServer.hpp>
#include <testing/ProductDatabase.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/HalveryHandler.hpp>
#include <tools_common/Log.hpp>

namespace idcrest::testing {

// The product tables on one engine. `sqlite` or `postgresql`.
class ProductTables {
 public:
  // Skips (or fails, where the services must run) the calling test when PostgreSQL is asked
  // for and not running; `ready()` then stays false. With `nullableLastSignIn` the
  // last_sign_in column accepts null, for rows the product would never write.
  // `fixtures` is the folder of the tables' scripts.
  // `server`, when given, is a PostgreSQL server of the test's own instead of the shared one.
  ProductTables(const std::string& fixtures, const std::string& engine,
                bool nullableLastSignIn = false,
                std::optional<testing_support::PgServer> server = std::nullopt)
      : engine_(engine) {
    if (engine == "sqlite") {
      file_ = dir_.file("product.sqlite");
      std::string script = testing_support::readFile(fixtures + "/sqlite.sql");
      if (nullableLastSignIn)
        replaceOnce(script, "last_sign_in text NOT NULL", "last_sign_in text");
      const std::string scriptFile = dir_.file("tables.sql");
      writeText(scriptFile, script);
      const auto made =
          core::testing::runShell("sqlite3 '" + file_ + "' < '" + scriptFile + "' 2>&1");
      EXPECT_EQ(made.status, 0) << made.output;
      auto db = tools::db::Database::OpenSQLite(file_);
      EXPECT_TRUE(db);
      if (db)
        db_ = *db;
      return;
    }
    if (!server)
      server = testing_support::pgTestServer();
    if (!server)
      return;
    pg_ = std::make_unique<testing_support::PgTestDatabase>(*server);
    testing_support::createProductPostgreSQL(fixtures, *pg_);
    if (nullableLastSignIn)
      pg_->run("ALTER TABLE licensed_users ALTER COLUMN last_sign_in DROP NOT NULL;");
    auto db = tools::db::Database::OpenPostgreSQL(pg_->connectionString(), server->password);
    EXPECT_TRUE(db);
    if (db)
      db_ = *db;
  }

  bool ready() const { return db_ != nullptr; }
  const std::string& engine() const { return engine_; }
  // "postgresql" or "sqlite", as the stores take it.
  const std::string& provider() const { return engine_; }
  const std::shared_ptr<tools::db::Database>& db() const { return db_; }
  const testing_support::PgTestDatabase* pg() const { return pg_.get(); }
  // The SQLite file (empty on PostgreSQL).
  const std::string& file() const { return file_; }

  // Runs the script with sqlite3 or psql (failing the test when it fails); the output.
  std::string exec(const std::string& script) const {
    if (pg_)
      return pg_->run(script);
    const std::string scriptFile = dir_.file("exec.sql");
    writeText(scriptFile, script);
    const auto ran =
        core::testing::runShell("sqlite3 -bail '" + file_ + "' < '" + scriptFile + "' 2>&1");
    EXPECT_EQ(ran.status, 0) << ran.output;
    return ran.output;
  }

  // The single value a query gives, as the client prints it.
  std::string scalar(const std::string& query) const {
    std::string out = exec(query);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
      out.pop_back();
    return out;
  }

 private:
  static void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  std::string engine_;
  testing_support::TempDir dir_;
  std::string file_;
  std::unique_ptr<testing_support::PgTestDatabase> pg_;
  std::shared_ptr<tools::db::Database> db_;
};

// The service's options for a database of the PostgreSQL test server.
inline Options pgOptions(const testing_support::PgTestDatabase& db) {
  Options options;
  options.Provider = "postgresql";
  options.ConnectionStr = db.connectionString();
  options.Password = db.server().password;
  options.Username = db.server().user;
  return options;
}

// The service's options for the tables on either engine.
inline Options optionsFor(const ProductTables& tables) {
  if (tables.pg() != nullptr)
    return pgOptions(*tables.pg());
  Options options;
  options.Provider = "sqlite";
  options.File = tables.file();
  return options;
}

// The stores' index over the tables, as the store manager makes it, except that:
// nobody else writes in the tests that use it: on PostgreSQL it is trusted as a listener on a
// notifying schema would let it be, so that no comparison of snapshots runs beside the
// statements a test counts.
inline std::shared_ptr<Directory> directoryFor(const ProductTables& tables) {
  if (tables.engine() == "postgresql") {
    auto directory = Directory::ForPostgreSQL(tables.db());
    directory->TrustWithoutListenerForTest();
    return directory;
  }
  auto directory = Directory::ForSQLite(tables.db(), tables.file());
  EXPECT_TRUE(directory) << tools::errorText(directory.error());
  return directory ? *directory : nullptr;
}

// Makes the calling test skip visibly when the engine is not there.
#define IDCREST_REQUIRE_ENGINE(engine)  \
  do {                                  \
    if ((engine) == "postgresql") {     \
      VX_REQUIRE_PG(pgServerForEngine); \
      (void)pgServerForEngine;          \
    }                                   \
  } while (false)

// A User or Group resource read from SCIM JSON (a failure fails the test).
inline scim::prop::Resource userFromJson(const std::string& json) {
  scim::prop::Resource resource(UserResourceType());
  const core::Error error = scim::json::Deserialize(json, resource);
  EXPECT_FALSE(error) << tools::errorText(error) << "\n" << json;
  return resource;
}
inline scim::prop::Resource groupFromJson(const std::string& json) {
  scim::prop::Resource resource(GroupResourceType());
  const core::Error error = scim::json::Deserialize(json, resource);
  EXPECT_FALSE(error) << tools::errorText(error) << "\n" << json;
  return resource;
}

// Makes the schema notify "licensed_users_updated" after every insert, update and delete of
// users, groups and memberships, as a product schema may.
inline void addNotifyingTriggers(const testing_support::PgTestDatabase& db) {
  std::string script =
      "CREATE FUNCTION vx_notify_users() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_notify('licensed_users_updated', TG_TABLE_NAME); RETURN NULL; END $$;\n";
  for (const char* table : {"licensed_users", "groups", "groups_licensed_users"})
    script += std::string("CREATE TRIGGER vx_notify AFTER INSERT OR UPDATE OR DELETE ON ") + table +
              " FOR EACH STATEMENT EXECUTE FUNCTION vx_notify_users();\n";
  db.run(script);
}

// A PostgreSQL server of the test's own (scripts/pg-test-server), for tests that stop or
// restart it: never the shared one.
class OwnPgServer {
 public:
  OwnPgServer() {
    const auto started =
        core::testing::runShell(std::string(VX_PG_TEST_SERVER_SCRIPT) + " start 2>/dev/null");
    EXPECT_EQ(started.status, 0) << started.output;
    std::smatch match;
    const std::regex line("export (VX_TEST_PG_[A-Z]+)=(\\S*)");
    for (auto it = std::sregex_iterator(started.output.begin(), started.output.end(), line);
         it != std::sregex_iterator(); ++it)
      vars_[(*it)[1]] = (*it)[2];
    server_ = {vars_["VX_TEST_PG_HOST"], vars_["VX_TEST_PG_PORT"], vars_["VX_TEST_PG_USER"],
               vars_["VX_TEST_PG_PASSWORD"]};
  }
  ~OwnPgServer() {
    core::testing::runShell("VX_TEST_PG_DIR='" + vars_["VX_TEST_PG_DIR"] + "' " +
                            VX_PG_TEST_SERVER_SCRIPT + " stop 2>&1");
  }
  OwnPgServer(const OwnPgServer&) = delete;
  OwnPgServer& operator=(const OwnPgServer&) = delete;

  bool ready() const { return !vars_.empty() && !server_.port.empty(); }
  const testing_support::PgServer& server() const { return server_; }

  core::testing::ShellResult pgCtl(const std::string& arguments) const {
    const std::string dir = vars_.at("VX_TEST_PG_DIR");
    return core::testing::runShell("runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D " +
                                   dir + "/data -l " + dir + "/server.log -w -t 60 " + arguments +
                                   " 2>&1");
  }
  core::testing::ShellResult stop() const { return pgCtl("-m fast stop"); }
  // Stops (SIGSTOP) or resumes (SIGCONT) the server's processes, this server's alone: the
  // postmaster of its data directory and its children. A stopped server takes connections
  // into its listen queue and answers nothing.
  void pause(bool paused) const {
    std::ifstream file(vars_.at("VX_TEST_PG_DIR") + "/data/postmaster.pid");
    pid_t postmaster = 0;
    if (!(file >> postmaster) || postmaster <= 0)
      return;
    std::vector<pid_t> pids{postmaster};
    std::ifstream children("/proc/" + std::to_string(postmaster) + "/task/" +
                           std::to_string(postmaster) + "/children");
    for (pid_t child = 0; children >> child;)
      pids.push_back(child);
    for (const pid_t pid : pids)
      ::kill(pid, paused ? SIGSTOP : SIGCONT);
  }
  core::testing::ShellResult start() const { return pgCtl("start -o '" + serverOptions() + "'"); }
  // Stopped with the fast shutdown (sessions ended, as an administrator's restart does) and
  // started again at once.
  core::testing::ShellResult restart() const {
    return pgCtl("-m fast restart -o '" + serverOptions() + "'");
  }

 private:
  std::string serverOptions() const {
    return "-c listen_addresses=127.0.0.1 -c port=" + server_.port +
           " -c unix_socket_directories=" + vars_.at("VX_TEST_PG_DIR") + " -c fsync=off";
  }

  std::map<std::string, std::string> vars_;
  testing_support::PgServer server_;
};

// Whether a change listener's LISTEN has run on the database (its backend's last statement).
inline bool listening(const testing_support::PgTestDatabase& db) {
  return db.server()
             .psql(db.name(),
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND query LIKE 'LISTEN%';")
             .output.rfind("1", 0) == 0;
}

// Collects the lines of the tools' default logger while it exists.
class ToolLog {
 public:
  ToolLog() : previous_(tools::log::Default()) {
    tools::log::SetDefault(tools::log::Logger(tools::log::halveryHandler(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
          return core::Success();
        },
        tools::log::LevelDebug, "test")));
  }
  ~ToolLog() { tools::log::SetDefault(previous_); }
  ToolLog(const ToolLog&) = delete;
  ToolLog& operator=(const ToolLog&) = delete;

  // Lines holding every one of the parts.
  std::size_t count(const std::vector<std::string>& parts) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t found = 0;
    for (const std::string& line : lines_) {
      bool all = true;
      for (const std::string& part : parts)
        all = all && line.find(part) != std::string::npos;
      found += all ? 1 : 0;
    }
    return found;
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : lines_)
      text += line + "\n";
    return text;
  }

 private:
  tools::log::Logger previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace idcrest::testing

#endif  // IDCREST_TESTS_STORE_TEST_SUPPORT_HPP
