// Job JSON overrides read from their value files: pairs in order, syntax errors with their
// position, missing, unreadable and invalid value files.

#include <kubernetes_plugin/JobJsonOverrides.hpp>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

// GoogleTest builds a new fixture object for each test, so each test writes its value files into
// its own TempDir and names such as good.json can be reused.
class JobJsonOverridesTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& contents) {
    const std::string path = dir_.file(name);
    // The stream is a temporary that ends with this statement, so the contents are flushed and the
    // file is closed before the parser opens it.
    std::ofstream(path) << contents;
    return path;
  }
  // Only names a file and creates nothing, which is what the missing-file case needs.
  std::string path(const std::string& name) const { return dir_.file(name); }

  testing_support::TempDir dir_;
};

TEST_F(JobJsonOverridesTest, PairsInTheOrderWritten) {
  const std::string limits = write("limits.json", "{\"cpu\": \"2\"}");
  const std::string account = write("account.json", "\"builder\"");
  // The format is "JSON path":"value file", with pairs joined by commas. The second half names a
  // file, and the override's value is what that file holds.
  const std::string pairs = "\"/spec/template/spec/containers/0/resources/limits\":\"" + limits +
                            "\",\"/spec/template/spec/serviceAccountName\":\"" + account + "\"";
  // A trailing comma, or a comma and one more character, still ends the list.
  for (const std::string& suffix : {std::string(), std::string(","), std::string(",x")}) {
    SCOPED_TRACE("suffix '" + suffix + "'");
    JobJsonOverrides overrides;
    ASSERT_FALSE(parseJobJsonOverrides(pairs + suffix, &overrides));
    // Stops the test here if a pair is missing, since the lines below index the list.
    ASSERT_EQ(overrides.size(), 2u);
    EXPECT_EQ(overrides[0].first, "/spec/template/spec/containers/0/resources/limits");
    // The file has a blank after the colon and the expected text has none: the value was parsed
    // and written again, not carried over as raw text.
    EXPECT_EQ(overrides[0].second.write(), "{\"cpu\":\"2\"}");
    EXPECT_EQ(overrides[1].first, "/spec/template/spec/serviceAccountName");
    // A value file may hold a bare JSON string. Its quotes belong to the JSON and are still there
    // when the value is written out.
    EXPECT_EQ(overrides[1].second.write(), "\"builder\"");
  }
}

// Texts shorter than two characters are accepted as an empty list, even a lone quote, which in a
// longer text would be reported as a path that is never closed.
TEST_F(JobJsonOverridesTest, EmptyOrOneCharacterHoldsNoPairs) {
  for (const std::string text : {"", "x", "\""}) {
    JobJsonOverrides overrides;
    EXPECT_FALSE(parseJobJsonOverrides(text, &overrides)) << text;
    EXPECT_TRUE(overrides.empty());
  }
}

TEST_F(JobJsonOverridesTest, BackslashQuoteStaysInTheFilePath) {
  // The file's real name is a\"b.json, backslash included. The escaped quote must not end the
  // path, and the backslash must not be stripped, or the file would not be found.
  const std::string quoted = write("a\\\"b.json", "1");
  JobJsonOverrides overrides;
  ASSERT_FALSE(parseJobJsonOverrides("\"/p\":\"" + quoted + "\"", &overrides));
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0].second.write(), "1");
}

TEST_F(JobJsonOverridesTest, SyntaxAndFileErrors) {
  const std::string good = write("good.json", "true");
  const std::string pair = "\"/a\":\"" + good + "\"";
  struct Case {
    std::string name;
    std::string text;
    int code;
    std::string description;
    // A zero-based offset into the whole text, at the place where the missing part was expected.
    // In "/a" the closing quote is at 3, so the colon is expected at 4, the value's opening quote
    // at 5, and the file path starts at 6. For a second pair the offsets continue from the end of
    // the first.
    std::size_t pos;
    // Pairs parsed before the error stay in the output, so a caller that gets an error cannot take
    // the list to be empty.
    std::size_t pairsBefore;
  } cases[] = {
      {"no opening quote", "/a\":\"x\"", 22, "Could not find begining \" for JSON path", 0, 0},
      {"path never closed", "\"/a:x", 22, "Could not find closing \" for JSON path", 0, 0},
      {"blank before the colon", "\"/a\" :\"" + good + "\"", 22,
       "Could not find colon delimiter between JSON path and value", 4, 0},
      {"text ends after the path", "\"/a\"", 22,
       "Could not find colon delimiter between JSON path and value", 4, 0},
      {"no quote after the colon", "\"/a\":" + good, 22,
       "Could not find beginning \" for JSON value", 5, 0},
      {"value never closed", "\"/a\":\"" + good, 22,
       "Could not find closing \" for JSON value file path", 6, 0},
      {"second pair not separated", pair + "\"/b\":\"" + good + "\"", 22,
       "Could not find delimiting , character", pair.size(), 1},
      {"second pair bad", pair + ",/b", 22, "Could not find begining \" for JSON path",
       pair.size() + 1, 1},
      {"missing value file", "\"/a\":\"" + path("missing.json") + "\"", 2,
       "Could not load JSON value file " + path("missing.json"), 6, 0},
      // Two quotes in a row do not make an empty path: the path runs to the next closing quote.
      {"empty file path", "\"/a\":\"\",\"/b\":\"x\"", 2,
       "Could not load JSON value file \",", 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    JobJsonOverrides overrides;
    const core::Error error = parseJobJsonOverrides(c.text, &overrides);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getCode(), c.code);
    // Compared in full, so the table must match the parser's wording letter for letter.
    EXPECT_EQ(error.getProperty("description"), c.description);
    EXPECT_EQ(error.getProperty("pos"), std::to_string(c.pos));
    EXPECT_EQ(overrides.size(), c.pairsBefore);
  }
}

TEST_F(JobJsonOverridesTest, InvalidJsonNamesTheFile) {
  const std::string good = write("good.json", "[1, 2]");
  // Ends right after the colon, so the file can be read but its JSON is incomplete.
  const std::string bad = write("bad.json", "{\"cpu\": ");
  JobJsonOverrides overrides;
  const core::Error error = parseJobJsonOverrides(
      "\"/a\":\"" + good + "\",\"/b\":\"" + bad + "\"", &overrides);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "json-parse");
  EXPECT_EQ(error.getProperty("description"), "Invalid JSON in JSON value file " + bad);
  // The override text itself is well formed here, so no position in it is expected.
  EXPECT_EQ(error.getProperty("pos"), "");
  // The pair before the failing one stays.
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0].second.write(), "[1,2]");
}

TEST_F(JobJsonOverridesTest, UnreadableValueFileNamesTheFile) {
  // A directory exists but cannot be read as a file, even by root.
  JobJsonOverrides overrides;
  const core::Error error =
      parseJobJsonOverrides("\"/a\":\"" + dir_.str() + "\"", &overrides);
  ASSERT_TRUE(error);
  // A path that exists but cannot be read has a message of its own, different from the "Could not
  // load" of a missing file.
  EXPECT_EQ(error.getProperty("description"), "Could not read JSON value file " + dir_.str());
  EXPECT_TRUE(overrides.empty());
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
