// JSON writing. The compact text is what every message and job file is sent and stored as, so
// it has a writer of its own: one walk over the values straight into the text, with RapidJSON's
// number formatting and its writer's escaping (the text is byte for byte what RapidJSON's
// Writer makes). The formatted text, for people, goes through RapidJSON's PrettyWriter.

#include <shared_core/json/Json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "JsonImpl.hpp"

namespace core::json {

namespace {

// ---------------------------------------------------------------------------------------------
// Compact text

// The text under construction: first in a buffer on the stack, so that a typical message costs
// one allocation (the returned string), then in a string that doubles as it fills. Writers
// keep the cursor in a local variable and ask for room before each piece, so the cursor stays
// in a register: a store through it can not be taken for a change of the buffer's bounds.
class TextOutput {
 public:
  TextOutput() = default;
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  char* start() { return begin_; }

  // A cursor (`out` or the same bytes moved) with room for `count` more bytes.
  char* reserve(char* out, std::size_t count) {
    if (static_cast<std::size_t>(limit_ - out) >= count)
      return out;
    return grow(out, count);
  }

  std::string finish(char* out) {
    const auto used = static_cast<std::size_t>(out - begin_);
    if (begin_ == local_)
      return std::string(local_, used);
    heap_.resize(used);
    return std::move(heap_);
  }

 private:
  [[gnu::noinline]] char* grow(char* out, std::size_t count) {
    const auto used = static_cast<std::size_t>(out - begin_);
    const auto size = std::max(2 * static_cast<std::size_t>(limit_ - begin_), used + count);
    if (begin_ == local_) {
      heap_.reserve(size);
      heap_.assign(local_, used);
    }
    heap_.resize(size);
    heap_.resize(heap_.capacity());
    begin_ = heap_.data();
    limit_ = begin_ + heap_.size();
    return begin_ + used;
  }

  char local_[4096];
  std::string heap_;
  char* begin_ = local_;
  char* limit_ = local_ + sizeof(local_);
};

// Room asked for beyond a string's own bytes or with a scalar: quotes, the ':' after a name or
// the ',' after a value, and the longest number (a double takes at most 25 characters).
constexpr std::size_t kSlack = 32;

// The escape for each byte (RapidJSON's writer's table): a letter after a backslash, 'u' for
// \u00XX, 0 for a byte written as it is. Bytes from 0x80 are UTF-8 and pass unchanged.
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f',  'r', 'u', 'u',  //
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',  'u', 'u', 'u',  //
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    //
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,   0,   0,    //
};
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Whether any of the eight bytes of `word` is below 0x20, a quote or a backslash (exact: each
// test is the classic "has a zero byte" bit trick, which never misses and never invents one).
inline bool mayNeedEscape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | control) & kHighs;
}

// Writes the `length` bytes at `text` as a quoted string, with room for kSlack bytes after it.
char* writeString(TextOutput& output, char* out, const char* text, std::size_t length) {
  out = output.reserve(out, length + kSlack);
  *out++ = '"';
  const char* const end = text + length;
  // Room left covers every byte still to come, written as it is, plus kSlack; an escape takes
  // more and asks for it.
  for (;;) {
    while (end - text >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text, 8);
      if (mayNeedEscape(word))
        break;
      std::memcpy(out, &word, 8);
      out += 8;
      text += 8;
    }
    if (text == end)
      break;
    const char* const stop = end - text >= 8 ? text + 8 : end;
    while (text != stop) {
      const auto c = static_cast<unsigned char>(*text++);
      const char escape = kEscape[c];
      if (escape == 0) {
        *out++ = static_cast<char>(c);
        continue;
      }
      out = output.reserve(out, static_cast<std::size_t>(end - text) + 6 + kSlack);
      out[0] = '\\';
      out[1] = escape;
      if (escape != 'u') {
        out += 2;
        continue;
      }
      out[2] = '0';
      out[3] = '0';
      out[4] = kHexDigits[c >> 4];
      out[5] = kHexDigits[c & 0xF];
      out += 6;
    }
    if (text == end)
      break;
  }
  *out++ = '"';
  return out;
}

// A scalar, with room for kSlack bytes after it. Non-finite doubles have no JSON text; they are
// written as null so the output always parses.
char* writeScalar(TextOutput& output, char* out, const RValue& value) {
  switch (value.GetType()) {
    case rapidjson::kStringType:
      return writeString(output, out, value.GetString(), value.GetStringLength());
    case rapidjson::kNumberType:
      out = output.reserve(out, 2 * kSlack);
      if (value.IsDouble()) {
        const double d = value.GetDouble();
        if (!std::isfinite(d)) {
          std::memcpy(out, "null", 4);
          return out + 4;
        }
        return rapidjson::internal::dtoa(d, out);
      }
      if (value.IsInt())
        return rapidjson::internal::i32toa(value.GetInt(), out);
      if (value.IsUint())
        return rapidjson::internal::u32toa(value.GetUint(), out);
      if (value.IsInt64())
        return rapidjson::internal::i64toa(value.GetInt64(), out);
      return rapidjson::internal::u64toa(value.GetUint64(), out);
    case rapidjson::kTrueType:
      out = output.reserve(out, kSlack);
      std::memcpy(out, "true", 4);
      return out + 4;
    case rapidjson::kFalseType:
      out = output.reserve(out, kSlack);
      std::memcpy(out, "false", 5);
      return out + 5;
    default:
      out = output.reserve(out, kSlack);
      std::memcpy(out, "null", 4);
      return out + 4;
  }
}

// Where the walk is in an open object or array.
struct Frame {
  RValue::ConstMemberIterator member;
  RValue::ConstMemberIterator memberEnd;
  RValue::ConstValueIterator element;
  RValue::ConstValueIterator elementEnd;
  bool object;
};

// The open containers, innermost last: on the stack for the depths messages have, on the heap
// beyond them (values built through the API may nest far deeper).
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  Frame& back() { return frames_[size_ - 1]; }
  void pop() { --size_; }
  void push(const Frame& frame) {
    if (size_ == capacity_)
      grow();
    frames_[size_++] = frame;
  }

 private:
  [[gnu::noinline]] void grow() {
    auto larger = std::make_unique<Frame[]>(2 * capacity_);
    std::copy(frames_, frames_ + size_, larger.get());
    heap_ = std::move(larger);
    frames_ = heap_.get();
    capacity_ *= 2;
  }

  Frame local_[32];
  std::unique_ptr<Frame[]> heap_;
  Frame* frames_ = local_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 32;
};

// Every value in a container is followed by a ','; closing the container takes back the last
// one (an empty container has none: its last byte is the opening bracket).
std::string writeCompact(const RValue& root) {
  TextOutput output;
  FrameStack stack;
  char* out = output.start();
  const RValue* value = &root;
  for (;;) {
    if (value->IsObject()) {
      out = output.reserve(out, kSlack);
      *out++ = '{';
      stack.push(Frame{value->MemberBegin(), value->MemberEnd(), {}, {}, true});
    } else if (value->IsArray()) {
      out = output.reserve(out, kSlack);
      *out++ = '[';
      stack.push(Frame{{}, {}, value->Begin(), value->End(), false});
    } else {
      out = writeScalar(output, out, *value);
      if (stack.empty())
        break;
      *out++ = ',';
    }

    // The next value to write, closing the containers that are done.
    value = nullptr;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.object) {
        if (frame.member != frame.memberEnd) {
          const RValue& name = frame.member->name;
          out = writeString(output, out, name.GetString(), name.GetStringLength());
          *out++ = ':';
          value = &frame.member->value;
          ++frame.member;
          break;
        }
      } else if (frame.element != frame.elementEnd) {
        value = frame.element++;
        break;
      }
      const char close = frame.object ? '}' : ']';
      stack.pop();
      out = output.reserve(out, kSlack);
      if (out[-1] == ',')
        --out;
      *out++ = close;
      if (!stack.empty())
        *out++ = ',';
    }
    if (value == nullptr)
      break;
  }
  return output.finish(out);
}

// ---------------------------------------------------------------------------------------------
// Formatted text

using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, Allocator>;
using PrettyWriter =
    rapidjson::PrettyWriter<StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, Allocator>;

std::string writeFormattedText(const RValue& value) {
  StringBuffer buffer;
  PrettyWriter writer(buffer);
  // Non-finite doubles have no JSON text; they are written as null so the output always parses.
  emitValue(value, writer, true);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string Value::write() const {
  return writeCompact(*impl_->value);
}

void Value::write(std::ostream& os) const {
  os << write();
}

std::string Value::writeFormatted() const {
  return writeFormattedText(*impl_->value);
}

void Value::writeFormatted(std::ostream& os) const {
  os << writeFormatted();
}

}  // namespace core::json
