// Seeded random input: corpus templates with inserted, dropped and swapped pieces of syntax,
// run against random JSON. Every case must end in an output or in an error that names the
// template and the line; nothing may crash, hang or throw. A failure names the case's seed
// (VX_RANDOM_INPUT_SEED replays it); VX_RANDOM_INPUT_CASES asks for more cases.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <template_engine/Json.hpp>

#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>

#include "Corpus.hpp"

namespace template_engine::testing {
namespace {

using testing_support::forEachRandomInput;
using testing_support::RandomInput;

// The cases are cheap: a few thousand run in the sanitizer build within seconds.
constexpr std::size_t kDefaultCases = 3000;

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

std::string randomText(RandomInput& random) {
  static const std::vector<std::string> pieces = {"a", "b",  "x",  " ", "\\n", "\\\"", "\\u0000",
                                                  "é", "{{", "}}", "1", ":",   "-",    "true"};
  std::string text = "\"";
  for (std::size_t i = random.below(6); i > 0; --i)
    text += random.pick(pieces);
  return text + "\"";
}

// A random JSON text whose member names are the ones corpus templates use.
std::string randomJson(RandomInput& random, int depth) {
  static const std::vector<std::string> names = {
      "a", "b", "n", "l", "m", "s", "Job", "items", "name", "on", "x", "d", "sub", "metadata"};
  switch (depth <= 0 ? random.below(5) : random.below(7)) {
    case 0:
      return "null";
    case 1:
      return random.oneIn(2) ? "true" : "false";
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
// first would run whatever a mutation makes of a command, the second only costs time, as do
// the cases that build values and output up to the engine's bounds.
std::vector<CorpusCase> mutationSources() {
  std::vector<CorpusCase> sources;
  for (CorpusCase& corpusCase : readCorpus(VX_TEMPLATE_CORPUS)) {
    const std::string& text = corpusCase.templateText;
    if (text.find("exec") != std::string::npos || text.find("groups") != std::string::npos ||
        corpusCase.name == "loop.tpl" || corpusCase.name == "template-recursion-without-end.tpl" ||
        corpusCase.file == "bounds.txt")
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
  const std::vector<CorpusCase> sources = mutationSources();
  ASSERT_FALSE(sources.empty());
  std::size_t cases = 0;
  std::size_t outputs = 0;
  forEachRandomInput(
      0x7e3b1a9c5d2f4e61,
      [&](RandomInput& random) {
        const CorpusCase& source = sources[random.below(sources.size())];
        const std::string text = random.mutate(source.templateText, syntaxPieces());
        const std::string json = random.below(10) < 3 ? source.data : randomJson(random, 4);
        const std::string name = "m" + std::to_string(cases++) + ".tpl";
        SCOPED_TRACE("from " + source.name + "\ntemplate:\n" + text + "\ndata: " + json);
        Value data;
        ASSERT_EQ(readJson(json, &data), std::nullopt);
        const Outcome outcome = runTemplate(name, text, data);
        if (outcome.error) {
          EXPECT_TRUE(namesTemplateAndLine(*outcome.error, name)) << *outcome.error;
        } else {
          ++outputs;
        }
      },
      kDefaultCases);
  // Enough mutations still run, so that the executor sees odd templates and not only the parser.
  EXPECT_GT(outputs, cases / 10);
  std::printf("%zu of %zu mutated templates ran to an output\n", outputs, cases);
}

// Random programs of set, dict, list and append over three variables that share their lists and
// mappings, then write them: each ends in an output or a positioned error, a value never comes
// to hold itself (so LeakSanitizer finds nothing at exit), and every write is bounded.
TEST(RandomTemplates, SharedValuesNeverHoldThemselves) {
  constexpr std::size_t kValueProgramCases = 800;
  static const std::vector<std::string> variables = {"$a", "$b", "$c"};
  const auto statement = [](RandomInput& random) {
    const std::string x = random.pick(variables);
    const std::string y = random.pick(variables);
    const std::string z = random.pick(variables);
    switch (random.below(9)) {
      case 0:
        return "{{ $_ = set " + x + " \"k\" " + y + " }}";
      case 1:
        return "{{ $_ = set " + x + " \"l\" (list " + y + " " + z + ") }}";
      case 2:
        return "{{ " + x + " = dict \"d\" " + y + " }}";
      case 3:
        return "{{ " + x + " = list " + y + " " + z + " }}";
      case 4:
        return "{{ " + x + " = append " + y + " " + z + " }}";
      case 5:
        return "{{ range $k, $v := " + x + " }}{{ $_ = set " + y +
               " (printf \"%v\" $k) $v }}{{ end }}";
      case 6:
        return "{{ len (toJson " + x + ") }}";
      case 7:
        return "{{ len (toYaml " + x + ") }}";
      default:
        return "{{ " + x + " }}";
    }
  };
  std::size_t refused = 0;
  std::size_t cases = 0;
  forEachRandomInput(
      0x5e7c1a0de11ce5,
      [&](RandomInput& random) {
        std::string text = R"({{ $_ := 0 }}{{ $a := dict }}{{ $b := list . }}{{ $c := .m }})";
        for (std::size_t i = 1 + random.below(12); i > 0; --i)
          text += "\n" + statement(random);
        const std::string json = "{\"m\":" + randomJson(random, 3) + "}";
        const std::string name = "v" + std::to_string(cases++) + ".tpl";
        SCOPED_TRACE("template:\n" + text + "\ndata: " + json);
        Value data;
        ASSERT_EQ(readJson(json, &data), std::nullopt);
        const Outcome outcome = runTemplate(name, text, data);
        if (outcome.error) {
          EXPECT_TRUE(namesTemplateAndLine(*outcome.error, name)) << *outcome.error;
          if (outcome.error->find("would hold the mapping it is set in") != std::string::npos)
            ++refused;
        }
      },
      kValueProgramCases);
  // The programs do try to make values that hold themselves.
  EXPECT_GT(refused, cases / 20);
  std::printf("%zu of %zu value programs were refused a mapping that would hold itself\n", refused,
              cases);
}

TEST(RandomTemplates, RandomJsonTextsReadOrFailWithOffset) {
  forEachRandomInput(
      0x1d5a7c3e9b2f4086,
      [&](RandomInput& random) {
        std::string json = randomJson(random, 4);
        if (random.below(10) < 7)
          json = random.mutate(json);
        SCOPED_TRACE(json);
        Value value;
        const std::optional<std::string> error = readJson(json, &value);
        if (error) {
          EXPECT_EQ(error->rfind("invalid JSON at offset ", 0), 0u) << *error;
        }
      },
      kDefaultCases);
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
      // Refused as too deep before the lexer reaches the end of the text.
      {"unclosed parentheses", "{{ " + std::string(100000, '('),
       "template: deep.tpl:1: nesting deeper than 1000 levels"},
      {"unclosed action", "{{ " + std::string(10, '('), "template: deep.tpl:1: unclosed action"},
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
