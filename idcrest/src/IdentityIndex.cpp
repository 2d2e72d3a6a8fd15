/*
 * Keeps users and groups findable by name, number, home or uuid, and answers with row ids. Content
 * holds one record per row plus a reverse map per field, and put and remove keep these in step. A
 * View lays changes still pending over that content before it answers. The index itself guards its
 * content with mutex_ and logs changes while a full reading is under way, so that replace can
 * bring the newly read content up to date.
 */
#include "IdentityIndex.hpp"

#include <algorithm>
#include <random>

#include <openssl/evp.h>

#include <scim/LowerCase.hpp>

namespace idcrest {

namespace {

// Each step can be undone, so two different inputs never give the same result; mixing adds no
// collisions to those of the hash before it.
std::uint64_t mix(std::uint64_t x) {
  // The finaliser of splitmix64: every bit of the input reaches every bit of the key.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Several rows may share a key, so erasing by key alone would drop the others too. Only the pair
// with this id goes, and the loop ends there because erasing invalidates `at`.
template <typename Map, typename Key>
void eraseOne(Map& map, const Key& key, std::int64_t id) {
  auto [begin, end] = map.equal_range(key);
  for (auto at = begin; at != end; ++at) {
    if (at->second == id) {
      map.erase(at);
      return;
    }
  }
}

template <typename Map, typename Key>
std::vector<std::int64_t> findAll(const Map& map, const Key& key) {
  std::vector<std::int64_t> ids;
  auto [begin, end] = map.equal_range(key);
  for (auto at = begin; at != end; ++at)
    ids.push_back(at->second);
  return ids;
}

std::uint64_t randomSeed() {
  std::random_device device;
  // The device yields 32 bits at a time. The first value is widened before the shift, so that it
  // fills the upper half and the second the lower.
  return (std::uint64_t{device()} << 32) ^ device();
}

// The length in front keeps a ':' inside a field from being read as a separator: "ada" becomes
// ":3:ada".
void appendText(std::string& text, const std::string& field) {
  text += ':';
  text += std::to_string(field.size());
  text += ':';
  text += field;
}

}  // namespace

// A user with id 7, names "ada" and "ada", uid 1000 and home "/home/ada" gives
// "7:3:ada:1000:3:ada:/home/ada". The last field needs no length, as it runs to the end.
std::string identityText(const UserIdentity& user) {
  std::string text = std::to_string(user.id);
  appendText(text, user.userName);
  text += ':';
  text += std::to_string(user.uid);
  appendText(text, user.posixName);
  text += ':';
  text += user.homeDirectory;
  return text;
}

std::string identityText(const GroupIdentity& group) {
  std::string text = std::to_string(group.id);
  appendText(text, group.uuid);
  appendText(text, group.displayName);
  text += ':';
  text += std::to_string(group.gid);
  text += ':';
  text += group.posixName;
  return text;
}

// Takes the first eight digest bytes, the first as the highest: 01 02 up to 08 becomes
// 0x0102030405060708. A failed digest gives 0, which changes nothing when XORed into a combined
// value.
std::int64_t identityHash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 || length < 8)
    return 0;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = (value << 8) | digest[i];
  return static_cast<std::int64_t>(value);
}

// Case is folded before hashing, so lookups ignore it. Different texts can still share a key, so
// the ids found this way are candidates, and a caller that needs certainty has to compare the
// row's text.
std::uint64_t IdentityIndex::Content::key(std::string_view text) const {
  return mix(std::hash<std::string>{}(scim::spec::lowerCase(text)) ^ seed_);
}

void IdentityIndex::Content::removeUser(std::int64_t id) {
  auto found = users_.find(id);
  if (found == users_.end())
    return;
  eraseOne(userByName_, found->second.name, id);
  eraseOne(userByPosix_, found->second.posix, id);
  eraseOne(userByHome_, found->second.home, id);
  eraseOne(userByUid_, found->second.uid, id);
  // XOR undoes itself and ignores order: 5 ^ 3 is 6, and 6 ^ 3 is 5 again. Rows can thus come and
  // go without the rest being hashed anew.
  usersCombined_ ^= found->second.digest;
  users_.erase(found);
}

void IdentityIndex::Content::putUser(const UserIdentity& user) {
  // Makes this an insert or replace. Otherwise the old keys would still lead to the row, its old
  // digest would stay in the combined value, and emplace would keep the old record.
  removeUser(user.id);
  const User keys{key(user.userName), key(user.posixName), key(user.homeDirectory), user.uid,
                  digested_ ? identityHash(identityText(user)) : 0};
  usersCombined_ ^= keys.digest;
  users_.emplace(user.id, keys);
  userByName_.emplace(keys.name, user.id);
  userByPosix_.emplace(keys.posix, user.id);
  userByHome_.emplace(keys.home, user.id);
  userByUid_.emplace(keys.uid, user.id);
}

void IdentityIndex::Content::removeGroup(std::int64_t id) {
  auto found = groups_.find(id);
  if (found == groups_.end())
    return;
  eraseOne(groupByDisplay_, found->second.display, id);
  eraseOne(groupByPosix_, found->second.posix, id);
  eraseOne(groupByGid_, found->second.gid, id);
  eraseOne(groupByUuid_, found->second.uuid, id);
  groupsCombined_ ^= found->second.digest;
  groups_.erase(found);
}

void IdentityIndex::Content::putGroup(const GroupIdentity& group) {
  removeGroup(group.id);
  Group keys{key(group.displayName), key(group.posixName), group.gid, group.uuid,
             digested_ ? identityHash(identityText(group)) : 0};
  groupsCombined_ ^= keys.digest;
  groupByDisplay_.emplace(keys.display, group.id);
  groupByPosix_.emplace(keys.posix, group.id);
  groupByGid_.emplace(keys.gid, group.id);
  groupByUuid_.emplace(keys.uuid, group.id);
  // Comes last because it moves `keys` away, and the lines above still read its uuid.
  groups_.emplace(group.id, std::move(keys));
}

// A removal uses only the id of the row in `put`; the other fields are not read.
void IdentityIndex::Content::apply(const IdentityChange& change) {
  if (const auto* user = std::get_if<UserIdentity>(&change.put)) {
    if (change.remove)
      removeUser(user->id);
    else
      putUser(*user);
    return;
  }
  const auto& group = std::get<GroupIdentity>(change.put);
  if (change.remove)
    removeGroup(group.id);
  else
    putGroup(group);
}

// Exactly one of `user` and `group` is set, and it selects which kind of row is looked at. With
// nothing pending, the ids return in the order they came, unsorted.
std::vector<std::int64_t> IdentityIndex::View::merged(
    std::vector<std::int64_t> ids, const std::function<bool(const UserIdentity&)>& user,
    const std::function<bool(const GroupIdentity&)>& group) const {
  if (pending_ == nullptr || pending_->empty())
    return ids;
  // The last change of each row decides what it holds now.
  std::unordered_map<std::int64_t, const IdentityChange*> users;
  std::unordered_map<std::int64_t, const IdentityChange*> groups;
  for (const IdentityChange& change : *pending_) {
    if (const auto* changed = std::get_if<UserIdentity>(&change.put))
      users[changed->id] = &change;
    else
      groups[std::get<GroupIdentity>(change.put).id] = &change;
  }
  auto& touched = user ? users : groups;
  // The content does not reflect the pending changes, so its answer for a touched row is dropped
  // and decided anew. With ids 3 and 7, a pending rename of 7 to another name and a new matching
  // row 9, this leaves 3 and the loop adds 9.
  std::erase_if(ids, [&](std::int64_t id) { return touched.count(id) != 0; });
  for (const auto& [id, change] : touched) {
    if (change->remove)
      continue;
    const bool holds = user ? user(std::get<UserIdentity>(change->put))
                            : group(std::get<GroupIdentity>(change->put));
    if (holds)
      ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::int64_t> IdentityIndex::View::users(UserText kind, std::string_view text) const {
  const Content& content = *content_;
  const std::uint64_t key = content.key(text);
  const Content::Keys& keys = kind == UserText::UserName    ? content.userByName_
                              : kind == UserText::PosixName ? content.userByPosix_
                                                            : content.userByHome_;
  return merged(
      findAll(keys, key),
      [&](const UserIdentity& user) {
        const std::string& held = kind == UserText::UserName    ? user.userName
                                  : kind == UserText::PosixName ? user.posixName
                                                                : user.homeDirectory;
        // Compares keys, not texts, so a pending row matches by the same rule as one found in the
        // maps.
        return content.key(held) == key;
      },
      nullptr);
}

std::vector<std::int64_t> IdentityIndex::View::usersWithUid(std::int64_t uid) const {
  return merged(
      findAll(content_->userByUid_, uid),
      [uid](const UserIdentity& user) { return user.uid == uid; }, nullptr);
}

std::vector<std::int64_t> IdentityIndex::View::groups(GroupText kind, std::string_view text) const {
  const Content& content = *content_;
  const std::uint64_t key = content.key(text);
  return merged(
      findAll(kind == GroupText::DisplayName ? content.groupByDisplay_ : content.groupByPosix_,
              key),
      nullptr, [&](const GroupIdentity& group) {
        return content.key(kind == GroupText::DisplayName ? group.displayName : group.posixName) ==
               key;
      });
}

std::vector<std::int64_t> IdentityIndex::View::groupsWithGid(std::int64_t gid) const {
  return merged(findAll(content_->groupByGid_, gid), nullptr,
                [gid](const GroupIdentity& group) { return group.gid == gid; });
}

// Unlike the names, a uuid is compared exactly, so its case matters.
std::vector<std::int64_t> IdentityIndex::View::groupsWithUuid(std::string_view uuid) const {
  return merged(findAll(content_->groupByUuid_, std::string(uuid)), nullptr,
                [uuid](const GroupIdentity& group) { return group.uuid == uuid; });
}

// Members are initialised in the order of their declaration, so seed_ has to stay declared ahead
// of content_.
IdentityIndex::IdentityIndex(bool digested)
    : seed_(randomSeed()), digested_(digested), content_(seed_, digested) {}

// Call this before reading the rows: changes applied afterwards get higher numbers than the
// returned mark. Each mark must be given back once, through replace or readingFailed, or the log
// keeps growing.
std::uint64_t IdentityIndex::readingBegins() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  readings_.push_back(sequence_);
  return sequence_;
}

// One lock spans the whole batch, so nobody holding mutex_ sees half of it. The sequence advances
// even when nothing is logged, which keeps later marks in order.
void IdentityIndex::apply(const std::vector<IdentityChange>& changes, std::uint64_t tag) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (const IdentityChange& change : changes) {
    content_.apply(change);
    ++sequence_;
    if (!readings_.empty())
      log_.push_back({sequence_, tag, change});
  }
}

// Replays, in their original order, the changes the reading missed: with mark 10, logged 11 and
// 12, and `unseen` false for the tag of 11, only 12 is applied and 1 is returned. `unseen` runs
// under the lock and must not call back into the index.
std::size_t IdentityIndex::replace(Content content, std::uint64_t mark,
                                   const std::function<bool(std::uint64_t tag)>& unseen) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  std::size_t replayed = 0;
  for (const Logged& logged : log_) {
    if (logged.sequence > mark && unseen(logged.tag)) {
      content.apply(logged.change);
      ++replayed;
    }
  }
  content_ = std::move(content);
  // Two readings may have begun at the same number, so only one matching mark is taken out.
  if (auto found = std::find(readings_.begin(), readings_.end(), mark); found != readings_.end())
    readings_.erase(found);
  trimLog();
  return replayed;
}

void IdentityIndex::readingFailed(std::uint64_t mark) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (auto found = std::find(readings_.begin(), readings_.end(), mark); found != readings_.end())
    readings_.erase(found);
  trimLog();
}

// The caller holds mutex_ exclusively. With readings at 10 and 14, entries up to 10 go and 11
// onwards stay for the older reading.
void IdentityIndex::trimLog() {
  // Only what a reading still under way may need is kept.
  if (readings_.empty()) {
    log_.clear();
    return;
  }
  const std::uint64_t oldest = *std::min_element(readings_.begin(), readings_.end());
  std::erase_if(log_, [oldest](const Logged& logged) { return logged.sequence <= oldest; });
}

}  // namespace idcrest
