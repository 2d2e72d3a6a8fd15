// Submissions through the Slurm Api in process: every refusal with its code and text and
// nothing handed to sbatch, what profiles, defaults and image directories make of a job on its
// way to sbatch (recorded by a wrapper that holds the job), a job that cannot be read back,
// seeded random texts against the one-line records scontrol prints, and the metrics report.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/Api.hpp>
#include <slurm_plugin/BatchCommand.hpp>
#include <slurm_plugin/SlurmCommand.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

#include "InProcessSlurm.hpp"
#include "SlurmApiTestSupport.hpp"
#include "SlurmRecords.hpp"

namespace job_launcher::impls::slurm {
namespace {

using test::aliceJob;
using test::InspectableApi;

// The user profiles of these tests: vx-alice's own image directory first, her group's (holding
// the only image) second, none for vx-bob; limits and partitions for everyone.
class SlurmApiSubmission : public test::InProcessSlurmTest {
 protected:
  void SetUp() override {
    test::InProcessSlurmTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before its fixtures are used.
    if (IsSkipped() || HasFatalFailure())
      return;
    std::filesystem::create_directories(files_.file("images/alice"));
    std::filesystem::create_directories(files_.file("images/staff"));
    // Just the group's directory gets an image. A job that finds only2.sif has therefore looked
    // beyond the first directory, and "[vx-alice]/only2.sif" must fail.
    std::ofstream(files_.file("images/staff/only2.sif")) << "image";
    // The modes are set outright because the umask may have taken read or search rights from other
    // users, whose jobs need every directory on the way to the image.
    for (const char* path : {"images", "images/alice", "images/staff", "images/staff/only2.sif"})
      ::chmod(files_.file(path).c_str(), 0755);
    // The expected values in the tests below come from these texts: the maximum of 4 CPUs, the
    // partitions debug and gpu, the 2 default CPUs of vx-bob, and the profile "small" with its own
    // queue. A change here has to be carried over there.
    writeProfiles(
        "[*]\nmax-cpus=4\nallowed-partitions=debug,gpu\n[@vx-staff]\n"
        "singularity-image-directory=" +
            files_.file("images/staff") + "\n[vx-alice]\nsingularity-image-directory=" +
            files_.file("images/alice") + "\n[vx-bob]\ndefault-cpus=2\n",
        "[small]\ncpus=1\nmem-mb=512\nqueue=gpu\n");
  }

  // sbatch runs (its arguments), as the wrapper recorded them.
  std::vector<std::string> sbatchRuns() const {
    std::vector<std::string> runs;
    for (const std::string& line : tools_.runs()) {
      // rfind with position 0 is a test for the start of the line. It leaves out other recorded
      // lines, such as the "end sbatch" that one hook below writes.
      if (line.rfind("sbatch ", 0) == 0)
        runs.push_back(line);
    }
    return runs;
  }

  // A refusal's code and text.
  static std::pair<int, std::string> refusal(core::json::Object answer) {
    // A missing code becomes -1 and a missing text becomes empty, so an answer that is no refusal
    // shows up as a mismatch in the comparison.
    return {answer["errorCode"].isInt() ? answer["errorCode"].getInt() : -1,
            answer["errorMessage"].isString() ? answer["errorMessage"].getString() : ""};
  }
};

TEST_F(SlurmApiSubmission, RefusalsAnswerTheirCodeAndTextAndReachNoSbatch) {
  // The constraint option lets jobs carry a constraint named Begin, which some cases need to place
  // text in its value. Merging the image directory key gives vx-alice both directories, which the
  // expected lists of directories and sources show.
  start({"--slurm-bin-path=" + tools_.path(), "--constraints=Begin=begin",
         "--profile-merge-fields=singularity-image-directory"});
  const std::string recordRule =
      " in Slurm's job records: a job's name, working directory, output files and placement "
      "constraint values may not hold a line break, nor a blank followed by a capital letter, at "
      "least one more letter, ':', '/' or '_', and '='";
  const std::string nfs =
      R"({"mountPath":"/mnt","readOnly":false,"mountSource":{"type":"nfs","source":{"host":"h","path":"/p"}}})";
  // The lambda is called on the spot with the source "/data:x". The ':' in it is what the last
  // case is about; the case without a container uses the same mount but is refused earlier for
  // another reason.
  const std::string hostMount = [&](const std::string& source, const std::string& target) {
    return R"({"mountPath":")" + target + R"(","readOnly":false,"mountSource":{"type":"host",)" +
           R"("source":{"path":")" + source + R"("}}})";
  }("/data:x", "/mnt");
  // Each case breaks one rule and expects the complete text. The user of the request is kept apart
  // from the user in the job, since some cases are sent as "*" and not as the job's owner.
  const struct {
    const char* name;
    std::string user;  // of the request
    std::string job;
    int code;
    std::string message;
  } cases[] = {
      {"unknown user", "*", R"({"name":"n","user":"vx-nosuch","command":"true"})", 0,
       "Could not get user information for vx-nosuch"},
      {"not in the group", "vx-alice", aliceJob("n", "true", R"("group":"vx-other")"), 0,
       "User does not belong to requested group"},
      {"a line break in the name", "vx-alice", aliceJob("a\\nb", "true"), 2,
       "The job's name \"a\nb\" holds a line break, which starts another record" + recordRule},
      {"a field in the working directory", "vx-alice",
       R"({"name":"n","user":"vx-alice","command":"true","workingDirectory":"/tmp JobState=COMPLETED"})",
       2,
       "The job's working directory \"/tmp JobState=COMPLETED\" holds \" JobState=\", which "
       "starts another field" +
           recordRule},
      {"a field in a constraint value", "vx-alice",
       aliceJob("n", "true", R"("placementConstraints":[{"name":"Begin","value":"now Zz:y=1"}])"),
       2,
       "The job's placement constraint Begin value \"now Zz:y=1\" holds \" Zz:y=\", which starts "
       "another field" +
           recordRule},
      {"a field in the default output file", "vx-alice", aliceJob("a/Foo=bar", "true"), 2,
       "The job's default output file (named after the job) \"a Foo=bar-%j.out\" (\"" + storage() +
           "/vx-alice/a Foo=bar-1.out\" in Slurm's records) holds \" Foo=\", which "
           "starts another field" +
           recordRule},
      {"unknown resource profile", "vx-alice", aliceJob("n", "true", R"("resourceProfile":"big")"),
       2, "Unknown resource profile"},
      {"a limit type twice", "vx-alice",
       aliceJob(
           "n", "true",
           R"("resourceLimits":[{"type":"cpuCount","value":"1"},{"type":"cpuCount","value":"9"}])"),
       2, "Resource limit cpuCount given more than once"},
      {"a limit type twice in a system job", "*",
       aliceJob(
           "n", "true",
           R"("systemJob":true,"resourceLimits":[{"type":"memory","value":"1"},{"type":"memory","value":"2"}])"),
       2, "Resource limit memory given more than once"},
      {"more CPUs than the maximum", "vx-alice",
       aliceJob("n", "true", R"("resourceLimits":[{"type":"cpuCount","value":"8"}])"), 2,
       "Specified CPU resource limit invalid. Must be a positive non-zero number which is less "
       "than or equal to 4.000000"},
      {"no CPUs", "vx-alice",
       aliceJob("n", "true", R"("resourceLimits":[{"type":"cpuCount","value":"0"}])"), 2,
       "Specified CPU resource limit invalid. Must be a positive non-zero number."},
      {"a partition not allowed", "vx-alice", aliceJob("n", "true", R"("queues":["debug","a"])"), 2,
       "Usage of partition a is not allowed."},
      {"mounts without a container", "vx-alice",
       aliceJob("n", "true", R"("mounts":[)" + hostMount + "]"), 2,
       "Mounts are only supported with container jobs."},
      {"an image in no directory", "vx-alice",
       aliceJob("n", "true", R"("container":{"image":"none.sif"})"), 2,
       "Could not find or access container image 'none.sif' in directories: [" +
           files_.file("images/alice") + ", " + files_.file("images/staff") + "]"},
      {"a qualified image not in its directory", "vx-alice",
       aliceJob("n", "true", R"("container":{"image":"[vx-alice]/only2.sif"})"), 2,
       "Could not find or access container image '[vx-alice]/only2.sif' in directories: [" +
           files_.file("images/alice") + ", " + files_.file("images/staff") + "]"},
      {"a qualifier of no directory", "vx-alice",
       aliceJob("n", "true", R"("container":{"image":"*/only2.sif"})"), 2,
       "Container image qualifier '*' is not available for this user. Available sources: "
       "[[vx-alice], @vx-staff]"},
      {"no image directory", "vx-bob",
       R"({"name":"n","user":"vx-bob","command":"true","container":{"image":"x.sif"}})", 2,
       "Singularity image directory not configured for user."},
      {"an nfs mount", "vx-alice",
       aliceJob("n", "true", R"("container":{"image":"only2.sif"},"mounts":[)" + nfs + "]"), 2,
       "slurm error 4 (Invalid mount: " + testing_support::parseObject(nfs).write() +
           " - only host mounts are supported)"},
      {"a mount path with ':'", "vx-alice",
       aliceJob("n", "true", R"("container":{"image":"only2.sif"},"mounts":[)" + hostMount + "]"),
       2,
       "slurm error 4 (Invalid mount: " + testing_support::parseObject(hostMount).write() +
           " - mount paths must not contain ':' or ',')"},
  };
  std::uint64_t requestId = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request gets its own number, counted up from 101, so that an answer can be matched to
    // its request.
    const auto [code, message] = refusal(submit(++requestId, c.job, c.user));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
  // Checked once after all the cases: no refusal may have started sbatch, and none may have left a
  // job behind in the store.
  EXPECT_EQ(sbatchRuns(), std::vector<std::string>());
  EXPECT_TRUE(api_->storedJobs().empty());

  // Other "Key=" text, and "Key=" without a blank before it, passes on to sbatch.
  submit(++requestId, aliceJob("Run A=1 and x=JobId=2", "true"));
  // In this name " A=" lacks the second letter and "JobId=" follows '=' instead of a blank, so
  // neither breaks the rule. The count of one also proves that the recorder works, without which
  // the empty list above would mean little.
  EXPECT_EQ(sbatchRuns().size(), 1u);
}

// What reached sbatch for a job named `name` (its arguments line), and the scripts it read.
TEST_F(SlurmApiSubmission, ProfilesDefaultsAndImagesShapeWhatReachesSbatch) {
  // Held, so that none of them runs.
  const std::string scripts = tools_.written() + "/scripts";
  // tee keeps a copy of each script while passing it on to the real sbatch, where --hold stops the
  // job from running. The exit status is saved in rc at once, because the echo that follows would
  // overwrite it, and the wrapper has to report what sbatch reported.
  tools_.setHook("sbatch", "tee -a '" + scripts + "' | /usr/bin/sbatch --hold \"$@\"\nrc=$?\n" +
                               "echo 'end sbatch' >> '" + tools_.written() + "/runs'\nexit $rc");
  start(
      {"--slurm-bin-path=" + tools_.path(), "--profile-merge-fields=singularity-image-directory"});
  // The blank after the name keeps a job from matching another whose name merely begins the same
  // way. The blank added to the result lets the last argument be found by a search for " argument
  // " like all the others.
  const auto argumentsOf = [&](const std::string& name) {
    for (const std::string& run : sbatchRuns()) {
      if (run.find("--job-name=[Vexmoor Launcher] " + tag() + name + " ") != std::string::npos)
        return run + " ";
    }
    return std::string();
  };
  // Reads the limits from the job in the answer, as "type=value" in the order given there. They
  // can then be compared with the arguments that sbatch received for the same job.
  const auto limitsOf = [](core::json::Object answer) {
    std::vector<std::string> limits;
    core::json::Object job = answer["jobs"].getArray()[0].getObject();
    for (const core::json::Value& limit : job["resourceLimits"].getArray()) {
      core::json::Object entry = limit.getObject();
      limits.push_back(entry["type"].getString() + "=" + entry["value"].getString());
    }
    return limits;
  };
  // The first case asks for 3 CPUs in debug, but its profile "small" sets 1 CPU, 512 MB and gpu,
  // and the profile wins. Without a profile the job's own values pass. The third takes
  // default-cpus=2 from vx-bob's section, which the answer prints as 2.000000 and sbatch gets as
  // 2. The system job passes with 8 CPUs although the maximum for everyone is 4.
  const struct {
    const char* name;
    std::string user;
    std::string job;
    std::vector<std::string> limits;     // of the answer's job
    std::vector<std::string> arguments;  // among sbatch's
    std::vector<std::string> absent;     // not among them
  } cases[] = {
      {"profile",
       "vx-alice",
       aliceJob(
           "profile", "true",
           R"("resourceProfile":"small","queues":["debug"],"resourceLimits":[{"type":"cpuCount","value":"3"}])"),
       {"cpuCount=1", "memory=512"},
       {"--cpus-per-task=1", "--mem=512M", "--partition=gpu"},
       {"--cpus-per-task=3", "--partition=debug"}},
      {"custom",
       "vx-alice",
       aliceJob("custom", "true",
                R"("queues":["debug"],"resourceLimits":[{"type":"cpuCount","value":"3"}])"),
       {"cpuCount=3"},
       {"--cpus-per-task=3", "--partition=debug"},
       {}},
      {"default",
       "vx-bob",
       R"({"name":"default","user":"vx-bob","command":"true","workingDirectory":"/tmp"})",
       {"cpuCount=2.000000"},
       {"--cpus-per-task=2"},
       {}},
      {"system",
       "*",
       aliceJob(
           "system", "true",
           R"("systemJob":true,"resourceProfile":"none","resourceLimits":[{"type":"cpuCount","value":"8"}])"),
       {"cpuCount=8"},
       {"--cpus-per-task=8"},
       {}},
  };
  std::uint64_t requestId = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::json::Object answer = submit(++requestId, c.job, c.user);
    // Fatal, because limitsOf reads the first job of the answer and a refusal may hold none; the
    // answer is printed to show why.
    ASSERT_FALSE(submittedId(answer).empty()) << answer.write();
    EXPECT_EQ(limitsOf(answer), c.limits);
    const std::string arguments = argumentsOf(c.name);
    for (const std::string& argument : c.arguments) {
      // The blanks on both sides demand the whole argument: "--cpus-per-task=1" must not be
      // satisfied by "--cpus-per-task=16".
      EXPECT_NE(arguments.find(" " + argument + " "), std::string::npos) << argument << "\n"
                                                                         << arguments;
    }
    for (const std::string& argument : c.absent) {
      EXPECT_EQ(arguments.find(" " + argument + " "), std::string::npos) << argument;
    }
  }

  // The image found only in the second of vx-alice's directories is the one the script runs.
  const core::json::Object answer =
      submit(++requestId, aliceJob("image", "true", R"("container":{"image":"only2.sif"})"));
  ASSERT_FALSE(submittedId(answer).empty()) << answer.write();
  // The quotes and blanks around the path show that the script names the image as one separate
  // word, with the full path in the group's directory.
  EXPECT_NE(
      testing_support::readFile(scripts).find(" '" + files_.file("images/staff/only2.sif") + "' "),
      std::string::npos);
}

// sbatch runs as the job's user, with the job's environment: its answer may name any job, here
// one of vx-bob's. The submission is answered without asking Slurm; what vx-alice then does to
// the id runs as her (the service user would act only once Slurm has shown whose job it is),
// so vx-bob's job runs on. The listings mark her job failed, and it costs no more commands.
TEST_F(SlurmApiSubmission, AnAnswerNamingAnotherUsersJobControlsNothing) {
  // A real job that belongs to vx-bob. It sleeps for 300 seconds so that it is still running when
  // its state is read further down.
  const std::string bobs = test::runAs("vx-bob", "/usr/bin/sbatch",
                                       {"--parsable", "--job-name=plain " + tag(),
                                        "--output=/dev/null", "--chdir=/tmp", "--wrap=sleep 300"})
                               .stdoutText;
  // With --parsable, sbatch prints the id, followed on some clusters by ';' and the cluster's
  // name. Cutting at the first ';' or line break gives the bare id in both cases.
  const std::string id = bobs.substr(0, bobs.find_first_of(";\n"));
  ASSERT_FALSE(id.empty());
  // The fake sbatch reads its input to the end before it answers, so that the side writing the
  // script does not meet a closed pipe.
  tools_.setHook("sbatch", "cat >/dev/null; echo " + id + "; exit 0");
  start({"--slurm-bin-path=" + tools_.path()});
  const core::json::Object answer = submit(300, aliceJob("lied", "true"));
  // The submission succeeds with the foreign id. That is what gives vx-alice a stored job through
  // which she can try to control vx-bob's.
  ASSERT_EQ(submittedId(answer), id) << answer.write();

  std::uint64_t requestId = 300;
  // Both requests are made as vx-alice and their answers are awaited but not judged. What counts
  // is the state of vx-bob's job, which is read at the end.
  for (const int operation : {plugins::JobControlSuspend, plugins::JobControlCancel}) {
    dispatch(std::make_shared<plugins::JobControlRequest>(++requestId, "vx-alice", "vx-alice", id,
                                                          id, operation));
    answerTo(requestId);
  }
  EXPECT_TRUE(waitForStatus(id, "Failed")) << statusOf(id);
  // Both counts are taken after the job is seen as failed, so that the commands which led to that
  // state are not held against it.
  const std::size_t fetches = test::fetchesOf(tools_.runs(), id);
  const std::size_t listed = test::runsEnded(tools_.runs(), "squeue");
  // Two more finished squeue runs mean that the listing has gone round again. An unchanged number
  // of fetches after that shows that the failed job is not being asked about any more.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return test::runsEnded(tools_.runs(), "squeue") >= listed + 2; }, test::kSlurmWait));
  EXPECT_EQ(test::fetchesOf(tools_.runs(), id), fetches);
  const core::system::ProcessResult state =
      test::runAs("vx-bob", "/usr/bin/squeue", {"--noheader", "--jobs=" + id, "--format=%T"});
  // RUNNING, read as the job's owner from the real squeue, rules out both outcomes: a suspended or
  // a cancelled job would show another state or none.
  EXPECT_EQ(state.stdoutText, "RUNNING\n");

  // An answer naming a stored job of another user is refused, and that job stays hers.
  tools_.setHook("sbatch", "");
  // With the hook emptied this submission gets an id of its own. The job sleeps so that it does
  // not end while the next submission claims its id.
  const std::string hers = submittedId(submit(310, aliceJob("hers", "sleep 300")));
  ASSERT_FALSE(hers.empty());
  tools_.setHook("sbatch", "cat >/dev/null; echo " + hers + "; exit 0");
  std::string bobsJob = aliceJob("his", "true");
  // Replaces the first "vx-alice" in the job's text, 8 characters long, and so turns the same kind
  // of job into one of vx-bob's.
  bobsJob.replace(bobsJob.find("vx-alice"), 8, "vx-bob");
  EXPECT_EQ(refusal(submit(311, bobsJob, "vx-bob")),
            (std::pair<int, std::string>{
                0, "Job submission failed: Slurm's answer names another user's job"}));
  const JobPtr stored = api_->storedJob(hers);
  ASSERT_TRUE(stored);
  // The job's fields are read under its lock, since the listings may update a stored job from
  // another thread.
  JobLock lock = stored->acquireLock();
  EXPECT_EQ(stored->user, "vx-alice");
  // The name tells whether the refused submission got through: had it replaced the stored job,
  // "his" would stand here.
  EXPECT_EQ(stored->name, "hers");
}

TEST_F(SlurmApiSubmission, MetricsCountTheCommandsSinceTheReportBefore) {
  InspectableApi& api = start({}, false);
  // Fetches one report and reduces it to the number of buckets, the total over all of them and the
  // sum of latencies. Fetching starts a new count, so each call of this lambda changes what the
  // next one sees.
  const auto report = [&] {
    core::Result<plugins::MetricsResponse> metrics = api.implMetrics();
    EXPECT_TRUE(metrics);
    const std::vector<double> buckets = metrics->getClusterInteractionLatencyBuckets();
    double count = 0;
    for (double bucket : buckets)
      count += bucket;
    return std::make_tuple(buckets.size(), count, metrics->getClusterInteractionLatencySum());
  };
  // Before any command has run, all 11 buckets are present and empty, so an idle report has the
  // same shape as a busy one.
  EXPECT_EQ(report(), std::make_tuple(std::size_t(11), 0.0, 0.0));

  // Runs the given number of commands and returns after all their callbacks have come in. The wait
  // matters twice: the report must include every command, and the callbacks refer to calls, which
  // lives in this lambda.
  const auto run = [&](int times) {
    test::ErrorCalls calls;
    for (int i = 0; i < times; ++i) {
      SlurmCommand command = SlurmCommand::scontrolCommand();
      command.arguments().push_back("--version");
      const core::Error error = api.slurmApi()->doExecCmd(
          command, "*",
          [&calls](const std::string&, core::Error error) { calls.handler()(error); });
      ASSERT_FALSE(error) << error.asString();
    }
    calls.wait(static_cast<std::size_t>(times));
  };
  run(3);
  const auto [size, count, sum] = report();
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(count, 3.0);
  // How long the commands take differs from run to run, so just the sign of the sum is checked.
  EXPECT_GE(sum, 0.0);
  run(2);
  // Gives 2 and not 5, as the report before has already taken the first three; the next one, with
  // nothing run in between, gives 0.
  EXPECT_EQ(std::get<1>(report()), 2.0);
  EXPECT_EQ(std::get<1>(report()), 0.0);
}

// Random names, directories, output files and constraint values: each is refused, or a record
// that scontrol prints with them as Slurm keeps them (the name split where Slurm splits it,
// output files expanded) reads back as the same job with the same texts.
TEST(SlurmRecordTexts, RandomTextsAreRefusedOrReadBackAsTheirJob) {
  // The plugin name "c" appears again in the expected "cluster[c]" before the job's name, and the
  // constraint option sends the Begin value to --begin. Without these options the later
  // expectations do not hold.
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--plugin-name=c", "--constraints=Begin=begin"}));
  setObjectHelpersDependencies();
  const std::string record = test::record("scontrol-job-running.txt");
  // Fragments that are harmless alone but form fields when joined: " ", "JobId" and "=" make "
  // JobId=", which would start a field. Others bring line breaks, brackets, backslashes and the
  // '%' patterns that are expanded in output file names.
  const std::vector<std::string> tokens = {
      " ",      "=",      "\n",       "\r",       "JobId",   "JobState", "UserId", "WorkDir",
      "StdOut", "Reason", " Run A=1", "x",        "GroupId", ":",        "[",      "]",
      "/",      "%x",     "%N",       " Foo=bar", " Zz:y=1", "\\",       "Ab",     "%"};
  std::size_t refused = 0;
  std::size_t accepted = 0;
  testing_support::forEachRandomInput(0x51a7, [&](testing_support::RandomInput& input) {
    const auto text = [&] {
      std::string value;
      // The number of pieces can be zero, so empty texts are tried as well.
      const std::size_t pieces = input.below(6);
      for (std::size_t i = 0; i < pieces; ++i)
        value += input.pick(tokens);
      return value;
    };
    auto job = std::make_shared<Job>();
    job->user = "vx-alice";
    job->command = "true";
    job->name = text();
    job->workingDirectory = "/tmp/" + text();
    job->stdoutFile = "/tmp/" + text();
    // Has no "/tmp/" in front, unlike the other two paths, so it can also be empty or relative.
    job->stderrFile = text();
    job->placementConstraints.push_back(PlacementConstraint{"Begin", text(), std::string()});
    std::string slurmName;
    SlurmCommand command = SlurmCommand::sbatchCommand();
    const core::Error error = jobToSlurmCommand(job, false, "/tmp/storage",
                                                ContainerProgram::Unknown, &slurmName, &command);
    if (error) {
      // A refusal must be an InvalidRequest; any other error fails the test instead of passing as
      // a refusal. The return ends this one input, and the loop goes on with the next.
      ASSERT_EQ(error.getCode(), static_cast<int>(SlurmErrorCode::InvalidRequest))
          << error.asString();
      ++refused;
      return;
    }
    ++accepted;
    // What scontrol prints for the arguments sbatch was given.
    std::map<std::string, std::string> given;
    for (const std::string& argument : command.arguments()) {
      // Split at the first '=', because the value may hold more of them: "--output=/tmp/a=b" gives
      // "--output" and "/tmp/a=b".
      const std::size_t equals = argument.find('=');
      if (equals != std::string::npos)
        given[argument.substr(0, equals)] = argument.substr(equals + 1);
    }
    // The id 6 and the user are those the record carries, as checked below, so '%' patterns expand
    // as they would for that job.
    const OutputFileContext context{"6", "vx-alice", given["--job-name"], "vm"};
    // Looking up an argument that was not given yields an empty text, which is then what the
    // record shows for that field.
    const std::map<std::string, std::string> printed = {
        {"JobName", given["--job-name"]},
        {"WorkDir", given["--chdir"]},
        {"StdOut", expandOutputFilePattern(given["--output"], context)},
        {"StdErr", expandOutputFilePattern(given["--error"], context)},
        {"Features", given["--begin"]}};
    std::string line = record;
    for (const auto& [field, value] : printed)
      line = test::withField(line, field, value);
    if (given.count("--comment") != 0)
      line = test::withField(line, "Comment", given["--comment"] + " ");
    // Every input uses the same job id, and the ignored ids outlive a single input. Emptying them
    // keeps one input from changing how the next record is read.
    ignoredJobIds().retainOnly({});
    JobDesc fields;
    ASSERT_FALSE(parseSlurmJob(line, &fields)) << line;
    // The id, state and owner come from the unchanged part of the record. Random text that managed
    // to pose as one of these fields would show up here.
    EXPECT_EQ(fields[JobField::JobId], "6") << line;
    EXPECT_EQ(fields[JobField::JobState], "RUNNING") << line;
    EXPECT_EQ(fields[JobField::UserId], "vx-alice") << line;
    // The comparison is with the whole name the job was given, so a name that was split on its way
    // to sbatch has to come back joined.
    EXPECT_EQ(fields[JobField::JobName], "cluster[c]" + job->name) << line;
    for (const char* field : {"WorkDir", "StdOut", "StdErr", "Features"})
      EXPECT_EQ(fields[field], printed.at(field)) << field << " in " << line;
  });
  // Guards against a run that proves nothing: if every input were refused, or every one accepted,
  // half of the promise would go untested.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace job_launcher::impls::slurm
