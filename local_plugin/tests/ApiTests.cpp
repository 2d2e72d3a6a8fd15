// The Local Api in process, over a recording communicator: recovery of a previous run's jobs
// with real processes of the test accounts, pre-stop, profile reloads, cluster information on
// scratch cgroups of the real unified hierarchy, and the small answers.

#include <local_plugin/Api.hpp>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/system/AsioProcessSupervisor.hpp>
#include <core/system/ProcessInfo.hpp>
#include <launcher_protocol/CgroupsApi.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <local_plugin/FileUtils.hpp>
#include <local_plugin/UserProfiles.hpp>
#include <local_plugin/Util.hpp>

#include <testing/CgroupFixtures.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RecordingCommunicator.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "InspectableApi.hpp"

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
namespace plugins = job_launcher::plugins;
using boost::posix_time::hours;
using boost::posix_time::microsec_clock;
using boost::posix_time::seconds;
using core::log::LogLevel;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::RecordingCommunicator;
using testing_support::readFile;
using testing_support::TempDir;

// Used both as the host of the made jobs and as the host name given to the Api, so that the Api
// finds their files in its own directory and treats them as its own.
constexpr char kHost[] = "node-a";
// An upper bound for slow machines and not a fixed delay: waiting ends as soon as the condition
// holds.
constexpr auto kSettleWait = 30s;

using TestApi = InspectableApi;

using testing_support::currentUserName;

// 'Z' for a zombie, '\0' when the process is gone.
char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  // In "12 (sh) S 1" the state letter stands two characters after the closing parenthesis. The
  // last parenthesis is the one to look for, since the command name may contain some itself.
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// A killed process keeps its /proc entry until its parent reaps it, so a zombie has to count as
// gone. Otherwise a wait for the end of a child could hang on a parent that is slow to reap.
bool isGone(pid_t pid) {
  const char state = processState(pid);
  return state == '\0' || state == 'Z';
}

template <typename Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds limit = kSettleWait) {
  return testing_support::waitUntil(predicate, limit);
}

std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<core::system::ProcessInfo> children;
  // A listing that failed would pass for "no descendants left".
  EXPECT_FALSE(core::system::getChildProcesses(pid, &children)) << pid;
  std::vector<pid_t> pids;
  for (const auto& child : children)
    pids.push_back(child.pid);
  return pids;
}

// A shell run as a test account, in a session of its own; its whole tree is killed and the
// shell reaped at the end.
class AccountShell {
 public:
  AccountShell(const char* account, const std::string& script) {
    passwd* entry = ::getpwnam(account);
    if (entry == nullptr)
      return;
    // The ids are copied out before the fork because getpwnam returns a pointer to storage that a
    // later call may overwrite.
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // The order matters: after setuid the process no longer has the right to change its groups.
      // Exit code 100 marks a failed switch of account and 127 a shell that could not be started.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        ::_exit(100);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~AccountShell() {
    if (pid_ <= 0)
      return;
    // Once the shell has been reaped its pid may belong to another process, so nothing is
    // signalled any more.
    if (!status_) {
      // The children are looked up while the shell still lives. After its death they are adopted
      // by another process, and a search from this pid would miss them.
      for (pid_t child : descendantsOf(pid_))
        ::kill(child, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait(kSettleWait);
    }
  }
  AccountShell(const AccountShell&) = delete;
  AccountShell& operator=(const AccountShell&) = delete;

  pid_t pid() const { return pid_; }
  // The shell's wait status once it ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    // May be called again after the shell has ended: waitpid then fails, the comparison with pid_
    // is false, and the status stored earlier is returned. A limit of 0ms asks whether the shell
    // has ended by now.
    waitFor(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
          return status_.has_value();
        },
        limit);
    return status_;
  }
  bool killedBySigkill(std::chrono::milliseconds limit = kSettleWait) {
    const std::optional<int> status = wait(limit);
    // WTERMSIG has a meaning only after WIFSIGNALED, so a shell that exited by itself is told
    // apart from one that was killed.
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
  }

 private:
  // Stays -1 when the account does not exist, and is -1 as well when the fork failed. Tests check
  // for a positive pid before they use it.
  pid_t pid_ = -1;
  // Empty until the shell has been reaped; the destructor relies on this to decide whether it may
  // still send signals.
  std::optional<int> status_;
};

// The message "before" and the code "7" are markers: a test that finds them unchanged knows that
// the job was not settled. The age moves both time stamps into the past, which the pruning test
// uses to make a job expire.
JobPtr makeJob(const std::string& id, const std::string& status,
               const boost::posix_time::time_duration& age = seconds(10)) {
  auto job = std::make_shared<Job>();
  job->id = id;
  job->name = "job " + id;
  job->user = "vx-alice";
  job->command = "sleep 600";
  job->host = kHost;
  job->status = status;
  job->statusMessage = "before";
  job->statusCode = "7";
  job->submissionTime = microsec_clock::universal_time() - age;
  job->lastUpdateTime = job->submissionTime;
  return job;
}

// A scratch directory, both profile files and an Api over them, built on demand so that a
// test can lay out job files first.
class LocalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_spawning::setDrastelPath(VX_DRASTEL);
    // Later tests compare against these numbers: a memory maximum of 8192 for everyone and a
    // single resource profile named small.
    writeProfiles("[*]\nmax-cpus=4\nmax-mem-mb=8192\n", "[small]\ncpus=1\nmem-mb=100\n");
    // The node's job directory has to exist before a test writes its first job file.
    ASSERT_FALSE(writer_.initialize());
  }

  void writeProfiles(const std::string& users, const std::string& resources) {
    std::ofstream(userProfilesPath()) << users;
    std::ofstream(resourceProfilesPath()) << resources;
  }
  std::string userProfilesPath() const { return dir_.file("launcher.local.profiles.conf"); }
  std::string resourceProfilesPath() const { return dir_.file("launcher.local.resources.conf"); }
  std::string scratch() const { return dir_.file("scratch"); }
  fs::path jobFile(const std::string& id) const {
    return fs::path(scratch()) / "jobs" / kHost / (id + ".job");
  }

  // Writing requires the job's lock. It is held until the function returns, so the caller must not
  // hold it already.
  void writeJobFile(const JobPtr& job) {
    JobLock lock = job->acquireLock();
    ASSERT_FALSE(writer_.writeJobToFile(lock, job));
  }

  core::json::Object readJobFile(const std::string& id) const {
    return testing_support::parseObject(readFile(jobFile(id)));
  }

  // Only constructs the Api and does not start it, so a test can examine a failing init or the
  // state between init and the bootstrap request. It also replaces communicator_, so requests sent
  // afterwards reach the newest Api.
  std::shared_ptr<TestApi> makeApi(std::shared_ptr<cgroups::ICgroupsApi> cgroupsApi = nullptr,
                                   bool cgroupsEnabled = false) {
    auto profiles =
        loadAndValidateProfiles(resourceProfilesPath(), userProfilesPath(), cgroupsEnabled);
    // The function returns a value, which rules out an ASSERT; a failed load is recorded here with
    // its text.
    EXPECT_TRUE(profiles) << profiles.error().asString();
    if (!cgroupsApi)
      cgroupsApi = std::make_shared<cgroups::CgroupsApi>();
    // Each Api registers its own handlers: a fresh communicator per Api.
    communicator_ = std::make_shared<RecordingCommunicator>();
    // The loaded pair holds the resource profiles first, while the constructor takes the user
    // profiles first, hence second before first.
    return std::make_shared<TestApi>(
        "Local", kHost, "", core::FilePath(scratch()), false, hours(1), seconds(30),
        profiles->second, profiles->first, communicator_, supervisor_, cgroupsApi, cgroupsEnabled,
        0, resourceProfilesPath(), userProfilesPath(), currentUserName(), seconds(10), seconds(10));
  }

  // Started as the launcher starts it: init, then the bootstrap request.
  std::shared_ptr<TestApi> startApi(std::shared_ptr<cgroups::ICgroupsApi> cgroupsApi = nullptr,
                                    bool cgroupsEnabled = false) {
    std::shared_ptr<TestApi> api = makeApi(std::move(cgroupsApi), cgroupsEnabled);
    const core::Error error = api->init();
    EXPECT_FALSE(error) << error.asString();
    bootstrap();
    // Throws away the answer to the bootstrap request, so that the next call of answer() finds
    // just the response to the test's own request.
    communicator_->take();
    return api;
  }

  void bootstrap() { communicator_->dispatch(std::make_shared<plugins::BootstrapRequest>()); }

  // The one response a request got.
  core::json::Object answer() {
    std::vector<core::json::Object> responses = communicator_->take();
    EXPECT_EQ(responses.size(), 1u);
    // An empty object stands in when nothing arrived, so the test reports the wrong count instead
    // of crashing on front().
    return responses.empty() ? core::json::Object() : responses.front();
  }

  core::json::Object clusterInfo(const std::string& user) {
    // The numbers 21 here and 31 in reload are request ids, which the tests expect to find again
    // in the responses.
    communicator_->dispatch(std::make_shared<plugins::ClusterInfoRequest>(21, user, user));
    return answer();
  }

  core::json::Object reload() {
    communicator_->dispatch(std::make_shared<plugins::ConfigReloadRequest>(31, "root", "root"));
    return answer();
  }

  // Declared first because writer_ is built from its path; members are initialised in order of
  // declaration and destroyed in reverse, so the directory outlives the writer.
  TempDir dir_;
  FileUtils writer_{kHost, core::FilePath(dir_.file("scratch")), false};
  std::shared_ptr<RecordingCommunicator> communicator_;
  // The supervisor lives on a context of its own, since each Api gets a new communicator.
  std::shared_ptr<RecordingCommunicator> supervisorContext_ =
      std::make_shared<RecordingCommunicator>();
  // Has to follow supervisorContext_, whose io context it uses: the context must be built before
  // it and destroyed after it.
  core::system::AsioProcessSupervisor supervisor_{supervisorContext_->ioContext()};
};

// The "maxValue" of the limit of that type, "absent" without the entry, "none" without a
// maximum.
std::string limitMaximum(core::json::Object info, const std::string& type) {
  for (const core::json::Value& value : info["resourceLimits"].getArray()) {
    core::json::Object limit = value.getObject();
    if (limit["type"].getString() == type)
      return limit.hasMember("maxValue") ? limit["maxValue"].getString() : "none";
  }
  return "absent";
}

// --- Recovery after a restart -------------------------------------------------------------

TEST_F(LocalApiTest, JobsOfThePreviousRunAreSettled) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");

  // Dead has ended and been reaped, Tree is a shell with two children, and ExecdShell has replaced
  // itself by its command. StoppedTree is a tree under SIGSTOP. Foreign gets a recorded identity
  // that does not match its process, and Unrecorded gets none. None leaves the job without a pid.
  enum class Process { None, Dead, Tree, ExecdShell, StoppedTree, Foreign, Unrecorded };
  struct Row {
    std::string id;
    std::string status;
    Process process;
    std::string expectedStatus;
    std::string expectedMessage;
    // Decides two things below: whether init alone must already have changed the file, and whether
    // the process must be dead or still running.
    bool killed;
  };
  const std::string gone =
      "Job marked as finished because it was no longer running after Launcher restarted";
  const std::string killed = "Job killed because the Launcher restarted";
  const std::vector<Row> rows{
      {"dead", "Running", Process::Dead, "Finished", gone, false},
      {"tree", "Running", Process::Tree, "Killed", killed, true},
      {"pending-tree", "Pending", Process::Tree, "Killed", killed, true},
      {"execd", "Running", Process::ExecdShell, "Killed", killed, true},
      {"stopped", "Suspended", Process::StoppedTree, "Killed", killed, true},
      // The pid belongs to another process now (or nothing tells it apart): never signalled.
      {"foreign", "Running", Process::Foreign, "Finished", gone, false},
      {"unrecorded", "Running", Process::Unrecorded, "Finished", gone, false},
      {"pending", "Pending", Process::None, "Pending", "before", false},
      {"running-no-pid", "Running", Process::None, "Running", "before", false},
      {"finished", "Finished", Process::None, "Finished", "before", false},
  };

  // Runs parallel to rows, with a null pointer where a row has no process. Declared before the
  // Api, the shells are destroyed after it, so their clean-up cannot disturb the recovery.
  std::vector<std::unique_ptr<AccountShell>> shells(rows.size());
  std::vector<std::vector<pid_t>> trees(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    JobPtr job = makeJob(row.id, row.status);
    std::string script;
    switch (row.process) {
      case Process::None:
        break;
      case Process::Dead:
        script = "exit 0";
        break;
      case Process::Tree:
      case Process::StoppedTree:
        script = "sleep 600 & sleep 600 & wait";
        break;
      case Process::ExecdShell:
        script = "exec sleep 600";
        break;
      case Process::Foreign:
      case Process::Unrecorded:
        script = "exec sleep 600";
        break;
    }
    if (!script.empty()) {
      shells[i] = std::make_unique<AccountShell>("vx-alice", script);
      const pid_t pid = shells[i]->pid();
      ASSERT_GT(pid, 0);
      job->pid = pid;
      // Read before the Dead shell is waited for: until it is reaped even an ended process keeps
      // its stat file, and afterwards there would be nothing to read.
      core::Result<std::string> identity = getProcessIdentity(pid);
      ASSERT_TRUE(identity) << identity.error().asString();
      // Keeps the boot id and changes only the start time, so "abc:5123" would become "abc:1".
      // That is what a reused pid looks like within the same boot.
      if (row.process == Process::Foreign)
        setJobProcessIdentity(job, identity->substr(0, identity->find(':')) + ":1");
      else if (row.process != Process::Unrecorded)
        setJobProcessIdentity(job, *identity);
      // Reaping makes the pid disappear; as a zombie it would still have an entry under /proc.
      if (row.process == Process::Dead) {
        ASSERT_TRUE(shells[i]->wait(kSettleWait));
      }
      // The shell starts its two children some time after the fork. Without this wait the list
      // could be taken too early, and a surviving child would go unnoticed at the end.
      if (row.process == Process::Tree || row.process == Process::StoppedTree) {
        ASSERT_TRUE(waitFor([&] { return descendantsOf(pid).size() == 2; })) << row.id;
        trees[i] = descendantsOf(pid);
      }
      if (row.process == Process::StoppedTree) {
        ASSERT_FALSE(process_spawning::killProcess(pid, SIGSTOP, true));
        // SIGSTOP takes effect asynchronously, so the state is polled until the shell and both
        // children show T. Otherwise the recovery might meet a tree that is still running.
        ASSERT_TRUE(waitFor([&] {
          bool stopped = processState(pid) == 'T';
          for (pid_t child : trees[i])
            stopped = stopped && processState(child) == 'T';
          return stopped;
        }));
      }
    }
    // Written last, when pid and identity are set, because the Api under test learns about the job
    // from this file alone.
    writeJobFile(job);
  }
  // A file that is no job does not stop the others.
  std::ofstream(jobFile("broken")) << "{\"id\":";
  // The time stamp and the inode are both kept: a file replaced by a rename gets a new inode even
  // if its time stamp should come out equal.
  const auto unchangedBefore = fs::last_write_time(jobFile("finished"));
  struct stat before {};
  ASSERT_EQ(::stat(jobFile("finished").c_str(), &before), 0);

  std::shared_ptr<TestApi> api = makeApi();
  ASSERT_FALSE(api->init());
  // What the start-up killed is on disk before anything is answered; the jobs found ended
  // (which a restart would settle the same way) are written after the bootstrap answer.
  for (const Row& row : rows)
    EXPECT_EQ(readJobFile(row.id)["status"].getString(), row.killed ? "Killed" : row.status)
        << row.id;
  bootstrap();
  std::vector<core::json::Object> answers = communicator_->take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["messageType"].getInt(), plugins::BootstrapResponseType);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.id);
    core::json::Object file = readJobFile(row.id);
    EXPECT_EQ(file["status"].getString(), row.expectedStatus);
    EXPECT_EQ(file["statusMessage"].getString(), row.expectedMessage);
    // A settled job loses its old status code, while an untouched one still carries the marker
    // "7".
    const bool changed = row.expectedStatus != row.status;
    EXPECT_EQ(file["statusCode"].getString(), changed ? "" : "7");
    JobPtr stored = api->storedJob(row.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, row.expectedStatus);
    if (!shells[i] || row.process == Process::Dead)
      continue;
    if (row.killed) {
      // The shell is a child of this test, so its wait status proves the signal. Its own children
      // are not, and can only be watched through /proc.
      EXPECT_TRUE(shells[i]->killedBySigkill());
      for (pid_t child : trees[i])
        EXPECT_TRUE(waitFor([&] { return isGone(child); })) << child;
    } else {
      EXPECT_FALSE(shells[i]->wait(0ms)) << "signalled a process the job no longer owns";
      EXPECT_FALSE(isGone(shells[i]->pid()));
    }
  }
  // The broken file is not among the stored jobs, so the count equals the number of rows.
  EXPECT_EQ(api->storedCount(), rows.size());
  // A job the recovery did not change keeps its file as it was: not even rewritten.
  struct stat after {};
  ASSERT_EQ(::stat(jobFile("finished").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::last_write_time(jobFile("finished")), unchangedBefore);
}

// The job file's text as another writer (a tool, a restored backup) lays out the same values:
// a space after every separator outside strings, and time stamps with a fraction of zeros.
std::string inAnotherLayout(const std::string& text) {
  std::string spaced;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    spaced += text[i];
    // A backslash copies the following character unseen, so an escaped quote does not end the
    // string.
    if (inString && text[i] == '\\')
      spaced += text[++i];
    else if (text[i] == '"')
      inString = !inString;
    else if (!inString && (text[i] == ':' || text[i] == ','))
      spaced += ' ';
  }
  // Matches a time only where Z is directly followed by the closing quote: T10:20:30Z becomes
  // T10:20:30.000Z, and a stamp that already has a fraction is left alone.
  static const std::regex kWholeSeconds(R"((T[0-9]{2}:[0-9]{2}:[0-9]{2})Z")");
  return std::regex_replace(spaced, kWholeSeconds, "$1.000Z\"");
}

// Job files that read as the same values as the plugin's own are left as they are, whatever
// their layout: only a status the start-up settles rewrites a file (in the plugin's layout).
TEST_F(LocalApiTest, JobFilesInAnotherLayoutAreRewrittenOnlyWhenTheirStatusIsSettled) {
  // A process that has gone: its job is Finished without anything signalled.
  const pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ASSERT_GT(gone, 0);
  // The child is reaped so that its pid no longer names a process, not even a zombie.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  // Whole seconds are needed because inAnotherLayout adds its zeros only to stamps without a
  // fraction. It also lets the time read back be compared exactly.
  const auto whole = boost::posix_time::second_clock::universal_time() - seconds(30);
  std::map<std::string, std::string> texts;
  for (const char* id : {"finished", "running"}) {
    JobPtr job = makeJob(id, id == std::string("finished") ? "Finished" : "Running");
    job->submissionTime = whole;
    job->lastUpdateTime = whole;
    // The value holds a comma and a colon, each with a space, which shows that separators inside
    // strings survive the change of layout and the reading.
    job->environment = {{"A", "x, y: z"}};
    if (job->status == "Running")
      job->pid = gone;
    texts[id] = inAnotherLayout(writer_.jobFileText(job));
    // Guards the test itself: if the two layouts were equal, an unchanged file would prove
    // nothing.
    ASSERT_NE(texts[id], writer_.jobFileText(job));
    ASSERT_NE(texts[id].find(".000Z"), std::string::npos) << texts[id];
    std::ofstream(jobFile(id)) << texts[id];
  }
  struct stat before {};
  ASSERT_EQ(::stat(jobFile("finished").c_str(), &before), 0);

  std::shared_ptr<TestApi> api = startApi();
  JobPtr finished = api->storedJob("finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->submissionTime, whole);
  EXPECT_EQ(finished->environment.front().second, "x, y: z");
  EXPECT_EQ(readFile(jobFile("finished")), texts["finished"]);
  struct stat after {};
  ASSERT_EQ(::stat(jobFile("finished").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  JobPtr running = api->storedJob("running");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, "Finished");
  // The expected text is built from the stored job, so its lock is held while the job's fields are
  // read.
  JobLock lock = running->acquireLock();
  EXPECT_EQ(readFile(jobFile("running")), writer_.jobFileText(running));
}

// A start that fails after it settled jobs (here its own cgroup cannot be read) still writes
// their files, as the Api goes.
TEST_F(LocalApiTest, SettledJobsOfAStartThatFailsLaterAreWrittenAsTheApiGoes) {
  // Differs from the real class in one answer, so that init fails at a point after the jobs have
  // been settled.
  class NoCurrentCgroup : public cgroups::CgroupsApi {
   public:
    core::Result<std::string> getCurrentCgroup() override {
      return core::unexpected(core::systemError(ENOENT, "no cgroup here", ERROR_LOCATION));
    }
  };
  const pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  JobPtr job = makeJob("settled", "Running");
  job->pid = gone;
  writeJobFile(job);

  // Cgroups have to be enabled here, as the start then asks for its current cgroup and meets the
  // error.
  std::shared_ptr<TestApi> api = makeApi(std::make_shared<NoCurrentCgroup>(), true);
  EXPECT_TRUE(api->init());
  // The new status exists only in memory at this point: no bootstrap request was sent, and so
  // nothing has prompted the write.
  EXPECT_EQ(readJobFile("settled")["status"].getString(), "Running");
  // Drops the test's reference, and the destruction of the Api is what writes the file.
  api.reset();
  EXPECT_EQ(readJobFile("settled")["status"].getString(), "Finished");
}

TEST_F(LocalApiTest, ExpiredJobsArePrunedAtStart) {
  // Two hours is beyond the one hour given to the Api in makeApi. The running job of the same age
  // shows that age alone does not remove a job, and the recent one that a finished state alone
  // does not either.
  writeJobFile(makeJob("old", "Finished", hours(2)));
  writeJobFile(makeJob("old-but-running", "Running", hours(2)));
  writeJobFile(makeJob("recent", "Killed", seconds(5)));
  std::shared_ptr<TestApi> api = startApi();
  EXPECT_FALSE(fs::exists(jobFile("old")));
  EXPECT_FALSE(api->storedJob("old"));
  EXPECT_TRUE(fs::exists(jobFile("old-but-running")));
  EXPECT_TRUE(fs::exists(jobFile("recent")));
  EXPECT_EQ(api->storedCount(), 2u);
}

TEST_F(LocalApiTest, ScratchThatCannotBePreparedFailsInit) {
  // A file where this node's directory belongs.
  fs::remove_all(fs::path(scratch()) / "jobs" / kHost);
  // A regular file with the directory's name makes the preparation fail for root too, where
  // missing permissions might not.
  std::ofstream(fs::path(scratch()) / "jobs" / kHost) << "";
  std::shared_ptr<TestApi> api = makeApi();
  EXPECT_TRUE(api->init());
}

// --- Pre-stop -----------------------------------------------------------------------------

TEST_F(LocalApiTest, PreStopFailsTheUnfinishedJobsOfThisHost) {
  // These jobs have no pid, so the recovery leaves their status alone and three unfinished ones
  // remain for the pre-stop.
  for (const char* status : {"Pending", "Running", "Suspended", "Finished"})
    writeJobFile(makeJob(std::string("job-") + status, status));
  std::shared_ptr<TestApi> api = startApi();
  JobPtr other = makeJob("elsewhere", "Running");
  other->host = "node-b";
  {
    JobLock lock = other->acquireLock();
    // Stored in memory without a file. If the pre-stop touched this job, its status would change
    // or a directory for node-b would appear.
    api->saveJob(lock, other, false);
  }

  LogCapture log;
  api->onPreStop();
  EXPECT_TRUE(log.contains(LogLevel::INFO, "Local plugin: marked 3 jobs Failed"));
  for (const char* status : {"Pending", "Running", "Suspended"}) {
    core::json::Object file = readJobFile(std::string("job-") + status);
    EXPECT_EQ(file["status"].getString(), "Failed") << status;
    EXPECT_EQ(file["statusMessage"].getString(), "Launcher shutting down");
    EXPECT_EQ(file["statusCode"].getString(), "");
  }
  EXPECT_EQ(readJobFile("job-Finished")["status"].getString(), "Finished");
  EXPECT_EQ(other->status, "Running");
  EXPECT_FALSE(fs::exists(fs::path(scratch()) / "jobs" / "node-b"));

  // A second stop finds nothing left to fail.
  api->onPreStop();
  EXPECT_TRUE(log.contains(LogLevel::INFO, "Local plugin: marked 0 jobs Failed"));
}

// --- Bookkeeping --------------------------------------------------------------------------

TEST_F(LocalApiTest, SaveJobReplacesAndChecksTheLock) {
  std::shared_ptr<TestApi> api = startApi();
  // Two separate objects with one id, each with a lock of its own, so the second save has to
  // replace the first by id.
  JobPtr first = makeJob("same", "Pending");
  JobPtr second = makeJob("same", "Running");
  {
    JobLock lock = first->acquireLock();
    api->saveJob(lock, first, true);
  }
  LogCapture log;
  // Produces a lock object that belongs to the right job but is not held, which is the case the
  // check looks for.
  JobLock unheld(second->acquireLock());
  unheld.unlock();
  api->saveJob(unheld, second, false);
  // The missing lock is reported, yet the job is stored all the same, as the next check shows.
  EXPECT_TRUE(log.contains(LogLevel::WARNING, "jobLock.owns_lock()"));
  EXPECT_EQ(api->storedJob("same"), second);
  // Without the write flag the file keeps the first job.
  EXPECT_EQ(readJobFile("same")["status"].getString(), "Pending");
}

// --- Profile reload -----------------------------------------------------------------------

TEST_F(LocalApiTest, ReloadAnswersAndKeepsOrReplacesTheProfiles) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  std::shared_ptr<TestApi> api = startApi();
  // An unknown key is enough to make a load fail, while the sections themselves stay well formed.
  const std::string brokenUsers = "[*]\nbogus=2\n";
  const std::string brokenResources = "[small]\nbogus=1\n";
  const std::string goodResources = "[small]\ncpus=1\nmem-mb=100\n";

  struct Row {
    std::string name;
    std::string users;
    std::string resources;
    int errorType;
    std::vector<std::string> lineStarts;
    // Order matters in this table: the two broken rows come first and must leave the 8192 from the
    // start in force, and only the last row may change it.
    std::string memoryAfter;
  };
  const std::vector<Row> rows{
      {"users broken",
       brokenUsers,
       goodResources,
       1,
       {"Error loading user profiles: "},
       "8192.000000"},
      {"both broken",
       brokenUsers,
       brokenResources,
       1,
       {"Error loading resource profiles: ", "Error loading user profiles: "},
       "8192.000000"},
      {"good", "[*]\nmax-mem-mb=2048\n", goodResources, 0, {}, "2048.000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeProfiles(row.users, row.resources);
    core::json::Object response = reload();
    EXPECT_EQ(response["requestId"].getInt(), 31);
    EXPECT_EQ(response["errorType"].getInt(), row.errorType);
    const std::string message = response["errorMessage"].getString();
    std::vector<std::string> lines;
    // Splits the message at line feeds and insists that the last line has one too. An empty
    // message gives no lines, which is what the good row expects.
    for (std::size_t start = 0; start < message.size();) {
      const std::size_t end = message.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "each line ends in a line feed: " << message;
      lines.push_back(message.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(lines.size(), row.lineStarts.size()) << message;
    // Searching backwards from position 0 can match only at the start of the line, so a result of
    // 0 means that the line begins with the expected words.
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind(row.lineStarts[i], 0), 0u) << lines[i];
    EXPECT_EQ(limitMaximum(clusterInfo("vx-alice"), "memory"), row.memoryAfter);
  }
  // Last-known-good copies of the files that loaded.
  EXPECT_EQ(readFile(dir_.file(".launcher.local.profiles.conf.active")), "[*]\nmax-mem-mb=2048\n");
  EXPECT_EQ(readFile(dir_.file(".launcher.local.resources.conf.active")), goodResources);
}

// The new profiles are in force, so the reload succeeded: the copy that cannot be kept is one
// WARNING naming it, not a failure.
TEST_F(LocalApiTest, ReloadWhoseCopiesCannotBeWrittenKeepsTheNewProfiles) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  std::shared_ptr<TestApi> api = startApi();
  // A directory where the copy goes cannot be replaced by a file, even by root.
  fs::create_directories(dir_.file(".launcher.local.profiles.conf.active/x"));
  // The new maximum differs from the 8192 of the start, so the last check can tell that the new
  // profiles are really in use.
  writeProfiles("[*]\nmax-mem-mb=1024\n", "[small]\ncpus=1\n");
  LogCapture log;
  core::json::Object response = reload();
  EXPECT_EQ(response["errorType"].getInt(), 0) << response.write();
  EXPECT_EQ(response["errorMessage"].getString(), "");
  EXPECT_EQ(log.count(core::log::LogLevel::WARNING,
                      {"last known good copy could not be kept",
                       "Error writing backup of user profiles (" +
                           dir_.file(".launcher.local.profiles.conf.active") + ")"}),
            1u);
  EXPECT_EQ(limitMaximum(clusterInfo("vx-alice"), "memory"), "1024.000000");
}

TEST_F(LocalApiTest, ConcurrentReloadsLeaveProfilesOfOneReload) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  std::shared_ptr<TestApi> api = startApi();
  // One thread keeps reading limits while four others reload 20 times each, so that reads and
  // replacements of the profiles overlap.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop)
      api->gatherResourceLimits(core::system::User());
  });
  std::vector<std::thread> reloaders;
  for (int i = 0; i < 4; ++i)
    reloaders.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        EXPECT_FALSE(api->reloadProfiles());
    });
  for (std::thread& thread : reloaders)
    thread.join();
  // Set only after the reloading threads have been joined, so the reader stays active through all
  // 80 reloads. Without it the join below would never return.
  stop = true;
  reader.join();
  EXPECT_EQ(limitMaximum(clusterInfo("vx-alice"), "memory"), "8192.000000");
}

// --- Cluster information and the small answers ---------------------------------------------

TEST_F(LocalApiTest, ClusterInfoWithoutCgroups) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  std::shared_ptr<TestApi> api = startApi();
  core::json::Object info = clusterInfo("vx-alice");
  EXPECT_EQ(info["messageType"].getInt(), 8);
  EXPECT_EQ(info["requestId"].getInt(), 21);
  EXPECT_FALSE(info["supportsContainers"].getBool());
  EXPECT_TRUE(info["queues"].getArray().isEmpty());
  EXPECT_TRUE(info["placementConstraints"].getArray().isEmpty());
  EXPECT_EQ(info["config"].write(), R"([{"name":"pamProfile","valueType":"string"},)"
                                    R"({"name":"encryptedPassword","valueType":"string"},)"
                                    R"({"name":"initializationVector","valueType":"string"}])");
  EXPECT_EQ(limitMaximum(info, "memory"), "8192.000000");
  // The file defines only small; the second entry is the custom one, since custom resources are
  // allowed by default.
  EXPECT_EQ(info["resourceProfiles"].getArray().getSize(), 2u) << info.write();

  core::json::Object unknown = clusterInfo("vx-no-such-user");
  EXPECT_EQ(unknown["messageType"].getInt(), -1);
  EXPECT_EQ(unknown["errorCode"].getInt(), 0);
  EXPECT_EQ(unknown["errorMessage"].getString(),
            "Could not get user information for vx-no-such-user");
}

TEST_F(LocalApiTest, LoadBalancerNodesNetworkAndMetrics) {
  std::shared_ptr<TestApi> api = startApi();
  plugins::LoadBalancerNode node{"node-b", "5559", "10.0.0.2", "", "active"};
  communicator_->dispatch(std::make_shared<plugins::SetLoadBalancerNodesRequest>(
      41, "root", "root", std::vector{node}));
  core::json::Object response = answer();
  EXPECT_EQ(response["messageType"].getInt(), 201);
  EXPECT_EQ(response["requestId"].getInt(), 41);

  core::Result<plugins::MetricsResponse> metrics = api->getMetrics();
  ASSERT_TRUE(metrics);
  // The metrics are fetched by a direct call and not through a request, so there is no request id
  // to echo and it is 0.
  EXPECT_EQ(metrics->getRequestId(), 0u);
  EXPECT_GT(metrics->getMemoryUsageBytes(), 0u);
  EXPECT_TRUE(metrics->getClusterInteractionLatencyBuckets().empty());
  EXPECT_EQ(metrics->getClusterInteractionLatencySum(), 0);
}

// Only the pre-stop clean-up under the nfs strategy removes the node files; the Api's end
// leaves "addrs" whatever the strategy, so peers judge this host by its heartbeat.
TEST_F(LocalApiTest, AddressesFileOutlivesTheApi) {
  // Runs once with the Api as started and once after it was handed an empty list of nodes, so the
  // file must survive in both cases.
  for (const bool external : {false, true}) {
    SCOPED_TRACE(external);
    {
      std::shared_ptr<TestApi> api = startApi();
      // Written through the test's own writer, which works on the same scratch directory and host
      // name as the Api.
      ASSERT_FALSE(writer_.writeIpAddressesToFile({"10.0.0.1"}));
      if (external)
        api->onSetLoadBalancerNodes(std::make_shared<plugins::SetLoadBalancerNodesRequest>(
            42, "root", "root", std::vector<plugins::LoadBalancerNode>{}));
    }
    EXPECT_TRUE(fs::exists(writer_.getAddressesFilePath().getPath()));
  }
}

// --- Cgroups, on scratch groups of the real unified hierarchy -------------------------------

using test_support::cgroups::ScratchCgroups;
using test_support::cgroups::ScratchCgroupsApi;

class LocalApiCgroupsTest : public LocalApiTest {
 protected:
  // The requirements are checked before anything is prepared. A skip in SetUp returns at once, and
  // the test body is then not run.
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    VX_REQUIRE_ACCOUNT("vx-gecos");
    std::string reason;
    if (!groups_.create(&reason))
      GTEST_SKIP() << reason;
    LocalApiTest::SetUp();
    // Must follow the base SetUp, which writes its own profiles to the same files. The three
    // accounts cover a positive, a negative and a zero maximum.
    writeProfiles(
        "[*]\nmax-cpus=4\nmax-mem-mb=8192\n[vx-bob]\nmax-cpus=-1\nmax-mem-mb=-2\n"
        "[vx-gecos]\nmax-cpus=0\nmax-mem-mb=0\n",
        "");
  }

  ScratchCgroups groups_;
};

TEST_F(LocalApiCgroupsTest, ResourceLimitsAreBoundedByTheParentGroup) {
  // A parent value of 0 stands for a parent group without a limit.
  struct Row {
    std::uint64_t parentCpus;
    std::uint64_t parentMemory;
    std::string user;
    std::string cpuMaximum;
    std::string memoryMaximum;
  };
  // The smaller of the user's maximum and the parent's limit wins: 4 against 2 gives 2 for
  // vx-alice. A maximum of 0 sets no bound of its own, so vx-gecos gets the parent's 2, or none if
  // the parent has no limit. A negative maximum removes the whole entry, whatever the parent says.
  const std::vector<Row> rows{
      {2, 0, "vx-alice", "2.000000", "8192.000000"},
      {2, 0, "vx-bob", "absent", "absent"},
      {2, 0, "vx-gecos", "2.000000", "none"},
      // 1,572,864 bytes are 1.5 MiB, counted as 1.
      {0, 1572864, "vx-alice", "4.000000", "1.000000"},
      {0, 1572864, "vx-gecos", "none", "1.000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user + " " + std::to_string(row.parentCpus));
    std::shared_ptr<TestApi> api = startApi(
        std::make_shared<ScratchCgroupsApi>(groups_, row.parentCpus, row.parentMemory), true);
    // Integer division rounds down, so 1572864 / 1048576 gives 1 and a parent without a limit
    // gives 0.
    EXPECT_EQ(api->parentCgroupMemoryLimitMb(), row.parentMemory / (1024 * 1024));
    core::json::Object info = clusterInfo(row.user);
    EXPECT_EQ(limitMaximum(info, "cpuCount"), row.cpuMaximum) << info.write();
    EXPECT_EQ(limitMaximum(info, "memory"), row.memoryMaximum) << info.write();
    if (row.cpuMaximum == "none") {
      // No maximum and no default: the type alone.
      EXPECT_EQ(info["resourceLimits"].getArray()[0].write(), R"({"type":"cpuCount"})");
    }
  }
}

TEST_F(LocalApiCgroupsTest, OrphanJobGroupsAreRemovedAtStartButNotBusyOnes) {
  const std::string orphan = groups_.jobs() + "/orphan";
  const std::string busy = groups_.jobs() + "/busy";
  ASSERT_EQ(::mkdir(orphan.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(busy.c_str(), 0755), 0);
  AccountShell sleeper("vx-alice", "exec sleep 600");
  ASSERT_GT(sleeper.pid(), 0);
  // Writing a pid to cgroup.procs moves that process into the group. The temporary stream is
  // closed at the end of the statement, so the write has reached the kernel before the next line
  // reads the file.
  std::ofstream(busy + "/cgroup.procs") << sleeper.pid() << "\n";
  // The stream does not report a refused write, and without the process in it the group would be
  // just another orphan.
  ASSERT_NE(readFile(busy + "/cgroup.procs").find(std::to_string(sleeper.pid())),
            std::string::npos);

  LogCapture log;
  std::shared_ptr<TestApi> api = startApi(std::make_shared<ScratchCgroupsApi>(groups_, 2, 0), true);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(busy));
  // The busy group is tried as well, but failing to remove it is expected: one DEBUG line names it
  // and nothing is logged as an ERROR.
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"orphan cgroup to remove", busy}), 1u);
  EXPECT_EQ(log.count(LogLevel::ERROR, {}), 0u);
  // The process in the busy group must still be running, so the clean-up may not empty a group by
  // killing what is in it.
  EXPECT_FALSE(sleeper.wait(0ms));
}

}  // namespace
}  // namespace job_launcher::impls::local
