// The tools' structured-logging front end: a record is a time, a signed level, a message and
// an ordered list of typed attributes; a handler turns records into output. Handlers never
// change after they are made, so any thread may log through one at any time.

#ifndef TOOLS_COMMON_LOG_HPP
#define TOOLS_COMMON_LOG_HPP

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>

namespace tools::log {

// Levels are signed integers; the named ones are spaced four apart so that levels between
// them can be written as offsets (INFO+2).
using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;

struct Attr;
class Value;

// A value that computes itself when a handler needs it.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

class Value {
 public:
  enum class Kind { Any, Bool, Duration, Float64, Int64, String, Time, Uint64, Group, LogValuer };

  Value();
  static Value String(std::string text);
  static Value Int64(std::int64_t number);
  static Value Uint64(std::uint64_t number);
  static Value Float64(double number);
  static Value Bool(bool flag);
  static Value Duration(std::chrono::nanoseconds duration);
  static Value Time(std::chrono::system_clock::time_point time);
  static Value Group(std::vector<Attr> attrs);
  static Value Valuer(std::shared_ptr<const LogValuer> valuer);
  // Any other object; a `core::Error` is written as its text.
  static Value Any(std::any object);

  Kind kind() const { return kind_; }
  const std::string& string() const { return text_; }
  std::int64_t int64() const { return signed_; }
  std::uint64_t uint64() const { return unsigned_; }
  double float64() const { return float_; }
  bool boolean() const { return signed_ != 0; }
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(signed_); }
  std::chrono::system_clock::time_point time() const { return time_; }
  const std::vector<Attr>& group() const;
  const std::any& any() const { return any_; }
  // For a value that computes itself: its value, asked for until it is no longer such a value
  // (at most 100 times, as a valuer returning itself would loop forever).
  Value resolve() const;

 private:
  Kind kind_ = Kind::Any;
  std::string text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  std::chrono::system_clock::time_point time_;
  std::shared_ptr<const std::vector<Attr>> group_;
  std::shared_ptr<const LogValuer> valuer_;
  std::any any_;
};

struct Attr {
  std::string key;
  Value value;
};

Attr String(std::string key, std::string value);
Attr Int(std::string key, std::int64_t value);
Attr Uint64(std::string key, std::uint64_t value);
Attr Float64(std::string key, double value);
Attr Bool(std::string key, bool value);
Attr Duration(std::string key, std::chrono::nanoseconds value);
Attr Time(std::string key, std::chrono::system_clock::time_point value);
Attr Group(std::string key, std::vector<Attr> attrs);
Attr Any(std::string key, std::any value);
// The attribute "error" holding the error.
Attr Err(const core::Error& error);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = LevelInfo;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes the record; the writer's error, or success.
  virtual core::Error Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

using HandlerPtr = std::shared_ptr<const Handler>;

class Logger {
 public:
  explicit Logger(HandlerPtr handler);

  const HandlerPtr& handler() const { return handler_; }
  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;

  // Builds a record stamped with the current time and hands it to the handler when the
  // handler is enabled for the level; the handler's error is dropped, as logging has no one
  // to report it to.
  void Log(Level level, std::string message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string message, std::vector<Attr> attrs = {}) const;
  void Info(std::string message, std::vector<Attr> attrs = {}) const;
  void Warn(std::string message, std::vector<Attr> attrs = {}) const;
  void Error(std::string message, std::vector<Attr> attrs = {}) const;

 private:
  HandlerPtr handler_;
};

// The process-wide logger. Until `SetDefault` is called it writes through `halveryHandler`
// to standard output at DEBUG with the program id "tool". `SetDefault` is meant for start-up;
// it is safe against concurrent logging all the same.
Logger Default();
void SetDefault(Logger logger);

}  // namespace tools::log

#endif  // TOOLS_COMMON_LOG_HPP
