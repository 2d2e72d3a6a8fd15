/*
 * Loads configuration sections from INI files and saves them back by replacing the whole file.
 * Loading finds the path, hashes the file into sha_, parses it and walks the schema beside the
 * file's sections; the hash becomes the version of fields and multi-valued sections. Saving reads
 * the current file again, copies the wanted sections into saveFile_, lays the given fields over
 * them, checks the text, writes it and puts the new hash on the tree. These steps share iniFile_,
 * saveFile_, sha_ and saveError_ without a lock, so a store serves one operation at a time.
 */
#include <pannet/IniStore.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include <core/system/Crypto.hpp>
#include <pannet/ProductReaders.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

namespace pannet::values {

namespace {

namespace log = tools::log;

// The error number is a parameter because clean-up calls such as close may change errno before the
// text is made.
core::Error fileError(const std::string& operation, const std::string& path, int code) {
  return tools::newError(operation + " " + path + ": " + std::strerror(code), ERROR_LOCATION);
}

core::Error readWholeFile(const std::string& path, std::string* pBytes, bool* pOpenFailed) {
  *pOpenFailed = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *pOpenFailed = true;
    return fileError("open", path, errno);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return fileError("read", path, code);
    }
    if (n == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  *pBytes = std::move(bytes);
  return core::Success();
}

// Numbers as the files write them: decimal or hexadecimal, infinities and NaN included; a
// number too large for a double does not parse.
bool parseNumber(const std::string& text, double* pNumber) {
  // strtod would skip leading blanks, so they are refused first; the end check below refuses
  // trailing text, as in 12x.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
    return false;
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size())
    return false;
  // Only overflow is refused: 1e999 fails, while 1e-999 passes as zero or nearly zero, and a
  // written inf sets no range error.
  if (errno == ERANGE && std::isinf(number))
    return false;
  *pNumber = number;
  return true;
}

// Returns null when the text does not fit the type; loadSectionFromSchema then keeps it as a
// string.
schema::ValuePtr parseTyped(const std::string& text, schema::ValueType type) {
  switch (type) {
    case schema::ValueType::String:
      return std::make_shared<schema::StringValue>(text);
    case schema::ValueType::Boolean:
      if (text == "1" || text == "0")
        return std::make_shared<schema::BoolValue>(text == "1");
      return nullptr;
    case schema::ValueType::Float: {
      double number = 0;
      if (parseNumber(text, &number))
        return std::make_shared<schema::FloatValue>(number);
      return nullptr;
    }
    case schema::ValueType::StringList: {
      std::vector<std::string> items;
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = text.find(',', start);
        // After the last comma the count is far too large, and substr cuts it to the rest of the
        // text. Items are not trimmed and empty ones stay: a,,b gives a, an empty item and b.
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
          break;
        start = comma + 1;
      }
      return std::make_shared<schema::StringListValue>(std::move(items));
    }
  }
  return nullptr;
}

// The non-empty values of a key, file order.
std::vector<std::string> presentValues(const ini::Key& key) {
  std::vector<std::string> values;
  for (const std::string& value : key.Values) {
    if (!value.empty())
      values.push_back(value);
  }
  return values;
}

// True when the section or one anywhere beneath it names a file of its own. childWalk needs this
// to keep a path open to such sections when the current file does not mention them.
bool hasSourceBelow(const schema::SectionSchema& sectionSchema) {
  if (!sectionSchema.Source.empty())
    return true;
  for (const auto& child : sectionSchema.Sections) {
    if (hasSourceBelow(*child))
      return true;
  }
  return false;
}

schema::SectionSchemaPtr fixedChild(const schema::SectionSchema& sectionSchema,
                                    const std::string& key) {
  for (const auto& child : sectionSchema.Sections) {
    if (!child->MultiValued && !key.empty() && child->Key == key)
      return child;
  }
  return nullptr;
}

// The primary group of the service account HALVERY_SERVICE_USER names, when it names one.
bool serviceGroup(gid_t* pGroup) {
  const char* user = std::getenv("HALVERY_SERVICE_USER");
  if (user == nullptr || *user == '\0')
    return false;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Holds the strings that entry points to. An unknown user gives a zero result with found left
  // null, hence both checks.
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *pGroup = entry.pw_gid;
  return true;
}

// The file a path names once symbolic links at its end are followed (a link to a link too);
// the path itself when it is no link or does not exist. A dangling link names the file to be
// created.
core::Error linkTarget(const std::string& path, std::string* pTarget) {
  std::filesystem::path current(path);
  // Bounds the walk, so that links pointing at each other end in ELOOP instead of looping forever.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info {};
    const bool found = ::lstat(current.c_str(), &info) == 0;
    if (!found && errno != ENOENT)
      return fileError("stat", current.string(), errno);
    if (!found || !S_ISLNK(info.st_mode)) {
      *pTarget = current.string();
      return core::Success();
    }
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(current, error);
    if (error)
      return fileError("read link", current.string(), error.value());
    // A relative link counts from the directory of the link itself: /etc/vexmoor/database.conf
    // pointing to ../db.conf leads to /etc/vexmoor/../db.conf.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return fileError("follow links of", path, ELOOP);
}

// The process's file-creation mask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t currentUmask() {
  std::string status;
  bool openFailed = false;
  if (!readWholeFile("/proc/self/status", &status, &openFailed)) {
    // The seven characters of the label are skipped and the rest is read as octal. If the file or
    // the line is missing, 022 is assumed, which gives new files 0644.
    const std::size_t at = status.find("\nUmask:");
    if (at != std::string::npos)
      return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
  }
  return 022;
}

}  // namespace

// A set VEXMOOR_CONFIG_DIR decides alone, whether or not the file is there, and without a vexmoor
// subdirectory. Otherwise the first directory that already holds the file wins, XDG_CONFIG_DIRS in
// order and then /etc. A file found nowhere gets its path under /etc/vexmoor, where a save would
// create it.
std::string DefaultPathResolver::ResolvePath(const std::string& name) const {
  if (const char* dir = std::getenv("VEXMOOR_CONFIG_DIR"); dir != nullptr && *dir != '\0')
    return (std::filesystem::path(dir) / name).lexically_normal().string();
  std::vector<std::string> candidates;
  if (const char* dirs = std::getenv("XDG_CONFIG_DIRS"); dirs != nullptr) {
    const std::string list = dirs;
    std::size_t start = 0;
    // Empty entries are skipped: /a::/b gives /a and /b.
    while (start <= list.size()) {
      std::size_t colon = list.find(':', start);
      if (colon == std::string::npos)
        colon = list.size();
      if (colon > start)
        candidates.push_back(list.substr(start, colon - start));
      start = colon + 1;
    }
  }
  candidates.push_back("/etc");
  for (const std::string& dir : candidates) {
    const std::string path = dir + "/vexmoor/" + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
      return path;
  }
  return "/etc/vexmoor/" + name;
}

const std::vector<std::string>& configurationFiles() {
  static const std::vector<std::string> files = {"database.conf",
                                                 "snowflake.conf",
                                                 "databricks.conf",
                                                 "oauth-clients.conf",
                                                 "audit-database.conf",
                                                 "launcher.local.profiles.conf",
                                                 "launcher.slurm.profiles.conf",
                                                 "launcher.local.resources.conf",
                                                 "launcher.slurm.resources.conf",
                                                 "launcher.kubernetes.profiles.conf",
                                                 "launcher.kubernetes.resources.conf"};
  return files;
}

// Decides the mode writeFile gives a new file. A source with credentials that is not listed here
// would be created with 0666 less the mask.
bool holdsSecrets(const std::string& source) {
  return source == "database.conf" || source == "audit-database.conf" ||
         source == "databricks.conf" || source == "snowflake.conf" ||
         source == "oauth-clients.conf";
}

IniStore::IniStore(std::string source, std::shared_ptr<const PathResolver> pathResolver,
                   bool flatSections)
    : source_(std::move(source)),
      pathResolver_(std::move(pathResolver)),
      flatSections_(flatSections) {}

// sha_ changes only on success. It is the version put on loaded fields, by which a later request
// can tell that the file has changed.
core::Error IniStore::calculateFileHash(const std::string& path) {
  std::string bytes;
  bool openFailed = false;
  if (core::Error error = readWholeFile(path, &bytes, &openFailed)) {
    log::Default().Error(openFailed ? "Error opening file " + path + ": " + error.getMessage()
                                    : "Error generating hash for file " + path + ": " +
                                          error.getMessage());
    return error;
  }
  std::string digest;
  if (core::Error error = core::system::crypto::sha256Hex(bytes, &digest)) {
    log::Default().Error("Error generating hash for file " + path + ": " + tools::errorText(error));
    return error;
  }
  sha_ = std::move(digest);
  return core::Success();
}

// A missing file counts as an empty one, without error, and leaves sha_ as it was. A file that
// does not parse is an error and leaves iniFile_ as it was.
core::Error IniStore::loadFile() {
  const std::string path = pathResolver_->ResolvePath(source_);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT)
      return fileError("stat", path, errno);
    log::Default().Debug("File " + path + " does not exist");
    iniFile_ = ini::Document();
    return core::Success();
  }
  if (core::Error error = calculateFileHash(path))
    return error;
  // The digest and the parse read the file separately; a change in between is caught by the
  // next request's version check, as with any change after the read.
  std::string bytes;
  bool openFailed = false;
  if (core::Error error = readWholeFile(path, &bytes, &openFailed))
    return error;
  ini::Document document;
  if (core::Error error = ini::Document::Parse(bytes, &document))
    return tools::wrapAfter(path + ": ", error, ERROR_LOCATION);
  iniFile_ = std::move(document);
  return core::Success();
}

// Keys before the first header go to the root section when its schema has fields. pUnprocessed
// receives the sections whose content is in other files; they share their pointers with the tree,
// so filling them in fills the tree.
core::Error IniStore::LoadFromSource(const SectionPtr& section,
                                     const schema::SectionSchemaPtr& sectionSchema,
                                     std::vector<UnprocessedSection>* pUnprocessed) {
  if (core::Error error = loadFile())
    return error;
  section->Key = sectionSchema->Key;
  if (!sectionSchema->Fields.empty())
    loadSectionFromSchema(section, sectionSchema, iniFile_.DefaultSection());
  childWalk(sectionSchema, {}, section);
  *pUnprocessed = unprocessed_;
  return core::Success();
}

// Works in two passes. The first runs at the top level only, as INI sections do not nest, and
// turns each section of the file into a child: by a fixed name, else by the multi-valued schema,
// else as plain strings. The second adds fixed children that the file did not give but that have a
// source in them or below.
void IniStore::childWalk(const schema::SectionSchemaPtr& sectionSchema,
                         const std::vector<std::string>& keyPath, const SectionPtr& parent) {
  // The multi-valued child is stored under the empty name. order keeps the schema's sequence,
  // which the map loses.
  std::map<std::string, schema::SectionSchemaPtr> table;
  std::vector<schema::SectionSchemaPtr> order;
  if (sectionSchema) {
    for (const auto& child : sectionSchema->Sections) {
      table[child->MultiValued ? std::string() : child->Key] = child;
      order.push_back(child);
    }
  }
  if (keyPath.empty()) {
    for (const auto& iniSection : iniFile_.Sections()) {
      if (iniSection->Name() == ini::kDefaultSection)
        continue;
      std::vector<std::string> childPath = keyPath;
      childPath.push_back(iniSection->Name());
      auto found = table.find(iniSection->Name());
      if (found != table.end() && !iniSection->Name().empty()) {
        schema::SectionSchemaPtr childSchema = found->second;
        // Content for this name belongs in another file, so the section here is passed over. Its
        // entry stays in the table, and the second pass registers it as unprocessed.
        if (!childSchema->Source.empty())
          continue;
        // Taken out so that the second pass does not add the child again; a repeated section of
        // that name is then handled like an unknown one.
        table.erase(found);
        auto child = std::make_shared<Section>();
        child->Key = childSchema->Key;
        loadSectionFromSchema(child, childSchema, iniSection);
        parent->Sections.push_back(child);
        childWalk(childSchema, childPath, child);
        continue;
      }
      auto child = std::make_shared<Section>();
      child->Key = iniSection->Name();
      if (auto multi = table.find(std::string()); multi != table.end())
        loadSectionFromSchema(child, multi->second, iniSection);
      else
        loadSection(child, iniSection);
      parent->Sections.push_back(child);
      childWalk(nullptr, childPath, child);
    }
  }
  for (const auto& childSchema : order) {
    if (childSchema->MultiValued || childSchema->Key.empty())
      continue;
    auto left = table.find(childSchema->Key);
    if (left == table.end() || left->second != childSchema || !hasSourceBelow(*childSchema))
      continue;
    auto child = std::make_shared<Section>();
    child->Key = childSchema->Key;
    if (!childSchema->Source.empty())
      unprocessed_.push_back(UnprocessedSection{childSchema, child});
    std::vector<std::string> childPath = keyPath;
    childPath.push_back(childSchema->Key);
    childWalk(childSchema, childPath, child);
    parent->Sections.push_back(child);
  }
}

void IniStore::loadSectionFromSchema(const SectionPtr& section,
                                     const schema::SectionSchemaPtr& sectionSchema,
                                     const std::shared_ptr<ini::Section>& iniSection) {
  if (!iniSection)
    return;
  if (sectionSchema->MultiValued)
    section->Version = sha_;
  std::map<std::string, schema::FieldSchemaPtr> fields;
  for (const auto& field : sectionSchema->Fields)
    fields[field->Name] = field;
  for (const ini::Key& key : iniSection->Keys()) {
    auto found = fields.find(key.Name);
    if (found == fields.end())
      log::Default().Debug("Field " + key.Name + " not found in schema");
    // A repeated key gives one field for each non-empty value, all with the same name; an empty
    // value gives none.
    for (const std::string& text : presentValues(key)) {
      auto field = std::make_shared<Field>();
      field->Version = sha_;
      field->Key = key.Name;
      if (found != fields.end()) {
        field->Key = found->second->Name;
        field->FieldValue = parseTyped(text, found->second->Type);
        if (!field->FieldValue) {
          log::Default().Error("Error parsing value " + text + " for field " + found->second->Name);
          // Text that does not fit the type stays in the tree as a string instead of vanishing.
          field->FieldValue = std::make_shared<schema::StringValue>(text);
        }
      } else {
        field->FieldValue = std::make_shared<schema::StringValue>(text);
      }
      section->Fields.push_back(std::move(field));
    }
  }
}

void IniStore::loadSection(const SectionPtr& section,
                           const std::shared_ptr<ini::Section>& iniSection) {
  for (const ini::Key& key : iniSection->Keys()) {
    for (const std::string& text : presentValues(key)) {
      auto field = std::make_shared<Field>();
      field->Key = key.Name;
      field->Version = sha_;
      field->FieldValue = std::make_shared<schema::StringValue>(text);
      section->Fields.push_back(std::move(field));
    }
  }
}

// Makes the new file text without writing it; success with no text means there is nothing to save.
// The current file is the starting point, so comments and keys unknown to the schema survive in
// the sections that are saved, while sections absent from the given tree are left out.
core::Error IniStore::buildSaveText(const SectionPtr& section,
                                    const schema::SectionSchemaPtr& sectionSchema,
                                    std::optional<std::string>* pText) {
  *pText = std::nullopt;
  const std::string path = pathResolver_->ResolvePath(source_);
  // For an empty tree, a missing file is not created and a file without keys is left alone. A file
  // that has keys goes on to be rewritten, so that its sections are dropped.
  if (section->Fields.empty() && section->Sections.empty()) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT)
        return core::Success();
      return fileError("stat", path, errno);
    }
    if (core::Error error = loadFile())
      return error;
    bool anyKey = false;
    for (const auto& iniSection : iniFile_.Sections())
      anyKey = anyKey || !iniSection->Keys().empty();
    if (!anyKey)
      return core::Success();
  }
  if (core::Error error = loadFile())
    return error;
  saveFile_ = ini::Document();
  // The visitors return nothing and keep their first failure here, so it has to be reset before
  // them and checked before Write.
  saveError_ = core::Success();
  if (!sectionSchema->Fields.empty()) {
    if (auto iniSection = createOrCopyIniSection({}, {}))
      saveSectionFromSchema(section, sectionSchema, iniSection);
  }
  saveSectionVisitor(sectionSchema, {}, section);
  const std::string cannotSave = "Cannot save " + source_ + ": ";
  if (saveError_)
    return tools::wrapAfter(cannotSave, saveError_, ERROR_LOCATION);
  std::string text;
  if (core::Error error = saveFile_.Write(&text))
    return tools::newError(
        cannotSave + tools::errorText(error) + "; this file cannot hold " + ini::kUnwritableValues,
        ERROR_LOCATION);
  // The product reads the file with readers of its own; what they would read otherwise than
  // the service means is never written.
  if (core::Error error = checkProductReadsBack(source_, saveFile_, text))
    return error;
  *pText = std::move(text);
  return core::Success();
}

// Goes through all the checks of a save but writes nothing, so a caller can learn of a refusal
// before the file changes.
core::Error IniStore::CheckSaveToSource(const SectionPtr& section,
                                        const schema::SectionSchemaPtr& sectionSchema) {
  std::optional<std::string> text;
  return buildSaveText(section, sectionSchema, &text);
}

core::Error IniStore::SaveToSource(const SectionPtr& section,
                                   const schema::SectionSchemaPtr& sectionSchema) {
  std::optional<std::string> text;
  if (core::Error error = buildSaveText(section, sectionSchema, &text))
    return error;
  if (!text)
    return core::Success();
  // Every step resolves the path anew, as the lookup may change between reads.
  if (core::Error error = writeFile(pathResolver_->ResolvePath(source_), *text))
    return error;
  // Without a new hash the tree would still carry the version of the file just replaced, and the
  // next version check would see a change.
  if (core::Error error = calculateFileHash(pathResolver_->ResolvePath(source_)))
    return error;
  updateHashVisitor(section, sectionSchema, sectionSchema->Source);
  return core::Success();
}

// Only the last name of each path counts, since sections in the file are flat. With oldKeyPath
// ending in dev and keyPath in prod, the comment and keys of [dev] go to [prod]; a name not yet in
// the file starts an empty section. Null means that saveError_ is set.
std::shared_ptr<ini::Section> IniStore::createOrCopyIniSection(
    const std::vector<std::string>& keyPath, const std::vector<std::string>& oldKeyPath) {
  const std::string name = keyPath.empty() ? std::string(ini::kDefaultSection) : keyPath.back();
  const std::string from = oldKeyPath.empty() ? name : oldKeyPath.back();
  if (name.empty()) {
    if (!saveError_)
      saveError_ = tools::newError("section name is empty", ERROR_LOCATION);
    return nullptr;
  }
  std::shared_ptr<ini::Section> target = saveFile_.NewSection(name);
  if (auto original = iniFile_.GetSection(from)) {
    target->Comment = original->Comment;
    for (const ini::Key& key : original->Keys()) {
      std::string value;
      // References that can be resolved are written out as their values, so the saved line no
      // longer follows the key it named.
      if (core::Error error = original->ResolvedValue(key, iniFile_, &value)) {
        if (!saveError_)
          saveError_ = error;
        return nullptr;
      }
      target->SetKey(key.Name, std::move(value), key.Comment);
    }
  }
  return target;
}

// Lays the given fields over the copied lines. With schema fields host, port and user, a section
// giving host a value and port none sets host, keeps the port line and deletes user. A key the
// schema does not know keeps its line.
void IniStore::saveSectionFromSchema(const SectionPtr& section,
                                     const schema::SectionSchemaPtr& sectionSchema,
                                     const std::shared_ptr<ini::Section>& iniSection) {
  std::map<std::string, schema::FieldSchemaPtr> fields;
  for (const auto& field : sectionSchema->Fields)
    fields[field->Name] = field;
  for (const FieldPtr& field : section->Fields) {
    auto found = fields.find(field->Key);
    if (found == fields.end())
      continue;
    // What remains in the map at the end is deleted from the file, so a field counts as given even
    // without a value. A second field of the same name is no longer found and is skipped.
    fields.erase(found);
    // A posted field without a value changes nothing: its line, if any, stays as it is.
    if (!field->FieldValue)
      continue;
    std::string text = field->FieldValue->String();
    // Written as 1 or 0, the only forms parseTyped accepts for a boolean.
    if (auto flag = std::dynamic_pointer_cast<const schema::BoolValue>(field->FieldValue))
      text = flag->value() ? "1" : "0";
    iniSection->SetKey(field->Key, std::move(text));
  }
  for (const auto& [name, unused] : fields)
    iniSection->DeleteKey(name);
}

// Follows the given tree, not the file. Fixed children are descended into, children under the
// multi-valued schema are not, and a child that matches neither is not written.
void IniStore::saveSectionVisitor(const schema::SectionSchemaPtr& sectionSchema,
                                  const std::vector<std::string>& keyPath,
                                  const SectionPtr& parent) {
  const schema::SectionSchemaPtr multi = sectionSchema->multiValuedChild();
  for (const SectionPtr& child : parent->Sections) {
    std::vector<std::string> childPath = keyPath;
    childPath.push_back(child->Key);
    if (schema::SectionSchemaPtr childSchema = fixedChild(*sectionSchema, child->Key)) {
      if (!childSchema->Source.empty())
        continue;
      auto iniSection = createOrCopyIniSection(childPath, {});
      if (!iniSection)
        return;
      saveSectionFromSchema(child, childSchema, iniSection);
      saveSectionVisitor(childSchema, childPath, child);
    } else if (multi) {
      std::vector<std::string> oldPath;
      if (!child->oldKey.empty()) {
        oldPath = keyPath;
        oldPath.push_back(child->oldKey);
      }
      auto iniSection = createOrCopyIniSection(childPath, oldPath);
      if (!iniSection)
        return;
      saveSectionFromSchema(child, multi, iniSection);
    }
  }
}

void IniStore::updateHashVisitor(const SectionPtr& section,
                                 const schema::SectionSchemaPtr& sectionSchema,
                                 const std::string& fileWritten) {
  // Content from another file keeps its version, which stands for that file's text and not for the
  // one just written.
  if (!sectionSchema->Source.empty() && sectionSchema->Source != fileWritten)
    return;
  if (sectionSchema->MultiValued)
    section->Version = sha_;
  for (const FieldPtr& field : section->Fields)
    field->Version = sha_;
  const schema::SectionSchemaPtr multi = sectionSchema->multiValuedChild();
  for (const SectionPtr& child : section->Sections) {
    schema::SectionSchemaPtr childSchema = fixedChild(*sectionSchema, child->Key);
    if (!childSchema)
      childSchema = multi;
    if (childSchema)
      updateHashVisitor(child, childSchema, fileWritten);
  }
}

// The text goes to a temporary file, is synced, gets its owner and mode, and only then is renamed
// over the target, so a reader sees the old text or the new, not a part. A failure up to the
// rename removes the temporary file and leaves the target as it was.
core::Error IniStore::writeFile(const std::string& linkOrFile, const std::string& text) {
  // A configuration file that is a symbolic link is saved into the file it points to: the
  // temporary file goes beside that file and replaces it, and the link stays.
  std::string path;
  if (core::Error error = linkTarget(linkOrFile, &path))
    return error;
  const std::filesystem::path target(path);
  const std::string directory =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");

  // Owner, group and mode: an existing file keeps its own. A new file that holds secrets is
  // readable by the service account's group at most; any other new file gets 0666 less the
  // file-creation mask.
  struct stat existing {};
  bool exists = ::stat(path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT)
    return fileError("stat", path, errno);
  uid_t owner = ::geteuid();
  gid_t group = ::getegid();
  mode_t mode = 0;
  if (exists) {
    owner = existing.st_uid;
    group = existing.st_gid;
    mode = existing.st_mode & 07777;
  } else if (holdsSecrets(source_)) {
    // On success serviceGroup also replaces group, so 0640 is used only together with the service
    // account's group; otherwise the owner alone may read.
    mode = serviceGroup(&group) ? 0640 : 0600;
  } else {
    mode = 0666 & ~currentUmask();
  }

  // Placed beside the target because rename works only within one file system. The X characters
  // are overwritten with the real name, so the string must be writable.
  std::string temporary = directory + "/." + target.filename().string() + ".XXXXXX";
  // mkstemp creates the file 0600 with O_EXCL, so nothing planted in the directory redirects
  // the write and nobody else reads it before its mode is set.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return fileError("create temporary file for", path, errno);
  auto fail = [&](const std::string& operation) {
    // Read before close and unlink, which may change errno.
    const int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return fileError(operation, path, code);
  };
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail("write");
    // A call may take fewer bytes than asked for, so the loop goes on from what was written.
    written += static_cast<std::size_t>(n);
  }
  // Without this, a crash after the rename could leave the target's name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0)
    return fail("sync");
  // A refused change does not matter when owner and group are the process's own already. An
  // existing file has to keep its owner, so there the save fails. The mode is set afterwards, as a
  // change of owner can clear set-id bits.
  if (::fchown(fd, owner, group) != 0 && (owner != ::geteuid() || group != ::getegid())) {
    // A process that may not hand a new file of secrets to the service account's group
    // keeps it to itself instead.
    if (exists || !holdsSecrets(source_))
      return fail("set owner of");
    mode = 0600;
  }
  if (::fchmod(fd, mode) != 0)
    return fail("set mode of");
  // Some file systems report a failed write only at close, so this result counts too.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return fileError("close", path, code);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return fileError("rename temporary file over", path, code);
  }
  // The rename itself reaches the disk with the directory.
  if (const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  // The directory sync is a best effort: the new file is already in place, so a failure there does
  // not fail the save.
  return core::Success();
}

// Only an exact name from the list gets a store; a path or another spelling is an error, and
// pStore is then left alone.
core::Error DefaultStoreFactory::NewStore(const std::string& source,
                                          std::unique_ptr<Store>* pStore) {
  for (const std::string& known : configurationFiles()) {
    if (source == known) {
      *pStore = std::make_unique<IniStore>(source, std::make_shared<DefaultPathResolver>(), true);
      return core::Success();
    }
  }
  return tools::newError("unknown source: " + source, ERROR_LOCATION);
}

}  // namespace pannet::values
