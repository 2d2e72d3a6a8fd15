// The last filter of the Users routes' create, replace and patch chains: it gives each user a
// POSIX identity (name, uid, home directory), keeps "locked" in line with "active", and stores
// the SHA-512 crypt text of a supplied password as the shadow password. It refuses identities
// that clash with the operating system's accounts or with stored users and groups.
//
// One filter per route. A create that asks for no uid (and whose POSIX name no OS account
// holds) leaves posixUserId 0: the user store hands out the uid inside its write
// transaction, where no other writer can take it first (the create filter sets where that
// search begins).

#ifndef IDCREST_USER_FILTER_HPP
#define IDCREST_USER_FILTER_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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

class userFilter final : public scim::service::filter::ByResource {
 public:
  // Reads HALVERY_MIN_USER_ID (1000 when unset, unparsable or negative; logged INFO "Using a
  // minimum uid") and the home root; the store's uid search then begins at the larger of the
  // minimum and the highest stored uid + 1.
  explicit userFilter(const StoreManager& stores);

  core::Error Filter(const scim::db::Context& context,
                     scim::prop::Resource& resource) const override;
  core::Error FilterRef(const scim::db::Context& context, scim::prop::Resource& resource,
                        const scim::prop::Resource& reference) const override;

  std::int64_t minimumUserId() const { return minimum_; }
  // Where the store's uid search begins.
  std::int64_t nextUserIdForTest() const;
  void setNextUserIdForTest(std::int64_t next);

 private:
  core::Result<std::int64_t> uidForUser(const std::string& posixName, std::int64_t requested,
                                        const scim::db::Context& context) const;
  // The userName of the stored user with the POSIX name, or none.
  core::Result<std::optional<std::string>> userNameOfHolder(const scim::db::Context& context,
                                                            const std::string& posixName) const;
  // The uid side's rules, its store checks bound to the request's context.
  posix::IdRules idRules(const scim::db::Context& context) const;
  core::Error checkForHomeDirectoryUniqueness(const scim::db::Context& context,
                                              const std::string& posixName,
                                              const std::string& homeDirectory) const;
  // Refuses a home directory that is not strictly below the home root.
  core::Error checkUnderHomeRoot(const std::string& homeDirectory) const;

  std::int64_t minimum_;
  std::string homeDirRoot_;
  std::shared_ptr<UserStore> userStore_;
  std::shared_ptr<GroupStore> groupStore_;
};

std::shared_ptr<userFilter> UserFilter(const StoreManager& stores);

}  // namespace idcrest

#endif  // IDCREST_USER_FILTER_HPP
