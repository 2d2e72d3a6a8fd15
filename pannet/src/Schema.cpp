#include <pannet/Schema.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>

#include <re2/re2.h>

#include <shared_core/json/Json.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>
#include <tools_common/HalveryHandler.hpp>

#include "JsonText.hpp"

namespace pannet::schema {

std::string displayName(ValueType type) {
  switch (type) {
    case ValueType::String:
      return "text";
    case ValueType::Boolean:
      return "boolean";
    case ValueType::Float:
      return "numeric";
    case ValueType::StringList:
      return "text list";
  }
  return "unknown";
}

core::json::Value StringValue::toJson() const {
  return core::json::Value(value_);
}
core::json::Value BoolValue::toJson() const {
  return core::json::Value(value_);
}
core::json::Value FloatValue::toJson() const {
  // Whole numbers are written without a fraction ("port": 5432), as clients expect them.
  if (std::isfinite(value_) && std::trunc(value_) == value_ &&
      std::fabs(value_) < 9007199254740992.0)
    return core::json::Value(static_cast<std::int64_t>(value_));
  return core::json::Value(value_);
}

std::string FloatValue::String() const {
  return tools::log::formatFloat(value_);
}

std::string StringListValue::String() const {
  std::string text;
  if (value_) {
    for (std::size_t i = 0; i < value_->size(); ++i) {
      if (i > 0)
        text += ",";
      text += (*value_)[i];
    }
  }
  return text;
}

core::json::Value StringListValue::toJson() const {
  if (!value_)
    return core::json::Value();
  core::json::Array array;
  for (const std::string& item : *value_)
    array.push_back(item);
  return array;
}

bool PatternConstraintDefinition::matches(std::string_view text) const {
  return Regexp && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *Regexp);
}

SectionSchemaPtr SectionSchema::multiValuedChild() const {
  for (const SectionSchemaPtr& child : Sections) {
    if (child->MultiValued)
      return child;
  }
  return nullptr;
}

namespace {

using core::json::Type;

core::Error schemaError(const std::string& message) {
  return tools::newError(message, ERROR_LOCATION);
}

core::Error attributeTypeError(const std::string& attribute, const std::string& expected,
                               const core::json::Value& found) {
  return schemaError("Attribute '" + attribute + "' must be of type " + expected +
                     ". Found value: " + detail::plainText(found));
}

core::Error requiredAttributeError(const std::string& attribute) {
  return schemaError("Attribute '" + attribute + "' is required");
}

core::Error unknownAttributeError(const std::string& attribute) {
  return schemaError("Unknown attribute '" + attribute + "'");
}

// The reader's own complaint about a member of the wrong JSON type.
core::Error memberTypeError(const std::string& name, const char* expected,
                            const core::json::Value& found) {
  return schemaError("cannot read member '" + name + "': expected a JSON " + expected + ", found " +
                     found.write());
}

bool isNumber(const core::json::Value& value) {
  return value.getType() == Type::INTEGER || value.getType() == Type::REAL;
}

core::Error checkAttributes(const core::json::Object& object,
                            const std::vector<std::string>& allowed,
                            const std::vector<std::string>& required) {
  for (const auto& member : object) {
    if (std::find(allowed.begin(), allowed.end(), member.getName()) == allowed.end())
      return unknownAttributeError(member.getName());
  }
  for (const std::string& name : required) {
    if (!object.hasMember(name))
      return requiredAttributeError(name);
  }
  return core::Success();
}

// Reads an optional member of one JSON kind; absent and null leave the target as it is.
template <typename T>
core::Error readMember(const core::json::Object& object, const std::string& name,
                       const char* expected, bool (core::json::Value::*is)() const,
                       T (core::json::Value::*get)() const, T* pTarget) {
  auto it = object.find(name);
  if (it == object.end())
    return core::Success();
  core::json::Value value = (*it).getValue();
  if (value.isNull())
    return core::Success();
  if (!(value.*is)())
    return memberTypeError(name, expected, value);
  *pTarget = (value.*get)();
  return core::Success();
}

core::Error readText(const core::json::Object& object, const std::string& name,
                     std::string* pText) {
  return readMember(object, name, "string", &core::json::Value::isString,
                    &core::json::Value::getString, pText);
}

core::Error readBool(const core::json::Object& object, const std::string& name, bool* pFlag) {
  return readMember(object, name, "boolean", &core::json::Value::isBool,
                    &core::json::Value::getBool, pFlag);
}

// Compiles an expression; the compiler's own message on failure.
core::Error compile(const std::string& expression, std::shared_ptr<const re2::RE2>* pRegexp) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto regexp = std::make_shared<const re2::RE2>(expression, options);
  if (!regexp->ok())
    return schemaError(regexp->error());
  *pRegexp = std::move(regexp);
  return core::Success();
}

// A {"regexp", "error"} object. `prefix` names the attributes in errors ("keyPattern." for a
// key pattern, nothing inside "constraints").
core::Error readPattern(const core::json::Value& value, const std::string& attribute,
                        const std::string& prefix, bool regexpRequired,
                        PatternConstraintDefinition* pPattern) {
  if (!value.isObject())
    return attributeTypeError(attribute, "object", value);
  core::json::Object object = value.getObject();
  auto regexp = object.find("regexp");
  if (regexp == object.end() && regexpRequired)
    return requiredAttributeError(prefix + "regexp");
  core::json::Value regexpValue =
      regexp == object.end() ? core::json::Value() : (*regexp).getValue();
  if (!regexpValue.isString())
    return attributeTypeError(prefix + "regexp", "string", regexpValue);
  if (core::Error error = compile(regexpValue.getString(), &pPattern->Regexp))
    return error;
  auto message = object.find("error");
  if (message == object.end() && regexpRequired)
    return requiredAttributeError(prefix + "error");
  core::json::Value messageValue =
      message == object.end() ? core::json::Value() : (*message).getValue();
  if (!messageValue.isString())
    return attributeTypeError(prefix + "error", "string", messageValue);
  pPattern->Error = messageValue.getString();
  return core::Success();
}

core::Error readConstraints(const core::json::Object& owner, ConstraintsPtr* pConstraints) {
  auto it = owner.find("constraints");
  if (it == owner.end())
    return core::Success();
  core::json::Value value = (*it).getValue();
  if (!value.isObject())
    return attributeTypeError("constraints", "object", value);
  core::json::Object object = value.getObject();
  bool required = false;
  if (auto r = object.find("required"); r != object.end()) {
    core::json::Value flag = (*r).getValue();
    if (!flag.isBool())
      return attributeTypeError("required", "boolean", flag);
    required = flag.getBool();
  }
  if (auto m = object.find("fromSections"); m != object.end()) {
    core::json::Value text = (*m).getValue();
    if (!text.isString())
      return attributeTypeError("fromSections", "string", text);
    *pConstraints = std::make_shared<SectionsConstraint>(required, text.getString());
    return core::Success();
  }
  if (auto m = object.find("fromUri"); m != object.end()) {
    core::json::Value text = (*m).getValue();
    if (!text.isString())
      return attributeTypeError("fromUri", "string", text);
    *pConstraints = std::make_shared<UriConstraint>(required, text.getString());
    return core::Success();
  }
  if (auto m = object.find("inList"); m != object.end()) {
    core::json::Value list = (*m).getValue();
    if (!list.isArray())
      return attributeTypeError("inList", "[]string", list);
    std::vector<std::string> values;
    for (const core::json::Value& item : list.getArray()) {
      if (!item.isString())
        return attributeTypeError("inList", "[]string", item);
      values.push_back(item.getString());
    }
    *pConstraints = std::make_shared<ListConstraint>(required, std::move(values));
    return core::Success();
  }
  if (auto m = object.find("pattern"); m != object.end()) {
    PatternConstraintDefinition pattern;
    if (core::Error error = readPattern((*m).getValue(), "pattern", "", false, &pattern))
      return error;
    *pConstraints = std::make_shared<PatternConstraint>(required, std::move(pattern));
    return core::Success();
  }
  struct Bound {
    const char* name;
    std::optional<double> RangeConstraint::*member;
  };
  const Bound bounds[] = {{"minimum", &RangeConstraint::Min},
                          {"maximum", &RangeConstraint::Max},
                          {"exclusiveMinimum", &RangeConstraint::ExclusiveMin},
                          {"exclusiveMaximum", &RangeConstraint::ExclusiveMax}};
  auto range = std::make_shared<RangeConstraint>(required);
  bool anyBound = false;
  for (const Bound& bound : bounds) {
    auto m = object.find(bound.name);
    if (m == object.end())
      continue;
    core::json::Value number = (*m).getValue();
    if (!isNumber(number))
      return attributeTypeError(bound.name, "float", number);
    (*range).*(bound.member) = number.getDouble();
    anyBound = true;
  }
  if (anyBound) {
    *pConstraints = std::move(range);
    return core::Success();
  }
  if (required) {
    *pConstraints = std::make_shared<RequiredConstraint>(true);
    return core::Success();
  }
  return attributeTypeError("constraints",
                            "object with at least one of 'required', 'fromKey', 'fromUri', "
                            "'inList', 'pattern', 'min', 'max', 'exclusiveMin', or "
                            "'exclusiveMax'",
                            value);
}

core::Error readDefault(const core::json::Value& value, ValueType type, ValuePtr* pDefault) {
  if (value.isNull())
    return core::Success();
  switch (type) {
    case ValueType::String:
      if (value.isString()) {
        *pDefault = std::make_shared<StringValue>(value.getString());
        return core::Success();
      }
      break;
    case ValueType::Boolean:
      if (value.isBool()) {
        *pDefault = std::make_shared<BoolValue>(value.getBool());
        return core::Success();
      }
      break;
    case ValueType::Float:
      if (isNumber(value)) {
        *pDefault = std::make_shared<FloatValue>(value.getDouble());
        return core::Success();
      }
      break;
    case ValueType::StringList:
      if (value.isArray()) {
        std::vector<std::string> items;
        for (const core::json::Value& item : value.getArray()) {
          if (!item.isString())
            return attributeTypeError("default", "[]string", value);
          items.push_back(item.getString());
        }
        *pDefault = std::make_shared<StringListValue>(std::move(items));
        return core::Success();
      }
      break;
  }
  return attributeTypeError("default", displayName(type), value);
}

core::Error decodeField(const core::json::Value& value, FieldSchemaPtr* pField) {
  if (!value.isObject())
    return schemaError("Configuration schema must be a JSON object");
  core::json::Object object = value.getObject();
  if (core::Error error = checkAttributes(
          object, {"name", "description", "source", "secure", "constraints", "type", "default"},
          {"name", "description", "type", "default"}))
    return error;
  auto field = std::make_shared<FieldSchema>();
  if (core::Error error = readText(object, "name", &field->Name))
    return error;
  if (core::Error error = readText(object, "description", &field->Description))
    return error;
  if (core::Error error = readText(object, "source", &field->Source))
    return error;
  if (core::Error error = readBool(object, "secure", &field->Secure))
    return error;
  core::json::Value type = (*object.find("type")).getValue();
  const std::string typeText = type.isString() ? type.getString() : std::string();
  if (typeText == "string")
    field->Type = ValueType::String;
  else if (typeText == "boolean")
    field->Type = ValueType::Boolean;
  else if (typeText == "float")
    field->Type = ValueType::Float;
  else if (typeText == "string-list")
    field->Type = ValueType::StringList;
  else
    return attributeTypeError("type", "string, boolean, float, or string-list", type);
  if (core::Error error =
          readDefault((*object.find("default")).getValue(), field->Type, &field->DefaultValue))
    return error;
  if (core::Error error = readConstraints(object, &field->Constraints))
    return error;
  *pField = std::move(field);
  return core::Success();
}

core::Error decodeSection(const core::json::Value& value, SectionSchemaPtr* pSection) {
  if (!value.isObject())
    return schemaError("Configuration schema must be a JSON object");
  core::json::Object object = value.getObject();
  if (core::Error error =
          checkAttributes(object,
                          {"name", "key", "source", "description", "docUrl", "docUrlLabel",
                           "sections", "constraints", "multiValued", "fields", "keyPattern"},
                          {"name", "key"}))
    return error;
  auto section = std::make_shared<SectionSchema>();
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &section->Name},     {"key", &section->Key},
      {"source", &section->Source}, {"description", &section->Description},
      {"docUrl", &section->DocUrl}, {"docUrlLabel", &section->DocUrlLabel}};
  for (const auto& [name, target] : texts) {
    if (core::Error error = readText(object, name, target))
      return error;
  }
  if (core::Error error = readBool(object, "multiValued", &section->MultiValued))
    return error;
  if (auto it = object.find("sections"); it != object.end() && !(*it).getValue().isNull()) {
    core::json::Value list = (*it).getValue();
    if (!list.isArray())
      return memberTypeError("sections", "array", list);
    for (const core::json::Value& child : list.getArray()) {
      SectionSchemaPtr decoded;
      if (core::Error error = decodeSection(child, &decoded))
        return error;
      section->Sections.push_back(std::move(decoded));
    }
  }
  if (auto it = object.find("fields"); it != object.end() && !(*it).getValue().isNull()) {
    core::json::Value list = (*it).getValue();
    if (!list.isArray())
      return memberTypeError("fields", "array", list);
    for (const core::json::Value& child : list.getArray()) {
      FieldSchemaPtr decoded;
      if (core::Error error = decodeField(child, &decoded))
        return error;
      section->Fields.push_back(std::move(decoded));
    }
  }
  if (core::Error error = readConstraints(object, &section->Constraints))
    return error;
  if (auto it = object.find("keyPattern"); it != object.end() && !(*it).getValue().isNull()) {
    PatternConstraintDefinition pattern;
    if (core::Error error =
            readPattern((*it).getValue(), "keyPattern", "keyPattern.", true, &pattern))
      return error;
    section->KeyPattern = std::move(pattern);
  }
  *pSection = std::move(section);
  return core::Success();
}

}  // namespace

core::Error NewConfigSchemaFromBytes(const std::string& bytes, SectionSchemaPtr* pRoot) {
  core::json::Value document;
  core::Error error = document.parse(bytes);
  if (!error)
    error = decodeSection(document, pRoot);
  if (error) {
    return tools::newError("Error parsing configuration schema: " + detail::errorMessage(error),
                           ERROR_LOCATION);
  }
  return core::Success();
}

SectionSchemaPtr GetConfigSchema() {
  static std::once_flag once;
  static SectionSchemaPtr parsedSchema;
  std::call_once(once, [] {
    if (core::Error error = NewConfigSchemaFromBytes(RawSchema(), &parsedSchema))
      tools::fatal(error.getMessage());
  });
  // A copy of the root record whose lists share the kept children.
  return std::make_shared<const SectionSchema>(*parsedSchema);
}

}  // namespace pannet::schema
