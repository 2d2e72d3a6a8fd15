#include <probewick/api/TextHandler.hpp>

#include <any>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <tools_common/Quote.hpp>

namespace probewick::api {

namespace {

using tools::log::Attr;
using tools::log::HandlerPtr;
using tools::log::Level;
using tools::log::Record;
using tools::log::Value;

// The Unicode spaces above ASCII, as UTF-8: a value holding one is quoted, since it would
// read as a separator.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                            "\u2029", "\u202f", "\u205f", "\u3000"};

bool needsQuoting(const std::string& text) {
  if (text.empty())
    return true;
  for (unsigned char c : text) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f)
      return true;
  }
  for (std::string_view space : kWideSpaces) {
    if (text.find(space) != std::string::npos)
      return true;
  }
  // Above ASCII, the quoted form escapes exactly the bytes that are not valid UTF-8 and the
  // characters that are not printable (a backslash alone needs no quotes). Each run of such
  // bytes ends at an ASCII byte, which no sequence continues with, so runs are judged alone.
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80)
      ++end;
    const std::string run = text.substr(at, end - at);
    if (tools::quote(run) != "\"" + run + "\"")
      return true;
    at = end;
  }
  return false;
}

std::string formatTime(std::chrono::system_clock::time_point time) {
  return tools::log::formatUtcTime(time, 3);
}

// The text of a value of one of the other kinds: errors, texts and lists of texts.
std::string anyText(const std::any& object) {
  if (const auto* error = std::any_cast<core::Error>(&object))
    return error->isError() ? error->getMessageOrCategory() : "<nil>";
  if (const auto* text = std::any_cast<std::string>(&object))
    return *text;
  if (const auto* text = std::any_cast<const char*>(&object))
    return *text != nullptr ? *text : "<nil>";
  if (const auto* list = std::any_cast<std::vector<std::string>>(&object)) {
    std::string joined = "[";
    for (std::size_t i = 0; i < list->size(); ++i)
      joined += (i == 0 ? "" : " ") + (*list)[i];
    return joined + "]";
  }
  return object.has_value() ? "<unprintable>" : "<nil>";
}

// Appends " key=value" for the attribute, or one such pair per member of a group.
void appendAttr(std::string& line, const std::string& prefix, const Attr& attr) {
  const Value value = attr.value.resolve();
  if (value.kind() == Value::Kind::Group) {
    for (const Attr& member : value.group())
      appendAttr(line, attr.key.empty() ? prefix : prefix + attr.key + ".", member);
    return;
  }
  std::string text;
  if (!tools::log::scalarText(value, &text)) {
    if (value.kind() == Value::Kind::Duration)
      text = std::to_string(value.duration().count()) + "ns";
    else if (value.kind() == Value::Kind::Time)
      text = formatTime(value.time());
    else
      text = anyText(value.any());
  }
  line += ' ';
  line += textValue(prefix + attr.key);
  line += '=';
  line += textValue(text);
}

class TextHandler final : public tools::log::Handler {
 public:
  TextHandler(tools::log::Sink sink, Level level, std::vector<Attr> attrs, std::string prefix)
      : sink_(std::move(sink)),
        level_(level),
        attrs_(std::move(attrs)),
        prefix_(std::move(prefix)) {}

  bool Enabled(Level level) const override { return level >= level_; }

  core::Error Handle(const Record& record) const override {
    std::string line = "time=" + formatTime(record.time);
    line += " level=" + tools::log::levelName(record.level);
    line += " msg=" + textValue(record.message);
    // Attributes given through WithAttrs were keyed when they were added.
    for (const Attr& attr : attrs_)
      appendAttr(line, std::string(), attr);
    for (const Attr& attr : record.attrs)
      appendAttr(line, prefix_, attr);
    line += '\n';
    return sink_(line);
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::vector<Attr> all = attrs_;
    for (Attr& attr : attrs)
      all.push_back({prefix_ + attr.key, std::move(attr.value)});
    return std::make_shared<TextHandler>(sink_, level_, std::move(all), prefix_);
  }

  HandlerPtr WithGroup(std::string name) const override {
    if (name.empty())
      return std::make_shared<TextHandler>(sink_, level_, attrs_, prefix_);
    return std::make_shared<TextHandler>(sink_, level_, attrs_, prefix_ + name + ".");
  }

 private:
  tools::log::Sink sink_;
  Level level_;
  std::vector<Attr> attrs_;
  std::string prefix_;
};

}  // namespace

HandlerPtr textHandler(tools::log::Sink sink, Level level) {
  return std::make_shared<TextHandler>(std::move(sink), level, std::vector<Attr>{}, std::string());
}

std::string textValue(const std::string& text) {
  return needsQuoting(text) ? tools::quote(text) : text;
}

}  // namespace probewick::api
