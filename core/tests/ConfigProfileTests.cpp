/*
 * Checks the configuration profile: sections sorted into levels by the prefix of their header,
 * typed parameters with defaults, and validators. The order of calls matters: levels and
 * parameters are registered first, then a text or file is parsed, then values are looked up for a
 * list of level and name pairs. A parse either replaces all earlier records or fails and leaves
 * them alone. Lookups start from the default and let each applicable section override it in order
 * of level. Parse failures carry EPROTO and lookup failures EINVAL, each compared by its full
 * description.
 */
#include <core/ConfigProfile.hpp>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/optional/optional_io.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <testing/TestSupport.hpp>

namespace core {
namespace {

using Levels = ConfigProfile::LevelList;
using Strings = std::vector<std::string>;

// The three levels every user-profile file uses.
void addUserLevels(ConfigProfile& profile) {
  // The empty prefix fits any header, so level 2 takes what the other two do not: "@staff" is
  // staff at level 1, while "bob" is bob at level 2.
  profile.addSections({{0, "*"}, {1, "@"}, {2, ""}});
}

// Gives each test a profile with the three levels and one parameter of every value type in use.
// The type of a default fixes the type the parameter must later be read with: 1.5 makes max-cpus a
// double and 10 makes max-procs an int.
class ConfigProfileTest : public ::testing::Test {
 protected:
  ConfigProfileTest() {
    addUserLevels(profile_);
    profile_.addParams("max-cpus", 1.5, "max-procs", 10, "image", "default-image", "allow-x", false,
                       "a", std::string());
  }

  // For errors in the content of a profile. ASSERT_TRUE leaves only this helper on failure, so the
  // calling test goes on.
  void expectProfileError(const Error& error, const std::string& description) {
    ASSERT_TRUE(error) << description;
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getCode(), EPROTO);
    EXPECT_EQ(error.getProperty("description"), description);
  }

  // For errors from looking a value up, which differ from parse errors in their code: EINVAL in
  // place of EPROTO.
  void expectLookupError(const Error& error, const std::string& description) {
    ASSERT_TRUE(error) << description;
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getCode(), EINVAL);
    EXPECT_EQ(error.getProperty("description"), description);
  }

  ConfigProfile profile_;
};

TEST_F(ConfigProfileTest, SectionHeadersFindTheirLevelAndName) {
  // Space around a header's text is dropped, but space within it and letter case are kept. Only
  // one prefix is taken off, so "@*x" is "*x" at level 1.
  struct Case {
    const char* header;
    std::uint32_t level;
    const char* name;
  } cases[] = {
      {"*", 0, ""},           {"@", 1, ""},      {"*staff", 0, "staff"},
      {"@staff", 1, "staff"}, {"bob", 2, "bob"}, {"  bob  ", 2, "bob"},
      {"b o b", 2, "b o b"},  {"@*x", 1, "*x"},  {"Bob", 2, "Bob"},
  };
  for (const Case& c : cases) {
    ConfigProfile profile;
    addUserLevels(profile);
    profile.addParams("max-cpus", 1.0);
    std::string text = std::string("[") + c.header + "]\nmax-cpus = 2\n";
    ASSERT_FALSE(profile.parseString(text)) << c.header;
    // The name must appear at its own level and at no other, so a header counted twice would fail
    // here.
    for (std::uint32_t level = 0; level < 3; ++level) {
      Strings expected;
      if (level == c.level)
        expected.push_back(c.name);
      EXPECT_EQ(profile.namesForLevel(level), expected) << c.header << " level " << level;
    }
  }
}

TEST_F(ConfigProfileTest, SectionOfNoLevelIsRefused) {
  ConfigProfile profile;
  profile.addSections({{0, "*"}, {1, "@"}});
  profile.addParams("max-cpus", 1.0);
  expectProfileError(profile.parseString("[*]\nmax-cpus=1\n[bob]\nmax-cpus=2\n"),
                     "Invalid config section bob");
  // The valid "[*]" section stands before the refused one, yet nothing of it is kept.
  EXPECT_TRUE(profile.namesForLevel(0).empty());
}

TEST_F(ConfigProfileTest, SingleEmptyPrefixLevelTakesWholeHeader) {
  ConfigProfile profile;
  // With the empty prefix as the only level, "*" and "@" have no special meaning and stay part of
  // the name.
  profile.addSections({{0, ""}});
  profile.addParams("cpus", 1.0);
  ASSERT_FALSE(profile.parseString("[*small]\ncpus=1\n[@big]\ncpus=8\n"));
  EXPECT_EQ(profile.namesForLevel(0), (Strings{"*small", "@big"}));
}

TEST_F(ConfigProfileTest, RepeatedLevelNumberReplacesPrefix) {
  ConfigProfile profile;
  profile.addSections({{0, "*"}, {0, "%"}});
  profile.addParams("cpus", 1.0);
  ASSERT_FALSE(profile.parseString("[%all]\ncpus=1\n"));
  EXPECT_EQ(profile.namesForLevel(0), Strings{"all"});
  // The second entry for level 0 replaced "*" with "%", so "*" no longer fits any level.
  expectProfileError(profile.parseString("[*]\ncpus=1\n"), "Invalid config section *");
}

TEST_F(ConfigProfileTest, ParseErrorsNameTheirCause) {
  const std::string prefix = "Could not parse config profile: ";
  // The first rows are errors of syntax and get the common prefix; the later ones are well-formed
  // lines with a bad key and do not. A key is looked up by the part before its slash, so "x/y"
  // reports x as unknown, while "a/" is invalid though a is registered, because nothing follows
  // the slash.
  struct Case {
    const char* text;
    std::string description;
  } cases[] = {
      {"[*\nmax-cpus=1\n", prefix + "unmatched '['"},
      {"[*]\n= 1\n", prefix + "key expected"},
      {"[*]\nmax-cpus\n", prefix + "'=' character not found in line"},
      {"[*]\nmax-cpus=1\n[@g]\nmax-cpus=2\n[*]\n", prefix + "duplicate section name"},
      {"[*]\nmax-cpus=1\nmax-cpus=2\n", prefix + "duplicate key name"},
      // A key before the first header takes a top-level name like a section does.
      {"max-cpus = 2\n[max-cpus]\nimage=x\n", prefix + "duplicate section name"},
      {"[*]\nmax-cpus=1\n[bob]\nbogus=1\n", "Unknown param bogus specified"},
      {"[*]\nx/y=1\n", "Unknown param x specified"},
      {"[*]\na/=1\n", "Invalid key a/ specified"},
      {"[*]\n/b=1\n", "Invalid key /b specified"},
      {"[*]\nMax-Cpus=1\n", "Unknown param Max-Cpus specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigProfile profile;
    addUserLevels(profile);
    profile.addParams("max-cpus", 1.0, "image", "", "a", "");
    expectProfileError(profile.parseString(c.text), c.description);
    // The rows that set max-cpus correctly before the error must not leave it set.
    EXPECT_FALSE(profile.isParamSet("max-cpus"));
  }
}

TEST_F(ConfigProfileTest, EmptyAndCommentOnlyTextsHaveNoSections) {
  for (const char* text :
       {"", "\n\n", "; comment\n# another\n   \n", "[bob]\n; only a comment\n"}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(profile_.parseString(text));
    for (std::uint32_t level = 0; level < 3; ++level)
      EXPECT_TRUE(profile_.namesForLevel(level).empty());
    // With no section stored, the lookup falls back to the registered default of 1.5.
    double cpus = 0;
    ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, {{0, ""}, {2, "bob"}}));
    EXPECT_EQ(cpus, 1.5);
  }
}

TEST_F(ConfigProfileTest, SectionsWithoutKeysAreDropped) {
  ASSERT_FALSE(profile_.parseString(
      "[@staff]\n[@other]\n; nothing here\n[@dev]\nmax-cpus=2\n[alice]\n\n[bob]\n"));
  // Only "[@dev]" has a key. A comment or an empty line below a header does not make the section
  // count.
  EXPECT_EQ(profile_.namesForLevel(1), Strings{"dev"});
  EXPECT_TRUE(profile_.namesForLevel(2).empty());

  // A dropped section does not block a later header of the same name.
  ASSERT_FALSE(profile_.parseString("[@staff]\n[*]\nmax-cpus=1\n[@staff]\nmax-cpus=2\n"));
  EXPECT_EQ(profile_.namesForLevel(1), Strings{"staff"});
}

TEST_F(ConfigProfileTest, KeyBeforeFirstHeaderIsAUserSectionWithoutKeys) {
  ASSERT_FALSE(profile_.parseString("max-cpus = 2\n[*]\nmax-procs = 3\n"));
  // The key itself becomes a section name at the level with the empty prefix. Its value 2 is not
  // stored as a parameter, so the lookup below still gives the default.
  EXPECT_EQ(profile_.namesForLevel(2), Strings{"max-cpus"});
  double cpus = 0;
  ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, {{0, ""}, {2, "max-cpus"}}));
  EXPECT_EQ(cpus, 1.5);
  EXPECT_FALSE(profile_.isParamSet("max-cpus"));

  // With no level that takes every name, such a line is a section of no level.
  ConfigProfile profile;
  profile.addSections({{0, "*"}, {1, "@"}});
  profile.addParams("max-cpus", 1.0);
  expectProfileError(profile.parseString("max-cpus = 2\n[*]\nmax-cpus=1\n"),
                     "Invalid config section max-cpus");
}

TEST_F(ConfigProfileTest, ValuesKeepTheirTextAfterTheFirstEquals) {
  // Only the first "=" separates, so "a = b = c" has the value "b = c". A ";" after a value and
  // quotes around it are ordinary text, while outer space and a carriage return are trimmed.
  struct Case {
    const char* line;
    const char* value;
  } cases[] = {
      {"a = b = c", "b = c"},
      {"a =", ""},
      {"a=x ; not a comment", "x ; not a comment"},
      {"a = \"quoted\"", "\"quoted\""},
      {"  a   =   padded  ", "padded"},
      {"a=x\r", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_FALSE(profile_.parseString(std::string("[bob]\r\n") + c.line + "\n"));
    // The preset text separates a stored empty value from a lookup that wrote nothing.
    std::string value = "unset";
    ASSERT_FALSE(profile_.getParam("a", &value, {{2, "bob"}}));
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(ConfigProfileTest, ValidatorRefusalFailsTheParse) {
  Strings seen;
  // The validator returns true to accept a value, or false with a reason that is put into the
  // error.
  profile_.addValidator("image", [&seen](const std::string& value, std::string* reason) {
    seen.push_back(value);
    if (value.find(':') != std::string::npos)
      return true;
    *reason = "must have a tag";
    return false;
  });
  ASSERT_FALSE(profile_.parseString("[*]\nimage = r:1\n[bob]\nimage/gpu = cuda:12\n"));
  // The validator registered for "image" also sees the value of "image/gpu", and the values arrive
  // in file order.
  EXPECT_EQ(seen, (Strings{"r:1", "cuda:12"}));

  expectProfileError(profile_.parseString("[*]\nimage = r:1\n[@g]\nimage/gpu = cuda\n"),
                     "Param image is not valid: must have a tag");
  // The same check can be made without a parse and gives the same error text.
  expectProfileError(profile_.validateParam("image", "plain"),
                     "Param image is not valid: must have a tag");
  EXPECT_FALSE(profile_.validateParam("image", "r:2"));
  // A parameter without a validator accepts any text here, even one that is no number.
  EXPECT_FALSE(profile_.validateParam("max-cpus", "anything"));

  // A validator that leaves no reason still names the parameter; the latest one counts.
  profile_.addValidator("image", [](const std::string&, std::string*) { return false; });
  expectProfileError(profile_.parseString("[*]\nimage = r:1\n"), "Param image is not valid: ");

  // The empty value reaches the validator too.
  seen.clear();
  profile_.addValidator("a", [&seen](const std::string& value, std::string*) {
    seen.push_back(value);
    return true;
  });
  ASSERT_FALSE(profile_.parseString("[bob]\na =\n"));
  EXPECT_EQ(seen, Strings{""});
}

TEST_F(ConfigProfileTest, ValidatorWithoutCallableIsAProgrammingError) {
  // Adding an empty validator raises nothing by itself; the exception comes when a parse reaches a
  // value of that parameter and calls it. It leaves as an exception and not as an Error.
  profile_.addValidator("image", ConfigProfile::Validator());
  EXPECT_THROW(profile_.parseString("[*]\nimage = x\n"), boost::bad_function_call);
}

TEST_F(ConfigProfileTest, FailedParseKeepsRecordsAndSuccessReplacesThem) {
  ASSERT_FALSE(profile_.parseString("[*]\nmax-cpus = 2\n[@staff]\nmax-cpus = 3\n"));
  expectProfileError(profile_.parseString("[*]\nmax-cpus = 9\n[bob]\nbogus = 1\n"),
                     "Unknown param bogus specified");
  double cpus = 0;
  // The failed text had 9 for max-cpus in a valid section before the bad one, but the value stays
  // 2.
  ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, {{0, ""}}));
  EXPECT_EQ(cpus, 2);
  EXPECT_EQ(profile_.namesForLevel(1), Strings{"staff"});

  // The new text has only "[bob]", so the sections of the first parse are gone and max-cpus
  // returns to its default. Parses do not merge.
  ASSERT_FALSE(profile_.parseString("[bob]\nmax-procs = 4\n"));
  EXPECT_TRUE(profile_.namesForLevel(0).empty());
  EXPECT_TRUE(profile_.namesForLevel(1).empty());
  EXPECT_EQ(profile_.namesForLevel(2), Strings{"bob"});
  ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, {{0, ""}}));
  EXPECT_EQ(cpus, 1.5);
  EXPECT_FALSE(profile_.isParamSet("max-cpus"));
}

TEST_F(ConfigProfileTest, LastApplicableSectionWins) {
  // The user's section is written first, groups in between: stored order is by level.
  const std::string userFirst = "[bob]\nmax-procs = 7\n[*]\nmax-procs = 1\nmax-cpus = 1\n";
  // Two groups at the same level are ranked by their place in the file: with g1 before g2 the
  // value is 4, and with the two swapped it is 2.
  struct Case {
    std::string text;
    double cpus;
  } cases[] = {
      {userFirst + "[@g1]\nmax-cpus = 2\n[@g2]\nmax-cpus = 4\n", 4},
      {userFirst + "[@g2]\nmax-cpus = 4\n[@g1]\nmax-cpus = 2\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(profile_.parseString(c.text));
    // The second list is reversed and names g1 twice. The result must not change, since the list
    // only selects sections and does not rank them.
    for (const Levels& levels : {Levels{{0, ""}, {1, "g1"}, {1, "g2"}, {2, "bob"}},
                                 Levels{{2, "bob"}, {1, "g2"}, {1, "g1"}, {0, ""}, {1, "g1"}}}) {
      double cpus = 0;
      ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, levels));
      EXPECT_EQ(cpus, c.cpus);
      int procs = 0;
      ASSERT_FALSE(profile_.getParam("max-procs", &procs, levels));
      // The user's 7 beats the 1 for all users although "[bob]" comes first in the text.
      EXPECT_EQ(procs, 7);
    }
    // Without the user's groups the all-users section applies.
    double cpus = 0;
    ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, {{0, ""}, {2, "bob"}}));
    EXPECT_EQ(cpus, 1);
    // A group the user is not in does not apply.
    ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, {{0, ""}, {1, "g1"}, {2, "bob"}}));
    EXPECT_EQ(cpus, 2);
  }
}

TEST_F(ConfigProfileTest, EmptyStringInUserSectionBeatsGroupValue) {
  // An empty value counts as set, so it overrides the group's image and does not fall through to
  // it.
  ASSERT_FALSE(profile_.parseString("[@staff]\nimage = group-image\n[bob]\nimage =\n"));
  std::string image = "unset";
  ASSERT_FALSE(profile_.getParam("image", &image, {{1, "staff"}, {2, "bob"}}));
  EXPECT_EQ(image, "");
}

TEST_F(ConfigProfileTest, AllLevelValuesListEveryApplicableSection) {
  ASSERT_FALSE(profile_.parseString(
      "[bob]\nmax-cpus = 5\n[@g2]\nmax-cpus = 4\n[@g1]\nimage = x\n[*]\nmax-cpus = 1\n"
      "[@g3]\nmax-cpus = 8\n"));
  // The result has one entry per stored section that the list names, by level and then by place in
  // the file. That gives 1 for all users, 4 for g2, none for g1, which sets only the image, and 5
  // for bob; g3 is not in the list and gets no entry.
  const Levels levels{{2, "bob"}, {1, "g1"}, {1, "g2"}, {0, ""}};
  // The 42 must disappear: the vector is replaced and not added to.
  std::vector<boost::optional<double>> values{42.0};
  ASSERT_FALSE(profile_.getAllLevelValues("max-cpus", &values, levels));
  EXPECT_EQ(values, (std::vector<boost::optional<double>>{1.0, 4.0, boost::none, 5.0}));

  std::vector<boost::optional<int>> procs;
  ASSERT_FALSE(profile_.getAllLevelValues("max-procs", &procs, levels));
  // Four applicable sections without the parameter give four empty entries, and the default of 10
  // is not filled in.
  EXPECT_EQ(procs, (std::vector<boost::optional<int>>(4)));

  // The registered default takes no part, not even its type.
  std::vector<boost::optional<std::string>> texts;
  // Reading as strings works here though max-cpus was registered as a double; getParam would throw
  // on that mismatch.
  ASSERT_FALSE(profile_.getAllLevelValues("max-cpus", &texts, levels));
  EXPECT_EQ(texts, (std::vector<boost::optional<std::string>>{std::string("1"), std::string("4"),
                                                              boost::none, std::string("5")}));

  ASSERT_FALSE(profile_.getAllLevelValues("max-cpus", &values, {}));
  // The vector still held the four entries of the first call, so this also shows that an empty
  // result clears it.
  EXPECT_TRUE(values.empty());
  ASSERT_FALSE(profile_.getAllLevelValues("max-cpus", &values, {{2, "nobody"}}));
  EXPECT_TRUE(values.empty());
}

TEST_F(ConfigProfileTest, EmptyOrUnknownLevelListGivesTheDefault) {
  ASSERT_FALSE(profile_.parseString("[*]\nmax-cpus = 3\n[bob]\nmax-cpus = 4\n"));
  // The last list has an existing name at the wrong level: bob is a section of level 2, so group
  // bob matches nothing. Level and name must both agree.
  for (const Levels& levels : {Levels{}, Levels{{2, "alice"}}, Levels{{1, "bob"}}}) {
    double cpus = 0;
    ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, levels));
    EXPECT_EQ(cpus, 1.5);
  }
}

TEST_F(ConfigProfileTest, SubKeyOnlyParameterIsSetButGivesTheDefault) {
  EXPECT_FALSE(profile_.isParamSet("image"));
  // Keys with a slash belong to the parameter before it but are not its plain value. The parameter
  // therefore counts as set, while a lookup finds nothing and gives the default.
  ASSERT_FALSE(profile_.parseString("[bob]\nimage/gpu = cuda\nimage/a/b = nested\n"));
  std::string image;
  ASSERT_FALSE(profile_.getParam("image", &image, {{2, "bob"}}));
  EXPECT_EQ(image, "default-image");
  std::vector<boost::optional<std::string>> values;
  ASSERT_FALSE(profile_.getAllLevelValues("image", &values, {{2, "bob"}}));
  // The section applies, so it has an entry, but the entry is empty because only sub-keys are
  // present.
  EXPECT_EQ(values, (std::vector<boost::optional<std::string>>{boost::none}));
  EXPECT_TRUE(profile_.isParamSet("image"));
  EXPECT_FALSE(profile_.isParamSet("max-cpus"));
  // Only the name before the slash counts as set, not the full key.
  EXPECT_FALSE(profile_.isParamSet("image/gpu"));
  // It does not consult the registry.
  EXPECT_FALSE(profile_.isParamSet("never-registered"));
}

TEST_F(ConfigProfileTest, BooleanTexts) {
  // A boolean is a number that must come to 0 or 1, so signs and leading zeros pass: "01" is true
  // and "-0" is false.
  struct Case {
    const char* text;
    bool value;
  } valid[] = {{"1", true},    {"01", true},  {"+1", true}, {"0", false},
               {"000", false}, {"-0", false}, {"+0", false}};
  for (const Case& c : valid) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(profile_.parseString(std::string("[bob]\nallow-x = ") + c.text + "\n"));
    // Starting from the opposite value means that a lookup that writes nothing cannot pass.
    bool value = !c.value;
    ASSERT_FALSE(profile_.getParam("allow-x", &value, {{2, "bob"}}));
    EXPECT_EQ(value, c.value);
  }
  // Words are not taken as booleans, and neither are numbers other than 0 and 1, such as "-1" and
  // "10".
  for (const char* text : {"true", "yes", "-1", "10", "2", ""}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(profile_.parseString(std::string("[bob]\nallow-x = ") + text + "\n"));
    bool value = true;
    expectLookupError(profile_.getParam("allow-x", &value, {{2, "bob"}}),
                      std::string("Invalid value '") + text + "' for param allow-x");
    // The output keeps what was stored before the failing section: the default.
    EXPECT_FALSE(value);
  }
}

TEST_F(ConfigProfileTest, NumberTexts) {
  // The whole text must be one decimal number. "4 cores" fails though it starts with one, "1e"
  // lacks its exponent, and "0x10" shows that hexadecimal is refused.
  struct Case {
    const char* text;
    bool valid;
    double value;
  } doubles[] = {{"2", true, 2}, {"-0.5", true, -0.5}, {"1e3", true, 1000}, {"4 cores", false, 0},
                 {"", false, 0}, {"1e", false, 0},     {"3+", false, 0},    {"0x10", false, 0}};
  for (const Case& c : doubles) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(
        profile_.parseString(std::string("[*]\nmax-cpus = 3\n[bob]\nmax-cpus = ") + c.text + "\n"));
    double cpus = 0;
    Error error = profile_.getParam("max-cpus", &cpus, {{0, ""}, {2, "bob"}});
    std::vector<boost::optional<double>> values;
    Error allError = profile_.getAllLevelValues("max-cpus", &values, {{0, ""}, {2, "bob"}});
    if (c.valid) {
      ASSERT_FALSE(error);
      EXPECT_EQ(cpus, c.value);
      ASSERT_FALSE(allError);
    } else {
      const std::string description =
          std::string("Invalid value '") + c.text + "' for param max-cpus";
      expectLookupError(error, description);
      EXPECT_EQ(cpus, 3);  // the all-users value stored before the failing section
      expectLookupError(allError, description);
      // The list keeps the entry read before the failing section, so callers must check the error
      // before using the values.
      EXPECT_EQ(values, (std::vector<boost::optional<double>>{3.0}));
    }
  }

  // 2147483647 is the largest 32-bit int; one more has to be refused and must not wrap round to a
  // negative number.
  struct IntCase {
    const char* text;
    bool valid;
    int value;
  } ints[] = {{"+12", true, 12},
              {"-7", true, -7},
              {"2147483647", true, 2147483647},
              {"2147483648", false, 0},
              {"1.5", false, 0},
              {"4 cores", false, 0},
              {"", false, 0}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(profile_.parseString(std::string("[bob]\nmax-procs = ") + c.text + "\n"));
    int procs = 0;
    Error error = profile_.getParam("max-procs", &procs, {{2, "bob"}});
    if (c.valid) {
      ASSERT_FALSE(error);
      EXPECT_EQ(procs, c.value);
    } else {
      expectLookupError(error, std::string("Invalid value '") + c.text + "' for param max-procs");
    }
  }
}

TEST_F(ConfigProfileTest, UnregisteredNamesAreLookupErrors) {
  ASSERT_FALSE(profile_.parseString("[*]\nmax-cpus = 2\n"));
  double value = 0;
  // The two lookups word the same mistake differently: this one leaves the name out, the other
  // includes it.
  expectLookupError(profile_.getParam("nope", &value, {{0, ""}}), "Parameter not found");
  std::vector<boost::optional<double>> values;
  expectLookupError(profile_.getAllLevelValues("nope", &values, {{0, ""}}),
                    "Parameter 'nope' not found in registered params");
}

TEST_F(ConfigProfileTest, ReadingWithTheWrongTypeThrows) {
  int procs = 0;
  // The level list is empty, so only the default is read, and that is enough to throw: a double
  // default is not converted to an int.
  EXPECT_THROW(profile_.getParam("max-cpus", &procs, {}), boost::bad_any_cast);
  std::string text;
  EXPECT_THROW(profile_.getParam("max-procs", &text, {}), boost::bad_any_cast);

  // Registering a name again replaces its type.
  profile_.addParams("max-cpus", 2);
  ASSERT_FALSE(profile_.getParam("max-cpus", &procs, {}));
  EXPECT_EQ(procs, 2);
  double cpus = 0;
  EXPECT_THROW(profile_.getParam("max-cpus", &cpus, {}), boost::bad_any_cast);
}

// Adds a temporary directory to the prepared profile, for tests that parse real files.
class ConfigProfileFileTest : public ConfigProfileTest {
 protected:
  FilePath write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so parseFile finds the complete
    // text.
    std::ofstream(dir_.file(name), std::ios::binary) << text;
    return FilePath(dir_.file(name));
  }

  testing_support::TempDir dir_;
};

TEST_F(ConfigProfileFileTest, ParsesTheWholeFile) {
  // The text has carriage returns throughout and no newline after its last line; the final
  // max-procs must still be read, and no value may keep a "\r".
  FilePath path = write("launcher.local.profiles.conf",
                        "# profiles\r\n[*]\r\nmax-cpus = 2\r\n[@staff]\r\nimage = a=b\r\n"
                        "[bob]\r\nmax-procs = 3");
  ASSERT_FALSE(profile_.parseFile(path));
  EXPECT_EQ(profile_.namesForLevel(1), Strings{"staff"});
  std::string image;
  ASSERT_FALSE(profile_.getParam("image", &image, {{1, "staff"}}));
  EXPECT_EQ(image, "a=b");
  int procs = 0;
  ASSERT_FALSE(profile_.getParam("max-procs", &procs, {{2, "bob"}}));
  EXPECT_EQ(procs, 3);

  // An empty file is an empty profile.
  ASSERT_FALSE(profile_.parseFile(write("empty.conf", "")));
  EXPECT_TRUE(profile_.namesForLevel(2).empty());
}

TEST_F(ConfigProfileFileTest, ContentErrorsNameTheFile) {
  // A null description marks a row that has to parse without error.
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"[*]\nmax-cpus = 2\n[%bad]\n", nullptr},  // dropped: no keys
      {"[*\n", "Could not parse config profile: unmatched '['"},
      {"[*]\nbogus = 1\n", "Unknown param bogus specified"},
      {"[*]\nimage/ = 1\n", "Invalid key image/ specified"},
  };
  // The fixture's empty prefix takes every header, so a section of no level needs a profile with
  // only the two prefixed levels.
  ConfigProfile twoLevels;
  twoLevels.addSections({{0, "*"}, {1, "@"}});
  twoLevels.addParams("max-cpus", 1.0);
  FilePath badSection = write("bad-section.conf", "[*]\nmax-cpus = 2\n[bob]\nmax-cpus = 3\n");
  expectProfileError(twoLevels.parseFile(badSection),
                     "Invalid config section bob in file " + badSection.getPath());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FilePath path = write("profiles.conf", c.text);
    Error error = profile_.parseFile(path);
    if (c.description == nullptr) {
      EXPECT_FALSE(error);
      continue;
    }
    // A content error has the same text as from parseString, followed by the path of the file.
    expectProfileError(error, std::string(c.description) + " in file " + path.getPath());
    // The message stays the system's text for the code.
    EXPECT_EQ(error.getMessage(), systemErrorMessage(EPROTO));
  }

  profile_.addValidator("image", [](const std::string&, std::string* reason) {
    *reason = "no images today";
    return false;
  });
  FilePath refused = write("refused.conf", "[bob]\nimage = x\n");
  // The file name follows the validator's own reason, at the very end of the description.
  expectProfileError(profile_.parseFile(refused),
                     "Param image is not valid: no images today in file " + refused.getPath());
}

TEST_F(ConfigProfileFileTest, UnreadableFileGivesTheReadError) {
  ASSERT_FALSE(profile_.parseString("[*]\nmax-cpus = 2\n"));

  FilePath missing(dir_.file("missing.conf"));
  Error error = profile_.parseFile(missing);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOENT);
  // A file that cannot be read passes its read error on, without the " in file " ending that
  // content errors get.
  EXPECT_EQ(error.getProperty("description").find(" in file "), std::string::npos);

  // A directory opens but cannot be read.
  error = profile_.parseFile(FilePath(dir_.str()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EIO);
  EXPECT_EQ(error.getProperty("path"), dir_.str());
  EXPECT_EQ(error.getProperty("description").find(" in file "), std::string::npos);

  // The earlier records stay.
  double cpus = 0;
  // A read failure acts like a failed parse: the value from the earlier text is still there.
  ASSERT_FALSE(profile_.getParam("max-cpus", &cpus, {{0, ""}}));
  EXPECT_EQ(cpus, 2);
}

}  // namespace
}  // namespace core
