// What the user and the group filter share: the operating system's account databases as they
// are now, the minimum ids, the store look-ups by an identity value, and the reading and
// writing of single attributes.

#ifndef IDCREST_POSIX_SUPPORT_HPP
#define IDCREST_POSIX_SUPPORT_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <scim/db/DB.hpp>
#include <scim/prop/Resource.hpp>
#include <shared_core/Result.hpp>

#include <idcrest/QueryOptimizer.hpp>

namespace idcrest::posix {

inline const std::string kUserExt = kUserExtensionURN;
inline const std::string kGroupExt = kGroupExtensionURN;
// The identity attributes as filter paths.
inline const std::string kPosixUserIdPath = kUserExt + ":posixUserId";
inline const std::string kHomeDirectoryPath = kUserExt + ":homeDirectory";
inline const std::string kPosixGroupIdPath = kGroupExt + ":posixGroupId";

inline constexpr std::int64_t kMaxPosixId = 2147483647;
inline constexpr std::int64_t kDefaultMinimumId = 1000;

// One entry of the operating system's user or group database.
struct OsEntry {
  std::string name;
  std::int64_t id = 0;
};

// Fresh look-ups through every configured name service (no cache); a failed look-up, or an
// id no account can have, finds nothing.
std::optional<OsEntry> osUserById(std::int64_t uid);
std::optional<OsEntry> osUserByName(const std::string& name);
std::optional<OsEntry> osGroupById(std::int64_t gid);
std::optional<OsEntry> osGroupByName(const std::string& name);

// The decimal integer in the variable; 1000 when it is unset, does not parse or is negative.
std::int64_t minimumIdFromEnv(const char* variable);

using Steps = std::initializer_list<std::string_view>;

// The stored resources whose text attribute at `path` (a filter path) equals `value` as the
// store compares texts (letter case ignored); the value goes into the filter as a quoted
// literal that compares with exactly it.
core::Result<std::vector<scim::prop::Resource>> findByText(scim::db::DB& store,
                                                           const scim::db::Context& context,
                                                           const std::string& path,
                                                           const std::string& value);

// The stored resources whose integer attribute at `path` equals `value`.
core::Result<std::vector<scim::prop::Resource>> findById(scim::db::DB& store,
                                                         const scim::db::Context& context,
                                                         const std::string& path,
                                                         std::int64_t value);

// Whether the text property at the steps equals `value` as filters compare it (letter case
// ignored unless the attribute is case-exact); false when there is none.
bool textEquals(const scim::prop::Resource& resource, Steps steps, const std::string& value);

// None for no resources, the one resource, or internal "multiple users found" for more.
core::Result<std::optional<scim::prop::Resource>> resourceFromQueryResult(
    std::vector<scim::prop::Resource> resources);

// The property at the steps, or the navigation error.
core::Result<scim::prop::PropertyPtr> propertyAt(const scim::prop::Resource& resource, Steps steps);
// Sets the property at the steps through a navigator; the navigation or refusal error.
core::Error setAt(const scim::prop::Resource& resource, Steps steps,
                  const scim::prop::RawValue& value);

// What sets the uid side and the gid side apart when an id is confirmed or handed out.
struct IdRules {
  // "user" or "group", and the other one.
  std::string kind;
  std::string otherKind;
  // "ID" or "GID": in "<kind> 'x' already exists with <idWord> 5, not 6".
  std::string idWord;
  // "accounts" or "groups": in "<kind> ID 0 is reserved for system <reservedFor>".
  std::string reservedFor;
  // The OS database of the side's own kind, and the other one, whose ids a search also skips.
  std::optional<OsEntry> (*ownById)(std::int64_t) = nullptr;
  std::optional<OsEntry> (*ownByName)(const std::string&) = nullptr;
  std::optional<OsEntry> (*otherById)(std::int64_t) = nullptr;
  std::int64_t minimum = kDefaultMinimumId;
  // The stores of both kinds, the id attribute of each as a filter path, and the extension
  // and the attribute of the POSIX name on the side's own kind.
  scim::db::DB* store = nullptr;
  std::string idPath;
  std::string extension;
  std::string nameAttribute;
  scim::db::DB* otherStore = nullptr;
  std::string otherIdPath;
  const scim::db::Context* context = nullptr;
};

enum class Side { Users, Groups };

// The rules of one side over the stores of both, for the checks of one request.
IdRules idRulesFor(Side side, scim::db::DB& users, scim::db::DB& groups, std::int64_t minimum,
                   const scim::db::Context& context);

// The one stored user (Side::Users) or group whose POSIX name is `posixName`, or none; internal
// "error checking for existing <kind>: ..." when the store fails, "multiple users found" when
// more than one holds it.
core::Result<std::optional<scim::prop::Resource>> holderOfName(Side side, scim::db::DB& store,
                                                               const scim::db::Context& context,
                                                               const std::string& posixName);

// A stored resource of the side's own kind with another POSIX name holds the id: uniqueness
// "<kind> ID <id> is already taken by another <kind>".
core::Error checkIdTakenBySameKind(const IdRules& rules, std::int64_t id,
                                   const std::string& posixName);
// A stored resource of the other kind holds the id: uniqueness "<kind> ID <id> conflicts with
// existing <other kind> ID".
core::Error checkIdTakenByOtherKind(const IdRules& rules, std::int64_t id);

// The id for a POSIX name: a requested id (0: none) that the OS entry of the same name holds,
// or the id of the OS entry of the name, or else 0 when none was requested (the store hands
// one out inside its write, with IdSearch), or else the requested id once the stored
// resources pass it.
core::Result<std::int64_t> chooseId(const IdRules& rules, const std::string& posixName,
                                    std::int64_t requested);

// The search for a free uid or gid of one kind, one per store: where it begins (the create
// filter sets that when it is made) moves past every id it hands out and never back. The
// store runs it inside its write transaction, where the stored ids it skips are those the
// transaction sees under the write's locks, so that no other writer, in this process or
// another, can take the id before the commit.
class IdSearch {
 public:
  explicit IdSearch(Side side) : side_(side) {}

  void Start(std::int64_t next) { next_.store(next); }
  std::int64_t Next() const { return next_.load(); }

  // The first id from where the search begins up to kMaxPosixId that neither an OS user nor
  // an OS group holds and that `stored` does not report as held; the search then begins
  // after it. Uniqueness "no <kind> IDs remaining, max is 2147483647" when none is left; an
  // error of `stored` ends the search. The caller holds the store's write.
  core::Result<std::int64_t> Choose(const std::function<core::Result<bool>(std::int64_t)>& stored);

 private:
  Side side_;
  std::atomic<std::int64_t> next_{kDefaultMinimumId};
};

// A replace or patch that changes the id: the OS entry holding the new id must have the new
// POSIX name, and the id must not be reserved.
core::Error checkChangedId(const IdRules& rules, std::int64_t id, const std::string& posixName);

// Refuses id 0 and an id below the minimum that an OS entry of the side's own kind holds.
core::Error checkNotReserved(const IdRules& rules, std::int64_t id);

// "<kind>: <message>" wrapping one of the engine's error kinds.
core::Error scimError(const core::Error& kind, const std::string& message);

// internal "error checking for existing <kind>: <cause>", for a failed look-up in the store of
// users or of groups.
core::Error storeError(const std::string& kind, const core::Error& cause);

}  // namespace idcrest::posix

#endif  // IDCREST_POSIX_SUPPORT_HPP
