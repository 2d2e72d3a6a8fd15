#include "PosixSupport.hpp"

#include <grp.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <scim/prop/Property.hpp>
#include <scim/spec/Errors.hpp>
#include <shared_core/system/User.hpp>
#include <tools_common/Errors.hpp>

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

bool holdsSpecial(std::string_view value) {
  return value.find_first_of("\"\\") != std::string_view::npos;
}

}  // namespace

std::optional<OsEntry> osUserById(std::int64_t uid) {
  if (!representable(uid))
    return std::nullopt;
  core::system::User user;
  if (core::system::User::getUserById(static_cast<uid_t>(uid), &user))
    return std::nullopt;
  return fromUser(user);
}

std::optional<OsEntry> osUserByName(const std::string& name) {
  if (name.empty())
    return std::nullopt;
  core::system::User user;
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

std::string filterString(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

core::Result<std::vector<scim::prop::Resource>> findByText(scim::db::DB& store,
                                                           const scim::db::Context& context,
                                                           const std::string& path,
                                                           const std::string& value, Steps steps) {
  if (!holdsSpecial(value))
    return store.Query(context, path + " eq " + filterString(value), std::nullopt, std::nullopt,
                       std::nullopt);
  const std::string prefix = value.substr(0, value.find_first_of("\"\\"));
  const std::string filter = prefix.empty() ? path + " pr" : path + " sw " + filterString(prefix);
  auto candidates = store.Query(context, filter, std::nullopt, std::nullopt, std::nullopt);
  if (!candidates)
    return candidates;
  std::vector<scim::prop::Resource> matching;
  for (auto& candidate : *candidates) {
    if (textEquals(candidate, steps, value))
      matching.push_back(std::move(candidate));
  }
  return matching;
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

core::Error userStoreError(const core::Error& cause) {
  return scimError(scim::spec::ErrInternal,
                   "error checking for existing user: " + tools::errorText(cause));
}

core::Error groupStoreError(const core::Error& cause) {
  return scimError(scim::spec::ErrInternal,
                   "error checking for existing group: " + tools::errorText(cause));
}

}  // namespace idcrest::posix
