// The last filter of the Groups routes' create, replace and patch chains: it gives each group
// a POSIX group name (derived from the display name when none is sent) and a gid, and refuses
// names and gids that clash with the operating system's groups and users or with stored
// groups and users.
//
// One filter per route. A create that asks for no gid (and whose POSIX name no OS group holds)
// leaves posixGroupId 0: the group store hands out the gid inside its write transaction.

#ifndef IDCREST_GROUP_FILTER_HPP
#define IDCREST_GROUP_FILTER_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <scim/service/filter/Filter.hpp>
#include <shared_core/Result.hpp>

#include <idcrest/GroupStore.hpp>
#include <idcrest/StoreManager.hpp>
#include <idcrest/UserStore.hpp>

namespace idcrest {

namespace posix {
struct IdRules;
}

// A POSIX group name made from a display name: lower case, spaces and every character but
// letters, decimal digits, "_" and "-" turned into "_", runs of "_" folded, "group_" in front
// of a name that does not start with a letter or "_", at most 32 bytes. Logs INFO
// "Auto-generated POSIX group name" with what it changed (nothing when nothing changed);
// the empty name gives "group".
std::string coerceToPosixName(const std::string& displayName);

class groupFilter final : public scim::service::filter::ByResource {
 public:
  // Reads HALVERY_MIN_GROUP_ID (1000 when unset, unparsable or negative; logged INFO "Using a
  // minimum gid"); the store's gid search begins there after every start.
  explicit groupFilter(const StoreManager& stores);

  core::Error Filter(const scim::db::Context& context,
                     scim::prop::Resource& resource) const override;
  core::Error FilterRef(const scim::db::Context& context, scim::prop::Resource& resource,
                        const scim::prop::Resource& reference) const override;

  std::int64_t minimumGroupId() const { return minimum_; }
  // Where the store's gid search begins.
  std::int64_t nextGroupIdForTest() const;
  void setNextGroupIdForTest(std::int64_t next);

 private:
  struct PosixGroup {
    std::string name;
    std::int64_t gid = 0;
  };
  core::Result<PosixGroup> validateAndDefaultPosixAttributes(
      const scim::db::Context& context, const scim::prop::Resource& resource) const;
  core::Result<std::int64_t> gidForGroup(const std::string& posixName, std::int64_t requested,
                                         const scim::db::Context& context) const;
  // The gid side's rules, its store checks bound to the request's context.
  posix::IdRules idRules(const scim::db::Context& context) const;
  core::Error validatePosixGroupName(const scim::db::Context& context, const std::string& posixName,
                                     const std::string& displayName) const;

  std::int64_t minimum_;
  std::shared_ptr<GroupStore> groupStore_;
  std::shared_ptr<UserStore> userStore_;
};

std::shared_ptr<groupFilter> GroupFilter(const StoreManager& stores);

}  // namespace idcrest

#endif  // IDCREST_GROUP_FILTER_HPP
