// The engine's own functions against real components: child programs for exec and groups, the
// test accounts, yaml-cpp reading back what toYaml writes, and the include limit on a thread
// with an ordinary 8 MiB stack.

#include <template_engine/Functions.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <core/system/Privileges.hpp>
#include <template_engine/Json.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/TestSupport.hpp>

#include "Corpus.hpp"

namespace template_engine {
namespace {

using testing::runTemplate;

// clang's AddressSanitizer at -O0 gives every local of a frame a guarded slot of its own: on the
// include path its frames are about twice GCC's, so such a build gives the thread twice the
// stack. What these cases check is where the include limits stop, not the sanitizer's frames.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_STACK_SCALE 2
#endif
#endif
#ifndef VX_STACK_SCALE
#define VX_STACK_SCALE 1
#endif

// Runs `body` on a new thread whose stack is exactly 8 MiB, the size plugin threads get (scaled
// as above).
void onThreadWith8MiBStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, VX_STACK_SCALE * 8 * 1024 * 1024), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
}

// A template that includes itself `n` more times: n + 1 nested includes in all.
const char* kCountDown =
    R"({{ define "down" }}{{ if .n }}{{ include "down" (dict "n" (add .n -1)) }}{{ end }}.)"
    R"({{ end }}{{ include "down" . }})";

Value countData(int n) {
  return Value(Map{{"n", Value(static_cast<std::int64_t>(n))}});
}

TEST(Include, LimitHoldsOnAnEightMiBStack) {
  onThreadWith8MiBStack([]() {
    // 1001 nested calls of one name run; the 1002nd is refused before it runs anything.
    testing::Outcome outcome = runTemplate("count.tpl", kCountDown, countData(1000));
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error.value_or("");
    EXPECT_EQ(outcome.output, std::string(1001, '.'));

    outcome = runTemplate("count.tpl", kCountDown, countData(1001));
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_NE(outcome.error->find("included template down recursed too many times"),
              std::string::npos)
        << *outcome.error;

    outcome = runTemplate("loop.tpl", R"({{ include "loop.tpl" . }})", Value());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error,
              "template: loop.tpl:1: error calling include: included template loop.tpl recursed "
              "too many times");
  });
}

TEST(Include, NamesCountSeparately) {
  // Each of two names nests 1001 deep; together they run 2002 nested includes.
  const char* text =
      R"({{ define "a" }}{{ if .n }}{{ include "a" (dict "n" (add .n -1)) }}{{ else }})"
      R"({{ include "b" (dict "n" 1000) }}{{ end }}{{ end }})"
      R"({{ define "b" }}{{ if .n }}{{ include "b" (dict "n" (add .n -1)) }}{{ else }}done)"
      R"({{ end }}{{ end }}{{ include "a" . }})";
  onThreadWith8MiBStack([&]() {
    const testing::Outcome outcome = runTemplate("two.tpl", text, countData(1000));
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error.value_or("");
    EXPECT_EQ(outcome.output, "done");
  });
}

TEST(Include, CounterFallsWhenACallFails) {
  TemplateSet set("root");
  set.setFunctions(funcMap(set));
  ASSERT_FALSE(set.parse("count.tpl", kCountDown));
  std::string out;
  // The same table twice: a failure 1002 deep must leave no running calls counted behind.
  ASSERT_TRUE(set.execute("count.tpl", countData(1001), &out));
  out.clear();
  EXPECT_EQ(set.execute("count.tpl", countData(1000), &out), std::nullopt);
  EXPECT_EQ(out, std::string(1001, '.'));
}

TEST(Include, EachTableStartsWithoutCounters) {
  TemplateSet set("root");
  set.setFunctions(funcMap(set));
  ASSERT_FALSE(set.parse("count.tpl", kCountDown));
  TemplateSet first = set.clone();
  first.setFunctions(funcMap(first));
  TemplateSet second = set.clone();
  second.setFunctions(funcMap(second));
  std::string out;
  EXPECT_EQ(first.execute("count.tpl", countData(1000), &out), std::nullopt);
  EXPECT_EQ(second.execute("count.tpl", countData(1000), &out), std::nullopt);
}

TEST(Exec, ResultsOfRealPrograms) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::int64_t exitCode;
    std::string stdoutText;
    std::string stderrText;
    std::optional<std::string> err;
  } cases[] = {
      {"echo", "/bin/echo", {"a", "b"}, 0, "a b\n", "", std::nullopt},
      {"found on PATH", "echo", {"x"}, 0, "x\n", "", std::nullopt},
      {"exit 3 with stderr", "sh", {"-c", "echo x >&2; exit 3"}, 3, "", "x\n", "exit status 3"},
      {"exit 137 is an exit", "sh", {"-c", "exit 137"}, 137, "", "", "exit status 137"},
      {"killed", "sh", {"-c", "echo before; kill -9 $$"}, -1, "before\n", "", "signal: Killed (9)"},
      {"terminated", "sh", {"-c", "kill -15 $$"}, -1, "", "", "signal: Terminated (15)"},
      {"no shell",
       "/bin/echo",
       {"$(id)", "`id`", "a;b", "*"},
       0,
       "$(id) `id` a;b *\n",
       "",
       std::nullopt},
      {"stdin is empty", "sh", {"-c", "wc -c"}, 0, "0\n", "", std::nullopt},
      {"missing absolute",
       "/nonexistent/program",
       {},
       -1,
       "",
       "",
       "exec: \"/nonexistent/program\""},
      {"missing on PATH",
       "vx-no-such-program",
       {},
       -1,
       "",
       "",
       "exec: \"vx-no-such-program\": executable file not found in PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecResult result = execCommand(c.program, c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.stdoutText, c.stdoutText);
    EXPECT_EQ(result.stderrText, c.stderrText);
    ASSERT_EQ(result.err.has_value(), c.err.has_value()) << result.err.value_or("");
    if (c.err) {
      EXPECT_EQ(result.err->rfind(*c.err, 0), 0u) << *result.err;
    }
  }
}

TEST(Exec, LargeOutputOnBothStreams) {
  // More than a pipe holds on each stream at once: both must be read while the program runs.
  const ExecResult result =
      execCommand("sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stdoutText.size(), 300000u);
  EXPECT_EQ(result.stderrText.size(), 200000u);
}

TEST(Exec, InheritsNoDescriptor) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // A descriptor without close-on-exec, as a library of the plugin might leave one.
  const int high = ::fcntl(fd, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  ::close(fd);
  const std::string probe = "/proc/self/fd/" + std::to_string(high);
  const ExecResult result =
      execCommand("sh", {"-c", "if [ -e " + probe + " ]; then echo open; else echo closed; fi"});
  ::close(high);
  EXPECT_EQ(result.stdoutText, "closed\n");
}

// A plugin lowers only its effective user; the program it starts must not be able to take the
// real root user back (a shell does so on start when the two differ).
TEST(Exec, ProgramRunsWithThePluginsEffectiveUserOnly) {
  VX_REQUIRE_ROOT();
  if (!testing_support::accountExists("vx-bob"))
    GTEST_SKIP() << "needs vx-bob (scripts/test-fixtures)";
  const uid_t bob = ::getpwnam("vx-bob")->pw_uid;
  const std::string expected = std::to_string(bob) + "\n" + std::to_string(bob) + "\n";
  const testing_support::ChildResult child = testing_support::runInChild([&]() {
    if (core::system::temporarilyDropPriv("vx-bob"))
      return 2;
    if (::getuid() != 0 || ::geteuid() != bob)
      return 3;
    const ExecResult result = execCommand("sh", {"-c", "id -u; id -ru"});
    if (result.stdoutText != expected) {
      std::fprintf(stderr, "%s", result.stdoutText.c_str());
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.stderrText;
}

TEST(Groups, NamesInTheOrderGroupsPrintsThem) {
  if (!testing_support::accountExists("vx-priv"))
    GTEST_SKIP() << "needs vx-priv (scripts/test-fixtures)";
  std::optional<std::string> error;
  const std::vector<std::string> names = getUserGroups("vx-priv", &error);
  EXPECT_FALSE(error.has_value()) << *error;
  // The primary group, then the 17 extra ones; cross-checked against another reader.
  ASSERT_EQ(names.size(), 18u);
  const ExecResult id = execCommand("id", {"-nG", "vx-priv"});
  std::string joined;
  for (const std::string& name : names)
    joined += (joined.empty() ? "" : " ") + name;
  EXPECT_EQ(joined + "\n", id.stdoutText);
  for (int i = 1; i <= 17; ++i) {
    char group[8];
    std::snprintf(group, sizeof(group), "vx-g%02d", i);
    EXPECT_NE(std::find(names.begin(), names.end(), group), names.end()) << group;
  }
}

TEST(Groups, UnknownUserGivesNoGroupsAndNoError) {
  std::optional<std::string> error;
  EXPECT_TRUE(getUserGroups("vx-no-such-user", &error).empty());
  EXPECT_FALSE(error.has_value());
}

// What toYaml writes, read back by yaml-cpp, is the value that went in.
TEST(ToYaml, ReadsBackToTheSameValues) {
  const char* json = R"({
    "name": "job", "count": 3, "ratio": 0.25, "on": true, "off": false, "none": null,
    "texts": ["true", "123", "no", "", "~", "null", "1e5", "0x1F", ".inf", "- dash", "a: b",
              "#hash", "multi\nline", "tab\there", "quote\"s", "nul\u0000in", "\u0001\u007f",
              "é世", " lead", "trail ", "[x]", "{y}", "*star", "&amp", "!bang", "%pct", "@at",
              "`tick", "key:", "?q", "|pipe", ">gt", "'single'"],
    "nested": {"list": [[1, 2], {"k": "v"}], "empty": {}, "emptyList": []},
    "weird keys": {"true": 1, "": 2, "a b": 3, "123": 4}
  })";
  Value value;
  ASSERT_EQ(readJson(json, &value), std::nullopt);
  const std::string yaml = toYaml(value);
  ASSERT_FALSE(yaml.empty());
  EXPECT_NE(yaml.back(), '\n');
  EXPECT_EQ(yaml.rfind("count: 3\n", 0), 0u) << "a block mapping in key order:\n" << yaml;

  const YAML::Node node = YAML::Load(yaml);
  ASSERT_TRUE(node.IsMap());
  EXPECT_EQ(node["name"].as<std::string>(), "job");
  EXPECT_EQ(node["count"].as<int>(), 3);
  EXPECT_EQ(node["ratio"].as<double>(), 0.25);
  EXPECT_TRUE(node["on"].as<bool>());
  EXPECT_FALSE(node["off"].as<bool>());
  EXPECT_TRUE(node["none"].IsNull());
  const List& texts = value.asMap().at("texts").asList();
  ASSERT_EQ(node["texts"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].asText());
    EXPECT_EQ(node["texts"][i].as<std::string>(), texts[i].asText());
  }
  EXPECT_EQ(node["nested"]["list"][0][1].as<int>(), 2);
  EXPECT_EQ(node["nested"]["list"][1]["k"].as<std::string>(), "v");
  EXPECT_TRUE(node["nested"]["empty"].IsMap());
  EXPECT_EQ(node["nested"]["empty"].size(), 0u);
  EXPECT_TRUE(node["nested"]["emptyList"].IsSequence());
  EXPECT_EQ(node["weird keys"]["true"].as<int>(), 1);
  EXPECT_EQ(node["weird keys"][""].as<int>(), 2);
  EXPECT_EQ(node["weird keys"]["123"].as<int>(), 4);
}

// A text that a YAML reader would take for another kind must come back as a text.
TEST(ToYaml, TextsThatLookLikeOtherKindsAreQuoted) {
  for (const char* text : {"true", "False", "yes", "off", "null", "~", "", "12", "-3.5", "1e5",
                           "0x1F", "0o17", ".nan", "-.inf", "1_000", "12:30"}) {
    const std::string yaml = toYaml(Value(text));
    EXPECT_EQ(yaml.front(), '"') << text << " -> " << yaml;
    EXPECT_EQ(YAML::Load(yaml).as<std::string>(), text);
  }
}

TEST(ToYaml, UnwritableValuesGiveEmptyText) {
  EXPECT_EQ(toYaml(Value(std::string("\xff"))), "");
  EXPECT_EQ(toYaml(Value(Map{{"k", Value(List{Value(std::string("ok\xc3"))})}})), "");
  EXPECT_EQ(toYaml(Value(Map{{std::string("\xfe"), Value(1)}})), "");
}

// quote's text reads back as the same text through both JSON and YAML readers, every
// control character included.
TEST(Quote, ReadsBackThroughJsonAndYaml) {
  std::vector<std::string> texts = {
      "plain",     "q\"uote", "back\\slash", "é世", "\u0085nel", "\u2028\u2029",
      "\ufeffbom", "\u009f",  "'single'",    "#",   ": x"};
  std::string controls;
  for (int c = 0; c < 0x20; ++c)
    controls += static_cast<char>(c);
  controls += '\x7f';
  texts.push_back(controls);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string quoted = quoteText(text);
    Value fromJson;
    ASSERT_EQ(readJson(quoted, &fromJson), std::nullopt) << quoted;
    EXPECT_EQ(fromJson.asText(), text);
    EXPECT_EQ(YAML::Load("k: " + quoted)["k"].as<std::string>(), text) << quoted;
  }
}

TEST(NestedMap, OnlyMappingsUnderMappings) {
  Value value;
  ASSERT_EQ(readJson(R"({"spec": {"template": {}}, "text": "x", "list": []})", &value),
            std::nullopt);
  ASSERT_TRUE(nestedMap(value, "spec").has_value());
  EXPECT_TRUE(nestedMap(*nestedMap(value, "spec"), "template").has_value());
  EXPECT_FALSE(nestedMap(value, "text").has_value());
  EXPECT_FALSE(nestedMap(value, "list").has_value());
  EXPECT_FALSE(nestedMap(value, "missing").has_value());
  EXPECT_FALSE(nestedMap(Value("text"), "spec").has_value());
  EXPECT_FALSE(nestedMap(Value(), "spec").has_value());
}

}  // namespace
}  // namespace template_engine
