// The definition of one SCIM attribute, read from a schema document or built in code, with the
// annotations through which the engine attaches behaviour to it.
//
// Definitions are built once at start-up (loaded from the program's schema documents, or in
// code) and then shared read-only by every thread as std::shared_ptr<const Attribute>.

#ifndef SCIM_SPEC_ATTRIBUTE_HPP
#define SCIM_SPEC_ATTRIBUTE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace scim::spec {

enum Type : int {
  TypeString = 0,
  TypeInteger = 1,
  TypeDecimal = 2,
  TypeBoolean = 3,
  TypeDateTime = 4,
  TypeReference = 5,
  TypeBinary = 6,
  TypeComplex = 7,
};

enum Mutability : int {
  MutabilityReadWrite = 0,
  MutabilityReadOnly = 1,
  MutabilityWriteOnly = 2,
  MutabilityImmutable = 3,
};

enum Returned : int {
  ReturnedDefault = 0,
  ReturnedAlways = 1,
  ReturnedRequest = 2,
  ReturnedNever = 3,
};

enum Uniqueness : int {
  UniquenessNone = 0,
  UniquenessServer = 1,
  UniquenessGlobal = 2,
};

// The text forms ("string", "readWrite", ...). A value outside its enumeration is a fault of
// the program and stops the process ("invalid type", "invalid mutability", "invalid
// return-ability", "invalid uniqueness").
std::string_view String(Type value);
std::string_view String(Mutability value);
std::string_view String(Returned value);
std::string_view String(Uniqueness value);

class Attribute;
using AttributePtr = std::shared_ptr<const Attribute>;

// Annotation name ("@Primary") to its parameter table. Read the tables with find() and the
// iterators only: operator[] would add a member.
using Annotations = std::map<std::string, core::json::Object>;

class Attribute {
 public:
  // Everything a definition holds, for building one in code.
  struct Fields {
    std::string name;
    std::string description;
    spec::Type typ = TypeString;
    std::vector<AttributePtr> subAttributes;
    std::vector<std::string> canonicalValues;
    bool multiValued = false;
    bool required = false;
    bool caseExact = false;
    spec::Mutability mutability = MutabilityReadWrite;
    spec::Returned returned = ReturnedDefault;
    spec::Uniqueness uniqueness = UniquenessNone;
    std::vector<std::string> referenceTypes;
    std::string id;
    std::int64_t index = 0;
    std::string path;
    Annotations annotations;
  };

  Attribute();
  // Sub-attributes are kept in the order given.
  explicit Attribute(Fields fields);

  const std::string& ID() const { return f_.id; }
  const std::string& Path() const { return f_.path; }
  const std::string& Name() const { return f_.name; }
  // The name after Unicode lower-case mapping, computed once.
  const std::string& LowerName() const { return lowerName_; }
  // The path after Unicode lower-case mapping, computed once.
  const std::string& LowerPath() const { return lowerPath_; }
  const std::string& Description() const { return f_.description; }
  spec::Type Type() const { return f_.typ; }
  spec::Mutability Mutability() const { return f_.mutability; }
  spec::Returned Returned() const { return f_.returned; }
  spec::Uniqueness Uniqueness() const { return f_.uniqueness; }
  bool MultiValued() const { return f_.multiValued; }
  bool Required() const { return f_.required; }
  bool CaseExact() const { return f_.caseExact; }
  // The ordering key among siblings.
  std::int64_t Index() const { return f_.index; }

  void ForEachCanonicalValues(const std::function<void(const std::string&)>& callback) const;
  // True at the first value meeting the criteria; later values are not looked at.
  bool ExistsCanonicalValue(const std::function<bool(const std::string&)>& criteria) const;
  std::size_t CountCanonicalValues() const { return f_.canonicalValues.size(); }

  void ForEachReferenceTypes(const std::function<void(const std::string&)>& callback) const;
  bool ExistsReferenceType(const std::function<bool(const std::string&)>& criteria) const;
  std::size_t CountReferenceTypes() const { return f_.referenceTypes.size(); }

  // Stops at and returns the first error of the callback.
  core::Error ForEachSubAttribute(
      const std::function<core::Error(const AttributePtr&)>& callback) const;
  // The first sub-attribute meeting the criteria; null when none does.
  AttributePtr FindSubAttribute(const std::function<bool(const Attribute&)>& criteria) const;
  // The first sub-attribute that GoesBy the name; null when none does.
  AttributePtr SubAttributeForName(std::string_view name) const;
  std::size_t CountSubAttributes() const { return f_.subAttributes.size(); }

  // Whether the attribute answers to the name: its id, path or name, compared after Unicode
  // lower-case mapping of both sides.
  bool GoesBy(std::string_view name) const;

  // Depth first, pre-order: this attribute, then each sub-attribute's DFS in order.
  void DFS(const std::function<void(const Attribute&)>& callback) const;

  // The parameter table of the annotation; null when the attribute has none of that name.
  const core::json::Object* Annotation(const std::string& name) const;
  void ForEachAnnotation(
      const std::function<void(const std::string&, const core::json::Object&)>& callback) const;

  // Whether this is the element definition DeriveElementAttribute made from `other`.
  bool IsElementAttributeOf(const Attribute& other) const;
  // The definition of one element of this multi-valued attribute: single-valued, id
  // suffixed "$elem", annotations taken from the table entries of "@ElementAnnotations";
  // sub-attributes shared with this one.
  AttributePtr DeriveElementAttribute() const;

  // The public description: name, description, type, multiValued, required, caseExact,
  // mutability, returned, uniqueness, canonicalValues, referenceTypes, and subAttributes
  // when there are any.
  core::json::Object PublicValues() const;

  // The same instance, or the same id.
  bool Equals(const Attribute& other) const;

  // The public JSON form (id, index, path and annotations are not written).
  std::string MarshalJSON() const;
  // Fills this attribute from the loading form, sub-attributes sorted by "_index" at every
  // level. A malformed text or a value of the wrong JSON kind is returned as the JSON
  // reader's error and leaves the attribute untouched; an unknown enumeration text is a fault
  // of the program's own schema documents and stops the process ("invalid type value", ...).
  core::Error UnmarshalJSON(std::string_view bytes);

  // Reads one definition in the loading form from an already parsed object (the step of
  // UnmarshalJSON after the text is parsed).
  core::Error readLoadingForm(const core::json::Object& object);

 private:
  void computeLowerCaseForms();

  Fields f_;
  std::string lowerId_;
  std::string lowerPath_;
  std::string lowerName_;
};

}  // namespace scim::spec

#endif  // SCIM_SPEC_ATTRIBUTE_HPP
