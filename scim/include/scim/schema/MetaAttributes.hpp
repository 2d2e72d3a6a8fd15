// The meta-attribute catalogue: the fixed definitions that describe the Schema and
// ResourceType documents themselves. All 27 are built together, once, on the first use of
// any accessor (safe under concurrent first use); each accessor returns the same instance
// ever after.

#ifndef SCIM_SPEC_META_ATTRIBUTES_HPP
#define SCIM_SPEC_META_ATTRIBUTES_HPP

#include <scim/schema/Attribute.hpp>

namespace scim::spec {

class MetaAttr {
 public:
  AttributePtr CoreSchemasAttribute() const;
  AttributePtr CoreIdAttribute() const;
  // "meta" with its two sub-attributes "resourceType" and "location".
  AttributePtr CoreMetaPartialAttribute() const;

  // The "NoSub" definitions come without sub-attributes: the serialiser supplies them.
  AttributePtr SchemaAttributeNoSub() const;
  AttributePtr SchemaNameAttribute() const;
  AttributePtr SchemaDescriptionAttribute() const;
  AttributePtr SchemaAttributesAttributeNoSub() const;
  AttributePtr AttributeNameAttribute() const;
  AttributePtr AttributeDescriptionAttribute() const;
  AttributePtr AttributeTypeAttribute() const;
  AttributePtr AttributeMultiValuedAttribute() const;
  AttributePtr AttributeRequiredAttribute() const;
  AttributePtr AttributeCaseExactAttribute() const;
  AttributePtr AttributeMutabilityAttribute() const;
  AttributePtr AttributeReturnedAttribute() const;
  AttributePtr AttributeUniquenessAttribute() const;
  AttributePtr AttributeCanonicalValuesAttribute() const;
  AttributePtr AttributeReferenceTypesAttribute() const;
  AttributePtr AttributeSubAttributesAttributeNoSub() const;

  AttributePtr ResourceTypeAttributeNoSub() const;
  AttributePtr ResourceTypeNameAttribute() const;
  AttributePtr ResourceTypeDescriptionAttribute() const;
  AttributePtr ResourceTypeEndpointAttribute() const;
  AttributePtr ResourceTypeSchemaAttribute() const;
  AttributePtr ResourceTypeSchemaExtensionsAttributeNoSub() const;
  AttributePtr ResourceTypeSchemaExtensionSchemaAttribute() const;
  AttributePtr ResourceTypeSchemaExtensionRequiredAttribute() const;
};

// The one process-wide catalogue.
const MetaAttr& metaAttributes();

}  // namespace scim::spec

#endif  // SCIM_SPEC_META_ATTRIBUTES_HPP
