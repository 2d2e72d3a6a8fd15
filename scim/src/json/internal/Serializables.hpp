// The Schema and ResourceType documents as values the writer walks. Their keys are the names
// of the meta-attribute catalogue's definitions; the values are held in transient properties
// built while writing, handed to the writer directly, so projections and "returned" settings
// do not apply to them.

#ifndef SCIM_JSON_INTERNAL_SERIALIZABLES_HPP
#define SCIM_JSON_INTERNAL_SERIALIZABLES_HPP

#include <scim/json/Serialize.hpp>

namespace scim::json::internal {

class SerializableSchema final : public Serializable {
 public:
  explicit SerializableSchema(spec::SchemaPtr schema) : Sch(std::move(schema)) {}
  // "urn:ietf:params:scim:schemas:core:2.0:Schema".
  std::string MainSchemaId() const override;
  core::Error Visit(prop::Visitor& visitor) const override;

  spec::SchemaPtr Sch;
};

class SerializableResourceType final : public Serializable {
 public:
  explicit SerializableResourceType(spec::ResourceTypePtr resourceType)
      : ResourceType(std::move(resourceType)) {}
  // "urn:ietf:params:scim:schemas:core:2.0:ResourceType".
  std::string MainSchemaId() const override;
  core::Error Visit(prop::Visitor& visitor) const override;

  spec::ResourceTypePtr ResourceType;
};

}  // namespace scim::json::internal

#endif  // SCIM_JSON_INTERNAL_SERIALIZABLES_HPP
