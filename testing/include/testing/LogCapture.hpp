// Collects the lines the logger writes while it exists, for assertions on level and text.

#ifndef TESTING_LOG_CAPTURE_HPP
#define TESTING_LOG_CAPTURE_HPP

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

namespace test_support {

class LogCapture {
 public:
  using Line = std::pair<core::log::LogLevel, std::string>;

  // Every level by default; a lower ceiling shows what a less verbose log would get.
  explicit LogCapture(core::log::LogLevel level = core::log::LogLevel::TRACE)
      : destination_(std::make_shared<Destination>(nextId(), level)) {
    core::log::addLogDestination(destination_);
  }
  ~LogCapture() { core::log::removeLogDestination(destination_->getId()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> guard(destination_->mutex);
    return destination_->lines;
  }

  // Whether a line of `level` holds `text`.
  bool contains(core::log::LogLevel level, const std::string& text) const {
    for (const auto& [lineLevel, line] : lines()) {
      if (lineLevel == level && line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

  // How many lines of `level` hold every one of `parts`.
  std::size_t count(core::log::LogLevel level, const std::vector<std::string>& parts) const {
    std::size_t found = 0;
    for (const auto& [lineLevel, line] : lines()) {
      bool all = lineLevel == level;
      for (const std::string& part : parts)
        all = all && line.find(part) != std::string::npos;
      found += all ? 1 : 0;
    }
    return found;
  }

  bool empty() const { return lines().empty(); }

  // Every line, for a failure message.
  std::string text() const {
    std::string all;
    for (const auto& [lineLevel, line] : lines())
      all += line + "\n";
    return all;
  }

 private:
  struct Destination : core::log::ILogDestination {
    Destination(const std::string& id, core::log::LogLevel level)
        : ILogDestination(id, level, core::log::LogMessageFormatType::PRETTY, false) {}
    void refresh(const core::log::RefreshParams&) override {}
    void writeLog(core::log::LogLevel level, const std::string& message) override {
      std::lock_guard<std::mutex> guard(mutex);
      lines.emplace_back(level, message);
    }
    mutable std::mutex mutex;
    std::vector<Line> lines;
  };

  static std::string nextId() {
    static std::atomic<int> counter{0};
    return "test-log-capture-" + std::to_string(++counter);
  }

  std::shared_ptr<Destination> destination_;
};

}  // namespace test_support

#endif  // TESTING_LOG_CAPTURE_HPP
