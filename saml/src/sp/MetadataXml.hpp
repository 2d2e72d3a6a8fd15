// Reading and writing SAML 2.0 metadata documents with libxml2. Documents are parsed without
// network access or entity substitution, and a document with a DOCTYPE is refused.

#ifndef SAML_SP_METADATA_XML_HPP
#define SAML_SP_METADATA_XML_HPP

#include <optional>
#include <string>
#include <vector>

#include <shared_core/Result.hpp>

#include <saml/sp/Metadata.hpp>

namespace saml::sp {

// A metadata document: one entity descriptor, or a collection of them.
struct MetadataDocument {
  std::optional<EntityDescriptor> entity;  // set when the root is an EntityDescriptor
  std::vector<EntityDescriptor> entities;  // the collection's direct entity descriptors
  bool nestedCollections = false;          // the collection holds EntitiesDescriptor elements
};

core::Result<MetadataDocument> parseMetadataDocument(const std::string& document);

// xs:dateTime: "2006-01-02T15:04:05", fractions dropped, "Z" or an offset (UTC without one).
std::optional<Instant> parseDateTime(const std::string& text);
// "2006-01-02T15:04:05Z".
std::string formatDateTime(Instant instant);

}  // namespace saml::sp

#endif  // SAML_SP_METADATA_XML_HPP
