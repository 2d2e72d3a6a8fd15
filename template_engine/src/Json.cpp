#include <template_engine/Json.hpp>

#include <cmath>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <template_engine/TemplateSet.hpp>

#include "Internal.hpp"
#include "StackGuard.hpp"

namespace template_engine {

namespace {

// Builds values as the reader reports them, with an explicit stack: neither reading nor
// building recurses, so the nesting limit is the only bound.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
 public:
  bool Null() { return add(Value()); }
  bool Bool(bool value) { return add(Value(value)); }
  bool Int(int value) { return add(Value(static_cast<double>(value))); }
  bool Uint(unsigned value) { return add(Value(static_cast<double>(value))); }
  bool Int64(std::int64_t value) { return add(Value(static_cast<double>(value))); }
  bool Uint64(std::uint64_t value) { return add(Value(static_cast<double>(value))); }
  bool Double(double value) { return add(Value(value)); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return add(Value(std::string(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    stack_.back().key.assign(text, length);
    return true;
  }
  bool StartObject() { return open(Value(Map())); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value(List())); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool tooDeep() const { return tooDeep_; }
  Value result() { return std::move(result_); }

 private:
  struct Open {
    Value container;
    std::string key;
  };

  bool add(Value value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return true;
    }
    Open& top = stack_.back();
    if (top.container.kind() == Kind::Map)
      top.container.mutableMap()[top.key] = std::move(value);
    else
      top.container.mutableList().push_back(std::move(value));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonNesting)) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(Open{std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  std::vector<Open> stack_;
  Value result_;
  bool tooDeep_ = false;
};

void writeString(const std::string& text, std::string* pOut) {
  static const char* hex = "0123456789abcdef";
  *pOut += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        *pOut += "\\\"";
        break;
      case '\\':
        *pOut += "\\\\";
        break;
      case '\n':
        *pOut += "\\n";
        break;
      case '\r':
        *pOut += "\\r";
        break;
      case '\t':
        *pOut += "\\t";
        break;
      case '\b':
        *pOut += "\\b";
        break;
      case '\f':
        *pOut += "\\f";
        break;
      default:
        if (byte < 0x20) {
          *pOut += "\\u00";
          *pOut += hex[byte >> 4];
          *pOut += hex[byte & 15];
        } else {
          *pOut += c;
        }
    }
  }
  *pOut += '"';
}

// Throws FunctionError for a value that JSON cannot hold or that nests too deeply; `depth`
// counts the lists and mappings around `value`.
void write(const Value& value, bool strict, int depth, std::string* pOut) {
  if (detail::stackNearlyExhausted())
    throw FunctionError("value nested too deeply to write");
  switch (value.kind()) {
    case Kind::None:
      *pOut += "null";
      return;
    case Kind::Double:
      if (strict && !std::isfinite(value.asDouble()))
        throw FunctionError("JSON cannot hold the number " + doubleText(value.asDouble()));
      appendPrinted(value, pOut);
      return;
    case Kind::Bool:
    case Kind::Integer:
      // Scalars print as JSON writes them.
      appendPrinted(value, pOut);
      return;
    case Kind::Text:
      writeString(value.asText(), pOut);
      return;
    case Kind::List: {
      detail::checkValueDepth(depth);
      *pOut += '[';
      bool first = true;
      for (const Value& element : value.asList()) {
        if (!first)
          *pOut += ',';
        first = false;
        write(element, strict, depth + 1, pOut);
      }
      *pOut += ']';
      return;
    }
    case Kind::Map: {
      detail::checkValueDepth(depth);
      *pOut += '{';
      bool first = true;
      for (const auto& [key, element] : value.asMap()) {
        if (!first)
          *pOut += ',';
        first = false;
        writeString(key, pOut);
        *pOut += ':';
        write(element, strict, depth + 1, pOut);
      }
      *pOut += '}';
      return;
    }
    case Kind::ExecResult: {
      const ExecResult& result = value.asExecResult();
      *pOut += "{\"ExitCode\":" + std::to_string(result.exitCode) + ",\"Stdout\":";
      writeString(result.stdoutText, pOut);
      *pOut += ",\"Stderr\":";
      writeString(result.stderrText, pOut);
      *pOut += ",\"Err\":";
      if (result.err)
        writeString(*result.err, pOut);
      else
        *pOut += "null";
      *pOut += '}';
      return;
    }
  }
}

}  // namespace

std::optional<std::string> readJson(std::string_view text, Value* pValue) {
  ValueBuilder builder;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag |
                   rapidjson::kParseStopWhenDoneFlag>(stream, builder);
  if (builder.tooDeep())
    return "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
  if (result.IsError()) {
    return std::string("invalid JSON at offset ") + std::to_string(result.Offset()) + ": " +
           rapidjson::GetParseError_En(result.Code());
  }
  // Only white space may follow the value.
  for (std::size_t at = stream.Tell(); at < text.size(); ++at) {
    const char c = text[at];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return "invalid JSON at offset " + std::to_string(at) +
             ": The document root must not be followed by other values.";
  }
  *pValue = builder.result();
  return std::nullopt;
}

std::optional<std::string> writeJson(const Value& value, std::string* pOut) {
  try {
    write(value, true, 0, pOut);
  } catch (const FunctionError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

namespace detail {

ValueTooDeep::ValueTooDeep()
    : FunctionError("value nested deeper than " + std::to_string(kMaxJsonNesting) + " levels") {}

void checkValueDepth(int depth) {
  if (depth >= kMaxJsonNesting)
    throw ValueTooDeep();
}

// The printed form of lists and mappings: JSON, with non-finite numbers as they print.
void appendPrintedJson(const Value& value, std::string* pOut) {
  write(value, false, 0, pOut);
}

}  // namespace detail

}  // namespace template_engine
