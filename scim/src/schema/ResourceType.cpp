/*
 * Reads, writes and flattens the definition of a resource type: its main schema plus extensions,
 * each of which may be required. Loading resolves schema URNs through the Schemas() registry, so
 * the schemas must be registered first. The extensions stay in document order in one list, with
 * their required flags in a map keyed by URN that is consulted whenever the list is walked.
 * SuperAttribute joins it all into the single attribute tree of a resource.
 */
#include <scim/schema/ResourceType.hpp>

#include <utility>

#include "JsonRead.hpp"

namespace scim::spec {

// Visits the extensions in document order and stops at the first error, which it returns. An
// extension with no entry in the map counts as not required.
core::Error ResourceType::ForEachExtension(
    const std::function<core::Error(const SchemaPtr&, bool required)>& callback) const {
  for (const auto& extension : extensions_) {
    auto found = required_.find(extension->ID());
    if (core::Error error = callback(extension, found != required_.end() && found->second))
      return error;
  }
  return core::Success();
}

std::string ResourceType::ResourceTypeName() const {
  return "ResourceType";
}

std::string ResourceType::ResourceLocation() const {
  return "/ResourceTypes/" + id_;
}

std::string ResourceType::MarshalJSON() const {
  core::json::Object out;
  out.insert("id", id_);
  out.insert("name", name_);
  out.insert("description", description_);
  out.insert("endpoint", endpoint_);
  // A resource type that has not been loaded has no main schema and writes an empty string here.
  out.insert("schema", schema_ ? schema_->ID() : std::string());
  if (!extensions_.empty()) {
    core::json::Array extensions;
    const auto each = [&extensions](const SchemaPtr& extension, bool required) {
      core::json::Object entry;
      entry.insert("schema", extension->ID());
      entry.insert("required", required);
      extensions.push_back(entry);
      return core::Success();
    };
    core::ignore(ForEachExtension(each), "the callback never fails, so neither does the walk");
    out.insert("schemaExtensions", extensions);
  }
  return out.write();
}

core::Error ResourceType::UnmarshalJSON(std::string_view bytes) {
  core::json::Object object;
  if (core::Error error = object.parse(std::string(bytes)))
    return error;
  std::string id, name, description, endpoint, schemaId;
  // The first entry spells out the pair type because the type of the list is deduced from it; the
  // others are bare braces.
  for (auto [key, target] : {std::pair<const char*, std::string*>{"id", &id},
                             {"name", &name},
                             {"description", &description},
                             {"endpoint", &endpoint},
                             {"schema", &schemaId}}) {
    if (core::Error error = json_read::text(object, key, *target))
      return error;
  }
  std::vector<core::json::Object> entries;
  if (core::Error error = json_read::objects(object, "schemaExtensions", entries))
    return error;
  // Kept as a list of pairs so that document order survives until the schemas are looked up.
  std::vector<std::pair<std::string, bool>> wanted;
  for (const auto& entry : entries) {
    std::string urn;
    bool required = false;
    if (core::Error error = json_read::text(entry, "schema", urn))
      return error;
    if (core::Error error = json_read::flag(entry, "required", required))
      return error;
    wanted.emplace_back(std::move(urn), required);
  }

  // The whole document has been read; only now are its schemas looked up.
  id_ = std::move(id);
  name_ = std::move(name);
  description_ = std::move(description);
  endpoint_ = std::move(endpoint);
  // An unregistered URN ends in tools::fatal rather than in a returned error.
  schema_ = Schemas().mustGet(schemaId);
  extensions_.clear();
  required_.clear();
  for (auto& [urn, required] : wanted) {
    extensions_.push_back(Schemas().mustGet(urn));
    // A URN listed twice gives two extensions but one flag, that of the later entry.
    required_[urn] = required;
  }
  return core::Success();
}

// Builds a new tree on each call: core attributes if asked for, then those of the main schema,
// then one complex container per extension.
AttributePtr ResourceType::SuperAttribute(bool includeCore) const {
  Attribute::Fields root;
  root.typ = TypeComplex;
  root.id = schema_ ? schema_->ID() : std::string();
  root.annotations["@Root"] = core::json::Object();
  if (includeCore) {
    SchemaPtr coreSchema = Schemas().mustGet("core");
    root.subAttributes = coreSchema->Attributes();
    root.annotations["@SyncSchema"] = core::json::Object();
  }
  if (schema_) {
    const auto& main = schema_->Attributes();
    root.subAttributes.insert(root.subAttributes.end(), main.begin(), main.end());
  }
  // Containers are numbered on from the attributes already present: with 3 core and 5 main
  // attributes, the first extension gets index 8 and the next 9.
  std::int64_t index = static_cast<std::int64_t>(root.subAttributes.size());
  for (const auto& extension : extensions_) {
    Attribute::Fields container;
    // The URN serves as name, id and path, so an extension's attributes sit under a member named
    // by its URN.
    container.name = extension->ID();
    container.id = extension->ID();
    container.path = extension->ID();
    container.description = extension->Description();
    container.typ = TypeComplex;
    auto found = required_.find(extension->ID());
    container.required = found != required_.end() && found->second;
    container.subAttributes = extension->Attributes();
    container.index = index++;
    container.annotations["@StateSummary"] = core::json::Object();
    container.annotations["@SchemaExtensionRoot"] = core::json::Object();
    root.subAttributes.push_back(std::make_shared<const Attribute>(std::move(container)));
  }
  return std::make_shared<const Attribute>(std::move(root));
}

}  // namespace scim::spec
