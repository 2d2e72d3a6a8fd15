// The cgroups logic over an in-memory file system: the contents a kernel would not produce
// (v1 files, malformed or short files, failing writes) and every message the logic forms.

#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/CgroupsApi.hpp>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>

namespace job_launcher::cgroups {
namespace {

using core::log::LogLevel;
using Strings = std::vector<std::string>;

// Makes "/a/b/" and "/a/b" the same map key. The size check keeps the root "/" from becoming an
// empty string.
std::string normal(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// Files and directories in maps. A write stores the text, unless an answer is set for the
// file: then the file afterwards reads the answer, as a kernel file reads back its own form.
class FakeOperations : public CgroupsApi::ICgroupsExternalOperations {
 public:
  // Only exact entries count: parents are not derived, so registering a group does not make the
  // directory above it exist. A path that has just an entry in readErrors does not exist either.
  bool exists(const core::FilePath& path) override {
    const std::string name = normal(path.getPath());
    return files.count(name) > 0 || directories.count(name) > 0;
  }
  core::Result<std::string> readStringFromFile(const core::FilePath& path) override {
    // Counts failed reads too, so a test can show that a call was refused before it read any file.
    ++reads;
    const std::string name = normal(path.getPath());
    // Looked up before the contents, so a file can exist and still fail to be read.
    if (auto it = readErrors.find(name); it != readErrors.end())
      return core::unexpected(it->second);
    auto it = files.find(name);
    if (it == files.end())
      return core::unexpected(core::systemError(ENOENT, ERROR_LOCATION));
    return it->second;
  }
  core::Error ensureDirectory(const core::FilePath& path) override {
    // Recorded before the outcome is decided, so `created` lists failed attempts as well. With
    // ensureCreates off the call reports success but adds no directory.
    created.push_back(path.getPath());
    if (ensureError)
      return *ensureError;
    if (ensureCreates)
      directories.insert(normal(path.getPath()));
    return core::Success();
  }
  core::Error removeDirectory(const std::string& path) override {
    // Succeeds even for an unknown directory, so an error for a missing group has to come from the
    // API's own check. Files below the directory stay in the map.
    removed.push_back(path);
    directories.erase(normal(path));
    return core::Success();
  }
  core::Error writeStringToFile(const core::FilePath& path, const std::string& text) override {
    const std::string name = normal(path.getPath());
    // Records attempts, not successes: a write that then fails is listed here but leaves the
    // file's contents as they were.
    writes.emplace_back(name, text);
    if (auto it = writeErrors.find(name); it != writeErrors.end())
      return it->second;
    auto answer = answers.find(name);
    // An answer stays in force for every later write to the file until the test removes it. The
    // entry is created if the file was not there before.
    files[name] = answer != answers.end() ? answer->second : text;
    return core::Success();
  }
  core::Result<std::uint64_t> getPageSize() override { return pageSize; }
  core::Result<std::uint64_t> getCpuCount() override {
    ++cpuCountCalls;
    if (cpuCountError)
      return core::unexpected(*cpuCountError);
    return cpuCount;
  }

  // Keys must be given without a trailing slash: lookups normalise the requested path but not the
  // stored key. This holds for all the maps and for the set.
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  std::map<std::string, std::string> answers;
  std::map<std::string, core::Error> readErrors;
  std::map<std::string, core::Error> writeErrors;
  std::optional<core::Error> ensureError;
  std::optional<core::Error> cpuCountError;
  bool ensureCreates = true;
  // This is also the tolerance in the memory tests, whose expected warning says "+/-4096".
  std::uint64_t pageSize = 4096;
  std::uint64_t cpuCount = 4;

  // In call order. Paths in `writes` are normalised, while `created` and `removed` keep them as
  // the API passed them.
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> created;
  std::vector<std::string> removed;
  int reads = 0;
  int cpuCountCalls = 0;
};

const std::string kGroup = "/sys/fs/cgroup/vx.slice/jobs/job1";

class CgroupsApiTest : public ::testing::Test {
 protected:
  CgroupsApiTest() : fake(std::make_shared<FakeOperations>()), api(fake) {
    // Only the directory exists, none of its control files. That is why many tests can begin with
    // the missing-file error and add the file afterwards.
    fake->directories.insert(kGroup);
  }

  // An Error converts to true when it holds a failure, so EXPECT_FALSE around an API call
  // elsewhere in these tests asserts success. The description is compared in full, so any change
  // of wording in the API shows up here.
  void expectError(const core::Error& error, int code, const std::string& description) {
    EXPECT_TRUE(error) << description;
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getCode(), code) << description;
    EXPECT_EQ(error.getProperty("description"), description);
  }
  template <typename T>
  void expectError(const core::Result<T>& result, int code, const std::string& description) {
    // A failed ASSERT leaves only this helper, not the test that called it. A caller that goes on
    // to use result.error() must check again itself.
    ASSERT_FALSE(result.has_value()) << description;
    expectError(result.error(), code, description);
  }

  // Must stay declared before `api`: members are initialised in declaration order, and `api` is
  // built from this pointer. The test shares the object, so it can change files after the API was
  // constructed.
  std::shared_ptr<FakeOperations> fake;
  CgroupsApi api;
};

// ---- locating groups -----------------------------------------------------------------------

TEST_F(CgroupsApiTest, CurrentCgroupFromTheProcessFile) {
  struct Row {
    const char* content;
    const char* expected;  // null: the v1 error
  };
  // Whitespace around the content is dropped, but the root group keeps its slash. Content that
  // starts with a v1 line is refused even if a "0::" line follows, and empty content counts as v1
  // too.
  const Row rows[] = {
      {"0::/", "/sys/fs/cgroup/"},
      {"0::/a/b\n  \t", "/sys/fs/cgroup/a/b"},
      {"\n 0::/a/b\n", "/sys/fs/cgroup/a/b"},
      {"12:cpu,cpuacct:/x\n4:memory:/x\n0::/x\n", nullptr},
      {"1:name=systemd:/\n", nullptr},
      {"", nullptr},
  };
  // Each group must exist for the lookup to succeed. "/x" is registered as well, so the row with
  // mixed lines can fail only because of its format and not because of a missing directory.
  fake->directories.insert("/sys/fs/cgroup");
  fake->directories.insert("/sys/fs/cgroup/a/b");
  fake->directories.insert("/sys/fs/cgroup/x");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    fake->files["/proc/self/cgroup"] = row.content;
    auto group = api.getCurrentCgroup();
    if (row.expected != nullptr) {
      ASSERT_TRUE(group.has_value()) << group.error();
      EXPECT_EQ(*group, row.expected);
    } else {
      expectError(group, EOPNOTSUPP, "cgroups v1 detected but only cgroups v2 is supported");
      // Repeated here because the ASSERT inside expectError does not end this test, and error()
      // may only be used on a failed result.
      ASSERT_FALSE(group.has_value());
      EXPECT_EQ(group.error().getProperty(kCgroupsVersionProperty), "1");
    }
  }
}

TEST_F(CgroupsApiTest, CurrentCgroupThatCannotBeReachedFails) {
  expectError(api.getCurrentCgroup(), ENOENT,
              "Unable to access /proc/self/cgroup to read current cgroup for this process. Are "
              "/proc or cgroup filesystems mounted?");

  // The file now parses, but no directory is registered for "/gone", so the second of the two
  // existence checks fails.
  fake->files["/proc/self/cgroup"] = "0::/gone\n";
  expectError(api.getCurrentCgroup(), ENOENT,
              "Unable to access this process's cgroup at /sys/fs/cgroup/gone Is the cgroup "
              "filesystem mounted correctly? (probably due to namespaces)");

  const core::Error readError = core::systemError(EACCES, ERROR_LOCATION);
  // The file is still in the map, so the existence check passes and the read itself fails. That
  // error has to come back unchanged, without a new description.
  fake->readErrors.emplace("/proc/self/cgroup", readError);
  auto group = api.getCurrentCgroup();
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error(), readError);
}

TEST_F(CgroupsApiTest, JobsCgroupIsTheSiblingOfTheCurrentGroup) {
  // The last path component is replaced: "/a/launcher" leads to "/a/jobs". The first call fails
  // because only the launcher's own directory exists so far.
  fake->files["/proc/self/cgroup"] = "0::/a/launcher\n";
  fake->directories.insert("/sys/fs/cgroup/a/launcher");
  expectError(api.getJobsCgroup(), ENOENT,
              "Unable to access this process's jobs cgroup at /sys/fs/cgroup/a/jobs");

  fake->directories.insert("/sys/fs/cgroup/a/jobs");
  auto jobs = api.getJobsCgroup();
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  EXPECT_EQ(*jobs, "/sys/fs/cgroup/a/jobs");
}

// getJobsCgroup asks the object's own getCurrentCgroup, so an override is honoured.
TEST_F(CgroupsApiTest, JobsCgroupUsesTheOverriddenCurrentGroup) {
  struct Override : CgroupsApi {
    using CgroupsApi::CgroupsApi;
    core::Result<std::string> getCurrentCgroup() override { return std::string("/c/x/launcher"); }
  };
  Override overridden(fake);
  // No /proc/self/cgroup is set up, so the base version of getCurrentCgroup would fail with
  // ENOENT. Success therefore proves that the override was called.
  fake->directories.insert("/c/x/jobs");
  auto jobs = overridden.getJobsCgroup();
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  EXPECT_EQ(*jobs, "/c/x/jobs");
}

// ---- creating and removing ---------------------------------------------------------------

TEST_F(CgroupsApiTest, ChildNamesThatDoNotLeadBelowTheParentCreateNothing) {
  const std::string parent = "/sys/fs/cgroup/vx.slice/jobs";
  fake->directories.insert(parent);
  fake->directories.insert(parent + "/old");
  // "old" exists already and "" names the parent itself. The others lead outside: "a/../../b" goes
  // down to a, back to jobs and up to vx.slice, ending at vx.slice/b. All of them get the same
  // "already exists" answer.
  for (const std::string name : {"old", "", "/sys/fs/cgroup/other", "../escape", "a/../../b"}) {
    SCOPED_TRACE(name);
    expectError(api.createChildCgroup(parent, name), EEXIST,
                "Child cgroup (" + name + ") already exists under parent group " + parent);
  }
  EXPECT_TRUE(fake->created.empty());
}

TEST_F(CgroupsApiTest, CreateChildCgroup) {
  const std::string parent = "/sys/fs/cgroup/vx.slice/jobs";
  // Fails although kGroup lies below this parent, since the fake does not infer parent
  // directories.
  expectError(api.createChildCgroup(parent, "job2"), ENOENT,
              "Parent cgroup (" + parent + ") does not exist");

  fake->directories.insert(parent);
  auto child = api.createChildCgroup(parent, "job2");
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(*child, parent + "/job2");
  EXPECT_EQ(fake->created, Strings{parent + "/job2"});

  const core::Error mkdirError = core::systemError(EACCES, ERROR_LOCATION);
  // A failure from ensureDirectory is handed on as it is, while the case after it needs a
  // description of the API's own.
  fake->ensureError = mkdirError;
  auto failed = api.createChildCgroup(parent, "job3");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), mkdirError);

  fake->ensureError.reset();
  // The fake now reports success without creating anything, so the API has to look for the
  // directory after the call and not trust the return value.
  fake->ensureCreates = false;
  expectError(api.createChildCgroup(parent, "job4"), ENOENT,
              "Child cgroup (" + parent + "/job4) was not created");
}

TEST_F(CgroupsApiTest, RemoveGroup) {
  // The empty `removed` list shows that the check for existence comes before the removal; the fake
  // itself would have reported success.
  expectError(api.removeGroup(kGroup + "/none"), ENOENT,
              "Cannot remove non-existent cgroup " + kGroup + "/none");
  EXPECT_TRUE(fake->removed.empty());
  EXPECT_FALSE(api.removeGroup(kGroup));
  EXPECT_EQ(fake->removed, Strings{kGroup});
  EXPECT_FALSE(api.groupExists(kGroup));
}

// ---- processes ---------------------------------------------------------------------------

TEST_F(CgroupsApiTest, GroupProcsAreTheLinesOfTheFile) {
  expectError(api.getGroupProcs(kGroup), ENOENT,
              "cgroup.procs file does not exist or cannot be accessed in cgroup " + kGroup);
  fake->files[kGroup + "/cgroup.procs"] = "";
  // An empty file gives an empty list and not a list with one empty string.
  EXPECT_EQ(api.getGroupProcs(kGroup).value(), Strings{});
  fake->files[kGroup + "/cgroup.procs"] = "12\n345\n";
  // The final newline produces a last empty element, so two processes give three entries and
  // callers cannot take the size as a process count. The extra parentheses keep the commas in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(api.getGroupProcs(kGroup).value(), (Strings{"12", "345", ""}));
}

TEST_F(CgroupsApiTest, TransferredProcessMustBeListedExactly) {
  const std::string procs = kGroup + "/cgroup.procs";
  expectError(api.transferProcessToGroup(kGroup, "123"), ENOENT,
              "cgroup.procs file does not exist or cannot be accessed in cgroup " + kGroup);
  EXPECT_TRUE(fake->writes.empty());

  fake->files[procs] = "";
  // Stands for a group that already holds process 7. Success needs a whole line equal to the given
  // text, wherever it is in the list.
  fake->answers[procs] = "7\n123\n";
  EXPECT_FALSE(api.transferProcessToGroup(kGroup, "123"));
  // The kernel lists the number without its leading zero, so the text does not match.
  expectError(api.transferProcessToGroup(kGroup, "0123"), ESRCH,
              "Process 0123 was not transferred to cgroup " + kGroup);
  using Write = std::pair<std::string, std::string>;
  // Both requests reached the file, so the refusal of "0123" came from reading the list back and
  // not from a check before the write.
  EXPECT_EQ(fake->writes, (std::vector<Write>{{procs, "123"}, {procs, "0123"}}));

  const core::Error writeError = core::systemError(ESRCH, ERROR_LOCATION);
  fake->writeErrors.emplace(procs, writeError);
  EXPECT_EQ(api.transferProcessToGroup(kGroup, "999999"), writeError);
}

TEST_F(CgroupsApiTest, LiveProcessesFromTheEventsFile) {
  const std::string events = kGroup + "/cgroup.events";
  expectError(api.hasLiveProcesses(kGroup), ENOENT,
              "cgroup.events file does not exist or cannot be accessed in cgroup " + kGroup);

  struct Row {
    const char* content;
    // Empty when an error is expected; `code` and `description` matter only then.
    std::optional<bool> live;
    int code;
    const char* description;
  };
  // The "populated" line may stand anywhere, may have several spaces before its value and may lack
  // the final newline. A leading space is not tolerated, and the message quotes the line with that
  // space. An empty file gives ENOENT, whereas one that merely lacks the line gives EINVAL.
  const Row rows[] = {
      {"populated 0\nfrozen 0\n", false, 0, ""},
      {"populated 1\n", true, 0, ""},
      {"populated  1\n", true, 0, ""},
      {"frozen 0\npopulated 1", true, 0, ""},
      {" populated 1\n", std::nullopt, EINVAL,
       "cgroup.events file contains an unexpected \"populated\" line format:  populated 1"},
      {"populated\n", std::nullopt, EINVAL,
       "cgroup.events file contains an unexpected \"populated\" line format: populated"},
      {"populated yes\n", std::nullopt, EINVAL,
       "cgroup.events file contains an unexpected \"populated\" line value: yes"},
      {"frozen 0\n", std::nullopt, EINVAL,
       "cgroup.events file does not contain a \"populated\" line"},
      {"", std::nullopt, ENOENT, "cgroup.events file is empty in cgroup"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    fake->files[events] = row.content;
    auto live = api.hasLiveProcesses(kGroup);
    // Tests whether a value is present, not the value itself: the "populated 0" row holds false
    // and still belongs in this branch.
    if (row.live) {
      ASSERT_TRUE(live.has_value()) << live.error();
      EXPECT_EQ(*live, *row.live);
    } else {
      expectError(live, row.code, row.description);
    }
  }
}

// ---- controllers -------------------------------------------------------------------------

TEST_F(CgroupsApiTest, ControllerLists) {
  expectError(api.getAvailableControllers(kGroup), ENOENT,
              "cgroup.controllers file does not exist or cannot be accessed in cgroup " + kGroup);
  fake->files[kGroup + "/cgroup.controllers"] = "";
  // Unlike getGroupProcs, an empty file gives one empty string here. Callers that want to know
  // whether there are controllers must test for that element and not for an empty list.
  EXPECT_EQ(api.getAvailableControllers(kGroup).value(), Strings{""});
  fake->files[kGroup + "/cgroup.controllers"] = "cpu io memory\n";
  EXPECT_EQ(api.getAvailableControllers(kGroup).value(), (Strings{"cpu", "io", "memory"}));
  // A carriage return before the newline is dropped too; otherwise the name would be "memory\r"
  // and match nothing.
  fake->files[kGroup + "/cgroup.subtree_control"] = "memory\r\n";
  EXPECT_EQ(api.getEnabledControllers(kGroup).value(), Strings{"memory"});
}

TEST_F(CgroupsApiTest, EnableControllersWritesOneRequestAndChecksIt) {
  const std::string subtree = kGroup + "/cgroup.subtree_control";
  fake->files[kGroup + "/cgroup.controllers"] = "cpuset cpu io memory pids\n";
  fake->files[subtree] = "";

  struct Row {
    const char* readBack;
    int code;
    std::string description;
  };
  // Extra controllers such as io do no harm, but each requested one must be read back. With only
  // memory enabled the error names cpu, the first one missing. The list in that message is the raw
  // file text, hence its newline.
  const Row rows[] = {
      {"cpu io memory\n", 0, ""},
      {"memory\n", EINVAL,
       "Controller cpu could not be enabled on cgroup " + kGroup +
           ". Enabled controllers are memory\n"},
      {"", EINVAL,
       "Failed to enable any controller in cgroup " + kGroup +
           ". Requested controllers: +cpu +memory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.readBack);
    // The fake's list grows across rows, so it is emptied to let each row be compared with exactly
    // one write.
    fake->writes.clear();
    fake->answers[subtree] = row.readBack;
    core::Error error = api.enableCgroupControllers(kGroup, {"cpu", "memory"});
    if (row.code == 0)
      EXPECT_FALSE(error) << error;
    else
      expectError(error, row.code, row.description);
    using Write = std::pair<std::string, std::string>;
    // Holds for the failing rows as well: both controllers go out in a single write, and a failed
    // check leads to no second attempt.
    EXPECT_EQ(fake->writes, (std::vector<Write>{{subtree, "+cpu +memory"}}));
  }
}

TEST_F(CgroupsApiTest, RefusedControllerRequestsWriteNothing) {
  const std::string available = kGroup + "/cgroup.controllers";
  const std::string subtree = kGroup + "/cgroup.subtree_control";
  // The refusals come in a fixed order: an empty request, a missing cgroup.controllers, a missing
  // cgroup.subtree_control, then an unavailable controller. Each step below adds just what the
  // previous error lacked.
  expectError(api.enableCgroupControllers(kGroup, {}), EINVAL,
              "No controllers specified to enable in cgroup " + kGroup);
  expectError(api.enableCgroupControllers(kGroup, {"cpu"}), ENOENT,
              "cgroup.controllers file does not exist or cannot be accessed in cgroup " + kGroup);
  fake->files[available] = "cpu io memory\n";
  expectError(
      api.enableCgroupControllers(kGroup, {"cpu"}), ENOENT,
      "cgroup.subtree_control file does not exist or cannot be accessed in cgroup " + kGroup);
  fake->files[subtree] = "";
  // cpu is available and two others are not; the message names the first of them, hugetlb. The
  // valid cpu is not enabled on its own either, as the check of `writes` below shows.
  expectError(api.enableCgroupControllers(kGroup, {"cpu", "hugetlb", "rdma"}), EINVAL,
              "Controller hugetlb is not available in cgroup " + kGroup +
                  " Available controllers are: cpu, io, memory");
  EXPECT_TRUE(fake->writes.empty());
}

// ---- CPU limits --------------------------------------------------------------------------

TEST_F(CgroupsApiTest, CpuLimitFromCpuMax) {
  const std::string cpuMax = kGroup + "/cpu.max";
  expectError(api.getCpuLimit(kGroup), ENOENT,
              "cpu.max file does not exist or cannot be accessed in group " + cpuMax);
  struct Row {
    const char* content;
    std::uint64_t cpus;
    int code;
    std::string description;
  };
  // The quota divided by the period is rounded to the nearest whole CPU, halves up: 150000/100000
  // is 1.5 and gives 2, 0.5 gives 1, 0.4 gives 0. "max" gives the host's 4 CPUs. A period of
  // 99999999999, more than 32 bits can hold, is refused. Format errors name the file, value errors
  // the group.
  const Row rows[] = {
      {"max 100000\n", 4, 0, ""},
      {"150000 100000\n", 2, 0, ""},
      {"50000 100000\n", 1, 0, ""},
      {"40000 100000\n", 0, 0, ""},
      {"400000 100000\r\n", 4, 0, ""},
      {"max", 0, EINVAL, "Unexpected format for cpu.max controller: max in group " + cpuMax},
      {"1 2 3", 0, EINVAL, "Unexpected format for cpu.max controller: 1 2 3 in group " + cpuMax},
      {"100000 0\n", 0, EINVAL,
       "Invalid period value for cpu.max controller: 100000 0 in group " + kGroup},
      {"abc 100000\n", 0, EINVAL,
       "Failed to parse numeric values for cpu.max controller: abc 100000 in group " + kGroup},
      {"100000 99999999999\n", 0, EINVAL,
       "Failed to parse numeric values for cpu.max controller: 100000 99999999999 in group " +
           kGroup},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    fake->files[cpuMax] = row.content;
    auto cpus = api.getCpuLimit(kGroup);
    if (row.code == 0) {
      ASSERT_TRUE(cpus.has_value()) << cpus.error();
      EXPECT_EQ(*cpus, row.cpus);
    } else {
      expectError(cpus, row.code, row.description);
    }
  }
  const core::Error countError = core::systemError(ENOSYS, ERROR_LOCATION);
  // The file still holds the last row's bad period, yet the count's error is expected: the CPU
  // count is asked for before the values are parsed.
  fake->cpuCountError = countError;
  EXPECT_EQ(api.getCpuLimit(kGroup).error(), countError);
}

TEST_F(CgroupsApiTest, SetCpuLimitWritesQuotaAndKeepsThePeriod) {
  const std::string cpuMax = kGroup + "/cpu.max";
  struct Row {
    std::uint64_t hostCpus;
    const char* before;
    std::uint64_t cpus;
    const char* written;
    bool minimumWarning;
  };
  // The quota is the CPU count times the period already in the file: 2 CPUs of 100000 give "200000
  // 100000". A limit equal to the host's CPU count is written as "max", whatever quota was there
  // before. With a period of 200, 2 CPUs would give 400, which is raised to the minimum of 1000.
  const Row rows[] = {
      {4, "max 100000\n", 2, "200000 100000", false},
      {4, "max 100000\n", 1, "100000 100000", false},
      {4, "100000 100000\n", 4, "max 100000", false},
      {4, "max 200\n", 2, "1000 200", true},
      // The quota's own warning comes before the choice of "max".
      {2, "max 200\n", 2, "max 200", true},
      // 43000 CPUs of 100000 us overflow 32 bits; the quota must not wrap.
      {64000, "max 100000\n", 43000, "4300000000 100000", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    test_support::LogCapture log;
    fake->cpuCount = row.hostCpus;
    // No answer is set for the file, so the fake reads back exactly what was written and the API's
    // check afterwards passes.
    fake->files[cpuMax] = row.before;
    fake->writes.clear();
    EXPECT_FALSE(api.setCpuLimit(kGroup, row.cpus));
    using Write = std::pair<std::string, std::string>;
    EXPECT_EQ(fake->writes, (std::vector<Write>{{cpuMax, row.written}}));
    EXPECT_EQ(log.contains(LogLevel::WARNING,
                           "is less than the minimum quota of 1000. Setting limit to 1000"),
              row.minimumWarning);
    // Makes a disabled debug level fail here with a clear cause, before the search for the debug
    // message.
    ASSERT_TRUE(core::log::isLogLevel(LogLevel::DEBUG));
    EXPECT_TRUE(
        log.contains(LogLevel::DEBUG, "Setting cpu limit to: " + std::to_string(row.cpus) +
                                          " cpus with total: " + std::to_string(row.hostCpus) +
                                          " for: " + kGroup));
  }
}

TEST_F(CgroupsApiTest, RefusedCpuLimitsWriteNothing) {
  const std::string cpuMax = kGroup + "/cpu.max";
  fake->files[cpuMax] = "max 100000\n";

  expectError(
      api.setCpuLimit(kGroup, 0), EINVAL,
      "Invalid limit value for cpu controller: 0 must be greater than 0. For cgroup " + kGroup);
  // Zero is refused before the host is asked for anything: neither the CPU count nor a file was
  // read.
  EXPECT_EQ(fake->cpuCountCalls, 0);
  EXPECT_EQ(fake->reads, 0);

  expectError(api.setCpuLimit(kGroup, 5), EINVAL,
              "Invalid limit value for cpu controller: 5 must be less than or equal to the "
              "number of CPUs (4). For cgroup " +
                  kGroup);
  // Comparing 5 with the host's 4 CPUs needs the count, but cpu.max is still untouched.
  EXPECT_EQ(fake->reads, 0);

  struct Row {
    const char* content;
    int code;
    std::string description;
  };
  // Setting a limit needs only the period from the old contents, so these rows spoil just that:
  // zero, not a number, and absent. The message for the absent one quotes the text with its
  // newline.
  const Row rows[] = {
      {"max 0\n", EINVAL, "Invalid period value for cpu.period controller: 0 in group " + kGroup},
      {"max x\n", EINVAL,
       "Failed to parse numeric value for cpu.max controller: x in group " + kGroup},
      {"max\n", EINVAL, "Unexpected format for cpu.max controller: max\n in group " + cpuMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    fake->files[cpuMax] = row.content;
    expectError(api.setCpuLimit(kGroup, 2), row.code, row.description);
  }
  // `writes` is not cleared in this test, so this one check covers every refusal above.
  EXPECT_TRUE(fake->writes.empty());
}

TEST_F(CgroupsApiTest, CpuLimitThatDidNotTakeFailsAndStays) {
  const std::string cpuMax = kGroup + "/cpu.max";
  fake->files[cpuMax] = "max 100000\n";
  // Plays a kernel that accepts the write but keeps its old value. The API expects 2 x 100000 =
  // 200000 and finds "max".
  fake->answers[cpuMax] = "max 100000\n";
  expectError(api.setCpuLimit(kGroup, 2), EINVAL,
              "Failed to set cpu limit in group " + kGroup + ". Expected 200000 but got max");

  // The reverse case: 4 CPUs are all the host has, so "max" is written and a number read back
  // means failure.
  fake->answers[cpuMax] = "100000 100000\n";
  expectError(api.setCpuLimit(kGroup, 4), EINVAL,
              "Failed to set cpu limit in group " + kGroup + ". Expected \"max\" but got 100000");
  // One write for each call: after a mismatch the API neither tries again nor writes the old value
  // back.
  EXPECT_EQ(fake->writes.size(), 2u);

  const core::Error writeError = core::systemError(EINVAL, ERROR_LOCATION);
  // The fake checks for a write error before it applies the answer, so this call fails at the
  // write and its error is returned unchanged.
  fake->writeErrors.emplace(cpuMax, writeError);
  EXPECT_EQ(api.setCpuLimit(kGroup, 2), writeError);
}

// ---- memory limits -----------------------------------------------------------------------

TEST_F(CgroupsApiTest, MemoryLimitFromMemoryHigh) {
  const std::string high = kGroup + "/memory.high";
  expectError(api.getMemoryLimit(kGroup), ENOENT,
              "memory.high file does not exist in cgroup " + kGroup);
  // Present with a different number to show that the limit comes from memory.high alone: the
  // result below is 0, which stands for "max", and not 123.
  fake->files[kGroup + "/memory.max"] = "123\n";
  fake->files[high] = "max\n";
  EXPECT_EQ(api.getMemoryLimit(kGroup).value(), 0u);
  fake->files[high] = "1073741824\n";
  EXPECT_EQ(api.getMemoryLimit(kGroup).value(), 1073741824u);
  // Only plain byte counts are read; a size suffix is an error and is not expanded.
  fake->files[high] = "1G\n";
  expectError(api.getMemoryLimit(kGroup), EINVAL,
              "Failed to parse numeric value for memory.high controller: 1G in group " + kGroup);
}

TEST_F(CgroupsApiTest, SetMemoryLimitWritesHighThenCeiling) {
  const std::string high = kGroup + "/memory.high";
  const std::string max = kGroup + "/memory.max";
  using Write = std::pair<std::string, std::string>;
  struct Row {
    std::uint64_t bytes;
    std::uint64_t overhead;
    const char* highWritten;
    const char* maxWritten;
    const char* highReadBack;
    const char* maxReadBack;
    bool pageWarning;
  };
  // The ceiling is the limit plus the overhead in percent, cut to whole bytes: 1073741824 plus 20
  // % is 1288490188.8, written as 1288490188. The value read back is 3276 bytes lower, within one
  // page of 4096. The last row is off by 100000 and gives a warning, but the call still succeeds.
  // Zero bytes means "max" in both files, whatever the overhead.
  const Row rows[] = {
      {0, 20, "max", "max", "max\n", "max\n", false},
      // The kernel rounds the ceiling down to a whole page: within tolerance.
      {1073741824, 20, "1073741824", "1288490188", "1073741824\n", "1288486912\n", false},
      {1073741824, 0, "1073741824", "1073741824", "1073741824\n", "1073741824\n", false},
      {1000000, 50, "1000000", "1500000", "1000000\n", "1400000\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxWritten);
    test_support::LogCapture log;
    fake->files[high] = "max\n";
    fake->files[max] = "max\n";
    fake->answers[high] = row.highReadBack;
    fake->answers[max] = row.maxReadBack;
    fake->writes.clear();
    EXPECT_FALSE(api.setMemoryLimit(kGroup, row.bytes, row.overhead));
    // The order is part of the check: memory.high first, then memory.max.
    EXPECT_EQ(fake->writes, (std::vector<Write>{{high, row.highWritten}, {max, row.maxWritten}}));
    // Seven characters are the number in "1400000\n" without its newline, as the message shows it.
    // Only that row expects the warning.
    EXPECT_EQ(
        log.contains(LogLevel::WARNING, "Failed to set memory limit in group " + max +
                                            ". Expected " + row.maxWritten + " +/-4096 but got " +
                                            std::string(row.maxReadBack).substr(0, 7)),
        row.pageWarning);
    EXPECT_TRUE(
        log.contains(LogLevel::DEBUG, std::string("Setting memory limit to: ") + row.highWritten +
                                          " with total: " + row.maxWritten + " for: " + kGroup));
  }
}

TEST_F(CgroupsApiTest, MemoryLimitFailuresAreReturnedAndNothingIsUndone) {
  const std::string high = kGroup + "/memory.high";
  const std::string max = kGroup + "/memory.max";
  expectError(api.setMemoryLimit(kGroup, 1, 0), ENOENT,
              "memory.high file does not exist or cannot be accessed in cgroup " + kGroup);
  fake->files[high] = "max\n";
  // memory.high exists by now, yet nothing is written to it: both files are checked before the
  // first write, so a missing memory.max cannot leave half a limit behind.
  expectError(api.setMemoryLimit(kGroup, 1, 0), ENOENT,
              "memory.max file does not exist or cannot be accessed in cgroup " + kGroup);
  EXPECT_TRUE(fake->writes.empty());
  fake->files[max] = "max\n";

  // A limit the kernel ignored reads back as "max".
  fake->answers[high] = "max\n";
  // Reading back "max" when a number was written is an error, while a number that is merely too
  // far off only gives a warning.
  expectError(api.setMemoryLimit(kGroup, 8192, 0), EINVAL,
              "Failed to set memory limit in group " + high + ". Expected 8192 but got max");
  fake->answers.clear();

  // memory.high takes its value normally here, so the failure comes from the check of the second
  // file. The message quotes the text as read, newline included.
  fake->answers[max] = "lots\n";
  expectError(api.setMemoryLimit(kGroup, 8192, 0), EINVAL,
              "Failed to parse numeric value for memory controller: lots\n in group " + max);
  fake->answers.clear();

  // The second write fails: the first value stays.
  const core::Error writeError = core::systemError(EBUSY, ERROR_LOCATION);
  fake->writeErrors.emplace(max, writeError);
  EXPECT_EQ(api.setMemoryLimit(kGroup, 8192, 0), writeError);
  // Shows the state after a partial failure: the new memory.high is in force while memory.max
  // keeps its old value. Callers that need both or neither must restore the first themselves.
  EXPECT_EQ(fake->files[high], "8192");

  // The first write fails: the second is not tried.
  fake->writeErrors.clear();
  fake->writeErrors.emplace(high, writeError);
  fake->writes.clear();
  EXPECT_EQ(api.setMemoryLimit(kGroup, 4096, 0), writeError);
  EXPECT_EQ(fake->writes.size(), 1u);
}

TEST_F(CgroupsApiTest, CpuCountIsPassedThrough) {
  fake->cpuCount = 12;
  EXPECT_EQ(api.getCpuCount().value(), 12u);
  const core::Error countError = core::systemError(ENOSYS, ERROR_LOCATION);
  // The count's error reaches the caller unchanged, just as it does through getCpuLimit.
  fake->cpuCountError = countError;
  EXPECT_EQ(api.getCpuCount().error(), countError);
}

}  // namespace
}  // namespace job_launcher::cgroups
