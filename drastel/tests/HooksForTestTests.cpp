#include <drastel/HooksForTest.hpp>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drastel {
namespace {

struct HooksCase {
  const char* name;
  std::map<std::string, std::string> environment;
  // Expected hooks, or the part of the usage failure.
  std::optional<unsigned> delay;
  std::optional<std::string> failText;
  int failStatus;
  const char* failure;
};

TEST(HooksForTest, ReadFromTheEnvironment) {
  const HooksCase cases[] = {
      {"none", {}, std::nullopt, std::nullopt, 1, nullptr},
      {"empty values are off",
       {{kHandOverDelayVariable, ""}, {kFailStatusVariable, ""}},
       std::nullopt,
       std::nullopt,
       1,
       nullptr},
      {"delay", {{kHandOverDelayVariable, "250"}}, 250u, std::nullopt, 1, nullptr},
      {"zero delay", {{kHandOverDelayVariable, "0"}}, 0u, std::nullopt, 1, nullptr},
      {"largest delay",
       {{kHandOverDelayVariable, "999999999"}},
       999999999u,
       std::nullopt,
       1,
       nullptr},
      {"fail text alone exits 1", {{kFailTextVariable, "boom"}}, std::nullopt, "boom", 1, nullptr},
      {"empty fail text is set", {{kFailTextVariable, ""}}, std::nullopt, "", 1, nullptr},
      {"fail with status",
       {{kFailTextVariable, "x"}, {kFailStatusVariable, "255"}},
       std::nullopt,
       "x",
       255,
       nullptr},
      {"status 0",
       {{kFailTextVariable, "x"}, {kFailStatusVariable, "0"}},
       std::nullopt,
       "x",
       0,
       nullptr},
      {"both", {{kHandOverDelayVariable, "5"}, {kFailTextVariable, "y"}}, 5u, "y", 1, nullptr},
      {"negative delay",
       {{kHandOverDelayVariable, "-1"}},
       std::nullopt,
       std::nullopt,
       1,
       kHandOverDelayVariable},
      {"delay with unit",
       {{kHandOverDelayVariable, "10ms"}},
       std::nullopt,
       std::nullopt,
       1,
       kHandOverDelayVariable},
      {"delay too long",
       {{kHandOverDelayVariable, "1000000000"}},
       std::nullopt,
       std::nullopt,
       1,
       kHandOverDelayVariable},
      {"status above 255",
       {{kFailTextVariable, "x"}, {kFailStatusVariable, "256"}},
       std::nullopt,
       std::nullopt,
       1,
       kFailStatusVariable},
      {"status not a number",
       {{kFailTextVariable, "x"}, {kFailStatusVariable, "0x1"}},
       std::nullopt,
       std::nullopt,
       1,
       kFailStatusVariable},
  };
  for (const HooksCase& row : cases) {
    SCOPED_TRACE(row.name);
    Outcome<HooksForTest> hooks = readHooksForTest([&](const char* name) -> const char* {
      auto entry = row.environment.find(name);
      return entry == row.environment.end() ? nullptr : entry->second.c_str();
    });
    if (row.failure != nullptr) {
      ASSERT_FALSE(hooks);
      EXPECT_EQ(hooks.error().exitCode, kExitUsage);
      EXPECT_NE(hooks.error().message.find(row.failure), std::string::npos)
          << hooks.error().message;
      continue;
    }
    ASSERT_TRUE(hooks) << hooks.error().message;
    EXPECT_EQ(hooks->handOverDelayMs, row.delay);
    EXPECT_EQ(hooks->failText, row.failText);
    EXPECT_EQ(hooks->failStatus, row.failStatus);
  }
}

}  // namespace
}  // namespace drastel
