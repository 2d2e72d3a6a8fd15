// The address listener against the kernel: crafted netlink batches on a datagram socket pair,
// real address changes inside network namespaces the tests make (and remove), and a real port
// id clash.

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <local_plugin/FileUtils.hpp>
#include <local_plugin/NetworkStateListener.hpp>
#include <local_plugin/NodeManager.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/NetNamespace.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace job_launcher::impls::local {
namespace {

using namespace std::chrono_literals;
using core::log::LogLevel;

using test_support::NetNamespace;

#define VX_REQUIRE_NETNS(ns)                                                           \
  do {                                                                                 \
    VX_REQUIRE_ROOT();                                                                 \
    if (!(ns).ok())                                                                    \
      GTEST_SKIP() << "'ip netns add' does not work here, so no namespace to test in"; \
  } while (false)

std::string header(std::uint16_t type, std::uint32_t length) {
  nlmsghdr message{};
  message.nlmsg_len = length;
  message.nlmsg_type = type;
  std::string bytes(reinterpret_cast<const char*>(&message), sizeof(message));
  bytes.resize(std::max<std::size_t>(bytes.size(), length), '\0');
  return bytes;
}

TEST(NetlinkRead, BatchTable) {
  struct Row {
    std::string name;
    std::string batch;  // empty: nothing is sent (the read would block)
    int code;           // 0 for success
  };
  const std::string address = header(RTM_NEWADDR, 24);
  const std::vector<Row> rows = {
      {"done alone", header(NLMSG_DONE, 16), 0},
      {"shorter than a header", std::string(10, 'x'), 0},
      {"error", header(NLMSG_ERROR, 36), 74},
      {"address then error", address + header(NLMSG_ERROR, 36), 74},
      {"address then done", address + header(NLMSG_DONE, 16), 0},
      {"length beyond the batch", header(RTM_NEWADDR, 16).replace(0, 4, "\xff\x00\x00\x00", 4), 0},
      {"nothing to read", std::string(), 0},
  };
  for (const Row& row : rows) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
    if (!row.batch.empty()) {
      ASSERT_EQ(::send(pair[0], row.batch.data(), row.batch.size(), 0),
                static_cast<ssize_t>(row.batch.size()));
    }
    const core::Error error = NetworkStateListener::readEvent(pair[1]);
    EXPECT_EQ(error ? error.getCode() : 0, row.code) << row.name;
    if (row.code == 74) {
      EXPECT_EQ(error.getProperty("description"), "Received netlink error") << row.name;
    }
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// The thread on a socket the test feeds: an error message closes it and, after the pause, a
// new socket is opened; the callback never runs for the error, and runs for a change read from
// the new socket. Real 5-second pause.
TEST(NetworkStateListener, NetlinkErrorReopensTheSocketWithoutACallback) {
  std::mutex mutex;
  std::vector<int> feeders;
  auto openSocket = [&]() -> core::Result<int> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
      return core::unexpected(core::systemError(errno, ERROR_LOCATION));
    std::lock_guard<std::mutex> guard(mutex);
    feeders.push_back(pair[0]);
    return pair[1];
  };
  auto opened = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return feeders.size();
  };
  auto feed = [&](std::size_t index, const std::string& batch) {
    std::lock_guard<std::mutex> guard(mutex);
    return ::send(feeders.at(index), batch.data(), batch.size(), 0) ==
           static_cast<ssize_t>(batch.size());
  };
  test_support::LogCapture log;
  std::atomic<int> calls{0};
  {
    NetworkStateListener listener([&] { ++calls; }, openSocket);
    listener.start();
    ASSERT_TRUE(testing_support::waitUntil([&] { return opened() == 1; }, 30s));
    ASSERT_TRUE(feed(0, header(NLMSG_ERROR, 36)));
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return log.count(LogLevel::ERROR, {"Received netlink error"}) == 1; }, 30s));
    EXPECT_EQ(opened(), 1u);
    ASSERT_TRUE(testing_support::waitUntil([&] { return opened() == 2; }, 30s));
    EXPECT_EQ(calls, 0);
    // The first socket is closed: its other end can send no more.
    EXPECT_FALSE(feed(0, header(RTM_NEWADDR, 24)));
    ASSERT_TRUE(feed(1, header(RTM_NEWADDR, 24)));
    EXPECT_TRUE(testing_support::waitUntil([&] { return calls == 1; }, 30s));
  }
  for (int fd : feeders)
    ::close(fd);
}

TEST(NetworkStateListener, NeverStartedGoesAtOnce) {
  int calls = 0;
  {
    NetworkStateListener listener([&] { ++calls; });
  }
  EXPECT_EQ(calls, 0);
}

TEST(NetworkStateListener, TakenPortIdIsReportedAndRetried) {
  VX_REQUIRE_ROOT();
  const int holder = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  ASSERT_GE(holder, 0);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_pid = static_cast<__u32>(::getpid());
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  test_support::LogCapture log;
  {
    NetworkStateListener listener([] {});
    listener.start();
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return log.count(LogLevel::ERROR, {"Could not bind netlink socket"}) >= 2; }, 30s));
  }
  ::close(holder);
}

TEST(NetworkStateListener, AddressChangesInANamespaceReachTheCallback) {
  NetNamespace ns;
  VX_REQUIRE_NETNS(ns);
  std::atomic<int> calls{0};
  ns.run([&] {
    NetworkStateListener listener([&] { ++calls; });
    listener.start();
    // The listener binds on its own thread; keep changing until it has seen one.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          ns.ip("addr add 10.9.9.8/32 dev lo");
          ns.ip("addr del 10.9.9.8/32 dev lo");
          return calls > 0;
        },
        30s));
  });
}

TEST(NetworkStateListener, DestructionDoesNotWaitForABlockedCallback) {
  NetNamespace ns;
  VX_REQUIRE_NETNS(ns);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  ns.run([&] {
    auto listener = std::make_unique<NetworkStateListener>([&entered, released] {
      entered = true;
      released.wait();
    });
    listener->start();
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          ns.ip("addr add 10.9.9.7/32 dev lo");
          ns.ip("addr del 10.9.9.7/32 dev lo");
          return entered.load();
        },
        30s));
    listener.reset();  // returns although the callback still blocks
  });
  release.set_value();
}

TEST(NetworkStateListener, CallbackMayDropTheLastOwner) {
  NetNamespace ns;
  VX_REQUIRE_NETNS(ns);
  auto owner = std::make_shared<std::shared_ptr<NetworkStateListener>>();
  std::atomic<bool> dropped{false};
  ns.run([&] {
    *owner = std::make_shared<NetworkStateListener>([owner, &dropped] {
      if (*owner) {
        owner->reset();
        dropped = true;
      }
    });
    (*owner)->start();
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
          ns.ip("addr add 10.9.9.6/32 dev lo");
          ns.ip("addr del 10.9.9.6/32 dev lo");
          return dropped.load();
        },
        30s));
  });
}

// The node manager with its real listener and address enumeration inside a namespace:
// addresses added to and removed from an interface there reach this host's addrs file.
TEST(NodeAddresses, AddrsFileFollowsAddressChanges) {
  NetNamespace ns;
  VX_REQUIRE_NETNS(ns);
  testing_support::TempDir scratch;
  FileUtils files("host-a", core::FilePath(scratch.str()), false);
  ASSERT_FALSE(files.initialize());
  const std::string addrs = scratch.file("jobs/host-a/addrs");
  boost::asio::io_context io;
  // The listener's thread holds the manager while it tells it of a change, and may be the
  // last to let it go; the manager must be gone before the I/O context its timer uses.
  std::weak_ptr<NodeManager> watched;
  ns.run([&] {
    auto manager =
        std::make_shared<NodeManager>(io, files, "local", "host-a", "external",
                                      boost::posix_time::pos_infin, boost::posix_time::pos_infin);
    watched = manager;
    ASSERT_FALSE(manager->initialize(std::make_shared<JobRepository>(),
                                     std::make_shared<JobStatusNotifier>()));
    EXPECT_EQ(testing_support::readFile(addrs), "[]");
    ASSERT_TRUE(ns.ip("addr add 10.9.9.9/32 dev lo"));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::readFile(addrs) == R"(["10.9.9.9"])"; }, 30s))
        << testing_support::readFile(addrs);
    ASSERT_TRUE(ns.ip("addr del 10.9.9.9/32 dev lo"));
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return testing_support::readFile(addrs) == "[]"; }, 30s))
        << testing_support::readFile(addrs);
  });
  EXPECT_TRUE(testing_support::waitUntil([&] { return watched.expired(); }, 30s));
}

}  // namespace
}  // namespace job_launcher::impls::local
