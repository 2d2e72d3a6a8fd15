/*
 * Checks that the identity of a socket's peer is the one the kernel recorded for the other end. It
 * covers a pair inside one process, a connection made under another account, and descriptors that
 * are not sockets, where the call must fail and leave the destination alone. Descriptors sit in a
 * small owning type, so an ASSERT that returns early still closes them.
 */
#include <core/system/UserIdentity.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/TestSupport.hpp>

namespace core::system::user {
namespace {

using core::testing::runAsUser;

// Closes a descriptor when the test leaves.
struct Descriptor {
  explicit Descriptor(int value = -1) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
  // Two copies would close the same number twice, and the second close could hit an unrelated
  // descriptor that had reused it.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

TEST(SocketPeerIdentity, SocketPairGivesThisProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0) << std::strerror(errno);
  Descriptor first(fds[0]);
  Descriptor second(fds[1]);

  // This process created both ends, so each must name its effective user and group.
  for (int fd : {first.fd, second.fd}) {
    UserIdentity identity;
    Error error = socketPeerIdentity(fd, &identity);
    ASSERT_FALSE(error.isError()) << error;
    EXPECT_EQ(identity.userId, ::geteuid());
    EXPECT_EQ(identity.groupId, ::getegid());
  }
}

TEST(SocketPeerIdentity, LocalSocketGivesTheConnectingUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  const struct passwd* alice = ::getpwnam("vx-alice");
  ASSERT_NE(alice, nullptr);
  // The ids are copied out because a later getpwnam may overwrite the entry.
  const uid_t aliceUid = alice->pw_uid;
  const gid_t aliceGid = alice->pw_gid;

  testing_support::TempDir dir;
  // The connecting account must reach the socket; the per-test directory is private.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0711), 0);
  const std::string path = dir.file("server.socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero that strcpy writes: a 108-byte
  // sun_path takes at most 107 characters.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());

  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.fd, 0);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);
  // On Linux, connecting needs write permission on the socket file, whose mode after bind depends
  // on the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Listening comes before the child starts, since a connect can complete from the backlog without
  // an accept; the test can therefore run the client first and accept later.
  ASSERT_EQ(::listen(listener.fd, 1), 0);

  // The kernel keeps the credentials of the connect, so the child may be gone by the accept.
  const int code = runAsUser("vx-alice", [&] {
    // Each failing step returns its own number, which the assertion after the call explains.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
      return 1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      return 2;
    ::close(fd);
    return 0;
  });
  ASSERT_EQ(code, 0) << "1: no socket, 2: connect failed";

  Descriptor accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0) << std::strerror(errno);
  UserIdentity identity;
  Error error = socketPeerIdentity(accepted.fd, &identity);
  ASSERT_FALSE(error.isError()) << error;
  EXPECT_EQ(identity.userId, aliceUid);
  EXPECT_EQ(identity.groupId, aliceGid);
  // Rules out an implementation that simply reports the calling process.
  EXPECT_NE(identity.userId, ::geteuid());
}

TEST(SocketPeerIdentity, DescriptorsThatAreNoConnectedSocketTable) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Descriptor readEnd(pipeFds[0]);
  Descriptor writeEnd(pipeFds[1]);
  testing_support::TempDir dir;
  Descriptor file(::open(dir.file("plain").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_GE(file.fd, 0);

  struct Case {
    const char* name;
    int fd;
    int expectedCode;
  } cases[] = {
      {"pipe read end", readEnd.fd, ENOTSOCK},
      {"pipe write end", writeEnd.fd, ENOTSOCK},
      {"regular file", file.fd, ENOTSOCK},
      {"no descriptor", -1, EBADF},
  };
  // The three open descriptors are valid but no sockets, giving ENOTSOCK, while -1 is no
  // descriptor at all and gives EBADF.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserIdentity identity;
    // Recognisable values are set first, so any write on the failure path shows up below.
    identity.userId = 1234;
    identity.groupId = 5678;
    Error error = socketPeerIdentity(c.fd, &identity);
    EXPECT_TRUE(error.isError());
    EXPECT_EQ(error.getCode(), c.expectedCode);
    EXPECT_EQ(error.getName(), "system");
    EXPECT_EQ(identity.userId, 1234u);
    EXPECT_EQ(identity.groupId, 5678u);
  }
}

}  // namespace
}  // namespace core::system::user
