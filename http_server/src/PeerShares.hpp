// The rule that keeps one peer from holding the connections every other peer needs: each
// peer may hold a share of the connection limit, the limit divided among the peers that hold
// connections (the newcomer included), but never more than half of it, so that room is left
// for a peer that has none yet. A peer at its share has its new connections refused. Once
// the limit is reached a newcomer below its share is let in by closing the idlest connection
// of the peers over their share, when there are any; otherwise it is refused.

#ifndef HTTP_SERVER_PEER_SHARES_HPP
#define HTTP_SERVER_PEER_SHARES_HPP

#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace core::http {

struct ShareDecision {
  enum class Kind { Admit, AdmitAfterClosingIdlestOf, Refuse };
  Kind kind = Kind::Admit;
  // The peers over the share, one of whose connections makes room (AdmitAfterClosingIdlestOf).
  std::set<std::string> over;
  // The share that held when the decision was made.
  std::size_t share = 0;
};

// `counts` holds the connections of each peer that holds any; `total` is their sum (the
// connections the server holds). `limit` is at least 1.
ShareDecision decideShare(const std::map<std::string, std::size_t>& counts,
                          const std::string& newcomer, std::size_t total, std::size_t limit);

}  // namespace core::http

#endif  // HTTP_SERVER_PEER_SHARES_HPP
