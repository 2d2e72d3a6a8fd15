// Collects the log lines written while it is registered, for tests that check what an
// operation logged.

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

class CapturingDestination : public log::ILogDestination {
 public:
  explicit CapturingDestination(const std::string& id)
      : ILogDestination(id, log::LogLevel::TRACE, log::LogMessageFormatType::PRETTY, false) {}

  void refresh(const log::RefreshParams&) override {}
  void writeLog(log::LogLevel level, const std::string& message) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(level, message);
  }

  std::vector<std::pair<log::LogLevel, std::string>> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<log::LogLevel, std::string>> lines_;
};

// Registers a fresh destination for its lifetime.
class LogCapture {
 public:
  LogCapture() : destination_(std::make_shared<CapturingDestination>(nextId())) {
    log::addLogDestination(destination_);
  }
  ~LogCapture() { log::removeLogDestination(destination_->getId()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines of `level` that hold every one of `parts`.
  int count(log::LogLevel level, const std::vector<std::string>& parts) const {
    int found = 0;
    for (const auto& [lineLevel, text] : destination_->lines()) {
      if (lineLevel != level)
        continue;
      bool all = true;
      for (const auto& part : parts)
        all = all && text.find(part) != std::string::npos;
      if (all)
        ++found;
    }
    return found;
  }
  std::size_t size() const { return destination_->lines().size(); }

 private:
  static std::string nextId() {
    static std::atomic<int> counter{0};
    return "test-capture-" + std::to_string(counter++);
  }
  std::shared_ptr<CapturingDestination> destination_;
};

}  // namespace core::testing

#endif  // CORE_TESTS_LOG_CAPTURE_HPP
