// Connections made as another account and held by the test: a forked child becomes the user,
// connects and hands each connected descriptor back over a socket pair; and the raw sends and
// reads of such a connection. The connections stay
// that user's while the test holds them: a local socket's peer credentials are taken at the
// connect, and a TCP socket keeps the owner that created it.

#ifndef TESTING_CONNECT_AS_HPP
#define TESTING_CONNECT_AS_HPP

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Where to connect: the local socket at `socketPath` when it is set, else `address`:`port`
// (IPv4 or IPv6), from `source` when that is set (an address of this host, any port).
struct ConnectTarget {
  ConnectTarget() = default;
  ConnectTarget(std::string socketPath, int port, std::string address = "127.0.0.1",
                std::string source = std::string())
      : socketPath(std::move(socketPath)),
        port(port),
        address(std::move(address)),
        source(std::move(source)) {}

  std::string socketPath;
  int port = 0;
  std::string address = "127.0.0.1";
  std::string source;
};

// The IPv4 or IPv6 socket address of `text`:`port`; false when it is neither.
inline bool socketAddress(const std::string& text, int port, sockaddr_storage* pAddress,
                          socklen_t* pLength) {
  *pAddress = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(pAddress);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(pAddress);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *pLength = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *pLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

inline int connectTo(const ConnectTarget& target) {
  if (!target.socketPath.empty()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, target.socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      return fd;
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!socketAddress(target.address, target.port, &address, &length))
    return -1;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_storage source{};
  socklen_t sourceLength = 0;
  const bool bound = target.source.empty() ||
                     (socketAddress(target.source, 0, &source, &sourceLength) &&
                      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sourceLength) == 0);
  if (bound && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0)
    return fd;
  ::close(fd);
  return -1;
}

namespace detail {

// One byte with room for one descriptor beside it, for handing descriptors over a socket.
struct DescriptorMessage {
  char byte = 'c';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace detail

// `count` connections to `target` made as `user`, in order; fewer when a connect failed or
// the account is missing. The caller closes them.
inline std::vector<int> connectAs(const char* user, const ConnectTarget& target, int count) {
  std::vector<int> held;
  const passwd* account = ::getpwnam(user);
  int pair[2];
  if (account == nullptr || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return held;
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(1);
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(target);
      if (fd < 0)
        ::_exit(2);
      detail::DescriptorMessage sent;
      cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
      if (::sendmsg(pair[1], &sent.message, MSG_NOSIGNAL) != 1)
        ::_exit(3);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  for (;;) {
    detail::DescriptorMessage received;
    const ssize_t got = ::recvmsg(pair[0], &received.message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
      held.push_back(fd);
    }
  }
  ::close(pair[0]);
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return held;
}

// Sends what the connection takes; false once the peer no longer takes it.
inline bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything until the peer closes (or the socket's receive timeout passes).
inline std::string readToEnd(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether the server has closed the connection (its end, or a reset, is there to read).
inline bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0)
    return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

inline void closeAll(std::vector<int>& fds) {
  for (const int fd : fds)
    ::close(fd);
  fds.clear();
}

}  // namespace testing_support

#endif  // TESTING_CONNECT_AS_HPP
