// Seeded random input: corpus templates with inserted, dropped and swapped pieces of syntax,
// run against random JSON. Every case must end in an output or in an error that names the
// template and the line; nothing may crash, hang or throw. The seed and the case are printed
// on failure; VX_RANDOM_INPUT_CASES asks for more cases, VX_RANDOM_INPUT_SEED for another seed.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <template_engine/Json.hpp>

#include "Corpus.hpp"

namespace template_engine::testing {
namespace {

std::uint64_t seedFromEnvironment() {
  const char* text = std::getenv("VX_RANDOM_INPUT_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : 0x7e3b1a9c5d2f4e61;
}

std::size_t casesFromEnvironment(std::size_t fallback) {
  const char* text = std::getenv("VX_RANDOM_INPUT_CASES");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::size_t below(std::size_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_);
  }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::mt19937_64 engine_;
};

const std::vector<std::string>& syntaxPieces() {
  static const std::vector<std::string> pieces = {
      "{{",       "}}",       "{{- ",        " -}}",      "-",          "|",      "\"",
      "`",        "(",        ")",           " if ",      " else ",     " end ",  " range ",
      " with ",   " define ", " template ",  "$x",        " := ",       " = ",    ".a",
      "$",        ",",        " $k, $v := ", "{{ end }}", "{{ else }}", " .Job ", " 1 ",
      " 2.5 ",    " \"t\" ",  " len ",       " printf ",  " dict ",     " list ", " include ",
      " toYaml ", " add ",    " set ",       " quote ",   "\\"};
  return pieces;
}

std::string mutate(std::string text, Random& random) {
  const std::size_t steps = 1 + random.below(4);
  for (std::size_t step = 0; step < steps; ++step) {
    const std::size_t at = random.below(text.size() + 1);
    switch (random.below(4)) {
      case 0:  // insert a piece of syntax
        text.insert(at, random.pick(syntaxPieces()));
        break;
      case 1: {  // drop an occurrence of a piece, or a few bytes
        const std::string& piece = random.pick(syntaxPieces());
        const std::size_t found = text.find(piece, at);
        if (found != std::string::npos)
          text.erase(found, piece.size());
        else if (at < text.size())
          text.erase(at, 1 + random.below(3));
        break;
      }
      case 2: {  // swap two pieces of the text
        if (text.size() < 4)
          break;
        std::size_t a = random.below(text.size() - 1);
        std::size_t b = random.below(text.size() - 1);
        if (a > b)
          std::swap(a, b);
        const std::size_t length = std::min<std::size_t>(1 + random.below(6), b - a);
        if (length == 0 || b + length > text.size())
          break;
        const std::string first = text.substr(a, length);
        const std::string second = text.substr(b, length);
        text.replace(b, length, first);
        text.replace(a, length, second);
        break;
      }
      default:  // repeat a piece of the text
        if (at < text.size())
          text.insert(at, text.substr(at, 1 + random.below(8)));
        break;
    }
  }
  return text;
}

std::string randomText(Random& random) {
  static const std::vector<std::string> pieces = {"a", "b",  "x",  " ", "\\n", "\\\"", "\\u0000",
                                                  "é", "{{", "}}", "1", ":",   "-",    "true"};
  std::string text = "\"";
  for (std::size_t i = random.below(6); i > 0; --i)
    text += random.pick(pieces);
  return text + "\"";
}

// A random JSON text whose member names are the ones corpus templates use.
std::string randomJson(Random& random, int depth) {
  static const std::vector<std::string> names = {
      "a", "b", "n", "l", "m", "s", "Job", "items", "name", "on", "x", "d", "sub", "metadata"};
  switch (depth <= 0 ? random.below(5) : random.below(7)) {
    case 0:
      return "null";
    case 1:
      return random.chance(50) ? "true" : "false";
    case 2: {
      static const std::vector<std::string> numbers = {
          "0", "1", "-3", "2.5", "1e300", "4560", "9007199254740993", "-0.0"};
      return random.pick(numbers);
    }
    case 3:
    case 4:
      return randomText(random);
    case 5: {
      std::string text = "[";
      for (std::size_t i = random.below(4); i > 0; --i)
        text += randomJson(random, depth - 1) + (i > 1 ? "," : "");
      return text + "]";
    }
    default: {
      std::string text = "{";
      for (std::size_t i = random.below(5); i > 0; --i)
        text +=
            "\"" + random.pick(names) + "\":" + randomJson(random, depth - 1) + (i > 1 ? "," : "");
      return text + "}";
    }
  }
}

// Templates that start programs, or recurse to the include limit on purpose, stay out: the
// first would run whatever a mutation makes of a command, the second only costs time.
std::vector<CorpusCase> mutationSources() {
  std::vector<CorpusCase> sources;
  for (CorpusCase& corpusCase : readCorpus(VX_TEMPLATE_CORPUS)) {
    const std::string& text = corpusCase.templateText;
    if (text.find("exec") != std::string::npos || text.find("groups") != std::string::npos ||
        corpusCase.name == "loop.tpl" || corpusCase.name == "template-recursion-without-end.tpl")
      continue;
    sources.push_back(std::move(corpusCase));
  }
  return sources;
}

bool namesTemplateAndLine(const std::string& error, const std::string& name) {
  const std::string prefix = "template: " + name + ":";
  if (error.rfind(prefix, 0) != 0)
    return false;
  std::size_t at = prefix.size();
  const std::size_t digits = at;
  while (at < error.size() && error[at] >= '0' && error[at] <= '9')
    ++at;
  return at > digits && error.compare(at, 2, ": ") == 0;
}

TEST(RandomTemplates, MutatedCorpusGivesOutputOrPositionedError) {
  const std::uint64_t seed = seedFromEnvironment();
  const std::size_t cases = casesFromEnvironment(3000);
  const std::vector<CorpusCase> sources = mutationSources();
  ASSERT_FALSE(sources.empty());
  Random random(seed);
  std::size_t outputs = 0;
  for (std::size_t index = 0; index < cases; ++index) {
    const CorpusCase& source = random.pick(sources);
    const std::string text = mutate(source.templateText, random);
    const std::string json = random.chance(30) ? source.data : randomJson(random, 4);
    const std::string name = "m" + std::to_string(index) + ".tpl";
    const auto describe = [&]() {
      return "seed " + std::to_string(seed) + ", case " + std::to_string(index) + " (from " +
             source.name + ")\ntemplate:\n" + text + "\ndata: " + json;
    };
    Value data;
    ASSERT_EQ(readJson(json, &data), std::nullopt) << describe();
    try {
      const Outcome outcome = runTemplate(name, text, data);
      if (outcome.error) {
        ASSERT_TRUE(namesTemplateAndLine(*outcome.error, name)) << *outcome.error << "\n"
                                                                << describe();
      } else {
        ++outputs;
      }
    } catch (const std::exception& e) {
      FAIL() << "escaped exception: " << e.what() << "\n" << describe();
    } catch (...) {
      FAIL() << "escaped exception\n" << describe();
    }
  }
  // Enough mutations still run, so that the executor sees odd templates and not only the parser.
  EXPECT_GT(outputs, cases / 10) << "seed " << seed;
  std::printf("%zu of %zu mutated templates ran to an output (seed %llu)\n", outputs, cases,
              static_cast<unsigned long long>(seed));
}

TEST(RandomTemplates, RandomJsonTextsReadOrFailWithOffset) {
  const std::uint64_t seed = seedFromEnvironment();
  const std::size_t cases = casesFromEnvironment(3000);
  Random random(seed);
  for (std::size_t index = 0; index < cases; ++index) {
    std::string json = randomJson(random, 4);
    if (random.chance(70)) {
      // Bytes of any value at a random place, or a cut.
      const std::size_t at = random.below(json.size() + 1);
      if (random.chance(50))
        json.insert(at, 1, static_cast<char>(random.below(256)));
      else
        json.resize(at);
    }
    Value value;
    const std::optional<std::string> error = readJson(json, &value);
    if (error) {
      EXPECT_EQ(error->rfind("invalid JSON at offset ", 0), 0u)
          << *error << "\nseed " << seed << ", case " << index << ": " << json;
    }
  }
}

TEST(RandomTemplates, DeepNestingIsAParseError) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"parentheses", "{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}",
       "template: deep.tpl:1: nesting deeper than 1000 levels"},
      {"if blocks",
       [] {
         std::string text;
         for (int i = 0; i < 100000; ++i)
           text += "{{ if true }}";
         for (int i = 0; i < 100000; ++i)
           text += "{{ end }}";
         return text;
       }(),
       "template: deep.tpl:1: nesting deeper than 1000 levels"},
      {"unclosed parentheses", "{{ " + std::string(100000, '('),
       "template: deep.tpl:1: unclosed action"},
      {"unclosed parentheses in an action", "{{ " + std::string(100000, '(') + " }}",
       "template: deep.tpl:1: nesting deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = runTemplate("deep.tpl", c.text, Value());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error, c.error);
  }
  // Nesting at the limit still parses and runs.
  const Outcome outcome = runTemplate(
      "limit.tpl", "{{ " + std::string(999, '(') + "1" + std::string(999, ')') + " }}", Value());
  EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
  EXPECT_EQ(outcome.output, "1");
}

TEST(RandomTemplates, DeepJsonIsAnError) {
  Value value;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(readJson(deep, &value), "JSON nested deeper than 1000 levels");
  const std::string limit = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(readJson(limit, &value), std::nullopt);
  // Printing and writing the deepest readable value work too.
  EXPECT_EQ(runTemplate("p.tpl", "{{ len (toJson .) }} {{ len (toYaml .) }}", value).error,
            std::nullopt);
}

}  // namespace
}  // namespace template_engine::testing
