// The Users and Groups write chains as the routes build them (read-only and UUID filters,
// meta filter, validation filter, then the user or group filter), run by the SCIM engine's
// services over the real stores on either engine.

#ifndef IDCREST_TESTS_IDENTITY_TEST_SUPPORT_HPP
#define IDCREST_TESTS_IDENTITY_TEST_SUPPORT_HPP

#include <crypt.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <idcrest/GroupFilter.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/StoreManager.hpp>
#include <idcrest/UserFilter.hpp>
#include <scim/service/Service.hpp>
#include <scim/service/filter/Filter.hpp>
#include <tools_common/Errors.hpp>

#include "StoreTestSupport.hpp"

namespace idcrest::testing {

inline const std::string kCoreUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";
inline const std::string kCoreGroupSchema = "urn:ietf:params:scim:schemas:core:2.0:Group";
inline const std::string kPatchOpSchema = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

// A User document: core members, then the extension's members (each list a JSON fragment
// of members without braces; empty for none).
inline std::string userDoc(const std::string& core, const std::string& extension = "") {
  std::string doc = R"({"schemas":[")" + kCoreUserSchema + R"(",")" + kUserExtensionURN + "\"]";
  if (!core.empty())
    doc += "," + core;
  if (!extension.empty())
    doc += ",\"" + std::string(kUserExtensionURN) + "\":{" + extension + "}";
  return doc + "}";
}
inline std::string groupDoc(const std::string& core, const std::string& extension = "") {
  std::string doc = R"({"schemas":[")" + kCoreGroupSchema + R"(",")" + kGroupExtensionURN + "\"]";
  if (!core.empty())
    doc += "," + core;
  if (!extension.empty())
    doc += ",\"" + std::string(kGroupExtensionURN) + "\":{" + extension + "}";
  return doc + "}";
}
// A JSON string literal of the text (quotes and backslashes escaped).
inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The value at the path (navigator steps); null when there is none.
inline scim::prop::RawValue valueAt(const scim::prop::Resource& resource,
                                    const std::vector<std::string>& steps) {
  auto navigator = resource.Navigator();
  for (const std::string& step : steps)
    navigator.Dot(step);
  return navigator.HasError() ? scim::prop::RawValue() : navigator.Current()->Raw();
}
// The user or group extension's attribute as text ("<none>" when not text) or integer (-1).
inline std::string extText(const scim::prop::Resource& resource, const std::string& name) {
  const std::string extension = resource.MainSchemaId() == kCoreUserSchema
                                    ? std::string(kUserExtensionURN)
                                    : std::string(kGroupExtensionURN);
  const auto value = valueAt(resource, {extension, name});
  return value.asText() != nullptr ? *value.asText() : std::string("<none>");
}
inline std::int64_t extInt(const scim::prop::Resource& resource, const std::string& name) {
  const std::string extension = resource.MainSchemaId() == kCoreUserSchema
                                    ? std::string(kUserExtensionURN)
                                    : std::string(kGroupExtensionURN);
  const auto value = valueAt(resource, {extension, name});
  return value.asInt64() != nullptr ? *value.asInt64() : -1;
}
// A boolean as "true", "false" or "<none>".
inline std::string flagAt(const scim::prop::Resource& resource,
                          const std::vector<std::string>& steps) {
  const auto value = valueAt(resource, steps);
  return value.asBool() == nullptr ? "<none>" : *value.asBool() ? "true" : "false";
}

// The fixture accounts of scripts/test-fixtures: users at 61000 and 61002, groups at 61001
// and 61003. With the minimum ids at 61000 a search in an empty store hands out 61004 first.
inline constexpr std::int64_t kFixtureMinimumId = 61000;
inline constexpr std::int64_t kFirstFreeFixtureId = 61004;

// A complete stored user or group, as the filters would have left it.
inline std::string storedUserDoc(const std::string& userName, std::int64_t uid,
                                 const std::string& posixName, const std::string& home) {
  return userDoc(R"("userName":)" + jsonString(userName) + R"(,"active":true)",
                 R"("posixUserId":)" + std::to_string(uid) + R"(,"posixUserName":)" +
                     jsonString(posixName) + R"(,"homeDirectory":)" + jsonString(home) +
                     R"(,"locked":false)");
}
inline std::string storedGroupDoc(const std::string& display, std::int64_t gid,
                                  const std::string& posixName) {
  return groupDoc(
      R"("displayName":)" + jsonString(display),
      R"("posixGroupId":)" + std::to_string(gid) + R"(,"posixGroupName":)" + jsonString(posixName));
}

// The host's crypt function on the password with `setting` (a stored text or a salt field);
// empty when it refuses.
inline std::string hostCrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  return out != nullptr && out[0] != '*' ? out : "";
}

// The error text of a failed result, or "ok".
template <typename T>
std::string outcome(const core::Result<T>& result) {
  return result ? std::string("ok") : tools::errorText(result.error());
}

// Runs create(0) … create(count - 1) on as many threads at once, repeating a create that meets
// a transaction conflict as the create handler does. Fails the test unless every create
// succeeds with a distinct value of the extension's integer attribute `idName`.
inline void expectDistinctIdsInParallel(
    int count, const std::function<core::Result<scim::prop::Resource>(int)>& create,
    const std::string& idName, std::int64_t atLeast) {
  std::vector<std::int64_t> ids(count, -1);
  std::vector<std::string> errors(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      for (int attempt = 0; attempt < 10; ++attempt) {
        auto created = create(i);
        if (created) {
          ids[i] = extInt(*created, idName);
          return;
        }
        errors[i] = tools::errorText(created.error());
        if (!tools::db::isRetryError(created.error()))
          return;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::set<std::int64_t> distinct;
  for (int i = 0; i < count; ++i) {
    EXPECT_GE(ids[i], atLeast) << "create " << i << ": " << errors[i];
    distinct.insert(ids[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(count));
}

class IdentityRoutes {
 public:
  // `fixtures` is the folder of the tables' scripts; ready() is false when the engine is not
  // there.
  IdentityRoutes(const std::string& fixtures, const std::string& engine) {
    RegisterSchemas();
    tables_ = std::make_unique<ProductTables>(fixtures, engine);
    if (!tables_->ready())
      return;
    stores_.DB = tables_->db();
    stores_.Provider = tables_->provider();
    stores_.Username = "vexmoor";
    stores_.UserStore = std::make_shared<UserStore>(tables_->db(), tables_->provider(), "vexmoor",
                                                    std::make_shared<ResourceCache>(), false);
    stores_.GroupStore = std::make_shared<GroupStore>(tables_->db(), tables_->provider(), "vexmoor",
                                                      std::make_shared<ResourceCache>());
    config_.Patch.Supported = true;
    config_.ETag.Supported = true;
    config_.Filter.Supported = true;
    build();
  }

  bool ready() const { return tables_->ready(); }
  ProductTables& tables() { return *tables_; }
  StoreManager& stores() { return stores_; }

  // New filters and services, as at a start of the service: the environment is read now.
  void build() {
    namespace filter = scim::service::filter;
    userCreate_ = UserFilter(stores_);
    groupCreate_ = GroupFilter(stores_);
    const auto users = stores_.UserStore;
    const auto groups = stores_.GroupStore;
    auto createChain = [](scim::db::DBPtr store, filter::ByResourcePtr last) {
      return scim::service::Filters{
          filter::ByPropertyToByResource(filter::ReadOnlyFilter(), filter::UUIDFilter()),
          filter::MetaFilter(), filter::ByPropertyToByResource(filter::ValidationFilter(store)),
          std::move(last)};
    };
    auto changeChain = [](scim::db::DBPtr store, filter::ByResourcePtr last) {
      return scim::service::Filters{
          filter::ByPropertyToByResource(filter::ReadOnlyFilter()), filter::MetaFilter(),
          filter::ByPropertyToByResource(filter::ValidationFilter(store)), std::move(last)};
    };
    createUser_ =
        scim::service::CreateService(UserResourceType(), users, createChain(users, userCreate_));
    replaceUser_ = scim::service::ReplaceService(config_, UserResourceType(), users,
                                                 changeChain(users, UserFilter(stores_)));
    patchUser_ =
        scim::service::PatchService(config_, users, {}, changeChain(users, UserFilter(stores_)));
    createGroup_ = scim::service::CreateService(GroupResourceType(), groups,
                                                createChain(groups, groupCreate_));
    replaceGroup_ = scim::service::ReplaceService(config_, GroupResourceType(), groups,
                                                  changeChain(groups, GroupFilter(stores_)));
    patchGroup_ =
        scim::service::PatchService(config_, groups, {}, changeChain(groups, GroupFilter(stores_)));
  }

  userFilter& userCreateFilter() { return *userCreate_; }
  groupFilter& groupCreateFilter() { return *groupCreate_; }

  core::Result<scim::prop::Resource> createUser(const std::string& body) {
    return created(createUser_->Do(context_, {body}));
  }
  core::Result<scim::prop::Resource> createGroup(const std::string& body) {
    return created(createGroup_->Do(context_, {body}));
  }
  core::Result<scim::prop::Resource> replaceUser(const std::string& id, const std::string& body) {
    return replaced(replaceUser_->Do(context_, {id, body, anyVersion()}));
  }
  core::Result<scim::prop::Resource> replaceGroup(const std::string& id, const std::string& body) {
    return replaced(replaceGroup_->Do(context_, {id, body, anyVersion()}));
  }
  // One patch operation: `op` on `path` with the JSON value.
  core::Result<scim::prop::Resource> patchUser(const std::string& id, const std::string& op,
                                               const std::string& path, const std::string& value) {
    return patched(patchUser_->Do(context_, {id, anyVersion(), patchBody(op, path, value)}));
  }
  core::Result<scim::prop::Resource> patchGroup(const std::string& id, const std::string& op,
                                                const std::string& path, const std::string& value) {
    return patched(patchGroup_->Do(context_, {id, anyVersion(), patchBody(op, path, value)}));
  }

  // A user or group put straight into its store, past every filter.
  scim::prop::Resource storeUser(const std::string& body) {
    scim::prop::Resource user = userFromJson(body);
    const core::Error error = stores_.UserStore->Insert(context_, user);
    EXPECT_FALSE(error) << tools::errorText(error);
    return user;
  }
  scim::prop::Resource storeGroup(const std::string& body) {
    scim::prop::Resource group = groupFromJson(body);
    const core::Error error = stores_.GroupStore->Insert(context_, group);
    EXPECT_FALSE(error) << tools::errorText(error);
    return group;
  }

  std::int64_t userCount() { return count(*stores_.UserStore); }
  std::int64_t groupCount() { return count(*stores_.GroupStore); }

 private:
  static scim::service::MatchCriteria anyVersion() {
    return [](const scim::prop::Resource&) { return true; };
  }
  static std::string patchBody(const std::string& op, const std::string& path,
                               const std::string& value) {
    return R"({"schemas":[")" + kPatchOpSchema + R"("],"Operations":[{"op":")" + op +
           R"(","path":)" + jsonString(path) + R"(,"value":)" + value + "}]}";
  }
  static core::Result<scim::prop::Resource> created(
      core::Result<scim::service::CreateResponse> response) {
    if (!response)
      return core::unexpected(response.error());
    return std::move(response->Resource);
  }
  static core::Result<scim::prop::Resource> replaced(
      core::Result<scim::service::ReplaceResponse> response) {
    if (!response)
      return core::unexpected(response.error());
    if (!response->Resource)
      return std::move(response->Ref);
    return std::move(*response->Resource);
  }
  static core::Result<scim::prop::Resource> patched(
      core::Result<scim::service::PatchResponse> response) {
    if (!response)
      return core::unexpected(response.error());
    if (!response->Resource)
      return std::move(response->Ref);
    return std::move(*response->Resource);
  }
  std::int64_t count(scim::db::DB& store) {
    auto counted = store.Count(context_, "id pr");
    EXPECT_TRUE(counted);
    return counted ? *counted : -1;
  }

  std::unique_ptr<ProductTables> tables_;
  StoreManager stores_;
  scim::spec::ServiceProviderConfig config_;
  scim::db::Context context_;
  std::shared_ptr<userFilter> userCreate_;
  std::shared_ptr<groupFilter> groupCreate_;
  std::shared_ptr<const scim::service::Create> createUser_;
  std::shared_ptr<const scim::service::Replace> replaceUser_;
  std::shared_ptr<const scim::service::Patch> patchUser_;
  std::shared_ptr<const scim::service::Create> createGroup_;
  std::shared_ptr<const scim::service::Replace> replaceGroup_;
  std::shared_ptr<const scim::service::Patch> patchGroup_;
};

}  // namespace idcrest::testing

#endif  // IDCREST_TESTS_IDENTITY_TEST_SUPPORT_HPP
