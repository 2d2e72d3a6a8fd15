// Merging a posted partial values tree into the current one, and checking a tree against the
// schema. Neither fails: what they find is attached to the fields and sections of the tree
// they build, and an "error" finding fails the update as a whole.
#ifndef PANNET_VALIDATION_HPP
#define PANNET_VALIDATION_HPP

#include <string>

#include <shared_core/Error.hpp>

#include <pannet/Schema.hpp>
#include <pannet/Values.hpp>

namespace pannet::values {

class Merge {
 public:
  // Merges `posted` into `current` and returns the merged section; the fields of both trees
  // move into it.
  SectionPtr mergePartialUpdate(const SectionPtr& posted, const SectionPtr& current);
  bool hasValidationErrors = false;

 private:
  void addError(std::vector<ValidationError>* pTarget, const std::string& type,
                const std::string& message);
};

class Validate {
 public:
  Validate(SectionPtr rootConfig, schema::SectionSchemaPtr rootSchema)
      : rootConfig(std::move(rootConfig)), rootSchema(std::move(rootSchema)) {}
  // A new section made from `section` holding what the schema knows, in schema order.
  SectionPtr validate(const SectionPtr& section, const schema::SectionSchemaPtr& sectionSchema);

  bool hasValidationErrors = false;
  SectionPtr rootConfig;
  schema::SectionSchemaPtr rootSchema;

 private:
  void addFinding(std::vector<ValidationError>* pTarget, const std::string& level,
                  const std::string& type, const std::string& message);
  void checkConstraint(const FieldPtr& field, const schema::FieldSchema& fieldSchema);
  void validateSectionsConstraint(const FieldPtr& field, const schema::SectionsConstraint& c);
  void validateListConstraint(const FieldPtr& field, const schema::ListConstraint& c);
  void validateRangeConstraint(const FieldPtr& field, const schema::RangeConstraint& c);
  void validatePatternConstraint(const FieldPtr& field, const schema::PatternConstraint& c);
};

// The "Validation failed" error an update or a read ends with when an "error" was found.
core::Error validationFailed();

// Reads the posted body as a section, merges it into `current` and validates the result.
// No tree and "Unable to parse request body: <reason>" when the body is not a section.
core::Error ValidateUpdate(const std::string& body, const SectionPtr& current,
                           const schema::SectionSchemaPtr& rootSchema, SectionPtr* pValidated);

// Validates a whole tree; "Validation failed" with the tree when an "error" was found.
core::Error ValidateConfig(const SectionPtr& root, const schema::SectionSchemaPtr& rootSchema,
                           SectionPtr* pValidated);

}  // namespace pannet::values

#endif  // PANNET_VALIDATION_HPP
