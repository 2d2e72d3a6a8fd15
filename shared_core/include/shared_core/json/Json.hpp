// JSON value handles over shared documents, with parsing, writing and schema checks.
//
// A handle designates one value inside a document. Handles made by a constructor own a new
// document; member and element handles, and the views of getObject and getArray, share the
// document of the handle they came from and keep it alive. Copying a handle copies the value
// deeply; moving exchanges contents without copying.

#ifndef SHARED_CORE_JSON_JSON_HPP
#define SHARED_CORE_JSON_JSON_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_category.hpp>

#include <shared_core/Error.hpp>

namespace core::json {

// The kind of a value. The numbers are fixed.
enum class Type {
  ARRAY = 0,
  BOOLEAN = 1,
  INTEGER = 2,
  OBJECT = 3,
  STRING = 4,
  REAL = 5,
  NULL_TYPE = 6,
  UNKNOWN = 7
};

// "<Array>", "<Boolean>", ... ; any number outside the enumeration prints as "<Unknown>".
std::ostream& operator<<(std::ostream& os, Type type);
std::string typeAsString(Type type);

using StringPairList = std::vector<std::pair<std::string, std::string>>;

// Containers nested deeper than this are refused by every parse, the outermost container of a
// text counting as one level ("[]" is one deep, "[[]]" two).
constexpr unsigned kMaxParseDepth = 256;
// The levels a text that carries values read elsewhere (a message carrying a job) may add
// around them. Outside input that such texts will carry is taken this much less deep than
// kMaxParseDepth, and their readers take this much more (parseNestedAtMost), so that a value
// once read at the limit is still read when it comes back wrapped.
constexpr unsigned kWrappingRoom = 8;

// Error category "json-parse": the parser's codes and their English texts. Schema check
// failures are reported under it too (code 17).
class JsonParseErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

// Error category "json-pointer-parse" for malformed pointer paths.
class JsonPointerParseErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

const boost::system::error_category& jsonParseCategory();
const boost::system::error_category& jsonPointerParseCategory();

class Object;
class Array;
struct ValueAccess;

class Value {
 public:
  struct Impl;

  Value();
  Value(bool value);
  Value(double value);
  Value(float value);
  Value(int value);
  Value(std::int64_t value);
  Value(unsigned value);
  Value(std::uint64_t value);
  Value(const char* value);
  Value(const std::string& value);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  // A handle into an existing document.
  explicit Value(std::shared_ptr<Impl> impl);
  virtual ~Value();

  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  Value& operator=(bool value);
  Value& operator=(double value);
  Value& operator=(float value);
  Value& operator=(int value);
  Value& operator=(std::int64_t value);
  Value& operator=(unsigned value);
  Value& operator=(std::uint64_t value);
  Value& operator=(const char* value);
  Value& operator=(const std::string& value);

  // A deep copy in a new document.
  Value clone() const;

  Type getType() const;
  bool isNull() const;
  bool isBool() const;
  bool isObject() const;
  bool isArray() const;
  bool isString() const;
  bool isInt() const;
  bool isUInt() const;
  bool isInt64() const;
  bool isUInt64() const;
  bool isDouble() const;
  bool isFloat() const;

  // Getters give 0, false or the empty string for a value of another kind.
  bool getBool() const;
  int getInt() const;
  unsigned getUInt() const;
  std::int64_t getInt64() const;
  std::uint64_t getUInt64() const;
  double getDouble() const;
  float getFloat() const;
  std::string getString() const;

  // bool, double, float, int, int64, std::string, unsigned and uint64 give the getter's
  // result; Object and Array give an independent deep copy.
  template <typename T>
  T getValue() const;

  // Views sharing this very handle's body: changes through either are seen by both.
  Object getObject() const;
  Array getArray() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  // Parses JSON text (comments and trailing commas allowed; text after the first value is
  // ignored) into this value. On failure the value keeps what it held.
  virtual Error parse(const char* text);
  virtual Error parse(const std::string& text);

  // Compact text. A NaN or infinite double is written as null so that the text parses.
  std::string write() const;
  void write(std::ostream& os) const;
  // Indented text, four spaces per level.
  std::string writeFormatted() const;
  void writeFormatted(std::ostream& os) const;

  // JSON Schema (draft 4) checks.
  Error validate(const std::string& schema) const;
  // Removes the parts that fail the schema, appending each location tried (plain JSON
  // Pointer form) to `coercedMembers`.
  Error coerce(const std::string& schema, std::vector<std::string>& coercedMembers);
  Error parseWithSchema(const std::string& text, const std::string& schema);

  // Stores a deep copy of `value` at a JSON Pointer path (plain or URI-fragment form) below
  // this value, creating objects, arrays and null padding on the way. The copy is taken
  // first, so the value may lie inside this one. A malformed path changes nothing and gives
  // a "json-pointer-parse" error with the property "offset".
  Error setValueAtPointerPath(const std::string& path, const Value& value);
  Error setValueAtPointerPath(const std::string& path, const Object& value);
  Error setValueAtPointerPath(const std::string& path, const Array& value);
  Error setValueAtPointerPath(const std::string& path, bool value);
  Error setValueAtPointerPath(const std::string& path, double value);
  Error setValueAtPointerPath(const std::string& path, float value);
  Error setValueAtPointerPath(const std::string& path, int value);
  Error setValueAtPointerPath(const std::string& path, std::int64_t value);
  Error setValueAtPointerPath(const std::string& path, unsigned value);
  Error setValueAtPointerPath(const std::string& path, std::uint64_t value);
  Error setValueAtPointerPath(const std::string& path, const char* value);
  Error setValueAtPointerPath(const std::string& path, const std::string& value);

 protected:
  friend class Object;
  friend class Array;
  // The typed member reads, which read a member where it lies instead of through a handle.
  friend struct ValueAccess;

  std::shared_ptr<Impl> impl_;
};

// Parses as Value::parse does, but refuses containers nested deeper than `maxDepth` (below or
// above kMaxParseDepth) with the "json-parse" error of code 16, the error a parse gives beyond
// kMaxParseDepth. For outside input that must leave room below the limit for what later wraps
// it, and for readers of messages that wrap values other readers took at the limit.
Error parseNestedAtMost(Value& target, const std::string& text, unsigned maxDepth);

template <>
bool Value::getValue<bool>() const;
template <>
double Value::getValue<double>() const;
template <>
float Value::getValue<float>() const;
template <>
int Value::getValue<int>() const;
template <>
std::int64_t Value::getValue<std::int64_t>() const;
template <>
std::string Value::getValue<std::string>() const;
template <>
unsigned Value::getValue<unsigned>() const;
template <>
std::uint64_t Value::getValue<std::uint64_t>() const;

// An object handle. Operations on a value of another kind see an empty object; changes turn
// it into an object first.
class Object : public Value {
 public:
  class Member {
   public:
    struct Impl;

    Member() = default;
    explicit Member(std::shared_ptr<Impl> impl);

    // The name copy held by this member (empty for an empty member).
    const std::string& getName() const;
    // A handle on the member's value inside the object's document (null for an empty
    // member).
    Value getValue() const;

   private:
    std::shared_ptr<Impl> impl_;
  };

  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Member;

    Iterator() = default;
    Iterator(const Object* parent, std::size_t index) : parent_(parent), index_(index) {}

    Iterator& operator++();
    Iterator operator++(int);
    Iterator& operator--();
    Iterator operator--(int);
    bool operator==(const Iterator& other) const {
      return parent_ == other.parent_ && index_ == other.index_;
    }
    bool operator!=(const Iterator& other) const { return !(*this == other); }
    // The member at this position; an empty member at or past the end.
    Member operator*() const;

   private:
    friend class Object;
    const Object* parent_ = nullptr;
    std::size_t index_ = 0;
  };

  using ReverseIterator = std::reverse_iterator<Iterator>;

  Object();
  Object(const Value& value);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  explicit Object(std::shared_ptr<Impl> impl);
  ~Object() override;

  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;

  std::size_t getSize() const;
  bool isEmpty() const;

  bool hasMember(const char* name) const;
  bool hasMember(const std::string& name) const;
  Iterator find(const char* name) const;
  Iterator find(const std::string& name) const;
  // A handle on the value of the first member of that name, sharing this object's document, as
  // Member::getValue gives it, without the member and its copy of the name; a fresh null when
  // there is no such member.
  Value memberValue(const char* name) const;

  // The value of the first member of that name; a null member is appended when there is none.
  Value operator[](const char* name);
  Value operator[](const std::string& name);

  // Sets the first member of that name (deep-copying a value), or appends a member.
  void insert(const std::string& name, const Value& value);
  void insert(const std::string& name, bool value);
  void insert(const std::string& name, double value);
  void insert(const std::string& name, float value);
  void insert(const std::string& name, int value);
  void insert(const std::string& name, std::int64_t value);
  void insert(const std::string& name, unsigned value);
  void insert(const std::string& name, std::uint64_t value);
  void insert(const std::string& name, const char* value);
  void insert(const std::string& name, const std::string& value);
  void insert(const Member& member);
  // The same result; a value whose document no other handle reaches (a temporary that owns
  // its document) gives up its content instead of being copied, and is left null.
  void insert(const std::string& name, Value&& value);

  // Removes the first member of that name; true when one was removed.
  bool erase(const char* name);
  bool erase(const std::string& name);
  // Removes the member at the iterator and returns an iterator at the member that followed.
  // An iterator that designates no member of this object changes nothing.
  Iterator erase(const Iterator& position);
  void clear();

  Iterator begin() const;
  Iterator end() const;
  ReverseIterator rbegin() const;
  ReverseIterator rend() const;

  // Parse, then check that the root is an object. The parsed content stays even when the
  // check fails.
  Error parse(const char* text) override;
  Error parse(const std::string& text) override;

  // The (name, value) pairs of the String members, in member order; other members are
  // skipped with a DEBUG line.
  StringPairList toStringPairList() const;

  // Collects the "default" values of an object schema into `result`.
  static Error getSchemaDefaults(const std::string& schema, Object& result);
};

// An array handle. Operations on a value of another kind see an empty array; changes turn it
// into an array first.
class Array : public Value {
 public:
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    Iterator() = default;
    Iterator(const Array* parent, std::size_t index) : parent_(parent), index_(index) {}

    Iterator& operator++();
    Iterator operator++(int);
    Iterator& operator--();
    Iterator operator--(int);
    bool operator==(const Iterator& other) const {
      return parent_ == other.parent_ && index_ == other.index_;
    }
    bool operator!=(const Iterator& other) const { return !(*this == other); }
    // The element at this position; a fresh null value at or past the end.
    Value operator*() const;

   private:
    friend class Array;
    const Array* parent_ = nullptr;
    std::size_t index_ = 0;
  };

  using ReverseIterator = std::reverse_iterator<Iterator>;

  Array();
  Array(const Value& value);
  Array(const Array& other);
  Array(Array&& other) noexcept;
  explicit Array(std::shared_ptr<Impl> impl);
  ~Array() override;

  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;

  std::size_t getSize() const;
  bool isEmpty() const;

  // The element at the index; a fresh null value when the index is out of range.
  Value getValueAt(std::size_t index) const;
  Value operator[](std::size_t index) const;
  Value front() const;
  Value back() const;

  // Appends a deep copy; pushing an array onto itself appends its former content.
  void push_back(const Value& value);
  void push_back(bool value);
  void push_back(double value);
  void push_back(float value);
  void push_back(int value);
  void push_back(std::int64_t value);
  void push_back(unsigned value);
  void push_back(std::uint64_t value);
  void push_back(const char* value);
  void push_back(const std::string& value);
  // The same result; a value whose document no other handle reaches gives up its content
  // instead of being copied, and is left null.
  void push_back(Value&& value);

  Iterator erase(const Iterator& position);
  Iterator erase(const Iterator& first, const Iterator& last);
  void clear();

  Iterator begin() const;
  Iterator end() const;
  ReverseIterator rbegin() const;
  ReverseIterator rend() const;

  // Parse, then check that the root is an array.
  Error parse(const char* text) override;
  Error parse(const std::string& text) override;

  // Reads pair texts ("name=value", with "\=" for a literal "=") back into pairs;
  // elements that are not strings are skipped with a DEBUG line.
  StringPairList toStringPairList() const;
};

template <>
Object Value::getValue<Object>() const;
template <>
Array Value::getValue<Array>() const;

}  // namespace core::json

#endif  // SHARED_CORE_JSON_JSON_HPP
