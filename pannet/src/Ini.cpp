/*
 * Reads INI text into a Document of ordered sections and keys, resolves %(name)s references and
 * writes the document back as text. Parse splits the text into lines and hands each key to the
 * current section, with the comment lines gathered above it. Write refuses a section name or value
 * that Parse would read back differently, which readsBackAs finds out by parsing a small sample.
 * Parse and Write set their output only on success. The constructor puts the default section
 * first, and Write relies on that place.
 */
#include <pannet/Ini.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/algorithm/string/trim.hpp>

#include <tools_common/Errors.hpp>

namespace pannet::ini {

namespace {

core::Error parseError(std::size_t line, const std::string& message) {
  return tools::newError("INI line " + std::to_string(line) + ": " + message, ERROR_LOCATION);
}

std::string trimmed(const std::string& text) {
  return boost::algorithm::trim_copy(text);
}

// The value as written: a value in triple double quotes may span lines, one in backticks
// or in double or single quotes loses them.
std::string unquoted(const std::string& value) {
  // The length check keeps a lone quote character, which is both first and last. Only a matching
  // pair goes: 'a' becomes a, while 'a` stays.
  if (value.size() >= 2) {
    const char first = value.front();
    if ((first == '`' || first == '"' || first == '\'') && value.back() == first)
      return value.substr(1, value.size() - 2);
  }
  return value;
}

void appendCommentLines(std::string* pOut, const std::string& comment) {
  if (comment.empty())
    return;
  std::size_t start = 0;
  while (start <= comment.size()) {
    std::size_t end = comment.find('\n', start);
    if (end == std::string::npos)
      end = comment.size();
    // A line with its own marker keeps it, followed by one blank: #a becomes # a. A line without
    // one gets a semicolon, so that it cannot be read back as a key.
    const std::string line = comment.substr(start, end - start);
    if (!line.empty() && (line[0] == '#' || line[0] == ';'))
      *pOut += std::string(1, line[0]) + " " + trimmed(line.substr(1)) + "\n";
    else
      *pOut += "; " + line + "\n";
    start = end + 1;
  }
}

// Whether `text` reads back as exactly one key of the name with that one value, in the
// default section or in one section of the name.
bool readsBackAs(const std::string& text, bool inDefault, const std::string& section,
                 const std::string& name, const std::string& value) {
  Document document;
  if (Document::Parse(text, &document))
    return false;
  const auto& sections = document.Sections();
  // Every document has a default section, so the section under test is the last one: alone for
  // default keys, else second after an empty default. Text that opens another section or key
  // changes these counts.
  const Section& read = *sections.back();
  const bool sectionMatches = inDefault ? sections.size() == 1
                                        : sections.size() == 2 && read.Name() == section &&
                                              document.DefaultSection()->Keys().empty();
  return sectionMatches && read.Keys().size() == 1 && read.Keys()[0].Name == name &&
         read.Keys()[0].Values == std::vector<std::string>{value};
}

bool isIniBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// "the value of <key> in section [<name>]", or "... before the first section".
std::string describedValue(bool inDefault, const std::string& section, const std::string& key) {
  return "the value of " + key +
         (inDefault ? " before the first section" : " in section [" + section + "]");
}

}  // namespace

// An empty result means no objection. Write puts values down bare, so what Parse would trim,
// unquote or split has to be refused: 'a' would come back as a.
std::string unwritableReason(const std::string& value) {
  if (value.find('\n') != std::string::npos)
    return "holds a line break";
  if (value.find('\0') != std::string::npos)
    return "holds a NUL character";
  if (!value.empty() && (isIniBlank(value.front()) || isIniBlank(value.back())))
    return "starts or ends with a blank";
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'' || value.front() == '`'))
    return "starts and ends with the same quote character";
  if (value.compare(0, 3, "\"\"\"") == 0)
    return "starts with three double quotes";
  return {};
}

bool Section::HasKey(const std::string& name) const {
  return GetKey(name) != nullptr;
}

// The pointer goes into the section's own key list, so adding or deleting keys may leave it
// dangling.
const Key* Section::GetKey(const std::string& name) const {
  for (const Key& key : keys_) {
    if (key.Name == name)
      return &key;
  }
  return nullptr;
}

void Section::AddOccurrence(const std::string& name, std::string value, std::string comment,
                            bool shadows) {
  for (Key& key : keys_) {
    // With shadows, a repeated key adds its value to the first entry and its comment is dropped: a
    // = 1 and a = 2 give one key with two values. Without it, a second entry of that name is made,
    // which GetKey does not reach.
    if (key.Name == name && shadows) {
      key.Values.push_back(std::move(value));
      return;
    }
  }
  keys_.push_back(Key{name, std::move(comment), {std::move(value)}});
}

void Section::SetKey(const std::string& name, std::string value, std::string comment) {
  for (Key& key : keys_) {
    if (key.Name == name) {
      // An existing key keeps its place and comment, and all its values give way to this one; the
      // comment passed in serves new keys only.
      key.Values = {std::move(value)};
      return;
    }
  }
  keys_.push_back(Key{name, std::move(comment), {std::move(value)}});
}

void Section::DeleteKey(const std::string& name) {
  keys_.erase(
      std::remove_if(keys_.begin(), keys_.end(), [&](const Key& key) { return key.Name == name; }),
      keys_.end());
}

// Each round replaces all occurrences of the first reference found: with host = db, %(host)s/x
// becomes db/x. A reference that cannot be resolved ends the work and stays in the text. key must
// be an element of this section's list, and document the one that holds the section, because both
// are compared by address.
core::Error Section::ResolvedValue(const Key& key, const Document& document,
                                   std::string* pValue) const {
  const Section& defaults = *document.DefaultSection();
  std::string value = key.value();
  std::set<std::string> substituted;
  for (int round = 0; round < 99; ++round) {
    const std::size_t open = value.find("%(");
    if (open == std::string::npos)
      break;
    const std::size_t close = value.find(")s", open + 2);
    if (close == std::string::npos || close == open + 2)
      break;
    const std::string name = value.substr(open + 2, close - open - 2);
    // In %(a)b)s the search for )s finds the last bracket and gives the name a)b; such text is not
    // taken as a reference.
    if (name.find(')') != std::string::npos)
      break;
    // A key that names itself takes the default section's key of that name, unless it is that
    // key. A name met again after its value went in came back through that value: a reference
    // to itself, which would only repeat it (and double the value at every round), so it is
    // left as it is, in every section.
    if (!substituted.insert(name).second)
      break;
    const Key* found = GetKey(name);
    if (found == nullptr || found == &key) {
      found = this == &defaults ? nullptr : defaults.GetKey(name);
      if (found == nullptr || found == &key)
        break;
    }
    const std::string reference = value.substr(open, close + 2 - open);
    const std::string& replacement = found->value();
    // Ends up at least 1, since the reference was cut from this value, so the size check can
    // divide by it. Dividing avoids an overflowing product: with 100 bytes of room and 3
    // occurrences, growth of up to 33 bytes each passes. std::min keeps the room from wrapping
    // below zero.
    std::size_t occurrences = 0;
    for (std::size_t at = value.find(reference); at != std::string::npos;
         at = value.find(reference, at + reference.size()))
      ++occurrences;
    // Two references to one key double the value at every round: the size is known before
    // anything is made.
    if (replacement.size() > reference.size() &&
        (replacement.size() - reference.size()) >
            (kMaxResolvedValueSize - std::min(value.size(), kMaxResolvedValueSize)) / occurrences)
      return tools::newError(describedValue(this == &defaults, Name(), key.Name) + " grows past " +
                                 std::to_string(kMaxResolvedValueSize) +
                                 " bytes when its %(name)s references are resolved",
                             ERROR_LOCATION);
    // Built in one pass over the old text, so references inside the inserted value wait for the
    // next round.
    std::string next;
    next.reserve(value.size() + occurrences * replacement.size());
    std::size_t from = 0;
    for (std::size_t at = value.find(reference); at != std::string::npos;
         at = value.find(reference, from)) {
      next.append(value, from, at - from).append(replacement);
      from = at + reference.size();
    }
    next.append(value, from, std::string::npos);
    value = std::move(next);
  }
  *pValue = std::move(value);
  return core::Success();
}

Document::Document() {
  sections_.push_back(std::make_shared<Section>(kDefaultSection));
}

std::shared_ptr<Section> Document::GetSection(const std::string& name) const {
  for (const auto& section : sections_) {
    if (section->Name() == name)
      return section;
  }
  return nullptr;
}

std::shared_ptr<Section> Document::NewSection(const std::string& name) {
  if (auto existing = GetSection(name))
    return existing;
  return AppendSection(name);
}

// Unlike NewSection, this does not look for the name first: in Parse a repeated header makes a
// second section, and GetSection finds the first.
std::shared_ptr<Section> Document::AppendSection(const std::string& name) {
  sections_.push_back(std::make_shared<Section>(name));
  return sections_.back();
}

core::Error Document::Parse(const std::string& text, Document* pDocument) {
  Document document;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A byte order mark before the first line is not part of it.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    start = 3;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }

  std::shared_ptr<Section> current = document.DefaultSection();
  std::string comment;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = trimmed(lines[i]);
    if (line.find('\0') != std::string::npos)
      return parseError(i + 1, "the line holds a NUL character");
    // A blank line does not end a comment: the lines gathered so far still go to the next key or
    // header.
    if (line.empty())
      continue;
    if (line[0] == '#' || line[0] == ';') {
      if (!comment.empty())
        comment += "\n";
      comment += line;
      continue;
    }
    if (line[0] == '[') {
      // The last bracket closes the name, so [a]b] is the section a]b, and text after that bracket
      // is ignored.
      const std::size_t close = line.rfind(']');
      if (close == std::string::npos)
        return parseError(i + 1, "unclosed section: " + line);
      const std::string name = trimmed(line.substr(1, close - 1));
      if (name.empty())
        return parseError(i + 1, "empty section name");
      // An explicit default header continues the keys before the first header.
      current = name == kDefaultSection ? document.DefaultSection() : document.AppendSection(name);
      if (!comment.empty())
        current->Comment = std::move(comment);
      comment.clear();
      continue;
    }
    // The first of the two characters splits the line: a:b=c is key a with value b=c.
    const std::size_t delimiter = line.find_first_of("=:");
    if (delimiter == std::string::npos)
      return parseError(i + 1, "key-value delimiter not found: " + line);
    const std::string name = trimmed(line.substr(0, delimiter));
    if (name.empty())
      return parseError(i + 1, "empty key name: " + line);
    std::string value = trimmed(line.substr(delimiter + 1));
    // Lines after the opening one are joined as they stand, without trimming. Text after the
    // closing quotes is ignored, and an unclosed value is reported at the line that opened it.
    if (value.compare(0, 3, "\"\"\"") == 0) {
      std::string body = value.substr(3);
      std::size_t endQuote = body.find("\"\"\"");
      std::size_t last = i;
      while (endQuote == std::string::npos) {
        if (++last >= lines.size())
          return parseError(i + 1, "unclosed triple-quoted value of key " + name);
        body += "\n" + lines[last];
        endQuote = body.find("\"\"\"");
      }
      value = body.substr(0, endQuote);
      // Moves the loop past the lines the value took up, so they are not read as keys.
      i = last;
    } else {
      value = unquoted(value);
    }
    current->AddOccurrence(name, std::move(value), std::move(comment), true);
    comment.clear();
  }
  *pDocument = std::move(document);
  return core::Success();
}

core::Error Document::Write(std::string* pText) const {
  std::vector<std::string> blocks;
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    const Section& section = *sections_[s];
    const bool isDefault = s == 0;
    if (isDefault && section.Keys().empty())
      continue;
    std::string block;
    appendCommentLines(&block, section.Comment);
    if (!isDefault) {
      // The trial key lets the name be read back in a section of its own. A name with outer blanks
      // or a line break, or the default section's name, fails here.
      if (!readsBackAs("[" + section.Name() + "]\nk = v\n", false, section.Name(), "k", "v"))
        return tools::newError("section name \"" + section.Name() +
                                   "\" cannot be written: the file would not read it back as it is",
                               ERROR_LOCATION);
      block += "[" + section.Name() + "]\n";
    }
    // Lines up the equals signs within a section: for the keys a and host the width is 4, so a
    // gets three extra blanks.
    std::size_t width = 0;
    for (const Key& key : section.Keys())
      width = std::max(width, key.Name.size());
    for (const Key& key : section.Keys()) {
      const std::string& value = key.value();
      std::string reason = unwritableReason(value);
      // Nothing else should keep a value from reading back; the reader has the last word.
      if (reason.empty() && !readsBackAs((isDefault ? "" : "[" + section.Name() + "]\n") +
                                             key.Name + " = " + value + "\n",
                                         isDefault, section.Name(), key.Name, value))
        reason = "would not read back as it is";
      if (!reason.empty())
        return tools::newError(describedValue(isDefault, section.Name(), key.Name) + " " + reason,
                               ERROR_LOCATION);
      appendCommentLines(&block, key.Comment);
      block += key.Name + std::string(width - key.Name.size(), ' ') + " = " + value + "\n";
    }
    blocks.push_back(std::move(block));
  }
  std::string out;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b > 0)
      out += "\n";
    out += blocks[b];
  }
  *pText = std::move(out);
  return core::Success();
}

}  // namespace pannet::ini
