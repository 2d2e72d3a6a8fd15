// The template set as callers use it (parse, clone, execute) and the value rules that the
// corpus cannot show directly: JSON reading and number printing.

#include <template_engine/TemplateSet.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <template_engine/Functions.hpp>
#include <template_engine/Json.hpp>

namespace template_engine {
namespace {

// funcMap takes the set because functions such as include run templates of the set they were made
// for. They go on working after the set is returned by value, as the include tests below rely on.
TemplateSet newSet() {
  TemplateSet set("__launcher_root_template__");
  set.setFunctions(funcMap(set));
  return set;
}

// Folds both results into one string, so one comparison covers success and failure. Whatever was
// written before an error is dropped, so a test of partial output must call execute itself.
std::string run(const TemplateSet& set, const std::string& name, const Value& data = Value()) {
  std::string out;
  const std::optional<std::string> error = set.execute(name, data, &out);
  return error ? "ERROR " + *error : out;
}

TEST(TemplateSet, ParseAddsTheTextAndItsDefinitions) {
  TemplateSet set = newSet();
  ASSERT_EQ(set.parse("job.tpl", R"({{ define "a" }}A{{ end }}{{ define "b" }}B{{ end }}x)"),
            std::nullopt);
  EXPECT_EQ(set.templateNames(), (std::vector<std::string>{"a", "b", "job.tpl"}));
  EXPECT_EQ(run(set, "job.tpl"), "x");
  EXPECT_EQ(run(set, "b"), "B");
  // A later definition of a name replaces the earlier one, also across texts.
  ASSERT_EQ(set.parse("other.tpl", R"({{ define "a" }}A2{{ end }})"), std::nullopt);
  EXPECT_EQ(run(set, "a"), "A2");
}

TEST(TemplateSet, AFailedParseAddsNothing) {
  TemplateSet set = newSet();
  ASSERT_EQ(set.parse("job.tpl", "{{ define \"a\" }}A{{ end }}ok"), std::nullopt);
  // The new text redefines "a" before the faulty if. If definitions were stored while parsing, "a"
  // would now print "changed".
  EXPECT_EQ(set.parse("job.tpl", "{{ define \"a\" }}changed{{ end }}{{ if }}"),
            "template: job.tpl:1: missing value before \"}}\"");
  EXPECT_EQ(run(set, "a"), "A");
  EXPECT_EQ(run(set, "job.tpl"), "ok");
}

TEST(TemplateSet, AMissingNameFailsAndChangesNothing) {
  TemplateSet set = newSet();
  ASSERT_EQ(set.parse("job.tpl", "ok"), std::nullopt);
  EXPECT_EQ(run(set, "service.tpl"),
            "ERROR template: no template named \"service.tpl\" in \"__launcher_root_template__\"");
  EXPECT_EQ(set.templateNames(), std::vector<std::string>{"job.tpl"});
}

TEST(TemplateSet, OutputBeforeAnErrorStaysInTheBuffer) {
  TemplateSet set = newSet();
  ASSERT_EQ(set.parse("t", "before{{ len 1 }}after"), std::nullopt);
  std::string out;
  // Called directly, as run would throw away the "before" that is checked next.
  EXPECT_TRUE(set.execute("t", Value(), &out).has_value());
  EXPECT_EQ(out, "before");
}

TEST(TemplateSet, FunctionsMustBeKnownWhenParsing) {
  TemplateSet set("bare");
  // The language's own functions are always there; library ones only once installed.
  EXPECT_EQ(set.parse("t", "{{ len \"ab\" }}"), std::nullopt);
  EXPECT_EQ(set.parse("t", "{{ quote \"ab\" }}"), "template: t:1: function \"quote\" not defined");
  set.setFunctions(libraryFunctions());
  EXPECT_EQ(set.parse("t", "{{ quote \"ab\" }}"), std::nullopt);
}

TEST(TemplateSet, CloneSharesNothingChangeable) {
  TemplateSet set = newSet();
  ASSERT_EQ(set.parse("job.tpl", R"({{ define "part" }}old{{ end }}[{{ include "part" . }}])"),
            std::nullopt);
  TemplateSet clone = set.clone();
  // Without a function table of its own the clone would still carry the include bound to the first
  // set, and job.tpl would print [old].
  clone.setFunctions(funcMap(clone));
  ASSERT_EQ(clone.parse("extra.tpl", R"({{ define "part" }}new{{ end }})"), std::nullopt);
  // Each set's include runs its own templates.
  EXPECT_EQ(run(clone, "job.tpl"), "[new]");
  EXPECT_EQ(run(set, "job.tpl"), "[old]");
  EXPECT_FALSE(set.contains("extra.tpl"));
  EXPECT_TRUE(clone.contains("extra.tpl"));
}

TEST(TemplateSet, FunctionsOfASetThatIsGoneFailCleanly) {
  FunctionTable table;
  {
    TemplateSet set = newSet();
    table = funcMap(set);
  }
  TemplateSet other("other");
  other.setFunctions(table);
  // The set does hold a template "t", so the error expected below proves that include looks in the
  // set its table came from and not in the one being executed.
  ASSERT_EQ(other.parse("t", R"({{ include "t" . }})"), std::nullopt);
  EXPECT_EQ(run(other, "t"), "ERROR template: t:1: error calling include: no template named \"t\"");
}

TEST(TemplateSet, SetChangesTheRenderDataOnly) {
  TemplateSet set = newSet();
  // set returns the mapping; assigning it to $_ keeps it out of the output.
  ASSERT_EQ(set.parse("t", R"({{ $_ := set . "k" "v" }}{{ .k }})"), std::nullopt);
  Value data = Value(Map());
  EXPECT_EQ(run(set, "t", data), "v");
  // The mapping is shared with the caller's value and not copied, so the new key is still there
  // after the run.
  EXPECT_EQ(data.asMap().at("k").asText(), "v");
}

TEST(Json, ReadsEveryKind) {
  Value value;
  ASSERT_EQ(readJson(R"({"i": 3, "big": 18446744073709551615, "d": -1.5, "t": "a\u0000b",
                        "b": true, "n": null, "l": [1, "x"], "m": {"z": 1, "a": 2}})",
                     &value),
            std::nullopt);
  const Map& map = value.asMap();
  // Every number is a double, also one that fits an integer.
  EXPECT_EQ(map.at("i").kind(), Kind::Double);
  EXPECT_EQ(map.at("i").asDouble(), 3.0);
  // The text holds 2^64 - 1, which needs 64 significant bits. A double has 53, so it rounds up to
  // 2^64, the number ending in 616.
  EXPECT_EQ(map.at("big").asDouble(), 18446744073709551616.0);
  EXPECT_EQ(map.at("d").asDouble(), -1.5);
  // The length is given because a plain literal would end at the NUL and compare as "a".
  EXPECT_EQ(map.at("t").asText(), std::string("a\0b", 3));
  EXPECT_TRUE(map.at("b").asBool());
  EXPECT_TRUE(map.at("n").isNone());
  EXPECT_EQ(map.at("l").asList().size(), 2u);
  // "z" comes first in the text, yet "a" is first in the mapping: keys are sorted and don't keep
  // their written order.
  EXPECT_EQ(map.at("m").asMap().begin()->first, "a");
}

TEST(Json, ErrorsNameTheOffset) {
  // The text is a std::string so that one case can carry a NUL in its middle: the reader must
  // reject the bytes after it at offset 2 instead of stopping there.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid JSON at offset 0: The document is empty."},
      {"{\"a\": }", "invalid JSON at offset 6: Invalid value."},
      {"{} x", "invalid JSON at offset 3: The document root must not be followed by other values."},
      {std::string("{}\0{}", 5),
       "invalid JSON at offset 2: The document root must not be followed by other values."},
      {"[1, 2", "invalid JSON at offset 5: Missing a comma or ']' after an array element."},
  };
  for (const Case& c : cases) {
    Value value;
    EXPECT_EQ(readJson(c.text, &value), c.error) << c.text;
  }
}

TEST(Json, WritingRefusesNumbersJsonCannotHold) {
  std::string out;
  // The NaN sits inside a list and the infinity below stands alone, so the refusal is checked at
  // both depths.
  EXPECT_EQ(writeJson(Value(List{Value(std::nan(""))}), &out), "JSON cannot hold the number NaN");
  out.clear();
  EXPECT_EQ(writeJson(Value(std::numeric_limits<double>::infinity()), &out),
            "JSON cannot hold the number +Inf");
}

TEST(Printing, Numbers) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {4560, "4560"},
      {-0.0, "0"},
      {9007199254740992.0, "9007199254740992"},
      {-9007199254740992.0, "-9007199254740992"},
      {18014398509481984.0, "18014398509481984"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  // The cases include both zeros' shared text: -0.0 prints as "0" and still passes the read-back,
  // as -0.0 == 0.0.
  for (const Case& c : cases) {
    EXPECT_EQ(printed(Value(c.value)), c.text) << c.text;
    // The shortest form reads back to the same double.
    EXPECT_EQ(
        std::strtod(printed(Value(c.value)).c_str(), nullptr) == c.value || std::isinf(c.value),
        true)
        << c.text;
  }
  // The smallest 64-bit integer is built as -max - 1, because 9223372036854775808 without its sign
  // doesn't fit a signed 64-bit literal.
  EXPECT_EQ(printed(Value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

}  // namespace
}  // namespace template_engine
