// What the logger needs of the line forms beyond formatLogMessage: a line's time stamp, written
// once for both forms, and the line appended to a buffer the caller keeps.

#ifndef SHARED_CORE_LOG_LINE_HPP
#define SHARED_CORE_LOG_LINE_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>

namespace core::log {

// The time stamp of one line: the test clock's time when one is set, else the system clock read
// once, written without a stream or an allocation.
class LineTime {
 public:
  static LineTime now();
  std::string_view text() const { return std::string_view(text_, size_); }

 private:
  char text_[64];
  std::size_t size_ = 0;
};

// formatLogMessage's line for `time`, appended to `out`.
void appendLogMessage(std::string& out, const LineTime& time, LogLevel level,
                      const std::string& message, const std::string& programId,
                      LogMessageFormatType format,
                      const std::optional<LogMessageProperties>& properties,
                      const ErrorLocation& location, const Error& error);

}  // namespace core::log

#endif  // SHARED_CORE_LOG_LINE_HPP
