// How the migration reports: every message goes to the log file whole and without colour, and
// to the screen with its colour and long texts cut; section headers and prompts are bold on
// standard error.

#ifndef SHIFTLODE_PRINTER_HPP
#define SHIFTLODE_PRINTER_HPP

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shiftlode {

// One value of a log call. Texts are cleaned for the log file and cut for the screen; values
// of other kinds (lists, errors, numbers) are written as rendered, whole, in both.
struct LogArg {
  LogArg(const char* text) : text(text) {}             // NOLINT: a text value
  LogArg(std::string text) : text(std::move(text)) {}  // NOLINT: a text value
  // A value that is not a text, already rendered.
  static LogArg value(std::string rendered) {
    LogArg arg(std::move(rendered));
    arg.isText = false;
    return arg;
  }

  std::string text;
  bool isText = true;
};

// The logging function of a migration: one call writes one line, its values separated by
// blanks.
using Printer = std::function<void(const std::vector<LogArg>& values)>;

// Writes the values on one line to standard output.
Printer screenPrinter();

// The log-file copy of a call's values: leading line breaks of a first text value removed,
// then every colour sequence (escape, "[", digits, "m") of every text value.
std::vector<LogArg> logFileCopy(std::vector<LogArg> values);
// The screen copy: every text value longer than 512 bytes cut to its first 512 and "...".
std::vector<LogArg> screenCopy(std::vector<LogArg> values);
// The values joined by single blanks.
std::string joinValues(const std::vector<LogArg>& values);
// "YYYY-MM-DDThh:mm:ss.ffffffZ" in UTC.
std::string logTime(std::chrono::system_clock::time_point time);

// Writes "[<user>] [<time>] " and the log-file copy to `logFd`, and the screen copy to
// `screenFd`, each as one line.
void LogPrintln(int logFd, const std::string& user, const std::vector<LogArg>& values,
                int screenFd = 1,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The two lines of a log call: the log file's (stamped) and the screen's.
std::pair<std::string, std::string> logLines(const std::string& user,
                                             const std::vector<LogArg>& values,
                                             std::chrono::system_clock::time_point now);

// The log of a run: each call's lines are written at once, or, while a batch is open (the rows
// of a table), gathered and written together when 64 KiB or 100 ms have gathered and when the
// batch closes, so that a copied row costs no writes of its own.
class LogOutput {
 public:
  LogOutput(int logFd, std::string user, int screenFd = 1);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  void println(const std::vector<LogArg>& values,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  void batch(bool open);

 private:
  void flush();

  int logFd_;
  std::string user_;
  int screenFd_;
  bool batching_ = false;
  std::string fileText_;
  std::string screenText_;
  std::chrono::steady_clock::time_point firstKept_;
};

// Styled messages.
std::string red(std::string_view text);
std::string yellow(std::string_view text);
std::string green(std::string_view text);
std::string grey(std::string_view text);

// A line break, five box-drawing lines, the title and five more.
std::string headerText(std::string_view title);

// Writes bold on (escape "[1m") or off (escape "[0m") to standard error.
void boldOn(int fd = 2);
void boldOff(int fd = 2);

}  // namespace shiftlode

#endif  // SHIFTLODE_PRINTER_HPP
