// Seeded random input for fuzz-style tests of parsers: mutated seed texts and random bytes,
// the same for every run of the same seed, with the seed printed when a case fails.
//
//   TEST(RequestParser, SurvivesMutatedRequests) {
//     const std::vector<std::string> seeds = {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ...};
//     testing_support::forEachRandomInput(0x5eed, [&](testing_support::RandomInput& input) {
//       const std::string text = input.mutate(input.pick(seeds), {"\r\n", ":", " "});
//       Request request;
//       (void)parse(text, &request);  // must not crash; an error is a fine answer
//     });
//   }
//
// Environment:
//   VX_RANDOM_INPUT_CASES  how many cases each loop runs (default kDefaultRandomInputCases,
//                          small so CI stays fast; raise it for a longer local run)
//   VX_RANDOM_INPUT_SEED   run only the case with this seed, as printed by a failure
//
// A failing case names its index and seed (gtest's scoped trace, an exception that escapes the
// body, or the sanitizer's report when the process dies), and
// `VX_RANDOM_INPUT_SEED=<seed> <test program> --gtest_filter=<test>` replays exactly that case.

#ifndef TESTING_RANDOM_INPUT_HPP
#define TESTING_RANDOM_INPUT_HPP

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Present in sanitizer builds only: a hook run just before the sanitizer ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace testing_support {

inline constexpr std::size_t kDefaultRandomInputCases = 200;

// The random source of one case. Every value comes from the case's seed alone, so the same
// seed gives the same input on every run and machine.
class RandomInput {
 public:
  explicit RandomInput(std::uint64_t seed) : seed_(seed), engine_(seed) {}

  std::uint64_t seed() const { return seed_; }

  // A number in [0, bound); 0 when bound is 0.
  std::size_t below(std::size_t bound) {
    return bound == 0 ? 0 : static_cast<std::size_t>(engine_() % bound);
  }

  // True about once in `n` calls.
  bool oneIn(std::size_t n) { return below(n) == 0; }

  // One of `choices`, which must not be empty.
  const std::string& pick(const std::vector<std::string>& choices) {
    return choices.at(below(choices.size()));
  }

  // Between 0 and `maxLength` bytes, each of any value (NUL and bytes above 0x7f included).
  std::string bytes(std::size_t maxLength) {
    std::string result(below(maxLength + 1), '\0');
    for (char& c : result)
      c = static_cast<char>(below(256));
    return result;
  }

  // `text` with one to four edits: a byte inserted, dropped, replaced or swapped with
  // another, a run of bytes duplicated, or a token dropped, duplicated, swapped with another
  // or inserted. Tokens are runs of letters, digits and '_' and every other single byte;
  // inserted tokens come from `tokens`, or from the text itself when `tokens` is empty.
  std::string mutate(const std::string& text, const std::vector<std::string>& tokens = {}) {
    std::string result = text;
    const std::size_t edits = 1 + below(4);
    for (std::size_t i = 0; i < edits; ++i)
      result = below(2) == 0 ? mutateBytes(result) : mutateTokens(result, tokens);
    return result;
  }

 private:
  std::string mutateBytes(std::string text) {
    const std::size_t at = below(text.size() + 1);
    switch (below(5)) {
      case 0:
        text.insert(at, 1, static_cast<char>(below(256)));
        break;
      case 1:
        if (at < text.size())
          text.erase(at, 1);
        break;
      case 2:
        if (at < text.size())
          text[at] = static_cast<char>(below(256));
        break;
      case 3:
        if (!text.empty())
          std::swap(text[below(text.size())], text[below(text.size())]);
        break;
      default: {
        const std::string run = text.substr(at, 1 + below(16));
        text.insert(below(text.size() + 1), run);
        break;
      }
    }
    return text;
  }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> pieces;
    auto word = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (std::size_t i = 0; i < text.size();) {
      std::size_t end = i + 1;
      if (word(text[i])) {
        while (end < text.size() && word(text[end]))
          ++end;
      }
      pieces.push_back(text.substr(i, end - i));
      i = end;
    }
    return pieces;
  }

  std::string mutateTokens(const std::string& text, const std::vector<std::string>& tokens) {
    std::vector<std::string> pieces = split(text);
    const std::size_t at = below(pieces.size() + 1);
    switch (below(4)) {
      case 0:
        if (at < pieces.size())
          pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 1:
        if (at < pieces.size())
          pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(below(pieces.size() + 1)),
                        pieces[at]);
        break;
      case 2:
        if (!pieces.empty())
          std::swap(pieces[below(pieces.size())], pieces[below(pieces.size())]);
        break;
      default: {
        const std::vector<std::string>& source = tokens.empty() ? pieces : tokens;
        if (!source.empty()) {
          const std::string token = source[below(source.size())];
          pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(at), token);
        }
        break;
      }
    }
    std::string joined;
    for (const std::string& piece : pieces)
      joined += piece;
    return joined;
  }

  std::uint64_t seed_;
  std::mt19937_64 engine_;
};

namespace random_input_detail {

// The case that is running, for the sanitizer's death hook.
struct Running {
  std::uint64_t seed = 0;
  std::size_t index = 0;
  bool active = false;
};

inline Running& running() {
  static Running current;
  return current;
}

inline void reportOnDeath() {
  const Running& current = running();
  if (!current.active)
    return;
  const std::string text =
      "random input: the process died in case " + std::to_string(current.index) +
      "; replay with VX_RANDOM_INPUT_SEED=" + std::to_string(current.seed) + "\n";
  // Only write(2) here: the process is going down.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

// A whole unsigned decimal number, or false.
inline bool parseCount(const char* text, std::uint64_t* value) {
  if (text == nullptr || *text == '\0')
    return false;
  std::uint64_t result = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9')
      return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(*c - '0');
    if (result > (UINT64_MAX - digit) / 10)
      return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// The seed of case `index` of a loop with `baseSeed`: well spread even for neighbouring
// indexes and bases.
inline std::uint64_t caseSeed(std::uint64_t baseSeed, std::size_t index) {
  std::uint64_t z = baseSeed + 0x9e3779b97f4a7c15ULL * (static_cast<std::uint64_t>(index) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace random_input_detail

// How many cases a loop runs: VX_RANDOM_INPUT_CASES when set, else `defaultCases` (a loop
// whose cases are cheap may ask for more than kDefaultRandomInputCases). A value that is not a
// whole number fails the current test, naming the variable.
inline std::size_t randomInputCases(std::size_t defaultCases = kDefaultRandomInputCases) {
  const char* text = std::getenv("VX_RANDOM_INPUT_CASES");
  if (text == nullptr || *text == '\0')
    return defaultCases;
  std::uint64_t value = 0;
  if (!random_input_detail::parseCount(text, &value)) {
    ADD_FAILURE() << "VX_RANDOM_INPUT_CASES is not a whole number: \"" << text << "\"";
    return defaultCases;
  }
  return static_cast<std::size_t>(value);
}

// Runs `body` once per case, each with its own RandomInput: randomInputCases(defaultCases) cases
// whose seeds follow from `baseSeed` (give each test its own), or only the case
// VX_RANDOM_INPUT_SEED names. Failures inside the body carry the case's index and seed; an
// exception that escapes the body fails the test with them and the loop goes on.
inline void forEachRandomInput(std::uint64_t baseSeed,
                               const std::function<void(RandomInput&)>& body,
                               std::size_t defaultCases = kDefaultRandomInputCases) {
  std::vector<std::uint64_t> seeds;
  const char* replay = std::getenv("VX_RANDOM_INPUT_SEED");
  if (replay != nullptr && *replay != '\0') {
    std::uint64_t seed = 0;
    if (!random_input_detail::parseCount(replay, &seed)) {
      ADD_FAILURE() << "VX_RANDOM_INPUT_SEED is not a whole number: \"" << replay << "\"";
      return;
    }
    seeds.push_back(seed);
  } else {
    const std::size_t count = randomInputCases(defaultCases);
    for (std::size_t index = 0; index < count; ++index)
      seeds.push_back(random_input_detail::caseSeed(baseSeed, index));
  }

  if (__sanitizer_set_death_callback != nullptr)
    __sanitizer_set_death_callback(&random_input_detail::reportOnDeath);
  random_input_detail::Running& current = random_input_detail::running();
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    const std::string where = "random input case " + std::to_string(index) +
                              "; replay with VX_RANDOM_INPUT_SEED=" + std::to_string(seeds[index]);
    current = {seeds[index], index, true};
    SCOPED_TRACE(where);
    RandomInput input(seeds[index]);
    try {
      body(input);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception in " << where << ": " << e.what();
    } catch (...) {
      ADD_FAILURE() << "unknown exception in " << where;
    }
  }
  current.active = false;
}

}  // namespace testing_support

#endif  // TESTING_RANDOM_INPUT_HPP
