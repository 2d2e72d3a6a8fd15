// Pointer paths, merging, pair texts and filling plain containers from JSON.

#include <shared_core/json/JsonUtils.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <cerrno>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>

#include "LogCapture.hpp"

namespace core::json {
namespace {

using testing_support::parsed;

// Parses a text that is meant to be a valid object. The check is an EXPECT because a fatal ASSERT
// contains a plain return and cannot be used in a function that returns a value. After a failure
// the test is marked as failed and goes on with whatever the object holds.
Object parsedObject(const std::string& text) {
  Object object;
  Error error = object.parse(text);
  EXPECT_FALSE(error) << text << ": " << error.getSummary();
  return object;
}

// ---------------------------------------------------------------------------------------------
// Pointer paths

TEST(JsonPointerPathTest, StoresAndCreatesOnTheWay) {
  // start and value are JSON texts that get parsed, path is the pointer, and expected is the whole
  // document after the store.
  struct Case {
    const char* start;
    const char* path;
    const char* value;
    const char* expected;
  };
  // The existing container decides how a token is read. On an array, 2 pads with null and -
  // appends; on an object, 0 is simply a name. A scalar is replaced, by an array for the token 0
  // and by an object for x or -. An array addressed by a name becomes an object and loses its
  // elements. An empty path replaces the whole document, and of two equal names the first is
  // changed.
  const Case cases[] = {
      {"{}", "/a/b", "5", R"({"a":{"b":5}})"},
      {R"({"list":[1]})", "/list/2", "5", R"({"list":[1,null,5]})"},
      {R"({"list":[1]})", "/list/-", "5", R"({"list":[1,5]})"},
      {R"({"a":7})", "/a", "8", R"({"a":8})"},
      {R"({"a":7})", "/a/x", "1", R"({"a":{"x":1}})"},
      {R"({"a":7})", "/a/0", "1", R"({"a":[1]})"},
      {R"({"a":[1,2]})", "/a/x", "1", R"({"a":{"x":1}})"},
      {R"({"a":{"0":1}})", "/a/0", "2", R"({"a":{"0":2}})"},
      {R"({"a":1})", "", R"({"b":2})", R"({"b":2})"},
      {"{}", "/m~1n/~0", "true", R"({"m/n":{"~":true}})"},
      {"{}", "#/a%20b", R"("x")", R"({"a b":"x"})"},
      {"7", "/-", "1", R"({"-":1})"},
      {R"({"a":1,"a":2})", "/a", "3", R"({"a":3,"a":2})"},
  };
  for (const Case& c : cases) {
    Value value = parsed(c.start);
    // Escapes are decoded before the lookup: ~1 stands for a slash and ~0 for a tilde, and a path
    // starting with # also has its percent codes decoded, so %20 is a space.
    Error error = value.setValueAtPointerPath(c.path, parsed(c.value));
    EXPECT_FALSE(error) << c.path << ": " << error.getSummary();
    EXPECT_EQ(value.write(), c.expected) << c.start << " at " << c.path;
  }
}

TEST(JsonPointerPathTest, ScalarFormsMakeTheirValue) {
  // The value starts as null, and the first store turns it into an object. The later ones append
  // to it, so the members appear in call order.
  Value value;
  EXPECT_FALSE(value.setValueAtPointerPath("/b", true));
  EXPECT_FALSE(value.setValueAtPointerPath("/i", -3));
  EXPECT_FALSE(value.setValueAtPointerPath("/u", std::uint64_t{18446744073709551615ULL}));
  EXPECT_FALSE(value.setValueAtPointerPath("/d", 1.5));
  // The literal has to be stored as a string; converting the pointer to bool would give true.
  EXPECT_FALSE(value.setValueAtPointerPath("/c", "text"));
  EXPECT_FALSE(value.setValueAtPointerPath("/s", std::string("more")));
  EXPECT_EQ(value.write(),
            R"({"b":true,"i":-3,"u":18446744073709551615,"d":1.5,"c":"text","s":"more"})");
}

TEST(JsonPointerPathTest, ValueFromInsideTheTargetIsCopiedFirst) {
  Object object = parsedObject(R"({"a":{"b":1}})");
  // The value to store is the object that receives the new member c. It must be copied before c is
  // added, or the object would end up containing itself.
  Error error = object.setValueAtPointerPath("/a/c", object["a"].getObject());
  ASSERT_FALSE(error) << error.getSummary();
  EXPECT_EQ(object.write(), R"({"a":{"b":1,"c":{"b":1}}})");

  // Storing a value over its own container, and a container into its own element.
  Value whole = parsed(R"({"x":[1,{"y":2}]})");
  Object view = whole.getObject();
  // The new content lives inside the value being replaced, so it has to be saved before the old
  // root is dropped.
  ASSERT_FALSE(whole.setValueAtPointerPath("", view["x"]));
  EXPECT_EQ(whole.write(), R"([1,{"y":2}])");
  // The target /1/y lies inside the source. The copy shows whole as it was before the store, so
  // the inner y is still 2 and the nesting goes exactly one level deeper.
  ASSERT_FALSE(whole.setValueAtPointerPath("/1/y", whole));
  EXPECT_EQ(whole.write(), R"([1,{"y":[1,{"y":2}]}])");
}

TEST(JsonPointerPathTest, MalformedPathsFailAndChangeNothing) {
  struct Case {
    const char* path;
    int code;
    const char* offset;
  };
  // Offsets count characters from the start of the path, including a leading #. In /x~2 the 2
  // after the tilde is at 3, in #/a%zz the percent sign is at 3, and in #/a b the space is at 3.
  const Case cases[] = {
      {"a/b", 1, "0"},
      {"/x~2", 2, "3"},
      {"#/a%zz", 3, "3"},
      {"#/a b", 4, "3"},
  };
  for (const Case& c : cases) {
    Value value = parsed(R"({"a":1})");
    Error error = value.setValueAtPointerPath(c.path, 5);
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(error.getName(), "json-pointer-parse") << c.path;
    EXPECT_EQ(error.getCode(), c.code) << c.path;
    EXPECT_EQ(error.getMessage(), "Pointer parse failure - see error code") << c.path;
    EXPECT_EQ(error.getProperty("offset"), c.offset) << c.path;
    // The path is rejected as a whole, so no part of it may have been applied to the document.
    EXPECT_EQ(value.write(), R"({"a":1})") << c.path;
  }
}

TEST(JsonPointerPathTest, HugeArrayIndexIsRefusedBeforeAnythingChanges) {
  // 16777216 is 2^24, and it is refused just like the larger ones. In the third path none of the
  // containers under a exist yet, so the refusal must come before they are created.
  for (const char* path : {"/list/4000000000", "/list/16777216", "/a/0/list/99999999"}) {
    Value value = parsed(R"({"list":[1]})");
    Error error = value.setValueAtPointerPath(path, 5);
    ASSERT_TRUE(error) << path;
    // These paths are well formed, so the error is EINVAL with the index as a property, not a
    // pointer parse error.
    EXPECT_EQ(error.getCode(), EINVAL) << path;
    EXPECT_FALSE(error.getProperty("index").empty()) << path;
    EXPECT_EQ(value.write(), R"({"list":[1]})") << path;
  }
  Value value = parsed(R"({"list":[1]})");
  // A small gap is still filled: index 3 on a one-element array adds nulls at 1 and 2.
  EXPECT_FALSE(value.setValueAtPointerPath("/list/3", 5));
  EXPECT_EQ(value.write(), R"({"list":[1,null,null,5]})");
}

TEST(JsonPointerPathTest, PathEndsAtTheFirstNulByte) {
  Value value;
  // The length 5 keeps the NUL and the /b behind it in the string. The path is nevertheless read
  // as /a, so the store creates a plain member and no nested object.
  ASSERT_FALSE(value.setValueAtPointerPath(std::string("/a\0/b", 5), 1));
  EXPECT_EQ(value.write(), R"({"a":1})");
}

// ---------------------------------------------------------------------------------------------
// Merging

TEST(JsonMergeTest, OverlayWinsObjectsMergeArraysAreReplaced) {
  Object base = parsedObject(R"({"a":1,"b":{"x":1,"y":2},"c":[1]})");
  Object overlay = parsedObject(R"({"b":{"y":3,"z":4},"c":[2],"d":5})");
  // b is an object on both sides, so it is merged member by member: x stays, y becomes 3 and z is
  // appended. The array c is replaced as a whole. Names from the base keep their places, and new
  // ones such as d follow.
  Object merged = merge(base, overlay);
  EXPECT_EQ(merged.write(), R"({"a":1,"b":{"x":1,"y":3,"z":4},"c":[2],"d":5})");
  // Neither input changed, and the result shares nothing with them.
  EXPECT_EQ(base.write(), R"({"a":1,"b":{"x":1,"y":2},"c":[1]})");
  EXPECT_EQ(overlay.write(), R"({"b":{"y":3,"z":4},"c":[2],"d":5})");
  // The write goes into a nested object that came from base, where a shallow copy would show up as
  // a change in base.
  merged["b"].getObject()["x"] = 9;
  EXPECT_EQ(base.write(), R"({"a":1,"b":{"x":1,"y":2},"c":[1]})");
}

TEST(JsonMergeTest, KindsThatDoNotBothHoldObjects) {
  struct Case {
    const char* base;
    const char* overlay;
    const char* expected;
  };
  // Unless both sides are objects, the overlay's value is taken as it is. A null in the overlay is
  // stored as null and does not remove the member. A name repeated in the base ends up once in the
  // result, with the last of its values as the one merged into.
  const Case cases[] = {
      {R"({"a":{"x":1}})", R"({"a":2})", R"({"a":2})"},
      {R"({"a":2})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"({"a":{"x":1}})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1,"a":{"x":1}})", R"({"a":{"y":2}})", R"({"a":{"x":1,"y":2}})"},
      {"{}", "{}", "{}"},
      {R"({"a":1})", "{}", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge(parsedObject(c.base), parsedObject(c.overlay)).write(), c.expected)
        << c.base << " + " << c.overlay;
  }
}

// ---------------------------------------------------------------------------------------------
// Pair lists

TEST(JsonPairListTest, PairTextsAndTheirReadBack) {
  struct Case {
    std::string name;
    std::string value;
    std::string text;
  };
  // An equals sign inside a name or value is written with a backslash, so A=B and C=D become
  // A\=B=C\=D. An empty value drops the separator, and a backslash elsewhere, as in b\c, is not
  // doubled.
  const Case cases[] = {
      {"PATH", "/usr/bin", "PATH=/usr/bin"},
      {"A=B", "C=D", "A\\=B=C\\=D"},
      {"FLAG", "", "FLAG"},
      {"", "", ""},
      {"x", "a b\\c", "x=a b\\c"},
  };
  StringPairList pairs;
  for (const Case& c : cases)
    pairs.emplace_back(c.name, c.value);
  Array array = toJsonArray(pairs);
  ASSERT_EQ(array.getSize(), std::size(cases));
  for (std::size_t i = 0; i < array.getSize(); ++i)
    EXPECT_EQ(array[i].getString(), cases[i].text) << cases[i].name;
  // Reading the texts back must return the same pairs, so a change to the escaping has to be made
  // in both directions.
  EXPECT_EQ(array.toStringPairList(), pairs);
}

TEST(JsonPairListTest, ArrayElementsSplitAtTheFirstUnescapedEquals) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  };
  // The first unescaped equals sign splits the text and later ones belong to the value, so a==b
  // has the value =b. A leading equals sign does not split, since the name would be empty: =x is a
  // name without a value. The escape is removed in names and values alike.
  const Case cases[] = {
      {"a=b", "a", "b"},     {"a==b", "a", "=b"}, {"a\\=b=c", "a=b", "c"},
      {"x", "x", ""},        {"=x", "=x", ""},    {"a\\=b", "a=b", ""},
      {"a=b=c", "a", "b=c"}, {"a=", "a", ""},     {"a=b\\=c", "a", "b=c"},
  };
  Array array;
  for (const Case& c : cases)
    array.push_back(c.text);
  StringPairList pairs = array.toStringPairList();
  ASSERT_EQ(pairs.size(), std::size(cases));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first, cases[i].name) << cases[i].text;
    EXPECT_EQ(pairs[i].second, cases[i].value) << cases[i].text;
  }
}

TEST(JsonPairListTest, PairsToObjectKeepFirstPlaceAndLastValue) {
  // x appears twice. It keeps its first position, before y, and takes the later value 3.
  StringPairList pairs = {{"x", "1"}, {"y", "2"}, {"x", "3"}};
  EXPECT_EQ(toJsonObject(pairs).write(), R"({"x":"3","y":"2"})");
  EXPECT_EQ(toJsonObject({}).write(), "{}");
}

// The log tests need the capture helper of LoggerTest, while the other pair tests work without it.
class JsonPairListLogTest : public test_log::LoggerTest {};

TEST_F(JsonPairListLogTest, NonStringEntriesAreSkippedWithDebugLines) {
  // The capture has to be in place before the conversions run, and at DEBUG level, because the
  // skipped entries are reported at that level.
  auto capture = this->capture("pairs", log::LogLevel::DEBUG);

  Object object = parsedObject(R"({"a":"1","b":2,"c":null,"d":"x=y"})");
  StringPairList fromObject = object.toStringPairList();
  // Object members are already split into name and value, so the equals sign in x=y is kept and
  // not treated as a separator.
  EXPECT_EQ(fromObject, (StringPairList{{"a", "1"}, {"d", "x=y"}}));

  Array array;
  ASSERT_FALSE(array.parse(R"(["k=v",7,"flag",{"o":[1]}])"));
  StringPairList fromArray = array.toStringPairList();
  // A string without an equals sign is still a valid entry and gives a name with an empty value.
  EXPECT_EQ(fromArray, (StringPairList{{"k", "v"}, {"flag", ""}}));

  auto lines = capture->lines();
  // Two entries are skipped in each conversion: b and c, then 7 and the nested object. The check
  // is fatal because the lines are accessed by index below.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& [level, line] : lines)
    EXPECT_EQ(level, log::LogLevel::DEBUG) << line;
  EXPECT_NE(lines[0].second.find("Skipping member b when converting object to a list of string "
                                 "pairs because its value does not have a string type."),
            std::string::npos)
      << lines[0].second;
  EXPECT_NE(lines[1].second.find("Skipping member c when"), std::string::npos) << lines[1].second;
  EXPECT_NE(lines[2].second.find("Skipping value 7 when converting array to a list of string "
                                 "pairs because its value does not have a string type."),
            std::string::npos)
      << lines[2].second;
  // A skipped array element has no name, so the message shows its JSON text, even for an object.
  EXPECT_NE(lines[3].second.find(R"(Skipping value {"o":[1]} when)"), std::string::npos)
      << lines[3].second;
}

// ---------------------------------------------------------------------------------------------
// Containers

TEST(JsonContainerTest, ValuesAndStringsToArrays) {
  // The second element stays default-constructed and must appear as {} in the array, in contrast
  // to a default Value, which gives null further down.
  std::vector<Object> objects(2);
  objects[0]["a"] = 1;
  Array fromObjects = toJsonArray(objects);
  EXPECT_EQ(fromObjects.write(), R"([{"a":1},{}])");
  // Deep copies: changing the result leaves the source alone.
  fromObjects[0].getObject()["a"] = 2;
  EXPECT_EQ(objects[0].write(), R"({"a":1})");

  std::vector<Value> values = {Value(1), Value("s"), Value()};
  EXPECT_EQ(toJsonArray(values).write(), R"([1,"s",null])");

  // Plain strings are stored unchanged: the equals sign in b=c is neither escaped nor taken as a
  // separator.
  EXPECT_EQ(toJsonArray(std::vector<std::string>{"a", "b=c"}).write(), R"(["a","b=c"])");
  EXPECT_EQ(arrayFromStrings({}).write(), "[]");
}

TEST(JsonContainerTest, FillStopsAtTheFirstWrongEntryAndKeepsWhatCameBefore) {
  Array ints;
  ASSERT_FALSE(ints.parse(R"([1,2,"x",4])"));
  // The vector starts with an entry of its own to show that filling appends and does not clear
  // first.
  std::vector<int> numbers = {0};
  EXPECT_FALSE(fillVector(ints, numbers));
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));

  Array empty;
  // An empty array counts as success and leaves the three numbers from before in place.
  EXPECT_TRUE(fillVector(empty, numbers));
  EXPECT_EQ(numbers.size(), 3u);

  Array strings;
  ASSERT_FALSE(strings.parse(R"(["a","a","b",null,"c"])"));
  std::vector<std::string> list;
  // The null is not a string, so filling ends there and the c after it is not reached. Repeated
  // strings are kept in a vector.
  EXPECT_FALSE(fillVector(strings, list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "a", "b"}));

  Array repeated;
  ASSERT_FALSE(repeated.parse(R"(["a","a"])"));
  std::set<std::string> set = {"z"};
  // A repeated entry is no error for a set; it simply adds nothing.
  EXPECT_TRUE(fillSet(repeated, set));
  EXPECT_EQ(set, (std::set<std::string>{"a", "z"}));

  Array reals;
  ASSERT_FALSE(reals.parse("[1.5]"));
  // A real is refused as an int instead of being cut to 1.
  EXPECT_FALSE(fillVector(reals, numbers));
}

TEST(JsonContainerTest, FillMapReplacesEntriesAndStopsAtABadMember) {
  std::map<std::string, std::vector<std::string>> map = {{"a", {"old"}}, {"z", {"kept"}}};
  // The list under a is replaced, not extended, an empty array still creates an entry, and names
  // that the object does not mention stay as they are.
  EXPECT_TRUE(fillMap(parsedObject(R"({"a":["1","2"],"b":[]})"), map));
  EXPECT_EQ(map, (std::map<std::string, std::vector<std::string>>{
                     {"a", {"1", "2"}}, {"b", {}}, {"z", {"kept"}}}));

  std::map<std::string, std::vector<std::string>> partial;
  // In b the string 2 is fine, but the number 3 is not. The entry is dropped entirely and not
  // stored half filled, while a, which was completed earlier, remains and c is not reached.
  EXPECT_FALSE(fillMap(parsedObject(R"({"a":["1"],"b":["2",3],"c":["4"]})"), partial));
  EXPECT_EQ(partial, (std::map<std::string, std::vector<std::string>>{{"a", {"1"}}}));
  // A bare string does not count as a list with one entry.
  EXPECT_FALSE(fillMap(parsedObject(R"({"a":"1"})"), partial));
}

// ---------------------------------------------------------------------------------------------
// Repeated names and member paths

TEST(JsonRepeatedMemberTest, FindsTheRepeatedNameWhereverItIsAndHoweverItIsSpelled) {
  // An empty optional in path means that no object in the text repeats a name.
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  // Repetition is judged per object, so the same name in two siblings or in two array elements is
  // allowed.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[{"d":1}]},"e":[]})", std::nullopt},
      {R"({"a":{"x":1},"b":{"x":1}})", std::nullopt},
      {R"([{"x":1},{"x":2}])", std::nullopt},
      {R"({"a":1,"a":1})", "a"},
      {R"({"a":1,"b":2,"a":3})", "a"},
      {R"({"pod":{"labels":{},"labels":{}}})", "pod.labels"},
      {R"({"a":[1,[{"b":1,"b":2}]]})", "a[1][0].b"},
      {R"([[{"k":1,"k":2}]])", "[0][0].k"},
      // After escapes are decoded, and with names that need quoting in the path.
      {R"({"name":1,"n\u0061me":2})", "name"},
      {R"({"l":{"app.io/x":"1","app.io/\u0078":"2"}})", R"(l["app.io/x"])"},
      {R"({"a b":{"q\"":1,"q\"":2}})", R"(["a b"]["q\""])"},
      {R"({"":1,"":2})", R"([""])"},
      // An object's own names before what its members hold; members in order.
      {R"({"a":{"x":1,"x":2},"b":1,"b":2})", "b"},
      {R"({"a":{"x":1,"x":2},"c":{"y":1,"y":2}})", "a.x"},
  };
  for (const Case& c : cases) {
    // Adds the text to the message of a failing check, since the paths alone do not tell which
    // case failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findRepeatedMember(parsed(c.text)), c.path);
  }
  // A scalar has no names, so there is nothing to find.
  EXPECT_EQ(findRepeatedMember(Value(3)), std::nullopt);
}

// Walked without recursion, as deep as any value nests, and without a cost that grows with the
// square of an object's members.
TEST(JsonRepeatedMemberTest, DeepAndWideValues) {
  Value deep;
  std::string text;
  // This opens 250 objects around the one with the repeated z. The depth stays within what the
  // parser accepts, which the ASSERT below confirms.
  for (int i = 0; i < 250; ++i)
    text += "{\"a\":";
  text += "{\"z\":1,\"z\":2}" + std::string(250, '}');
  ASSERT_FALSE(deep.parse(text));
  // The first a has no dot in front of it, so the loop adds the remaining 249 with one.
  std::string path = "a";
  for (int i = 1; i < 250; ++i)
    path += ".a";
  EXPECT_EQ(findRepeatedMember(deep), path + ".z");

  std::string members;
  // The comma goes before each member but the first. The closing brace is left off so that the
  // same text can be used twice, once as it is and once with a repeated m7 at the end.
  for (int i = 0; i < 200000; ++i)
    members += (i ? ",\"m" : "{\"m") + std::to_string(i) + "\":1";
  Value wide;
  ASSERT_FALSE(wide.parse(members + "}"));
  EXPECT_EQ(findRepeatedMember(wide), std::nullopt);
  ASSERT_FALSE(wide.parse(members + ",\"m7\":2}"));
  // The repeat is found although the two members named m7 are almost 200000 positions apart.
  EXPECT_EQ(findRepeatedMember(wide), "m7");
}

TEST(JsonMemberNameTest, FindsTheFirstMatchingNameFromAPath) {
  const Value value = parsed(R"({"a":{"ok":1},"b":[{"x\u00e9":1}],"c":{"x\u00e8":1}})");
  // The cast is needed because char may be signed, in which case bytes from 0x80 up would be
  // negative and not exceed 0x7E.
  const auto beyondAscii = [](std::string_view name) {
    for (char c : name) {
      if (static_cast<unsigned char>(c) > 0x7E)
        return true;
    }
    return false;
  };
  EXPECT_EQ(findMemberName(value, beyondAscii), "b[0][\"x\xC3\xA9\"]");
  // The third argument is a path to start from. It is placed in front of the result and does not
  // affect the search.
  EXPECT_EQ(findMemberName(value, beyondAscii, "metadata.pod"), "metadata.pod.b[0][\"x\xC3\xA9\"]");
  EXPECT_EQ(findMemberName(
                value, [](std::string_view name) { return name == "ok"; }, "m"),
            "m.a.ok");
  EXPECT_EQ(findMemberName(value, [](std::string_view name) { return name == "none"; }),
            std::nullopt);
}

TEST(JsonMemberPathTest, PlainNamesWithDotsOthersQuoted) {
  // An empty parent path adds no leading dot.
  EXPECT_EQ(memberPath("", "name"), "name");
  EXPECT_EQ(memberPath("a", "b_1"), "a.b_1");
  EXPECT_EQ(memberPath("a", "job-name"), R"(a["job-name"])");
  // The expected text is a raw literal, so it contains a backslash and a t: the tab is escaped
  // inside the quotes.
  EXPECT_EQ(memberPath("a", "x\ty"), R"(a["x\ty"])");
  // Left unquoted, this name would read the same as the member b of a.
  EXPECT_EQ(memberPath("", "a.b"), R"(["a.b"])");
  EXPECT_EQ(elementPath("a", 3), "a[3]");
}

}  // namespace
}  // namespace core::json
