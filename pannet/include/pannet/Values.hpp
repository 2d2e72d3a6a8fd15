// The values tree: the sections and fields of the configuration files as the schema arranges
// them, with the JSON form that clients read and post, the store through which one file is
// loaded and saved, and the configuration object that walks every file of the schema. A
// tree belongs to one request.
#ifndef PANNET_VALUES_HPP
#define PANNET_VALUES_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

#include <pannet/Schema.hpp>
#include <pannet/ValidationErrors.hpp>

namespace pannet::values {

using validation_errors::ValidationError;

// One value. Fields are shared by reference: the merge and the validation move the same
// objects between trees and attach findings to them.
struct Field {
  std::string Key;
  bool Remove = false;
  std::string Version;
  schema::ValuePtr FieldValue;  // null: no value (written as "value": null)
  std::vector<ValidationError> ValidationErrors;
};
using FieldPtr = std::shared_ptr<Field>;

struct Section;
using SectionPtr = std::shared_ptr<Section>;

struct Section {
  std::string Key;
  std::string Rename;
  bool Remove = false;
  std::string Version;
  std::vector<FieldPtr> Fields;
  std::vector<SectionPtr> Sections;
  std::vector<ValidationError> ValidationErrors;
  std::string oldKey;  // the key before a rename; not part of the JSON form
};

// Reads a posted section. Member names match regardless of case and unknown members are
// ignored; a field's "value" is a list of texts, a number, a boolean or a text, tried in that
// order, and null gives an empty list. Texts holding a NUL character are refused.
core::Error sectionFromJson(const std::string& text, SectionPtr* pSection);
// The JSON text of a section.
std::string sectionToJson(const Section& section);

// A section whose values live in another file, handed back by a store for loading.
struct UnprocessedSection {
  schema::SectionSchemaPtr Schema;
  SectionPtr Section;
};

// Loads one configuration file into a section and saves it back. A store serves one load or
// one save.
class Store {
 public:
  virtual ~Store() = default;
  // Fills `section` from the file; the sections found in the schema that live in their own
  // files come back for loading.
  virtual core::Error LoadFromSource(const SectionPtr& section,
                                     const schema::SectionSchemaPtr& sectionSchema,
                                     std::vector<UnprocessedSection>* pUnprocessed) = 0;
  // Writes `section` to the file.
  virtual core::Error SaveToSource(const SectionPtr& section,
                                   const schema::SectionSchemaPtr& sectionSchema) = 0;
  // The error SaveToSource would return for `section`, with nothing written.
  virtual core::Error CheckSaveToSource(const SectionPtr& section,
                                        const schema::SectionSchemaPtr& sectionSchema) = 0;
};

class StoreFactory {
 public:
  virtual ~StoreFactory() = default;
  // A new store for the file a schema section's "source" names.
  virtual core::Error NewStore(const std::string& source, std::unique_ptr<Store>* pStore) = 0;
};

class Config {
 public:
  // Loads the whole tree; the first store error and no config on failure.
  static core::Error NewConfig(const schema::SectionSchemaPtr& rootSchema,
                               std::shared_ptr<StoreFactory> storeFactory,
                               std::unique_ptr<Config>* pConfig);

  explicit Config(std::shared_ptr<StoreFactory> storeFactory)
      : storeFactory_(std::move(storeFactory)) {}

  // A new root section filled from every file of the schema.
  core::Error LoadSections(const schema::SectionSchemaPtr& rootSchema, SectionPtr* pRoot);
  // Writes `RootSection` to every file of the schema. Every file is checked first, so a file
  // that cannot be saved leaves all of them as they were; a failure of the writing itself
  // ends the walk.
  core::Error SaveSections(const schema::SectionSchemaPtr& rootSchema);

  SectionPtr RootSection;

 private:
  core::Error load(const schema::SectionSchemaPtr& sectionSchema, const SectionPtr& section);
  // Calls `visit` with a new store for every file section of the tree below `section`.
  core::Error forEachFile(const SectionPtr& section, const schema::SectionSchemaPtr& sectionSchema,
                          bool logUnknown,
                          const std::function<core::Error(Store&, const SectionPtr&,
                                                          const schema::SectionSchemaPtr&)>& visit);

  std::shared_ptr<StoreFactory> storeFactory_;
};

}  // namespace pannet::values

#endif  // PANNET_VALUES_HPP
