/*
 * Works from the counts alone and changes nothing: the newcomer's own share is tested first, then
 * free room, then the others' excess.
 */
#include "PeerShares.hpp"

#include <algorithm>

namespace core::http {

ShareDecision decideShare(const std::map<std::string, std::size_t>& counts,
                          const std::string& newcomer, std::size_t total, std::size_t limit) {
  const auto mine = counts.find(newcomer);
  const std::size_t held = mine == counts.end() ? 0 : mine->second;
  const std::size_t peers = counts.size() + (mine == counts.end() ? 1 : 0);
  ShareDecision decision;
  // The outer 1 matters when peers outnumber the limit: a share of 0 would refuse everyone.
  decision.share = std::max<std::size_t>(1, limit / std::max<std::size_t>(2, peers));
  if (held >= decision.share) {
    decision.kind = ShareDecision::Kind::Refuse;
    return decision;
  }
  if (total < limit)
    return decision;
  // Shares shrink as peers arrive: at limit 10, two peers holding 5 each are both over once a
  // third makes the share 3.
  for (const auto& [peer, count] : counts) {
    if (peer != newcomer && count > decision.share)
      decision.over.insert(peer);
  }
  decision.kind = decision.over.empty() ? ShareDecision::Kind::Refuse
                                        : ShareDecision::Kind::AdmitAfterClosingIdlestOf;
  return decision;
}

}  // namespace core::http
