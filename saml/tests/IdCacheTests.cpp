#include <saml/sp/IdCache.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SamlFlowSupport.hpp"

namespace saml::sp {
namespace {

using std::chrono::seconds;

// A cache on the test's clock whose cleaning runs only when the test calls it.
struct ManualCache {
  explicit ManualCache(CacheConfig config = DefaultCacheConfig)
      : cache(config, clock.clock(), std::chrono::milliseconds(0)) {}
  saml_test::TestClock clock;
  IdCache cache;
};

TEST(IdCache, HoldsAtMostTheConfiguredNumberOfOutstandingRequests) {
  ManualCache c;
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(c.cache.putState("id-" + std::to_string(i), "s"));
  EXPECT_FALSE(c.cache.putState("id-1000", "s"));
  EXPECT_EQ(c.cache.getIds().size(), 1000u);
  EXPECT_EQ(c.cache.getState("id-17"), "s");
  EXPECT_TRUE(c.cache.putState("id-1000", "s"));
  EXPECT_FALSE(c.cache.putState("id-1001", "s"));
}

TEST(IdCache, EntriesLiveTheirTimeAndTheCleanerStopsAtTheFirstLiveOne) {
  ManualCache c(CacheConfig{seconds(900), 10});
  ASSERT_TRUE(c.cache.putState("old", "a"));
  c.clock.advance(seconds(100));
  ASSERT_TRUE(c.cache.putState("new", "b"));
  EXPECT_EQ(c.cache.getIds(), (std::vector<std::string>{"old", "new"}));

  c.clock.advance(seconds(800));  // "old" dies now, not before
  c.cache.cleanCache();
  EXPECT_EQ(c.cache.getIds().size(), 2u);
  c.clock.advance(seconds(1));
  // Expired but not yet cleaned: still found (and removed).
  EXPECT_EQ(c.cache.getState("old"), "a");
  ASSERT_TRUE(c.cache.putState("old", "again"));
  c.cache.cleanCache();
  EXPECT_EQ(c.cache.getIds(), (std::vector<std::string>{"new", "old"}));
  c.clock.advance(seconds(100));
  c.cache.cleanCache();
  EXPECT_EQ(c.cache.getIds(), (std::vector<std::string>{"old"}));
  EXPECT_EQ(c.cache.getState("new"), std::nullopt);
}

TEST(IdCache, GetStateTakesTheOldestMatchOnly) {
  ManualCache c;
  ASSERT_TRUE(c.cache.putState("id", "first"));
  ASSERT_TRUE(c.cache.putState("other", "x"));
  ASSERT_TRUE(c.cache.putState("id", "second"));
  EXPECT_EQ(c.cache.getState("id"), "first");
  EXPECT_EQ(c.cache.getState("id"), "second");
  EXPECT_EQ(c.cache.getState("id"), std::nullopt);
  EXPECT_EQ(c.cache.getState("ID"), std::nullopt);
  EXPECT_EQ(c.cache.getIds(), (std::vector<std::string>{"other"}));
}

TEST(IdCache, ConsumedAssertionsAreRefusedUntilTheirTimeHasPassed) {
  ManualCache c;
  const Instant start = c.clock.now();
  EXPECT_TRUE(c.cache.useAssertion("a1", start + seconds(480)));
  EXPECT_TRUE(c.cache.useAssertion("a2", start + seconds(60)));
  EXPECT_FALSE(c.cache.useAssertion("a1", start + seconds(480)));
  c.clock.advance(seconds(61));
  c.cache.cleanCache();
  EXPECT_EQ(c.cache.usedAssertionCount(), 1u);
  EXPECT_TRUE(c.cache.useAssertion("a2", start + seconds(200)));
  EXPECT_FALSE(c.cache.useAssertion("a1", start + seconds(480)));
  c.clock.advance(seconds(420));
  // Recording drops what has passed even without a tick.
  EXPECT_TRUE(c.cache.useAssertion("a1", start + seconds(900)));
  EXPECT_EQ(c.cache.usedAssertionCount(), 1u);
}

}  // namespace
}  // namespace saml::sp
