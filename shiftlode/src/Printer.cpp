#include <shiftlode/Printer.hpp>

#include <cctype>
#include <cstdio>
#include <ctime>

#include <shared_core/system/PosixSystem.hpp>

namespace shiftlode {

namespace {

constexpr std::size_t kScreenLimit = 512;
// What a batch gathers at most, and for how long.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr auto kBatchAge = std::chrono::milliseconds(100);

// Removes every escape, "[", one or more digits, "m".
std::string withoutColour(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
        ++j;
      if (j > i + 2 && j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    result += text[i++];
  }
  return result;
}

std::string styled(const char* selector, std::string_view text) {
  std::string result = "\x1b";
  result += selector;
  result += text;
  result += "\x1b[0m";
  return result;
}

}  // namespace

Printer screenPrinter() {
  return [](const std::vector<LogArg>& values) {
    core::system::posix::writeAll(1, joinValues(values) + "\n");
  };
}

std::vector<LogArg> logFileCopy(std::vector<LogArg> values) {
  if (!values.empty() && values.front().isText) {
    std::string& first = values.front().text;
    first.erase(0, first.find_first_not_of('\n'));
  }
  for (LogArg& value : values) {
    if (value.isText)
      value.text = withoutColour(value.text);
  }
  return values;
}

std::vector<LogArg> screenCopy(std::vector<LogArg> values) {
  for (LogArg& value : values) {
    if (value.isText && value.text.size() > kScreenLimit) {
      value.text.resize(kScreenLimit);
      value.text += "...";
    }
  }
  return values;
}

std::string joinValues(const std::vector<LogArg>& values) {
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      line += ' ';
    line += values[i].text;
  }
  return line;
}

std::string logTime(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return buffer;
}

std::pair<std::string, std::string> logLines(const std::string& user,
                                             const std::vector<LogArg>& values,
                                             std::chrono::system_clock::time_point now) {
  return {"[" + user + "] [" + logTime(now) + "] " + joinValues(logFileCopy(values)) + "\n",
          joinValues(screenCopy(values)) + "\n"};
}

void LogPrintln(int logFd, const std::string& user, const std::vector<LogArg>& values, int screenFd,
                std::chrono::system_clock::time_point now) {
  const auto [fileLine, screenLine] = logLines(user, values, now);
  core::system::posix::writeAll(logFd, fileLine);
  core::system::posix::writeAll(screenFd, screenLine);
}

LogOutput::LogOutput(int logFd, std::string user, int screenFd)
    : logFd_(logFd), user_(std::move(user)), screenFd_(screenFd) {}

LogOutput::~LogOutput() {
  flush();
}

void LogOutput::println(const std::vector<LogArg>& values,
                        std::chrono::system_clock::time_point now) {
  if (!batching_) {
    LogPrintln(logFd_, user_, values, screenFd_, now);
    return;
  }
  const auto [fileLine, screenLine] = logLines(user_, values, now);
  if (fileText_.empty())
    firstKept_ = std::chrono::steady_clock::now();
  fileText_ += fileLine;
  screenText_ += screenLine;
  if (fileText_.size() + screenText_.size() >= kBatchBytes ||
      std::chrono::steady_clock::now() - firstKept_ >= kBatchAge)
    flush();
}

void LogOutput::batch(bool open) {
  batching_ = open;
  if (!open)
    flush();
}

void LogOutput::flush() {
  if (!fileText_.empty())
    core::system::posix::writeAll(logFd_, fileText_);
  if (!screenText_.empty())
    core::system::posix::writeAll(screenFd_, screenText_);
  fileText_.clear();
  screenText_.clear();
}

std::string red(std::string_view text) {
  return styled("[31m", text);
}

std::string yellow(std::string_view text) {
  return styled("[33m", text);
}

std::string green(std::string_view text) {
  return styled("[32m", text);
}

std::string grey(std::string_view text) {
  return styled("[90m", text);
}

std::string headerText(std::string_view title) {
  static constexpr std::string_view kLines = "\u2500\u2500\u2500\u2500\u2500";
  std::string text = "\n";
  text += kLines;
  text += ' ';
  text += title;
  text += ' ';
  text += kLines;
  return text;
}

void boldOn(int fd) {
  core::system::posix::writeAll(fd, "\x1b[1m");
}

void boldOff(int fd) {
  core::system::posix::writeAll(fd, "\x1b[0m");
}

}  // namespace shiftlode
