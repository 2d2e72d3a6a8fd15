#include "PosixSupport.hpp"

#include <scim/crud/expr/FilterCompiler.hpp>

#include <grp.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <scim/prop/Property.hpp>
#include <scim/schema/Errors.hpp>
#include <shared_core/WaitScope.hpp>
#include <shared_core/system/User.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

namespace idcrest::posix {

namespace {

// Ids an account can have: uid_t and gid_t are 32-bit, and (uid_t)-1 means "no id".
bool representable(std::int64_t id) {
  return id >= 0 && id < static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
}

std::optional<OsEntry> fromUser(const core::system::User& user) {
  if (!user.exists())
    return std::nullopt;
  return OsEntry{user.getUsername(), static_cast<std::int64_t>(user.getUserId())};
}

// getgrgid_r and getgrnam_r with the buffer grown while the entry does not fit.
template <typename Lookup>
std::optional<OsEntry> lookUpGroup(Lookup lookup) {
  // The group database may be a directory server's.
  core::WaitScope wait;
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int result = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr)
      return std::nullopt;
    return OsEntry{found->gr_name, static_cast<std::int64_t>(found->gr_gid)};
  }
}

}  // namespace

std::optional<OsEntry> osUserById(std::int64_t uid) {
  if (!representable(uid))
    return std::nullopt;
  core::system::User user;
  // The account database may be a directory server's.
  core::WaitScope wait;
  if (core::system::User::getUserById(static_cast<uid_t>(uid), &user))
    return std::nullopt;
  return fromUser(user);
}

std::optional<OsEntry> osUserByName(const std::string& name) {
  if (name.empty())
    return std::nullopt;
  core::system::User user;
  core::WaitScope wait;
  if (core::system::User::getUserByName(name, &user))
    return std::nullopt;
  return fromUser(user);
}

std::optional<OsEntry> osGroupById(std::int64_t gid) {
  if (!representable(gid))
    return std::nullopt;
  return lookUpGroup(
      [gid](struct group* entry, char* buffer, std::size_t size, struct group** found) {
        return ::getgrgid_r(static_cast<gid_t>(gid), entry, buffer, size, found);
      });
}

std::optional<OsEntry> osGroupByName(const std::string& name) {
  if (name.empty())
    return std::nullopt;
  return lookUpGroup(
      [&name](struct group* entry, char* buffer, std::size_t size, struct group** found) {
        return ::getgrnam_r(name.c_str(), entry, buffer, size, found);
      });
}

std::int64_t minimumIdFromEnv(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr)
    return kDefaultMinimumId;
  const std::string_view value(text);
  std::int64_t parsed = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (error != std::errc() || end != value.data() + value.size() || value.empty() || parsed < 0)
    return kDefaultMinimumId;
  return parsed;
}

core::Result<std::vector<scim::prop::Resource>> findByText(scim::db::DB& store,
                                                           const scim::db::Context& context,
                                                           const std::string& path,
                                                           const std::string& value) {
  return store.Query(context, path + " eq " + scim::crud::expr::QuoteFilterString(value),
                     std::nullopt, std::nullopt, std::nullopt);
}

core::Result<std::vector<scim::prop::Resource>> findById(scim::db::DB& store,
                                                         const scim::db::Context& context,
                                                         const std::string& path,
                                                         std::int64_t value) {
  return store.Query(context, path + " eq " + std::to_string(value), std::nullopt, std::nullopt,
                     std::nullopt);
}

bool textEquals(const scim::prop::Resource& resource, Steps steps, const std::string& value) {
  auto property = propertyAt(resource, steps);
  if (!property)
    return false;
  const auto* comparable = dynamic_cast<const scim::prop::EqCapable*>(property->get());
  return comparable != nullptr && comparable->EqualsTo(scim::prop::RawValue(value));
}

core::Result<std::optional<scim::prop::Resource>> resourceFromQueryResult(
    std::vector<scim::prop::Resource> resources) {
  if (resources.empty())
    return std::optional<scim::prop::Resource>();
  if (resources.size() > 1)
    return core::unexpected(scimError(scim::spec::ErrInternal, "multiple users found"));
  return std::optional<scim::prop::Resource>(std::move(resources.front()));
}

core::Result<scim::prop::PropertyPtr> propertyAt(const scim::prop::Resource& resource,
                                                 Steps steps) {
  auto navigator = resource.Navigator();
  for (std::string_view step : steps)
    navigator.Dot(step);
  if (navigator.HasError())
    return core::unexpected(navigator.Error());
  return navigator.Current();
}

core::Error setAt(const scim::prop::Resource& resource, Steps steps,
                  const scim::prop::RawValue& value) {
  auto navigator = resource.Navigator();
  for (std::string_view step : steps)
    navigator.Dot(step);
  navigator.Replace(value);
  return navigator.Error();
}

core::Error scimError(const core::Error& kind, const std::string& message) {
  return tools::wrap(kind, message, ERROR_LOCATION);
}

core::Error checkNotReserved(const IdRules& rules, std::int64_t id) {
  if (id == 0 || (id < rules.minimum && rules.ownById(id)))
    return scimError(scim::spec::ErrUniqueness, rules.kind + " ID " + std::to_string(id) +
                                                    " is reserved for system " + rules.reservedFor);
  return core::Success();
}

core::Error checkChangedId(const IdRules& rules, std::int64_t id, const std::string& posixName) {
  if (auto entry = rules.ownById(id); entry && entry->name != posixName)
    return scimError(scim::spec::ErrUniqueness, rules.kind + " ID " + std::to_string(id) +
                                                    " is already taken by '" + entry->name + "'");
  return checkNotReserved(rules, id);
}

IdRules idRulesFor(Side side, scim::db::DB& users, scim::db::DB& groups, std::int64_t minimum,
                   const scim::db::Context& context) {
  const bool forUsers = side == Side::Users;
  IdRules rules;
  rules.kind = forUsers ? "user" : "group";
  rules.otherKind = forUsers ? "group" : "user";
  rules.idWord = forUsers ? "ID" : "GID";
  rules.reservedFor = forUsers ? "accounts" : "groups";
  rules.ownById = forUsers ? osUserById : osGroupById;
  rules.ownByName = forUsers ? osUserByName : osGroupByName;
  rules.otherById = forUsers ? osGroupById : osUserById;
  rules.minimum = minimum;
  rules.store = forUsers ? &users : &groups;
  rules.idPath = forUsers ? kPosixUserIdPath : kPosixGroupIdPath;
  rules.extension = forUsers ? kUserExt : kGroupExt;
  rules.nameAttribute = forUsers ? "posixUserName" : "posixGroupName";
  rules.otherStore = forUsers ? &groups : &users;
  rules.otherIdPath = forUsers ? kPosixGroupIdPath : kPosixUserIdPath;
  rules.context = &context;
  return rules;
}

core::Result<std::optional<scim::prop::Resource>> holderOfName(Side side, scim::db::DB& store,
                                                               const scim::db::Context& context,
                                                               const std::string& posixName) {
  const bool forUsers = side == Side::Users;
  const std::string& extension = forUsers ? kUserExt : kGroupExt;
  const char* attribute = forUsers ? "posixUserName" : "posixGroupName";
  auto found = findByText(store, context, extension + ":" + attribute, posixName);
  if (!found)
    return core::unexpected(storeError(forUsers ? "user" : "group", found.error()));
  return resourceFromQueryResult(std::move(*found));
}

core::Error checkIdTakenBySameKind(const IdRules& rules, std::int64_t id,
                                   const std::string& posixName) {
  auto holders = findById(*rules.store, *rules.context, rules.idPath, id);
  if (!holders)
    return storeError(rules.kind, holders.error());
  for (const scim::prop::Resource& holder : *holders) {
    if (!textEquals(holder, {rules.extension, rules.nameAttribute}, posixName))
      return scimError(scim::spec::ErrUniqueness, rules.kind + " ID " + std::to_string(id) +
                                                      " is already taken by another " + rules.kind);
  }
  return core::Success();
}

core::Error checkIdTakenByOtherKind(const IdRules& rules, std::int64_t id) {
  auto holders = findById(*rules.otherStore, *rules.context, rules.otherIdPath, id);
  if (!holders)
    return storeError(rules.otherKind, holders.error());
  if (!holders->empty())
    return scimError(scim::spec::ErrUniqueness, rules.kind + " ID " + std::to_string(id) +
                                                    " conflicts with existing " + rules.otherKind +
                                                    " ID");
  return core::Success();
}

core::Result<std::int64_t> IdSearch::Choose(
    const std::function<core::Result<bool>(std::int64_t)>& stored) {
  const std::string kind = side_ == Side::Users ? "user" : "group";
  for (std::int64_t candidate = next_.load(); candidate <= kMaxPosixId; ++candidate) {
    if (osUserById(candidate) || osGroupById(candidate))
      continue;
    core::Result<bool> held = stored(candidate);
    if (!held)
      return core::unexpected(held.error());
    if (*held)
      continue;
    next_.store(candidate + 1);
    return candidate;
  }
  return core::unexpected(
      scimError(scim::spec::ErrUniqueness,
                "no " + kind + " IDs remaining, max is " + std::to_string(kMaxPosixId)));
}

core::Result<std::int64_t> chooseId(const IdRules& rules, const std::string& posixName,
                                    std::int64_t requested) {
  std::optional<std::int64_t> lent;
  if (requested != 0) {
    if (auto entry = rules.ownById(requested)) {
      if (entry->name != posixName)
        return core::unexpected(
            scimError(scim::spec::ErrUniqueness, rules.kind + " ID " + std::to_string(requested) +
                                                     " is already taken by '" + entry->name + "'"));
      lent = requested;
    }
  }
  if (!lent) {
    if (auto entry = rules.ownByName(posixName)) {
      if (requested != 0 && entry->id != requested)
        return core::unexpected(scimError(
            scim::spec::ErrConflict, rules.kind + " '" + entry->name + "' already exists with " +
                                         rules.idWord + " " + std::to_string(entry->id) + ", not " +
                                         std::to_string(requested)));
      lent = entry->id;
    }
  }
  if (lent) {
    // An OS entry lends its id, but never one of the system's own.
    if (core::Error reserved = checkNotReserved(rules, *lent))
      return core::unexpected(reserved);
    return *lent;
  }
  if (requested == 0)
    return 0;
  if (core::Error error = checkIdTakenBySameKind(rules, requested, posixName))
    return core::unexpected(error);
  if (core::Error error = checkIdTakenByOtherKind(rules, requested))
    return core::unexpected(error);
  tools::log::Default().Debug("Using provided " + rules.kind + " ID",
                              {tools::log::Int("id", requested)});
  return requested;
}

core::Error storeError(const std::string& kind, const core::Error& cause) {
  // A database that is away for now is the answer as it stands (503), not a fault.
  if (tools::errorIs(cause, scim::spec::ErrUnavailable))
    return cause;
  return scimError(scim::spec::ErrInternal,
                   "error checking for existing " + kind + ": " + tools::errorText(cause));
}

}  // namespace idcrest::posix
