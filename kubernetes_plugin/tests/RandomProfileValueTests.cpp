// Seeded random and mutated profile values fed to the parsers an administrator's file reaches:
// the job JSON overrides (with real value files) and the image lists. Each must answer, with
// pairs, images or an error, never crash or hang; what it answers must hold together.
// VX_RANDOM_INPUT_CASES raises the number of cases, VX_RANDOM_INPUT_SEED replays one.

#include <kubernetes_plugin/ContainerImage.hpp>
#include <kubernetes_plugin/JobJsonOverrides.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

constexpr std::size_t kCases = 2000;

bool isBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// An image as any parser may give it: a URL without surrounding blanks or commas.
void expectWellFormed(const std::set<ContainerImage>& images) {
  for (const ContainerImage& image : images) {
    ASSERT_FALSE(image.url.empty());
    EXPECT_FALSE(isBlank(image.url.front()) || isBlank(image.url.back())) << image.url;
    EXPECT_EQ(image.url.find(','), std::string::npos) << image.url;
    EXPECT_EQ(image.label.find(','), std::string::npos) << image.label;
  }
}

const std::vector<std::string> kImageSeeds = {
    "ubuntu:22.04::Ubuntu,reg.example:5000/r:4.3::R 4.3",
    " a , b::B ,, c:: ,::x,",
    "img::a::b,img::c,img",
    "",
};
const std::vector<std::string> kImageTokens = {",", "::", ":", " ", "\t", "x", "img"};

TEST(RandomProfileValues, ImageListsParse) {
  test_support::LogCapture log;
  testing_support::forEachRandomInput(
      0x1a9e5,
      [&](testing_support::RandomInput& input) {
        const std::string text = input.mutate(input.pick(kImageSeeds), kImageTokens);
        SCOPED_TRACE("images '" + text + "'");
        const std::set<ContainerImage> images = parseImagesString(text);
        expectWellFormed(images);
        // Never more images than pieces.
        EXPECT_LE(images.size(),
                  static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
      },
      kCases);
}

TEST(RandomProfileValues, ImageListsMerge) {
  test_support::LogCapture log;
  testing_support::forEachRandomInput(
      0x3e49e,
      [&](testing_support::RandomInput& input) {
        std::vector<boost::optional<std::string>> values(input.below(5));
        std::string all;
        for (auto& value : values) {
          if (input.oneIn(4))
            continue;
          value = input.mutate(input.pick(kImageSeeds), kImageTokens);
          all += *value + ",";
        }
        SCOPED_TRACE("merged '" + all + "'");
        const std::set<ContainerImage> merged = mergeContainerImages(values);
        expectWellFormed(merged);
        // Each merged URL comes from one of the lists.
        const std::set<ContainerImage> joined = parseImagesString(all);
        EXPECT_EQ(merged.size(), joined.size());
        for (const ContainerImage& image : merged)
          EXPECT_EQ(joined.count(image), 1u) << image.url;
      },
      kCases);
}

TEST(RandomProfileValues, JobJsonOverridesParse) {
  testing_support::TempDir dir;
  const std::string good = dir.file("good.json");
  std::ofstream(good) << "{\"cpu\": \"2\"}";
  const std::string bad = dir.file("bad.json");
  std::ofstream(bad) << "{\"cpu\": ";
  const std::string pair = "\"/spec/a\":\"" + good + "\"";
  const std::vector<std::string> seeds = {
      pair + ",\"/spec/b\":\"" + good + "\"",       pair + ",\"/spec/b\":\"" + bad + "\",",
      "\"/a\":\"" + dir.str() + "\"," + pair,       "\"/a\":\"\",\"/b\":\"" + good + "\"",
      "\"/a\":\"" + dir.file("a\\\"b.json") + "\"",
  };
  const std::vector<std::string> tokens = {"\"", ":", ",", "\\", "\\\"", " ", good, bad};

  testing_support::forEachRandomInput(
      0x7a50e,
      [&](testing_support::RandomInput& input) {
        const std::string text =
            input.oneIn(8) ? input.bytes(64) : input.mutate(input.pick(seeds), tokens);
        SCOPED_TRACE("overrides '" + text + "'");
        JobJsonOverrides overrides;
        const core::Error error = parseJobJsonOverrides(text, &overrides);
        // Each pair needs four quotes of its own.
        EXPECT_LE(overrides.size() * 4,
                  static_cast<std::size_t>(std::count(text.begin(), text.end(), '"')));
        if (!error)
          return;
        const std::string pos = error.getProperty("pos");
        if (pos.empty())
          return;  // a read or parse error of a value file
        // A syntax error points into the text, or at its end when the text stops early.
        ASSERT_TRUE(std::all_of(pos.begin(), pos.end(), ::isdigit)) << pos;
        EXPECT_LE(std::stoul(pos), text.size());
      },
      kCases);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
