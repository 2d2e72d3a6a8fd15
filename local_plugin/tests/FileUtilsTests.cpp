// Job files, output paths and node files in a real scratch tree. The output directories are
// made and cleaned through the drastel stand-in as the accounts of scripts/test-fixtures.

#include <local_plugin/FileUtils.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <local_plugin/Names.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <local_plugin/Util.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;

// A job of this node with every member the Local plugin writes, and strings holding the
// Unicode line and paragraph separators.
constexpr char kJobJson[] =
    R"({"id":"job-1","cluster":"Local","name":"the job","group":"vx-staff","user":"vx-alice",)"
    R"("queues":[],"workingDirectory":"/home/vx-alice","host":"node-a","status":"Running",)"
    R"("statusMessage":"line one)"
    "\xe2\x80\xa8"
    R"(line two)"
    "\xe2\x80\xa9"
    R"(end","statusCode":"0","pid":4242,"exitCode":3,"command":"echo hi","exe":"",)"
    R"("stdoutFile":"","stderrFile":"","stdin":"input)"
    "\xe2\x80\xa8"
    R"(\r\n","args":["-a","b c"],"environment":[{"name":"A","value":"1)"
    "\xe2\x80\xa9"
    R"("}],"placementConstraints":[],)"
    R"("lastUpdateTime":"2024-03-05T14:07:09.250000Z","submissionTime":"2024-03-05T14:07:09Z",)"
    R"("exposedPorts":[],"mounts":[{"mountPath":"/data","readOnly":true,"mountSource":)"
    R"({"type":"host","source":{"path":"/srv/data"}}}],"config":[{"name":"c","value":"1"}],)"
    R"("resourceLimits":[{"type":"cpuCount","value":"2"},{"type":"memory","value":"1024"}],)"
    R"("tags":["t"],"metadata":{"k":[1,2]},"resourceProfile":"small","systemJob":false,)"
    R"("instanceId":""})";

JobPtr jobFromJson(const std::string& text) {
  JobPtr job;
  const core::Error error = Job::fromJson(testing_support::parseObject(text), &job, true);
  EXPECT_FALSE(error) << error.asString();
  return job;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_uid;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Jobs' users must reach their output directories below the scratch tree.
    ASSERT_EQ(::chmod(scratch_.str().c_str(), 0755), 0);
    ASSERT_FALSE(files_.initialize());
  }

  void write(const JobPtr& job, const FileUtils& files) {
    JobLock lock = job->acquireLock();
    ASSERT_FALSE(files.writeJobToFile(lock, job));
  }

  std::vector<JobPtr> loadAll(const FileUtils& files) {
    std::vector<JobPtr> jobs;
    const core::Error error = files.loadJobsFromFile(&jobs);
    EXPECT_FALSE(error) << error.asString();
    return jobs;
  }

  fs::path nodeDir() const { return scratch_.path() / "jobs" / "node-a"; }

  TempDir scratch_;
  FileUtils files_{"node-a", core::FilePath(scratch_.str()), true};
};

TEST_F(FileUtilsTest, InitializeMakesTheLayoutAndResetsItsModes) {
  const fs::path jobs = scratch_.path() / "jobs";
  const fs::path output = scratch_.path() / "output";
  EXPECT_EQ(modeOf(jobs), 0700u);
  EXPECT_EQ(modeOf(nodeDir()), 0700u);
  EXPECT_EQ(modeOf(output), 0755u);

  ASSERT_EQ(::chmod(jobs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(nodeDir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(output.c_str(), 0700), 0);
  ASSERT_FALSE(files_.initialize());
  EXPECT_EQ(modeOf(jobs), 0700u);
  EXPECT_EQ(modeOf(nodeDir()), 0700u);
  EXPECT_EQ(modeOf(output), 0755u);
}

// A host name that would leave the jobs directory names no node directory at all.
TEST_F(FileUtilsTest, HostNameThatLeavesTheJobsDirectoryIsRefused) {
  for (const char* host : {"../escaped", "a/b"}) {
    test_support::LogCapture log;
    FileUtils files(host, core::FilePath(scratch_.str()), true);
    EXPECT_TRUE(files.initialize()) << host;
    EXPECT_FALSE(log.empty());
    EXPECT_FALSE(fs::exists(scratch_.path() / "escaped"));
    EXPECT_FALSE(fs::exists(scratch_.path() / "jobs" / "a"));
  }
}

TEST_F(FileUtilsTest, JobFileRoundTrip) {
  JobPtr job = jobFromJson(kJobJson);
  job->pluginData[kJobCgroupPathAttribute] = std::string("/sys/fs/cgroup/jobs/job-1");
  write(job, files_);

  // Compact, no trailing line feed: the job's JSON form, then the two Local members.
  const fs::path path = nodeDir() / "job-1.job";
  const std::string expected =
      std::string(kJobJson, sizeof(kJobJson) - 2) +
      R"(,"originalHost":"node-a","cgroupPath":"/sys/fs/cgroup/jobs/job-1"})";
  EXPECT_EQ(readFile(path), expected);
  EXPECT_EQ(modeOf(path), 0666u & ~currentUmask());
  EXPECT_EQ(ownerOf(path), ::geteuid());
  // Rewritten in full, and nothing left beside it.
  job->status = "Finished";
  write(job, files_);
  EXPECT_NE(readFile(path).find(R"("status":"Finished")"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(nodeDir()), fs::directory_iterator()), 1);

  JobPtr loaded;
  const core::Error error = files_.loadJobFromFile(core::FilePath(path.string()), &loaded);
  ASSERT_FALSE(error) << error.asString();
  EXPECT_EQ(loaded->toJson().write(), job->toJson().write());
  EXPECT_EQ(getJobOriginalHost(loaded), "node-a");
  EXPECT_EQ(getJobCgroupPath(loaded), "/sys/fs/cgroup/jobs/job-1");
  EXPECT_EQ(loaded->pluginData.count(kOriginalHostAttribute), 1u);
}

TEST_F(FileUtilsTest, OwnershipDecidesWhatIsWrittenAndDeleted) {
  // Renamed since it was accepted here: still this node's.
  JobPtr renamed = jobFromJson(kJobJson);
  renamed->id = "renamed";
  renamed->host = "node-a-new-name";
  setJobOriginalHost(renamed, "node-a");
  write(renamed, files_);
  std::vector<JobPtr> jobs = loadAll(files_);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->host, "node-a-new-name");
  EXPECT_EQ(getJobOriginalHost(jobs[0]), "node-a");
  // No cgroup: no member, no entry.
  EXPECT_EQ(readFile(nodeDir() / "renamed.job").find("cgroupPath"), std::string::npos);
  EXPECT_EQ(jobs[0]->pluginData.count(kJobCgroupPathAttribute), 0u);

  // Another node's job, whose file happens to lie where ours would.
  JobPtr foreign = jobFromJson(kJobJson);
  foreign->id = "foreign";
  foreign->host = "node-b";
  const fs::path foreignPath = nodeDir() / "foreign.job";
  std::ofstream(foreignPath) << "placeholder";
  write(foreign, files_);
  EXPECT_EQ(readFile(foreignPath), "placeholder");
  setJobOriginalHost(foreign, "node-c");
  test_support::LogCapture log;
  {
    JobLock lock = foreign->acquireLock();
    files_.deleteJobFiles(lock, foreign);
  }
  EXPECT_TRUE(fs::exists(foreignPath));
  EXPECT_EQ(
      log.count(core::log::LogLevel::DEBUG, {"Not deleting job files for job owned by other host",
                                             "foreign", "node-b", "node-c", "node-a"}),
      1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(FileUtilsTest, EachHostLoadsOnlyItsOwnDirectory) {
  FileUtils other("node-b", core::FilePath(scratch_.str()), true);
  ASSERT_FALSE(other.initialize());
  JobPtr mine = jobFromJson(kJobJson);
  JobPtr theirs = jobFromJson(kJobJson);
  theirs->id = "job-2";
  theirs->host = "node-b";
  write(mine, files_);
  write(theirs, other);

  std::vector<JobPtr> ours = loadAll(files_);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0]->id, "job-1");
  std::vector<JobPtr> loadedByB = loadAll(other);
  ASSERT_EQ(loadedByB.size(), 1u);
  EXPECT_EQ(loadedByB[0]->id, "job-2");
}

// Files that are not whole job files are logged and skipped, each naming its file (and the
// member that is missing or wrong); the others load. Only names ending in ".job" are job files:
// a backup or a writer's leftover temporary holding another job must never stand in for it.
TEST_F(FileUtilsTest, BadAndForeignFilesAreSkipped) {
  write(jobFromJson(kJobJson), files_);
  const std::string whole = readFile(nodeDir() / "job-1.job");
  const struct {
    const char* name;
    std::string text;
    bool deserializeError;  // code 71, else the job reader's own error
    std::string member;     // named by the reader's error
  } bad[] = {
      {"empty.job", "", true, ""},
      {"truncated.job", whole.substr(0, whole.size() / 2), true, ""},
      {"text.job", "not json at all", true, ""},
      {"array.job", "[1,2]", true, ""},
      {"nameless.job", R"({"id":"x","command":"c"})", false, "Member name "},
      {"id-only.job", R"({"id":5})", false, "Member name "},
      {"numeric-user.job", R"({"name":"n","user":7,"command":"c"})", false, "Member user "},
  };
  std::string other = whole;
  other.replace(other.find("job-1"), 5, "job-9");
  std::ofstream(nodeDir() / "job-1.job.bak") << other;
  std::ofstream(nodeDir() / "1a2b-3c4d-5e6f-7a8b") << other;
  std::ofstream(nodeDir() / "heartbeat") << "";
  for (const auto& file : bad)
    std::ofstream(nodeDir() / file.name) << file.text;

  for (const auto& file : bad) {
    SCOPED_TRACE(file.name);
    const std::string path = (nodeDir() / file.name).string();
    JobPtr job;
    const core::Error error = files_.loadJobFromFile(core::FilePath(path), &job);
    ASSERT_TRUE(error);
    if (file.deserializeError) {
      EXPECT_EQ(error.getCode(), EPROTO);
      EXPECT_EQ(error.getProperty("description"),
                "Could not deserialize job json for file " + path);
    } else {
      EXPECT_NE(error.getCode(), EPROTO);
      EXPECT_EQ(error.getProperty("path"), path);
      EXPECT_NE(error.getMessage().find(file.member), std::string::npos) << error.getMessage();
    }
  }

  test_support::LogCapture log;
  std::vector<JobPtr> jobs = loadAll(files_);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->id, "job-1");
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {}), std::size(bad));
  for (const auto& file : bad) {
    EXPECT_EQ(
        log.count(core::log::LogLevel::ERROR, {(nodeDir() / file.name).string(), file.member}), 1u)
        << file.name;
  }
  EXPECT_EQ(log.count(core::log::LogLevel::INFO, {"Loaded 1 jobs from file"}), 1u);
}

TEST_F(FileUtilsTest, MissingNodeDirectoryFailsTheLoad) {
  FileUtils absent("node-z", core::FilePath(scratch_.str()), true);
  std::vector<JobPtr> jobs;
  EXPECT_TRUE(absent.loadJobsFromFile(&jobs));
}

// One plugin at a time holds a node directory; its lock file is no job file. Where the lock
// cannot be taken for another reason, the plugin goes on without one and says so.
TEST_F(FileUtilsTest, NodeDirectoryIsLockedByOnePluginAtATime) {
  test_support::LogCapture log;
  std::unique_ptr<NodeDirectoryLock> held;
  ASSERT_FALSE(files_.lockNodeDirectory(&held));
  ASSERT_TRUE(held);

  FileUtils second("node-a", core::FilePath(scratch_.str()), true);
  std::unique_ptr<NodeDirectoryLock> refused;
  const core::Error error = second.lockNodeDirectory(&refused);
  EXPECT_EQ(error.getCode(), EWOULDBLOCK);
  EXPECT_NE(
      error.getProperty("description")
          .find("The job directory " + nodeDir().string() + " is in use by another Local plugin"),
      std::string::npos)
      << error.asString();
  EXPECT_FALSE(refused);

  FileUtils otherHost("node-b", core::FilePath(scratch_.str()), true);
  ASSERT_FALSE(otherHost.initialize());
  std::unique_ptr<NodeDirectoryLock> own;
  EXPECT_FALSE(otherHost.lockNodeDirectory(&own));
  EXPECT_TRUE(own);

  EXPECT_TRUE(loadAll(files_).empty());
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {}), 0u);

  held.reset();
  EXPECT_FALSE(second.lockNodeDirectory(&refused));
  EXPECT_TRUE(refused);

  FileUtils unlockable("node-c", core::FilePath(scratch_.str()), true);
  ASSERT_FALSE(unlockable.initialize());
  fs::create_symlink("/nonexistent", scratch_.path() / "jobs" / "node-c" / "lock");
  std::unique_ptr<NodeDirectoryLock> none;
  EXPECT_FALSE(unlockable.lockNodeDirectory(&none));
  EXPECT_FALSE(none);
  EXPECT_EQ(log.count(core::log::LogLevel::WARNING, {"running without a lock"}), 1u);
}

TEST_F(FileUtilsTest, WritingWithoutTheLockIsReportedAndStillWrites) {
  JobPtr job = jobFromJson(kJobJson);
  test_support::LogCapture log;
  JobLock notHeld(job->acquireLock());
  notHeld.unlock();
  EXPECT_FALSE(files_.writeJobToFile(notHeld, job));
  EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING, "ASSERTION FAILED: jobLock.owns_lock()"));
  EXPECT_TRUE(fs::exists(nodeDir() / "job-1.job"));
}

// A writer killed at any moment leaves the previous or the new file, whole. The killer watches
// the file and strikes as soon as it sees it anything but whole, or else after a few dozen
// rewrites.
TEST_F(FileUtilsTest, WriterKilledDuringRewritesLeavesAFileThatLoads) {
  JobPtr job = jobFromJson(kJobJson);
  const std::size_t messageSize = 64 * 1024;
  job->statusMessage = std::string(messageSize, 'x');
  write(job, files_);
  const fs::path path = nodeDir() / "job-1.job";
  const std::uintmax_t wholeSize = fs::file_size(path);
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(progress[0]);
    for (int i = 0; i < 1000; ++i) {
      // Every rewrite has the same size, so any other size is a partial file.
      job->statusMessage = std::string(messageSize, i % 2 == 0 ? 'y' : 'x');
      write(job, files_);
      if (::write(progress[1], "+", 1) != 1)
        break;
    }
    ::_exit(0);
  }
  ::close(progress[1]);
  ::fcntl(progress[0], F_SETFL, O_NONBLOCK);
  std::size_t rewrites = 0;
  bool sawPartial = false;
  while (rewrites < 40) {
    char buffer[64];
    const ssize_t got = ::read(progress[0], buffer, sizeof(buffer));
    if (got == 0)
      break;
    if (got > 0)
      rewrites += static_cast<std::size_t>(got);
    struct stat info {};
    if (rewrites > 2 && ::stat(path.c_str(), &info) == 0 &&
        static_cast<std::uintmax_t>(info.st_size) != wholeSize) {
      sawPartial = true;
      break;
    }
  }
  ::kill(writer, SIGKILL);
  ::close(progress[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_FALSE(sawPartial);

  std::vector<JobPtr> jobs = loadAll(files_);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->id, "job-1");
}

TEST_F(FileUtilsTest, NodeFiles) {
  const std::vector<std::string> addresses = {"10.0.0.1", "fe80::1", "192.168.1.20"};
  ASSERT_FALSE(files_.writeIpAddressesToFile(addresses));
  EXPECT_EQ(readFile(nodeDir() / "addrs"), R"(["10.0.0.1","fe80::1","192.168.1.20"])");
  std::vector<std::string> read = {"stale"};
  ASSERT_FALSE(files_.readIpAddressesFromFile(files_.getAddressesFilePath(), &read));
  EXPECT_EQ(read, addresses);

  const struct {
    const char* name;
    std::string text;
    const char* errorName;  // nullptr: success
    int code;
    const char* message;
    std::vector<std::string> addresses;
  } cases[] = {
      {"empty array", "[]", nullptr, 0, "", {}},
      {"object", R"({"a":"10.0.0.1"})", "jsonrpc", 9, "Parameter type mismatch", {"kept"}},
      {"number in the array",
       R"(["10.0.0.1",7])",
       "jsonrpc",
       9,
       "Parameter type mismatch",
       {"kept"}},
      {"null in the array", R"([null])", "jsonrpc", 9, "Parameter type mismatch", {"kept"}},
      {"string", R"("10.0.0.1")", "jsonrpc", 9, "Parameter type mismatch", {"kept"}},
      {"empty file", "", "json-parse", -1, "Failed to parse IP addresses.", {"kept"}},
      {"truncated", R"(["10.0.)", "json-parse", -1, "Failed to parse IP addresses.", {"kept"}},
  };
  const std::string path = (nodeDir() / "peer-addrs").string();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::ofstream(path, std::ios::trunc) << row.text;
    std::vector<std::string> result = {"kept"};
    const core::Error error = files_.readIpAddressesFromFile(core::FilePath(path), &result);
    EXPECT_EQ(result, row.addresses);
    if (row.errorName == nullptr) {
      EXPECT_FALSE(error) << error.asString();
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), row.errorName);
    if (row.code >= 0) {
      EXPECT_EQ(error.getCode(), row.code);
    }
    EXPECT_EQ(error.getMessage(), row.message);
    // A parse failure carries the parser's own error as its cause, with the same code.
    if (std::string(row.errorName) == "json-parse") {
      ASSERT_TRUE(error.hasCause());
      EXPECT_EQ(error.getCause().getCode(), error.getCode());
      EXPECT_EQ(error.getCause().getName(), "json-parse");
    }
  }
  std::vector<std::string> untouched = {"kept"};
  EXPECT_TRUE(files_.readIpAddressesFromFile(core::FilePath(nodeDir() / "absent"), &untouched));
  EXPECT_EQ(untouched, std::vector<std::string>{"kept"});
}

TEST_F(FileUtilsTest, HeartbeatFileAdvancesAndRemovalsOfAbsentFilesSucceed) {
  ASSERT_FALSE(files_.touchHeartbeatFile());
  const fs::path heartbeat = nodeDir() / "heartbeat";
  EXPECT_EQ(readFile(heartbeat), "");
  // Set it far into the past, so that the next touch must move it forward.
  struct utimbuf old {
    1000000, 1000000
  };
  ASSERT_EQ(::utime(heartbeat.c_str(), &old), 0);
  ASSERT_FALSE(files_.touchHeartbeatFile());
  struct stat info {};
  ASSERT_EQ(::stat(heartbeat.c_str(), &info), 0);
  EXPECT_GT(info.st_mtime, 1000000);

  ASSERT_FALSE(files_.writeIpAddressesToFile({}));
  EXPECT_EQ(readFile(nodeDir() / "addrs"), "[]");
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(files_.removeHeartbeatFile());
    EXPECT_FALSE(files_.removeAddressesFile());
  }
  EXPECT_FALSE(fs::exists(heartbeat));
  EXPECT_FALSE(fs::exists(nodeDir() / "addrs"));
}

// --- Bad input: seeded random and mutated texts ---------------------------------------------

// Random bytes and mutations of real job files: each loads as a job or fails with an error;
// the directory load skips what fails.
std::string refusal(const core::Error& error) {
  return "refused: " + error.getName() + " " + std::to_string(error.getCode()) + " " +
         error.getMessage() + " " + error.getProperty("description");
}

// A job file's text as its document gives it: the job fromJson reads from the file's object
// and the plugin's own members as texts (another type counting as absent), or the refusal.
std::string loadedThroughTheDocument(const std::string& text) {
  core::json::Value value;
  if (value.parse(text) || !value.isObject())
    return "not a job object";
  JobPtr job;
  if (core::Error error = Job::fromJson(value.getObject(), &job, true))
    return refusal(error);
  std::string own;
  for (const char* name : {"originalHost", "cgroupPath", "processIdentity"}) {
    std::optional<std::string> member;
    if (core::json::readObject(value.getObject(), name, member))
      member.reset();
    own += std::string(" ") + name + "=" + member.value_or("");
  }
  return job->toJson().write() + own;
}

std::string loadedByThePlugin(const FileUtils& files, const fs::path& path) {
  JobPtr job;
  const core::Error error = files.loadJobFromFile(core::FilePath(path.string()), &job);
  if (error) {
    return error.getCode() == EPROTO ? std::string("not a job object") : refusal(error);
  }
  const auto attribute = [&](const char* key) {
    auto it = job->pluginData.find(key);
    return it == job->pluginData.end() ? std::string() : boost::any_cast<std::string>(it->second);
  };
  return job->toJson().write() + " originalHost=" + attribute(kOriginalHostAttribute) +
         " cgroupPath=" + getJobCgroupPath(job) + " processIdentity=" + getJobProcessIdentity(job);
}

// Job files as the plugin writes them, hand-written ones and seeded random changes of them load
// as their documents give them: the same job, the same members of the plugin's own (also given
// twice, of another type, escaped), or the same refusal.
TEST_F(FileUtilsTest, RandomAndMutatedJobFilesLoadAsTheirDocumentsGiveThem) {
  JobPtr full = jobFromJson(kJobJson);
  full->pluginData[kJobCgroupPathAttribute] = std::string("/sys/fs/cgroup/jobs/job-1");
  write(full, files_);
  const std::vector<std::string> seeds = {
      readFile(nodeDir() / "job-1.job"),
      R"({"id":"j","name":"n","command":"c","originalHost":"node-b","cgroupPath":""})",
      R"({"id":"j","name":"n","exe":"/bin/e","args":["a"],"pid":1,"exitCode":-1})",
      R"({"id":"j","name":"n","command":"c","originalHost":"a","originalHost":"b"})",
      R"({"id":"j","name":"n","command":"c","originalHost":7,"processIdentity":"p \"q\""})",
      R"({"id":"j","name":"n","command":"c","origin\u0061lHost":"x","cgroupPath":null})",
  };
  const std::vector<std::string> tokens = {"{",          "}",
                                           "[",          "]",
                                           ",",          ":",
                                           "\"",         "null",
                                           "true",       "originalHost",
                                           "cgroupPath", "processIdentity",
                                           "-1",         "1e999",
                                           "\\u2028",    "\xe2\x80\xa8",
                                           "\\",         "\"pid\":",
                                           "\"host\":",  "\"mounts\":[{}]"};
  const fs::path path = nodeDir() / "fuzz.job";
  auto check = [&](const std::string& text) {
    SCOPED_TRACE(text);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    const std::string expected = loadedThroughTheDocument(text);
    const std::string loaded = loadedByThePlugin(files_, path);
    EXPECT_EQ(loaded, expected);
  };
  for (const std::string& seed : seeds)
    check(seed);
  testing_support::forEachRandomInput(0x10b5f11e, [&](testing_support::RandomInput& input) {
    check(input.oneIn(4) ? input.bytes(512) : input.mutate(input.pick(seeds), tokens));
  });
  std::vector<JobPtr> jobs = loadAll(files_);
  EXPECT_GE(jobs.size(), 1u);
}

TEST_F(FileUtilsTest, RandomAndMutatedAddressFilesReadOrFail) {
  const std::vector<std::string> seeds = {R"(["10.0.0.1","fe80::1","192.168.1.20"])", "[]",
                                          R"(["a",{"b":["c"]}])"};
  const std::vector<std::string> tokens = {"[", "]", "{", "}", ",", "\"", "null", "1", ":"};
  const std::string path = (nodeDir() / "peer-addrs").string();
  testing_support::forEachRandomInput(0xadd7e55, [&](testing_support::RandomInput& input) {
    const std::string text =
        input.oneIn(4) ? input.bytes(256) : input.mutate(input.pick(seeds), tokens);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::vector<std::string> addresses = {"kept"};
    const core::Error error = files_.readIpAddressesFromFile(core::FilePath(path), &addresses);
    if (error) {
      EXPECT_EQ(addresses, std::vector<std::string>{"kept"});
      return;
    }
    // Success means the text was an array of strings, each one kept in order.
    core::json::Value value;
    ASSERT_FALSE(value.parse(text));
    ASSERT_TRUE(value.isArray());
    EXPECT_EQ(addresses.size(), value.getArray().getSize());
  });
}

// --- Output paths, made and removed as the job's user through drastel -------------------------

class OutputPathsTest : public FileUtilsTest {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    FileUtilsTest::SetUp();
    previousDrastel_ = process_spawning::drastelPath();
    process_spawning::setDrastelPath(VX_DRASTEL);
    const struct passwd* alice = ::getpwnam("vx-alice");
    ASSERT_NE(alice, nullptr);
    alice_ = alice->pw_uid;
  }
  void TearDown() override {
    if (!previousDrastel_.empty())
      process_spawning::setDrastelPath(previousDrastel_);
  }

  JobPtr aliceJob() {
    JobPtr job = jobFromJson(kJobJson);
    job->user = "vx-alice";
    return job;
  }

  fs::path aliceDir() const { return scratch_.path() / "output" / "vx-alice"; }

  std::string previousDrastel_;
  uid_t alice_ = 0;
};

TEST_F(OutputPathsTest, DefaultPathsInTheUsersOwnDirectory) {
  JobPtr job = aliceJob();
  const auto [out, err] = files_.getJobOutputPaths(job);
  EXPECT_EQ(out.getPath(), (aliceDir() / "job-1.stdout").string());
  EXPECT_EQ(err.getPath(), (aliceDir() / "job-1.stderr").string());
  EXPECT_EQ(modeOf(aliceDir()), 0700u);
  EXPECT_EQ(ownerOf(aliceDir()), alice_);

  // Named files are used as they are, and an existing directory is left as it is.
  ASSERT_EQ(::chmod(aliceDir().c_str(), 0750), 0);
  job->stdoutFile = "/home/vx-alice/out.txt";
  job->stderrFile = "/home/vx-alice/err.txt";
  const auto [namedOut, namedErr] = files_.getJobOutputPaths(job);
  EXPECT_EQ(namedOut.getPath(), "/home/vx-alice/out.txt");
  EXPECT_EQ(namedErr.getPath(), "/home/vx-alice/err.txt");
  EXPECT_EQ(modeOf(aliceDir()), 0750u);
}

TEST_F(OutputPathsTest, NoDefaultOutputWhenNotSaved) {
  FileUtils files("node-a", core::FilePath(scratch_.str()), false);
  const auto [out, err] = files.getJobOutputPaths(aliceJob());
  EXPECT_TRUE(out.isEmpty());
  EXPECT_TRUE(err.isEmpty());
  EXPECT_FALSE(fs::exists(aliceDir()));
}

TEST_F(OutputPathsTest, ConcurrentFirstRequestsBothSucceed) {
  std::latch start(2);
  core::Error errors[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i]() {
      start.arrive_and_wait();
      errors[i] = files_.ensureUserOutputDirectory("vx-alice");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_FALSE(errors[0]) << errors[0].asString();
  EXPECT_FALSE(errors[1]) << errors[1].asString();
  EXPECT_EQ(ownerOf(aliceDir()), alice_);
}

// A user name that would leave the output directory has no directory there.
TEST_F(OutputPathsTest, UserNameThatLeavesTheOutputDirectoryGetsNone) {
  test_support::LogCapture log;
  const core::Error error = files_.ensureUserOutputDirectory("../jobs");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getCode(), ENOENT);
  EXPECT_FALSE(log.empty());
  JobPtr job = aliceJob();
  job->user = "../jobs";
  const auto [out, err] = files_.getJobOutputPaths(job);
  EXPECT_TRUE(out.isEmpty());
  EXPECT_TRUE(err.isEmpty());
}

// A plugin started as root has lowered only its effective user to the server account; the
// directory is still made by root and given to the job's user.
TEST_F(OutputPathsTest, MadeFromALoweredPlugin) {
  VX_REQUIRE_ACCOUNT("vx-bob");
  const core::testing::ChildResult child = core::testing::runInChild([&](int out) {
    const struct passwd* bob = ::getpwnam("vx-bob");
    if (bob == nullptr || ::setresuid(0, bob->pw_uid, 0) != 0)
      return 90;
    const core::Error error = files_.ensureUserOutputDirectory("vx-alice");
    core::testing::writeText(out, error.asString());
    return error ? 91 : 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_EQ(ownerOf(aliceDir()), alice_);
  EXPECT_EQ(modeOf(aliceDir()), 0700u);
}

TEST_F(OutputPathsTest, DeletionRemovesOnlyFilesBelowTheOutputDirectoryAsTheUser) {
  JobPtr job = aliceJob();
  write(job, files_);
  const auto [out, err] = files_.getJobOutputPaths(job);
  for (const std::string& path : {out.getPath(), err.getPath()}) {
    std::ofstream(path) << "output";
    ASSERT_EQ(::chown(path.c_str(), alice_, static_cast<gid_t>(-1)), 0);
  }
  {
    JobLock lock = job->acquireLock();
    files_.deleteJobFiles(lock, job);
  }
  EXPECT_FALSE(fs::exists(nodeDir() / "job-1.job"));
  EXPECT_FALSE(fs::exists(out.getPath()));
  EXPECT_FALSE(fs::exists(err.getPath()));

  // Named files: one outside the output directory is never removed; inside it, the removal
  // runs as the user, who cannot remove a file in a directory of root's.
  const fs::path elsewhere = scratch_.path() / "elsewhere.txt";
  const fs::path rootsDir = scratch_.path() / "output" / "roots";
  fs::create_directories(rootsDir);
  ASSERT_EQ(::chmod(rootsDir.c_str(), 0755), 0);
  std::ofstream(elsewhere) << "keep";
  std::ofstream(rootsDir / "err.txt") << "keep";
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0666), 0);
  job->stdoutFile = elsewhere.string();
  job->stderrFile = (rootsDir / "err.txt").string();
  write(job, files_);
  test_support::LogCapture log;
  {
    JobLock lock = job->acquireLock();
    files_.deleteJobFiles(lock, job);
  }
  EXPECT_FALSE(fs::exists(nodeDir() / "job-1.job"));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(rootsDir / "err.txt"));
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {"Failed to delete job output file", "vx-alice"}),
            1u);
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {"Could not delete output file"}), 1u);

  // Already gone: only the DEBUG lines.
  job->stdoutFile.clear();
  job->stderrFile.clear();
  test_support::LogCapture quiet;
  {
    JobLock lock = job->acquireLock();
    files_.deleteJobFiles(lock, job);
  }
  EXPECT_EQ(quiet.count(core::log::LogLevel::ERROR, {}), 0u);
  EXPECT_EQ(quiet.count(core::log::LogLevel::WARNING, {}), 0u);
  EXPECT_EQ(quiet.count(core::log::LogLevel::DEBUG, {"Deleting job output file"}), 2u);
}

}  // namespace
}  // namespace job_launcher::impls::local
