/*
 * Holds schema definitions and the process-wide registry that finds them by id. A schema is read
 * from JSON, registered, and from then on shared by pointer with whoever looks it up. Get is for
 * ids that may be unknown, mustGet for those the program cannot do without. The registry takes no
 * lock around its map, so registration belongs before the time when several threads use it.
 */
#include <scim/schema/Schema.hpp>

#include <mutex>
#include <utility>

#include <tools_common/Fatal.hpp>

#include "AttributeJson.hpp"
#include "JsonRead.hpp"

namespace scim::spec {

// Goes through the attributes in document order; the first error from the callback ends the walk
// and is returned.
core::Error Schema::ForEachAttribute(
    const std::function<core::Error(const AttributePtr&)>& callback) const {
  for (const auto& attribute : attributes_) {
    if (core::Error error = callback(attribute))
      return error;
  }
  return core::Success();
}

std::string Schema::ResourceTypeName() const {
  return "Schema";
}

std::string Schema::ResourceLocation() const {
  return "/Schemas/" + id_;
}

std::string Schema::MarshalJSON() const {
  core::json::Object out;
  out.insert("id", id_);
  out.insert("name", name_);
  out.insert("description", description_);
  // Attributes are written in their public form, while UnmarshalJSON reads the loading form, so
  // the two are not mirror images.
  core::json::Array attributes;
  for (const auto& attribute : attributes_)
    attributes.push_back(publicForm(*attribute));
  out.insert("attributes", attributes);
  return out.write();
}

core::Error Schema::UnmarshalJSON(std::string_view bytes) {
  core::json::Object object;
  if (core::Error error = object.parse(std::string(bytes)))
    return error;
  std::string id, name, description;
  std::vector<core::json::Object> forms;
  for (auto [key, target] : {std::pair<const char*, std::string*>{"id", &id},
                             {"name", &name},
                             {"description", &description}}) {
    if (core::Error error = json_read::text(object, key, *target))
      return error;
  }
  if (core::Error error = json_read::objects(object, "attributes", forms))
    return error;
  // Everything is gathered in locals first, so an error in any attribute leaves the schema as it
  // was.
  std::vector<AttributePtr> attributes;
  for (const auto& form : forms) {
    // Created non-const so that it can be filled in; the list then holds it as a pointer to const.
    auto attribute = std::make_shared<Attribute>();
    if (core::Error error = attribute->readLoadingForm(form))
      return error;
    attributes.push_back(std::move(attribute));
  }
  id_ = std::move(id);
  name_ = std::move(name);
  description_ = std::move(description);
  attributes_ = std::move(attributes);
  return core::Success();
}

void SchemaRegistry::Register(SchemaPtr schema) {
  // Copied before the pointer is moved into the map. A schema registered under an id already in
  // use replaces the earlier one, which lives on for those still holding it.
  const std::string id = schema->ID();
  db_[id] = std::move(schema);
}

SchemaPtr SchemaRegistry::Get(const std::string& id) const {
  auto found = db_.find(id);
  // An unknown id gives a null pointer, which the caller has to check.
  return found == db_.end() ? nullptr : found->second;
}

core::Error SchemaRegistry::ForEachSchema(
    const std::function<core::Error(const SchemaPtr&)>& callback) const {
  for (const auto& [id, schema] : db_) {
    if (core::Error error = callback(schema))
      return error;
  }
  return core::Success();
}

SchemaPtr SchemaRegistry::mustGet(const std::string& id) const {
  SchemaPtr schema = Get(id);
  if (!schema)
    tools::fatal("schema " + id + " was not registered");
  return schema;
}

SchemaRegistry& Schemas() {
  static std::once_flag once;
  // Destroyed at exit, after every request thread has stopped, so that leak checks see the
  // definitions freed.
  static std::unique_ptr<SchemaRegistry> registry;
  std::call_once(once, [] { registry = std::make_unique<SchemaRegistry>(); });
  return *registry;
}

}  // namespace scim::spec
