#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <tools_common/HalveryHandler.hpp>

namespace tools::log {
namespace {

// Lines longer than the pipe's atomic-write size still arrive whole: each is one write.
TEST(HalveryHandlerConcurrency, ThreadsWritingToOnePipeNeverInterleaveLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string collected;
  std::thread reader([&] { collected = testing_support::readUntilEnd(fds[0]); });
  constexpr int kThreads = 16;
  constexpr int kLines = 200;
  {
    Logger logger(halveryHandler(descriptorSink(fds[1]), LevelDebug, "idcrest"));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&logger, t] {
        const std::string payload(1000 + 300 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          logger.With({Int("thread", t)}).Info("line", {Int("i", i), String("p", payload)});
      });
    for (std::thread& w : writers)
      w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::istringstream lines(collected);
  std::string line;
  int count = 0;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    ++count;
    const auto at = line.find("[thread: ");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    const int t = std::stoi(line.substr(at + 9));
    const std::string payload(1000 + 300 * t, static_cast<char>('a' + t));
    ASSERT_NE(line.find(", p: " + payload + "]"), std::string::npos) << "thread " << t;
    ASSERT_EQ(line.size(), line.find(payload) + payload.size() + 1);
    seen.insert(line.substr(at));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tools::log
