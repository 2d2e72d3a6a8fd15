// Reads SCIM JSON into the property tree of a resource. The resource type's schemas decide
// what the text may hold: a member that names no attribute, or a value that does not suit its
// attribute's type, is an error. Values go straight into the properties, checked by them, with
// no document built in between; no modification events are published while reading.
//
// Errors of the reader itself read "invalidSyntax: <what> (pos:<n>)", n being one past the
// last byte read. On error the target may be partly filled; the caller drops it.

#ifndef SCIM_JSON_DESERIALIZE_HPP
#define SCIM_JSON_DESERIALIZE_HPP

#include <string_view>

#include <shared_core/Error.hpp>

#include <scim/prop/Property.hpp>
#include <scim/prop/Resource.hpp>

namespace scim::json {

// A create or replace body: the whole text is checked as JSON first (nothing is written when
// it is not), then its object fills the resource's root.
core::Error Deserialize(std::string_view body, prop::Resource& resource);

// The value of one PATCH operation into `property`; the text is not empty and begins with its
// first significant byte. A multi-valued property takes an array, whose elements are appended;
// with `allowElementForArray` it also takes a single value as one more element.
core::Error DeserializeProperty(std::string_view value, const prop::PropertyPtr& property,
                                bool allowElementForArray);

}  // namespace scim::json

#endif  // SCIM_JSON_DESERIALIZE_HPP
