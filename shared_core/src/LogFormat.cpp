// Log levels and the two line forms (pretty text and one JSON object per line).

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <boost/any.hpp>
#include <boost/assert.hpp>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>

#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/Json.hpp>
#include "LogLine.hpp"

namespace core::log {

namespace {

using JsonAllocator = rapidjson::Document::AllocatorType;
using ToStringConverter = std::function<std::optional<std::string>(const boost::any&)>;
using ToJsonConverter = std::function<bool(const boost::any&, rapidjson::Value&, JsonAllocator&)>;
using ToStringMap = std::unordered_map<std::type_index, ToStringConverter>;
using ToJsonMap = std::unordered_map<std::type_index, ToJsonConverter>;

// Applies just when a clock has been set through setLogClockForTest; otherwise LineTime::now
// writes its stamp without a format string.
constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%S%FZ";

// Null means the system clock. The release store in the setter pairs with the acquire load in
// LineTime::now.
std::atomic<LogClock> s_clock{nullptr};

// Passing the allocator makes RapidJSON copy the characters, so the value may outlive `text`. The
// explicit length keeps zero bytes inside the text.
rapidjson::Value jsonString(const std::string& text, JsonAllocator& allocator) {
  return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Sets `name` in `object`: a name already present keeps its place and takes the new value.
void setMember(rapidjson::Value& object, const std::string& name, rapidjson::Value& value,
               JsonAllocator& allocator) {
  // The key used for the search only refers to `name`; a copy is made below when a new member is
  // added. RapidJSON moves values on assignment, so `value` is null for the caller afterwards.
  // Setting a=1, b=2, a=3 gives {"a":3,"b":2}.
  rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
  auto found = object.FindMember(key);
  if (found != object.MemberEnd())
    found->value = value;
  else
    object.AddMember(jsonString(name, allocator), value, allocator);
}

// The writer puts no line breaks between tokens and escapes those inside strings, so the result is
// a single line.
std::string writeCompact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

rapidjson::Value errorLocationToJson(const ErrorLocation& location, JsonAllocator& allocator) {
  rapidjson::Value object(rapidjson::kObjectType);
  object.AddMember("file", jsonString(location.getFile(), allocator), allocator);
  object.AddMember("function", jsonString(location.getFunction(), allocator), allocator);
  object.AddMember("lineNumber", rapidjson::Value(static_cast<std::int64_t>(location.getLine())),
                   allocator);
  return object;
}

// The log form of an error: not its own JSON form; the cause comes first and empty parts are
// left out.
rapidjson::Value errorToJson(const Error& error, JsonAllocator& allocator) {
  rapidjson::Value object(rapidjson::kObjectType);
  // Follows the chain of causes by recursion, so the innermost error ends up nested deepest. All
  // levels share one allocator, which must live as long as the returned value.
  if (error.hasCause())
    object.AddMember("cause", errorToJson(error.getCause(), allocator), allocator);
  object.AddMember("code", rapidjson::Value(error.getCode()), allocator);
  if (error.getLocation().hasLocation())
    object.AddMember("location", errorLocationToJson(error.getLocation(), allocator), allocator);
  object.AddMember("message", jsonString(error.getMessage(), allocator), allocator);
  if (!error.getName().empty())
    object.AddMember("type", jsonString(error.getName(), allocator), allocator);
  if (!error.getProperties().empty()) {
    rapidjson::Value properties(rapidjson::kObjectType);
    for (const auto& [name, value] : error.getProperties()) {
      rapidjson::Value text = jsonString(value, allocator);
      // setMember rather than AddMember, so a property name that occurs twice gives one member
      // with the later value.
      setMember(properties, name, text, allocator);
    }
    object.AddMember("properties", properties, allocator);
  }
  return object;
}

std::string errorToJsonText(const Error& error) {
  // The document serves only as the owner of the memory that `object` uses, so it has to be
  // declared first and thus be destroyed last.
  rapidjson::Document document;
  rapidjson::Value object = errorToJson(error, document.GetAllocator());
  return writeCompact(object);
}

// JSON has no NaN or infinity; such a value is written as null rather than breaking the line.
void setJsonDouble(rapidjson::Value& out, double value) {
  if (std::isfinite(value))
    out.SetDouble(value);
  else
    out.SetNull();
}

template <typename T>
ToStringConverter textOf(std::function<std::string(const T&)> render) {
  // Wraps a typed renderer so that converters for different types fit in one map. The pointer form
  // of any_cast returns null on a type mismatch instead of throwing, and that becomes "no text".
  return [render](const boost::any& value) -> std::optional<std::string> {
    const T* typed = boost::any_cast<T>(&value);
    if (typed == nullptr)
      return std::nullopt;
    return render(*typed);
  };
}

template <typename T>
ToJsonConverter jsonOf(std::function<void(const T&, rapidjson::Value&, JsonAllocator&)> render) {
  // The JSON counterpart of textOf: the result goes into `out`, and false means that the type did
  // not match and `out` was not touched.
  return [render](const boost::any& value, rapidjson::Value& out, JsonAllocator& allocator) {
    const T* typed = boost::any_cast<T>(&value);
    if (typed == nullptr)
      return false;
    render(*typed, out, allocator);
    return true;
  };
}

// A null pointer is logged as empty text, since building a std::string from null is undefined.
std::string charsText(const char* chars) {
  return chars == nullptr ? std::string() : std::string(chars);
}

// A JSON property value nested into the line. The line is built in a document of its own, so
// the value crosses over as its text; the parse is iterative, so a deep value cannot exhaust
// the stack on the way in. The text always parses (non-finite numbers are written as null).
void nestJson(const json::Value& value, rapidjson::Value& out, JsonAllocator& allocator) {
  // Parsing with the line's own allocator puts the nested nodes in the same memory pool, so they
  // stay valid after `nested` is gone.
  rapidjson::Document nested(&allocator);
  nested.Parse<rapidjson::kParseIterativeFlag>(value.write().c_str());
  if (nested.HasParseError()) {
    out.SetNull();
    return;
  }
  // The cast picks the plain value inside the document, and the assignment moves it out without
  // copying the tree.
  out = static_cast<rapidjson::Value&>(nested);
}

const ToStringMap& toStringMap() {
  // Built once and never freed, so lines can still be written during static destruction.
  static const ToStringMap* const s_logMessagePropertiesToStringMap = new ToStringMap{
      {typeid(std::int32_t),
       textOf<std::int32_t>([](const std::int32_t& v) { return safe_convert::numberToString(v); })},
      {typeid(std::uint64_t), textOf<std::uint64_t>([](const std::uint64_t& v) {
         return safe_convert::numberToString(v);
       })},
      {typeid(std::uint32_t), textOf<std::uint32_t>([](const std::uint32_t& v) {
         return safe_convert::numberToString(v);
       })},
      {typeid(float),
       textOf<float>([](const float& v) { return safe_convert::numberToString(v); })},
      {typeid(double),
       textOf<double>([](const double& v) { return safe_convert::numberToString(v); })},
      {typeid(bool), textOf<bool>([](const bool& v) { return std::string(v ? "true" : "false"); })},
      {typeid(std::string), textOf<std::string>([](const std::string& v) { return v; })},
      {typeid(const char*), textOf<const char*>([](const char* const& v) { return charsText(v); })},
      {typeid(char*), textOf<char*>([](char* const& v) { return charsText(v); })},
      {typeid(json::Object), textOf<json::Object>([](const json::Object& v) { return v.write(); })},
      {typeid(json::Array), textOf<json::Array>([](const json::Array& v) { return v.write(); })},
      {typeid(Error), textOf<Error>([](const Error& v) { return errorToJsonText(v); })},
  };
  // Lookup goes by the exact stored type, with no numeric conversion: a 16-bit integer, for
  // example, finds no entry. A type added here needs an entry in toJsonMap too, or it will appear
  // in pretty lines and be dropped from JSON lines.
  return *s_logMessagePropertiesToStringMap;
}

const ToJsonMap& toJsonMap() {
  // Has the same keys as toStringMap, but keeps numbers and booleans as JSON values instead of
  // quoted text. Like that table, it is never freed.
  static const ToJsonMap* const s_logMessagePropertiesToJsonMap = new ToJsonMap{
      {typeid(std::int32_t), jsonOf<std::int32_t>([](const std::int32_t& v, rapidjson::Value& out,
                                                     JsonAllocator&) { out.SetInt(v); })},
      {typeid(std::uint64_t),
       jsonOf<std::uint64_t>([](const std::uint64_t& v, rapidjson::Value& out, JsonAllocator&) {
         out.SetUint64(v);
       })},
      {typeid(std::uint32_t),
       jsonOf<std::uint32_t>(
           [](const std::uint32_t& v, rapidjson::Value& out, JsonAllocator&) { out.SetUint(v); })},
      {typeid(float), jsonOf<float>([](const float& v, rapidjson::Value& out, JsonAllocator&) {
         setJsonDouble(out, static_cast<double>(v));
       })},
      {typeid(double), jsonOf<double>([](const double& v, rapidjson::Value& out, JsonAllocator&) {
         setJsonDouble(out, v);
       })},
      {typeid(bool),
       jsonOf<bool>([](const bool& v, rapidjson::Value& out, JsonAllocator&) { out.SetBool(v); })},
      {typeid(std::string), jsonOf<std::string>([](const std::string& v, rapidjson::Value& out,
                                                   JsonAllocator& a) { out = jsonString(v, a); })},
      {typeid(const char*),
       jsonOf<const char*>([](const char* const& v, rapidjson::Value& out, JsonAllocator& a) {
         out = jsonString(charsText(v), a);
       })},
      {typeid(char*), jsonOf<char*>([](char* const& v, rapidjson::Value& out, JsonAllocator& a) {
         out = jsonString(charsText(v), a);
       })},
      {typeid(json::Object), jsonOf<json::Object>([](const json::Object& v, rapidjson::Value& out,
                                                     JsonAllocator& a) { nestJson(v, out, a); })},
      {typeid(json::Array), jsonOf<json::Array>([](const json::Array& v, rapidjson::Value& out,
                                                   JsonAllocator& a) { nestJson(v, out, a); })},
      {typeid(Error), jsonOf<Error>([](const Error& v, rapidjson::Value& out, JsonAllocator& a) {
         out = errorToJson(v, a);
       })},
  };
  return *s_logMessagePropertiesToJsonMap;
}

// Both tables exist before main runs, so the first line written needs no set-up.
[[maybe_unused]] const bool s_convertersBuilt = (toStringMap(), toJsonMap(), true);

// A property of a type no converter knows is left out and reported as a failed check; the
// rest of the line is still written.
std::optional<std::string> propertyText(const boost::any& value) {
  const ToStringMap& converters = toStringMap();
  auto found = converters.find(std::type_index(value.type()));
  std::optional<std::string> text;
  if (found != converters.end())
    text = found->second(value);
  // Where BOOST_ASSERT is compiled out, the empty result is what tells the caller to leave the
  // property out.
  if (!text)
    BOOST_ASSERT(false);
  return text;
}

bool propertyJson(const boost::any& value, rapidjson::Value& out, JsonAllocator& allocator) {
  const ToJsonMap& converters = toJsonMap();
  auto found = converters.find(std::type_index(value.type()));
  // The converter is called only if one was found. When this is false, the caller must not add
  // `out` to the line.
  bool converted = found != converters.end() && found->second(value, out, allocator);
  if (!converted)
    BOOST_ASSERT(false);
  return converted;
}

// The blanks a message loses at its end (the classic locale's).
bool isTrailingBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Every line feed appended to `out` from `start` on becomes "|||", so that one entry stays one
// line.
void replaceLineFeedsFrom(std::string& out, std::size_t start) {
  // Searching from `start` leaves earlier content of the buffer alone, and the usual text without
  // a line feed returns without a copy.
  std::size_t at = out.find('\n', start);
  if (at == std::string::npos)
    return;
  // The tail is copied before the buffer is cut, because each line feed grows to three characters
  // and would overwrite text not yet read. "a\nb" becomes "a|||b".
  std::string tail = out.substr(at);
  out.resize(at);
  for (char c : tail) {
    if (c == '\n')
      out.append("|||");
    else
      out.push_back(c);
  }
}

// The message without its trailing blanks and with its line feeds as "|||".
void appendCleanMessage(std::string& out, const std::string& message) {
  // Blanks are trimmed before line feeds are replaced, so a final line feed vanishes instead of
  // turning into "|||": "a\nb\n" gives "a|||b". A message of blanks alone adds nothing.
  std::size_t end = message.size();
  while (end > 0 && isTrailingBlank(message[end - 1]))
    --end;
  const std::size_t start = out.size();
  out.append(message, 0, end);
  replaceLineFeedsFrom(out, start);
}

std::string cleanMessage(const std::string& message) {
  std::string cleaned;
  appendCleanMessage(cleaned, message);
  return cleaned;
}

// Returns string literals, which appendJsonLine relies on when it refers to the name without
// copying it. OFF and values outside the enumeration share the default case.
const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::TRACE:
      return "TRACE";
    default:
      return "OFF";
  }
}

// The text of the property types lines carry most, appended without a converter or a string
// of its own; false for the others.
bool appendCommonPropertyText(std::string& out, const boost::any& value) {
  // When this returns false, nothing has been appended, so the caller can go on to the converter
  // table from the same position.
  const std::type_info& type = value.type();
  if (type == typeid(std::string)) {
    out.append(*boost::any_cast<std::string>(&value));
  } else if (type == typeid(std::int32_t) || type == typeid(std::uint32_t) ||
             type == typeid(std::uint64_t)) {
    // The longest value, the largest 64-bit unsigned number, has 20 digits, so to_chars always has
    // room here and its error code need not be read. It writes no terminating zero; `written.ptr`
    // marks the end.
    char digits[24];
    std::to_chars_result written{};
    if (type == typeid(std::int32_t))
      written =
          std::to_chars(digits, digits + sizeof(digits), *boost::any_cast<std::int32_t>(&value));
    else if (type == typeid(std::uint32_t))
      written =
          std::to_chars(digits, digits + sizeof(digits), *boost::any_cast<std::uint32_t>(&value));
    else
      written =
          std::to_chars(digits, digits + sizeof(digits), *boost::any_cast<std::uint64_t>(&value));
    out.append(digits, written.ptr);
  } else if (type == typeid(bool)) {
    out.append(*boost::any_cast<bool>(&value) ? "true" : "false");
  } else {
    return false;
  }
  return true;
}

void appendPrettyLine(std::string& out, LogLevel level, std::string_view time,
                      const std::string& message, const std::string& programId,
                      const std::optional<LogMessageProperties>& properties,
                      const ErrorLocation& location, const Error& error) {
  // A full line reads: time [program] INFO hello [a: 1, b: true]; LOGGED FROM: run main.cpp:12.
  // The bracketed properties and the location appear only if given.
  out.append(time).append(" [").append(programId).append("] ");
  out.append(levelName(level)).push_back(' ');
  // An error takes the place of the message, which is then not written at all.
  if (error.isError()) {
    // A multi-line error text must not break the one-line-per-entry format either.
    const std::size_t start = out.size();
    out.append(error.asString());
    replaceLineFeedsFrom(out, start);
  } else {
    appendCleanMessage(out, message);
  }
  // Properties that are present but empty still give "[]"; only an absent optional leaves the
  // brackets out.
  if (properties) {
    out.push_back(' ');
    const std::size_t start = out.size();
    out.push_back('[');
    bool first = true;
    for (const auto& [name, value] : *properties) {
      // Remembers the end of the line before the separator and name go in, so that a property
      // without a converter can be undone as a whole.
      const std::size_t before = out.size();
      if (!first)
        out.append(", ");
      out.append(name).append(": ");
      if (appendCommonPropertyText(out, value)) {
        // Cleared only once a value has been written. If the first property is dropped, the next
        // one still starts without a comma.
        first = false;
        continue;
      }
      std::optional<std::string> text = propertyText(value);
      if (!text) {
        // Left out, separator and all.
        out.resize(before);
        continue;
      }
      out.append(*text);
      first = false;
    }
    out.push_back(']');
    // One pass over the whole bracketed part covers property names as well as values.
    replaceLineFeedsFrom(out, start);
  }
  if (location.hasLocation()) {
    out.append("; LOGGED FROM: ");
    const std::size_t start = out.size();
    out.append(location.getFunction()).push_back(' ');
    out.append(location.getFile()).push_back(':');
    char digits[24];
    const std::to_chars_result written =
        std::to_chars(digits, digits + sizeof(digits), location.getLine());
    out.append(digits, written.ptr);
    // Semicolons in the function or file name become spaces, so they cannot be mistaken for the
    // one that sets off the location. Starting at `start` spares that separator itself.
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), ';', ' ');
  }
  out.push_back('\n');
}

void appendJsonLine(std::string& out, LogLevel level, std::string_view time,
                    const std::string& message, const std::string& programId,
                    const std::optional<LogMessageProperties>& properties,
                    const ErrorLocation& location, const Error& error) {
  rapidjson::Document document(rapidjson::kObjectType);
  JsonAllocator& allocator = document.GetAllocator();
  // Members are written in the order they are added: time, service, level, error or message,
  // properties, location.
  document.AddMember(
      "time",
      rapidjson::Value(time.data(), static_cast<rapidjson::SizeType>(time.size()), allocator),
      allocator);
  document.AddMember("service", jsonString(programId, allocator), allocator);
  // StringRef stores the pointer without copying, which works because the level names are
  // literals.
  document.AddMember("level", rapidjson::StringRef(levelName(level)), allocator);
  if (error.isError())
    document.AddMember("error", errorToJson(error, allocator), allocator);
  else
    document.AddMember("message", jsonString(cleanMessage(message), allocator), allocator);
  if (properties) {
    // Properties get an object of their own, so one called "time" or "level" cannot clash with the
    // members of the line.
    rapidjson::Value object(rapidjson::kObjectType);
    for (const auto& [name, value] : *properties) {
      // A fresh value is needed for each property, because setMember moves its content away. If a
      // name repeats, the later value wins but keeps the first one's place.
      rapidjson::Value converted;
      if (propertyJson(value, converted, allocator))
        setMember(object, name, converted, allocator);
    }
    document.AddMember("properties", object, allocator);
  }
  if (location.hasLocation())
    document.AddMember("location", errorLocationToJson(location, allocator), allocator);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  // The line is built completely in `buffer` and then appended, so `out` keeps what it already
  // held and gains one finished line.
  out.append(buffer.GetString(), buffer.GetSize()).push_back('\n');
}

}  // namespace

std::string logLevelToString(LogLevel level) {
  return levelName(level);
}

LogLevel logLevelFromString(const std::string& text) {
  // The comparison is exact and case-sensitive. Text that matches none of the names, such as
  // "error" or an empty string, gives DEBUG, just as "DEBUG" itself does.
  if (text == "ERROR")
    return LogLevel::ERROR;
  if (text == "WARNING")
    return LogLevel::WARNING;
  if (text == "INFO")
    return LogLevel::INFO;
  if (text == "OFF")
    return LogLevel::OFF;
  if (text == "TRACE")
    return LogLevel::TRACE;
  return LogLevel::DEBUG;
}

std::ostream& operator<<(std::ostream& os, LogLevel level) {
  return os << logLevelToString(level);
}

std::string cleanDelimiters(const std::string& text) {
  std::string cleaned = text;
  // One character replaces one, so the length stays the same: "a;b" becomes "a b".
  std::replace(cleaned.begin(), cleaned.end(), ';', ' ');
  return cleaned;
}

LineTime LineTime::now() {
  LineTime time;
  // A set clock goes through the general formatter; without one, the stamp is written straight
  // into the fixed buffer, with no string in between.
  if (LogClock clock = s_clock.load(std::memory_order_acquire)) {
    const std::string text = date_time::formatTime(clock(), kTimeFormat);
    // Text longer than the buffer is cut off. The length is kept in `size_`, as no terminating
    // zero is added.
    time.size_ = std::min(text.size(), sizeof(time.text_));
    std::memcpy(time.text_, text.data(), time.size_);
  } else {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // writeTimeStamp gets a bare pointer and no size, so the buffer is checked against the
    // required size when compiling.
    static_assert(sizeof(time.text_) >= date_time::kTimeStampSize);
    // Dividing by 1000 turns nanoseconds into whole microseconds, rounding down: 123456789 becomes
    // 123456.
    time.size_ = date_time::writeTimeStamp(now.tv_sec, now.tv_nsec / 1000, time.text_);
  }
  return time;
}

void appendLogMessage(std::string& out, const LineTime& time, LogLevel level,
                      const std::string& message, const std::string& programId,
                      LogMessageFormatType format,
                      const std::optional<LogMessageProperties>& properties,
                      const ErrorLocation& location, const Error& error) {
  // The caller supplies the time, so one moment can be used for several lines, even in different
  // formats. Any format other than JSON gives the pretty form.
  if (format == LogMessageFormatType::JSON)
    appendJsonLine(out, level, time.text(), message, programId, properties, location, error);
  else
    appendPrettyLine(out, level, time.text(), message, programId, properties, location, error);
}

std::string formatLogMessage(LogLevel level, const std::string& message,
                             const std::string& programId, LogMessageFormatType format,
                             const std::optional<LogMessageProperties>& properties,
                             const ErrorLocation& location, const Error& error) {
  std::string line;
  // A guess at the final length that saves regrowing for short lines; longer ones, with many
  // properties for example, still grow as needed.
  line.reserve(128 + message.size());
  appendLogMessage(line, LineTime::now(), level, message, programId, format, properties, location,
                   error);
  return line;
}

void setLogClockForTest(LogClock clock) {
  // Passing null goes back to the system clock. The setting is shared by the whole process, so
  // lines from other threads use it too.
  s_clock.store(clock, std::memory_order_release);
}

}  // namespace core::log
