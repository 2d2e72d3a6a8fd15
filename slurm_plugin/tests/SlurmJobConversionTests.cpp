// Slurm job descriptions as launcher jobs: records captured from the test cluster with
// edits (found through VX_SLURM_RECORDS), a job run on the cluster end to end, and the output
// file naming rules.

#include <slurm_plugin/SlurmJobConversion.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>

#include <core/Base64.hpp>
#include <core/system/UserCache.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/SlurmCluster.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmError.hpp>
#include <slurm_plugin/SlurmTimeZone.hpp>

#include "SlurmApiTestSupport.hpp"
#include "SlurmRecords.hpp"
#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using test::record;
using test::withField;
using test::withoutField;

// Boost writes no zone and adds a fraction only when it is not zero, so a time in whole seconds
// compares equal to a literal such as 2026-12-18T03:50:54.
std::string iso(const ptime& time) {
  return boost::posix_time::to_iso_extended_string(time);
}

// Type and value pairs keep the order of resourceLimits, so a comparison with == checks the order
// of the limits as well as their values.
std::vector<std::pair<std::string, std::string>> limitsOf(const JobPtr& job) {
  std::vector<std::pair<std::string, std::string>> limits;
  for (const ResourceLimit& limit : job->resourceLimits)
    limits.emplace_back(limit.type, limit.value);
  return limits;
}

// The captured records are read with the plugin named "c1" and the cluster's zone at UTC.
// Records of jobs that have started point their output at a file of vx-alice's whose first
// line is a metadata record, which is read back as vx-alice through drastel.
class SlurmJobConversion : public test::SlurmRecordsTest {
 protected:
  // Root is needed to give the output file to vx-alice with chown. The file has to be in place
  // before a record of a started job is converted, because the conversion then reads its first
  // line.
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    test::SlurmRecordsTest::SetUp();
    process_spawning::setDrastelPath(VX_DRASTEL);
    // The plugin name makes the cluster's tag cluster[c1]. {USER} stands for the job's user, so
    // vx-alice's storage path becomes /scratch/vx-alice/jobs, which the output file tests below
    // spell out.
    ASSERT_NO_FATAL_FAILURE(
        test::setTestOptions({"--plugin-name=c1", "--user-storage-path=/scratch/{USER}/jobs"}));
    ::chmod(dir_.str().c_str(), 0755);
    outputFile_ = dir_.file("job.out");
    std::string line;
    // The encoder returns an error object, so false means success. Decoded, the record gives the
    // command R and the single argument -v that the running job test expects.
    ASSERT_FALSE(core::base64::encode("args=-v;cmd=R;", &line));
    std::ofstream(outputFile_) << line << "\n";
    core::system::User alice;
    ASSERT_FALSE(core::system::getUserFromUsername("vx-alice", &alice));
    ASSERT_EQ(::chown(outputFile_.c_str(), alice.getUserId(), alice.getGroupId()), 0);
    // With mode 0600 another ordinary account could not read the record. The 0755 on the directory
    // is what lets vx-alice reach the file in it.
    ASSERT_EQ(::chmod(outputFile_.c_str(), 0600), 0);
  }

  // The held (pending) record, with `edits` applied as field, value pairs.
  std::string held(const std::vector<std::pair<std::string, std::string>>& edits = {}) const {
    // Edits are applied in the order given, each to the result of the one before, so a later edit
    // of a field works on what an earlier one wrote.
    std::string line = record("scontrol-job-held.txt");
    for (const auto& [field, value] : edits)
      line = withField(line, field, value);
    return line;
  }

  // A record of a job that has run, with `state` and `exitCode`.
  std::string ended(const std::string& state, const std::string& exitCode) const {
    // Only StdOut is pointed at the prepared file; the error file keeps the captured
    // /tmp/vx-capture-5.out, which the refresh test relies on. The end is one minute after the
    // start, so the two times can be told apart.
    return held({{"JobState", state},
                 {"Reason", "None"},
                 {"ExitCode", exitCode},
                 {"StartTime", "2026-12-18T03:51:00"},
                 {"EndTime", "2026-12-18T03:52:00"},
                 {"NodeList", "vm"},
                 {"StdOut", outputFile_}});
  }

  // A record that does not parse is a failure of the test itself and is reported here. Only an
  // error of the adoption is returned, so callers can expect a particular code from it.
  core::Error convert(const std::string& line, JobPtr* job) {
    JobDesc description;
    const core::Error error = parseSlurmJob(line, &description);
    EXPECT_FALSE(error) << error.asString();
    EXPECT_FALSE(description.empty()) << line;
    return adopt(description, job);
  }

  // The job of `description` as the watcher adopts it: converted, then given its metadata line
  // when it needs one. `job` is set only on success.
  core::Error adopt(const JobDesc& description, JobPtr* job) {
    // Work is done on a local pointer, so an error in the conversion or in the metadata leaves the
    // caller's pointer as it was; the tests of failures check that it is still null.
    JobPtr converted;
    if (core::Error error = slurmJobToJob(description, *timeZone_, &converted))
      return error;
    if (needsJobMetadata(description, *converted)) {
      // The same rewritten description goes to the read and to takeJobMetadata, so both work from
      // one view of the job's output.
      const JobDesc described = metadataDescription(description, *converted, *commands_);
      if (core::Error error =
              takeJobMetadata(described, test::readMetadataLine(*api_, described), converted))
        return error;
    }
    *job = converted;
    return core::Success();
  }

  // After a failure an empty Job is returned rather than null, so the checks that follow can
  // dereference the result and report their own mismatches instead of crashing.
  JobPtr converted(const std::string& line) {
    JobPtr job;
    const core::Error error = convert(line, &job);
    EXPECT_FALSE(error) << error.asString();
    return job ? job : std::make_shared<Job>();
  }

  testing_support::TempDir dir_;
  std::string outputFile_;
  // The same object is handed to api_, so a read made through the API shows up in
  // commands_->runs(), where tests count the commands and see which user ran them.
  const std::shared_ptr<test::RecordingCommandUtils> commands_ =
      std::make_shared<test::RecordingCommandUtils>();
  // This has to be declared before the zone, the supervisor and the API, which take its context in
  // their initialisers. Members are destroyed in reverse order, so the context also outlives all
  // three.
  test_support::IoThreads io_{2};
  std::shared_ptr<SlurmTimeZone> timeZone_ = std::make_shared<SlurmTimeZone>(io_.context());
  core::system::AsioProcessSupervisor supervisor_{io_.context()};
  const std::shared_ptr<SlurmApi> api_ =
      std::make_shared<SlurmApi>(timeZone_, io_.context(), supervisor_, commands_);
};

TEST_F(SlurmJobConversion, CapturedPendingJob) {
  const JobPtr job = converted(held());
  EXPECT_EQ(job->id, "5");
  EXPECT_EQ(job->name, "t");
  EXPECT_EQ(job->cluster, "cluster[c1]");
  EXPECT_TRUE(isLauncherJob(job));
  EXPECT_EQ(job->user, "vx-alice");
  EXPECT_EQ(job->queues, std::vector<std::string>{"debug"});
  EXPECT_EQ(job->workingDirectory, "/tmp");
  // No node has been given to the job yet, so the host stays empty, and for the same reason there
  // is no exit code below.
  EXPECT_EQ(job->host, "");
  EXPECT_EQ(job->status, "Pending");
  EXPECT_FALSE(job->exitCode);
  EXPECT_EQ(job->stdoutFile, "/tmp/vx-capture-5.out");
  EXPECT_EQ(job->stderrFile, "/tmp/vx-capture-5.out");
  EXPECT_EQ(iso(job->submissionTime), "2026-12-18T03:50:54");
  // A pending job has only its submit time to go by here, as the start time in such a record is an
  // estimate and does not count.
  EXPECT_EQ(iso(job->lastUpdateTime), "2026-12-18T03:50:54");
  EXPECT_EQ(limitsOf(job), (std::vector<std::pair<std::string, std::string>>{{"cpuCount", "1"},
                                                                             {"memory", "100M"}}));
  EXPECT_TRUE(commands_->runs().empty()) << "a pending job's output is not read";
  EXPECT_EQ(job->command, "");
}

TEST_F(SlurmJobConversion, CapturedRunningJobGetsItsMetadata) {
  const JobPtr job =
      converted(withField(record("scontrol-job-running.txt"), "StdOut", outputFile_));
  EXPECT_EQ(job->status, "Running");
  EXPECT_EQ(job->host, "vm");
  EXPECT_EQ(job->name, "run");
  EXPECT_EQ(job->command, "R");
  EXPECT_EQ(job->args, std::vector<std::string>{"-v"});
  EXPECT_EQ(iso(job->lastUpdateTime), "2026-12-18T03:50:55");
  // One command is expected for the whole conversion, run as the job's own user and not as root,
  // since the output file belongs to that user.
  ASSERT_EQ(commands_->runs().size(), 1u);
  EXPECT_EQ(commands_->runs()[0].user, "vx-alice");

  // A record that cannot be read fails the conversion: no job. (The captured job wrote to
  // /dev/null, which holds no record; a missing file cannot be read at all.)
  for (const auto& [stdOut, code] :
       {std::pair{"/dev/null", SlurmErrorCode::ParseError},
        std::pair{"/nonexistent/job.out", SlurmErrorCode::JobMetadataUnavailable}}) {
    // A fresh pointer for each row: it has to stay null after the failure, which would not show if
    // an earlier row's job were still in it.
    JobPtr none;
    const core::Error error =
        convert(withField(record("scontrol-job-running.txt"), "StdOut", stdOut), &none);
    EXPECT_EQ(error.getCode(), static_cast<int>(code)) << stdOut;
    EXPECT_FALSE(none);
  }
}

// A tag naming this plugin is stripped from the name, and a name with no tag still counts as this
// cluster's. A tag naming another plugin leaves the name whole and the cluster empty, and
// isLauncherJob is then false. A tag with nothing after it is read as a plain name, so
// "cluster[c2]" is a job of c1 with that very name.
TEST_F(SlurmJobConversion, ClusterTags) {
  const struct {
    const char* pluginName;
    const char* slurmName;  // after the launcher prefix
    const char* name;
    const char* cluster;
  } cases[] = {
      {"c1", "cluster[c1]t", "t", "cluster[c1]"},
      {"c1", "plain", "plain", "cluster[c1]"},
      {"c1", "cluster[c2]t", "cluster[c2]t", ""},
      {"c1", "cluster[c2]", "cluster[c2]", "cluster[c1]"},
      {"c1", "cluster[c1]cluster[c1]", "cluster[c1]", "cluster[c1]"},
      // A "]" in the name: the tag group runs to the last one.
      {"c1", "cluster[c1]a]", "cluster[c1]a]", "cluster[c1]"},
      {"c1", "cluster[c1]a]b", "cluster[c1]a]b", ""},
      {"", "t", "t", "cluster[]"},
      {"", "cluster[]t", "t", "cluster[]"},
      {"", "cluster[c1]t", "cluster[c1]t", ""},
  };
  // The options are set anew for each row because they decide which tag is the plugin's own.
  // Without a plugin name the tag is "cluster[]", so "cluster[]t" is a job named t while
  // "cluster[c1]t" belongs to another cluster.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.slurmName);
    // No name: the option left out (an empty value is refused on the command line).
    ASSERT_NO_FATAL_FAILURE(test::setTestOptions(
        *row.pluginName != '\0'
            ? std::vector<std::string>{std::string("--plugin-name=") + row.pluginName}
            : std::vector<std::string>{}));
    const JobPtr job =
        converted(held({{"JobName", std::string("[Vexmoor Launcher] ") + row.slurmName}}));
    EXPECT_EQ(job->name, row.name);
    EXPECT_EQ(job->cluster, row.cluster);
    // The job counts as a launcher job exactly when a cluster was set, so the empty cluster is the
    // marker for jobs of others.
    EXPECT_EQ(isLauncherJob(job), std::string(row.cluster) != "");
  }
  EXPECT_EQ(formatClusterTag("c1"), "cluster[c1]");
}

// ExitCode holds code:signal. A signal gives 128 plus its number, so 0:15 becomes 143, while 3:0
// gives plain 3. A value with three parts yields no code but does not fail the conversion, and a
// running job gets no code whatever the field says.
TEST_F(SlurmJobConversion, ExitCodesOfEndedJobs) {
  const struct {
    const char* state;
    const char* exitCode;
    const char* status;
    std::optional<int> launcherExitCode;
  } cases[] = {
      {"FAILED", "0:15", "Failed", 143},
      {"CANCELLED", "0:15", "Killed", 143},
      {"COMPLETED", "3:0", "Finished", 3},
      {"COMPLETED", "0:0", "Finished", 0},
      {"FAILED", "1:2:3", "Failed", std::nullopt},
      {"RUNNING", "0:15", "Running", std::nullopt},
      // Cancelled while suspended: Slurm kept no status of the killed job.
      {"CANCELLED", "0:0", "Killed", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.state) + " " + row.exitCode);
    const JobPtr job = converted(ended(row.state, row.exitCode));
    EXPECT_EQ(job->status, row.status);
    EXPECT_EQ(job->exitCode, row.launcherExitCode);

    // A refresh applies the same rule, and leaves a running job's code as it was.
    const auto refreshed = std::make_shared<Job>();
    // 77 is a value no row can produce, so it shows whether the refresh wrote the field or left it
    // alone.
    refreshed->exitCode = 77;
    JobDesc description;
    ASSERT_FALSE(parseSlurmJob(ended(row.state, row.exitCode), &description));
    ASSERT_FALSE(updateJobInfo(description, *timeZone_, refreshed));
    EXPECT_EQ(refreshed->status, row.status);
    // For a final status the field is overwritten even when the record's code cannot be read:
    // FAILED with 1:2:3 replaces 77 with no value. For the RUNNING row 77 has to survive.
    EXPECT_EQ(refreshed->exitCode,
              isFinalJobStatus(row.status) ? row.launcherExitCode : std::optional<int>(77));
  }

  // Cancelled before it ran: no nodes, no status.
  const JobPtr never =
      converted(held({{"JobState", "CANCELLED"}, {"EndTime", "2026-12-18T03:52:00"}}));
  // The same state gives Killed in the rows above, where the record names a node; without one the
  // job is taken as cancelled before it ran.
  EXPECT_EQ(never->status, "Canceled");
}

// TRES is preferred and ReqTRES is used only when TRES is absent; the two are not merged, so cpu=4
// against a requested cpu=2 gives 4. The node count is dropped, and so are entries that are not
// one key=value pair, such as "cpu" or "mem=1=2". GPUs come from TresPerJob, with or without a
// leading "gres:" or "gres/", and a type goes into the limit's name. In the last row only
// gres:gpu:1 is a readable GPU request; the other entries are skipped without an error.
TEST_F(SlurmJobConversion, ResourceLimits) {
  using Limits = std::vector<std::pair<std::string, std::string>>;
  const std::string noTres = withoutField(held(), "TRES");
  const struct {
    std::string line;
    Limits limits;
  } cases[] = {
      {held({{"TRES", "cpu=4,mem=8G,node=1"}}), {{"cpuCount", "4"}, {"memory", "8G"}}},
      {withField(noTres, "ReqTRES", "cpu=2,mem=1G"), {{"cpuCount", "2"}, {"memory", "1G"}}},
      {withField(held({{"TRES", "cpu=4"}}), "ReqTRES", "cpu=2"), {{"cpuCount", "4"}}},
      {held({{"TRES", "cpu,mem=1=2,,node=1"}}), {}},
      {held({{"TRES", "cpu=1"}, {"TresPerJob", "gpu:2"}}), {{"cpuCount", "1"}, {"GPUs", "2"}}},
      {held({{"TRES", "cpu=1"}, {"TresPerJob", "gpu:tesla:2"}}),
       {{"cpuCount", "1"}, {"GPUs (tesla)", "2"}}},
      // The forms Slurm itself prints for GPU requests.
      {held({{"TRES", "cpu=1"}, {"TresPerJob", "gres:gpu:1"}}), {{"cpuCount", "1"}, {"GPUs", "1"}}},
      {held({{"TRES", "cpu=1"}, {"TresPerJob", "gres/gpu:2"}}), {{"cpuCount", "1"}, {"GPUs", "2"}}},
      {held({{"TRES", "cpu=1"}, {"TresPerJob", "gres:gpu:tesla:2"}}),
       {{"cpuCount", "1"}, {"GPUs (tesla)", "2"}}},
      {held({{"TRES", "cpu=1"}, {"TresPerJob", "gres:gpu:1,gres:mps:100,gpu,gpu:a:b:c,gres:"}}),
       {{"cpuCount", "1"}, {"GPUs", "1"}}},
  };
  for (const auto& row : cases) {
    // The search also hits the end of "ReqTRES=", so the row without a TRES field has a position
    // too. With no match at all, substr would throw.
    SCOPED_TRACE(row.line.substr(row.line.find("TRES=")));
    EXPECT_EQ(limitsOf(converted(row.line)), row.limits);
  }

  // The cluster's own record of a --gpus=1 job.
  EXPECT_EQ(limitsOf(converted(record("scontrol-job-gpus.txt"))),
            (Limits{{"cpuCount", "1"}, {"memory", "100M"}, {"GPUs", "1"}}));
}

// The result is the latest of the offered times that is not in the future. The start time counts
// unless the job is pending, and the end time only once it has ended. For example, a running job
// with eligible 11:00, evaluation 12:00 and start 11:00 gives 12:00, while one whose other times
// all lie in 2999 falls back to its submit time, 10:00.
TEST_F(SlurmJobConversion, LastUpdateTime) {
  const std::string past1 = "2026-01-01T10:00:00";
  const std::string past2 = "2026-01-01T11:00:00";
  const std::string past3 = "2026-01-01T12:00:00";
  const std::string future = "2999-01-01T00:00:00";
  const struct {
    const char* status;
    std::string submit, eligible, lastSchedEval, start, end;
    const char* expected;  // nullptr: code 1
  } cases[] = {
      // A pending job's start time is Slurm's estimate.
      {"Pending", past1, "Unknown", past1, past3, "Unknown", "2026-01-01T10:00:00"},
      {"Running", past1, "Unknown", past1, past3, "Unknown", "2026-01-01T12:00:00"},
      {"Running", past1, past2, past3, past2, "Unknown", "2026-01-01T12:00:00"},
      {"Finished", past1, past1, past2, past2, past3, "2026-01-01T12:00:00"},
      // The end time counts only for a job that has ended.
      {"Running", past1, past1, past1, past2, past3, "2026-01-01T11:00:00"},
      {"Running", past1, future, future, future, future, "2026-01-01T10:00:00"},
      // Without a submit time the first readable offered time is taken, future or not.
      {"Running", "Unknown", past1, past2, future, "Unknown", "2999-01-01T00:00:00"},
      {"Running", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", nullptr},
  };
  for (const auto& row : cases) {
    const JobDesc description = {{"SubmitTime", row.submit},
                                 {"EligibleTime", row.eligible},
                                 {"LastSchedEval", row.lastSchedEval},
                                 {"StartTime", row.start},
                                 {"EndTime", row.end},
                                 {"JobId", "9"}};
    // An arbitrary time that no row expects, so the row that fails can check that the output
    // argument is left untouched.
    ptime time = time_from_string("2000-01-01 00:00:00");
    const core::Error error = getLastUpdateTime(description, row.status, *timeZone_, &time);
    if (row.expected != nullptr) {
      ASSERT_FALSE(error) << error.asString();
      EXPECT_EQ(iso(time), row.expected) << row.status << " " << row.submit;
    } else {
      EXPECT_EQ(error.getCode(), static_cast<int>(SlurmErrorCode::ParseError));
      EXPECT_EQ(iso(time), "2000-01-01T00:00:00");
    }
  }
}

// Converting or refreshing a job needs a readable submit time, although getLastUpdateTime can do
// without one when another time is offered.
TEST_F(SlurmJobConversion, UnreadableSubmitTime) {
  JobPtr none;
  EXPECT_EQ(convert(held({{"SubmitTime", "Unknown"}}), &none).getCode(),
            static_cast<int>(SlurmErrorCode::InvalidResponse));
  EXPECT_FALSE(none);

  JobDesc description;
  ASSERT_FALSE(parseSlurmJob(ended("COMPLETED", "0:0"), &description));
  // The record itself parses, and the value is spoiled afterwards, so the error can only come from
  // the refresh.
  description[JobField::SubmitTime] = "yesterday";
  const auto job = std::make_shared<Job>();
  job->status = "Running";
  EXPECT_EQ(updateJobInfo(description, *timeZone_, job).getCode(),
            static_cast<int>(SlurmErrorCode::InvalidResponse));
  // A refresh that fails is therefore not undone: callers may see a job with its new status and
  // its old times.
  EXPECT_EQ(job->status, "Finished") << "the status is set before the times are read";
}

// The output files, the directory and the host are written only where the job has none, so what is
// already known about a job is not replaced by the record. The last update time moves on to the
// record's end time.
TEST_F(SlurmJobConversion, RefreshFillsOnlyWhatIsMissing) {
  JobDesc description;
  ASSERT_FALSE(parseSlurmJob(ended("COMPLETED", "0:0"), &description));
  const auto job = std::make_shared<Job>();
  job->stdoutFile = "/kept.out";
  job->host = "kept";
  ASSERT_FALSE(updateJobInfo(description, *timeZone_, job));
  EXPECT_EQ(job->stdoutFile, "/kept.out");
  EXPECT_EQ(job->stderrFile, "/tmp/vx-capture-5.out");
  EXPECT_EQ(job->workingDirectory, "/tmp");
  EXPECT_EQ(job->host, "kept");
  EXPECT_EQ(iso(job->submissionTime), "2026-12-18T03:50:54");
  EXPECT_EQ(iso(job->lastUpdateTime), "2026-12-18T03:52:00");

  // The counterpart of the kept host above: an empty host is filled from the record's NodeList.
  const auto hostless = std::make_shared<Job>();
  ASSERT_FALSE(updateJobInfo(description, *timeZone_, hostless));
  EXPECT_EQ(hostless->host, "vm");
}

// A relative path is made a single file name under the base: "/", "$", the backquote and line
// breaks become spaces, so "sub/f" turns into "sub f" and no subdirectory is needed. In an
// absolute path only the last component is cleaned, so the "$" in the directory of
// "/abs/dir/n$a/me" stays. A "%" in the base is doubled so that Slurm writes it as a plain "%".
TEST_F(SlurmJobConversion, OutputFileNames) {
  const struct {
    const char* base;
    const char* path;
    const char* resolved;
  } paths[] = {
      {"/base", "sub/f", "/base/sub f"},
      {"/base", "name-%j.out", "/base/name-%j.out"},
      {"/base", "a$b`c\nd\re", "/base/a b c d e"},
      {"/base", "/abs/dir/n$a/me", "/abs/dir/n$a/me"},
      {"/base", "/abs/dir/na$`me", "/abs/dir/na  me"},
      // The plugin's directory is no pattern; a caller's absolute path is theirs.
      {"/base/50%j", "o-%j.out", "/base/50%%j/o-%j.out"},
      {"/base", "/abs/5%/o-%u", "/abs/5%/o-%u"},
  };
  for (const auto& row : paths)
    EXPECT_EQ(resolveOutputFilePath(row.base, row.path), row.resolved) << row.path;

  // Default names fit a file name whatever the job's name, cut at a character's first byte.
  std::string euros;
  std::string smileys = "a";
  // Both names run past the limit with characters of several bytes: 300 bytes of three-byte
  // characters, and 401 bytes of four-byte characters shifted by one leading byte.
  for (int i = 0; i < 100; ++i) {
    euros += "\xe2\x82\xac";
    smileys += "\xf0\x9f\x98\x80";
  }
  // The stem is limited to 240 bytes. 80 characters of three bytes fill that exactly. The shifted
  // name stops at 1 + 4 * 59 = 237, because the next character would end at byte 241 and be cut in
  // half.
  const struct {
    std::string name;
    std::string stem;
  } stems[] = {
      {"job", "job"},
      {std::string(300, 'n'), std::string(240, 'n')},
      {euros, euros.substr(0, 240)},
      {smileys, smileys.substr(0, 1 + 4 * 59)},
      // Slurm would read these as patterns, or as the end of every pattern.
      {"50% a\\b", "50  a b"},
  };
  for (const auto& row : stems) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(defaultOutputFileName(row.name, "out"), row.stem + "-%j.out");
    // The id is the largest 32-bit number, with ten digits. A full stem then gives 240 + 1 + 10 +
    // 4 = 255 bytes, the usual limit for a file name; a longer stem or ending would go over it.
    EXPECT_LE(expandOutputFilePattern(defaultOutputFileName(row.name, "err"),
                                      OutputFileContext{"4294967295", "u", "x", "n"})
                  .size(),
              255u);
  }

  const std::string storage = "/scratch/vx-alice/jobs";
  // A default file lies directly in the storage path of the job's own user and is named from the
  // cleaned and cut name, the job's id and .out or .err. The name is compared as plain text: "a.b"
  // does not match "aXb", and brackets or stars have no special meaning.
  const struct {
    std::string name;
    std::string path;
    bool isDefault;
  } files[] = {
      {"j", storage + "/j-12.out", true},
      {"j", storage + "/j-12.err", true},
      {"j", storage + "/j-12.log", false},
      {"j", storage + "/j-13.out", false},
      {"j", "/scratch/vx-bob/jobs/j-12.out", false},
      {"a.b", storage + "/a.b-12.out", true},
      {"a.b", storage + "/aXb-12.out", false},
      {"[p](q)*", storage + "/[p](q)*-12.err", true},
      // Names the batch script cleans are compared cleaned.
      {"x/y$z", storage + "/x y z-12.out", true},
      {"x/y$z", storage + "/x/y$z-12.out", false},
      {"50%", storage + "/50 -12.out", true},
      {std::string(300, 'n'), storage + "/" + std::string(240, 'n') + "-12.err", true},
      {std::string(300, 'n'), storage + "/" + std::string(300, 'n') + "-12.err", false},
  };
  for (const auto& row : files) {
    const auto job = std::make_shared<Job>();
    job->id = "12";
    job->user = "vx-alice";
    job->name = row.name;
    EXPECT_EQ(isDefaultSlurmOutputFile(job, row.path, *commands_), row.isDefault)
        << row.name << " " << row.path;

    // Whatever name the batch script gives a job's default file is recognised as such.
    const std::string named = boost::algorithm::replace_all_copy(
        resolveOutputFilePath(storage, defaultOutputFileName(row.name, "out")), "%j", job->id);
    EXPECT_TRUE(isDefaultSlurmOutputFile(job, named, *commands_)) << named;
    // As it is from the pattern a Slurm record still shows.
    EXPECT_TRUE(isDefaultSlurmOutputFile(
        job, resolveOutputFilePath(storage, defaultOutputFileName(row.name, "err")), *commands_));
  }

  // The capture has to exist before the call below, which is expected to log the error.
  test_support::LogCapture log;
  const auto stranger = std::make_shared<Job>();
  stranger->id = "1";
  stranger->user = "vx-no-such-user";
  stranger->name = "j";
  // The path has the shape of a default file, but the storage path of an unknown user cannot be
  // worked out, so the answer is false and the reason goes to the log.
  EXPECT_FALSE(
      isDefaultSlurmOutputFile(stranger, "/scratch/vx-no-such-user/jobs/j-1.out", *commands_));
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, "Failed to get user storage path."));
}

// The names the step daemon writes for patterns (as seen on the test cluster, which the next
// test checks again).
TEST_F(SlurmJobConversion, OutputFilePatterns) {
  // The values are the job id, the user, the job name and the first node, in that order.
  const OutputFileContext context{"5003", "vx-bob", "nm x", "vm"};
  // A width pads numbers with zeros, to ten digits at most, so %12j gives 0000005003; it has no
  // effect on text such as %5u. Unknown letters are kept with their "%", while a width with no
  // letter after it loses only the "%", so %3%j becomes 35003. One backslash anywhere turns off
  // expansion for the whole path and is itself removed.
  const struct {
    const char* pattern;
    const char* written;
  } cases[] = {
      {"o-%j-%u-%x-%A-%a-%N-%n-%s-%t-%%-%5j.out",
       "o-5003-vx-bob-nm x-5003-4294967294-vm-0-batch-0-%-05003.out"},
      {"a-%5u-%z-%3t-%10a-%2N-%3s-%2n-%3A.out", "a-vx-bob-%z-000-4294967294-vm-batch-00-5003.out"},
      {"b\\c%j.out", "bc%j.out"},
      {"c-%.out", "c-%.out"},
      {"d-%", "d-%"},
      {"e-%%%j-%x%%.out", "e-%5003-nm x%.out"},
      {"f-%0j-%02j.out", "f-5003-5003.out"},
      {"g-%-j.out", "g-%-j.out"},
      {"h-%9999j.out", "h-0000005003.out"},
      {"i-%jj%J.out", "i-5003j5003.out"},
      {"a-%b-%5J-%12j-%3x-%5%-%3%j.out", "a-%b-05003-0000005003-nm x-5%-35003.out"},
      {"b-%u%", "b-vx-bob%"},
      {"c-\\", "c-"},
      {"d%\\j", "d%j"},
      {"e-%3", "e-3"},
      {"/abs/%%x", "/abs/%x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expandOutputFilePattern(c.pattern, context), c.written) << c.pattern;

  // Only the first host of a list is wanted: zeros in a range are kept (01 gives n01), and text
  // after the bracket is added again, so n[1-2]x gives n1x.
  const struct {
    const char* list;
    const char* first;
  } nodes[] = {{"vm", "vm"},
               {"", ""},
               {"n[01-04]", "n01"},
               {"n[7,9]", "n7"},
               {"a,b", "a"},
               {"n[1-2]x,m", "n1x"},
               {"rack[3-4],n[1]", "rack3"}};
  for (const auto& n : nodes)
    EXPECT_EQ(firstNodeOf(n.list), n.first) << n.list;

  // A job's file: its own text under the storage path, then expanded for it.
  Job job;
  job.id = "77";
  job.user = "vx-alice";
  job.name = "n";
  // A job on several nodes: %N stands for the first of them, so the name below ends in vm1.
  job.host = "vm[1-2]";
  // %x gives the name the job has in Slurm, with launcher prefix and cluster tag, and not job.name
  // alone.
  EXPECT_EQ(writtenOutputFile(job, "o-%u-%j-%x-%N.txt", *commands_),
            "/scratch/vx-alice/jobs/o-vx-alice-77-[Vexmoor Launcher] cluster[c1]n-vm1.txt");
  EXPECT_EQ(writtenOutputFile(job, "/abs/%%-%j", *commands_), "/abs/%-77");
  // An empty path stays empty and is not turned into the storage directory.
  EXPECT_EQ(writtenOutputFile(job, "", *commands_), "");
}

// A job run on the test cluster as vx-alice, whose script prints its metadata record first as
// the batch script does, read back from Slurm once it has ended.
TEST_F(SlurmJobConversion, JobRunOnTheCluster) {
  VX_REQUIRE_SLURM_ACCOUNTS();
  test::ToolDir output;
  auto submitted = std::make_shared<Job>();
  submitted->command = "exit 3";
  // An argument with a space and a variable whose value holds "=" check that the record keeps such
  // values intact on the way through the job's output.
  submitted->args = {"a b", "c"};
  submitted->environment = {{"K", "v=1"}};
  // The record is placed unquoted in the --wrap script below, so it may hold nothing the shell
  // would act on. It has to be the first thing the script prints, as only the first line is read
  // as metadata.
  const std::string line = marshalJobMetadata(submitted);

  const CommandUtils commands;
  core::system::ProcessResult result;
  ASSERT_FALSE(commands.runProcess(
      "/usr/bin/sbatch", "vx-alice",
      {"--parsable", "--job-name=[Vexmoor Launcher] cluster[c1]e2e", "--partition=gpu", "--gpus=1",
       "--chdir=/tmp", "--output=" + output.written() + "/e2e-%j.out",
       "--wrap=echo " + line + "; exit 3"},
      &result, false));
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  // With --parsable sbatch prints the id alone or "id;cluster", so the text is cut at the first
  // ";" or line end.
  const std::string id = result.stdoutText.substr(0, result.stdoutText.find_first_of(";\n"));

  JobDesc description;
  // Failed commands and unreadable records count as "not yet" and are tried again until the time
  // is up. COMPLETING is waited out too, because the job is still being wound up in that state.
  const bool ended = testing_support::waitUntil(
      [&]() {
        core::system::ProcessResult shown;
        if (commands.runProcess("/usr/bin/scontrol", "vx-alice", {"--oneliner", "show", "job", id},
                                &shown, false) ||
            shown.exitCode != 0)
          return false;
        // Cleared on each pass so that fields of an earlier record cannot mix with the new one;
        // the last pass leaves the final record for the checks below.
        description.clear();
        return !parseSlurmJob(shown.stdoutText.substr(0, shown.stdoutText.find('\n')),
                              &description) &&
               description[JobField::JobState] != "PENDING" &&
               description[JobField::JobState] != "RUNNING" &&
               description[JobField::JobState] != "COMPLETING";
      },
      std::chrono::seconds(120), std::chrono::milliseconds(200));
  // Done before the assertion, which leaves the test at once, so that a stuck job does not stay on
  // the cluster.
  if (!ended)
    std::system(("scancel " + id).c_str());
  ASSERT_TRUE(ended) << "job " << id << " did not end";

  JobPtr job;
  const core::Error error = adopt(description, &job);
  ASSERT_FALSE(error) << error.asString();
  EXPECT_EQ(job->id, id);
  EXPECT_EQ(job->name, "e2e");
  EXPECT_TRUE(isLauncherJob(job));
  EXPECT_EQ(job->user, "vx-alice");
  EXPECT_EQ(job->queues, std::vector<std::string>{"gpu"});
  // A script that exits with 3 by itself is expected as Finished with that code, not as Failed.
  EXPECT_EQ(job->status, "Finished");
  EXPECT_EQ(job->exitCode, 3);
  EXPECT_EQ(job->command, "exit 3");
  EXPECT_EQ(job->args, submitted->args);
  EXPECT_EQ(job->environment, submitted->environment);
  EXPECT_EQ(job->stdoutFile, output.written() + "/e2e-" + id + ".out");
  const std::vector<std::pair<std::string, std::string>> limits = limitsOf(job);
  // Only the GPU entry is looked for, since the processor and memory limits depend on how the
  // cluster is set up.
  EXPECT_NE(std::find(limits.begin(), limits.end(),
                      std::make_pair(std::string("GPUs"), std::string("1"))),
            limits.end());
  // The cluster runs in this machine's zone, which the zone object (never initialised here)
  // takes as UTC: compare against the times Slurm printed.
  EXPECT_EQ(job->submissionTime, timeZone_->toUtc(description[JobField::SubmitTime]));
  EXPECT_EQ(job->lastUpdateTime, timeZone_->toUtc(description[JobField::EndTime]));
}

// The step daemon's own names for patterns, against the expansion of the plugin: each job
// writes exactly the two files expandOutputFilePattern names.
TEST_F(SlurmJobConversion, TheStepDaemonWritesTheExpandedNames) {
  VX_REQUIRE_SLURM_ACCOUNTS();
  test::ToolDir output;
  const std::string dir = output.written() + "/";
  // The names e%j-%u.err and d-% hold no job id, as the backslash stops the first from being
  // expanded. Each is therefore used for one job only, or two jobs would share a file and the
  // count of names would not match.
  const std::vector<std::pair<std::string, std::string>> patterns = {
      {"o-%j-%u-%x-%A-%a-%N-%n-%s-%t-%%-%5j-%z-%5%-%3%j.out", "e\\%j-%u.err"},
      {"d-%", "e-%3-%12j-%jj%J-%.x"},
  };
  const CommandUtils commands;
  std::vector<std::string> ids;
  for (const auto& [out, err] : patterns) {
    core::system::ProcessResult result;
    ASSERT_FALSE(commands.runProcess(
        "/usr/bin/sbatch", "vx-alice",
        {"--parsable", "--job-name=n%jm x", "--chdir=/tmp", "--output=" + dir + out,
         "--error=" + dir + err, "--wrap=echo out; echo err >&2"},
        &result, false));
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    ids.push_back(result.stdoutText.substr(0, result.stdoutText.find_first_of(";\n")));
  }
  std::set<std::string> expected;
  // All jobs have to finish before the directory is listed below, or files not written yet would
  // be missing from the comparison.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    JobDesc description;
    ASSERT_TRUE(testing_support::waitUntil(
        [&]() {
          core::system::ProcessResult shown;
          description.clear();
          if (commands.runProcess("/usr/bin/scontrol", "vx-alice",
                                  {"--oneliner", "show", "job", ids[i]}, &shown, false))
            return false;
          parseSlurmFields(shown.stdoutText.substr(0, shown.stdoutText.find('\n')), &description);
          // Only COMPLETED will do, so a job that fails runs into the timeout and its output is
          // not compared.
          return description[JobField::JobState] == "COMPLETED";
        },
        std::chrono::seconds(120), std::chrono::milliseconds(200)))
        << "job " << ids[i] << " did not complete";
    // The node comes from the finished record, since a job has no node to name for %N before it is
    // scheduled.
    const OutputFileContext context{ids[i], "vx-alice", "n%jm x",
                                    firstNodeOf(description[JobField::NodeList])};
    for (const std::string& pattern : {patterns[i].first, patterns[i].second})
      expected.insert(expandOutputFilePattern(dir + pattern, context));
  }
  std::set<std::string> written;
  // Entries come back with the listed directory in front, which matches the "dir + pattern" form
  // of the expected names. The entry called "runs" is left out of the comparison.
  for (const auto& entry : std::filesystem::directory_iterator(output.written())) {
    if (entry.path().filename() != "runs")
      written.insert(entry.path().string());
  }
  // Comparing whole sets makes an unexpected extra file fail the test just as a missing one does.
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace job_launcher::impls::slurm
