/*
 * Checks the DCF parser by what it hands to a callback, a map or a record handler, and the CSV
 * line functions by direct comparison. Most callback tests go through one local helper that
 * gathers the error, the fields in delivery order and the user message into a single value, so
 * that a case can compare the whole outcome at once. The map and file tests call the parser
 * directly, because there the container or the path is what matters. The record tests add the
 * starting line number of each record.
 */
#include <core/text/CsvParser.hpp>
#include <core/text/DcfParser.hpp>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

using core::Error;
using core::FilePath;
using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

namespace {

// An empty name with an empty value marks the end of a record. A blank line yields one and so does
// the end of the text, which is why "A: 1\n" expects two: one for the empty line after the line
// feed, one for the end.
const Field kBoundary{"", ""};

struct Parsed {
  Error error;
  Fields fields;
  std::string userMessage;
};

// The recorder returns true for each field, so the parser runs on until the text ends or a line is
// invalid. It fills `result` by reference, so fields delivered before an error are still there to
// compare.
Parsed parse(const std::string& text, bool preserve = false) {
  Parsed result;
  result.error = core::text::parseDcfFile(
      text, preserve,
      [&result](const Field& field) {
        result.fields.push_back(field);
        return true;
      },
      &result.userMessage);
  return result;
}

// Binary mode keeps the bytes as given; a text-mode stream may translate "\n" on some platforms,
// and the line-ending test depends on exact bytes.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

TEST(DcfParser, FieldCases) {
  struct Case {
    const char* name;
    std::string text;
    bool preserve;
    Fields expected;
  };
  // In the continuation case "  second" loses one of its two spaces and keeps the other, while
  // "\tthird" loses its only tab. Blanks after the colon are dropped, but trailing ones belong to
  // the value.
  const Case cases[] = {
      {"name lower-cased", "Package: foo", false, {{"package", "foo"}, kBoundary}},
      {"name case preserved", "Package: foo", true, {{"Package", "foo"}, kBoundary}},
      {"blank before colon, trailing blanks kept",
       "Key :  value  ",
       false,
       {{"key", "value  "}, kBoundary}},
      {"name stops at the first colon", "Note: a:b:c", false, {{"note", "a:b:c"}, kBoundary}},
      {"continuation loses one indentation character",
       "Title: first\n  second\n\tthird",
       false,
       {{"title", "first\n second\nthird"}, kBoundary}},
      {"column-1 comment inside a value is skipped",
       "Title: first\n# note\n second",
       false,
       {{"title", "first\nsecond"}, kBoundary}},
      {"blank line separates records",
       "A: 1\n\nB: 2",
       false,
       {{"a", "1"}, kBoundary, {"b", "2"}, kBoundary}},
      {"final line feed gives a second boundary",
       "A: 1\n",
       false,
       {{"a", "1"}, kBoundary, kBoundary}},
      {"empty text", "", false, {kBoundary, kBoundary}},
      {"carriage return stays in the text form",
       "A: 1\r\nB: 2",
       false,
       {{"a", "1\r"}, {"b", "2"}, kBoundary}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed = parse(c.text, c.preserve);
    EXPECT_FALSE(parsed.error) << parsed.error.asString();
    EXPECT_EQ(c.expected, parsed.fields);
  }
}

TEST(DcfParser, InvalidLines) {
  struct Case {
    std::string text;
    int line;
    std::string contents;
  };
  const Case cases[] = {
      {"  # note", 1, "  # note"},
      {"A: 1\nMy Key: v", 2, "My Key: v"},
      {": v", 1, ": v"},
      {"A: 1\n\nnovalue", 3, "novalue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed parsed = parse(c.text);
    // The checks below read the error's properties, which mean something only if there is an
    // error, hence ASSERT here.
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(EPROTO, parsed.error.getCode());
    std::string message = "file line number " + std::to_string(c.line) + " is invalid";
    EXPECT_EQ(message, parsed.userMessage);
    EXPECT_EQ(message, parsed.error.getProperty("parse-error"));
    EXPECT_EQ(c.contents, parsed.error.getProperty("line-contents"));
  }
  // Fields handed over before the invalid line stay delivered; one still pending is not.
  EXPECT_EQ(Fields({{"a", "1"}, {"", ""}}), parse("A: 1\n\nbad").fields);
  // "A: 1" is held back until the next line shows whether its value continues. Here that line is
  // invalid, so the field is lost; in the check above, the blank line had already released it.
  EXPECT_EQ(Fields(), parse("A: 1\nbad").fields);
}

// Returning false ends the parse before the malformed third line is reached. Had the parser read
// on, the result would be EPROTO instead of success.
TEST(DcfParser, RecorderStopsTheParseWithSuccess) {
  std::string message;
  int calls = 0;
  Error error = core::text::parseDcfFile(
      std::string("A: 1\nB: 2\nnot a field"), false,
      [&calls](const Field&) {
        ++calls;
        return false;
      },
      &message);
  EXPECT_FALSE(error);
  EXPECT_EQ(1, calls);
}

TEST(DcfParser, MapFormKeepsTheFirstValue) {
  std::map<std::string, std::string> fields;
  std::string message;
  ASSERT_FALSE(core::text::parseDcfFile(std::string("A: 1\nA: 2"), false, &fields, &message));
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), fields);

  // Entries already in the map count as first values: "a" stays "0" although the text says 1, and
  // only "b" is added. A caller reusing a map must clear it first.
  std::map<std::string, std::string> preset{{"a", "0"}};
  ASSERT_FALSE(core::text::parseDcfFile(std::string("A: 1\nB: 2"), false, &preset, &message));
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "0"}, {"b", "2"}}), preset);
}

TEST(DcfParser, FileFormsNormaliseLineEndingsAndNameMissingFiles) {
  testing_support::TempDir dir;
  // A lone "\r" ends a line in the file form, whereas the text form keeps "\r" as part of the
  // value.
  writeFile(dir.file("cr.dcf"), "A: 1\rB: 2\r  more\r");
  writeFile(dir.file("lf.dcf"), "A: 1\nB: 2\n  more\n");
  std::map<std::string, std::string> cr, lf;
  std::string message;
  // The argument type picks the form: a FilePath is read from disk, a std::string is the text
  // itself.
  ASSERT_FALSE(core::text::parseDcfFile(FilePath(dir.file("cr.dcf")), false, &cr, &message));
  ASSERT_FALSE(core::text::parseDcfFile(FilePath(dir.file("lf.dcf")), false, &lf, &message));
  EXPECT_EQ(lf, cr);
  EXPECT_EQ("2\n more", cr["b"]);

  std::map<std::string, std::string> fields;
  FilePath missing(dir.file("missing.dcf"));
  Error error = core::text::parseDcfFile(missing, false, &fields, &message);
  ASSERT_TRUE(error);
  EXPECT_EQ(ENOENT, error.getCode());
  EXPECT_EQ(missing.getPath(), error.getProperty("dcf-file"));
  EXPECT_EQ(error.getSummary(), message);
  EXPECT_NE(std::string::npos, message.find("dcf-file"));
}

TEST(DcfParser, Records) {
  std::vector<std::pair<int, std::map<std::string, std::string>>> seen;
  auto handler = [&seen](int line, const std::map<std::string, std::string>& fields) {
    seen.emplace_back(line, fields);
    return core::Success();
  };
  // The final line feed produces an extra boundary, but a record without fields is not handed
  // over, so two calls are expected, not three.
  ASSERT_FALSE(core::text::parseDcfRecords(std::string("A: 1\n\nB: 2\n"), false, handler));
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(1, seen[0].first);
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), seen[0].second);
  EXPECT_EQ(3, seen[1].first);
  EXPECT_EQ((std::map<std::string, std::string>{{"b", "2"}}), seen[1].second);

  seen.clear();
  ASSERT_FALSE(core::text::parseDcfRecords(std::string("# c\n\nA: 1"), false, handler));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(3, seen[0].first);

  // A handler error stops the walk and comes back unchanged.
  int calls = 0;
  Error error =
      core::text::parseDcfRecords(std::string("A: 1\n \t\nB: 2"), false,
                                  [&calls](int, const std::map<std::string, std::string>&) {
                                    ++calls;
                                    return core::systemError(EINVAL, ERROR_LOCATION);
                                  });
  EXPECT_EQ(EINVAL, error.getCode());
  EXPECT_EQ(1, calls);

  // A parse error inside a record is returned.
  error = core::text::parseDcfRecords(std::string("A: 1\n\nbad"), false, handler);
  EXPECT_EQ(EPROTO, error.getCode());
}

TEST(DcfParser, FoldValue) {
  // A line break and the blanks around it become one space, and blanks at both ends go. Blanks
  // inside a line stay, as the double space in the next check shows.
  EXPECT_EQ("a b c", core::text::foldDcfValue("a\n   b\r\n  c  "));
  EXPECT_EQ("a  b", core::text::foldDcfValue("  a  b"));
}

TEST(CsvLine, ParseAndEncode) {
  // Passing true lets the end of the text close the last line, so input without a line feed still
  // gives its fields.
  auto parse = [](const std::string& text) {
    return core::text::parseCsvLine(text.cbegin(), text.cend(), true).first;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(List({"a", " b ", "c"}), parse("a, b ,c"));
  EXPECT_EQ(List({"x,y", "say \"hi\""}), parse("\"x,y\",\"say \"\"hi\"\"\""));
  EXPECT_EQ(List({""}), parse(""));
  // Leading empty lines are skipped, and the parse stops at the end of the first line with
  // content, so "c" is not included.
  EXPECT_EQ(List({"a", "b"}), parse("\n\na,b\nc"));

  // With false, a line that has no line end yet gives no fields and the returned position stays at
  // the start, so a caller can try again from there once more text has arrived.
  std::string unfinished = "a,b";
  auto [fields, stop] = core::text::parseCsvLine(unfinished.cbegin(), unfinished.cend(), false);
  EXPECT_TRUE(fields.empty());
  EXPECT_EQ(unfinished.cbegin(), stop);

  EXPECT_EQ("", core::text::encodeCsvLine({}));
  EXPECT_EQ("\"My Library\",\"a, \"\"b\"\"\"",
            core::text::encodeCsvLine({"My Library", "a, \"b\""}));
  // The trailing empty field must survive the round trip. An empty list could not: it encodes to
  // "", which parses as one empty field.
  List round = {"My Library", "a, \"b\"", ""};
  EXPECT_EQ(round, parse(core::text::encodeCsvLine(round)));
}
