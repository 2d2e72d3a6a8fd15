// JSON value, object and array handles.

#include <shared_core/json/Json.hpp>

#include <cfloat>
#include <cstring>
#include <limits>
#include <ostream>

#include "JsonImpl.hpp"

namespace core::json {

namespace {

// Scalars, strings and empty containers own at most one block, so the walks below skip them and
// leave them to RapidJSON's own destructor. What passes this test may nest further and needs care.
bool isNonEmptyContainer(const RValue& v) {
  return (v.IsObject() && v.MemberCount() > 0) || (v.IsArray() && v.Size() > 0);
}

// Past this depth a release continues with an explicit stack instead of recursion.
constexpr int kRecursiveReleaseDepth = 64;

// Takes the tree apart with a stack on the heap, so nesting depth costs memory there and not call
// frames. The first swap leaves `value` null; after that each container is emptied of its nested
// containers before it is destroyed.
void releaseIteratively(RValue& value) {
  std::vector<RValue> pending;
  pending.emplace_back();
  pending.back().Swap(value);
  while (!pending.empty()) {
    // The entry is swapped out and popped before children are pushed, because a push may
    // reallocate `pending` and would leave a reference to its last entry dangling.
    RValue current;
    current.Swap(pending.back());
    pending.pop_back();
    if (current.IsObject()) {
      for (auto& member : current.GetObject()) {
        if (isNonEmptyContainer(member.value)) {
          pending.emplace_back();
          // The swap leaves a null in the child's old place, so the destruction of `current` finds
          // nothing nested there. For [[1],[2]] the two inner arrays move to the stack and the
          // outer one is freed holding two nulls.
          pending.back().Swap(member.value);
        }
      }
    } else if (current.IsArray()) {
      for (auto& element : current.GetArray()) {
        if (isNonEmptyContainer(element)) {
          pending.emplace_back();
          pending.back().Swap(element);
        }
      }
    }
    // Every child is a scalar or an empty container now, so this frees one level only.
  }
}

// Frees children before their parent. The top value has depth 0, and depths up to
// kRecursiveReleaseDepth recurse; a container below depth 64 goes to releaseIteratively, which
// bounds the call stack however deep the document is.
void releaseRecursively(RValue& value, int depth) {
  auto releaseChild = [depth](RValue& child) {
    if (!isNonEmptyContainer(child))
      return;
    if (depth < kRecursiveReleaseDepth) {
      releaseRecursively(child, depth + 1);
    } else {
      releaseIteratively(child);
    }
  };
  if (value.IsObject()) {
    for (auto& member : value.GetObject())
      releaseChild(member.value);
  } else if (value.IsArray()) {
    for (auto& element : value.GetArray())
      releaseChild(element);
  }
  // Nested containers are null by now, so this frees the value's own array together with the names
  // and strings still in it, without further recursion.
  value.SetNull();
}

// The order of the tests matters: IsInt64 holds for every integer that fits, so 5 takes the second
// branch and only integers above the int64 maximum reach SetUint64. RapidJSON derives its range
// flags from the number, so a copied 5 still answers as an unsigned integer too.
void copyNumber(RValue& target, const RValue& source) {
  if (source.IsDouble()) {
    target.SetDouble(source.GetDouble());
  } else if (source.IsInt64()) {
    target.SetInt64(source.GetInt64());
  } else {
    target.SetUint64(source.GetUint64());
  }
}

// True when `needle` lies inside the content of `haystack` (not `haystack` itself).
bool contains(const RValue& haystack, const RValue* needle) {
  // The search compares addresses, not contents. Scalars are compared when their parent is visited
  // but not pushed, as nothing can lie inside them.
  std::vector<const RValue*> pending{&haystack};
  while (!pending.empty()) {
    const RValue* current = pending.back();
    pending.pop_back();
    if (current->IsObject()) {
      for (const auto& member : current->GetObject()) {
        if (&member.value == needle || &member.name == needle)
          return true;
        if (isNonEmptyContainer(member.value))
          pending.push_back(&member.value);
      }
    } else if (current->IsArray()) {
      for (const auto& element : current->GetArray()) {
        if (&element == needle)
          return true;
        if (isNonEmptyContainer(element))
          pending.push_back(&element);
      }
    }
  }
  return false;
}

// Compares the owners of the two pointers, not the places they point to. A handle to a root and a
// handle to one of its members differ in get() but share one control block, so neither is ordered
// before the other and they count as the same document.
bool sameDocument(const std::shared_ptr<RValue>& a, const std::shared_ptr<RValue>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Stores `length` bytes from `text`, NUL bytes included (a job's output may hold them).
void setString(RValue& target, const char* text, std::size_t length) {
  // The old content is gone before `text` is read, so `text` must not point into `target`.
  releaseValue(target);
  target.SetString(text, static_cast<rapidjson::SizeType>(length), sharedAllocator());
}

// A null pointer is stored as an empty string. The text ends at its first NUL here, while the
// std::string overload below passes its full size and keeps embedded NULs.
void setString(RValue& target, const char* text) {
  if (text == nullptr)
    text = "";
  setString(target, text, std::strlen(text));
}

void setString(RValue& target, const std::string& text) {
  setString(target, text.data(), text.size());
}

// A handle to a new document holding null; what out-of-range access gives.
Value freshNull() {
  return Value();
}

// Gives write access even from const methods, since a handle's constness does not extend to the
// document it refers to. `impl` must not be null, which the Value constructors see to.
RValue& valueOf(const std::shared_ptr<Value::Impl>& impl) {
  return *impl->value;
}

// True when no handle but the one holding `impl` reaches its document, so that taking the
// value's content cannot be seen anywhere else.
bool solelyOwned(const std::shared_ptr<Value::Impl>& impl) {
  // The first count covers handles that share this Impl, as getObject() and getArray() produce;
  // the second covers handles to other places in the document. After `child = object["a"]` the
  // object's second count is 2, so its content may not be taken.
  return impl.use_count() == 1 && impl->value.use_count() == 1;
}

template <typename Setter>
void assignScalar(const std::shared_ptr<Value::Impl>& impl, Setter setter) {
  // The old content is released first, so the setter meets a null and a deep tree is not left to
  // RapidJSON's recursive destructor.
  RValue& target = valueOf(impl);
  releaseValue(target);
  setter(target);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

Allocator& sharedAllocator() {
  // A function-local static is built on first use, so documents created during static
  // initialisation already find it. Being default-constructed, it takes its blocks from the heap.
  static Allocator allocator;
  return allocator;
}

namespace {
// Owns one document; releases its content without deep recursion before RapidJSON's own
// (recursive) destructor runs.
struct DocumentHolder {
  // Both values and the parse stack use the shared allocator, so the document does not create
  // allocators of its own.
  Document document{&sharedAllocator(), 1024, &sharedAllocator()};
  ~DocumentHolder() { releaseValue(document); }
};
}  // namespace

// The returned pointer addresses the root value but owns the whole holder. Handles to nested
// values are made from the same owner, so the document is released when the last handle to any
// part of it goes. `root` is read before the holder is moved from.
std::shared_ptr<RValue> makeDocument() {
  auto holder = std::make_shared<DocumentHolder>();
  RValue* root = &holder->document;
  return std::shared_ptr<RValue>(std::move(holder), root);
}

std::shared_ptr<Value::Impl> makeImpl() {
  auto impl = std::make_shared<Value::Impl>();
  impl->value = makeDocument();
  return impl;
}

// `target` must lie inside the document `owner` keeps alive. The new handle shares that ownership,
// so a member's handle stays usable after the object handle it came from is destroyed.
std::shared_ptr<Value::Impl> makeChildImpl(const std::shared_ptr<RValue>& owner, RValue& target) {
  auto impl = std::make_shared<Value::Impl>();
  impl->value = std::shared_ptr<RValue>(owner, &target);
  return impl;
}

// One 64-bit pattern for signed and unsigned integers: 7 gives 7, and -1 gives
// 18446744073709551615, its two's complement form. Doubles and values that are no numbers give 0,
// so callers test the type first.
std::uint64_t integerBits(const RValue& v) {
  if (v.IsUint64())
    return v.GetUint64();
  if (v.IsInt64())
    return static_cast<std::uint64_t>(v.GetInt64());
  return 0;
}

// Goes by how the number is stored: 1.0 held as a double is not an integer here.
bool isInteger(const RValue& v) {
  return v.IsNumber() && !v.IsDouble();
}

// RapidJSON has separate types for true and false but one for numbers; this folds the first two
// into BOOLEAN and splits the last into REAL and INTEGER.
Type typeOf(const RValue& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return Type::NULL_TYPE;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return Type::BOOLEAN;
    case rapidjson::kObjectType:
      return Type::OBJECT;
    case rapidjson::kArrayType:
      return Type::ARRAY;
    case rapidjson::kStringType:
      return Type::STRING;
    case rapidjson::kNumberType:
      return v.IsDouble() ? Type::REAL : Type::INTEGER;
  }
  return Type::UNKNOWN;
}

namespace {

// The first member of that name (its bytes up to the first NUL) of `v`, or nullptr when there
// is none, `v` is no object or `name` is null.
RValue::Member* firstMember(RValue& v, const char* name) {
  if (!v.IsObject() || name == nullptr)
    return nullptr;
  auto found = findMember(v, name, std::strlen(name));
  return found == v.MemberEnd() ? nullptr : &*found;
}

}  // namespace

// A member that holds null counts as absent: for {"a":null} both "a" and "b" give nullptr. The
// pointer leads into the object's document, so it is good only while that member stays in place.
const RValue* presentMember(const Value& object, const char* name) {
  const RValue::Member* member = firstMember(ValueAccess::of(object), name);
  return member && !member->value.IsNull() ? &member->value : nullptr;
}

// Leaves `value` null whatever it held. The batch spans the whole walk, so the blocks of a
// document built in chunks come off their chunk's count together; other values free at most one
// block and skip that cost.
void releaseValue(RValue& value) noexcept {
  if (isNonEmptyContainer(value)) {
    ChunkAllocator::ReleaseBatch batch;
    releaseRecursively(value, 0);
  } else {
    value.SetNull();
  }
}

namespace {

// The bytes a deep copy built through a document takes: exact-size element and member arrays,
// strings too long to sit inside their value, eight header bytes per block; rounded up the way
// the chunks carve them.
std::size_t copySize(const RValue& root) {
  constexpr std::size_t kHeader = sizeof(ChunkAllocator::BlockHeader);
  // Rounds the payload up to a multiple of 8 and adds the header: a string of 20 characters needs
  // 21 bytes with its NUL, rounded to 24, and so takes 32.
  auto block = [](std::size_t bytes) { return kHeader + ((bytes + 7) & ~std::size_t{7}); };
  auto stringSize = [&](const RValue& v) -> std::size_t {
    // Strings of up to 13 bytes live inside the value itself.
    return v.GetStringLength() > 13 ? block(v.GetStringLength() + 1) : 0;
  };
  // Children are pushed whatever their type, because a string's size is added when it is popped.
  // Names are added while their object is visited, and empty containers add nothing.
  std::size_t total = 0;
  std::vector<const RValue*> pending{&root};
  while (!pending.empty()) {
    const RValue* current = pending.back();
    pending.pop_back();
    if (current->IsObject()) {
      if (current->MemberCount() > 0)
        total += block(current->MemberCount() * sizeof(RValue::Member));
      for (const auto& member : current->GetObject()) {
        total += stringSize(member.name);
        pending.push_back(&member.value);
      }
    } else if (current->IsArray()) {
      if (current->Size() > 0)
        total += block(current->Size() * sizeof(RValue));
      for (const auto& element : current->GetArray())
        pending.push_back(&element);
    } else if (current->IsString()) {
      total += stringSize(*current);
    }
  }
  return total;
}

// Copies below this size take their blocks from the heap one by one: a chunk of its own would
// mostly stay empty for as long as the copy lives.
constexpr std::size_t kMinChunkedCopy = 2048;

void copyNodeByNode(RValue& target, const RValue& source);

}  // namespace

void copyValue(RValue& target, const RValue& source) {
  // A large container is rebuilt from its events into blocks carved from chunks sized after
  // it, with every element and member array at its final size: a pointer bump per block
  // instead of a heap call, and no growing arrays.
  if (isNonEmptyContainer(source)) {
    // Measuring walks the source once more than copying alone would, but it settles both the path
    // taken and the size of the first chunk.
    const std::size_t size = copySize(source);
    if (size >= kMinChunkedCopy) {
      // The allocator ends with this block while the copied content lives on in `target`. That
      // works because a chunk stays until its last block is freed, and Free finds the chunk
      // through the block's own header.
      ChunkAllocator chunks(size);
      // Only the result is carved from the chunks. The builder's temporary stack uses the shared
      // allocator, so it takes no room in chunks that were sized for the copy.
      Document document(&chunks, 1024, &sharedAllocator());
      auto generator = [&source](Document& handler) {
        // Every string copied, and no nesting limit: the copy is as deep as its source.
        DocumentBuilder builder(handler, std::numeric_limits<unsigned>::max(), true);
        return emitValue(source, builder, false);
      };
      // Populate runs the generator, which feeds the source's events to the builder, and moves the
      // finished root into `document` if the generator returned true. Otherwise `document` stays
      // null.
      document.Populate(generator);
      // `target` changes only once the copy is complete. It ends up with the new content, and
      // `document` is left holding null.
      replaceValue(target, document);
      return;
    }
  }
  copyNodeByNode(target, source);
}

namespace {

// Walks the source with an explicit stack of destination and source pairs. The order in which
// pairs are handled does not matter, as each one names the slot it fills. `target` must not
// contain the source or lie inside it, because containers are overwritten before their children
// are read.
void copyNodeByNode(RValue& target, const RValue& source) {
  Allocator& allocator = sharedAllocator();
  std::vector<std::pair<RValue*, const RValue*>> pending{{&target, &source}};
  while (!pending.empty()) {
    auto [to, from] = pending.back();
    pending.pop_back();
    switch (from->GetType()) {
      case rapidjson::kNullType:
        to->SetNull();
        break;
      case rapidjson::kFalseType:
        to->SetBool(false);
        break;
      case rapidjson::kTrueType:
        to->SetBool(true);
        break;
      case rapidjson::kStringType:
        to->SetString(from->GetString(), from->GetStringLength(), allocator);
        break;
      case rapidjson::kNumberType:
        copyNumber(*to, *from);
        break;
      case rapidjson::kArrayType: {
        to->SetArray();
        rapidjson::SizeType size = from->Size();
        // The exact size is reserved and filled with nulls before an element's address is taken; a
        // later growth would move the elements and leave the addresses on the stack dangling.
        to->Reserve(size, allocator);
        for (rapidjson::SizeType i = 0; i < size; ++i) {
          RValue placeholder;
          to->PushBack(placeholder, allocator);
        }
        // The storage no longer grows, so these places stay put.
        for (rapidjson::SizeType i = 0; i < size; ++i)
          pending.emplace_back(&(*to)[i], &(*from)[i]);
        break;
      }
      case rapidjson::kObjectType: {
        to->SetObject();
        // Names go in first with null values, since AddMember may move the member array as it
        // grows. Addresses are collected in a second pass, when the array has its final size.
        for (const auto& member : from->GetObject()) {
          RValue name(member.name.GetString(), member.name.GetStringLength(), allocator);
          RValue placeholder;
          to->AddMember(name, placeholder, allocator);
        }
        // AddMember appends, so both member lists have the same order and can be walked side by
        // side without looking names up.
        auto toMember = to->MemberBegin();
        for (auto fromMember = from->MemberBegin(); fromMember != from->MemberEnd();
             ++fromMember, ++toMember) {
          pending.emplace_back(&toMember->value, &fromMember->value);
        }
        break;
      }
    }
  }
}

}  // namespace

// Moves the content of `source` over and leaves `source` null. `source` must not lie inside
// `target`, as the release would wipe it before the swap.
void replaceValue(RValue& target, RValue& source) noexcept {
  releaseValue(target);
  target.Swap(source);
}

// Compares pairs from an explicit stack, so deep documents do not deepen the call stack. The first
// difference ends the walk.
bool valuesEqual(const RValue& left, const RValue& right) {
  std::vector<std::pair<const RValue*, const RValue*>> pending{{&left, &right}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a == b)
      continue;
    if (a->GetType() != b->GetType())
      return false;
    switch (a->GetType()) {
      case rapidjson::kStringType:
        if (a->GetStringLength() != b->GetStringLength() ||
            std::memcmp(a->GetString(), b->GetString(), a->GetStringLength()) != 0) {
          return false;
        }
        break;
      case rapidjson::kNumberType:
        // If either side is a double, both are compared as doubles, so 1 equals 1.0 although
        // getType() tells them apart. A NaN fails both comparisons and so differs from a NaN held
        // in another place.
        if (a->IsDouble() || b->IsDouble()) {
          double x = a->GetDouble();
          double y = b->GetDouble();
          if (!(x >= y && x <= y))
            return false;
        } else if (integerBits(*a) != integerBits(*b)) {
          return false;
        }
        break;
      case rapidjson::kArrayType:
        if (a->Size() != b->Size())
          return false;
        for (rapidjson::SizeType i = 0; i < a->Size(); ++i)
          pending.emplace_back(&(*a)[i], &(*b)[i]);
        break;
      case rapidjson::kObjectType: {
        // Member order is ignored: {"a":1,"b":2} equals {"b":2,"a":1}. Each name of one side is
        // searched for in the other, so the cost grows with the product of the member counts.
        if (a->MemberCount() != b->MemberCount())
          return false;
        // The cast is there because findMember takes a mutable object and returns a mutable
        // iterator; nothing is written through it here.
        auto& other = const_cast<RValue&>(*b);
        for (const auto& member : a->GetObject()) {
          auto found = findMember(other, member.name.GetString(), member.name.GetStringLength());
          if (found == other.MemberEnd())
            return false;
          pending.emplace_back(&member.value, &found->value);
        }
        break;
      }
      default:
        break;  // null, true, false: the types already matched
    }
  }
  return true;
}

// Whatever else the value held is dropped, so a write to a member turns a number or an array into
// an object with just that member. ensureArray does the same for appends.
void ensureObject(RValue& value) {
  if (!value.IsObject()) {
    releaseValue(value);
    value.SetObject();
  }
}

void ensureArray(RValue& value) {
  if (!value.IsArray()) {
    releaseValue(value);
    value.SetArray();
  }
}

// A linear search that returns the first match in member order. Comparing by length and bytes lets
// names hold NULs and makes "a" differ from "ab". `object` must already be an object.
RValue::MemberIterator findMember(RValue& object, const char* name, std::size_t length) {
  auto end = object.MemberEnd();
  for (auto it = object.MemberBegin(); it != end; ++it) {
    if (it->name.GetStringLength() == length &&
        std::memcmp(it->name.GetString(), name, length) == 0) {
      return it;
    }
  }
  return end;
}

// Consumes `value`, which is null afterwards. The name is cut at its first NUL, as in the lookups
// that take a C string, so that a member stored here can be found by them.
void setMember(RValue& object, const std::string& name, RValue& value) {
  ensureObject(object);
  std::size_t length = std::strlen(name.c_str());
  auto found = findMember(object, name.c_str(), length);
  if (found != object.MemberEnd()) {
    // An existing member keeps its name and its place in the order; only its value changes.
    replaceValue(found->value, value);
    return;
  }
  Allocator& allocator = sharedAllocator();
  RValue key(name.c_str(), static_cast<rapidjson::SizeType>(length), allocator);
  object.AddMember(key, value, allocator);
}

// ---------------------------------------------------------------------------------------------
// Type

std::string typeAsString(Type type) {
  switch (type) {
    case Type::ARRAY:
      return "<Array>";
    case Type::BOOLEAN:
      return "<Boolean>";
    case Type::INTEGER:
      return "<Integer>";
    case Type::OBJECT:
      return "<Object>";
    case Type::STRING:
      return "<String>";
    case Type::REAL:
      return "<Real>";
    case Type::NULL_TYPE:
      return "<Null>";
    default:
      return "<Unknown>";
  }
}

std::ostream& operator<<(std::ostream& os, Type type) {
  return os << typeAsString(type);
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value() : impl_(makeImpl()) {}
// Delegating to the default constructor gives the new handle a document of its own holding null,
// so the setter has nothing to release. The constructors below do the same.
Value::Value(bool value) : Value() {
  valueOf(impl_).SetBool(value);
}
Value::Value(double value) : Value() {
  valueOf(impl_).SetDouble(value);
}
Value::Value(float value) : Value() {
  valueOf(impl_).SetDouble(static_cast<double>(value));
}
Value::Value(int value) : Value() {
  valueOf(impl_).SetInt(value);
}
Value::Value(std::int64_t value) : Value() {
  valueOf(impl_).SetInt64(value);
}
Value::Value(unsigned value) : Value() {
  valueOf(impl_).SetUint(value);
}
Value::Value(std::uint64_t value) : Value() {
  valueOf(impl_).SetUint64(value);
}
Value::Value(const char* value) : Value() {
  setString(valueOf(impl_), value);
}
Value::Value(const std::string& value) : Value() {
  setString(valueOf(impl_), value);
}

// A deep copy into a new document: later changes on one side do not show on the other.
Value::Value(const Value& other) : Value() {
  copyValue(valueOf(impl_), valueOf(other.impl_));
}

// Swaps contents and not handles, so `other` stays usable and then holds null. If `other` refers
// to a member of an object, that member becomes null inside its object.
Value::Value(Value&& other) noexcept : Value() {
  valueOf(impl_).Swap(valueOf(other.impl_));
}

// A null pointer is replaced by a new document holding null, so the other methods can use `impl_`
// without a check.
Value::Value(std::shared_ptr<Impl> impl) : impl_(impl ? std::move(impl) : makeImpl()) {}

Value::~Value() = default;

// Writes into the place the handle refers to and does not rebind the handle. This is what makes
// `object["a"] = value` change the object, and other handles to the same place see the new
// content.
Value& Value::operator=(const Value& other) {
  if (this == &other)
    return *this;
  // Copy first: the source may live inside the content about to be released.
  TempValue copy;
  copyValue(copy.value, valueOf(other.impl_));
  replaceValue(valueOf(impl_), copy.value);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other)
    return *this;
  RValue& target = valueOf(impl_);
  RValue& source = valueOf(other.impl_);
  // Two different handles can refer to one place, as a value and the result of its getObject() do.
  if (&target == &source)
    return *this;
  // Exchanging a value with one nested inside it would make the storage contain itself; in
  // that case the source is copied instead.
  if (sameDocument(impl_->value, other.impl_->value) &&
      (contains(target, &source) || contains(source, &target))) {
    // When the source lies inside the target, releasing the target frees it, so the copy has to be
    // finished first.
    TempValue copy;
    copyValue(copy.value, source);
    replaceValue(target, copy.value);
    return *this;
  }
  // A plain exchange: `other` receives the old content of this value and not null. Blocks from
  // different allocators may be mixed this way, since each block records where it came from.
  target.Swap(source);
  return *this;
}

Value& Value::operator=(bool value) {
  assignScalar(impl_, [&](RValue& v) { v.SetBool(value); });
  return *this;
}
Value& Value::operator=(double value) {
  assignScalar(impl_, [&](RValue& v) { v.SetDouble(value); });
  return *this;
}
Value& Value::operator=(float value) {
  assignScalar(impl_, [&](RValue& v) { v.SetDouble(static_cast<double>(value)); });
  return *this;
}
Value& Value::operator=(int value) {
  assignScalar(impl_, [&](RValue& v) { v.SetInt(value); });
  return *this;
}
Value& Value::operator=(std::int64_t value) {
  assignScalar(impl_, [&](RValue& v) { v.SetInt64(value); });
  return *this;
}
Value& Value::operator=(unsigned value) {
  assignScalar(impl_, [&](RValue& v) { v.SetUint(value); });
  return *this;
}
Value& Value::operator=(std::uint64_t value) {
  assignScalar(impl_, [&](RValue& v) { v.SetUint64(value); });
  return *this;
}
Value& Value::operator=(const char* value) {
  setString(valueOf(impl_), value);
  return *this;
}
Value& Value::operator=(const std::string& value) {
  setString(valueOf(impl_), value);
  return *this;
}

// Gives an independent document, where the handles from operator[], getObject() or getArray() go
// on referring to the original one.
Value Value::clone() const {
  return Value(*this);
}

Type Value::getType() const {
  return typeOf(valueOf(impl_));
}

bool Value::isNull() const {
  return valueOf(impl_).IsNull();
}
bool Value::isBool() const {
  return valueOf(impl_).IsBool();
}
bool Value::isObject() const {
  return valueOf(impl_).IsObject();
}
bool Value::isArray() const {
  return valueOf(impl_).IsArray();
}
bool Value::isString() const {
  return valueOf(impl_).IsString();
}
// The integer tests go by the number's range and not by the type it was set with: a value made
// from the unsigned 5 answers true here as well.
bool Value::isInt() const {
  return valueOf(impl_).IsInt();
}
bool Value::isUInt() const {
  return valueOf(impl_).IsUint();
}
bool Value::isInt64() const {
  return valueOf(impl_).IsInt64();
}
bool Value::isUInt64() const {
  return valueOf(impl_).IsUint64();
}
bool Value::isDouble() const {
  return valueOf(impl_).IsDouble();
}
// True for a number stored as a double whose magnitude fits the range. Integers, infinities and
// NaN give false; precision is not considered, so 0.1 qualifies.
bool Value::isFloat() const {
  const RValue& v = valueOf(impl_);
  if (!v.IsDouble())
    return false;
  double d = v.GetDouble();
  return d >= -3.4028234e38 && d <= 3.4028234e38;
}

// Anything but a stored true gives false, so numbers and strings are not converted.
bool Value::getBool() const {
  return valueOf(impl_).IsTrue();
}

// Keeps the low 32 bits of an integer: 4294967297 gives 1 and 4294967295 gives -1. A number stored
// as a double gives 0 and is not truncated, so 2.0 gives 0 too.
int Value::getInt() const {
  const RValue& v = valueOf(impl_);
  if (!isInteger(v))
    return 0;
  return static_cast<int>(static_cast<std::uint32_t>(integerBits(v)));
}

unsigned Value::getUInt() const {
  const RValue& v = valueOf(impl_);
  if (!isInteger(v))
    return 0;
  return static_cast<unsigned>(static_cast<std::uint32_t>(integerBits(v)));
}

// An unsigned number above the int64 maximum keeps its bits and turns negative:
// 18446744073709551615 gives -1. getUInt64 does the reverse for negative numbers.
std::int64_t Value::getInt64() const {
  const RValue& v = valueOf(impl_);
  if (!isInteger(v))
    return 0;
  return static_cast<std::int64_t>(integerBits(v));
}

std::uint64_t Value::getUInt64() const {
  const RValue& v = valueOf(impl_);
  if (!isInteger(v))
    return 0;
  return integerBits(v);
}

// Unlike the integer getters this one converts, so an integer is returned as a double. Integers
// beyond 53 bits may be rounded.
double Value::getDouble() const {
  const RValue& v = valueOf(impl_);
  if (!v.IsNumber())
    return 0.0;
  return v.GetDouble();
}

float Value::getFloat() const {
  double d = getDouble();
  // Out-of-range conversion to float is undefined; clamp to infinity as IEEE would.
  if (d > static_cast<double>(FLT_MAX))
    return std::numeric_limits<float>::infinity();
  if (d < -static_cast<double>(FLT_MAX))
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::string Value::getString() const {
  const RValue& v = valueOf(impl_);
  if (!v.IsString())
    return std::string();
  return std::string(v.GetString(), v.GetStringLength());
}

template <>
bool Value::getValue<bool>() const {
  return getBool();
}
template <>
double Value::getValue<double>() const {
  return getDouble();
}
template <>
float Value::getValue<float>() const {
  return getFloat();
}
template <>
int Value::getValue<int>() const {
  return getInt();
}
template <>
std::int64_t Value::getValue<std::int64_t>() const {
  return getInt64();
}
template <>
std::string Value::getValue<std::string>() const {
  return getString();
}
template <>
unsigned Value::getValue<unsigned>() const {
  return getUInt();
}
template <>
std::uint64_t Value::getValue<std::uint64_t>() const {
  return getUInt64();
}
// Returns a deep copy, as does the Array form below, whereas getObject() and getArray() return
// handles to this same value.
template <>
Object Value::getValue<Object>() const {
  return Object(*this);
}
template <>
Array Value::getValue<Array>() const {
  return Array(*this);
}

// Shares the Impl, so writes through the result change this value. Nothing is converted here: on a
// number the result reports size 0, and the first member written replaces the number by an object.
Object Value::getObject() const {
  return Object(impl_);
}
Array Value::getArray() const {
  return Array(impl_);
}

bool Value::operator==(const Value& other) const {
  if (this == &other)
    return true;
  return valuesEqual(valueOf(impl_), valueOf(other.impl_));
}

// ---------------------------------------------------------------------------------------------
// Object::Member and Object::Iterator

Object::Member::Member(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const std::string& Object::Member::getName() const {
  static const std::string empty;
  return impl_ ? impl_->name : empty;
}

Value Object::Member::getValue() const {
  if (!impl_)
    return freshNull();
  // The new handle refers to the member's place in its object, so assigning to it changes the
  // object. The name is a copy held by the Member.
  auto impl = std::make_shared<Value::Impl>();
  impl->value = impl_->value;
  return Value(std::move(impl));
}

// An iterator is a pointer to its object handle plus an index, so that handle must outlive it.
// Stepping stops at the end here and at 0 in operator--, so neither can leave the range.
Object::Iterator& Object::Iterator::operator++() {
  if (parent_ && index_ < parent_->getSize())
    ++index_;
  return *this;
}
Object::Iterator Object::Iterator::operator++(int) {
  Iterator before = *this;
  ++*this;
  return before;
}
Object::Iterator& Object::Iterator::operator--() {
  if (index_ > 0)
    --index_;
  return *this;
}
Object::Iterator Object::Iterator::operator--(int) {
  Iterator before = *this;
  --*this;
  return before;
}

// An index below getSize() also proves that the parent is an object, as other types report size 0.
// Past the end the result is an empty Member, with an empty name and a null value.
Object::Member Object::Iterator::operator*() const {
  if (!parent_ || index_ >= parent_->getSize())
    return Member();
  const std::shared_ptr<RValue>& owner = parent_->impl_->value;
  auto& member = *(owner->MemberBegin() + static_cast<rapidjson::SizeType>(index_));
  auto impl = std::make_shared<Member::Impl>();
  impl->value = std::shared_ptr<RValue>(owner, &member.value);
  impl->name.assign(member.name.GetString(), member.name.GetStringLength());
  return Member(std::move(impl));
}

// ---------------------------------------------------------------------------------------------
// Object

Object::Object() : Value() {
  valueOf(impl_).SetObject();
}
// Copies the content as it is, without checking that it is an object; the first write of a member
// converts it.
Object::Object(const Value& value) : Value(value) {}
Object::Object(const Object& other) : Value(other) {}
// Leaves `other` holding null and not an empty object. It then reports size 0 and becomes an
// object again on its next insert.
Object::Object(Object&& other) noexcept : Value(std::move(other)) {}
Object::Object(std::shared_ptr<Impl> impl) : Value(std::move(impl)) {}
Object::~Object() = default;

Object& Object::operator=(const Object& other) {
  Value::operator=(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  Value::operator=(std::move(other));
  return *this;
}

std::size_t Object::getSize() const {
  const RValue& v = valueOf(impl_);
  return v.IsObject() ? v.MemberCount() : 0;
}

bool Object::isEmpty() const {
  return getSize() == 0;
}

// A member that holds null counts as present here, unlike in presentMember.
bool Object::hasMember(const char* name) const {
  return find(name) != end();
}
bool Object::hasMember(const std::string& name) const {
  return hasMember(name.c_str());
}

Object::Iterator Object::find(const char* name) const {
  RValue& v = valueOf(impl_);
  const RValue::Member* member = firstMember(v, name);
  if (!member)
    return end();
  // Members lie in one array, so the distance from the first one is the index: the third member
  // gives 2.
  return Iterator(this, static_cast<std::size_t>(member - &*v.MemberBegin()));
}
Object::Iterator Object::find(const std::string& name) const {
  return find(name.c_str());
}

// Reads without adding. A missing name gives a null in a document of its own, so writing to that
// result does not reach this object.
Value Object::memberValue(const char* name) const {
  RValue::Member* member = firstMember(valueOf(impl_), name);
  if (!member)
    return freshNull();
  return Value(makeChildImpl(impl_->value, member->value));
}

// Adds what it does not find: even reading a missing name leaves a null member behind, and a value
// that is no object is replaced by one. A null `name` stands for the empty name.
Value Object::operator[](const char* name) {
  RValue& v = valueOf(impl_);
  ensureObject(v);
  if (name == nullptr)
    name = "";
  std::size_t length = std::strlen(name);
  auto found = findMember(v, name, length);
  if (found == v.MemberEnd()) {
    Allocator& allocator = sharedAllocator();
    RValue key(name, static_cast<rapidjson::SizeType>(length), allocator);
    RValue null;
    v.AddMember(key, null, allocator);
    // The append may have moved the member array, so the iterator is taken anew; the added member
    // is the last one.
    found = v.MemberEnd() - 1;
  }
  return Value(makeChildImpl(impl_->value, found->value));
}
Value Object::operator[](const std::string& name) {
  return (*this)[name.c_str()];
}

void Object::insert(const std::string& name, const Value& value) {
  // The copy is finished before the object changes, so `value` may be this object or a part of it.
  // Inserting an object into itself stores its state from before the call.
  TempValue copy;
  copyValue(copy.value, valueOf(value.impl_));
  setMember(valueOf(impl_), name, copy.value);
}

// Defines one overload per scalar type. SETTER is pasted as a call on the temporary and uses the
// parameter name `value`, so both must keep matching names.
#define VX_JSON_INSERT_SCALAR(TYPE, SETTER)                  \
  void Object::insert(const std::string& name, TYPE value) { \
    TempValue scalar;                                        \
    scalar.value.SETTER;                                     \
    setMember(valueOf(impl_), name, scalar.value);           \
  }

VX_JSON_INSERT_SCALAR(bool, SetBool(value))
VX_JSON_INSERT_SCALAR(double, SetDouble(value))
VX_JSON_INSERT_SCALAR(float, SetDouble(static_cast<double>(value)))
VX_JSON_INSERT_SCALAR(int, SetInt(value))
VX_JSON_INSERT_SCALAR(std::int64_t, SetInt64(value))
VX_JSON_INSERT_SCALAR(unsigned, SetUint(value))
VX_JSON_INSERT_SCALAR(std::uint64_t, SetUint64(value))
#undef VX_JSON_INSERT_SCALAR

void Object::insert(const std::string& name, const char* value) {
  TempValue scalar;
  setString(scalar.value, value);
  setMember(valueOf(impl_), name, scalar.value);
}

void Object::insert(const std::string& name, const std::string& value) {
  TempValue scalar;
  setString(scalar.value, value);
  setMember(valueOf(impl_), name, scalar.value);
}

void Object::insert(const Member& member) {
  // getValue() returns a temporary and so selects the rvalue overload. The Member still holds a
  // pointer to the same document, so the content is found to be shared and is copied, and the
  // object it came from keeps its member.
  insert(member.getName(), member.getValue());
}

void Object::insert(const std::string& name, Value&& value) {
  // Content is taken over only if nobody else can see it and it does not belong to this document.
  // The second test catches `object.insert("a", std::move(object))`, where a sole handle would
  // otherwise swap away the very object it inserts into.
  if (!solelyOwned(value.impl_) || sameDocument(impl_->value, value.impl_->value)) {
    insert(name, static_cast<const Value&>(value));
    return;
  }
  TempValue taken;
  taken.value.Swap(valueOf(value.impl_));
  setMember(valueOf(impl_), name, taken.value);
}

bool Object::erase(const char* name) {
  RValue& v = valueOf(impl_);
  if (!v.IsObject() || name == nullptr)
    return false;
  auto found = findMember(v, name, std::strlen(name));
  if (found == v.MemberEnd())
    return false;
  // Released here first, so that EraseMember meets a null and does not recurse through a deep
  // value. EraseMember shifts the later members down, which keeps their order.
  releaseValue(found->value);
  v.EraseMember(found);
  return true;
}
bool Object::erase(const std::string& name) {
  return erase(name.c_str());
}

Object::Iterator Object::erase(const Iterator& position) {
  RValue& v = valueOf(impl_);
  std::size_t size = getSize();
  // An iterator also counts as ours if it was made by another handle to the same place, such as a
  // second getObject() result.
  bool ours = position.parent_ == this ||
              (position.parent_ != nullptr && position.parent_->impl_->value == impl_->value);
  if (!ours || position.index_ >= size) {
    return ours ? Iterator(this, size) : end();
  }
  auto member = v.MemberBegin() + static_cast<rapidjson::SizeType>(position.index_);
  releaseValue(member->value);
  v.EraseMember(member);
  // The following members moved down by one, so the same index now names the next member, or the
  // end if the last one was erased.
  return Iterator(this, position.index_);
}

void Object::clear() {
  RValue& v = valueOf(impl_);
  // The value is an empty object afterwards even if it was something else before, and its member
  // array is freed.
  releaseValue(v);
  v.SetObject();
}

Object::Iterator Object::begin() const {
  return Iterator(this, 0);
}
Object::Iterator Object::end() const {
  return Iterator(this, getSize());
}
Object::ReverseIterator Object::rbegin() const {
  return ReverseIterator(end());
}
Object::ReverseIterator Object::rend() const {
  return ReverseIterator(begin());
}

// ---------------------------------------------------------------------------------------------
// Array::Iterator

Array::Iterator& Array::Iterator::operator++() {
  if (parent_ && index_ < parent_->getSize())
    ++index_;
  return *this;
}
Array::Iterator Array::Iterator::operator++(int) {
  Iterator before = *this;
  ++*this;
  return before;
}
Array::Iterator& Array::Iterator::operator--() {
  if (index_ > 0)
    --index_;
  return *this;
}
Array::Iterator Array::Iterator::operator--(int) {
  Iterator before = *this;
  --*this;
  return before;
}

Value Array::Iterator::operator*() const {
  if (!parent_)
    return freshNull();
  return parent_->getValueAt(index_);
}

// ---------------------------------------------------------------------------------------------
// Array

Array::Array() : Value() {
  valueOf(impl_).SetArray();
}
Array::Array(const Value& value) : Value(value) {}
Array::Array(const Array& other) : Value(other) {}
Array::Array(Array&& other) noexcept : Value(std::move(other)) {}
Array::Array(std::shared_ptr<Impl> impl) : Value(std::move(impl)) {}
Array::~Array() = default;

Array& Array::operator=(const Array& other) {
  Value::operator=(other);
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  Value::operator=(std::move(other));
  return *this;
}

std::size_t Array::getSize() const {
  const RValue& v = valueOf(impl_);
  return v.IsArray() ? v.Size() : 0;
}

bool Array::isEmpty() const {
  return getSize() == 0;
}

// The result refers to the element's place, so assigning to it changes the array. An index out of
// range gives a separate null and does not grow the array.
Value Array::getValueAt(std::size_t index) const {
  RValue& v = valueOf(impl_);
  if (!v.IsArray() || index >= v.Size())
    return freshNull();
  return Value(makeChildImpl(impl_->value, v[static_cast<rapidjson::SizeType>(index)]));
}

Value Array::operator[](std::size_t index) const {
  return getValueAt(index);
}

Value Array::front() const {
  return getValueAt(0);
}

Value Array::back() const {
  std::size_t size = getSize();
  return size == 0 ? freshNull() : getValueAt(size - 1);
}

namespace {
// PushBack moves the content in and leaves `value` null. A value that is no array is replaced by
// an empty one first.
void appendValue(RValue& array, RValue& value) {
  ensureArray(array);
  array.PushBack(value, sharedAllocator());
}
}  // namespace

void Array::push_back(const Value& value) {
  // The copy is complete before the array changes, so pushing an array onto itself works.
  TempValue copy;
  copyValue(copy.value, valueOf(value.impl_));
  appendValue(valueOf(impl_), copy.value);
}

#define VX_JSON_PUSH_SCALAR(TYPE, SETTER)      \
  void Array::push_back(TYPE value) {          \
    TempValue scalar;                          \
    scalar.value.SETTER;                       \
    appendValue(valueOf(impl_), scalar.value); \
  }

VX_JSON_PUSH_SCALAR(bool, SetBool(value))
VX_JSON_PUSH_SCALAR(double, SetDouble(value))
VX_JSON_PUSH_SCALAR(float, SetDouble(static_cast<double>(value)))
VX_JSON_PUSH_SCALAR(int, SetInt(value))
VX_JSON_PUSH_SCALAR(std::int64_t, SetInt64(value))
VX_JSON_PUSH_SCALAR(unsigned, SetUint(value))
VX_JSON_PUSH_SCALAR(std::uint64_t, SetUint64(value))
#undef VX_JSON_PUSH_SCALAR

void Array::push_back(const char* value) {
  TempValue scalar;
  setString(scalar.value, value);
  appendValue(valueOf(impl_), scalar.value);
}

void Array::push_back(const std::string& value) {
  TempValue scalar;
  setString(scalar.value, value);
  appendValue(valueOf(impl_), scalar.value);
}

void Array::push_back(Value&& value) {
  // The same rule as for Object::insert: `array.push_back(std::move(array))` and elements of this
  // very array are copied, and only unshared content of another document is taken, leaving `value`
  // null.
  if (!solelyOwned(value.impl_) || sameDocument(impl_->value, value.impl_->value)) {
    push_back(static_cast<const Value&>(value));
    return;
  }
  TempValue taken;
  taken.value.Swap(valueOf(value.impl_));
  appendValue(valueOf(impl_), taken.value);
}

Array::Iterator Array::erase(const Iterator& position) {
  Iterator next = position;
  // The increment stops at the end, so erasing at end() yields an empty range and removes nothing.
  ++next;
  return erase(position, next);
}

Array::Iterator Array::erase(const Iterator& first, const Iterator& last) {
  RValue& v = valueOf(impl_);
  std::size_t size = getSize();
  auto ours = [this](const Iterator& it) {
    return it.parent_ == this ||
           (it.parent_ != nullptr && it.parent_->impl_->value == impl_->value);
  };
  if (size == 0)
    return Iterator(this, 0);
  if (!ours(first) || !ours(last))
    return end();
  // Indexes past the end are clamped, and an empty or reversed range removes nothing. With 5
  // elements, a range from 1 to 3 removes elements 1 and 2 and returns index 1, where the former
  // element 3 now sits.
  std::size_t from = std::min(first.index_, size);
  std::size_t to = std::min(last.index_, size);
  if (from >= to)
    return Iterator(this, from);
  auto begin = v.Begin() + from;
  auto stop = v.Begin() + to;
  // Nested content is released before Erase, whose own destructor calls would recurse through it.
  for (auto it = begin; it != stop; ++it)
    releaseValue(*it);
  v.Erase(begin, stop);
  return Iterator(this, from);
}

void Array::clear() {
  RValue& v = valueOf(impl_);
  if (!v.IsArray()) {
    releaseValue(v);
    v.SetArray();
    return;
  }
  for (auto& element : v.GetArray())
    releaseValue(element);
  // The elements are null by now, so no nested content is destroyed here. Clear keeps the array's
  // storage for later appends, whereas Object::clear gives its storage back.
  v.Clear();
}

Array::Iterator Array::begin() const {
  return Iterator(this, 0);
}
Array::Iterator Array::end() const {
  return Iterator(this, getSize());
}
Array::ReverseIterator Array::rbegin() const {
  return ReverseIterator(end());
}
Array::ReverseIterator Array::rend() const {
  return ReverseIterator(begin());
}

}  // namespace core::json
