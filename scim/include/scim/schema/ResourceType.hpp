// A kind of SCIM resource: its endpoint, its main schema and its extension schemas, which it
// references (shared, not copied) from the schema registry. Never changes after loading.

#ifndef SCIM_SPEC_RESOURCE_TYPE_HPP
#define SCIM_SPEC_RESOURCE_TYPE_HPP

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <scim/schema/Schema.hpp>

namespace scim::spec {

class ResourceType {
 public:
  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  const std::string& Endpoint() const { return endpoint_; }
  const SchemaPtr& Schema() const { return schema_; }

  // Each extension in order with its required flag (false when the document gave none);
  // stops at and returns the first error of the callback.
  core::Error ForEachExtension(
      const std::function<core::Error(const SchemaPtr&, bool required)>& callback) const;
  std::size_t CountExtensions() const { return extensions_.size(); }

  // Always "ResourceType".
  std::string ResourceTypeName() const;
  // "/ResourceTypes/" followed by the id.
  std::string ResourceLocation() const;

  // "id", "name", "description", "endpoint", "schema" and, when there are extensions,
  // "schemaExtensions".
  std::string MarshalJSON() const;
  // Reads the resource type document, resolving its schemas in the registry: a malformed
  // document gives the JSON error; a schema that is not registered stops the process
  // ("schema <id> was not registered"), since the documents ship with the program.
  core::Error UnmarshalJSON(std::string_view bytes);

  // A new root attribute spanning the type's schemas, from which a resource's property tree
  // is built: the "core" schema's attributes first when `includeCore` is set (the process
  // stops when "core" is not registered), then the main schema's, then one container per
  // extension.
  AttributePtr SuperAttribute(bool includeCore) const;

 private:
  std::string id_;
  std::string name_;
  std::string description_;
  std::string endpoint_;
  SchemaPtr schema_;
  std::vector<SchemaPtr> extensions_;
  std::map<std::string, bool> required_;
};

using ResourceTypePtr = std::shared_ptr<const ResourceType>;

}  // namespace scim::spec

#endif  // SCIM_SPEC_RESOURCE_TYPE_HPP
