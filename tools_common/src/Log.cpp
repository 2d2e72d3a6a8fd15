/*
 * Builds typed log values and attributes, and passes log lines to a handler. The static
 * constructors of Value tag a payload with its kind, and the free functions pair such a value with
 * a key. A Logger wraps a handler: the level methods go through Log, which asks the handler about
 * the level before it builds a Record. One process-wide default handler is read and replaced
 * through atomic shared_ptr operations.
 */
#include <tools_common/Log.hpp>

#include <atomic>
#include <utility>

#include <tools_common/HalveryHandler.hpp>

namespace tools::log {

Value::Value() = default;

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}

Value Value::Int64(std::int64_t number) {
  Value v;
  v.kind_ = Kind::Int64;
  v.signed_ = number;
  return v;
}

Value Value::Uint64(std::uint64_t number) {
  Value v;
  v.kind_ = Kind::Uint64;
  v.unsigned_ = number;
  return v;
}

Value Value::Float64(double number) {
  Value v;
  v.kind_ = Kind::Float64;
  v.float_ = number;
  return v;
}

Value Value::Bool(bool flag) {
  Value v;
  v.kind_ = Kind::Bool;
  // Flags share signed_ with Int64 and Duration, so kind_ has to be checked before the number is
  // read.
  v.signed_ = flag ? 1 : 0;
  return v;
}

Value Value::Duration(std::chrono::nanoseconds duration) {
  Value v;
  v.kind_ = Kind::Duration;
  v.signed_ = duration.count();
  return v;
}

Value Value::Time(std::chrono::system_clock::time_point time) {
  Value v;
  v.kind_ = Kind::Time;
  v.time_ = time;
  return v;
}

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::Group;
  // The list sits behind a shared pointer to const, so copies of the Value share the attributes
  // instead of duplicating them.
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::Valuer(std::shared_ptr<const LogValuer> valuer) {
  Value v;
  v.kind_ = Kind::LogValuer;
  v.valuer_ = std::move(valuer);
  return v;
}

Value Value::Any(std::any object) {
  Value v;
  v.kind_ = Kind::Any;
  v.any_ = std::move(object);
  return v;
}

// Without a group this refers to a static empty vector; otherwise the reference lasts only while
// some Value still shares the group.
const std::vector<Attr>& Value::group() const {
  static const std::vector<Attr> empty;
  return group_ ? *group_ : empty;
}

// Asks again while LogValue yields another valuer, at most 100 times, so a valuer that returns
// itself cannot loop forever. Past that limit the result still has kind LogValuer. A null valuer
// becomes an empty Any.
Value Value::resolve() const {
  Value v = *this;
  for (int i = 0; i < 100 && v.kind_ == Kind::LogValuer; ++i) {
    if (!v.valuer_)
      return Value::Any({});
    Value next = v.valuer_->LogValue();
    v = std::move(next);
  }
  return v;
}

Attr String(std::string key, std::string value) {
  return {std::move(key), Value::String(std::move(value))};
}
Attr Int(std::string key, std::int64_t value) {
  return {std::move(key), Value::Int64(value)};
}
Attr Uint64(std::string key, std::uint64_t value) {
  return {std::move(key), Value::Uint64(value)};
}
Attr Float64(std::string key, double value) {
  return {std::move(key), Value::Float64(value)};
}
Attr Bool(std::string key, bool value) {
  return {std::move(key), Value::Bool(value)};
}
Attr Duration(std::string key, std::chrono::nanoseconds value) {
  return {std::move(key), Value::Duration(value)};
}
Attr Time(std::string key, std::chrono::system_clock::time_point value) {
  return {std::move(key), Value::Time(value)};
}
Attr Group(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value::Group(std::move(attrs))};
}
Attr Any(std::string key, std::any value) {
  return {std::move(key), Value::Any(std::move(value))};
}
Attr Err(const core::Error& error) {
  return {"error", Value::Any(error)};
}

Logger::Logger(HandlerPtr handler) : handler_(std::move(handler)) {}

Logger Logger::With(std::vector<Attr> attrs) const {
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  return Logger(handler_->WithGroup(std::move(name)));
}

void Logger::Log(Level level, std::string message, std::vector<Attr> attrs) const {
  // Checked first so that a disabled level costs no clock reading and no Record.
  if (!handler_ || !handler_->Enabled(level))
    return;
  Record record{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs)};
  core::ignore(handler_->Handle(record),
               "a log line that cannot be written has nowhere to be told");
}

void Logger::Debug(std::string message, std::vector<Attr> attrs) const {
  Log(LevelDebug, std::move(message), std::move(attrs));
}
void Logger::Info(std::string message, std::vector<Attr> attrs) const {
  Log(LevelInfo, std::move(message), std::move(attrs));
}
void Logger::Warn(std::string message, std::vector<Attr> attrs) const {
  Log(LevelWarn, std::move(message), std::move(attrs));
}
void Logger::Error(std::string message, std::vector<Attr> attrs) const {
  Log(LevelError, std::move(message), std::move(attrs));
}

namespace {

// Built on first use. It returns a reference because the atomic load and store must act on this
// one pointer; a plain read during a store would be a data race.
std::shared_ptr<const Handler>& defaultHandler() {
  static std::shared_ptr<const Handler> handler = standardHalveryHandler("tool");
  return handler;
}

}  // namespace

// The logger keeps the handler it loaded, so a later SetDefault does not change loggers already
// handed out.
Logger Default() {
  return Logger(std::atomic_load(&defaultHandler()));
}

void SetDefault(Logger logger) {
  std::atomic_store(&defaultHandler(), logger.handler());
}

}  // namespace tools::log
