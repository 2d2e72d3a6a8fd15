// The store of one INI configuration file: loads it into the values tree along its schema
// section and writes the tree back, keeping comments, key order and keys the schema does not
// know. Every value carries the file's version, the SHA-256 of its bytes.
#ifndef PANNET_INI_STORE_HPP
#define PANNET_INI_STORE_HPP

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

#include <pannet/Ini.hpp>
#include <pannet/Values.hpp>

namespace pannet::values {

// Turns a configuration file name into its path.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  virtual std::string ResolvePath(const std::string& name) const = 0;
};

// VEXMOOR_CONFIG_DIR when set (whether or not it holds the file); otherwise the first existing
// "<dir>/vexmoor/<name>" over the entries of XDG_CONFIG_DIRS and then /etc; otherwise
// "/etc/vexmoor/<name>".
class DefaultPathResolver : public PathResolver {
 public:
  std::string ResolvePath(const std::string& name) const override;
};

// The eleven configuration files the service edits, the only ones a store is made for.
const std::vector<std::string>& configurationFiles();

// The files whose values include secrets (passwords, client secrets). A save that creates
// one makes it readable by the service account's group at most.
bool holdsSecrets(const std::string& source);

class IniStore : public Store {
 public:
  IniStore(std::string source, std::shared_ptr<const PathResolver> pathResolver,
           bool flatSections = true);

  core::Error LoadFromSource(const SectionPtr& section,
                             const schema::SectionSchemaPtr& sectionSchema,
                             std::vector<UnprocessedSection>* pUnprocessed) override;
  // Rewrites the file through a temporary file in its directory and a rename, so a failed
  // write leaves the old file whole. An existing file keeps its owner, group and mode. The new
  // text is written only when the product's reader of the file reads it back as it was meant
  // (ProductReaders.hpp); otherwise the error names the file and the key.
  core::Error SaveToSource(const SectionPtr& section,
                           const schema::SectionSchemaPtr& sectionSchema) override;
  // Everything SaveToSource does but the write.
  core::Error CheckSaveToSource(const SectionPtr& section,
                                const schema::SectionSchemaPtr& sectionSchema) override;

  // The digest of the file as last read or written; empty while no file was read.
  const std::string& sha() const { return sha_; }

 private:
  core::Error loadFile();
  // The file's new text; none when nothing is to be written.
  core::Error buildSaveText(const SectionPtr& section,
                            const schema::SectionSchemaPtr& sectionSchema,
                            std::optional<std::string>* pText);
  core::Error calculateFileHash(const std::string& path);
  void childWalk(const schema::SectionSchemaPtr& sectionSchema,
                 const std::vector<std::string>& keyPath, const SectionPtr& parent);
  void loadSectionFromSchema(const SectionPtr& section,
                             const schema::SectionSchemaPtr& sectionSchema,
                             const std::shared_ptr<ini::Section>& iniSection);
  void loadSection(const SectionPtr& section, const std::shared_ptr<ini::Section>& iniSection);
  std::shared_ptr<ini::Section> createOrCopyIniSection(const std::vector<std::string>& keyPath,
                                                       const std::vector<std::string>& oldKeyPath);
  void saveSectionFromSchema(const SectionPtr& section,
                             const schema::SectionSchemaPtr& sectionSchema,
                             const std::shared_ptr<ini::Section>& iniSection);
  void saveSectionVisitor(const schema::SectionSchemaPtr& sectionSchema,
                          const std::vector<std::string>& keyPath, const SectionPtr& parent);
  void updateHashVisitor(const SectionPtr& section, const schema::SectionSchemaPtr& sectionSchema,
                         const std::string& fileWritten);
  core::Error writeFile(const std::string& path, const std::string& text);

  std::vector<UnprocessedSection> unprocessed_;
  std::string source_;
  std::shared_ptr<const PathResolver> pathResolver_;
  ini::Document iniFile_;
  ini::Document saveFile_;
  std::string sha_;
  core::Error saveError_;
  bool flatSections_;
};

class DefaultStoreFactory : public StoreFactory {
 public:
  // An `IniStore` for one of the eleven configuration files; "unknown source: <name>"
  // for any other name.
  core::Error NewStore(const std::string& source, std::unique_ptr<Store>* pStore) override;
};

}  // namespace pannet::values

#endif  // PANNET_INI_STORE_HPP
