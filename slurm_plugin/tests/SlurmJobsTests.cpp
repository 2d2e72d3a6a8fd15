// The readers of Slurm's job, node, summary and sstat output, on records captured from the
// test cluster (records/capture recaptures them; found through VX_SLURM_RECORDS) and on
// variations of them.

#include <slurm_plugin/SlurmJobs.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

#include "SlurmRecords.hpp"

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

}  // namespace
}  // namespace job_launcher::impls::slurm
