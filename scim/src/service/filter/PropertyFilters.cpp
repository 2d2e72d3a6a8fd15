/*
 * Provides three property filters that a resource walk applies to each property whose attribute
 * they support. One clears read-only values or restores them from the stored version, one fills in
 * missing identifiers, and one checks values against the schema and the database. They read and
 * change the property under the navigator and report failure through the returned error, which
 * ends the walk's callback. Filters run in list order on a property, so a check sees what earlier
 * filters wrote there.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <core/system/Environment.hpp>
#include <tools_common/Errors.hpp>

#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/schema/Errors.hpp>
#include <scim/service/filter/Filter.hpp>

#include <scim/LowerCase.hpp>

namespace scim::service::filter {
namespace {

// A parameter of the annotation that is absent or not a boolean counts as false.
bool annotationFlag(const spec::Attribute& attribute, const char* annotation, const char* name) {
  const core::json::Object* parameters = attribute.Annotation(annotation);
  if (parameters == nullptr)
    return false;
  auto found = parameters->find(name);
  if (found == parameters->end())
    return false;
  // The type is tested before the value is read, so a parameter given as the text "true" counts as
  // false.
  const core::json::Value value = (*found).getValue();
  return value.isBool() && value.getBool();
}

class ReadOnlyPropertyFilter final : public ByProperty {
 public:
  bool Supports(const spec::Attribute& attribute) const override {
    // Both the annotation and the schema's mutability must agree; an annotated attribute that is
    // writable is left alone.
    return attribute.Annotation("@ReadOnly") != nullptr &&
           attribute.Mutability() == spec::MutabilityReadOnly;
  }

  core::Error Filter(const Context&, const spec::ResourceType&,
                     prop::Navigator& navigator) const override {
    if (navigator.HasError())
      return navigator.Error();
    return reset(navigator);
  }

  // Clears first, then copies. With both flags set, an incoming "x" over a stored "y" is deleted
  // and then replaced by "y"; with "reset" alone it ends unassigned.
  core::Error FilterRef(const Context&, const spec::ResourceType&, prop::Navigator& navigator,
                        prop::Navigator& referenceNavigator) const override {
    if (navigator.HasError())
      return navigator.Error();
    if (core::Error error = reset(navigator))
      return error;
    if (!annotationFlag(*navigator.Current()->Attribute(), "@ReadOnly", "copy"))
      return core::Success();
    const prop::Property& stored = *referenceNavigator.Current();
    // Must come before IsUnassigned: the placeholder answers false there, and its empty raw value
    // would be written into the resource.
    if (IsOutOfSync(stored))
      return core::Success();
    // A stored property without a value is copied as a deletion, so the resource ends up
    // unassigned as well.
    if (stored.IsUnassigned())
      navigator.Delete();
    else
      navigator.Replace(stored.Raw());
    return navigator.Error();
  }

 private:
  // Delete leaves the navigator on the same property, so FilterRef can go on to copy into it.
  static core::Error reset(prop::Navigator& navigator) {
    if (annotationFlag(*navigator.Current()->Attribute(), "@ReadOnly", "reset"))
      navigator.Delete();
    return navigator.Error();
  }
};

class UUIDPropertyFilter final : public ByProperty {
 public:
  bool Supports(const spec::Attribute& attribute) const override {
    return attribute.Annotation("@UUID") != nullptr && !attribute.MultiValued() &&
           attribute.Type() == spec::TypeString;
  }

  core::Error Filter(const Context&, const spec::ResourceType&,
                     prop::Navigator& navigator) const override {
    if (navigator.HasError())
      return navigator.Error();
    // A value that is already present is kept, so an identifier is generated just for an
    // unassigned property.
    if (!navigator.Current()->IsUnassigned())
      return core::Success();
    navigator.Replace(core::system::generateUuid());
    return navigator.Error();
  }

  // With a stored version to compare against, nothing is generated, even when the property is
  // unassigned.
  core::Error FilterRef(const Context&, const spec::ResourceType&, prop::Navigator&,
                        prop::Navigator&) const override {
    return core::Success();
  }
};

// A decimal as the default text form writes it: the shortest digits that read back, in
// exponent form when the exponent is below -4 or at least 6 (1.5, 100000, 1e+06, 1e-05).
std::string decimalText(double value) {
  // NaN and the infinities leave before the exponent is parsed: their text has no 'e', so stoi
  // would get a word instead of a number and throw.
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "+Inf" : "-Inf";
  // Large enough for both forms: the shortest scientific text of a double takes at most 24
  // characters, and the fixed form is written just for exponents from -4 to 5.
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string scientific(buffer, end);
  const std::size_t e = scientific.find('e');
  // The exponent is read from the scientific text, sign included. 100000 gives "1e+05", so 5, and
  // is written again as "100000"; 1000000 gives "1e+06", so 6, and stays as it is.
  const int exponent = std::stoi(scientific.substr(e + 1));
  if (exponent < -4 || exponent >= 6) {
    // to_chars writes at least two exponent digits with a sign, as wanted.
    return scientific;
  }
  auto [fixedEnd, fixedError] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, fixedEnd);
}

// The default text form of a raw value: texts as they are, numbers in decimal, booleans as
// true or false, lists in brackets with blanks between the elements, tables as map[k:v ...].
std::string defaultText(const prop::RawValue& value) {
  // Each accessor gives null when the value is of another type, so the first match decides the
  // form.
  if (const std::string* text = value.asText())
    return *text;
  if (const std::int64_t* number = value.asInt64())
    return std::to_string(*number);
  if (const std::uint64_t* number = value.asUint64())
    return std::to_string(*number);
  if (const double* number = value.asDouble())
    return decimalText(*number);
  if (const bool* flag = value.asBool())
    return *flag ? "true" : "false";
  std::string out;
  if (const prop::RawValue::List* list = value.asList()) {
    // Elements are formatted recursively: the numbers 1 and 2 give "[1 2]", and a list inside a
    // list gets its own brackets.
    for (const prop::RawValue& element : *list)
      out += (out.empty() ? "" : " ") + defaultText(element);
    return "[" + out + "]";
  }
  if (const prop::RawValue::Table* table = value.asTable()) {
    // Entries come in the table's own iteration order, for example "map[a:1 b:true]".
    for (const auto& [key, element] : *table)
      out += (out.empty() ? "" : " ") + key + ":" + defaultText(element);
    return "map[" + out + "]";
  }
  return "<nil>";
}

class ValidationPropertyFilter final : public ByProperty {
 public:
  explicit ValidationPropertyFilter(db::DBPtr database) : database_(std::move(database)) {}

  // Takes every attribute, since each rule decides for itself whether it applies.
  bool Supports(const spec::Attribute&) const override { return true; }

  core::Error Filter(const Context& context, const spec::ResourceType&,
                     prop::Navigator& navigator) const override {
    return check(context, navigator, nullptr);
  }

  core::Error FilterRef(const Context& context, const spec::ResourceType&,
                        prop::Navigator& navigator,
                        prop::Navigator& referenceNavigator) const override {
    // Passes the address of the navigator's top entry, which stays valid because check never moves
    // the reference navigator. A null pointer means there is no stored version at all, while the
    // placeholder means this property has no counterpart in it.
    return check(context, navigator, &referenceNavigator.Current());
  }

 private:
  // The rules in order; immutability only against a stored property.
  core::Error check(const Context& context, prop::Navigator& navigator,
                    const prop::PropertyPtr* stored) const {
    // The first broken rule ends the check. The rules that look just at the property come first,
    // and the database is queried last, for a property that passed them.
    if (navigator.HasError())
      return navigator.Error();
    const prop::Property& property = *navigator.Current();
    if (core::Error error = required(property))
      return error;
    if (core::Error error = canonical(property))
      return error;
    if (stored != nullptr) {
      if (core::Error error = immutable(property, *stored))
        return error;
    }
    return unique(context, navigator);
  }

  static core::Error required(const prop::Property& property) {
    const spec::Attribute& attribute = *property.Attribute();
    if (attribute.Required() && property.IsUnassigned())
      return tools::wrap(spec::ErrInvalidValue, "'" + attribute.Path() + "' is required",
                         ERROR_LOCATION);
    return core::Success();
  }

  static core::Error canonical(const prop::Property& property) {
    const spec::Attribute& attribute = *property.Attribute();
    // Canonical values are suggestions unless the attribute carries "@Enum". An unassigned
    // property passes here; whether it may be empty is decided by required.
    if (attribute.CountCanonicalValues() == 0 || attribute.Annotation("@Enum") == nullptr ||
        property.IsUnassigned())
      return core::Success();
    const prop::RawValue raw = property.Raw();
    const std::string* text = raw.asText();
    // A value that is not a text, such as a list, is not compared here.
    if (text == nullptr)
      return core::Success();
    const bool exact = attribute.CaseExact();
    // Unless the attribute is case-exact, both sides are lowered: "WORK" then conforms to a
    // canonical "Work", while a case-exact attribute rejects it.
    const std::string wanted = exact ? *text : spec::lowerCase(*text);
    if (attribute.ExistsCanonicalValue([&](const std::string& canonical) {
          return (exact ? canonical : spec::lowerCase(canonical)) == wanted;
        }))
      return core::Success();
    return tools::wrap(spec::ErrInvalidValue,
                       "value of '" + attribute.Path() + "' does not conform to canonicalValues",
                       ERROR_LOCATION);
  }

  // An immutable value may be set once: an unassigned stored value lets anything through.
  static core::Error immutable(const prop::Property& property, const prop::PropertyPtr& stored) {
    const spec::Attribute& attribute = *property.Attribute();
    // The placeholder has to be sorted out before the comparison below, because it claims to be
    // assigned and matches nothing, so a property without a counterpart would be refused as
    // changed.
    if (!stored || IsOutOfSync(*stored) || attribute.Mutability() != spec::MutabilityImmutable)
      return core::Success();
    // With "a" stored, an incoming "a" passes and "b" fails.
    if (!stored->IsUnassigned() && !property.Matches(*stored))
      return tools::wrap(spec::ErrMutability, "'" + attribute.Path() + "' is immutable",
                         ERROR_LOCATION);
    return core::Success();
  }

  core::Error unique(const Context& context, prop::Navigator& navigator) const {
    const prop::Property& property = *navigator.Current();
    const spec::Attribute& attribute = *property.Attribute();
    // Unassigned properties are not compared, so many resources may leave a unique attribute
    // empty.
    if (attribute.Uniqueness() != spec::UniquenessServer || property.IsUnassigned())
      return core::Success();
    // The id is looked up from the root, because the navigator may stand deep in the tree; the
    // lookup does not move it.
    core::Result<prop::PropertyPtr> id =
        navigator.Source()->ChildAtIndex(prop::RawValue(std::string_view("id")));
    // Without an id the query could not leave out the resource itself, so the check fails. A
    // filter that generates the id must therefore have run on it before a unique property is
    // validated.
    if (!id || !*id || (*id)->Attribute()->ID() != "id" || (*id)->IsUnassigned())
      return tools::wrap(spec::ErrInternal, "no id", ERROR_LOCATION);
    // Both values go in as quoted literals whatever their type, so no value can change what
    // the filter means, and each compares with exactly the value.
    const std::string filter = "(id ne " +
                               crud::expr::QuoteFilterString(defaultText((*id)->Raw())) +
                               ") and (" + attribute.Path() + " eq " +
                               crud::expr::QuoteFilterString(defaultText(property.Raw())) + ")";
    // For id 7 and userName bob the filter reads (id ne "7") and (userName eq "bob"). The first
    // half leaves out the stored copy of this resource, so saving it again with the same value
    // passes.
    core::Result<std::int64_t> count = database_->Count(context, filter);
    // A failed query is returned as an error and never taken to mean that the value is unique.
    if (!count)
      return count.error();
    if (*count > 0)
      return tools::wrap(spec::ErrUniqueness, "value of '" + attribute.Path() + "' is not unique",
                         ERROR_LOCATION);
    return core::Success();
  }

  // Used by unique alone; the other rules need no database.
  db::DBPtr database_;
};

}  // namespace

ByPropertyPtr ReadOnlyFilter() {
  return std::make_shared<ReadOnlyPropertyFilter>();
}

ByPropertyPtr UUIDFilter() {
  return std::make_shared<UUIDPropertyFilter>();
}

ByPropertyPtr ValidationFilter(db::DBPtr database) {
  return std::make_shared<ValidationPropertyFilter>(std::move(database));
}

}  // namespace scim::service::filter
