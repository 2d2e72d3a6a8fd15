// JSON parsing and the JSON error categories.

// RapidJSON's SSE2 string scanning and white-space skipping for this file's direct reads. Its
// aligned sixteen-byte loads may look past the end of the text within the same aligned block
// (never across a page), which AddressSanitizer would report, and ThreadSanitizer too when
// another thread has just freed the neighbouring block; such builds read byte by byte. GCC
// names a sanitizer build with a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VX_JSON_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VX_JSON_SANITIZED 1
#endif
#endif
#if defined(__SSE2__) && !defined(VX_JSON_SANITIZED) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif

#include <shared_core/json/Json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <boost/system/error_code.hpp>

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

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

// The parse stack starts at 1024 bytes.
constexpr std::size_t kParseStackCapacity = 1024;

// The offset a reader reports, as the stream's own position. Every error offset passes through
// `offsetOf`, which turns a position of a stream that reads differently into the one the
// encoding-detecting stream would have reported.
struct SameOffset {
  std::size_t operator()(std::size_t position) const { return position; }
};

// `escapes`: whether the text may hold a "\u" escape, whose decoded code point the builder
// then looks at; without one no string can hold a surrogate, the reader's validation having
// refused raw ones.
template <unsigned Flags, typename SourceEncoding, typename Stream, typename OffsetOf = SameOffset>
rapidjson::ParseResult parseWithLimit(Document& document, Stream& stream, bool escapes,
                                      unsigned maxDepth, OffsetOf offsetOf = OffsetOf()) {
  rapidjson::ParseResult result;
  bool surrogate = false;
  auto generator = [&](Document& handler) {
    rapidjson::GenericReader<SourceEncoding, rapidjson::UTF8<>, Allocator> reader(
        &sharedAllocator(), kParseStackCapacity);
    // Refusing to open a container beyond the depth limit keeps the recursive reader's stack
    // use small, whatever the input. This RapidJSON build decodes the escape of a lone low
    // surrogate (U+DC00 to U+DFFF) into a string; the builder refuses it, as the reader
    // refuses a lone high one.
    DocumentBuilder builder(handler, maxDepth, false, escapes);
    result = reader.template Parse<Flags>(stream, builder);
    surrogate = builder.foundSurrogate();
    return !result.IsError();
  };
  document.Populate(generator);
  if (!result.IsError())
    return result;
  const std::size_t offset = offsetOf(result.Offset());
  // The builder's refusal ends the read as a handler's would; it is the code of a lone high
  // surrogate (9), at the end of the string. This RapidJSON build reports a raw control
  // character inside a string as an invalid escape. It is an encoding error (code 12); a true
  // invalid escape is reported at its backslash, which lies before the point where reading
  // stopped, while the control character is reported right where reading stopped.
  if (surrogate) {
    result.Set(rapidjson::kParseErrorStringUnicodeSurrogateInvalid, offset);
  } else if (result.Code() == rapidjson::kParseErrorStringEscapeInvalid &&
             offset == offsetOf(stream.Tell())) {
    result.Set(rapidjson::kParseErrorStringInvalidEncoding, offset);
  } else {
    result.Set(result.Code(), offset);
  }
  return result;
}

constexpr unsigned kLenientFlags = rapidjson::kParseCommentsFlag |
                                   rapidjson::kParseTrailingCommasFlag |
                                   rapidjson::kParseStopWhenDoneFlag;

// Reads UTF-8 text from memory with an end check on every character, and reports offsets as the
// encoding-detecting stream does: that stream reads one byte ahead, so its offsets are one past
// the reading point until the end of the text (detectedOffset). What validating reads use.
// The text must be followed by a NUL byte, as a std::string's data is.
class Utf8TextStream {
 public:
  using Ch = char;

  Utf8TextStream(const char* text, std::size_t size)
      : current_(text), begin_(text), end_(text + size) {}

  Ch Peek() const { return *current_; }
  Ch Take() { return current_ == end_ ? '\0' : *current_++; }
  std::size_t Tell() const {
    return static_cast<std::size_t>(current_ - begin_) + (current_ != end_ ? 1 : 0);
  }
  const char* position() const { return current_; }

  // Not used by a reader.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  const char* current_;
  const char* begin_;
  const char* end_;
};

// Discards what validation copies.
struct NullOutput {
  void Put(char) {}
};

// True when the encoding-detecting stream would read `text` as UTF-8 without a byte-order mark:
// four leading bytes none of which is NUL, not starting with a mark. Shorter texts take the
// detecting stream, which treats them the same way, so nothing depends on their form.
bool isPlainUtf8(const char* text, std::size_t size) {
  if (size < 4)
    return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (bytes[0] == 0 || bytes[1] == 0 || bytes[2] == 0 || bytes[3] == 0)
    return false;
  // UTF-8, UTF-16 and UTF-32 marks (EF BB BF, FE FF, FF FE) all start with a byte above 0xEE.
  return !(bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) &&
         !(bytes[0] == 0xFE && bytes[1] == 0xFF) && !(bytes[0] == 0xFF && bytes[1] == 0xFE);
}

// True when every byte sequence of the text is well-formed by the same rules the reader's
// validation applies inside strings. Strings start and end on ASCII quotes, so in such a text
// validation cannot fail, and the reader may copy the bytes without checking them.
bool isValidUtf8(const char* text, std::size_t size) {
  const char* at = text;
  const char* end = text + size;
  while (at != end) {
    // Runs of ASCII, 32 and then 8 bytes at a time.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (end - at >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, at, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) & kHighBits)
        break;
      at += 32;
    }
    while (end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, sizeof word);
      if (word & kHighBits)
        break;
      at += 8;
    }
    while (at != end && !(*at & 0x80))
      ++at;
    if (at == end)
      return true;
    Utf8TextStream stream(at, static_cast<std::size_t>(end - at));
    NullOutput sink;
    if (!rapidjson::UTF8<>::Validate(stream, sink))
      return false;
    at = stream.position();
  }
  return true;
}

// Whether a backslash is followed by "u" anywhere (inside strings or not: a cheap bound).
// Backslashes are rare in JSON texts, so this is about one memchr over the text.
bool holdsUnicodeEscape(const char* text, std::size_t size) {
  const char* end = text + size;
  for (const char* at = text; at != end; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(end - at)));
    if (at == nullptr || end - at < 2)
      return false;
    if (at[1] == 'u')
      return true;
  }
  return false;
}

}  // namespace

rapidjson::ParseResult parseStrict(Document& document, const std::string& text) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  return parseWithLimit<rapidjson::kParseNoFlags, rapidjson::UTF8<>>(document, stream, true,
                                                                     kMaxParseDepth);
}

Error parseInto(RValue& target, const char* text, std::size_t size, unsigned maxDepth) {
  // Parse into a document of its own and move the result into place: the designated value
  // is untouched on failure, and a member handle gets the same result as a root handle.
  // The document's blocks are carved from chunks sized after the text.
  ChunkAllocator chunks(size + size / 2);
  Document document(&chunks, kParseStackCapacity, &sharedAllocator());
  rapidjson::ParseResult result;
  if (isPlainUtf8(text, size)) {
    // One quick look for an escape spares every string the builder's.
    const bool escapes = holdsUnicodeEscape(text, size);
    // The detecting stream decodes every character of a string, which refuses malformed
    // UTF-8. Reading bytes as they are needs the validation flag for the same refusals at the
    // same offsets, unless a quick scan finds nothing malformed anywhere in the text.
    if (isValidUtf8(text, size)) {
      // RapidJSON's own string stream, for which it scans and copies string content sixteen
      // bytes at a time (where built with SIMD). It stops at the NUL after the text (or at one
      // inside it) as the other streams do, and reports plain positions.
      rapidjson::StringStream stream(text);
      result = parseWithLimit<kLenientFlags, rapidjson::UTF8<>>(
          document, stream, escapes, maxDepth,
          [size](std::size_t position) { return std::min(position + 1, size); });
    } else {
      Utf8TextStream stream(text, size);
      result =
          parseWithLimit<kLenientFlags | rapidjson::kParseValidateEncodingFlag, rapidjson::UTF8<>>(
              document, stream, escapes, maxDepth);
    }
  } else {
    rapidjson::MemoryStream bytes(text, size);
    rapidjson::AutoUTFInputStream<unsigned, rapidjson::MemoryStream> stream(bytes);
    result = parseWithLimit<kLenientFlags, rapidjson::AutoUTF<unsigned>>(document, stream, true,
                                                                         maxDepth);
  }
  if (result.IsError()) {
    releaseValue(document);
    return Error(boost::system::error_code(result.Code(), jsonParseCategory()),
                 "An error occurred while parsing json. Offset: " + std::to_string(result.Offset()),
                 ERROR_LOCATION);
  }
  replaceValue(target, document);
  return Success();
}

Error Value::parse(const char* text) {
  if (text == nullptr)
    text = "";
  return parseInto(*impl_->value, text, std::strlen(text));
}

Error Value::parse(const std::string& text) {
  return parseInto(*impl_->value, text.data(), text.size());
}

Error parseNestedAtMost(Value& target, const std::string& text, unsigned maxDepth) {
  return parseInto(ValueAccess::of(target), text.data(), text.size(), maxDepth);
}

}  // namespace core::json
