// JSON Schema (draft 4) validation, coercion and defaults, and the kind checks of the object
// and array parse operations.

#include <shared_core/json/Json.hpp>

#include <cstring>
#include <memory>

#include <rapidjson/pointer.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>

#include "JsonImpl.hpp"

namespace core::json {

namespace {

using SchemaDocument = rapidjson::GenericSchemaDocument<RValue, Allocator>;
using SchemaValidator = rapidjson::GenericSchemaValidator<SchemaDocument>;
using Pointer = SchemaDocument::PointerType;
using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, Allocator>;

// A parsed schema text; its content is released without deep recursion.
struct SchemaSource {
  Document document{&sharedAllocator(), 1024, &sharedAllocator()};
  // The destructor body runs before the members are destroyed, so the tree has already been taken
  // apart when the destructor of `document` runs.
  ~SchemaSource() { releaseValue(document); }
};

// A schema text and the schema document compiled from it.
struct CompiledSchema {
  SchemaSource source;
  // Stays null until the source has parsed, so it may be dereferenced only after `compileSchema`
  // has succeeded.
  std::unique_ptr<SchemaDocument> schema;
};

// Parses the schema text strictly and compiles it; a parse error names the offset.
Error compileSchema(const std::string& text, CompiledSchema& compiled) {
  rapidjson::ParseResult result = parseStrict(compiled.source.document, text);
  if (result.IsError()) {
    Error error = makeParseCategoryError(result.Code(), ERROR_LOCATION);
    error.addProperty("offset", std::to_string(result.Offset()));
    return error;
  }
  compiled.schema = std::make_unique<SchemaDocument>(compiled.source.document);
  return Success();
}

// The pointer as a URI fragment, percent-encoded: a member "a b" under the root gives "#/a%20b",
// and the root itself gives "#".
std::string uriFragment(const Pointer& pointer) {
  StringBuffer buffer;
  pointer.StringifyUriFragment(buffer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The same kind of path without the "#" and the percent-encoding: "/a b" for that member, and an
// empty string for the root.
std::string plainPointer(const Pointer& pointer) {
  StringBuffer buffer;
  pointer.Stringify(buffer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string keywordOf(const SchemaValidator& validator) {
  // The keyword can be null, and a std::string must not be built from a null pointer.
  const char* keyword = validator.GetInvalidSchemaKeyword();
  return keyword ? keyword : "";
}

// Replays the value into the validator as a stream of parse events. The verdict is taken from the
// validator itself, which keeps its state between runs: one that has been used needs `Reset()`
// before it comes here again.
bool runValidator(const RValue& value, SchemaValidator& validator) {
  emitValue(value, validator, false);
  return validator.IsValid();
}

// The caller passes its own location, so the error points at the public method and not at this
// helper. These errors carry "schema", "keyword" and "document", whereas an error in the schema
// text carries "offset".
Error validateWith(const RValue& value, const SchemaDocument& schema,
                   const ErrorLocation& location) {
  SchemaValidator validator(schema);
  if (runValidator(value, validator))
    return Success();
  Error error = makeParseCategoryError(rapidjson::kParseErrorUnspecificSyntaxError, location);
  error.addProperty("schema", uriFragment(validator.GetInvalidSchemaPointer()));
  error.addProperty("keyword", keywordOf(validator));
  error.addProperty("document", uriFragment(validator.GetInvalidDocumentPointer()));
  return error;
}

// The kind schemas are fixed texts; they are compiled once and shared, since a compiled
// schema document is only read while validating.
const SchemaDocument& kindSchema(bool object) {
  // Function statics are initialized once even when threads race here. The first call compiles
  // both schemas, whichever kind it asks for.
  static const auto compile = [](const char* text) {
    auto compiled = std::make_unique<CompiledSchema>();
    core::ignore(compileSchema(text, *compiled),
                 "the texts are fixed, valid JSON: compiling them cannot fail");
    return compiled;
  };
  static const std::unique_ptr<CompiledSchema> objectSchema = compile("{ \"type\": \"object\" }");
  static const std::unique_ptr<CompiledSchema> arraySchema = compile("{ \"type\": \"array\" }");
  return object ? *objectSchema->schema : *arraySchema->schema;
}

bool sameLocation(const Pointer& a, const Pointer& b) {
  if (a.GetTokenCount() != b.GetTokenCount())
    return false;
  for (std::size_t i = 0; i < a.GetTokenCount(); ++i) {
    const auto& x = a.GetTokens()[i];
    const auto& y = b.GetTokens()[i];
    // Lengths are compared before the bytes, so memcmp never reads past the shorter name; names
    // may contain zero bytes, which rules out strcmp.
    if (x.index != y.index || x.length != y.length || std::memcmp(x.name, y.name, x.length) != 0) {
      return false;
    }
  }
  return true;
}

// Removes the value at `location`; does nothing when the path does not resolve.
void removeAt(RValue& root, const Pointer& location) {
  // The root has no parent to be removed from, so an empty path leaves the value as it is.
  std::size_t count = location.GetTokenCount();
  if (count == 0)
    return;
  const auto* tokens = location.GetTokens();
  RValue* current = &root;
  // Stops one token early, at the parent of the value to remove: for "/a/0/b" the walk takes "a"
  // and 0, and "b" is left as the last token.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const auto& token = tokens[i];
    if (current->IsObject()) {
      auto found = findMember(*current, token.name, token.length);
      if (found == current->MemberEnd())
        return;
      current = &found->value;
    } else if (current->IsArray()) {
      if (token.index == rapidjson::kPointerInvalidIndex || token.index >= current->Size())
        return;
      current = &(*current)[token.index];
    } else {
      // A scalar has no children, so the rest of the path cannot resolve.
      return;
    }
  }
  const auto& last = tokens[count - 1];
  if (current->IsObject()) {
    auto found = findMember(*current, last.name, last.length);
    if (found == current->MemberEnd())
      return;
    // The content is released first, while `found` still refers to it; erasing then closes the gap
    // and keeps the order of the other members.
    releaseValue(found->value);
    current->EraseMember(found);
  } else if (current->IsArray()) {
    if (last.index == rapidjson::kPointerInvalidIndex || last.index >= current->Size())
      return;
    auto position = current->Begin() + last.index;
    releaseValue(*position);
    // Later elements move down by one: erasing index 1 of [1,"x",2] gives [1,2], so a path into
    // this array found earlier may now name another element.
    current->Erase(position);
  }
}

const RValue* memberOf(const RValue& object, const char* name) {
  // The cast only satisfies the signature of `findMember`; nothing is written through it here.
  auto& mutableObject = const_cast<RValue&>(object);
  auto found = findMember(mutableObject, name, std::strlen(name));
  return found == mutableObject.MemberEnd() ? nullptr : &found->value;
}

// The defaults of one object schema, into `result` (made an empty object first).
void collectDefaults(const RValue& schema, RValue& result) {
  result.SetObject();
  const RValue* type = memberOf(schema, "type");
  // strcmp stops at a zero byte, so the length check is what refuses a longer string that merely
  // begins with "object" and a zero byte.
  if (!type || !type->IsString() || std::strcmp(type->GetString(), "object") != 0 ||
      type->GetStringLength() != 6) {
    return;
  }
  const RValue* properties = memberOf(schema, "properties");
  if (!properties || !properties->IsObject())
    return;
  for (const auto& property : properties->GetObject()) {
    if (!property.value.IsObject())
      continue;
    std::string name(property.name.GetString(), property.name.GetStringLength());
    TempValue found;
    // An explicit default wins over whatever the property's own schema would yield, and it is
    // copied because the schema must stay intact.
    if (const RValue* fallback = memberOf(property.value, "default")) {
      copyValue(found.value, *fallback);
      setMember(result, name, found.value);
      continue;
    }
    // Nested objects contribute only when something inside them has a default. With properties a
    // {"default":1}, b an object schema whose c has default 2, and d {"type":"string"}, the result
    // is {"a":1,"b":{"c":2}}; d comes back empty and is left out.
    collectDefaults(property.value, found.value);
    if (found.value.MemberCount() > 0)
      setMember(result, name, found.value);
  }
}

}  // namespace

Error Value::validate(const std::string& schema) const {
  CompiledSchema compiled;
  if (Error error = compileSchema(schema, compiled))
    return error;
  return validateWith(*impl_->value, *compiled.schema, ERROR_LOCATION);
}

// Removes what the schema refuses, one place per round, and validates the whole value again after
// each removal. With "a" required to be an integer if present, {"a":"x","b":1} fails at "/a",
// becomes {"b":1} and passes the second round. When an error is returned, removals already made
// stay made, and `coercedMembers` is appended to, not cleared.
Error Value::coerce(const std::string& schema, std::vector<std::string>& coercedMembers) {
  CompiledSchema compiled;
  if (Error error = compileSchema(schema, compiled))
    return error;
  SchemaValidator validator(*compiled.schema);
  RValue& value = *impl_->value;
  // A default pointer is the root, so a failure at the root in the first round counts as a repeat
  // and returns at once.
  Pointer previous;
  while (!runValidator(value, validator)) {
    Pointer location = validator.GetInvalidDocumentPointer();
    // Failing twice running at one location ends the loop; without this, a root failure, for which
    // `removeAt` does nothing, would repeat forever.
    if (sameLocation(location, previous)) {
      Error error =
          makeParseCategoryError(rapidjson::kParseErrorUnspecificSyntaxError, ERROR_LOCATION);
      error.addProperty("keyword", keywordOf(validator));
      error.addProperty("document", uriFragment(location));
      return error;
    }
    coercedMembers.push_back(plainPointer(location));
    removeAt(value, location);
    previous = location;
    validator.Reset();
  }
  return Success();
}

Error Value::parseWithSchema(const std::string& text, const std::string& schema) {
  // The text is parsed before the schema is looked at, so a failed validation leaves the parsed
  // content in this value.
  if (Error error = parse(text))
    return error;
  return validate(schema);
}

Error Object::getSchemaDefaults(const std::string& schema, Object& result) {
  Value parsed;
  if (Error error = parsed.parse(schema))
    return error;
  // The schema is read here as plain JSON and is not compiled. `root` refers into `parsed`, which
  // must outlive the collecting below.
  const RValue& root = *parsed.impl_->value;
  if (!root.IsObject()) {
    return makeParseCategoryError(rapidjson::kParseErrorValueInvalid, ERROR_LOCATION);
  }
  // Defaults are gathered aside and put into `result` only at the end, so an error leaves `result`
  // untouched. A root whose type is not "object" succeeds with an empty object.
  TempValue defaults;
  collectDefaults(root, defaults.value);
  replaceValue(*result.impl_->value, defaults.value);
  return Success();
}

// A kind schema constrains only the type of the root, so a root of the right kind is valid
// whatever it holds; the validator runs only to describe a failure.
Error Object::parse(const char* text) {
  if (text == nullptr)
    text = "";
  // A null text is read as an empty one, since strlen must not be given null.
  if (Error error = parseInto(*impl_->value, text, std::strlen(text)))
    return error;
  if (impl_->value->IsObject())
    return Success();
  return validateWith(*impl_->value, kindSchema(true), ERROR_LOCATION);
}

Error Object::parse(const std::string& text) {
  return parse(text.c_str());
}

Error Array::parse(const char* text) {
  if (text == nullptr)
    text = "";
  if (Error error = parseInto(*impl_->value, text, std::strlen(text)))
    return error;
  if (impl_->value->IsArray())
    return Success();
  // Reached only by text that parsed but is not an array: "{}" gives an error with keyword "type"
  // and document "#".
  return validateWith(*impl_->value, kindSchema(false), ERROR_LOCATION);
}

Error Array::parse(const std::string& text) {
  return parse(text.c_str());
}

}  // namespace core::json
