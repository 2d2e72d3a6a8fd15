#include "PeerIdentity.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <core/system/UserIdentity.hpp>
#include <shared_core/Error.hpp>

namespace core::http {

namespace {

// An address as its family and the bytes the socket table keeps (IPv4 mapped into IPv6 as
// IPv4, as the kernel keeps a connection between two IPv4 ends).
struct RawAddress {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
};

std::optional<RawAddress> rawAddress(const std::string& text) {
  RawAddress address;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    address.family = AF_INET;
    std::memcpy(address.bytes.data(), &v4, sizeof(v4));
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
    return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    address.family = AF_INET;
    std::memcpy(address.bytes.data(), reinterpret_cast<const unsigned char*>(&v6) + 12, 4);
    return address;
  }
  address.family = AF_INET6;
  std::memcpy(address.bytes.data(), &v6, sizeof(v6));
  return address;
}

// The textual address and the port of a socket address (and an IPv6 address's scope).
bool endpointText(const sockaddr_storage& address, std::string* pText, int* pPort,
                  unsigned* pScope = nullptr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr)
      return false;
    *pPort = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      if (::inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&v6->sin6_addr) + 12, text,
                      sizeof(text)) == nullptr)
        return false;
    } else if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) == nullptr) {
      return false;
    }
    *pPort = ntohs(v6->sin6_port);
    if (pScope != nullptr)
      *pScope = v6->sin6_scope_id;
  } else {
    return false;
  }
  *pText = text;
  return true;
}

bool isLoopback(const std::string& text) {
  const std::optional<RawAddress> address = rawAddress(text);
  if (!address)
    return false;
  if (address->family == AF_INET)
    return address->bytes[0] == 127;
  in6_addr v6{};
  std::memcpy(&v6, address->bytes.data(), sizeof(v6));
  return IN6_IS_ADDR_LOOPBACK(&v6);
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
};

}  // namespace

std::string PeerIdentity::key() const {
  if (uid)
    return "uid " + std::to_string(*uid);
  if (onThisHost)
    return "this host";
  if (!address.empty())
    return "address " + address;
  return "unknown";
}

PeerIdentity localPeer(int fd) {
  PeerIdentity peer;
  system::user::UserIdentity identity;
  if (!system::user::socketPeerIdentity(fd, &identity)) {
    peer.uid = identity.userId;
    peer.gid = identity.groupId;
  }
  return peer;
}

namespace {

bool readPeerEnd(int fd, TcpEnds* pEnds) {
  sockaddr_storage remote{};
  socklen_t remoteLength = sizeof(remote);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0 &&
         endpointText(remote, &pEnds->peerAddress, &pEnds->peerPort, &pEnds->scope);
}

bool readLocalEnd(int fd, TcpEnds* pEnds, sockaddr_storage* pLocal = nullptr) {
  sockaddr_storage local{};
  socklen_t localLength = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      !endpointText(local, &pEnds->localAddress, &pEnds->localPort))
    return false;
  if (pLocal != nullptr)
    *pLocal = local;
  return true;
}

}  // namespace

TcpEnds tcpEnds(int fd) {
  TcpEnds ends;
  if (!readPeerEnd(fd, &ends) || !readLocalEnd(fd, &ends))
    return TcpEnds();
  return ends;
}

TcpEnds tcpEnds(int fd, const TcpEnds& listener) {
  TcpEnds ends;
  if (!readPeerEnd(fd, &ends))
    return TcpEnds();
  ends.localAddress = listener.localAddress;
  ends.localPort = listener.localPort;
  return ends;
}

std::optional<TcpEnds> listenerEnds(int fd) {
  TcpEnds ends;
  sockaddr_storage local{};
  if (!readLocalEnd(fd, &ends, &local))
    return std::nullopt;
  // Bound to every address: each accepted socket's local end is the address it was reached on.
  if (local.ss_family == AF_INET &&
      reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr == htonl(INADDR_ANY))
    return std::nullopt;
  if (local.ss_family == AF_INET6 &&
      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr))
    return std::nullopt;
  return ends;
}

PeerIdentity tcpPeer(const TcpEnds& ends) {
  PeerIdentity peer;
  peer.address = ends.peerAddress;
  if (ends.peerAddress.empty())
    return peer;
  // A client on this host may connect from any of its addresses to any other, which is
  // neither loopback nor the address it connected to: only the socket table tells whether
  // its end is here. For a peer elsewhere it holds no such socket.
  bool found = false;
  peer.uid = tcpSocketOwner(ends.peerAddress, ends.peerPort, ends.localAddress, ends.localPort,
                            ends.scope, &found);
  peer.onThisHost = found || isLoopback(ends.peerAddress) || ends.peerAddress == ends.localAddress;
  return peer;
}

PeerIdentity tcpPeer(int fd) {
  return tcpPeer(tcpEnds(fd));
}

std::optional<uid_t> tcpSocketOwner(const std::string& peerAddress, int peerPort,
                                    const std::string& localAddress, int localPort,
                                    unsigned interfaceIndex, bool* pFound) {
  if (pFound != nullptr)
    *pFound = false;
  const std::optional<RawAddress> peer = rawAddress(peerAddress);
  const std::optional<RawAddress> local = rawAddress(localAddress);
  if (!peer || !local || peer->family != local->family)
    return std::nullopt;

  // One socket, looked up by its four ends (no dump of the table): its local end is the
  // connection's peer, its remote end ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(peer->family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(static_cast<std::uint16_t>(peerPort));
  message.request.id.idiag_dport = htons(static_cast<std::uint16_t>(localPort));
  std::memcpy(message.request.id.idiag_src, peer->bytes.data(),
              sizeof(message.request.id.idiag_src));
  std::memcpy(message.request.id.idiag_dst, local->bytes.data(),
              sizeof(message.request.id.idiag_dst));
  // A link-local address is one only with its interface.
  message.request.id.idiag_if = interfaceIndex;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // One socket per thread for its life: every accepted connection asks, and opening and
  // closing one each time cost two more system calls. The kernel answers while it takes the
  // question, so the answer is there to read at once; answers of an earlier question left
  // unread are skipped by their number.
  static thread_local Descriptor diag{-1};
  static thread_local std::uint32_t sequence = 0;
  if (diag.fd < 0)
    diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag.fd < 0)
    return std::nullopt;
  message.header.nlmsg_seq = ++sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
    ::close(diag.fd);
    diag.fd = -1;
    return std::nullopt;
  }

  alignas(nlmsghdr) char answer[8192];
  nlmsghdr* first = nullptr;
  ssize_t received = -1;
  for (int stale = 0; first == nullptr && stale < 16; ++stale) {
    do {
      received = ::recv(diag.fd, answer, sizeof(answer), MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0)
      return std::nullopt;
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    if (NLMSG_OK(header, static_cast<unsigned int>(received)) && header->nlmsg_seq == sequence)
      first = header;
  }
  if (first == nullptr)
    return std::nullopt;
  auto length = static_cast<unsigned int>(received);
  for (auto* header = first; NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (pFound != nullptr)
      *pFound = true;
    // Only a socket some process still holds tells its owner: once its last descriptor is
    // closed the kernel finishes the connection without one (inode 0). The peer's end is
    // established, or shut for sending only.
    const bool held = found->idiag_inode != 0 &&
                      (found->idiag_state == TCP_ESTABLISHED ||
                       found->idiag_state == TCP_FIN_WAIT1 || found->idiag_state == TCP_FIN_WAIT2);
    if (!held)
      return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace core::http
