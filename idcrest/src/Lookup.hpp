// How the stores find the rows a filter may select without reading the whole table: the
// filter is compiled and its literals checked once, then its comparisons that name a stored
// identity (user name, POSIX names and ids, home directory, group display name, id) give
// the internal ids of the rows they may hold for, combined through "and" and "or". The
// rows found are read and the whole filter is evaluated on them, so a filter means the same
// whichever way its rows are found.

#ifndef IDCREST_LOOKUP_HPP
#define IDCREST_LOOKUP_HPP

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <scim/crud/expr/Expression.hpp>
#include <scim/prop/RawValue.hpp>
#include <scim/schema/Attribute.hpp>
#include <scim/schema/ResourceType.hpp>
#include <shared_core/Result.hpp>

namespace idcrest::lookup {

// The stored identities a comparison can name.
enum class Target {
  None,
  Id,
  UserName,
  PosixUserName,
  HomeDirectory,
  PosixUserId,
  DisplayName,
  PosixGroupName,
  PosixGroupId,
  MemberPosixUserName,
};

// The attribute reached from the resource type's root through the steps (an extension URN
// is one step), as the engine resolves names; null when the steps name none.
scim::spec::AttributePtr attributeAt(const scim::spec::ResourceType& type,
                                     const std::vector<std::string>& steps);

// What the left operand of a comparison names among the identities of the resource type.
Target targetOf(const scim::spec::ResourceType& type, const scim::crud::expr::Expression& path);

// A compiled filter whose literals all suit their attributes; null `root` for no filter.
struct Plan {
  scim::crud::expr::ExpressionPtr root;
};

// A filter of counts and listings makes at most this many comparisons (those inside a value
// path included): each row it reads is held against all of them.
inline constexpr std::size_t kMaxFilterComparisons = 100;

// Compiles the filter and checks every comparison against an empty resource of the type, so
// that a bad literal or path is the filter's error whether or not any row is read; a filter of
// more than kMaxFilterComparisons comparisons is refused (invalidFilter).
core::Result<Plan> planFor(const std::string& filter, const scim::spec::ResourceTypePtr& type);

// Internal ids of rows; none stands for "any row".
using Ids = std::optional<std::vector<std::int64_t>>;
// The rows one comparison of `target` with the (normalised) value can hold for.
using LeafIds = std::function<core::Result<Ids>(Target target, const scim::prop::RawValue& value)>;

// The rows the filter can hold for: the leaves' ids, intersected through "and", joined
// through "or"; "not" and comparisons other than "eq" can hold for any row.
core::Result<Ids> candidates(const scim::spec::ResourceType& type,
                             const scim::crud::expr::Expression& root, const LeafIds& leaf);

}  // namespace idcrest::lookup

#endif  // IDCREST_LOOKUP_HPP
