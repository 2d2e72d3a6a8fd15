/*
 * Fills in and checks the POSIX side of a user before it is stored: name, uid, home directory,
 * lock state and password hash. Filter handles a user with no earlier state, choosing what is
 * missing. FilterRef handles a change: it reads the reference first, uses it to fill gaps in the
 * resource, and then checks the identity fields that differ. Both write their results into the
 * resource itself, so the caller goes on with that same object. The user store checks identities
 * again inside its own write, as the tables may change in between.
 */
#include <idcrest/UserFilter.hpp>

#include <optional>

#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/HomeDir.hpp>
#include <idcrest/PasswordCrypt.hpp>
#include <idcrest/QueryOptimizer.hpp>

#include "PosixSupport.hpp"

namespace idcrest {

namespace {

using posix::kHomeDirectoryPath;
using posix::kUserExt;
using posix::scimError;
using scim::prop::RawValue;
using scim::prop::Resource;
using scim::spec::ErrInternal;
using scim::spec::ErrInvalidValue;
using scim::spec::ErrUniqueness;

struct posixUserFields {
  bool active = false;
  std::int64_t uid = 0;
  std::string posixName;
  std::string homeDirectory;
  bool locked = false;
};

std::string defaultHomeDirectory(const std::string& root, const std::string& posixName) {
  return root + "/" + posixName;
}

core::Result<std::string> userNameFromResource(const Resource& resource) {
  auto property = posix::propertyAt(resource, {"userName"});
  if (!property)
    return core::unexpected(property.error());
  const RawValue value = (*property)->Raw();
  if (value.asText() == nullptr)
    return core::unexpected(scimError(ErrInternal, "userName is not a string"));
  return *value.asText();
}

// The value at the steps; when it is unassigned and `fill` holds a value, that value is set
// first. The navigation or refusal error otherwise.
core::Result<RawValue> readOrFill(const Resource& resource, posix::Steps steps,
                                  const std::optional<RawValue>& fill) {
  auto property = posix::propertyAt(resource, steps);
  if (!property)
    return core::unexpected(property.error());
  if ((*property)->IsUnassigned() && fill) {
    // The resource is a const reference, yet this changes the values it holds, so the caller sees
    // the fill.
    if (core::Error error = posix::setAt(resource, steps, *fill))
      return core::unexpected(error);
  }
  return (*property)->Raw();
}

// The value into `out` when it is of the output's type.
template <typename T>
bool take(const T* value, T& out) {
  if (value == nullptr)
    return false;
  out = *value;
  return true;
}
// These overloads let readInto pick the typed getter from the type of its output; a value of
// another type gives false and leaves the output alone.
bool take(const RawValue& value, bool& out) {
  return take(value.asBool(), out);
}
bool take(const RawValue& value, std::int64_t& out) {
  return take(value.asInt64(), out);
}
bool take(const RawValue& value, std::string& out) {
  return take(value.asText(), out);
}

// readOrFill into `out`; internal `notOfType` when the value is of another type.
template <typename T>
core::Error readInto(T& out, const Resource& resource, posix::Steps steps,
                     const std::optional<RawValue>& fill, const char* notOfType) {
  auto value = readOrFill(resource, steps, fill);
  if (!value)
    return value.error();
  if (!take(*value, out))
    return scimError(ErrInternal, notOfType);
  return core::Success();
}

// The reference's value as a fill, or none without a reference.
template <typename T>
std::optional<RawValue> fillFrom(const posixUserFields* reference, T posixUserFields::*field) {
  return reference != nullptr ? std::optional<RawValue>(reference->*field) : std::nullopt;
}

// The POSIX fields of a user; the reference fills (and writes into the resource) what the
// resource leaves unassigned.
core::Result<posixUserFields> extractAttributes(const Resource& resource,
                                                const posixUserFields* reference,
                                                const std::string& homeRoot) {
  // The first failure stops the reads that follow. Without a reference, posixUserId, posixUserName
  // and locked have no fill, so the stored user must already carry them; active has no fill in
  // either case.
  posixUserFields fields;
  core::Error error =
      readInto(fields.active, resource, {"active"}, std::nullopt, "active is not a bool");
  if (!error)
    error = readInto(fields.uid, resource, {kUserExt, "posixUserId"},
                     fillFrom(reference, &posixUserFields::uid), "posixUserId is not an int64");
  if (!error)
    error =
        readInto(fields.posixName, resource, {kUserExt, "posixUserName"},
                 fillFrom(reference, &posixUserFields::posixName), "posixUserName is not a string");
  // The name must be read before this, as the default home is built from it. The home has a fill
  // even without a reference. A renamed user that sends no home keeps the reference's home: ada,
  // stored with /home/ada and renamed to eve, still gets /home/ada.
  if (!error) {
    const std::string home = reference != nullptr && !reference->homeDirectory.empty()
                                 ? reference->homeDirectory
                                 : defaultHomeDirectory(homeRoot, fields.posixName);
    error = readInto(fields.homeDirectory, resource, {kUserExt, "homeDirectory"}, RawValue(home),
                     "homeDirectory is not a string");
  }
  if (!error)
    error = readInto(fields.locked, resource, {kUserExt, "locked"},
                     fillFrom(reference, &posixUserFields::locked), "locked is not a bool");
  if (error)
    return core::unexpected(error);
  return fields;
}

// The hash of an assigned password, or none.
core::Result<std::optional<std::string>> hashPassword(const Resource& resource) {
  auto password = posix::propertyAt(resource, {"password"});
  if (!password)
    return core::unexpected(password.error());
  const RawValue value = (*password)->Raw();
  // Having no password to hash is not an error; the callers then leave shadowPassword as the
  // resource has it.
  if ((*password)->IsUnassigned() || value.asText() == nullptr)
    return std::optional<std::string>();
  auto hash = GenerateSHA512CryptFromPassword(*value.asText());
  if (!hash)
    return core::unexpected(hash.error());
  return std::optional<std::string>(std::move(*hash));
}

}  // namespace

// The first uid to try is one above the highest stored, but not under the minimum: with a minimum
// of 1000, a highest uid of 1041 gives 1042 and one of 500 gives 1000. A failed query or an empty
// table also gives the minimum. Without a user store there is no search to start, and Filter and
// FilterRef, which use the store, must not be called.
userFilter::userFilter(const StoreManager& stores)
    : minimum_(posix::minimumIdFromEnv("HALVERY_MIN_USER_ID")),
      homeDirRoot_(homedir::homeDirRoot()),
      userStore_(stores.UserStore),
      groupStore_(stores.GroupStore) {
  tools::log::Default().Info("Using a minimum uid", {tools::log::Int("value", minimum_)});
  if (userStore_ == nullptr)
    return;
  std::int64_t next = minimum_;
  if (userStore_->Raw() != nullptr) {
    auto rows = userStore_->Raw()->Query("SELECT MAX(user_id) FROM licensed_users");
    // MAX over an empty table is one row holding null, so the value itself is tested as well as
    // the row count.
    if (rows && rows->size() == 1 && !rows->values[0].empty() && rows->values[0][0]) {
      try {
        next = std::max<std::int64_t>(minimum_, std::stoll(*rows->values[0][0]) + 1);
      } catch (const std::exception&) {
        // Not a number: the search starts at the minimum.
      }
    }
  }
  userStore_->Ids().Start(next);
}

std::int64_t userFilter::nextUserIdForTest() const {
  return userStore_->Ids().Next();
}

void userFilter::setNextUserIdForTest(std::int64_t next) {
  userStore_->Ids().Start(next);
}

std::shared_ptr<userFilter> UserFilter(const StoreManager& stores) {
  return std::make_shared<userFilter>(stores);
}

core::Error userFilter::checkUnderHomeRoot(const std::string& homeDirectory) const {
  if (!homedir::liesUnder(homeDirectory, homeDirRoot_))
    return scimError(ErrInvalidValue,
                     "homeDirectory '" + homeDirectory + "' must lie under '" + homeDirRoot_ + "'");
  return core::Success();
}

core::Error userFilter::checkForHomeDirectoryUniqueness(const scim::db::Context& context,
                                                        const std::string& posixName,
                                                        const std::string& homeDirectory) const {
  auto holders = posix::findByText(*userStore_, context, kHomeDirectoryPath, homeDirectory);
  if (!holders)
    return scimError(ErrInternal, "error checking for existing home directory: " +
                                      tools::errorText(holders.error()));
  // A holder with the same POSIX name is taken to be this user, so only a home held under another
  // name is refused.
  for (const Resource& holder : *holders) {
    if (!posix::textEquals(holder, {kUserExt, "posixUserName"}, posixName))
      return scimError(ErrUniqueness, "homeDirectory '" + homeDirectory + "' is already taken");
  }
  return core::Success();
}

// The result has three outcomes: an error when the lookup fails, an empty optional when nobody
// holds the name, and otherwise the holder's userName, by which FilterRef tells the user itself
// from another one.
core::Result<std::optional<std::string>> userFilter::userNameOfHolder(
    const scim::db::Context& context, const std::string& posixName) const {
  auto user = posix::holderOfName(posix::Side::Users, *userStore_, context, posixName);
  if (!user)
    return core::unexpected(user.error());
  if (!*user)
    return std::optional<std::string>();
  auto userName = userNameFromResource(**user);
  if (!userName)
    return core::unexpected(userName.error());
  return std::optional<std::string>(*userName);
}

posix::IdRules userFilter::idRules(const scim::db::Context& context) const {
  return posix::idRulesFor(posix::Side::Users, *userStore_, *groupStore_, minimum_, context);
}

core::Result<std::int64_t> userFilter::uidForUser(const std::string& posixName,
                                                  std::int64_t requested,
                                                  const scim::db::Context& context) const {
  return posix::chooseId(idRules(context), posixName, requested);
}

core::Error userFilter::Filter(const scim::db::Context& context, Resource& resource) const {
  // An unassigned active is stored as false, and since the lock below is the opposite of active,
  // such a user starts locked.
  auto active = readOrFill(resource, {"active"}, RawValue(false));
  if (!active)
    return active.error();
  const bool isActive = active->asBool() != nullptr && *active->asBool();

  // Hashed ahead of the lookups but written last, so a user that is refused gets no shadowPassword
  // from here.
  auto hash = hashPassword(resource);
  if (!hash)
    return hash.error();

  auto userNameValue = readOrFill(resource, {"userName"}, std::nullopt);
  if (!userNameValue)
    return userNameValue.error();
  const std::string userName = userNameValue->asText() ? *userNameValue->asText() : "";

  if (auto admin = readOrFill(resource, {kUserExt, "admin"}, RawValue(false)); !admin)
    return admin.error();

  auto requestedValue = readOrFill(resource, {kUserExt, "posixUserId"}, std::nullopt);
  if (!requestedValue)
    return requestedValue.error();
  const std::int64_t requested = requestedValue->asInt64() ? *requestedValue->asInt64() : 0;

  auto nameValue = readOrFill(resource, {kUserExt, "posixUserName"}, std::nullopt);
  if (!nameValue)
    return nameValue.error();
  // The name falls back to the part of userName before the first @, so ada@lab gives ada. Without
  // an @, find returns npos and substr keeps the whole text.
  const std::string posixName =
      nameValue->asText() ? *nameValue->asText() : userName.substr(0, userName.find('@'));

  auto holder = userNameOfHolder(context, posixName);
  if (!holder)
    return holder.error();
  if (*holder && **holder != posixName)
    return scimError(ErrUniqueness, "posixUserName '" + posixName + "' is already taken");

  auto group = posix::holderOfName(posix::Side::Groups, *groupStore_, context, posixName);
  if (!group)
    return group.error();
  // User and group names share one space here: a group of the same name refuses the user whatever
  // its id.
  if (*group)
    return scimError(ErrUniqueness,
                     "posixUserName '" + posixName + "' conflicts with existing group");

  auto uid = uidForUser(posixName, requested, context);
  if (!uid)
    return uid.error();

  if (core::Error error = posix::setAt(resource, {kUserExt, "posixUserId"}, RawValue(*uid)))
    return error;
  if (core::Error error = posix::setAt(resource, {kUserExt, "posixUserName"}, RawValue(posixName)))
    return error;
  // This overwrites any locked value that came with the resource; on this path active alone
  // decides.
  if (core::Error error = posix::setAt(resource, {kUserExt, "locked"}, RawValue(!isActive)))
    return error;

  auto home = readOrFill(resource, {kUserExt, "homeDirectory"},
                         RawValue(defaultHomeDirectory(homeDirRoot_, posixName)));
  if (!home)
    return home.error();
  const std::string homeDirectory = home->asText() ? *home->asText() : "";
  if (core::Error error = checkUnderHomeRoot(homeDirectory))
    return error;
  if (core::Error error = checkForHomeDirectoryUniqueness(context, posixName, homeDirectory))
    return error;

  if (*hash)
    return posix::setAt(resource, {kUserExt, "shadowPassword"}, RawValue(**hash));
  return core::Success();
}

core::Error userFilter::FilterRef(const scim::db::Context& context, Resource& resource,
                                  const Resource& reference) const {
  // The reference must be read first, since its fields are the fills for the resource. Gaps in the
  // resource then compare equal to the stored values and skip the checks below.
  auto stored = extractAttributes(reference, nullptr, homeDirRoot_);
  if (!stored)
    return stored.error();
  auto fields = extractAttributes(resource, &*stored, homeDirRoot_);
  if (!fields)
    return fields.error();

  if (fields->uid != stored->uid) {
    if (core::Error error = posix::checkChangedId(idRules(context), fields->uid, fields->posixName))
      return error;
  }

  if (fields->posixName != stored->posixName) {
    // An account of the operating system may already have the new name if its id is this user's
    // uid: with uid 1005, an account of id 1005 passes and one of 1006 is refused.
    if (auto account = posix::osUserByName(fields->posixName);
        account && account->id != fields->uid)
      return scimError(ErrUniqueness, "user '" + fields->posixName +
                                          "' already exists with userId " +
                                          std::to_string(account->id));
    auto holder = userNameOfHolder(context, fields->posixName);
    if (!holder)
      return holder.error();
    if (*holder) {
      auto newUserName = userNameFromResource(resource);
      if (!newUserName)
        return newUserName.error();
      // A holder with the same userName as the resource is taken to be the user itself, not a
      // clash.
      if (**holder != *newUserName)
        return scimError(ErrUniqueness, "user '" + fields->posixName + "' already exists");
    }
  }

  // An unchanged home is not checked, so a user stored outside the present root can still be
  // changed in other ways.
  if (fields->homeDirectory != stored->homeDirectory) {
    if (core::Error error = checkUnderHomeRoot(fields->homeDirectory))
      return error;
    if (core::Error error =
            checkForHomeDirectoryUniqueness(context, fields->posixName, fields->homeDirectory))
      return error;
  }

  // An active user whose stored lock is set is unlocked. If the stored lock was off, the locked
  // value of the replacement stays as it came. An inactive user is locked in either case.
  if (fields->active && stored->locked) {
    if (core::Error error = posix::setAt(resource, {kUserExt, "locked"}, RawValue(false)))
      return error;
  }
  if (!fields->active) {
    if (core::Error error = posix::setAt(resource, {kUserExt, "locked"}, RawValue(true)))
      return error;
  }

  auto hash = hashPassword(resource);
  if (!hash)
    return hash.error();
  if (*hash)
    return posix::setAt(resource, {kUserExt, "shadowPassword"}, RawValue(**hash));
  return core::Success();
}

}  // namespace idcrest
