/*
 * Hashes a property's whole value, recursing through lists and complex properties down to simple
 * values. Unlike a complex property's own Hash(), it covers all sub-attributes, not just those
 * marked as identity. List order does not matter, but repeated elements count.
 */
#include <scim/prop/ExactHash.hpp>

#include <algorithm>
#include <bit>
#include <vector>

#include "Fnv.hpp"
#include "PropertyKinds.hpp"

namespace scim::prop {
namespace {

// A tag before each value, so that a text and a number with the same bytes differ.
enum Tag : unsigned char { tagText = 1, tagSigned, tagUnsigned, tagDecimal, tagBool, tagTime };

// Tag has a one-byte underlying type, so the view covers it whole.
std::uint64_t addTag(std::uint64_t state, Tag tag) {
  return fnv::addBytes(state, std::string_view(reinterpret_cast<const char*>(&tag), 1));
}

std::uint64_t simpleHash(const Property& property) {
  std::uint64_t state = fnv::kOffsetBasis;
  // Both parts are hashed, so times within the same second differ.
  if (std::optional<Instant> instant = heldInstant(property)) {
    state = addTag(state, tagTime);
    state = fnv::addUint64(state, static_cast<std::uint64_t>(instant->seconds));
    return fnv::addUint64(state, static_cast<std::uint64_t>(instant->nanos));
  }
  const RawValue raw = property.Raw();
  if (const std::string* text = raw.asText())
    return fnv::addBytes(addTag(state, tagText), *text);
  if (const std::int64_t* number = raw.asInt64())
    return fnv::addUint64(addTag(state, tagSigned), static_cast<std::uint64_t>(*number));
  if (const std::uint64_t* number = raw.asUint64())
    return fnv::addUint64(addTag(state, tagUnsigned), *number);
  // The bits are hashed, not the numeric value: 0.0 and -0.0 differ although they compare equal.
  if (const double* number = raw.asDouble())
    return fnv::addUint64(addTag(state, tagDecimal), std::bit_cast<std::uint64_t>(*number));
  if (const bool* flag = raw.asBool())
    return fnv::addUint64(addTag(state, tagBool), *flag ? 1 : 2);
  return state;
}

}  // namespace

std::uint64_t ExactHash(const Property& property) {
  // Only the absence of a value is mapped to 0 here. A list holding nothing but unassigned
  // elements counts as assigned and yields the offset basis.
  if (property.IsUnassigned())
    return 0;
  const spec::Attribute& attribute = *property.Attribute();
  std::uint64_t state = fnv::kOffsetBasis;
  if (attribute.MultiValued()) {
    std::vector<std::uint64_t> hashes;
    const auto each = [&hashes](std::size_t, const PropertyPtr& element) {
      if (!element->IsUnassigned())
        hashes.push_back(ExactHash(*element));
      return core::Success();
    };
    core::ignore(property.ForEachChild(each), "the callback never fails, so neither does the walk");
    // Sorting makes [a, b] and [b, a] hash alike.
    std::sort(hashes.begin(), hashes.end());
    for (std::uint64_t hash : hashes)
      state = fnv::addUint64(state, hash);
    return state;
  }
  if (attribute.Type() == spec::TypeComplex) {
    const auto each = [&state](std::size_t, const PropertyPtr& child) {
      // The name goes in even for an unassigned child, so the same text under two different
      // sub-attributes gives different input to the hash.
      state = fnv::addBytes(state, child->Attribute()->Name());
      if (!child->IsUnassigned())
        state = fnv::addUint64(state, ExactHash(*child));
      return core::Success();
    };
    core::ignore(property.ForEachChild(each), "the callback never fails, so neither does the walk");
    return state;
  }
  return simpleHash(property);
}

}  // namespace scim::prop
