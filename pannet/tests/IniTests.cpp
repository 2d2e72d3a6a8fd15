/*
 * Tests the INI document by itself, on strings and without files. Text goes through
 * Document::Parse into sections and keys, Write turns them back into text, and ResolvedValue
 * replaces %(name)s references on request. The central rule is the round trip: what Write accepts
 * must parse back to the same sections and values, and what would not is refused with the output
 * left alone. The last test applies that rule to random input.
 */
#include <gtest/gtest.h>

#include <pannet/Ini.hpp>
#include <testing/RandomInput.hpp>

namespace {

using pannet::ini::Document;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
// error the test therefore carries on with whatever the document holds.
Document parsed(const std::string& text) {
  Document document;
  core::Error error = Document::Parse(text, &document);
  EXPECT_FALSE(error) << error.getMessage();
  return document;
}

TEST(IniDocument, ReadsRepeatedKeysSectionsCommentsAndQuotes) {
  // Mixes both comment signs, both delimiters = and :, the quote styles, a value over two lines, a
  // repeated section and a late [DEFAULT].
  Document document = parsed(
      "top = 1\n"
      "# about alice\n"
      "[alice]\n"
      "; the limit\n"
      "max-cpus = 2\n"
      "max-cpus: 4\n"
      "note = a # b ; c\n"
      "quoted = \" padded \"\n"
      "ticks = `x;y`\n"
      "long = \"\"\"first\n"
      "second\"\"\"\n"
      "[a.b]\n"
      "[alice]\n"
      "empty =\n"
      "[DEFAULT]\n"
      "later = 2\n");
  // The default section, alice, a.b and the second alice. The late [DEFAULT] adds no section: its
  // key joins top in the one that is already there.
  ASSERT_EQ(4u, document.Sections().size());
  EXPECT_EQ("1", document.DefaultSection()->GetKey("top")->value());
  EXPECT_EQ("2", document.DefaultSection()->GetKey("later")->value());
  // With two sections of the same name this returns the first; the second is reached by index
  // below.
  auto alice = document.GetSection("alice");
  EXPECT_EQ("# about alice", alice->Comment);
  const auto* cpus = alice->GetKey("max-cpus");
  ASSERT_TRUE(cpus);
  // A repeated key keeps its values in file order under one entry instead of the last replacing
  // the first.
  EXPECT_EQ((std::vector<std::string>{"2", "4"}), cpus->Values);
  EXPECT_EQ("; the limit", cpus->Comment);
  EXPECT_EQ("a # b ; c", alice->GetKey("note")->value());
  EXPECT_EQ(" padded ", alice->GetKey("quoted")->value());
  EXPECT_EQ("x;y", alice->GetKey("ticks")->value());
  EXPECT_EQ("first\nsecond", alice->GetKey("long")->value());
  EXPECT_EQ("a.b", document.Sections()[2]->Name());
  EXPECT_EQ("alice", document.Sections()[3]->Name());
  EXPECT_EQ("", document.Sections()[3]->GetKey("empty")->value());
}

TEST(IniDocument, MalformedLinesNameTheLine) {
  // Lines are counted from 1. An unclosed triple quote is reported at the line where it opens, not
  // at the end of the text where the parser notices it.
  const std::pair<const char*, const char*> rows[] = {
      {"[open\n", "INI line 1: unclosed section: [open"},
      {"a = 1\njust words\n", "INI line 2: key-value delimiter not found: just words"},
      {"[]\n", "INI line 1: empty section name"},
      {" = 3\n", "INI line 1: empty key name: = 3"},
      {"k = \"\"\"never closed\nmore\n", "INI line 1: unclosed triple-quoted value of key k"},
      {std::string("k = a\0b\n", 8).c_str(), nullptr},
  };
  for (const auto& [text, message] : rows) {
    if (message == nullptr)
      continue;
    Document document;
    core::Error error = Document::Parse(text, &document);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(message, error.getMessage()) << text;
  }
  Document document;
  // The length of 8 is given explicitly because a string built from the bare literal would end at
  // the NUL and parse without an error.
  core::Error nul = Document::Parse(std::string("k = a\0b\n", 8), &document);
  ASSERT_TRUE(nul);
  EXPECT_EQ("INI line 1: the line holds a NUL character", nul.getMessage());
}

TEST(IniDocument, WritesTheFilesLayoutAndReadsItBack) {
  Document document;
  document.DefaultSection()->SetKey("top", "1");
  auto section = document.NewSection("alice");
  // Comment text may come without its sign or without a space after it: "#about" is written as "#
  // about", and "plain words" gets a semicolon.
  section->Comment = "#about\nplain words";
  section->SetKey("max-cpus", "2", ";limit");
  section->SetKey("semi", "a;b");
  section->SetKey("hash", "a # b");
  section->SetKey("tick", "a`b");
  document.NewSection("bob")->SetKey("k", "v");
  // Asking for an existing name returns that section, so the text below has a single [bob] that
  // still holds k.
  EXPECT_EQ(document.NewSection("bob"), document.GetSection("bob"));
  std::string text;
  ASSERT_FALSE(document.Write(&text));
  // Keys are padded per section: semi lines up with max-cpus, while top and k, in other sections,
  // stay unpadded.
  EXPECT_EQ(
      "top = 1\n"
      "\n"
      "# about\n"
      "; plain words\n"
      "[alice]\n"
      "; limit\n"
      "max-cpus = 2\n"
      "semi     = a;b\n"
      "hash     = a # b\n"
      "tick     = a`b\n"
      "\n"
      "[bob]\n"
      "k = v\n",
      text);
  Document again = parsed(text);
  auto alice = again.GetSection("alice");
  for (const auto& key : document.GetSection("alice")->Keys())
    EXPECT_EQ(key.value(), alice->GetKey(key.Name)->value()) << key.Name;
}

// Values are written as they are, since the product's readers keep quotes as part of a value
// and read one line per key: a value that would not read back the same unquoted is refused,
// naming the key and why, so it can never add sections or keys or make a file unreadable.
TEST(IniDocument, EveryWrittenValueReadsBackOrIsRefused) {
  // Some accepted rows sit right at the edge of a rule. One lone quote character is not a quoted
  // value, different quotes at the two ends do not match, three quotes matter at the start but not
  // at the end, and a carriage return alone is no line break.
  const struct {
    std::string value;
    const char* refusedBecause;  // null when written as it is
  } rows[] = {
      {"plain", nullptr},
      {"a;b", nullptr},
      {"a ; b # c", nullptr},
      {"a`b", nullptr},
      {"abc\"\"\"", nullptr},
      {"\"", nullptr},
      {"'", nullptr},
      {"\"mixed'", nullptr},
      {"[evil]", nullptr},
      {"x = y", nullptr},
      {"%(host)s", nullptr},
      {"carriage\rinside", nullptr},
      {" padded ", "starts or ends with a blank"},
      {"trailing\t", "starts or ends with a blank"},
      {"one\ntwo", "holds a line break"},
      {"db\"\"\"\n[evil]\nprovider = x", "holds a line break"},
      {"carriage\r\nreturn", "holds a line break"},
      {"\"quoted\"", "starts and ends with the same quote character"},
      {"'single'", "starts and ends with the same quote character"},
      {"`ticks`", "starts and ends with the same quote character"},
      {"\"\"\"abc", "starts with three double quotes"},
      {std::string("nul\0byte", 8), "holds a NUL character"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.refusedBecause ? row.refusedBecause : "",
              pannet::ini::unwritableReason(row.value))
        << row.value;
    // Run in both places because the default section is written without a header and is called
    // "before the first section" in messages.
    for (const std::string section : {"DEFAULT", "db"}) {
      Document document;
      auto target = section == "DEFAULT" ? document.DefaultSection() : document.NewSection(section);
      target->SetKey("host", row.value);
      // A marker that a refused Write must leave in place, so a caller does not receive partial
      // text.
      std::string text = "unchanged";
      core::Error error = document.Write(&text);
      if (row.refusedBecause != nullptr) {
        ASSERT_TRUE(error) << row.value << " was written as " << text;
        EXPECT_EQ(std::string("the value of host ") +
                      (section == "DEFAULT" ? "before the first section" : "in section [db]") +
                      " " + row.refusedBecause,
                  error.getMessage());
        EXPECT_EQ("unchanged", text);
        continue;
      }
      ASSERT_FALSE(error) << row.value << ": " << error.getMessage();
      const std::string header = section == "DEFAULT" ? "" : "[db]\n";
      EXPECT_EQ(header + "host = " + row.value + "\n", text) << row.value;
      Document again = parsed(text);
      // The counts catch a value such as [evil] being taken for a header when read back.
      ASSERT_EQ(document.Sections().size(), again.Sections().size()) << text;
      const auto& keys = again.Sections().back()->Keys();
      ASSERT_EQ(1u, keys.size()) << text;
      EXPECT_EQ(std::vector<std::string>{row.value}, keys[0].Values) << text;
    }
  }
  // Section names the reader would take for another section, or for none.
  for (const std::string name : {"a\n[evil", "DEFAULT", " padded", "x\ny"}) {
    // The first name would open another section after its line break, and DEFAULT would merge into
    // the default section instead of staying separate.
    Document document;
    document.AppendSection(name)->SetKey("k", "v");
    std::string text;
    core::Error error = document.Write(&text);
    ASSERT_TRUE(error) << name << " was written as " << text;
    EXPECT_EQ(
        "section name \"" + name + "\" cannot be written: the file would not read it back as it is",
        error.getMessage());
  }
  Document document;
  // A closing bracket inside a name is allowed, since the header [a]b] is read up to its last
  // bracket.
  document.NewSection("a]b")->SetKey("k", "v");
  std::string text;
  ASSERT_FALSE(document.Write(&text));
  EXPECT_EQ("a]b", parsed(text).Sections().back()->Name());
}

// The section and key must exist, as both are dereferenced without a check. The document is passed
// along because a reference not found in the section is looked up in the default section.
std::string resolved(const Document& document, const std::string& section, const std::string& key) {
  auto found = document.GetSection(section);
  std::string value;
  core::Error error = found->ResolvedValue(*found->GetKey(key), document, &value);
  EXPECT_FALSE(error) << error.getMessage();
  return value;
}

TEST(IniDocument, ResolvesReferencesThroughSectionThenDefault) {
  // file needs more than one round: %(dir)s first becomes %(base)s/data, and base then comes from
  // the default section as /srv.
  Document document = parsed(
      "base = /srv\n"
      "self = %(self)s and %(self)s\n"
      "[s]\n"
      "dir = %(base)s/data\n"
      "file = %(dir)s/x and %(dir)s/y\n"
      "self = %(self)s\n"
      "missing = %(nothere)s\n"
      "loop = %(loop2)s\n"
      "loop2 = %(loop)s\n");
  EXPECT_EQ("/srv/data", resolved(document, "s", "dir"));
  EXPECT_EQ("/srv/data/x and /srv/data/y", resolved(document, "s", "file"));
  // A reference to a key that exists nowhere stays as text and is not an error.
  EXPECT_EQ("%(nothere)s", resolved(document, "s", "missing"));
  // A key naming itself takes the default section's key; that one, naming itself too, is
  // left as it is rather than doubled at every round.
  EXPECT_EQ("%(self)s and %(self)s", resolved(document, "DEFAULT", "self"));
  EXPECT_EQ("%(self)s and %(self)s", resolved(document, "s", "self"));
  // A cycle stops after a bounded number of rounds.
  const std::string loop = resolved(document, "s", "loop");
  // Which of the two names is left depends on the number of rounds, so both are accepted.
  EXPECT_TRUE(loop == "%(loop)s" || loop == "%(loop2)s") << loop;
}

// References that double a value at every round, through a chain of keys, stop at the limit
// with an error naming the key, before anything that size is made; keys naming each other
// are left as they are; a value just under the limit still resolves.
TEST(IniDocument, ResolvingStopsAtTheSizeLimit) {
  // Half the limit, so two references to it add up to exactly the limit, which still resolves. One
  // more x in the over row is refused.
  const std::string big(pannet::ini::kMaxResolvedValueSize / 2, 'x');
  // Each key names the next one twice, so k0 would grow to two to the power of 30 characters from
  // a text of a few hundred bytes.
  std::string chain;
  for (int i = 0; i < 30; ++i)
    chain += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s%(k" +
             std::to_string(i + 1) + ")s\n";
  chain += "k30 = x\n";
  // The number is written out here, so it has to change together with kMaxResolvedValueSize.
  const std::string grows = " grows past 1048576 bytes when its %(name)s references are resolved";
  const struct {
    std::string text;
    std::string section;
    std::string key;
    std::string value;  // when it resolves
    std::string error;  // else
  } rows[] = {
      {chain, "DEFAULT", "k0", "", "the value of k0 before the first section" + grows},
      {chain + "[s]\nx = %(k1)s\n", "s", "x", "", "the value of x in section [s]" + grows},
      {"a = %(b)s%(b)s\nb = %(a)s%(a)s\n", "DEFAULT", "a", "%(a)s%(a)s%(a)s%(a)s", ""},
      {"note = %(note)s%(note)s\n[s]\nx = %(note)s\n", "s", "x", "%(note)s%(note)s", ""},
      {"half = " + big + "\nwhole = %(half)s%(half)s\n", "DEFAULT", "whole", big + big, ""},
      {"half = " + big + "\nover = %(half)s%(half)sx\n", "DEFAULT", "over", "",
       "the value of over before the first section" + grows},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    Document document = parsed(row.text);
    auto section = document.GetSection(row.section);
    // A failed resolution must leave the output as it was, which the last check compares with this
    // marker.
    std::string value = "untouched";
    core::Error error = section->ResolvedValue(*section->GetKey(row.key), document, &value);
    if (row.error.empty()) {
      EXPECT_FALSE(error) << error.getMessage();
      EXPECT_EQ(row.value, value);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(row.error, error.getMessage());
    EXPECT_EQ("untouched", value);
  }
}

TEST(IniDocument, RandomInputNeverCrashes) {
  const std::vector<std::string> seeds = {
      "a = 1\n[s]\n# c\nk = v\nk = w\nq = \"\"\"x\ny\"\"\"\n[s]\nr = `t;`\n",
      "[alice]\nresource-profiles = small, large\nmax-cpus = %(x)s\n"};
  testing_support::forEachRandomInput(0x1417, [&](testing_support::RandomInput& input) {
    // The mutations use the parser's own delimiters, which makes odd but nearly valid text
    // likelier than random bytes would.
    const std::string text =
        input.mutate(input.pick(seeds), {"[", "]", "=", ":", "\"\"\"", "`", "\n", "%(", ")s"});
    Document document;
    core::Error error = Document::Parse(text, &document);
    if (error) {
      // rfind with position 0 tests for a prefix: a parse error must name its line.
      EXPECT_EQ(0u, error.getMessage().rfind("INI line ", 0)) << error.getMessage();
      return;
    }
    // Whatever was read and can be written reads back the same.
    std::string written;
    // A refusal is fine here, because the parser reads more than Write accepts: the first seed
    // holds a triple-quoted value with a line break.
    if (!document.Write(&written)) {
      Document again;
      core::Error reread = Document::Parse(written, &again);
      ASSERT_FALSE(reread) << reread.getMessage() << "\n" << written;
      ASSERT_EQ(document.Sections().size(), again.Sections().size()) << written;
      // Compared by position, since names can repeat, as [s] does in the first seed, and a lookup
      // by name would return the first one again.
      for (std::size_t s = 0; s < document.Sections().size(); ++s) {
        const auto& keys = document.Sections()[s]->Keys();
        const auto& keysAgain = again.Sections()[s]->Keys();
        ASSERT_EQ(keys.size(), keysAgain.size()) << written;
        for (std::size_t k = 0; k < keys.size(); ++k)
          EXPECT_EQ(keys[k].value(), keysAgain[k].value()) << written;
      }
    }
    // The result is ignored, as random references may well exceed the size limit. What matters is
    // that resolving ends without a crash.
    for (const auto& section : document.Sections()) {
      for (const auto& key : section->Keys()) {
        std::string value;
        (void)section->ResolvedValue(key, document, &value);
      }
    }
  });
}

}  // namespace
