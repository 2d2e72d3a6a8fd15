// The readers of Slurm's job, node, summary and sstat output, on records captured from the
// test cluster (records/capture recaptures them; found through VX_SLURM_RECORDS) and on
// variations of them.

#include <slurm_plugin/SlurmJobs.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "SlurmRecords.hpp"
#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;
using test::record;
using test::SlurmRecordsTest;

TEST_F(SlurmRecordsTest, KeyValueLinesSplitAtBlankCapitalKeys) {
  const struct {
    const char* line;
    JobDesc fields;
  } cases[] = {
      {"A=1 Bc=x y Cd=", {{"A", "1"}, {"Bc", "x y"}, {"Cd", ""}}},
      // One capital letter is no key; neither is a lower-case word.
      {"A=x B=y cd=z", {{"A", "x B=y cd=z"}}},
      {"Key=a Ab:c/d_e=1", {{"Key", "a"}, {"Ab:c/d_e", "1"}}},
      // A command line with an assignment in it is cut there.
      {"Command=run HOME=/x Other=2", {{"Command", "run"}, {"HOME", "/x"}, {"Other", "2"}}},
      {"Ab=1 Ab=2", {{"Ab", "2"}}},
      {"no equals sign", {}},
      {"=v Ab=", {{"", "v"}, {"Ab", ""}}},
      {"A= Bb=  Cc=x", {{"A", ""}, {"Bb", " "}, {"Cc", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    JobDesc fields;
    parseSlurmFields(c.line, &fields);
    EXPECT_EQ(fields, c.fields);
  }

  // Keys seen more than once are told, each once.
  JobDesc fields;
  std::set<std::string> repeated;
  parseSlurmFields("Ab=1 Cd=2 Ab=3 Cd=4 Ab=5 Ef=6", &fields, &repeated);
  EXPECT_EQ(repeated, (std::set<std::string>{"Ab", "Cd"}));
  EXPECT_EQ(fields["Ab"], "5");
}

// A record of one job starts with its own id and names each field the plugin reads once; any
// other shape was made by the job's own texts, and the record says nothing about which job it
// is or whose.
TEST_F(SlurmRecordsTest, RecordsShapedByTheirOwnTextsAreUntrusted) {
  const std::string base = record("scontrol-job-running.txt");
  const std::string id = test::fieldOf(base, "JobId");
  const std::string name = test::fieldOf(base, "JobName");
  const struct {
    const char* what;
    std::string line;
    bool trusted;
  } cases[] = {
      {"as printed", base, true},
      {"another job's id in the name",
       test::withField(base, "JobName", name + " JobId=" + id + "0"), false},
      // An id every reader skips (another user's plain job, here): the record is still this
      // job's, and still untrusted.
      {"an ignored job's id in the name", test::withField(base, "JobName", name + " JobId=1"),
       false},
      {"an owner in the comment", base + " Comment= UserId=vx-bob(1002)", false},
      {"an owner in the working directory",
       test::withField(base, "WorkDir", "/tmp UserId=vx-bob(1002)"), false},
      {"an output path in the name", test::withField(base, "JobName", name + " StdOut=/etc/x"),
       false},
      {"a state in the name", test::withField(base, "JobName", name + " JobState=COMPLETED"),
       false},
      {"its id not first", "JobName=" + name + " " + test::withoutField(base, "JobName"), false},
      {"a longer id first", "JobId=" + id + "9" + base.substr(base.find(' ')) + " JobId=" + id,
       false},
      // A field the plugin never reads only cuts the name short.
      {"another field in the name", test::withField(base, "JobName", name + " GroupId=x"), true},
  };
  ignoredJobIds().insert("1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobDesc job = {{"kept", "x"}};
    const core::Error error = parseSlurmJob(c.line, &job);
    if (c.trusted) {
      EXPECT_FALSE(error) << error.asString();
      EXPECT_EQ(job[JobField::JobId], id);
      continue;
    }
    EXPECT_EQ(error.getName(), "slurm");
    EXPECT_EQ(error.getCode(), 9) << error.asString();
    EXPECT_EQ(job, (JobDesc{{"kept", "x"}}));
  }
  EXPECT_FALSE(ignoredJobIds().contains(id));
}

// Submissions used to refuse only the plugin's own field names: a job queued then may have a
// name holding another " Key=", and default output files named after it. Its name runs to the
// owner's field, which scontrol prints right after it, and its default files are joined back
// where the record holds them whole; any other text stays cut where the reader cuts it.
TEST_F(SlurmRecordsTest, NamesOfOlderSubmissionsAreReadWhole) {
  const std::string base = record("scontrol-job-running.txt");
  const std::string prefix = "[Vexmoor Launcher] ";
  const struct {
    const char* what;
    std::string name;
    std::string stdOut;
    std::string stdErr;
    std::string readName;  // empty: the record is untrusted
    std::string readOut;
    std::string readErr;
  } cases[] = {
      {"a field in the name and its default files", "a Foo=bar", "/s/a Foo=bar-6.out",
       "/s/a Foo=bar-6.err", "a Foo=bar", "/s/a Foo=bar-6.out", "/s/a Foo=bar-6.err"},
      {"two of them", "a Zz:y=1 b Cc=2", "/s/a Zz:y=1 b Cc=2-6.out", "/dev/null", "a Zz:y=1 b Cc=2",
       "/s/a Zz:y=1 b Cc=2-6.out", "/dev/null"},
      {"the name made the files' names", "a/Foo=bar", "/s/a Foo=bar-6.out", "/s/a Foo=bar-6.err",
       "a/Foo=bar", "/s/a Foo=bar-6.out", "/s/a Foo=bar-6.err"},
      {"a file of the job's own", "a Foo=bar", "/o/x Foo=1", "/s/a Foo=bar-6.err", "a Foo=bar",
       "/o/x", "/s/a Foo=bar-6.err"},
      {"another job's default file", "a Foo=bar", "/s/a Foo=bar-7.out", "/dev/null", "a Foo=bar",
       "/s/a", "/dev/null"},
      {"a name read whole leaves the files", "ok", "/s/a Foo=bar-6.out", "/dev/null", "ok", "/s/a",
       "/dev/null"},
      {"an owner after the field", "a Foo=1 UserId=vx-bob(1002)", "/dev/null", "/dev/null", "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forgetJobIds();
    std::string line = test::withField(base, "StdOut", c.stdOut);
    line = test::withField(line, "StdErr", c.stdErr);
    line = test::withField(line, "JobName", prefix + c.name);
    JobDesc job;
    const core::Error error = parseSlurmJob(line, &job);
    if (c.readName.empty()) {
      EXPECT_EQ(error.getCode(), static_cast<int>(SlurmErrorCode::UntrustedRecord))
          << error.asString();
      continue;
    }
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(job[JobField::JobName], c.readName);
    EXPECT_EQ(job[JobField::UserId], "vx-alice");
    EXPECT_EQ(job[JobField::StdOut], c.readOut);
    EXPECT_EQ(job[JobField::StdErr], c.readErr);
    // The fields read inside the texts read whole are gone with them.
    if (c.readOut == c.stdOut && c.readErr == c.stdErr) {
      EXPECT_EQ(job.count("Foo"), 0u);
      EXPECT_EQ(job.count("Zz:y"), 0u);
    }
  }
}

TEST_F(SlurmRecordsTest, CapturedJobRecords) {
  JobDesc held;
  ASSERT_FALSE(parseSlurmJob(record("scontrol-job-held.txt"), &held));
  EXPECT_EQ(held[JobField::JobName], "cluster[c1]t");
  EXPECT_EQ(held[JobField::UserId], "vx-alice");
  EXPECT_EQ(held[JobField::NodeList], "");
  EXPECT_EQ(held[JobField::JobState], "PENDING");
  EXPECT_EQ(held[JobField::Reason], "JobHeldUser");

  JobDesc running;
  ASSERT_FALSE(parseSlurmJob(record("scontrol-job-running.txt"), &running));
  EXPECT_EQ(running[JobField::JobName], "run");
  EXPECT_EQ(running[JobField::NodeList], "vm");
  EXPECT_EQ(running[JobField::JobState], "RUNNING");

  // doParseJob alone keeps the owner's uid.
  JobDesc raw;
  ASSERT_FALSE(doParseJob(record("scontrol-job-held.txt"), &raw));
  EXPECT_EQ(raw[JobField::UserId].rfind("vx-alice(", 0), 0u) << raw[JobField::UserId];
}

TEST_F(SlurmRecordsTest, AnotherUsersPlainJobIsIgnoredOnceThenSkippedSilently) {
  const std::string plain = record("scontrol-job-plain.txt");
  test_support::LogCapture log(LogLevel::DEBUG);
  for (int round = 0; round < 2; ++round) {
    JobDesc job = {{"kept", "as it was"}};
    EXPECT_FALSE(parseSlurmJob(plain, &job));
    EXPECT_EQ(job, (JobDesc{{"kept", "as it was"}}));
  }
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Ignoring non-Vexmoor Launcher job"}), 1u);
  EXPECT_TRUE(ignoredJobIds().contains(test::fieldOf(plain, "JobId")));
}

TEST_F(SlurmRecordsTest, NamesAndCommentsDecideWhoseJobItIs) {
  const std::string base = record("scontrol-job-running.txt");
  const struct {
    const char* name;
    const char* comment;  // nullptr: no Comment field
    bool launcher;
    const char* jobName;
  } cases[] = {
      {"[Vexmoor Launcher] lo", "ng", true, "long"},
      // scontrol writes a blank after the comment; the name's own blanks stay.
      {"[Vexmoor Launcher] lo", "ng ", true, "long"},
      {"[Vexmoor Launcher] lo ", " ng  ", true, "lo  ng "},
      // The prefix test is made on the joined text.
      {"[Vexmoor", " Launcher] x", true, "x"},
      {"[Vexmoor Launcher]", nullptr, false, ""},
      {"[Vexmoor Launcher]x", nullptr, false, ""},
      {"[vexmoor launcher] x", nullptr, false, ""},
      {"[Vexmoor Launcher] ", nullptr, true, ""},
  };
  int id = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = test::withField(base, "JobId", std::to_string(++id));
    line = test::withField(line, "JobName", c.name);
    if (c.comment != nullptr)
      line += std::string(" Comment=") + c.comment;
    JobDesc job;
    EXPECT_FALSE(parseSlurmJob(line, &job));
    EXPECT_EQ(!job.empty(), c.launcher);
    if (c.launcher) {
      EXPECT_EQ(job[JobField::JobName], c.jobName);
      if (c.comment != nullptr) {
        EXPECT_EQ(job[JobField::Comment], "");
      }
    }
  }
}

TEST_F(SlurmRecordsTest, MissingFieldsAreInvalidResponses) {
  const std::string base = record("scontrol-job-running.txt");
  const std::vector<std::string> required = {
      "JobId",    "JobName",   "UserId",        "EligibleTime", "EndTime", "StdErr",
      "ExitCode", "StdIn",     "LastSchedEval", "NodeList",     "StdOut",  "Partition",
      "Reason",   "StartTime", "JobState",      "SubmitTime",   "WorkDir"};
  for (const std::string& field : required) {
    SCOPED_TRACE(field);
    test_support::LogCapture log(LogLevel::DEBUG);
    JobDesc job;
    const core::Error error = parseSlurmJob(test::withoutField(base, field), &job);
    EXPECT_EQ(error.getName(), "slurm");
    EXPECT_EQ(error.getCode(), 3);
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"Object returned from Slurm does not contain field",
                                          "objType: Job", "field: " + field}),
              1u);
  }

  // Either of TRES and ReqTRES will do; neither is refused without a word about the pair.
  const std::string withRequested = test::withoutField(base, "TRES") + " ReqTRES=cpu=1";
  JobDesc job;
  EXPECT_FALSE(parseSlurmJob(withRequested, &job));
  test_support::LogCapture log(LogLevel::DEBUG);
  const core::Error neither = parseSlurmJob(test::withoutField(base, "TRES"), &job);
  EXPECT_EQ(neither.getCode(), 3);
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Object returned from Slurm does not contain field"}), 0u);
}

TEST_F(SlurmRecordsTest, OwnersAndNodeListsAreCleaned) {
  const std::string base = record("scontrol-job-running.txt");
  const struct {
    const char* field;
    const char* value;
    const char* stored;
  } cases[] = {
      {"UserId", "vx-alice(1001)", "vx-alice"},
      {"UserId", "plainname", "plainname"},
      {"UserId", "(1001)", ""},
      {"UserId", "a(1)(2)", "a"},
      {"NodeList", "(null)", ""},
      {"NodeList", "(null)x", "(null)x"},
      {"NodeList", "vm[1-2]", "vm[1-2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    JobDesc job;
    ASSERT_FALSE(parseSlurmJob(test::withField(base, c.field, c.value), &job));
    EXPECT_EQ(job[c.field], c.stored);
  }
}

TEST_F(SlurmRecordsTest, WholeJobOutputs) {
  const std::string held = record("scontrol-job-held.txt");
  const std::string running = record("scontrol-job-running.txt");
  const std::string plain = record("scontrol-job-plain.txt");
  JobList jobs = {{"old", {{"JobId", "old"}}}};
  EXPECT_FALSE(parseSlurmJobs(held + "\r\n\r\n" + plain + "\n" + "garbage line\n" +
                                  test::withoutField(running, "WorkDir") + "\r" + running,
                              &jobs));
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs.count("old"), 1u);
  EXPECT_EQ(jobs[test::fieldOf(held, "JobId")][JobField::JobName], "cluster[c1]t");
  // The complete record of the same id replaced nothing it should not have.
  EXPECT_EQ(jobs[test::fieldOf(running, "JobId")][JobField::WorkDir],
            test::fieldOf(running, "WorkDir"));

  JobList none;
  EXPECT_FALSE(parseSlurmJobs("", &none));
  EXPECT_FALSE(parseSlurmJobs("\n\r\n", &none));
  EXPECT_TRUE(none.empty());
}

// Bootstrap reads all records at once: a line break in one job's texts starts a line that reads
// as any record. Only records the listing confirms (id, owner), whose id no other line claims,
// are taken.
TEST_F(SlurmRecordsTest, WholeJobOutputsAgainstTheListing) {
  const std::string held = record("scontrol-job-held.txt");
  const std::string running = record("scontrol-job-running.txt");
  const std::string heldId = test::fieldOf(held, "JobId");
  const std::string runningId = test::fieldOf(running, "JobId");
  const JobList listed = {{heldId, {{"JobId", heldId}, {"UserId", "vx-alice"}}},
                          {runningId, {{"JobId", runningId}, {"UserId", "vx-alice"}}},
                          {"800", {{"JobId", "800"}, {"UserId", "vx-bob"}}}};
  // vx-bob's job 800 is named with a line break and a record of vx-alice's running job, one of
  // a job not yet submitted, one of his own job taken for vx-alice's, and vx-alice's held job
  // as his.
  const std::string forger = "JobId=800 JobName=[Vexmoor Launcher] x\n" + running + "\n" +
                             test::withField(running, "JobId", "801") + "\n" +
                             test::withField(running, "JobId", "800") + "\n" +
                             test::withField(held, "UserId", "vx-bob(1002)");
  JobList jobs;
  EXPECT_FALSE(parseSlurmJobs(held + "\n" + forger + "\n" + running + "\n", &jobs, &listed));
  // Which of the two records of the running job is vx-alice's own cannot be told; the held
  // job's forged record names another owner, so hers is still the one.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.count(heldId), 1u);
  EXPECT_EQ(jobs[heldId][JobField::UserId], "vx-alice");

  // Without the forger, the running job is taken too.
  JobList plain;
  EXPECT_FALSE(parseSlurmJobs(held + "\n" + running + "\n", &plain, &listed));
  EXPECT_EQ(plain.size(), 2u);
}

TEST_F(SlurmRecordsTest, NodeRecords) {
  const std::string node = record("scontrol-node.txt");
  NodeDesc nodes;
  ASSERT_FALSE(parseSlurmNode(node, &nodes));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes.begin()->second[NodeField::NodeAddr], "127.0.0.1");
  EXPECT_EQ(nodes.begin()->first, test::fieldOf(node, "NodeHostName"));

  // Two lines for one host: the second's fields.
  NodeDesc twice;
  ASSERT_FALSE(
      parseSlurmNode(node + "\n" + test::withField(node, "NodeAddr", "10.0.0.2") + "\n", &twice));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.begin()->second[NodeField::NodeAddr], "10.0.0.2");

  for (const char* missing : {"NodeAddr", "NodeHostName"}) {
    SCOPED_TRACE(missing);
    const NodeDesc before = nodes;
    test_support::LogCapture log(LogLevel::DEBUG);
    const core::Error error =
        parseSlurmNode(test::withoutField(node, missing) + "\n" + node, &nodes);
    EXPECT_EQ(error.getCode(), 3);
    EXPECT_EQ(nodes, before);
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"does not contain field", "objType: Node",
                                          std::string("field: ") + missing}),
              1u);
  }
}

TEST_F(SlurmRecordsTest, SstatLines) {
  const struct {
    std::string output;
    bool ok;
    SlurmMetric metric;
  } cases[] = {
      {test::rawRecord("sstat.txt"), true, {}},
      {"a||b|c", true, {"a", "b", "c"}},
      {"00:00:07|70360K|66040K\n", true, {"00:00:07", "70360K", "66040K\n"}},
      {"|a|b", true, {"", "a", "b"}},
      {"a|b", false, {}},
      {"a|b|c|d", false, {}},
      {"", false, {}},
      {"\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    SlurmMetric metric{"x", "y", "z"};
    const core::Error error = parseSlurmMetrics(c.output, &metric);
    EXPECT_EQ(!error, c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.getCode(), 3);
      EXPECT_EQ(metric.aveCpu + metric.aveVmSize + metric.aveRss, "xyz");
    } else if (c.metric.aveCpu.empty() && c.metric.aveRss.empty()) {
      // The captured line: three texts, the last with its line end.
      EXPECT_FALSE(metric.aveCpu.empty());
      EXPECT_EQ(metric.aveRss.back(), '\n');
    } else {
      EXPECT_EQ(metric.aveCpu, c.metric.aveCpu);
      EXPECT_EQ(metric.aveVmSize, c.metric.aveVmSize);
      EXPECT_EQ(metric.aveRss, c.metric.aveRss);
    }
  }
}

TEST_F(SlurmRecordsTest, ExitCodeTexts) {
  const struct {
    const char* text;
    std::optional<int> exitCode;
    std::optional<int> signal;
    const char* debug;  // nullptr: none
  } cases[] = {
      {"0:0", 0, 0, nullptr},
      {"0::15", 0, 15, nullptr},
      {"1", 1, std::nullopt, nullptr},
      {"2:9", 2, 9, "Slurm exit code is non-zero for both script and signal values"},
      {"a:b:c", std::nullopt, std::nullopt, "Slurm exit code has unexected format"},
      {"x:1", std::nullopt, 1, nullptr},
      {" 1:0", std::nullopt, 0, nullptr},
      {"", std::nullopt, std::nullopt, nullptr},
      {"-1:0", -1, 0, nullptr},
      {"99999999999:0", std::nullopt, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test_support::LogCapture log(LogLevel::DEBUG);
    std::optional<int> exitCode = 77;
    std::optional<int> signal = 77;
    parseExitCode(c.text, &exitCode, &signal);
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(signal, c.signal);
    if (c.debug != nullptr) {
      EXPECT_EQ(log.count(LogLevel::DEBUG, {c.debug, std::string("exitCode: ") + c.text}), 1u);
    } else {
      EXPECT_EQ(log.count(LogLevel::DEBUG, {"Slurm exit code"}), 0u);
    }
  }
}

// The long summary lines squeue printed for the captured jobs (as the plugin named "c1" asks
// for them): held and running launcher jobs of vx-alice, then vx-bob's plain job.
class LongSummaries : public SlurmRecordsTest {
 protected:
  // Where the columns are for the plugin name "c1": a name column of 30.
  struct Column {
    std::size_t offset;
    std::size_t width;
  };
  static constexpr Column kName{20, 30}, kUser{50, 20}, kState{70, 20}, kReason{90, 50},
      kEnd{220, 20}, kExit{240, 10}, kNodes{250, 52};

  void SetUp() override {
    SlurmRecordsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--plugin-name=c1"}));
    lines_ = test::recordLines("squeue-long.txt");
    ASSERT_EQ(lines_.size(), 3u);
  }
  const std::string& running() const { return lines_[1]; }
  std::string runningId() const { return running().substr(0, running().find(' ')); }
  std::string with(const Column& column, const std::string& value) const {
    return test::withColumn(running(), column.offset, column.width, value);
  }

  std::vector<std::string> lines_;
};

TEST_F(LongSummaries, TheNameColumnHoldsThePrefixAndTheTag) {
  const struct {
    std::string pluginName;
    std::size_t nameWidth;
  } cases[] = {{"", 28}, {"c1", 30}, {"a-longer-plugin-name", 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pluginName);
    ASSERT_NO_FATAL_FAILURE(test::setTestOptions(
        c.pluginName.empty() ? std::vector<std::string>{}
                             : std::vector<std::string>{"--plugin-name=" + c.pluginName}));
    EXPECT_EQ(longSummaryNameWidth(), c.nameWidth);
    EXPECT_EQ(longSummaryLength(), 272 + c.nameWidth);
    EXPECT_EQ(longSummaryFormat(),
              "--Format=jobid:20,name:" + std::to_string(c.nameWidth) +
                  ",userid:20,state:20,reason:50,submittime:20,eligibletime:20,"
                  "lastschedeval:20,starttime:20,endtime:20,exit_code:10,nodelist:52");
  }
}

TEST_F(LongSummaries, CapturedLinesParse) {
  for (const std::string& line : lines_)
    EXPECT_EQ(line.size(), longSummaryLength());
  JobList jobs;
  std::set<std::string> seen;
  std::string output;
  for (const std::string& line : lines_)
    output += line + "\n";
  EXPECT_FALSE(parseJobSummaries(output, &jobs, &seen));
  ASSERT_EQ(jobs.size(), 2u);
  // The foreign job is reported as seen too.
  EXPECT_EQ(seen.size(), 3u);

  const JobDesc& held = jobs.begin()->second;
  EXPECT_EQ(held.at(JobField::JobName), "cluster[c1]");
  EXPECT_EQ(held.at(JobField::UserId), "vx-alice");
  EXPECT_EQ(held.at(JobField::JobState), "PENDING");
  EXPECT_EQ(held.at(JobField::ExitCode), "0:0");
  EXPECT_EQ(held.at(JobField::NodeList), "");
  EXPECT_EQ(held.count(JobField::StdOut), 0u);
  const JobDesc& running = std::next(jobs.begin())->second;
  EXPECT_EQ(running.at(JobField::NodeList), "vm");
  EXPECT_EQ(running.at(JobField::JobState), "RUNNING");
  // The untagged name "run" shows as far as the column goes.
  EXPECT_EQ(running.at(JobField::JobName), "run");
  EXPECT_EQ(running.size(), 12u);
}

TEST_F(LongSummaries, ColumnsThatFillTheirWidthMayBeCut) {
  // A cut time or node list leaves the id, the owner and the state, for scontrol to be asked.
  const struct {
    const char* name;
    Column column;
    std::string value;
    const char* message;
  } cut[] = {
      {"end time", kEnd, std::string(20, 'e'), "Possible truncation detected in field EndTime: "},
      {"node list", kNodes, std::string(52, 'v'),
       "Possible truncation detected in field NodeList: "},
  };
  for (const auto& c : cut) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log(LogLevel::WARNING);
    JobList jobs;
    EXPECT_FALSE(parseJobSummaries(with(c.column, c.value), &jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->second,
              (JobDesc{{"JobId", runningId()}, {"UserId", "vx-alice"}, {"JobState", "RUNNING"}}));
    EXPECT_EQ(log.count(LogLevel::WARNING, {c.message}), 1u);
  }

  // A long name or reason is only shown cut, and no WARNING is needed.
  const struct {
    const char* name;
    Column column;
    std::string value;
    const char* field;
    std::string stored;
  } kept[] = {
      {"name", kName, "[Vexmoor Launcher] " + std::string(600, 'n'), "JobName",
       std::string(11, 'n')},
      {"reason", kReason, std::string(60, 'r'), "Reason", std::string(50, 'r')},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log(LogLevel::WARNING);
    JobList jobs;
    EXPECT_FALSE(parseJobSummaries(with(c.column, c.value), &jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->second.at(c.field), c.stored);
    EXPECT_EQ(log.count(LogLevel::WARNING, {"truncation"}), 0u);
  }

  // A full job id column gives no entry at all.
  JobList jobs;
  EXPECT_FALSE(parseJobSummaries(test::withColumn(running(), 0, 20, std::string(20, '9')), &jobs));
  EXPECT_TRUE(jobs.empty());
}

// A line break in a job's name or reason leaves pieces shorter than a line: none of them
// reads as a job, however it was composed.
TEST_F(LongSummaries, NoPieceOfABrokenLineReadsAsAJob) {
  const std::string& victim = running();
  // vx-bob's name carries a whole line of vx-alice's job after its tag: squeue cuts it at the
  // tag, and the line is vx-bob's own job.
  const std::string& plain = lines_[2];
  const std::string plainId(plain.substr(0, plain.find(' ')));
  JobList forged;
  EXPECT_FALSE(parseJobSummaries(test::withColumn(plain, kName.offset, kName.width,
                                                  "[Vexmoor Launcher] cluster[c1]x\n" + victim) +
                                     "\n",
                                 &forged));
  ASSERT_EQ(forged.size(), 1u);
  EXPECT_EQ(forged.begin()->first, plainId);
  EXPECT_EQ(forged.begin()->second.at(JobField::UserId), "vx-bob");

  for (const std::string& broken : {with(kName, "[Vexmoor\nLauncher] cluster[c1]"),
                                    with(kReason, "why\rnot"), with(kNodes, "vm\n")}) {
    SCOPED_TRACE(broken);
    std::set<std::string> seen;
    JobList jobs;
    EXPECT_FALSE(parseJobSummaries(broken + "\n", &jobs, &seen));
    EXPECT_TRUE(jobs.empty());
    EXPECT_TRUE(seen.empty());
  }
  // Line breaks anywhere in a listing: only the lines left whole are read.
  std::mt19937 random(20261228);
  for (int round = 0; round < 200; ++round) {
    std::string output;
    std::set<std::string> whole;
    for (int i = 0; i < 6; ++i) {
      const std::string id = std::to_string(7000 + round * 10 + i);
      std::string line = test::withColumn(victim, 0, 20, id);
      if (random() % 2 == 0) {
        line[20 + random() % (line.size() - 20)] = random() % 2 ? '\n' : '\r';
      } else {
        whole.insert(id);
      }
      output += line + "\n";
    }
    JobList jobs;
    EXPECT_FALSE(parseJobSummaries(output, &jobs));
    std::set<std::string> read;
    for (const auto& [id, job] : jobs)
      read.insert(id);
    EXPECT_EQ(read, whole) << output;
  }
}

TEST_F(LongSummaries, LineLengthsAndExitCodes) {
  JobDesc job;
  for (std::size_t length : {std::size_t(301), std::size_t(303), std::size_t(0)}) {
    std::string line = running();
    line.resize(length, ' ');
    const core::Error error = parseLongSummary(line, &job);
    EXPECT_EQ(error.getCode(), 3);
    EXPECT_EQ(error.getMessage(),
              "Unexpected job summary length. Got: " + std::to_string(length) + ", expected: 302");
    EXPECT_TRUE(job.empty());
  }

  // squeue prints the wait status; scontrol prints "exit code:signal" of it, as stored here.
  const struct {
    const char* column;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"256", "1:0"},
      {"768", "3:0"},
      {"9", "0:9"},
      {"0", "0:0"},
      {"2:0", "2:0"},
      {"  256  ", "1:0"},
      // Killed by a signal with a core dump: the core-dump bit is no part of the signal.
      {"139", "0:11"},
      {"137", "0:9"},
      // A launch failure: Slurm's signal 53 with the core-dump bit and a code of 15.
      {"4021", "0:53"},
      // Stopped (0x7f) is no signal death.
      {"65535", "255:0"},
      {"127", "0:0"},
      {"", nullptr},
      {"4294967296", nullptr},
      {"-1", nullptr},
      {"+1", nullptr},
      {"1 2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    JobDesc summary;
    const core::Error error = parseLongSummary(with(kExit, c.column), &summary);
    if (c.stored != nullptr) {
      ASSERT_FALSE(error) << error.asString();
      EXPECT_EQ(summary[JobField::ExitCode], c.stored);
    } else {
      EXPECT_EQ(error.getCode(), 3);
      EXPECT_EQ(error.getMessage().rfind("Unable to parse summary exit code: ", 0), 0u)
          << error.getMessage();
    }
  }
}

TEST_F(LongSummaries, NodeListsAndOwners) {
  const struct {
    const char* name;
    Column column;
    const char* value;
    const char* field;
    const char* stored;  // nullptr: the line is refused
  } cases[] = {
      {"null node list", kNodes, "(null)", "NodeList", ""},
      {"node range", kNodes, "vm[1-3]", "NodeList", "vm[1-3]"},
      {"owner not a number", kUser, "alice", "UserId", nullptr},
      {"owner without an account", kUser, "4000000000", "UserId", nullptr},
      {"root", kUser, "0", "UserId", "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log(LogLevel::ERROR);
    JobDesc job;
    const core::Error error = parseLongSummary(with(c.column, c.value), &job);
    if (c.stored == nullptr) {
      EXPECT_TRUE(error);
      EXPECT_TRUE(job.empty());
      EXPECT_EQ(log.count(LogLevel::ERROR, {"LOGGED FROM", "parseLongSummary"}), 1u);
      continue;
    }
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(job[c.field], c.stored);
  }
}

TEST_F(LongSummaries, ForeignJobsAreIgnoredByBothReaders) {
  const std::string& plain = lines_[2];
  const std::string plainId(plain.substr(0, plain.find(' ')));
  test_support::LogCapture log(LogLevel::DEBUG);
  JobDesc job = {{"kept", "x"}};
  EXPECT_FALSE(parseLongSummary(plain, &job));
  EXPECT_EQ(job, (JobDesc{{"kept", "x"}}));
  EXPECT_EQ(log.count(LogLevel::DEBUG,
                      {"Ignoring job " + plainId + " - it is not an Vexmoor launcher job."}),
            1u);
  EXPECT_TRUE(ignoredJobIds().contains(plainId));

  // The scontrol reader skips it now too, whatever its record says, and silently.
  JobDesc record;
  EXPECT_FALSE(parseSlurmJob(
      test::withField(test::record("scontrol-job-running.txt"), "JobId", plainId), &record));
  EXPECT_TRUE(record.empty());
  JobDesc again = {{"kept", "x"}};
  std::string seenId;
  EXPECT_FALSE(parseLongSummary(plain, &again, &seenId));
  EXPECT_EQ(again, (JobDesc{{"kept", "x"}}));
  EXPECT_EQ(seenId, plainId);
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Ignoring"}), 1u);

  // So are untrusted ones, by both readers.
  untrustedJobIds().add(runningId());
  JobDesc skipped;
  EXPECT_FALSE(parseLongSummary(running(), &skipped));
  EXPECT_FALSE(parseSlurmJob(
      test::withField(test::record("scontrol-job-running.txt"), "JobId", runningId()), &record));
  EXPECT_TRUE(skipped.empty());
  EXPECT_TRUE(record.empty());
}

// The owner's name comes from the installed lookup.
struct FixedNames : SlurmObjectHelpersIDependencies {
  core::Result<std::string> getUserNameFromUserId(const std::string& userId) override {
    asked.push_back(userId);
    return "user" + userId;
  }
  std::vector<std::string> asked;
};

TEST_F(LongSummaries, TheInstalledLookupNamesTheOwner) {
  auto names = std::make_shared<FixedNames>();
  setObjectHelpersDependencies(names);
  JobDesc job;
  ASSERT_FALSE(parseLongSummary(with(kUser, "  77"), &job));
  EXPECT_EQ(job[JobField::UserId], "user77");
  EXPECT_EQ(names->asked, (std::vector<std::string>{"77"}));
}

// Seeded random input: bytes, captured lines cut and spliced, values holding " X=" and line
// breaks. No reader crashes or hangs; errors are Slurm's own; good lines among bad ones all
// survive.
TEST_F(SlurmRecordsTest, RandomInputNeverBreaksAReader) {
  // The captured summary lines are those of the plugin named "c1".
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--plugin-name=c1"}));
  auto names = std::make_shared<FixedNames>();
  setObjectHelpersDependencies(names);
  const std::vector<std::string> samples = {
      test::record("scontrol-job-held.txt"),  test::record("scontrol-job-running.txt"),
      test::record("scontrol-job-plain.txt"), test::record("scontrol-node.txt"),
      test::rawRecord("sstat.txt"),           test::recordLines("squeue-long.txt")[0],
      test::recordLines("squeue-long.txt")[1]};
  const std::string alphabet = " =:|()[]\r\n%jAZaz09_/X";
  std::mt19937 random(20261218);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const auto mutated = [&]() {
    std::string text;
    switch (pick(4)) {
      case 0:
        for (std::size_t i = pick(300); i > 0; --i)
          text += static_cast<char>(pick(256));
        break;
      case 1: {
        const std::string& a = samples[pick(samples.size())];
        const std::string& b = samples[pick(samples.size())];
        text = a.substr(0, pick(a.size() + 1)) + b.substr(pick(b.size() + 1));
        break;
      }
      case 2: {
        text = samples[pick(samples.size())];
        for (std::size_t i = pick(8); i > 0; --i)
          text.insert(pick(text.size() + 1), pick(2) ? " X=" : " Ab=");
        break;
      }
      default: {
        text = samples[pick(samples.size())];
        for (std::size_t i = pick(20); i > 0 && !text.empty(); --i)
          text[pick(text.size())] = alphabet[pick(alphabet.size())];
      }
    }
    return text;
  };
  const auto slurmOrNone = [](const core::Error& error) {
    return !error || error.getName() == "slurm";
  };

  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutated();
    SCOPED_TRACE(round);
    JobDesc job;
    JobList jobs;
    NodeDesc nodes;
    SlurmMetric metric;
    std::string text2;
    std::string status;
    std::string message;
    JobDesc fields;
    parseSlurmFields(text, &fields);
    EXPECT_TRUE(slurmOrNone(doParseJob(text, &job)));
    EXPECT_TRUE(slurmOrNone(parseSlurmJob(text, &job)));
    EXPECT_FALSE(parseSlurmJobs(text, &jobs));
    EXPECT_TRUE(slurmOrNone(parseSlurmNode(text, &nodes)));
    EXPECT_TRUE(slurmOrNone(parseSlurmMetrics(text, &metric)));
    EXPECT_TRUE(slurmOrNone(parseLongSummary(text, &job)));
    EXPECT_TRUE(slurmOrNone(parseSummaryExitCode(text, &text2)));
    EXPECT_FALSE(parseJobSummaries(text, &jobs));
    std::optional<int> exitCode;
    std::optional<int> signal;
    parseExitCode(text, &exitCode, &signal);
    // A long line of the right length with random columns.
    if (text.size() < longSummaryLength()) {
      std::string padded = text;
      padded.resize(longSummaryLength(), ' ');
      EXPECT_TRUE(slurmOrNone(parseLongSummary(padded, &job)));
    }
  }

  // Good lines (fresh ids) between bad ones: every good one is kept, as read alone.
  forgetJobIds();
  const std::string scontrolLine = test::record("scontrol-job-running.txt");
  const std::string longLine = test::recordLines("squeue-long.txt")[1];
  for (int round = 0; round < 50; ++round) {
    std::string scontrolOutput;
    std::string squeueOutput;
    JobList expectedRecords;
    JobList expectedSummaries;
    for (int i = 0; i < 10; ++i) {
      const std::string id = std::to_string(100000 + round * 100 + i);
      const std::string good = test::withField(scontrolLine, "JobId", id);
      const std::string goodLong = test::withColumn(longLine, 0, 20, id);
      JobDesc alone;
      ASSERT_FALSE(parseSlurmJob(good, &alone));
      expectedRecords[id] = alone;
      ASSERT_FALSE(parseLongSummary(goodLong, &alone));
      expectedSummaries[id] = alone;
      // Garbage without line breaks, and without ids of the good lines.
      std::string bad = mutated();
      bad.erase(
          std::remove_if(bad.begin(), bad.end(), [](char c) { return c == '\n' || c == '\r'; }),
          bad.end());
      bad = test::withField(bad, "JobId", "g" + id);
      scontrolOutput += bad + "\n" + good + "\r\n";
      squeueOutput += bad + "\n" + goodLong + "\n";
    }
    JobList records;
    JobList summaries;
    EXPECT_FALSE(parseSlurmJobs(scontrolOutput, &records));
    EXPECT_FALSE(parseJobSummaries(squeueOutput, &summaries));
    // Mangled launcher records under the garbage ids may be kept as well.
    for (const auto& [id, record] : expectedRecords)
      EXPECT_EQ(records[id], record) << id;
    for (const auto& [id, summary] : expectedSummaries)
      EXPECT_EQ(summaries[id], summary) << id;
  }
}

}  // namespace
}  // namespace job_launcher::impls::slurm
