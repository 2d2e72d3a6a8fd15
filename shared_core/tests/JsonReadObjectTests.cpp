// Typed member reads: every form and output kind, their exact error texts, and what each form
// does to its output on success and on failure.

#include <shared_core/json/JsonReadObject.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace core::json {
namespace {

// Every member kind, plus values at the edges of the integer kinds.
const char* const kSource = R"({
  "int": 42, "negative": -1, "big": 4294967297, "huge": 18446744073709551615,
  "intMax": 2147483647, "intMin": -2147483648, "justOver": 2147483648,
  "real": 1.5, "string": "text", "cpus": "4", "true": true, "false": false,
  "null": null, "array": [1, 2.5, 3], "strings": ["a", "b"],
  "object": {"k": "v"}, "holes": [1.0, 2, null], "mixed": ["a", 2]
})";

// A parse failure is recorded with EXPECT because ASSERT can only be used in a function returning
// void. The test that asked for the object goes on, so a broken source text shows up here first
// and then in the rows that read it.
Object source() {
  Object object;
  Error error = object.parse(kSource);
  EXPECT_FALSE(error) << error.getSummary();
  return object;
}

// The kind arrives with its angle brackets and the requested type as the compiler's short name for
// it, so an int read of member real must end in "has type <Real> which is not compatible with
// requested type i."
std::string typeMessage(const std::string& name, const std::string& kind,
                        const std::string& requested) {
  return "Member " + name + " has type " + kind + " which is not compatible with requested type " +
         requested + ".";
}

// Expected both for a name that is absent and for a member holding null; the text does not tell
// the two apart.
std::string missingMessage(const std::string& name) {
  return "Member " + name + " does not exist in the specified JSON object.";
}

// This is the encoded type name of std::string under libstdc++ with its C++11 string ABI, and
// another standard library spells it differently. Reads into a std::string_view are expected to
// report this same name, not one for the view.
const std::string kStringName = "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
// Array and Object names use the same encoding, with each part preceded by its length, as in
// 5Array. Renaming a class or a namespace around it would call for new text and new lengths.
const std::string kArrayName = "N7vexmoor4core4json5ArrayE";
const std::string kObjectName = "N7vexmoor4core4json6ObjectE";

// One read, described by its form, kind and member, with the error it must give (code 0 for
// success) and the output text it must leave (written by the row's reader).
struct ReadCase {
  // Only a label for failure output. The overload that really runs is fixed by the reader in the
  // same row, so the two have to be kept in step by hand.
  std::string form;
  std::string member;
  // 1 stands for an absent or null member, 2 for a value of the wrong kind, an integer that does
  // not fit, or a bad list element.
  int code;
  std::string message;
  // Checked for failing rows too, which is how the table shows whether a failed read left the
  // preset alone.
  std::string output;
  // Hides the output type, so reads into int, string, Array and the rest fit in one vector. The
  // arguments are the source, the member name and the text to fill in.
  std::function<Error(const Object&, const std::string&, std::string&)> read;
};

// Turns any output into text that can be compared. Strings get quotes, so an empty string differs
// from no output, and bool is handled before std::to_string, which would give 1 for true. Doubles
// come out with six decimals, so 42 read as a double shows 42.000000. The branches are if
// constexpr because each body compiles only for its own types.
template <typename T>
std::string show(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    return "\"" + std::string(value) + "\"";
  else if constexpr (std::is_same_v<T, bool>)
    return value ? "true" : "false";
  else if constexpr (std::is_base_of_v<Value, T>)
    return value.write();
  else
    return std::to_string(value);
}

// Required form into a variable preset to `initial`; the output text is the variable after.
template <typename T>
std::function<Error(const Object&, const std::string&, std::string&)> required(T initial) {
  // The capture is a copy because the returned function outlives the call that made it.
  return [initial](const Object& object, const std::string& name, std::string& out) {
    // Rows expecting failure preset something the member could not give, such as 7, so an
    // overwritten output is noticed.
    T value = initial;
    Error error = readObject(object, name, value);
    out = show(value);
    return error;
  };
}

// Optional form into an optional preset to `initial` (or unset); "unset" when left empty.
template <typename T>
std::function<Error(const Object&, const std::string&, std::string&)> optional(
    std::optional<T> initial) {
  // Presetting a value matters for the optional form: reading null with 5 preset must succeed and
  // still show 5, so success alone does not tell a caller that the member was there.
  return [initial](const Object& object, const std::string& name, std::string& out) {
    std::optional<T> value = initial;
    Error error = readObject(object, name, value);
    // A real string would appear in quotes, so the bare word cannot be mistaken for a value that
    // was read.
    out = value ? show(*value) : "unset";
    return error;
  };
}

// Default form, with a fallback and a preset that differ so the three outcomes can be told apart.
// With fallback 3 and preset 7, member int gives 42, a missing or null member gives 3, and a
// member of the wrong type fails and leaves 7.
template <typename T>
std::function<Error(const Object&, const std::string&, std::string&)> withDefault(T fallback,
                                                                                  T initial) {
  return [fallback, initial](const Object& object, const std::string& name, std::string& out) {
    T value = initial;
    // The fallback stands before the output in the argument order.
    Error error = readObject(object, name, fallback, value);
    out = show(value);
    return error;
  };
}

// List form into a list that already holds `initial`; the output lists every element.
template <typename T>
std::function<Error(const Object&, const std::string&, std::string&)> list(std::vector<T> initial) {
  // Each call copies the starting elements, so the output shows both what was there before and
  // what the read added.
  return [initial](const Object& object, const std::string& name, std::string& out) {
    std::vector<T> values = initial;
    Error error = readObject(object, name, values);
    out.clear();
    // A semicolon follows each element, so an empty list gives an empty text and a read that stops
    // midway shows the elements stored before the failure.
    for (const T& value : values)
      out += show(value) + ";";
    return error;
  };
}

// Runs each row against one shared source object. A new overload or output type is covered by
// adding rows, with no change to the loop.
TEST(JsonReadObjectTest, EveryFormAndKindInATable) {
  // Short type names as the Itanium C++ ABI gives them. The m is unsigned long, which is what
  // std::uint64_t is on 64-bit Linux; where it is unsigned long long, the uint64 rows would need
  // another letter.
  const std::string i = "i", m = "m", b = "b", d = "d";
  // Some rows pin down less obvious rules. The value 4294967297 is 2^32 + 1, so cutting it to 32
  // bits would give 1, yet the int read must fail. A uint64 read does accept -1 and yields
  // 18446744073709551615. An integer may be read as a double, but 1.5 may not be read as an int,
  // and the text "4" is not turned into a number. List member holes fails at element 2, counted
  // from 0, with 1 and 2 already appended and kept.
  const std::vector<ReadCase> cases = {
      // signed 32-bit
      {"required int", "int", 0, "", "42", required<int>(0)},
      {"required int", "negative", 0, "", "-1", required<int>(0)},
      {"required int", "intMax", 0, "", "2147483647", required<int>(0)},
      {"required int", "intMin", 0, "", "-2147483648", required<int>(0)},
      {"required int", "missing", 1, missingMessage("missing"), "7", required<int>(7)},
      {"required int", "null", 1, missingMessage("null"), "7", required<int>(7)},
      {"required int", "real", 2, typeMessage("real", "<Real>", i), "7", required<int>(7)},
      {"required int", "string", 2, typeMessage("string", "<String>", i), "7", required<int>(7)},
      // Beyond 32 bits is refused instead of cut to the low bits.
      {"required int", "big", 2, typeMessage("big", "<Integer>", i), "7", required<int>(7)},
      {"required int", "justOver", 2, typeMessage("justOver", "<Integer>", i), "7",
       required<int>(7)},
      {"optional int", "big", 2, typeMessage("big", "<Integer>", i), "unset", optional<int>({})},
      {"default int", "big", 2, typeMessage("big", "<Integer>", i), "7", withDefault<int>(3, 7)},
      {"optional int", "int", 0, "", "42", optional<int>(5)},
      {"optional int", "missing", 0, "", "unset", optional<int>({})},
      {"optional int", "null", 0, "", "5", optional<int>(5)},
      {"default int", "missing", 0, "", "3", withDefault<int>(3, 7)},
      {"default int", "null", 0, "", "3", withDefault<int>(3, 7)},
      {"default int", "int", 0, "", "42", withDefault<int>(3, 7)},
      {"default int", "string", 2, typeMessage("string", "<String>", i), "7",
       withDefault<int>(3, 7)},
      // unsigned 64-bit
      {"required uint64", "huge", 0, "", "18446744073709551615", required<std::uint64_t>(0)},
      {"required uint64", "big", 0, "", "4294967297", required<std::uint64_t>(0)},
      {"required uint64", "negative", 0, "", "18446744073709551615", required<std::uint64_t>(0)},
      {"required uint64", "real", 2, typeMessage("real", "<Real>", m), "0",
       required<std::uint64_t>(0)},
      {"optional uint64", "true", 2, typeMessage("true", "<Boolean>", m), "unset",
       optional<std::uint64_t>({})},
      {"default uint64", "missing", 0, "", "9", withDefault<std::uint64_t>(9, 1)},
      // boolean
      {"required bool", "true", 0, "", "true", required<bool>(false)},
      {"required bool", "false", 0, "", "false", required<bool>(true)},
      {"required bool", "int", 2, typeMessage("int", "<Integer>", b), "true", required<bool>(true)},
      {"optional bool", "false", 0, "", "false", optional<bool>({})},
      {"default bool", "missing", 0, "", "true", withDefault<bool>(true, false)},
      // double
      {"required double", "int", 0, "", "42.000000", required<double>(0)},
      {"required double", "real", 0, "", "1.500000", required<double>(0)},
      {"required double", "cpus", 2, typeMessage("cpus", "<String>", d), "0.000000",
       required<double>(0)},
      {"required double", "null", 1, missingMessage("null"), "0.000000", required<double>(0)},
      // string
      {"required string", "string", 0, "", "\"text\"", required<std::string>("x")},
      {"required string", "int", 2, typeMessage("int", "<Integer>", kStringName), "\"x\"",
       required<std::string>("x")},
      {"optional string", "missing", 0, "", "\"kept\"", optional<std::string>("kept")},
      {"default string", "missing", 0, "", "\"fallback\"",
       withDefault<std::string>("fallback", "x")},
      {"default string", "object", 2, typeMessage("object", "<Object>", kStringName), "\"x\"",
       withDefault<std::string>("fallback", "x")},
      // a view of the text where it lies: the same reads and texts as a string
      {"required view", "string", 0, "", "\"text\"", required<std::string_view>("x")},
      {"required view", "int", 2, typeMessage("int", "<Integer>", kStringName), "\"x\"",
       required<std::string_view>("x")},
      {"required view", "null", 1, missingMessage("null"), "\"x\"",
       required<std::string_view>("x")},
      {"optional view", "missing", 0, "", "\"kept\"", optional<std::string_view>("kept")},
      {"optional view", "array", 2, typeMessage("array", "<Array>", kStringName), "unset",
       optional<std::string_view>({})},
      {"default view", "null", 0, "", "\"fallback\"",
       withDefault<std::string_view>("fallback", "x")},
      {"default view", "true", 2, typeMessage("true", "<Boolean>", kStringName), "\"x\"",
       withDefault<std::string_view>("fallback", "x")},
      {"list view", "strings", 0, "", "\"z\";\"a\";\"b\";", list<std::string_view>({"z"})},
      {"list view", "mixed", 2,
       "Element 1 of member mixed is of type <Integer> which is not compatible with the "
       "requested type " +
           kStringName + ".",
       "\"a\";", list<std::string_view>({})},
      // Array and Object
      {"required array", "array", 0, "", "[1,2.5,3]", required<Array>(Array())},
      {"required array", "object", 2, typeMessage("object", "<Object>", kArrayName), "[]",
       required<Array>(Array())},
      {"optional array", "string", 2, typeMessage("string", "<String>", kArrayName), "unset",
       optional<Array>({})},
      {"required object", "object", 0, "", R"({"k":"v"})", required<Object>(Object())},
      {"required object", "array", 2, typeMessage("array", "<Array>", kObjectName), "{}",
       required<Object>(Object())},
      {"optional object", "null", 0, "", "unset", optional<Object>({})},
      // lists append to what the list holds
      {"list double", "array", 0, "", "9.000000;1.000000;2.500000;3.000000;", list<double>({9})},
      {"list double", "holes", 2,
       "Element 2 of member holes is of type <Null> which is not compatible with the requested "
       "type d.",
       "1.000000;2.000000;", list<double>({})},
      {"list double", "strings", 2,
       "Element 0 of member strings is of type <String> which is not compatible with the "
       "requested type d.",
       "", list<double>({})},
      {"list double", "string", 2, "Member string is not an array.", "5.000000;",
       list<double>({5})},
      {"list double", "missing", 1, missingMessage("missing"), "", list<double>({})},
      {"list double", "null", 1, missingMessage("null"), "", list<double>({})},
      {"list string", "strings", 0, "", "\"z\";\"a\";\"b\";", list<std::string>({"z"})},
      {"list string", "mixed", 2,
       "Element 1 of member mixed is of type <Integer> which is not compatible with the "
       "requested type " +
           kStringName + ".",
       "\"a\";", list<std::string>({})},
  };

  Object object = source();
  // Taken before the first row runs, so the comparison after the loop covers all rows at once; a
  // mismatch there does not say which row caused it.
  const std::string before = object.write();
  for (const ReadCase& c : cases) {
    std::string output;
    Error error = c.read(object, c.member, output);
    std::string row = c.form + " of " + c.member;
    EXPECT_EQ(error.getCode(), c.code) << row;
    // The name, message and properties are looked at only for rows that expect an error, while the
    // code and the output are compared for both outcomes.
    if (c.code == 0) {
      EXPECT_FALSE(error) << row << ": " << error.getSummary();
    } else {
      EXPECT_EQ(error.getName(), "JsonReadError") << row;
      EXPECT_EQ(error.getMessage(), c.message) << row;
      // The member name and the types appear only in the message text; nothing is attached as a
      // property.
      EXPECT_TRUE(error.getProperties().empty()) << row;
      // Only code 1 counts as missing, so a type mismatch must not be taken for an absent member
      // by callers that tolerate absence.
      EXPECT_EQ(isMemberMissingError(error), c.code == 1) << row;
    }
    EXPECT_EQ(output, c.output) << row;
  }
  EXPECT_EQ(object.write(), before) << "reads must not change the source";
}

// What a required read gives, found the way a caller of the public handles finds it: the
// member through find, its value through a handle, the kind through getType. The reads look
// at the member where it lies instead; both must agree on every object, however odd.
struct Reading {
  int code;
  std::string message;
  // Left empty by both helpers when the read fails, so the comparison says nothing about outputs
  // after an error; the table test above covers those.
  std::string output;
};

// Builds the expected reading without calling readObject. The kind is the type name to put in the
// message, and accepts decides which values the output type may take, so the rule for each type is
// written out in the test itself.
template <typename T>
Reading throughHandles(const Object& parent, const std::string& name, const std::string& kind,
                       bool (*accepts)(const Value&)) {
  const Object::Iterator found = parent.find(name);
  // The end check has to come first, since the iterator may only be dereferenced when something
  // was found. Null is sorted out before accepts is asked, so it gives code 1 and never a type
  // error.
  if (found == parent.end() || (*found).getValue().isNull())
    return {1, missingMessage(name), ""};
  const Value value = (*found).getValue();
  if (!accepts(value))
    return {2, typeMessage(name, typeAsString(value.getType()), kind), ""};
  // Array and Object are compared through their JSON text, the other types through the same
  // formatting that the direct read uses.
  if constexpr (std::is_base_of_v<Value, T>)
    return {0, "", T(value).write()};
  else
    return {0, "", show(value.getValue<T>())};
}

template <typename T>
Reading throughRead(const Object& parent, const std::string& name) {
  // Starts from zero, false or empty. A failing read returns before this variable is formatted, so
  // its starting value never reaches the result.
  T value{};
  const Error error = readObject(parent, name, value);
  if (error)
    return {error.getCode(), error.getMessage(), ""};
  // For a string_view the text is copied into the result here, while the parent is still alive, so
  // the reading does not depend on the document afterwards.
  return {0, "", show(value)};
}

// Compares the two routes for 5 parents, 12 names and 8 output types, 480 pairs in all. It does
// not spell out which result is right, for instance for the duplicate name a, only that both
// routes give the same one.
TEST(JsonReadObjectTest, ReadsAgreeWithTheHandlesOnOddObjects) {
  // Duplicate names, an empty name, a name with a NUL (looked up up to the NUL, as find
  // does), texts with NULs, numbers at the edges, and handles that are no object at all.
  Object odd;
  // The members n and u hold the smallest signed and the largest unsigned 64-bit integers. Both
  // are far outside int, so the int reads of them are expected to fail on both routes.
  ASSERT_FALSE(odd.parse(R"({"a":1,"a":"second","":true,"a\u0000b":[1],"s":"x\u0000y",)"
                         R"("n":-9223372036854775808,"u":18446744073709551615,"r":1e308,)"
                         R"("z":-0.0,"e":1e2,"o":{"a":{"b":null}},"nil":null})"));
  Value array;
  ASSERT_FALSE(array.parse(R"([{"a":1}])"));
  const Value text("a");
  const Value nothing;
  Object outer;
  ASSERT_FALSE(outer.parse(R"({"in":{"a":false,"s":"inner"}})"));
  // Views made in place: each shares the document of the value it came from.
  const Object inner = outer["in"].getObject();
  const Object arrayView = array.getObject();
  const Object textView = text.getObject();
  const Object nullView = nothing.getObject();
  // Holds pointers to the locals above, so the reads go through those very handles; the locals
  // must stay alive and in place until the loop ends.
  const std::vector<std::pair<std::string, const Object*>> parents = {
      {"odd", &odd},           {"a member view", &inner}, {"an array", &arrayView},
      {"a string", &textView}, {"null", &nullView},
  };
  // The length is given for the name with a NUL because building it from the literal alone would
  // stop at the NUL and just repeat the name a.
  const std::vector<std::string> names = {
      "a", "", std::string("a\0b", 3), "s", "n", "u", "r", "z", "e", "o", "nil", "missing",
  };
  for (const auto& [what, parentView] : parents) {
    const Object& parent = *parentView;
    // Taken anew for each parent, so a change to the source is reported with the parent it
    // happened in.
    const std::string before = parent.write();
    for (const std::string& name : names) {
      // The checks sit in one lambda and fail on the same lines for each combination, so this
      // trace is what tells the parent and member apart in the output.
      SCOPED_TRACE(what + ", member \"" + name + "\"");
      const auto expect = [&](const char* kind, const Reading& read, const Reading& handles) {
        EXPECT_EQ(read.code, handles.code) << kind;
        EXPECT_EQ(read.message, handles.message) << kind;
        EXPECT_EQ(read.output, handles.output) << kind;
      };
      // Being an integer is not enough for int: isInt must hold as well, otherwise a type error is
      // expected.
      expect("int", throughRead<int>(parent, name),
             throughHandles<int>(parent, name, "i", [](const Value& v) {
               return v.getType() == Type::INTEGER && v.isInt();
             }));
      // Kind alone decides here, with no range or sign check, so the negative member n is expected
      // to be accepted.
      expect("uint64", throughRead<std::uint64_t>(parent, name),
             throughHandles<std::uint64_t>(
                 parent, name, "m", [](const Value& v) { return v.getType() == Type::INTEGER; }));
      expect("bool", throughRead<bool>(parent, name),
             throughHandles<bool>(parent, name, "b",
                                  [](const Value& v) { return v.getType() == Type::BOOLEAN; }));
      // The one output type here that takes two kinds, since integers convert to double.
      expect("double", throughRead<double>(parent, name),
             throughHandles<double>(parent, name, "d", [](const Value& v) {
               return v.getType() == Type::INTEGER || v.getType() == Type::REAL;
             }));
      const auto isText = [](const Value& v) { return v.getType() == Type::STRING; };
      expect("string", throughRead<std::string>(parent, name),
             throughHandles<std::string>(parent, name, kStringName, isText));
      // Checked against a std::string taken through the handles. Both are formatted alike and both
      // report the string type name, so texts and errors can be compared directly.
      expect("view", throughRead<std::string_view>(parent, name),
             throughHandles<std::string>(parent, name, kStringName, isText));
      expect("array", throughRead<Array>(parent, name),
             throughHandles<Array>(parent, name, kArrayName,
                                   [](const Value& v) { return v.getType() == Type::ARRAY; }));
      expect("object", throughRead<Object>(parent, name),
             throughHandles<Object>(parent, name, kObjectName,
                                    [](const Value& v) { return v.getType() == Type::OBJECT; }));
    }
    EXPECT_EQ(parent.write(), before) << what << ": reads must not change the source";
  }
  std::string withNul;
  ASSERT_FALSE(readObject(odd, "s", withNul));
  // The expected text is built with an explicit length of 3; without it the comparison would be
  // against just "x".
  EXPECT_EQ(withNul, std::string("x\0y", 3));
  // The view is the document's own text: a change to the member is seen through it
  std::string_view view;
  Object texts;
  ASSERT_FALSE(texts.parse(R"({"t":"abcdef"})"));
  ASSERT_FALSE(readObject(texts, "t", view));
  EXPECT_EQ(view, "abcdef");
  std::string_view again;
  ASSERT_FALSE(readObject(texts, "t", again));
  // Equal addresses show that both views point at the one text stored in the document, so a view
  // can be used only as long as that document keeps the text.
  EXPECT_EQ(view.data(), again.data()) << "no copy is made";
}

// A failed read names where it was called from, as before the reads stopped building that
// location for every read that succeeds.
TEST(JsonReadObjectTest, FailedReadsNameTheReadingFunction) {
  const Object object = source();
  std::string text;
  std::optional<int> number;
  std::vector<std::string> texts;
  double real = 0;
  // One failing call for each form: required with a missing name, optional with a wrong type, list
  // with a bad second element, and default with a wrong type. All four run before the loop body
  // starts.
  for (const Error& error :
       {readObject(object, "missing", text), readObject(object, "string", number),
        readObject(object, "mixed", texts), readObject(object, "string", 1.0, real)}) {
    ASSERT_TRUE(error);
    const ErrorLocation& location = error.getLocation();
    // Looks for a part of the text, as the function name may come with its full signature and the
    // file with its directories.
    EXPECT_NE(location.getFunction().find("readObject"), std::string::npos)
        << location.getFunction();
    EXPECT_NE(location.getFile().find("JsonReadObject.cpp"), std::string::npos)
        << location.getFile();
    EXPECT_GT(location.getLine(), 0);
  }
}

TEST(JsonReadObjectTest, DefaultObjectIsStoredAsGiven) {
  Object fallback;
  fallback["d"] = 1;
  Object out;
  // The source is a temporary that ends with this statement; the output checked below comes from
  // the fallback, not from that object.
  ASSERT_FALSE(readObject(source(), "missing", fallback, out));
  EXPECT_EQ(out.write(), R"({"d":1})");
}

// Handles got through getObject share their document, so this test makes sure readObject does not
// hand out such a view. It changes the copies and looks at the source, then changes the source and
// looks at a copy.
TEST(JsonReadObjectTest, ArrayAndObjectOutputsAreIndependentCopies) {
  Object object = source();
  Array array;
  Object inner;
  ASSERT_FALSE(readObject(object, "array", array));
  ASSERT_FALSE(readObject(object, "object", inner));
  array.push_back(4);
  inner["k"] = "changed";
  EXPECT_EQ(object["array"].write(), "[1,2.5,3]");
  EXPECT_EQ(object["object"].write(), R"({"k":"v"})");

  // getObject gives a view into the source, so this assignment reaches the source's own member.
  object["object"].getObject()["k"] = "source changed";
  EXPECT_EQ(inner.write(), R"({"k":"changed"})");
}

TEST(JsonReadObjectTest, SeveralMembersStopAtTheFirstError) {
  Object object = source();
  std::string first = "x", second = "y";
  // Names and outputs alternate and are read from left to right.
  ASSERT_FALSE(readObject(object, "string", first, "cpus", second));
  EXPECT_EQ(first, "text");
  EXPECT_EQ(second, "4");

  std::string a = "a", c = "c";
  int count = 0;
  // There is no rollback: a has already been set to "text" when the missing member ends the call.
  // A caller that needs all or nothing must read into temporaries.
  Error error = readObject(object, "string", a, "missing", count, "cpus", c);
  EXPECT_TRUE(isMemberMissingError(error));
  EXPECT_EQ(error.getMessage(), missingMessage("missing"));
  EXPECT_EQ(a, "text");
  EXPECT_EQ(c, "c") << "outputs after the failing member stay untouched";

  std::string viaAlias;
  double cpus = 0;
  EXPECT_EQ(readObjectMembers(object, "string", viaAlias, "real", cpus), Success());
  EXPECT_EQ(viaAlias, "text");
  EXPECT_EQ(cpus, 1.5);
}

TEST(JsonReadObjectTest, AliasesForwardToTheForms) {
  Object object = source();
  std::string text;
  // The fallback is a string literal while the output is a std::string, so the two types need not
  // be the same.
  EXPECT_FALSE(readObjectOrDefault(object, "missing", "dflt", text));
  EXPECT_EQ(text, "dflt");
  int number = 0;
  EXPECT_FALSE(readObjectOrDefault(object, "int", 3, number));
  EXPECT_EQ(number, 42);

  std::optional<int> optionalInt;
  // The 32-bit limit holds through the alias too: 4294967297 is refused with the type error code,
  // and the optional stays empty.
  EXPECT_EQ(readOptionalInt(object, "big", optionalInt).getCode(), 2);
  EXPECT_FALSE(optionalInt);
  std::optional<Array> optionalArray;
  EXPECT_FALSE(readOptionalValue(object, "strings", optionalArray));
  ASSERT_TRUE(optionalArray);
  EXPECT_EQ(optionalArray->write(), R"(["a","b"])");
}

TEST(JsonReadErrorTest, CodesNamesAndTests) {
  // Code 0 yields no error even when a message is given.
  EXPECT_FALSE(jsonReadError(0, "nothing", ERROR_LOCATION));
  Error missing = jsonReadError(1, "gone", ERROR_LOCATION);
  EXPECT_TRUE(isJsonReadError(missing));
  EXPECT_TRUE(isMemberMissingError(missing));
  EXPECT_EQ(missing.getMessage(), "gone");
  EXPECT_GT(missing.getLocation().getLine(), 0);

  Error mismatch = jsonReadError(2, "wrong", ERROR_LOCATION);
  EXPECT_TRUE(isJsonReadError(mismatch));
  EXPECT_FALSE(isMemberMissingError(mismatch));

  // Same code and message as the missing error above but another name, so the tests must look at
  // the name as well as the code.
  Error other("OtherError", 1, "gone", ERROR_LOCATION);
  EXPECT_FALSE(isJsonReadError(other));
  EXPECT_FALSE(isMemberMissingError(other));
  EXPECT_FALSE(isMemberMissingError(Success()));
}

}  // namespace
}  // namespace core::json
