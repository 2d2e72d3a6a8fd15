/*
 * Builds the fixed attributes that describe the members of schema and resource type documents
 * themselves, and hands them out through MetaAttr. An accessor, generated by a macro, asks one
 * process-wide catalogue for its slot; the first request builds the whole table and later ones
 * share the same immutable attributes. The slot list, the table filled by build and the accessor
 * list at the end have to stay in step: a slot that build leaves out would be handed out as a null
 * pointer.
 */
#include <scim/schema/MetaAttributes.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace scim::spec {
namespace {

// These URNs prefix the ids of the attributes built below, while the paths leave them out: the
// schema's name has the id urn:ietf:params:scim:schemas:core:2.0:Schema:name and the path name.
const std::string kSchemaUrn = "urn:ietf:params:scim:schemas:core:2.0:Schema";
const std::string kResourceTypeUrn = "urn:ietf:params:scim:schemas:core:2.0:ResourceType";

// Positions in Catalogue::slots. The values run from 0 without gaps, so an entry can be added
// anywhere before the last one, as long as build fills it.
enum Slot {
  coreSchemas,
  coreId,
  coreMeta,
  schema,
  schemaName,
  schemaDescription,
  schemaAttributes,
  attrName,
  attrDescription,
  attrType,
  attrMultiValued,
  attrRequired,
  attrCaseExact,
  attrMutability,
  attrReturned,
  attrUniqueness,
  attrCanonicalValues,
  attrReferenceTypes,
  attrSubAttributes,
  resourceType,
  resourceTypeName,
  resourceTypeDescription,
  resourceTypeEndpoint,
  resourceTypeSchema,
  resourceTypeSchemaExtensions,
  resourceTypeSchemaExtensionSchema,
  resourceTypeSchemaExtensionRequired,
  // Must stay last: its value is the number of entries before it and sizes the array.
  kSlotCount
};

// Fills in the fields that differ between the attributes of this table; the others, such as
// required and description, keep the defaults of Attribute::Fields. The result points to a const
// Attribute, so one object can be shared by all who ask for it.
AttributePtr make(std::string id, std::string name, Type type, bool multiValued, std::int64_t index,
                  std::string path, std::vector<std::string> canonicalValues = {},
                  std::vector<AttributePtr> subAttributes = {}) {
  Attribute::Fields f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.typ = type;
  f.multiValued = multiValued;
  f.index = index;
  f.path = std::move(path);
  f.canonicalValues = std::move(canonicalValues);
  f.subAttributes = std::move(subAttributes);
  return std::make_shared<const Attribute>(std::move(f));
}

// The table and the flag that guards its construction. Entries are written in build and nowhere
// else, so readers need no lock once the flag is set.
struct Catalogue {
  std::once_flag once;
  AttributePtr slots[kSlotCount];

  // Runs once, from get. Members at the top level of a document are numbered from 100, above the 0
  // to 2 of the core attributes, while members of a nested object start again at 0 within their
  // parent.
  void build() {
    const std::string s = kSchemaUrn;
    const std::string r = kResourceTypeUrn;
    slots[coreSchemas] = make("schemas", "schemas", TypeString, true, 0, "schemas");
    slots[coreId] = make("id", "id", TypeString, false, 1, "id");
    // The one entry built with its sub-attributes in place; it carries just resourceType and
    // location.
    slots[coreMeta] =
        make("meta", "meta", TypeComplex, false, 2, "meta", {},
             {make("meta.resourceType", "resourceType", TypeString, false, 0, "meta.resourceType"),
              make("meta.location", "location", TypeString, false, 1, "meta.location")});
    // Stands for the whole document, hence the empty name and path and the bare URN as id. It is
    // complex but has no sub-attributes here: the members have slots of their own, and a caller
    // that needs the tree must put it together. The same holds for the other accessors ending in
    // NoSub.
    slots[schema] = make(s, "", TypeComplex, false, 0, "");
    slots[schemaName] = make(s + ":name", "name", TypeString, false, 100, "name");
    slots[schemaDescription] =
        make(s + ":description", "description", TypeString, false, 101, "description");
    slots[schemaAttributes] =
        make(s + ":attributes", "attributes", TypeComplex, true, 102, "attributes");
    slots[attrName] = make(s + ":attributes.name", "name", TypeString, false, 0, "attributes.name");
    slots[attrDescription] = make(s + ":attributes.description", "description", TypeString, false,
                                  1, "attributes.description");
    // The canonical values here and for mutability, returned and uniqueness are the spellings a
    // definition document uses, so their letter case matters.
    slots[attrType] = make(
        s + ":attributes.type", "type", TypeString, false, 2, "attributes.type",
        {"string", "integer", "decimal", "boolean", "dateTime", "binary", "reference", "complex"});
    slots[attrMultiValued] = make(s + ":attributes.multiValued", "multiValued", TypeBoolean, false,
                                  3, "attributes.multiValued");
    slots[attrRequired] =
        make(s + ":attributes.required", "required", TypeBoolean, false, 4, "attributes.required");
    slots[attrCaseExact] = make(s + ":attributes.caseExact", "caseExact", TypeBoolean, false, 5,
                                "attributes.caseExact");
    slots[attrMutability] =
        make(s + ":attributes.mutability", "mutability", TypeString, false, 6,
             "attributes.mutability", {"readWrite", "readOnly", "immutable", "writeOnly"});
    slots[attrReturned] = make(s + ":attributes.returned", "returned", TypeString, false, 7,
                               "attributes.returned", {"default", "always", "never", "request"});
    slots[attrUniqueness] = make(s + ":attributes.uniqueness", "uniqueness", TypeString, false, 8,
                                 "attributes.uniqueness", {"none", "server", "global"});
    slots[attrCanonicalValues] = make(s + ":attributes.canonicalValues", "canonicalValues",
                                      TypeString, true, 9, "attributes.canonicalValues");
    slots[attrReferenceTypes] = make(s + ":attributes.referenceTypes", "referenceTypes",
                                     TypeReference, true, 10, "attributes.referenceTypes");
    // Left without children because the definition is recursive: a sub-attribute is described by
    // the same members as an attribute, and a full tree would have no end.
    slots[attrSubAttributes] = make(s + ":attributes.subAttributes", "subAttributes", TypeComplex,
                                    true, 11, "attributes.subAttributes");
    // From here on the ids start with the resource type URN. Numbering begins at 100 again, since
    // these members belong to a different document from the schema's.
    slots[resourceType] = make(r, "", TypeComplex, false, 0, "");
    slots[resourceTypeName] = make(r + ":name", "name", TypeString, false, 100, "name");
    slots[resourceTypeDescription] =
        make(r + ":description", "description", TypeString, false, 101, "description");
    slots[resourceTypeEndpoint] =
        make(r + ":endpoint", "endpoint", TypeString, false, 102, "endpoint");
    slots[resourceTypeSchema] = make(r + ":schema", "schema", TypeReference, false, 103, "schema");
    slots[resourceTypeSchemaExtensions] = make(r + ":schemaExtensions", "schemaExtensions",
                                               TypeComplex, true, 104, "schemaExtensions");
    slots[resourceTypeSchemaExtensionSchema] =
        make(r + ":schemaExtensions.schema", "schema", TypeReference, false, 0,
             "schemaExtensions.schema");
    slots[resourceTypeSchemaExtensionRequired] =
        make(r + ":schemaExtensions.required", "required", TypeBoolean, false, 1,
             "schemaExtensions.required");
  }

  // Threads that arrive during the first call wait until build has returned, so none sees a
  // half-filled table. The reference stays valid for the life of the process, because the
  // catalogue is never freed.
  const AttributePtr& get(Slot slot) {
    std::call_once(once, [this] { build(); });
    return slots[slot];
  }
};

Catalogue& catalogue() {
  // Never destroyed: attributes handed out may be used by other static objects at exit.
  static Catalogue* const instance = new Catalogue();
  return *instance;
}

}  // namespace

// The instance is made on the first call, which the language makes safe across threads. Its
// accessors read the catalogue and no state of the object.
const MetaAttr& metaAttributes() {
  static const MetaAttr instance;
  return instance;
}

// Defines one accessor that returns its slot's pointer by value, so the caller shares ownership. A
// new accessor needs a line below, a slot and an entry in build.
#define VX_META_ACCESSOR(accessor, slot)    \
  AttributePtr MetaAttr::accessor() const { \
    return catalogue().get(slot);           \
  }

VX_META_ACCESSOR(CoreSchemasAttribute, coreSchemas)
VX_META_ACCESSOR(CoreIdAttribute, coreId)
VX_META_ACCESSOR(CoreMetaPartialAttribute, coreMeta)
VX_META_ACCESSOR(SchemaAttributeNoSub, schema)
VX_META_ACCESSOR(SchemaNameAttribute, schemaName)
VX_META_ACCESSOR(SchemaDescriptionAttribute, schemaDescription)
VX_META_ACCESSOR(SchemaAttributesAttributeNoSub, schemaAttributes)
VX_META_ACCESSOR(AttributeNameAttribute, attrName)
VX_META_ACCESSOR(AttributeDescriptionAttribute, attrDescription)
VX_META_ACCESSOR(AttributeTypeAttribute, attrType)
VX_META_ACCESSOR(AttributeMultiValuedAttribute, attrMultiValued)
VX_META_ACCESSOR(AttributeRequiredAttribute, attrRequired)
VX_META_ACCESSOR(AttributeCaseExactAttribute, attrCaseExact)
VX_META_ACCESSOR(AttributeMutabilityAttribute, attrMutability)
VX_META_ACCESSOR(AttributeReturnedAttribute, attrReturned)
VX_META_ACCESSOR(AttributeUniquenessAttribute, attrUniqueness)
VX_META_ACCESSOR(AttributeCanonicalValuesAttribute, attrCanonicalValues)
VX_META_ACCESSOR(AttributeReferenceTypesAttribute, attrReferenceTypes)
VX_META_ACCESSOR(AttributeSubAttributesAttributeNoSub, attrSubAttributes)
VX_META_ACCESSOR(ResourceTypeAttributeNoSub, resourceType)
VX_META_ACCESSOR(ResourceTypeNameAttribute, resourceTypeName)
VX_META_ACCESSOR(ResourceTypeDescriptionAttribute, resourceTypeDescription)
VX_META_ACCESSOR(ResourceTypeEndpointAttribute, resourceTypeEndpoint)
VX_META_ACCESSOR(ResourceTypeSchemaAttribute, resourceTypeSchema)
VX_META_ACCESSOR(ResourceTypeSchemaExtensionsAttributeNoSub, resourceTypeSchemaExtensions)
VX_META_ACCESSOR(ResourceTypeSchemaExtensionSchemaAttribute, resourceTypeSchemaExtensionSchema)
VX_META_ACCESSOR(ResourceTypeSchemaExtensionRequiredAttribute, resourceTypeSchemaExtensionRequired)

#undef VX_META_ACCESSOR

}  // namespace scim::spec
