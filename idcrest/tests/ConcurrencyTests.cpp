#include <idcrest/ResourceCache.hpp>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <idcrest/DatabaseGate.hpp>
#include <idcrest/Options.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/Schemas.hpp>
#include <idcrest/StoreManager.hpp>
#include <testing/PostgresTestServer.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>

#include <idcrest/Api.hpp>
#include <idcrest/HttpServer.hpp>
#include <scim/crud/expr/FilterCompiler.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"
#include "StoreTestSupport.hpp"

namespace idcrest {
namespace {

TEST(ResourceCacheConcurrency, ReadersWritersClearAndOneDisable) {
  ResourceCache cache;
  auto list = std::make_shared<const std::vector<scim::prop::Resource>>();
  std::atomic<bool> disabled{false};
  std::atomic<int> hitsAfterDisable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "k" + std::to_string(i % 17);
        const bool offBefore = disabled.load();
        if (t % 2 == 0) {
          cache.SetResources(key, list, cache.Generation());
          cache.SetCount(key, i, cache.Generation());
        } else {
          auto resources = cache.GetResources(key);
          auto count = cache.GetCount(key);
          if (offBefore && (resources || count))
            ++hitsAfterDisable;
        }
        if (i % 500 == 0)
          cache.Clear();
        if (t == 7 && i == 1000) {
          cache.Disable();
          disabled = true;
        }
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(hitsAfterDisable.load(), 0);
  // Disable is final.
  cache.SetResources("k", list, cache.Generation());
  cache.SetCount("k", 1, cache.Generation());
  cache.Clear();
  EXPECT_FALSE(cache.GetResources("k"));
  EXPECT_FALSE(cache.GetCount("k"));
  EXPECT_FALSE(cache.Enabled());
}

TEST(ResourceCacheConcurrency, EntriesLiveUntilTheNextClear) {
  ResourceCache cache;
  auto list = std::make_shared<const std::vector<scim::prop::Resource>>();
  cache.SetResources("filter1:50", list, cache.Generation());
  cache.SetCount("filter", 3, cache.Generation());
  EXPECT_EQ(cache.GetResources("filter1:50").value_or(nullptr), list);
  EXPECT_EQ(cache.GetCount("filter").value_or(-1), 3);
  EXPECT_FALSE(cache.GetCount("filter1:50"));
  cache.SetCount("filter", 4, cache.Generation());
  EXPECT_EQ(cache.GetCount("filter").value_or(-1), 4);
  cache.Clear();
  EXPECT_FALSE(cache.GetResources("filter1:50"));
  EXPECT_FALSE(cache.GetCount("filter"));
  EXPECT_TRUE(cache.Enabled());
  // What a read began before a change (the change's Clear came while it read) is not kept:
  // it would answer every later request with what was there before.
  const std::uint64_t before = cache.Generation();
  cache.Clear();
  cache.SetResources("filter1:50", list, before);
  cache.SetCount("filter", 5, before);
  EXPECT_FALSE(cache.GetResources("filter1:50"));
  EXPECT_FALSE(cache.GetCount("filter"));
  cache.SetCount("filter", 6, cache.Generation());
  EXPECT_EQ(cache.GetCount("filter").value_or(-1), 6);
}

// The cache holds a bounded number of entries and resources, the least recently used going
// first; a listing larger than the whole budget is not kept.
TEST(ResourceCacheConcurrency, BoundedLeastRecentlyUsedFirst) {
  ResourceCache cache;
  auto empty = std::make_shared<const std::vector<scim::prop::Resource>>();
  for (std::size_t i = 0; i < ResourceCache::kMaxListings + 10; ++i)
    cache.SetResources("k" + std::to_string(i), empty, cache.Generation());
  EXPECT_EQ(cache.SizeForTest(), ResourceCache::kMaxListings);
  EXPECT_FALSE(cache.GetResources("k0"));
  EXPECT_TRUE(cache.GetResources("k10"));
  // Used again, k10 stays while the next oldest go.
  cache.SetResources("fresh", empty, cache.Generation());
  EXPECT_TRUE(cache.GetResources("k10"));
  EXPECT_FALSE(cache.GetResources("k11"));
  for (std::size_t i = 0; i < ResourceCache::kMaxCounts + 5; ++i)
    cache.SetCount("c" + std::to_string(i), static_cast<std::int64_t>(i), cache.Generation());
  EXPECT_FALSE(cache.GetCount("c0"));
  EXPECT_EQ(cache.GetCount("c" + std::to_string(ResourceCache::kMaxCounts + 4)).value_or(-1),
            static_cast<std::int64_t>(ResourceCache::kMaxCounts + 4));
  cache.Clear();
  EXPECT_EQ(cache.SizeForTest(), 0u);
  // Resources are counted over all listings: a fifth listing of 1,000 pushes the first out,
  // and one larger than the whole budget is never kept.
  const auto resources = [](std::size_t n) {
    auto list = std::make_shared<std::vector<scim::prop::Resource>>();
    for (std::size_t i = 0; i < n; ++i)
      list->emplace_back(GroupResourceType());
    return std::shared_ptr<const std::vector<scim::prop::Resource>>(std::move(list));
  };
  const auto thousand = resources(1000);
  for (int i = 0; i < 5; ++i)
    cache.SetResources("big" + std::to_string(i), thousand, cache.Generation());
  EXPECT_FALSE(cache.GetResources("big0"));
  EXPECT_TRUE(cache.GetResources("big4"));
  cache.SetResources("whole", resources(ResourceCache::kMaxResources + 1), cache.Generation());
  EXPECT_FALSE(cache.GetResources("whole"));
  EXPECT_TRUE(cache.GetResources("big4"));
}

// The most connections the test database has at once while six callers sleep on the pool.
int mostConnectionsWhileSleeping(const testing_support::PgServer& server, int budget) {
  testing_support::PgTestDatabase testDb(server);
  Options options;
  options.Provider = "postgresql";
  options.ConnectionStr = testDb.connectionString();
  options.Password = server.password;
  options.MaxDBConnections = budget;
  auto db = CreateDatabaseConnection(options);
  if (!db)
    return -1;
  auto monitor =
      tools::db::Database::OpenPostgreSQL(server.connectionString("postgres"), server.password);
  std::atomic<bool> done{false};
  int most = 0;
  // Client backends only: the server's own autovacuum workers also visit a new database.
  std::thread sampler([&] {
    while (!done) {
      auto rows = (*monitor)->Query(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
          "AND backend_type = 'client backend'",
          {testDb.name()});
      if (rows)
        most = std::max(most, std::stoi(rows->values[0][0].value_or("0")));
    }
  });
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 6; ++i)
    sleepers.emplace_back([&] { EXPECT_TRUE((*db)->Query("SELECT pg_sleep(0.2)")); });
  for (std::thread& t : sleepers)
    t.join();
  done = true;
  sampler.join();
  EXPECT_LE((*db)->Stats().open, (budget > 0 ? budget : 4) + 1);
  return most;
}

// The gate of the database's work: no more holders than its capacity, no more writers than
// their share, a holder passes again without waiting, a waiter gets the next pass, and a gate
// that gives nothing back for its stuck time refuses newcomers at once (and waiters when their
// deadline comes first).
TEST(DatabaseGateConcurrency, BoundsHoldersAndRefusesWhileStuck) {
  using Kind = DatabaseGate::Kind;
  using Clock = DatabaseGate::Clock;
  DatabaseGate gate(3, 1);
  const auto far = Clock::now() + std::chrono::seconds(60);

  std::optional<DatabaseGate::Pass> write = gate.enter(Kind::Write, far);
  ASSERT_TRUE(write);
  {
    // Nested: costs no pass.
    const auto again = gate.enter(Kind::Read, far);
    EXPECT_TRUE(again);
    EXPECT_EQ(gate.heldForTest(), 1u);
  }
  // Another writer waits for the writers' one pass and gets it once it is given back.
  std::atomic<bool> secondWriter{false};
  std::thread writer([&] {
    const auto pass = gate.enter(Kind::Write, far);
    secondWriter = pass.has_value();
  });
  std::thread readers([&] {
    const auto first = gate.enter(Kind::Read, far);
    EXPECT_TRUE(first);
    std::thread other([&] { EXPECT_TRUE(gate.enter(Kind::Read, far)); });
    other.join();
  });
  readers.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondWriter.load());
  write.reset();
  writer.join();
  EXPECT_TRUE(secondWriter.load());
  EXPECT_EQ(gate.heldForTest(), 0u);

  // Full and nothing given back: a waiter with an early deadline gives up at it; once the
  // stuck time has passed a newcomer is refused at once, a reader as much as a writer.
  std::vector<std::thread> holders;
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i)
    holders.emplace_back([&] {
      const auto pass = gate.enter(Kind::Read, far);
      ++held;
      while (!release)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  ASSERT_TRUE(testing_support::waitUntil([&] { return held == 3; }, std::chrono::seconds(20)));
  EXPECT_FALSE(gate.enter(Kind::Read, Clock::now() + std::chrono::milliseconds(100)));
  std::this_thread::sleep_for(DatabaseGate::kStuck + std::chrono::milliseconds(100));
  EXPECT_FALSE(gate.enter(Kind::Read, far));
  EXPECT_FALSE(gate.enter(Kind::Write, far));
  release = true;
  for (std::thread& holder : holders)
    holder.join();
  EXPECT_TRUE(gate.enter(Kind::Write, far));
}

// The gates of the service: all threads but one, half for writes, no more writes than half the
// PostgreSQL connections.
TEST(DatabaseGateConcurrency, CapacityOfTheServicesGate) {
  EXPECT_EQ(DatabaseGate::capacityFor(8), 7u);
  EXPECT_EQ(DatabaseGate::capacityFor(1), 1u);
  EXPECT_EQ(DatabaseGate::writesFor(8, 0), 4u);
  EXPECT_EQ(DatabaseGate::writesFor(8, 4), 2u);
  EXPECT_EQ(DatabaseGate::writesFor(8, 1), 1u);
  EXPECT_EQ(DatabaseGate::writesFor(1, 0), 1u);
  EXPECT_GE(serviceThreadCount(), 8u);
}

TEST(DatabaseConnectionConcurrency, PostgreSQLPoolHoldsBudgetPlusOne) {
  VX_REQUIRE_PG(server);
  const int one = mostConnectionsWhileSleeping(server, 1);
  EXPECT_GE(one, 1);
  EXPECT_LE(one, 2);
  // Not positive: the default budget of 4, so 5 connections.
  const int fallback = mostConnectionsWhileSleeping(server, 0);
  EXPECT_GE(fallback, 1);
  EXPECT_LE(fallback, 5);
}

// Readers fill both caches while a writer changes users and groups, notifications clear the
// caches and, at last, the listener loses its connection and listens again, the caches on.
TEST(StoreManagerConcurrency, ReadersWritersNotificationsAndAFailingListener) {
  VX_REQUIRE_PG(server);
  RegisterSchemas();
  testing::ToolLog log;
  testing_support::PgTestDatabase testDb(server);
  testing_support::createProductPostgreSQL(VX_PRODUCT_DB_FIXTURES, testDb);
  Options options;
  options.Provider = "postgresql";
  options.ConnectionStr = testDb.connectionString();
  options.Password = server.password;
  auto manager = NewStoreManager(options);
  ASSERT_TRUE(manager);
  StoreManager& stores = **manager;
  ASSERT_TRUE(testing_support::waitUntil([&] { return testing::listening(testDb); },
                                         std::chrono::seconds(60)));
  const scim::db::Context context;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!done) {
        const std::string filter = t % 2 == 0 ? "id pr" : "userName eq \"u1\"";
        if (!stores.UserStore->Count(context, filter) ||
            !stores.UserStore->Query(context, filter, std::nullopt, std::nullopt, std::nullopt) ||
            !stores.GroupStore->Count(context, "id pr") ||
            !stores.GroupStore->Query(context, "id pr", std::nullopt, std::nullopt, std::nullopt))
          ++failures;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      scim::prop::Resource user = testing::userFromJson(
          R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"u)" +
          std::to_string(i) + R"(",")" + std::string(kUserExtensionURN) + R"(":{"posixUserId":)" +
          std::to_string(3000 + i) + R"(,"posixUserName":"u)" + std::to_string(i) + R"("}})");
      if (stores.UserStore->Insert(context, user))
        ++failures;
      scim::prop::Resource group = testing::groupFromJson(
          R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":"G)" +
          std::to_string(i) + R"(",")" + std::string(kGroupExtensionURN) + R"(":{"posixGroupId":)" +
          std::to_string(4000 + i) + R"(,"posixGroupName":"g)" + std::to_string(i) + R"("}})");
      if (stores.GroupStore->Insert(context, group))
        ++failures;
    }
  });
  for (int i = 0; i < 10; ++i)
    testDb.run("NOTIFY licensed_users_updated, '" + std::to_string(i) + "';");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return log.count({"Received update from database"}) == 10; }, std::chrono::seconds(60)))
      << log.all();
  testDb.run(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
      "current_database() AND query LIKE 'LISTEN%';");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return stores.dbUpdateListener->ListensForTest() == 2; }, std::chrono::seconds(60)));
  done = true;
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log.count({"Error listening for database updates"}), 1u) << log.all();
  EXPECT_EQ(*stores.UserStore->Count(context, "id pr"), 10);
  EXPECT_TRUE(stores.UserStore->Cache().Enabled());
}

// The user name a read gave back.
std::string userNameRead(const scim::prop::Resource& user) {
  auto navigator = user.Navigator();
  navigator.Dot("userName");
  if (navigator.HasError())
    return "<none>";
  const scim::prop::RawValue value = navigator.Current()->Raw();
  return value.asText() != nullptr ? *value.asText() : "<none>";
}

// Readers through a budget of one connection, so that their statements wait and are run
// together by whichever reader holds it: every look-up by name and every GET by id answers
// its own user, with names that read as SQL among them.
TEST(StoreManagerConcurrency, PostgreSQLReadersThroughOneConnectionGetTheirOwnUsers) {
  VX_REQUIRE_PG(server);
  RegisterSchemas();
  testing::ToolLog log;
  testing_support::PgTestDatabase testDb(server);
  testing_support::createProductPostgreSQL(VX_PRODUCT_DB_FIXTURES, testDb);
  constexpr int kUsers = 48;
  testDb.run(
      "INSERT INTO licensed_users (user_name, display_name, user_id, posix_name, email, homedir) "
      "SELECT CASE WHEN i % 2 = 0 THEN 'user' || i ELSE 'o''user' || i || "
      "'\"; DROP TABLE licensed_users; --' END, 'User ' || i, 70000 + i, 'user' || i, "
      "'user' || i || '@example.com', '/home/user' || i FROM generate_series(1, " +
      std::to_string(kUsers) + ") AS i;");
  Options options = testing::pgOptions(testDb);
  options.MaxDBConnections = 1;
  auto manager = NewStoreManager(options);
  ASSERT_TRUE(manager);
  StoreManager& stores = **manager;
  ASSERT_TRUE(testing_support::waitUntil([&] { return testing::listening(testDb); },
                                         std::chrono::seconds(60)));
  const scim::db::Context context;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 1 + t; i <= kUsers; i += 8) {
        const std::string name =
            i % 2 == 0 ? "user" + std::to_string(i)
                       : "o'user" + std::to_string(i) + "\"; DROP TABLE licensed_users; --";
        auto found = stores.UserStore->Query(
            context, "userName eq " + scim::crud::expr::QuoteFilterString(name), std::nullopt,
            std::nullopt, std::nullopt);
        if (!found || found->size() != 1 || userNameRead(found->front()) != name) {
          ++wrong;
          continue;
        }
        const std::string id = found->front().IdOrEmpty();
        // GETs by id are never cached: each one reads the database.
        for (int round = 0; round < 10; ++round) {
          auto read = stores.UserStore->Get(context, id, std::nullopt);
          if (!read || userNameRead(*read) != name)
            ++wrong;
        }
      }
    });
  }
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(*stores.UserStore->Count(context, "id pr"), kUsers);
}

// A write holds the index's batch (SQLite) or its own transaction with its table locks
// (PostgreSQL) and waits; meanwhile readers look users up by name through the index, each
// answered without waiting for the write, on PostgreSQL while the index is read again beside
// it. Then the write commits and its change is found.
TEST(StoreManagerConcurrency, ReadsGoOnWhileAWriteWaits) {
  RegisterSchemas();
  for (const std::string engine : {"sqlite", "postgresql"}) {
    SCOPED_TRACE(engine);
    if (engine == "postgresql" && !testing_support::pgTestServer())
      continue;
    testing::ProductTables tables(VX_PRODUCT_DB_FIXTURES, engine);
    ASSERT_TRUE(tables.ready());
    tables.exec(
        "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('ann', 70001, "
        "'ann');");
    auto manager = NewStoreManager(testing::optionsFor(tables));
    ASSERT_TRUE(manager);
    StoreManager& stores = **manager;
    const scim::db::Context context;
    ASSERT_EQ(*stores.UserStore->Count(context, "userName eq \"ann\""), 1);
    stores.Directory->TrustWithoutListenerForTest();
    auto write = stores.Directory->BeginWrite({}, WriteLock::Users);
    ASSERT_TRUE(write) << tools::errorText(write.error());
    auto inserted = write->tx().Query(
        "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('own', 70002, "
        "'own') RETURNING id");
    ASSERT_TRUE(inserted);
    write->PutUser({std::stoll(inserted->values[0][0].value_or("0")), "own", 70002, "own", ""});
    // On PostgreSQL another process's change is told as its notification would tell it (on
    // SQLite nobody else can commit while the batch holds the database's write lock).
    if (engine == "postgresql")
      stores.Directory->Changed();
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto counted = stores.UserStore->Count(scim::db::Context(), "userName eq \"ann\"");
          if (counted && *counted == 1)
            ++answered;
        }
      });
    for (std::thread& reader : readers)
      reader.join();
    EXPECT_EQ(answered.load(), 80);
    EXPECT_FALSE(write->Commit());
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return *stores.UserStore->Count(context, "userName eq \"own\"") == 1; },
        std::chrono::seconds(30)));
  }
}

// On SQLite: readers look users up by name while writers create users at once (their writes
// committed together) and another process inserts rows of its own; at the end the index
// finds every row, as many as the table holds.
TEST(StoreManagerConcurrency, SQLiteReadersWritersAndAnotherProcess) {
  RegisterSchemas();
  testing::ProductTables tables(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(tables.ready());
  Options options;
  options.Provider = "sqlite";
  options.File = tables.file();
  auto manager = NewStoreManager(options);
  ASSERT_TRUE(manager);
  StoreManager& stores = **manager;
  const scim::db::Context context;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        const std::string filter = "userName eq \"W" + std::to_string(i % 40) + "\"";
        if (!stores.UserStore->Count(context, filter) ||
            !stores.UserStore->Query(context, filter, std::nullopt, std::nullopt, std::nullopt))
          ++failures;
        (void)t;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        const int n = w * 10 + i;
        scim::prop::Resource user = testing::userFromJson(
            R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"w)" +
            std::to_string(n) + R"(",")" + std::string(kUserExtensionURN) + R"(":{"posixUserId":)" +
            std::to_string(5000 + n) + R"(,"posixUserName":"w)" + std::to_string(n) + R"("}})");
        core::Error error;
        // A write that lost its batch to another's failure is worth running again.
        for (int attempt = 0; attempt < 10; ++attempt) {
          error = stores.UserStore->Insert(context, user);
          if (!tools::db::isRetryError(error))
            break;
        }
        if (error)
          ++failures;
      }
    });
  for (int i = 0; i < 5; ++i)
    tables.exec(
        ".timeout 10000\nINSERT INTO licensed_users (user_name, user_id, posix_name) VALUES "
        "('outside" +
        std::to_string(i) + "', " + std::to_string(6000 + i) + ", 'outside" + std::to_string(i) +
        "');");
  for (std::thread& t : writers)
    t.join();
  done = true;
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tables.scalar("SELECT count(*) FROM licensed_users;"), "45");
  EXPECT_EQ(*stores.UserStore->Count(context, "id pr"), 45);
  for (int n = 0; n < 40; ++n)
    EXPECT_EQ(*stores.UserStore->Count(context, "userName eq \"W" + std::to_string(n) + "\""), 1)
        << n;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(*stores.UserStore->Count(context, "userName eq \"OUTSIDE" + std::to_string(i) + "\""),
              1)
        << i;
}

// Connections served on threads of their own share the router, its configuration, the
// stores and the filters.
TEST(ApiConcurrency, ConnectionsShareRouterAndStores) {
  testing::ProductTables tables(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(tables.ready());
  testing::ToolLog log;
  Options options = StartingOptions();
  options.File = tables.file();
  auto stores = NewStoreManager(options);
  ASSERT_TRUE(stores);
  Config config = NewConfig();
  config.WithToken(testing::kRequestKey, false, true);
  config.WithToken(testing::kUserToken, true, false);
  config.WithRootAttributes({kShadowPasswordAttribute});
  auto router = NewRouterWithConfig(**stores, config);
  testing_support::TempDir dir;
  const std::string path = dir.file("api.sock");
  http::Listen listen;
  listen.socketPath = path;
  auto front = http::Open(listen, [&](http::Response& response, const http::Request& request) {
    router->Serve(response, request);
  });
  ASSERT_TRUE(front);
  std::thread server([&] { (void)(*front)->serve(); });
  auto frame = [](const std::string& line, const std::string& token, const std::string& body) {
    return line + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  constexpr int kClients = 6;
  constexpr int kRounds = 8;
  std::atomic<int> answered{0};
  // The first round answered otherwise, to tell a slow server from a wrong answer.
  std::mutex mismatchMutex;
  std::string mismatch;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      testing::RawConnection connection(path);
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = "c" + std::to_string(c) + "r" + std::to_string(r);
        connection.send(
            frame("POST /scim/v2/Users", testing::kRequestKey,
                  testing::userDoc(R"("userName":")" + name + R"(","active":true)")) +
            frame("GET /scim/v2/Users?filter=userName%20eq%20%22" + name + "%22",
                  testing::kUserToken, "") +
            frame("GET /scim/v2/Users?attributes=" + testing::queryEncode(kShadowPasswordAttribute),
                  testing::kUserToken, ""));
        const auto sent = std::chrono::steady_clock::now();
        const std::string answers = connection.readAnswers(3);
        if (answers.find("HTTP/1.1 201 ") != std::string::npos &&
            answers.find("\"totalResults\":1") != std::string::npos &&
            answers.find("HTTP/1.1 403 ") != std::string::npos) {
          ++answered;
          continue;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        std::lock_guard<std::mutex> lock(mismatchMutex);
        if (mismatch.empty())
          mismatch = name + " after " + std::to_string(waited.count()) + " ms:\n" + answers;
      }
    });
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(answered.load(), kClients * kRounds) << mismatch << "\n" << log.all();
  (*front)->stop();
  server.join();
}

}  // namespace
}  // namespace idcrest
