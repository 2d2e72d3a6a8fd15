#include <idcrest/ResourceCache.hpp>

#include <algorithm>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <idcrest/Options.hpp>
#include <testing/PostgresTestServer.hpp>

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
          cache.SetResources(key, list);
          cache.SetCount(key, i);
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
  cache.SetResources("k", list);
  cache.SetCount("k", 1);
  cache.Clear();
  EXPECT_FALSE(cache.GetResources("k"));
  EXPECT_FALSE(cache.GetCount("k"));
  EXPECT_FALSE(cache.Enabled());
}

TEST(ResourceCacheConcurrency, EntriesLiveUntilTheNextClear) {
  ResourceCache cache;
  auto list = std::make_shared<const std::vector<scim::prop::Resource>>();
  cache.SetResources("filter1:50", list);
  cache.SetCount("filter", 3);
  EXPECT_EQ(cache.GetResources("filter1:50").value_or(nullptr), list);
  EXPECT_EQ(cache.GetCount("filter").value_or(-1), 3);
  EXPECT_FALSE(cache.GetCount("filter1:50"));
  cache.SetCount("filter", 4);
  EXPECT_EQ(cache.GetCount("filter").value_or(-1), 4);
  cache.Clear();
  EXPECT_FALSE(cache.GetResources("filter1:50"));
  EXPECT_FALSE(cache.GetCount("filter"));
  EXPECT_TRUE(cache.Enabled());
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
  std::thread sampler([&] {
    while (!done) {
      auto rows = (*monitor)->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = $1",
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

}  // namespace
}  // namespace idcrest
