// INI documents as the administered configuration files use them: comments, the order of
// keys, repeated keys and repeated sections survive a read, and the writer produces the one
// layout the files are kept in.
#ifndef PANNET_INI_HPP
#define PANNET_INI_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

namespace pannet::ini {

// The section holding the keys written before the first section header.
inline constexpr const char* kDefaultSection = "DEFAULT";

// The longest value that resolving "%(name)s" references may make; a longer one is an error.
inline constexpr std::size_t kMaxResolvedValueSize = std::size_t(1) << 20;

// What no configuration file can hold in a value, as messages name it. Values are written on
// their key line as they are: the product's readers take one line per key, trim blanks at both
// ends and keep quotes as part of the value, so no quoting reads back the same in all of them.
inline constexpr const char* kUnwritableValues =
    "line breaks, blanks at either end of a value, a value that starts and ends with the same "
    "quote character, or a value that starts with three double quotes";

// Why `value` cannot be written as it is ("holds a line break", ...); empty when it can.
std::string unwritableReason(const std::string& value);

struct Key {
  std::string Name;
  std::string Comment;              // comment lines before the key, joined by line feeds
  std::vector<std::string> Values;  // the value of each occurrence in the section, file order
  const std::string& value() const { return Values.front(); }
};

class Document;

class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  std::string Comment;
  const std::vector<Key>& Keys() const { return keys_; }
  bool HasKey(const std::string& name) const;
  // Null when absent.
  const Key* GetKey(const std::string& name) const;
  // Appends another occurrence to an existing key (when `shadows`), else adds a new key.
  void AddOccurrence(const std::string& name, std::string value, std::string comment, bool shadows);
  // Replaces the value of an existing key in place (keeping its position and comment) or
  // appends the key after the last one.
  void SetKey(const std::string& name, std::string value, std::string comment = {});
  void DeleteKey(const std::string& name);
  // The value of a key with every "%(name)s" reference resolved through this section and
  // then the default section, up to 99 rounds. A key's reference to itself is left as it is,
  // in the default section too. A value that would grow past kMaxResolvedValueSize is an
  // error naming the key, and nothing is made.
  core::Error ResolvedValue(const Key& key, const Document& document, std::string* pValue) const;

 private:
  std::string name_;
  std::vector<Key> keys_;
};

class Document {
 public:
  Document();
  // Reads INI text. Repeated keys keep every occurrence; repeated sections stay separate;
  // "#" and ";" inside a value belong to the value; section names are taken whole.
  static core::Error Parse(const std::string& text, Document* pDocument);

  // Sections in file order; the default section comes first.
  const std::vector<std::shared_ptr<Section>>& Sections() const { return sections_; }
  // The first section of the name, or null.
  std::shared_ptr<Section> GetSection(const std::string& name) const;
  std::shared_ptr<Section> DefaultSection() const { return sections_.front(); }
  // The section of the name, made at the end when there is none.
  std::shared_ptr<Section> NewSection(const std::string& name);
  // A new section of the name even when one exists (used by the reader).
  std::shared_ptr<Section> AppendSection(const std::string& name);

  // The text in the files' layout: the default section's keys without a header, then every
  // section under its name in brackets; keys padded to the longest key of their section. Values
  // are written as they are, unquoted; a value that could not be read back as it is
  // (unwritableReason) or a section name Parse would read as another is an error naming the
  // key or the section, and no text is made.
  core::Error Write(std::string* pText) const;

 private:
  std::vector<std::shared_ptr<Section>> sections_;
};

}  // namespace pannet::ini

#endif  // PANNET_INI_HPP
