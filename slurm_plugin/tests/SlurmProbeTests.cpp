// The start-up probes: the Slurm version from the real scontrol (fakes for other versions),
// and the container runtime found through the real srun with a fake runtime, which also runs
// a container job on the cluster.

#include <slurm_plugin/SlurmApi.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <plugin_sdk/Job.hpp>

#include <testing/LogCapture.hpp>
#include <testing/Mounts.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "SlurmApiTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;

const std::string kSupportedVersions =
    "Supported versions: 26.05, 25.11, 25.05, 24.11, 24.05, 23.11, 23.02, 22.05, 21.08, 20.11. "
    "Using another version of Slurm may result in unexpected behaviour.";

// The lines logged at WARNING or above.
std::vector<std::string> warnings(const test_support::LogCapture& log) {
  std::vector<std::string> found;
  for (const auto& [level, line] : log.lines()) {
    if (level == LogLevel::WARNING || level == LogLevel::ERROR)
      found.push_back(line);
  }
  return found;
}

class SlurmProbes : public test::SlurmApiTest {
 protected:
  void SetUp() override { prepare(VX_DRASTEL); }

  void useOptions(std::vector<std::string> options) {
    options.push_back("--slurm-service-user=vx-bob");
    test::setOptions(options);
  }

  std::shared_ptr<SlurmApi> newApi() {
    return std::make_shared<SlurmApi>(timeZone_, io_->context(), *supervisor_,
                                      std::make_shared<CommandUtils>());
  }

  // A runtime that counts its runs, prints `version` for "--version" (exiting with
  // `versionExit`), and for "exec" records its arguments and the image variable and runs the
  // command after the flags, binds and image.
  std::string addRuntime(const std::string& version, int versionExit = 0) {
    const std::string log = tools_.written() + "/runtime.log";
    tools_.addTool("runtime", "echo \"$1\" >> '" + tools_.written() + "/runs'\n" +
                                  "if [ \"$1\" = --version ]; then printf '%s' '" + version +
                                  "'; exit " + std::to_string(versionExit) + "; fi\n" +
                                  "for a in \"$@\"; do echo \"$a\" >> '" + log + "'; done\n" +
                                  "echo \"image:$APPTAINERENV_SLURM_SINGULARITY_CONTAINER\" >> '" +
                                  log + "'\n" +
                                  "shift\n"
                                  "while :; do case \"$1\" in --nv|--rocm) shift;; -B) shift 2;; "
                                  "*) break;; esac; done\n"
                                  "shift\nexec \"$@\"");
    return tools_.file("runtime");
  }
  std::string runs() { return testing_support::readFile(tools_.written() + "/runs"); }
};

TEST_F(SlurmProbes, VersionCheckLogsOnlyWhatIsWrong) {
  // The cluster's own scontrol, a supported release.
  ASSERT_NO_FATAL_FAILURE(useOptions({}));
  {
    test_support::LogCapture log(LogLevel::WARNING);
    api_->checkVersion();
    EXPECT_EQ(warnings(log), std::vector<std::string>());
  }

  const std::string args = tools_.written() + "/args";
  ASSERT_NO_FATAL_FAILURE(useOptions({"--slurm-bin-path=" + tools_.path()}));
  const struct {
    const char* name;
    std::string body;
    std::string warning;  // "" for none
  } cases[] = {
      {"unsupported", "echo 'slurm 19.05.5'",
       "The current version of Slurm (slurm 19.05.5) is unsupported. " + kSupportedVersions},
      {"blank output", "printf ' \\n\\t\\n'",
       "Failed to check Slurm version. " + kSupportedVersions},
      {"error output", "echo 'slurm 19.05.5'; echo oops >&2",
       "Error while checking Slurm version: oops"},
      {"capital S", "echo 'Slurm 23.11.4'",
       "The current version of Slurm (Slurm 23.11.4) is unsupported. " + kSupportedVersions},
      {"dots are wildcards", "echo 'slurm 24x11'", ""},
      {"patch level and distribution", "echo 'slurm-wlm 23.11.4'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.addTool("scontrol", "echo \"$*\" > '" + args + "'\n" + c.body);
    test_support::LogCapture log(LogLevel::WARNING);
    api_->checkVersion();
    EXPECT_EQ(testing_support::readFile(args), "--oneliner --version\n");
    if (c.warning.empty()) {
      EXPECT_EQ(warnings(log), std::vector<std::string>());
      continue;
    }
    const std::vector<std::string> logged = warnings(log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(log.count(LogLevel::WARNING, {c.warning}), 1u) << logged.front();
  }
}

TEST(SlurmVersions, RandomTextsAreJudgedWithoutFailing) {
  EXPECT_EQ(supportedVersionsMessage(getSupportedSlurmVersions()), kSupportedVersions);
  EXPECT_EQ(supportedVersionsMessage({}), "");
  const std::vector<std::string> seeds = {
      "slurm 23.11.4", "slurm-wlm 22.05.8", "slurm 19.05.5", "Slurm 24.11", "slurm", ""};
  testing_support::forEachRandomInput(0x5e75, [&](testing_support::RandomInput& input) {
    const std::string text = input.mutate(input.pick(seeds), {" ", ".", "slurm", "(", "\\"});
    const bool supported = isSupportedVersion(text, getSupportedSlurmVersions());
    // A supported text names one of the releases after "slurm" and a blank.
    if (supported) {
      EXPECT_NE(text.find("slurm"), std::string::npos) << text;
    }
    // A known release after "slurm " is always supported, whatever surrounds it.
    EXPECT_TRUE(isSupportedVersion(text + " slurm 24.11.1", getSupportedSlurmVersions()));
  });
}

TEST_F(SlurmProbes, TheRuntimeIsDetectedOnANodeOnce) {
  const struct {
    const char* name;
    std::string version;
    int exitCode;
    ContainerProgram expected;
    std::string debug;
  } cases[] = {
      {"apptainer", "apptainer version 1.3.4", 0, ContainerProgram::Apptainer,
       "Detected Apptainer instance."},
      {"singularity", "singularity-ce version 4.1.0", 0, ContainerProgram::Singularity,
       "Detected Singularity instance."},
      {"both words", "singularity, now apptainer", 0, ContainerProgram::Apptainer,
       "Detected Apptainer instance."},
      {"neither", "something 1.0", 0, ContainerProgram::Unknown,
       "Container environment variables may have an inaccurate prefix. Output: something 1.0"},
      {"a failing runtime", "", 1, ContainerProgram::Unknown,
       "Failed to detect Singularity/Apptainer instance. Environment variables may have an "
       "inaccurate prefix. Exit code: 1. Error: "},
  };
  ASSERT_NO_FATAL_FAILURE(useOptions({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runtime = addRuntime(c.version, c.exitCode);
    const std::shared_ptr<SlurmApi> api = newApi();
    test_support::LogCapture log(LogLevel::DEBUG);
    // srun reports on standard error when it has to wait for the node (other tests' jobs),
    // which the probe rightly counts as a failure; such a probe is simply made again.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          api->detectContainerProgram(runtime);
          return log.contains(LogLevel::DEBUG, c.debug);
        },
        test::kSlurmWait));
    EXPECT_EQ(api->containerProgram(), c.expected);
    // Once known, the runtime is not asked again; an unknown one is.
    const std::size_t before = testing_support::countOccurrences(runs(), "--version\n");
    api->detectContainerProgram(runtime);
    EXPECT_EQ(testing_support::countOccurrences(runs(), "--version\n"),
              before + (c.expected == ContainerProgram::Unknown ? 1 : 0));
  }
}

TEST_F(SlurmProbes, AContainerJobRunsThroughTheRuntime) {
  testing_support::TempDir storage;
  ::chmod(storage.str().c_str(), 01777);
  const std::string runtime = addRuntime("apptainer version 1.3.4");
  ASSERT_NO_FATAL_FAILURE(
      useOptions({"--singularity-exe=" + runtime, "--enable-gpus=1", "--default-gpu-brand=nvidia",
                  "--user-storage-path=" + storage.str() + "/{USER}"}));
  // As above: a probe that had to wait for the node is made again.
  testing_support::waitUntil(
      [&] {
        api_->detectContainerProgram(runtime);
        return api_->containerProgram() != ContainerProgram::Unknown;
      },
      test::kSlurmWait);
  ASSERT_EQ(api_->containerProgram(), ContainerProgram::Apptainer);

  auto job = std::make_shared<Job>();
  job->name = uniqueName("container");
  job->user = "vx-alice";
  job->exe = "/bin/echo";
  job->args = {"inside"};
  job->workingDirectory = "/tmp";
  job->mounts = {testing_support::hostMount("/data", "/mnt", true)};
  job->pluginData[kContainerImageNamePathKey] = core::FilePath("/images/x.sif");
  ResourceLimit gpus;
  gpus.type = "GPUs";
  gpus.value = "1";
  job->resourceLimits = {gpus};

  test::ErrorCalls calls;
  const core::Error started = api_->submitJob(job, "vx-alice", calls.handler());
  ASSERT_FALSE(started) << started.asString();
  const core::Error error = std::get<0>(calls.wait().front());
  track(job->id);
  ASSERT_FALSE(error) << error.asString();
  waitForState(job->id, "COMPLETED");
  EXPECT_EQ(
      testing_support::readFile(tools_.written() + "/runtime.log"),
      "exec\n--nv\n-B\n/data:/mnt:ro\n/images/x.sif\n/bin/echo\ninside\nimage:/images/x.sif\n");
  const std::string out =
      testing_support::readFile(storage.str() + "/vx-alice/" + job->name + "-" + job->id + ".out");
  EXPECT_EQ(out.substr(out.find('\n') + 1), "inside\n\ne399a6ff3ea14ea7ae66575725135b42\n");
}

}  // namespace
}  // namespace job_launcher::impls::slurm
