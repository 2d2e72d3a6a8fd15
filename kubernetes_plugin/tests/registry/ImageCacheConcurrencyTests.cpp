// The image cache with a scripted registry client whose calls are counted and can be held at
// a gate: the blocking cold start, freshness by whole seconds on an injected clock, one
// background refresh for 32 threads on a stale entry, warnings only after failures, and
// refreshes that fail, throw or outlive their entry. Every test waits for the background
// refreshes it started before it ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/registry/ImageCache.hpp>

#include <testing/LogCapture.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

// A gate threads wait at until it is opened.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = false;
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::vector<DiscoveredImage> imagesNamed(const std::string& prefix, int count) {
  std::vector<DiscoveredImage> images;
  for (int i = 0; i < count; ++i) {
    const std::string image = "registry.example.com/" + prefix + ":" + std::to_string(i);
    images.push_back({image, image, "", ""});
  }
  return images;
}

// Answers with what the test sets; discoverImages can be held at `release` (after opening
// `entered`).
class ScriptedClient : public IRegistryClient {
 public:
  core::Error authenticate() override {
    ++authenticates;
    std::lock_guard<std::mutex> guard(mutex_);
    return authError_;
  }
  core::Result<std::vector<DiscoveredImage>> discoverImages(const RegistryFilterConfig&) override {
    ++discovers;
    if (holding) {
      entered.open();
      release.wait();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (!throwText_.empty())
      throw std::runtime_error(throwText_);
    if (discoverError_)
      return tl::unexpected(discoverError_);
    return images_;
  }
  core::Error getCredentials(std::string*, std::string*) override { return core::Success(); }

  void answer(std::vector<DiscoveredImage> images) {
    std::lock_guard<std::mutex> guard(mutex_);
    images_ = std::move(images);
    authError_ = core::Success();
    discoverError_ = core::Success();
    throwText_.clear();
  }
  void failAuthentication() {
    std::lock_guard<std::mutex> guard(mutex_);
    authError_ = core::systemError(EACCES, "refused", ERROR_LOCATION);
  }
  void failDiscovery() {
    std::lock_guard<std::mutex> guard(mutex_);
    discoverError_ = core::systemError(EPROTO, "bad catalog", ERROR_LOCATION);
  }
  void throwOnDiscovery(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    throwText_ = text;
  }

  std::atomic<int> authenticates{0};
  std::atomic<int> discovers{0};
  std::atomic<bool> holding{false};
  Gate entered;
  Gate release;

 private:
  std::mutex mutex_;
  std::vector<DiscoveredImage> images_;
  core::Error authError_;
  core::Error discoverError_;
  std::string throwText_;
};

// A monotonic clock the test moves by hand, far from the clock's zero.
class TestClock {
 public:
  ImageCache::Clock::time_point now() const {
    return ImageCache::Clock::time_point(std::chrono::hours(1000)) +
           std::chrono::milliseconds(elapsed_.load());
  }
  void advance(std::chrono::milliseconds step) { elapsed_ += step.count(); }

 private:
  std::atomic<long long> elapsed_{0};
};

struct Cache {
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<ImageCache> cache = ImageCache::create();
  TestClock clock;

  explicit Cache(int ttl = 300) {
    cache->setClockForTest([this] { return clock.now(); });
    cache->addRegistry("r", client, RegistryFilterConfig(), ttl);
  }
  ~Cache() { cache->waitForBackgroundRefreshes(); }
};

std::vector<std::string> referencesOf(const std::vector<DiscoveredImage>& images) {
  std::vector<std::string> references;
  for (const DiscoveredImage& image : images)
    references.push_back(image.image);
  return references;
}

TEST(ImageCache, ColdStartBlocksEveryGet) {
  Cache fixture;
  fixture.client->answer(imagesNamed("first", 3));
  fixture.client->holding = true;
  test_support::LogCapture log;

  std::vector<DiscoveredImage> first;
  std::thread cold([&] { first = fixture.cache->get("r", nullptr); });
  ASSERT_TRUE(fixture.client->entered.wait());
  std::atomic<bool> secondReturned{false};
  std::vector<DiscoveredImage> second;
  std::thread other([&] {
    second = fixture.cache->get("r", nullptr);
    secondReturned = true;
  });
  // The second get waits for the first fetch under the exclusive lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondReturned);
  fixture.client->release.open();
  cold.join();
  other.join();
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(referencesOf(second), referencesOf(first));
  EXPECT_EQ(fixture.client->authenticates, 1);
  EXPECT_EQ(fixture.client->discovers, 1);
  EXPECT_TRUE(log.contains(core::log::LogLevel::INFO,
                           "Registry 'r': cold start \xE2\x80\x94 blocking while fetching images "
                           "from registry"));
  EXPECT_EQ(log.count(core::log::LogLevel::INFO, {"Registry 'r': cold start completed in ", "ms"}),
            1u);
  EXPECT_TRUE(fixture.cache->get("missing", nullptr).empty());
}

TEST(ImageCache, FreshForTheTimeToLiveInWholeSeconds) {
  Cache fixture(300);
  fixture.client->answer(imagesNamed("a", 1));
  ASSERT_EQ(fixture.cache->get("r", nullptr).size(), 1u);
  fixture.clock.advance(std::chrono::milliseconds(299900));
  std::vector<RegistryWarning> warnings;
  EXPECT_EQ(fixture.cache->get("r", &warnings).size(), 1u);
  EXPECT_EQ(fixture.client->discovers, 1);  // 299.9 s: still fresh
  fixture.clock.advance(std::chrono::milliseconds(100));
  fixture.client->answer(imagesNamed("b", 2));
  // 300 s: stale; the old list at once, and one refresh behind it.
  EXPECT_EQ(referencesOf(fixture.cache->get("r", &warnings)), referencesOf(imagesNamed("a", 1)));
  fixture.cache->waitForBackgroundRefreshes();
  EXPECT_EQ(fixture.client->discovers, 2);
  EXPECT_EQ(fixture.cache->get("r", &warnings).size(), 2u);
  EXPECT_TRUE(warnings.empty());

  // A time to live of 0: every get after the cold start finds the entry stale.
  Cache zero(0);
  zero.client->answer(imagesNamed("z", 1));
  zero.cache->get("r", nullptr);
  zero.cache->get("r", nullptr);
  zero.cache->waitForBackgroundRefreshes();
  EXPECT_EQ(zero.client->discovers, 2);
}

TEST(ImageCache, OneBackgroundRefreshForManyThreadsOnAStaleEntry) {
  Cache fixture(60);
  fixture.client->answer(imagesNamed("old", 4));
  ASSERT_EQ(fixture.cache->get("r", nullptr).size(), 4u);

  auto storm = [&](std::vector<std::vector<RegistryWarning>>& warnings) {
    std::vector<std::vector<DiscoveredImage>> results(32);
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i)
      threads.emplace_back(
          [&, i] { results[i] = fixture.cache->get("r", i % 2 == 0 ? &warnings[i] : nullptr); });
    for (std::thread& thread : threads)
      thread.join();
    return results;
  };

  // Stale after a successful refresh: the old list for all, at once (the refresh is held),
  // one refresh, no warning.
  fixture.clock.advance(std::chrono::seconds(61));
  fixture.client->answer(imagesNamed("new", 2));
  fixture.client->holding = true;
  std::vector<std::vector<RegistryWarning>> warnings(32);
  for (const auto& result : storm(warnings))
    EXPECT_EQ(referencesOf(result), referencesOf(imagesNamed("old", 4)));
  ASSERT_TRUE(fixture.client->entered.wait());
  fixture.client->release.open();
  fixture.cache->waitForBackgroundRefreshes();
  EXPECT_EQ(fixture.client->discovers, 2);
  for (const auto& list : warnings)
    EXPECT_TRUE(list.empty());
  EXPECT_EQ(fixture.cache->get("r", nullptr).size(), 2u);

  // A refresh that fails keeps the images and records the failure...
  fixture.clock.advance(std::chrono::seconds(61));
  fixture.client->holding = false;
  fixture.client->failDiscovery();
  EXPECT_EQ(fixture.cache->get("r", nullptr).size(), 2u);
  fixture.cache->waitForBackgroundRefreshes();
  EXPECT_EQ(fixture.client->discovers, 3);
  // ...which the next stale gets with a pointer report, once each.
  fixture.clock.advance(std::chrono::seconds(61));
  fixture.client->entered.close();
  fixture.client->release.close();
  fixture.client->holding = true;
  std::vector<std::vector<RegistryWarning>> stale(32);
  for (const auto& result : storm(stale))
    EXPECT_EQ(result.size(), 2u);
  for (int i = 0; i < 32; ++i) {
    if (i % 2 != 0)
      continue;
    ASSERT_EQ(stale[i].size(), 1u) << i;
    EXPECT_EQ(stale[i][0].registry, "r");
    EXPECT_EQ(stale[i][0].kind, RegistryWarning::STALE_CACHE);
    EXPECT_EQ(stale[i][0].message, "Discovery failed: Protocol error");
    EXPECT_STREQ(registryWarningKindName(stale[i][0].kind), "STALE_CACHE");
  }
  ASSERT_TRUE(fixture.client->entered.wait());
  fixture.client->release.open();
  fixture.cache->waitForBackgroundRefreshes();
  EXPECT_EQ(fixture.client->discovers, 4);
}

TEST(ImageCache, FailedColdStartAndInvalidation) {
  for (bool authentication : {true, false}) {
    SCOPED_TRACE(authentication ? "authentication" : "discovery");
    Cache fixture;
    fixture.client->answer({});
    if (authentication)
      fixture.client->failAuthentication();
    else
      fixture.client->failDiscovery();
    std::vector<RegistryWarning> warnings;
    EXPECT_TRUE(fixture.cache->get("r", &warnings).empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].kind, RegistryWarning::REGISTRY_ERROR);
    EXPECT_EQ(warnings[0].message, authentication ? "Authentication failed: Permission denied"
                                                  : "Discovery failed: Protocol error");
    // Not asked to discover when the login failed.
    EXPECT_EQ(fixture.client->discovers, authentication ? 0 : 1);
    // A fresh entry with an error gives no warning until it is stale again.
    warnings.clear();
    EXPECT_TRUE(fixture.cache->get("r", &warnings).empty());
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(fixture.cache->get("r", nullptr).empty());
  }
  EXPECT_STREQ(registryWarningKindName(RegistryWarning::REGISTRY_ERROR), "REGISTRY_ERROR");
  EXPECT_STREQ(registryWarningKindName(static_cast<RegistryWarning::Kind>(7)), "UNKNOWN");

  // invalidateAll makes the next get a blocking cold start again.
  Cache fixture;
  fixture.client->answer(imagesNamed("a", 2));
  fixture.cache->get("r", nullptr);
  fixture.cache->invalidateAll();
  fixture.client->answer(imagesNamed("b", 1));
  test_support::LogCapture log;
  EXPECT_EQ(referencesOf(fixture.cache->get("r", nullptr)), referencesOf(imagesNamed("b", 1)));
  EXPECT_EQ(fixture.client->discovers, 2);
  EXPECT_TRUE(log.contains(core::log::LogLevel::INFO, "Registry 'r': cold start"));
}

TEST(ImageCache, RefreshesThatThrowOrLoseTheirEntry) {
  {
    // A client that throws during a background refresh.
    Cache fixture(10);
    fixture.client->answer(imagesNamed("a", 1));
    fixture.cache->get("r", nullptr);
    fixture.clock.advance(std::chrono::seconds(10));
    fixture.client->throwOnDiscovery("boom");
    EXPECT_EQ(fixture.cache->get("r", nullptr).size(), 1u);
    fixture.cache->waitForBackgroundRefreshes();
    std::vector<RegistryWarning> warnings;
    EXPECT_EQ(fixture.cache->get("r", &warnings).size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Background refresh failed: boom");
    // The in-flight flag was reset: that stale get started another refresh.
    fixture.cache->waitForBackgroundRefreshes();
    EXPECT_EQ(fixture.client->discovers, 3);
  }
  {
    // An entry removed while its refresh runs: nothing is stored, the count still drops.
    Cache fixture(10);
    fixture.client->answer(imagesNamed("a", 1));
    fixture.cache->get("r", nullptr);
    fixture.clock.advance(std::chrono::seconds(10));
    fixture.client->holding = true;
    fixture.cache->get("r", nullptr);
    ASSERT_TRUE(fixture.client->entered.wait());
    fixture.cache->removeForTest("r");
    fixture.client->release.open();
    fixture.cache->waitForBackgroundRefreshes();
    EXPECT_TRUE(fixture.cache->get("r", nullptr).empty());
    fixture.cache->clear();
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
