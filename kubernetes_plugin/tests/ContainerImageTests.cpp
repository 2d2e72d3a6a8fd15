// Container image lists: one entry, one list (last-match mode) and the lists of several
// matching profile sections (merge mode), with the warnings an administrator sees.

#include <kubernetes_plugin/ContainerImage.hpp>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

using core::log::LogLevel;
using Images = std::vector<std::pair<std::string, std::string>>;

// The pairs come out in the set's own iteration order, so comparing them with a literal list
// checks the ordering as well as the contents.
Images asPairs(const std::set<ContainerImage>& images) {
  Images pairs;
  for (const ContainerImage& image : images)
    pairs.emplace_back(image.url, image.label);
  return pairs;
}

// Keeps the warnings in the order they were logged and drops the other levels, so a test can match
// them by index and also prove that there were no more of them.
std::vector<std::string> warnings(const test_support::LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& [level, line] : log.lines()) {
    if (level == LogLevel::WARNING)
      lines.push_back(line);
  }
  return lines;
}

// True for exactly one matching warning: one logged twice fails the test just as a missing one
// does.
bool hasWarning(const test_support::LogCapture& log, const std::string& text) {
  return log.count(LogLevel::WARNING, {text}) == 1;
}

// The optional label separates two cases that look alike: without "::" there is no label at all,
// while "ubuntu::" has a label that is empty. The first "::" splits the entry, so "img::a::b"
// gives the label "a::b" and "img:::x" gives ":x". Both halves are trimmed of blanks, tabs and
// line ends.
TEST(ContainerImageEntry, Table) {
  struct Case {
    std::string entry;
    std::string url;
    std::optional<std::string> label;
  } cases[] = {
      {"ubuntu:22.04", "ubuntu:22.04", std::nullopt},
      {"ubuntu:22.04::Ubuntu", "ubuntu:22.04", "Ubuntu"},
      {"ubuntu::", "ubuntu", ""},
      // Single colons belong to the URL: registry port and tag.
      {"reg.example:5000/team/r:4.3::R 4.3", "reg.example:5000/team/r:4.3", "R 4.3"},
      {" \t img \n:: My label \r", "img", "My label"},
      {"::only label", "", "only label"},
      {"img::a::b", "img", "a::b"},
      {"   ", "", std::nullopt},
      {"", "", std::nullopt},
      {"img:::x", "img", ":x"},
  };
  for (const Case& c : cases) {
    // The quotes around the entry make leading and trailing blanks visible when a case fails.
    SCOPED_TRACE("entry '" + c.entry + "'");
    const ContainerImageEntry entry = parseContainerImageEntry(c.entry);
    EXPECT_EQ(entry.url, c.url);
    EXPECT_EQ(entry.label, c.label);
  }
}

TEST(ParseImagesString, LabelsDefaultToTheUrlAndTheSetIsOrderedByUrl) {
  test_support::LogCapture log;
  // The list is written out of order on purpose: zeta, alpha, mid must come back as alpha, mid,
  // zeta. Only the entry without "::" takes its URL as label; "mid::" keeps its empty one.
  EXPECT_EQ(asPairs(parseImagesString("zeta,alpha::Alpha,mid::")),
            (Images{{"alpha", "Alpha"}, {"mid", ""}, {"zeta", "zeta"}}));
  // An empty text counts as no entries and logs nothing, unlike ",", which is two empty pieces and
  // gives two warnings.
  EXPECT_TRUE(parseImagesString("").empty());
  EXPECT_TRUE(warnings(log).empty());
}

TEST(ParseImagesString, EmptyUrlsAreSkippedWithTheirPieceQuoted) {
  struct Case {
    // One warning is expected per empty piece, and a comma at either end makes such a piece: "a,"
    // is "a" and "". The piece is quoted as written, before trimming, so "a, ,b" reports ' ' and
    // not ''.
    std::string text;
    std::vector<std::string> pieces;  // quoted by the warnings, in order
    Images images;
  } cases[] = {
      {"a, ,b", {" "}, {{"a", "a"}, {"b", "b"}}},
      {"a,,b", {""}, {{"a", "a"}, {"b", "b"}}},
      {"a,", {""}, {{"a", "a"}}},
      {",a", {""}, {{"a", "a"}}},
      {"::label,a", {"::label"}, {{"a", "a"}}},
      {",", {"", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    // A new capture for each case keeps the warnings of earlier cases out of the count below.
    test_support::LogCapture log;
    EXPECT_EQ(asPairs(parseImagesString(c.text)), c.images);
    const std::vector<std::string> lines = warnings(log);
    // This must stop the test on a mismatch, because the loop below indexes the expected pieces by
    // the number of warnings.
    ASSERT_EQ(lines.size(), c.pieces.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("Ignoring container image entry with empty image URL: '" +
                              c.pieces[i] + "'"),
                std::string::npos)
          << lines[i];
    }
  }
}

TEST(ParseImagesString, RepeatedUrlKeepsTheFirstEntry) {
  test_support::LogCapture log;
  EXPECT_EQ(asPairs(parseImagesString("u::first,u::l")), (Images{{"u", "first"}}));
  EXPECT_TRUE(hasWarning(log, "Duplicate container image URL 'u' - keeping first label, "
                              "ignoring 'l'"));

  // The later entry without a label is named by its URL.
  test_support::LogCapture second;
  // Blanks are trimmed before URLs are compared, so " u " repeats "u".
  EXPECT_EQ(asPairs(parseImagesString("u::first, u ")), (Images{{"u", "first"}}));
  EXPECT_TRUE(hasWarning(second, "Duplicate container image URL 'u' - keeping first label, "
                                 "ignoring 'u'"));
}

// The last section with a non-empty label wins. With "img::All", "img::G" and "img::" the user's
// empty label is passed over and "G" is taken. If no section has a non-empty label, an explicit
// empty one stays empty, and the URL is used only when no label was written at all.
TEST(MergeContainerImages, MostSpecificSectionDecidesTheLabel) {
  using Values = std::vector<boost::optional<std::string>>;
  struct Case {
    std::string name;
    Values values;  // all users first, the user's own section last
    Images images;
  } cases[] = {
      {"user without label, all users with", {std::string("img::All"), std::string("img")},
       {{"img", "All"}}},
      {"labels in both", {std::string("img::All"), std::string("img::Mine")}, {{"img", "Mine"}}},
      {"empty label filled from a group", {std::string("img::All"), std::string("img::G"),
                                           std::string("img::")},
       {{"img", "G"}}},
      {"no label anywhere", {std::string("img"), std::string("img")}, {{"img", "img"}}},
      {"empty label and no other", {std::string("img"), std::string("img::")}, {{"img", ""}}},
      {"lists are joined",
       {std::string("a,b::B"), boost::none, std::string("c")},
       {{"a", "a"}, {"b", "B"}, {"c", "c"}}},
      {"sections without the key are skipped", {boost::none, std::string(""), boost::none}, {}},
      {"no matching section", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    // A section that is none and a section that is an empty text both add no images and no
    // warnings.
    EXPECT_EQ(asPairs(mergeContainerImages(c.values)), c.images);
    // Repeats across sections are the point of merging and are not warned about.
    EXPECT_TRUE(warnings(log).empty());
  }
}

TEST(MergeContainerImages, RepeatWithinOneSectionIsWarnedAndTheFirstKept) {
  test_support::LogCapture log;
  // The second section splits into "u::first", "u::second", " " and "". Its first entry for u is
  // kept, and that label then beats "All" from the less specific section.
  const std::vector<boost::optional<std::string>> values{std::string("u::All"),
                                                         std::string("u::first,u::second, ,")};
  EXPECT_EQ(asPairs(mergeContainerImages(values)), (Images{{"u", "first"}}));
  EXPECT_TRUE(hasWarning(log, "Duplicate container image URL 'u' within the same profile section "
                              "- keeping first label, ignoring later occurrence"));
  EXPECT_TRUE(hasWarning(log, "Ignoring container image entry with empty image URL: ' '"));
  EXPECT_TRUE(hasWarning(log, "Ignoring container image entry with empty image URL: ''"));
  // Three in total: one repeat and two empty pieces. The u of the first section adds none, since
  // it is repeated only across sections.
  EXPECT_EQ(warnings(log).size(), 3u);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
