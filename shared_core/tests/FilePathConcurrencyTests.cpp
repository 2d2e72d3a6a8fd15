#include <shared_core/FilePath.hpp>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core {
namespace {

// Paths are handed between threads by copy; copies share one body, so copying, reading and
// dropping them on many threads at once must leave every copy intact.
TEST(FilePathConcurrency, SharedPathsCopiedAndReadOnManyThreads) {
  const FilePath shared("/var//lib/vexmoor/jobs/");
  const FilePath empty;

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        FilePath copy = shared;
        FilePath child = copy.completePath("job-" + std::to_string(i) + ".job");
        FilePath none = empty;
        if (copy.getPath() != "/var/lib/vexmoor/jobs/" || !child.isWithin(shared) ||
            child.getExtension() != ".job" || !none.isEmpty() || copy != shared)
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(shared.getPath(), "/var/lib/vexmoor/jobs/");
}

}  // namespace
}  // namespace core
