// A SCIM schema (a URN and its attribute definitions) and the process-wide schema registry.
//
// The registry is created once, on first use, and filled by one thread at start-up before
// requests are served; afterwards it, and every schema in it, is only read, without a lock.

#ifndef SCIM_SPEC_SCHEMA_HPP
#define SCIM_SPEC_SCHEMA_HPP

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <scim/schema/Attribute.hpp>

namespace scim::spec {

class Schema {
 public:
  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }

  // Stops at and returns the first error of the callback.
  core::Error ForEachAttribute(
      const std::function<core::Error(const AttributePtr&)>& callback) const;
  // The attributes in document order.
  const std::vector<AttributePtr>& Attributes() const { return attributes_; }

  // Always "Schema".
  std::string ResourceTypeName() const;
  // "/Schemas/" followed by the id, unescaped.
  std::string ResourceLocation() const;

  // "id", "name", "description" (even when empty) and "attributes" in their public form.
  std::string MarshalJSON() const;
  // Reads "id", "name", "description" and "attributes" (loading form, document order). A JSON
  // error is returned and leaves the schema untouched; on success all four are replaced.
  core::Error UnmarshalJSON(std::string_view bytes);

 private:
  std::string id_;
  std::string name_;
  std::string description_;
  std::vector<AttributePtr> attributes_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

class SchemaRegistry {
 public:
  // Stores the schema under its id, replacing one stored under the same id.
  void Register(SchemaPtr schema);
  // Exact, case-sensitive lookup; null when absent.
  SchemaPtr Get(const std::string& id) const;
  // Each registered schema once, in no fixed order; stops at and returns the first error.
  core::Error ForEachSchema(const std::function<core::Error(const SchemaPtr&)>& callback) const;
  // Get, for ids the program's own documents name: an absent id stops the process with
  // "schema <id> was not registered".
  SchemaPtr mustGet(const std::string& id) const;

 private:
  std::unordered_map<std::string, SchemaPtr> db_;
};

// The process-wide registry, created on the first call.
SchemaRegistry& Schemas();

}  // namespace scim::spec

#endif  // SCIM_SPEC_SCHEMA_HPP
