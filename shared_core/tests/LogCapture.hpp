// A log destination for tests that keeps every line it wants, and a fixture that gives each
// test a fresh logger and a fixed clock.

#ifndef SHARED_CORE_TESTS_LOG_CAPTURE_HPP
#define SHARED_CORE_TESTS_LOG_CAPTURE_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

namespace test_log {

class CaptureDestination : public core::log::ILogDestination {
 public:
  CaptureDestination(
      const std::string& id, core::log::LogLevel level,
      core::log::LogMessageFormatType format = core::log::LogMessageFormatType::PRETTY,
      bool reloadable = false)
      : ILogDestination(id, level, format, reloadable) {}

  void refresh(const core::log::RefreshParams&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++refreshes_;
  }

  void writeLog(core::log::LogLevel level, const std::string& message) override {
    if (static_cast<int>(getLogLevel()) < static_cast<int>(level))
      return;
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(level, message);
  }

  std::vector<std::pair<core::log::LogLevel, std::string>> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const auto& [level, line] : lines())
      result.push_back(line);
    return result;
  }

  bool contains(const std::string& part) const {
    for (const auto& line : texts()) {
      if (line.find(part) != std::string::npos)
        return true;
    }
    return false;
  }

  int refreshes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return refreshes_;
  }

  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<core::log::LogLevel, std::string>> lines_;
  int refreshes_ = 0;
};

// 2024-05-01 10:00:00.25 UTC.
inline boost::posix_time::ptime fixedTime() {
  return boost::posix_time::ptime(
      boost::gregorian::date(2024, 5, 1),
      boost::posix_time::hours(10) + boost::posix_time::milliseconds(250));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log::resetLoggerForTest();
    core::log::setLogClockForTest(&fixedTime);
  }
  void TearDown() override {
    core::log::resetLoggerForTest();
    core::log::setLogClockForTest(nullptr);
  }

  std::shared_ptr<CaptureDestination> capture(
      const std::string& id, core::log::LogLevel level = core::log::LogLevel::TRACE,
      core::log::LogMessageFormatType format = core::log::LogMessageFormatType::PRETTY,
      const std::string& section = std::string(), bool reloadable = false) {
    auto destination = std::make_shared<CaptureDestination>(id, level, format, reloadable);
    if (section.empty())
      core::log::addLogDestination(destination);
    else
      core::log::addLogDestination(destination, section);
    return destination;
  }
};

}  // namespace test_log

#endif  // SHARED_CORE_TESTS_LOG_CAPTURE_HPP
