// JSON value handles, objects and arrays: ownership, kinds, getters and containers.

#include <shared_core/json/Json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>

namespace core::json {
namespace {

using testing_support::parsed;

// ---------------------------------------------------------------------------------------------
// Ownership

TEST(JsonValueTest, DefaultIsNull) {
  Value value;
  // A default-constructed Value owns a null of its own, and later tests rely on that as the
  // starting state for assignment and pointer paths.
  EXPECT_TRUE(value.isNull());
  EXPECT_EQ(Type::NULL_TYPE, value.getType());
}

TEST(JsonValueTest, CopyIsDeepButViewShares) {
  Object first;
  first["a"] = 1;

  // Initialising from another Object variable runs the copy constructor, so the new member b goes
  // into separate storage and first still prints one member.
  Object copy = first;
  copy["b"] = 2;
  EXPECT_EQ("{\"a\":1}", first.write());
  EXPECT_EQ("{\"a\":1,\"b\":2}", copy.write());

  Value asValue = first;  // deep copy too
  // getObject() gives a handle on the same document instead of a copy. Adding c through view
  // therefore shows up in asValue, while first, from which asValue was copied, stays at one
  // member.
  Object view = asValue.getObject();
  view["c"] = 3;
  EXPECT_EQ("{\"a\":1,\"c\":3}", asValue.write());
  EXPECT_EQ("{\"a\":1}", first.write());

  Value clone = first.clone();
  // The handle returned here is a temporary, yet the write lasts because it lands in the document
  // that clone owns. Since clone() made that document separate, first must not gain z.
  clone.getObject()["z"] = true;
  EXPECT_FALSE(first.hasMember("z"));
}

TEST(JsonValueTest, MoveConstructionLeavesSourceNull) {
  Object source;
  source["a"] = "x";
  // Move construction takes the content out and leaves null behind, unlike move assignment, which
  // exchanges the two contents.
  Object target(std::move(source));
  EXPECT_TRUE(source.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ("{\"a\":\"x\"}", target.write());

  Value scalar(5);
  Value moved(std::move(scalar));
  EXPECT_TRUE(scalar.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(5, moved.getInt());
}

TEST(JsonValueTest, MoveAssignmentSwaps) {
  Value a(1);
  Value b("two");
  // After the exchange a holds "two" and b holds the 1 that a had, so the source of a move
  // assignment is not necessarily null.
  a = std::move(b);
  EXPECT_EQ("two", a.getString());
  EXPECT_EQ(1, b.getInt());  // NOLINT(bugprone-use-after-move)

  // Into a fresh member: the member takes the content, the source gets the member's null.
  Object object;
  Array list;
  list.push_back(7);
  // The subscript first adds a null member named list, and the assignment then exchanges that null
  // with the array. This is why the source ends up null here although assignment swaps.
  object["list"] = std::move(list);
  EXPECT_EQ("{\"list\":[7]}", object.write());
  EXPECT_TRUE(list.isNull());  // NOLINT(bugprone-use-after-move)
}

TEST(JsonValueTest, MoveAssignmentBetweenNestedValuesOfOneDocument) {
  // Exchanging a value with one nested inside it would make the storage contain itself; the
  // content is copied instead.
  Object root = parsed("{\"a\":{\"b\":[1,2]}}").getObject();
  // The subscript returns its handle by value and member is built in place from it, so member
  // refers to the a inside root. Initialising from a named Value would have made a deep copy.
  Value member = root["a"];
  // The cast selects Value's own assignment operator in place of Object's, so the overlap handling
  // of the base type is what gets exercised.
  static_cast<Value&>(root) = std::move(member);
  EXPECT_EQ("{\"b\":[1,2]}", root.write());

  Object self = parsed("{\"a\":{\"b\":1}}").getObject();
  Value child = self["a"];
  Object selfView = self.getObject();
  // Here the overlap runs the other way: child is the a inside self, and selfView is all of self.
  // The content of self as it was before the assignment lands in a, which adds one level:
  // {"a":{"b":1}} becomes {"a":{"a":{"b":1}}}.
  child = std::move(selfView);  // the source contains the target
  EXPECT_EQ("{\"a\":{\"a\":{\"b\":1}}}", self.write());

  // Siblings in one document simply exchange.
  Object pair = parsed("{\"x\":[1],\"y\":{\"z\":2}}").getObject();
  Value x = pair["x"];
  Value y = pair["y"];
  // Neither value contains the other, so no copy is needed. x and y are handles, so the exchange
  // is visible in pair: the names keep their places and the contents trade sides.
  x = std::move(y);
  EXPECT_EQ("{\"x\":{\"z\":2},\"y\":[1]}", pair.write());
}

TEST(JsonValueTest, CopyAssignToMemberHandleChangesObject) {
  Object object;
  object["a"] = 1;
  Value source("new");
  Value member = object["a"];
  // Assigning to a handle writes into the document it refers to; it does not make the handle refer
  // to something else. The source is copied and keeps "new".
  member = source;
  EXPECT_EQ("{\"a\":\"new\"}", object.write());
  EXPECT_EQ("new", source.getString());
  member = Value(9);
  EXPECT_EQ(9, object["a"].getInt());
}

TEST(JsonValueTest, CopyAssignFromOwnMember) {
  Object object = parsed("{\"a\":{\"b\":[1,2]},\"c\":3}").getObject();
  object = Object(object["a"]);  // deep copy of the member first
  EXPECT_EQ("{\"b\":[1,2]}", object.write());

  Object again = parsed("{\"a\":{\"b\":[1,2]},\"c\":3}").getObject();
  Value member = again["a"];
  // Replacing the target's content first would destroy the source, because member is part of
  // again. The content has to be secured before the old document content goes away.
  static_cast<Value&>(again) = member;  // the source lives inside the target
  EXPECT_EQ("{\"b\":[1,2]}", again.write());
}

TEST(JsonValueTest, MemberHandleKeepsDocumentAlive) {
  Value member;
  {
    Object object;
    object["a"] = "kept";
    object["b"] = Object();
    member = std::move(Value(object["a"]));  // exchange: member holds "kept" now
    // The null that member was created with went into the object in exchange for "kept".
    EXPECT_TRUE(object["a"].isNull());
  }
  // The object has gone out of scope by now, so the string must no longer depend on it.
  EXPECT_EQ("kept", member.getString());

  std::unique_ptr<Value> handle;
  {
    Object object = parsed("{\"x\":{\"y\":[1,2,3]}}").getObject();
    // Built in place from the handle (a move would take the content out of the document).
    handle.reset(new Value(object["x"].getObject()["y"]));
  }
  // The handle is the last owner of the parent's document.
  EXPECT_EQ("[1,2,3]", handle->write());
  // Growing the array, not just reading it, must also work once the parent Object is gone.
  handle->getArray().push_back(4);
  EXPECT_EQ(4u, handle->getArray().getSize());
}

TEST(JsonValueTest, ElementHandleOutlivesArray) {
  std::unique_ptr<Value> handle;
  {
    Array array = parsed("[\"a\",{\"b\":1}]").getArray();
    // The handle refers to the element in place, so taking it does not remove the element: the
    // array still has two entries afterwards.
    handle.reset(new Value(array.getValueAt(1)));
    EXPECT_EQ(2u, array.getSize());
  }
  EXPECT_EQ("{\"b\":1}", handle->write());
}

// ---------------------------------------------------------------------------------------------
// Kinds, widths and getters

TEST(JsonValueTest, KindsAndPrintedForms) {
  struct Case {
    std::string text;
    Type type;
    std::string printed;
  };
  // One text per kind, pairing the type that parsing gives with the printed form of that type.
  const std::vector<Case> cases = {
      {"[]", Type::ARRAY, "<Array>"},      {"true", Type::BOOLEAN, "<Boolean>"},
      {"3", Type::INTEGER, "<Integer>"},   {"{}", Type::OBJECT, "<Object>"},
      {"\"s\"", Type::STRING, "<String>"}, {"2.5", Type::REAL, "<Real>"},
      {"null", Type::NULL_TYPE, "<Null>"},
  };
  for (const Case& c : cases) {
    Value value = parsed(c.text);
    EXPECT_EQ(c.type, value.getType()) << c.text;
    EXPECT_EQ(c.printed, typeAsString(value.getType())) << c.text;
  }
  std::ostringstream os;
  // The value 9 lies outside the enumeration's range, which ends at 6, and the stream operator
  // must still print something instead of failing.
  os << static_cast<Type>(9);
  EXPECT_EQ("<Unknown>", os.str());
  // The numeric values are fixed as well as the names. Checking the two ends, 0 and 6, catches a
  // kind inserted at the front or an added or removed one before NULL_TYPE.
  EXPECT_EQ(0, static_cast<int>(Type::ARRAY));
  EXPECT_EQ(6, static_cast<int>(Type::NULL_TYPE));
}

// The width checks ask whether the stored number fits the type, not which constructor made it, so
// several of them can hold for one value.
TEST(JsonValueTest, IntegerWidths) {
  Value minusFive(-5);
  EXPECT_TRUE(minusFive.isInt());
  EXPECT_FALSE(minusFive.isUInt());
  // 3000000000 is above the int limit of 2147483647 but below 2^32, so it fits unsigned and not
  // signed 32 bits.
  Value big(3000000000u);
  EXPECT_TRUE(big.isUInt());
  EXPECT_FALSE(big.isInt());
  // 2^63 is one more than the largest signed 64-bit value, so only the unsigned check may succeed.
  Value huge(std::uint64_t{1} << 63);
  EXPECT_TRUE(huge.isUInt64());
  EXPECT_FALSE(huge.isInt64());
  // 2^40 needs more than 32 bits, which rules out the 32-bit unsigned check while the signed
  // 64-bit one holds.
  Value wide(std::int64_t{1} << 40);
  EXPECT_TRUE(wide.isInt64());
  EXPECT_FALSE(wide.isUInt());
  Value real(2.5);
  EXPECT_TRUE(real.isDouble());
  EXPECT_TRUE(real.isFloat());
  EXPECT_FALSE(real.isInt());
  // The largest float is about 3.4e38, so 1e300 is a double that does not fit.
  EXPECT_FALSE(Value(1e300).isFloat());
}

TEST(JsonValueTest, GettersTruncateAndConvert) {
  EXPECT_EQ(3.0, Value(3).getDouble());
  // Narrowing keeps the low 32 bits: 2^32 + 5 becomes 5.
  EXPECT_EQ(5, Value((std::int64_t{1} << 32) + 5).getInt());
  // Negative numbers wrap around when read as unsigned: -1 gives 2^32 - 1 here and 2^64 - 1 in the
  // 64-bit getter below.
  EXPECT_EQ(4294967295u, Value(-1).getUInt());
  EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), Value(-1).getUInt64());
  EXPECT_FLOAT_EQ(2.5f, Value(2.5).getFloat());
  EXPECT_TRUE(Value(true).getBool());
}

// A job's output may hold NUL bytes; every way of storing a std::string keeps all of its bytes,
// the writer gives NUL as \u0000 and the parser keeps it.
TEST(JsonValueTest, StringsKeepEmbeddedNulThroughWriteAndParse) {
  // The explicit length 3 is needed, because building the string from the literal alone would stop
  // at the NUL and leave just "a".
  const std::string text("a\0b", 3);
  Value constructed(text);
  Value assigned;
  assigned = text;
  Object object;
  object.insert("s", text);
  Array array;
  array.push_back(text);
  Value pointed = parsed("{}");
  // The call returns an Error that converts to true on failure, so a false result means the value
  // was stored.
  ASSERT_FALSE(pointed.setValueAtPointerPath("/s", text));

  EXPECT_EQ(text, constructed.getString());
  EXPECT_EQ(text, assigned.getString());
  EXPECT_EQ(R"({"s":"a\u0000b"})", object.write());
  EXPECT_EQ(R"(["a\u0000b"])", array.write());
  EXPECT_EQ(R"({"s":"a\u0000b"})", pointed.write());
  EXPECT_EQ(text, parsed(object.write()).getObject()["s"].getString());
  EXPECT_EQ(text, parsed(array.write()).getArray()[0].getString());
  EXPECT_EQ(text, parsed(assigned.write()).getString());
  EXPECT_EQ(text, parsed(constructed.writeFormatted()).getString());
}

TEST(JsonValueTest, GettersOnOtherKindsGiveFixedValues) {
  // The texts cover the kinds other than integer. The conditions below leave out the getter that
  // matches the value's own kind, so what remains must return its fixed fallback.
  for (const char* text : {"null", "\"7\"", "{\"a\":1}", "[1]", "2.5", "true"}) {
    Value value = parsed(text);
    if (!value.isString()) {
      EXPECT_EQ("", value.getString()) << text;
    }
    if (!value.isBool()) {
      EXPECT_FALSE(value.getBool()) << text;
    }
    if (value.getType() != Type::INTEGER) {
      // No conversion from other kinds takes place: the string "7" is not parsed, true does not
      // become 1, and the real 2.5 gives 0 instead of being cut to 2.
      EXPECT_EQ(0, value.getInt()) << text;
      EXPECT_EQ(0u, value.getUInt()) << text;
      EXPECT_EQ(0, value.getInt64()) << text;
      EXPECT_EQ(0u, value.getUInt64()) << text;
    }
    // Integers are left out together with reals because getDouble() does convert them, as in 3
    // giving 3.0.
    if (!value.isDouble() && value.getType() != Type::INTEGER) {
      EXPECT_EQ(0.0, value.getDouble()) << text;
    }
  }
  // A double too large for float is still converted, giving infinity and not the 0 used for a
  // wrong kind.
  EXPECT_TRUE(std::isinf(Value(1e300).getFloat()));
}

TEST(JsonValueTest, GetValueTemplate) {
  Object object = parsed("{\"n\":7,\"s\":\"t\",\"o\":{\"k\":1},\"a\":[1]}").getObject();
  EXPECT_EQ(7, object["n"].getValue<int>());
  EXPECT_EQ("t", object["s"].getValue<std::string>());
  // getValue<Object>() returns an independent copy, whereas getObject() returns a sharing handle.
  // Setting k to 2 in the copy therefore leaves the 1 in the document, and the array below behaves
  // the same way.
  Object copy = object["o"].getValue<Object>();
  copy["k"] = 2;
  EXPECT_EQ(1, object["o"].getObject()["k"].getInt());
  Array array = object["a"].getValue<Array>();
  array.push_back(2);
  EXPECT_EQ(1u, object["a"].getArray().getSize());
}

TEST(JsonValueTest, Equality) {
  // The order of members does not matter for objects, while the order of elements does for arrays.
  EXPECT_EQ(parsed("{\"a\":1,\"b\":2}"), parsed("{\"b\":2,\"a\":1}"));
  EXPECT_NE(parsed("[1,2]"), parsed("[2,1]"));
  // Numbers are compared across kinds by value, so an integer can equal a real, but a number does
  // not equal a string with the same digits.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(true), Value(false));
  // These two have the same 64-bit pattern, all bits set, and compare equal.
  EXPECT_EQ(Value(-1), Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_NE(Value(1), Value("1"));
  // NaN differs from itself, so a value holding one is not equal even to an identically built
  // value.
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  // Having the same content for the shared names is not enough; the extra member b makes the
  // objects differ.
  EXPECT_NE(parsed("{\"a\":1}"), parsed("{\"a\":1,\"b\":2}"));
  EXPECT_NE(parsed("{\"a\":[1,{\"c\":2}]}"), parsed("{\"a\":[1,{\"c\":3}]}"));
}

// ---------------------------------------------------------------------------------------------
// Objects

TEST(JsonObjectTest, SubscriptAddsOneNullMember) {
  Object object;
  Value added = object["a"];
  EXPECT_TRUE(added.isNull());
  EXPECT_EQ(1u, object.getSize());
  // The statement is here for its side effect: a second access must find the null member that the
  // first one added, not append another.
  object["a"];
  EXPECT_EQ(1u, object.getSize());
  EXPECT_EQ("{\"a\":null}", object.write());
}

TEST(JsonObjectTest, InsertReplacesInPlace) {
  Object object;
  object.insert("a", 1);
  object.insert("b", "x");
  // The name a exists already, so its value is replaced and it stays in first position, even
  // though the kind changes from integer to string.
  object.insert("a", Value("replaced"));
  object.insert(std::string("c"), std::string("s"));
  // This is 2^64 - 1, which a double cannot hold exactly. The digits in the expected text show
  // that it is kept as an integer.
  object.insert("d", std::uint64_t{18446744073709551615u});
  object.insert("e", 1.5f);
  EXPECT_EQ("{\"a\":\"replaced\",\"b\":\"x\",\"c\":\"s\",\"d\":18446744073709551615,\"e\":1.5}",
            object.write());
  Object other;
  // A member found in one object can be inserted into another directly and brings its name along.
  other.insert(*object.find("b"));
  EXPECT_EQ("{\"b\":\"x\"}", other.write());
}

TEST(JsonObjectTest, DuplicateNamesActOnFirst) {
  // The parser keeps both members with the same name. Lookup and erase then act on the first, so
  // after one erase the second, with value 2, becomes the one that is found.
  Object object = parsed("{\"a\":1,\"a\":2}").getObject();
  EXPECT_EQ(1, object["a"].getInt());
  EXPECT_EQ(0u, static_cast<std::size_t>(std::distance(object.begin(), object.find("a"))));
  EXPECT_TRUE(object.erase("a"));
  EXPECT_EQ(2, object["a"].getInt());
  EXPECT_EQ(1u, object.getSize());
}

TEST(JsonObjectTest, EraseKeepsOrder) {
  Object object = parsed("{\"a\":1,\"b\":{\"x\":[1]},\"c\":3}").getObject();
  EXPECT_TRUE(object.erase("b"));
  EXPECT_EQ("{\"a\":1,\"c\":3}", object.write());
  EXPECT_FALSE(object.erase("zz"));
  EXPECT_EQ("{\"a\":1,\"c\":3}", object.write());

  // Erasing through an iterator returns the position after the removed member. With a gone from
  // {a, c} that is c, and erasing c in turn gives end().
  Object::Iterator next = object.erase(object.begin());
  EXPECT_EQ("c", (*next).getName());
  next = object.erase(next);
  EXPECT_TRUE(next == object.end());
  EXPECT_TRUE(object.isEmpty());
}

TEST(JsonObjectTest, EraseAtNonMemberIteratorDoesNothing) {
  Object object = parsed("{\"a\":1}").getObject();
  Object other = parsed("{\"a\":1,\"b\":2}").getObject();
  object.erase(object.end());
  object.erase(other.find("b"));
  // This iterator points at a member also named a, at the same position as the one in object.
  // Neither may count as a match, because the member belongs to a different document.
  object.erase(other.begin());
  EXPECT_EQ("{\"a\":1}", object.write());
  EXPECT_EQ(2u, other.getSize());
}

TEST(JsonObjectTest, IteratorsStayInRange) {
  Object object = parsed("{\"a\":1,\"b\":2,\"c\":3}").getObject();
  Object::Iterator end = object.end();
  // Stepping past either end leaves the iterator where it is, so a loop that goes one step too far
  // still compares equal to the bound.
  ++end;
  EXPECT_TRUE(end == object.end());
  Object::Iterator begin = object.begin();
  --begin;
  EXPECT_TRUE(begin == object.begin());
  EXPECT_EQ("", (*object.end()).getName());
  EXPECT_TRUE((*object.end()).getValue().isNull());

  std::vector<std::string> names;
  for (auto it = object.rbegin(); it != object.rend(); ++it)
    names.push_back((*it).getName());
  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), names);
  names.clear();
  for (const Object::Member& member : object)
    names.push_back(member.getName());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names);
}

TEST(JsonObjectTest, MemberValueAssignmentChangesObject) {
  Object object = parsed("{\"a\":1}").getObject();
  Object::Member member = *object.begin();
  // getValue() on a member is a handle into the document, so the assignment on the next line
  // changes the object itself.
  Value value = member.getValue();
  value = "changed";
  EXPECT_EQ("{\"a\":\"changed\"}", object.write());
  object.erase("a");
  EXPECT_EQ("a", member.getName());  // the name is the member's own copy
}

TEST(JsonObjectTest, MemberValueIsTheFirstMemberInItsDocument) {
  Object object = parsed(R"({"a":{"x":1},"a":2,"n":null})").getObject();
  // Of the two members named a the first is chosen, the same rule as for the subscript. Unlike the
  // subscript, memberValue() does not add a member that is missing.
  Value first = object.memberValue("a");
  EXPECT_EQ(R"({"x":1})", first.write());
  first.getObject()["x"] = 5;  // shares the document
  EXPECT_EQ(R"({"a":{"x":5},"a":2,"n":null})", object.write());

  // A null member is a handle on it; no member, a null name or a handle on no object give a
  // fresh null that shares nothing.
  Value null = object.memberValue("n");
  EXPECT_TRUE(null.isNull());
  null = 3;
  EXPECT_EQ(R"({"a":{"x":5},"a":2,"n":3})", object.write());
  const Value number(7);
  // An Object handle on the number 7 has no members to find, so lookups through it must take the
  // same path as a missing name.
  const Object notAnObject = number.getObject();
  for (const Object* parent : {static_cast<const Object*>(&object), &notAnObject}) {
    for (const char* name : {"missing", "", static_cast<const char*>(nullptr)}) {
      Value absent = parent->memberValue(name);
      EXPECT_TRUE(absent.isNull());
      // Writing to the fresh null must not reach the parent: no member may appear in object, and
      // the number must not turn into an object. The two checks after the loops confirm it.
      absent = "changed";
    }
  }
  EXPECT_EQ(R"({"a":{"x":5},"a":2,"n":3})", object.write());
  EXPECT_EQ("7", number.write());

  // The handle keeps the document alive after the object is gone.
  std::unique_ptr<Value> kept;
  {
    Object scoped = parsed(R"({"k":"v"})").getObject();
    kept.reset(new Value(scoped.memberValue("k")));
  }
  EXPECT_EQ("\"v\"", kept->write());
}

TEST(JsonObjectTest, OperationsOnOtherKindsSeeEmptyObject) {
  Value number(5);
  Object view = number.getObject();
  // Read operations and erase treat a value of another kind as an object without members and leave
  // it alone, so the 5 is still there after all of these calls.
  EXPECT_EQ(0u, view.getSize());
  EXPECT_FALSE(view.hasMember("a"));
  EXPECT_TRUE(view.find("a") == view.end());
  EXPECT_FALSE(view.erase("a"));
  EXPECT_TRUE(view.begin() == view.end());
  EXPECT_EQ(5, number.getInt());
  view["a"] = 1;  // a change turns it into an object
  EXPECT_EQ("{\"a\":1}", number.write());

  Object moved;
  Object target(std::move(moved));
  // The moved-from object is null, not an empty object, and the insert turns it into an object
  // before adding x.
  moved.insert("x", 1);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ("{\"x\":1}", moved.write());
  moved.clear();
  // Clearing removes the members but keeps the kind, so the result is {} and not null.
  EXPECT_TRUE(moved.isObject());
}

// ---------------------------------------------------------------------------------------------
// Arrays

TEST(JsonArrayTest, PushOntoItself) {
  Array array;
  array.push_back(1);
  array.push_back(2);
  // The argument is the array being grown, so its content [1,2] has to be copied before the new
  // element becomes part of it.
  array.push_back(array);
  EXPECT_EQ("[1,2,[1,2]]", array.write());
  // The argument is a handle on an element of the same array. It shares the document, so it is
  // copied and not taken, and the element at index 2 keeps its content.
  array.push_back(array.getValueAt(2));
  EXPECT_EQ("[1,2,[1,2],[1,2]]", array.write());
}

TEST(JsonArrayTest, PushScalarsOfEveryKind) {
  Array array;
  // Each argument type has to reach the right overload. A string literal in particular would
  // convert to bool by the language's own rules if no better match existed, and "seven" would turn
  // into true.
  array.push_back(true);
  array.push_back(1.5);
  array.push_back(2.5f);
  array.push_back(-3);
  array.push_back(std::int64_t{-4});
  array.push_back(5u);
  array.push_back(std::uint64_t{6});
  array.push_back("seven");
  array.push_back(std::string("eight"));
  array.push_back(Object());
  EXPECT_EQ("[true,1.5,2.5,-3,-4,5,6,\"seven\",\"eight\",{}]", array.write());
}

TEST(JsonArrayTest, RangeErase) {
  Array array = parsed("[0,1,2,3,4]").getArray();
  auto first = array.begin();
  ++first;
  auto last = first;
  ++last;
  ++last;
  // The range is half open: first is at index 1 and last at index 3, so 1 and 2 go. The result
  // points at the element that followed them, the 3.
  Array::Iterator result = array.erase(first, last);
  EXPECT_EQ("[0,3,4]", array.write());
  EXPECT_EQ(3, (*result).getInt());

  Array empty;
  // An empty range on an empty array, and an erase at its begin(), change nothing and return
  // begin() again.
  EXPECT_TRUE(empty.erase(empty.begin(), empty.end()) == empty.begin());
  EXPECT_TRUE(empty.erase(empty.begin()) == empty.begin());
}

TEST(JsonArrayTest, EraseAtIterator) {
  Array array = parsed("[[1],[2],[3]]").getArray();
  auto next = array.erase(array.begin());
  EXPECT_EQ("[[2],[3]]", array.write());
  EXPECT_EQ("[2]", (*next).write());
  auto last = array.begin();
  ++last;
  Array::Iterator afterLast = array.erase(last);
  EXPECT_TRUE(afterLast == array.end());
  // end() refers to no element, so erasing there is a no-op that returns end().
  EXPECT_TRUE(array.erase(array.end()) == array.end());
  EXPECT_EQ("[[2]]", array.write());
}

TEST(JsonArrayTest, OutOfRangeGivesFreshNull) {
  Array array = parsed("[1]").getArray();
  // Reading past the end does not grow the array, in contrast to an object's subscript, which adds
  // the missing member.
  Value outside = array[5];
  EXPECT_TRUE(outside.isNull());
  outside = 3;  // belongs to no container
  EXPECT_EQ("[1]", array.write());
  Array empty;
  EXPECT_TRUE(empty.front().isNull());
  EXPECT_TRUE(empty.back().isNull());
  EXPECT_TRUE((*array.end()).isNull());
  EXPECT_EQ(1, array.back().getInt());
}

TEST(JsonArrayTest, IterationAndClear) {
  Array array = parsed("[1,2,3]").getArray();
  std::vector<int> seen;
  for (auto it = array.rbegin(); it != array.rend(); ++it)
    seen.push_back((*it).getInt());
  EXPECT_EQ((std::vector<int>{3, 2, 1}), seen);
  auto end = array.end();
  // Array iterators stop at end() in the same way as object iterators do.
  ++end;
  EXPECT_TRUE(end == array.end());
  array.clear();
  EXPECT_TRUE(array.isEmpty());
  // The cleared value remains an array, so pushing afterwards continues with an empty list.
  EXPECT_TRUE(array.isArray());
  array.push_back(1);
  EXPECT_EQ("[1]", array.write());
}

TEST(JsonArrayTest, OperationsOnOtherKindsSeeEmptyArray) {
  Value text("abc");
  Array view = text.getArray();
  EXPECT_EQ(0u, view.getSize());
  EXPECT_TRUE(view[0].isNull());
  // Erasing from a value that is no array does nothing, so "abc" survives until the push below
  // replaces it with a new array.
  EXPECT_TRUE(view.erase(view.begin()) == view.begin());
  EXPECT_EQ("abc", text.getString());
  view.push_back(1);
  EXPECT_EQ("[1]", text.write());
}

// ---------------------------------------------------------------------------------------------
// Taking values instead of copying them

// A temporary that owns its document gives up its content; a handle that shares a document
// with another (a member, an element, a view) is copied and stays as it was.
TEST(JsonTakeTest, TemporariesAreTakenSharedHandlesCopied) {
  Object source = parsed(R"({"list":[1,{"a":"long enough to need a block"}],"n":2})").getObject();

  Object target;
  target.insert("fresh", parsed(R"(["x",{"y":[true]}])"));
  target.insert("member", source["list"]);
  Value element = source["list"].getArray()[1];
  // std::move does not empty the source here, because element shares its document with source.
  // Taking the content would leave a null in the middle of source's list.
  target.insert("element", std::move(element));
  Object view = source.getObject();
  target.insert("view", std::move(view));
  EXPECT_EQ(R"({"list":[1,{"a":"long enough to need a block"}],"n":2})", source.write());
  EXPECT_EQ(R"({"fresh":["x",{"y":[true]}],"member":[1,{"a":"long enough to need a block"}],)"
            R"("element":{"a":"long enough to need a block"},)"
            R"("view":{"list":[1,{"a":"long enough to need a block"}],"n":2}})",
            target.write());

  Value owned = parsed(R"({"k":"v"})");
  // owned is the sole handle on its document, so its content is taken and it becomes null. The
  // name fresh exists already, so its former array is replaced.
  target.insert("fresh", std::move(owned));
  EXPECT_TRUE(owned.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(R"({"k":"v"})", target["fresh"].write());

  Array array;
  array.push_back(1);
  array.push_back(parsed("[2,3]"));
  // The subscript result is a temporary, but one that shares source's document. It is copied,
  // which the last check confirms by reading n again.
  array.push_back(source["n"]);
  array.push_back(std::move(array));  // onto itself: its former content, as with a copy
  EXPECT_EQ("[1,[2,3],2,[1,[2,3],2]]", array.write());
  EXPECT_EQ(2, source["n"].getInt());
}

// Copies of large values are built differently from small ones; both must be independent of
// their source and keep growing, shrinking and being freed like any value.
TEST(JsonTakeTest, LargeCopiesAreIndependentAndGrow) {
  Array records;
  for (int i = 0; i < 200; ++i) {
    Object record;
    record["id"] = "record-number-" + std::to_string(i) + "-with-a-long-name";
    record["n"] = i;
    record["x"] = i * 0.5;
    record["big"] = std::uint64_t{1} << 63;
    record["tags"] = parsed(R"(["a","bb",null,false,{}])");
    // Mixing long strings, reals, a 64-bit integer and nested containers makes the copies below
    // carry many kinds of content.
    records.push_back(std::move(record));
  }
  const std::string text = records.write();
  // This guards the test itself: if the records were to shrink below this size, the checks after
  // it might no longer exercise a large value.
  ASSERT_GT(text.size(), 4096u);

  Array copy = records;
  EXPECT_EQ(copy, records);
  EXPECT_EQ(text, copy.write());
  // Steps of 7 change the records at 0, 7, 14 and so on up to 196 and leave the others as they
  // were copied.
  for (std::size_t i = 0; i < copy.getSize(); i += 7) {
    // record is a handle into copy, so adding, erasing and pushing below modify copy directly and
    // must leave records untouched.
    Object record = copy[i].getObject();
    for (int m = 0; m < 20; ++m)
      record["added" + std::to_string(m)] = std::string(40, 'z');
    record.erase("n");
    record["tags"].getArray().push_back("more than a short string fits");
  }
  copy.push_back(Object());
  EXPECT_EQ(text, records.write());
  EXPECT_NE(copy, records);

  // This copies a value that has itself been copied and then changed, so it mixes original and
  // added content.
  Array again = copy;
  EXPECT_EQ(again, copy);
  // Clearing the value that again was copied from shows whether again holds on to any of its
  // storage.
  copy.clear();
  EXPECT_EQ(again.getSize(), records.getSize() + 1);
  // Index 7 is one of the changed records, so it must have the added members and lack n.
  Object inner = again[7].getObject();
  EXPECT_EQ(std::string(40, 'z'), inner["added19"].getString());
  EXPECT_FALSE(inner.hasMember("n"));
  EXPECT_EQ(std::uint64_t{1} << 63, again[0].getObject()["big"].getUInt64());
}

// ---------------------------------------------------------------------------------------------
// Deep documents built through the API

TEST(JsonDeepTest, DeepDocumentsCopyWriteCompareAndFree) {
  // Far deeper than the parser accepts; every walk must still work without recursion.
  constexpr int kDepth = 100000;
  Array root;
  {
    // The handle sits behind a pointer because assigning to an Array changes the document's
    // content. Moving down a level needs a new handle, not an assignment.
    std::unique_ptr<Array> level(new Array(root.getArray()));
    for (int i = 0; i < kDepth; ++i) {
      level->push_back(Array());
      // The new handle on the last element is built before reset() destroys the old one, so the
      // argument may still use level.
      level.reset(new Array(level->back().getArray()));
    }
  }
  std::string text = root.write();
  // There are kDepth + 1 arrays, the root included, and each writes one opening and one closing
  // bracket: 2 * 100001 = 200002 characters.
  EXPECT_EQ(static_cast<std::size_t>(2 * (kDepth + 1)), text.size());
  Array copy = root;
  EXPECT_EQ(copy, root);
  Value other;
  EXPECT_TRUE(other.parse(text));  // too deep for the parser
  root.clear();
}

// ---------------------------------------------------------------------------------------------
// The JSON form of an error

TEST(ErrorJsonTest, MembersInOrder) {
  Error cause("inner", 2, "inner message", ErrorLocation("f", "a.cpp", 7));
  Error error("outer", 5, "outer; message", cause, ErrorLocation("g", "b.cpp", 12));
  // Properties are keyed by name: the second path replaces the value of the first and keeps its
  // position ahead of user.
  error.addProperty("path", "/one");
  error.addProperty("user", "vx-alice");
  error.addProperty("path", "/two");

  Object object;
  object["code"] = "placeholder";  // overwritten in place
  error.toJson(object);
  // The placeholder's position keeps code in front. The cause is written with the same layout as
  // the outer error, its empty properties appear as {}, and it has no cause member because it has
  // no cause.
  EXPECT_EQ(
      "{\"code\":5,\"name\":\"outer\",\"message\":\"outer; message\","
      "\"properties\":{\"path\":\"/two\",\"user\":\"vx-alice\"},"
      "\"cause\":{\"code\":2,\"name\":\"inner\",\"message\":\"inner message\",\"properties\":{},"
      "\"location\":{\"file\":\"a.cpp\",\"function\":\"f\",\"line\":7.0},\"expected\":false},"
      "\"location\":{\"file\":\"b.cpp\",\"function\":\"g\",\"line\":12.0},\"expected\":false}",
      object.write());
  // The line number is stored as a real and therefore prints as 12.0. Storing it as an integer
  // would change the text to 12.
  EXPECT_TRUE(object["location"].getObject()["line"].isDouble());
}

TEST(ErrorJsonTest, SuccessAndExpected) {
  Error error("e", 1, ErrorLocation());
  error.setExpected();
  Object object;
  error.toJson(object);
  // Without a cause the member is left out, not written as null.
  EXPECT_FALSE(object.hasMember("cause"));
  EXPECT_TRUE(object["expected"].getBool());
  EXPECT_EQ("{\"file\":\"\",\"function\":\"\",\"line\":0.0}", object["location"].write());

  Object success;
  Success().toJson(success);
  EXPECT_EQ(0, success["code"].getInt());
}

}  // namespace
}  // namespace core::json
