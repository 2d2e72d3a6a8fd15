// The identities of the stored users and groups in memory, keyed for the look-ups the stores
// make: user names, POSIX names and home directories (folded as the SCIM engine compares texts
// that are not case-exact), uids; group display and POSIX names, gids and uuids. It only
// proposes rows (by internal id); the stores read them and decide.
//
// It waits on nothing but its own lock, which nobody holds across anything else: views are
// taken under it, changes applied under it, a new content swapped in under it. Text keys are
// hashes of the folded texts with a seed of the process, so that nobody can choose names that
// pile up in one bucket.
//
// A write's changes are seen by its own checks before it commits (the view of the write holds
// them apart) and by everybody once it has committed (apply). A reading of the tables that
// runs while the service's own writes commit would miss those that committed after its
// snapshot: the index keeps the own changes applied while a reading is under way, and the
// reading puts those it may not have seen back over what it read (`replace`).
//
// On PostgreSQL it also keeps a digest of what it holds (`IdentityDigests`), which the
// freshness check compares with the same digest the server computes of the tables: the two
// agree exactly when the index holds what the tables hold, whoever wrote it.

#ifndef IDCREST_IDENTITY_INDEX_HPP
#define IDCREST_IDENTITY_INDEX_HPP

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <idcrest/Directory.hpp>

namespace idcrest {

// The digest of a set of identities: the exclusive or of the first eight bytes of the MD5 of
// each row's identity text (see identityText), read as a big-endian signed integer, and how
// many rows there are; the same as the tables' by kIdentityDigestSql.
struct IdentityDigest {
  std::int64_t combined = 0;
  std::int64_t rows = 0;
  bool operator==(const IdentityDigest&) const = default;
};
struct IdentityDigests {
  IdentityDigest users;
  IdentityDigest groups;
};
// The texts digested: fields joined by ":", each text after its length in bytes.
std::string identityText(const UserIdentity& user);
std::string identityText(const GroupIdentity& group);
// One row's part of a digest.
std::int64_t identityHash(const std::string& text);

// A change a write makes: the identities it stores for a user or group, or its removal.
struct IdentityChange {
  std::variant<UserIdentity, GroupIdentity> put;
  bool remove = false;
};

class IdentityIndex {
 public:
  // The keys of every stored user and group.
  class Content {
   public:
    Content(std::uint64_t seed, bool digested) : seed_(seed), digested_(digested) {}
    void putUser(const UserIdentity& user);
    void removeUser(std::int64_t id);
    void putGroup(const GroupIdentity& group);
    void removeGroup(std::int64_t id);
    void apply(const IdentityChange& change);
    std::size_t users() const { return users_.size(); }
    std::size_t groups() const { return groups_.size(); }
    // Kept only for a content made with digests.
    IdentityDigests digests() const {
      return {{usersCombined_, static_cast<std::int64_t>(users_.size())},
              {groupsCombined_, static_cast<std::int64_t>(groups_.size())}};
    }

   private:
    friend class IdentityIndex;
    struct User {
      std::uint64_t name = 0;
      std::uint64_t posix = 0;
      std::uint64_t home = 0;
      std::int64_t uid = 0;
      std::int64_t digest = 0;
    };
    struct Group {
      std::uint64_t display = 0;
      std::uint64_t posix = 0;
      std::int64_t gid = 0;
      std::string uuid;
      std::int64_t digest = 0;
    };
    using Keys = std::unordered_multimap<std::uint64_t, std::int64_t>;
    using Numbers = std::unordered_multimap<std::int64_t, std::int64_t>;

    std::uint64_t key(std::string_view text) const;

    std::uint64_t seed_;
    bool digested_;
    std::int64_t usersCombined_ = 0;
    std::int64_t groupsCombined_ = 0;
    std::unordered_map<std::int64_t, User> users_;
    Keys userByName_, userByPosix_, userByHome_;
    Numbers userByUid_;
    std::unordered_map<std::int64_t, Group> groups_;
    Keys groupByDisplay_, groupByPosix_;
    Numbers groupByGid_;
    std::unordered_multimap<std::string, std::int64_t> groupByUuid_;
  };

  // What the index proposes, with the changes of one write not yet committed over it (the
  // rows they change or remove are no longer proposed for their old values, and are for
  // their new ones). Valid while the lock it was taken under is held.
  class View {
   public:
    std::vector<std::int64_t> users(UserText kind, std::string_view text) const;
    std::vector<std::int64_t> usersWithUid(std::int64_t uid) const;
    std::vector<std::int64_t> groups(GroupText kind, std::string_view text) const;
    std::vector<std::int64_t> groupsWithGid(std::int64_t gid) const;
    std::vector<std::int64_t> groupsWithUuid(std::string_view uuid) const;

   private:
    friend class IdentityIndex;
    View(const Content& content, const std::vector<IdentityChange>* pending)
        : content_(&content), pending_(pending) {}
    // The content's ids less those the pending changes touch, then those of the pending
    // changes for which `holds` is true.
    std::vector<std::int64_t> merged(std::vector<std::int64_t> ids,
                                     const std::function<bool(const UserIdentity&)>& user,
                                     const std::function<bool(const GroupIdentity&)>& group) const;
    const Content* content_;
    const std::vector<IdentityChange>* pending_;
  };

  // `digested`: the content keeps its digests (PostgreSQL).
  explicit IdentityIndex(bool digested);

  // Shared for views, exclusive for changes.
  std::shared_lock<std::shared_mutex> readLock() const {
    return std::shared_lock<std::shared_mutex>(mutex_);
  }
  // Under readLock (or with the changes' writer the only one changing the content).
  View view(const std::vector<IdentityChange>* pending = nullptr) const {
    return View(content_, pending);
  }

  // A new content to fill for a reading of the tables.
  Content fresh() const { return Content(seed_, digested_); }
  // The digests of what it holds, and how many own changes it has taken (to tell whether one
  // came between two readings of them).
  std::pair<IdentityDigests, std::uint64_t> digests() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return {content_.digests(), sequence_};
  }
  std::uint64_t sequence() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return sequence_;
  }

  // A reading begins: own changes committed from now on are kept for it. The mark to give
  // `replace`.
  std::uint64_t readingBegins();
  // Takes committed own changes (`tag`: what their commit is known by, for `replace`'s
  // choice: PostgreSQL's transaction id, 0 on SQLite).
  void apply(const std::vector<IdentityChange>& changes, std::uint64_t tag);
  // The reading is done: its content takes the place of the index's, with the own changes
  // committed since `mark` for which `unseen(tag)` is true applied over it (those its
  // snapshot may not hold). The number of changes put back.
  std::size_t replace(Content content, std::uint64_t mark,
                      const std::function<bool(std::uint64_t tag)>& unseen);
  // A reading failed: the changes kept for it go.
  void readingFailed(std::uint64_t mark);

 private:
  struct Logged {
    std::uint64_t sequence;
    std::uint64_t tag;
    IdentityChange change;
  };
  void trimLog();

  const std::uint64_t seed_;
  const bool digested_;
  mutable std::shared_mutex mutex_;
  Content content_;
  // Own changes committed while readings are under way, and the marks of those readings.
  std::uint64_t sequence_ = 0;
  std::vector<Logged> log_;
  std::vector<std::uint64_t> readings_;
};

}  // namespace idcrest

#endif  // IDCREST_IDENTITY_INDEX_HPP
