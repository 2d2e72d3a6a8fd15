// The typed setters with which Import writes a record's field: a field of the matching kind,
// or an optional one of that kind (given a new value). Another kind is refused.

#ifndef SCIM_FACADE_INTERNAL_SETTERS_HPP
#define SCIM_FACADE_INTERNAL_SETTERS_HPP

#include <cstdint>
#include <string>

#include <shared_core/Error.hpp>

#include <scim/facade/Field.hpp>

namespace scim::facade::internal {

// "expects string or *string type" for another kind.
core::Error SetString(const FieldRef& field, const std::string& value);
// "expects int64 or *int64 type".
core::Error SetInt64(const FieldRef& field, std::int64_t value);
// "expects float64 or *float64 type".
core::Error SetFloat64(const FieldRef& field, double value);
// "expects bool or *bool type".
core::Error SetBool(const FieldRef& field, bool value);

}  // namespace scim::facade::internal

#endif  // SCIM_FACADE_INTERNAL_SETTERS_HPP
