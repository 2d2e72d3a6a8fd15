// The plugin program as the launcher starts it: its command line and its exit codes, and, on
// its pipes against the test cluster, its start-up checks, the users its tools run as and the
// reload on SIGHUP.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <testing/ChildProgram.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/PluginExchange.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "InProcessSlurm.hpp"
#include "SlurmTestSupport.hpp"

namespace {

// Runs that end by themselves and whose whole output is compared afterwards; nothing here sends
// requests over the pipes, which is left to SlurmPluginRun below.
class SlurmLauncherProgram : public ::testing::Test {
 protected:
  // VEXMOOR_CONFIG_DIR decides where the default profile paths lie, so the help test can predict
  // them from dir_. Each call is a fresh process, but calls within one test share the same
  // directory.
  test_support::ChildResult run(const std::vector<std::string>& arguments) {
    // A process that changed its effective user cannot be inspected by the leak checker.
    return test_support::runChild(VX_SLURM_LAUNCHER, arguments,
                                  {{"VEXMOOR_CONFIG_DIR", dir_.str()},
                                   {"VX_LOG_DIR", dir_.file("logs")},
                                   {"LSAN_OPTIONS", "detect_leaks=0"}});
  }

  testing_support::TempDir dir_;
};

TEST_F(SlurmLauncherProgram, HelpListsTheCommonThenTheSlurmOptionsThenTheDeadline) {
  const test_support::ChildResult result = run({"--help"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string dir = dir_.str();
  // Each entry carries its default value too, so a changed default fails the test just as a moved
  // or renamed option does.
  const std::vector<std::string> inOrder = {
      // The options every plugin shares.
      "--plugin-name arg",
      "--scratch-path arg",
      "--server-user arg",
      "--plugin-metrics-interval-seconds arg (=60)",
      // The Slurm options in their order, with their defaults.
      "--max-output-stream-seconds arg (=30)",
      "--max-output-file-wait-seconds arg (=30)",
      "--slurm-service-user arg",
      "--profile-config arg (=" + dir + "/launcher.slurm.profiles.conf)",
      "--resource-profile-config arg (=" + dir + "/launcher.slurm.resources.conf)",
      "--user-storage-path arg",
      "--slurm-bin-path arg",
      "--unprivileged arg (=0)",
      "--drastel-path arg (=/usr/lib/vexmoor-server/bin/drastel)",
      "--verbose-debug-logs arg (=0)",
      "--enable-gpus arg (=0)",
      "--gpu-types arg",
      "--default-gpu-brand arg",
      "--enable-gres arg (=0)",
      "--constraints arg",
      "--allow-requeue arg (=0)",
      "--persist-env-vars arg (=1)",
      "--slurm-update-interval arg (=5)",
      "--singularity-exe arg (=singularity)",
      "--resource-limit-mode arg (=last-match)",
      "--singularity-image-directory-mode arg (=last-match)",
      "--profile-merge-fields arg",
      "--slurm-command-timeout-seconds arg (=120)",
  };
  std::size_t at = 0;
  for (const std::string& option : inOrder) {
    const std::size_t found = result.out.find(option, at);
    // The assertion must end the test here: a search that starts from npos finds nothing, so every
    // later option would be reported missing as well.
    ASSERT_NE(found, std::string::npos) << option << "\n" << result.out;
    // The next search starts where this option was found, so an option printed earlier than its
    // predecessor in the list is not found.
    at = found;
  }
  // The help wraps its lines anywhere, even inside a name: compared without white space.
  const auto withoutSpace = [](std::string text) {
    // The parameter is unsigned char because std::isspace is undefined for negative values, which
    // a plain char may hold for bytes outside ASCII.
    std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
    return text;
  };
  // Both the help and the expected sentence lose their white space, so a line break at any point
  // in the sentence makes no difference.
  EXPECT_NE(withoutSpace(result.out)
                .find(withoutSpace("Supported values: allowed-partitions, resource-profiles, "
                                   "singularity-image-directory.")),
            std::string::npos)
      << result.out;
}

// A missing service user and an invalid option value end with 22, an option the program does not
// know with 1. The rows about the mode and the unknown option pass a service user, so that they
// cannot fail for the first row's reason.
TEST_F(SlurmLauncherProgram, ExitCodes) {
  const std::string scratch = "--scratch-path=" + dir_.file("scratch");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    const char* stderrText;
  } cases[] = {
      {"no service user", {scratch}, 22, "Slurm Service User is not specified"},
      {"bad mode",
       {scratch, "--slurm-service-user=u", "--resource-limit-mode=MIN"},
       22,
       "Invalid resource-limit-mode 'MIN'"},
      {"unknown option",
       {scratch, "--slurm-service-user=u", "--no-such-option=1"},
       1,
       "no-such-option"},
      {"version", {"--version"}, 0, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const test_support::ChildResult result = run(row.arguments);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    // The two streams are searched as one text, so a row passes whichever of them the program
    // writes its message to.
    EXPECT_NE((result.out + result.err).find(row.stderrText), std::string::npos)
        << result.out << result.err;
  }
}

// One start of the program in its own directory, as the launcher starts it: scratch path,
// logs, profile files and wrappers of the cluster's tools.
class SlurmPluginRun : public ::testing::Test {
 protected:
  // The program and its tools also run as accounts other than root, so those accounts must be able
  // to enter dir_. The modes are set with chmod after the folders exist, because the umask does
  // not cut chmod down as it does the mode at creation.
  void SetUp() override {
    VX_REQUIRE_SLURM_ACCOUNTS();
    ::chmod(dir_.str().c_str(), 0755);
    std::filesystem::create_directories(logDir());
    ::chmod(logDir().c_str(), 0777);
    // One storage folder serves all users: anyone may create a subfolder in it, and the sticky bit
    // keeps users from removing each other's.
    std::filesystem::create_directories(dir_.file("storage"));
    ::chmod(dir_.file("storage").c_str(), 01777);
    writeProfiles("", "");
    tools_.addClusterWrappers();
  }

  void TearDown() override {
    // plugin_ is null when no start was made or when a test has already reset it. Closing standard
    // input is what asks the program to end, and it is stopped before the cancelling below so that
    // it cannot submit another job afterwards.
    if (plugin_) {
      plugin_->closeStdin();
      plugin_->waitForExit(kWait);
    }
    // Cancelling goes by name, so a job made outside the plugin must carry this text in its name
    // to be removed as well.
    job_launcher::impls::slurm::test::cancelJobsNamed("cluster[" + pluginName_ + "]");
  }

  // The limit for each single wait, not for a whole test.
  static constexpr std::chrono::seconds kWait{60};

  std::string logDir() const { return dir_.file("logs"); }
  std::string scratch() const { return dir_.file("scratch"); }
  std::string userProfiles() const { return dir_.file("launcher.slurm.profiles.conf"); }
  std::string resourceProfiles() const { return dir_.file("launcher.slurm.resources.conf"); }
  // Both files are replaced as a whole, so a call that changes one must also pass the text wanted
  // for the other. The temporary streams close at the end of their statements, so the text is on
  // disk before a caller starts the program or sends SIGHUP.
  void writeProfiles(const std::string& users, const std::string& resources) const {
    std::ofstream(userProfiles()) << users;
    std::ofstream(resourceProfiles()) << resources;
    ::chmod(userProfiles().c_str(), 0644);
    ::chmod(resourceProfiles().c_str(), 0644);
  }

  // The launcher's arguments and the Slurm options these tests need, with `overrides`.
  std::vector<std::string> arguments(const std::map<std::string, std::string>& overrides = {}) {
    // Names and values are separate arguments. The map keeps each option once and hands them over
    // sorted by name. The update interval of 1, against the default of 5, makes the watcher list
    // jobs sooner, and the bin path leads the plugin to the wrappers, where its runs are recorded
    // and hooks can act.
    std::map<std::string, std::string> options{
        {"--server-user", "root"},
        {"--enable-debug-logging", "0"},
        {"--scratch-path", scratch()},
        {"--logging-dir", logDir()},
        {"--heartbeat-interval-seconds", "0"},
        {"--job-expiry-hours", "24"},
        {"--plugin-name", pluginName_},
        {"--plugin-metrics-interval-seconds", "0"},
        {"--config-file", "/dev/null"},
        {"--drastel-path", VX_DRASTEL},
        {"--slurm-service-user", "root"},
        {"--slurm-update-interval", "1"},
        {"--slurm-bin-path", tools_.path()},
        {"--user-storage-path", dir_.file("storage") + "/{USER}"},
        {"--profile-config", userProfiles()},
        {"--resource-profile-config", resourceProfiles()},
    };
    // An override replaces the value of an option listed above or adds one that is not, such as
    // --unprivileged.
    for (const auto& [name, value] : overrides)
      options[name] = value;
    std::vector<std::string> list;
    for (const auto& [name, value] : options) {
      list.push_back(name);
      list.push_back(value);
    }
    return list;
  }

  // Starts the program as root, or as `account` (real and effective user).
  void start(const std::vector<std::string>& args, const char* account = nullptr) {
    // A process that changed its effective user cannot be inspected by the leak checker.
    const std::vector<std::string> environment{"VX_LOG_DIR=" + logDir(),
                                               "LSAN_OPTIONS=detect_leaks=0"};
    // Assigning plugin_ drops the process object of an earlier start, so tests wait for that
    // process to end before they start the next.
    if (account == nullptr) {
      plugin_ = std::make_unique<test_support::PluginProcess>(VX_SLURM_LAUNCHER, args, environment);
      return;
    }
    // setpriv changes the user, the group and the supplementary groups and then executes the
    // program in its own place, so the exit code and process id seen by the test are the program's
    // own.
    std::vector<std::string> wrapped{"--reuid", account,         "--regid",
                                     account,   "--init-groups", VX_SLURM_LAUNCHER};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    plugin_ =
        std::make_unique<test_support::PluginProcess>("/usr/bin/setpriv", wrapped, environment);
  }

  // The next frame that is not a heartbeat, as JSON.
  std::optional<core::json::Object> nextAnswer() {
    // One deadline covers all frames: each read gets only the time that is left, so a steady flow
    // of heartbeats cannot stretch the wait past kWait.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> frame =
          plugin_->readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
              end - std::chrono::steady_clock::now()));
      if (!frame)
        return std::nullopt;
      core::json::Object message = testing_support::parseObject(*frame);
      // Type 0 is the heartbeat.
      if (message["messageType"].getInt() != 0)
        return message;
    }
    return std::nullopt;
  }
  // The first exchange after a start, needed before any other request. False means that the write
  // failed, that no answer came in time, or that the answer was not of type 1.
  bool bootstrap() {
    if (!plugin_->writeFrame(
            R"({"messageType":1,"requestId":1,"version":{"major":3,"minor":0,"patch":0}})"))
      return false;
    std::optional<core::json::Object> answer = nextAnswer();
    return answer && (*answer)["messageType"].getInt() == 1;
  }

  // Everything the program logged: its log file and standard error.
  std::string logged() const {
    // The log file goes on across the starts of a test, while standard error is that of the
    // current process alone. Text from an earlier start can therefore still be found here.
    return testing_support::readFile(logDir() + "/vexmoor-slurm-launcher.log") +
           plugin_->stderrText();
  }
  // The count is a minimum over everything in logged(), earlier starts included; a test that needs
  // an exact number counts again itself.
  bool waitForLog(const std::string& text, std::size_t count = 1) const {
    return testing_support::waitUntil(
        [&] { return testing_support::countOccurrences(logged(), text) >= count; }, kWait);
  }

  // Needs root, as giving a file away does. A failed assertion leaves only this helper, and the
  // calling test goes on.
  void chownTo(const std::string& path, const char* account) const {
    const passwd* entry = ::getpwnam(account);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(::chown(path.c_str(), entry->pw_uid, entry->pw_gid), 0) << path;
  }

  // Declared before plugin_, so destroyed after it: the directory and the wrappers outlast the
  // process that uses them.
  testing_support::TempDir dir_;
  job_launcher::impls::slurm::test::ToolDir tools_;
  // Part of the job names, by which TearDown finds what to cancel, so it has to differ from the
  // names of other runs on the same cluster.
  const std::string pluginName_ = job_launcher::impls::slurm::test::uniquePluginName();
  std::unique_ptr<test_support::PluginProcess> plugin_;
};

// Four starts follow one another: without root, without root but with --unprivileged, with a bad
// profile key, and with the cluster out of reach. Each refusal ends with 1 and is told from the
// others by its log text.
TEST_F(SlurmPluginRun, StartUpNeedsRootGoodProfilesAndTheCluster) {
  // The account's own plugin: everything it writes belongs to it.
  std::filesystem::create_directories(scratch());
  // dir_ is writable by its owner only, so vx-alice could not create the scratch folder herself.
  chownTo(scratch(), "vx-alice");
  const std::map<std::string, std::string> alice = {{"--server-user", "vx-alice"},
                                                    {"--slurm-service-user", "vx-alice"}};
  start(arguments(alice), "vx-alice");
  EXPECT_EQ(plugin_->waitForExit(kWait), std::optional<int>(1)) << logged();
  EXPECT_NE(logged().find("ERROR Slurm launcher requires root privilege to run"), std::string::npos)
      << logged();
  // Shows that the missing privilege ends the start before the cluster is reported on. This holds
  // only while logged() covers no other start, so it has to come before the later ones.
  EXPECT_EQ(logged().find("Unable to reach"), std::string::npos) << logged();

  std::map<std::string, std::string> unprivileged = alice;
  unprivileged["--unprivileged"] = "1";
  start(arguments(unprivileged), "vx-alice");
  EXPECT_TRUE(bootstrap()) << logged();
  EXPECT_TRUE(
      waitForLog("Unable to restore root privileges - running in unprivileged single-user mode"))
      << logged();
  // An orderly stop ends with 0, unlike the refused starts around it.
  plugin_->closeStdin();
  EXPECT_EQ(plugin_->waitForExit(kWait), std::optional<int>(0)) << logged();

  // At start-up an unknown key is fatal; on SIGHUP, as a later test shows, a file that cannot be
  // parsed leaves the running program serving.
  writeProfiles("[*]\nno-such-key=1\n", "");
  start(arguments());
  EXPECT_EQ(plugin_->waitForExit(kWait), std::optional<int>(1)) << logged();
  EXPECT_NE(logged().find("no-such-key"), std::string::npos) << logged();

  // The bad key has to go first, or the program would end on it and never show the cluster check.
  writeProfiles("", "");
  tools_.setHook("scontrol", tools_.unreachableHook());
  start(arguments());
  EXPECT_EQ(plugin_->waitForExit(kWait), std::optional<int>(1)) << logged();
  EXPECT_NE(logged().find("ERROR Unable to reach the Slurm cluster. Please check that slurmctld "
                          "is running and that the Slurm service user has permission to run "
                          "Slurm commands."),
            std::string::npos)
      << logged();
}

// A start whose last known good copy cannot be written (a folder holds its name) serves all the
// same, with a WARNING naming the copy.
TEST_F(SlurmPluginRun, StartWhoseCopyCannotBeKeptServesWithAWarning) {
  // A folder with something in it cannot be replaced by renaming a file over it, and this stops
  // root too, whom permission bits would not.
  const std::string copy = dir_.file(".launcher.slurm.profiles.conf.active");
  std::filesystem::create_directories(copy + "/held");
  start(arguments());
  EXPECT_TRUE(bootstrap()) << logged();
  EXPECT_TRUE(waitForLog("their last known good copy could not be kept")) << logged();
  EXPECT_NE(logged().find(copy), std::string::npos) << logged();
}

TEST_F(SlurmPluginRun, ToolsRunAsTheirUsersAndSighupReloadsTheProfiles) {
  // What each run of the two tools is, as ps shows it from inside the tool's wrapper.
  const std::string ps = tools_.written() + "/ps";
  // Created beforehand and writable by all, because two accounts append to it; otherwise the first
  // to run would own it and could shut the other out.
  std::ofstream(ps).flush();
  ::chmod(ps.c_str(), 0666);
  // The shell puts its own process id for $$, and the equals signs leave out the header, so each
  // run adds one line: the user, then the command line.
  for (const char* tool : {"squeue", "sbatch"})
    tools_.setHook(tool, "ps -o user=,args= -p $$ >> '" + ps + "'");
  // The service user differs from the submitting user, so the two identities cannot be mistaken
  // for each other.
  start(arguments({{"--slurm-service-user", "vx-bob"}}));
  ASSERT_TRUE(bootstrap()) << logged();
  test_support::PluginExchange exchange(*plugin_, kWait);
  std::optional<core::json::Object> answer = exchange.submit(
      5, "vx-alice", job_launcher::impls::slurm::test::aliceJob("as-alice", "true"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["messageType"].getInt(), 2) << answer->write();
  // The listing runs on the plugin's own schedule, not as part of the submission, so it may not
  // have happened yet when the answer arrives.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::readFile(ps).find("squeue") != std::string::npos; }, kWait));
  std::istringstream lines(testing_support::readFile(ps));
  std::map<std::string, std::string> users;
  for (std::string line; std::getline(lines, line);) {
    const std::string user = line.substr(0, line.find(' '));
    // A line such as "vx-bob /bin/sh /x/squeue -h" gives squeue the user vx-bob; a line without
    // "/squeue " counts as sbatch. Later runs overwrite earlier ones.
    users[line.find("/squeue ") != std::string::npos ? "squeue" : "sbatch"] = user;
  }
  EXPECT_EQ(users["squeue"], "vx-bob");
  EXPECT_EQ(users["sbatch"], "vx-alice");

  writeProfiles("", "[broken\n");
  ::kill(plugin_->pid(), SIGHUP);
  // The second signal must wait for this: a SIGHUP sent while another is still pending merges with
  // it, and the count of two below would not be reached.
  EXPECT_TRUE(waitForLog("Failed to reload configuration")) << logged();
  EXPECT_NE(logged().find("Reloading configuration..."), std::string::npos);
  writeProfiles("[*]\nmax-cpus=2\n", "");
  ::kill(plugin_->pid(), SIGHUP);
  EXPECT_TRUE(waitForLog("Successfully reloaded configuration")) << logged();
  // One reload for each signal, the failed one included.
  EXPECT_EQ(testing_support::countOccurrences(logged(), "Reloading configuration..."), 2u);
  // The new limit is in force for the next request.
  std::optional<core::json::Object> refused = exchange.submit(
      6, "vx-alice",
      job_launcher::impls::slurm::test::aliceJob(
          "too-big", "true", R"("resourceLimits":[{"type":"cpuCount","value":"3"}])"));
  ASSERT_TRUE(refused);
  // 3 CPUs are asked for and max-cpus is now 2. The message quotes the limit, which shows that it
  // comes from the reloaded profile.
  EXPECT_EQ((*refused)["errorMessage"].getString(),
            "Specified CPU resource limit invalid. Must be a positive non-zero number which is "
            "less than or equal to 2.000000");
}

// vx-bob holds jobs named with this plugin's tag and " JobId=" of a job every reader skips (one
// of his own plain jobs, and job 1, the cluster's first). The plugin reads each once and says
// so once, and then it costs no command per listing; again so after the plugin starts anew.
TEST_F(SlurmPluginRun, TaggedJobsItDidNotSubmitAreReadOnceAStart) {
  // Calls the real sbatch, not the wrapper, so these submissions do not appear in tools_.runs().
  // -H keeps the job pending, so it stays in the listings through both starts. --parsable prints
  // the id, with ";" and the cluster name where there is one: "42;main" gives "42".
  const auto bobHolds = [&](const std::string& name) {
    const test_support::ChildResult result = test_support::runChild(
        "/usr/sbin/runuser",
        {"-u", "vx-bob", "--", "/usr/bin/sbatch", "--parsable", "-H", "--job-name=" + name,
         "--output=/dev/null", "--chdir=/tmp", "--wrap=true"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out.substr(0, result.out.find_first_of(";\n"));
  };
  // Both forged names begin with this tag, while the plain job has only the cluster part, so it is
  // cancelled at the end without looking like a launcher job.
  const std::string tag = "[Vexmoor Launcher] cluster[" + pluginName_ + "]";
  // Named so that the fixture cancels it too.
  const std::string plain = bobHolds("plain cluster[" + pluginName_ + "]");
  const std::map<std::string, std::string> forged = {
      {"his own plain job's id", bobHolds(tag + "x JobId=" + plain)},
      {"job 1", bobHolds(tag + "y JobId=1")},
  };
  // An assertion cannot leave a lambda that returns a value, so a failed submission is stopped
  // here.
  for (const auto& [what, id] : forged)
    ASSERT_FALSE(id.empty()) << what;

  const auto listingsEnded = [&] {
    return job_launcher::impls::slurm::test::runsEnded(tools_.runs(), "squeue");
  };
  for (const char* when : {"first start", "next start"}) {
    SCOPED_TRACE(when);
    // The log, the recorded runs and the ended listings all grow over both starts. These three
    // marks are taken before the start, so that each pass judges only what its own process added.
    const std::size_t logFrom =
        testing_support::readFile(logDir() + "/vexmoor-slurm-launcher.log").size();
    const std::size_t runsFrom = tools_.runs().size();
    const std::size_t listingsFrom = listingsEnded();
    start(arguments());
    ASSERT_TRUE(bootstrap()) << logged();
    // The start's two listings, then four of the watcher's.
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return listingsEnded() >= listingsFrom + 6; }, kWait));
    const std::vector<std::string> all = tools_.runs();
    const std::vector<std::string> runs(all.begin() + runsFrom, all.end());
    std::istringstream log(
        testing_support::readFile(logDir() + "/vexmoor-slurm-launcher.log").substr(logFrom));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
      lines.push_back(line);
    for (const auto& [what, id] : forged) {
      SCOPED_TRACE(what);
      // With at least six listings done, a job read anew at each would show about six fetches, not
      // one.
      EXPECT_EQ(job_launcher::impls::slurm::test::fetchesOf(runs, id), 1u);
      std::string said;
      std::size_t count = 0;
      for (const std::string& line : lines) {
        // Ids are compared whole, since as plain text job 1 would also be found in a number such
        // as 12.
        if (job_launcher::impls::slurm::test::holdsWholeId(line, id)) {
          said += line + "\n";
          ++count;
        }
      }
      EXPECT_EQ(count, 1u) << said;
      // As exactly one line names the job, finding the warning in the collected text means that
      // this line is the warning.
      EXPECT_NE(said.find("WARNING Skipping job " + id + " of vx-bob: "), std::string::npos)
          << said;
    }
    // The old process must be gone before the next pass takes its marks, or its last listings
    // would count towards the new start.
    plugin_->closeStdin();
    EXPECT_EQ(plugin_->waitForExit(kWait), std::optional<int>(0)) << logged();
    // Leaves nothing for TearDown to stop after the last pass.
    plugin_.reset();
  }
}

}  // namespace
