// Who is at the other end of an accepted connection, as far as the kernel can tell: the user
// of a local socket's peer process (its credentials), the user who owns a TCP peer's socket
// when that socket is on this host, whichever of the host's addresses either end has (the
// kernel's socket table knows it), or else the TCP peer's address. Connections are counted
// per peer by `key`.

#ifndef HTTP_SERVER_PEER_IDENTITY_HPP
#define HTTP_SERVER_PEER_IDENTITY_HPP

#include <sys/types.h>

#include <optional>
#include <string>

namespace core::http {

struct PeerIdentity {
  std::optional<uid_t> uid;
  // A local socket's peer only.
  std::optional<gid_t> gid;
  // A TCP peer's address ("127.0.0.1", "::1", "10.0.0.7"); empty for a local socket.
  std::string address;
  // A TCP peer known to be on this host: its socket was found in the table (held or not), or
  // its address is a loopback one or the connection's own.
  bool onThisHost = false;

  // "uid 1001"; "this host" for a peer on this host whose user is not known (a socket its
  // owner has closed), whatever its address, so that the addresses of loopback are not as
  // many peers; "address 10.0.0.7" for any other; "unknown" when nothing could be learnt (a
  // peer already gone).
  std::string key() const;
};

// The peer of the connected unix-domain socket `fd`.
PeerIdentity localPeer(int fd);

// The two ends of a connected TCP socket, as text, ports and an IPv6 peer's scope; empty
// addresses when they could not be read.
struct TcpEnds {
  std::string peerAddress;
  int peerPort = 0;
  std::string localAddress;
  int localPort = 0;
  unsigned scope = 0;
};
TcpEnds tcpEnds(int fd);
// The same for a socket accepted by a listener whose own ends are `listener` (see
// listenerEnds): its local end is the listener's, so only its peer's is read.
TcpEnds tcpEnds(int fd, const TcpEnds& listener);
// The local end of the TCP listener `fd` when it is bound to one address (every socket it
// accepts has that local end), in `localAddress` and `localPort`; none when it is bound to
// every address or its end cannot be read.
std::optional<TcpEnds> listenerEnds(int fd);

// The peer of the connected TCP socket `fd` (or of its ends, read before); its user is looked
// up in the socket table whatever its address.
PeerIdentity tcpPeer(const TcpEnds& ends);
PeerIdentity tcpPeer(int fd);

// The owner of the TCP socket on this host whose local end is `peerAddress`:`peerPort` and
// whose remote end is `localAddress`:`localPort` (the client's end of a connection this
// server accepted), from the kernel's socket table; none when there is no such socket, or
// when no process holds it any more (a socket its owner has closed belongs to nobody).
// Addresses are textual, IPv4 or IPv6; IPv4 addresses mapped into IPv6 are taken as IPv4.
// `interfaceIndex` is a link-local IPv6 address's scope (0 for any other). `pFound`, when
// given, tells whether the socket is on this host at all, held or not.
std::optional<uid_t> tcpSocketOwner(const std::string& peerAddress, int peerPort,
                                    const std::string& localAddress, int localPort,
                                    unsigned interfaceIndex = 0, bool* pFound = nullptr);

}  // namespace core::http

#endif  // HTTP_SERVER_PEER_IDENTITY_HPP
