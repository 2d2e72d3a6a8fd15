#include <tools_common/HalveryHandler.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <utility>

#include <shared_core/system/PosixSystem.hpp>

namespace tools::log {

namespace {

class HalveryHandler final : public Handler {
 public:
  HalveryHandler(Sink sink, Level level, std::string programID, std::vector<Attr> attrs,
                 std::vector<std::string> groups)
      : sink_(std::move(sink)),
        level_(level),
        programID_(std::move(programID)),
        attrs_(std::move(attrs)),
        groups_(std::move(groups)) {}

  bool Enabled(Level level) const override { return level >= level_; }

  core::Error Handle(const Record& record) const override;

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<Attr> all = attrs_;
    for (Attr& attr : attrs)
      all.push_back(std::move(attr));
    return std::make_shared<HalveryHandler>(sink_, level_, programID_, std::move(all), groups_);
  }

  HandlerPtr WithGroup(std::string name) const override {
    std::vector<std::string> groups = groups_;
    groups.push_back(std::move(name));
    return std::make_shared<HalveryHandler>(sink_, level_, programID_, attrs_, std::move(groups));
  }

 private:
  Sink sink_;
  Level level_;
  std::string programID_;
  std::vector<Attr> attrs_;
  std::vector<std::string> groups_;
};

// "<prefix><key>: <value>", or empty for the kinds that are left out of the line.
std::string formatAttr(const std::string& prefix, const Attr& attr) {
  const Value value = attr.value.resolve();
  std::string text;
  if (scalarText(value, &text))
    return prefix + attr.key + ": " + text;
  switch (value.kind()) {
    case Value::Kind::Any: {
      const core::Error* error = std::any_cast<core::Error>(&value.any());
      if (error == nullptr)
        return {};
      text = error->isError() ? error->getMessageOrCategory() : "<nil>";
      break;
    }
    default:
      return {};
  }
  return prefix + attr.key + ": " + text;
}

core::Error HalveryHandler::Handle(const Record& record) const {
  std::string prefix;
  for (const std::string& group : groups_)
    prefix += group + ".";
  std::string block;
  auto add = [&](const Attr& attr) {
    std::string text = formatAttr(prefix, attr);
    if (text.empty())
      return;
    block += block.empty() ? " [" : ", ";
    block += text;
  };
  for (const Attr& attr : attrs_)
    add(attr);
  for (const Attr& attr : record.attrs)
    add(attr);
  if (!block.empty())
    block += "]";

  std::string line = formatUtcTime(record.time, 6);
  line += " [";
  line += programID_;
  line += "] ";
  line += levelName(record.level);
  line += ' ';
  line += stripNewlines(record.message);
  line += stripNewlines(std::move(block));
  line += '\n';
  return sink_(line);
}

}  // namespace

Sink descriptorSink(int fd) {
  // Like an open file of the platform, the sink lets one write at a time through, so that a
  // line longer than the pipe's atomic size still arrives whole.
  auto writing = std::make_shared<std::mutex>();
  return [fd, writing](std::string_view line) -> core::Error {
    std::lock_guard<std::mutex> lock(*writing);
    if (core::system::posix::writeAll(fd, line))
      return core::Success();
    return core::systemError(errno, ERROR_LOCATION);
  };
}

HandlerPtr halveryHandler(Sink sink, Level level, std::string programID) {
  return std::make_shared<HalveryHandler>(std::move(sink), level, std::move(programID),
                                          std::vector<Attr>{}, std::vector<std::string>{});
}

HandlerPtr standardHalveryHandler(std::string programID) {
  return halveryHandler(descriptorSink(1), LevelDebug, std::move(programID));
}

std::string levelName(Level level) {
  auto named = [](const char* name, long long offset) {
    std::string text = name;
    if (offset != 0)
      text += (offset > 0 ? "+" : "") + std::to_string(offset);
    return text;
  };
  const long long value = level;
  if (value < LevelInfo)
    return named("DEBUG", value - LevelDebug);
  if (value < LevelWarn)
    return named("INFO", value - LevelInfo);
  if (value < LevelError)
    return named("WARN", value - LevelWarn);
  return named("ERROR", value - LevelError);
}

std::string stripNewlines(std::string text) {
  if (text.find_first_of("\r\n") == std::string::npos)
    return text;
  auto replaceAll = [](std::string& s, std::string_view from) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
      const std::size_t found = s.find(from, pos);
      if (found == std::string::npos)
        break;
      out.append(s, pos, found - pos);
      out += "|||";
      pos = found + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  };
  replaceAll(text, "\r\n");
  replaceAll(text, "\n");
  replaceAll(text, "\r");
  return text;
}

std::string formatUtcTime(std::chrono::system_clock::time_point time, int fractionDigits) {
  using namespace std::chrono;
  const int digits = std::clamp(fractionDigits, 0, 9);
  std::int64_t unit = 1;
  for (int i = digits; i < 9; ++i)
    unit *= 10;
  const auto sinceEpoch = time.time_since_epoch();
  const auto whole = floor<seconds>(sinceEpoch);
  const std::int64_t fraction = duration_cast<nanoseconds>(sinceEpoch - whole).count();
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text = buffer;
  if (digits > 0) {
    std::snprintf(buffer, sizeof buffer, ".%0*lld", digits,
                  static_cast<long long>(fraction / unit));
    text += buffer;
  }
  return text + "Z";
}

bool scalarText(const Value& value, std::string* pText) {
  switch (value.kind()) {
    case Value::Kind::String:
      *pText = value.string();
      return true;
    case Value::Kind::Int64:
      *pText = std::to_string(value.int64());
      return true;
    case Value::Kind::Uint64:
      *pText = std::to_string(value.uint64());
      return true;
    case Value::Kind::Float64:
      *pText = formatFloat(value.float64());
      return true;
    case Value::Kind::Bool:
      *pText = value.boolean() ? "true" : "false";
      return true;
    default:
      return false;
  }
}

std::string formatFloat(double number) {
  if (std::isnan(number))
    return "NaN";
  if (std::isinf(number))
    return number > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto scientific =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string text(buffer, scientific.ptr);
  const std::size_t e = text.find('e');
  const int exponent = std::stoi(text.substr(e + 1));
  if (exponent < -4 || exponent >= 6)
    return text;
  auto fixed = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, fixed.ptr);
}

}  // namespace tools::log
