/*
 * Converts the service provider configuration to and from its JSON document. Features that are
 * switched on or off share one shape, an object with a supported flag, to which bulk and filter
 * add integer limits; two small helpers write and read that shape. Reading fills a fresh
 * configuration and assigns it at the very end, so a document with an error changes nothing.
 */
#include <scim/schema/ServiceProviderConfig.hpp>

#include <utility>

#include <shared_core/json/Json.hpp>

#include "JsonRead.hpp"

namespace scim::spec {
namespace {

// Returned by value so that the caller can add further members, as bulk and filter do, before
// inserting it into the document.
core::json::Object supportedObject(bool supported) {
  core::json::Object out;
  out.insert("supported", supported);
  return out;
}

// Reads {"supported": ...} and, for the integer members named, their values.
core::Error readFeature(const core::json::Object& document, const char* name, bool& supported,
                        std::initializer_list<std::pair<const char*, std::int64_t*>> numbers) {
  // Stays empty when the feature is absent or null; the reads below then find nothing and leave
  // the flag and the numbers at their defaults.
  core::json::Object object;
  if (core::Error error = json_read::object(document, name, object))
    return error;
  if (core::Error error = json_read::flag(object, "supported", supported))
    return error;
  // Each pair names a member and where its value goes; the pointers must outlive this call, and an
  // empty list reads the flag alone.
  for (auto [key, target] : numbers) {
    if (core::Error error = json_read::integer(object, key, *target))
      return error;
  }
  return core::Success();
}

}  // namespace

std::string ServiceProviderConfig::MarshalJSON() const {
  core::json::Object out;
  core::json::Array schemas;
  // Schemas is the member list of URNs here, not the registry function of the same name.
  for (const auto& schema : Schemas)
    schemas.push_back(schema);
  out.insert("schemas", schemas);
  out.insert("documentationUri", DocURI);
  out.insert("patch", supportedObject(Patch.Supported));
  // The limits are written even when the feature is off.
  core::json::Object bulk = supportedObject(Bulk.Supported);
  bulk.insert("maxOperations", Bulk.MaxOp);
  bulk.insert("maxPayloadSize", Bulk.MaxPayload);
  out.insert("bulk", bulk);
  core::json::Object filter = supportedObject(Filter.Supported);
  filter.insert("maxResults", Filter.MaxResults);
  out.insert("filter", filter);
  out.insert("changePassword", supportedObject(ChangePassword.Supported));
  out.insert("sort", supportedObject(Sort.Supported));
  out.insert("etag", supportedObject(ETag.Supported));
  core::json::Array schemes;
  // With no schemes configured the member is still written, as an empty array.
  for (const auto& scheme : AuthSchemes) {
    core::json::Object entry;
    entry.insert("type", scheme.Type);
    entry.insert("name", scheme.Name);
    entry.insert("description", scheme.Description);
    entry.insert("specUri", scheme.SpecURI);
    entry.insert("documentationUri", scheme.DocURI);
    schemes.push_back(entry);
  }
  out.insert("authenticationSchemes", schemes);
  return out.write();
}

core::Error ServiceProviderConfig::UnmarshalJSON(std::string_view bytes) {
  core::json::Object document;
  if (core::Error error = document.parse(std::string(bytes)))
    return error;
  // Starting from a default object means that members missing from the document take their default
  // values, not those this configuration held before.
  ServiceProviderConfig read;
  if (core::Error error = json_read::texts(document, "schemas", read.Schemas))
    return error;
  if (core::Error error = json_read::text(document, "documentationUri", read.DocURI))
    return error;
  if (core::Error error = readFeature(document, "patch", read.Patch.Supported, {}))
    return error;
  // For {"bulk": {"supported": true, "maxOperations": 10}} this sets the flag and MaxOp to 10 and
  // leaves MaxPayload at its default.
  if (core::Error error = readFeature(
          document, "bulk", read.Bulk.Supported,
          {{"maxOperations", &read.Bulk.MaxOp}, {"maxPayloadSize", &read.Bulk.MaxPayload}}))
    return error;
  if (core::Error error = readFeature(document, "filter", read.Filter.Supported,
                                      {{"maxResults", &read.Filter.MaxResults}}))
    return error;
  if (core::Error error =
          readFeature(document, "changePassword", read.ChangePassword.Supported, {}))
    return error;
  if (core::Error error = readFeature(document, "sort", read.Sort.Supported, {}))
    return error;
  if (core::Error error = readFeature(document, "etag", read.ETag.Supported, {}))
    return error;
  std::vector<core::json::Object> schemes;
  if (core::Error error = json_read::objects(document, "authenticationSchemes", schemes))
    return error;
  for (const auto& object : schemes) {
    // A new object for each entry, so that a member missing from one scheme does not take its
    // value from the scheme before.
    AuthScheme scheme;
    for (auto [key, target] : {std::pair<const char*, std::string*>{"type", &scheme.Type},
                               {"name", &scheme.Name},
                               {"description", &scheme.Description},
                               {"specUri", &scheme.SpecURI},
                               {"documentationUri", &scheme.DocURI}}) {
      if (core::Error error = json_read::text(object, key, *target))
        return error;
    }
    read.AuthSchemes.push_back(std::move(scheme));
  }
  *this = std::move(read);
  return core::Success();
}

}  // namespace scim::spec
