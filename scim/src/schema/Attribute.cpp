/*
 * Turns attribute definitions from their loading JSON form into immutable trees, answers lookups
 * on them and writes them out again. Loading has two stages: readPending copies members into a
 * Pending tree and returns an error for malformed JSON members, then complete checks the
 * enumeration texts, where an unknown text goes to tools::fatal instead. Lookups by name compare
 * lower-case copies of id, path and name, so those copies must be recomputed whenever the fields
 * are replaced.
 */
#include <scim/schema/Attribute.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include <tools_common/Fatal.hpp>

#include <scim/LowerCase.hpp>
#include "AttributeJson.hpp"
#include "JsonRead.hpp"

namespace scim::spec {
namespace {

// Position in each table is the numeric value of the enumerator, for textOf and parseEnum alike,
// so the order must match the enumerations. The first entry is also what a definition gets when it
// leaves the member out: "string", "readWrite", "default" and "none".
constexpr std::string_view kTypeTexts[] = {"string",   "integer",   "decimal", "boolean",
                                           "dateTime", "reference", "binary",  "complex"};
constexpr std::string_view kMutabilityTexts[] = {"readWrite", "readOnly", "writeOnly", "immutable"};
constexpr std::string_view kReturnedTexts[] = {"default", "always", "request", "never"};
constexpr std::string_view kUniquenessTexts[] = {"none", "server", "global"};

// N is deduced from the table, so the bound follows when an entry is added.
template <typename Enum, std::size_t N>
std::string_view textOf(Enum value, const std::string_view (&texts)[N], const char* fault) {
  const int number = static_cast<int>(value);
  // The negative test comes first because the cast to an unsigned type would turn -1 into a huge
  // number.
  if (number < 0 || static_cast<std::size_t>(number) >= N)
    tools::fatal(fault);
  return texts[number];
}

// The enumeration value of a loading-form text; the empty text is the zero value. The match
// regards case: "String" is not a type.
template <typename Enum, std::size_t N>
Enum parseEnum(const std::string& text, const std::string_view (&texts)[N], const char* fault) {
  // A member missing from the document arrives here as empty text, since Pending's strings start
  // empty.
  if (text.empty())
    return static_cast<Enum>(0);
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text)
      return static_cast<Enum>(i);
  }
  tools::fatal(fault);
}

// One definition as read from a document, before its enumeration texts are checked.
struct Pending {
  // The enumerations and sub-attributes in here are not filled in until complete runs.
  Attribute::Fields fields;
  std::string type;
  std::string mutability;
  std::string returned;
  std::string uniqueness;
  // Children stay Pending because an Attribute is held as const once built, so its enumerations
  // and order must be settled first.
  std::vector<Pending> subAttributes;
};

// Calls itself for the sub-attributes. On an error, out may be partly filled; readLoadingForm then
// drops it, so the attribute being loaded keeps its old fields. Members not found keep the values
// out came with.
core::Error readPending(const core::json::Object& object, Pending& out) {
  Attribute::Fields& f = out.fields;
  // Spelling out the type of the first pair fixes the element type of the list, which lets the
  // other pairs be plain braces.
  for (auto [name, target] : {std::pair<const char*, std::string*>{"id", &f.id},
                              {"name", &f.name},
                              {"description", &f.description},
                              {"type", &out.type},
                              {"mutability", &out.mutability},
                              {"returned", &out.returned},
                              {"uniqueness", &out.uniqueness},
                              {"_path", &f.path}}) {
    if (core::Error error = json_read::text(object, name, *target))
      return error;
  }
  for (auto [name, target] : {std::pair<const char*, bool*>{"multiValued", &f.multiValued},
                              {"required", &f.required},
                              {"caseExact", &f.caseExact}}) {
    if (core::Error error = json_read::flag(object, name, *target))
      return error;
  }
  if (core::Error error = json_read::texts(object, "canonicalValues", f.canonicalValues))
    return error;
  if (core::Error error = json_read::texts(object, "referenceTypes", f.referenceTypes))
    return error;

  if (core::Error error = json_read::integer(object, "_index", f.index))
    return error;

  core::json::Object annotations;
  if (core::Error error = json_read::object(object, "_annotations", annotations))
    return error;
  for (const auto& member : annotations) {
    core::json::Value parameters = member.getValue();
    // Parameters must be an object, even an empty one. With "@Primary": true the error names
    // "_annotations.@Primary" as not an object.
    if (!parameters.isObject())
      return json_read::kindError("_annotations." + member.getName(), "an object");
    f.annotations[member.getName()] = parameters.getValue<core::json::Object>();
  }

  std::vector<core::json::Object> subAttributes;
  if (core::Error error = json_read::objects(object, "subAttributes", subAttributes))
    return error;
  // Sized up front so that each child is read directly into its slot.
  out.subAttributes.resize(subAttributes.size());
  for (std::size_t i = 0; i < subAttributes.size(); ++i) {
    if (core::Error error = readPending(subAttributes[i], out.subAttributes[i]))
      return error;
  }
  return core::Success();
}

// Checks the enumeration texts and builds the sub-attributes, each level sorted by index
// after the levels below it.
Attribute::Fields complete(Pending&& pending) {
  // Only the fields are moved out here; the texts and children of pending are still read below.
  Attribute::Fields fields = std::move(pending.fields);
  fields.typ = parseEnum<Type>(pending.type, kTypeTexts, "invalid type value");
  fields.mutability =
      parseEnum<Mutability>(pending.mutability, kMutabilityTexts, "invalid mutability value");
  fields.returned = parseEnum<Returned>(pending.returned, kReturnedTexts, "invalid returned value");
  fields.uniqueness =
      parseEnum<Uniqueness>(pending.uniqueness, kUniquenessTexts, "invalid uniqueness value");
  fields.subAttributes.clear();
  // The recursive call finishes a child's whole subtree before the child is frozen as a const
  // Attribute, whose constructor also prepares its lower-case names.
  for (Pending& sub : pending.subAttributes)
    fields.subAttributes.push_back(std::make_shared<const Attribute>(complete(std::move(sub))));
  // Stable, so children with equal indexes keep document order: a, b, c with indexes 2, 0, 0
  // become b, c, a.
  std::stable_sort(
      fields.subAttributes.begin(), fields.subAttributes.end(),
      [](const AttributePtr& a, const AttributePtr& b) { return a->Index() < b->Index(); });
  return fields;
}

core::json::Array textArray(const std::vector<std::string>& texts) {
  core::json::Array array;
  for (const auto& text : texts)
    array.push_back(text);
  return array;
}

// Leaves out an empty description and empty lists. The id, path, index and annotations are not
// written either, so loading this form again does not restore them.
void writePublicForm(const Attribute& attribute, core::json::Object& out) {
  out.insert("name", attribute.Name());
  if (!attribute.Description().empty())
    out.insert("description", attribute.Description());
  out.insert("type", std::string(String(attribute.Type())));
  if (attribute.CountSubAttributes() > 0) {
    core::json::Array subAttributes;
    // Nested levels go back through publicForm, so the same omissions apply at every depth.
    const auto each = [&subAttributes](const AttributePtr& sub) {
      subAttributes.push_back(publicForm(*sub));
      return core::Success();
    };
    core::ignore(attribute.ForEachSubAttribute(each),
                 "the callback never fails, so neither does the walk");
    out.insert("subAttributes", subAttributes);
  }
  std::vector<std::string> canonicalValues;
  attribute.ForEachCanonicalValues([&](const std::string& v) { canonicalValues.push_back(v); });
  if (!canonicalValues.empty())
    out.insert("canonicalValues", textArray(canonicalValues));
  out.insert("multiValued", attribute.MultiValued());
  out.insert("required", attribute.Required());
  out.insert("caseExact", attribute.CaseExact());
  out.insert("mutability", std::string(String(attribute.Mutability())));
  out.insert("returned", std::string(String(attribute.Returned())));
  out.insert("uniqueness", std::string(String(attribute.Uniqueness())));
  std::vector<std::string> referenceTypes;
  attribute.ForEachReferenceTypes([&](const std::string& v) { referenceTypes.push_back(v); });
  if (!referenceTypes.empty())
    out.insert("referenceTypes", textArray(referenceTypes));
}

}  // namespace

// Returns an object rather than text so that it can be nested in a larger document; MarshalJSON
// writes the same object out.
core::json::Object publicForm(const Attribute& attribute) {
  core::json::Object out;
  writePublicForm(attribute, out);
  return out;
}

std::string_view String(Type value) {
  return textOf(value, kTypeTexts, "invalid type");
}
std::string_view String(Mutability value) {
  return textOf(value, kMutabilityTexts, "invalid mutability");
}
std::string_view String(Returned value) {
  return textOf(value, kReturnedTexts, "invalid return-ability");
}
std::string_view String(Uniqueness value) {
  return textOf(value, kUniquenessTexts, "invalid uniqueness");
}

Attribute::Attribute() {
  computeLowerCaseForms();
}

Attribute::Attribute(Fields fields) : f_(std::move(fields)) {
  computeLowerCaseForms();
}

// Must run after each change of f_, as both constructors and readLoadingForm do; otherwise
// SubAttributeForName and GoesBy would match the old names.
void Attribute::computeLowerCaseForms() {
  lowerId_ = lowerCase(f_.id);
  lowerPath_ = lowerCase(f_.path);
  lowerName_ = lowerCase(f_.name);
}

void Attribute::ForEachCanonicalValues(
    const std::function<void(const std::string&)>& callback) const {
  for (const auto& value : f_.canonicalValues)
    callback(value);
}

bool Attribute::ExistsCanonicalValue(
    const std::function<bool(const std::string&)>& criteria) const {
  return std::any_of(f_.canonicalValues.begin(), f_.canonicalValues.end(), criteria);
}

void Attribute::ForEachReferenceTypes(
    const std::function<void(const std::string&)>& callback) const {
  for (const auto& value : f_.referenceTypes)
    callback(value);
}

bool Attribute::ExistsReferenceType(const std::function<bool(const std::string&)>& criteria) const {
  return std::any_of(f_.referenceTypes.begin(), f_.referenceTypes.end(), criteria);
}

// Stops at the first error the callback returns and hands it on; without sub-attributes it
// succeeds.
core::Error Attribute::ForEachSubAttribute(
    const std::function<core::Error(const AttributePtr&)>& callback) const {
  for (const auto& sub : f_.subAttributes) {
    if (core::Error error = callback(sub))
      return error;
  }
  return core::Success();
}

// Returns the first match in stored order, or null. The result shares ownership of the
// sub-attribute.
AttributePtr Attribute::FindSubAttribute(
    const std::function<bool(const Attribute&)>& criteria) const {
  for (const auto& sub : f_.subAttributes) {
    if (criteria(*sub))
      return sub;
  }
  return nullptr;
}

// Looks at direct children only, ignoring case. Each child is tested by id, path and name before
// the next one, so an earlier child matching by name wins over a later one matching by id.
AttributePtr Attribute::SubAttributeForName(std::string_view name) const {
  const std::string lowered = lowerCase(name);
  for (const auto& sub : f_.subAttributes) {
    if (sub->lowerId_ == lowered || sub->lowerPath_ == lowered || sub->lowerName_ == lowered)
      return sub;
  }
  return nullptr;
}

// The same test as SubAttributeForName, applied to this attribute itself.
bool Attribute::GoesBy(std::string_view name) const {
  const std::string lowered = lowerCase(name);
  return lowerId_ == lowered || lowerPath_ == lowered || lowerName_ == lowered;
}

// Visits a parent before its children and finishes one child's subtree before the next child.
void Attribute::DFS(const std::function<void(const Attribute&)>& callback) const {
  callback(*this);
  for (const auto& sub : f_.subAttributes)
    sub->DFS(callback);
}

// The pointer leads into this attribute's own map, so it must not be kept past the attribute's
// life or a reload through UnmarshalJSON.
const core::json::Object* Attribute::Annotation(const std::string& name) const {
  auto found = f_.annotations.find(name);
  return found == f_.annotations.end() ? nullptr : &found->second;
}

void Attribute::ForEachAnnotation(
    const std::function<void(const std::string&, const core::json::Object&)>& callback) const {
  for (const auto& [name, parameters] : f_.annotations)
    callback(name, parameters);
}

// Relies on the id suffix given by DeriveElementAttribute: "emails$elem" is the element attribute
// of "emails". The comparison regards case.
bool Attribute::IsElementAttributeOf(const Attribute& other) const {
  return f_.id == other.f_.id + "$elem";
}

// Describes one element of a multi-valued attribute. The copy keeps the other fields and shares
// the sub-attribute objects with the list.
AttributePtr Attribute::DeriveElementAttribute() const {
  Fields element = f_;
  element.multiValued = false;
  element.id = f_.id + "$elem";
  // The list's own annotations do not pass to its elements; only those nested under
  // "@ElementAnnotations" do. The lookup below reads this attribute, not the cleared copy.
  element.annotations.clear();
  if (const core::json::Object* parameters = Annotation("@ElementAnnotations")) {
    for (const auto& member : *parameters) {
      core::json::Value value = member.getValue();
      // A member that is not an object is skipped here, whereas readPending refuses one at the top
      // level.
      if (value.isObject())
        element.annotations[member.getName()] = value.getValue<core::json::Object>();
    }
  }
  return std::make_shared<const Attribute>(std::move(element));
}

// Unlike publicForm, keeps an empty description and empty value lists, so these members are
// present for every attribute; only "subAttributes" is left out when empty.
core::json::Object Attribute::PublicValues() const {
  core::json::Object values;
  values.insert("name", f_.name);
  values.insert("description", f_.description);
  values.insert("type", std::string(String(f_.typ)));
  values.insert("multiValued", f_.multiValued);
  values.insert("required", f_.required);
  values.insert("caseExact", f_.caseExact);
  values.insert("mutability", std::string(String(f_.mutability)));
  values.insert("returned", std::string(String(f_.returned)));
  values.insert("uniqueness", std::string(String(f_.uniqueness)));
  values.insert("canonicalValues", textArray(f_.canonicalValues));
  values.insert("referenceTypes", textArray(f_.referenceTypes));
  if (!f_.subAttributes.empty()) {
    core::json::Array subAttributes;
    for (const auto& sub : f_.subAttributes)
      subAttributes.push_back(sub->PublicValues());
    values.insert("subAttributes", subAttributes);
  }
  return values;
}

// Identity is the id alone, with case regarded; two definitions with the same id are equal even if
// their other fields differ.
bool Attribute::Equals(const Attribute& other) const {
  return this == &other || f_.id == other.f_.id;
}

std::string Attribute::MarshalJSON() const {
  return publicForm(*this).write();
}

core::Error Attribute::UnmarshalJSON(std::string_view bytes) {
  core::json::Object object;
  if (core::Error error = object.parse(std::string(bytes)))
    return error;
  return readLoadingForm(object);
}

// Replaces all fields at once, and only after the whole document was read without error.
core::Error Attribute::readLoadingForm(const core::json::Object& object) {
  Pending pending;
  if (core::Error error = readPending(object, pending))
    return error;
  f_ = complete(std::move(pending));
  computeLowerCaseForms();
  return core::Success();
}

}  // namespace scim::spec
