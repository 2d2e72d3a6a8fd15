// Line-ending conversion over 1 MiB of mixed line endings, against a baseline that compiles
// the same expression on every call.

#include <string>

#include <benchmark/benchmark.h>
#include <boost/regex.hpp>

#include <core/StringUtils.hpp>

namespace {

// Times convertLineEndings beside twins that build a boost::regex inside the timed loop. The large
// pair shares the text of mixedText and reports bytes per second; the short pair uses a 20-byte
// string and reports time only. Both halves of a pair need the same input and the same copy per
// iteration, or their times can't be compared.
std::string mixedText() {
  const std::string lines[] = {"a line that ends in CR LF\r\n", "one in LF\n", "a lone CR\r",
                               "a separator \xE2\x80\xA8", "plain text without a break "};
  std::string text;
  for (std::size_t i = 0; text.size() < (1u << 20); ++i)
    text += lines[i % 5];
  // The five entries total 89 bytes, so the loop overshoots 1 MiB by 22 bytes; the cut falls
  // inside the fifth entry and splits no CR LF or separator.
  text.resize(1u << 20);
  return text;
}

void BM_ConvertLineEndingsToPosix(benchmark::State& state) {
  const std::string input = mixedText();
  for (auto _ : state) {
    std::string text = input;
    core::string_utils::convertLineEndings(&text, core::string_utils::LineEndingPosix);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ConvertLineEndingsToPosix);

void BM_ConvertLineEndingsCompilingEachCall(benchmark::State& state) {
  const std::string input = mixedText();
  for (auto _ : state) {
    // The replacement overwrites text, so a reused string would have no breaks left to convert
    // after the first iteration.
    std::string text = input;
    // CR LF is matched as one break, so "a\r\nb" gets a single LF; the last alternative matches
    // the UTF-8 bytes of U+2028 and U+2029.
    boost::regex lineBreaks("\r?\n|\r|\xE2\x80[\xA8\xA9]");
    text = boost::regex_replace(text, lineBreaks, "\n", boost::regex_constants::format_literal);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ConvertLineEndingsCompilingEachCall);

// Many short texts, where compiling the expression dominates.
void BM_ConvertLineEndingsShortTexts(benchmark::State& state) {
  const std::string input = "first\r\nsecond\rthird\n";
  for (auto _ : state) {
    std::string text = input;
    core::string_utils::convertLineEndings(&text, core::string_utils::LineEndingPosix);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConvertLineEndingsShortTexts);

void BM_ConvertLineEndingsShortTextsCompilingEachCall(benchmark::State& state) {
  const std::string input = "first\r\nsecond\rthird\n";
  for (auto _ : state) {
    std::string text = input;
    boost::regex lineBreaks("\r?\n|\r|\xE2\x80[\xA8\xA9]");
    text = boost::regex_replace(text, lineBreaks, "\n", boost::regex_constants::format_literal);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConvertLineEndingsShortTextsCompilingEachCall);

}  // namespace
