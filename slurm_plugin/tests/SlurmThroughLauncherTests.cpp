// The Slurm plugin as callers meet it: the built launcher running it on the test cluster, driven
// over HTTP with the conformance suite's steps. A submission's name, statuses and exit code;
// jobs and their details across restarts of the plugin and of the launcher; configuration
// reloads; job control as the root service user and as one that may not suspend.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <shared_core/system/Crypto.hpp>

#include <conformance/PluginDescription.hpp>
#include <conformance/Session.hpp>

#include <testing/SlurmCluster.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/JobMetadata.hpp>

#include "InProcessSlurm.hpp"
#include "SlurmApiTestSupport.hpp"
#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using conformance::Answer;
using conformance::Session;
using namespace std::chrono_literals;

conformance::Programs programs() {
  conformance::Programs programs;
  programs.launcher = VX_LAUNCHER;
  programs.signingKey = VX_REQUEST_SIGNING_KEY;
  programs.slurmPlugin = VX_SLURM_LAUNCHER;
  programs.drastel = VX_DRASTEL;
  return programs;
}

std::string text(core::json::Object object, const std::string& name) {
  return object.hasMember(name) && object[name].isString() ? object[name].getString()
                                                           : std::string();
}

// The first line of `command`'s standard output, run by the shell as root.
std::string shellOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
      output += line;
    ::pclose(pipe);
  }
  return output;
}

class SlurmThroughTheLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_SLURM_ACCOUNTS();
    // For the jobs the tests submit directly.
    process_spawning::setDrastelPath(VX_DRASTEL);
    tools_.addClusterWrappers();
  }

  void TearDown() override {
    session_.reset();
    for (const std::string& name : pluginNames_)
      test::cancelJobsNamed(formatClusterTag(name));
  }

  // A session of the conformance suite's Slurm plugin with `options` of launcher.slurm.conf
  // replaced or added, the tools under the wrappers, and `serverLines` in launcher.conf.
  Session& start(std::map<std::string, std::string> options = {},
                 const std::vector<std::string>& serverLines = {}) {
    session_.reset();
    conformance::PluginDescription description = conformance::slurmPlugin(programs());
    options.emplace("slurm-bin-path", tools_.path());
    const auto base = description.configFile;
    const std::shared_ptr<std::string> folder = folder_;
    const std::shared_ptr<std::vector<std::string>> names = pluginNamesShared_;
    description.configFile = [base, options, folder, names](const std::string& path) {
      *folder = path;
      std::istringstream lines(base(path));
      std::string config;
      for (std::string line; std::getline(lines, line);) {
        const std::string key = line.substr(0, line.find('='));
        if (key == "plugin-name") {
          const auto given = options.find(key);
          names->push_back(given != options.end() ? given->second
                                                  : line.substr(line.find('=') + 1));
        }
        if (options.count(key) == 0)
          config += line + "\n";
      }
      for (const auto& [key, value] : options)
        config += key + "=" + value + "\n";
      return config;
    };
    description.serverLines.insert(description.serverLines.end(), serverLines.begin(),
                                   serverLines.end());
    session_ = std::make_unique<Session>(description, programs());
    pluginNames_ = *pluginNamesShared_;
    if (!session_->start())
      ADD_FAILURE() << "the launcher did not start:\n" << session_->launcherLog();
    return *session_;
  }

  std::string folder() const { return *folder_; }
  std::string pluginName() const {
    return pluginNames_.empty() ? std::string() : pluginNames_.back();
  }
  void writeUserProfiles(const std::string& users) const {
    std::ofstream(folder() + "/launcher.slurm.profiles.conf") << users;
  }
  void writeResourceProfiles(const std::string& resources) const {
    std::ofstream(folder() + "/launcher.slurm.resources.conf") << resources;
  }

  // Submits `body` (with the cluster added) as vx-alice; the answer.
  Answer submit(core::json::Object body) {
    body["cluster"] = session_->cluster();
    return session_->request("POST", "/v1/jobs", body.write());
  }
  core::json::Object job(const std::string& id) {
    return session_->request("GET", "/v1/jobs/" + id).object();
  }
  bool waitForStatus(const std::string& id, const std::string& status,
                     std::chrono::seconds limit = 60s) {
    return testing_support::waitUntil([&] { return text(job(id), "status") == status; }, limit,
                                      std::chrono::milliseconds(100));
  }
  Answer control(const std::string& id, const std::string& operation) {
    core::json::Object body;
    body["operation"] = operation;
    return session_->request("POST", "/v1/jobs/" + id + "/control", body.write());
  }

  // Waits until the plugin's wrapped squeue has ended `more` listings more.
  void waitForListings(std::size_t more) const {
    const std::size_t target = test::runsEnded(tools_.runs(), "squeue") + more;
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return test::runsEnded(tools_.runs(), "squeue") >= target; }, 60s));
  }

  // The plugin's debug log (in the launcher's log folder, with enable-debug-logging on).
  std::string pluginLog(const std::string& suffix = "") const {
    return testing_support::readFile(session_->folder() + "/logs/vexmoor-slurm-launcher" + suffix +
                                     ".log");
  }

  test::ToolDir tools_;
  std::unique_ptr<Session> session_;

 private:
  std::shared_ptr<std::string> folder_ = std::make_shared<std::string>();
  std::shared_ptr<std::vector<std::string>> pluginNamesShared_ =
      std::make_shared<std::vector<std::string>>();
  std::vector<std::string> pluginNames_;
};

// The job's id as Slurm knows it: the encoded id, decoded, after "<cluster>:".
std::string slurmJobId(std::string encoded, const std::string& cluster) {
  std::replace(encoded.begin(), encoded.end(), '-', '/');
  std::string decoded;
  if (core::system::crypto::base64Decode(encoded, decoded))
    return std::string();
  return decoded.rfind(cluster + ":", 0) == 0 ? decoded.substr(cluster.size() + 1) : "";
}

// The launcher's id of the Slurm job `id`, as anyone can write it.
std::string encodedJobId(const std::string& id, const std::string& cluster) {
  const std::string text = cluster + ":" + id;
  std::string encoded;
  EXPECT_FALSE(core::system::crypto::base64Encode(
      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), encoded));
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  return encoded;
}

// The output of one type a stream has given so far.
std::string streamedOutput(const conformance::Stream& stream, const std::string& type) {
  std::string output;
  for (core::json::Object chunk : stream.objects()) {
    if (text(chunk, "outputType") == type)
      output += text(chunk, "output");
  }
  return output;
}

TEST_F(SlurmThroughTheLauncher, ASubmittedJobShowsItsNameItsStatusesAndItsExitCode) {
  Session& session = start({{"constraints", "Dependency=dependency"}});
  // A job of the test's own that the submitted one waits for, so that its stream opens while it
  // is pending: ending it lets the other start at once.
  const core::system::ProcessResult blocker =
      test::runAs("vx-alice", "/usr/bin/sbatch",
                  {"--parsable", "--job-name=blocker " + formatClusterTag(pluginName()),
                   "--output=/dev/null", "--chdir=/tmp", "--wrap=sleep 300"});
  const std::string blockerId =
      blocker.stdoutText.substr(0, blocker.stdoutText.find_first_of(";\n"));
  ASSERT_FALSE(blockerId.empty()) << blocker.stderrText;
  core::json::Object body;
  body["name"] = std::string("t");
  // Long enough for a listing to see it running.
  body["command"] = std::string("sleep 2; echo out; echo err >&2; exit 3");
  core::json::Array constraints;
  core::json::Object after;
  after["name"] = std::string("Dependency");
  after["value"] = "afterany:" + blockerId;
  constraints.push_back(after);
  body["placementConstraints"] = constraints;
  const Answer answer = submit(body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = text(answer.object(), "id");
  EXPECT_EQ(text(answer.object(), "status"), "Pending");
  const std::string slurmId = slurmJobId(id, session.cluster());
  ASSERT_FALSE(slurmId.empty()) << id;
  EXPECT_EQ(test::clusterJobNames()[slurmId],
            "[Vexmoor Launcher] " + formatClusterTag(pluginName()) + "t");

  auto stream = session.openStream("/v1/jobs/" + id + "/status");
  ASSERT_TRUE(stream->waitForChunks(1));
  ASSERT_EQ(std::system(("scancel " + blockerId).c_str()), 0);
  std::vector<std::string> statuses;
  EXPECT_TRUE(stream->waitFor(
      [&](const conformance::Stream& received) {
        statuses.clear();
        for (core::json::Object chunk : received.objects())
          statuses.push_back(text(chunk, "status"));
        return !statuses.empty() && statuses.back() == "Finished";
      },
      60s));
  statuses.erase(std::unique(statuses.begin(), statuses.end()), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"Pending", "Running", "Finished"}));
  core::json::Object finished = job(id);
  ASSERT_TRUE(finished.hasMember("exitCode")) << finished.write();
  EXPECT_EQ(finished["exitCode"].getInt(), 3);
}

TEST_F(SlurmThroughTheLauncher, JobsAndTheirDetailsOutliveRestartsOfPluginAndLauncher) {
  // A container runtime that runs the command it is given; an image to run it in.
  const std::string runtime = tools_.file("runtime");
  tools_.addTool("runtime",
                 "if [ \"$1\" = --version ]; then echo 'apptainer version 1.3.4'; exit 0; fi\n"
                 "shift\nwhile :; do case \"$1\" in --nv|--rocm) shift;; -B) shift 2;; *) break;; "
                 "esac; done\nshift\nexec \"$@\"");
  Session& session = start({{"singularity-exe", runtime}}, {"enable-debug-logging=1"});
  const std::string images = folder() + "/images";
  std::filesystem::create_directories(images);
  std::ofstream(images + "/img.sif") << "image";
  ::chmod(images.c_str(), 0755);
  ::chmod((images + "/img.sif").c_str(), 0644);
  writeUserProfiles("[*]\nsingularity-image-directory=" + images + "\n");
  ASSERT_EQ(session.request("POST", "/v2/config/reload").status, 200);

  const std::string finish = folder() + "/finish";
  const std::string shared = folder() + "/shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);

  // Its arguments, environment and constraint only in the job's metadata record.
  const std::string detailed =
      text(submit(testing_support::parseObject(
                      R"({"name":"detailed","exe":"/bin/sh","args":["-c","while [ ! -e )" + finish +
                      R"( ]; do sleep 0.1; done; exit 5","a,b","x;y","k=v","50%"],)"
                      R"("environment":[{"name":"E","value":"p=q"}],)"
                      R"("placementConstraints":[{"name":"Other","value":"a=b"}],)"
                      R"("workingDirectory":"/tmp"})"))
               .object(),
           "id");
  const std::string contained =
      text(submit(testing_support::parseObject(
                      R"({"name":"contained","exe":"/bin/true","container":{"image":"img.sif"},)"
                      R"("mounts":[{"mountPath":"/mnt/a%b","readOnly":true,)"
                      R"("mountSource":{"type":"host","source":{"path":"/tmp/c%d"}}}],)"
                      R"("workingDirectory":"/tmp"})"))
               .object(),
           "id");
  // Its output file goes before the restart: its record can no longer be read.
  const std::string unreadable =
      text(submit(testing_support::parseObject(R"({"name":"unreadable","command":"sleep 300",)"
                                               R"("workingDirectory":"/tmp","stdoutFile":")" +
                                               shared + R"(/gone.out"})"))
               .object(),
           "id");
  ASSERT_FALSE(detailed.empty());
  ASSERT_FALSE(contained.empty());
  ASSERT_FALSE(unreadable.empty());
  ASSERT_TRUE(waitForStatus(detailed, "Running"));
  ASSERT_TRUE(waitForStatus(contained, "Finished")) << job(contained).write();
  ASSERT_TRUE(waitForStatus(unreadable, "Running"));
  std::filesystem::remove(shared + "/gone.out");

  const auto details = [&](const std::string& id) {
    core::json::Object shown = job(id);
    std::string kept;
    for (const char* member : {"exe", "command", "args", "environment", "placementConstraints",
                               "mounts", "name", "user", "container"}) {
      kept += std::string(member) + "=" +
              (shown.hasMember(member) ? shown[member].write() : std::string("-")) + "\n";
    }
    return kept;
  };
  const std::string detailedBefore = details(detailed);
  const std::string containedBefore = details(contained);
  EXPECT_NE(detailedBefore.find(R"(["-c",)"), std::string::npos) << detailedBefore;
  EXPECT_NE(containedBefore.find("/mnt/a%b"), std::string::npos) << containedBefore;

  const auto expectKept = [&](const char* when) {
    SCOPED_TRACE(when);
    const core::json::Value list = session.request("GET", "/v1/jobs").json();
    ASSERT_TRUE(list.isArray());
    std::vector<std::string> ids;
    for (const core::json::Value& listed : list.getArray())
      ids.push_back(text(listed.getObject(), "id"));
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected{detailed, contained};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(details(detailed), detailedBefore);
    EXPECT_EQ(details(contained), containedBefore);
    EXPECT_EQ(text(job(detailed), "status"), "Running");
    EXPECT_EQ(text(job(contained), "status"), "Finished");
  };
  ASSERT_TRUE(session.killPlugin()) << session.launcherLog();
  expectKept("after the plugin was killed");
  EXPECT_NE(pluginLog("-debug").find("Skipping job due to parsing error"), std::string::npos);
  ASSERT_TRUE(session.killAndRestartLauncher()) << session.launcherLog();
  expectKept("after the launcher was killed");

  std::ofstream(finish).flush();
  ASSERT_TRUE(waitForStatus(detailed, "Finished")) << job(detailed).write();
  EXPECT_EQ(job(detailed)["exitCode"].getInt(), 5);
}

TEST_F(SlurmThroughTheLauncher, ReloadsAnswerTheirFailureAndKeepTheProfilesInForce) {
  Session& session = start({{"enable-gpus", "1"}, {"gpu-types", "a100"}});
  writeUserProfiles("[*]\nmax-cpus=4\n");
  ASSERT_EQ(session.request("POST", "/v2/config/reload").status, 200);
  const auto refusalOf = [&](const std::string& cpus) {
    core::json::Object body = testing_support::parseObject(
        R"({"name":"n","command":"true","workingDirectory":"/tmp","resourceLimits":[{"type":"cpuCount","value":")" +
        cpus + R"("}]})");
    return submit(body).message();
  };
  const std::string overFour =
      "Specified CPU resource limit invalid. Must be a positive non-zero number which is less "
      "than or equal to 4.000000";
  EXPECT_EQ(refusalOf("5"), overFour);

  const auto reload = [&] {
    const Answer answer = session.request("POST", "/v2/config/reload");
    const core::json::Value failures = answer.json();
    if (answer.status == 200 || !failures.isArray() || failures.getArray().isEmpty())
      return std::make_pair(answer.status, core::json::Object());
    return std::make_pair(answer.status, failures.getArray()[0].getObject());
  };

  writeResourceProfiles("[broken\n");
  auto [status, failure] = reload();
  EXPECT_EQ(status, 500);
  EXPECT_EQ(text(failure, "errorType"), "Load");
  const std::string message = text(failure, "errorMessage");
  EXPECT_EQ(message.rfind("Error loading resource profiles: ", 0), 0u) << message;
  EXPECT_EQ(message.back(), '\n');
  EXPECT_EQ(refusalOf("5"), overFour);

  // Containers with an unbranded GPU type and no default brand.
  writeResourceProfiles("");
  writeUserProfiles("[*]\nmax-cpus=2\nsingularity-image-directory=/tmp\n");
  std::tie(status, failure) = reload();
  EXPECT_EQ(status, 500);
  EXPECT_EQ(text(failure, "errorType"), "Validate");
  EXPECT_NE(text(failure, "errorMessage").find("'a100'"), std::string::npos)
      << text(failure, "errorMessage");
  EXPECT_EQ(refusalOf("5"), overFour);

  writeUserProfiles("[*]\nmax-cpus=2\n");
  std::tie(status, failure) = reload();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(refusalOf("3"),
            "Specified CPU resource limit invalid. Must be a positive non-zero number which is "
            "less than or equal to 2.000000");
}

// The state letter of the job's own process (its unique sleep), as ps shows it.
std::string processState(const std::string& command) {
  const std::string state = shellOutput("ps -o stat= -C sleep -o args= | grep -F '" + command +
                                        "' | grep -v grep | head -n 1");
  return state.substr(0, 1);
}

TEST_F(SlurmThroughTheLauncher, ControlAsTheRootServiceUser) {
  Session& session = start({{"constraints", "Begin=begin"}});
  (void)session;
  const auto submitted = [&](const std::string& command, const std::string& members = "") {
    return text(
        submit(testing_support::parseObject(R"({"name":"control","command":")" + command +
                                            R"(","workingDirectory":"/tmp")" + members + "}"))
            .object(),
        "id");
  };
  const std::string suspended = submitted("sleep 3137");
  const std::string stopped = submitted("sleep 3138");
  const std::string killed = submitted("sleep 3139");
  const std::string cancelled =
      submitted("true", R"(,"placementConstraints":[{"name":"Begin","value":"now+1hour"}])");
  for (const std::string& id : {suspended, stopped, killed})
    ASSERT_TRUE(waitForStatus(id, "Running")) << job(id).write();
  ASSERT_TRUE(testing_support::waitUntil([&] { return processState("sleep 3137") == "S"; }, 60s));

  const auto done = [&](const std::string& id, const std::string& operation) {
    const Answer answer = control(id, operation);
    EXPECT_EQ(answer.status, 200) << operation << ": " << answer.body;
    EXPECT_EQ(text(answer.object(), "statusMessage"), "Job command completed successfully");
    EXPECT_TRUE(answer.object()["operationComplete"].getBool());
  };
  done(suspended, "suspend");
  EXPECT_TRUE(waitForStatus(suspended, "Suspended"));
  EXPECT_TRUE(testing_support::waitUntil([&] { return processState("sleep 3137") == "T"; }, 60s));
  done(suspended, "resume");
  EXPECT_TRUE(waitForStatus(suspended, "Running"));
  EXPECT_TRUE(testing_support::waitUntil([&] { return processState("sleep 3137") == "S"; }, 60s));

  done(stopped, "stop");
  EXPECT_TRUE(waitForStatus(stopped, "Killed")) << job(stopped).write();
  done(killed, "kill");
  EXPECT_TRUE(waitForStatus(killed, "Killed")) << job(killed).write();

  EXPECT_NE(text(job(cancelled), "statusMessage").find("Reason: BeginTime"), std::string::npos)
      << job(cancelled).write();
  done(cancelled, "cancel");
  EXPECT_TRUE(waitForStatus(cancelled, "Canceled")) << job(cancelled).write();
}

TEST_F(SlurmThroughTheLauncher, ControlThatSlurmRefusesAnswersCode9) {
  // vx-bob may not suspend, and scancel prints something and fails.
  tools_.setHook("scancel", "echo 'not done'; exit 1");
  start({{"slurm-service-user", "vx-bob"}}, {"enable-debug-logging=1"});
  const std::string id =
      text(submit(testing_support::parseObject(
                      R"({"name":"refused","command":"sleep 300","workingDirectory":"/tmp"})"))
               .object(),
           "id");
  ASSERT_TRUE(waitForStatus(id, "Running")) << job(id).write();
  for (const char* operation : {"suspend", "stop"}) {
    SCOPED_TRACE(operation);
    const Answer answer = control(id, operation);
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.errorCode(), 9);
    EXPECT_EQ(answer.message(), "Failed to perform operation");
  }
  EXPECT_EQ(text(job(id), "status"), "Running");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::countOccurrences(pluginLog("-debug"), "] ERROR ") >= 2; }, 30s))
      << pluginLog("-debug");
}

// Long and multi-byte names, a caller's output paths with Slurm's patterns, a job that fails
// before it runs and one that dumps core: each runs and streams (or ends) as it should, and
// shows the same name, status and exit code before and after a restart of the plugin; the job
// that never ran costs no command per listing afterwards. Slurm keeps 1,024 bytes of a job's
// name and as many of its comment: a longer Slurm name is refused before it is submitted.
TEST_F(SlurmThroughTheLauncher, NamesPathsAndEndsReadTheSameAcrossARestart) {
  // A short plugin name, so that the whole Slurm name of a 2,000-character name is allowed.
  const std::string plugin = "n" + std::to_string(::getpid());
  Session& session = start({{"plugin-name", plugin}}, {"enable-debug-logging=1"});
  // What the Slurm name holds before the job's own name.
  const std::size_t fixed =
      std::string("[Vexmoor Launcher] ").size() + formatClusterTag(plugin).size();
  testing_support::TempDir files;
  ::chmod(files.str().c_str(), 01777);
  std::string multiByte;
  for (int i = 0; i < 130; ++i)
    multiByte += "\xc3\xa9";
  const auto submitted = [&](const std::string& name, const std::string& command,
                             const std::string& members = "") {
    core::json::Object body =
        testing_support::parseObject(R"({"command":")" + command + R"(","workingDirectory":")" +
                                     files.str() + R"(")" + members + "}");
    body["name"] = name;
    const Answer answer = submit(body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return text(answer.object(), "id");
  };
  struct Streamed {
    std::string id;
    std::string out;
    std::string err;
    std::string name;
  };
  const auto named = [&](const std::string& name, const std::string& out) {
    return Streamed{submitted(name, "echo " + out), out + "\n", "", name};
  };
  // The longest Slurm name, with blanks where its name part and its comment end.
  std::string longest(2048 - fixed, 'w');
  longest[1023 - fixed] = ' ';
  longest.back() = ' ';
  const std::vector<Streamed> streamed = {
      named(std::string(250, 'n'), "out-250"),
      named(std::string(2000, 'l'), "out-2000"),
      named(std::string(1024 - fixed, 'o'), "out-1024"),
      named(std::string(1025 - fixed, 'p'), "out-1025"),
      named(longest, "out-2048"),
      named(multiByte, "out-multi"),
      {submitted("patterns", "echo out-p; echo err-p >&2",
                 R"(,"stdoutFile":"o-%u-%j-%x.txt","stderrFile":")" + files.str() +
                     R"(/e-%A-%%-%N-%5j.txt")"),
       "out-p\n", "err-p\n", "patterns"},
  };
  for (const std::size_t length : {std::size_t(2049), std::size_t(2050 + fixed)}) {
    SCOPED_TRACE(length);
    core::json::Object body = testing_support::parseObject(
        R"({"command":"true","workingDirectory":")" + files.str() + R"("})");
    body["name"] = std::string(length - fixed, 'x');
    const Answer refused = submit(body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.message(),
              "Job name is longer than 2048 characters: " + std::to_string(length))
        << refused.body;
  }
  // A file name longer than a file name may be: the step daemon cannot start the job.
  const std::string neverRan =
      submitted("never-ran", "echo never", R"(,"stdoutFile":")" + std::string(300, 'x') + R"(")");
  const std::string dumped = submitted("dumped",
                                       "prlimit --pid $PPID --core=unlimited; kill "
                                       "-SEGV $PPID");
  const auto expectEnds = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Streamed& job : streamed) {
      EXPECT_TRUE(waitForStatus(job.id, "Finished")) << this->job(job.id).write();
      EXPECT_EQ(text(this->job(job.id), "name"), job.name);
      auto stream = session.openStream("/v1/jobs/" + job.id + "/output");
      ASSERT_TRUE(stream->waitForEnd());
      EXPECT_EQ(stream->status(), 200);
      EXPECT_EQ(streamedOutput(*stream, "stdout"), job.out) << this->job(job.id).write();
      EXPECT_EQ(streamedOutput(*stream, "stderr"), job.err) << this->job(job.id).write();
    }
    // Slurm's signal 53 and the segmentation fault, each 128 + the signal, no core-dump bit.
    for (const auto& [id, exitCode] : {std::pair{neverRan, 181}, std::pair{dumped, 139}}) {
      EXPECT_TRUE(waitForStatus(id, "Failed")) << job(id).write();
      core::json::Object ended = job(id);
      ASSERT_TRUE(ended.hasMember("exitCode")) << ended.write();
      EXPECT_EQ(ended["exitCode"].getInt(), exitCode) << ended.write();
    }
  };
  expectEnds("before a restart");

  ASSERT_TRUE(session.killPlugin()) << session.launcherLog();
  expectEnds("after a restart");
  const std::string slurmId = slurmJobId(neverRan, session.cluster());
  const std::size_t before = test::fetchesOf(tools_.runs(), slurmId);
  waitForListings(3);
  EXPECT_EQ(test::fetchesOf(tools_.runs(), slurmId), before);
}

// Names, working directories and output files that would hold the start of a field in Slurm's
// one-line records (a blank, a capital letter, at least one more letter, ":", "/" or "_", and
// "=") are refused with what they hold; texts beside that rule are taken and read the same
// after a restart of the plugin. So is a job of vx-alice's queued before such names were
// refused, as the plugin submitted it then: its whole name, its output and its details.
TEST_F(SlurmThroughTheLauncher,
       TextsThatWouldCutARecordAreRefusedAndOthersReadTheSameAfterARestart) {
  Session& session = start({}, {"enable-debug-logging=1"});
  testing_support::TempDir files;
  ::chmod(files.str().c_str(), 01777);
  const std::string equals = files.file("Foo=bar");
  ASSERT_EQ(::mkdir(equals.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(equals.c_str(), 01777), 0);
  // A job echoing `out` and "err", in `directory` (the folder when empty), with `members`.
  const auto body = [&](const std::string& name, const std::string& directory,
                        const std::string& members, const std::string& out = "out") {
    core::json::Object job = testing_support::parseObject(R"({"command":"echo )" + out +
                                                          R"(; echo err >&2")" + members + "}");
    job["name"] = name;
    job["workingDirectory"] = directory.empty() ? files.str() : directory;
    return job;
  };
  const struct {
    const char* what;
    core::json::Object job;
    std::string piece;
  } refused[] = {
      {"a field in the name", body("a Foo=bar", "", ""), " Foo="},
      {"a key with ':' in the name", body("a Zz:y=1", "", ""), " Zz:y="},
      {"a field name of the plugin's in the name", body("a JobState=COMPLETED", "", ""),
       " JobState="},
      {"a field in the working directory", body("n", files.file("d Foo=bar"), ""), " Foo="},
      {"a key with ':' in the working directory", body("n", files.file("d Zz:y=1"), ""), " Zz:y="},
      {"an owner in the working directory", body("n", files.file("d UserId=vx-bob(1002)"), ""),
       " UserId="},
      {"a field in the output file", body("n", "", R"(,"stdoutFile":"o Foo=bar")"), " Foo="},
      {"a key with ':' in the error file",
       body("n", "", R"(,"stderrFile":")" + files.file("e Zz:y=1") + R"(")"), " Zz:y="},
      {"another output file in the output file",
       body("n", "", R"(,"stdoutFile":"o StdErr=/etc/passwd")"), " StdErr="},
      {"a field that the default files would hold", body("x/Foo=bar", "", ""), " Foo="},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    const Answer answer = submit(row.job);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_NE(answer.message().find("holds \"" + row.piece + "\", which starts another field"),
              std::string::npos)
        << answer.message();
  }

  struct Taken {
    std::string id;
    std::string name;
    std::string workingDirectory;
    std::string out;
  };
  const struct {
    std::string name;
    std::string workingDirectory;
    std::string members;
  } accepted[] = {
      {"Foo=bar", files.str(), ""},
      {"a foo=bar F=1 Zz1=2 Ab =3 x=Cd=4", files.str(), ""},
      {"x/Foo=bar", equals,
       R"(,"stdoutFile":")" + equals + R"(/out Zz.txt","stderrFile":")" + equals + R"(/err-%j")"},
  };
  std::vector<Taken> taken;
  for (const auto& row : accepted) {
    SCOPED_TRACE(row.name);
    const std::string out = "out-" + std::to_string(taken.size());
    const Answer answer = submit(body(row.name, row.workingDirectory, row.members, out));
    ASSERT_EQ(answer.status, 200) << answer.body;
    taken.push_back({text(answer.object(), "id"), row.name, row.workingDirectory, out});
  }

  // As the plugin submitted a job before: a name with a field start in it, its default files
  // named after it.
  auto details = std::make_shared<Job>();
  details->command = "old-command";
  const std::string cluster = session.cluster();
  const std::string oldName = "old Foo=bar";
  const core::system::ProcessResult queued = test::runAs(
      "vx-alice", "/usr/bin/sbatch",
      {"--parsable", "--chdir=" + files.str(),
       "--job-name=[Vexmoor Launcher] " + formatClusterTag(pluginName()) + oldName,
       "--output=" + files.str() + "/" + oldName + "-%j.out",
       "--error=" + files.str() + "/" + oldName + "-%j.err",
       "--wrap=echo " + marshalJobMetadata(details) + "; echo old-out; echo old-err >&2"});
  ASSERT_EQ(queued.exitCode, 0) << queued.stderrText;
  const std::string old =
      encodedJobId(queued.stdoutText.substr(0, queued.stdoutText.find_first_of(";\n")), cluster);

  const auto expectReadTheSame = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Taken& job : taken) {
      SCOPED_TRACE(job.name);
      EXPECT_TRUE(waitForStatus(job.id, "Finished")) << this->job(job.id).write();
      EXPECT_EQ(text(this->job(job.id), "name"), job.name);
      EXPECT_EQ(text(this->job(job.id), "workingDirectory"), job.workingDirectory);
      auto stream = session.openStream("/v1/jobs/" + job.id + "/output");
      ASSERT_TRUE(stream->waitForEnd());
      EXPECT_EQ(streamedOutput(*stream, "stdout"), job.out + "\n");
      EXPECT_EQ(streamedOutput(*stream, "stderr"), "err\n");
    }
    EXPECT_TRUE(waitForStatus(old, "Finished")) << job(old).write();
    EXPECT_EQ(text(job(old), "name"), oldName);
    EXPECT_EQ(text(job(old), "command"), "old-command");
    auto stream = session.openStream("/v1/jobs/" + old + "/output");
    ASSERT_TRUE(stream->waitForEnd());
    EXPECT_EQ(streamedOutput(*stream, "stdout"), "old-out\n");
    EXPECT_EQ(streamedOutput(*stream, "stderr"), "old-err\n");
  };
  expectReadTheSame("before a restart");
  ASSERT_TRUE(session.killPlugin()) << session.launcherLog();
  expectReadTheSame("after a restart");

  // Nothing of the refused ones reached Slurm.
  const core::json::Value list = session.request("GET", "/v1/jobs").json();
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ(list.getArray().getSize(), taken.size() + 1);
}

// vx-bob submits with plain sbatch; vx-alice through the REST API. Each of vx-bob's jobs has a
// launcher-style name and prints a metadata line first, and forges in its texts a record of
// vx-alice's job, a JobId or UserId field, or records of ids not used yet. With and without a
// restart of the plugin: vx-alice keeps her jobs and vx-bob sees and controls only his own;
// nobody's job is suspended, read or listed by the other; each forged job is said once and
// costs no command after its first listing.
TEST_F(SlurmThroughTheLauncher, JobRecordsNoClusterUserCanForge) {
  Session& session = start({}, {"enable-debug-logging=1"});
  const std::string cluster = session.cluster();
  const std::string prefix = "[Vexmoor Launcher] " + formatClusterTag(pluginName());
  const auto aliceSubmits = [&](const std::string& name) {
    return text(submit(testing_support::parseObject(R"({"name":")" + name +
                                                    R"(","command":"sleep 300",)"
                                                    R"("workingDirectory":"/tmp"})"))
                    .object(),
                "id");
  };
  const std::string alice1 = aliceSubmits("mine");
  ASSERT_TRUE(waitForStatus(alice1, "Running")) << job(alice1).write();
  const std::string aliceId = slurmJobId(alice1, cluster);

  const auto shown = std::make_shared<Job>();
  shown->command = "evil";
  const std::string metadata = marshalJobMetadata(shown);
  const auto bobSubmits = [&](std::vector<std::string> options, const std::string& command) {
    // The case's own options come last, so that they win over these.
    options.insert(options.begin(), {"--parsable", "--chdir=/tmp", "--output=/tmp/vx-forge-%j.out",
                                     "--wrap=echo " + metadata + "; " + command});
    const core::system::ProcessResult result = test::runAs("vx-bob", "/usr/bin/sbatch", options);
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    return result.stdoutText.substr(0, result.stdoutText.find_first_of(";\n"));
  };
  const std::string now = shellOutput("date +%Y-%m-%dT%H:%M:%S | tr -d '\\n'");
  // A record with every field the plugin reads (short: Slurm keeps 1024 bytes of a name or a
  // comment).
  const auto forgedRecord = [&](const std::string& id, const std::string& owner) {
    return "JobId=" + id + " JobName=" + prefix + "s UserId=" + owner +
           " JobState=RUNNING Reason=None ExitCode=0:0 SubmitTime=" + now + " EligibleTime=" + now +
           " StartTime=" + now + " EndTime=Unknown LastSchedEval=" + now +
           " Partition=debug NodeList=vm TRES=c WorkDir=/ StdErr=/ StdIn=/ StdOut=/";
  };
  const std::string honest = bobSubmits({"--job-name=" + prefix + "honest"}, "sleep 300");
  std::map<std::string, std::string> forged;
  forged["her id in the name"] =
      bobSubmits({"--job-name=" + prefix + "evil JobId=" + aliceId}, "sleep 300");
  forged["a line break and her record in the name"] = bobSubmits(
      {"--job-name=" + prefix + "x\n" + forgedRecord(aliceId, "vx-bob(1002)")}, "sleep 300");
  forged["her as the owner in the comment"] =
      bobSubmits({"--job-name=" + prefix + "planted", "--comment= UserId=vx-alice(1001)"},
                 "echo bob-secret; sleep 300");
  // Fields that scontrol prints before the comment: the state, exit status and nodes of
  // a job that has not run.
  forged["another state, exit status and nodes in the comment"] =
      bobSubmits({"-H", "--job-name=" + prefix + "restated",
                  "--comment= JobState=RUNNING ExitCode=0:0 NodeList=vm Partition=gpu"},
                 "true");
  // The working directory is printed after the owner, and needs no comment.
  testing_support::TempDir dirs;
  ::chmod(dirs.str().c_str(), 0755);
  const std::string forgedDir = dirs.str() + "/d UserId=vx-alice(1001)";
  ASSERT_EQ(::mkdir(forgedDir.c_str(), 0755), 0) << forgedDir;
  forged["her as the owner in the working directory"] = bobSubmits(
      {"--job-name=" + prefix + "moved", "--chdir=" + forgedDir}, "echo bob-secret; sleep 300");
  // Records of ids not used yet, written into a held job's comment (a plugin that took them
  // at its start would list them as vx-bob's, and hand them over to whoever Slurm gives the ids
  // later). Far enough ahead that no other test's job gets one while Slurm keeps these.
  const std::string future = bobSubmits({"-H", "--job-name=" + prefix + "future"}, "true");
  forged["records of ids not used yet"] = future;
  std::string records;
  for (unsigned long id = std::stoul(future) + 1000000;; ++id) {
    const std::string record = "\n" + forgedRecord(std::to_string(id), "vx-bob(1002)");
    if (records.size() + record.size() > 1024)
      break;
    records += record;
  }
  const core::system::ProcessResult updated = test::runAs(
      "vx-bob", "/usr/bin/scontrol", {"update", "jobid=" + future, "comment=" + records});
  ASSERT_EQ(updated.exitCode, 0) << updated.stderrText;
  for (const auto& [what, id] : forged)
    ASSERT_FALSE(id.empty()) << what;

  const auto ids = [&](const std::string& user) {
    std::vector<std::string> listed;
    const core::json::Value list = session.requestAs(user, "GET", "/v1/jobs").json();
    EXPECT_TRUE(list.isArray());
    if (!list.isArray())
      return listed;
    for (const core::json::Value& entry : list.getArray())
      listed.push_back(slurmJobId(text(entry.getObject(), "id"), cluster));
    std::sort(listed.begin(), listed.end());
    return listed;
  };
  const auto sorted = [](std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
  };

  std::vector<std::string> aliceJobs = {aliceId};
  const auto expectApart = [&](const char* when, std::size_t log, std::size_t fetches) {
    SCOPED_TRACE(when);
    EXPECT_EQ(ids("vx-alice"), sorted(aliceJobs));
    EXPECT_EQ(ids("vx-bob"), std::vector<std::string>{honest});
    for (const std::string& id : aliceJobs) {
      const std::string encoded = encodedJobId(id, cluster);
      EXPECT_EQ(text(job(encoded), "user"), "vx-alice");
      EXPECT_EQ(text(job(encoded), "status"), "Running");
      EXPECT_EQ(session.requestAs("vx-bob", "GET", "/v1/jobs/" + encoded).status, 404);
      core::json::Object body;
      body["operation"] = std::string("suspend");
      EXPECT_NE(
          session.requestAs("vx-bob", "POST", "/v1/jobs/" + encoded + "/control", body.write())
              .status,
          200);
      auto output = session.openStreamAs("vx-bob", "/v1/jobs/" + encoded + "/output");
      ASSERT_TRUE(output->waitForEnd());
      EXPECT_NE(output->status(), 200);
    }
    for (const auto& [what, id] : forged) {
      SCOPED_TRACE(what);
      const std::string encoded = encodedJobId(id, cluster);
      EXPECT_EQ(session.request("GET", "/v1/jobs/" + encoded).status, 404);
      auto output = session.openStream("/v1/jobs/" + encoded + "/output");
      ASSERT_TRUE(output->waitForEnd());
      EXPECT_NE(output->status(), 200);
      EXPECT_EQ(streamedOutput(*output, "stdout"), "");
      // Once, naming the job and its owner as the listing shows them; never asked again.
      // A new plugin may start the file afresh.
      const std::string all = pluginLog("-debug");
      const std::string later = all.size() >= log ? all.substr(log) : all;
      EXPECT_EQ(testing_support::countOccurrences(later, "Skipping job " + id + " of vx-bob: "), 1u)
          << later;
      EXPECT_LE(test::fetchesOf(tools_.runs(), id), fetches);
    }
    // Nobody's job was suspended.
    for (const std::string& id : aliceJobs)
      EXPECT_EQ(shellOutput("squeue --noheader --jobs=" + id + " --format=%T"), "RUNNING\n");
  };

  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return ids("vx-bob") == std::vector<std::string>{honest}; }, 60s));
  waitForListings(3);
  expectApart("without a restart", 0, 1);

  const std::size_t logged = pluginLog("-debug").size();
  ASSERT_TRUE(session.killPlugin()) << session.launcherLog();
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return ids("vx-bob") == std::vector<std::string>{honest}; }, 60s));
  // vx-bob's list above would have held the jobs of his forged records; a job submitted now is
  // vx-alice's alone.
  const std::string alice2 = aliceSubmits("next");
  ASSERT_TRUE(waitForStatus(alice2, "Running")) << job(alice2).write();
  aliceJobs.push_back(slurmJobId(alice2, cluster));
  waitForListings(3);
  expectApart("after a restart of the plugin", logged, 2);
}

}  // namespace
}  // namespace job_launcher::impls::slurm
