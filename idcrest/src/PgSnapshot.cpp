/*
 * Reads PostgreSQL's snapshot text into an upper bound and a sorted list of ids in progress, then
 * compares two such snapshots by which transactions ended between them. Parsing sorts the list
 * once, and the comparisons rely on that order for binary search. An aborted transaction counts as
 * ended too, since a snapshot does not tell it from a committed one.
 */
#include "PgSnapshot.hpp"

#include <algorithm>
#include <charconv>

namespace idcrest::pg {

namespace {

// Ids handed out between a snapshot and an own commit that are still worth keeping as "in
// progress": beyond that, some of them have surely committed and the index is read again.
constexpr std::uint64_t kMaxBetween = 64;

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars succeeds on a numeric prefix, so "12x" is refused only by checking that it stopped
  // at the end.
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

bool listed(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

}  // namespace

std::optional<Snapshot> parseSnapshot(std::string_view text) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos)
    return std::nullopt;
  const auto xmin = number(text.substr(0, first));
  const auto xmax = number(text.substr(first + 1, second - first - 1));
  // xmin only validates the text; it is not kept.
  if (!xmin || !xmax || *xmin > *xmax)
    return std::nullopt;
  Snapshot snapshot;
  snapshot.xmax = *xmax;
  std::string_view rest = text.substr(second + 1);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const auto id = number(rest.substr(0, comma));
    if (!id || *id < *xmin || *id >= *xmax)
      return std::nullopt;
    snapshot.inProgress.push_back(*id);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // A trailing comma leaves nothing to parse and would otherwise end the loop as valid.
    if (comma != std::string_view::npos && rest.empty())
      return std::nullopt;
  }
  std::sort(snapshot.inProgress.begin(), snapshot.inProgress.end());
  return snapshot;
}

bool sameCommits(const Snapshot& earlier, const Snapshot& later) {
  if (later.xmax < earlier.xmax)
    return false;
  for (const std::uint64_t id : earlier.inProgress) {
    if (!listed(later.inProgress, id))
      return false;
  }
  // More new ids than listed ones means at least one has ended, which also keeps the loop below
  // short. From xmax 100 to 102 with 100 and 101 listed, nothing ended; with only 101 listed, 100
  // did.
  if (later.xmax - earlier.xmax > later.inProgress.size())
    return false;
  for (std::uint64_t id = earlier.xmax; id < later.xmax; ++id) {
    if (!listed(later.inProgress, id))
      return false;
  }
  return true;
}

std::vector<std::uint64_t> committedBetween(const Snapshot& earlier, const Snapshot& later) {
  std::vector<std::uint64_t> ended;
  for (const std::uint64_t id : earlier.inProgress) {
    if (id < later.xmax && !listed(later.inProgress, id))
      ended.push_back(id);
  }
  // Bounded by the ids listed in progress: beyond that many, some id handed out since ended.
  const std::uint64_t last = std::min(later.xmax, earlier.xmax + later.inProgress.size() + 64);
  for (std::uint64_t id = earlier.xmax; id < last; ++id) {
    if (!listed(later.inProgress, id))
      ended.push_back(id);
  }
  if (last < later.xmax)
    ended.push_back(later.xmax - 1);
  return ended;
}

std::optional<Snapshot> withOwnCommit(const Snapshot& current, std::uint64_t xid) {
  if (xid < current.xmax || listed(current.inProgress, xid) || xid - current.xmax > kMaxBetween)
    return std::nullopt;
  Snapshot next = current;
  // Skipped ids count as in progress, so a later snapshot without them compares as different. With
  // xmax 100 and xid 103, 100 to 102 are appended, still in order, and xmax becomes 104.
  for (std::uint64_t id = current.xmax; id < xid; ++id)
    next.inProgress.push_back(id);
  next.xmax = xid + 1;
  return next;
}

}  // namespace idcrest::pg
