#include <idcrest/StoreManager.hpp>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>
#include <tools_common/Errors.hpp>

#include "StoreTestSupport.hpp"

namespace idcrest {
namespace {

using namespace std::chrono_literals;
using testing::listening;
using testing::pgOptions;
using testing::ToolLog;

const scim::db::Context kNoContext;
constexpr auto kPatience = 60s;  // only bounds a failing test

const char* const kCleared = "DEBUG Received update from database, clearing cache";
const char* const kDisabled =
    "ERROR Error listening for database updates, disabling cache, restart required to re-enable";

// Both stores answer a count; true when that reached the database.
bool countsReadTheDatabase(StoreManager& manager) {
  const auto before = manager.DB->statementCountForTest();
  EXPECT_TRUE(manager.UserStore->Count(kNoContext, "id pr"));
  const auto between = manager.DB->statementCountForTest();
  EXPECT_TRUE(manager.GroupStore->Count(kNoContext, "id pr"));
  return between > before && manager.DB->statementCountForTest() > between;
}

TEST(StoreManager, Providers) {
  testing_support::TempDir dir;
  Options options;
  options.Provider = "memory";
  auto memory = NewStoreManager(options);
  ASSERT_TRUE(memory) << tools::errorText(memory.error());
  EXPECT_EQ((*memory)->Provider, "sqlite");
  EXPECT_EQ((*memory)->dbUpdateListener, nullptr);
  EXPECT_TRUE((*memory)->UserStore && (*memory)->GroupStore);

  options.Provider = "sqlite";
  options.File = dir.file("db.sqlite");
  auto file = NewStoreManager(options);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Provider, "sqlite");

  options.Provider = "postgres";
  auto refused = NewStoreManager(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(tools::errorText(refused.error()), "unsupported database provider: 'postgres'");
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_PG(server);
    RegisterSchemas();
    db_ = std::make_unique<testing_support::PgTestDatabase>(server);
    testing_support::createProductPostgreSQL(VX_PRODUCT_DB_FIXTURES, *db_);
    auto manager = NewStoreManager(pgOptions(*db_));
    ASSERT_TRUE(manager) << tools::errorText(manager.error());
    manager_ = std::move(*manager);
    ASSERT_TRUE(testing_support::waitUntil([&] { return listening(*db_); }, kPatience));
  }

  ToolLog log_;
  std::unique_ptr<testing_support::PgTestDatabase> db_;
  std::unique_ptr<StoreManager> manager_;
};

TEST_F(ListenerTest, NotificationsEmptyBothCaches) {
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  EXPECT_FALSE(countsReadTheDatabase(*manager_));  // now cached

  db_->run("NOTIFY licensed_users_updated, 'any payload';");
  ASSERT_TRUE(testing_support::waitUntil([&] { return log_.count({kCleared}) == 1; }, kPatience))
      << log_.all();
  EXPECT_EQ(log_.count({kCleared, "[table: licensed_users_updated]"}), 1u) << log_.all();
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  EXPECT_FALSE(countsReadTheDatabase(*manager_));

  // Another channel is not listened to: only the second notification arrives.
  db_->run("NOTIFY other_channel; NOTIFY licensed_users_updated;");
  ASSERT_TRUE(testing_support::waitUntil([&] { return log_.count({kCleared}) == 2; }, kPatience))
      << log_.all();
  EXPECT_EQ(log_.count({"other_channel"}), 0u) << log_.all();
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  EXPECT_TRUE(manager_->dbUpdateListener->RunningForTest());
}

TEST_F(ListenerTest, ATerminatedListenerSwitchesTheCachesOff) {
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  db_->run(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
      "current_database() AND query LIKE 'LISTEN%';");
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return !manager_->dbUpdateListener->RunningForTest(); }, kPatience));
  EXPECT_EQ(log_.count({kDisabled, "table: licensed_users_updated"}), 1u) << log_.all();
  // The broken connection went back to the pool, which closed it.
  EXPECT_EQ(manager_->DB->Stats().inUse, 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(countsReadTheDatabase(*manager_)) << i;
  EXPECT_FALSE(manager_->UserStore->Cache().Enabled());
  EXPECT_FALSE(manager_->GroupStore->Cache().Enabled());
  // The index is off too: what others write is found by reading the database.
  EXPECT_FALSE(manager_->Directory->Enabled());
  db_->run(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('late', 900, "
      "'late');");
  EXPECT_EQ(*manager_->UserStore->Count(kNoContext, "userName eq \"LATE\""), 1);
}

// A server of the test's own, stopped and started again while the service runs.
class OwnServer {
 public:
  OwnServer() {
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
  ~OwnServer() {
    core::testing::runShell("VX_TEST_PG_DIR='" + vars_["VX_TEST_PG_DIR"] + "' " +
                            VX_PG_TEST_SERVER_SCRIPT + " stop 2>&1");
  }
  bool ready() const { return !vars_.empty() && !server_.port.empty(); }
  const testing_support::PgServer& server() const { return server_; }

  core::testing::ShellResult pgCtl(const std::string& arguments) const {
    const std::string dir = vars_.at("VX_TEST_PG_DIR");
    return core::testing::runShell("runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D " +
                                   dir + "/data -l " + dir + "/server.log -w -t 60 " + arguments +
                                   " 2>&1");
  }
  core::testing::ShellResult stop() const { return pgCtl("-m fast stop"); }
  core::testing::ShellResult start() const {
    const std::string dir = vars_.at("VX_TEST_PG_DIR");
    return pgCtl("start -o '-c listen_addresses=127.0.0.1 -c port=" + server_.port +
                 " -c unix_socket_directories=" + dir + " -c fsync=off'");
  }

 private:
  std::map<std::string, std::string> vars_;
  testing_support::PgServer server_;
};

TEST(StoreManagerRestart, AStoppedServerEndsCachingForGood) {
  VX_REQUIRE_PG(shared);  // the same script and cluster tools as the shared server
  (void)shared;
  RegisterSchemas();
  OwnServer own;
  ASSERT_TRUE(own.ready());
  ToolLog log;
  auto db = std::make_unique<testing_support::PgTestDatabase>(own.server());
  testing_support::createProductPostgreSQL(VX_PRODUCT_DB_FIXTURES, *db);
  auto manager = NewStoreManager(pgOptions(*db));
  ASSERT_TRUE(manager);
  ASSERT_TRUE(testing_support::waitUntil([&] { return listening(*db); }, kPatience));
  EXPECT_TRUE(countsReadTheDatabase(**manager));
  EXPECT_FALSE(countsReadTheDatabase(**manager));

  const auto stopped = own.stop();
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return !(*manager)->dbUpdateListener->RunningForTest(); }, kPatience));
  EXPECT_EQ(log.count({kDisabled}), 1u) << log.all();
  // While the server is down the stores report the database's error.
  EXPECT_FALSE((*manager)->UserStore->Count(kNoContext, "id pr"));

  const auto started = own.start();
  ASSERT_EQ(started.status, 0) << started.output;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(countsReadTheDatabase(**manager)) << i;
  EXPECT_EQ(log.count({kDisabled}), 1u) << log.all();
  manager->reset();
  db.reset();
}

}  // namespace
}  // namespace idcrest
