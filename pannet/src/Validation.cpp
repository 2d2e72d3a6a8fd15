/*
 * Merges a posted partial configuration into the current one and checks the result against a
 * schema. ValidateUpdate parses the body, lets Merge build a combined tree and passes that to
 * ValidateConfig, which runs Validate over it. Findings are stored on the sections and fields they
 * concern, so the output tree carries them to the caller, while the returned error only tells that
 * something failed. Merge and Validate each keep a hasValidationErrors flag, and ValidateUpdate
 * has to look at both outcomes. Problems do not stop the walk, so one call can report many of
 * them.
 */
#include <pannet/Validation.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <tools_common/Errors.hpp>

#include <pannet/Messages.hpp>

namespace pannet {

namespace messages {

using values::validation_errors::ValidationError;

// Fixed notation with the fewest digits that read back as the same double: 0.5 stays 0.5 and 1e6
// becomes 1000000, where std::to_string would give 0.500000. The buffer has room for the largest
// double, which takes 309 digits.
std::string plainDecimal(double number) {
  char buffer[512];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed);
  if (result.ec != std::errc())
    return std::to_string(number);
  return std::string(buffer, result.ptr);
}

// Only builds the error. A caller that stores it directly must also set hasValidationErrors, since
// it bypasses addFinding.
ValidationError NewListConstraintError(const std::string& value,
                                       const std::vector<std::string>& allowed) {
  std::string list;
  for (std::size_t i = 0; i < allowed.size(); ++i)
    list += (i > 0 ? ", \"" : "\"") + allowed[i] + "\"";
  return {values::validation_errors::Error, values::validation_errors::Constraint,
          "\"" + value + "\" is invalid. Expected one of: " + list + "."};
}

// Joins the bounds that are set into one sentence: Min 1 and Max 10 give "Value must be greater
// than or equal to 1 and less than or equal to 10." With an upper bound alone, the words "Value
// must be" are put in front of it here. If both kinds of a bound are set, the text names the
// inclusive one.
ValidationError NewRangeConstraintError(const std::string& value,
                                        const schema::RangeConstraint& range) {
  std::string lower;
  if (range.Min)
    lower = "Value must be greater than or equal to " + plainDecimal(*range.Min);
  else if (range.ExclusiveMin)
    lower = "Value must be greater than " + plainDecimal(*range.ExclusiveMin);
  std::string upper;
  if (range.Max)
    upper = "less than or equal to " + plainDecimal(*range.Max);
  else if (range.ExclusiveMax)
    upper = "less than " + plainDecimal(*range.ExclusiveMax);
  std::string text = lower;
  if (!upper.empty())
    text = lower.empty() ? "Value must be " + upper : lower + " and " + upper;
  return {values::validation_errors::Error, values::validation_errors::Constraint,
          "\"" + value + "\" is invalid. " + text + "."};
}

}  // namespace messages

namespace values {

namespace errs = validation_errors;

namespace {

// Shared by three cases in mergePartialUpdate: a key posted twice, a new section whose name is
// taken, and a rename that collides with a sibling.
std::string duplicateSectionMessage(const std::string& key) {
  return "Duplicate section \"" + key +
         "\". Section name must be unique. Choose a different name or remove the duplicate "
         "section.";
}

// The section a dotted path of keys names, the first element being the root's own key; the
// first child through which the rest of the path leads wins.
template <typename Node, typename Children>
const Node* followPath(const Node& node, const std::vector<std::string>& path, std::size_t index,
                       Children children) {
  // index is the place of node's own key in path, so at the last element node itself is the
  // target.
  if (index + 1 == path.size())
    return &node;
  for (const auto& child : children(node)) {
    if (child->Key != path[index + 1])
      continue;
    // A dead end moves on to the next sibling with the same key. With two sections a of which only
    // the second holds b, the path root.a.b is still found.
    if (const Node* found = followPath(*child, path, index + 1, children))
      return found;
  }
  return nullptr;
}

// Splits at the dots, so "root.clusters" becomes root and clusters; a key that itself contains a
// dot cannot be addressed. The result is a bare pointer into the tree and is valid only as long as
// the tree holds that node.
template <typename Node, typename Children>
const Node* findByPath(const Node& root, const std::string& dotted, Children children) {
  std::vector<std::string> path;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = dotted.find('.', start);
    // Without a further dot the length is npos minus start, which substr cuts to the end of the
    // string.
    path.push_back(dotted.substr(start, dot - start));
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  if (path.front() != root.Key)
    return nullptr;
  return followPath(root, path, 0, children);
}

// Puts items into a table by key, the later of one key taking the place of the earlier;
// `onRepeat` hears of every repeated key. Returns the keys in the order first met.
template <typename Item>
std::vector<std::string> tableByKey(const std::vector<std::shared_ptr<Item>>& items,
                                    std::map<std::string, std::shared_ptr<Item>>* pTable,
                                    const std::function<void(const std::string&)>& onRepeat) {
  // For items a, b, a the order is a, b, the table holds the second a, and onRepeat is called
  // once. The callers walk this order because the map itself is sorted by key.
  std::vector<std::string> order;
  for (const auto& item : items) {
    if (pTable->count(item->Key) != 0)
      onRepeat(item->Key);
    else
      order.push_back(item->Key);
    (*pTable)[item->Key] = item;
  }
  return order;
}

}  // namespace

// The flag is never reset here, so one error anywhere in the recursion marks the whole merge as
// failed.
void Merge::addError(std::vector<ValidationError>* pTarget, const std::string& type,
                     const std::string& message) {
  pTarget->push_back({errs::Error, type, message});
  hasValidationErrors = true;
}

// Builds a new section from one posted and one current section with the same key, then recurses
// into matching children. What the update does not mention goes into the result as the same
// object, not a copy, so a finding added to such a field later is visible through the current tree
// too.
SectionPtr Merge::mergePartialUpdate(const SectionPtr& posted, const SectionPtr& current) {
  auto out = std::make_shared<Section>();
  out->Key = current->Key;
  if (!posted->Rename.empty()) {
    out->Key = posted->Rename;
    out->oldKey = current->Key;
  }
  // A differing version is an error, but the merge goes on, so that the result still shows the
  // whole section with its other findings. The result carries the posted version.
  if (posted->Version != current->Version) {
    addError(&out->ValidationErrors, errs::VersionMismatch,
             "Version mismatch for section '" + current->Key + "'. Expected " + current->Version +
                 ", got " + posted->Version + ".");
  }
  out->Version = posted->Version;

  std::map<std::string, FieldPtr> postedFields;
  const std::vector<std::string> postedOrder =
      tableByKey(posted->Fields, &postedFields, [&](const std::string& key) {
        addError(&out->ValidationErrors, errs::DuplicateKey,
                 "Duplicate field \"" + key + "\". Remove the field to resolve.");
      });
  std::map<std::string, FieldPtr> currentFields;
  // A field repeated in the current configuration is reduced to its last copy without a finding.
  const std::vector<std::string> currentOrder =
      tableByKey(current->Fields, &currentFields, [](const std::string&) {});
  // Walking the current order keeps fields in their places. Erasing each match leaves only new
  // fields in postedFields for the next loop. With current a, b, c and posted d, b and a removal
  // of c, the result is a, the posted b, d.
  for (const std::string& key : currentOrder) {
    const FieldPtr& currentField = currentFields[key];
    auto found = postedFields.find(key);
    if (found == postedFields.end()) {
      out->Fields.push_back(currentField);
      continue;
    }
    FieldPtr postedField = found->second;
    postedFields.erase(found);
    if (postedField->Remove)
      continue;
    if (postedField->Version != currentField->Version) {
      addError(&postedField->ValidationErrors, errs::VersionMismatch,
               "Version mismatch for field '" + key + "'. Expected " + currentField->Version +
                   ", got " + postedField->Version + ".");
    }
    out->Fields.push_back(postedField);
  }
  // Only fields unknown to the current section are left here. A removal of such a field has
  // nothing to act on and is dropped.
  for (const std::string& key : postedOrder) {
    auto found = postedFields.find(key);
    if (found != postedFields.end() && !found->second->Remove)
      out->Fields.push_back(found->second);
  }

  std::set<std::string> seen;
  std::vector<SectionPtr> renamedChildren;
  for (const SectionPtr& currentChild : current->Sections) {
    // Sections without a key are left out, and of several current sections with one key the first
    // is used.
    if (currentChild->Key.empty() || !seen.insert(currentChild->Key).second)
      continue;
    std::vector<SectionPtr> matches;
    for (const SectionPtr& postedChild : posted->Sections) {
      if (postedChild->Key == currentChild->Key)
        matches.push_back(postedChild);
    }
    if (matches.empty()) {
      out->Sections.push_back(currentChild);
      continue;
    }
    // The first posted match is merged; the others are reported on the parent and go no further.
    if (matches.size() > 1)
      addError(&out->ValidationErrors, errs::DuplicateKey,
               duplicateSectionMessage(currentChild->Key));
    if (matches.front()->Remove)
      continue;
    SectionPtr merged = mergePartialUpdate(matches.front(), currentChild);
    // Renamed sections can be compared only once all siblings are in place, as the new name may
    // clash with one still to come.
    if (!matches.front()->Rename.empty())
      renamedChildren.push_back(merged);
    out->Sections.push_back(merged);
  }

  for (const SectionPtr& postedChild : posted->Sections) {
    // An empty key marks a new section, whose name is in Rename.
    if (!postedChild->Key.empty())
      continue;
    if (postedChild->Rename.empty()) {
      // The nameless section stays in the result, because the error is stored on it and would
      // otherwise be lost.
      addError(&postedChild->ValidationErrors, errs::Any, "Section name must not be empty.");
      out->Sections.push_back(postedChild);
      continue;
    }
    // The names are compared with the result so far, in which renames and removals are already
    // applied. If a was renamed to b, a new section may be called a. Of two new sections with one
    // name, the second is reported and left out.
    bool taken = false;
    for (const SectionPtr& existing : out->Sections)
      taken = taken || existing->Key == postedChild->Rename;
    if (taken) {
      addError(&out->ValidationErrors, errs::DuplicateKey,
               duplicateSectionMessage(postedChild->Rename));
      continue;
    }
    postedChild->Key = postedChild->Rename;
    out->Sections.push_back(postedChild);
  }

  // Compares objects as well as keys, so a section does not clash with itself. The break limits
  // this to one error for each renamed section; if a and b are both renamed to c, each of them
  // reports one.
  for (const SectionPtr& renamed : renamedChildren) {
    for (const SectionPtr& other : out->Sections) {
      if (other != renamed && other->Key == renamed->Key) {
        addError(&out->ValidationErrors, errs::DuplicateKey, duplicateSectionMessage(renamed->Key));
        break;
      }
    }
  }
  return out;
}

// Warnings are stored like errors but leave the flag alone, so a configuration with warnings only
// still passes.
void Validate::addFinding(std::vector<ValidationError>* pTarget, const std::string& level,
                          const std::string& type, const std::string& message) {
  pTarget->push_back({level, type, message});
  if (level == errs::Error)
    hasValidationErrors = true;
}

namespace {

// A new output section made from `section`: its findings, version and old key come along.
SectionPtr outputFrom(const Section& section) {
  // Fields and subsections are deliberately not taken over: validate adds those that the schema
  // knows.
  auto out = std::make_shared<Section>();
  out->Key = section.Key;
  out->Version = section.Version;
  out->oldKey = section.oldKey;
  out->ValidationErrors = section.ValidationErrors;
  return out;
}

}  // namespace

// Builds the output in schema order and recurses into subsections. Each entry is taken out of its
// table once a schema element claims it, so what remains at the end is unrecognized: it gets a
// warning and does not reach the output. Fields are put in as the same objects, with their
// findings added to them.
SectionPtr Validate::validate(const SectionPtr& section,
                              const schema::SectionSchemaPtr& sectionSchema) {
  SectionPtr out = outputFrom(*section);

  auto duplicate = [&](const char* what) {
    // The inner function copies out and what, since it is used after the call that made it has
    // returned.
    return [this, out, what](const std::string& key) {
      addFinding(&out->ValidationErrors, errs::Warning, errs::DuplicateKey,
                 std::string("Current configuration has a duplicate ") + what + " \"" + key +
                     "\". Duplicate will be removed from the configuration by the next save.");
    };
  };
  std::map<std::string, FieldPtr> fields;
  const std::vector<std::string> fieldOrder =
      tableByKey(section->Fields, &fields, duplicate("field"));
  for (const schema::FieldSchemaPtr& fieldSchema : sectionSchema->Fields) {
    auto found = fields.find(fieldSchema->Name);
    if (found == fields.end()) {
      // The finding goes to the section, as there is no field object that could hold it.
      if (fieldSchema->Constraints && fieldSchema->Constraints->IsRequired())
        addFinding(&out->ValidationErrors, errs::Error, errs::Constraint,
                   "Field '" + fieldSchema->Name + "' is required.");
      continue;
    }
    FieldPtr field = found->second;
    fields.erase(found);
    // A posted field without a value changes nothing, so there is nothing to check.
    if (field->FieldValue) {
      if (field->FieldValue->Type() != fieldSchema->Type) {
        const std::string text = field->FieldValue->String();
        addFinding(&field->ValidationErrors, errs::Error, errs::InvalidType,
                   fieldSchema->Type == schema::ValueType::Boolean
                       ? "Current value \"" + text +
                             "\" is invalid. Click the toggle to select a valid value."
                       : "\"" + text + "\" is invalid. Expected " +
                             schema::displayName(fieldSchema->Type) + " value.");
      }
      // This also runs after a type mismatch, so one field can carry both findings.
      if (fieldSchema->Constraints)
        checkConstraint(field, *fieldSchema);
    }
    out->Fields.push_back(field);
  }
  // Uses the order of the input rather than of the sorted map, so the warnings follow the
  // configuration.
  for (const std::string& key : fieldOrder) {
    if (fields.count(key) != 0)
      addFinding(&out->ValidationErrors, errs::Warning, errs::UnrecognizedKey,
                 "Unrecognized field '" + key + "'.");
  }

  std::map<std::string, SectionPtr> children;
  const std::vector<std::string> sectionOrder =
      tableByKey(section->Sections, &children, duplicate("section"));
  // Keys of fixed sections are collected first, so that a multi-valued schema listed earlier
  // cannot claim a section that belongs to a fixed one.
  std::set<std::string> fixedKeys;
  for (const schema::SectionSchemaPtr& childSchema : sectionSchema->Sections) {
    if (!childSchema->MultiValued)
      fixedKeys.insert(childSchema->Key);
  }
  for (const schema::SectionSchemaPtr& childSchema : sectionSchema->Sections) {
    if (childSchema->MultiValued) {
      for (const SectionPtr& child : section->Sections) {
        // erase doubles as the claim: it returns 1 for the first section with a key and 0 for a
        // repeated one, or for one that an earlier multi-valued schema has taken.
        if (fixedKeys.count(child->Key) != 0 || children.erase(child->Key) == 0)
          continue;
        const bool badKey = !child->Key.empty() && childSchema->KeyPattern &&
                            !childSchema->KeyPattern->matches(child->Key);
        // The finding must be on child before the recursive call, because outputFrom copies the
        // findings into the new section at its start.
        if (badKey)
          addFinding(&child->ValidationErrors, errs::Error, errs::InvalidKey,
                     childSchema->KeyPattern->Error);
        out->Sections.push_back(validate(child, childSchema));
      }
    } else {
      auto found = children.find(childSchema->Key);
      // An absent fixed section is no error, and required fields inside it are not reported
      // either.
      if (found == children.end())
        continue;
      SectionPtr child = found->second;
      children.erase(found);
      out->Sections.push_back(validate(child, childSchema));
    }
  }
  for (const std::string& key : sectionOrder) {
    if (children.count(key) != 0)
      addFinding(&out->ValidationErrors, errs::Warning, errs::UnrecognizedKey,
                 "Unrecognized section '" + key + "'.");
  }
  return out;
}

namespace {

// What a per-item constraint looks at: the items of a text list, else the value's text form.
std::vector<std::string> checkedTexts(const Field& field) {
  // The items of a list are checked one by one, so an empty list has nothing that can fail. The
  // field must have a value, which validate makes sure of before checkConstraint.
  if (auto list = std::dynamic_pointer_cast<const schema::StringListValue>(field.FieldValue))
    return list->items();
  return {field.FieldValue->String()};
}

}  // namespace

// The casts rely on GetType naming the actual class of the constraint. They say nothing about the
// field's value, which may be of an unexpected type.
void Validate::checkConstraint(const FieldPtr& field, const schema::FieldSchema& fieldSchema) {
  const schema::ConstraintsSchema& constraint = *fieldSchema.Constraints;
  switch (constraint.GetType()) {
    case schema::ConstraintType::Sections:
      validateSectionsConstraint(field, static_cast<const schema::SectionsConstraint&>(constraint));
      break;
    case schema::ConstraintType::List:
      validateListConstraint(field, static_cast<const schema::ListConstraint&>(constraint));
      break;
    case schema::ConstraintType::Range:
      validateRangeConstraint(field, static_cast<const schema::RangeConstraint&>(constraint));
      break;
    case schema::ConstraintType::Pattern:
      validatePatternConstraint(field, static_cast<const schema::PatternConstraint&>(constraint));
      break;
    // A missing required field is handled in validate; neither of these kinds adds a finding here.
    case schema::ConstraintType::Required:
    case schema::ConstraintType::Uri:
      break;
  }
}

// The value must be the key of a subsection of the section that constraint.Key names. The search
// starts at rootConfig, since the options may lie in another branch than the field.
void Validate::validateSectionsConstraint(const FieldPtr& field,
                                          const schema::SectionsConstraint& constraint) {
  const Section* target =
      findByPath(*rootConfig, constraint.Key, [](const Section& node) { return node.Sections; });
  if (target == nullptr) {
    addFinding(&field->ValidationErrors, errs::Error, errs::Constraint,
               "Invalid path for sections constraint: " + constraint.Key);
    return;
  }
  std::vector<std::string> keys;
  for (const SectionPtr& child : target->Sections)
    keys.push_back(child->Key);
  // With no subsection, no value can be valid. The schema is searched by the same path to tell
  // whether one could be added there, and the message then asks for it by name.
  if (keys.empty()) {
    const schema::SectionSchema* targetSchema =
        findByPath(*rootSchema, constraint.Key,
                   [](const schema::SectionSchema& node) { return node.Sections; });
    schema::SectionSchemaPtr multi = targetSchema ? targetSchema->multiValuedChild() : nullptr;
    addFinding(&field->ValidationErrors, errs::Error, errs::Constraint,
               multi ? "\"" + field->FieldValue->String() + "\" is invalid. Add at least one " +
                           multi->Name + " to define a valid option."
                     : "Invalid path for sections constraint: " + constraint.Key);
    return;
  }
  const std::vector<std::string> checked = checkedTexts(*field);
  for (const std::string& value : checked) {
    // Each item that matches no key gets an error of its own.
    if (std::find(keys.begin(), keys.end(), value) == keys.end()) {
      field->ValidationErrors.push_back(messages::NewListConstraintError(value, keys));
      hasValidationErrors = true;
    }
  }
}

// Compares the text form of the value as a whole, even for a list.
void Validate::validateListConstraint(const FieldPtr& field,
                                      const schema::ListConstraint& constraint) {
  const std::string text = field->FieldValue->String();
  if (std::find(constraint.Values.begin(), constraint.Values.end(), text) !=
      constraint.Values.end())
    return;
  field->ValidationErrors.push_back(messages::NewListConstraintError(text, constraint.Values));
  hasValidationErrors = true;
}

void Validate::validateRangeConstraint(const FieldPtr& field,
                                       const schema::RangeConstraint& constraint) {
  // Values that are not numbers are left to the type check in validate. NaN has to be skipped
  // explicitly: every comparison with it is false, so it would pass inclusive bounds but fail
  // exclusive ones.
  auto number = std::dynamic_pointer_cast<const schema::FloatValue>(field->FieldValue);
  if (!number || std::isnan(number->value()))
    return;
  const double x = number->value();
  // With Min 1 and ExclusiveMax 5, the value 1 passes and 5 fails.
  const bool fails = (constraint.Min && x < *constraint.Min) ||
                     (constraint.ExclusiveMin && !(x > *constraint.ExclusiveMin)) ||
                     (constraint.Max && x > *constraint.Max) ||
                     (constraint.ExclusiveMax && !(x < *constraint.ExclusiveMax));
  if (!fails)
    return;
  field->ValidationErrors.push_back(
      messages::NewRangeConstraintError(number->String(), constraint));
  hasValidationErrors = true;
}

void Validate::validatePatternConstraint(const FieldPtr& field,
                                         const schema::PatternConstraint& constraint) {
  const std::vector<std::string> checked = checkedTexts(*field);
  for (const std::string& value : checked) {
    if (!constraint.Pattern.matches(value)) {
      addFinding(&field->ValidationErrors, errs::Error, errs::Constraint,
                 "\"" + value + "\" is invalid. " + constraint.Pattern.Error);
      // Stops at the first item that does not match, so a list gets at most one pattern error.
      return;
    }
  }
}

core::Error validationFailed() {
  return tools::newError("Validation failed", ERROR_LOCATION);
}

// If the body cannot be parsed, *pValidated is left as it was. After that it is set even when an
// error is returned, so that the caller can read the findings.
core::Error ValidateUpdate(const std::string& body, const SectionPtr& current,
                           const schema::SectionSchemaPtr& rootSchema, SectionPtr* pValidated) {
  SectionPtr posted;
  if (core::Error error = sectionFromJson(body, &posted)) {
    return tools::newError("Unable to parse request body: " + tools::errorText(error),
                           ERROR_LOCATION);
  }
  Merge merge;
  SectionPtr merged = merge.mergePartialUpdate(posted, current);
  core::Error error = ValidateConfig(merged, rootSchema, pValidated);
  // The merge flag needs its own test: outputFrom copies the merge findings without counting them,
  // so ValidateConfig may succeed although the merge has failed.
  if (merge.hasValidationErrors && !error)
    return validationFailed();
  return error;
}

core::Error ValidateConfig(const SectionPtr& root, const schema::SectionSchemaPtr& rootSchema,
                           SectionPtr* pValidated) {
  // The root goes to the constructor as well as to validate, because a sections constraint needs
  // the whole tree while validate works on one section at a time.
  Validate validate(root, rootSchema);
  *pValidated = validate.validate(root, rootSchema);
  return validate.hasValidationErrors ? validationFailed() : core::Success();
}

}  // namespace values

}  // namespace pannet
