#include <shared_core/Error.hpp>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core {
namespace {

// Many threads copy one error, change their copies and drop them while the original is
// read. Each copy must see only its own changes and the original must stay as it was.
TEST(ErrorConcurrency, CopiesChangedOnManyThreadsStayApart) {
  Error original("system", 2, "shared", ERROR_LOCATION);
  original.addProperty("base", "0");
  const Error cause("cause", 1, ERROR_LOCATION);
  Error withCause("outer", 3, cause, ERROR_LOCATION);

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Error copy = original;
        Error second = copy;
        copy.addProperty("thread", std::to_string(t));
        copy.addOrUpdateProperty("base", std::to_string(i));
        if (copy.getProperties().size() != 2 || copy.getProperty("base") != std::to_string(i))
          ++failures[t];
        if (second.getProperties().size() != 1 || second.getProperty("base") != "0")
          ++failures[t];
        Error chained = withCause;
        chained.addProperty("k", "v");
        if (chained.getCause() != cause)
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(original.getProperties(), (Error::Properties{{"base", "0"}}));
}

// One success value read by many threads at once, as a shared default result is: every
// query answers from no body at all, and copies of it must stay successes.
TEST(ErrorConcurrency, OneSuccessReadOnManyThreads) {
  const Success success;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Error copy = success;
        if (copy || success.getCode() != 0 || !success.getName().empty() ||
            !success.getMessage().empty() || !success.getProperties().empty() ||
            success.hasCause() || success.getLocation().hasLocation() || copy != success)
          ++failures[t];
        copy.addProperty("thread", std::to_string(t));
        if (copy.getProperties().size() != 1 || !success.getProperties().empty())
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace core
