// The cgroups API against the running kernel. The tests look for a writable cgroup v2 mount
// in /proc/self/mountinfo (hosts with a hybrid layout mount it away from /sys/fs/cgroup),
// work only in scratch groups they create under it and only with processes they start, and
// remove both at the end. Whatever the host cannot do is skipped with the reason.

#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/CgroupsApi.hpp>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <testing/CgroupFixtures.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::cgroups {
namespace {

namespace fs = std::filesystem;
using test_support::cgroups::findWritableV2Mount;

using testing_support::readFile;

// The value of `key` in a flat-keyed file such as memory.events or cpu.stat.
std::optional<long long> keyedValue(const std::string& path, const std::string& key) {
  std::istringstream in(readFile(path));
  std::string name;
  long long value = 0;
  while (in >> name >> value) {
    if (name == key)
      return value;
  }
  return std::nullopt;
}

// A process the test owns, stopped at a pipe until released; killed and reaped at the end.
class HeldChild {
 public:
  // `afterRelease` runs in the child once released; without it the child sleeps.
  explicit HeldChild(void (*afterRelease)() = nullptr) {
    if (::pipe(pipe_) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_[1]);
      char go = 0;
      while (::read(pipe_[0], &go, 1) < 0 && errno == EINTR) {
      }
      if (afterRelease != nullptr) {
        afterRelease();
        ::_exit(0);
      }
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_[0]);
  }
  ~HeldChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (pipe_[1] >= 0)
      ::close(pipe_[1]);
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  pid_t pid() const { return pid_; }
  void release() {
    const char go = 1;
    EXPECT_EQ(::write(pipe_[1], &go, 1), 1);
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Creates a scratch group under the v2 mount and removes it (and any group below it) at
// the end; processes in it must be gone by then, which HeldChild objects declared after
// the fixture see to.
class CgroupsKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    auto found = findWritableV2Mount();
    if (!found)
      GTEST_SKIP() << "no writable cgroup v2 mount in /proc/self/mountinfo";
    mount = *found;
    static std::atomic<int> counter{0};
    name = "vx-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    auto created = api.createChildCgroup(mount, name);
    ASSERT_TRUE(created.has_value()) << created.error();
    group = *created;
  }
  void TearDown() override {
    if (group.empty() || !fs::exists(group))
      return;
    for (const auto& entry : fs::directory_iterator(group)) {
      if (entry.is_directory())
        ::rmdir(entry.path().c_str());
    }
    EXPECT_EQ(::rmdir(group.c_str()), 0) << group << ": " << std::strerror(errno);
  }

  // Skips unless the scratch group has the given limit files.
  bool hasFiles(std::initializer_list<const char*> files) {
    for (const char* file : files) {
      if (!fs::exists(fs::path(group) / file))
        return false;
    }
    return true;
  }

  CgroupsApi api;
  std::string mount;
  std::string name;
  std::string group;
};

TEST(CgroupsKernel, CurrentCgroupOfThisProcess) {
  const std::string content = readFile("/proc/self/cgroup");
  auto found = findWritableV2Mount();
  CgroupsApi api;
  auto current = api.getCurrentCgroup();
  if (!content.starts_with("0::")) {
    // A hybrid host lists its v1 hierarchies first: that is refused as v1.
    ASSERT_FALSE(current.has_value()) << *current;
    EXPECT_EQ(current.error().getCode(), EOPNOTSUPP);
    EXPECT_EQ(current.error().getProperty(kCgroupsVersionProperty), "1");
    GTEST_SKIP() << "this host runs cgroups v1 hierarchies beside v2 (/proc/self/cgroup starts "
                    "with a v1 line); only the v1 refusal could be checked";
  }
  if (!found || *found != kCgroupMountPoint)
    GTEST_SKIP() << "the cgroup v2 tree is not mounted at " << kCgroupMountPoint;
  ASSERT_TRUE(current.has_value()) << current.error();
  std::string path = content.substr(3);
  path.erase(path.find_last_not_of(" \t\r\n") + 1);
  EXPECT_EQ(*current, kCgroupMountPoint + path);
  EXPECT_TRUE(fs::is_directory(*current));
}

TEST_F(CgroupsKernelTest, NamesThatDoNotLeadBelowTheParentCreateNothing) {
  const std::string escape = "../vx-escape-" + name;
  for (const std::string& child : {name, std::string(), std::string("/tmp"), escape}) {
    SCOPED_TRACE(child);
    auto result = api.createChildCgroup(mount, child);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().getCode(), EEXIST);
    EXPECT_EQ(result.error().getProperty("description"),
              "Child cgroup (" + child + ") already exists under parent group " + mount);
  }
  EXPECT_FALSE(fs::exists(fs::path(mount).parent_path() / ("vx-escape-" + name)));
}

TEST_F(CgroupsKernelTest, ProcessMovesInAndGroupEmptiesWhenItExits) {
  HeldChild child;
  ASSERT_GT(child.pid(), 0);
  const std::string pid = std::to_string(child.pid());

  EXPECT_FALSE(api.hasLiveProcesses(group).value());
  ASSERT_FALSE(api.transferProcessToGroup(group, pid));
  const auto procs = api.getGroupProcs(group).value();
  EXPECT_NE(std::find(procs.begin(), procs.end(), pid), procs.end());

  // The group as the process itself sees it: its path below the mount's root.
  const std::string own = readFile("/proc/" + pid + "/cgroup");
  EXPECT_NE(own.find("0::/" + name + "\n"), std::string::npos) << own;
  EXPECT_TRUE(api.hasLiveProcesses(group).value());

  ::kill(child.pid(), SIGKILL);
  child.wait();
  EXPECT_FALSE(api.hasLiveProcesses(group).value());
  EXPECT_EQ(api.getGroupProcs(group).value(), std::vector<std::string>{});

  ASSERT_FALSE(api.removeGroup(group));
  EXPECT_FALSE(api.groupExists(group));
  EXPECT_EQ(api.removeGroup(group).getCode(), ENOENT);
}

TEST_F(CgroupsKernelTest, ProcessThatDoesNotExistIsRefused) {
  core::Error error = api.transferProcessToGroup(group, "0123456789");
  EXPECT_TRUE(error);
  EXPECT_EQ(api.getGroupProcs(group).value(), std::vector<std::string>{});
}

TEST_F(CgroupsKernelTest, EnableAvailableControllers) {
  const auto available = api.getAvailableControllers(group).value();
  if (available.size() == 1 && available[0].empty())
    GTEST_SKIP() << "no controller reaches child groups of " << mount
                 << " (its cgroup.subtree_control enables none)";
  ASSERT_FALSE(api.enableCgroupControllers(group, available));
  EXPECT_EQ(api.getEnabledControllers(group).value(), available);
}

void allocate128MiB() {
  const std::size_t size = 128u << 20;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED)
    ::_exit(3);
  std::memset(memory, 1, size);
}

TEST_F(CgroupsKernelTest, MemoryLimitKillsAProcessAboveIt) {
  if (!hasFiles({kMemoryHighFile, kMemoryMaxFile}))
    GTEST_SKIP() << "the cgroup v2 tree at " << mount
                 << " does not give child groups the memory controller";
  // Without swap for the group the process cannot escape the limit by swapping out.
  const std::string swapMax = group + "/memory.swap.max";
  if (fs::exists(swapMax)) {
    ASSERT_FALSE(CgroupsExternalOperations().writeStringToFile(core::FilePath(swapMax), "0"));
  }

  ASSERT_FALSE(api.setMemoryLimit(group, 64u << 20, 0));
  EXPECT_EQ(api.getMemoryLimit(group).value(), 64u << 20);

  HeldChild child(allocate128MiB);
  ASSERT_GT(child.pid(), 0);
  ASSERT_FALSE(api.transferProcessToGroup(group, std::to_string(child.pid())));
  child.release();
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_GE(keyedValue(group + "/memory.events", "oom_kill").value_or(0), 1);
}

// Each of two threads burns a fixed amount of its own CPU time.
void twoBusyThreads() {
  auto burn = [] {
    timespec used{};
    do {
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    } while (used.tv_sec == 0 && used.tv_nsec < 400'000'000);
  };
  std::thread first(burn);
  std::thread second(burn);
  first.join();
  second.join();
}

TEST_F(CgroupsKernelTest, CpuLimitThrottlesTwoBusyThreads) {
  if (!hasFiles({kCpuMaxFile}))
    GTEST_SKIP() << "the cgroup v2 tree at " << mount
                 << " does not give child groups the cpu controller";
  if (api.getCpuCount().value() < 2)
    GTEST_SKIP() << "one CPU: a limit of one CPU is no limit here";

  ASSERT_FALSE(api.setCpuLimit(group, 1));
  EXPECT_EQ(api.getCpuLimit(group).value(), 1u);

  HeldChild child(twoBusyThreads);
  ASSERT_GT(child.pid(), 0);
  ASSERT_FALSE(api.transferProcessToGroup(group, std::to_string(child.pid())));
  child.release();
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(keyedValue(group + "/cpu.stat", "nr_throttled").value_or(0), 0);
}

}  // namespace
}  // namespace job_launcher::cgroups
