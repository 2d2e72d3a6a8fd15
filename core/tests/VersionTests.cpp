/*
 * Checks how versions compare and print, and the text that describes the build. Comparison treats
 * missing components as zero, while printing keeps just the components given, so 3.6 and 3.6.0 can
 * be equal yet read differently.
 */
#include <core/BuildVersion.hpp>
#include <core/Version.hpp>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Version, OrdersComponentByComponentWithMissingOnesAsZero) {
  struct Row {
    Version left;
    Version right;
    int expected;  // -1 left below, 0 equal, 1 left above
  };
  // Components compare as numbers from the left: 3.10.0 is above 3.9.9 because 10 > 9, though "10"
  // sorts before "9" as text. In {3, -1} against {3} the missing part counts as 0, so -1 is below
  // it.
  const std::vector<Row> rows{
      {{3, 2}, {3, 2, 0}, 0},     {{}, {0, 0, 0}, 0},          {{}, {0, 0, 1}, -1},
      {{}, {3, 2, 0}, -1},        {{3, 6, 0}, {3, 6, 1}, -1},  {{3, 6}, {3, 6, 1}, -1},
      {{3, 10, 0}, {3, 9, 9}, 1}, {{4}, {3, 99, 99}, 1},       {{3, 9, 0, 1}, {3, 9}, 1},
      {{3, -1}, {3}, -1},         {{2, 28, 0}, {2, 28, 0}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.left.asString() + " vs " + row.right.asString());
    const int actual = row.left < row.right ? -1 : (row.left == row.right ? 0 : 1);
    EXPECT_EQ(actual, row.expected);
    // The order is antisymmetric: swapping the sides flips the answer.
    const int swapped = row.right < row.left ? -1 : (row.right == row.left ? 0 : 1);
    EXPECT_EQ(swapped, -row.expected);
  }
}

TEST(Version, TextJoinsTheComponentsAsGiven) {
  EXPECT_EQ(Version({3, 9, 0}).asString(), "3.9.0");
  EXPECT_EQ(Version({3, 6}).asString(), "3.6");
  EXPECT_EQ(Version().asString(), "");
  EXPECT_EQ(Version(std::vector<int>{-1, 2, 3}).asString(), "-1.2.3");
}

TEST(BuildVersion, TextHasTheBuildLinesAndTheExecutableOnlyWhenGiven) {
  // The revision changes with each configure step, so only its form can be checked, and the
  // expected text below is built from it.
  const std::string revision = build::revision();
  // ISO 8601 UTC time of the configure step, "." and the short commit id.
  EXPECT_TRUE(std::regex_match(
      revision, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\.([0-9a-f]{4,}|unknown))")))
      << revision;
  // This literal and the one below must change together with the product version.
  EXPECT_EQ(build::productVersion(), "2.28.0-615");

  const std::string threeLines =
      "Version 2.28.0-615\nRevision " + revision + "\nPlugin API Version 3.9.0\n";
  EXPECT_EQ(build::versionText(Version{3, 9, 0}), threeLines);
  EXPECT_EQ(build::versionText(Version{3, 9, 0}, "/usr/lib/vexmoor/bin/vexmoor-launcher"),
            threeLines + "Executable /usr/lib/vexmoor/bin/vexmoor-launcher\n");
}

}  // namespace
}  // namespace core
