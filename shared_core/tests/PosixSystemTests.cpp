// Privilege changes alter the whole process, so every case that makes one runs in a forked
// child and reads the resulting ids back from /proc/self/status.

#include <shared_core/system/PosixSystem.hpp>

#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>
#include <testing/TestSupport.hpp>

#include "FilePathTestSupport.hpp"

namespace core::system::posix {
namespace {

using core::test::ChildReport;
using core::test::runInChild;

struct ProcessIds {
  std::vector<unsigned long> uids;  // real, effective, saved, file system
  std::vector<unsigned long> gids;
  std::vector<unsigned long> groups;  // sorted, as the kernel keeps them
};

std::vector<unsigned long> numbersAfter(const std::string& line) {
  std::istringstream in(line.substr(line.find(':') + 1));
  std::vector<unsigned long> numbers;
  unsigned long n;
  while (in >> n)
    numbers.push_back(n);
  return numbers;
}

ProcessIds readProcessIds() {
  ProcessIds ids;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:"))
      ids.uids = numbersAfter(line);
    else if (line.starts_with("Gid:"))
      ids.gids = numbersAfter(line);
    else if (line.starts_with("Groups:"))
      ids.groups = numbersAfter(line);
  }
  return ids;
}

bool operator==(const ProcessIds& a, const ProcessIds& b) {
  return a.uids == b.uids && a.gids == b.gids && a.groups == b.groups;
}

// Every group of the account as the group database lists it, primary first.
std::vector<unsigned long> groupList(const char* name, gid_t primary) {
  std::vector<gid_t> groups(256);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(name, primary, groups.data(), &count) < 0)
    return {};
  return std::vector<unsigned long>(groups.begin(), groups.begin() + count);
}

std::vector<unsigned long> sorted(std::vector<unsigned long> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::string text(const std::vector<unsigned long>& values) {
  std::string out;
  for (unsigned long v : values)
    out += std::to_string(v) + " ";
  return out;
}

gid_t groupId(const char* name) {
  struct group* entry = ::getgrnam(name);
  return entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
}

// root's supplementary groups as a restore sets them: the first 16 the database lists.
std::vector<unsigned long> rootRestoredGroups() {
  std::vector<unsigned long> all = groupList("root", 0);
  if (all.size() > 16)
    all.resize(16);
  return sorted(all);
}

void expectRoot(ChildReport& report, const std::string& step) {
  ProcessIds ids = readProcessIds();
  report.expect(ids.uids.size() == 4 && ids.uids[1] == 0, step + ": effective uid is not 0");
  report.expect(ids.gids.size() == 4 && ids.gids[1] == 0, step + ": effective gid is not 0");
  report.expect(ids.groups == rootRestoredGroups(),
                step + ": groups " + text(ids.groups) + "instead of " + text(rootRestoredGroups()));
}

TEST(PosixPrivileges, DropToAUserWithANamedGroupThenRestore) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  std::string failures = runInChild([] {
    ChildReport report;
    User alice;
    Error error = User::getUserByName("vx-alice", &alice);
    report.expect(!error, "lookup of vx-alice failed");
    gid_t other = groupId("vx-other");

    error = temporarilyDropPrivileges(alice, other);
    report.expect(!error, "drop failed: " + error.asString());
    ProcessIds ids = readProcessIds();
    report.expect(
        ids.uids == std::vector<unsigned long>{0, alice.getUserId(), 0, alice.getUserId()},
        "uids after the drop: " + text(ids.uids));
    report.expect(
        ids.gids.size() == 4 && ids.gids[0] == 0 && ids.gids[1] == other && ids.gids[2] == 0,
        "gids after the drop: " + text(ids.gids));
    std::vector<unsigned long> aliceGroups = sorted(groupList("vx-alice", alice.getGroupId()));
    report.expect(ids.groups == aliceGroups,
                  "groups after the drop: " + text(ids.groups) + "instead of " + text(aliceGroups));
    report.expect(
        std::find(ids.groups.begin(), ids.groups.end(), groupId("vx-staff")) != ids.groups.end(),
        "vx-staff is missing from the groups");

    error = restoreRoot();
    report.expect(!error, "restoreRoot failed: " + error.asString());
    expectRoot(report, "restoreRoot");

    // A second round through the remembered identity.
    error = temporarilyDropPrivileges(alice);
    report.expect(!error, "second drop failed: " + error.asString());
    ids = readProcessIds();
    report.expect(ids.gids.size() == 4 && ids.gids[1] == alice.getGroupId(),
                  "without a group the effective gid is not the primary one");
    error = restorePrivileges();
    report.expect(!error, "restorePrivileges failed: " + error.asString());
    expectRoot(report, "restorePrivileges");
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

// Makes root a member of every supplementary group of vx-priv (17), for this child only: a
// private mount namespace with its own copy of /etc/group bound over the real one.
std::string makeRootMemberOfPrivGroups(const std::string& scratch) {
  if (::unshare(CLONE_NEWNS) != 0)
    return "unshare failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "making mounts private failed";

  std::ifstream in("/etc/group");
  std::ofstream out(scratch);
  std::string line;
  while (std::getline(in, line)) {
    std::string name = line.substr(0, line.find(':'));
    if (name.size() == 6 && name.starts_with("vx-g")) {
      bool emptyMembers = line.back() == ':';
      line += emptyMembers ? "root" : ",root";
    }
    out << line << "\n";
  }
  out.close();
  if (::mount(scratch.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
    return "bind mount over /etc/group failed";
  return std::string();
}

TEST(PosixPrivileges, RestoreKeepsOnlySixteenGroups) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-priv");
  VX_REQUIRE_ACCOUNT("vx-alice");
  testing_support::TempDir dir;
  std::string scratch = dir.file("group");
  std::string failures = runInChild([&] {
    std::string setUp = makeRootMemberOfPrivGroups(scratch);
    if (!setUp.empty())
      return setUp;
    ChildReport report;
    std::vector<unsigned long> all = groupList("root", 0);
    report.expect(all.size() == 18, "root should list 18 groups, lists " + text(all));

    User alice;
    Error error = User::getUserByName("vx-alice", &alice);
    report.expect(!error, "no vx-alice: " + error.asString());
    error = temporarilyDropPrivileges(alice);
    report.expect(!error, "drop failed: " + error.asString());
    error = restoreRoot();
    report.expect(!error, "restoreRoot failed: " + error.asString());
    ProcessIds ids = readProcessIds();
    report.expect(ids.groups.size() == 16, "restored " + text(ids.groups));
    all.resize(16);
    report.expect(ids.groups == sorted(all), "not the first 16 groups: " + text(ids.groups));
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

TEST(PosixPrivileges, NonRootProcessChangesNothing) {
  VX_REQUIRE_ROOT();  // to become vx-bob
  VX_REQUIRE_ACCOUNT("vx-bob");
  VX_REQUIRE_ACCOUNT("vx-alice");
  User alice;
  ASSERT_FALSE(User::getUserByName("vx-alice", &alice));
  std::string failures = runInChild(
      [&] {
        ChildReport report;
        report.expect(!realUserIsRoot(), "the real user counts as root");
        ProcessIds before = readProcessIds();
        Error error = temporarilyDropPrivileges(alice);
        report.expect(error.getCode() == EPERM, "drop gave " + error.asString());
        report.expect(readProcessIds() == before, "the failed drop changed the ids");

        error = restoreRoot();
        report.expect(error.getCode() == EPERM, "restoreRoot gave " + error.asString());
        report.expect(readProcessIds() == before, "the failed restore changed the ids");
        return report.text();
      },
      "vx-bob");
  EXPECT_EQ(failures, "");
}

TEST(PosixSignals, IgnoreSignal) {
  struct Row {
    int signal;
    int code;
    const char* property;
  } rows[] = {
      {SIGKILL, EINVAL, "9"},
      {SIGSTOP, EINVAL, "19"},
      {-3, EINVAL, "-3"},
  };
  for (const Row& row : rows) {
    Error error = ignoreSignal(row.signal);
    EXPECT_EQ(error.getCode(), row.code) << row.signal;
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(error.getProperty("signal"), row.property);
  }

  std::string failures = runInChild([] {
    ChildReport report;
    Error error = ignoreSignal(SIGUSR1);
    report.expect(!error, "ignoring SIGUSR1 failed");
    ::raise(SIGUSR1);  // would end the child if it were not ignored
    struct sigaction current {};
    ::sigaction(SIGUSR1, nullptr, &current);
    report.expect(current.sa_handler == SIG_IGN, "SIGUSR1 is not ignored");
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

TEST(PosixCoreDumps, EnableMakesTheProcessDumpable) {
  std::string failures = runInChild([] {
    ChildReport report;
    ::prctl(PR_SET_DUMPABLE, 0);
    Error error = enableCoreDumps();
    report.expect(!error, "enableCoreDumps failed");
    report.expect(::prctl(PR_GET_DUMPABLE) == 1, "the process is not dumpable");
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return false;
  struct ifreq request {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// /proc/net follows the network namespace of the reading process.
bool loopbackHasIpv6Address() {
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("00000000000000000000000000000001"))
      return true;
  }
  return false;
}

std::string listText(const std::vector<IpAddress>& list) {
  std::string out;
  for (const IpAddress& a : list)
    out += a.name + "=" + a.addr + " ";
  return out;
}

TEST(PosixAddresses, PrivateNetworkNamespaceListsLoopbackOnly) {
  VX_REQUIRE_ROOT();
  std::string failures = runInChild([] {
    if (::unshare(CLONE_NEWNET) != 0)
      return std::string("unshare of the network namespace failed");
    if (!bringLoopbackUp())
      return std::string("could not bring lo up");
    ChildReport report;

    std::vector<IpAddress> list{{"earlier", "192.0.2.1"}};
    Error error = getIpAddresses(list, false);
    report.expect(!error, "IPv4 listing failed");
    report.expect(list.size() == 2 && list[0].name == "earlier" && list[1].name == "lo" &&
                      list[1].addr == "127.0.0.1",
                  "IPv4 list: " + listText(list));

    bool haveIpv6 = loopbackHasIpv6Address();
    std::vector<IpAddress> both;
    error = getIpAddresses(both, true);
    report.expect(!error, "IPv6 listing failed");
    std::vector<std::string> found;
    for (const IpAddress& a : both)
      found.push_back(a.name + "=" + a.addr);
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected{"lo=127.0.0.1"};
    if (haveIpv6)
      expected.push_back("lo=::1");
    std::sort(expected.begin(), expected.end());
    report.expect(found == expected, "IPv4 and IPv6 list: " + listText(both));
    return report.text();
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace core::system::posix
