// The service beside other writers of the same tables, as the product's server is one: what
// they store decides what the service may create, and what they change is found within
// seconds, on SQLite, on PostgreSQL with a schema that notifies nothing (the fixture), and on
// one whose triggers notify every change. Then the database going away under load, and
// SQLite's locks held by another process (another user's among them).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <testing/OneCore.hpp>
#include <testing/SpawnedProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest {
namespace {

using namespace std::chrono_literals;
using testing::authorization;
using testing::HttpAnswer;
using testing::jsonAt;
using testing::kRequestKey;
using testing::logLines;
using testing::ProductTables;
using testing::queryEncode;
using testing::RunningService;
using testing::unquoted;
using testing::userExtensionPointer;

// Another process's change must be found within this.
constexpr auto kWithin = 5s;

struct Schema {
  std::string engine;
  bool notifies;
  std::string name;
};
void PrintTo(const Schema& schema, std::ostream* out) {
  *out << schema.name;
}

RunningService::Setup setupFor(const Schema& schema) {
  RunningService::Setup setup;
  setup.env["HALVERY_MIN_USER_ID"] = "90600";
  setup.env["HALVERY_MIN_GROUP_ID"] = "90600";
  if (schema.notifies)
    setup.prepare = [](ProductTables& tables) { testing::addNotifyingTriggers(*tables.pg()); };
  return setup;
}

class OtherWriters : public ::testing::TestWithParam<Schema> {
 protected:
  void SetUp() override {
    IDCREST_REQUIRE_ENGINE(GetParam().engine);
    service_ = std::make_unique<RunningService>(VX_PRODUCT_DB_FIXTURES, GetParam().engine,
                                                setupFor(GetParam()));
    ASSERT_TRUE(service_->ready());
  }

  HttpAnswer listUsers(const std::string& filter) const {
    return service_->client().get("/scim/v2/Users?filter=" + queryEncode(filter), kRequestKey);
  }
  // How many users the filter finds (-1 when the listing failed).
  int found(const std::string& filter) const {
    const HttpAnswer answer = listUsers(filter);
    if (answer.status != 200)
      return -1;
    return std::stoi(jsonAt(answer.body, "/totalResults"));
  }
  // Whether the filter finds `count` users within kWithin.
  bool findsWithin(const std::string& filter, int count) const {
    return testing_support::waitUntil([&] { return found(filter) == count; }, kWithin, 50ms);
  }
  HttpAnswer createUser(const std::string& userName) const {
    return service_->client().send(
        "POST", "/scim/v2/Users", kRequestKey,
        testing::userDoc(R"("userName":)" + testing::jsonString(userName)));
  }
  std::int64_t uidOf(const HttpAnswer& answer) const {
    return std::stoll(jsonAt(answer.body, userExtensionPointer("posixUserId")));
  }
  // What the other writer runs: psql or sqlite3, another process.
  void otherWriter(const std::string& sql) const { service_->tables().exec(sql); }

  std::unique_ptr<RunningService> service_;
};

const Schema kSchemas[] = {{"sqlite", false, "sqlite"},
                           {"postgresql", false, "postgresql"},
                           {"postgresql", true, "postgresql_notifying"}};
INSTANTIATE_TEST_SUITE_P(Schemas, OtherWriters, ::testing::ValuesIn(kSchemas),
                         [](const auto& info) { return info.param.name; });

const std::string kUidPath = std::string(kUserExtensionURN) + ":posixUserId";

// Users another process inserts after the service read them all: a create of the same user
// name is refused, and a new user gets a uid no row holds. The same for groups.
TEST_P(OtherWriters, IdentitiesAreDecidedAgainstTheTables) {
  const HttpAnswer first = createUser("first");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::int64_t next = uidOf(first) + 1;
  ASSERT_EQ(found("userName eq \"first\""), 1);  // the service has read the identities
  otherWriter(
      "INSERT INTO licensed_users (user_name, user_id, posix_name, homedir) VALUES "
      "('ghost', " +
      std::to_string(next) + ", 'ghost', '/home/ghost'), ('ghost2', " + std::to_string(next + 1) +
      ", 'ghost2', '/home/ghost2');");
  otherWriter("INSERT INTO groups (gid, name, uuid, display_name) VALUES (" +
              std::to_string(next + 2) +
              ", 'spooks', '6b1f86b8-7f4e-4a8d-9d55-2d0a8b1c1d01', 'Spooks');");

  const HttpAnswer again = createUser("ghost");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(unquoted(jsonAt(again.body, "/scimType")), "uniqueness") << again.body;

  const HttpAnswer fresh = createUser("newbie");
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  const std::int64_t uid = uidOf(fresh);
  EXPECT_EQ(service_->tables().scalar(
                "SELECT count(*) FROM licensed_users WHERE user_id = " + std::to_string(uid) + ";"),
            "1");
  EXPECT_EQ(service_->tables().scalar(
                "SELECT count(*) FROM groups WHERE gid = " + std::to_string(uid) + ";"),
            "0");
  EXPECT_GT(uid, next + 2);

  const HttpAnswer group = service_->client().send(
      "POST", "/scim/v2/Groups", kRequestKey,
      testing::groupDoc(R"("displayName":"Spooks")", R"("posixGroupName":"others")"));
  EXPECT_EQ(group.status, 409) << group.body;
  const HttpAnswer freshGroup = service_->client().send(
      "POST", "/scim/v2/Groups", kRequestKey, testing::groupDoc(R"("displayName":"Crew")"));
  ASSERT_EQ(freshGroup.status, 201) << freshGroup.body;
  const std::string gid =
      jsonAt(freshGroup.body, "/" + std::string(kGroupExtensionURN) + "/posixGroupId");
  EXPECT_EQ(
      service_->tables().scalar("SELECT count(*) FROM licensed_users WHERE user_id = " + gid + ";"),
      "0");
  EXPECT_EQ(service_->tables().scalar("SELECT count(*) FROM groups WHERE gid = " + gid + ";"), "1");
}

// Another process's insert, rename, uid change and delete, each found by the look-ups of the
// identity it changed within kWithin (each look-up on its own: one may find a change before the
// result cache of another one is emptied), with no notification of the service's own.
TEST_P(OtherWriters, OthersChangesAreFoundWithinSeconds) {
  EXPECT_EQ(found("userName eq \"ghost\""), 0);
  EXPECT_EQ(found(kUidPath + " eq 90640"), 0);

  otherWriter(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('ghost', "
      "90640, 'ghost');");
  EXPECT_TRUE(findsWithin("userName eq \"ghost\"", 1));
  EXPECT_TRUE(findsWithin(kUidPath + " eq 90640", 1));

  otherWriter("UPDATE licensed_users SET user_name = 'phantom' WHERE user_name = 'ghost';");
  EXPECT_TRUE(findsWithin("userName eq \"phantom\"", 1));
  EXPECT_TRUE(findsWithin("userName eq \"ghost\"", 0));

  otherWriter("UPDATE licensed_users SET user_id = 90650 WHERE user_name = 'phantom';");
  EXPECT_TRUE(findsWithin(kUidPath + " eq 90650", 1));
  EXPECT_TRUE(findsWithin(kUidPath + " eq 90640", 0));

  otherWriter("DELETE FROM licensed_users WHERE user_name = 'phantom';");
  EXPECT_TRUE(findsWithin("userName eq \"phantom\"", 0));
  EXPECT_TRUE(findsWithin(kUidPath + " eq 90650", 0));
}

// Changes no trigger tells of: an insert with the session's triggers off (as replication's
// apply and restores run), one after the table's triggers were switched off, a TRUNCATE of the
// memberships, and a swap of two columns by renaming them (no row version moves). Each is
// found (within the backstop's time on a schema that notifies), and a create never stores a
// user name that the tables already hold.
TEST_P(OtherWriters, ChangesNoTriggerTellsOfAreFound) {
  const bool pg = GetParam().engine == "postgresql";
  // The backstop's period, its pace and a margin.
  const auto within = 40s;
  auto findsSoon = [&](const std::string& filter, int count) {
    return testing_support::waitUntil([&] { return found(filter) == count; }, within, 100ms);
  };
  otherWriter(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('alpha', 90660, "
      "'beta');"
      "INSERT INTO groups (gid, name, uuid, display_name) VALUES (90661, 'crew', "
      "'6b1f86b8-7f4e-4a8d-9d55-2d0a8b1c1d03', 'Crew');"
      "INSERT INTO groups_licensed_users (user_id, group_id) SELECT u.id, g.id FROM "
      "licensed_users u, groups g WHERE u.user_name = 'alpha' AND g.name = 'crew';");
  ASSERT_TRUE(findsSoon("userName eq \"alpha\"", 1));
  const std::string crew = "/scim/v2/Groups?filter=" + queryEncode("displayName eq \"Crew\"");
  ASSERT_FALSE(
      jsonAt(service_->client().get(crew, kRequestKey).body, "/Resources/0/members/0/value")
          .empty());

  if (pg) {
    otherWriter(
        "SET session_replication_role = replica; INSERT INTO licensed_users (user_name, user_id, "
        "posix_name) VALUES ('replica', 90662, 'replica');");
    EXPECT_TRUE(findsSoon("userName eq \"replica\"", 1));
    EXPECT_EQ(createUser("replica").status, 409);

    otherWriter(
        "ALTER TABLE licensed_users DISABLE TRIGGER USER; INSERT INTO licensed_users (user_name, "
        "user_id, posix_name) VALUES ('quiet', 90663, 'quiet'); ALTER TABLE licensed_users "
        "ENABLE TRIGGER USER;");
    EXPECT_TRUE(findsSoon("userName eq \"quiet\"", 1));
    EXPECT_EQ(createUser("quiet").status, 409);
  }

  otherWriter(pg ? "TRUNCATE groups_licensed_users;" : "DELETE FROM groups_licensed_users;");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        const HttpAnswer answer = service_->client().get(crew, kRequestKey);
        return answer.status == 200 && jsonAt(answer.body, "/totalResults") == "1" &&
               jsonAt(answer.body, "/Resources/0/members").empty();
      },
      within, 100ms));

  // user_name and posix_name trade places: the user named alpha is now beta.
  otherWriter(
      "ALTER TABLE licensed_users RENAME COLUMN user_name TO swapping; ALTER TABLE "
      "licensed_users RENAME COLUMN posix_name TO user_name; ALTER TABLE licensed_users RENAME "
      "COLUMN swapping TO posix_name;");
  EXPECT_TRUE(findsSoon("userName eq \"beta\"", 1));
  EXPECT_EQ(found("userName eq \"alpha\""), 0);
  const HttpAnswer duplicate = createUser("beta");
  EXPECT_EQ(duplicate.status, 409) << duplicate.body;
  EXPECT_EQ(service_->tables().scalar("SELECT count(*) FROM licensed_users WHERE user_name = "
                                      "'beta';"),
            "1");
}

// Whether `text` holds `number` as a number of its own, not as digits of a longer one (a
// user's id may hold the port's digits).
bool holdsNumber(const std::string& text, const std::string& number) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = text.find(number); at != std::string::npos;
       at = text.find(number, at + 1)) {
    const std::size_t end = at + number.size();
    if ((at == 0 || !digit(text[at - 1])) && (end == text.size() || !digit(text[end])))
      return true;
  }
  return false;
}

// PostgreSQL restarted under load: the answers are what the data says or 503, never 500, and
// no answer carries the database's address or its own words; afterwards the service listens
// again and answers as before.
TEST(DatabaseRestart, UnderLoadNoServerErrorsAndNoDatabaseText) {
  VX_REQUIRE_PG(shared);  // the same script and cluster tools as the shared server
  (void)shared;
  testing::OwnPgServer own;
  ASSERT_TRUE(own.ready());
  RunningService::Setup setup = setupFor({"postgresql", true, ""});
  setup.server = own.server();
  RunningService service(VX_PRODUCT_DB_FIXTURES, "postgresql", setup);
  ASSERT_TRUE(service.ready());
  // More users than the load asks for, so that no answer comes from the result cache; half
  // the requests are GETs by id, which always read the row.
  constexpr int kUsers = 5000;
  service.tables().exec(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) SELECT "
      "'user' || i, 70000 + i, 'user' || i FROM generate_series(1, " +
      std::to_string(kUsers) + ") AS i;");
  const testing::Client client = service.client();
  ASSERT_TRUE(service.process().waitForLog("look-ups follow its notifications"));

  std::atomic<bool> done{false};
  std::mutex mutex;
  std::map<int, int> statuses;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = t; !done; i += 6) {
        const int n = 1 + (i * 7919) % kUsers;
        const HttpAnswer answer =
            i % 2 == 0
                ? client.get("/scim/v2/Users?filter=" +
                                 queryEncode("userName eq \"user" + std::to_string(n) + "\""),
                             kRequestKey)
                : client.get("/scim/v2/Users/" + std::to_string(n), kRequestKey);
        std::lock_guard<std::mutex> lock(mutex);
        ++statuses[answer.status];
        const bool leaks = holdsNumber(answer.body, own.server().port) ||
                           answer.body.find("127.0.0.1") != std::string::npos ||
                           answer.body.find("FATAL") != std::string::npos ||
                           answer.body.find("connection") != std::string::npos;
        const bool foundOne =
            i % 2 != 0 || answer.body.find("\"totalResults\":1") != std::string::npos;
        if ((answer.status != 200 && answer.status != 503) || leaks ||
            (answer.status == 200 && !foundOne))
          wrong.push_back(std::to_string(answer.status) + " " + answer.body + answer.failure);
      }
    });
  }
  std::this_thread::sleep_for(1s);
  const auto restarted = own.restart();
  EXPECT_EQ(restarted.status, 0) << restarted.output;
  EXPECT_TRUE(service.process().waitForLog("Listening for database updates again"))
      << service.process().log();
  std::this_thread::sleep_for(1s);
  done = true;
  for (std::thread& thread : clients)
    thread.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: "
                             << (wrong.empty() ? std::string() : wrong.front());
  EXPECT_GT(statuses[200], 0);
  const std::string log = service.process().log();
  EXPECT_EQ(testing::logLines(log, {"ERROR Error listening for database updates"}).size(), 1u)
      << log;
  // Afterwards a change of another process is found through the notifications again.
  service.tables().exec(
      "UPDATE licensed_users SET user_name = 'renamed' WHERE user_name = "
      "'user1';");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return jsonAt(client
                          .get("/scim/v2/Users?filter=" + queryEncode("userName eq \"renamed\""),
                               kRequestKey)
                          .body,
                      "/totalResults") == "1";
      },
      kWithin, 50ms));
}

// Another process holds SQLite's write lock (an exclusive transaction, which keeps readers
// out) for 3 s, and for longer than a statement waits for a lock (5 s): a read that comes
// meanwhile is answered once the lock is gone.
TEST(SQLiteLock, ReadsWaitForAnotherProcessesWriteLock) {
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  service.tables().exec(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('held', 70001, "
      "'held');");
  const testing::Client client = service.client();
  const std::string target = "/scim/v2/Users?filter=" + queryEncode("userName eq \"held\"");
  ASSERT_EQ(client.get(target, kRequestKey).status, 200);
  for (const auto held : {3s, 7s}) {
    SCOPED_TRACE(std::to_string(held.count()) + " s");
    // The lock is the test process's, a process apart from the service.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(service.tables().file().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN EXCLUSIVE; UPDATE licensed_users SET display_name = "
                           "'Held' WHERE user_name = 'held';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    HttpAnswer answer;
    std::thread reader([&] { answer = client.get(target, kRequestKey); });
    std::this_thread::sleep_for(held);
    EXPECT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    reader.join();
    EXPECT_EQ(answer.status, 200) << answer.body << answer.failure;
    EXPECT_EQ(unquoted(jsonAt(answer.body, "/Resources/0/displayName")), "Held") << answer.body;
  }
}

// Another process's write transaction stays open (the product's server writing at length):
// creates wait for its lock, reads do not need it. On a service with a single turn at work
// the creates' waits lend that turn, so reads are answered while the creates still wait.
TEST(SQLiteLock, CreatesWaitingForAnotherProcessesWriteLeaveReadsTheirTurn) {
  std::unique_ptr<RunningService> service;
  {
    testing_support::OnOneCore oneCore;
    service = std::make_unique<RunningService>(VX_PRODUCT_DB_FIXTURES, "sqlite");
  }
  ASSERT_TRUE(service->ready());
  const testing::Client client = service->client();
  const std::string target = "/scim/v2/Users?filter=" + queryEncode("userName eq \"reader\"");
  ASSERT_EQ(
      client.send("POST", "/scim/v2/Users", kRequestKey, testing::userDoc(R"("userName":"reader")"))
          .status,
      201);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(service->tables().file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "BEGIN IMMEDIATE; UPDATE licensed_users SET display_name = 'Later' "
                         "WHERE user_name = 'reader';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<int> createsDone{0};
  std::vector<std::thread> creates;
  for (int i = 0; i < 2; ++i) {
    creates.emplace_back([&, i] {
      // Only their waiting matters here, not how they end.
      client.send("POST", "/scim/v2/Users", kRequestKey,
                  testing::userDoc(R"("userName":"waiting)" + std::to_string(i) + "\""));
      ++createsDone;
    });
  }
  // Time for both creates to reach the lock; a read before them would prove nothing, but
  // would not fail either.
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i) {
    const HttpAnswer read = client.get(target, kRequestKey);
    EXPECT_EQ(read.status, 200) << read.body << read.failure;
    EXPECT_EQ(jsonAt(read.body, "/totalResults"), "1") << read.body;
  }
  EXPECT_EQ(createsDone.load(), 0);
  EXPECT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (std::thread& create : creates)
    create.join();
}

// Whether the process holds a read lock on some file (SQLite's shared lock is one).
bool holdsReadLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string held = " READ " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(held) != std::string::npos)
      return true;
  }
  return false;
}

// Another user who may read the database file (an administrator left it readable) opens a
// read transaction and never ends it: with the rollback journal no write can commit while
// it lasts. A create is tried again until the request's deadline (so the test takes about
// ten seconds), then refused with 503 and a short text, nothing of it stored, while reads go
// on; once the reader is gone the same create is made.
TEST(SQLiteLock, AnotherUsersEndlessReadRefusesCreatesWith503AndStoresNothing) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  const std::filesystem::path file = service.tables().file();
  namespace fs = std::filesystem;
  const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(file.parent_path(), readable);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  const testing::Client client = service.client();
  const std::string named = "/scim/v2/Users?filter=" + queryEncode("userName eq \"endless\"");
  auto create = [&] {
    return client.send("POST", "/scim/v2/Users", kRequestKey,
                       testing::userDoc(R"("userName":"endless")"));
  };
  {
    core::testing::SpawnedProcess::Options options;
    options.ownProcessGroup = true;
    core::testing::SpawnedProcess reader(
        "/usr/bin/setpriv",
        {"--reuid", "vx-alice", "--regid", "vx-alice", "--clear-groups", "/usr/bin/sqlite3",
         file.string(), "-cmd", "BEGIN;", "-cmd", "SELECT count(*) FROM licensed_users;", "-cmd",
         ".system sleep 600"},
        options);
    ASSERT_TRUE(core::testing::waitUntil([&] { return holdsReadLock(reader.pid()); }));
    const HttpAnswer refused = create();
    EXPECT_EQ(refused.status, 503) << refused.body << refused.failure;
    EXPECT_EQ(jsonAt(refused.body, "/detail"), "\"unavailable: the database is not available\"")
        << refused.body;
    EXPECT_EQ(refused.body.find(file.string()), std::string::npos) << refused.body;
    const HttpAnswer read = client.get(named, kRequestKey);
    EXPECT_EQ(read.status, 200) << read.body << read.failure;
    EXPECT_EQ(jsonAt(read.body, "/totalResults"), "0") << read.body;
  }
  const HttpAnswer after = client.get(named, kRequestKey);
  EXPECT_EQ(jsonAt(after.body, "/totalResults"), "0") << after.body;
  const HttpAnswer made = create();
  EXPECT_EQ(made.status, 201) << made.body << made.failure;
}

// Another process keeps a read transaction open on the rollback-journal file (it may read it)
// while creates keep trying to commit: a commit may not wait for that reader while it keeps
// new readers out, so look-ups that read a stored user's row are answered throughout, with the
// right user, and the creates are refused by their deadline.
TEST(SQLiteLock, AnotherProcessesReadLeavesLookUpsOfStoredUsersAnswered) {
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  service.tables().exec(
      "INSERT INTO licensed_users (user_name, display_name, user_id, posix_name) VALUES ('kept', "
      "'Kept', 70011, 'kept');");
  const testing::Client client = service.client();
  const std::string kept = "/scim/v2/Users?filter=" + queryEncode("userName eq \"kept\"");
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return jsonAt(client.get(kept, kRequestKey).body, "/totalResults") == "1"; }, 30s,
      50ms));
  const std::string byIdTarget =
      "/scim/v2/Users/" +
      service.tables().scalar("SELECT id FROM licensed_users WHERE user_name = 'kept';");
  core::testing::SpawnedProcess::Options options;
  options.ownProcessGroup = true;
  core::testing::SpawnedProcess reader(
      "/usr/bin/sqlite3",
      {service.tables().file(), "-cmd", "BEGIN;", "-cmd", "SELECT count(*) FROM licensed_users;",
       "-cmd", ".system sleep 600"},
      options);
  ASSERT_TRUE(core::testing::waitUntil([&] { return holdsReadLock(reader.pid()); }));
  std::atomic<bool> done{false};
  std::vector<int> createStatuses;
  std::thread creating([&] {
    for (int i = 0; !done; ++i) {
      const HttpAnswer made =
          client.send("POST", "/scim/v2/Users", kRequestKey,
                      testing::userDoc(R"("userName":"stuck)" + std::to_string(i) + "\""));
      createStatuses.push_back(made.status);
    }
  });
  std::this_thread::sleep_for(500ms);
  const testing::Client quick = client.within(5);
  for (int i = 0; i < 30; ++i) {
    const HttpAnswer read = quick.get(kept, kRequestKey);
    EXPECT_EQ(read.status, 200) << read.body << read.failure;
    EXPECT_EQ(unquoted(jsonAt(read.body, "/Resources/0/displayName")), "Kept") << read.body;
    const HttpAnswer byId = quick.get(byIdTarget, kRequestKey);
    EXPECT_EQ(byId.status, 200) << byId.body << byId.failure;
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  creating.join();
  ASSERT_FALSE(createStatuses.empty());
  for (const int status : createStatuses)
    EXPECT_EQ(status, 503);
  reader.stop();
  ASSERT_TRUE(core::testing::waitUntil([&] { return !holdsReadLock(reader.pid()); }));
  EXPECT_EQ(service.tables().scalar("SELECT count(*) FROM licensed_users WHERE user_name LIKE "
                                    "'stuck%';"),
            "0");
}

// The database file replaced under the running service (copied, a user added to the copy, the
// copy moved over the path). On a rollback journal the service notices, says so once naming
// the file, and answers from the new file, the user added there included; a create goes into
// the new file. A file at the path that is no database is answered 503, never 500, with one
// entry naming it. On a write-ahead log, whose log and index go by the path's name and would
// mix the two files, nothing is opened or stored any more: every request is answered 503, and
// one entry names the file.
TEST(SQLiteFile, AFileReplacedAtThePathIsOpenedAgainOrRefused) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    RunningService::Setup setup;
    if (wal)
      setup.prepare = [](ProductTables& tables) {
        EXPECT_EQ(tables.scalar("PRAGMA journal_mode = WAL;"), "wal");
      };
    RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite", setup);
    ASSERT_TRUE(service.ready());
    const testing::Client client = service.client();
    const std::string file = service.tables().file();
    auto named = [](const std::string& name) {
      return "/scim/v2/Users?filter=" + queryEncode("userName eq \"" + name + "\"");
    };
    auto create = [&](const std::string& name) {
      return client.within(30).send("POST", "/scim/v2/Users", kRequestKey,
                                    testing::userDoc(R"("userName":")" + name + "\""));
    };
    ASSERT_EQ(create("before").status, 201);
    const std::string copy = file + ".copy";
    auto sqlite = [](const std::string& path, const std::string& script) {
      const auto ran =
          core::testing::runShell("sqlite3 -bail '" + path + "' \"" + script + "\" 2>&1");
      EXPECT_EQ(ran.status, 0) << ran.output;
      return ran.output;
    };
    sqlite(file, ".backup '" + copy + "'");
    sqlite(copy,
           "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('moved', 70021, "
           "'moved');");
    ASSERT_EQ(std::rename(copy.c_str(), file.c_str()), 0);
    if (wal) {
      EXPECT_TRUE(testing_support::waitUntil(
          [&] { return client.get(named("before"), kRequestKey).status == 503; }, 30s, 100ms));
      EXPECT_EQ(create("nowhere").status, 503);
      EXPECT_EQ(client.get("/scim/v2/Groups", kRequestKey).status, 503);
      const std::string log = service.process().log();
      EXPECT_EQ(logLines(log, {"ERROR The database file was replaced", file}).size(), 1u) << log;
      continue;
    }
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          return jsonAt(client.get(named("moved"), kRequestKey).body, "/totalResults") == "1";
        },
        30s, 100ms))
        << service.process().log();
    EXPECT_EQ(create("after").status, 201);
    EXPECT_EQ(sqlite(file,
                     "SELECT group_concat(user_name, ' ') FROM (SELECT user_name FROM "
                     "licensed_users ORDER BY user_name);"),
              "after before moved\n");
    std::string log = service.process().log();
    EXPECT_EQ(logLines(log, {"ERROR The database file was replaced", file}).size(), 1u) << log;

    // Something else at the path.
    const std::string odd = file + ".odd";
    std::ofstream(odd) << std::string(4096, 'x');
    ASSERT_EQ(std::rename(odd.c_str(), file.c_str()), 0);
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return client.get(named("before"), kRequestKey).status == 503; }, 30s, 100ms));
    for (int i = 0; i < 5; ++i) {
      const HttpAnswer refused = client.within(30).get(named("before"), kRequestKey);
      EXPECT_EQ(refused.status, 503) << refused.body;
      EXPECT_EQ(create("nowhere").status, 503);
    }
    log = service.process().log();
    EXPECT_EQ(logLines(log, {"ERROR The database file was replaced", file}).size(), 2u) << log;
  }
}

}  // namespace
}  // namespace idcrest
