#include <core/http/SslContextCache.hpp>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ssl/context.hpp>

#include <testing/LogCapture.hpp>

using core::http::ssl::SslContextCache;

TEST(SslContextCacheConcurrencyTest, RacersOnOneKeyShareTheCachedContext) {
  SslContextCache::clearCache();
  test_support::LogCapture log;
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<boost::asio::ssl::context>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = SslContextCache::getContext(false, "");
    });
  }
  for (auto& thread : threads)
    thread.join();

  auto cached = SslContextCache::getContext(false, "");
  ASSERT_NE(cached, nullptr);
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(got[i], cached) << "thread " << i;

  // However many built a context, exactly one was stored.
  int created = 0;
  for (const auto& [level, line] : log.lines()) {
    if (line.find("Created new SSL context") != std::string::npos)
      ++created;
  }
  EXPECT_EQ(created, 1);
  SslContextCache::clearCache();
}
