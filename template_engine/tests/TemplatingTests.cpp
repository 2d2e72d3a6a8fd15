// The engine through its C interface: loading and reloading a directory of templates, the
// render step, the guard, the version checks and the whole template check, on real files in
// temporary directories.

#include <template_engine/TemplateEngine.h>

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <testing/TestSupport.hpp>

#include "Guard.hpp"
#include "Templating.hpp"
#include "TemplatingSupport.hpp"

// Tests on the Engine fixture write templates into a temporary directory, load it and compare the
// results, often down to the exact text. The engine keeps its state between calls, so the fixture
// resets it before and after each test. A changed file reaches a render only after a reload or
// another initialize, while the version check reads the file itself. The C function declared here
// runs its own checks on a directory, returns 0 when they pass and describes failures in the
// report buffer.
extern "C" int templateEngineCChecks(const char* directory, char* report, size_t reportSize);

namespace template_engine {
namespace {

using namespace template_engine::testing;

// A fresh engine on a temporary directory of templates.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { resetTemplatingForTest(); }
  void TearDown() override { resetTemplatingForTest(); }

  // Adds or replaces the named files; those written earlier in the same test stay and are loaded
  // again with them.
  void write(const std::map<std::string, std::string>& files) { writeFiles(dir_.str(), files); }
  std::string path(const std::string& name) const { return dir_.file(name); }

  // GoogleTest builds a new fixture object for each test, so each gets its own directory. TearDown
  // runs before this member is destroyed, so the engine is reset while the directory still exists.
  testing_support::TempDir dir_;
};

// Includes the define in kHelpers, so the two must be loaded together for a render to succeed.
const char* kJobTemplate =
    "# Version: 2.5.0\nkind: Job\nspec:\n  template:\n    spec:\n      containers:\n"
    "        - name: {{ include \"name\" . }}\n";
const char* kHelpers = R"({{ define "name" }}{{ .Job.name }}{{ end }})";
const char* kServiceTemplate =
    "# Version: 2.5.0\nkind: Service\nmetadata:\n  name: {{ .Job.name }}-svc\n";

TEST_F(Engine, EveryFunctionFromC) {
  write({{"job.tpl", kJobTemplate},
         {"helpers.tpl", kHelpers},
         {"service.tpl", kServiceTemplate},
         {"empty.tpl", "  \n\n\t"}});
  char report[4096];
  EXPECT_EQ(templateEngineCChecks(dir_.str().c_str(), report, sizeof report), 0) << report;
}

TEST_F(Engine, LoadsTheTemplateFilesOfTheDirectoryOnly) {
  write({{"job.tpl", kJobTemplate}, {"helpers.tpl", kHelpers}, {"service.tpl", kServiceTemplate}});
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  // A directory whose name matches *.tpl must be passed over instead of making the load fail.
  ASSERT_EQ(::mkdir(path("dir.tpl").c_str(), 0755), 0);
  writeFiles(path("sub"), {{"nested.tpl", "nested"}});
  // The action never closes, so the load below would fail if this file were parsed.
  write({{"notes.txt", "{{ not a template"}});
  ASSERT_EQ(initialize(dir_.str()), std::nullopt);

  // The template ends with a newline and the result does not: the render step trims the text.
  EXPECT_EQ(render("job.tpl", R"({"name": "j"})").rendered,
            "# Version: 2.5.0\nkind: Job\nspec:\n  template:\n    spec:\n      containers:\n"
            "        - name: j");
  EXPECT_EQ(render("service.tpl", R"({"name": "j"})").rendered,
            "# Version: 2.5.0\nkind: Service\nmetadata:\n  name: j-svc");
  // A define can be rendered by its own name, just like a file.
  EXPECT_EQ(render("name", R"({"name": "j"})").rendered, "j");
  for (const char* missing : {"nested.tpl", "sub/nested.tpl", "notes.txt", "dir.tpl"}) {
    const Rendered result = render(missing);
    EXPECT_EQ(result.rendered, std::nullopt) << missing;
    EXPECT_EQ(result.error, "template: no template named \"" + std::string(missing) +
                                "\" in \"__launcher_root_template__\"");
  }
}

TEST_F(Engine, LoadFailuresGiveTheirErrorText) {
  write({{"readme.txt", "no templates here"}});
  // A directory without a matching file and a directory that does not exist give different errors;
  // the first names the pattern, the second the path.
  EXPECT_EQ(initialize(dir_.str()), "template: no file matches \"" + dir_.str() + "/*.tpl\"");
  EXPECT_EQ(initialize(path("absent")), "open " + path("absent") + ": No such file or directory");
  write({{"job.tpl", "{{ if }}"}});
  const std::optional<std::string> error = initialize(dir_.str());
  ASSERT_TRUE(error);
  // rfind with position 0 tests for a prefix. It pins the file and the line, and leaves the
  // parser's own wording open.
  EXPECT_EQ(error->rfind("template: job.tpl:1:", 0), 0u) << *error;
  // A failed load leaves no half-parsed set in force.
  write({{"job.tpl", "ok"}, {"zz.tpl", "{{ end }}"}});
  ASSERT_TRUE(initialize(dir_.str()));
  // job.tpl parses by itself, yet it must not be found: one bad file discards the whole load.
  EXPECT_EQ(render("job.tpl").error,
            "template: no template named \"job.tpl\" in \"__launcher_root_template__\"");
}

TEST_F(Engine, ReloadKeepsTheSetInForceUntilEveryFileParses) {
  // Before the first initialize there is no recorded directory to read again.
  EXPECT_EQ(reload(), "template engine not initialized");
  write({{"job.tpl", "first {{ .Job.n }}"}});
  ASSERT_EQ(initialize(dir_.str()), std::nullopt);
  EXPECT_EQ(render("job.tpl", R"({"n": 1})").rendered, "first 1");

  // The unclosed action makes the reload fail. The first text must still render afterwards, unlike
  // after a failed initialize, which leaves no templates to render.
  write({{"job.tpl", "second {{ .Job.n"}});
  const std::optional<std::string> error = reload();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("template: job.tpl:1:", 0), 0u) << *error;
  EXPECT_EQ(render("job.tpl", R"({"n": 1})").rendered, "first 1");

  write({{"job.tpl", "second {{ .Job.n }}"}});
  EXPECT_EQ(reload(), std::nullopt);
  EXPECT_EQ(render("job.tpl", R"({"n": 1})").rendered, "second 1");

  // The recorded directory does not change: removing its files makes the reload fail.
  std::filesystem::remove(path("job.tpl"));
  EXPECT_EQ(reload(), "template: no file matches \"" + dir_.str() + "/*.tpl\"");
  // A directory without templates counts as a failed reload too, so the last good set goes on
  // rendering.
  EXPECT_EQ(render("job.tpl", R"({"n": 1})").rendered, "second 1");
}

TEST_F(Engine, RenderStep) {
  // White space is trimmed at both ends of the result: "\n\n  name: a\t\n\n" becomes "name: a",
  // with the indentation of the first line gone as well.
  write({{"job.tpl", "\n\n  name: {{ .Job.name }}\t\n\n"},
         {"range.tpl", "{{ range .Job.n }}x{{ end }}"},
         {"fail.tpl", R"({{ add 1 "x" }})"},
         {"missing.tpl", "{{ .Job.absent }}|{{ len .Job }}"},
         {"self.tpl",
          R"({{ define "loop" }}{{ include "loop" . }}{{ end }}{{ include "loop" . }})"}});
  ASSERT_EQ(initialize(dir_.str()), std::nullopt);
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> rendered;
    std::string error;  // a prefix of the error; empty for none
  };
  // A null job acts as an empty object: `len .Job` gives 0 and a missing key prints "<no value>".
  // Other values that are no object are refused with their kind named, and an empty text is not
  // valid JSON. Ranging over the number 3 is an error, not three rounds.
  const std::vector<Case> cases = {
      {"job.tpl", R"({"name": "a"})", "name: a", ""},
      {"job.tpl", "null", "name: <no value>", ""},
      {"missing.tpl", "null", "<no value>|0", ""},
      {"job.tpl", "[1, 2]", std::nullopt, "the job JSON is a list, not an object"},
      {"job.tpl", "\"text\"", std::nullopt, "the job JSON is a text, not an object"},
      {"job.tpl", "{\"name\": ", std::nullopt, "JSON"},
      {"job.tpl", "", std::nullopt, "JSON"},
      {"other.tpl", "{}", std::nullopt,
       "template: no template named \"other.tpl\" in \"__launcher_root_template__\""},
      {"range.tpl", R"({"n": 3})", std::nullopt, "template: range.tpl:1:"},
      {"fail.tpl", "{}", std::nullopt, "template: fail.tpl:1:"},
      {"self.tpl", "{}", std::nullopt, "template: self.tpl:1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with " + c.json);
    const Rendered result = render(c.name, c.json);
    EXPECT_EQ(result.rendered, c.rendered);
    EXPECT_EQ(result.warning, std::nullopt);
    if (c.error.empty()) {
      EXPECT_EQ(result.error, std::nullopt);
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_NE(result.error->find(c.error), std::string::npos) << *result.error;
    }
  }
  // The define includes itself without end, so the engine must stop it with an error before the
  // stack runs out.
  EXPECT_NE(render("self.tpl").error->find("included template loop recursed too many times"),
            std::string::npos);
}

// guardedError runs the callable and turns what it throws into a text that `take` frees, or gives
// null when nothing was thrown. This keeps exceptions from crossing the C interface.
TEST(Guard, EveryFailureBecomesAnErrorText) {
  EXPECT_EQ(take(guardedError([]() {})), std::nullopt);
  EXPECT_EQ(take(guardedError([]() { throw std::runtime_error("broken"); })), "broken");
  // An empty message would leave the caller with an error that says nothing, so a general text
  // replaces it. The thrown int below has no message at all and gets the same text.
  EXPECT_EQ(take(guardedError([]() { throw std::runtime_error(""); })),
            "unknown error occurred while processing template");
  EXPECT_EQ(take(guardedError([]() { throw 42; })),
            "unknown error occurred while processing template");
  // bad_alloc derives from std::exception, so its own message is kept.
  EXPECT_EQ(take(guardedError([]() { throw std::bad_alloc(); })), "std::bad_alloc");
}

TEST_F(Engine, CountedTextsThatCannotBeReadAreRefused) {
  write({{"job.tpl", "x"}});
  ASSERT_EQ(initialize(dir_.str()), std::nullopt);
  // The characters are there but the length is negative, so the length alone must be enough to
  // refuse the text. The error says which argument was at fault.
  const TemplateRenderResult negative =
      RenderTemplate(TemplateText{"job.tpl", -1}, counted("{}"), counted(""));
  EXPECT_EQ(take(negative.rendered), std::nullopt);
  EXPECT_EQ(take(negative.error), "invalid template name: negative length -1");
  // A null pointer with a length above zero promises data that is not there.
  const TemplateVersionResult noData =
      ValidateTemplateVersion(counted("job.tpl"), TemplateText{nullptr, 5});
  EXPECT_EQ(take(noData.warning), std::nullopt);
  EXPECT_EQ(take(noData.error), "invalid expected version: no data for a length of 5");
  // This text is wrong in both ways; the negative length is the one reported.
  EXPECT_EQ(take(InitializeTemplating(TemplateText{nullptr, -7})),
            "invalid template directory: negative length -7");
}

// Version declarations against an expected version, with the exact texts.
TEST_F(Engine, VersionChecks) {
  struct Case {
    const char* firstLines;  // the file's text
    const char* expected;
    std::optional<std::string> warning;  // "%s" stands for the file's path
    std::optional<std::string> error;
  };
  // Common start of the comparison texts. The path is filled in for each row, since it depends on
  // the test's temporary directory.
  const std::string file = "template file %s version ";
  // Against 2.5.1, another major version is an error; a higher minor, a lower minor and a lower
  // patch each give their own warning, and equal versions give nothing. A leading v and a missing
  // patch are accepted in a declaration, so v2.5 counts as 2.5.0, and a build suffix such as
  // +local is ignored. A declared pre-release is an error against its release, but the reverse is
  // a warning. 0.0.0 against 0.3.1 reports bug fixes although the minor differs. Only the first
  // line is searched, so a declaration on the second counts as none.
  const std::vector<Case> cases = {
      {"# Version: 1.9.0\n", "2.5.1", std::nullopt,
       file + "1.9.0 is incompatible with expected version 2.5.1"},
      {"# Version: 3.0.0\n", "2.5.1", std::nullopt,
       file + "3.0.0 is incompatible with expected version 2.5.1"},
      {"# Version: 2.6.0\n", "2.5.1",
       file + "2.6.0 may have features that are not included in expected version 2.5.1",
       std::nullopt},
      {"# Version: 2.4.3\n", "2.5.1",
       file + "2.4.3 does not include new features available in version 2.5.1", std::nullopt},
      {"# Version: 2.5.0\n", "2.5.1",
       file + "2.5.0 does not include bug fixes available in version 2.5.1", std::nullopt},
      {"# Version: 2.5.1\n", "2.5.1", std::nullopt, std::nullopt},
      {"#Version:2.5.0\nkind: Job\n", "2.5.0", std::nullopt, std::nullopt},
      {"#Version: v2.5", "2.5.0", std::nullopt, std::nullopt},
      {"#Version: v2.6", "2.5.0",
       file + "v2.6 may have features that are not included in expected version 2.5.0",
       std::nullopt},
      {"# Version: 2.5.0\r\nkind: Job\r\n", "2.5.0", std::nullopt, std::nullopt},
      {"# Version: 2.5.0+local\n", "2.5.0", std::nullopt, std::nullopt},
      {"# Version: 2.5.0-rc1\n", "2.5.0", std::nullopt,
       file + "2.5.0-rc1 is incompatible with expected version 2.5.0"},
      // Every declaration is removed from the line and the rest is the version.
      {"kind: Job # Version: 2.5.0\n", "2.5.0", std::nullopt,
       "template file %s has invalid semantic version kind: Job 2.5.0"},
      {"# Version: 0.0.0\n", "0.3.1",
       file + "0.0.0 does not include bug fixes available in version 0.3.1", std::nullopt},
      {"# Version: 2.5.0\n", "2.5.0-rc1",
       file + "2.5.0 may have features that are not included in expected version 2.5.0-rc1",
       std::nullopt},
      {"\n# Version: 2.5.0\n", "2.5.0", std::nullopt, "template file %s has no declared version"},
      {"kind: Job\n", "2.5.0", std::nullopt, "template file %s has no declared version"},
      {"", "2.5.0", std::nullopt, "template file %s is empty"},
      {"# Version: two\n", "2.5.0", std::nullopt,
       "template file %s has invalid semantic version two"},
      {"# Version: \n", "2.5.0", std::nullopt, "template file %s has invalid semantic version "},
      {"# Version: 2.5.0.1\n", "2.5.0", std::nullopt,
       "template file %s has invalid semantic version 2.5.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.firstLines) + " against " + c.expected);
    write({{"job.tpl", c.firstLines}});
    // Loading succeeds for each row, even for an empty file or a bad version: these faults are
    // found by the version check, not by the load.
    ASSERT_EQ(initialize(dir_.str()), std::nullopt);
    // Takes the text by value, so the table row stays as it is. A present text must contain "%s",
    // and an absent one passes through unchanged.
    const auto withPath = [&](std::optional<std::string> text) {
      if (text)
        text->replace(text->find("%s"), 2, path("job.tpl"));
      return text;
    };
    const VersionChecked result = checkVersion("job.tpl", c.expected);
    EXPECT_EQ(result.warning, withPath(c.warning));
    EXPECT_EQ(result.error, withPath(c.error));
  }
}

TEST_F(Engine, VersionCheckFailuresOutsideTheFile) {
  // The check needs the recorded directory to build the file's path, so it fails before the first
  // load.
  EXPECT_EQ(checkVersion("job.tpl", "2.5.0").error, "template engine not initialized");
  write({{"job.tpl", "# Version: 2.5.0\n"}});
  ASSERT_EQ(initialize(dir_.str()), std::nullopt);
  EXPECT_EQ(checkVersion("absent.tpl", "2.5.0").error,
            "open " + path("absent.tpl") + ": No such file or directory");
  // A NUL byte in the name names no file, not the shorter name before it.
  EXPECT_EQ(checkVersion(std::string_view("job.tpl\0.x", 10), "2.5.0").error,
            "open " + path("job.tpl") + "\\x00.x: Invalid argument");
  // The expected version is read more strictly than a declared one: three parts, no leading v, and
  // no leading zeros, not even in a numeric pre-release part such as the 01 of 2.5.0-01.
  for (const char* expected : {"2.5", "v2.5.0", "2.5.0.1", "02.5.0", "", "2.5.0-01"}) {
    const VersionChecked result = checkVersion("job.tpl", expected);
    EXPECT_EQ(result.warning, std::nullopt) << expected;
    ASSERT_TRUE(result.error) << expected;
    EXPECT_EQ(result.error->rfind("invalid v2 semantic version " + std::string(expected), 0), 0u)
        << *result.error;
  }
}

TEST_F(Engine, ValidateTemplate) {
  // Each file stops at a different stage or passes: job.tpl collects warnings, text.tpl renders to
  // text that is no YAML, list.tpl to YAML that is no object, and broken.tpl fails while rendering
  // because it ranges over a text.
  write({{"job.tpl",
          "# Version: 2.4.0\nkind: Job\n  \t\nmetadata:\n  generateName: {{ .Job.name }}-\n"},
         {"service.tpl",
          "# Version: 2.5.0\nkind: Service\nmetadata: {name: s, labels: {job-name: j}}\n"
          "spec: {ports: [], selector: {job-name: j}, clusterIP: \"\", type: NodePort}"},
         {"other.tpl", "# Version: 2.5.0\n\nkind: Pod\n"},
         {"text.tpl", "# Version: 2.5.0\nkey: [unclosed {{ .Job.name }}\n"},
         {"list.tpl", "# Version: 2.5.0\n- a\n"},
         {"broken.tpl", "# Version: 2.4.0\n{{ range .Job.name }}{{ end }}"}});
  ASSERT_EQ(initialize(dir_.str()), std::nullopt);

  const Checked job = validate("job.tpl", R"({"name": "j"})", "2.5.0");
  EXPECT_EQ(job.rendered, "# Version: 2.4.0\nkind: Job\n  \t\nmetadata:\n  generateName: j-");
  // The warnings stand in the order of the checks, version first, then blank lines, then the
  // object, each closed by a newline. The line that holds just spaces and a tab counts as blank.
  EXPECT_EQ(job.warnings, "template file " + path("job.tpl") +
                              " version 2.4.0 does not include new features available in version "
                              "2.5.0\nRendered template contains blank lines\n"
                              "spec not found - Required for all Kubernetes Job objects\n");
  EXPECT_EQ(job.error, std::nullopt);

  const Checked service = validate("service.tpl", "{}", "2.5.0");
  // An empty `ports` list is reported although the key is present. The declared version equals the
  // expected one, so no version warning comes first.
  EXPECT_EQ(service.warnings,
            "spec.ports should not be empty in order to specify exposed ports for the Service\n");
  EXPECT_EQ(service.error, std::nullopt);

  // Any other name: version, blank lines and YAML only.
  const Checked other = validate("other.tpl", "{}", "2.5.0");
  EXPECT_EQ(other.rendered, "# Version: 2.5.0\n\nkind: Pod");
  EXPECT_EQ(other.warnings, "Rendered template contains blank lines\n");
  EXPECT_EQ(other.error, std::nullopt);

  // Failures after the render keep the rendered text and drop the warnings.
  for (const char* name : {"text.tpl", "list.tpl"}) {
    SCOPED_TRACE(name);
    const Checked failed = validate(name, R"({"name": "j"})", "2.5.0");
    EXPECT_TRUE(failed.rendered);
    EXPECT_EQ(failed.warnings, std::nullopt);
    EXPECT_TRUE(failed.error);
  }
  // The text is kept as rendered, with the job's name filled in, so the caller can see what failed
  // to parse.
  EXPECT_EQ(validate("text.tpl", R"({"name": "j"})", "2.5.0").rendered,
            "# Version: 2.5.0\nkey: [unclosed j");

  // Failures before it set only the error, the version warning dropped.
  const Checked broken = validate("broken.tpl", R"({"name": "j"})", "2.5.0");
  // broken.tpl declares 2.4.0, which alone would give a warning against 2.5.0; the render error
  // leaves that error as the sole result.
  EXPECT_EQ(broken.rendered, std::nullopt);
  EXPECT_EQ(broken.warnings, std::nullopt);
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->rfind("template: broken.tpl:", 0), 0u) << *broken.error;
  // The major versions 2 and 3 differ, which ends the check before the render, so there is no text
  // although the template itself would render.
  const Checked incompatible = validate("job.tpl", "{}", "3.0.0");
  EXPECT_EQ(incompatible.rendered, std::nullopt);
  EXPECT_EQ(incompatible.warnings, std::nullopt);
  EXPECT_EQ(incompatible.error, "template file " + path("job.tpl") +
                                    " version 2.4.0 is incompatible with expected version 3.0.0");
  // The expected version equals the declared 2.4.0, so it is the JSON list that stops this call.
  EXPECT_EQ(validate("job.tpl", "[]", "2.4.0").rendered, std::nullopt);

  // A structural fault in the object checks: the rendered text and an error.
  const std::string fault =
      "# Version: 2.5.0\nkind: Job\nspec:\n  template:\n    spec:\n"
      "      containers: [{name: a}, text]";
  // The second container is a plain text instead of a map. That is still valid YAML, so the fault
  // shows up only in the object checks, after parsing.
  write({{"job.tpl", fault}});
  ASSERT_EQ(reload(), std::nullopt);
  const Checked faulty = validate("job.tpl", "{}", "2.5.0");
  // The template has no actions and no white space at its ends, so the rendered text equals the
  // file.
  EXPECT_EQ(faulty.rendered, fault);
  EXPECT_EQ(faulty.warnings, std::nullopt);
  EXPECT_TRUE(faulty.error);
}

TEST_F(Engine, PullSecretThroughRender) {
  write({{"job.tpl", "# Version: 2.5.0\nspec:\n  template:\n    spec:\n      containers: []\n"},
         {"service.tpl", "kind: Service\n"}});
  ASSERT_EQ(initialize(dir_.str()), std::nullopt);
  const Rendered injected = render("job.tpl", "{}", "pull");
  EXPECT_EQ(injected.warning, std::nullopt);
  // The result is parsed again instead of compared as text, so the layout of the rewritten YAML is
  // left open. The template lists no pull secrets, so the injected one is the first entry.
  EXPECT_EQ(
      YAML::Load(*injected.rendered)["spec"]["template"]["spec"]["imagePullSecrets"][0]["name"]
          .as<std::string>(),
      "pull");
  // This template has no pod spec to hold the secret. The text comes back as rendered, with a
  // warning instead of an error, and the quote in the secret's name is escaped in the message.
  const Rendered service = render("service.tpl", "{}", R"(a"b)");
  EXPECT_EQ(service.rendered, "kind: Service");
  EXPECT_EQ(service.warning,
            R"(image pull secret "a\"b" not injected: rendered job has no spec.template.spec)");
}

}  // namespace
}  // namespace template_engine
