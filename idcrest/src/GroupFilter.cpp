/*
 * Settles the POSIX gid and name of a SCIM group before the group is stored. On a create, Filter
 * reads the display name and the group extension, derives what is absent, checks it against the
 * groups and users already present, and only then writes both values back. On an update, FilterRef
 * compares the new resource with the stored one, lets unassigned attributes fall back to the
 * stored values, and checks just what changed. Names derived from a display name come from
 * coerceToPosixName, which works on UTF-8 code points and logs how it altered the text. Errors are
 * returned as values, and the first failing check ends the call.
 */
#include <idcrest/GroupFilter.hpp>

#include <utf8proc.h>

#include <optional>
#include <vector>

#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/QueryOptimizer.hpp>

#include "PosixSupport.hpp"

namespace idcrest {

namespace {

using posix::kGroupExt;
using posix::scimError;
using scim::prop::RawValue;
using scim::prop::Resource;
using scim::spec::ErrInternal;
using scim::spec::ErrInvalidValue;
using scim::spec::ErrUniqueness;

// Counted in bytes of UTF-8, not in characters, so a name in a non-Latin script reaches the limit
// with fewer letters.
constexpr std::size_t kMaxPosixNameBytes = 32;
// Stands in for bytes that are not valid UTF-8. Its Unicode category is a symbol, so
// keptInPosixName turns it down and it ends up as an underscore.
constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;

// The three values an update compares, taken once from the stored group and once from the incoming
// one.
struct posixGroupFields {
  std::int64_t gid = 0;
  std::string displayName;
  std::string posixName;
};

core::Error missingDisplayName() {
  return scimError(ErrInvalidValue, "missing required field 'displayName'");
}

// Unlike requiredDisplayName, accepts an empty text, since it is also used on groups that are
// already stored, and reports a missing property and a wrong type with different messages.
core::Result<std::string> displayNameFromResource(const Resource& resource) {
  auto property = posix::propertyAt(resource, {"displayName"});
  if (!property)
    return core::unexpected(missingDisplayName());
  const RawValue value = (*property)->Raw();
  if (value.asText() == nullptr)
    return core::unexpected(scimError(ErrInvalidValue, "displayName is not a string"));
  return *value.asText();
}

// The display name, which a group must carry as non-empty text.
core::Result<std::string> requiredDisplayName(const Resource& resource) {
  auto property = posix::propertyAt(resource, {"displayName"});
  if (!property)
    return core::unexpected(missingDisplayName());
  const RawValue value = (*property)->Raw();
  if (value.asText() == nullptr || value.asText()->empty())
    return core::unexpected(missingDisplayName());
  return *value.asText();
}

// The property of the group extension, or `unreachable` when the extension lacks it (the
// navigation error when the extension itself is missing).
core::Result<scim::prop::PropertyPtr> groupExtensionProperty(const Resource& resource,
                                                             std::string_view name,
                                                             const std::string& unreachable) {
  // The extension is looked up on its own first, so that a resource without it gives the
  // navigation error, while an extension without the attribute gives the caller's message.
  if (auto extension = posix::propertyAt(resource, {kGroupExt}); !extension)
    return core::unexpected(extension.error());
  auto property = posix::propertyAt(resource, {kGroupExt, name});
  if (!property)
    return core::unexpected(scimError(ErrInvalidValue, unreachable));
  return property;
}

// Reads all three values and fails on the first that is missing or of the wrong type. With a
// reference, an unassigned gid or name is first filled in on the resource from the reference, so a
// client may leave them out of an update: if the stored gid is 2001 and the request has none, the
// resource ends up with 2001. With a null reference nothing is filled in and both must be present.
// The display name has no such fallback.
core::Result<posixGroupFields> extractGroupAttributes(const Resource& resource,
                                                      const posixGroupFields* reference) {
  posixGroupFields fields;
  auto displayName = requiredDisplayName(resource);
  if (!displayName)
    return core::unexpected(displayName.error());
  fields.displayName = *displayName;

  auto gid = groupExtensionProperty(resource, "posixGroupId", "invalid posixGroupId");
  if (!gid)
    return core::unexpected(gid.error());
  // setAt yields an error that is true on failure, so this branch is entered only when the
  // assignment was tried and did not succeed.
  if ((*gid)->IsUnassigned() && reference != nullptr &&
      posix::setAt(resource, {kGroupExt, "posixGroupId"}, RawValue(reference->gid)))
    return core::unexpected(scimError(ErrInvalidValue, "failed to assign reference GroupId"));
  // Read after the fallback assignment, so that a value just filled in from the reference is the
  // one seen here.
  const RawValue gidValue = (*gid)->Raw();
  if (gidValue.asInt64() == nullptr)
    return core::unexpected(scimError(ErrInvalidValue, "posixGroupId is not an int64"));
  fields.gid = *gidValue.asInt64();

  auto name = groupExtensionProperty(resource, "posixGroupName", "invalid posixGroupName");
  if (!name)
    return core::unexpected(name.error());
  if ((*name)->IsUnassigned() && reference != nullptr &&
      posix::setAt(resource, {kGroupExt, "posixGroupName"}, RawValue(reference->posixName)))
    return core::unexpected(scimError(ErrInvalidValue, "failed to assign reference POSIXName"));
  const RawValue nameValue = (*name)->Raw();
  if (nameValue.asText() == nullptr)
    return core::unexpected(scimError(ErrInvalidValue, "posixGroupName is not a string"));
  fields.posixName = *nameValue.asText();
  return fields;
}

// The code point at `at` and its length in bytes; an invalid byte is U+FFFD of length 1.
std::pair<utf8proc_int32_t, std::size_t> decodeAt(const std::string& text, std::size_t at) {
  utf8proc_int32_t codepoint = 0;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(&text[at]),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &codepoint);
  // Reporting one byte for an invalid sequence keeps the callers' loops moving: they advance by
  // this length and would never end on zero.
  if (length <= 0 || codepoint < 0)
    return {kReplacementCharacter, 1};
  return {codepoint, static_cast<std::size_t>(length)};
}

// Encodes afresh instead of overwriting in place, because a lowercase form can have another byte
// length: the Kelvin sign takes three bytes and its lowercase "k" one. Four bytes hold any code
// point in UTF-8.
void append(std::string& out, utf8proc_int32_t codepoint) {
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(codepoint, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Keeps letters of any script and decimal digits besides the two signs. Combining marks,
// punctuation and symbols fall to the default, so an accent stored as a separate code point
// becomes an underscore while a precomposed letter stays.
bool keptInPosixName(utf8proc_int32_t codepoint) {
  if (codepoint == '_' || codepoint == '-')
    return true;
  switch (utf8proc_category(codepoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// The first byte read as a Latin-1 character: a letter or "_".
bool startsLikeAName(unsigned char first) {
  if (first == '_' || (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))
    return true;
  // The feminine ordinal, the micro sign and the masculine ordinal, which Latin-1 places below its
  // main block of letters.
  if (first == 0xAA || first == 0xB5 || first == 0xBA)
    return true;
  // From 0xC0 upwards Latin-1 has letters except for the multiplication sign 0xD7 and the division
  // sign 0xF7. As only the first byte is examined, the lead byte of a multi-byte character is
  // judged by this rule too.
  return first >= 0xC0 && first != 0xD7 && first != 0xF7;
}

}  // namespace

// Builds the name in a fixed order: lowercase, spaces to underscores, other unfit characters to
// underscores, runs of underscores folded, prefix, length limit. For example "R&D  Ops" with two
// spaces becomes "r&d  ops", "r&d__ops", "r_d__ops" and finally "r_d_ops". The result is not
// checked for uniqueness here; validatePosixGroupName does that.
std::string coerceToPosixName(const std::string& displayName) {
  const tools::log::Logger log = tools::log::Default();
  if (displayName.empty()) {
    log.Info("Auto-generating POSIX group name",
             {tools::log::String("original", displayName), tools::log::String("generated", "group"),
              tools::log::String("reason", "empty display name")});
    return "group";
  }

  std::string lowered;
  for (std::size_t at = 0; at < displayName.size();) {
    utf8proc_int32_t codepoint = 0;
    const auto length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(&displayName[at]),
                         static_cast<utf8proc_ssize_t>(displayName.size() - at), &codepoint);
    if (length <= 0) {
      lowered.push_back(displayName[at++]);  // left for the character check below
      continue;
    }
    append(lowered, utf8proc_tolower(codepoint));
    at += static_cast<std::size_t>(length);
  }
  // Compared before the spaces are replaced, so that a space alone does not count as a change of
  // letter case in the log entry.
  const bool lowerCased = lowered != displayName;
  const bool hadSpaces = displayName.find(' ') != std::string::npos;
  for (char& c : lowered) {
    if (c == ' ')
      c = '_';
  }

  std::string name;
  bool replaced = false;
  for (std::size_t at = 0; at < lowered.size();) {
    const auto [codepoint, length] = decodeAt(lowered, at);
    if (keptInPosixName(codepoint)) {
      // Copies the original bytes of the code point, so letters beyond ASCII pass through without
      // being encoded again.
      name.append(lowered, at, length);
    } else {
      name.push_back('_');
      replaced = true;
    }
    at += length;
  }

  const std::size_t beforeFolding = name.size();
  // Each pass drops one underscore of the first pair found, so "a___b" goes through "a__b" to
  // "a_b" and the loop ends when no pair is left.
  for (std::size_t at; (at = name.find("__")) != std::string::npos;)
    name.erase(at, 1);
  const bool folded = name.size() < beforeFolding;

  // A leading digit or hyphen calls for the prefix: "2024 Team" has become "2024_team" by now and
  // ends as "group_2024_team".
  const bool prefixed = name.empty() || (name[0] >= '0' && name[0] <= '9') ||
                        !startsLikeAName(static_cast<unsigned char>(name[0]));
  if (prefixed)
    name = "group_" + name;

  // The limit comes after the prefix so that the prefix counts towards it.
  const bool truncated = name.size() > kMaxPosixNameBytes;
  if (truncated) {
    std::size_t end = 0;
    while (end < name.size()) {
      const std::size_t length = decodeAt(name, end).second;
      // Stops before a code point that would cross the limit, never inside one: with 31 ASCII
      // bytes followed by a two-byte letter, 31 + 2 exceeds 32 and the name is cut to 31 bytes.
      if (end + length > kMaxPosixNameBytes)
        break;
      end += length;
    }
    name.resize(end);
  }

  // A display name that already was a fitting POSIX name comes back unchanged and is not logged.
  if (name != displayName) {
    std::vector<std::string> changes;
    if (lowerCased)
      changes.emplace_back("converted to lowercase");
    if (hadSpaces)
      changes.emplace_back("replaced spaces with underscores");
    if (replaced)
      changes.emplace_back("replaced invalid characters with underscores");
    if (folded)
      changes.emplace_back("removed consecutive underscores");
    if (prefixed)
      changes.emplace_back("added 'group_' prefix");
    if (truncated)
      changes.emplace_back("truncated to 32 characters");
    std::string joined;
    for (const std::string& change : changes)
      joined += (joined.empty() ? "" : ", ") + change;
    log.Info("Auto-generated POSIX group name",
             {tools::log::String("original", displayName), tools::log::String("generated", name),
              tools::log::String("transformations", joined)});
  }
  return name;
}

// Keeps the smallest gid it may hand out, read from the environment, and starts the group store's
// id sequence there. A null group store is tolerated at this point only; the checks and the test
// helpers below dereference it.
groupFilter::groupFilter(const StoreManager& stores)
    : minimum_(posix::minimumIdFromEnv("HALVERY_MIN_GROUP_ID")),
      groupStore_(stores.GroupStore),
      userStore_(stores.UserStore) {
  tools::log::Default().Info("Using a minimum gid", {tools::log::Int("value", minimum_)});
  if (groupStore_ != nullptr)
    groupStore_->Ids().Start(minimum_);
}

std::int64_t groupFilter::nextGroupIdForTest() const {
  return groupStore_->Ids().Next();
}

void groupFilter::setNextGroupIdForTest(std::int64_t next) {
  groupStore_->Ids().Start(next);
}

std::shared_ptr<groupFilter> GroupFilter(const StoreManager& stores) {
  return std::make_shared<groupFilter>(stores);
}

// Succeeds when neither another group nor a user holds the name. A group that holds it under the
// same display name is let through, since during an update that may be the group being changed. A
// create that repeats both names therefore passes here and is turned down by the store's own
// identity check on insert.
core::Error groupFilter::validatePosixGroupName(const scim::db::Context& context,
                                                const std::string& posixName,
                                                const std::string& displayName) const {
  auto group = posix::holderOfName(posix::Side::Groups, *groupStore_, context, posixName);
  if (!group)
    return group.error();
  if (*group) {
    auto storedDisplayName = displayNameFromResource(**group);
    if (!storedDisplayName)
      return storedDisplayName.error();
    if (*storedDisplayName != displayName)
      return scimError(ErrUniqueness, "posixGroupName '" + posixName + "' is already taken");
  }

  auto user = posix::holderOfName(posix::Side::Users, *userStore_, context, posixName);
  if (!user)
    return user.error();
  // Users and groups share one namespace for names, so a user holding the name is a conflict
  // whatever the display name.
  if (*user)
    return scimError(ErrUniqueness,
                     "posixGroupName '" + posixName + "' conflicts with existing user");
  return core::Success();
}

// Built for each call, because the rules carry the context of the request along with the stores
// and the minimum.
posix::IdRules groupFilter::idRules(const scim::db::Context& context) const {
  return posix::idRulesFor(posix::Side::Groups, *userStore_, *groupStore_, minimum_, context);
}

core::Result<std::int64_t> groupFilter::gidForGroup(const std::string& posixName,
                                                    std::int64_t requested,
                                                    const scim::db::Context& context) const {
  return posix::chooseId(idRules(context), posixName, requested);
}

// Works out the final gid and name without touching the resource. The name is settled and
// validated before the gid, because the choice of the gid takes the name as an input.
core::Result<groupFilter::PosixGroup> groupFilter::validateAndDefaultPosixAttributes(
    const scim::db::Context& context, const Resource& resource) const {
  auto displayName = requiredDisplayName(resource);
  if (!displayName)
    return core::unexpected(displayName.error());
  auto gid = groupExtensionProperty(resource, "posixGroupId", "invalid posixGroupId");
  if (!gid)
    return core::unexpected(gid.error());
  const RawValue gidValue = (*gid)->Raw();
  // Zero stands for "no gid requested", which covers an absent value as well as one that is not an
  // integer.
  const std::int64_t requested = gidValue.asInt64() ? *gidValue.asInt64() : 0;
  auto name = groupExtensionProperty(resource, "posixGroupName", "invalid posixGroupName");
  if (!name)
    return core::unexpected(name.error());
  const RawValue nameValue = (*name)->Raw();
  PosixGroup group;
  // A name supplied as text is used as it stands; only without one is it derived from the display
  // name.
  group.name = nameValue.asText() ? *nameValue.asText() : coerceToPosixName(*displayName);
  if (core::Error error = validatePosixGroupName(context, group.name, *displayName))
    return core::unexpected(error);
  auto chosen = gidForGroup(group.name, requested, context);
  if (!chosen)
    return core::unexpected(chosen.error());
  group.gid = *chosen;
  return group;
}

// Every check has passed before the first attribute is written, so a rejected group leaves the
// resource as it came.
core::Error groupFilter::Filter(const scim::db::Context& context, Resource& resource) const {
  auto group = validateAndDefaultPosixAttributes(context, resource);
  if (!group)
    return group.error();
  if (core::Error error = posix::setAt(resource, {kGroupExt, "posixGroupId"}, RawValue(group->gid)))
    return error;
  return posix::setAt(resource, {kGroupExt, "posixGroupName"}, RawValue(group->name));
}

// The update counterpart of Filter. It derives no new gid or name: the stored group must carry
// both, and they serve as fallbacks for the incoming one.
core::Error groupFilter::FilterRef(const scim::db::Context& context, Resource& resource,
                                   const Resource& reference) const {
  auto stored = extractGroupAttributes(reference, nullptr);
  if (!stored)
    return stored.error();
  auto fields = extractGroupAttributes(resource, &*stored);
  if (!fields)
    return fields.error();

  // The id rules are applied only to a gid that moved, so a group whose stored gid would not pass
  // them today can still be edited in other ways.
  if (fields->gid != stored->gid) {
    if (core::Error error = posix::checkChangedId(idRules(context), fields->gid, fields->posixName))
      return error;
  }
  // An unchanged name is held by this very group, so looking for its holder would tell nothing
  // new.
  if (fields->posixName == stored->posixName)
    return core::Success();
  // A group of the operating system may have the new name only if its id is the gid asked for.
  // With name "staff" and gid 2001, a system group "staff" with id 50 is a conflict, and one with
  // id 2001 is not.
  if (auto group = posix::osGroupByName(fields->posixName); group && group->id != fields->gid)
    return scimError(ErrUniqueness, "group '" + fields->posixName +
                                        "' already exists with groupId " +
                                        std::to_string(group->id));
  auto displayName = displayNameFromResource(resource);
  if (!displayName)
    return displayName.error();
  return validatePosixGroupName(context, fields->posixName, *displayName);
}

}  // namespace idcrest
