// The template bridge on real scratch directories with the engine linked in: the built-in
// files, their permissions under real umasks and modes, version checks, reloads, renders
// through the built-in templates read back with yaml-cpp, and the quoting of job texts.
//
// The bridge's "initialised" state lives for the process, so the cases that need an engine
// that never started successfully run in a forked child that forgets earlier starts.

#include <kubernetes_plugin/KubernetesTemplating.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <shared_core/Logger.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/Options.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "TemplateTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using core::log::LogLevel;
using template_test::canonicalYaml;
using template_test::has;
using template_test::loadYaml;
using template_test::modeOf;
using template_test::ScopedUmask;
using template_test::versioned;
using template_test::writeFile;

// The tail of the permission warning. Tests put "Template file " and the path in front to tie a
// warning to one file, or search for the tail alone to count the warnings for all files.
const std::string kPermissive =
    " has overly permissive permissions. Resetting to 644 to ensure other users cannot modify "
    "your Kubernetes cluster";

// The empty list asks for no particular text, so every warning counts. Tests use the total to show
// that nothing was logged beyond the warnings they name.
std::size_t warnings(const test_support::LogCapture& log) {
  return log.count(LogLevel::WARNING, {});
}

// Messages of `level` in the order they were logged.
std::vector<std::string> messagesAt(const test_support::LogCapture& log, LogLevel level,
                                    const std::string& containing) {
  std::vector<std::string> found;
  for (const auto& [lineLevel, line] : log.lines()) {
    if (lineLevel == level && line.find(containing) != std::string::npos)
      found.push_back(line);
  }
  return found;
}

// Reads an expected output from the folder that the build passes in as VX_TEMPLATE_GOLDENS.
std::string golden(const std::string& name) {
  return testing_support::readFile(std::string(VX_TEMPLATE_GOLDENS) + "/" + name);
}

// ---- Template files ---------------------------------------------------------------------

TEST(TemplateFiles, InitWritesBothBuiltInsIntoAMissingDirectory) {
  // A new file normally gets 0666 without the umask's bits: 022 leaves 0644, which is accepted,
  // while 002 leaves 0664, whose group write bit must be removed with a warning.
  struct Case {
    mode_t umask;
    bool permissive;
  };
  for (const Case& row : {Case{022, false}, Case{002, true}}) {
    SCOPED_TRACE(row.umask);
    testing_support::TempDir dir;
    const std::string scratch = dir.file("scratch");
    test_support::LogCapture log;
    {
      // The umask belongs to the whole process, so it is changed only around the start-up and put
      // back before the checks.
      ScopedUmask mask(row.umask);
      const core::Error error = templating::init(core::FilePath(scratch), false);
      ASSERT_FALSE(error) << error.asString();
    }
    const std::vector<std::string> generated =
        messagesAt(log, LogLevel::INFO, "Generating template file ");
    // The order matters too: the job template is written first, then the service template.
    ASSERT_EQ(generated.size(), 2u);
    EXPECT_TRUE(has(generated[0], "Generating template file " + scratch + "/job.tpl"));
    EXPECT_TRUE(has(generated[1], "Generating template file " + scratch + "/service.tpl"));
    for (const std::string name : {"job.tpl", "service.tpl"}) {
      const std::string path = scratch + "/" + name;
      const std::string text = testing_support::readFile(path);
      EXPECT_EQ(text, name == "job.tpl" ? templating::builtInJobTemplate()
                                        : templating::builtInServiceTemplate());
      // The first line must declare the version, because start-up refuses a template file without
      // a declaration.
      EXPECT_EQ(text.substr(0, text.find('\n')), "# Version: 2.5.0");
      EXPECT_EQ(modeOf(path), 0644) << name;
      EXPECT_EQ(log.count(LogLevel::WARNING, {"Template file " + path + kPermissive}),
                row.permissive ? 1u : 0u);
    }
    // The total shows that the permission warnings counted above were the only ones.
    EXPECT_EQ(warnings(log), row.permissive ? 2u : 0u);
  }
}

TEST(TemplateFiles, ExistingFilesKeepTheirTextAndOnlyLoosePermissionsAreReset) {
  struct Case {
    int mode;
    int expected;
  };
  // A mode stricter than 0644, such as 0600, is left alone and not widened. 0604 has no bit that
  // 0644 lacks and is still reset, so the rule is not just a search for extra bits: of these modes
  // only 0600 and 0644 stay.
  for (const Case& row :
       {Case{0600, 0600}, Case{0644, 0644}, Case{0666, 0644}, Case{0755, 0644}, Case{0604, 0644}}) {
    SCOPED_TRACE(row.mode);
    testing_support::TempDir dir;
    const std::string job = dir.file("job.tpl");
    const std::string kept = versioned("2.5.0", "kind: Job\n");
    writeFile(job, kept, row.mode);
    test_support::LogCapture log;
    // The second argument asks for regeneration and the third silences the INFO lines; both are
    // off here, as in a plain call. Only the files that are missing get written.
    ASSERT_FALSE(templating::ensureTemplateFiles(core::FilePath(dir.str()), false, false));
    EXPECT_EQ(testing_support::readFile(job), kept);
    EXPECT_EQ(modeOf(job), row.expected);
    // The warning appears exactly when the mode was changed.
    EXPECT_EQ(log.count(LogLevel::WARNING, {"Template file " + job + kPermissive}),
              row.mode == row.expected ? 0u : 1u);
    // Only service.tpl was missing.
    EXPECT_EQ(messagesAt(log, LogLevel::INFO, "Generating template file ").size(), 1u);
  }
}

// Asking for regeneration never overwrites a file that exists. The user is told to delete it
// first, its text stays, its mode is still corrected, and the missing service.tpl is written as
// usual.
TEST(TemplateFiles, QuietRegenerationKeepsExistingFilesAndStillCorrectsThem) {
  testing_support::TempDir dir;
  const std::string job = dir.file("job.tpl");
  const std::string edited = versioned("2.5.0", "kind: Job # edited\n");
  // The edited text differs from the built-in one, so an overwrite would show, and mode 0666 gives
  // the permission rule something to correct.
  writeFile(job, edited, 0666);
  test_support::LogCapture log;
  ASSERT_FALSE(templating::ensureTemplateFiles(core::FilePath(dir.str()), true, false));
  EXPECT_EQ(testing_support::readFile(job), edited);
  EXPECT_EQ(modeOf(job), 0644);
  EXPECT_EQ(log.count(LogLevel::WARNING,
                      {"Template file " + job +
                       " already exists. You must delete it first to regenerate the template."}),
            1u);
  EXPECT_EQ(log.count(LogLevel::WARNING, {"Template file " + job + kPermissive}), 1u);
  EXPECT_EQ(testing_support::readFile(dir.file("service.tpl")),
            templating::builtInServiceTemplate());
  EXPECT_EQ(log.count(LogLevel::INFO, {"Generating template file " + dir.file("service.tpl")}), 1u);

  // Quiet (the comparison mode's fresh directory): no INFO line, the permission rule stays.
  testing_support::TempDir fresh;
  test_support::LogCapture quietLog;
  {
    // With this umask both new files start out as 0664, so both are corrected and two warnings are
    // expected although the call is quiet.
    ScopedUmask mask(002);
    ASSERT_FALSE(templating::ensureTemplateFiles(core::FilePath(fresh.str()), false, true));
  }
  EXPECT_TRUE(messagesAt(quietLog, LogLevel::INFO, "Generating template file ").empty());
  EXPECT_EQ(modeOf(fresh.file("job.tpl")), 0644);
  EXPECT_EQ(quietLog.count(LogLevel::WARNING, {kPermissive}), 2u);
}

// Root may write anywhere, so the unwritable directory is tried as another account.
TEST(TemplateFiles, UnwritableDirectoryFailsWithTheDescription) {
  // Only root can switch to another account, and that account must exist, so both conditions are
  // checked before anything is set up.
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  testing_support::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  struct Case {
    std::string scratch;
    std::string description;
  };
  // The first path lacks its directories, so start-up fails while creating them. The second exists
  // but has mode 0755, which lets the other account enter it but not write, so start-up gets as
  // far as saving job.tpl.
  const std::vector<Case> cases = {
      {dir.file("missing/deeper"), "Could not create scratch path " + dir.file("missing/deeper") +
                                       " - please ensure the path is writeable to use "
                                       "templating feature"},
      {dir.str(), "Could not save job.tpl file at " + dir.file("job.tpl") +
                      " - please ensure the path is writeable to use templating feature"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.scratch);
    // Giving up root cannot be undone in a process, so each row does it in a child and the test
    // itself stays root for the next row.
    const testing_support::ChildResult child = testing_support::runInChild([&]() {
      const struct passwd* bob = ::getpwnam("vx-bob");
      // Groups go first and the user id last, because after setuid the process may no longer
      // change its groups. Exit code 3 marks a failed switch, as distinct from 1 for a start-up
      // that wrongly succeeded.
      if (bob == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(bob->pw_gid) != 0 ||
          ::setuid(bob->pw_uid) != 0)
        return 3;
      const core::Error error = templating::init(core::FilePath(row.scratch), false);
      // The line break in front starts a fresh line even after unfinished log output, so the
      // parent can look for the description as one whole line.
      std::fprintf(stderr, "\ndescription=%s\n", error.getProperty("description").c_str());
      return error ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0) << child.stderrText;
    EXPECT_TRUE(has(child.stderrText, "\ndescription=" + row.description + "\n"))
        << child.stderrText;
    // A failed start must not leave a job template behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("job.tpl")));
  }
}

// Every ".tpl" file of the directory can redefine the templates, so an extra one is held to
// the same permissions before the engine loads it, at start-up and at every reload.
TEST(TemplateFiles, ExtraTemplateFilesGetThePermissionRuleBeforeLoadAndReload) {
  testing_support::TempDir dir;
  const std::string extra = dir.file("extra.tpl");
  // The file defines a template called "extra", which is later rendered under that name and not
  // under its file name.
  writeFile(extra, R"({{ define "extra" }}from extra{{ end }})", 0666);
  writeFile(dir.file("notes.txt"), "not a template", 0666);
  test_support::LogCapture log;
  ASSERT_FALSE(templating::init(core::FilePath(dir.str()), false));
  EXPECT_EQ(modeOf(extra), 0644);
  // The name does not end in ".tpl", so the file's loose mode is none of the bridge's business.
  EXPECT_EQ(modeOf(dir.file("notes.txt")), 0666);
  EXPECT_EQ(log.count(LogLevel::WARNING, {"Template file " + extra + kPermissive}), 1u);

  // 0646 lets others write but not the group, which is enough for a reset. The text changes as
  // well, so the render below shows that the reload read the new file.
  writeFile(extra, R"({{ define "extra" }}reloaded{{ end }})", 0646);
  ASSERT_FALSE(templating::reload());
  EXPECT_EQ(modeOf(extra), 0644);
  // The capture covers both loads, so the count includes the warning from start-up.
  EXPECT_EQ(log.count(LogLevel::WARNING, {"Template file " + extra + kPermissive}), 2u);
  std::string rendered;
  ASSERT_FALSE(templating::invokeTemplate("extra", "{}", "", &rendered));
  EXPECT_EQ(rendered, "reloaded");
}

// ---- Versions and the initialised state --------------------------------------------------

// What a child reports of one start-up on a prepared directory and of one render after it.
struct StartReport {
  // -1 means that the child reported nothing. It differs from 0, which is a successful start.
  int initCode = -1;
  std::string initDescription;
  std::size_t versionWarnings = 0;
  int renderCode = -1;
  std::string renderDescription;
};

// Forks a child, makes it forget earlier starts, runs one start-up and one render there, and reads
// the results back from the child's standard error. The reset touches only the child's copy of the
// state, so the test process keeps its own.
StartReport startInChild(const std::string& directory, bool suppressWarnings) {
  const testing_support::ChildResult child = testing_support::runInChild([&]() {
    templating::resetInitializedForTest();
    test_support::LogCapture log;
    const core::Error error = templating::init(core::FilePath(directory), suppressWarnings);
    std::string rendered;
    // The render runs even when the start-up failed, because the report must also show how a
    // render is refused then.
    const core::Error render = templating::invokeTemplate(
        "job.tpl", template_test::jobInput(templating::createSampleJob("alice")), "", &rendered);
    // These five values are read back by position below, so both places must change together. The
    // prefix separates them from log lines that share the stream, and the leading line break keeps
    // the first one at the start of a line.
    std::fprintf(stderr, "\nreport:%d\nreport:%s\nreport:%zu\nreport:%d\nreport:%s\n",
                 error.getCode(), error.getProperty("description").c_str(),
                 log.count(LogLevel::WARNING, {"template file "}), render.getCode(),
                 render.getProperty("description").c_str());
    // Failed start-ups and renders travel in the report. The exit code only says that the child
    // got this far.
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.stderrText;
  std::vector<std::string> lines;
  std::istringstream in(child.stderrText);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test, and 7 is the length of "report:". If a description
    // held a line break, only its first line would come through, since the rest has no prefix.
    if (line.rfind("report:", 0) == 0)
      lines.push_back(line.substr(7));
  }
  StartReport report;
  // A child that died early gives fewer lines. Returning the defaults here keeps the indexing and
  // the number parsing below from running on missing lines.
  if (lines.size() != 5) {
    ADD_FAILURE() << child.stderrText;
    return report;
  }
  report.initCode = std::stoi(lines[0]);
  report.initDescription = lines[1];
  report.versionWarnings = std::stoul(lines[2]);
  report.renderCode = std::stoi(lines[3]);
  report.renderDescription = lines[4];
  return report;
}

TEST(TemplateVersions, DeclaredVersionsDecideStartUp) {
  struct Case {
    std::string version;
    bool suppress;
    bool starts;
    std::size_t warnings;
  };
  // The expected version is 2.5.0. An older minor version or a newer patch starts with one
  // warning, which can be suppressed; another major version, higher or lower, is refused with an
  // error and no warning.
  const std::vector<Case> cases = {{"2.5.0", false, true, 0},  {"2.4.0", false, true, 1},
                                   {"2.4.0", true, true, 0},   {"2.5.1", false, true, 1},
                                   {"3.0.0", false, false, 0}, {"1.0.0", false, false, 0}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.version + (row.suppress ? " suppressed" : ""));
    testing_support::TempDir dir;
    // Drops the built-in template's own version line, so that the declaration added by the row is
    // the only one in the file.
    const std::string body =
        templating::builtInJobTemplate().substr(templating::builtInJobTemplate().find('\n') + 1);
    writeFile(dir.file("job.tpl"), versioned(row.version, body), 0644);
    // An unreadable declaration in service.tpl shows whether it was checked at all.
    writeFile(dir.file("service.tpl"), "no version here\n", 0644);
    const StartReport report = startInChild(dir.str(), row.suppress);
    EXPECT_EQ(report.versionWarnings, row.warnings);
    if (row.starts) {
      // service.tpl's declaration is the next error.
      EXPECT_EQ(report.initCode, 5);
      EXPECT_EQ(report.initDescription, "Error validating template version: template file " +
                                            dir.file("service.tpl") + " has no declared version");
    } else {
      EXPECT_EQ(report.initCode, 5);
      EXPECT_EQ(report.initDescription, "Error validating template version: template file " +
                                            dir.file("job.tpl") + " version " + row.version +
                                            " is incompatible with expected version 2.5.0");
    }
    // Either way the engine runs, but renders stay refused.
    EXPECT_EQ(report.renderCode, 1);
    // A failed version check leaves the bridge uninitialised, and invokeTemplate refuses before
    // rendering.
    EXPECT_EQ(report.renderDescription, "Templating engine was invoked but never initialized");
  }

  // With a valid service.tpl the compatible versions start and render.
  for (const std::string version : {"2.5.0", "2.4.0"}) {
    SCOPED_TRACE(version);
    testing_support::TempDir dir;
    const std::string body =
        templating::builtInJobTemplate().substr(templating::builtInJobTemplate().find('\n') + 1);
    // Only job.tpl is written this time. Start-up adds the built-in service.tpl, whose version
    // matches.
    writeFile(dir.file("job.tpl"), versioned(version, body), 0644);
    const StartReport report = startInChild(dir.str(), false);
    EXPECT_EQ(report.initCode, 0) << report.initDescription;
    EXPECT_EQ(report.renderCode, 0) << report.renderDescription;
  }
}

TEST(TemplateVersions, EngineStartFailureIsCodeFive) {
  testing_support::TempDir dir;
  // An "if" without a condition does not parse. The file declares no version either, yet the error
  // comes from the engine: extra files are loaded but not held to the version check at start-up.
  writeFile(dir.file("broken.tpl"), "{{ if }}", 0644);
  const StartReport report = startInChild(dir.str(), false);
  EXPECT_EQ(report.initCode, 5);
  EXPECT_TRUE(has(report.initDescription, "Could not initialize templating engine: template: "))
      << report.initDescription;
  EXPECT_EQ(report.renderCode, 1);
}

// ---- Reload ----------------------------------------------------------------------------

TEST(TemplateReload, FailuresKeepTheTemplatesInForceUntilAFixedReload) {
  testing_support::TempDir dir;
  ASSERT_FALSE(templating::init(core::FilePath(dir.str()), false));
  const std::string input = template_test::jobInput(templating::createSampleJob("alice"));
  std::string before;
  // This render is the reference: after each failed reload the same input must give the same text.
  ASSERT_FALSE(templating::invokeTemplate("job.tpl", input, "", &before));

  // The declaration is valid, so the file passes the version check and fails in the engine's
  // parser.
  writeFile(dir.file("job.tpl"), versioned("2.5.0", "kind: Job\n{{ if }}\n"));
  core::Error error = templating::reload();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), 5);
  EXPECT_TRUE(has(error.getProperty("description"),
                  "Could not reload templating configuration: template: job.tpl:"))
      << error.getProperty("description");
  std::string rendered;
  // The file on disk is still broken here, so the text can only come from the templates loaded
  // earlier.
  ASSERT_FALSE(templating::invokeTemplate("job.tpl", input, "", &rendered));
  EXPECT_EQ(rendered, before);

  // A version error stops the reload before the engine parses anything.
  writeFile(dir.file("job.tpl"), versioned("3.1.0", "kind: Job\n"));
  error = templating::reload();
  ASSERT_TRUE(error);
  // The reload puts its own prefix before the full description from the version check, so the
  // message names the step, the file and both versions.
  EXPECT_EQ(error.getProperty("description"),
            "Could not reload templating configuration: Error validating template version: "
            "template file " +
                dir.file("job.tpl") + " version 3.1.0 is incompatible with expected version 2.5.0");
  ASSERT_FALSE(templating::invokeTemplate("job.tpl", input, "", &rendered));
  EXPECT_EQ(rendered, before);

  writeFile(dir.file("job.tpl"), versioned("2.5.0", "kind: Job\nmetadata: {{ quote .Job.id }}\n"));
  ASSERT_FALSE(templating::reload());
  ASSERT_FALSE(templating::invokeTemplate("job.tpl", input, "", &rendered));
  // The sample job's id is 1234, and "quote" adds the double quotes. The template ends with a line
  // break that the result does not have.
  EXPECT_EQ(rendered, "# Version: 2.5.0\nkind: Job\nmetadata: \"1234\"");
}

// ---- Rendering ---------------------------------------------------------------------------

class TemplateRender : public ::testing::Test {
 protected:
  // Every test starts the bridge on its own directory, and this also replaces the templates that
  // an earlier test in the process left loaded. A fatal failure here makes GoogleTest skip the
  // test body.
  void SetUp() override {
    const core::Error error = templating::init(core::FilePath(dir_.str()), false);
    ASSERT_FALSE(error) << error.asString();
  }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After
  // a failure the caller gets an empty string, since invokeTemplate leaves its output alone on
  // errors, and the checks that follow usually fail as well.
  std::string render(const std::string& name, const std::string& input,
                     const std::string& pullSecret = "") {
    std::string rendered;
    const core::Error error = templating::invokeTemplate(name, input, pullSecret, &rendered);
    EXPECT_FALSE(error) << error.asString();
    return rendered;
  }

  // The directory exists before SetUp runs and lives as long as the fixture, so tests can rewrite
  // its files and reload.
  testing_support::TempDir dir_;
};

TEST_F(TemplateRender, SampleJobAndServiceMatchTheirGoldensWithoutWarnings) {
  for (const std::string name : {"job.tpl", "service.tpl"}) {
    SCOPED_TRACE(name);
    std::string rendered;
    // The preset text shows the difference between a warning output that was never written and one
    // that was written as empty.
    std::string warnings = "untouched";
    // The call takes no input: validation builds the sample job's input itself, chosen by the
    // template name.
    const core::Error error =
        templating::validateTemplate(core::FilePath(dir_.str()), name, &rendered, &warnings);
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(warnings, "untouched");
    const std::string goldenName = name == "job.tpl" ? "sample-job.yaml" : "sample-service.yaml";
    // Both texts are parsed before the comparison, so comments and layout in the template may
    // change without touching the golden files.
    EXPECT_EQ(canonicalYaml(loadYaml(rendered)), canonicalYaml(loadYaml(golden(goldenName))))
        << rendered;
  }
}

TEST_F(TemplateRender, ValidationWarningsErrorsAndOtherTemplateNames) {
  // Another name renders with the service input, which holds "serviceName".
  writeFile(dir_.file("extra.tpl"), versioned("2.4.0", "name: {{ quote .Job.serviceName }}\n"));
  // Validation renders what the engine has loaded, so each rewritten file needs a reload first.
  ASSERT_FALSE(templating::reload());
  std::string rendered;
  std::string warnings;
  ASSERT_FALSE(
      templating::validateTemplate(core::FilePath(dir_.str()), "extra.tpl", &rendered, &warnings));
  EXPECT_EQ(rendered, "# Version: 2.4.0\nname: \"service-439863469348ADEC124\"");
  // The older version is fine for rendering. Its notice goes to the warnings output, ending in a
  // line break, and does not make the call fail.
  EXPECT_EQ(warnings, "template file " + dir_.file("extra.tpl") +
                          " version 2.4.0 does not include new features available in version "
                          "2.5.0\n");

  // Object check findings come back as warnings.
  writeFile(dir_.file("job.tpl"), versioned("2.5.0", "kind: Job\n"));
  ASSERT_FALSE(templating::reload());
  // Cleared so that the notice about extra.tpl cannot be mistaken for a result of the next call.
  warnings.clear();
  ASSERT_FALSE(
      templating::validateTemplate(core::FilePath(dir_.str()), "job.tpl", &rendered, &warnings));
  EXPECT_TRUE(has(warnings, "metadata not found - Required to ensure job names are unique\n"))
      << warnings;

  // An engine error: code 22 naming the template; the outputs keep what they held.
  writeFile(dir_.file("job.tpl"), versioned("2.5.0", "kind: {{ .Job.id.missing }}\n"));
  ASSERT_FALSE(templating::reload());
  rendered = "kept";
  warnings = "kept";
  const core::Error error =
      templating::validateTemplate(core::FilePath(dir_.str()), "job.tpl", &rendered, &warnings);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), EINVAL);
  EXPECT_TRUE(has(error.getProperty("description"),
                  "Error generating Kubernetes object from template job.tpl: template: job.tpl:"))
      << error.getProperty("description");
  EXPECT_EQ(rendered, "kept");
  EXPECT_EQ(warnings, "kept");

  // A render failure of invokeTemplate is code 22 as well.
  std::string out = "kept";
  const core::Error render = templating::invokeTemplate(
      "job.tpl", template_test::jobInput(templating::createSampleJob("alice")), "", &out);
  ASSERT_TRUE(render);
  EXPECT_EQ(render.getCode(), EINVAL);
  // Unlike validateTemplate, this message has no template name after "from template"; the name
  // comes only from the engine's own text.
  EXPECT_TRUE(has(render.getProperty("description"),
                  "Error generating Kubernetes object from template: template: job.tpl:"));
  EXPECT_EQ(out, "kept");
}

TEST_F(TemplateRender, PullSecretsWarningsAndTheSubmissionLabel) {
  const JobPtr job = templating::createSampleJob("alice");
  YAML::Node object = loadYaml(render("job.tpl", template_test::jobInput(job), "pull-1"));
  const YAML::Node secrets = object["spec"]["template"]["spec"]["imagePullSecrets"];
  ASSERT_TRUE(secrets.IsSequence());
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0]["name"].as<std::string>(), "pull-1");
  // The label depends on "submissionId" in the input, which this input does not have. The last
  // part of the test adds it.
  EXPECT_FALSE(object["metadata"]["labels"]["launcher-submission-id"].IsDefined());

  // A Service has no pod template to add the secret to: the engine warns, the render stands.
  test_support::LogCapture log;
  // The pull secret is passed on purpose for an object that cannot take it, and the render must
  // still succeed.
  object = loadYaml(render("service.tpl", template_test::serviceInput(job), "pull-1"));
  EXPECT_EQ(object["kind"].as<std::string>(), "Service");
  EXPECT_EQ(log.count(LogLevel::WARNING, {"image pull secret \"pull-1\" not injected"}), 1u);

  // The input is built by hand here because "submissionId" has to be added before it is written as
  // JSON.
  core::json::Object input;
  ASSERT_FALSE(createJobTemplateInput(job, true, &input, 1.0, 1.0));
  input.insert("submissionId", std::string("sub-42"));
  object = loadYaml(render("job.tpl", input.write()));
  EXPECT_EQ(object["metadata"]["labels"]["launcher-submission-id"].as<std::string>(), "sub-42");
}

// The container rules beyond the sample job: the executable form, secret variables, init
// containers, instance labels, capabilities, host, service account and limits of 0.
TEST_F(TemplateRender, ContainerRules) {
  JobPtr job = templating::createSampleJob("alice");
  // With an executable and no command, the container runs the program directly: "/bin/echo"
  // becomes the command and the arguments stay a separate list, with no shell in between.
  job->command.clear();
  job->exe = "/bin/echo";
  job->args = {"a", "b"};
  // Without input text the container must have stdin switched off, which is checked below as
  // "false".
  job->stdin.clear();
  job->host = "node-7";
  job->instanceId = "inst-1";
  // Only the first entry takes effect. "creds:token:API_TOKEN" splits into the secret's name, the
  // key in it and the variable to set; the second entry has another name, and the third lacks the
  // colon-separated parts, so neither adds a variable.
  job->config = {JobConfig{"secret", "", "creds:token:API_TOKEN"}, JobConfig{"other", "", "x"},
                 JobConfig{"secret", "", "broken"}};
  // The GPU limit of 0 must disappear instead of being written as zero. Memory 512 becomes the
  // limit "512M", and the two requests become cpu "0.5" and memory "256M".
  job->resourceLimits = {
      ResourceLimit{"NVIDIA GPUs", "0", "", ""}, ResourceLimit{"memory", "512", "", ""},
      ResourceLimit{"CPU Request", "0.5", "", ""}, ResourceLimit{"Memory Request", "256", "", ""}};
  job->container->capabilitiesAdd = {"NET_ADMIN"};
  // Without the groups, the pod's security context should hold nothing but the user id.
  job->container->supplementalGroupIds.clear();
  job->container->runAsGroupId.reset();
  // The service account has no field of its own in the job, so it travels in the plugin data under
  // this key.
  job->pluginData[kServiceAccountNameAttribute] = std::string("runner");
  InitContainer init;
  init.name = "prepare";
  init.image = "busybox";
  init.command = "touch";
  init.args = {"/ready"};
  init.environment = {{"STEP", "1"}};
  // User id 0 is a real value here and must be written out, not treated as if no user were set.
  init.runAsUserId = 0;
  job->initContainers = {init};
  core::json::Object podMetadata;
  core::json::Array rawInit;
  core::json::Object raw;
  raw.insert("name", std::string("raw"));
  raw.insert("image", std::string("alpine"));
  rawInit.push_back(raw);
  // Init containers can also come in raw form through the pod metadata. They are added after the
  // job's own, with their members unchanged.
  podMetadata.insert("initContainers", rawInit);
  job->metadata.insert("pod", podMetadata);

  const YAML::Node object = loadYaml(render("job.tpl", template_test::jobInput(job)));
  EXPECT_EQ(object["metadata"]["labels"]["launcher-instance-id"].as<std::string>(), "inst-1");
  // The underscore is needed because "template" is a C++ keyword.
  const YAML::Node template_ = object["spec"]["template"];
  EXPECT_EQ(template_["metadata"]["labels"]["launcher-instance-id"].as<std::string>(), "inst-1");
  EXPECT_TRUE(template_["metadata"]["annotations"]["user_metadata"].IsDefined());
  const YAML::Node pod = template_["spec"];
  EXPECT_EQ(pod["nodeName"].as<std::string>(), "node-7");
  EXPECT_EQ(pod["serviceAccountName"].as<std::string>(), "runner");
  EXPECT_EQ(canonicalYaml(pod["securityContext"]), canonicalYaml(loadYaml("runAsUser: 955")));
  ASSERT_EQ(pod["initContainers"].size(), 2u);
  // An init container's command goes through the shell, so "touch" and "/ready" are joined into
  // one line, unlike the executable form of the main container.
  EXPECT_EQ(canonicalYaml(pod["initContainers"][0]), canonicalYaml(loadYaml(R"(
name: "prepare"
image: "busybox"
command: ["/bin/sh"]
args: ["-c", "touch /ready"]
env: [{name: "STEP", value: "1"}]
securityContext: {runAsUser: 0})")));
  EXPECT_EQ(canonicalYaml(pod["initContainers"][1]),
            canonicalYaml(loadYaml(R"({name: "raw", image: "alpine"})")));
  const YAML::Node container = pod["containers"][0];
  EXPECT_EQ(canonicalYaml(container["command"]), canonicalYaml(loadYaml(R"(["/bin/echo"])")));
  EXPECT_EQ(canonicalYaml(container["args"]), canonicalYaml(loadYaml(R"(["a", "b"])")));
  EXPECT_EQ(container["stdin"].as<std::string>(), "false");
  // The job's plain variables come first. The secret's variable follows with a reference in place
  // of a value, so the secret itself never appears in the object.
  EXPECT_EQ(canonicalYaml(container["env"]), canonicalYaml(loadYaml(R"(
- {name: "TEST_VAR", value: "TEST_VAL"}
- {name: "TEST2_VAR", value: "TEST2_VAL"}
- {name: "API_TOKEN", valueFrom: {secretKeyRef: {name: "creds", key: "token"}}})")));
  // There is no GPU entry, and no CPU limit either, since the job gave only a CPU request.
  EXPECT_EQ(canonicalYaml(container["resources"]), canonicalYaml(loadYaml(R"(
requests: {"cpu": "0.5", "memory": "256M"}
limits: {"memory": "512M"})")));
  EXPECT_EQ(canonicalYaml(container["securityContext"]),
            canonicalYaml(loadYaml(R"({capabilities: {add: ["NET_ADMIN"]}})")));

  // Without mounts there are no volumes and no volume mounts.
  job->mounts.clear();
  // Clearing the metadata also removes the raw init container, which is why one remains below
  // where there were two.
  job->metadata = core::json::Object();
  const YAML::Node bare = loadYaml(render("job.tpl", template_test::jobInput(job)));
  EXPECT_FALSE(bare["spec"]["template"]["spec"]["volumes"].IsDefined());
  EXPECT_FALSE(bare["spec"]["template"]["spec"]["containers"][0]["volumeMounts"].IsDefined());
  EXPECT_EQ(bare["spec"]["template"]["spec"]["initContainers"].size(), 1u);
}

// Texts that YAML would read as structure, if they were written unquoted.
const std::vector<std::string>& hostileTexts() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // entry with "{{ .Job.user }}" checks that a job's text is not expanded as a template in its
  // turn, and the one with "hostPath" would add members to the pod if its line breaks took effect.
  static const std::vector<std::string> texts = {
      "line one\nline two",
      "key: value",
      "# not a comment",
      "---",
      "\"double\" and 'single'",
      "back\\slash \\n",
      "{{ .Job.user }}",
      " padded\t",
      "- item\n- [a, b]\n  {c: d}",
      "x\nhostPath: {path: /}\nsecurityContext: {privileged: true}",
      "&anchor *alias !!str |",
      "true",
      "",
      "\xe2\x80\xa8separator \xc2\x85next",
  };
  return texts;
}

// A job holding `text` in every text the templates write, behind a prefix naming the place,
// so that each place's text is distinct.
JobPtr jobWithTexts(const std::string& text) {
  // The prefixes matter to placesOf, which uses the complete texts as map keys: two places with
  // the same text would share one entry, and a swap between them would go unnoticed.
  JobPtr job = templating::createSampleJob("user=" + text);
  job->name = "name=" + text;
  job->stdin = "stdin=" + text;
  job->command = "command=" + text;
  job->args = {"arg1=" + text, "arg2=" + text};
  // Names are filled as well as values, because a variable's name is written by the template just
  // like its value.
  job->environment = {{"env1=" + text, "value1=" + text}, {"env2=" + text, "value2=" + text}};
  job->tags = {"tag1=" + text, "tag2=" + text};
  job->placementConstraints = {PlacementConstraint{"place1=" + text, "at1=" + text, ""},
                               PlacementConstraint{"place2=" + text, "at2=" + text, ""}};
  job->instanceId = "instance=" + text;
  // The level is part of each key and value, so a label meant for the pod that turned up on the
  // job or the service would be noticed.
  for (const std::string level : {"job", "pod", "service"}) {
    core::json::Object labels;
    labels.insert("label-" + level + "=" + text, "label-value-" + level + "=" + text);
    core::json::Object annotations;
    annotations.insert("note-" + level + "=" + text, "note-value-" + level + "=" + text);
    core::json::Object entry;
    entry.insert("labels", labels);
    entry.insert("annotations", annotations);
    job->metadata.insert(level, entry);
  }
  return job;
}

// Every place's text for `text`, by the marker job's text at the same place.
std::map<std::string, std::string> placesOf(const std::string& text, const std::string& marker) {
  // The keys must follow jobWithTexts. For the text "key: value" and the marker "MARK", "user=key:
  // value" maps to "user=MARK". A place added there but not here stays untranslated, and the
  // comparison with the plain job fails.
  std::map<std::string, std::string> places;
  for (const std::string prefix :
       {"user=", "name=", "stdin=", "command=", "arg1=", "arg2=", "env1=", "value1=", "env2=",
        "value2=", "tag1=", "tag2=", "place1=", "at1=", "place2=", "at2=", "instance="})
    places[prefix + text] = prefix + marker;
  for (const std::string level : {"job", "pod", "service"}) {
    // Prefix, level and equals sign rebuild the names used for the job, for example "label-pod="
    // and "note-value-service=".
    for (const std::string prefix : {"label-", "label-value-", "note-", "note-value-"})
      places[prefix + level + "=" + text] = prefix + level + "=" + marker;
  }
  // The shell line joins the command and the arguments.
  places["command=" + text + " arg1=" + text + " arg2=" + text] =
      "command=" + marker + " arg1=" + marker + " arg2=" + marker;
  return places;
}

// The rendered objects of a job full of hostile texts have exactly the structure of those of a
// job with plain texts in the same places, and each place reads back its text byte for byte:
// nothing of a text became YAML structure.
TEST_F(TemplateRender, JobTextsReadBackExactlyAndAddNoMembers) {
  const std::string marker = "MARK";
  // The plain job has the same shape as the hostile ones, so every difference in the rendered
  // structure must come from the text.
  const JobPtr plain = jobWithTexts(marker);
  for (const std::string& text : hostileTexts()) {
    SCOPED_TRACE(text);
    const JobPtr hostile = jobWithTexts(text);
    for (const std::string name : {"job.tpl", "service.tpl"}) {
      SCOPED_TRACE(name);
      const bool isJob = name == "job.tpl";
      const std::string hostileText = render(
          name, isJob ? template_test::jobInput(hostile) : template_test::serviceInput(hostile));
      const std::string plainText =
          render(name, isJob ? template_test::jobInput(plain) : template_test::serviceInput(plain));
      const YAML::Node hostileObject = loadYaml(hostileText);
      const YAML::Node plainObject = loadYaml(plainText);
      // Made anew for each template, because the job case adds entries that the service does not
      // have.
      std::map<std::string, std::string> places = placesOf(text, marker);
      if (isJob) {
        // Made from the texts rather than holding them: the name prefix, and the metadata as
        // JSON, whose texts must read back as well.
        places[hostileObject["metadata"]["generateName"].as<std::string>()] =
            plainObject["metadata"]["generateName"].as<std::string>();
        const std::string metadataJson =
            hostileObject["spec"]["template"]["metadata"]["annotations"]["user_metadata"]
                .as<std::string>();
        core::json::Value metadata;
        // The annotation must still be valid JSON after its trip through YAML. A fatal assertion
        // is right here, since the comparison below needs the parsed value.
        ASSERT_FALSE(metadata.parse(metadataJson)) << metadataJson;
        // Parsed objects are compared and not the two strings, so spacing in the JSON plays no
        // part.
        EXPECT_EQ(canonicalYaml(loadYaml(metadata.write())),
                  canonicalYaml(loadYaml(hostile->metadata.write())));
        // The whole JSON text is a single value in the object, so it is mapped as a whole to the
        // plain job's JSON.
        places[metadataJson] =
            plainObject["spec"]["template"]["metadata"]["annotations"]["user_metadata"]
                .as<std::string>();
      }
      // The map turns the hostile texts into the plain ones before the comparison. A member too
      // many, a missing one or a single changed byte leaves the two sides different.
      EXPECT_EQ(canonicalYaml(hostileObject, places), canonicalYaml(plainObject)) << hostileText;
    }
  }
}

// A user's labels and annotations cannot replace what the plugin writes under the same keys.
TEST_F(TemplateRender, MetadataCannotReplaceThePluginsOwnKeys) {
  JobPtr job = templating::createSampleJob("alice");
  job->instanceId = "inst-1";
  core::json::Object podAnnotations;
  // "user" and "USER_TAG_0" are annotations that the template writes itself, from the job's user
  // and its first tag. "extra" is free, and shows that the user's other annotations are kept
  // rather than the whole set being dropped.
  podAnnotations.insert("user", std::string("mallory"));
  podAnnotations.insert("USER_TAG_0", std::string("forged"));
  podAnnotations.insert("extra", std::string("kept"));
  core::json::Object labels;
  labels.insert("app.kubernetes.io/managed-by", std::string("someone"));
  labels.insert("launcher-instance-id", std::string("other"));
  labels.insert("job-name", std::string("other-job"));
  // All three levels get the same labels, because each object writes its own set of keys. Only the
  // pod gets annotations.
  for (const char* level : {"job", "pod", "service"}) {
    core::json::Object entry;
    entry.insert("labels", labels);
    if (std::string(level) == "pod")
      entry.insert("annotations", podAnnotations);
    job->metadata.insert(level, entry);
  }
  const YAML::Node object = loadYaml(render("job.tpl", template_test::jobInput(job)));
  EXPECT_EQ(object["metadata"]["labels"]["app.kubernetes.io/managed-by"].as<std::string>(),
            "launcher");
  EXPECT_EQ(object["metadata"]["labels"]["launcher-instance-id"].as<std::string>(), "inst-1");
  const YAML::Node podMetadata = object["spec"]["template"]["metadata"];
  EXPECT_EQ(podMetadata["annotations"]["user"].as<std::string>(), "alice");
  // The sample job's first tag is "TAG1", so the numbering of the tag annotations starts at 0.
  EXPECT_EQ(podMetadata["annotations"]["USER_TAG_0"].as<std::string>(), "TAG1");
  EXPECT_EQ(podMetadata["annotations"]["extra"].as<std::string>(), "kept");
  EXPECT_EQ(podMetadata["labels"]["launcher-instance-id"].as<std::string>(), "inst-1");
  const YAML::Node service = loadYaml(render("service.tpl", template_test::serviceInput(job)));
  // The service's "job-name" must remain the job's id, 1234, and not the "other-job" from the
  // metadata.
  EXPECT_EQ(service["metadata"]["labels"]["job-name"].as<std::string>(), "1234");
  EXPECT_EQ(service["metadata"]["labels"]["app.kubernetes.io/managed-by"].as<std::string>(),
            "launcher");
}

// ---- Start-up from the options ---------------------------------------------------------

TEST(TemplateOptions, InitFromOptionsFollowsUseTemplating) {
  testing_support::TempDir dir;
  const std::string config = dir.file("launcher.kubernetes.conf");
  writeFile(config, "", 0600);
  struct Case {
    bool use;
    std::string scratch;  // as given; a relative one from the test's folder
    std::string folder;   // where the templates are
  };
  // With templating off nothing may be written. The relative path has two missing levels, so
  // start-up has to create both of them and resolve the path from the working directory.
  const Case cases[] = {{false, dir.file("off"), dir.file("off")},
                        {true, dir.file("on"), dir.file("on")},
                        {true, "relative/on", dir.file("relative/on")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scratch);
    // The working directory and the options belong to the whole process, so each row gets its own
    // child and cannot influence the next one.
    const testing_support::ChildResult child = testing_support::runInChild([&]() {
      if (::chdir(dir.str().c_str()) != 0)
        return 3;
      std::vector<std::string> arguments = {"vexmoor-kubernetes-launcher",
                                            "--scratch-path",
                                            c.scratch,
                                            "--use-templating",
                                            c.use ? "1" : "0",
                                            "--validate-templates",
                                            "--config-file",
                                            config};
      // The parser takes writable C strings. They point into the strings above, so that vector
      // must not change any more from here on.
      std::vector<char*> argv;
      for (std::string& argument : arguments)
        argv.push_back(argument.data());
      // argv ends with a null pointer by convention. It is not counted in the argument count,
      // which comes from the other vector.
      argv.push_back(nullptr);
      std::ostringstream ignored;
      // Exit code 2 means that the options asked to stop, 3 that the directory change failed and 1
      // that the start-up failed, so a failure shows which step it was.
      if (Options::getInstance()
              .read(static_cast<int>(arguments.size()), argv.data(), ignored)
              .exit())
        return 2;
      return templating::initFromOptions() ? 1 : 0;
    });
    EXPECT_EQ(child.exitCode, 0) << child.stderrText;
    // With templating off the file does not exist, and the read is expected to give an empty text.
    EXPECT_EQ(testing_support::readFile(c.folder + "/job.tpl"),
              c.use ? templating::builtInJobTemplate() : std::string());
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
