// The built service beside a PostgreSQL database that keeps it waiting: another session's
// transaction or table lock, a server that stops answering, other databases of the server
// committing all the time. Every wait ends by the request's deadline (ten seconds from its
// arrival), a write that runs out of it stores nothing, and what does not need what waits
// (look-ups the index answers, the other table, the constant documents) is answered
// meanwhile.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>
#include <tools_common/Database.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::jsonAt;
using testing::kRequestKey;
using testing::ProductTables;
using testing::queryEncode;
using testing::RunningService;

RunningService::Setup setupFor(bool notifies) {
  RunningService::Setup setup;
  setup.env["HALVERY_MIN_USER_ID"] = "90600";
  setup.env["HALVERY_MIN_GROUP_ID"] = "90600";
  if (notifies)
    setup.prepare = [](ProductTables& tables) { testing::addNotifyingTriggers(*tables.pg()); };
  return setup;
}

std::string usersNamed(const std::string& name) {
  return "/scim/v2/Users?filter=" + queryEncode("userName eq \"" + name + "\"");
}

// Creates of the users `prefix`0, 1, ... at once, each on a thread of its own; their answers.
class Creates {
 public:
  Creates(const testing::Client& client, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, client, prefix, i] {
        const HttpAnswer answer =
            client.send("POST", "/scim/v2/Users", kRequestKey,
                        testing::userDoc(R"("userName":")" + prefix + std::to_string(i) + "\""));
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(answer);
      });
  }
  ~Creates() { join(); }
  std::vector<HttpAnswer> join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  std::size_t answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<HttpAnswer> answers_;
};

class Waits : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    IDCREST_REQUIRE_ENGINE("postgresql");
    service_ = std::make_unique<RunningService>(VX_PRODUCT_DB_FIXTURES, "postgresql",
                                                setupFor(GetParam()));
    ASSERT_TRUE(service_->ready());
  }

  ProductTables& tables() { return service_->tables(); }
  testing::Client client() const { return service_->client(); }

  std::unique_ptr<RunningService> service_;
};

INSTANTIATE_TEST_SUITE_P(Schemas, Waits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "notifying" : "plain"; });

// Another session holds what every create needs (a user row in an open UPDATE, the groups
// table locked against writes, the users' table locked against everything): ten creates at
// once are answered 503 by their deadline and none of them is stored. Meanwhile look-ups of
// users and groups are answered unless they need the locked table (then 503 by their
// deadline), and the constant documents always. A lock of the memberships alone keeps no
// create waiting. Once the other session is done, creates go through.
TEST_P(Waits, AnotherSessionsLocksCostCreatesTheirDeadlineAndNothingElse) {
  tables().exec(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('alice', 90701, "
      "'alice'), ('held', 90702, 'held');"
      "INSERT INTO groups (gid, name, uuid, display_name) VALUES (90703, 'staff', "
      "'6b1f86b8-7f4e-4a8d-9d55-2d0a8b1c1d02', 'Staff');");
  const testing::Client quick = client().within(5);
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return jsonAt(quick.get(usersNamed("alice"), kRequestKey).body, "/totalResults") == "1";
      },
      30s, 100ms));
  const std::string staff = "/scim/v2/Groups?filter=" + queryEncode("displayName eq \"Staff\"");

  struct Row {
    std::string name;
    std::string held;
    // Whether users and groups can be read while it is held; whether creates wait for it.
    bool readable;
    bool createsWait;
  };
  const Row rows[] = {
      {"an open update of a user",
       "UPDATE licensed_users SET display_name = 'Held' WHERE "
       "user_name = 'held'",
       true, true},
      {"groups locked against writes", "LOCK TABLE groups IN EXCLUSIVE MODE", true, true},
      {"users locked against all", "LOCK TABLE licensed_users IN ACCESS EXCLUSIVE MODE", false,
       true},
      {"memberships locked against all",
       "LOCK TABLE groups_licensed_users IN ACCESS EXCLUSIVE "
       "MODE",
       false, false},
  };
  auto other = tools::db::Database::OpenPostgreSQL(tables().pg()->connectionString(),
                                                   tables().pg()->server().password);
  ASSERT_TRUE(other);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string prefix = "waiting" + std::to_string(&row - rows) + "x";
    auto held = (*other)->Begin();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->Query(row.held));
    Creates creates(client().within(60), prefix, 10);
    std::this_thread::sleep_for(500ms);
    int lookUps = 0;
    while (creates.answered() < 10) {
      const HttpAnswer document = quick.get("/scim/v2/ServiceProviderConfig", kRequestKey);
      EXPECT_EQ(document.status, 200) << document.failure;
      if (row.readable) {
        const HttpAnswer user = quick.get(usersNamed("alice"), kRequestKey);
        EXPECT_EQ(user.status, 200) << user.body << user.failure;
        EXPECT_EQ(jsonAt(user.body, "/totalResults"), "1") << user.body;
        const HttpAnswer group = quick.get(staff, kRequestKey);
        EXPECT_EQ(group.status, 200) << group.body << group.failure;
        EXPECT_EQ(jsonAt(group.body, "/totalResults"), "1") << group.body;
      } else {
        // Not answered but by the deadline: never hung.
        const HttpAnswer user = client().within(30).get(usersNamed("alice"), kRequestKey);
        EXPECT_TRUE(user.status == 200 || user.status == 503) << user.status << user.failure;
      }
      ++lookUps;
      std::this_thread::sleep_for(200ms);
    }
    for (const HttpAnswer& answer : creates.join()) {
      if (row.createsWait) {
        EXPECT_EQ(answer.status, 503) << answer.body << answer.failure;
        EXPECT_NE(answer.body.find("unavailable"), std::string::npos) << answer.body;
      } else {
        EXPECT_EQ(answer.status, 201) << answer.body << answer.failure;
      }
    }
    if (row.readable) {
      EXPECT_GT(lookUps, 5);
    }
    ASSERT_FALSE((*held)->Rollback());
    EXPECT_EQ(tables().exec("SELECT count(*) FROM licensed_users WHERE user_name LIKE '" + prefix +
                            "%';"),
              row.createsWait ? "0\n" : "10\n");
  }
  const HttpAnswer made = client().send("POST", "/scim/v2/Users", kRequestKey,
                                        testing::userDoc(R"("userName":"after")"));
  EXPECT_EQ(made.status, 201) << made.body;
}

// Another database of the same server commits ten times a second: the service's creates are
// not slowed by reading the identities again, nor are look-ups told a wrong answer.
TEST_P(Waits, CommitsInAnotherDatabaseCostNoReadings) {
  testing_support::PgTestDatabase elsewhere(tables().pg()->server());
  elsewhere.run("CREATE TABLE t (v integer);");
  auto db = tools::db::Database::OpenPostgreSQL(elsewhere.connectionString(),
                                                tables().pg()->server().password);
  ASSERT_TRUE(db);
  std::atomic<bool> done{false};
  std::thread committing([&] {
    while (!done) {
      (void)(*db)->Query("INSERT INTO t VALUES (1)");
      std::this_thread::sleep_for(100ms);
    }
  });
  const testing::Client client = service_->client();
  ASSERT_EQ(
      client.send("POST", "/scim/v2/Users", kRequestKey, testing::userDoc(R"("userName":"first")"))
          .status,
      201);
  std::this_thread::sleep_for(1s);
  const auto readings = [&] {
    return testing::logLines(service_->process().log(),
                             {"DEBUG Read the identities of users and groups"})
        .size();
  };
  const std::size_t before = readings();
  for (int i = 0; i < 20; ++i) {
    const std::string name = "busy" + std::to_string(i);
    const HttpAnswer made = client.send("POST", "/scim/v2/Users", kRequestKey,
                                        testing::userDoc(R"("userName":")" + name + "\""));
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(jsonAt(client.get(usersNamed(name), kRequestKey).body, "/totalResults"), "1");
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  committing.join();
  EXPECT_LE(readings(), before + 1) << service_->process().log();
  // What was created is there once, as the tables hold it.
  EXPECT_EQ(tables().exec("SELECT count(*) FROM licensed_users WHERE user_name LIKE 'busy%';"),
            "20\n");
}

// The database stops answering (its processes stopped) under sixteen clients that read users:
// every request is answered, the constant documents at once, the reads with 503 by their
// deadline, however many wait; once it answers again, so do the reads.
TEST(WaitsOnAStoppedDatabase, SixteenClientsAreAnsweredByTheirDeadline) {
  VX_REQUIRE_PG(shared);  // the same script and cluster tools as the shared server
  (void)shared;
  testing::OwnPgServer own;
  ASSERT_TRUE(own.ready());
  RunningService::Setup setup = setupFor(false);
  setup.server = own.server();
  RunningService service(VX_PRODUCT_DB_FIXTURES, "postgresql", setup);
  ASSERT_TRUE(service.ready());
  constexpr int kUsers = 200;
  service.tables().exec(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) SELECT 'user' || i, 70000 + "
      "i, 'user' || i FROM generate_series(1, " +
      std::to_string(kUsers) + ") AS i;");
  const testing::Client client = service.client();
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return jsonAt(client.get(usersNamed("user7"), kRequestKey).body, "/totalResults") == "1";
      },
      30s, 100ms));

  std::atomic<bool> done{false};
  std::mutex mutex;
  std::map<int, int> readStatuses;
  std::map<int, int> documentStatuses;
  std::vector<std::thread> readers;
  // Longer than a request's deadline and a queue's worth; a request left waiting past its
  // deadline would pass it.
  const testing::Client patient = client.within(25);
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&, t] {
      for (int i = t; !done; i += 16) {
        const int n = 1 + (i * 37) % kUsers;
        const HttpAnswer answer =
            i % 2 == 0 ? patient.get(usersNamed("user" + std::to_string(n)), kRequestKey)
                       : patient.get("/scim/v2/Users/" + std::to_string(n), kRequestKey);
        std::lock_guard<std::mutex> lock(mutex);
        ++readStatuses[answer.status];
      }
    });
  }
  std::atomic<bool> paused{false};
  int whilePaused = 0;
  std::thread documents([&] {
    const testing::Client quick = client.within(5);
    while (!done) {
      const bool during = paused;
      const HttpAnswer answer = quick.get("/scim/v2/ServiceProviderConfig", kRequestKey);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++documentStatuses[answer.status];
        if (during && paused && answer.status == 200)
          ++whilePaused;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  own.pause(true);
  paused = true;
  std::this_thread::sleep_for(15s);
  paused = false;
  own.pause(false);
  std::this_thread::sleep_for(2s);
  done = true;
  for (std::thread& reader : readers)
    reader.join();
  documents.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(documentStatuses.size(), 1u) << ::testing::PrintToString(documentStatuses);
  EXPECT_GT(whilePaused, 10);
  for (const auto& [status, count] : readStatuses)
    EXPECT_TRUE(status == 200 || status == 503) << status << " x " << count;
  EXPECT_GT(readStatuses[503], 0);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return jsonAt(client.get(usersNamed("user9"), kRequestKey).body, "/totalResults") == "1";
      },
      30s, 100ms));
}

}  // namespace
}  // namespace idcrest
