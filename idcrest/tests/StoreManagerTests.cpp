/*
 * Builds store managers on in-memory, SQLite and PostgreSQL databases and checks how their caches
 * and the index in Directory stay current. A change in PostgreSQL reaches a manager as a
 * notification, which clears both stores' caches; the tests see this through the database's
 * statement counter and the captured log lines. Since the listener works in the background, they
 * wait until the index follows notifications before they change data or count statements. The
 * later tests break the listener's connection, or stop the whole server, and expect one recovery
 * that clears the caches and reads the index again.
 */
#include <idcrest/StoreManager.hpp>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/RequestContext.hpp>
#include <scim/schema/Errors.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>
#include <tools_common/Errors.hpp>

#include "StoreTestSupport.hpp"

namespace idcrest {
namespace {

using namespace std::chrono_literals;
using testing::pgOptions;
using testing::ToolLog;

// Used for calls that set no deadline of their own.
const scim::db::Context kNoContext;
constexpr auto kPatience = 60s;  // only bounds a failing test

// ToolLog::count looks for these as substrings, so each includes the level word but may be
// followed by more text on the line.
const char* const kCleared = "DEBUG Received update from database, clearing cache";
const char* const kLost = "ERROR Error listening for database updates; trying again";
const char* const kBack =
    "INFO Listening for database updates again; caches cleared, identities read again";

// Both stores answer a count; true when that reached the database.
bool countsReadTheDatabase(StoreManager& manager) {
  // The counter is read three times, around and between the two calls: 10, 11, 12 gives true,
  // while 10, 10, 10 gives false. False means at least one store answered without a statement. The
  // calls also fill the caches, so a second call right after a true one is expected to give false.
  const auto before = manager.DB->statementCountForTest();
  EXPECT_TRUE(manager.UserStore->Count(kNoContext, "id pr"));
  const auto between = manager.DB->statementCountForTest();
  EXPECT_TRUE(manager.GroupStore->Count(kNoContext, "id pr"));
  return between > before && manager.DB->statementCountForTest() > between;
}

TEST(StoreManager, Providers) {
  // Declared before the managers, so the folder is removed only after the one using its file is
  // destroyed.
  testing_support::TempDir dir;
  Options options;
  options.Provider = "memory";
  auto memory = NewStoreManager(options);
  ASSERT_TRUE(memory) << tools::errorText(memory.error());
  // "memory" is accepted as an option but reported as "sqlite", the engine behind it, and no
  // listener is made for it.
  EXPECT_EQ((*memory)->Provider, "sqlite");
  EXPECT_EQ((*memory)->dbUpdateListener, nullptr);
  EXPECT_TRUE((*memory)->UserStore && (*memory)->GroupStore);

  options.Provider = "sqlite";
  options.File = dir.file("db.sqlite");
  auto file = NewStoreManager(options);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Provider, "sqlite");

  options.Provider = "postgres";
  // Only the exact name is accepted: "postgres" is refused, where pgOptions uses "postgresql".
  auto refused = NewStoreManager(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(tools::errorText(refused.error()), "unsupported database provider: 'postgres'");
}

// On a schema that notifies every change of the three tables.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declares server for the lines below, or skips the test when PostgreSQL is not running.
    VX_REQUIRE_PG(server);
    RegisterSchemas();
    db_ = std::make_unique<testing_support::PgTestDatabase>(server);
    testing_support::createProductPostgreSQL(VX_PRODUCT_DB_FIXTURES, *db_);
    // The triggers go in before the manager is made, so it meets a schema that already notifies
    // every change.
    testing::addNotifyingTriggers(*db_);
    auto manager = NewStoreManager(pgOptions(*db_));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use manager_
    // unchecked.
    ASSERT_TRUE(manager) << tools::errorText(manager.error());
    manager_ = std::move(*manager);
    // PostgreSQL delivers a notification only to sessions already listening, so a change made
    // before this point could go unnoticed.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return manager_->Directory->FollowsNotifications(); }, kPatience));
  }

  // Members are destroyed in reverse order: the manager goes first, while its database still
  // exists, and the log last, so lines the manager writes on its way out are still collected.
  ToolLog log_;
  std::unique_ptr<testing_support::PgTestDatabase> db_;
  std::unique_ptr<StoreManager> manager_;
};

TEST_F(ListenerTest, NotificationsEmptyBothCaches) {
  // The first call finds empty caches and fills them, which gives the next call something to hit.
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  EXPECT_FALSE(countsReadTheDatabase(*manager_));  // now cached

  db_->run("NOTIFY licensed_users_updated, 'any payload';");
  ASSERT_TRUE(testing_support::waitUntil([&] { return log_.count({kCleared}) == 1; }, kPatience))
      << log_.all();
  // Both parts must be in the same line, so this ties the clearing to the channel that caused it.
  EXPECT_EQ(log_.count({kCleared, "[table: licensed_users_updated]"}), 1u) << log_.all();
  // One notification on the users' channel empties the group store's cache too.
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  EXPECT_FALSE(countsReadTheDatabase(*manager_));

  // Another channel is not listened to: only the second notification arrives.
  db_->run("NOTIFY other_channel; NOTIFY licensed_users_updated;");
  // The two notifications come in the order they were sent. Once the second is logged, one from
  // the other channel would have been logged already, so its absence can be checked without a
  // further wait.
  ASSERT_TRUE(testing_support::waitUntil([&] { return log_.count({kCleared}) == 2; }, kPatience))
      << log_.all();
  EXPECT_EQ(log_.count({"other_channel"}), 0u) << log_.all();
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  EXPECT_TRUE(manager_->dbUpdateListener->ListeningForTest());
}

// Inserts through the store itself and expects the triggers' notifications of those inserts to be
// recognised as its own and to clear nothing.
TEST_F(ListenerTest, OwnWritesAreNotNotifiedBackToTheIndex) {
  const scim::db::Context context;
  // The product tables start without users, so the count after the inserts depends on this test
  // alone.
  EXPECT_EQ(*manager_->UserStore->Count(context, "id pr"), 0);
  for (int i = 0; i < 3; ++i) {
    scim::prop::Resource user = testing::userFromJson(
        R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"own)" +
        std::to_string(i) + R"(",")" + std::string(kUserExtensionURN) + R"(":{"posixUserId":)" +
        std::to_string(5000 + i) + R"(,"posixUserName":"own)" + std::to_string(i) + R"("}})");
    // Insert returns an error that converts to true on failure; false means the row was written.
    ASSERT_FALSE(manager_->UserStore->Insert(context, user));
  }
  // The trigger's notifications of these writes come from the service's own connections.
  db_->run("SELECT pg_sleep(0.5);");
  // The pause before this gives stray notifications half a second to arrive; something that should
  // not happen cannot be waited for with a condition.
  EXPECT_EQ(*manager_->UserStore->Count(context, "userName eq \"own2\""), 1);
  EXPECT_EQ(log_.count({kCleared}), 0u) << log_.all();
  EXPECT_TRUE(manager_->Directory->FollowsNotifications());
}

TEST_F(ListenerTest, ATerminatedListenerListensAgain) {
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  // The listener's backend is recognised by its last statement, LISTEN. The database name limits
  // the kill to this test's own listener, as the server is shared.
  db_->run(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
      "current_database() AND query LIKE 'LISTEN%';");
  // Both conditions are needed: the log line tells that listening resumed, the second that the
  // index relies on it again.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return log_.count({kBack}) == 1 && manager_->Directory->FollowsNotifications(); },
      kPatience))
      << log_.all();
  EXPECT_EQ(log_.count({kLost, "table: licensed_users_updated"}), 1u) << log_.all();
  // One LISTEN at the start and one after the lost connection; a higher number would mean repeated
  // reconnecting.
  EXPECT_EQ(manager_->dbUpdateListener->ListensForTest(), 2);
  // Nothing is switched off: the caches fill again, and the index follows the notifications.
  EXPECT_TRUE(manager_->UserStore->Cache().Enabled());
  EXPECT_TRUE(manager_->GroupStore->Cache().Enabled());
  EXPECT_TRUE(manager_->Directory->Enabled());
  // Notifications sent during the gap are lost for good, so the caches have to start empty after
  // it.
  EXPECT_TRUE(countsReadTheDatabase(*manager_));
  EXPECT_FALSE(countsReadTheDatabase(*manager_));
  // Written by the SQL client, past the stores, so only a notification can tell the index about
  // the row.
  db_->run(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('late', 900, "
      "'late');");
  // The row holds 'late' and the filter asks for "LATE": names match regardless of case. The row
  // appears only once its notification has been handled, hence the wait.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return *manager_->UserStore->Count(kNoContext, "userName eq \"LATE\"") == 1; },
      std::chrono::seconds(5)));
}

// Which schemas count as notifying every change: a trigger per table, for insert, update and
// delete, unconditional and enabled, whose function names the channel.
TEST(StoreManager, SchemaNotificationsFound) {
  // Applies each case's triggers to a fresh database and compares the tables that
  // tablesWithoutNotifications reports with the expected ones.
  VX_REQUIRE_PG(server);
  // The two functions differ in the channel they notify; only tell() uses the one the service
  // listens to.
  const std::string function =
      "CREATE FUNCTION tell() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_notify('licensed_users_updated', ''); RETURN NULL; END $$;\n"
      "CREATE FUNCTION other() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_notify('something_else', ''); RETURN NULL; END $$;\n";
  // Each trigger has a name of its own.
  auto on = [counter = 0](
                const std::string& table, const std::string& events = "INSERT OR UPDATE OR DELETE",
                const std::string& rest = "FOR EACH ROW EXECUTE FUNCTION tell()") mutable {
    // The counter lives in the lambda, hence mutable. A case may put two triggers on one table,
    // and PostgreSQL requires their names to differ there.
    return "CREATE TRIGGER t_" + table + std::to_string(++counter) + " AFTER " + events + " ON " +
           table + " " + rest + ";\n";
  };
  const std::string all = on("licensed_users") + on("groups") + on("groups_licensed_users");
  // The script is added to the plain product tables; missing lists the expected tables separated
  // by spaces, empty when every table counts as notifying. Triggers on one table add up: an insert
  // trigger per statement and an update-or-delete trigger per row together cover it.
  struct Case {
    std::string name;
    std::string script;
    std::string missing;
  } cases[] = {
      {"the fixture: no trigger", "", "licensed_users groups groups_licensed_users"},
      {"every table", all, ""},
      {"row and statement triggers, events apart",
       on("licensed_users", "INSERT", "FOR EACH STATEMENT EXECUTE FUNCTION tell()") +
           on("licensed_users", "UPDATE OR DELETE") + on("groups") + on("groups_licensed_users"),
       ""},
      {"users only", on("licensed_users"), "groups groups_licensed_users"},
      {"no deletes of groups",
       on("licensed_users") + on("groups", "INSERT OR UPDATE") + on("groups_licensed_users"),
       "groups"},
      {"a disabled trigger", all + "ALTER TABLE groups DISABLE TRIGGER ALL;\n", "groups"},
      {"a condition",
       on("licensed_users", "INSERT OR UPDATE OR DELETE",
          "FOR EACH ROW WHEN (pg_trigger_depth() = 0) EXECUTE FUNCTION tell()") +
           on("groups") + on("groups_licensed_users"),
       "licensed_users"},
      {"updates of some columns",
       on("licensed_users", "INSERT OR UPDATE OF user_name OR DELETE") + on("groups") +
           on("groups_licensed_users"),
       "licensed_users"},
      {"another channel",
       on("licensed_users", "INSERT OR UPDATE OR DELETE", "FOR EACH ROW EXECUTE FUNCTION other()") +
           on("groups") + on("groups_licensed_users"),
       "licensed_users"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A new database per case, so the functions and the reused trigger names do not collide with
    // those of an earlier case.
    testing_support::PgTestDatabase db(server);
    testing_support::createProductPostgreSQL(VX_PRODUCT_DB_FIXTURES, db);
    db.run(function + row.script);
    // Opened after db is made, so the connection closes before the database object goes away.
    auto handle = tools::db::Database::OpenPostgreSQL(db.connectionString(), server.password);
    ASSERT_TRUE(handle);
    auto missing = tablesWithoutNotifications(**handle);
    ASSERT_TRUE(missing) << tools::errorText(missing.error());
    std::string joined;
    // A space goes before each name but the first: "groups" and "groups_licensed_users" become
    // "groups groups_licensed_users".
    for (const std::string& table : *missing)
      joined += (joined.empty() ? "" : " ") + table;
    // Compares the order as well: users, groups, memberships.
    EXPECT_EQ(joined, row.missing);
  }
}

// Takes one manager through a server stop and start and checks that afterwards it works as before,
// without being made anew.
TEST(StoreManagerRestart, AStoppedServerCostsNothingLasting) {
  VX_REQUIRE_PG(shared);  // the same script and cluster tools as the shared server
  (void)shared;
  RegisterSchemas();
  // Stopping the shared server would break other tests, so this one starts its own.
  testing::OwnPgServer own;
  ASSERT_TRUE(own.ready());
  ToolLog log;
  auto db = std::make_unique<testing_support::PgTestDatabase>(own.server());
  testing_support::createProductPostgreSQL(VX_PRODUCT_DB_FIXTURES, *db);
  testing::addNotifyingTriggers(*db);
  // Inserted before the manager exists, so the row is there when the index is first read and can
  // be looked up during and after the outage.
  db->run(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('kept', 800, "
      "'kept');");
  auto manager = NewStoreManager(pgOptions(*db));
  ASSERT_TRUE(manager);
  StoreManager& stores = **manager;
  ASSERT_TRUE(testing_support::waitUntil([&] { return stores.Directory->FollowsNotifications(); },
                                         kPatience));
  EXPECT_TRUE(countsReadTheDatabase(stores));
  EXPECT_FALSE(countsReadTheDatabase(stores));
  // On a server nobody else writes to, the stores' own writes keep the index current: it is
  // not read again for them, nor for their notifications.
  const auto rebuilds = stores.Directory->RebuildsForTest();
  // Each insert is followed at once by a look-up in other case: after "own1" is written, "OWN1"
  // must give 1 without waiting for a notification.
  for (int i = 0; i < 3; ++i) {
    scim::prop::Resource user = testing::userFromJson(
        R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"own)" +
        std::to_string(i) + R"(",")" + std::string(kUserExtensionURN) + R"(":{"posixUserId":)" +
        std::to_string(5000 + i) + R"(,"posixUserName":"own)" + std::to_string(i) + R"("}})");
    ASSERT_FALSE(stores.UserStore->Insert(kNoContext, user));
    EXPECT_EQ(*stores.UserStore->Count(kNoContext, "userName eq \"OWN" + std::to_string(i) + "\""),
              1);
  }
  // An unchanged number shows the index took in the three rows without reading the tables again.
  EXPECT_EQ(stores.Directory->RebuildsForTest(), rebuilds);

  // pg_ctl runs with -w and so waits for the shutdown; status 0 means the server is down when the
  // next line runs.
  const auto stopped = own.stop();
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  ASSERT_TRUE(testing_support::waitUntil([&] { return log.count({kLost}) == 1; }, kPatience))
      << log.all();
  // Without a listener, changes by others would go unseen, so the index must stop claiming to be
  // current.
  EXPECT_FALSE(stores.Directory->FollowsNotifications());
  // While the server is down a look-up that reads a row is tried until its deadline, then
  // answered as unavailable, without the server's address.
  const scim::db::Context soon(
      RequestContext{false, std::chrono::steady_clock::now() + std::chrono::seconds(1)});
  auto refused = stores.UserStore->Count(soon, "userName eq \"kept\"");
  ASSERT_FALSE(refused);
  // Tested by identity as well as by text, since callers tell an unavailable database from other
  // errors this way.
  EXPECT_TRUE(tools::errorIs(refused.error(), scim::spec::ErrUnavailable))
      << tools::errorText(refused.error());
  EXPECT_EQ(tools::errorText(refused.error()), "unavailable: the database is not available");
  // The port does appear in the log line, so the details stay with the operator while the caller
  // gets the general text.
  EXPECT_EQ(log.count({"ERROR The database is not available", own.server().port}), 1u) << log.all();

  // Started on the same port and data directory, so the manager's connection string still holds
  // and 'kept' is still stored.
  const auto started = own.start();
  ASSERT_EQ(started.status, 0) << started.output;
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return log.count({kBack}) == 1 && stores.Directory->FollowsNotifications(); },
      kPatience))
      << log.all();
  // The index is read again once, the caches fill again, and look-ups by name are answered
  // by the index.
  EXPECT_TRUE(countsReadTheDatabase(stores));
  EXPECT_FALSE(countsReadTheDatabase(stores));
  // Exactly one more read: the recovery needs one to catch up with changes made while nobody
  // listened, and further ones would be wasted.
  EXPECT_EQ(stores.Directory->RebuildsForTest(), rebuilds + 1);
  EXPECT_EQ(*stores.UserStore->Count(kNoContext, "userName eq \"KEPT\""), 1);
  // Still one line, however many attempts failed while the server was down.
  EXPECT_EQ(log.count({kLost}), 1u) << log.all();
  // The manager is released first, so that its listener and connections end before the database
  // they use; the server itself stops last, when own is destroyed.
  manager->reset();
  db.reset();
}

}  // namespace
}  // namespace idcrest
