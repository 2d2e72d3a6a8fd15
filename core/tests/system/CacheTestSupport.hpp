// What the cache and privilege tests share: a movable monotonic clock for the caches,
// temporary accounts made with the real account tools, and a reading of /proc/self/status.

#ifndef CORE_TESTS_SYSTEM_CACHE_TEST_SUPPORT_HPP
#define CORE_TESTS_SYSTEM_CACHE_TEST_SUPPORT_HPP

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/Group.hpp>
#include <core/system/UserCache.hpp>

#include <testing/ChildProcess.hpp>

namespace core::testing {

// The caches' clock, moved by hand.
class FakeCacheClock {
 public:
  FakeCacheClock() {
    seconds().store(0);
    core::system::setCacheClockForTest(&FakeCacheClock::now);
  }
  ~FakeCacheClock() { core::system::setCacheClockForTest(nullptr); }
  FakeCacheClock(const FakeCacheClock&) = delete;
  FakeCacheClock& operator=(const FakeCacheClock&) = delete;

  // Seconds since the clock was made.
  void set(long value) { seconds().store(value); }

 private:
  static std::atomic<long>& seconds() {
    static std::atomic<long> value{0};
    return value;
  }
  static std::chrono::steady_clock::time_point now() {
    // Far from the epoch, so that nothing looks fresh by accident.
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(24) +
           std::chrono::seconds(seconds().load());
  }
};

// Runs an account tool; the tools take a lock on the databases that tests in other processes
// may hold for a moment, so a failure is retried a few times.
inline void runAccountTool(const std::string& command) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (runShell(command + " >/dev/null 2>&1").status == 0)
      return;
    ::usleep(250 * 1000);
  }
  ADD_FAILURE() << "account tool failed: " << command;
}

// Names unique to this test process, short enough for the account tools.
inline std::string uniqueAccountName(const std::string& tag) {
  static int counter = 0;
  return "vxt" + std::to_string(::getpid()) + tag + std::to_string(++counter);
}

// Groups and users made for one test and removed after it, users first.
class TemporaryAccounts {
 public:
  TemporaryAccounts() = default;
  TemporaryAccounts(const TemporaryAccounts&) = delete;
  TemporaryAccounts& operator=(const TemporaryAccounts&) = delete;
  ~TemporaryAccounts() {
    for (const std::string& user : users_)
      runShell("userdel " + user + " >/dev/null 2>&1");
    for (const std::string& group : groups_)
      runShell("groupdel " + group + " >/dev/null 2>&1");
  }

  std::string addGroup(const std::string& tag) {
    std::string name = uniqueAccountName(tag);
    runAccountTool("groupadd " + name);
    groups_.push_back(name);
    return name;
  }

  // A user without a home, in its own primary group and in `groups`.
  std::string addUser(const std::string& tag, const std::vector<std::string>& groups = {}) {
    std::string name = uniqueAccountName(tag);
    std::string command = "useradd --no-create-home --user-group --shell /bin/sh";
    if (!groups.empty()) {
      std::string list;
      for (const std::string& group : groups)
        list += (list.empty() ? "" : ",") + group;
      command += " -G " + list;
    }
    runAccountTool(command + " " + name);
    users_.push_back(name);
    groups_.push_back(name);
    return name;
  }

  // Renamed groups are removed under their new names.
  void renameGroup(const std::string& from, const std::string& to) {
    runAccountTool("groupmod -n " + to + " " + from);
    for (std::string& group : groups_) {
      if (group == from)
        group = to;
    }
  }

  // Accounts made by the test itself, to be removed with the others.
  void adoptUser(const std::string& name) { users_.push_back(name); }
  void adoptGroup(const std::string& name) { groups_.push_back(name); }

 private:
  std::vector<std::string> users_;
  std::vector<std::string> groups_;
};

inline gid_t groupIdOf(const std::string& name) {
  struct group* entry = ::getgrnam(name.c_str());
  return entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
}

inline uid_t userIdOf(const std::string& name) {
  struct passwd* entry = ::getpwnam(name.c_str());
  return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

// The numbers of a "Uid:", "Gid:" or "Groups:" line of /proc/self/status.
inline std::vector<unsigned long> statusIds(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::vector<unsigned long> ids;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) != 0)
      continue;
    std::istringstream numbers(line.substr(key.size() + 1));
    unsigned long id;
    while (numbers >> id)
      ids.push_back(id);
  }
  return ids;
}

}  // namespace core::testing

#endif  // CORE_TESTS_SYSTEM_CACHE_TEST_SUPPORT_HPP
