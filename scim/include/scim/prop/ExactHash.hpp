// A fingerprint of a property's exact value, for deciding whether a write changed anything.
//
// Hash is made for equality as SCIM compares values: it folds the case of texts that are not
// case-exact, keeps only a decimal's integer part and a time's second. Two values that
// differ only in those ways are still different data to store, so change detection walks the
// tree the same way (lists order-free) over exact values: text bytes, a decimal's bits, the
// nanoseconds of a time, every child of a complex value.

#ifndef SCIM_PROP_EXACT_HASH_HPP
#define SCIM_PROP_EXACT_HASH_HPP

#include <cstdint>

#include <scim/prop/Property.hpp>

namespace scim::prop {

// Equal for equal values of one attribute; 0 for an unassigned property.
std::uint64_t ExactHash(const Property& property);

}  // namespace scim::prop

#endif  // SCIM_PROP_EXACT_HASH_HPP
