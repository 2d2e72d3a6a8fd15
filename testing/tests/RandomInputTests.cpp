/*
 * Checks that random test input can be reproduced from its seed, and that the loop feeding it to
 * test cases obeys its environment settings. The first tests draw from a RandomInput built with a
 * fixed seed. The later ones go through forEachRandomInput, with settings put in place by
 * ScopedEnv for one scope at a time. Cases are compared by the strings they draw, so a replay
 * counts as exact only if its whole sequence matches.
 */
#include <testing/RandomInput.hpp>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using testing_support::forEachRandomInput;
using testing_support::RandomInput;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so its text must outlive this object. The value need not, since
  // setenv copies it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // unset variable leaves old_ without a value, distinct from one set to the empty string, so
    // the destructor knows whether to restore or unset.
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly over a newer setting.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a case draws: enough calls that a replay which drifts shows up.
std::vector<std::string> draws(RandomInput& input) {
  std::vector<std::string> result;
  for (int i = 0; i < 20; ++i) {
    result.push_back(input.mutate("GET /path?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", {"\r\n", ":"}));
    result.push_back(input.bytes(64));
  }
  return result;
}

// The outer size is the number of cases the loop ran, and each element holds the 40 strings that
// case drew.
std::vector<std::vector<std::string>> runLoop(std::uint64_t baseSeed) {
  std::vector<std::vector<std::string>> cases;
  forEachRandomInput(baseSeed, [&](RandomInput& input) { cases.push_back(draws(input)); });
  return cases;
}

TEST(RandomInput, SameSeedGivesSameInputDifferentSeedsDiffer) {
  RandomInput first(42);
  RandomInput again(42);
  RandomInput other(43);
  const auto drawn = draws(first);
  EXPECT_EQ(drawn, draws(again));
  EXPECT_NE(drawn, draws(other));
}

TEST(RandomInput, BytesStayWithinLengthAndCoverEveryKindOfByte) {
  // The fixed seed makes the coverage checks below come out the same on each run.
  RandomInput input(7);
  bool sawNul = false;
  bool sawHigh = false;
  bool sawEmpty = false;
  bool sawFull = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string bytes = input.bytes(8);
    ASSERT_LE(bytes.size(), 8u);
    sawEmpty = sawEmpty || bytes.empty();
    sawFull = sawFull || bytes.size() == 8;
    for (char c : bytes) {
      sawNul = sawNul || c == '\0';
      sawHigh = sawHigh || static_cast<unsigned char>(c) > 0x7f;
    }
  }
  EXPECT_TRUE(sawNul);
  EXPECT_TRUE(sawHigh);
  EXPECT_TRUE(sawEmpty);
  EXPECT_TRUE(sawFull);
  EXPECT_EQ(input.bytes(0), "");
}

TEST(RandomInput, MutationsChangeTheTextAndUseTheGivenTokens) {
  RandomInput input(11);
  const std::string seed = "{\"name\": \"value\", \"list\": [1, 2]}";
  int changed = 0;
  bool usedToken = false;
  std::set<std::string> distinct;
  for (int i = 0; i < 500; ++i) {
    const std::string text = input.mutate(seed, {"@TOKEN@"});
    changed += text != seed ? 1 : 0;
    usedToken = usedToken || text.find("@TOKEN@") != std::string::npos;
    distinct.insert(text);
  }
  // Some edits may cancel out (a swap of two equal bytes), but most must not.
  EXPECT_GT(changed, 400);
  EXPECT_GT(distinct.size(), 300u);
  EXPECT_TRUE(usedToken);
}

TEST(RandomInput, MutatingEmptyOrTinyTextsNeverFails) {
  RandomInput input(3);
  bool grew = false;
  // For the empty text, growing is the only change an edit can make.
  for (const std::string seed : {"", "a", "\n"}) {
    for (int i = 0; i < 200; ++i) {
      const std::string text = input.mutate(seed);
      grew = grew || text.size() > seed.size();
    }
  }
  EXPECT_TRUE(grew);
}

TEST(RandomInput, CaseCountComesFromTheEnvironment) {
  {
    ScopedEnv cases("VX_RANDOM_INPUT_CASES", "7");
    EXPECT_EQ(runLoop(1).size(), 7u);
  }
  {
    // An empty value counts as no setting, so the default number of cases runs.
    ScopedEnv cases("VX_RANDOM_INPUT_CASES", "");
    EXPECT_EQ(runLoop(1).size(), testing_support::kDefaultRandomInputCases);
  }
}

TEST(RandomInput, ALoopMayAskForMoreCasesByDefault) {
  std::size_t count = 0;
  {
    ScopedEnv cases("VX_RANDOM_INPUT_CASES", "");
    forEachRandomInput(
        5, [&](RandomInput&) { ++count; }, 1234);
  }
  EXPECT_EQ(count, 1234u);
  count = 0;
  {
    // The environment still decides when set.
    ScopedEnv cases("VX_RANDOM_INPUT_CASES", "3");
    forEachRandomInput(
        5, [&](RandomInput&) { ++count; }, 1234);
  }
  EXPECT_EQ(count, 3u);
}

TEST(RandomInput, CasesOfOneLoopAllDiffer) {
  ScopedEnv cases("VX_RANDOM_INPUT_CASES", "50");
  const auto all = runLoop(99);
  // The set drops equal cases, so the sizes match only if no two cases drew the same strings.
  const std::set<std::vector<std::string>> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
}

// The promise a failure makes: the seed it prints replays exactly the case that failed.
TEST(RandomInput, PrintedSeedReplaysTheFailingCase) {
  ScopedEnv cases("VX_RANDOM_INPUT_CASES", "30");
  const auto all = runLoop(5);
  std::vector<std::uint64_t> seeds;
  // Seeds are recorded in loop order, so seeds[17] belongs to the case whose draws are all[17].
  forEachRandomInput(5, [&](RandomInput& input) { seeds.push_back(input.seed()); });
  ASSERT_EQ(seeds.size(), 30u);

  const std::size_t failing = 17;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    std::size_t index = 0;
    // The index runs from 0 to 29, so the expectation fails once, in case 17. The reporter's block
    // ends before the checks below, which it would otherwise intercept too.
    forEachRandomInput(5, [&](RandomInput&) { EXPECT_NE(index++, failing); });
  }
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  const std::string key = "VX_RANDOM_INPUT_SEED=";
  const std::size_t at = message.find(key);
  ASSERT_NE(at, std::string::npos) << message;
  EXPECT_NE(message.find("case 17"), std::string::npos) << message;
  // Takes the run of digits after the key: with the 21-character key at 100 and the first
  // non-digit at 126, that is 5 characters from 121.
  const std::string printed =
      message.substr(at + key.size(),
                     message.find_first_not_of("0123456789", at + key.size()) - (at + key.size()));
  EXPECT_EQ(printed, std::to_string(seeds[failing]));

  ScopedEnv replay("VX_RANDOM_INPUT_SEED", printed.c_str());
  const auto replayed = runLoop(5);
  // One case runs although the count is still set to 30: a given seed overrides both the count and
  // the base seed.
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0], all[failing]);
}

TEST(RandomInput, EscapingExceptionFailsWithTheSeedAndTheLoopGoesOn) {
  ScopedEnv cases("VX_RANDOM_INPUT_CASES", "3");
  int ran = 0;
  EXPECT_NONFATAL_FAILURE(forEachRandomInput(8,
                                             [&](RandomInput&) {
                                               // The second case throws, and the final count of 3
                                               // shows that the third still ran.
                                               if (ran++ == 1)
                                                 throw std::runtime_error("parser blew up");
                                             }),
                          "parser blew up");
  EXPECT_EQ(ran, 3);
}

TEST(RandomInput, MalformedSettingsFailNamingTheVariable) {
  struct Row {
    const char* name;
    const char* value;
  };
  const Row rows[] = {
      {"VX_RANDOM_INPUT_CASES", "ten"},
      {"VX_RANDOM_INPUT_CASES", "-1"},
      {"VX_RANDOM_INPUT_SEED", "0x12"},
      {"VX_RANDOM_INPUT_SEED", "99999999999999999999999"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "=" + row.value);
    ScopedEnv setting(row.name, row.value);
    // For a count row this repeats the malformed value, because a plain "2" would overwrite it.
    // The guards unwind in reverse order, so the original value returns last.
    ScopedEnv few("VX_RANDOM_INPUT_CASES",
                  std::string(row.name) == "VX_RANDOM_INPUT_CASES" ? row.value : "2");
    // The macro accepts exactly one failure, so a bad seed must be reported once, not once for
    // each of the two cases.
    EXPECT_NONFATAL_FAILURE(forEachRandomInput(1, [](RandomInput&) {}), row.name);
  }
}

}  // namespace
