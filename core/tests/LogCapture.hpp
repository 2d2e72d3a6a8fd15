// A log destination that keeps every line it receives, for tests that check what was logged
// by level and by substrings of the line.

#ifndef CORE_TESTS_LOG_CAPTURE_HPP
#define CORE_TESTS_LOG_CAPTURE_HPP

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

namespace core::testing {

class CapturedLog : public log::ILogDestination {
 public:
  CapturedLog()
      : ILogDestination("captured-log-" + std::to_string(nextId()), log::LogLevel::TRACE,
                        log::LogMessageFormatType::PRETTY, false) {}

  void refresh(const log::RefreshParams&) override {}
  void writeLog(log::LogLevel level, const std::string& message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(level, message);
  }

  std::vector<std::pair<log::LogLevel, std::string>> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

  // Lines of `level` that contain `text`.
  int count(log::LogLevel level, const std::string& text) const {
    int found = 0;
    for (const auto& [lineLevel, line] : lines()) {
      if (lineLevel == level && line.find(text) != std::string::npos)
        ++found;
    }
    return found;
  }

 private:
  static int nextId() {
    static std::atomic<int> id{0};
    return ++id;
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<log::LogLevel, std::string>> lines_;
};

// Registers a CapturedLog for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() : log_(std::make_shared<CapturedLog>()) { log::addLogDestination(log_); }
  ~LogCapture() { log::removeLogDestination(log_->getId()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const CapturedLog& operator*() const { return *log_; }
  const CapturedLog* operator->() const { return log_.get(); }

 private:
  std::shared_ptr<CapturedLog> log_;
};

}  // namespace core::testing

#endif  // CORE_TESTS_LOG_CAPTURE_HPP
