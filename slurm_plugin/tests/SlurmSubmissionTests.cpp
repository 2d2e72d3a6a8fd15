// Batch submission on the test cluster as vx-alice: the job Slurm queues and runs, its output
// files, the output directory, and sbatch answers and failures from wrappers around the real
// sbatch (fakes only where Slurm cannot give the answer).

#include <slurm_plugin/SlurmApi.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>

#include <core/system/HostInfo.hpp>

#include <plugin_sdk/Job.hpp>

#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

#include "SlurmApiTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;

const std::string kMarkerTail = "\ne399a6ff3ea14ea7ae66575725135b42\n";

class SlurmSubmission : public test::SlurmApiTest {
 protected:
  void SetUp() override {
    if (!prepare(VX_DRASTEL))
      return;
    // Every user may make a folder here; each makes its own.
    ::chmod(storage_.str().c_str(), 01777);
    ASSERT_NO_FATAL_FAILURE(useOptions());
  }

  // The test's options; `toolDir` takes the tools from the test's directory.
  void useOptions(std::vector<std::string> extra = {}, bool toolDir = false) {
    extra.push_back("--slurm-service-user=vx-bob");
    extra.push_back("--plugin-name=" + pluginName_);
    if (!hasOption(extra, "--user-storage-path"))
      extra.push_back("--user-storage-path=" + storage_.str() + "/{USER}/out");
    if (toolDir)
      extra.push_back("--slurm-bin-path=" + tools_.path());
    test::setOptions(extra);
  }
  static bool hasOption(const std::vector<std::string>& options, const std::string& name) {
    for (const std::string& option : options) {
      if (option.rfind(name + "=", 0) == 0)
        return true;
    }
    return false;
  }

  // Each tool of the cluster in the test's directory, running the real one.
  void wrapAllTools() {
    for (const char* tool : {"sbatch", "scontrol", "squeue"})
      tools_.addTool(tool, std::string("exec /usr/bin/") + tool + " \"$@\"");
  }
  // An sbatch that runs `before`, the real sbatch with its answer in $out (its ids are kept
  // in the file "ids"), then `after`.
  void wrapSbatch(const std::string& before, const std::string& after) {
    const std::string ids = tools_.written() + "/ids";
    tools_.addTool("sbatch", before + "\nout=$(/usr/bin/sbatch \"$@\"); rc=$?\necho \"$out\" >> '" +
                                 ids + "'\n" + after);
  }
  std::vector<std::string> wrappedIds() {
    std::vector<std::string> ids;
    std::ifstream in(tools_.written() + "/ids");
    for (std::string line; std::getline(in, line);) {
      ids.push_back(line);
      track(line);
    }
    return ids;
  }

  JobPtr job(const std::string& stem = "job") {
    auto job = std::make_shared<Job>();
    job->name = uniqueName(stem);
    job->user = "vx-alice";
    job->exe = "/bin/sh";
    job->args = {"-c", "echo out; umask; echo err >&2; exit 3"};
    job->stdin = "some input";
    job->environment = {{"VX_TEST_VALUE", "secret"}, {"SLURM_UMASK", "0000"}};
    job->workingDirectory = "/tmp";
    return job;
  }

  // Submits and waits for the handler; the start error is the result when there is one.
  core::Error submit(const JobPtr& job, const std::string& user = "vx-alice") {
    test::ErrorCalls calls;
    const core::Error started = api_->submitJob(job, user, calls.handler());
    if (started)
      return started;
    const core::Error error = std::get<0>(calls.wait().front());
    track(job->id);
    return error;
  }

  std::string slurmName(const JobPtr& job) const {
    return "[Vexmoor Launcher] cluster[" + pluginName_ + "]" + job->name;
  }

  testing_support::TempDir storage_;
  std::string pluginName_ = "submit" + std::to_string(::getpid());
};

TEST_F(SlurmSubmission, AJobRunsAsItsUserWithPrivateOutputFiles) {
  const JobPtr submitted = job();
  const core::Error error = submit(submitted);
  ASSERT_FALSE(error) << error.asString();

  ASSERT_FALSE(submitted->id.empty());
  EXPECT_EQ(submitted->id.find_first_not_of("0123456789"), std::string::npos) << submitted->id;
  EXPECT_FALSE(submitted->submissionTime.is_not_a_date_time());
  EXPECT_FALSE(submitted->status.empty());
  ASSERT_EQ(submitted->pluginData.count(JobField::PopulatedJobMetadataKey), 1u);
  EXPECT_TRUE(boost::any_cast<bool>(submitted->pluginData.at(JobField::PopulatedJobMetadataKey)));
  // The job's own list keeps the variable the sbatch run replaced.
  EXPECT_EQ(submitted->environment.back(),
            std::make_pair(std::string("SLURM_UMASK"), std::string("0000")));

  const core::system::ProcessResult record =
      test::runAs("vx-bob", "/usr/bin/scontrol", {"--oneliner", "show", "job", submitted->id});
  EXPECT_NE(record.stdoutText.find("JobName=" + slurmName(submitted) + " "), std::string::npos)
      << record.stdoutText;
  EXPECT_NE(record.stdoutText.find("UserId=vx-alice("), std::string::npos);

  waitForState(submitted->id, "FAILED");
  const core::system::ProcessResult ended =
      test::runAs("vx-bob", "/usr/bin/scontrol", {"--oneliner", "show", "job", submitted->id});
  EXPECT_NE(ended.stdoutText.find(" ExitCode=3:0 "), std::string::npos) << ended.stdoutText;

  const std::string directory = storage_.str() + "/vx-alice/out";
  const std::string stem = directory + "/" + submitted->name + "-" + submitted->id;
  const std::string out = testing_support::readFile(stem + ".out");
  EXPECT_EQ(testing_support::readFile(stem + ".err"), "err\n" + kMarkerTail);
  // The job runs with the umask its files were made with, not the one it brought.
  ASSERT_EQ(out.substr(out.find('\n') + 1), "out\n0077\n" + kMarkerTail);
  JobDesc metadata;
  ASSERT_FALSE(populateJobMetadata(out.substr(0, out.find('\n')), &metadata));
  EXPECT_EQ(metadata[JobField::Exe], "/bin/sh");
  EXPECT_EQ(metadata[JobField::StdIn], "some input");
  EXPECT_NE(metadata[JobField::Environment].find("VX_TEST_VALUE"), std::string::npos);

  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1001u) << "the directory is made by the job's user";
  for (const std::string& file : {stem + ".out", stem + ".err"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const core::system::ProcessResult head = test::runAs("vx-bob", "head", {"-n1", file});
    EXPECT_NE(head.exitCode, 0);
    EXPECT_EQ(head.stdoutText, "");
  }
}

TEST_F(SlurmSubmission, ARelativeStoragePathIsMadeByTheUserUnderItsBase) {
  testing_support::TempDir workingDirectory;
  ASSERT_EQ(::chown(workingDirectory.str().c_str(), 1001, 1003), 0);
  const std::string relative = uniqueName("vx-output");
  ASSERT_NO_FATAL_FAILURE(useOptions({"--user-storage-path=" + relative + "/{USER}"}));
  const std::string home = "/home/vx-alice/" + relative;
  const struct {
    const char* name;
    std::string workingDirectory;
    std::string expected;
  } cases[] = {
      {"working directory", workingDirectory.str(), workingDirectory.str() + "/" + relative},
      {"home", "", home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobPtr submitted = job();
    submitted->workingDirectory = c.workingDirectory;
    submitted->args = {"-c", "true"};
    const core::Error error = submit(submitted);
    EXPECT_FALSE(error) << error.asString();
    struct stat info {};
    ASSERT_EQ(::stat((c.expected + "/vx-alice").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1001u);
    const core::system::ProcessResult record =
        test::runAs("vx-bob", "/usr/bin/scontrol", {"--oneliner", "show", "job", submitted->id});
    EXPECT_NE(record.stdoutText.find(" StdOut=" + c.expected + "/vx-alice/" + submitted->name +
                                     "-" + submitted->id + ".out"),
              std::string::npos)
        << record.stdoutText;
    // Pruning finds the files where the submission put them. (A job without a working
    // directory gets Slurm's, sbatch's own, when it is read back.)
    if (!c.workingDirectory.empty()) {
      EXPECT_TRUE(isDefaultSlurmOutputFile(submitted, submitted->stdoutFile, CommandUtils()))
          << submitted->stdoutFile;
      EXPECT_TRUE(isDefaultSlurmOutputFile(submitted, submitted->stderrFile, CommandUtils()))
          << submitted->stderrFile;
    }
  }
  waitForState(submitted_.back(), "COMPLETED");
  std::system(("rm -rf '" + home + "'").c_str());
}

TEST_F(SlurmSubmission, AFailingMkdirStopsTheSubmission) {
  // The test's root-owned directory: vx-alice may not make anything in it.
  testing_support::TempDir closed;
  ::chmod(closed.str().c_str(), 0755);
  const std::string path = closed.str() + "/vx-alice";
  ASSERT_NO_FATAL_FAILURE(useOptions({"--user-storage-path=" + closed.str() + "/{USER}"}));
  test_support::LogCapture log(LogLevel::ERROR);
  test::ErrorCalls calls;
  const core::Error error = api_->submitJob(job(), "vx-alice", calls.handler());
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), 1);
  EXPECT_EQ(error.getProperty("description"),
            "Failed to create the output directory " + path +
                " with exit status 1 (Operation not permitted) on host " +
                core::system::getHostname());
  EXPECT_NE(error.getProperty("mkdirError").find("mkdir standard error: "), std::string::npos);
  EXPECT_NE(error.getProperty("mkdirError").find("Permission denied"), std::string::npos);
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Failed to create the output directory"));
  EXPECT_EQ(calls.count(), 0u);
}

TEST_F(SlurmSubmission, TheJobIdIsTheLineOfDigitsInTheAnswer) {
  wrapAllTools();
  const struct {
    const char* name;
    std::string after;  // prints the answer from $out
    int code;           // 0: success with the real id
  } cases[] = {
      {"the answer as it is", "echo \"$out\"; exit $rc", 0},
      {"a warning first", "echo 'sbatch: warning: something odd'; echo \"$out\"; exit $rc", 0},
      {"id and cluster", "echo \"$out;cluster1\"; exit $rc", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((tools_.written() + "/ids").c_str());
    wrapSbatch("", c.after);
    ASSERT_NO_FATAL_FAILURE(useOptions({}, true));
    const JobPtr submitted = job();
    test_support::LogCapture log(LogLevel::ERROR);
    const core::Error error = submit(submitted);
    const std::vector<std::string> ids = wrappedIds();
    ASSERT_EQ(ids.size(), 1u);
    if (c.code == 0) {
      EXPECT_FALSE(error) << error.asString();
      EXPECT_EQ(submitted->id, ids[0]);
      continue;
    }
    EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::InvalidResponse)) << error.asString();
    EXPECT_EQ(log.count(LogLevel::ERROR, {"Unexpected response for job " + submitted->name +
                                          " submitted on behalf of vx-alice from Slurm: \"" +
                                          ids[0] + ";cluster1|||\"."}),
              1u);
  }

  // Nothing else is asked of Slurm: the answer's job is the submission's (the listings tell
  // whose it is), its default files named as Slurm's record names them.
  tools_.addTool("sbatch", "cat >/dev/null; echo 12345");
  const std::string asked = tools_.written() + "/asked";
  tools_.addTool("scontrol", "touch '" + asked + "'; exit 0");
  tools_.addTool("squeue", "touch '" + asked + "'; exit 0");
  const JobPtr answered = job();
  const core::Error error = submit(answered);
  EXPECT_FALSE(error) << error.asString();
  EXPECT_EQ(answered->id, "12345");
  EXPECT_EQ(answered->status, "Pending");
  EXPECT_EQ(answered->stdoutFile,
            storage_.str() + "/vx-alice/out/" + answered->name + "-12345.out");
  EXPECT_EQ(answered->stderrFile,
            storage_.str() + "/vx-alice/out/" + answered->name + "-12345.err");
  EXPECT_TRUE(isDefaultSlurmOutputFile(answered, answered->stdoutFile, CommandUtils()));
  EXPECT_FALSE(std::filesystem::exists(asked));
  submitted_.pop_back();
}

// sbatch's answer lost after it queued the job: the job Slurm records as submitted from that
// sbatch's session is taken, and only that one: not an older job of the same name, not the job
// of another submission of the same name at the same time.
TEST_F(SlurmSubmission, AFailedSbatchAdoptsOnlyTheJobItQueued) {
  wrapAllTools();
  ASSERT_NO_FATAL_FAILURE(useOptions({}, true));
  // An older job of the same name, queued in this very second.
  const JobPtr first = job();
  const std::string older = submitDirectly("vx-alice", slurmName(first), "sleep 300", true);

  wrapSbatch("", "echo 'sbatch: error: lost the answer' >&2; exit 1");
  const JobPtr one = job();
  const JobPtr two = job();
  ASSERT_EQ(slurmName(one), slurmName(first));
  test::ErrorCalls calls;
  ASSERT_FALSE(api_->submitJob(one, "vx-alice", calls.handler()));
  ASSERT_FALSE(api_->submitJob(two, "vx-alice", calls.handler()));
  for (const auto& [error] : calls.wait(2))
    EXPECT_FALSE(error) << error.asString();
  track(one->id);
  track(two->id);
  std::vector<std::string> ids = wrappedIds();
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> adopted = {one->id, two->id};
  std::sort(adopted.begin(), adopted.end());
  EXPECT_EQ(adopted, ids);
  EXPECT_NE(one->id, older);

  // Nothing queued: the answer is sbatch's error, whatever of that name Slurm shows.
  tools_.addTool("sbatch", "cat >/dev/null; echo 'sbatch: error: refused' >&2; exit 1");
  const JobPtr refused = job();
  const core::Error error = submit(refused);
  EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::CommandFailed)) << error.asString();
  EXPECT_NE(error.getMessage().find("sbatch: error: refused"), std::string::npos);
  EXPECT_TRUE(refused->id.empty()) << refused->id;
}

TEST_F(SlurmSubmission, ATimedOutSbatchIsKilledAndOnlyItsOwnJobAdopted) {
  wrapAllTools();
  // Long enough for the real sbatch to answer on a loaded machine before the deadline.
  ASSERT_NO_FATAL_FAILURE(useOptions({"--slurm-command-timeout-seconds=8"}, true));
  const std::string runs = tools_.written() + "/runs";
  // The first sbatch of a case hangs (before or after queuing its job); any later one runs.
  const std::string hung = tools_.written() + "/hung";
  const struct {
    const char* name;
    std::string before;
    std::string after;
    bool adopted;
  } cases[] = {
      {"hangs after submitting", "echo run >> '" + runs + "'",
       "if mkdir '" + hung + "' 2>/dev/null; then sleep 120; fi; echo \"$out\"; exit $rc", true},
      {"hangs before submitting",
       "echo run >> '" + runs + "'; if mkdir '" + hung + "' 2>/dev/null; then sleep 120; fi",
       "echo \"$out\"; exit $rc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((tools_.written() + "/ids").c_str());
    std::remove(runs.c_str());
    std::filesystem::remove(hung);
    wrapSbatch(c.before, c.after);
    const JobPtr submitted = job(c.adopted ? "after" : "before");
    test::ErrorCalls calls;
    ASSERT_FALSE(api_->submitJob(submitted, "vx-alice", calls.handler()));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(hung); }));
    // While it hangs: the same name submitted again through the plugin, and by its user
    // outside the launcher.
    const JobPtr again = job(c.adopted ? "after" : "before");
    ASSERT_EQ(slurmName(again), slurmName(submitted));
    const core::Error againError = submit(again);
    EXPECT_FALSE(againError) << againError.asString();
    const std::string outside = submitDirectly("vx-alice", slurmName(submitted), "sleep 300", true);

    const core::Error error = std::get<0>(calls.wait().front());
    track(submitted->id);
    EXPECT_EQ(testing_support::readFile(runs), "run\nrun\n");
    const std::vector<std::string> ids = wrappedIds();
    std::vector<std::string> named = jobsNamed("vx-alice", slurmName(submitted));
    std::sort(named.begin(), named.end());
    if (c.adopted) {
      EXPECT_FALSE(error) << error.asString();
      ASSERT_EQ(ids.size(), 2u);
      // The hung sbatch queued its job first.
      EXPECT_EQ(submitted->id, ids[0]);
      EXPECT_EQ(again->id, ids[1]);
    } else {
      EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::CommandFailed)) << error.asString();
      EXPECT_NE(error.getMessage().find("timed out after 8 s"), std::string::npos);
      EXPECT_TRUE(submitted->id.empty()) << submitted->id;
      EXPECT_EQ(ids, std::vector<std::string>{again->id});
    }
    EXPECT_NE(submitted->id, outside);
    EXPECT_NE(submitted->id, again->id);
    std::vector<std::string> expected = {again->id, outside};
    if (c.adopted)
      expected.push_back(submitted->id);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named, expected);
  }
}

TEST(SlurmSbatchAnswer, RandomAnswersGiveALineOfDigitsOrNothing) {
  const std::vector<std::string> seeds = {
      "12345\n", "12345",   "sbatch: warning: x\n12345\n", "12345;cluster1\n", "",
      "\n\n7\n", "a\n12b\n"};
  testing_support::forEachRandomInput(0x5ba7c4, [&](testing_support::RandomInput& input) {
    const std::string text = input.mutate(input.pick(seeds), {"\n", ";", "0", "9", " "});
    std::string id;
    if (!parseSbatchJobId(text, &id))
      return;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    // It is a whole line of the answer.
    EXPECT_TRUE(text == id || text.rfind(id + "\n", 0) == 0 ||
                text.find("\n" + id + "\n") != std::string::npos ||
                (text.size() > id.size() &&
                 text.compare(text.size() - id.size() - 1, std::string::npos, "\n" + id) == 0))
        << text;
  });
  const struct {
    std::string answer;
    std::string id;  // "" for none
  } cases[] = {{"12345\n", "12345"},     {"12345", "12345"}, {"warn\n12345\n", "12345"},
               {"12345;cluster1\n", ""}, {"", ""},           {" 12345\n", ""}};
  for (const auto& c : cases) {
    std::string id;
    EXPECT_EQ(parseSbatchJobId(c.answer, &id), !c.id.empty()) << c.answer;
    EXPECT_EQ(id, c.id) << c.answer;
  }
}

}  // namespace
}  // namespace job_launcher::impls::slurm
