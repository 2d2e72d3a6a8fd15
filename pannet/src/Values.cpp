/*
 * Converts configuration sections between JSON text and Section trees, and moves such trees to and
 * from the stores that hold them. Reading runs from sectionFromJson through readSection, which
 * recurses into child sections and hands fields to readField and readValue; sectionObject makes
 * the reverse trip. Config follows the schema on load and the section tree on save, asking its
 * factory for a store wherever a schema names a Source. Failures travel up as returned errors, and
 * half-built trees are dropped on the way. SaveSections walks RootSection, which has to be set by
 * then, as NewConfig does.
 */
#include <pannet/Values.hpp>

#include <cmath>
#include <map>

#include <boost/algorithm/string/case_conv.hpp>

#include <shared_core/json/Json.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include "JsonText.hpp"

namespace pannet::values {

namespace {

using core::json::Type;

core::Error readError(const std::string& message) {
  return tools::newError(message, ERROR_LOCATION);
}

// Quotes the offending JSON in the message, so a "remove" member holding 1 gives: cannot read
// member 'remove': expected a JSON boolean, found 1.
core::Error memberError(const std::string& name, const char* expected,
                        const core::json::Value& found) {
  return readError("cannot read member '" + name + "': expected a JSON " + expected + ", found " +
                   found.write());
}

// The JSON library tells integers from reals, but a field has one numeric form, so 3 and 3.5 both
// have to pass here to become a FloatValue.
bool isNumber(const core::json::Value& value) {
  return value.getType() == Type::INTEGER || value.getType() == Type::REAL;
}

// The JSON reader keeps a NUL inside a text, but the files and the texts taken from them end
// at the first NUL; a text holding one is refused instead of being stored cut short.
core::Error readText(const std::string& name, const core::json::Value& value, std::string* pText) {
  // Null counts as absent: the call succeeds and the target keeps what it held before.
  if (value.isNull())
    return core::Success();
  if (!value.isString())
    return memberError(name, "string", value);
  std::string text = value.getString();
  if (text.find('\0') != std::string::npos)
    return readError("cannot read member '" + name + "': the text holds a NUL character");
  *pText = std::move(text);
  return core::Success();
}

// Strict about the type: 0, 1 or the text "true" are refused, not converted. Null leaves the flag
// as it was.
core::Error readBool(const std::string& name, const core::json::Value& value, bool* pFlag) {
  if (value.isNull())
    return core::Success();
  if (!value.isBool())
    return memberError(name, "boolean", value);
  *pFlag = value.getBool();
  return core::Success();
}

// Appends while it reads, so a failure midway leaves earlier findings in the vector. That stays
// invisible because readField and readSection drop the object they are building on any error.
core::Error readFindings(const core::json::Value& value, std::vector<ValidationError>* pErrors) {
  if (value.isNull())
    return core::Success();
  if (!value.isArray())
    return memberError("errors", "array", value);
  for (const core::json::Value& item : value.getArray()) {
    // Null is accepted for the list as a whole but not for an entry, which has to be an object.
    if (!item.isObject())
      return memberError("errors", "object", item);
    ValidationError finding;
    for (const auto& member : item.getObject()) {
      // Names are compared in lower case, so "Level" and "level" reach the same target, while
      // error messages keep the spelling of the document.
      const std::string name = boost::algorithm::to_lower_copy(member.getName());
      std::string* target = name == "level"     ? &finding.Level
                            : name == "type"    ? &finding.Type
                            : name == "message" ? &finding.Message
                                                : nullptr;
      // Unknown members are passed over without looking at their type, so extra data does not make
      // a document unreadable.
      if (target == nullptr)
        continue;
      if (core::Error error = readText(member.getName(), member.getValue(), target))
        return error;
    }
    pErrors->push_back(std::move(finding));
  }
  return core::Success();
}

// Picks the value class from the JSON type alone, without consulting the schema: "a" gives a
// StringValue, 5 a FloatValue, true a BoolValue and ["a", "b"] a StringListValue.
core::Error readValue(const core::json::Value& value, schema::ValuePtr* pValue) {
  // Null becomes a list value that holds no list, which differs from [], where the list exists and
  // has zero items.
  if (value.isNull()) {
    *pValue = std::make_shared<schema::StringListValue>(std::nullopt);
    return core::Success();
  }
  if (value.isArray()) {
    std::vector<std::string> items;
    bool allTexts = true;
    for (const core::json::Value& item : value.getArray()) {
      // A single item of another type disqualifies the whole array. For ["a", 1] the loop stops at
      // 1, the collected "a" is discarded and control falls through to the error at the end.
      if (!item.isString()) {
        allTexts = false;
        break;
      }
      std::string text;
      if (core::Error error = readText("value", item, &text))
        return error;
      items.push_back(std::move(text));
    }
    if (allTexts) {
      *pValue = std::make_shared<schema::StringListValue>(std::move(items));
      return core::Success();
    }
  } else if (isNumber(value)) {
    *pValue = std::make_shared<schema::FloatValue>(value.getDouble());
    return core::Success();
  } else if (value.isBool()) {
    *pValue = std::make_shared<schema::BoolValue>(value.getBool());
    return core::Success();
  } else if (value.isString()) {
    std::string text;
    if (core::Error error = readText("value", value, &text))
      return error;
    *pValue = std::make_shared<schema::StringValue>(std::move(text));
    return core::Success();
  }
  // Reached by JSON objects and by arrays with an item that is not text; the other types have
  // returned above.
  return readError("unable to unmarshal field value");
}

// A field without a "value" member keeps a null FieldValue pointer, unlike one with "value": null,
// which gets a value object. Code that uses FieldValue has to allow for the null pointer, as
// sectionObject does.
core::Error readField(const core::json::Value& value, FieldPtr* pField) {
  if (!value.isObject())
    return memberError("fields", "object", value);
  auto field = std::make_shared<Field>();
  for (const auto& member : value.getObject()) {
    const std::string name = boost::algorithm::to_lower_copy(member.getName());
    const core::json::Value memberValue = member.getValue();
    core::Error error;
    if (name == "key")
      error = readText(member.getName(), memberValue, &field->Key);
    else if (name == "remove")
      error = readBool(member.getName(), memberValue, &field->Remove);
    else if (name == "version")
      error = readText(member.getName(), memberValue, &field->Version);
    else if (name == "errors")
      error = readFindings(memberValue, &field->ValidationErrors);
    else if (name == "value")
      error = readValue(memberValue, &field->FieldValue);
    // One check serves the whole chain above. An unknown name leaves the error unset and the loop
    // goes on.
    if (error)
      return error;
  }
  *pField = std::move(field);
  return core::Success();
}

// Depth of nesting the reader follows; deeper documents are refused rather than risking the
// stack on hostile input.
constexpr int kMaxSectionDepth = 64;

// Reads one section and, through recursion, everything below it. The result is assigned to
// pSection at the very end, so a failure at any depth leaves the caller's pointer alone.
core::Error readSection(const core::json::Value& value, int depth, SectionPtr* pSection) {
  if (!value.isObject())
    return memberError("sections", "object", value);
  // The root has depth 0 and the test is "greater than", so 64 levels below the root are accepted
  // and the 65th is refused. Checking on entry stops the recursion before the members are read.
  if (depth > kMaxSectionDepth)
    return readError("sections are nested too deeply");
  auto section = std::make_shared<Section>();
  for (const auto& member : value.getObject()) {
    const std::string name = boost::algorithm::to_lower_copy(member.getName());
    const core::json::Value memberValue = member.getValue();
    core::Error error;
    if (name == "key") {
      error = readText(member.getName(), memberValue, &section->Key);
    } else if (name == "rename") {
      error = readText(member.getName(), memberValue, &section->Rename);
    } else if (name == "remove") {
      error = readBool(member.getName(), memberValue, &section->Remove);
    } else if (name == "version") {
      error = readText(member.getName(), memberValue, &section->Version);
    } else if (name == "errors") {
      error = readFindings(memberValue, &section->ValidationErrors);
    } else if (name == "fields" && !memberValue.isNull()) {
      // A null list does not get this far: the condition above fails for it and the section keeps
      // the list it has.
      if (!memberValue.isArray())
        return memberError(member.getName(), "array", memberValue);
      // If the member occurs twice, for instance as "fields" and "Fields", the later list replaces
      // the earlier one instead of being added to it.
      section->Fields.clear();
      for (const core::json::Value& item : memberValue.getArray()) {
        FieldPtr field;
        if (core::Error fieldError = readField(item, &field))
          return fieldError;
        section->Fields.push_back(std::move(field));
      }
    } else if (name == "sections" && !memberValue.isNull()) {
      if (!memberValue.isArray())
        return memberError(member.getName(), "array", memberValue);
      section->Sections.clear();
      for (const core::json::Value& item : memberValue.getArray()) {
        SectionPtr child;
        // The child is attached only after it has been read completely, so no partly read section
        // ever enters the tree.
        if (core::Error childError = readSection(item, depth + 1, &child))
          return childError;
        section->Sections.push_back(std::move(child));
      }
    }
    if (error)
      return error;
  }
  *pSection = std::move(section);
  return core::Success();
}

core::json::Array findingsToJson(const std::vector<ValidationError>& findings) {
  core::json::Array array;
  for (const ValidationError& finding : findings) {
    core::json::Object object;
    object.insert("level", finding.Level);
    object.insert("type", finding.Type);
    object.insert("message", finding.Message);
    array.push_back(object);
  }
  return array;
}

// Writes the key in all cases and the other members only when they hold something. The reader
// leaves absent members at their defaults, so omitting them loses nothing and keeps the text
// short. Child sections are written by recursion, in their order in the tree.
core::json::Object sectionObject(const Section& section) {
  core::json::Object object;
  object.insert("key", section.Key);
  if (!section.Rename.empty())
    object.insert("rename", section.Rename);
  if (section.Remove)
    object.insert("remove", true);
  if (!section.Version.empty())
    object.insert("version", section.Version);
  if (!section.Fields.empty()) {
    core::json::Array fields;
    for (const FieldPtr& field : section.Fields) {
      core::json::Object item;
      item.insert("key", field->Key);
      if (field->Remove)
        item.insert("remove", true);
      if (!field->Version.empty())
        item.insert("version", field->Version);
      // A field without a value object is written with an explicit null. Reading that back yields
      // a StringListValue without a list, not a null pointer.
      item.insert("value", field->FieldValue ? field->FieldValue->toJson() : core::json::Value());
      if (!field->ValidationErrors.empty())
        item.insert("errors", findingsToJson(field->ValidationErrors));
      fields.push_back(item);
    }
    object.insert("fields", fields);
  }
  if (!section.Sections.empty()) {
    core::json::Array sections;
    for (const SectionPtr& child : section.Sections)
      sections.push_back(sectionObject(*child));
    object.insert("sections", sections);
  }
  if (!section.ValidationErrors.empty())
    object.insert("errors", findingsToJson(section.ValidationErrors));
  return object;
}

}  // namespace

core::Error sectionFromJson(const std::string& text, SectionPtr* pSection) {
  core::json::Value document;
  if (core::Error error = document.parse(text))
    return readError(detail::errorMessage(error));
  // Checked here although readSection tests it too, because its message would speak of a member
  // 'sections' that the caller never wrote.
  if (!document.isObject())
    return readError("a section must be a JSON object");
  return readSection(document, 0, pSection);
}

std::string sectionToJson(const Section& section) {
  return sectionObject(section).write();
}

// The new object fills its own RootSection before it is handed over. If loading fails, it is
// destroyed here and *pConfig keeps its former content.
core::Error Config::NewConfig(const schema::SectionSchemaPtr& rootSchema,
                              std::shared_ptr<StoreFactory> storeFactory,
                              std::unique_ptr<Config>* pConfig) {
  auto config = std::make_unique<Config>(std::move(storeFactory));
  if (core::Error error = config->LoadSections(rootSchema, &config->RootSection))
    return error;
  *pConfig = std::move(config);
  return core::Success();
}

// Builds a separate tree and assigns it to *pRoot on success, so a failed load leaves the tree
// that pRoot already refers to untouched.
core::Error Config::LoadSections(const schema::SectionSchemaPtr& rootSchema, SectionPtr* pRoot) {
  auto root = std::make_shared<Section>();
  if (core::Error error = load(rootSchema, root))
    return error;
  *pRoot = std::move(root);
  return core::Success();
}

// Fills a section in place. With a Source, a store does the loading; without one, the section
// merely groups its children.
core::Error Config::load(const schema::SectionSchemaPtr& sectionSchema, const SectionPtr& section) {
  if (!sectionSchema->Source.empty()) {
    std::unique_ptr<Store> store;
    if (core::Error error = storeFactory_->NewStore(sectionSchema->Source, &store))
      return error;
    std::vector<UnprocessedSection> unprocessed;
    if (core::Error error = store->LoadFromSource(section, sectionSchema, &unprocessed))
      return error;
    // The store reports the sections it did not load itself. Each goes through load again, so it
    // may have a Source of its own or be a plain group. Nothing here attaches them to a parent, so
    // they show up in the tree only if the store has linked them.
    for (const UnprocessedSection& pending : unprocessed) {
      if (core::Error error = load(pending.Schema, pending.Section))
        return error;
    }
    return core::Success();
  }
  // A grouping section takes its key from the schema and gets one child for each child schema, in
  // schema order.
  section->Key = sectionSchema->Key;
  for (const schema::SectionSchemaPtr& childSchema : sectionSchema->Sections) {
    auto child = std::make_shared<Section>();
    if (core::Error error = load(childSchema, child))
      return error;
    section->Sections.push_back(std::move(child));
  }
  return core::Success();
}

// Works in two passes over the same tree: first each store is asked whether it can save, then the
// saving is done. A refusal anywhere in the first pass ends the call before anything is written.
core::Error Config::SaveSections(const schema::SectionSchemaPtr& rootSchema) {
  // The false keeps this pass silent about sections missing from the schema; the second pass logs
  // them, so each is reported once per save.
  if (core::Error error = forEachFile(RootSection, rootSchema, false,
                                      [](Store& store, const SectionPtr& section,
                                         const schema::SectionSchemaPtr& sectionSchema) {
                                        return store.CheckSaveToSource(section, sectionSchema);
                                      }))
    return error;
  return forEachFile(
      RootSection, rootSchema, true,
      [](Store& store, const SectionPtr& section, const schema::SectionSchemaPtr& sectionSchema) {
        return store.SaveToSource(section, sectionSchema);
      });
}

// Visits a section before its children and stops at the first error. A store is created for a
// single visit, so nothing a store remembers from the check carries over to the save.
core::Error Config::forEachFile(
    const SectionPtr& section, const schema::SectionSchemaPtr& sectionSchema, bool logUnknown,
    const std::function<core::Error(Store&, const SectionPtr&, const schema::SectionSchemaPtr&)>&
        visit) {
  if (!sectionSchema->Source.empty()) {
    std::unique_ptr<Store> store;
    if (core::Error error = storeFactory_->NewStore(sectionSchema->Source, &store))
      return error;
    if (core::Error error = visit(*store, section, sectionSchema))
      return error;
  }
  for (const SectionPtr& child : section->Sections) {
    schema::SectionSchemaPtr childSchema;
    for (const schema::SectionSchemaPtr& candidate : sectionSchema->Sections) {
      // A fixed child schema with the same key wins over the multi-valued one, which is tried only
      // afterwards. With a fixed "mail" and a multi-valued schema, section "mail" takes the first
      // and "x7" the second.
      if (!candidate->MultiValued && candidate->Key == child->Key) {
        childSchema = candidate;
        break;
      }
    }
    if (!childSchema)
      childSchema = sectionSchema->multiValuedChild();
    // A section that no schema covers is skipped together with everything below it, and its
    // siblings are still handled. It does not count as an error.
    if (!childSchema) {
      if (logUnknown)
        tools::log::Default().Error("Section not found in schema",
                                    {tools::log::String("section", child->Key)});
      continue;
    }
    if (core::Error error = forEachFile(child, childSchema, logUnknown, visit))
      return error;
  }
  return core::Success();
}

}  // namespace pannet::values
