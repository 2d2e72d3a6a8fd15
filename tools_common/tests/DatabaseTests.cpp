#include <tools_common/Database.hpp>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "DatabaseTestSupport.hpp"

#include <testing/PostgresTestServer.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Errors.hpp>

namespace tools::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Database> mustOpenSQLite(const std::string& path) {
  return mustOpen(Database::OpenSQLite(path));
}

TEST(SQLiteDatabase, ParametersAreBoundByPositionAndForeignKeysHoldOnEveryConnection) {
  testing_support::TempDir dir;
  auto db = mustOpenSQLite(dir.file("db.sqlite"));
  mustRun(*db, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  mustRun(*db, "CREATE TABLE child (p INTEGER REFERENCES parent(id), t TEXT, b BOOLEAN)");
  mustRun(*db, "INSERT INTO parent (id) VALUES ($1)", {std::int64_t{1}});
  // $2 before $1 in the text: still bound by number.
  mustRun(*db, "INSERT INTO child (t, p, b) VALUES ($2, $1, $3)",
          {std::int64_t{1}, std::string("O'Brien \\"), true});
  EXPECT_EQ(one(*db, "SELECT t FROM child WHERE t = $1", {std::string("O'Brien \\")}),
            "O'Brien \\");
  EXPECT_EQ(one(*db, "SELECT b FROM child"), "1");
  // Several connections at once: each one enforces foreign keys.
  std::vector<std::unique_ptr<Transaction>> open;
  for (int i = 0; i < 3; ++i) {
    auto tx = db->Begin({Isolation::Default, true});
    ASSERT_TRUE(tx);
    open.push_back(std::move(*tx));
  }
  EXPECT_GE(db->Stats().open, 3);
  open.clear();
  for (int i = 0; i < 4; ++i) {
    auto bad = db->Query("INSERT INTO child (p) VALUES (99)");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().getName(), kSQLiteErrorName);
    EXPECT_EQ(bad.error().getCode(), 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
  }
  auto missing = db->Query("SELECT $2", {std::int64_t{1}});
  EXPECT_FALSE(missing);
}

TEST(SQLiteDatabase, ConnectionsComeBackOutsideATransaction) {
  testing_support::TempDir dir;
  auto db = mustOpenSQLite(dir.file("db.sqlite"));
  mustRun(*db, "CREATE TABLE t (v INTEGER)");
  // A BEGIN run outside Begin: that connection is not handed out again.
  mustRun(*db, "BEGIN");
  mustRun(*db, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM t"), "1");
  // A transaction outlives its handle and still commits.
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  db.reset();
  ASSERT_TRUE((*tx)->Query("INSERT INTO t VALUES (2)"));
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_TRUE((*tx)->Commit());  // only once
  tx->reset();
  EXPECT_EQ(one(*mustOpenSQLite(dir.file("db.sqlite")), "SELECT count(*) FROM t"), "2");
}

TEST(SQLiteDatabase, NativeHandleIsLentAndALeftTransactionIsNotReused) {
  testing_support::TempDir dir;
  auto db = mustOpenSQLite(dir.file("db.sqlite"));
  mustRun(*db, "CREATE TABLE t (v INTEGER)");
  // The body's error comes back; a handle left inside a transaction is closed, not pooled.
  core::Error error = db->WithSQLite([](sqlite3* handle) {
    EXPECT_EQ(sqlite3_exec(handle, "BEGIN; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    return nativeSQLiteError(handle, sqlite3_exec(handle, "SELEC 1", nullptr, nullptr, nullptr),
                             ERROR_LOCATION);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), kSQLiteErrorName);
  EXPECT_NE(errorText(error).find("syntax error"), std::string::npos) << errorText(error);
  EXPECT_EQ(db->Stats().open, 0);
  EXPECT_EQ(one(*db, "SELECT count(*) FROM t"), "0");
  EXPECT_TRUE(db->WithPostgreSQL([](pg_conn*) { return core::Success(); }));
}

TEST(SQLiteDatabase, MissingDirectoryIsReportedAtOpening) {
  auto db = Database::OpenSQLite("/nonexistent-dir/x/db.sqlite");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().getName(), kSQLiteErrorName);
}

TEST(SQLiteDatabase, DateTimeColumnsReadAsRfc3339) {
  testing_support::TempDir dir;
  auto db = mustOpenSQLite(dir.file("db.sqlite"));
  mustRun(*db, "CREATE TABLE t (n INTEGER, ts TIMESTAMP, dt DateTime, d date, x text)");
  struct Row {
    Param stored;
    std::string read;
  };
  const std::vector<Row> rows = {
      {std::string("2024-05-01 10:20:30"), "2024-05-01T10:20:30Z"},
      {std::string("2024-05-01T10:20:30Z"), "2024-05-01T10:20:30Z"},
      {std::string("2024-05-01 10:20:30.123456789"), "2024-05-01T10:20:30.123456789Z"},
      {std::string("2024-05-01 10:20:30.5+02:00"), "2024-05-01T10:20:30.5+02:00"},
      {std::string("2024-05-01T10:20"), "2024-05-01T10:20:00Z"},
      {std::string("2024-05-01"), "2024-05-01T00:00:00Z"},
      {std::string("2024-05-01 10:20:30ZZ"), "0001-01-01T00:00:00Z"},
      {std::string("2024-02-30"), "0001-01-01T00:00:00Z"},
      {std::string("yesterday"), "0001-01-01T00:00:00Z"},
      {std::string(""), "0001-01-01T00:00:00Z"},
      {std::int64_t{1714558830}, "2024-05-01T10:20:30Z"},
      {std::int64_t{1000000000000}, "33658-09-27T01:46:40Z"},
      {std::int64_t{1714558830123}, "2024-05-01T10:20:30.123Z"},
      {std::int64_t{-1714558830123}, "1915-09-02T13:39:29.877Z"},
  };
  for (const Row& row : rows) {
    mustRun(*db, "DELETE FROM t");
    mustRun(*db, "INSERT INTO t (ts, dt, d, x) VALUES ($1, $1, $1, $1)", {row.stored});
    auto read = db->Query("SELECT ts, dt, d, x FROM t");
    ASSERT_TRUE(read);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(read->values[0][static_cast<std::size_t>(c)].value_or("NULL"), row.read)
          << read->columns[static_cast<std::size_t>(c)];
    if (std::holds_alternative<std::string>(row.stored)) {  // a text column: as it stands
      EXPECT_EQ(read->values[0][3].value_or("NULL"), std::get<std::string>(row.stored));
    }
  }
}

TEST(SQLiteDatabase, OutdatedSnapshotIsRetryableOtherErrorsNot) {
  testing_support::TempDir dir;
  auto db = mustOpenSQLite(dir.file("db.sqlite"));
  mustRun(*db, "PRAGMA journal_mode = WAL");
  mustRun(*db, "CREATE TABLE t (v INTEGER)");
  mustRun(*db, "INSERT INTO t VALUES (1)");
  auto reader = db->Begin({Isolation::Default, true});
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Query("SELECT v FROM t"));  // the snapshot starts here
  mustRun(*db, "UPDATE t SET v = 2");                // another connection commits
  auto write = (*reader)->Query("UPDATE t SET v = 3");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().getCode(), 517);
  EXPECT_TRUE(isRetryable(write.error()));
  const core::Error marked = RetryError(write.error());
  EXPECT_TRUE(isRetryError(marked));
  EXPECT_EQ(errorText(marked), "retry: " + errorText(write.error()));
  EXPECT_FALSE(isRetryError(write.error()));
  EXPECT_TRUE(isRetryError(wrap(marked, "while saving", ERROR_LOCATION)));
  // Only the write's error is under test; the reader's transaction just ends.
  (void)(*reader)->Rollback();

  auto syntax = db->Query("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(isRetryable(syntax.error()));
  EXPECT_FALSE(isRetryable(core::Success()));
  EXPECT_EQ(one(*db, "SELECT v FROM t"), "2");
}

// Statements that read or change rows stay prepared on their connection: run again they give
// their own values, a change of the table's columns is followed, and a kept statement holds no
// lock between runs (another connection can write while it is kept).
TEST(SQLiteDatabase, KeptStatementsFollowTheirTableAndHoldNoLock) {
  testing_support::TempDir dir;
  auto db = mustOpenSQLite(dir.file("db.sqlite"));
  db->SetLimits(1, 1);
  mustRun(*db, "CREATE TABLE t (k INTEGER, v TEXT)");
  mustRun(*db, "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  const std::string read = "SELECT v FROM t WHERE k >= $1 ORDER BY k";
  for (const auto& [from, first] :
       {std::pair{1, "one"}, std::pair{2, "two"}, std::pair{3, "three"}})
    EXPECT_EQ(one(*db, read + " LIMIT 1", {std::int64_t{from}}), first);
  // Read partly, the statement is still reset: another connection may write.
  auto rows = db->Query(read, {std::int64_t{1}});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  auto other = mustOpenSQLite(dir.file("db.sqlite"));
  mustRun(*other, "INSERT INTO t VALUES (4, 'four')");
  mustRun(*db, "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x'");
  auto again = db->Query("SELECT * FROM t WHERE k = $1", {std::int64_t{4}});
  ASSERT_TRUE(again) << errorText(again.error());
  EXPECT_EQ(again->columns.size(), 3u);
  auto wider = db->Query("SELECT * FROM t WHERE k = $1", {std::int64_t{4}});
  ASSERT_TRUE(wider);
  EXPECT_EQ(wider->values[0].size(), 3u);
  // A text of two statements runs its first, and is not kept under the text.
  EXPECT_EQ(one(*db, "SELECT v FROM t WHERE k = 1; SELECT 2"), "one");
  EXPECT_EQ(one(*db, "SELECT v FROM t WHERE k = 1; SELECT 2"), "one");
}

TEST(DateTimeText, Rfc3339) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.000123+05:30", "2024-05-01T10:20:30.000123+05:30"},
      {"2024-05-01T10:20:30-00:00", "2024-05-01T10:20:30Z"},
      {"2024-05-01 10:20:30Z", ""},
      {"2024-05-01T10:20:30", ""},
      {"2024-05-01T24:00:00Z", ""},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [text, formatted] : rows) {
    auto parsed = parseRfc3339(text);
    EXPECT_EQ(parsed ? formatRfc3339(*parsed) : "", formatted) << text;
  }
  EXPECT_EQ(parseRfc3339("1970-01-01T01:00:00+01:00")->seconds, 0);
}

// ---- PostgreSQL

std::shared_ptr<Database> mustOpenPg(const std::string& connection, const std::string& password) {
  return mustOpen(Database::OpenPostgreSQL(connection, password));
}

TEST(PostgreSQLDatabase, ValuesRoundTripAndTimestampsReadAsRfc3339) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpenPg(testDb.connectionString(), server.password);
  mustRun(*db, "CREATE TABLE t (tz timestamptz, ts timestamp, b boolean, s text, n bigint)");
  mustRun(*db, "INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
          {std::string("2024-05-01 12:20:30.000123+02"), std::string("2024-05-01 10:20:30"), true,
           std::string("O'Brien \\"), std::int64_t{-42}});
  auto rows = db->Query("SELECT tz, ts, b, s, n FROM t WHERE s = $1", {std::string("O'Brien \\")});
  ASSERT_TRUE(rows) << errorText(rows.error());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->values[0];
  EXPECT_EQ(row[0].value_or(""), "2024-05-01T10:20:30.000123Z");
  EXPECT_EQ(row[1].value_or(""), "2024-05-01T10:20:30Z");
  EXPECT_EQ(row[2].value_or(""), "1");
  EXPECT_EQ(row[3].value_or(""), "O'Brien \\");
  EXPECT_EQ(row[4].value_or(""), "-42");
  EXPECT_EQ(one(*db, "SHOW TimeZone"), "UTC");
}

TEST(PostgreSQLDatabase, PasswordIsItsOwnParameter) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  const std::string odd = "it's a \\ pass";
  testDb.run("CREATE ROLE vx_odd_" + testDb.name() + " LOGIN PASSWORD 'it''s a \\ pass';");
  const std::string role = "vx_odd_" + testDb.name();
  const std::string base = server.connectionString(testDb.name());
  struct Row {
    std::string connection;
    std::string password;
    bool connects;
  };
  const std::vector<Row> rows = {
      {base + " user=" + role, odd, true},
      // A read password overrides one in the string.
      {base + " user=" + role + " password=wrong", odd, true},
      {base + " user=" + role, "wrong", false},
      {base + " user=" + role + " password=wrong", "", false},
  };
  for (const Row& row : rows) {
    auto db = mustOpenPg(row.connection, row.password);
    EXPECT_EQ(one(*db, "SELECT current_user") == role, row.connects)
        << row.connection << " / " << row.password;
  }
  testDb.run("DROP ROLE " + role + ";");
}

TEST(PostgreSQLDatabase, NativeHandleIsLentAndALeftPipelineIsNotReused) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpenPg(testDb.connectionString(), server.password);
  int firstBackend = 0;
  ASSERT_FALSE(db->WithPostgreSQL([&](pg_conn* conn) {
    firstBackend = PQbackendPID(conn);
    return core::Success();
  }));
  core::Error error = db->WithPostgreSQL([&](pg_conn* conn) {
    EXPECT_EQ(PQbackendPID(conn), firstBackend);  // the pooled connection again
    PGresult* result = PQexec(conn, "SELECT 1/0");
    core::Error failure = nativePostgreSQLError(result, conn, ERROR_LOCATION);
    PQclear(result);
    EXPECT_EQ(PQenterPipelineMode(conn), 1);
    return failure;
  });
  EXPECT_EQ(pgsqlState(error), "22012") << errorText(error);
  // Left in pipeline mode: closed, so the next lease is a new backend.
  ASSERT_FALSE(db->WithPostgreSQL([&](pg_conn* conn) {
    EXPECT_NE(PQbackendPID(conn), firstBackend);
    return core::Success();
  }));
  EXPECT_TRUE(db->WithSQLite([](sqlite3*) { return core::Success(); }));
}

TEST(PostgreSQLDatabase, MalformedStringFailsAtOpeningNothingConnectsBefore) {
  auto bad = Database::OpenPostgreSQL("host='unterminated", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().getName(), kPostgreSQLErrorName);
  auto unreachable = Database::OpenPostgreSQL("host=127.0.0.1 port=1 dbname=x", "");
  ASSERT_TRUE(unreachable);
  EXPECT_FALSE((*unreachable)->Query("SELECT 1"));
}

// What a database that goes away looks like to its callers: a statement on a connection whose
// server process was ended, and a connection that cannot be made, are connection failures (the
// same step may succeed later); a COMMIT that loses its connection may have committed; a wrong
// statement is no connection failure.
TEST(PostgreSQLDatabase, ConnectionFailuresAreToldApart) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpenPg(testDb.connectionString(), server.password);
  auto monitor = mustOpenPg(server.connectionString("postgres"), server.password);
  db->SetLimits(1, 1);
  const std::string pid = one(*db, "SELECT pg_backend_pid()");
  EXPECT_TRUE(db->IsOwnBackend(std::stoi(pid)));
  EXPECT_FALSE(monitor->IsOwnBackend(std::stoi(pid)));
  EXPECT_FALSE(db->IsOwnBackend(0));

  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Query("SELECT 1"));
  mustRun(*monitor, "SELECT pg_terminate_backend($1::int)", {std::stoll(pid)});
  auto lost = (*tx)->Query("SELECT 2");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(isConnectionFailure(lost.error())) << errorText(lost.error());
  const core::Error commit = (*tx)->Commit();
  EXPECT_TRUE(isConnectionFailure(commit)) << errorText(commit);
  EXPECT_TRUE(isCommitOutcomeUnknown(commit));
  EXPECT_FALSE(db->IsOwnBackend(std::stoi(pid)));
  // The broken connection is gone; the next one works.
  EXPECT_EQ(one(*db, "SELECT 3"), "3");

  auto wrong = db->Query("SELECT no_such_column FROM pg_class");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(isConnectionFailure(wrong.error()));
  EXPECT_FALSE(isCommitOutcomeUnknown(wrong.error()));

  auto nowhere = mustOpenPg("host=127.0.0.1 port=1 dbname=x user=x connect_timeout=5", "");
  auto refused = nowhere->Query("SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isConnectionFailure(refused.error())) << errorText(refused.error());
}

// A notification names the server process of the session that sent it.
TEST(PostgreSQLDatabase, NotificationsNameTheirSender) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpenPg(testDb.connectionString(), server.password);
  auto listening = db->AcquireListenConnection();
  ASSERT_TRUE(listening);
  ASSERT_FALSE((*listening)->Listen("vx_channel"));
  const std::string sender =
      one(*db, "SELECT pg_backend_pid() FROM (SELECT pg_notify('vx_channel', 'hi')) n");
  auto notification = (*listening)->Wait();
  ASSERT_TRUE(notification);
  ASSERT_TRUE(*notification);
  EXPECT_EQ((*notification)->payload, "hi");
  EXPECT_EQ(std::to_string((*notification)->backendPid), sender);
  EXPECT_TRUE(db->IsOwnBackend((*notification)->backendPid));
}

// With every connection of the pool lent to one transaction, the pool can still be read once
// the transaction has ended, while its handle is still held.
TEST(PostgreSQLDatabase, AnEndedTransactionHandsItsConnectionBack) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpenPg(testDb.connectionString(), server.password);
  db->SetLimits(1, 1);
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Query("SELECT 1"));
    EXPECT_EQ(db->Stats().inUse, 1);
    EXPECT_FALSE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    // Checked before reading: with the connection still lent, the read would wait for ever.
    ASSERT_EQ(db->Stats().inUse, 0);
    EXPECT_EQ(one(*db, "SELECT 2"), "2");
    EXPECT_TRUE((*tx)->Commit()) << "a second end is refused";
    EXPECT_FALSE((*tx)->Query("SELECT 3"));
  }
}

TEST(PostgreSQLDatabase, SerializationFailureIsRetryable) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpenPg(testDb.connectionString(), server.password);
  mustRun(*db, "CREATE TABLE doctors (name text, on_call boolean)");
  mustRun(*db, "INSERT INTO doctors VALUES ('a', true), ('b', true)");
  // Write skew: each transaction sees two on call and takes one off.
  const TxOptions serializable{Isolation::Serializable, false};
  auto first = db->Begin(serializable);
  auto second = db->Begin(serializable);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->Query("SELECT count(*) FROM doctors WHERE on_call"));
  ASSERT_TRUE((*second)->Query("SELECT count(*) FROM doctors WHERE on_call"));
  ASSERT_TRUE((*first)->Query("UPDATE doctors SET on_call = false WHERE name = 'a'"));
  ASSERT_TRUE((*second)->Query("UPDATE doctors SET on_call = false WHERE name = 'b'"));
  ASSERT_FALSE((*first)->Commit());
  core::Error failure = (*second)->Commit();
  ASSERT_TRUE(failure);
  EXPECT_EQ(pgsqlState(failure), "40001") << errorText(failure);
  EXPECT_TRUE(isRetryable(failure));
  // The connection went back to the pool usable.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM doctors WHERE on_call"), "1");

  auto unique = db->Query("SELECT 1/0");
  ASSERT_FALSE(unique);
  EXPECT_EQ(pgsqlState(unique.error()), "22012");
  EXPECT_FALSE(isRetryable(unique.error()));
}

// ---- PostgreSQL: statements prepared per connection

// How many statements of the text the connection (the pool's only one) holds prepared.
std::string preparedCount(Database& db, const std::string& sql) {
  return one(db, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql});
}

// A database of the test server behind a pool of one connection, so that each statement
// meets what the ones before it prepared.
class PostgreSQLPreparedStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_PG(server);
    testDb_.emplace(server);
    db_ = mustOpenPg(testDb_->connectionString(), server.password);
    db_->SetLimits(1, 1);
  }

  std::optional<testing_support::PgTestDatabase> testDb_;
  std::shared_ptr<Database> db_;
};

// Values sent to a prepared statement stay values, whatever they hold; the statement is
// prepared once (at its second run) and then reused, and the table is still there.
TEST_F(PostgreSQLPreparedStatements, AreMadeOnceAndBindTheirValues) {
  auto& db = db_;
  mustRun(*db, "CREATE TABLE t (n bigint, s text)");
  const std::string insert = "INSERT INTO t VALUES ($1, $2)";
  const std::string select = "SELECT n FROM t WHERE s = $1";
  const std::vector<std::string> hostile = {"'); DROP TABLE t; --", "$1", "tools_db_1",
                                            "x' OR '1'='1", "EXECUTE tools_db_1"};
  for (std::size_t i = 0; i < hostile.size(); ++i)
    mustRun(*db, insert, {static_cast<std::int64_t>(i), hostile[i]});
  EXPECT_EQ(preparedCount(*db, insert), "1");
  EXPECT_EQ(preparedCount(*db, select), "0") << "not run yet";
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < hostile.size(); ++i)
      EXPECT_EQ(one(*db, select, {hostile[i]}), std::to_string(i)) << hostile[i];
    EXPECT_EQ(one(*db, select, {std::string("x")}), "not one value");
  }
  EXPECT_EQ(preparedCount(*db, select), "1");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM t"), std::to_string(hostile.size()));
}

// A table that changes its columns under a prepared statement: outside a transaction the
// statement simply runs again; inside one, the transaction fails as worth repeating, and the
// repeat succeeds.
TEST_F(PostgreSQLPreparedStatements, FollowTheirTableChanging) {
  auto& db = db_;
  mustRun(*db, "CREATE TABLE t (n bigint)");
  mustRun(*db, "INSERT INTO t VALUES (1)");
  const std::string all = "SELECT * FROM t";
  auto columns = [&]() -> std::size_t {
    auto rows = db->Query(all);
    EXPECT_TRUE(rows) << errorText(rows.error());
    return rows ? rows->columns.size() : 0;
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(columns(), 1u);
  ASSERT_EQ(preparedCount(*db, all), "1");
  mustRun(*db, "ALTER TABLE t ADD COLUMN extra bigint DEFAULT 7");
  EXPECT_EQ(columns(), 2u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(columns(), 2u);
  ASSERT_EQ(preparedCount(*db, all), "1");
  mustRun(*db, "ALTER TABLE t DROP COLUMN extra");
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    auto stale = (*tx)->Query(all);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(isRetryable(stale.error())) << errorText(stale.error());
  }
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  auto again = (*tx)->Query(all);
  ASSERT_TRUE(again) << errorText(again.error());
  EXPECT_EQ(again->columns.size(), 1u);
  EXPECT_FALSE((*tx)->Commit());
}

// A borrower of the native handle meets none of the pool's statements and may deallocate
// whatever it likes; statements of other errors are never marked as worth repeating, and one
// that cannot be prepared inside a transaction reports its own error.
TEST_F(PostgreSQLPreparedStatements, SurviveALentHandleAndReportTheirOwnErrors) {
  auto& db = db_;
  const std::string twice = "SELECT $1::bigint * 2";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(one(*db, twice, {std::int64_t{21}}), "42");
  ASSERT_EQ(preparedCount(*db, twice), "1");
  ASSERT_FALSE(db->WithPostgreSQL([](pg_conn* conn) {
    PGresult* count = PQexec(conn, "SELECT count(*) FROM pg_prepared_statements");
    EXPECT_STREQ(PQgetvalue(count, 0, 0), "0");
    PQclear(count);
    PQclear(PQexec(conn, "DEALLOCATE ALL"));
    return core::Success();
  }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(one(*db, twice, {std::int64_t{i}}), std::to_string(2 * i));

  const std::string wrong = "SELECT no_such_column FROM pg_class";
  // Run alone, prepared (failing there) and alone again: inside the transaction below it is
  // then prepared, and that failure must be what the caller sees.
  for (int i = 0; i < 3; ++i) {
    auto outside = db->Query(wrong);
    ASSERT_FALSE(outside);
    EXPECT_EQ(pgsqlState(outside.error()), "42703");
    EXPECT_FALSE(isRetryable(outside.error()));
  }
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  auto inside = (*tx)->Query(wrong);
  ASSERT_FALSE(inside);
  EXPECT_EQ(pgsqlState(inside.error()), "42703") << errorText(inside.error());
}

// Many different statements: each answers rightly, and the connection keeps a bounded number
// prepared (the evicted are deallocated in batches of at most 16).
TEST_F(PostgreSQLPreparedStatements, StayBoundedPerConnection) {
  auto& db = db_;
  const std::size_t texts = kPreparedStatementsPerConnection + 60;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < texts; ++i)
      ASSERT_EQ(one(*db, "SELECT $1::bigint + " + std::to_string(i), {std::int64_t{1}}),
                std::to_string(i + 1));
  }
  const int held = std::stoi(one(*db, "SELECT count(*) FROM pg_prepared_statements"));
  EXPECT_GT(held, 0);
  EXPECT_LE(held, static_cast<int>(kPreparedStatementsPerConnection) + 16);
}

// ---- Deadlines

TEST(DeadlineScope, TheEarliestHoldsUnlessOneReplacesTheOthers) {
  EXPECT_FALSE(DeadlineScope::current());
  const auto now = Clock::now();
  {
    const DeadlineScope outer(now + 10s);
    EXPECT_EQ(DeadlineScope::current(), now + 10s);
    {
      const DeadlineScope later(now + 20s);
      EXPECT_EQ(DeadlineScope::current(), now + 10s);
      const DeadlineScope none(std::nullopt);
      EXPECT_EQ(DeadlineScope::current(), now + 10s);
      const DeadlineScope earlier(now + 5s);
      EXPECT_EQ(DeadlineScope::current(), now + 5s);
      const DeadlineScope theirs(now + 30s, true);
      EXPECT_EQ(DeadlineScope::current(), now + 30s);
    }
    EXPECT_EQ(DeadlineScope::current(), now + 10s);
  }
  EXPECT_FALSE(DeadlineScope::current());
}

// With the pool's one connection lent to a transaction, a statement and a transaction that
// need one give up at their deadline, as busy; once it is back both work.
TEST(SQLiteDatabase, WaitsForAPooledConnectionEndAtTheDeadline) {
  testing_support::TempDir dir;
  auto db = mustOpenSQLite(dir.file("db.sqlite"));
  db->SetLimits(1, 1);
  auto held = db->Begin({Isolation::Default, true});
  ASSERT_TRUE(held);
  {
    const DeadlineScope bound(Clock::now() + 200ms);
    auto read = db->Query("SELECT 1");
    ASSERT_FALSE(read);
    EXPECT_TRUE(isDeadlinePassed(read.error())) << errorText(read.error());
    EXPECT_EQ(read.error().getCode() & 0xff, SQLITE_BUSY);
    auto other = db->Begin({Isolation::Default, true});
    ASSERT_FALSE(other);
    EXPECT_TRUE(isDeadlinePassed(other.error())) << errorText(other.error());
  }
  ASSERT_FALSE((*held)->Commit());
  const DeadlineScope bound(Clock::now() + 10s);
  EXPECT_EQ(one(*db, "SELECT 1"), "1");
}

// Another connection holds the write lock for a second and a half: a writer without a
// deadline waits for it (the busy timeout is longer), one whose deadline comes first gives up
// busy then.
TEST(SQLiteDatabase, LockWaitsEndAtTheDeadline) {
  testing_support::TempDir dir;
  auto db = mustOpenSQLite(dir.file("db.sqlite"));
  mustRun(*db, "CREATE TABLE t (v INTEGER)");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("db.sqlite").c_str(), &other), SQLITE_OK);
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "with a deadline" : "without one");
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    std::thread release([other] {
      std::this_thread::sleep_for(1500ms);
      sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    });
    std::optional<DeadlineScope> bound;
    if (bounded)
      bound.emplace(Clock::now() + 200ms);
    auto tx = db->Begin();
    bound.reset();
    release.join();
    if (bounded) {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().getCode() & 0xff, SQLITE_BUSY) << errorText(tx.error());
    } else {
      ASSERT_TRUE(tx) << errorText(tx.error());
      EXPECT_FALSE((*tx)->Commit());
    }
  }
  sqlite3_close(other);
}

// Another process's read left open on a rollback-journal database keeps every COMMIT out.
// The COMMIT waits for it only briefly, since it keeps new readers out while it waits: a
// reader that comes meanwhile is answered well within its own two seconds, and the failed
// COMMIT's transaction is rolled back, not kept.
TEST(SQLiteDatabase, ACommitWaitsForAnotherConnectionsReadOnlyBriefly) {
  testing_support::TempDir dir;
  const std::string file = dir.file("db.sqlite");
  auto db = mustOpenSQLite(file);
  mustRun(*db, "CREATE TABLE t (v INTEGER)");
  mustRun(*db, "INSERT INTO t VALUES (1)");
  auto readers = mustOpenSQLite(file);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Query("INSERT INTO t VALUES (2)"));
  std::string read;
  std::thread reader([&] {
    std::this_thread::sleep_for(30ms);  // into the COMMIT's wait
    const DeadlineScope bound(Clock::now() + 2s);
    read = one(*readers, "SELECT count(*) FROM t");
  });
  const core::Error committed = (*tx)->Commit();
  reader.join();
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed.getCode() & 0xff, SQLITE_BUSY) << errorText(committed);
  EXPECT_EQ(read, "1");
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(one(*db, "SELECT count(*) FROM t"), "1");
  mustRun(*db, "INSERT INTO t VALUES (3)");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM t"), "2");
}

// Which errors are a shortage of the server that passes, and which a lock wait that ran out.
TEST(DatabaseErrors, ShortagesAndLockWaitsAreToldApart) {
  auto pg = [](const char* state) {
    core::Error error(kPostgreSQLErrorName, 1, "x", ERROR_LOCATION);
    error.addProperty("sqlstate", state);
    return error;
  };
  struct Row {
    const char* name;
    core::Error error;
    bool shortage;
    bool lockWait;
  };
  const Row rows[] = {
      {"disk full", pg("53100"), true, false},
      {"out of memory", pg("53200"), true, false},
      {"too many connections", pg("53300"), true, false},
      {"configuration limit", pg("53400"), true, false},
      {"lock not available", pg("55P03"), false, true},
      {"division by zero", pg("22012"), false, false},
      {"sqlite full", core::Error(kSQLiteErrorName, SQLITE_FULL, "full", ERROR_LOCATION), true,
       false},
      {"sqlite busy", core::Error(kSQLiteErrorName, SQLITE_BUSY, "busy", ERROR_LOCATION), false,
       false},
      {"success", core::Success(), false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isResourceShortage(row.error), row.shortage) << row.name;
    EXPECT_EQ(isLockWaitOver(row.error), row.lockWait) << row.name;
  }
}

// Another session holds a table's lock. A transaction begun under a deadline has the server
// end its wait a little before it: the statement fails, the transaction can be rolled back on
// its connection. A statement outside a transaction is given up at the deadline, its
// connection closed. With a lock wait bound the server ends such a wait itself. Once the lock
// is gone everything reads again.
TEST(PostgreSQLDatabase, LockWaitsEndAtTheDeadline) {
  VX_REQUIRE_PG(server);
  testing_support::PgTestDatabase testDb(server);
  auto db = mustOpenPg(testDb.connectionString(), server.password);
  auto holder = mustOpenPg(testDb.connectionString(), server.password);
  db->SetLimits(1, 1);
  mustRun(*db, "CREATE TABLE t (v integer)");
  auto lock = holder->Begin();
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)->Query("LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));

  const std::string first = one(*db, "SELECT pg_backend_pid()");
  {
    const DeadlineScope bound(Clock::now() + 1s);
    auto tx = db->Begin();
    ASSERT_TRUE(tx) << errorText(tx.error());
    auto read = (*tx)->Query("SELECT count(*) FROM t");
    ASSERT_FALSE(read);
    EXPECT_TRUE(isLockWaitOver(read.error())) << errorText(read.error());
    EXPECT_FALSE(isDeadlinePassed(read.error()));
    EXPECT_FALSE((*tx)->Rollback());
  }
  EXPECT_EQ(one(*db, "SELECT pg_backend_pid()"), first);
  {
    const DeadlineScope bound(Clock::now() + 500ms);
    auto read = db->Query("SELECT count(*) FROM t");
    ASSERT_FALSE(read);
    EXPECT_TRUE(isDeadlinePassed(read.error())) << errorText(read.error());
    EXPECT_TRUE(isConnectionFailure(read.error()));
  }
  EXPECT_FALSE(db->IsOwnBackend(std::stoi(first)));
  db->SetWaitBounds(300ms, 0ms);
  auto bounded = db->Query("SELECT count(*) FROM t");
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(isLockWaitOver(bounded.error())) << errorText(bounded.error());
  ASSERT_FALSE((*lock)->Commit());
  EXPECT_EQ(one(*db, "SELECT count(*) FROM t"), "0");
}

// A server that takes the connection and then says nothing (a stopped process, or anything
// else on its port): making a connection ends at the deadline, as a connection failure.
TEST(PostgreSQLDatabase, ASilentServerHoldsNobodyPastTheDeadline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto db = mustOpenPg("host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                           " dbname=x user=x sslmode=disable",
                       "");
  {
    const DeadlineScope bound(Clock::now() + 500ms);
    auto read = db->Query("SELECT 1");
    ASSERT_FALSE(read);
    EXPECT_TRUE(isDeadlinePassed(read.error())) << errorText(read.error());
    EXPECT_TRUE(isConnectionFailure(read.error()));
    auto tx = db->Begin();
    ASSERT_FALSE(tx);
    EXPECT_TRUE(isDeadlinePassed(tx.error())) << errorText(tx.error());
  }
  ::close(listener);
}

}  // namespace
}  // namespace tools::db
