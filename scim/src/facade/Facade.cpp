/*
 * Copies values between the bound fields of a record and a SCIM resource, in both directions. A
 * binding pairs a typed pointer with a comma-separated list of paths; a path is compiled, followed
 * node by node with a navigator, and the property at its end is written from the field or read
 * into it. Export makes the list elements that a path's filter asks for, while import only looks
 * for them. The field's type has to suit the attribute before a value moves, and the first error
 * ends the walk.
 */
#include <scim/facade/Facade.hpp>

#include <unordered_map>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

#include <scim/crud/Operations.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/facade/internal/Setters.hpp>
#include <scim/schema/Errors.hpp>

#include "../prop/DateTimeText.hpp"

namespace scim::facade {

const core::Error ErrNilInput(kErrorCategory, 1, "the input object is nil", core::ErrorLocation());
const core::Error ErrInputType(kErrorCategory, 2, "the input object has a wrong type",
                               core::ErrorLocation());
const core::Error ErrDisallowedOperator(kErrorCategory, 3, "a filter contains disallowed operators",
                                        core::ErrorLocation());
const core::Error ErrSCIMPath(kErrorCategory, 4, "the input object contains an invalid SCIM path",
                              core::ErrorLocation());

namespace {

using crud::expr::Expression;
using prop::DefaultNavigator;
using prop::PropertyPtr;
using prop::RawValue;

// The codes of the plain errors beside the four values (5 is the setters' refusal).
constexpr int kConversionCode = 6;
constexpr int kDateParseCode = 7;

// The dateTime range a signed seconds count can be written in (years 0000 to 9999).
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

enum class Kind { unsupported, boolean, int64, float64, text };

// What a field can hold, read off its C++ type alone. The two flags are never both set: a
// std::optional<bool> gives {boolean, true, false} and a std::vector<std::string> gives {text,
// false, true}.
struct Shape {
  Kind kind = Kind::unsupported;
  bool optional = false;
  bool list = false;
};

// Calls `f` with the pointer the field holds; an unsupported field passes a null
// UnsupportedField pointer.
template <typename F>
decltype(auto) visitPointer(const FieldRef& field, F&& f) {
  return std::visit(
      [&](auto held) -> decltype(auto) {
        // For an UnsupportedField the callback gets a typed null: it may use the pointer's type
        // but must not read through it.
        if constexpr (std::is_same_v<decltype(held), UnsupportedField>)
          return f(static_cast<UnsupportedField*>(nullptr));
        else
          return f(held);
      },
      field);
}

template <typename T>
constexpr bool isOptional = false;
template <typename T>
constexpr bool isOptional<std::optional<T>> = true;
template <typename T>
constexpr bool isList = false;
template <typename T>
constexpr bool isList<std::vector<T>> = true;

template <typename E>
constexpr Kind kindOf() {
  // The match is exact, without conversions: an int or a float would come out as unsupported.
  if constexpr (std::is_same_v<E, bool>)
    return Kind::boolean;
  else if constexpr (std::is_same_v<E, std::int64_t>)
    return Kind::int64;
  else if constexpr (std::is_same_v<E, double>)
    return Kind::float64;
  else if constexpr (std::is_same_v<E, std::string>)
    return Kind::text;
  else
    return Kind::unsupported;
}

Shape shapeOf(const FieldRef& field) {
  return visitPointer(field, [](auto* pointer) -> Shape {
    using T = std::remove_pointer_t<decltype(pointer)>;
    if constexpr (isOptional<T>)
      return Shape{kindOf<typename T::value_type>(), true, false};
    else if constexpr (isList<T>)
      return Shape{kindOf<typename T::value_type>(), false, true};
    else
      return Shape{kindOf<T>(), false, false};
  });
}

// The field's value in raw form: null for an empty optional, a list for a list field.
RawValue rawOf(const FieldRef& field) {
  return visitPointer(field, [](auto* pointer) -> RawValue {
    using T = std::remove_pointer_t<decltype(pointer)>;
    // This case comes first because its pointer is null, while the others read through theirs.
    if constexpr (std::is_same_v<T, UnsupportedField>) {
      return RawValue();
    } else if constexpr (isOptional<T>) {
      return *pointer ? RawValue(**pointer) : RawValue();
    } else if constexpr (isList<T>) {
      RawValue::List list;
      // The cast matters for std::vector<bool>, whose elements are proxy objects and not bools.
      for (const auto& element : *pointer)
        list.emplace_back(static_cast<typename T::value_type>(element));
      return RawValue(std::move(list));
    } else {
      return RawValue(*pointer);
    }
  });
}

// An int64 also suits a dateTime and then means seconds since the start of 1970; a text field does
// not suit one. No kind suits a complex attribute.
bool kindSuits(Kind kind, spec::Type type) {
  switch (kind) {
    case Kind::boolean:
      return type == spec::TypeBoolean;
    case Kind::int64:
      return type == spec::TypeInteger || type == spec::TypeDateTime;
    case Kind::float64:
      return type == spec::TypeDecimal;
    case Kind::text:
      return type == spec::TypeString || type == spec::TypeReference || type == spec::TypeBinary;
    case Kind::unsupported:
      break;
  }
  return false;
}

// The type check made before any value moves.
bool fieldSuits(const Shape& shape, const spec::Attribute& attribute) {
  return shape.list == attribute.MultiValued() && kindSuits(shape.kind, attribute.Type());
}

// Calls `action(field, path)` for each path of each field in order; the first error ends it.
template <typename Action>
core::Error walkFields(const std::vector<FieldBinding>& fields, Action&& action) {
  for (const FieldBinding& field : fields) {
    std::string_view rest = field.paths;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view path = rest.substr(0, comma);
      // Empty pieces are skipped, so "a,,b" gives "a" and "b". The split is made at each comma,
      // which means that a path cannot hold one itself, and spaces around a comma stay part of the
      // path.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (path.empty())
        continue;
      if (core::Error error = action(field, path))
        return error;
    }
  }
  return core::Success();
}

// The first element of the current multi-valued property that satisfies the filter.
PropertyPtr firstSatisfying(const prop::Property& list, const Expression& filter) {
  PropertyPtr found;
  const auto each = [&](std::size_t, const PropertyPtr& element) -> core::Error {
    auto holds = crud::EvaluateExpressionOnProperty(element, filter);
    // An element on which the filter cannot be evaluated counts as not matching. The callback
    // returns success after a hit as well, so the test of found is what keeps the first match.
    if (found == nullptr && holds && *holds)
      found = element;
    return core::Success();
  };
  core::ignore(list.ForEachChild(each), "the callback never fails, so neither does the walk");
  return found;
}

// Selects by address and not by value, since two elements of a list may hold the same content.
void enter(DefaultNavigator& nav, const PropertyPtr& element) {
  nav.Where(
      [target = element.get()](const prop::Property& candidate) { return &candidate == target; });
}

core::Error whereSatisfying(DefaultNavigator& nav, const Expression& filter) {
  PropertyPtr element = firstSatisfying(*nav.Current(), filter);
  // With no match, a predicate that refuses each candidate leaves the miss to the navigator, whose
  // own error is what the caller gets.
  if (element != nullptr)
    enter(nav, element);
  else
    nav.Where([](const prop::Property&) { return false; });
  return nav.Error();
}

core::Error conversionError(const std::string& what, std::string_view text) {
  return core::Error(kErrorCategory, kConversionCode,
                     "cannot convert " + tools::quote(text) + " to " + what, ERROR_LOCATION);
}

// A condition's text as the value of the sub-attribute it names.
core::Result<RawValue> convert(const spec::Attribute& attribute, std::string_view text) {
  switch (attribute.Type()) {
    case spec::TypeInteger: {
      std::int64_t value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text has to be used up: "12x" stops at the "x" and is refused, as are an empty
      // text and a number that does not fit 64 bits.
      if (error != std::errc() || end != text.data() + text.size())
        return core::unexpected(conversionError("an integer", text));
      return RawValue(value);
    }
    case spec::TypeDecimal: {
      double value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size())
        return core::unexpected(conversionError("a decimal", text));
      return RawValue(value);
    }
    case spec::TypeBoolean:
      // The spellings are compared exactly, so "tRUE" is refused.
      for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes)
          return RawValue(true);
      }
      for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no)
          return RawValue(false);
      }
      return core::unexpected(conversionError("a boolean", text));
    default:
      return RawValue(std::string(text));
  }
}

// Moves onto the element of the current multi-valued property that satisfies the filter,
// first appending one built from the filter's conditions when none does. Only "and" and "eq"
// can say what a new element holds.
core::Error selectOrCreate(DefaultNavigator& nav, const Expression& filter) {
  const PropertyPtr list = nav.Current();
  if (!list->Attribute()->MultiValued())
    return ErrSCIMPath;
  // An element that matches is taken before the operators are looked at, so a filter with "sw"
  // works here as long as some element satisfies it, and is refused below when one has to be made.
  if (PropertyPtr element = firstSatisfying(*list, filter)) {
    enter(nav, element);
    return nav.Error();
  }
  RawValue::Table table;
  // An explicit stack, so that a long row of "and" needs no recursion. Each "eq" gives one entry
  // of the new element: with a boolean primary, type eq "work" and primary eq true yields a type
  // of work and a primary of true.
  std::vector<const Expression*> pending{&filter};
  while (!pending.empty()) {
    const Expression* node = pending.back();
    pending.pop_back();
    if (node->Token() != "and" && node->Token() != "eq")
      return ErrDisallowedOperator;
    if (node->Token() == "and") {
      for (const Expression* operand : {node->Left(), node->Right()}) {
        if (operand == nullptr || !operand->IsOperator())
          return ErrSCIMPath;
        pending.push_back(operand);
      }
      continue;
    }
    if (node->Left() == nullptr || node->Right() == nullptr)
      return ErrSCIMPath;
    const spec::AttributePtr sub = list->Attribute()->SubAttributeForName(node->Left()->Token());
    if (sub == nullptr)
      return ErrSCIMPath;
    std::string_view text = node->Right()->Token();
    // The literal's token still has its quotes, while the value to store is the text between them.
    while (!text.empty() && text.front() == '"')
      text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
      text.remove_suffix(1);
    auto value = convert(*sub, text);
    if (!value)
      return value.error();
    // The key is the attribute's own name, not the filter's spelling of it.
    table[sub->Name()] = std::move(*value);
  }
  nav.Add(RawValue(std::move(table)));
  if (nav.HasError())
    return nav.Error();
  // The filter is evaluated again to move onto the element just added. If that element does not
  // satisfy it, the miss is reported, as for type eq "a" and type eq "b", which a single value
  // cannot meet.
  return whereSatisfying(nav, filter);
}

core::Error setValue(DefaultNavigator& nav, const FieldBinding& field, const Shape& shape) {
  const spec::Attribute& attribute = *nav.Current()->Attribute();
  if (!fieldSuits(shape, attribute))
    return ErrInputType;
  RawValue value = rawOf(field.ref);
  if (shape.kind == Kind::int64 && !shape.list && attribute.Type() == spec::TypeDateTime) {
    // The pointer is not null here: the kind is int64, and exportOne has already turned empty
    // optionals away. The bounds are inclusive, so 253402300799 passes and 253402300800 is
    // refused.
    const std::int64_t seconds = *value.asInt64();
    if (seconds < kFirstSecond || seconds > kLastSecond)
      return tools::wrap(spec::ErrInvalidValue,
                         std::to_string(seconds) + " seconds lie outside the dateTime range",
                         ERROR_LOCATION);
    value = RawValue(prop::formatDateTime(prop::Instant{seconds, 0}));
  }
  nav.Replace(value);
  return nav.Error();
}

// The field paths compiled once per thread: a record has a fixed set of them, and every
// export and import of a record walks them all.
core::Result<const Expression*> compiledPath(std::string_view path) {
  // One map per thread needs no lock. The key string is kept too, so that its buffer is reused
  // from one lookup to the next.
  thread_local std::unordered_map<std::string, crud::expr::ExpressionPtr> compiled;
  thread_local std::string key;
  key.assign(path);
  if (auto found = compiled.find(key); found != compiled.end())
    return found->second.get();
  auto made = crud::expr::CompilePath(path);
  if (!made)
    return core::unexpected(made.error());
  // A record's paths are few; anything beyond this many is compiled each time it comes.
  constexpr std::size_t kKept = 256;
  // Clearing destroys the trees behind pointers handed out earlier on this thread, so a caller has
  // to be done with one path before the next is asked for; exportOne and importOne each ask once.
  if (compiled.size() >= kKept)
    compiled.clear();
  return compiled.emplace(key, std::move(*made)).first->second.get();
}

core::Error exportOne(prop::Resource& resource, const FieldBinding& field, std::string_view path) {
  const Shape shape = shapeOf(field.ref);
  // A null optional exports nothing.
  if (shape.optional && rawOf(field.ref).isNull())
    return core::Success();
  auto compiled = compiledPath(path);
  if (!compiled)
    return compiled.error();
  DefaultNavigator nav = resource.Navigator();
  // For emails[type eq "work"].value the loop steps onto "emails", moves to the matching element
  // or makes one, steps onto "value" and writes the field there.
  for (const Expression* node = *compiled; node != nullptr; node = node->Next()) {
    if (node->IsPath()) {
      // A single complex property holds every child already: adding an empty one to it
      // changes nothing. Anything else (a list, which makes an element) gets it.
      const spec::Attribute& current = *nav.Current()->Attribute();
      if (current.MultiValued() || current.Type() != spec::TypeComplex)
        nav.Add(RawValue(RawValue::Table{{node->Token(), RawValue()}}));
      nav.Dot(node->Token());
      if (nav.HasError())
        return nav.Error();
      if (node->Next() == nullptr)
        return setValue(nav, field, shape);
      continue;
    }
    if (!node->IsRootOfFilter())
      return ErrSCIMPath;
    if (core::Error error = selectOrCreate(nav, *node))
      return error;
  }
  // Reached when a path ends in a filter: the element has been selected or made, and no value is
  // written.
  return core::Success();
}

// Only the seconds of the parsed instant are kept, as an int64 field holds no more.
core::Result<std::int64_t> secondsOf(const std::string& text) {
  std::optional<prop::Instant> instant = prop::parseDateTime(text);
  if (!instant)
    return core::unexpected(core::Error(kErrorCategory, kDateParseCode,
                                        "cannot parse " + tools::quote(text) + " as a dateTime",
                                        ERROR_LOCATION));
  return instant->seconds;
}

// A list field from the elements of a multi-valued property.
core::Error importList(const FieldBinding& field, const prop::Property& property) {
  const RawValue raw = property.Raw();
  const RawValue::List* elements = raw.asList();
  // A property whose raw value is not a list leaves the field as it was.
  if (elements == nullptr)
    return core::Success();
  const spec::Type type = property.Attribute()->Type();
  // The type held picks the branch, and each branch fills out completely before assigning it, so a
  // dateTime that fails to parse leaves the field untouched. An element without a value of the
  // wanted type becomes an empty string, 0 or false, which keeps the positions aligned; for a
  // dateTime it goes to the parser as an empty text.
  if (auto* texts = std::get_if<std::vector<std::string>*>(&field.ref)) {
    std::vector<std::string> out;
    for (const RawValue& element : *elements)
      out.push_back(element.asText() ? *element.asText() : std::string());
    **texts = std::move(out);
  } else if (auto* integers = std::get_if<std::vector<std::int64_t>*>(&field.ref)) {
    std::vector<std::int64_t> out;
    for (const RawValue& element : *elements) {
      if (type == spec::TypeDateTime) {
        auto seconds = secondsOf(element.asText() ? *element.asText() : std::string());
        if (!seconds)
          return seconds.error();
        out.push_back(*seconds);
      } else {
        out.push_back(element.asInt64() ? *element.asInt64() : 0);
      }
    }
    **integers = std::move(out);
  } else if (auto* decimals = std::get_if<std::vector<double>*>(&field.ref)) {
    std::vector<double> out;
    for (const RawValue& element : *elements)
      out.push_back(element.asDouble() ? *element.asDouble() : 0);
    **decimals = std::move(out);
  } else if (auto* flags = std::get_if<std::vector<bool>*>(&field.ref)) {
    std::vector<bool> out;
    for (const RawValue& element : *elements)
      out.push_back(element.asBool() != nullptr && *element.asBool());
    **flags = std::move(out);
  }
  return core::Success();
}

core::Error importSingle(const FieldBinding& field, const prop::Property& property) {
  const RawValue raw = property.Raw();
  // Holds whatever stopped the transfer, be it a setter's refusal or a dateTime that does not
  // parse; the caller gets ErrInputType for both.
  core::Error refused;
  switch (property.Attribute()->Type()) {
    case spec::TypeString:
    case spec::TypeReference:
    case spec::TypeBinary:
      refused = internal::SetString(field.ref, raw.asText() ? *raw.asText() : std::string());
      break;
    case spec::TypeInteger:
      refused = internal::SetInt64(field.ref, raw.asInt64() ? *raw.asInt64() : 0);
      break;
    case spec::TypeDecimal:
      refused = internal::SetFloat64(field.ref, raw.asDouble() ? *raw.asDouble() : 0);
      break;
    case spec::TypeBoolean:
      refused = internal::SetBool(field.ref, raw.asBool() != nullptr && *raw.asBool());
      break;
    case spec::TypeDateTime: {
      auto seconds = secondsOf(raw.asText() ? *raw.asText() : std::string());
      refused = seconds ? internal::SetInt64(field.ref, *seconds) : seconds.error();
      break;
    }
    case spec::TypeComplex:
      break;
  }
  return refused ? ErrInputType : core::Success();
}

core::Error importOne(const prop::Resource& resource, const FieldBinding& field,
                      std::string_view path) {
  auto compiled = compiledPath(path);
  if (!compiled)
    return compiled.error();
  DefaultNavigator nav = resource.Navigator();
  for (const Expression* node = *compiled; node != nullptr; node = node->Next()) {
    // Unlike export, this adds nothing to the resource: a filter selects among the elements
    // present, and an error left in the navigator ends the import.
    if (node->IsPath())
      nav.Dot(node->Token());
    else if (node->IsRootOfFilter())
      core::ignore(whereSatisfying(nav, *node), "its error stays in `nav`, checked below");
    else
      return ErrSCIMPath;
    if (nav.HasError())
      return nav.Error();
  }
  const prop::Property& property = *nav.Current();
  // An unassigned property leaves the field with the value it had before the import. As this test
  // comes before the type check, an unsuitable field is reported only when there is a value to
  // move.
  if (property.IsUnassigned())
    return core::Success();
  if (!fieldSuits(shapeOf(field.ref), *property.Attribute()))
    return ErrInputType;
  if (property.Attribute()->MultiValued())
    return property.Attribute()->Type() == spec::TypeComplex ? core::Success()
                                                             : importList(field, property);
  return importSingle(field, property);
}

}  // namespace

core::Result<prop::Resource> exportFields(const std::vector<FieldBinding>& fields,
                                          const spec::ResourceTypePtr& resourceType) {
  prop::Resource resource = prop::NewResource(resourceType);
  const std::string mainSchema = resourceType->Schema() ? resourceType->Schema()->ID() : "";
  // This and meta.resourceType are set before the fields are walked, so a field bound to one of
  // the two paths replaces the value set here.
  if (core::Error error = crud::Add(resource, "schemas", RawValue(mainSchema)))
    return core::unexpected(error);
  if (core::Error error = crud::Add(resource, "meta.resourceType", RawValue(resourceType->Name())))
    return core::unexpected(error);
  core::Error error = walkFields(fields, [&](const FieldBinding& field, std::string_view path) {
    return exportOne(resource, field, path);
  });
  if (error)
    return core::unexpected(error);
  return resource;
}

core::Error importFields(const prop::Resource& resource, const std::vector<FieldBinding>& fields) {
  // Fields written before an error keep their new values, as nothing is rolled back. When one
  // field lists several paths, each assigned property overwrites the one before it and the last
  // stands, whereas export writes the one value to each path.
  return walkFields(fields, [&](const FieldBinding& field, std::string_view path) {
    return importOne(resource, field, path);
  });
}

}  // namespace scim::facade
