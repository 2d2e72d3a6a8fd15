/*
 * Checks reading a text file into a collection, line by line through a parser callback, and
 * writing a collection back through a formatter callback. The parser's answer decides whether a
 * line is added, skipped or ends the reading. Vectors and maps both serve as destinations, which
 * shows where new items go and what happens to repeated keys. Failures of the file and exceptions
 * from a callback both come back as an Error that names the path.
 */
#include <core/CollectionFiles.hpp>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

namespace core {
namespace {

using Lines = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

class CollectionFiles : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, so the content is on disk
  // before the path is returned. Writing the same name again replaces the file, which lets the
  // table loops reuse "f".
  FilePath write(const std::string& name, const std::string& content) {
    std::ofstream(dir_.file(name), std::ios::binary) << content;
    return FilePath(dir_.file(name));
  }
  std::string contentOf(const FilePath& path) {
    std::ifstream in(path.getPath(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  testing_support::TempDir dir_;
};

// Accepts each line unchanged, so the result shows exactly how the reader split and trimmed the
// text.
ReadCollectionAction keepLine(const std::string& line, std::string* item) {
  *item = line;
  return ReadCollectionAddLine;
}

// Splits at the first "=", so "a=1" becomes the pair a and 1 and later equals signs would stay in
// the value. A line without one is ignored and is no error.
ReadCollectionAction keyValue(const std::string& line, std::pair<std::string, std::string>* item) {
  auto equals = line.find('=');
  if (equals == std::string::npos)
    return ReadCollectionIgnoreLine;
  *item = {line.substr(0, equals), line.substr(equals + 1)};
  return ReadCollectionAddLine;
}

TEST_F(CollectionFiles, ReadsLines) {
  // A newline ends a line and does not start a new one: "a\nb\n" and "a\nb" both give two items,
  // and "\n" gives one empty item. With trim, lines left empty are dropped before the parser sees
  // them. The explicit sizes in the NUL row keep the bytes after the zero.
  struct Case {
    const char* name;
    std::string content;
    bool trim;
    Lines expected;
  } cases[] = {
      {"newline at end adds nothing", "a\nb\n", false, {"a", "b"}},
      {"last line without newline", "a\nb", false, {"a", "b"}},
      {"empty file", "", false, {}},
      {"empty lines kept", "a\n\n\nb\n", false, {"a", "", "", "b"}},
      {"lone newline", "\n", false, {""}},
      {"trim drops blank and tab lines", "  a  \n \t \n\t\nb\t\n   ", true, {"a", "b"}},
      {"carriage return stays without trim", "a\r\nb\r\n", false, {"a\r", "b\r"}},
      {"carriage return trimmed", "a\r\nb\r\n", true, {"a", "b"}},
      {"NUL bytes kept", std::string("a\0b\n", 4), false, {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    Lines lines;
    Error error = readCollectionFromFile<Lines>(write("f", c.content), &lines, keepLine, c.trim);
    EXPECT_FALSE(error) << c.name << ": " << error;
    EXPECT_EQ(lines, c.expected) << c.name;
  }
}

TEST_F(CollectionFiles, ItemsReadGoInFrontOfAVector) {
  Lines lines = {"z"};
  // The collection type comes from the destination alone.
  ASSERT_FALSE(readCollectionFromFile(write("f", "a\nb\n"), &lines, keepLine));
  // The destination is not cleared, and the new items keep their file order in front of what was
  // there.
  EXPECT_EQ(lines, (Lines{"a", "b", "z"}));
}

TEST_F(CollectionFiles, ParserDecides) {
  int calls = 0;
  auto stopAtThird = [&calls](const std::string& line, std::string* item) {
    ++calls;
    if (calls == 3)
      return ReadCollectionTerminate;
    *item = line;
    return ReadCollectionAddLine;
  };
  Lines lines;
  ASSERT_FALSE(readCollectionFromFile<Lines>(write("f", "1\n2\n3\n4\n5\n"), &lines, stopAtThird));
  EXPECT_EQ(lines, (Lines{"1", "2"}));
  EXPECT_EQ(calls, 3);

  // Skips, and answers that are none of the three, drop the line.
  auto oddOnly = [](const std::string& line, std::string* item) {
    *item = line;
    int n = std::stoi(line);
    return n % 2 ? ReadCollectionAddLine
                 : static_cast<ReadCollectionAction>(n == 2 ? ReadCollectionIgnoreLine : 9);
  };
  lines.clear();
  ASSERT_FALSE(readCollectionFromFile<Lines>(write("f", "1\n2\n3\n4\n5\n"), &lines, oddOnly));
  EXPECT_EQ(lines, (Lines{"1", "3", "5"}));

  // Without trim an empty line reaches the parser.
  Lines seen;
  // Records every line but adds none, so `seen` holds what reached the parser and not what was
  // stored.
  auto record = [&seen](const std::string& line, std::string*) {
    seen.push_back(line);
    return ReadCollectionIgnoreLine;
  };
  ASSERT_FALSE(readCollectionFromFile<Lines>(write("f", "a\n\nb"), &lines, record));
  EXPECT_EQ(seen, (Lines{"a", "", "b"}));
}

TEST_F(CollectionFiles, MapKeepsFirstValueOfARepeatedKey) {
  // An entry already in the map wins over the file, so "b" and "old" keep their values. Within the
  // file the first one wins: "a=1" stays and "a=3" is dropped.
  Map map = {{"old", "kept"}, {"b", "before"}};
  ASSERT_FALSE(readCollectionFromFile<Map>(write("m", "a=1\nno equals\nb=2\na=3\nold=new\n"), &map,
                                           keyValue, true));
  EXPECT_EQ(map, (Map{{"a", "1"}, {"b", "before"}, {"old", "kept"}}));
}

TEST_F(CollectionFiles, ReadFailures) {
  Lines lines = {"z"};
  FilePath missing(dir_.file("missing"));
  Error error = readCollectionFromFile<Lines>(missing, &lines, keepLine);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_EQ(error.getProperty("path"), missing.getPath());
  // A failed open leaves the destination with its earlier item.
  EXPECT_EQ(lines, Lines{"z"});

  // A directory opens like a file but cannot be read; that is no empty collection.
  error = readCollectionFromFile<Lines>(FilePath(dir_.str()), &lines, keepLine);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EISDIR);
  EXPECT_EQ(error.getProperty("path"), FilePath(dir_.str()).getPath());

  // An exception from the parser does not escape: it becomes an EIO error with the exception's
  // text in "what". Items added before it stay, and lines after it are not read.
  auto throwing = [](const std::string& line, std::string* item) {
    if (line == "bad")
      throw std::runtime_error("cannot parse bad");
    *item = line;
    return ReadCollectionAddLine;
  };
  lines.clear();
  FilePath file = write("f", "good\nbad\nlater\n");
  error = readCollectionFromFile<Lines>(file, &lines, throwing);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), EIO);
  EXPECT_EQ(error.getProperty("what"), "cannot parse bad");
  EXPECT_EQ(error.getProperty("path"), file.getPath());
  EXPECT_EQ(lines, Lines{"good"});
}

TEST_F(CollectionFiles, Writes) {
  FilePath file(dir_.file("out"));
  auto same = [](const std::string& item) { return item; };
  ASSERT_FALSE(writeCollectionToFile<Lines>(file, Lines{"a", "", "b c"}, same));
  // Each item is followed by a newline, so the empty item in the middle shows as an empty line.
  EXPECT_EQ(contentOf(file), "a\n\nb c\n");

  // Replaces what was there; an empty collection leaves an empty file.
  ASSERT_FALSE(writeCollectionToFile<Lines>(file, Lines{}, same));
  EXPECT_TRUE(file.exists());
  EXPECT_EQ(contentOf(file), "");

  // The file follows the map's order by key and not the order of this list, so "a" is written
  // first.
  Map map = {{"b", "2"}, {"a", "1"}};
  ASSERT_FALSE(writeCollectionToFile<Map>(
      file, map, [](const Map::value_type& item) { return item.first + "=" + item.second; }));
  EXPECT_EQ(contentOf(file), "a=1\nb=2\n");

  Map back;
  // What the formatter wrote must be readable by keyValue again, giving an equal map.
  ASSERT_FALSE(readCollectionFromFile<Map>(file, &back, keyValue, true));
  EXPECT_EQ(back, map);
}

TEST_F(CollectionFiles, WriteFailures) {
  // /dev/full takes the open and refuses every write.
  Error error = writeCollectionToFile<Lines>(FilePath("/dev/full"), Lines{"a"},
                                             [](const std::string& item) { return item; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), 5);

  // The parent directory does not exist, so the file cannot be created.
  FilePath noDirectory(dir_.file("missing/out"));
  error = writeCollectionToFile<Lines>(noDirectory, Lines{"a"},
                                       [](const std::string& item) { return item; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getProperty("path"), noDirectory.getPath());

  // A formatter that throws: the lines before it stay, the error names the file.
  FilePath file(dir_.file("out"));
  // The second item throws after "a" has been written. The third is not written, which leaves just
  // "a\n" in the file.
  error = writeCollectionToFile<Lines>(file, Lines{"a", "bad", "c"}, [](const std::string& item) {
    if (item == "bad")
      throw std::invalid_argument("cannot format bad");
    return item;
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EIO);
  EXPECT_EQ(error.getProperty("what"), "cannot format bad");
  EXPECT_EQ(error.getProperty("path"), file.getPath());
  EXPECT_EQ(contentOf(file), "a\n");
}

}  // namespace
}  // namespace core
