/*
 * Turns a schema or a resource type into the sequence of visitor calls that writes it as a SCIM
 * document. Each Visit gives DocumentWriter a callback: document() opens the root, writes the
 * members both kinds share, runs the callback for the rest and closes the root. Members go out as
 * short-lived properties in the order of the calls, so moving a call moves the member. An error is
 * returned up through the nested callbacks, and containers open at that point get no EndChildren,
 * so what the visitor received before a failure is an incomplete document.
 */
#include "Serializables.hpp"

#include <string>

#include <scim/prop/Property.hpp>
#include <scim/schema/MetaAttributes.hpp>

namespace scim::json::internal {
namespace {

// Each URN is used twice, as MainSchemaId() and as the single element of "schemas", so the two
// agree.
const std::string kSchemaUrn = "urn:ietf:params:scim:schemas:core:2.0:Schema";
const std::string kResourceTypeUrn = "urn:ietf:params:scim:schemas:core:2.0:ResourceType";

using prop::PropertyPtr;
using prop::RawValue;
using spec::AttributePtr;

// Writes one document's members through the visitor, each from a property built for the
// catalogue definition that names it.
class DocumentWriter {
 public:
  explicit DocumentWriter(prop::Visitor& visitor) : visitor_(visitor) {}

  // The property dies when this returns, so a visitor must take what it needs during Visit and
  // keep no reference.
  core::Error value(const AttributePtr& attribute, const RawValue& value) {
    PropertyPtr property = prop::NewProperty(attribute);
    // Written unassigned, a refused value would leave the member out of the document unseen.
    if (prop::Modification replaced = property->Replace(value); !replaced)
      return replaced.error();
    return visitor_.Visit(*property);
  }

  // For optional text: an empty string counts as success without a visitor call, so the member is
  // absent rather than "".
  core::Error textUnlessEmpty(const AttributePtr& attribute, const std::string& text) {
    return text.empty() ? core::Success() : value(attribute, text);
  }

  // A multi-valued simple attribute with its elements.
  core::Error list(const AttributePtr& attribute, RawValue::List values) {
    // The elements visited are those of the built property, not `values` itself. A multi-valued
    // property drops an element that matches an earlier one, so {"a", "a"} is visited as a single
    // "a".
    PropertyPtr property = prop::NewMultiOf(attribute, values);
    if (core::Error error = visitor_.Visit(*property))
      return error;
    visitor_.BeginChildren(*property);
    core::Error error = property->ForEachChild(
        [this](std::size_t, const PropertyPtr& element) { return visitor_.Visit(*element); });
    if (error)
      return error;
    visitor_.EndChildren(*property);
    return core::Success();
  }

  // A container (complex, or multi-valued complex) whose members `fill` writes.
  template <typename Fill>
  core::Error container(const PropertyPtr& property, Fill&& fill) {
    // The property stands only for the member's name and kind. Its own children are never walked,
    // so a complex property with nothing assigned will do: the content is what `fill` sends before
    // EndChildren.
    if (core::Error error = visitor_.Visit(*property))
      return error;
    visitor_.BeginChildren(*property);
    if (core::Error error = fill())
      return error;
    visitor_.EndChildren(*property);
    return core::Success();
  }

  // The root object with "schemas", "id" and "meta", then what `fill` writes.
  template <typename Fill>
  core::Error document(const AttributePtr& rootAttribute, const std::string& urn,
                       const std::string& id, const std::string& resourceType,
                       const std::string& location, Fill&& fill) {
    const spec::MetaAttr& meta = spec::metaAttributes();
    PropertyPtr root = prop::NewComplex(rootAttribute);
    // Unlike a nested container, the root gets no Visit of its own, only BeginChildren and
    // EndChildren.
    visitor_.BeginChildren(*root);
    if (core::Error error = list(meta.CoreSchemasAttribute(), {RawValue(urn)}))
      return error;
    // The id, like the resource type and location below, goes through value(), so it is not
    // skipped when empty.
    if (core::Error error = value(meta.CoreIdAttribute(), id))
      return error;
    const AttributePtr metaAttribute = meta.CoreMetaPartialAttribute();
    core::Error error = container(prop::NewComplex(metaAttribute), [&]() -> core::Error {
      if (core::Error failed =
              value(metaAttribute->SubAttributeForName("resourceType"), resourceType))
        return failed;
      return value(metaAttribute->SubAttributeForName("location"), location);
    });
    if (error)
      return error;
    // Runs after "meta" is closed and before the root is, so the members land directly in the root
    // object.
    if (core::Error failed = fill())
      return failed;
    visitor_.EndChildren(*root);
    return core::Success();
  }

  // One attribute object of the "attributes" (or "subAttributes") array.
  core::Error attribute(const spec::Attribute& attribute, const AttributePtr& elementAttribute) {
    const spec::MetaAttr& meta = spec::metaAttributes();
    // Together with attributes() this recurses down the definition tree: a complex "name" writes
    // its own members, then attributes() calls back here for "givenName", which has no
    // sub-attributes and ends the descent.
    return container(prop::NewComplex(elementAttribute), [&]() -> core::Error {
      if (core::Error error = value(meta.AttributeNameAttribute(), attribute.Name()))
        return error;
      if (core::Error error =
              textUnlessEmpty(meta.AttributeDescriptionAttribute(), attribute.Description()))
        return error;
      // These members are written for each attribute, flags that are false included, in the order
      // of this array.
      const std::pair<AttributePtr, RawValue> fixed[] = {
          {meta.AttributeTypeAttribute(), std::string(spec::String(attribute.Type()))},
          {meta.AttributeMultiValuedAttribute(), attribute.MultiValued()},
          {meta.AttributeRequiredAttribute(), attribute.Required()},
          {meta.AttributeCaseExactAttribute(), attribute.CaseExact()},
          {meta.AttributeMutabilityAttribute(), std::string(spec::String(attribute.Mutability()))},
          {meta.AttributeReturnedAttribute(), std::string(spec::String(attribute.Returned()))},
          {meta.AttributeUniquenessAttribute(), std::string(spec::String(attribute.Uniqueness()))},
      };
      for (const auto& [definition, raw] : fixed) {
        if (core::Error error = value(definition, raw))
          return error;
      }
      // Collected first because list() needs all the elements at once and an attribute without
      // canonical values must get no member rather than an empty array.
      RawValue::List canonical;
      attribute.ForEachCanonicalValues(
          [&](const std::string& text) { canonical.emplace_back(text); });
      if (!canonical.empty()) {
        if (core::Error error = list(meta.AttributeCanonicalValuesAttribute(), canonical))
          return error;
      }
      RawValue::List referenceTypes;
      attribute.ForEachReferenceTypes(
          [&](const std::string& text) { referenceTypes.emplace_back(text); });
      if (!referenceTypes.empty()) {
        if (core::Error error = list(meta.AttributeReferenceTypesAttribute(), referenceTypes))
          return error;
      }
      // A simple attribute ends here, without an empty sub-attribute array.
      if (attribute.CountSubAttributes() == 0)
        return core::Success();
      return attributes(meta.AttributeSubAttributesAttributeNoSub(),
                        [&](const auto& each) { return attribute.ForEachSubAttribute(each); });
    });
  }

  // An array of attribute objects under `arrayAttribute`, over what `forEach` enumerates.
  template <typename ForEach>
  core::Error attributes(const AttributePtr& arrayAttribute, ForEach&& forEach) {
    // NewComplex stops the program on a multi-valued attribute, so the elements need the
    // single-valued form derived here. It is derived once and shared by the whole array.
    const AttributePtr element = arrayAttribute->DeriveElementAttribute();
    return container(prop::NewMulti(arrayAttribute), [&]() -> core::Error {
      return forEach(
          [&](const AttributePtr& each) -> core::Error { return attribute(*each, element); });
    });
  }

 private:
  prop::Visitor& visitor_;
};

}  // namespace

std::string SerializableSchema::MainSchemaId() const {
  return kSchemaUrn;
}

core::Error SerializableSchema::Visit(prop::Visitor& visitor) const {
  const spec::MetaAttr& meta = spec::metaAttributes();
  DocumentWriter writer(visitor);
  // The callback captures locals by reference, which holds because document() runs it before
  // returning and does not store it. Sch must not be null.
  return writer.document(
      meta.SchemaAttributeNoSub(), kSchemaUrn, Sch->ID(), Sch->ResourceTypeName(),
      Sch->ResourceLocation(), [&]() -> core::Error {
        if (core::Error error = writer.value(meta.SchemaNameAttribute(), Sch->Name()))
          return error;
        if (core::Error error =
                writer.textUnlessEmpty(meta.SchemaDescriptionAttribute(), Sch->Description()))
          return error;
        return writer.attributes(meta.SchemaAttributesAttributeNoSub(),
                                 [&](const auto& each) { return Sch->ForEachAttribute(each); });
      });
}

std::string SerializableResourceType::MainSchemaId() const {
  return kResourceTypeUrn;
}

core::Error SerializableResourceType::Visit(prop::Visitor& visitor) const {
  const spec::MetaAttr& meta = spec::metaAttributes();
  // ResourceType must not be null. The reference stays valid for the whole walk because this
  // object holds the pointer.
  const spec::ResourceType& type = *ResourceType;
  DocumentWriter writer(visitor);
  return writer.document(
      meta.ResourceTypeAttributeNoSub(), kResourceTypeUrn, type.ID(), type.ResourceTypeName(),
      type.ResourceLocation(), [&]() -> core::Error {
        if (core::Error error = writer.value(meta.ResourceTypeNameAttribute(), type.Name()))
          return error;
        if (core::Error error =
                writer.textUnlessEmpty(meta.ResourceTypeDescriptionAttribute(), type.Description()))
          return error;
        if (core::Error error =
                writer.textUnlessEmpty(meta.ResourceTypeEndpointAttribute(), type.Endpoint()))
          return error;
        // A resource type without a main schema passes empty text to value(), not to
        // textUnlessEmpty(), so the member is still sent to the visitor.
        if (core::Error error = writer.value(meta.ResourceTypeSchemaAttribute(),
                                             type.Schema() ? type.Schema()->ID() : std::string()))
          return error;
        // Without extensions the array is left out altogether, not written empty.
        if (type.CountExtensions() == 0)
          return core::Success();
        const AttributePtr extensions = meta.ResourceTypeSchemaExtensionsAttributeNoSub();
        // As in attributes(), NewComplex accepts only the single-valued form of the array's
        // definition.
        const AttributePtr element = extensions->DeriveElementAttribute();
        return writer.container(prop::NewMulti(extensions), [&]() -> core::Error {
          // Each extension becomes one object of two members, its schema's id and whether it is
          // required; only the id is taken, not the schema's content. The schema pointer handed to
          // the callback must not be null.
          return type.ForEachExtension([&](const spec::SchemaPtr& schema, bool required) {
            return writer.container(prop::NewComplex(element), [&]() -> core::Error {
              if (core::Error error =
                      writer.value(meta.ResourceTypeSchemaExtensionSchemaAttribute(), schema->ID()))
                return error;
              return writer.value(meta.ResourceTypeSchemaExtensionRequiredAttribute(), required);
            });
          });
        });
      });
}

}  // namespace scim::json::internal

namespace scim::json {

// Nothing is read from the schema here: the result keeps the pointer and walks the schema at each
// Visit.
std::unique_ptr<Serializable> SchemaToSerializable(spec::SchemaPtr schema) {
  return std::make_unique<internal::SerializableSchema>(std::move(schema));
}

// As with a schema, the resource type is read when Visit runs, not when this is called.
std::unique_ptr<Serializable> ResourceTypeToSerializable(spec::ResourceTypePtr resourceType) {
  return std::make_unique<internal::SerializableResourceType>(std::move(resourceType));
}

}  // namespace scim::json
