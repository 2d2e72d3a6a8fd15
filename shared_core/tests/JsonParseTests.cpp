// JSON parsing, writing and the JSON error categories, including hostile input.

#include <shared_core/json/Json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <boost/system/error_code.hpp>

namespace core::json {
namespace {

// Parse errors carry this text followed by the byte offset, so tests can append an expected number
// to it or cut it off to read the number.
const std::string kOffsetMessage = "An error occurred while parsing json. Offset: ";

// ---------------------------------------------------------------------------------------------
// Accepted text

TEST(JsonParseTest, LenientForms) {
  // One input that must parse, with the compact text that write() must give for it afterwards.
  struct Case {
    std::string text;
    std::string written;
  };
  // Integers too large for 64 unsigned bits turn into reals: 18446744073709551616 is one past the
  // maximum and comes back rounded, with a ".0". The entry with a NUL gives its length, 11,
  // because a plain literal would end at the NUL and the ignored tail would never be tested.
  const std::vector<Case> cases = {
      {"{\"a\":1,}", "{\"a\":1}"},
      {"[1, 2,]", "[1,2]"},
      {"{/* note */\"a\":1}", "{\"a\":1}"},
      {"[1, // one\n 2] // end", "[1,2]"},
      {"[1] [2]", "[1]"},
      {"[1] xyz", "[1]"},
      {"  \"s\"  ", "\"s\""},
      {"-0", "0"},
      {"4294967295", "4294967295"},
      {"-2147483648", "-2147483648"},
      {"18446744073709551616", "18446744073709553000.0"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // Either side of the surrogates: U+D7FF starts with ED as a surrogate does.
      {"[\"\\ud7ff\\ue000\", \"\xed\x9f\xbf\"]", "[\"\xed\x9f\xbf\xee\x80\x80\",\"\xed\x9f\xbf\"]"},
      {std::string("[1]\0garbage", 11), "[1]"},
      {"[1] /* open", "[1]"},
  };
  for (const Case& c : cases) {
    Value value;
    Error error = value.parse(c.text);
    ASSERT_FALSE(error) << c.text << ": " << error.getSummary();
    EXPECT_EQ(c.written, value.write()) << c.text;
  }
}

// Each literal sits on a boundary: 4294967295 is the largest 32-bit unsigned value and too big for
// int, -2147483648 is the smallest int, and 4294967296 is the first value that needs 64 bits. -0
// is an integer, not a real.
TEST(JsonParseTest, IntegerLiteralsKeepTheirWidths) {
  Value value;
  ASSERT_FALSE(value.parse("[4294967295, -2147483648, 4294967296, -0]"));
  Array array = value.getArray();
  EXPECT_TRUE(array[0].isUInt());
  EXPECT_FALSE(array[0].isInt());
  EXPECT_TRUE(array[1].isInt());
  EXPECT_FALSE(array[2].isUInt());
  EXPECT_TRUE(array[2].isInt64());
  EXPECT_EQ(Type::INTEGER, array[3].getType());
}

TEST(JsonParseTest, ByteOrderMarks) {
  Value plain;
  ASSERT_FALSE(plain.parse("{\"name\":\"caf\xc3\xa9\"}"));

  Value utf8;
  ASSERT_FALSE(utf8.parse("\xef\xbb\xbf{\"name\":\"caf\xc3\xa9\"}"));
  EXPECT_EQ(plain, utf8);

  // The same text as UTF-16 little endian with its mark.
  std::string utf16 = "\xff\xfe";
  // Little endian puts the low byte first, so U+00E9 becomes E9 00 and a plain letter is followed
  // by a zero byte.
  for (char16_t c : std::u16string(u"{\"name\":\"caf\u00e9\"}")) {
    utf16.push_back(static_cast<char>(c & 0xff));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  Value wide;
  // The std::string form is needed here: it carries its length, while a C string would end at the
  // first zero byte, right after the opening brace.
  Error error = wide.parse(utf16);
  ASSERT_FALSE(error) << error.getSummary();
  EXPECT_EQ(plain, wide);
  EXPECT_EQ("caf\xc3\xa9", wide.getObject()["name"].getString());
}

// A handle taken from a member shares that member with the object, so parsing into the handle
// changes what the object writes. The sibling "b" must stay untouched.
TEST(JsonParseTest, ParseIntoMemberHandle) {
  Object object;
  object["a"] = 1;
  object["b"] = 2;
  Value member = object["a"];
  ASSERT_FALSE(member.parse("{\"inner\":[true]}"));
  EXPECT_EQ("{\"a\":{\"inner\":[true]},\"b\":2}", object.write());
  // The text is cut short, so the parse fails and neither the handle nor the object may lose the
  // earlier content.
  EXPECT_TRUE(member.parse("{"));
  EXPECT_EQ("{\"a\":{\"inner\":[true]},\"b\":2}", object.write());
}

TEST(JsonParseTest, CStringAndStringFormsAgree) {
  Value a;
  Value b;
  ASSERT_FALSE(a.parse("{\"k\":[1,2]}"));
  ASSERT_FALSE(b.parse(std::string("{\"k\":[1,2]}")));
  EXPECT_EQ(a, b);
  // A null pointer is reported as an error, not dereferenced, and the value keeps its earlier
  // content, as the comparison with b shows.
  EXPECT_TRUE(a.parse(static_cast<const char*>(nullptr)));
  EXPECT_EQ(b, a);
}

// ---------------------------------------------------------------------------------------------
// Refused text

TEST(JsonParseTest, FailuresGiveCodeAndOffset) {
  struct Case {
    std::string text;
    // Number expected from getCode(), in the json-parse category; NamesAndMessages below pins the
    // messages of some of them, such as 1 for an empty document and 7 for a missing comma in an
    // array.
    int code;
    // Checked only where the error is found at the end of the input: inside the text the
    // reader's encoding-detecting stream reports the offset just past the offending unit.
    int offset;  // -1: not checked
  };
  // The checked offsets equal the length of the text, since the fault is its end: "[1, 2" has five
  // bytes and reports 5, three spaces report 3. Text holding just blanks or a comment counts as
  // empty, code 1.
  const std::vector<Case> cases = {
      {"", 1, 0},
      {"   ", 1, 3},
      {"// only a comment", 1, -1},
      {"NaN", 3, -1},
      {"Infinity", 3, -1},
      {"'single'", 3, -1},
      {"[1, 2", 7, 5},
      {"{1}", 4, -1},
      {"{\"a\" 1}", 5, -1},
      {"{\"a\":1 \"b\":2}", 6, -1},
      {"[1 2]", 7, -1},
      {"\"\\u12g4\"", 8, -1},
      {"\"\\ud800x\"", 9, -1},
      // A lone surrogate of either half is no text, as a value or as a name.
      {"\"\\udc00\"", 9, -1},
      {"[\"x\\udfffy\"]", 9, -1},
      {"{\"\\udc00\":1}", 9, -1},
      {"\"\\ude00\\ud83d\"", 9, -1},
      {"\"\\ud800\\u0041\"", 9, -1},
      {"\"\\q\"", 10, -1},
      {"\"\\\n\"", 10, -1},
      {"\"abc", 11, -1},
      {"[\"line\nbreak\"]", 12, -1},
      {"\"tab\there\"", 12, -1},
      {"[1,", 3, 3},
      {"{\"a\":", 3, 5},
      {"\"\xff\"", 12, -1},
      {"1e999", 13, -1},
      {"1.", 14, -1},
      {"1e", 15, -1},
      {"/x", 17, -1},
      {"/* open", 17, -1},
  };
  for (const Case& c : cases) {
    Object value;
    // The member put in beforehand lets the last check of the loop tell a value left alone from
    // one that was cleared or half filled.
    value["kept"] = true;
    Error error = value.parse(c.text);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ("json-parse", error.getName()) << c.text;
    EXPECT_EQ(c.code, error.getCode()) << c.text << ": " << error.getMessage();
    // Searching backwards from position 0 can match just at the start, so this is a prefix test; a
    // message without the prefix gives npos.
    EXPECT_EQ(0, error.getMessage().rfind(kOffsetMessage, 0)) << c.text;
    if (c.offset >= 0) {
      EXPECT_EQ(kOffsetMessage + std::to_string(c.offset), error.getMessage()) << c.text;
    }
    // A syntax error has no properties. An error for text of the wrong kind, such as an array
    // parsed into an Object, does carry some, "keyword" among them.
    EXPECT_TRUE(error.getProperties().empty()) << c.text;
    EXPECT_TRUE(error.getLocation().hasLocation());
    // The value keeps what it held.
    EXPECT_EQ("{\"kept\":true}", value.write()) << c.text;
  }
}

// Plain UTF-8 text is read straight from memory, text with a byte-order mark through the
// encoding-detecting stream. Both must give the same values, codes and offsets (the mark's
// three bytes aside), wherever in the text the fault lies.
TEST(JsonParseTest, TextWithAndWithoutByteOrderMarkParsesAlike) {
  // Three bytes long; its size is also the distance expected between the two reported offsets.
  const std::string kMark = "\xEF\xBB\xBF";
  // The list mixes accepted and refused text on purpose, as both outcomes are compared. The last
  // two entries give their length, 7, so that the NUL and what follows it reach the parser.
  const std::vector<std::string> texts = {
      "{\"name\":\"caf\xC3\xA9\",\"n\":[1,2.5,-3e2,true,null]}",
      "[\"\xF0\x9F\x98\x80\", \"\\u00e9\\ud83d\\ude00\"] trailing text",
      "{\"a\":1, /* caf\xC3\xA9 */ \"b\":[2,],}",
      "// \xFF in a comment is not checked\n[1]",
      "[\"\xFF\"]",          // not UTF-8 in a string
      "[\"ok\", \"\xC3\"]",  // a sequence cut short by the quote
      "[\"\xE2\x82\"",       // cut short by the end of the text
      "[\"\xC0\xAF\"]",      // overlong
      "[\"\xED\xA0\x80\"]",  // a surrogate written out
      "[\"\\udc00\"]",       // an escaped lone low surrogate
      "[\"a\tb\"]",          // control character
      "[\"a\\qb\"]",         // invalid escape
      "[\"abc\\",            // escape at the very end
      "{\"a\":1 \"b\":2}",
      "[1, 2",
      "[1,",
      "{\"a\":",
      "1e999",
      "tru",
      "[\"a\"]\xFF",                 // after the value: ignored
      std::string("[\"a\0b\"]", 7),  // a NUL inside
      std::string("[1,\0 2]", 7),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Value direct;
    Value detected;
    Error directError = direct.parse(text);
    Error detectedError = detected.parse(kMark + text);
    // Both must succeed or both must fail before anything else is compared, because the branches
    // below look at just one of the two errors.
    ASSERT_EQ(static_cast<bool>(directError), static_cast<bool>(detectedError))
        << directError.getMessage() << " / " << detectedError.getMessage();
    // On success there is no offset to read, so the written texts are compared instead and the
    // loop moves on.
    if (!directError) {
      EXPECT_EQ(direct.write(), detected.write());
      continue;
    }
    EXPECT_EQ(directError.getCode(), detectedError.getCode());
    const std::string directOffset = directError.getMessage().substr(kOffsetMessage.size());
    const std::string detectedOffset = detectedError.getMessage().substr(kOffsetMessage.size());
    // For "[1," the direct parse reports 3 and the marked one must report 6.
    EXPECT_EQ(std::stoul(directOffset) + kMark.size(), std::stoul(detectedOffset));
  }
}

// Nesting has to end in an ordinary error, code 16, before recursion can use up the stack. Arrays
// and objects are tried separately, with 100000 levels each.
TEST(JsonParseTest, DeepNestingIsRefusedNotOverflowed) {
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    std::string text;
    for (int i = 0; i < 100000; ++i)
      text += open;
    Value value(1);
    Error error = value.parse(text);
    ASSERT_TRUE(error);
    EXPECT_EQ("json-parse", error.getName());
    EXPECT_EQ(16, error.getCode());
    // The refused parse leaves the earlier number in place.
    EXPECT_EQ(1, value.getInt());
  }

  // The exact boundary: 256 nested arrays parse and are written back unchanged, and one more pair
  // of brackets around them is refused.
  std::string limit(256, '[');
  limit += std::string(256, ']');
  Value accepted;
  EXPECT_FALSE(accepted.parse(limit));
  EXPECT_EQ(limit, accepted.write());
  Value refused;
  EXPECT_TRUE(refused.parse("[" + limit + "]"));
}

// A limit of one's own, below the reader's or above it: refused past it as the reader refuses
// past its own, with the value left as it was.
TEST(JsonParseTest, NestingLimitsOfTheCallersOwn) {
  // Gives arrays nested exactly depth levels deep: nested(3) is "[[[]]]".
  const auto nested = [](unsigned depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limits lie on both sides of kMaxParseDepth, so a caller can tighten the usual limit and
  // also go beyond it.
  for (unsigned limit : {2u, 8u, kMaxParseDepth - 8, kMaxParseDepth + 8}) {
    SCOPED_TRACE(limit);
    Value value(1);
    EXPECT_FALSE(parseNestedAtMost(value, nested(limit), limit));
    EXPECT_EQ(value.write(), nested(limit));
    Value refused(1);
    // One level past the limit must fail with the same name and code as the reader's own depth
    // check.
    const Error error = parseNestedAtMost(refused, nested(limit + 1), limit);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "json-parse");
    EXPECT_EQ(error.getCode(), 16);
    EXPECT_EQ(refused.getInt(), 1);
    // Objects count as arrays do; other errors keep their own codes.
    Object object;
    // The object is itself one level, hence limit - 1 arrays inside it. With a limit of 2,
    // {"a":[]} is accepted and {"a":[[]]} is refused with code 16.
    EXPECT_FALSE(parseNestedAtMost(object, "{\"a\":" + nested(limit - 1) + "}", limit));
    EXPECT_EQ(parseNestedAtMost(object, "{\"a\":" + nested(limit) + "}", limit).getCode(), 16);
  }
  Value value;
  // A syntax error within the limit keeps code 3, the one a plain parse gives for NaN.
  EXPECT_EQ(parseNestedAtMost(value, "[NaN]", 8).getCode(), 3);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWriteTest, CompactText) {
  Array array;
  array.push_back(1);
  array.push_back(2.5);
  array.push_back(Value());
  array.push_back(true);
  EXPECT_EQ("[1,2.5,null,true]", array.write());

  // A real with a whole value keeps its ".0", so it reads back as a real and not as an integer;
  // the sign of negative zero is kept as well.
  EXPECT_EQ("3.0", Value(3.0).write());
  EXPECT_EQ("3", Value(3).write());
  EXPECT_EQ("-0.0", Value(-0.0).write());
  EXPECT_EQ("0.1", Value(0.1).write());
  EXPECT_EQ("1e300", Value(1e300).write());
  // Quote, backslash and control characters are escaped, while the two bytes of the accented
  // letter pass through as they are. The backslash followed by n in the input is two characters
  // and must not be confused with the real newline after it.
  EXPECT_EQ("\"q\\\"b\\\\n\\n\\u0001\xc3\xa9\"", Value("q\"b\\n\n\x01\xc3\xa9").write());
  EXPECT_EQ("{}", Object().write());
  EXPECT_EQ("[]", Array().write());

  std::ostringstream os;
  array.write(os);
  EXPECT_EQ("[1,2.5,null,true]", os.str());
}

TEST(JsonWriteTest, FormattedText) {
  Value value;
  ASSERT_FALSE(value.parse("{\"a\":[1]}"));
  // Each level is indented by four spaces, with one space after a colon. Empty objects and arrays,
  // checked further down, stay on one line.
  EXPECT_EQ("{\n    \"a\": [\n        1\n    ]\n}", value.writeFormatted());
  std::ostringstream os;
  value.writeFormatted(os);
  EXPECT_EQ(value.writeFormatted(), os.str());
  ASSERT_FALSE(value.parse("{\"e\":{},\"f\":[]}"));
  EXPECT_EQ("{\n    \"e\": {},\n    \"f\": []\n}", value.writeFormatted());
}

TEST(JsonWriteTest, NonFiniteDoublesBecomeNull) {
  // JSON has no spelling for these values. Writing null keeps the text parseable, and the member
  // after the bad one shows that writing goes on past it.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    Object object;
    object["x"] = bad;
    object["after"] = 1;
    EXPECT_EQ("{\"x\":null,\"after\":1}", object.write());
    EXPECT_EQ("{\n    \"x\": null,\n    \"after\": 1\n}", object.writeFormatted());
    Value reparsed;
    EXPECT_FALSE(reparsed.parse(object.write()));
    EXPECT_EQ("null", Value(bad).write());
  }
}

// ---------------------------------------------------------------------------------------------
// Categories

TEST(JsonCategoryTest, NamesAndMessages) {
  const boost::system::error_category& parse = jsonParseCategory();
  // Each category must be one single object, since error codes of the same number are equal just
  // when their categories are the same.
  EXPECT_EQ(&parse, &jsonParseCategory());
  EXPECT_STREQ("json-parse", parse.name());
  EXPECT_EQ("No error.", parse.message(0));
  EXPECT_EQ("The document is empty.", parse.message(1));
  EXPECT_EQ("Missing a comma or ']' after an array element.", parse.message(7));
  // 17 is the highest code with a text of its own; 18 and negative numbers fall back to the
  // general message.
  EXPECT_EQ("Unspecific syntax error.", parse.message(17));
  EXPECT_EQ("Unknown error.", parse.message(18));
  EXPECT_EQ("Unknown error.", parse.message(-1));

  const boost::system::error_category& pointer = jsonPointerParseCategory();
  EXPECT_EQ(&pointer, &jsonPointerParseCategory());
  EXPECT_STREQ("json-pointer-parse", pointer.name());
  // The pointer category does not tell codes apart in its text, so the caller has to look at the
  // number.
  for (int code : {1, 2, 3, 4, 99}) {
    EXPECT_EQ("Pointer parse failure - see error code", pointer.message(code));
  }
  // An Error built from an error code takes its name from the category of that code.
  Error error(boost::system::error_code(7, parse), ERROR_LOCATION);
  EXPECT_EQ("json-parse", error.getName());
}

// ---------------------------------------------------------------------------------------------
// Hostile input

const std::string kProtocolMessage =
    "{\"messageType\":2,\"requestId\":17,\"requestUsername\":\"vx-alice\",\"job\":{\"id\":"
    "\"a1b2\",\"cluster\":\"Local\",\"name\":\"train \\\"model\\\"\",\"user\":\"vx-alice\","
    "\"command\":\"python3\",\"args\":[\"-u\",\"train.py\"],\"environment\":[{\"name\":\"X\","
    "\"value\":\"1\"}],\"limits\":[{\"type\":\"memory\",\"value\":\"1024\"}],\"tags\":[],"
    "\"exitCode\":null,\"ratio\":0.75,\"big\":18446744073709551615,\"neg\":-9007199254740993,"
    "\"ok\":true}}";

// Equal up to the last bits of real numbers: reals are read with the parser's normal (not
// full) precision, so a written double may read back one unit in the last place away.
bool nearlyEqual(const Value& a, const Value& b) {
  // An integer and a real never match, even with equal values, so a real that lost its ".0" in
  // writing is noticed here.
  if (a.getType() != b.getType())
    return false;
  switch (a.getType()) {
    case Type::REAL: {
      double x = a.getDouble();
      double y = b.getDouble();
      // The allowance is relative to the larger magnitude: near 1000 two reals may differ by about
      // 1e-11.
      return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
    }
    case Type::ARRAY: {
      Array left = a.getArray();
      Array right = b.getArray();
      if (left.getSize() != right.getSize())
        return false;
      // Elements are compared recursively, so the allowance for reals also holds deep inside the
      // document.
      for (std::size_t i = 0; i < left.getSize(); ++i) {
        if (!nearlyEqual(left[i], right[i]))
          return false;
      }
      return true;
    }
    case Type::OBJECT: {
      Object left = a.getObject();
      Object right = b.getObject();
      // The loop below tests just the right-hand iterator for its end; equal sizes are what keep
      // the left-hand one in range.
      if (left.getSize() != right.getSize())
        return false;
      auto l = left.begin();
      for (auto r = right.begin(); r != right.end(); ++l, ++r) {
        // Members are paired by position, so a changed member order counts as a difference.
        if ((*l).getName() != (*r).getName())
          return false;
        if (!nearlyEqual((*l).getValue(), (*r).getValue()))
          return false;
      }
      return true;
    }
    default:
      // The remaining types have no parts and no rounding, so they must be exactly equal.
      return a == b;
  }
}

// Parses, then checks that what is written parses back to the same value.
void exercise(const std::string& input) {
  Value value;
  // Refusing the input is a fine outcome for random text; the checks below apply to what was
  // accepted.
  if (value.parse(input))
    return;
  std::string compact = value.write();
  std::string formatted = value.writeFormatted();
  Value again;
  Error error = again.parse(compact);
  // Whatever write() gives must be accepted again. A failed ASSERT leaves just this function,
  // which is why the callers look at HasFatalFailure() after each round.
  ASSERT_FALSE(error) << "input: " << input << "\nwritten: " << compact;
  EXPECT_TRUE(nearlyEqual(value, again)) << compact << "\n" << again.write();
  Value fromFormatted;
  ASSERT_FALSE(fromFormatted.parse(formatted)) << formatted;
  EXPECT_TRUE(nearlyEqual(value, fromFormatted)) << formatted;
  // The input need not be an object or an array: these parses only must not crash.
  Object object;
  (void)object.parse(input);
  Array array;
  (void)array.parse(input);
}

TEST(JsonFuzzTest, MutatedProtocolMessages) {
  // The seed is fixed, so the generator delivers the same sequence of numbers in each run.
  std::mt19937 random(20240611u);
  static const char kAlphabet[] = "{}[]\":,\\/*-+.eE0123456789tfnul \n\t\x00\x7f\xc3\xff";
  // The explicit size keeps the NUL in the middle of the alphabet and drops just the terminating
  // one; building from the pointer alone would lose everything after \x00.
  const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text = kProtocolMessage;
    int edits = 1 + static_cast<int>(random() % 4);
    // Erasing or truncating can leave nothing, and the remainder by text.size() below would then
    // divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = random() % text.size();
      switch (random() % 5) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 2:
          // Removes one to eight bytes; erase stops at the end of the text when fewer are left.
          text.erase(at, 1 + random() % 8);
          break;
        case 3:
          // Cuts the message off at a random place, as a broken transfer would; at 0 it leaves an
          // empty text, which ends the edits.
          text.resize(at);
          break;
        default:
          text[at] = static_cast<char>(random() & 0xff);
          break;
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    exercise(text);
    // Stops at the first broken round, so one fault does not repeat through the remaining
    // thousands.
    if (HasFatalFailure())
      return;
  }
}

TEST(JsonFuzzTest, RandomBytesAndStructures) {
  std::mt19937 random(7u);
  // Whole tokens get past the first byte far more often than random bytes do. The single quote
  // mark opens strings that swallow the tokens after it, and the last three entries are byte-order
  // marks that may land anywhere, not just in front.
  const std::vector<std::string> tokens = {"[",
                                           "]",
                                           "{",
                                           "}",
                                           ",",
                                           ":",
                                           "\"k\"",
                                           "1",
                                           "-2.5e3",
                                           "true",
                                           "null",
                                           "\"\\u0041\"",
                                           "/*c*/",
                                           " ",
                                           "\"",
                                           "\xfe\xff",
                                           "\xef\xbb\xbf",
                                           "\xff\xfe"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Between 0 and 63, counted in bytes in even rounds and in tokens in odd ones; 0 tests the
    // empty text.
    std::size_t length = random() % 64;
    if (round % 2 == 0) {
      for (std::size_t i = 0; i < length; ++i)
        text.push_back(static_cast<char>(random() & 0xff));
    } else {
      for (std::size_t i = 0; i < length; ++i)
        text += tokens[random() % tokens.size()];
    }
    SCOPED_TRACE("round " + std::to_string(round));
    exercise(text);
    if (HasFatalFailure())
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing, against RapidJSON's writer

// The compact text is RapidJSON's writer's, byte for byte: what peers and stored files have
// always seen.
std::string referenceText(const rapidjson::Value& value) {
  // The default writer settings are the reference, so nothing may be configured here without
  // changing what the tests below demand.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

TEST(JsonWriteTest, SameTextAsRapidJsonWriterForParsedText) {
  // Every ASCII byte, given as an escape so that the parser takes each.
  std::string everyByte = "[";
  for (int c = 0; c < 0x80; ++c) {
    char escape[8];
    std::snprintf(escape, sizeof(escape), "\\u%04x", c);
    everyByte += "\"" + std::string(escape) + "\",";
  }
  // The loop leaves a trailing comma, which RapidJSON refuses by default; the empty string closes
  // the list properly. The other generated lists end in an extra element for the same reason.
  everyByte += "\"\"]";
  // An escape at every position of a 17-byte string: before, inside and after whole words.
  std::string escapeAtEachPosition = "[";
  for (int at = 0; at < 17; ++at) {
    // The one-byte replacement makes a JSON escape that parses back to one byte, so the value
    // still has 17. The shorter copy, cut at at + 2, ends right after the escape and tests an
    // escape in last position.
    std::string text(17, 'a');
    text.replace(at, 1, "\\n");
    escapeAtEachPosition += "\"" + text + "\",\"" + text.substr(0, at + 2) + "\",";
  }
  escapeAtEachPosition += "\"\"]";
  // Past the first buffer, inside a string and between values.
  std::string longEscapes = "\"";
  // Each pass adds nine bytes of JSON text, so the string comes to about 45000 bytes, nearly all
  // of it escapes.
  for (int i = 0; i < 5000; ++i)
    longEscapes += "\\u0001x\\\"";
  longEscapes += "\"";
  std::string manyValues = "[";
  // The numbers vary in length from one object to the next, so value boundaries fall at shifting
  // places in the output. For i = 301 the object is {"k":[2383619,1.25e-1,"v"]}.
  for (int i = 0; i < 3000; ++i)
    manyValues +=
        "{\"k\":[" + std::to_string(i * 7919) + ",1.25e-" + std::to_string(i % 300) + ",\"v\"]},";
  manyValues += "[]]";

  // Entries must be strict JSON, without comments or trailing commas, because RapidJSON's default
  // parser has to accept them too.
  const std::vector<std::string> texts = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "-0.0",
      "\"\"",
      "{}",
      "[]",
      "[[]]",
      "{\"\":{}}",
      "[-2147483648,2147483647,2147483648,4294967295,4294967296,-2147483649]",
      "[-9223372036854775808,9223372036854775807,18446744073709551615]",
      "[0.1,1.5,1e21,1e-7,5e-324,1.7976931348623157e308,-1.7976931348623157e308,2."
      "2250738585072014e-308]",
      "[123456789012345678901234567890,0.000001234567890123456,1e-300,3.0,100.0,1e16,1e15]",
      "{\"a\\\"b\\\\c\\/d\":\"\\b\\f\\n\\r\\t\\u001f\\u007f\\u0080\",\"\\u00e9\\ud83d\\ude00\":1}",
      "\"a\\u0000b\\u0000\"",
      "{\"x\":{\"y\":{\"z\":[1,{\"w\":[true,false,null]}]}},\"after\":[]}",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      kProtocolMessage,
      everyByte,
      escapeAtEachPosition,
      longEscapes,
      manyValues};
  for (const std::string& text : texts) {
    rapidjson::Document reference;
    ASSERT_FALSE(reference.Parse(text.c_str(), text.size()).HasParseError()) << text;
    Value ours;
    ASSERT_FALSE(ours.parse(text)) << text;
    // The expected text comes from RapidJSON for the same input, so no output is spelled out by
    // hand. The failure message shows at most 200 bytes, as some inputs are very long.
    EXPECT_EQ(referenceText(reference), ours.write()) << text.substr(0, 200);
  }
}

// Builds the same random value in RapidJSON and through the API.
class TwinBuilder {
 public:
  // Both arguments are kept by reference and must outlive the builder.
  TwinBuilder(std::mt19937& random, rapidjson::Document::AllocatorType& allocator)
      : random_(random), allocator_(allocator) {}

  // Fills both values with the same content. Every random choice is drawn once and applied to both
  // sides; a separate draw for one side would make the twins differ.
  void build(int depth, rapidjson::Value& reference, Value& ours) {
    // Kinds 0 to 4 are scalars, 5 and 7 objects and 6 an array. At depth 0 just the scalars
    // remain, which ends the recursion.
    const unsigned kind = random_() % (depth > 0 ? 8 : 5);
    if (kind == 0) {
      std::string text = string();
      // Passing the allocator makes RapidJSON copy the text, which is needed because the local
      // string is gone when this branch ends.
      reference.SetString(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator_);
      ours = text;
    } else if (kind == 1) {
      number(reference, ours);
    } else if (kind == 2) {
      const bool flag = random_() % 2 == 0;
      reference.SetBool(flag);
      ours = flag;
    } else if (kind == 3) {
      reference.SetNull();
      ours = Value();
    } else if (kind == 4) {
      // The empty string has its own kind because string() returns it just once in about forty
      // calls.
      reference.SetString("", allocator_);
      ours = "";
    } else if (kind % 2 == 0) {
      reference.SetArray();
      Array array;
      for (unsigned i = random_() % 6; i > 0; --i) {
        rapidjson::Value referenceElement;
        Value element;
        build(depth - 1, referenceElement, element);
        // PushBack moves the element into the array and leaves it null, so each pass declares a
        // new one.
        reference.PushBack(referenceElement, allocator_);
        array.push_back(element);
      }
      ours = array;
    } else {
      reference.SetObject();
      Object object;
      // i runs from at most 5 down to 1, so it adds a single digit and the names end in different
      // characters, whatever the random part before them is.
      for (unsigned i = random_() % 6; i > 0; --i) {
        // Unique names: inserting a name twice replaces the first member.
        std::string name = string() + std::to_string(i);
        rapidjson::Value referenceMember;
        Value member;
        build(depth - 1, referenceMember, member);
        reference.AddMember(
            rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()),
                             allocator_),
            referenceMember, allocator_);
        // Both sides add members in the same order, which the byte-for-byte comparison depends on.
        object.insert(name, member);
      }
      ours = object;
    }
  }

 private:
  // Any byte but NUL (the API takes C strings), escapes often.
  std::string string() {
    // Characters that need an escape, mixed with neighbours that do not, such as the space, the
    // slash, 0x7f and the bytes of a two-byte letter.
    static const std::string kOften = "\"\\\n\t\x01\x1f /\x7f\xc3\xa9";
    std::string text;
    for (unsigned length = random_() % 40; length > 0; --length) {
      if (random_() % 3 == 0)
        text.push_back(kOften[random_() % kOften.size()]);
      else if (random_() % 2 == 0)
        text.push_back(static_cast<char>('a' + random_() % 26));
      else
        text.push_back(static_cast<char>(1 + random_() % 255));
    }
    // Bytes are drawn one by one, so the text is often not valid UTF-8; both writers still have to
    // give the same output for it.
    return text;
  }

  void number(rapidjson::Value& reference, Value& ours) {
    switch (random_() % 5) {
      case 0: {
        // The conversion to int also yields negative numbers.
        const auto n = static_cast<int>(random_());
        reference.SetInt(n);
        ours = n;
        break;
      }
      case 1: {
        // The top bit is forced on, so the number is at least 2147483648 and does not fit an int.
        const auto n = static_cast<unsigned>(random_()) | 0x80000000u;
        reference.SetUint(n);
        ours = n;
        break;
      }
      case 2: {
        // Two 32-bit draws fill the upper and lower halves, so the sign is random as well.
        const auto n = static_cast<std::int64_t>((std::uint64_t{random_()} << 32) | random_());
        reference.SetInt64(n);
        ours = n;
        break;
      }
      case 3: {
        // With bit 63 set the number is above the signed 64-bit range and can be held just as
        // unsigned.
        const std::uint64_t n = (std::uint64_t{random_()} << 32) | random_() | (1ULL << 63);
        reference.SetUint64(n);
        ours = n;
        break;
      }
      default: {
        // Any finite double, from its bits.
        double d;
        do {
          // Random bits reach subnormal and extreme exponents that a uniform range would hardly
          // ever give. About one draw in 2048 is an infinity or NaN and is drawn again, as JSON
          // cannot express it.
          const std::uint64_t bits = (std::uint64_t{random_()} << 32) | random_();
          std::memcpy(&d, &bits, sizeof(d));
        } while (!std::isfinite(d));
        reference.SetDouble(d);
        ours = d;
        break;
      }
    }
  }

  // The caller's generator, not a copy: each round makes a new builder, and a copy would start
  // from the same state and build the same value every time.
  std::mt19937& random_;
  // Has to belong to the document being filled, since the strings, arrays and members placed in it
  // live in this allocator's memory.
  rapidjson::Document::AllocatorType& allocator_;
};

TEST(JsonWriteTest, SameTextAsRapidJsonWriterForBuiltValues) {
  std::mt19937 random(1957u);
  for (int round = 0; round < 300; ++round) {
    rapidjson::Document reference;
    Value ours;
    // Depth 4 allows at most four containers inside one another, with scalars below them. The
    // document serves as its own root value and provides the allocator for everything beneath it.
    TwinBuilder(random, reference.GetAllocator()).build(4, reference, ours);
    EXPECT_EQ(referenceText(reference), ours.write()) << "round " << round;
  }
}

}  // namespace
}  // namespace core::json
