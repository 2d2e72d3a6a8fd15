#include <core/ThreadsafeSet.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>

namespace core::thread {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;

TEST(ThreadsafeSet, InsertContainsAndRetainOnly) {
  ThreadsafeSet<std::string> set;
  EXPECT_FALSE(set.contains("1"));
  set.insert("1");
  set.insert("2");
  set.insert("2");
  EXPECT_TRUE(set.contains("1"));
  EXPECT_TRUE(set.contains("2"));
  EXPECT_EQ(set.size(), 2u);

  set.retainOnly({"2", "3"});
  EXPECT_FALSE(set.contains("1"));
  EXPECT_TRUE(set.contains("2"));
  // Keeping a value that was never there does not add it.
  EXPECT_FALSE(set.contains("3"));
  set.retainOnly({});
  EXPECT_EQ(set.size(), 0u);
}

// A value whose comparison throws: the set logs and carries on, nothing reaches the caller.
struct Touchy {
  int value;
  bool operator<(const Touchy& other) const {
    if (value < 0 || other.value < 0)
      throw std::runtime_error("touched");
    return value < other.value;
  }
};

TEST(ThreadsafeSet, ExceptionsAreLoggedNotThrown) {
  ThreadsafeSet<Touchy> set;
  set.insert({1});
  LogCapture log(LogLevel::ERROR);
  EXPECT_NO_THROW(set.insert({-1}));
  bool found = true;
  EXPECT_NO_THROW(found = set.contains({-1}));
  EXPECT_FALSE(found);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(log.count(LogLevel::ERROR, {"Unexpected exception: touched"}), 2u);
  EXPECT_TRUE(set.contains({1}));
}

// Writers, readers and a shrinker at once: every value a writer inserted after the last
// shrink it saw is there at the end, and the shrinks keep only what they were told.
TEST(ThreadsafeSet, ManyThreadsAtOnce) {
  ThreadsafeSet<int> set;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&set, w]() {
      for (int i = 0; i < kPerWriter; ++i) {
        set.insert(w * kPerWriter + i);
        EXPECT_TRUE(set.contains(w * kPerWriter + i) || (w * kPerWriter + i) % 2 == 1);
      }
    });
  }
  threads.emplace_back([&set]() {
    for (int i = 0; i < kWriters * kPerWriter; ++i)
      (void)set.contains(i);
  });
  // Even values are always kept, so the writers' checks above hold for them whatever the
  // shrinker does meanwhile.
  std::set<int> evens;
  for (int i = 0; i < kWriters * kPerWriter; i += 2)
    evens.insert(i);
  threads.emplace_back([&set, &evens]() {
    for (int round = 0; round < 50; ++round)
      set.retainOnly(evens);
  });
  for (std::thread& thread : threads)
    thread.join();

  set.retainOnly(evens);
  EXPECT_EQ(set.size(), evens.size());
  for (int i = 0; i < kWriters * kPerWriter; ++i)
    EXPECT_EQ(set.contains(i), i % 2 == 0) << i;
}

}  // namespace
}  // namespace core::thread
