/*
 * Decodes the body of a patch request, checks its operations and turns their values into data
 * typed by the schema. The body is first validated as JSON by the scanner; a small cursor then
 * walks the text and copies out what is needed. An operation's value stays raw JSON at that stage,
 * because its type depends on the attribute that the path leads to. Validate is meant to run next,
 * and ParseValue last, once there is a resource to resolve the path against.
 */
#include <scim/service/Service.hpp>

#include <tools_common/Errors.hpp>

#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/json/Deserialize.hpp>
#include <scim/schema/Errors.hpp>

#include <scim/LowerCase.hpp>
#include "crud/Traverse.hpp"
#include "json/Scanner.hpp"
#include "json/Unquote.hpp"

namespace scim::service {
namespace {

constexpr const char* kPatchOpSchema = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads text that the scanner has already accepted as JSON, so it only has to find where
// things end. Nothing recurses: a value of any depth is passed over with a counter.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Skips white space and returns the next byte without consuming it, or a zero byte at the end of
  // the text.
  char peek() {
    while (at_ < text_.size() && isSpace(text_[at_]))
      ++at_;
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  // Consumes one byte whatever it is, so callers peek first to be placed on a significant one.
  void take() { ++at_; }

  // The value starting at the next significant byte, as its exact bytes.
  std::string_view value() {
    // Called for its effect of skipping white space, so that the slice starts at the value itself.
    peek();
    const std::size_t begin = at_;
    const char first = text_[at_];
    if (first == '"') {
      skipString();
    } else if (first == '{' || first == '[') {
      // Both kinds of bracket share one counter, which is enough because the scanner has already
      // checked that they pair up.
      std::size_t depth = 0;
      do {
        const char c = text_[at_];
        if (c == '"') {
          // Strings are passed over whole, so a bracket inside one, as in {"a":"}"}, is not
          // counted. The continue goes on to the loop test, where depth is at least 1.
          skipString();
          continue;
        }
        if (c == '{' || c == '[')
          ++depth;
        else if (c == '}' || c == ']')
          --depth;
        ++at_;
      } while (depth > 0);
    } else {
      // Numbers, true, false and null have no closing mark and end at white space, a comma or a
      // bracket: in [12,3] the first value is 12 and the comma is left for the caller.
      while (at_ < text_.size() && !isSpace(text_[at_]) && text_[at_] != ',' && text_[at_] != '}' &&
             text_[at_] != ']')
        ++at_;
    }
    return text_.substr(begin, at_ - begin);
  }

  // Calls `member` with each key of the object that starts here; the callback reads the
  // value. The object was validated, so keys decode.
  core::Error forEachMember(const std::function<core::Error(const std::string&)>& member) {
    // Consumes the opening brace, so the cursor must stand on it, as it does after a peek.
    take();
    if (peek() == '}') {
      take();
      return core::Success();
    }
    while (true) {
      // Keys are lower-cased here, so callbacks compare against lower-case names and "Operations"
      // matches "operations".
      const std::string key = spec::lowerCase(json::unquote(value()).value_or(std::string()));
      peek();
      take();  // ':'
      // The callback has to consume exactly one value, even for a key it ignores; otherwise the
      // byte read next would not be the comma or closing brace.
      if (core::Error error = member(key))
        return error;
      const char next = peek();
      take();
      if (next == '}')
        return core::Success();
    }
  }

  // Calls `element` for each element of the array that starts here.
  core::Error forEachElement(const std::function<core::Error()>& element) {
    // Works like forEachMember, without keys: the callback must consume one element each time.
    take();
    if (peek() == ']') {
      take();
      return core::Success();
    }
    while (true) {
      if (core::Error error = element())
        return error;
      const char next = peek();
      take();
      if (next == ']')
        return core::Success();
    }
  }

 private:
  void skipString() {
    ++at_;
    while (text_[at_] != '"')
      at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
  }

  // A view of the caller's text, which must outlive the cursor and the slices it returns.
  std::string_view text_;
  std::size_t at_ = 0;
};

// Names a JSON value by its first byte, for error messages. Null is not among the cases, as the
// callers deal with it beforehand.
const char* kindOf(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

// A decoding failure of the body: the request is malformed, but this is no engine error.
core::Error wrongKind(char first, const std::string& field) {
  return tools::newError(std::string("cannot unmarshal ") + kindOf(first) + " into " + field,
                         ERROR_LOCATION);
}

// A string member; null leaves the field as it was.
core::Error readText(Cursor& cursor, std::string& out, const char* field) {
  // Peek before value, since the kind is judged from the first byte and value moves past it. In
  // valid JSON a value that starts with n can only be null.
  const char first = cursor.peek();
  const std::string_view literal = cursor.value();
  if (first == 'n')
    return core::Success();
  if (first != '"')
    return wrongKind(first, field);
  out = json::unquote(literal).value_or(std::string());
  return core::Success();
}

// Reads one element of the operations array. Null leaves the operation with its defaults, and
// unknown members are passed over.
core::Error readOperation(Cursor& cursor, PatchOperation& operation) {
  const char first = cursor.peek();
  if (first == 'n') {
    cursor.value();
    return core::Success();
  }
  if (first != '{')
    return wrongKind(first, "PatchOperation");
  return cursor.forEachMember([&](const std::string& key) -> core::Error {
    if (key == "op")
      return readText(cursor, operation.Op, "PatchOperation.op");
    if (key == "path")
      return readText(cursor, operation.Path, "PatchOperation.path");
    if (key == "value") {
      cursor.peek();
      // Kept as the exact JSON text and copied, so it no longer depends on the body. A literal
      // null is stored as the text null, which is not empty and so counts as a value in Validate.
      operation.Value = std::string(cursor.value());
      return core::Success();
    }
    cursor.value();
    return core::Success();
  });
}

}  // namespace

core::Result<PatchPayload> DecodePatchPayload(std::string_view body) {
  // The cursor does no bounds or syntax checks of its own in most places, so nothing may be read
  // from the body before this check has passed.
  json::Scanner scanner;
  if (core::Error error = json::checkValid(body, scanner))
    return core::unexpected(tools::newError(tools::errorText(error), ERROR_LOCATION));
  PatchPayload payload;
  Cursor cursor(body);
  // A body that is just null decodes to an empty payload, which Validate then rejects for its
  // missing schema.
  const char first = cursor.peek();
  if (first == 'n')
    return payload;
  if (first != '{')
    return core::unexpected(wrongKind(first, "PatchPayload"));
  core::Error error = cursor.forEachMember([&](const std::string& key) -> core::Error {
    const char kind = cursor.peek();
    if (key != "schemas" && key != "operations") {
      cursor.value();
      return core::Success();
    }
    if (kind == 'n') {
      cursor.value();
      // An explicit null empties the list, also when the same key came earlier in the object.
      key == "schemas" ? payload.Schemas.clear() : payload.Operations.clear();
      return core::Success();
    }
    if (kind != '[')
      return wrongKind(kind, key == "schemas" ? "PatchPayload.schemas" : "PatchPayload.Operations");
    if (key == "schemas") {
      // Clearing first makes a repeated key replace the earlier list instead of adding to it.
      payload.Schemas.clear();
      return cursor.forEachElement([&] {
        // The entry is added before it is read, so a null element leaves an empty string in the
        // list and still counts towards its size.
        payload.Schemas.emplace_back();
        return readText(cursor, payload.Schemas.back(), "PatchPayload.schemas");
      });
    }
    payload.Operations.clear();
    return cursor.forEachElement([&] {
      payload.Operations.emplace_back();
      return readOperation(cursor, payload.Operations.back());
    });
  });
  if (error)
    return core::unexpected(error);
  return payload;
}

core::Error PatchPayload::Validate() const {
  // Exactly one schema is accepted, compared with its letter case, unlike the operation names
  // below. An empty list of operations passes.
  if (Schemas.size() != 1 || Schemas.front() != kPatchOpSchema)
    return tools::wrap(spec::ErrInvalidSyntax, "invalid patch operation schema", ERROR_LOCATION);
  for (const PatchOperation& operation : Operations) {
    const std::string op = spec::lowerCase(operation.Op);
    if (op == "add" || op == "replace") {
      // The path may be empty for add and replace; ParseValue then takes the resource's root
      // attribute as the target.
      if (operation.Value.empty())
        return tools::wrap(spec::ErrInvalidSyntax, "no value for " + op + " operation",
                           ERROR_LOCATION);
    } else if (op == "remove") {
      if (operation.Path.empty())
        return tools::wrap(spec::ErrInvalidSyntax, "no path for remove operation", ERROR_LOCATION);
      if (!operation.Value.empty())
        return tools::wrap(spec::ErrInvalidSyntax, "value is unnecessary for remove operation",
                           ERROR_LOCATION);
    } else {
      return tools::wrap(spec::ErrInvalidSyntax, "invalid patch operation", ERROR_LOCATION);
    }
  }
  return core::Success();
}

// Finds the attribute the path leads to and reads the raw value as that attribute's type. The
// resource supplies the root attribute and the main schema id; it is not changed.
core::Result<prop::RawValue> PatchOperation::ParseValue(const prop::Resource& resource) const {
  spec::AttributePtr target = resource.RootAttribute();
  if (!Path.empty()) {
    core::Result<crud::expr::ExpressionPtr> chain = crud::expr::CompilePath(Path);
    if (!chain)
      return core::unexpected(chain.error());
    // A bracketed filter selects elements of the attribute before it, which stays the target.
    for (const crud::expr::Expression* step =
             crud::skipSchemaStep(**chain, resource.MainSchemaId());
         step != nullptr && target; step = step->Next()) {
      // For emails[type eq "work"].value the target moves to emails, stays there over the filter
      // and then moves to value. An unknown name makes it null, which ends the loop and gives the
      // invalid path error below.
      if (!step->IsRootOfFilter())
        target = target->SubAttributeForName(step->Token());
    }
  }
  if (!target)
    return core::unexpected(
        tools::wrap(spec::ErrInvalidPath, "path '" + Path + "' is invalid", ERROR_LOCATION));
  // Validate lets no add or replace through without a value; a caller that skipped it gets
  // the null it sent nothing for.
  if (Value.empty())
    return prop::RawValue();
  // A temporary property of the target's type, used to decode the value and then dropped.
  prop::PropertyPtr property = prop::NewProperty(target);
  if (core::Error error = json::DeserializeProperty(Value, property, spec::lowerCase(Op) == "add"))
    return core::unexpected(error);
  return property->Raw();
}

}  // namespace scim::service
