// JSON parsing, writing and the JSON error categories.

#include <shared_core/json/Json.hpp>

#include <ostream>

#include <boost/system/error_code.hpp>

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "JsonImpl.hpp"

namespace core::json {

// ---------------------------------------------------------------------------------------------
// Categories

const char* JsonParseErrorCategory::name() const noexcept {
  return "json-parse";
}

std::string JsonParseErrorCategory::message(int code) const {
  if (code < rapidjson::kParseErrorNone || code > rapidjson::kParseErrorUnspecificSyntaxError) {
    return "Unknown error.";
  }
  return rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(code));
}

const char* JsonPointerParseErrorCategory::name() const noexcept {
  return "json-pointer-parse";
}

std::string JsonPointerParseErrorCategory::message(int) const {
  return "Pointer parse failure - see error code";
}

const boost::system::error_category& jsonParseCategory() {
  static const JsonParseErrorCategory category;
  return category;
}

const boost::system::error_category& jsonPointerParseCategory() {
  static const JsonPointerParseErrorCategory category;
  return category;
}

Error makeParseCategoryError(int code, const ErrorLocation& location) {
  return Error(boost::system::error_code(code, jsonParseCategory()), location);
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// Builds the document through its own handler, refusing to open a container beyond the depth
// limit. Together with the bounded nesting this keeps the recursive reader's stack use small,
// whatever the input.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Document& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(std::int64_t i) { return document_.Int64(i); }
  bool Uint64(std::uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return document_.Double(d); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
    return document_.RawNumber(str, length, copy);
  }
  bool String(const char* str, rapidjson::SizeType length, bool copy) {
    return document_.String(str, length, copy);
  }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) {
    return document_.Key(str, length, copy);
  }
  bool StartObject() { return enter() && document_.StartObject(); }
  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    return document_.EndObject(count);
  }
  bool StartArray() { return enter() && document_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    return document_.EndArray(count);
  }

 private:
  bool enter() { return ++depth_ <= kMaxParseDepth; }

  Document& document_;
  unsigned depth_ = 0;
};

// The parse stack starts at 1024 bytes.
constexpr std::size_t kParseStackCapacity = 1024;

template <unsigned Flags, typename SourceEncoding, typename Stream>
rapidjson::ParseResult parseWithLimit(Document& document, Stream& stream) {
  rapidjson::ParseResult result;
  auto generator = [&](Document& handler) {
    rapidjson::GenericReader<SourceEncoding, rapidjson::UTF8<>, Allocator> reader(
        &sharedAllocator(), kParseStackCapacity);
    DepthLimitedBuilder builder(handler);
    result = reader.template Parse<Flags>(stream, builder);
    return !result.IsError();
  };
  document.Populate(generator);
  // This RapidJSON build reports a raw control character inside a string as an invalid escape.
  // It is an encoding error (code 12); a true invalid escape is reported at its backslash,
  // which lies before the point where reading stopped, while the control character is reported
  // right where reading stopped.
  if (result.Code() == rapidjson::kParseErrorStringEscapeInvalid &&
      result.Offset() == stream.Tell()) {
    result.Set(rapidjson::kParseErrorStringInvalidEncoding, result.Offset());
  }
  return result;
}

constexpr unsigned kLenientFlags = rapidjson::kParseCommentsFlag |
                                   rapidjson::kParseTrailingCommasFlag |
                                   rapidjson::kParseStopWhenDoneFlag;

}  // namespace

rapidjson::ParseResult parseStrict(Document& document, const std::string& text) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  return parseWithLimit<rapidjson::kParseNoFlags, rapidjson::UTF8<>>(document, stream);
}

Error Value::parse(const char* text) {
  return Value::parse(std::string(text ? text : ""));
}

Error Value::parse(const std::string& text) {
  // Parse into a document of its own and move the result into place: the designated value
  // is untouched on failure, and a member handle gets the same result as a root handle.
  Document document(&sharedAllocator(), kParseStackCapacity, &sharedAllocator());
  rapidjson::MemoryStream bytes(text.data(), text.size());
  rapidjson::AutoUTFInputStream<unsigned, rapidjson::MemoryStream> stream(bytes);
  rapidjson::ParseResult result =
      parseWithLimit<kLenientFlags, rapidjson::AutoUTF<unsigned>>(document, stream);
  if (result.IsError()) {
    releaseValue(document);
    return Error(boost::system::error_code(result.Code(), jsonParseCategory()),
                 "An error occurred while parsing json. Offset: " + std::to_string(result.Offset()),
                 ERROR_LOCATION);
  }
  replaceValue(*impl_->value, document);
  return Success();
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, Allocator>;

template <typename Writer>
std::string writeWith(const RValue& value) {
  StringBuffer buffer;
  Writer writer(buffer);
  // Non-finite doubles have no JSON text; they are written as null so the output always parses.
  emitValue(value, writer, true);
  return std::string(buffer.GetString(), buffer.GetSize());
}

using CompactWriter =
    rapidjson::Writer<StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, Allocator>;
using PrettyWriter =
    rapidjson::PrettyWriter<StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, Allocator>;

}  // namespace

std::string Value::write() const {
  return writeWith<CompactWriter>(*impl_->value);
}

void Value::write(std::ostream& os) const {
  os << write();
}

std::string Value::writeFormatted() const {
  return writeWith<PrettyWriter>(*impl_->value);
}

void Value::writeFormatted(std::ostream& os) const {
  os << writeFormatted();
}

}  // namespace core::json
