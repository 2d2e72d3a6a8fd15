#include <pannet/Ini.hpp>

#include <algorithm>
#include <optional>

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
    const std::string line = comment.substr(start, end - start);
    if (!line.empty() && (line[0] == '#' || line[0] == ';'))
      *pOut += std::string(1, line[0]) + " " + trimmed(line.substr(1)) + "\n";
    else
      *pOut += "; " + line + "\n";
    start = end + 1;
  }
}

// The quoting of the files' layout: a value that holds a line break or a backtick in triple
// double quotes, one that holds "#" or ";" in backticks, one with blanks at either end in
// double quotes.
std::string layoutQuoting(const std::string& value) {
  if (value.find_first_of("\n`") != std::string::npos)
    return "\"\"\"" + value + "\"\"\"";
  if (value.find_first_of("#;") != std::string::npos)
    return "`" + value + "`";
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                         value.back() == '\t'))
    return "\"" + value + "\"";
  return value;
}

// Whether `text` reads back as exactly one key of the name with that one value, in the
// default section or in one section of the name.
bool readsBackAs(const std::string& text, bool inDefault, const std::string& section,
                 const std::string& name, const std::string& value) {
  Document document;
  if (Document::Parse(text, &document))
    return false;
  const auto& sections = document.Sections();
  const Section& read = *sections.back();
  const bool sectionMatches = inDefault ? sections.size() == 1
                                        : sections.size() == 2 && read.Name() == section &&
                                              document.DefaultSection()->Keys().empty();
  return sectionMatches && read.Keys().size() == 1 && read.Keys()[0].Name == name &&
         read.Keys()[0].Values == std::vector<std::string>{value};
}

// The key line's value as written in the layout's quoting, or none when the reader would not
// read it back as it is (a value that holds three double quotes in a row, or that starts and
// ends with a quote, say). No other quoting is tried: the files have other readers, and a
// form outside the layout could read differently there.
std::optional<std::string> quotedForWriting(bool inDefault, const std::string& section,
                                            const std::string& name, const std::string& value) {
  const std::string header = inDefault ? "" : "[" + section + "]\n";
  std::string quoted = layoutQuoting(value);
  if (readsBackAs(header + name + " = " + quoted + "\n", inDefault, section, name, value))
    return quoted;
  return std::nullopt;
}

}  // namespace

bool Section::HasKey(const std::string& name) const {
  return GetKey(name) != nullptr;
}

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

std::string Section::ResolvedValue(const Key& key, const Document& document) const {
  std::string value = key.value();
  for (int round = 0; round < 99; ++round) {
    const std::size_t open = value.find("%(");
    if (open == std::string::npos)
      break;
    const std::size_t close = value.find(")s", open + 2);
    if (close == std::string::npos || close == open + 2)
      break;
    const std::string name = value.substr(open + 2, close - open - 2);
    if (name.find(')') != std::string::npos)
      break;
    const Key* found = GetKey(name);
    if (found == nullptr || found == &key) {
      found = document.DefaultSection()->GetKey(name);
      if (found == nullptr)
        break;
    }
    const std::string reference = value.substr(open, close + 2 - open);
    const std::string replacement = found->value();
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = value.find(reference); at != std::string::npos;
         at = value.find(reference, from)) {
      next += value.substr(from, at - from) + replacement;
      from = at + reference.size();
    }
    next += value.substr(from);
    value = std::move(next);
  }
  return value;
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
    if (line.empty())
      continue;
    if (line[0] == '#' || line[0] == ';') {
      if (!comment.empty())
        comment += "\n";
      comment += line;
      continue;
    }
    if (line[0] == '[') {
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
    const std::size_t delimiter = line.find_first_of("=:");
    if (delimiter == std::string::npos)
      return parseError(i + 1, "key-value delimiter not found: " + line);
    const std::string name = trimmed(line.substr(0, delimiter));
    if (name.empty())
      return parseError(i + 1, "empty key name: " + line);
    std::string value = trimmed(line.substr(delimiter + 1));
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
      if (!readsBackAs("[" + section.Name() + "]\nk = v\n", false, section.Name(), "k", "v"))
        return tools::newError("section name \"" + section.Name() +
                                   "\" cannot be written: the file would not read it back as it is",
                               ERROR_LOCATION);
      block += "[" + section.Name() + "]\n";
    }
    std::size_t width = 0;
    for (const Key& key : section.Keys())
      width = std::max(width, key.Name.size());
    for (const Key& key : section.Keys()) {
      const std::optional<std::string> value =
          quotedForWriting(isDefault, section.Name(), key.Name, key.value());
      if (!value)
        return tools::newError("value of key " + key.Name + " in section " + section.Name() +
                                   " cannot be written: the file would not read it back as it is",
                               ERROR_LOCATION);
      appendCommentLines(&block, key.Comment);
      block += key.Name + std::string(width - key.Name.size(), ' ') + " = " + *value + "\n";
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
