// Many threads log while the registry changes, a destination logs from inside writeLog and a
// property fails its check while it is rendered. Nothing may block and every line that reaches
// a destination must be whole.

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Logger.hpp>

#include "LogCapture.hpp"

namespace {

using core::log::LogLevel;
using core::log::LogMessageFormatType;
using core::log::LogMessageProperties;
using test_log::CaptureDestination;

// Logs once from inside every writeLog that is not itself carrying such a nested message.
class NestedLoggingDestination : public core::log::ILogDestination {
 public:
  NestedLoggingDestination()
      : ILogDestination("nested", LogLevel::TRACE, LogMessageFormatType::JSON, false) {}
  void refresh(const core::log::RefreshParams&) override {}
  void writeLog(LogLevel, const std::string& message) override {
    if (message.find("nested from writeLog") == std::string::npos)
      core::log::logDebugMessage("nested from writeLog");
  }
};

bool isWholeLine(const std::string& line) {
  return !line.empty() && line.find('\n') == line.size() - 1 && line.rfind("2024-05-01T", 0) == 0;
}

class LoggerStressTest : public test_log::LoggerTest {};

TEST_F(LoggerStressTest, LoggingWhileTheRegistryChanges) {
  const int workers = 16;
  const int messages = 200;
  auto all = capture("all");
  core::log::addLogDestination(std::make_shared<NestedLoggingDestination>());

  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::vector<std::shared_ptr<CaptureDestination>> churnedDestinations;
  std::thread churn([&] {
    for (int round = 0; !stop.load(); ++round) {
      auto destination = std::make_shared<CaptureDestination>(
          "churn-" + std::to_string(round % 4), LogLevel::TRACE,
          round % 2 ? LogMessageFormatType::JSON : LogMessageFormatType::PRETTY, round % 3 == 0);
      core::log::addLogDestination(destination);
      core::log::addLogDestination(destination, "section-" + std::to_string(round % 2));
      if (churnedDestinations.size() < 64)
        churnedDestinations.push_back(destination);
      core::log::removeLogDestination(destination->getId());
      if (round % 5 == 0)
        core::log::removeReloadableLogDestinations();
      churned.fetch_add(1);
    }
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < workers; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < messages; ++i) {
        LogMessageProperties properties{{"n", i}};
        // A long is no loggable type: rendering it reports a failed check, which logs again
        // under the same shared hold.
        if (i % 10 == 0)
          properties.emplace_back("odd", 7L);
        core::log::logInfoMessage("worker " + std::to_string(t) + " message " + std::to_string(i),
                                  i % 3 == 0 ? "section-1" : "", properties, core::ErrorLocation());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // Let the registry change at least once more after the writers, then stop it.
  int seen = churned.load();
  while (churned.load() < seen + 2)
    std::this_thread::yield();
  stop = true;
  churn.join();

  const std::regex workerLine(R"(.* INFO worker (\d+) message (\d+) \[n: (\d+)\]\n)");
  std::map<int, int> perWorker;
  int nested = 0;
  int others = 0;
  for (const auto& line : all->texts()) {
    ASSERT_TRUE(isWholeLine(line)) << line;
    std::smatch match;
    if (line.find("nested from writeLog") != std::string::npos) {
      ++nested;
      continue;
    }
    ++others;
    if (std::regex_match(line, match, workerLine)) {
      ++perWorker[std::stoi(match[1])];
      EXPECT_EQ(match[2], match[3]);
    }
  }
  for (int t = 0; t < workers; ++t) {
    // Messages for "section-1" go to the defaults only while that section does not exist.
    EXPECT_GE(perWorker[t], messages - messages / 3 - 1) << "worker " << t;
  }
  EXPECT_EQ(nested, others);
  for (const auto& destination : churnedDestinations) {
    for (const auto& line : destination->texts()) {
      if (destination->getLogMessageFormatType() == LogMessageFormatType::JSON)
        EXPECT_TRUE(line.rfind("{\"time\":\"2024-05-01T", 0) == 0 &&
                    line.find('\n') == line.size() - 1)
            << line;
      else
        EXPECT_TRUE(isWholeLine(line)) << line;
    }
  }
}

}  // namespace
