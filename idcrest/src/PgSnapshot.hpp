// What a PostgreSQL snapshot says about which transactions have committed, as
// pg_current_snapshot() writes it ("xmin:xmax:xip,..."): every transaction id below xmax that
// is not listed as in progress. Two snapshots that agree on that set see the same data, in
// every table; the identity index keeps the snapshot it was read at, and is current for a
// statement whose snapshot agrees with it.

#ifndef IDCREST_PG_SNAPSHOT_HPP
#define IDCREST_PG_SNAPSHOT_HPP

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace idcrest::pg {

struct Snapshot {
  // The first transaction id not yet handed out when it was taken.
  std::uint64_t xmax = 0;
  // The ids below xmax in progress then, ascending.
  std::vector<std::uint64_t> inProgress;
};

// None when the text is not of that form.
std::optional<Snapshot> parseSnapshot(std::string_view text);

// Whether `later` (taken after `earlier`) sees exactly the commits `earlier` sees: every id
// handed out since is still in progress, and so is every id that was then. A transaction
// that ended without committing counts as a change too, which only costs a needless reading.
bool sameCommits(const Snapshot& earlier, const Snapshot& later);

// The ids that `later` (taken after `earlier`) sees as ended that `earlier` saw in progress
// or had not handed out: those that committed (or ended otherwise) between the two.
std::vector<std::uint64_t> committedBetween(const Snapshot& earlier, const Snapshot& later);

// `current`, once this process's own transaction `xid` has committed after it: the ids
// handed out between are taken to be in progress, so that a later snapshot agrees only if
// none of them committed meanwhile. None when `xid` cannot follow `current`, or too many ids
// came between for that to be worth keeping.
std::optional<Snapshot> withOwnCommit(const Snapshot& current, std::uint64_t xid);

}  // namespace idcrest::pg

#endif  // IDCREST_PG_SNAPSHOT_HPP
