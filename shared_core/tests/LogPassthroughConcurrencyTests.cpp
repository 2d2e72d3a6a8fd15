// Relayed lines arrive from several reader threads while destinations come and go: every line
// reaches the destination that stays registered, whole and exactly once.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Logger.hpp>

#include "LogCapture.hpp"

namespace {

using core::log::LogLevel;

// Four relay threads write lines while a fifth keeps registering and removing a second destination
// under one id. The destination registered before they start is read only after all five are
// joined, so its contents are final by then.
class LogPassthroughConcurrencyTest : public test_log::LoggerTest {};

TEST_F(LogPassthroughConcurrencyTest, RelaysWhileTheRegistryChanges) {
  auto stays = capture("a-stays", LogLevel::TRACE);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;

  std::vector<std::thread> relays;
  for (int t = 0; t < kThreads; ++t) {
    relays.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Thread number and index make the id unique: "2-17" comes from one relay call only, so a
        // line seen twice means a repeated delivery.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (i % 2 == 0)
          core::log::writePassthroughMessage("local", "t [p] INFO " + id + "\n");
        else
          core::log::writePassthroughMessage("local",
                                             R"({"level":"WARNING","message":")" + id + "\"}\n");
      }
    });
  }
  std::thread churn([this] {
    for (int i = 0; i < 200; ++i) {
      capture("b-churn", LogLevel::TRACE);
      core::log::removeLogDestination("b-churn");
    }
  });
  for (std::thread& relay : relays)
    relay.join();
  churn.join();

  std::map<std::string, int> seen;
  for (const std::string& line : stays->texts()) {
    // Two lines run together would put the first line feed before the end.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    bool marked = line.find("[p, log-source: local] INFO ") != std::string::npos ||
                  line.find(R"("logSource":"local"})") != std::string::npos;
    EXPECT_TRUE(marked) << line;
    ++seen[line];
  }
  // 4 * 300 gives 1200 distinct lines, so a lost line shows here and a repeated one in the counts
  // below.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& [line, count] : seen)
    EXPECT_EQ(count, 1) << line;
}

}  // namespace
