#include <idcrest/ResourceCache.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace idcrest
