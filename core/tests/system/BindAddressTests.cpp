#include <core/system/BindAddress.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <shared_core/system/PosixSystem.hpp>

#include <core/LogOptions.hpp>
#include <core/Thread.hpp>
#include <core/system/HostInfo.hpp>

#include <testing/ChildProgram.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>

using core::log::LogLevel;
using core::system::posix::IpAddress;

namespace {

const std::string kHostProgram = VX_HOST_PROGRAM;

// Turns the proxy trace switch on for one test.
class TraceProxyScope {
 public:
  TraceProxyScope() { core::log::setTraceProxyEnabled(true); }
  // Sets the switch to false, not to its earlier value, so two of these scopes must not be nested:
  // the end of the inner one would also stop tracing for the outer.
  ~TraceProxyScope() { core::log::setTraceProxyEnabled(false); }
};

// Uses the calling thread's id, so it has to be called on the same thread that resolves the
// address, or the expected lines will not match.
std::string threadPrefix() {
  return "[" + core::safe_convert::numberToString(boost::this_thread::get_id()) + "] ";
}

}  // namespace

TEST(BindAddressTest, DecisionOnGivenAddresses) {
  struct Row {
    const char* name;
    std::string bind;
    std::vector<IpAddress> addresses;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"no non-local IPv4, a non-local IPv6",
       "0.0.0.0",
       {{"lo", "127.0.0.1"}, {"eth0", "2001:db8::5"}},
       "::"},
      {"IPv4 present, IPv6 only local",
       "0.0.0.0",
       {{"lo", "127.0.0.1"}, {"lo", "::1"}, {"eth0", "fe80::1%eth0"}},
       "0.0.0.0"},
      {"only ::1", "0.0.0.0", {{"lo", "::1"}}, "::"},
      {"link-local IPv4 is not non-local",
       "0.0.0.0",
       {{"eth0", "169.254.3.4"}, {"eth0", "2001:db8::5"}},
       "::"},
      {":: without IPv6", "::", {{"lo", "127.0.0.1"}, {"eth0", "10.1.2.3"}}, "0.0.0.0"},
      {":: with only ::1", "::", {{"lo", "::1"}}, "::"},
      {":: with a zoned link-local", "::", {{"eth0", "fe80::1%eth0"}}, "::"},
      {"a unicast bind address", "192.168.1.10", {{"lo", "::1"}}, "192.168.1.10"},
      {"a host name", "localhost", {{"lo", "::1"}}, "localhost"},
      {"an IPv6 unicast bind address", "::1", {{"lo", "127.0.0.1"}}, "::1"},
      {"both families non-local",
       "0.0.0.0",
       {{"eth0", "10.1.2.3"}, {"eth0", "2001:db8::5"}},
       "0.0.0.0"},
      {"fe80::/10 without a zone is local",
       "0.0.0.0",
       {{"lo", "127.0.0.1"}, {"eth0", "febf::1"}},
       "0.0.0.0"},
      {"a zone marks an address local",
       "0.0.0.0",
       {{"lo", "127.0.0.1"}, {"eth0", "2001:db8::5%eth0"}},
       "0.0.0.0"},
      {"unparsable entries are skipped", "0.0.0.0", {{"x", "garbage"}, {"lo", "::1"}}, "::"},
      {"an empty list", "0.0.0.0", {}, "0.0.0.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::system::detail::resolveBindAddressForAddresses(row.bind, row.addresses),
              row.expected);
  }
}

TEST(BindAddressTest, TraceLinesOnlyWithTheProxySwitch) {
  const std::vector<IpAddress> addresses = {{"lo", "127.0.0.1"}, {"eth0", "2001:db8::5"}};
  {
    // The inner block ends this capture before the second one starts, so the two halves of the
    // test do not see each other's lines.
    test_support::LogCapture capture;
    EXPECT_EQ(core::system::detail::resolveBindAddressForAddresses("0.0.0.0", addresses), "::");
    EXPECT_TRUE(capture.empty());
  }
  TraceProxyScope trace;
  test_support::LogCapture capture;
  EXPECT_EQ(core::system::detail::resolveBindAddressForAddresses("0.0.0.0", addresses), "::");
  const std::string prefix = threadPrefix();
  EXPECT_TRUE(capture.contains(LogLevel::TRACE,
                               prefix + "Resolving bind address '0.0.0.0' for 2 discovered "
                                        "interfaces: [lo=127.0.0.1, eth0=2001:db8::5]"));
  EXPECT_TRUE(
      capture.contains(LogLevel::TRACE, prefix + "Address '0.0.0.0' hasNonLocalIpv4=false "
                                                 "hasNonLocalIpv6=true hasIpv4=true hasIpv6=true"));
  EXPECT_TRUE(capture.contains(LogLevel::TRACE, prefix + "Address '0.0.0.0' resolved to '::'"));

  // The capture still holds the lines of the first call; the quoted '::' at the start of the
  // expected texts tells the two calls apart.
  EXPECT_EQ(core::system::detail::resolveBindAddressForAddresses("::", {{"lo", "127.0.0.1"}}),
            "0.0.0.0");
  EXPECT_TRUE(capture.contains(LogLevel::TRACE, prefix + "Address '::' hasIpv6=false"));
  EXPECT_TRUE(capture.contains(LogLevel::TRACE, prefix + "Address '::' resolved to '0.0.0.0'"));
}

TEST(BindAddressTest, HostInterfacesAreListedOnlyForAnyAddresses) {
  TraceProxyScope trace;
  std::vector<IpAddress> host;
  // The list is read here only for its size, which the trace line must repeat. An interface that
  // comes or goes between this call and the next would change the count.
  ASSERT_FALSE(core::system::getIpAddresses(host, true));
  {
    test_support::LogCapture capture;
    // The answer depends on the machine, so only the trace is checked.
    core::system::resolveBindAddress("0.0.0.0");
    EXPECT_TRUE(capture.contains(LogLevel::TRACE, "Resolving bind address '0.0.0.0' for " +
                                                      std::to_string(host.size()) +
                                                      " discovered interfaces: ["));
    EXPECT_TRUE(capture.contains(LogLevel::TRACE, "Address '0.0.0.0' hasNonLocalIpv4="));
  }
  // A unicast address or a name is returned as it is, before any interface is listed.
  for (const std::string bind : {"192.168.1.10", "example.invalid"}) {
    test_support::LogCapture capture;
    EXPECT_EQ(core::system::resolveBindAddress(bind), bind);
    EXPECT_TRUE(capture.empty()) << bind;
  }
}

// Each case runs the host program in a network namespace of its own, made by unshare(1) and
// set up with ip(8), so the interfaces it sees are exactly the ones the script leaves.
TEST(BindAddressTest, NetworkNamespaces) {
  VX_REQUIRE_ROOT();
  core::FilePath unshare, ip;
  if (core::system::findProgramOnPath("unshare", &unshare) ||
      core::system::findProgramOnPath("ip", &ip))
    GTEST_SKIP() << "needs unshare (util-linux) and ip (iproute2): run scripts/install-deps";
  // Having the tool does not mean the kernel permits its use, so a trial run of `true` decides
  // between skipping and testing.
  if (test_support::runChild(unshare.getPath(), {"-n", "true"}).exitCode != 0)
    GTEST_SKIP() << "this host does not allow new network namespaces";

  struct Row {
    const char* name;
    std::string setup;  // after "ip link set lo up"
    std::string bind;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"only lo up", "true", "0.0.0.0", "0.0.0.0"},
      {"lo without 127.0.0.1", "ip addr del 127.0.0.1/8 dev lo", "0.0.0.0", "::"},
      {"a global IPv6 beside 127.0.0.1", "ip addr add 2001:db8::5/64 dev lo nodad", "0.0.0.0",
       "::"},
      {":: with ::1 on lo", "true", "::", "::"},
      {":: without any IPv6", "ip -6 addr del ::1/128 dev lo", "::", "0.0.0.0"},
      {"a unicast bind address", "true", "192.168.1.10", "192.168.1.10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With `sh -c`, the arguments after the script become $0 and $1, so the program path and the
    // bind address need no quoting. The && chain turns a failed setup into a non-zero exit code,
    // and exec makes the final code the program's own.
    const std::string script = "ip link set lo up && " + row.setup + " && exec \"$0\" bind \"$1\"";
    test_support::ChildResult result = test_support::runChild(
        unshare.getPath(), {"-n", "/bin/sh", "-c", script, kHostProgram, row.bind});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, row.expected + "\n");
  }
}
