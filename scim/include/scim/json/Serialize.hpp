// Writes SCIM JSON: a resource as a response body, with the attributes its "returned" and
// "mutability" settings and the request's projection leave in, and the Schema and
// ResourceType documents of the discovery endpoints.
//
// The writer walks the value once and appends to one buffer; no document is built in
// between. Each call has its own writer, so several threads may write one unchanged value.

#ifndef SCIM_JSON_SERIALIZE_HPP
#define SCIM_JSON_SERIALIZE_HPP

#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <scim/prop/Resource.hpp>
#include <scim/schema/ResourceType.hpp>
#include <scim/schema/Schema.hpp>

namespace scim::json {

// A value the writer can walk: it opens its root container on the visitor first.
class Serializable {
 public:
  virtual ~Serializable() = default;
  // The URN of the main schema; projection paths prefixed with it and a colon lose that prefix.
  virtual std::string MainSchemaId() const = 0;
  virtual core::Error Visit(prop::Visitor& visitor) const = 0;
};

// A projection: the attribute paths of the "attributes" (Include) or "excludedAttributes"
// (Exclude) parameter, as the request gave them.
class Options {
 public:
  enum class Kind { include, exclude };
  Options(Kind kind, std::vector<std::string> attributes)
      : kind_(kind), attributes_(std::move(attributes)) {}
  Kind kind() const { return kind_; }
  const std::vector<std::string>& attributes() const { return attributes_; }

 private:
  Kind kind_;
  std::vector<std::string> attributes_;
};

Options Include(std::vector<std::string> attributes);
Options Exclude(std::vector<std::string> attributes);

// One JSON object without white space. Both projections non-empty gives "invalidValue:
// attributes and excludedAttributes are mutually exclusive"; a decimal that is NaN or infinite
// gives "invalidValue: invalid decimal in json serialization"; the walk's own errors are
// returned as they are. A failure returns no bytes.
core::Result<std::string> Serialize(const Serializable& value,
                                    const std::vector<Options>& options = {});
core::Result<std::string> Serialize(const prop::Resource& resource,
                                    const std::vector<Options>& options = {});

// Adapters writing the SCIM Schema and ResourceType documents of a definition; the definition
// is shared, and read when Serialize runs.
std::unique_ptr<Serializable> SchemaToSerializable(spec::SchemaPtr schema);
std::unique_ptr<Serializable> ResourceTypeToSerializable(spec::ResourceTypePtr resourceType);

}  // namespace scim::json

#endif  // SCIM_JSON_SERIALIZE_HPP
