// Private side of the JSON handles: the RapidJSON types and the depth-safe helpers that every
// JSON source file shares.

#ifndef SHARED_CORE_JSON_JSON_IMPL_HPP
#define SHARED_CORE_JSON_JSON_IMPL_HPP

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>

#include <shared_core/json/Json.hpp>

#include "ChunkAllocator.hpp"

namespace core::json {

// Every block records where it came from and is freed on its own, so a value's storage can move
// between documents by exchanging the fixed-size representations.
using Allocator = ChunkAllocator;
using RValue = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, Allocator>;

Allocator& sharedAllocator();

struct Value::Impl {
  // Points at the designated value and shares ownership of the whole document.
  std::shared_ptr<RValue> value;
};

struct Object::Member::Impl {
  std::shared_ptr<RValue> value;
  std::string name;
};

// A new document with a null root; the pointer designates the root.
std::shared_ptr<RValue> makeDocument();
std::shared_ptr<Value::Impl> makeImpl();
// A handle on `target`, sharing the ownership held by `owner`.
std::shared_ptr<Value::Impl> makeChildImpl(const std::shared_ptr<RValue>& owner, RValue& target);

// The value a handle designates, and the document it shares.
struct ValueAccess {
  static RValue& of(const Value& value) { return *value.impl_->value; }
  static const std::shared_ptr<RValue>& document(const Value& value) { return value.impl_->value; }
};

// The stored integer's 64 bits, whatever width flags it carries.
std::uint64_t integerBits(const RValue& v);
// A number stored without a fraction or exponent.
bool isInteger(const RValue& v);
// The kind Value::getType gives for `v`.
Type typeOf(const RValue& v);
// The value of the first member of that name (found as Object::find finds it) of the object
// `object` designates, where it lies; nullptr when `object` is no object, or the member is
// absent or null.
const RValue* presentMember(const Value& object, const char* name);

// Frees the content of `value` without deep recursion and leaves it null.
void releaseValue(RValue& value) noexcept;

// A standalone value that is released safely when it goes out of scope.
struct TempValue {
  RValue value;
  TempValue() = default;
  TempValue(const TempValue&) = delete;
  TempValue& operator=(const TempValue&) = delete;
  ~TempValue() { releaseValue(value); }
};

// Deep copy of `source` into `target` (which must be null), without deep recursion.
void copyValue(RValue& target, const RValue& source);

// Replaces the content of `target` by that of `source`, leaving `source` null.
void replaceValue(RValue& target, RValue& source) noexcept;

// Equality by RapidJSON's rules, without deep recursion.
bool valuesEqual(const RValue& left, const RValue& right);

// Makes `value` an object (or array) when it is not one already.
void ensureObject(RValue& value);
void ensureArray(RValue& value);

// The first member whose name has exactly these bytes, or MemberEnd().
RValue::MemberIterator findMember(RValue& object, const char* name, std::size_t length);

// Stores `value` as the member `name` of `object` (made an object first when needed),
// replacing the first member of that name in place or appending one. `value` is left null.
void setMember(RValue& object, const std::string& name, RValue& value);

// Sends the SAX events of `root` to `handler` without recursion. Stops when the handler
// returns false. With `nonFiniteAsNull` a NaN or infinite double is sent as null.
template <typename Handler>
bool emitValue(const RValue& root, Handler& handler, bool nonFiniteAsNull) {
  auto scalar = [&](const RValue& v) -> bool {
    switch (v.GetType()) {
      case rapidjson::kNullType:
        return handler.Null();
      case rapidjson::kFalseType:
        return handler.Bool(false);
      case rapidjson::kTrueType:
        return handler.Bool(true);
      case rapidjson::kStringType:
        return handler.String(v.GetString(), v.GetStringLength(), false);
      case rapidjson::kNumberType:
        if (v.IsDouble()) {
          double d = v.GetDouble();
          if (nonFiniteAsNull && !std::isfinite(d))
            return handler.Null();
          return handler.Double(d);
        }
        if (v.IsInt())
          return handler.Int(v.GetInt());
        if (v.IsUint())
          return handler.Uint(v.GetUint());
        if (v.IsInt64())
          return handler.Int64(v.GetInt64());
        return handler.Uint64(v.GetUint64());
      default:
        return handler.Null();
    }
  };

  struct Frame {
    const RValue* value;
    rapidjson::SizeType index;
  };
  std::vector<Frame> stack;
  auto open = [&](const RValue& v) -> bool {
    if (v.IsObject()) {
      if (!handler.StartObject())
        return false;
    } else if (v.IsArray()) {
      if (!handler.StartArray())
        return false;
    } else {
      return scalar(v);
    }
    stack.push_back(Frame{&v, 0});
    return true;
  };

  if (!open(root))
    return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const RValue& current = *frame.value;
    if (current.IsObject()) {
      if (frame.index == current.MemberCount()) {
        rapidjson::SizeType count = frame.index;
        stack.pop_back();
        if (!handler.EndObject(count))
          return false;
        continue;
      }
      const auto& member = *(current.MemberBegin() + frame.index);
      ++frame.index;
      if (!handler.Key(member.name.GetString(), member.name.GetStringLength(), false)) {
        return false;
      }
      if (!open(member.value))
        return false;
    } else {
      if (frame.index == current.Size()) {
        rapidjson::SizeType count = frame.index;
        stack.pop_back();
        if (!handler.EndArray(count))
          return false;
        continue;
      }
      const RValue& element = current[frame.index];
      ++frame.index;
      if (!open(element))
        return false;
    }
  }
  return true;
}

// Whether UTF-8 text holds an encoded surrogate (ED A0..BF): the form that a "\u" escape of
// a lone surrogate decodes to, and which is no text. The reader validates raw bytes itself
// (or decodes them from another encoding, which refuses lone surrogates); only what its
// escapes decode to needs this look.
inline bool holdsEncodedSurrogate(const char* text, std::size_t size) {
  const char* end = text + size;
  for (const char* at = text; at != end;) {
    at = static_cast<const char*>(std::memchr(at, 0xED, static_cast<std::size_t>(end - at)));
    if (at == nullptr || end - at < 2)
      return false;
    if (static_cast<unsigned char>(at[1]) >= 0xA0)
      return true;
    ++at;
  }
  return false;
}

// Builds a document through its own handler from the events of a reader or of another value
// (emitValue): refuses to open a container nested deeper than `maxDepth`, and with
// `copyStrings` copies every string whatever the source says. With `refuseSurrogates` (what
// parsing asks) a string or name that holds a surrogate ends the read, and
// `foundSurrogate` says why it ended.
class DocumentBuilder {
 public:
  DocumentBuilder(Document& document, unsigned maxDepth, bool copyStrings,
                  bool refuseSurrogates = false)
      : document_(document),
        maxDepth_(maxDepth),
        copyStrings_(copyStrings),
        refuseSurrogates_(refuseSurrogates) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(std::int64_t i) { return document_.Int64(i); }
  bool Uint64(std::uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return document_.Double(d); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
    return document_.RawNumber(str, length, copy || copyStrings_);
  }
  bool String(const char* str, rapidjson::SizeType length, bool copy) {
    return isText(str, length) && document_.String(str, length, copy || copyStrings_);
  }
  bool Key(const char* str, rapidjson::SizeType length, bool copy) {
    return isText(str, length) && document_.Key(str, length, copy || copyStrings_);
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

  bool foundSurrogate() const { return foundSurrogate_; }

 private:
  bool enter() { return ++depth_ <= maxDepth_; }
  bool isText(const char* str, rapidjson::SizeType length) {
    if (refuseSurrogates_ && holdsEncodedSurrogate(str, length))
      foundSurrogate_ = true;
    return !foundSurrogate_;
  }

  Document& document_;
  const unsigned maxDepth_;
  const bool copyStrings_;
  const bool refuseSurrogates_;
  unsigned depth_ = 0;
  bool foundSurrogate_ = false;
};

// Parses the `size` bytes at `text` (followed by a NUL byte) leniently into `target`, refusing
// containers nested deeper than `maxDepth`; on failure `target` keeps what it held. What every
// parse method of the handles does. Deeper documents than kMaxParseDepth would still be handled
// (every walk of this library is iterative); the parser itself recurses once per level.
Error parseInto(RValue& target, const char* text, std::size_t size,
                unsigned maxDepth = kMaxParseDepth);

// Parses `text` (strict JSON, UTF-8) into `document`, refusing nesting beyond the limit.
rapidjson::ParseResult parseStrict(Document& document, const std::string& text);

// The "json-parse" error for a schema check failure or a schema text problem.
Error makeParseCategoryError(int code, const ErrorLocation& location);

}  // namespace core::json

#endif  // SHARED_CORE_JSON_JSON_IMPL_HPP
