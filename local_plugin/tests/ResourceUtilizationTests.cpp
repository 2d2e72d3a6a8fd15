// CPU and memory figures of real process trees read from /proc, the stat-file reader on
// fixture files, and the resource stream that samples a tree on its I/O context.

#include <local_plugin/LocalResourceUtilizationStream.hpp>
#include <local_plugin/ResourceUtilizationLinux.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <core/system/ProcessInfo.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/SpawnedProcess.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

using core::testing::SpawnedProcess;

// A shell running `script` in a process group of its own, so that stopping it ends its
// children too.
SpawnedProcess shellTree(const std::string& script) {
  return SpawnedProcess("/bin/sh", {"-c", script}, core::testing::inOwnGroup());
}

// Waits until the program has `count` descendants.
bool waitForDescendants(int pid, std::size_t count) {
  return testing_support::waitUntil(
      [&] {
        // A listing that fails counts as not yet: the wait then runs out.
        std::vector<core::system::ProcessInfo> children;
        (void)core::system::getChildProcesses(pid, &children);
        return children.size() == count;
      },
      10s);
}

std::string procPath(int pid, const char* file = "stat") {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

std::string field(const std::string& path, unsigned index) {
  std::string value;
  core::Error error = ResourceUtilization::readStatFields(core::FilePath(path), index, &value);
  EXPECT_FALSE(error) << path << " field " << index << ": " << error.asString();
  return value;
}

// Megabytes of one statm field of one process, read here independently.
double statmMegabytes(int pid, int index) {
  std::ifstream in(procPath(pid, "statm"));
  std::uint64_t pages = 0;
  for (int i = 0; i <= index; ++i)
    in >> pages;
  return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// ---- The stat-file reader --------------------------------------------------------------------

TEST(ResourceUtilizationStat, CommandNameWithSpacesAndParenthesesIsOneField) {
  // A copy of sleep whose name holds both; the kernel shows it in field 1 as it is.
  TempDir dir;
  SpawnedProcess sleeper(core::testing::sleepCopy(dir.str(), "a) (b c"), {"1000"});
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        core::system::ProcessInfo info;
        return !core::system::processInfo(sleeper.pid(), &info) && info.exe == "a) (b c";
      },
      10s));

  const std::string path = procPath(sleeper.pid());
  EXPECT_EQ(field(path, 1), "(a) (b c)");
  EXPECT_EQ(field(path, 3), std::to_string(::getpid()));  // the parent: this test
  // Fields 13 and 14 as the text after the last ")" gives them (field 2 is its first word),
  // from one copy of the file: the process's times may move on between two reads.
  const std::string text = testing_support::readFile(path);
  const std::string snapshot = dir.file("snapshot");
  std::ofstream(snapshot) << text;
  std::istringstream rest(text.substr(text.rfind(')') + 1));
  std::vector<std::string> after;
  for (std::string word; rest >> word;)
    after.push_back(word);
  ASSERT_GT(after.size(), 12u);
  EXPECT_EQ(field(snapshot, 1), "(a) (b c)");
  EXPECT_EQ(field(snapshot, 2), after[0]);
  EXPECT_EQ(field(snapshot, 13), after[11]);
  EXPECT_EQ(field(snapshot, 14), after[12]);
}

TEST(ResourceUtilizationStat, FixtureFiles) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string text;  // empty: no file
    unsigned index;
    int code;
    std::string expected;  // the field, or the error's description
  };
  const std::vector<Row> rows{
      {"missing", "", 0, ENOENT, "Cannot read stat file: " + dir.file("missing")},
      {"too short", "1 (x) S 2\n", 4, ESPIPE, "stat output was too short"},
      {"last field, newline trimmed", "1 (x) S 2\n", 3, 0, "2"},
      {"blanks collapse", "12  (x  y)   S\t \n", 2, 0, "S"},
      {"name kept whole", "7 (p (q) r) S 1\n", 1, 0, "(p (q) r)"},
      {"statm", "2500 1000 300 1 0 900 0\n", 1, 0, "1000"},
  };
  for (const Row& row : rows) {
    const core::FilePath path(dir.file(row.name));
    if (!row.text.empty())
      std::ofstream(path.getPath()) << row.text;
    std::string value;
    core::Error error = ResourceUtilization::readStatFields(path, row.index, &value);
    EXPECT_EQ(error.getCode(), row.code) << row.name;
    if (row.code == 0)
      EXPECT_EQ(value, row.expected) << row.name;
    else
      EXPECT_EQ(error.getProperty("description"), row.expected) << row.name;
  }
}

TEST(ResourceUtilizationStat, UnreadableFile) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  const std::string path = dir.file("stat");
  std::ofstream(path) << "1 (x) S 2\n";
  ::chmod(path.c_str(), 0600);
  const int code = core::testing::runAsUser("vx-bob", [&] {
    std::string value;
    core::Error error = ResourceUtilization::readStatFields(core::FilePath(path), 0, &value);
    const bool expected =
        error.getCode() == EACCES &&
        error.getProperty("description") == "Insufficient permission to read /proc/stat";
    return expected ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// ---- Figures of a tree -----------------------------------------------------------------------

// Visits the scanned tree plus processes the scan did not find, as if they had been found and
// exited before their files were read.
class TreeWithGoneProcesses : public ResourceUtilization {
 public:
  TreeWithGoneProcesses(int pid, std::vector<int> gone)
      : ResourceUtilization(pid), gone_(std::move(gone)) {}

 protected:
  core::Error listProcessTree(std::vector<int>* pPids) const override {
    if (core::Error error = ResourceUtilization::listProcessTree(pPids))
      return error;
    pPids->insert(pPids->end(), gone_.begin(), gone_.end());
    return core::Success();
  }

 private:
  std::vector<int> gone_;
};

TEST(ResourceUtilizationTree, MemoryIsSummedOverTheTreeAndGoneDescendantsAreSkipped) {
  SpawnedProcess tree = shellTree("sleep 1000 & sleep 1000 & wait");
  ASSERT_TRUE(waitForDescendants(tree.pid(), 2));
  std::vector<core::system::ProcessInfo> children;
  ASSERT_FALSE(core::system::getChildProcesses(tree.pid(), &children));

  // A pid that names no process any more: a child reaped here.
  SpawnedProcess reaped("/bin/true", {});
  const int gone = reaped.pid();
  reaped.stop();

  double expectedVirtual = statmMegabytes(tree.pid(), 0);
  double expectedResident = statmMegabytes(tree.pid(), 1);
  for (const core::system::ProcessInfo& child : children) {
    expectedVirtual += statmMegabytes(child.pid, 0);
    expectedResident += statmMegabytes(child.pid, 1);
  }
  for (ResourceUtilization* figures :
       {static_cast<ResourceUtilization*>(new ResourceUtilization(tree.pid())),
        static_cast<ResourceUtilization*>(new TreeWithGoneProcesses(tree.pid(), {gone}))}) {
    std::unique_ptr<ResourceUtilization> owned(figures);
    double virtualMb = 0;
    double residentMb = 0;
    double cpuTime = -1;
    ASSERT_FALSE(figures->getVirtualMemory(&virtualMb));
    ASSERT_FALSE(figures->getResidentMemory(&residentMb));
    ASSERT_FALSE(figures->getCpuTime(&cpuTime));
    // Sleeping processes: their pages stay as they were.
    EXPECT_DOUBLE_EQ(virtualMb, expectedVirtual);
    EXPECT_NEAR(residentMb, expectedResident, 0.5);
    EXPECT_GE(cpuTime, 0.0);
  }
}

TEST(ResourceUtilizationTree, EveryFigureFailsOnceTheMainProcessHasEnded) {
  SpawnedProcess ended("/bin/true", {});
  const int pid = ended.pid();
  ended.stop();
  ResourceUtilization figures(pid);
  double value = 0;
  struct Row {
    const char* name;
    std::function<core::Error()> call;
    std::string file;
  };
  const std::vector<Row> rows{
      {"sample", [&] { return figures.sample(); }, "stat"},
      {"cpu percent", [&] { return figures.getCpuPercent(&value); }, "stat"},
      {"cpu time", [&] { return figures.getCpuTime(&value); }, "stat"},
      {"virtual", [&] { return figures.getVirtualMemory(&value); }, "statm"},
      {"resident", [&] { return figures.getResidentMemory(&value); }, "statm"},
  };
  for (const Row& row : rows) {
    core::Error error = row.call();
    EXPECT_EQ(error.getCode(), ENOENT) << row.name;
    EXPECT_EQ(error.getProperty("description"),
              "Cannot read stat file: " + procPath(pid, row.file.c_str()))
        << row.name;
  }
}

TEST(ResourceUtilizationTree, CpuPercentOfTwoBusyProcessesIsTheSumOfBoth) {
  SpawnedProcess tree = shellTree("yes >/dev/null & yes >/dev/null & wait");
  ASSERT_TRUE(waitForDescendants(tree.pid(), 2));
  std::vector<core::system::ProcessInfo> children;
  ASSERT_FALSE(core::system::getChildProcesses(tree.pid(), &children));

  ResourceUtilization whole(tree.pid());
  ResourceUtilization one(children.front().pid);
  ASSERT_FALSE(whole.sample());
  ASSERT_FALSE(one.sample());
  std::this_thread::sleep_for(1s);
  double wholePercent = 0;
  double onePercent = 0;
  ASSERT_FALSE(whole.getCpuPercent(&wholePercent));
  ASSERT_FALSE(one.getCpuPercent(&onePercent));
  // Both processes get about the same share of whatever CPUs this test may use.
  EXPECT_GT(onePercent, 0.0);
  EXPECT_GT(wholePercent, 1.5 * onePercent) << "tree " << wholePercent << ", one " << onePercent;
}

// ---- The stream ------------------------------------------------------------------------------

struct Report {
  std::string sample;
  bool complete;
};

// A stream over its own I/O context, run by the test: `run` returns once nothing is pending,
// so a stream that stopped its timer lets it return.
class StreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalResourceUtilizationStream> makeStream(
      std::unique_ptr<ResourceUtilization> figures) {
    return std::make_shared<LocalResourceUtilizationStream>(
        std::move(figures), 1, context_,
        [this](const std::vector<plugins::StreamSequence>&, core::json::Object& sample,
               bool complete) {
          reports_.push_back({sample.write(), complete});
        });
  }

  boost::asio::io_context context_;
  std::vector<Report> reports_;
};

TEST_F(StreamTest, JobThatHasEndedNeverStarts) {
  SpawnedProcess ended("/bin/true", {});
  const int pid = ended.pid();
  ended.stop();
  auto stream = makeStream(std::make_unique<ResourceUtilization>(pid));
  EXPECT_EQ(stream->init().getCode(), ENOENT);
  context_.run();
  EXPECT_TRUE(reports_.empty());
}

TEST_F(StreamTest, JobThatEndsWhileStreamingGetsOneEmptyCompletingReport) {
  SpawnedProcess job("/bin/sleep", {"1000"});
  auto stream = makeStream(std::make_unique<ResourceUtilization>(job.pid()));
  ASSERT_FALSE(stream->init());
  // The first tick samples the running job.
  while (reports_.empty() && context_.run_one() > 0) {
  }
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_FALSE(reports_[0].complete);
  core::json::Object sample;
  ASSERT_FALSE(sample.parse(reports_[0].sample));
  EXPECT_TRUE(sample.hasMember("cpuPercent") && sample.hasMember("residentMemory"));

  job.stop();
  // The next tick fails and arms no timer, so the context runs dry.
  context_.run();
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].sample, "{}");
  EXPECT_TRUE(reports_[1].complete);
}

TEST_F(StreamTest, StopAndReleaseDuringAWaitReportNothing) {
  SpawnedProcess job("/bin/sleep", {"1000"});
  {
    // The last request leaves: the stream stops.
    auto stream = makeStream(std::make_unique<ResourceUtilization>(job.pid()));
    ASSERT_FALSE(stream->init());
    EXPECT_TRUE(stream->removeRequestId(1));
    context_.run();
    EXPECT_TRUE(reports_.empty());
  }
  context_.restart();
  {
    // The stream is dropped while its timer waits.
    auto stream = makeStream(std::make_unique<ResourceUtilization>(job.pid()));
    ASSERT_FALSE(stream->init());
    stream.reset();
    context_.run();
    EXPECT_TRUE(reports_.empty());
  }
}

// Figures whose CPU percent fails once with a given error; everything else succeeds.
class FiguresFailingOnce : public ResourceUtilization {
 public:
  explicit FiguresFailingOnce(core::Error failure)
      : ResourceUtilization(::getpid()), failure_(std::move(failure)) {}
  core::Error sample() override { return core::Success(); }
  core::Error getCpuPercent(double* pPercent) override {
    if (calls_++ == 0)
      return failure_;
    *pPercent = 50;
    return core::Success();
  }
  core::Error getCpuTime(double* pSeconds) override {
    *pSeconds = 1;
    return core::Success();
  }
  core::Error getVirtualMemory(double* pMegabytes) override {
    *pMegabytes = 2;
    return core::Success();
  }
  core::Error getResidentMemory(double* pMegabytes) override {
    *pMegabytes = 3;
    return core::Success();
  }

 private:
  core::Error failure_;
  int calls_ = 0;
};

TEST_F(StreamTest, NoUsableCpuSampleSkipsATickAndAnyOtherFailureEndsTheStream) {
  const std::string sample =
      R"({"cpuPercent":50.0,"cpuTime":1.0,"virtualMemory":2.0,"residentMemory":3.0})";
  struct Row {
    const char* name;
    int code;
    std::string first;  // the first report
    bool complete;
  };
  // A descendant that exits takes its CPU time with it, and when the clock does not move on
  // within the attempts the call ends with ETIMEDOUT: the job still runs.
  const std::vector<Row> rows{
      {"no usable sample", ETIMEDOUT, sample, false},
      {"unreadable", EACCES, "{}", true},
  };
  for (const Row& row : rows) {
    reports_.clear();
    context_.restart();
    auto stream = makeStream(std::make_unique<FiguresFailingOnce>(
        core::systemError(row.code, "figure failed", ERROR_LOCATION)));
    ASSERT_FALSE(stream->init()) << row.name;
    while (reports_.empty() && context_.run_one() > 0) {
    }
    ASSERT_EQ(reports_.size(), 1u) << row.name;
    EXPECT_EQ(reports_[0].sample, row.first) << row.name;
    EXPECT_EQ(reports_[0].complete, row.complete) << row.name;
    stream->removeRequestId(1);
    context_.run();
    EXPECT_EQ(reports_.size(), 1u) << row.name;
  }
}

}  // namespace
}  // namespace job_launcher::impls::local
