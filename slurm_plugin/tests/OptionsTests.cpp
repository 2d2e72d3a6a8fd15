// The options object is process-wide and read once, so every case reads it in a child process
// of its own and reports what it got.

#include <slurm_plugin/Options.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include <testing/OptionsInChild.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::slurm {
namespace {

using testing_support::TempDir;

// There is no default case, so a compiler can warn when a mode is added without a text here. The
// "?" is reached only by a value outside the listed modes.
const char* modeText(ResourceLimitMode mode) {
  switch (mode) {
    case ResourceLimitMode::LastMatch:
      return "last-match";
    case ResourceLimitMode::Min:
      return "min";
    case ResourceLimitMode::Max:
      return "max";
  }
  return "?";
}

// Each element is followed by a comma and an empty set gives no text, so expected lines read
// "gpu-types=a100,t4:amd," or just "gpu-types=".
template <typename Element>
std::string listText(const std::set<Element>& elements) {
  std::ostringstream out;
  out << elements;
  return out.str();
}

// The message of one formatted log line, without its time, program and location.
std::string messageOf(core::log::LogLevel level, const std::string& line) {
  // The level is searched for together with the "] " before it, so the same word inside a message
  // is less likely to be taken for the mark. A line with "] ERROR Slurm Service User is not
  // specified; LOGGED FROM: " in it gives just the sentence in the middle.
  const std::string levelMark = "] " + core::log::logLevelToString(level) + " ";
  std::size_t begin = line.find(levelMark);
  // A line without the mark is kept from its first character instead of being dropped, so an
  // unexpected format shows up in the report.
  begin = begin == std::string::npos ? 0 : begin + levelMark.size();
  std::size_t end = line.find("; LOGGED FROM: ", begin);
  // Without a location the message runs to the end, less its line breaks. If the line is nothing
  // but line breaks, npos + 1 wraps to 0 and the message is empty.
  if (end == std::string::npos)
    end = line.find_last_not_of('\n') + 1;
  return line.substr(begin, end - begin);
}

// Everything a case can check, as "name=value" lines.
std::string describe(const core::ProgramStatus& status, const test_support::LogCapture& log) {
  // This is the instance the child has just read, so describe has to run in the same process,
  // after read and while the capture still holds its lines.
  const Options& options = Options::getInstance();
  std::ostringstream out;
  out << "status=" << (status.exit() ? "exit " + std::to_string(status.exitCode()) : "run") << "\n";
  for (const auto& [level, line] : log.lines())
    out << "log=" << core::log::logLevelToString(level) << " " << messageOf(level, line) << "\n";
  // After a refused read the report ends with the status and the log, so no test can match an
  // option value that was never settled.
  if (status.exit())
    return out.str();
  // Every field is closed with ';', which keeps this line distinct from the log message, where the
  // same fields are joined with commas.
  std::string mergeFields;
  for (const std::string& field : options.profileMergeFields())
    mergeFields += field + ";";
  // Flags print as 0 or 1 because boolalpha is not set. The names are those of the options, except
  // singularity-image-directory-merge, which reports a flag where the option itself is
  // singularity-image-directory-mode with a word as its value.
  out << "max-output-stream-seconds=" << options.maxOutputStreamSeconds()
      << "\nmax-output-file-wait-seconds=" << options.maxOutputFileWaitSeconds()
      << "\nslurm-service-user=" << options.slurmServiceUser()
      << "\nprofile-config=" << options.profileConfig()
      << "\nresource-profile-config=" << options.resourceProfileConfig()
      << "\nuser-storage-path=" << options.userStoragePath()
      << "\nslurm-bin-path=" << options.slurmBinPath()
      << "\nunprivileged=" << options.unprivileged() << "\ndrastel-path=" << options.drastelPath()
      << "\nverbose-debug-logs=" << options.verboseDebugLogs()
      << "\nenable-gpus=" << options.enableGpus() << "\ngpu-types=" << listText(options.gpuTypes())
      << "\ndefault-gpu-brand=" << options.defaultGpuBrand()
      << "\nenable-gres=" << options.enableGres()
      << "\nconstraints=" << listText(options.constraints())
      << "\nallow-requeue=" << options.allowRequeue()
      << "\npersist-env-vars=" << options.persistEnvVars()
      << "\nslurm-update-interval=" << options.slurmUpdateInterval()
      << "\nsingularity-exe=" << options.singularityExe()
      << "\nresource-limit-mode=" << modeText(options.resourceLimitMode())
      << "\nsingularity-image-directory-merge=" << options.singularityImageDirectoryMerge()
      << "\nprofile-merge-fields=" << mergeFields
      << "\nslurm-command-timeout-seconds=" << options.slurmCommandTimeoutSeconds()
      << "\nscratch-path=" << options.scratchPath() << "\n";
  return out.str();
}

// The parent process never touches Options itself. It gets the child's report as one string and
// looks into it with has for a whole setting or errors for the logged failures, so a value that is
// to be tested must first be added to describe.
class SlurmOptions : public ::testing::Test {
 protected:
  // Reads the options in a child with `arguments` after the program name; `configText` is
  // written to launcher.slurm.conf in the test's configuration directory first.
  std::string read(std::vector<std::string> arguments, const std::string& configText = "") {
    // An empty text writes no file but does not remove one either: a second read in the same test
    // still finds the file of the first. The temporary stream closes at the end of its statement,
    // so the text is on disk before the child starts.
    if (!configText.empty())
      std::ofstream(config_.file("launcher.slurm.conf")) << configText;
    return testing_support::readOptionsInChild(
        "vexmoor-slurm-launcher", config_.str(), std::move(arguments), [](int argc, char** argv) {
          // The capture must exist before the read, or the messages logged during it would be
          // missing from the report.
          test_support::LogCapture log;
          std::ostringstream warnings;
          const core::ProgramStatus status = Options::getInstance().read(argc, argv, warnings);
          return describe(status, log);
        });
  }

  // The added line break fixes the end of the match, so "status=exit 1" does not match
  // "status=exit 12" and "gpu-types=" demands an empty value. The start is not fixed:
  // "profile-config=/x" would also be found inside "resource-profile-config=/x".
  static bool has(const std::string& report, const std::string& line) {
    return report.find(line + "\n") != std::string::npos;
  }

  // The messages come in the order they were logged. A message that spans several lines gives only
  // its first one, since the following lines lack the prefix.
  static std::vector<std::string> errors(const std::string& report) {
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
      // rfind at position 0 tests for the prefix only, and 10 is the length of "log=ERROR ", its
      // blank included.
      if (line.rfind("log=ERROR ", 0) == 0)
        lines.push_back(line.substr(10));
    }
    return lines;
  }

  TempDir config_;
};

TEST_F(SlurmOptions, OnlyTheServiceUserGivesTheDefaults) {
  // The service user comes from the file and no arguments are passed, so every other value below
  // is a default.
  const std::string report = read({}, "slurm-service-user=vx-bob\n");
  const std::string dir = config_.str();
  // Two entries are built from the configuration directory and are std::string already; the
  // literals are wrapped because the elements of a braced list in a range loop must share one
  // type.
  for (const std::string& line : {
           std::string("status=run"),
           std::string("max-output-stream-seconds=30"),
           std::string("max-output-file-wait-seconds=30"),
           std::string("slurm-service-user=vx-bob"),
           "profile-config=" + dir + "/launcher.slurm.profiles.conf",
           "resource-profile-config=" + dir + "/launcher.slurm.resources.conf",
           std::string("user-storage-path="),
           std::string("slurm-bin-path="),
           std::string("unprivileged=0"),
           std::string("drastel-path=/usr/lib/vexmoor-server/bin/drastel"),
           std::string("verbose-debug-logs=0"),
           std::string("enable-gpus=0"),
           std::string("gpu-types="),
           std::string("default-gpu-brand="),
           std::string("enable-gres=0"),
           std::string("constraints="),
           std::string("allow-requeue=0"),
           std::string("persist-env-vars=1"),
           std::string("slurm-update-interval=5"),
           std::string("singularity-exe=singularity"),
           std::string("resource-limit-mode=last-match"),
           std::string("singularity-image-directory-merge=0"),
           std::string("profile-merge-fields="),
           std::string("slurm-command-timeout-seconds=120"),
           std::string("log=INFO Using resource-limit-mode: last-match"),
           std::string("log=INFO Using singularity-image-directory-mode: last-match"),
       }) {
    EXPECT_TRUE(has(report, line)) << line << "\n" << report;
  }
  EXPECT_TRUE(errors(report).empty()) << report;
  // A warning for a setting nobody gave would fail here, which keeps the deprecation message for
  // singularity-image-directory-mode tied to its use.
  EXPECT_EQ(report.find("log=WARNING"), std::string::npos) << report;
}

// The checks run in a fixed order; the first failure is the only ERROR and ends the reading.
TEST_F(SlurmOptions, ChecksInOrderEachWithOneError) {
  const std::string user = "--slurm-service-user=vx-bob";
  // Only the first row holds several bad values and so shows an order: the missing user is
  // reported, while MIN and NVIDIA go unmentioned. The others give a valid user and one bad value
  // each, so that the check in question is the one that fails.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {"no service user, even with a bad mode",
       {"--resource-limit-mode=MIN", "--default-gpu-brand=NVIDIA"},
       "Slurm Service User is not specified"},
      {"mode in upper case",
       {user, "--resource-limit-mode=MIN"},
       "Invalid resource-limit-mode 'MIN' - must be one of: last-match, min, max"},
      {"image directory mode",
       {user, "--singularity-image-directory-mode=union"},
       "Invalid singularity-image-directory-mode 'union' - must be one of: last-match, merge"},
      {"unknown merge field",
       {user, "--profile-merge-fields=allowed-partitions,images"},
       "Invalid profile-merge-fields entry 'images' - must be one of: allowed-partitions, "
       "resource-profiles, singularity-image-directory"},
      {"default brand in upper case",
       {user, "--default-gpu-brand=NVIDIA"},
       "Found an unsupported GPU brand in gpu-brands. Supported brands are: nvidia, amd"},
      {"gpu type with an unknown brand",
       {user, "--gpu-types=a100:nvidia,t4:intel"},
       "Found an unsupported GPU brand in gpu-types. Supported brand are: nvidia, amd"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string report = read(row.arguments);
    // Exit 22 means the text could be read but a check turned it down. "t4:intel" passes the
    // reader as type t4 with the brand Unknown and is refused only by the later check on brands.
    EXPECT_TRUE(has(report, "status=exit 22")) << report;
    // Comparing the whole list also fails when a later check runs on and logs a second error.
    EXPECT_EQ(errors(report), std::vector<std::string>{row.error}) << report;
  }
}

TEST_F(SlurmOptions, AcceptedModesAndMergeFields) {
  const std::string user = "--slurm-service-user=vx-bob";
  // The merge field row shows a more lenient list than gpu-types: the blank is trimmed, the empty
  // piece skipped and the repeated name dropped, leaving two fields in sorted order. The same
  // blank or empty piece in gpu-types would refuse the value.
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> lines;
  } cases[] = {
      {{user, "--resource-limit-mode=min"},
       {"resource-limit-mode=min", "log=INFO Using resource-limit-mode: min"}},
      {{user, "--resource-limit-mode=max"}, {"resource-limit-mode=max"}},
      {{user, "--profile-merge-fields=resource-profiles, allowed-partitions,,resource-profiles"},
       {"profile-merge-fields=allowed-partitions;resource-profiles;",
        "log=INFO Using profile-merge-fields: allowed-partitions,resource-profiles"}},
      {{user, "--persist-env-vars=false", "--slurm-command-timeout-seconds=0"},
       {"persist-env-vars=0", "slurm-command-timeout-seconds=0"}},
      {{user, "--constraints=Memory-Size=mem:4G"}, {"constraints=Memory-Size=mem:4G,"}},
  };
  for (const auto& row : cases) {
    const std::string report = read(row.arguments);
    EXPECT_TRUE(has(report, "status=run")) << report;
    for (const std::string& line : row.lines)
      EXPECT_TRUE(has(report, line)) << line << "\n" << report;
  }
  // An empty brand (only the file can give one) is no brand; a type without one is accepted.
  const std::string report = read({user, "--gpu-types=a100,t4:amd"}, "default-gpu-brand=\n");
  EXPECT_TRUE(has(report, "status=run")) << report;
  EXPECT_TRUE(has(report, "gpu-types=a100,t4:amd,")) << report;
  // Since has wants the line break right after '=', this passes only when the brand is empty.
  EXPECT_TRUE(has(report, "default-gpu-brand=")) << report;
}

TEST_F(SlurmOptions, MergeModeIsDeprecatedAndRedundantWithTheMergeField) {
  // Both settings are given here, so two warnings are due: one for using the old mode at all and
  // one for naming it beside the merge field that already covers it.
  const std::string report =
      read({"--slurm-service-user=vx-bob", "--singularity-image-directory-mode=merge",
            "--profile-merge-fields=singularity-image-directory"});
  EXPECT_TRUE(has(report, "status=run")) << report;
  EXPECT_TRUE(has(report, "singularity-image-directory-merge=1")) << report;
  EXPECT_TRUE(has(report,
                  "log=WARNING singularity-image-directory-mode is deprecated; use "
                  "profile-merge-fields=singularity-image-directory instead. "
                  "singularity-image-directory-mode will be removed in a future release."))
      << report;
  EXPECT_TRUE(has(report,
                  "log=WARNING Both singularity-image-directory-mode=merge and "
                  "profile-merge-fields=singularity-image-directory are set; the latter alone "
                  "is sufficient. singularity-image-directory-mode can be removed from config."))
      << report;

  // The flag alone does not add the field.
  const std::string alone =
      read({"--slurm-service-user=vx-bob", "--singularity-image-directory-mode=merge"});
  EXPECT_TRUE(has(alone, "profile-merge-fields=")) << alone;
  // Only the start of the message is searched for, so the absence holds whatever the rest of its
  // wording is.
  EXPECT_EQ(alone.find("log=WARNING Both"), std::string::npos) << alone;
}

// The file is read first and the first value stored wins; the command line fills the rest.
TEST_F(SlurmOptions, TheOptionsFileBeatsTheCommandLine) {
  // slurm-update-interval is given in both places and must come out as 9 from the file, not 2. The
  // other two arguments have no counterpart in the file, so they show that the command line is
  // still read.
  const std::string report =
      read({"--slurm-update-interval=2", "--scratch-path=/from/cli", "--singularity-exe=cli"},
           "slurm-service-user=vx-bob\nslurm-update-interval=9\n");
  EXPECT_TRUE(has(report, "status=run")) << report;
  EXPECT_TRUE(has(report, "slurm-update-interval=9")) << report;
  EXPECT_TRUE(has(report, "scratch-path=/from/cli")) << report;
  EXPECT_TRUE(has(report, "singularity-exe=cli")) << report;
}

// Values the reader cannot take are its own report (exit 1), never one of the checks' exit 22.
TEST_F(SlurmOptions, TheReaderRefusesUnknownKeysAndBadValues) {
  // A key given twice in the file is refused, although a key given in both the file and the
  // arguments is settled by taking the file's value. The "2m" row shows that a number with a tail
  // is refused as a whole instead of being read as 2.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string configText;
    const char* report;    // part of the reader's report
    const char* ownError;  // an ERROR logged before the report, when not empty
  } cases[] = {
      {"unknown key in the file", {}, "slurm-service-user=u\nno-such-key=1\n", "no-such-key", ""},
      {"unknown option",
       {"--slurm-service-user=u", "--no-such-option=1"},
       "",
       "no-such-option",
       ""},
      {"not a number",
       {"--slurm-service-user=u", "--slurm-update-interval=often"},
       "",
       "slurm-update-interval",
       ""},
      {"timeout not a number",
       {"--slurm-service-user=u", "--slurm-command-timeout-seconds=2m"},
       "",
       "slurm-command-timeout-seconds",
       ""},
      {"key twice in the file",
       {},
       "slurm-service-user=u\nenable-gres=1\nenable-gres=0\n",
       "enable-gres",
       ""},
      {"constraint with two '='",
       {"--slurm-service-user=u", "--constraints=a=b=c"},
       "",
       "constraints",
       "Invalid Slurm constraint 'a=b=c': must contain exactly one '=' separator (format: "
       "Name=Option or Name=Option:DefaultValue)"},
      {"gpu list with a blank", {}, "slurm-service-user=u\ngpu-types=a100, t4\n", "gpu-types", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The rows share one directory, and read leaves an old file alone when the text is empty.
    // Without the removal, "no-such-key=1" from the first row would make the second fail for the
    // wrong reason.
    std::filesystem::remove(config_.file("launcher.slurm.conf"));
    const std::string report = read(row.arguments, row.configText);
    // The line break that has adds keeps this from matching "status=exit 22", so a refusal by a
    // later check cannot pass as one by the reader.
    EXPECT_TRUE(has(report, "status=exit 1")) << report;
    const std::vector<std::string> logged = errors(report);
    // An assertion that ends the test is needed, because front and back on an empty vector are
    // undefined.
    ASSERT_FALSE(logged.empty()) << report;
    // The reader's report is the last error logged. Only the name of the key is looked for, and it
    // has to be in the report's first line, as errors keeps no more than that.
    EXPECT_NE(logged.back().find(row.report), std::string::npos) << report;
    // A constraint logs its own error while it is being parsed, before the reader reports the
    // option, hence two errors in that order. A GPU list with a blank is refused without a message
    // of its own, so only the reader's report is left.
    if (*row.ownError != '\0') {
      ASSERT_EQ(logged.size(), 2u) << report;
      EXPECT_EQ(logged.front(), row.ownError);
    } else {
      EXPECT_EQ(logged.size(), 1u) << report;
    }
  }
}

}  // namespace
}  // namespace job_launcher::impls::slurm
