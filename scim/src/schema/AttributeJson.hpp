// The public JSON form of an attribute as an object, for documents that embed it.

#ifndef SCIM_SPEC_ATTRIBUTE_JSON_HPP
#define SCIM_SPEC_ATTRIBUTE_JSON_HPP

#include <scim/schema/Attribute.hpp>

namespace scim::spec {

core::json::Object publicForm(const Attribute& attribute);

}  // namespace scim::spec

#endif  // SCIM_SPEC_ATTRIBUTE_JSON_HPP
