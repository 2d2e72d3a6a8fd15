#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DatabaseTestSupport.hpp"

#include <testing/ChildProcess.hpp>
#include <testing/PostgresTestServer.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/HalveryHandler.hpp>

namespace tools::log {
namespace {

// Lines longer than the pipe's atomic-write size still arrive whole: each is one write.
TEST(HalveryHandlerConcurrency, ThreadsWritingToOnePipeNeverInterleaveLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string collected;
  std::thread reader([&] { collected = testing_support::readUntilEnd(fds[0]); });
  constexpr int kThreads = 16;
  constexpr int kLines = 200;
  {
    Logger logger(halveryHandler(descriptorSink(fds[1]), LevelDebug, "idcrest"));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&logger, t] {
        const std::string payload(1000 + 300 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          logger.With({Int("thread", t)}).Info("line", {Int("i", i), String("p", payload)});
      });
    for (std::thread& w : writers)
      w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::istringstream lines(collected);
  std::string line;
  int count = 0;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    ++count;
    const auto at = line.find("[thread: ");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    const int t = std::stoi(line.substr(at + 9));
    const std::string payload(1000 + 300 * t, static_cast<char>('a' + t));
    ASSERT_NE(line.find(", p: " + payload + "]"), std::string::npos) << "thread " << t;
    ASSERT_EQ(line.size(), line.find(payload) + payload.size() + 1);
    seen.insert(line.substr(at));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tools::log

namespace tools::db {
namespace {

TEST(DatabaseConcurrency, WriteTransactionsQueueInsteadOfFailing) {
  testing_support::TempDir dir;
  auto db = mustOpen(Database::OpenSQLite(dir.file("db.sqlite")));
  mustRun(*db, "CREATE TABLE counter (n INTEGER)");
  mustRun(*db, "INSERT INTO counter VALUES (0)");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto tx = db->Begin();
        if (!tx) {
          ++failures;
          continue;
        }
        auto n = (*tx)->Query("SELECT n FROM counter");
        if (!n || !(*tx)->Query("UPDATE counter SET n = $1", {std::stoll(*n->values[0][0]) + 1}) ||
            (*tx)->Commit())
          ++failures;
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(one(*db, "SELECT n FROM counter"), "120");
}

// A writer that waits behind one holding the lock past the busy timeout gives up, as SQLite
// would, and the writers that come after it are not held up by its place in the line.
TEST(DatabaseConcurrency, AWriterGivesUpOnlyWhenTheLineStopsMoving) {
  testing_support::TempDir dir;
  auto db = mustOpen(Database::OpenSQLite(dir.file("db.sqlite")));
  mustRun(*db, "CREATE TABLE t (n INTEGER)");
  auto holder = db->Begin();
  ASSERT_TRUE(holder) << errorText(holder.error());
  ASSERT_TRUE((*holder)->Query("INSERT INTO t VALUES (1)"));

  // The same thread's second write transaction: no deadlock, a busy error.
  auto second = db->Begin();
  ASSERT_FALSE(second);
  EXPECT_NE(errorText(second.error()).find("database is locked"), std::string::npos)
      << errorText(second.error());

  std::atomic<bool> committed{false};
  std::thread later([&] {
    auto tx = db->Begin();
    ASSERT_TRUE(tx) << errorText(tx.error());
    EXPECT_TRUE(committed.load());
    ASSERT_TRUE((*tx)->Query("INSERT INTO t VALUES (2)"));
    EXPECT_FALSE((*tx)->Commit());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  committed = true;
  EXPECT_FALSE((*holder)->Commit());
  later.join();
  EXPECT_EQ(one(*db, "SELECT group_concat(n) FROM (SELECT n FROM t ORDER BY n)"), "1,2");
}

TEST(DatabaseConcurrency, PoolNeverOpensMoreThanItsLimit) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpen(Database::OpenPostgreSQL(testDb.connectionString(), server.password));
  db->SetLimits(2, 2);
  auto monitor =
      mustOpen(Database::OpenPostgreSQL(server.connectionString("postgres"), server.password));
  std::atomic<int> running{0};
  std::atomic<bool> done{false};
  int most = 0;
  // Client backends only: the server's own autovacuum workers also visit a new database.
  std::thread sampler([&] {
    while (!done) {
      const std::string count = one(*monitor,
                                    "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                                    "AND backend_type = 'client backend'",
                                    {testDb.name()});
      most = std::max(most, std::stoi(count));
    }
  });
  std::vector<std::thread> sleepers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i)
    sleepers.emplace_back([&] {
      if (!db->Query("SELECT pg_sleep(0.3)"))
        ++failures;
      ++running;
    });
  for (std::thread& t : sleepers)
    t.join();
  done = true;
  sampler.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
  EXPECT_LE(db->Stats().open, 2);
}

// Threads reading through a pool smaller than their number: statements that wait are run
// by the thread that holds a connection, several at once. Each caller must get its own
// answer, a failing statement must fail alone, and transactions still get a connection.
void eachGetsItsOwnAnswer(Database& db, const std::string& failing) {
  constexpr int kThreads = 12;
  constexpr int kStatements = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStatements; ++i) {
        const std::int64_t n = t * 1000 + i;
        if (i % 7 == 3) {
          // Fails on its own, whatever runs beside it.
          auto failed = db.Query(failing, {n});
          if (failed)
            ++wrong;
          continue;
        }
        if (i % 11 == 5) {
          auto tx = db.Begin();
          if (!tx || !(*tx)->Query("INSERT INTO written VALUES ($1)", {n}) || (*tx)->Commit())
            ++wrong;
          continue;
        }
        if (i % 2 == 0) {
          if (one(db, "SELECT CAST($1 AS bigint) * 2", {n}) != std::to_string(n * 2))
            ++wrong;
          continue;
        }
        // What another user would send: text that reads as SQL, distinct per caller, must
        // come back as the caller's own value.
        const std::string text = "'); DROP TABLE written; -- " + std::to_string(n) + " $1";
        if (one(db, "SELECT CAST($1 AS text) || ''", {text}) != text)
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  int written = 0;
  for (int i = 0; i < kStatements; ++i)
    written += i % 11 == 5 && i % 7 != 3 ? 1 : 0;
  EXPECT_EQ(one(db, "SELECT count(*) FROM written"), std::to_string(kThreads * written));
  EXPECT_EQ(db.Stats().inUse, 0);
}

TEST(DatabaseConcurrency, StatementsWaitingForAConnectionGetTheirOwnAnswers) {
  {
    SCOPED_TRACE("SQLite, one connection");
    testing_support::TempDir dir;
    auto db = mustOpen(Database::OpenSQLite((dir.path() / "db.sqlite").string()));
    db->SetLimits(1, 1);
    mustRun(*db, "CREATE TABLE written (n INTEGER)");
    eachGetsItsOwnAnswer(*db, "SELECT n FROM no_such_table WHERE n = $1");
  }
  VX_REQUIRE_PG(server);
  SCOPED_TRACE("PostgreSQL, two connections");
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpen(Database::OpenPostgreSQL(testDb.connectionString(), server.password));
  db->SetLimits(2, 2);
  mustRun(*db, "CREATE TABLE written (n bigint)");
  // Division by zero: a failure while running, not while planning.
  eachGetsItsOwnAnswer(*db, "SELECT 1 / (CAST($1 AS bigint) - CAST($1 AS bigint))");
}

}  // namespace
}  // namespace tools::db
