/*
 * Tests properties built from JSON attribute definitions, first the single-valued kinds, then
 * complex and multi-valued ones, and last the event list. The usual path is to make a property
 * from an attribute, change it with Replace, Add or Delete, and compare the returned event and the
 * property's Raw, Hash and Dirty with expected values. Optional abilities such as equality or
 * ordering are reached by casting to a capability interface. Much rests on the hashes, which
 * decide Matches and the duplicates in a list, so a changed hash rule shows up in several tests.
 */
#include <scim/prop/Property.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/prop/Subscriber.hpp>
#include <scim/schema/Errors.hpp>

#include "ResourceTestSupport.hpp"

namespace scim::prop {
namespace {

using scim::testing::attributeFrom;
using scim::testing::textOf;

// The 64-bit FNV-1a start value, which is also the hash of no bytes at all. It is expected for an
// empty string, for a binary property without a value and for a list that holds just an unassigned
// element, whereas the other unassigned properties tested here hash to 0.
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

// A single-valued definition whose id, name and path are all `path`.
spec::AttributePtr simple(const std::string& type, const std::string& path,
                          bool caseExact = false) {
  // The pieces are pasted into JSON without escaping, so type and path must hold no quotes or
  // backslashes. simple("string", "code", true) yields {"id": "code", "name": "code", "_path":
  // "code", "type": "string", "caseExact": true}.
  return attributeFrom(R"({"id": ")" + path + R"(", "name": ")" + path + R"(", "_path": ")" + path +
                       R"(", "type": ")" + type + R"(", "caseExact": )" +
                       (caseExact ? "true" : "false") + "}");
}

// The capabilities a property offers, as "Eq Sw ... Pr".
std::string capabilitiesOf(const Property& property) {
  std::string out;
  // Puts a space before every name but the first, so the result compares directly with the
  // constants below. The order of the calls must match the order of the names in those constants.
  auto add = [&out](bool offered, const char* name) {
    if (offered)
      out += (out.empty() ? "" : " ") + std::string(name);
  };
  // A pointer cast to an interface that the concrete class does not implement yields null, so the
  // list reflects the object's real class and not the static type Property.
  add(dynamic_cast<const EqCapable*>(&property) != nullptr, "Eq");
  add(dynamic_cast<const SwCapable*>(&property) != nullptr, "Sw");
  add(dynamic_cast<const EwCapable*>(&property) != nullptr, "Ew");
  add(dynamic_cast<const CoCapable*>(&property) != nullptr, "Co");
  add(dynamic_cast<const GtCapable*>(&property) != nullptr, "Gt");
  add(dynamic_cast<const GeCapable*>(&property) != nullptr, "Ge");
  add(dynamic_cast<const LtCapable*>(&property) != nullptr, "Lt");
  add(dynamic_cast<const LeCapable*>(&property) != nullptr, "Le");
  add(dynamic_cast<const PrCapable*>(&property) != nullptr, "Pr");
  add(dynamic_cast<const ElementListCapable*>(&property) != nullptr, "List");
  return out;
}

// "none", or the event's type and previous value.
std::string eventText(const Modification& result) {
  // A refused change and a successful change without an event both read as "none", so a test that
  // expects "none" has to check success separately.
  if (!result || !*result)
    return "none";
  const Event& event = **result;
  return std::string(event.Type() == EventAssigned ? "assigned" : "unassigned") + " pre " +
         show(event.PreModData());
}

const std::string kAllCapabilities = "Eq Sw Ew Co Gt Ge Lt Le Pr";
const std::string kNumberCapabilities = "Eq Gt Ge Lt Le Pr";

// Runs each row twice on a new property, once through Replace and once through Add, because on a
// single-valued property the two must behave alike. The rows fix three rules together: a refused
// value leaves value, hash and dirty flag as they were; an accepted one sets dirty even if nothing
// changes; and a value equal to the held one gives no event.
TEST(SimpleProperty, KindsTable) {
  const auto text = simple("string", "userName");
  const auto exactText = simple("string", "code", true);
  const auto reference = simple("reference", "link");
  const auto integer = simple("integer", "count");
  const auto decimal = simple("decimal", "ratio");
  const auto boolean = simple("boolean", "active");
  const auto dateTime = simple("dateTime", "when");
  const auto binary = simple("binary", "blob");
  const std::string incompatible = "invalidValue: value is incompatible with ";

  // Worked hashes: -2.7 as a decimal is cut to -2, whose bit pattern is 0xfffffffffffffffe. 1e19
  // is above the signed range but fits in unsigned 64 bits, so it is kept whole. 10:20:30 is 37230
  // seconds after midnight, so on 2024-05-01 the hash is 1714521600 + 37230 = 1714558830.
  struct Case {
    const char* row;
    spec::AttributePtr attribute;
    RawValue initial;  // set first, unless null
    RawValue value;    // then Replace with this
    std::string error;
    std::string event;
    // Null also means that IsUnassigned must be true. For dateTime this is text cut to whole
    // seconds, so a row can expect an event although Raw reads the same before and after.
    RawValue raw;
    std::uint64_t hash;
    // False just where there is no initial value and the new one is refused. In a row with an
    // initial value the flag is already set by that first Replace.
    bool dirty;
    std::string capabilities;
  } cases[] = {
      // string: hashed after lower-casing unless case-exact; a case-only change keeps the value
      {"string A", text, nullptr, "A", "", "assigned pre null", "A", 0xaf63dc4c8601ec8cULL, true,
       kAllCapabilities},
      {"string case only", text, "Alice", "alice", "", "none", "Alice", 0x508b2abb65a03907ULL, true,
       kAllCapabilities},
      {"string case-exact", exactText, "Alice", "alice", "", "assigned pre \"Alice\"", "alice",
       0x508b2abb65a03907ULL, true, kAllCapabilities},
      {"string same value", text, "x", "x", "", "none", "x", 0xaf63f54c86021707ULL, true,
       kAllCapabilities},
      {"string number", text, nullptr, 5, "invalidValue: value incompatible with 'userName'",
       "none", nullptr, 0, false, kAllCapabilities},
      {"string null", text, "x", nullptr, "", "unassigned pre \"x\"", nullptr, 0, true,
       kAllCapabilities},
      {"string null unassigned", text, nullptr, nullptr, "", "none", nullptr, 0, true,
       kAllCapabilities},
      {"string empty", text, nullptr, "", "", "assigned pre null", "", kFnvBasis, true,
       kAllCapabilities},
      // reference: exact bytes
      {"reference", reference, "http://x/A", "http://x/a", "", "assigned pre \"http://x/A\"",
       "http://x/a", 0xd3d27ee7b57854a9ULL, true, "Eq Sw Ew Co Pr"},
      {"reference bool", reference, nullptr, true, incompatible + "'link'", "none", nullptr, 0,
       false, "Eq Sw Ew Co Pr"},
      // integer: every integer kind, unsigned 64-bit wraps; hash is the bit pattern
      {"integer int32", integer, nullptr, std::int32_t{7}, "", "assigned pre null", std::int64_t{7},
       7, true, kNumberCapabilities},
      {"integer int8", integer, nullptr, std::int8_t{-2}, "", "assigned pre null", std::int64_t{-2},
       0xfffffffffffffffeULL, true, kNumberCapabilities},
      {"integer uint64 wraps", integer, std::int64_t{1}, std::numeric_limits<std::uint64_t>::max(),
       "", "assigned pre 1", std::int64_t{-1}, 0xffffffffffffffffULL, true, kNumberCapabilities},
      {"integer unsigned same", integer, std::int64_t{3}, std::uint16_t{3}, "", "none",
       std::int64_t{3}, 3, true, kNumberCapabilities},
      {"integer float", integer, nullptr, 1.5, incompatible + "'count'", "none", nullptr, 0, false,
       kNumberCapabilities},
      {"integer text", integer, std::int64_t{4}, "4", incompatible + "'count'", "none",
       std::int64_t{4}, 4, true, kNumberCapabilities},
      // decimal: floats only; hash is the integer part
      {"decimal", decimal, nullptr, 1.2, "", "assigned pre null", 1.2, 1, true,
       kNumberCapabilities},
      {"decimal float widens", decimal, nullptr, 0.5f, "", "assigned pre null", 0.5, 0, true,
       kNumberCapabilities},
      {"decimal negative", decimal, nullptr, -2.7, "", "assigned pre null", -2.7,
       0xfffffffffffffffeULL, true, kNumberCapabilities},
      {"decimal above 2^63", decimal, nullptr, 1e19, "", "assigned pre null", 1e19,
       10000000000000000000ULL, true, kNumberCapabilities},
      {"decimal same", decimal, 1.2, 1.2, "", "none", 1.2, 1, true, kNumberCapabilities},
      {"decimal integer", decimal, nullptr, std::int64_t{1}, incompatible + "'ratio'", "none",
       nullptr, 0, false, kNumberCapabilities},
      // boolean: 1, 2, 0
      {"boolean true", boolean, nullptr, true, "", "assigned pre null", true, 1, true, "Eq Pr"},
      {"boolean false", boolean, true, false, "", "assigned pre true", false, 2, true, "Eq Pr"},
      {"boolean text", boolean, nullptr, "true", incompatible + "'active'", "none", nullptr, 0,
       false, "Eq Pr"},
      // dateTime: no zone; whole seconds since 1970 as the hash
      {"dateTime", dateTime, nullptr, "2024-05-01T10:20:30", "", "assigned pre null",
       "2024-05-01T10:20:30", 1714558830, true, kNumberCapabilities},
      {"dateTime zone", dateTime, nullptr, "2024-05-01T10:20:30Z",
       "invalidValue, value for 'when' does not conform to ISO8601", "none", nullptr, 0, false,
       kNumberCapabilities},
      {"dateTime number", dateTime, nullptr, std::int64_t{5},
       "invalidValue, value is incompatible with 'when'", "none", nullptr, 0, false,
       kNumberCapabilities},
      {"dateTime fraction", dateTime, nullptr, "2024-05-01T10:20:30.123456789", "",
       "assigned pre null", "2024-05-01T10:20:30", 1714558830, true, kNumberCapabilities},
      {"dateTime other fraction", dateTime, "2024-05-01T10:20:30", "2024-05-01T10:20:30.5", "",
       "assigned pre \"2024-05-01T10:20:30\"", "2024-05-01T10:20:30", 1714558830, true,
       kNumberCapabilities},
      {"dateTime same instant", dateTime, "2024-05-01T10:20:30.5", "2024-05-01T10:20:30,500", "",
       "none", "2024-05-01T10:20:30", 1714558830, true, kNumberCapabilities},
      {"dateTime kept on refusal", dateTime, "2024-05-01T10:20:30", "yesterday",
       "invalidValue, value for 'when' does not conform to ISO8601", "none", "2024-05-01T10:20:30",
       1714558830, true, kNumberCapabilities},
      // binary: padded standard Base64; no bytes is no value
      {"binary", binary, nullptr, "aGk=", "", "assigned pre null", "aGk=", 0x08ba5f07b55ec3daULL,
       true, "Eq Pr"},
      {"binary not base64", binary, "aGk=", "aGk",
       "invalidValue: value for 'blob' is not base64 encoded", "none",
       "aGk=", 0x08ba5f07b55ec3daULL, true, "Eq Pr"},
      {"binary outside alphabet", binary, nullptr,
       "a*k=", "invalidValue: value for 'blob' is not base64 encoded", "none", nullptr, kFnvBasis,
       false, "Eq Pr"},
      {"binary empty unassigned", binary, nullptr, "", "", "none", nullptr, kFnvBasis, true,
       "Eq Pr"},
      {"binary empty assigned", binary, "aGk=", "", "", "assigned pre \"aGk=\"", nullptr, kFnvBasis,
       true, "Eq Pr"},
      {"binary number", binary, nullptr, 5, incompatible + "'blob'", "none", nullptr, kFnvBasis,
       false, "Eq Pr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    for (bool viaAdd : {false, true}) {
      SCOPED_TRACE(viaAdd ? "Add" : "Replace");
      PropertyPtr property = NewProperty(c.attribute);
      EXPECT_EQ(capabilitiesOf(*property), c.capabilities);
      // A null initial value is skipped rather than written, since writing null would set the
      // dirty flag and spoil the rows that expect a clean property.
      if (!c.initial.isNull()) {
        ASSERT_TRUE(property->Replace(c.initial));
      }
      Modification result = viaAdd ? property->Add(c.value) : property->Replace(c.value);
      EXPECT_EQ(result ? std::string() : textOf(result.error()), c.error);
      if (!result) {
        EXPECT_TRUE(tools::errorIs(result.error(), spec::ErrInvalidValue));
      }
      EXPECT_EQ(eventText(result), c.event);
      if (result && *result) {
        EXPECT_EQ((*result)->Source(), property);
      }
      EXPECT_EQ(property->Raw(), c.raw);
      EXPECT_EQ(property->IsUnassigned(), c.raw.isNull());
      EXPECT_EQ(property->Hash(), c.hash);
      EXPECT_EQ(property->Dirty(), c.dirty);
    }
  }
}

TEST(SimpleProperty, DeleteReportsTheValueAndSetsDirtyEvenWhenUnassigned) {
  PropertyPtr property = NewString(simple("string", "title"));
  Modification nothing = property->Delete();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_TRUE(property->Dirty());

  ASSERT_TRUE(property->Replace("Boss"));
  Modification deleted = property->Delete();
  EXPECT_EQ(eventText(deleted), "unassigned pre \"Boss\"");
  EXPECT_TRUE(property->IsUnassigned());
  EXPECT_EQ(property->Hash(), 0u);
}

// Operands of another kind, such as the number 5 against the string "5" or 5.0 against the integer
// 5, give false and no error. The UTF-8 row needs bytes ordered as unsigned: 0x7a for "z" is below
// 0xc3, while signed bytes would put 0xc3 first as a negative number.
TEST(SimpleProperty, Comparisons) {
  struct Case {
    const char* row;
    spec::AttributePtr attribute;
    RawValue held;
    const char* test;
    RawValue operand;
    bool expected;
  } cases[] = {
      {"string eq folds case", simple("string", "s"), "Alice", "eq", "ALICE", true},
      {"case-exact eq", simple("string", "s", true), "Alice", "eq", "ALICE", false},
      {"string eq number", simple("string", "s"), "5", "eq", 5, false},
      {"unassigned eq", simple("string", "s"), nullptr, "eq", "", false},
      {"sw empty", simple("string", "s"), "abc", "sw", "", true},
      {"sw empty unassigned", simple("string", "s"), nullptr, "sw", "", false},
      {"sw folds", simple("string", "s"), "Hello", "sw", "HE", true},
      {"ew", simple("string", "s"), "hello", "ew", "LO", true},
      {"co", simple("string", "s"), "hello", "co", "ELL", true},
      {"co missing", simple("string", "s"), "hello", "co", "x", false},
      {"gt bytes", simple("string", "s"), "b", "gt", "a", true},
      {"gt shorter prefix first", simple("string", "s"), "ab", "gt", "a", true},
      {"lt prefix", simple("string", "s"), "a", "lt", "ab", true},
      {"ge equal", simple("string", "s"), "a", "ge", "A", true},
      {"le", simple("string", "s"), "b", "le", "a", false},
      {"lt utf-8 after ascii", simple("string", "s"), "z", "lt", "\xc3\xa9", true},
      {"present empty text", simple("string", "s"), "", "pr", nullptr, false},
      {"present", simple("string", "s"), "x", "pr", nullptr, true},
      {"reference exact", simple("reference", "r"), "http://x/A", "eq", "http://x/a", false},
      {"reference sw exact", simple("reference", "r"), "http://x/A", "sw", "HTTP", false},
      {"reference co", simple("reference", "r"), "http://x/A", "co", "x/A", true},
      {"integer gt", simple("integer", "i"), std::int64_t{5}, "gt", std::int64_t{4}, true},
      {"integer unsigned operand", simple("integer", "i"), std::int64_t{5}, "eq", std::uint64_t{5},
       true},
      {"integer float operand", simple("integer", "i"), std::int64_t{5}, "eq", 5.0, false},
      {"integer le", simple("integer", "i"), std::int64_t{-1}, "le", std::int64_t{-1}, true},
      {"decimal eq", simple("decimal", "d"), 1.2, "eq", 1.7, false},
      {"decimal lt", simple("decimal", "d"), 1.2, "lt", 1.7, true},
      {"decimal integer operand", simple("decimal", "d"), 1.0, "eq", std::int64_t{1}, false},
      {"boolean eq", simple("boolean", "b"), false, "eq", false, true},
      {"boolean eq text", simple("boolean", "b"), true, "eq", "true", false},
      {"dateTime eq fraction", simple("dateTime", "t"), "2024-05-01T10:20:30.5", "eq",
       "2024-05-01T10:20:30", false},
      {"dateTime eq same", simple("dateTime", "t"), "2024-05-01T10:20:30.5", "eq",
       "2024-05-01T10:20:30.50", true},
      {"dateTime gt", simple("dateTime", "t"), "2024-05-01T10:20:30.5", "gt", "2024-05-01T10:20:30",
       true},
      {"dateTime lt day", simple("dateTime", "t"), "2024-04-30T23:59:59", "lt",
       "2024-05-01T00:00:00", true},
      {"dateTime bad operand", simple("dateTime", "t"), "2024-05-01T10:20:30", "le", "2024-05-01",
       false},
      {"binary eq decoded", simple("binary", "x"), "aGk=", "eq", "aGk=", true},
      {"binary eq other", simple("binary", "x"), "aGk=", "eq", "aGV5", false},
      {"binary eq not base64", simple("binary", "x"), "aGk=", "eq", "aGk", false},
      {"binary present", simple("binary", "x"), "aGk=", "pr", nullptr, true},
      {"binary not present", simple("binary", "x"), nullptr, "pr", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    PropertyPtr property = NewProperty(c.attribute);
    if (!c.held.isNull()) {
      ASSERT_TRUE(property->Replace(c.held));
    }
    const Property& p = *property;
    const std::string test = c.test;
    // Null when the operand is not text. The sw, ew and co branches dereference it directly, so
    // their rows need a text operand.
    const std::string* text = c.operand.asText();
    bool actual = false;
    // Casting to a reference throws std::bad_cast if the property lacks the capability, so a row
    // with an unsupported operator fails. The last branch takes whatever is left, so a misspelled
    // operator would run Present.
    if (test == "eq")
      actual = dynamic_cast<const EqCapable&>(p).EqualsTo(c.operand);
    else if (test == "sw")
      actual = dynamic_cast<const SwCapable&>(p).StartsWith(*text);
    else if (test == "ew")
      actual = dynamic_cast<const EwCapable&>(p).EndsWith(*text);
    else if (test == "co")
      actual = dynamic_cast<const CoCapable&>(p).Contains(*text);
    else if (test == "gt")
      actual = dynamic_cast<const GtCapable&>(p).GreaterThan(c.operand);
    else if (test == "ge")
      actual = dynamic_cast<const GeCapable&>(p).GreaterThanOrEqualTo(c.operand);
    else if (test == "lt")
      actual = dynamic_cast<const LtCapable&>(p).LessThan(c.operand);
    else if (test == "le")
      actual = dynamic_cast<const LeCapable&>(p).LessThanOrEqualTo(c.operand);
    else
      actual = dynamic_cast<const PrCapable&>(p).Present();
    EXPECT_EQ(actual, c.expected);
  }
}

// Matches needs equal hashes and the same attribute, which is recognised even in a separately
// built object. Hence 1.2 and 1.7 match, both hashing to 1, and so do two times within one second.
// The order of the sides matters: integer 0 matches an unassigned property because both hash to 0,
// but an unassigned receiver does not match a held 0.
TEST(SimpleProperty, MatchesComparesTheHashesOfOneAttribute) {
  const auto decimal = simple("decimal", "ratio");
  const auto integer = simple("integer", "count");
  const auto boolean = simple("boolean", "active");
  const auto dateTime = simple("dateTime", "when");
  // The check inside is an EXPECT because ASSERT returns without a value, which a lambda that
  // returns a property cannot do. A null value leaves the new property untouched.
  auto of = [](const spec::AttributePtr& attribute, const RawValue& value) {
    PropertyPtr property = NewProperty(attribute);
    if (!value.isNull()) {
      EXPECT_TRUE(property->Replace(value));
    }
    return property;
  };
  struct Case {
    const char* row;
    PropertyPtr a;
    PropertyPtr b;
    bool expected;
  } cases[] = {
      {"decimals with one integer part", of(decimal, 1.2), of(decimal, 1.7), true},
      {"decimals apart", of(decimal, 1.2), of(decimal, 2.2), false},
      {"integer 0 against unassigned", of(integer, std::int64_t{0}), of(integer, nullptr), true},
      {"unassigned against integer 0", of(integer, nullptr), of(integer, std::int64_t{0}), false},
      {"both unassigned", of(integer, nullptr), of(integer, nullptr), true},
      {"false and false", of(boolean, false), of(boolean, false), true},
      {"same second", of(dateTime, "2024-05-01T10:20:30.1"), of(dateTime, "2024-05-01T10:20:30.9"),
       true},
      {"other attribute, same value", of(integer, std::int64_t{3}),
       of(simple("integer", "other"), std::int64_t{3}), false},
      {"another object with the same id", of(integer, std::int64_t{3}),
       of(simple("integer", "count"), std::int64_t{3}), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a->Matches(*c.b), c.expected) << c.row;

  // Same hash, yet not equal.
  PropertyPtr low = of(decimal, 1.2);
  EXPECT_FALSE(dynamic_cast<const EqCapable&>(*low).EqualsTo(1.7));
}

TEST(SimpleProperty, DateTimeFractionIsKeptOnlyByEquality) {
  const auto attribute = simple("dateTime", "when");
  PropertyPtr precise = NewDateTime(attribute);
  ASSERT_TRUE(precise->Replace("2024-05-01T10:20:30.25"));
  PropertyPtr whole = NewDateTime(attribute);
  ASSERT_TRUE(whole->Replace("2024-05-01T10:20:30"));

  EXPECT_EQ(precise->Raw(), RawValue("2024-05-01T10:20:30"));
  EXPECT_EQ(precise->Hash(), whole->Hash());
  EXPECT_TRUE(precise->Matches(*whole));
  const auto& equality = dynamic_cast<const EqCapable&>(*precise);
  EXPECT_TRUE(equality.EqualsTo("2024-05-01T10:20:30.25"));
  EXPECT_FALSE(equality.EqualsTo("2024-05-01T10:20:30"));

  // The clone holds the value as whole seconds: it equals 10:20:30 and no longer 10:20:30.25, so
  // the fraction must not be expected to survive cloning.
  PropertyPtr clone = precise->Clone();
  const auto& cloneEquality = dynamic_cast<const EqCapable&>(*clone);
  EXPECT_TRUE(cloneEquality.EqualsTo("2024-05-01T10:20:30"));
  EXPECT_FALSE(cloneEquality.EqualsTo("2024-05-01T10:20:30.25"));
}

// Accepted text is written back in one fixed form, so "T9:05:00" returns as "T09:05:00". The hour
// may have one digit but the month may not, and nothing may follow the time or its fraction, not
// even a zero byte. Dates are checked against the calendar: 29 February passes in 2024 and fails
// in 2023.
TEST(SimpleProperty, DateTimeForm) {
  struct Case {
    std::string text;
    RawValue raw;  // null: refused
    // Seconds since 1970 as an unsigned bit pattern, so one second before 1970 is -1 with all bits
    // set. Half a second before 1970 is rounded down to -1 as well, not towards zero, in step with
    // its Raw text. Refused rows expect 0 because the property stays empty.
    std::uint64_t hash;
  } cases[] = {
      {"2024-02-29T09:05:00", "2024-02-29T09:05:00", 1709197500},
      {"2024-02-29T9:05:00", "2024-02-29T09:05:00", 1709197500},
      {"1969-12-31T23:59:59", "1969-12-31T23:59:59", 0xffffffffffffffffULL},
      {"1969-12-31T23:59:59.5", "1969-12-31T23:59:59", 0xffffffffffffffffULL},
      {"0000-01-01T00:00:00", "0000-01-01T00:00:00", 0xfffffff1868b8400ULL},
      {"9999-12-31T23:59:59", "9999-12-31T23:59:59", 253402300799ULL},
      {"2024-05-01T10:20:30.1234567891", "2024-05-01T10:20:30", 1714558830},
      {"2023-02-29T00:00:00", nullptr, 0},
      {"2024-04-31T00:00:00", nullptr, 0},
      {"2024-13-01T00:00:00", nullptr, 0},
      {"2024-05-01T24:00:00", nullptr, 0},
      {"2024-05-01T10:60:00", nullptr, 0},
      {"2024-05-01T10:20:60", nullptr, 0},
      {"2024-05-01T100:20:30", nullptr, 0},
      {"2024-05-01T10:20:30.", nullptr, 0},
      {"2024-05-01T10:20:30+01:00", nullptr, 0},
      {"2024-05-01 10:20:30", nullptr, 0},
      {"2024-5-01T10:20:30", nullptr, 0},
      {"24-05-01T10:20:30", nullptr, 0},
      {"2024-05-01T10:20", nullptr, 0},
      {"2024-05-01", nullptr, 0},
      {" 2024-05-01T10:20:30", nullptr, 0},
      {std::string("2024-05-01T10:20:30\0", 20), nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    PropertyPtr property = NewDateTime(simple("dateTime", "when"));
    Modification result = property->Replace(c.text);
    EXPECT_EQ(result.has_value(), !c.raw.isNull()) << c.text;
    EXPECT_EQ(property->Raw(), c.raw) << c.text;
    EXPECT_EQ(property->Hash(), c.hash) << c.text;
  }
}

// Counts the notifications it receives from any publisher.
struct CountingSubscriber : Subscriber {
  // Leaves the property and the events untouched and reports success, so the count is its one
  // effect.
  core::Error Notify(Property&, Events&) override {
    ++calls;
    return core::Success();
  }
  int calls = 0;
};

TEST(SimpleProperty, CloneCopiesTheValueAndSharesTheSubscribers) {
  std::vector<std::shared_ptr<CountingSubscriber>> made;
  // The lambda holds made by reference, so it may be called only while this vector exists. Keeping
  // a pointer to each subscriber handed out lets the test read its call count later.
  SubscriberFactory().Register("@TestCounting", [&made](Property&, const core::json::Object&) {
    made.push_back(std::make_shared<CountingSubscriber>());
    return made.back();
  });
  // The second annotation has no registered factory. Building the property passes over it without
  // failing, so just one subscriber is made.
  auto attribute = attributeFrom(
      R"({"id": "nick", "name": "nick", "_path": "nick", "_annotations": {"@TestCounting": {},
          "@NotRegistered": {}}})");
  PropertyPtr source = NewString(attribute);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_TRUE(source->Replace("Bob"));

  PropertyPtr clone = source->Clone();
  EXPECT_EQ(made.size(), 1u) << "a clone builds no subscribers";
  EXPECT_TRUE(clone->Dirty());
  ASSERT_TRUE(clone->Replace("Carol"));
  EXPECT_EQ(source->Raw(), RawValue("Bob"));
  // The hash is taken from the lower-cased text, so "Bob" must hash like a property made from
  // "bob". It also shows that changing the clone left the source's hash alone.
  EXPECT_EQ(source->Hash(), scim::prop::NewStringOf(attribute, "bob")->Hash());
  EXPECT_EQ(clone->Raw(), RawValue("Carol"));

  Events events;
  // Notify returns an error object that is false on success, the reverse of a Modification, which
  // is true on success. Hence the ASSERT_FALSE.
  ASSERT_FALSE(source->Notify(events));
  ASSERT_FALSE(clone->Notify(events));
  // One call came from the source and one from the clone, and both reached the same subscriber
  // object.
  EXPECT_EQ(made.front()->calls, 2);
}

TEST(SimplePropertyDeathTest, ConstructorsRefuseUnsuitableAttributes) {
  // No other thread runs in this program, so forking without re-running it is safe, and
  // much cheaper under the sanitizers.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto tags =
      attributeFrom(R"({"id": "tags", "name": "tags", "_path": "tags", "multiValued": true})");
  // The statement runs in a forked child that must die with error output matching the text. These
  // functions return a bare property and have no way to hand back an error, so a caller has to
  // know that the attribute suits the kind before calling.
  EXPECT_DEATH(NewString(simple("integer", "x")), "invalid attribute for string property");
  EXPECT_DEATH(NewString(tags), "invalid attribute for string property");
  EXPECT_DEATH(NewInteger(simple("decimal", "x")), "invalid attribute for integer property");
  EXPECT_DEATH(NewDecimal(simple("integer", "x")), "invalid attribute for decimal property");
  EXPECT_DEATH(NewBoolean(simple("string", "x")), "invalid attribute for boolean property");
  EXPECT_DEATH(NewDateTime(simple("string", "x")), "invalid attribute for dateTime property");
  EXPECT_DEATH(NewReference(simple("string", "x")), "invalid attribute for reference property");
  EXPECT_DEATH(NewBinary(simple("string", "x")), "invalid attribute for binary property");
  EXPECT_DEATH(NewComplex(simple("string", "x")), "invalid attribute for complex property");
  EXPECT_DEATH(NewMulti(simple("string", "x")), "invalid attribute for multi property");
  // The fields are filled in directly because the type must lie outside the known kinds.
  // NewProperty chooses the class by type and ends the process when none fits.
  spec::Attribute::Fields odd;
  odd.typ = static_cast<spec::Type>(9);
  EXPECT_DEATH(NewProperty(std::make_shared<spec::Attribute>(odd)), "invalid type");
  // The functions ending in Of also apply a first value. If that value is refused the process
  // ends, whereas the same value given to Replace comes back as an error.
  EXPECT_DEATH(NewComplexOf(attributeFrom(R"({"name": "name", "_path": "name", "type": "complex",
      "subAttributes": [{"name": "familyName", "_path": "name.familyName"}]})"),
                            RawValue::Table{{"familyName", 1}}),
               "invalidValue: value incompatible with 'name.familyName'");
  EXPECT_DEATH(NewMultiOf(tags, RawValue::List{true}),
               "invalidValue: value incompatible with 'tags'");
}

// ---- complex and multi-valued properties

const char* const kName = R"({"id": "name", "name": "name", "_path": "name", "type": "complex",
    "subAttributes": [
      {"id": "name.familyName", "name": "familyName", "_path": "name.familyName", "_index": 0},
      {"id": "name.givenName", "name": "givenName", "_path": "name.givenName", "_index": 1},
      {"id": "name.userName", "name": "userName", "_path": "name.userName", "_index": 2}]})";
const char* const kTags = R"({"id": "tags", "name": "tags", "_path": "tags",
    "multiValued": true})";
// The identity mark on value makes that child alone count for the hash of an element, and type is
// left out. Tests below rely on this to make two emails with the same value duplicates whatever
// their type.
const char* const kEmails = R"({"id": "emails", "name": "emails", "_path": "emails",
    "type": "complex", "multiValued": true,
    "subAttributes": [
      {"id": "emails.value", "name": "value", "_path": "emails.value", "_index": 0,
       "_annotations": {"@Identity": {}}},
      {"id": "emails.type", "name": "type", "_path": "emails.type", "_index": 1}]})";

TEST(ComplexProperty, ReplaceMergesNamedChildrenAndKeepsTheOthers) {
  PropertyPtr name = NewComplex(attributeFrom(kName));
  EXPECT_EQ(name->Raw(), RawValue(RawValue::Table{})) << "never null";
  EXPECT_TRUE(name->IsUnassigned());
  EXPECT_EQ(name->Hash(), 0u);

  // Keys are matched without regard to letter case, and an unknown key is skipped without an
  // error. The event marks the step from unassigned to assigned; its previous value is null
  // although Raw gave an empty table before.
  Modification first = name->Replace(RawValue::Table{{"FAMILYNAME", "Doe"}, {"nope", 1}});
  EXPECT_EQ(eventText(first), "assigned pre null");
  EXPECT_EQ(name->Raw(), RawValue(RawValue::Table{{"familyName", "Doe"}}));

  // The property was already assigned, so filling another child raises no event: here events mark
  // the change between assigned and unassigned.
  Modification second = name->Replace(RawValue::Table{{"givenName", "Jane"}});
  EXPECT_EQ(eventText(second), "none");
  EXPECT_EQ(show(name->Raw()), R"({"familyName":"Doe","givenName":"Jane"})");

  // A child set to null is dirty and shows as null; the property stays assigned.
  ASSERT_TRUE(name->Add(RawValue::Table{{"familyName", nullptr}}));
  EXPECT_EQ(show(name->Raw()), R"({"familyName":null,"givenName":"Jane"})");

  // This clears the last child that held a value, so the whole property becomes unassigned and the
  // event appears.
  Modification cleared = name->Add(RawValue::Table{{"givenName", nullptr}});
  EXPECT_EQ(eventText(cleared), "unassigned pre null");

  Modification refused = name->Replace("Jane Doe");
  ASSERT_FALSE(refused);
  EXPECT_EQ(textOf(refused.error()), "invalidValue: value is incompatible with 'name'");

  // A child's refusal stops the merge; entries applied before it stay.
  Modification childRefused =
      name->Replace(RawValue::Table{{"familyName", "Roe"}, {"givenName", 5}});
  // Unlike a list, a complex property does not roll back: familyName is already "Roe" when
  // givenName refuses 5, so a caller must not take an error to mean that nothing changed.
  ASSERT_FALSE(childRefused);
  EXPECT_EQ(textOf(childRefused.error()), "invalidValue: value incompatible with 'name.givenName'");
  EXPECT_EQ(show(name->Raw()), R"({"familyName":"Roe","givenName":null})");
}

TEST(ComplexProperty, NullChangesNothingAndDeleteClearsEveryChild) {
  PropertyPtr name =
      NewComplexOf(attributeFrom(kName), {{"familyName", "Doe"}, {"givenName", "J"}});
  // Null is no request to clear here, unlike with the string and the list, where replacing with
  // null drops the value. Delete is the call that empties a complex property.
  Modification none = name->Replace(nullptr);
  EXPECT_EQ(eventText(none), "none");
  EXPECT_FALSE(name->IsUnassigned());

  Modification deleted = name->Delete();
  EXPECT_EQ(eventText(deleted), "unassigned pre null");
  EXPECT_TRUE(name->IsUnassigned());
  EXPECT_EQ(eventText(name->Delete()), "none");
}

TEST(ComplexProperty, ChildrenByNameInAnyLetterCase) {
  PropertyPtr name = NewComplex(attributeFrom(kName));
  PropertyPtr expected = *name->ChildAtIndex(RawValue("userName"));
  ASSERT_TRUE(expected);
  for (const char* spelling : {"username", "USERNAME", "uSeRnAmE"})
    EXPECT_EQ(*name->ChildAtIndex(RawValue(spelling)), expected) << spelling;

  // An unknown name is an ordinary error that the caller can handle, while an index of the wrong
  // kind ends the process, as tested further down. The message keeps the caller's spelling of the
  // name.
  core::Result<PropertyPtr> missing = name->ChildAtIndex(RawValue("Nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(textOf(missing.error()), "invalidPath: 'name' does not have child 'Nope'");
  EXPECT_TRUE(tools::errorIs(missing.error(), spec::ErrInvalidPath));

  EXPECT_EQ(name->CountChildren(), 3u);
  std::vector<std::string> seen;
  EXPECT_FALSE(name->ForEachChild([&seen](std::size_t index, const PropertyPtr& child) {
    seen.push_back(std::to_string(index) + child->Attribute()->Name());
    return core::Success();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"0familyName", "1givenName", "2userName"}));
  EXPECT_EQ(name->FindChild(
                [](const Property& child) { return child.Attribute()->Name() == "givenName"; }),
            *name->ChildAtIndex(RawValue("givenName")));
}

TEST(ComplexProperty, PresentNeedsATouchedChildAndAnAssignedOne) {
  PropertyPtr name = NewComplex(attributeFrom(kName));
  const auto& presence = dynamic_cast<const PrCapable&>(*name);
  EXPECT_FALSE(presence.Present());
  ASSERT_TRUE(name->Replace(RawValue::Table{{"familyName", nullptr}}));
  EXPECT_TRUE(name->Dirty());
  EXPECT_FALSE(presence.Present()) << "touched but empty";
  ASSERT_TRUE(name->Replace(RawValue::Table{{"givenName", "J"}}));
  EXPECT_TRUE(presence.Present());
  EXPECT_EQ(capabilitiesOf(*name), "Pr");
}

TEST(ComplexProperty, HashOverTheIdentityChildren) {
  const auto emails = attributeFrom(kEmails);
  const auto element = emails->DeriveElementAttribute();
  auto of = [&element](const RawValue::Table& values) { return NewComplexOf(element, values); };
  // Only "value" is an identity child: "type" does not count, letter case of value neither.
  EXPECT_EQ(of({{"value", "Ann"}, {"type", "work"}})->Hash(),
            of({{"value", "ann"}, {"type", "home"}})->Hash());
  EXPECT_NE(of({{"value", "Ann"}})->Hash(), of({{"value", "Bob"}})->Hash());
  // An unassigned identity child still contributes its name.
  const std::uint64_t typeOnly = of({{"type", "work"}})->Hash();
  EXPECT_NE(typeOnly, 0u);
  EXPECT_EQ(typeOnly, of({{"type", "home"}})->Hash());

  // Without identity children every child counts.
  const auto name = attributeFrom(kName);
  EXPECT_NE(NewComplexOf(name, {{"familyName", "A"}, {"givenName", "B"}})->Hash(),
            NewComplexOf(name, {{"familyName", "A"}, {"givenName", "C"}})->Hash());
  EXPECT_TRUE(NewComplexOf(name, {{"familyName", "A"}})
                  ->Matches(*NewComplexOf(name, {{"familyName", "a"}})));
  EXPECT_TRUE(NewComplex(name)->Matches(*NewComplex(name)));
  // Both sides are empty and hash to 0, so just their differing attributes keep them from
  // matching.
  EXPECT_FALSE(NewComplex(name)->Matches(*NewComplex(element)));
}

TEST(ComplexProperty, CloneIsIndependent) {
  PropertyPtr name = NewComplexOf(attributeFrom(kName), {{"familyName", "Doe"}});
  PropertyPtr clone = name->Clone();
  ASSERT_TRUE(clone->Replace(RawValue::Table{{"familyName", "Roe"}}));
  EXPECT_EQ(show(name->Raw()), R"({"familyName":"Doe"})");
  EXPECT_EQ(show(clone->Raw()), R"({"familyName":"Roe"})");
  EXPECT_NE(*clone->ChildAtIndex(RawValue("familyName")),
            *name->ChildAtIndex(RawValue("familyName")));
}

TEST(MultiValuedProperty, AddDropsNullsAndDuplicates) {
  PropertyPtr tags = NewMulti(attributeFrom(kTags));
  EXPECT_TRUE(tags->IsUnassigned());
  EXPECT_EQ(tags->Raw(), RawValue());
  EXPECT_EQ(tags->Hash(), 0u);
  // The second "x" is dropped as a duplicate of the first within the same call, not merely of what
  // the list held before, and null adds no element.
  Modification added = tags->Add(RawValue::List{"x", "x", nullptr});
  EXPECT_EQ(eventText(added), "none") << "adding never reports an event";
  EXPECT_EQ(show(tags->Raw()), R"(["x"])");
  EXPECT_TRUE(tags->Dirty());
  ASSERT_TRUE(tags->Add("x"));
  EXPECT_EQ(tags->CountChildren(), 1u);
  ASSERT_TRUE(tags->Add(nullptr));
  EXPECT_EQ(tags->CountChildren(), 1u);

  // A list the request never touched stays clean when an Add appends nothing.
  PropertyPtr clean = NewMulti(attributeFrom(kTags));
  auto& elements = dynamic_cast<ElementListCapable&>(*clean);
  // AppendElement does not mark the list dirty, and filling the element through its own Replace
  // does not either. That gives a clean list already holding "x", for which the Add below is a
  // pure duplicate.
  ASSERT_EQ(elements.AppendElement(), 0);
  ASSERT_TRUE((*clean->ChildAtIndex(RawValue(std::int64_t{0})))->Replace("x"));
  EXPECT_FALSE(clean->Dirty());
  ASSERT_TRUE(clean->Add("x"));
  EXPECT_FALSE(clean->Dirty());
  EXPECT_EQ(clean->CountChildren(), 1u);
}

TEST(MultiValuedProperty, ARefusedItemLeavesTheListAsItWas) {
  PropertyPtr tags = NewMultiOf(attributeFrom(kTags), {"a"});
  // Both ways must be all or nothing: "b" is acceptable and stands before the refused 5, yet it
  // must not appear in the list, and Replace must not have cleared "a".
  for (bool viaReplace : {false, true}) {
    Modification refused =
        viaReplace ? tags->Replace(RawValue::List{"b", 5}) : tags->Add(RawValue::List{"b", 5});
    ASSERT_FALSE(refused);
    EXPECT_EQ(textOf(refused.error()), "invalidValue: value incompatible with 'tags'");
    EXPECT_EQ(show(tags->Raw()), R"(["a"])");
  }

  // An element that cannot be built at all.
  spec::Attribute::Fields odd;
  odd.id = "odd";
  odd.path = "odd";
  odd.multiValued = true;
  // With a type outside the known kinds the list itself can be built but none of its elements.
  // Where NewProperty ends the process on such a type, the list reports an error from Add and -1
  // from AppendElement.
  odd.typ = static_cast<spec::Type>(9);
  PropertyPtr broken = NewMulti(std::make_shared<spec::Attribute>(odd));
  Modification unbuilt = broken->Add("x");
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(textOf(unbuilt.error()), "invalidValue: value incompatible with 'odd' element");
  EXPECT_EQ(dynamic_cast<ElementListCapable&>(*broken).AppendElement(), -1);
  EXPECT_TRUE(broken->IsUnassigned());
}

TEST(MultiValuedProperty, HashIgnoresOrderAndUnassignedElements) {
  const auto tags = attributeFrom(kTags);
  // The element hashes are combined without regard to position, so a list of "a" and "b" also
  // matches one of "B" and "A", the strings being hashed in lower case.
  EXPECT_EQ(NewMultiOf(tags, {"a", "b"})->Hash(), NewMultiOf(tags, {"b", "a"})->Hash());
  EXPECT_NE(NewMultiOf(tags, {"a", "b"})->Hash(), NewMultiOf(tags, {"a"})->Hash());
  EXPECT_TRUE(NewMultiOf(tags, {"a", "b"})->Matches(*NewMultiOf(tags, {"B", "A"})));

  PropertyPtr blanks = NewMulti(tags);
  dynamic_cast<ElementListCapable&>(*blanks).AppendElement();
  EXPECT_FALSE(blanks->IsUnassigned()) << "a list of unassigned elements is assigned";
  EXPECT_TRUE(dynamic_cast<const PrCapable&>(*blanks).Present());
  // The unassigned element adds nothing to the hash, but the list is not empty, so the result is
  // the start value and not the 0 of an empty list.
  EXPECT_EQ(blanks->Hash(), kFnvBasis);
  EXPECT_EQ(capabilitiesOf(*blanks), "Eq Pr List");
}

TEST(MultiValuedProperty, CompactKeepsTheAssignedElementsInOrder) {
  PropertyPtr tags = NewMulti(attributeFrom(kTags));
  auto& elements = dynamic_cast<ElementListCapable&>(*tags);
  ASSERT_TRUE(tags->Add("x"));
  // AppendElement adds an unassigned element and returns its position: "x" is at 0, so this one
  // gets 1, "y" goes to 2 and the next one gets 3. Add does not fill the gap at 1.
  EXPECT_EQ(elements.AppendElement(), 1);
  ASSERT_TRUE(tags->Add("y"));
  EXPECT_EQ(elements.AppendElement(), 3);
  EXPECT_EQ(show(tags->Raw()), R"(["x",null,"y",null])");
  // Positions shift: "y" moves from 2 to 1, so an index taken before Compact may no longer fit.
  elements.Compact();
  EXPECT_EQ(show(tags->Raw()), R"(["x","y"])");
}

TEST(MultiValuedProperty, DeleteReportsTheListAndReplaceNothing) {
  PropertyPtr tags = NewMultiOf(attributeFrom(kTags), {"a", "b"});
  // The contents change, yet no event is reported, so a caller cannot learn of the change from the
  // result. Delete, in contrast, hands over the whole old list in its event.
  Modification replaced = tags->Replace(RawValue::List{"c"});
  EXPECT_EQ(eventText(replaced), "none");
  EXPECT_EQ(show(tags->Raw()), R"(["c"])");
  Modification deleted = tags->Delete();
  EXPECT_EQ(eventText(deleted), R"(unassigned pre ["c"])");
  EXPECT_TRUE(tags->IsUnassigned());
  EXPECT_EQ(eventText(tags->Delete()), "none");

  ASSERT_TRUE(tags->Add("d"));
  ASSERT_TRUE(tags->Replace(nullptr));
  EXPECT_TRUE(tags->IsUnassigned()) << "null clears the list";
}

TEST(MultiValuedProperty, ElementsByPosition) {
  PropertyPtr emails = NewMultiOf(attributeFrom(kEmails), {scim::testing::email("a")});
  core::Result<PropertyPtr> first = emails->ChildAtIndex(RawValue(std::int64_t{0}));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Attribute()->ID(), "emails$elem");
  // With one element held, 1 is the first position past the end and -1 lies before the start. Both
  // are ordinary errors, as is 5. The loop variable is std::int64_t because an index of another
  // kind ends the process.
  for (std::int64_t index : {5, -1, 1}) {
    core::Result<PropertyPtr> missing = emails->ChildAtIndex(RawValue(index));
    ASSERT_FALSE(missing) << index;
    EXPECT_TRUE(tools::errorIs(missing.error(), spec::ErrNoTarget));
    if (index == 5) {
      EXPECT_EQ(textOf(missing.error()), "noTarget: no element at index '5' of 'emails'");
    }
  }
}

TEST(MultiValuedProperty, EqualsToAsksTheElements) {
  // The return type is written out because a deduced one would be a value and not a reference, and
  // would try to copy the interface object.
  auto equality = [](const PropertyPtr& property) -> const EqCapable& {
    return dynamic_cast<const EqCapable&>(*property);
  };
  const PropertyPtr strings = NewMultiOf(attributeFrom(kTags), {"a", "b"});
  EXPECT_TRUE(equality(strings).EqualsTo("b"));
  EXPECT_TRUE(equality(strings).EqualsTo("B"));
  EXPECT_FALSE(equality(strings).EqualsTo("c"));
  const PropertyPtr empty = NewMulti(attributeFrom(kTags));
  EXPECT_FALSE(equality(empty).EqualsTo("a"));
  const PropertyPtr complexes = NewMultiOf(attributeFrom(kEmails), {scim::testing::email("a")});
  // A complex element offers presence but no equality, so the answer is false rather than a failed
  // cast.
  EXPECT_FALSE(equality(complexes).EqualsTo("a"));
}

TEST(MultiValuedProperty, IdentityChildDecidesDuplicates) {
  PropertyPtr emails = NewMultiOf(attributeFrom(kEmails), {scim::testing::email("ann", "home")});
  // The identity value is the same up to letter case, so the candidate is dropped whole: the held
  // email keeps its spelling and its type "home", and nothing is merged from the new one.
  Modification added = emails->Add(scim::testing::email("Ann", "work"));
  EXPECT_EQ(eventText(added), "none");
  EXPECT_EQ(show(emails->Raw()), R"([{"type":"home","value":"ann"}])");
  ASSERT_TRUE(emails->Add(scim::testing::email("bob", "home")));
  EXPECT_EQ(emails->CountChildren(), 2u);
}

// What an element that holds nothing matches: a simple one only a candidate that holds
// nothing either, a complex one (whose hash is then 0) any candidate whose children hold
// nothing; and many candidates at once, the duplicates among them and of the list dropped.
TEST(MultiValuedProperty, UnassignedElementsAndManyCandidates) {
  PropertyPtr tags = NewMulti(attributeFrom(kTags));
  dynamic_cast<ElementListCapable&>(*tags).AppendElement();
  ASSERT_TRUE(tags->Add("x"));
  EXPECT_EQ(tags->CountChildren(), 2u);

  PropertyPtr emails = NewMulti(attributeFrom(kEmails));
  dynamic_cast<ElementListCapable&>(*emails).AppendElement();
  // The unknown key is skipped, which leaves a candidate without values. It matches the empty
  // element already in the list, so the count stays at 1.
  ASSERT_TRUE(emails->Add(RawValue::Table{{"nothing", "here"}}));
  EXPECT_EQ(emails->CountChildren(), 1u);
  ASSERT_TRUE(emails->Add(scim::testing::email("ann")));
  EXPECT_EQ(emails->CountChildren(), 2u);

  RawValue::List many;
  // i % 1500 makes user0 to user1499 and then repeats user0 to user499, so 500 of the 2000 are
  // duplicates among themselves. user7 also matches the held "USER7", which leaves 1 + 1499 = 1500
  // elements.
  for (int i = 0; i < 2000; ++i)
    many.push_back(scim::testing::email("user" + std::to_string(i % 1500)));
  PropertyPtr list = NewMultiOf(attributeFrom(kEmails), {scim::testing::email("USER7")});
  ASSERT_TRUE(list->Add(RawValue(many)));
  EXPECT_EQ(list->CountChildren(), 1500u);
}

TEST(MultiValuedProperty, ForEachChildVisitsTheElementsHeldAtTheStart) {
  PropertyPtr tags = NewMultiOf(attributeFrom(kTags), {"a", "b", "c"});
  std::vector<std::string> seen;
  // The index passed is the position at the start of the walk: "c" is reported as 2 although
  // Compact has by then moved it to 1. The added "d" is not visited.
  EXPECT_FALSE(tags->ForEachChild([&](std::size_t index, const PropertyPtr& element) {
    seen.push_back(std::to_string(index) + show(element->Raw()));
    if (index == 0) {
      // Removing and adding while the walk runs changes nothing for it.
      EXPECT_TRUE((*tags->ChildAtIndex(RawValue(std::int64_t{1})))->Delete());
      dynamic_cast<ElementListCapable&>(*tags).Compact();
      EXPECT_TRUE(tags->Add("d"));
    }
    return core::Success();
  }));
  // The second element lost its value and left the list before the walk reached it.
  EXPECT_EQ(seen, (std::vector<std::string>{"0\"a\"", "1null", "2\"c\""}));
  EXPECT_EQ(show(tags->Raw()), R"(["a","c","d"])");
}

TEST(MultiValuedPropertyDeathTest, IndexOfTheWrongKindStopsTheProcess) {
  // No other thread runs in this program, so forking without re-running it is safe, and
  // much cheaper under the sanitizers.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The wrong kinds are text for a list, an unsigned number for a list and a number for a complex
  // property. Even an unsigned 0 is refused, so callers must pass std::int64_t for a list and text
  // for a complex property. The void casts mark the unused results as intended.
  EXPECT_DEATH((void)NewMulti(attributeFrom(kTags))->ChildAtIndex(RawValue("0")),
               "invalid index type");
  EXPECT_DEATH((void)NewMulti(attributeFrom(kTags))->ChildAtIndex(RawValue(std::uint64_t{0})),
               "invalid index type");
  EXPECT_DEATH((void)NewComplex(attributeFrom(kName))->ChildAtIndex(RawValue(std::int64_t{0})),
               "invalid index type");
}

TEST(Events, ListOperations) {
  PropertyPtr source = NewStringOf(simple("string", "s"), "x");
  Events events = NewFrom(EventAssigned, source, nullptr).ToEvents();
  events.Append(NewFrom(EventUnassigned, source, "x"));
  EXPECT_EQ(events.Count(), 2u);
  // A plain pointer comes back, so it is asserted to be non-null before it is read. The test is
  // done with it before the list grows again below.
  const Event* found =
      events.FindEvent([](const Event& event) { return event.Type() == EventUnassigned; });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->PreModData(), RawValue("x"));
  EXPECT_EQ(found->Source(), source);

  // A callback that appends does not see what it appended; the first error stops the walk.
  int visited = 0;
  core::Error stop("test", 1, "stop", ERROR_LOCATION);
  // Each of the two visits appends an event, so the list ends with 2 + 2 = 4 events although the
  // walk makes just two calls.
  EXPECT_FALSE(events.ForEachEvent([&](const Event& event) {
    ++visited;
    events.Append(event);
    return core::Success();
  }));
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(events.Count(), 4u);
  visited = 0;
  // The callback's own error comes back from the walk, and the other three events are not visited.
  EXPECT_EQ(events.ForEachEvent([&](const Event&) {
    ++visited;
    return stop;
  }),
            stop);
  EXPECT_EQ(visited, 1);
}

}  // namespace
}  // namespace scim::prop
