/*
 * Exercises copying between plain C++ records and SCIM resources in both directions. A record
 * describes itself through a static scimFields() table that ties members to paths; Export reads
 * the members and writes a resource at those paths, and Import reads the paths and writes the
 * members. A core::Error tests as true when it holds an error, so EXPECT_FALSE around Import or
 * exportOne means success, whereas the result of Export tests as true when it holds a resource.
 * The internal setters are also checked on their own.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tools_common/Errors.hpp>

#include <scim/facade/Facade.hpp>
#include <scim/facade/internal/Setters.hpp>
#include <scim/schema/Errors.hpp>

#include "JsonTestSupport.hpp"

namespace scim::testing {
namespace {

using facade::Field;
using facade::field;

// Shaped like the user service's row of a user.
struct UserRow {
  std::string id;
  std::string userName;
  // Unset means nothing is exported for this member; a plain member such as lastModified is
  // exported even at zero.
  std::optional<std::string> displayName;
  bool active = false;
  // Seconds since 1970-01-01 UTC, while the resource holds a date-time text: 1280000000 becomes
  // 2010-07-24T19:33:20.
  std::int64_t created = 0;
  std::int64_t lastModified = 0;
  std::string title;
  std::string workEmail;
  std::optional<std::string> workEmailDisplay;
  std::int64_t loginCount = 0;
  std::vector<std::string> nicknames;
  std::string employeeNumber;
  std::string unmapped = "kept";

  // Built on the first call and shared afterwards. The order counts: a failing Import has already
  // written members listed before the failure, and when a member has several assigned paths the
  // last one wins.
  static const std::vector<Field<UserRow>>& scimFields() {
    static const std::vector<Field<UserRow>> fields = {
        field<&UserRow::id>("id", "id"),
        field<&UserRow::userName>("userName", "userName"),
        field<&UserRow::displayName>("displayName", "displayName"),
        field<&UserRow::active>("active", "active"),
        field<&UserRow::created>("created", "meta.created"),
        field<&UserRow::lastModified>("lastModified", "meta.lastModified"),
        // Two paths, and empty parts that are dropped.
        field<&UserRow::title>("title", "title,,name.formatted,"),
        field<&UserRow::workEmail>("workEmail",
                                   R"(emails[type eq "work" and primary eq true].value)"),
        field<&UserRow::workEmailDisplay>("workEmailDisplay",
                                          R"(emails[type eq "work" and primary eq true].display)"),
        field<&UserRow::loginCount>("loginCount", "loginCount"),
        field<&UserRow::nicknames>("nicknames", "nicknames"),
        field<&UserRow::employeeNumber>("employeeNumber", kEnterpriseUrn + ":employeeNumber"),
    };
    return fields;
  }
};

UserRow sampleRow() {
  UserRow row;
  row.id = "u-1";
  row.userName = "bjensen";
  row.active = true;
  row.created = 1280000000;
  row.lastModified = 0;
  row.title = "Tour Guide";
  row.workEmail = "bjensen@example.com";
  row.loginCount = 42;
  row.nicknames = {"babs", "bj"};
  row.employeeNumber = "701984";
  return row;
}

std::string exported(const UserRow& row) {
  auto resource = facade::Export(row, jsonUserType());
  return resource ? write(*resource) : "error: " + textOf(resource.error());
}

TEST(Export, RowToResource) {
  // Some of this is not in the row: type "work" and primary true come from the equality tests in
  // the email filter, which Export writes into the element it creates, and resourceType has no
  // mapped member either. The output does not follow the table's order.
  const std::string expected =
      R"({"schemas":[")" + kUserUrn + R"(",")" + kEnterpriseUrn +
      R"("],"id":"u-1","meta":{"resourceType":"User","created":"2010-07-24T19:33:20",)"
      R"("lastModified":"1970-01-01T00:00:00"},"userName":"bjensen",)"
      R"("name":{"formatted":"Tour Guide"},"title":"Tour Guide","active":true,)"
      R"("emails":[{"value":"bjensen@example.com","type":"work","primary":true}],)"
      R"("loginCount":42,"nicknames":["babs","bj"],")" +
      kEnterpriseUrn + R"(":{"employeeNumber":"701984"}})";
  EXPECT_EQ(exported(sampleRow()), expected);

  // An optional with a value exports it; both fields behind one filter share the element.
  UserRow row = sampleRow();
  row.displayName = "Babs";
  row.workEmailDisplay = "Work";
  const std::string text = exported(row);
  EXPECT_NE(text.find(R"("displayName":"Babs")"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          R"("emails":[{"value":"bjensen@example.com","display":"Work","type":"work","primary":true}])"),
      std::string::npos)
      << text;
}

TEST(Export, DateTimeSecondsAndBack) {
  // The edges are the second before the epoch, a leap day and the last second of year 9999. Naming
  // the pair type on the first element lets the others be plain braces.
  for (const auto& [seconds, text] :
       {std::pair<std::int64_t, const char*>{0, "1970-01-01T00:00:00"},
        {-1, "1969-12-31T23:59:59"},
        {1709251199, "2024-02-29T23:59:59"},
        {253402300799, "9999-12-31T23:59:59"}}) {
    UserRow row = sampleRow();
    row.created = seconds;
    auto resource = facade::Export(row, jsonUserType());
    ASSERT_TRUE(resource) << textOf(resource.error());
    EXPECT_EQ(resource->Navigator().Dot("meta").Dot("created").Current()->Raw(),
              prop::RawValue(text));
    UserRow back;
    ASSERT_FALSE(facade::Import(*resource, &back));
    EXPECT_EQ(back.created, seconds);
  }
  UserRow far = sampleRow();
  // This many seconds lies far beyond year 9999, so the export must fail with invalidValue instead
  // of yielding an overflowed date.
  far.created = std::numeric_limits<std::int64_t>::max();
  auto refused = facade::Export(far, jsonUserType());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(tools::errorIs(refused.error(), spec::ErrInvalidValue));
}

// Records with one mapped field, for the type check and path cases.
template <typename T>
struct One {
  T value{};
  // One path per T, shared by all One<T> objects; it must be set before Export or Import runs and
  // stays set for later uses of the same T.
  static inline std::string path;
  static const std::vector<Field<One>>& scimFields() {
    // Not const, unlike the other tables: it is refilled on each call so that a changed path takes
    // effect. A reference returned earlier therefore sees the new entry after the next call.
    static std::vector<Field<One>> fields;
    fields = {field<&One::value>("value", path)};
    return fields;
  }
};

template <typename T>
core::Error exportOne(const std::string& path, T value) {
  One<T>::path = path;
  One<T> record;
  record.value = std::move(value);
  auto resource = facade::Export(record, jsonUserType());
  return resource ? core::Success() : resource.error();
}

TEST(Export, TypeCheckAndPathErrors) {
  const auto is = [](const core::Error& error, const core::Error& kind) {
    return tools::errorIs(error, kind);
  };
  EXPECT_FALSE(exportOne<std::int64_t>("loginCount", 1));
  EXPECT_FALSE(exportOne<double>("score", 0.5));
  EXPECT_FALSE(exportOne<bool>("staff", true));
  EXPECT_FALSE(exportOne<std::string>("x509Certificates[value eq \"AAAA\"]", ""));
  // The check goes by the member's type, not its value: 1 would fit loginCount as int32, uint64 or
  // double, yet each is refused. Likewise a list does not go into single-valued userName, nor one
  // string into multi-valued nicknames or complex name.
  EXPECT_TRUE(is(exportOne<std::int32_t>("loginCount", 1), facade::ErrInputType));
  EXPECT_TRUE(is(exportOne<std::uint64_t>("loginCount", 1), facade::ErrInputType));
  EXPECT_TRUE(is(exportOne<std::string>("loginCount", "1"), facade::ErrInputType));
  EXPECT_TRUE(is(exportOne<bool>("userName", true), facade::ErrInputType));
  EXPECT_TRUE(is(exportOne<double>("loginCount", 1), facade::ErrInputType));
  EXPECT_TRUE(is(exportOne<std::vector<std::string>>("userName", {"a"}), facade::ErrInputType));
  EXPECT_TRUE(is(exportOne<std::string>("nicknames", "a"), facade::ErrInputType));
  EXPECT_TRUE(is(exportOne<std::vector<std::int64_t>>("nicknames", {1}), facade::ErrInputType));
  EXPECT_TRUE(is(exportOne<std::string>("name", "a"), facade::ErrInputType));
  EXPECT_EQ(textOf(exportOne<std::int32_t>("loginCount", 1)), "the input object has a wrong type");
  // Paths that do not compile, or name nothing.
  EXPECT_TRUE(is(exportOne<std::string>("emails[", "a"), spec::ErrInvalidFilter) ||
              is(exportOne<std::string>("emails[", "a"), spec::ErrInvalidPath));
  EXPECT_EQ(textOf(exportOne<std::string>("nickName", "a")),
            "invalidPath: no attribute named 'nickName' from ''");
  // A filter condition's text that does not convert to its sub-attribute's type.
  EXPECT_TRUE(exportOne<std::string>(R"(emails[primary eq "maybe"].value)", "a").isError());
}

// Export first looks for an element that meets the filter and builds one if none does. Building
// needs conditions that state a value outright, so eq joined by and works, whereas ne, or and not
// leave open what to write.
TEST(Export, FilterOperatorsOnlyMatterWhenAnElementIsMade) {
  struct Row {
    std::string work;
    std::string display;
    // A local struct may not have static data members but may have static functions, so the table
    // fits here. The work entry has to come first: it makes the element with type "work", which
    // then satisfies ne "home" for display.
    static const std::vector<Field<Row>>& scimFields() {
      static const std::vector<Field<Row>> fields = {
          field<&Row::work>("work", R"(emails[type eq "work"].value)"),
          field<&Row::display>("display", R"(emails[type ne "home"].display)"),
      };
      return fields;
    }
  };
  struct Lone {
    std::string display;
    static const std::vector<Field<Lone>>& scimFields() {
      static const std::vector<Field<Lone>> fields = {
          field<&Lone::display>("display", R"(emails[type ne "home"].display)"),
          field<&Lone::display>("display", R"(emails[type eq "work" or type eq "home"].display)"),
      };
      return fields;
    }
  };
  auto made = facade::Export(Row{"w@x", "W"}, jsonUserType());
  ASSERT_TRUE(made) << textOf(made.error());
  EXPECT_NE(write(*made).find(R"("emails":[{"value":"w@x","display":"W","type":"work"}])"),
            std::string::npos)
      << write(*made);

  auto refused = facade::Export(Lone{"W"}, jsonUserType());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(tools::errorIs(refused.error(), facade::ErrDisallowedOperator));
  EXPECT_EQ(textOf(refused.error()), "a filter contains disallowed operators");
  EXPECT_EQ(
      textOf(exportOne<std::string>(R"(emails[type eq "work" or type eq "home"].value)", "a")),
      "a filter contains disallowed operators");
  EXPECT_EQ(textOf(exportOne<std::string>(R"(emails[not (type eq "work")].value)", "a")),
            "a filter contains disallowed operators");
}

TEST(Export, NullAndNonRecordInputs) {
  const UserRow* none = nullptr;
  auto nothing = facade::Export(none, jsonUserType());
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(tools::errorIs(nothing.error(), facade::ErrNilInput));
  EXPECT_EQ(textOf(nothing.error()), "the input object is nil");
  UserRow* noneEither = nullptr;
  auto stillNothing = facade::Export(noneEither, jsonUserType());
  ASSERT_FALSE(stillNothing);
  EXPECT_TRUE(tools::errorIs(stillNothing.error(), facade::ErrNilInput));
  UserRow row = sampleRow();
  UserRow* pointer = &row;
  EXPECT_TRUE(facade::Export(pointer, jsonUserType()));
  // A type without scimFields() still compiles here and is turned down at run time.
  const int notARecord = 3;
  auto refused = facade::Export(notARecord, jsonUserType());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(tools::errorIs(refused.error(), facade::ErrInputType));
}

TEST(Import, ResourceToRow) {
  prop::Resource user = read(jsonUserType(), golden("user.json"));
  UserRow row;
  // Preset values tell the outcomes apart: displayName and active must be overwritten, while
  // loginCount, unassigned in the resource, must stay 9.
  row.displayName = "old";
  row.loginCount = 9;
  row.active = false;
  ASSERT_FALSE(facade::Import(user, &row));
  EXPECT_EQ(row.id, "2819c223-7f76-453a-919d-413861904646");
  EXPECT_EQ(row.userName, "bjensen@example.com");
  EXPECT_EQ(row.displayName, "Babs Jensen");
  EXPECT_TRUE(row.active);
  EXPECT_EQ(row.created, 1264222582);
  EXPECT_EQ(row.lastModified, 1305261754);
  // The last path of the field wins: name.formatted comes after title.
  EXPECT_EQ(row.title, "Ms. Barbara J Jensen, III");
  EXPECT_EQ(row.workEmail, "bjensen@example.com");
  // The matching email exists but has no display value, which counts as unassigned; a filter that
  // matches no element at all is an error instead.
  EXPECT_EQ(row.workEmailDisplay, std::nullopt);
  EXPECT_EQ(row.employeeNumber, "701984");
  // Unassigned attributes leave the fields as they were.
  EXPECT_EQ(row.loginCount, 9);
  EXPECT_TRUE(row.nicknames.empty());
  EXPECT_EQ(row.unmapped, "kept");

  // A round trip through Export keeps every mapped value.
  UserRow original = sampleRow();
  original.displayName = "Babs";
  original.workEmailDisplay = "Work";
  // Goes out to both title and name.formatted, so the later path read back on Import gives the
  // same text.
  original.title = "Same";
  auto resource = facade::Export(original, jsonUserType());
  ASSERT_TRUE(resource);
  UserRow copy;
  ASSERT_FALSE(facade::Import(*resource, &copy));
  EXPECT_EQ(copy.id, original.id);
  EXPECT_EQ(copy.displayName, original.displayName);
  EXPECT_EQ(copy.created, original.created);
  EXPECT_EQ(copy.title, original.title);
  EXPECT_EQ(copy.workEmailDisplay, original.workEmailDisplay);
  EXPECT_EQ(copy.loginCount, original.loginCount);
  EXPECT_EQ(copy.nicknames, original.nicknames);
  EXPECT_EQ(copy.employeeNumber, original.employeeNumber);
}

TEST(Import, ErrorsAndUnassignedAttributes) {
  // The single email is of type home, so the row's filter for a primary work email has no match;
  // score is left unassigned.
  prop::Resource user = read(jsonUserType(), R"({"userName":"a","loginCount":3,)"
                                             R"("emails":[{"value":"h@x","type":"home"}]})");
  // A 32-bit field: refused when the attribute is assigned, left alone when it is not.
  One<std::int32_t>::path = "loginCount";
  One<std::int32_t> narrow{5};
  EXPECT_TRUE(tools::errorIs(facade::Import(user, &narrow), facade::ErrInputType));
  // With no value to store, the member's type is not complained about and 5 stays.
  One<std::int32_t>::path = "score";
  EXPECT_FALSE(facade::Import(user, &narrow));
  EXPECT_EQ(narrow.value, 5);
  // No element meets the filter: the navigator's error.
  UserRow row;
  // Import is not all or nothing: userName comes before workEmail in the table and is already
  // written when the email filter fails, so a row must be regarded as partly filled after an
  // error.
  core::Error missing = facade::Import(user, &row);
  EXPECT_TRUE(tools::errorIs(missing, spec::ErrNoTarget)) << textOf(missing);
  EXPECT_EQ(row.userName, "a");  // mapped before the failing field
  // Null record; a type that is not a record.
  EXPECT_TRUE(
      tools::errorIs(facade::Import(user, static_cast<UserRow*>(nullptr)), facade::ErrNilInput));
  int notARecord = 0;
  EXPECT_TRUE(tools::errorIs(facade::Import(user, &notARecord), facade::ErrInputType));
  // A field of the right kind for another attribute type.
  One<std::string>::path = "loginCount";
  One<std::string> text;
  EXPECT_TRUE(tools::errorIs(facade::Import(user, &text), facade::ErrInputType));
}

// Each setter takes a pointer to its own type or to an optional of it, and fills an empty
// optional. They return an error, so EXPECT_FALSE means the call succeeded.
TEST(Setters, KindsAndOptionals) {
  std::string text;
  std::optional<std::string> maybeText;
  std::int64_t integer = 0;
  std::optional<std::int64_t> maybeInteger;
  double decimal = 0;
  std::optional<double> maybeDecimal;
  bool flag = false;
  std::optional<bool> maybeFlag;
  EXPECT_FALSE(facade::internal::SetString(&text, "a"));
  EXPECT_FALSE(facade::internal::SetString(&maybeText, "b"));
  EXPECT_FALSE(facade::internal::SetInt64(&integer, 1));
  EXPECT_FALSE(facade::internal::SetInt64(&maybeInteger, 2));
  EXPECT_FALSE(facade::internal::SetFloat64(&decimal, 1.5));
  EXPECT_FALSE(facade::internal::SetFloat64(&maybeDecimal, 2.5));
  EXPECT_FALSE(facade::internal::SetBool(&flag, true));
  EXPECT_FALSE(facade::internal::SetBool(&maybeFlag, true));
  EXPECT_EQ(text, "a");
  EXPECT_EQ(maybeText, "b");
  EXPECT_EQ(integer, 1);
  EXPECT_EQ(maybeInteger, 2);
  EXPECT_EQ(decimal, 1.5);
  EXPECT_EQ(maybeDecimal, 2.5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(maybeFlag, true);

  // A target of another kind compiles and comes back as an error that names what was expected,
  // with no conversion tried, such as integer 1 into a string.
  EXPECT_EQ(textOf(facade::internal::SetString(&integer, "a")), "expects string or *string type");
  EXPECT_EQ(textOf(facade::internal::SetInt64(&text, 1)), "expects int64 or *int64 type");
  EXPECT_EQ(textOf(facade::internal::SetFloat64(&flag, 1)), "expects float64 or *float64 type");
  EXPECT_EQ(textOf(facade::internal::SetBool(&decimal, true)), "expects bool or *bool type");
  // UnsupportedField is passed by value, not as a pointer, and gets the same error as a mismatched
  // target.
  EXPECT_EQ(textOf(facade::internal::SetBool(facade::UnsupportedField{}, true)),
            "expects bool or *bool type");
}

}  // namespace
}  // namespace scim::testing
