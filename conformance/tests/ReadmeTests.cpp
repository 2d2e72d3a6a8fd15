// The README's job walk-through, run as written: its scripts/signed-curl commands against the
// launcher of the sample configuration (the Local plugin with the sandbox helper), each answer
// compared with the one the README shows.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "SampleLauncher.hpp"
#include "TestPrograms.hpp"

namespace conformance_test {
namespace {

using namespace std::chrono_literals;

struct WalkThrough {
  std::vector<std::string> commands;
  // Each block of shown lines that is not a command, in order.
  std::vector<std::vector<std::string>> answers;
};

// The indented blocks of the README's section on jobs through the API.
WalkThrough readWalkThrough(const std::string& readme) {
  WalkThrough walk;
  const std::size_t start = readme.find("\n## A job through the API\n");
  if (start == std::string::npos)
    return walk;
  const std::size_t end = readme.find("\n## ", start + 1);
  std::istringstream lines(readme.substr(start, end - start));
  std::string line;
  std::vector<std::string> block;
  auto flush = [&] {
    if (block.empty())
      return;
    if (block.front().rfind("scripts/signed-curl ", 0) == 0) {
      // The usage line is not a command.
      if (block.front().find("[--user NAME]") == std::string::npos)
        walk.commands.push_back(block.front());
    } else if (block.front().rfind("job=", 0) != 0) {
      walk.answers.push_back(block);
    }
    block.clear();
  };
  while (std::getline(lines, line)) {
    if (line.rfind("    ", 0) == 0)
      block.push_back(line.substr(4));
    else
      flush();
  }
  flush();
  return walk;
}

// Members whose values differ from run to run; the job id is compared on its own.
bool variesByRun(const std::string& name) {
  static const std::set<std::string> kNames{"id",  "user",           "host",
                                            "pid", "lastUpdateTime", "submissionTime"};
  return kNames.count(name) != 0;
}

// Whether an answer line is the one the README shows: the same members, equal values except
// those that vary by run, and the run's job id where the README shows one.
bool sameAnswer(const std::string& shown, const std::string& actual, const std::string& jobId) {
  core::json::Value expected;
  core::json::Value got;
  if (expected.parse(shown) || got.parse(actual))
    return shown == actual;
  if (expected.isArray() && got.isArray()) {
    const core::json::Array a = expected.getArray();
    const core::json::Array b = got.getArray();
    if (a.getSize() != b.getSize())
      return false;
    for (std::size_t i = 0; i < a.getSize(); ++i) {
      if (!sameAnswer(a[i].write(), b[i].write(), jobId))
        return false;
    }
    return true;
  }
  if (!expected.isObject() || !got.isObject())
    return shown == actual;
  core::json::Object want = expected.getObject();
  core::json::Object have = got.getObject();
  std::set<std::string> wantNames;
  std::set<std::string> haveNames;
  for (const core::json::Object::Member member : want)
    wantNames.insert(member.getName());
  for (const core::json::Object::Member member : have)
    haveNames.insert(member.getName());
  if (wantNames != haveNames)
    return false;
  for (const std::string& name : wantNames) {
    if (name == "id") {
      if (have[name].getString() != jobId)
        return false;
    } else if (!variesByRun(name) && want[name].write() != have[name].write()) {
      return false;
    }
  }
  return true;
}

// Every shown line has an actual line that matches it.
bool showsEach(const std::vector<std::string>& shown, const std::string& output,
               const std::string& jobId) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  for (const std::string& want : shown) {
    bool found = false;
    for (const std::string& have : lines)
      found = found || sameAnswer(want, have, jobId);
    if (!found)
      return false;
  }
  return true;
}

// A command left running (a `curl -N` stream) with its output in a file; ended with its
// process group when the test is done with it.
class Background {
 public:
  Background(const std::string& script, const std::string& outputPath) : output_(outputPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string output() const { return testing_support::readFile(output_); }
  // True once the command has exited by itself.
  bool exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
      pid_ = -1;
    return pid_ <= 0;
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
};

TEST(ReadmeWalkThrough, CommandsAnswerAsTheReadmeShows) {
  const WalkThrough walk =
      readWalkThrough(testing_support::readFile(samplePaths().sourceDir + "/README.md"));
  // submit, list, status stream, output stream, control, one job
  ASSERT_EQ(walk.commands.size(), 6u);
  // one per command, and the status stream's line after the stop
  ASSERT_EQ(walk.answers.size(), 7u);

  SampleLauncher sample(samplePaths());
  std::string output;
  ASSERT_TRUE(sample.start(&output)) << output;
  std::string jobId;
  // Runs a README command as it is written, in the tree, with the sample and the job's id.
  auto script = [&](const std::string& command) {
    return "cd " + quote(samplePaths().sourceDir) +
           " && export VX_SAMPLE_DIR=" + quote(sample.folder()) + " && job=" + quote(jobId) +
           " && " + command;
  };
  auto answerOf = [&](const std::string& command) {
    const core::testing::ShellResult result = core::testing::runShell(script(command) + " 2>&1");
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
  };
  // GET commands are asked again until the job has reached the state the README shows.
  auto expectAnswer = [&](const std::string& command, const std::vector<std::string>& shown) {
    std::string last;
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          last = answerOf(command);
          return showsEach(shown, last, jobId);
        },
        60s, 200ms))
        << command << "\nshown: " << shown.front() << "\nanswer: " << last;
  };

  const std::string submitted = answerOf(walk.commands[0]);
  core::json::Value job;
  ASSERT_FALSE(job.parse(submitted)) << submitted;
  jobId = job.getObject()["id"].getString();
  EXPECT_TRUE(sameAnswer(walk.answers[0].front(), submitted, jobId))
      << "shown: " << walk.answers[0].front() << "\nanswer: " << submitted;

  expectAnswer(walk.commands[1], walk.answers[1]);

  Background status(script(walk.commands[2]), sample.folder() + "/status.out");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return showsEach(walk.answers[2], status.output(), jobId); }, 60s))
      << status.output();
  Background outputStream(script(walk.commands[3]), sample.folder() + "/output.out");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return showsEach(walk.answers[3], outputStream.output(), jobId); }, 60s))
      << outputStream.output();

  const std::string controlled = answerOf(walk.commands[4]);
  EXPECT_TRUE(showsEach(walk.answers[4], controlled, jobId)) << controlled;
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return showsEach(walk.answers[5], status.output(), jobId); }, 60s))
      << status.output();
  // The output stream ends with the job.
  EXPECT_TRUE(testing_support::waitUntil([&] { return outputStream.exited(); }, 60s))
      << outputStream.output();

  expectAnswer(walk.commands[5], walk.answers[6]);
  EXPECT_EQ(sample.runner().stop(), 0) << sample.runner().stderrText();
}

}  // namespace
}  // namespace conformance_test
