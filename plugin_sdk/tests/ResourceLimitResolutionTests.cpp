// Combining the limits of several matching profile sections in the three modes, for the
// floating-point (CPUs, memory) and the integer (GPUs) form alike.

#include <plugin_sdk/ResourceLimitResolution.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

// An entry of -999 stands for a section that matches but does not set the limit.
constexpr int kUnset = -999;

struct Case {
  std::string name;
  std::vector<int> values;
  int lastMatch;
  int min;
  int max;
};

template <typename T>
std::vector<boost::optional<T>> entries(const std::vector<int>& values) {
  std::vector<boost::optional<T>> result;
  for (int value : values) {
    if (value == kUnset)
      result.emplace_back();
    else
      result.emplace_back(static_cast<T>(value));
  }
  return result;
}

template <typename T>
void expectTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = entries<T>(c.values);
    EXPECT_EQ(resolveResourceLimit(values, ResourceLimitMode::LastMatch), T(c.lastMatch));
    EXPECT_EQ(resolveResourceLimit(values, ResourceLimitMode::Min), T(c.min));
    EXPECT_EQ(resolveResourceLimit(values, ResourceLimitMode::Max), T(c.max));
    // A mode byte outside the three known values behaves as LastMatch.
    EXPECT_EQ(resolveResourceLimit(values, static_cast<ResourceLimitMode>(7)), T(c.lastMatch));
  }
}

const std::vector<Case> kCases = {
    // All users 4, a group 8, a second group of the user that does not set the limit.
    {"worked example", {4, 8, kUnset}, 8, 4, 0},
    {"without the second group", {4, 8}, 8, 4, 8},
    {"no matching section", {}, 0, 0, 0},
    {"sections without the limit", {kUnset, kUnset}, 0, 0, 0},
    {"user section lifts the limit", {512, 0}, 0, 512, 0},
    {"negative met before 0", {16, -1, 0}, 0, -1, -1},
    {"0 met before negative", {16, 0, -1}, -1, -1, 0},
    {"two groups in file order", {2, 6}, 6, 2, 6},
    {"swapped in the file", {6, 2}, 2, 2, 6},
    {"0 is skipped by min", {0, 3}, 3, 3, 0},
    {"user section tightens", {4, 8, 2}, 2, 2, 8},
    {"only a negative", {-5}, -5, -5, -5},
    {"0 first, then limits", {0, 2048, 1024}, 1024, 1024, 0},
    {"negative between limits", {2048, -1, 1024}, 1024, -1, -1},
    {"last match may be negative", {4, -2}, -2, -2, -2},
    {"unset before a value", {kUnset, 3}, 3, 3, 0},
};

TEST(ResolveResourceLimit, DoubleTable) {
  expectTable<double>(kCases);
}

TEST(ResolveResourceLimit, IntTable) {
  expectTable<int>(kCases);
}

TEST(ResolveResourceLimit, FractionsAndNegativeZero) {
  const std::vector<boost::optional<double>> values{2.5, 0.5, 1.25};
  EXPECT_EQ(resolveResourceLimit(values, ResourceLimitMode::LastMatch), 1.25);
  EXPECT_EQ(resolveResourceLimit(values, ResourceLimitMode::Min), 0.5);
  EXPECT_EQ(resolveResourceLimit(values, ResourceLimitMode::Max), 2.5);

  // Negative zero is no limit, not a negative value returned at once.
  const std::vector<boost::optional<double>> withNegativeZero{4.0, -0.0, 3.0};
  EXPECT_EQ(resolveResourceLimit(withNegativeZero, ResourceLimitMode::Min), 3.0);
  EXPECT_EQ(resolveResourceLimit(withNegativeZero, ResourceLimitMode::Max), 0.0);
}

}  // namespace
}  // namespace job_launcher::impls
