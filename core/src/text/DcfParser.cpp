/*
 * Parses DCF text, made of "name: value" lines with indented continuation lines, into fields and
 * records. The core parseDcfFile walks the lines and hands each finished field to a recorder
 * function; the map overloads supply a recorder that collects the fields, and the path overloads
 * read the file first. parseDcfRecords cuts the text at blank lines, parses each piece into a map
 * of its own and passes it to a handler with its line number. foldDcfValue joins a multi-line
 * value into one line.
 */
#include <core/text/DcfParser.hpp>

#include <cerrno>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <core/FileSerializer.hpp>
#include <core/RegexUtils.hpp>
#include <core/StringUtils.hpp>

namespace core::text {

namespace {

// Every white-space character the DCF format knows (space, tab, LF, VT, FF, CR).
constexpr char kWhitespace[] = " \t\n\v\f\r";

bool isWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBlank(const std::string& line) {
  return line.find_first_not_of(kWhitespace) == std::string::npos;
}

// Text with n line feeds gives n + 1 lines, so a final line feed yields a last empty line and
// empty text yields one empty line. parseDcfRecords relies on this count.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

using Field = std::pair<std::string, std::string>;

}  // namespace

// A boundary, a field with an empty name, is sent for each blank line and once more at the end, so
// "A: 1\n" gives the field and then two boundaries. When recordField returns false, parsing stops
// and the result is still Success.
Error parseDcfFile(const std::string& dcfText, bool preserveKeyCase,
                   const DcfFieldRecorder& recordField, std::string* pUserErrMsg) {
  // The name holds no white space and is matched lazily, so it ends at the first colon: "Note: a:
  // b" gives the name Note and the value a: b.
  static const boost::regex kFieldLine("([^\\s]+?)\\s*\\:\\s*(.*)$");
  const Field boundary;
  // Held back until the next field, a blank line or the end, because continuation lines may still
  // add to its value.
  Field pending;

  std::vector<std::string> lines = splitLines(dcfText);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (isBlank(line)) {
      if (!pending.first.empty()) {
        if (!recordField(pending))
          return Success();
        pending = Field();
      }
      if (!recordField(boundary))
        return Success();
      continue;
    }
    if (line[0] == '#')
      continue;

    boost::smatch match;
    if (regex_utils::match(line.begin(), line.end(), match, kFieldLine)) {
      if (!pending.first.empty()) {
        if (!recordField(pending))
          return Success();
      }
      std::string name = match[1];
      pending.first = preserveKeyCase ? name : string_utils::toLower(name);
      pending.second = match[2];
      continue;
    }

    // Without a pending field, as after a blank line, an indented line has nothing to continue and
    // falls through to the error.
    if (!pending.first.empty() && isWhitespace(line[0])) {
      pending.second.append("\n");
      // Only the first character of the indentation is dropped; the rest stays in the value.
      pending.second.append(line.substr(1));
      continue;
    }

    std::string message = boost::str(boost::format("file line number %1% is invalid") % (i + 1));
    if (pUserErrMsg != nullptr)
      *pUserErrMsg = message;
    Error error = systemError(EPROTO, ERROR_LOCATION);
    error.addProperty("parse-error", message);
    error.addProperty("line-contents", line);
    return error;
  }

  if (!pending.first.empty()) {
    if (!recordField(pending))
      return Success();
  }
  recordField(boundary);
  return Success();
}

Error parseDcfFile(const FilePath& dcfFilePath, bool preserveKeyCase,
                   const DcfFieldRecorder& recordField, std::string* pUserErrMsg) {
  std::string text;
  Error error = readStringFromFile(dcfFilePath, &text, string_utils::LineEndingPosix);
  if (error) {
    error.addProperty("dcf-file", dcfFilePath.getPath());
    if (pUserErrMsg != nullptr)
      *pUserErrMsg = error.getSummary();
    return error;
  }
  return parseDcfFile(text, preserveKeyCase, recordField, pUserErrMsg);
}

namespace {

// insert keeps a value that is already there, so the first of several fields with the same name
// wins. Boundaries are ignored, which merges all records of the text into one map.
DcfFieldRecorder mapRecorder(std::map<std::string, std::string>* pFields) {
  return [pFields](const Field& field) {
    if (!field.first.empty())
      pFields->insert(field);
    return true;
  };
}

}  // namespace

Error parseDcfFile(const FilePath& dcfFilePath, bool preserveKeyCase,
                   std::map<std::string, std::string>* pFields, std::string* pUserErrMsg) {
  return parseDcfFile(dcfFilePath, preserveKeyCase, mapRecorder(pFields), pUserErrMsg);
}

Error parseDcfFile(const std::string& dcfText, bool preserveKeyCase,
                   std::map<std::string, std::string>* pFields, std::string* pUserErrMsg) {
  return parseDcfFile(dcfText, preserveKeyCase, mapRecorder(pFields), pUserErrMsg);
}

Error parseDcfRecords(const std::string& dcfText, bool preserveKeyCase,
                      const DcfRecordHandler& handler) {
  // Records are separated by a line feed, spaces and tabs, and a line feed.
  std::vector<std::string> records;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type lf = dcfText.find('\n', start);
    bool separated = false;
    while (lf != std::string::npos) {
      // In "A: 1\n \nB: 2" the line feed at position 4 is followed, after a space, by one at 6, so
      // the record is positions 0 to 3 and the next starts at 7.
      std::string::size_type next = dcfText.find_first_not_of(" \t", lf + 1);
      if (next != std::string::npos && dcfText[next] == '\n') {
        records.push_back(dcfText.substr(start, lf - start));
        start = next + 1;
        separated = true;
        break;
      }
      lf = dcfText.find('\n', lf + 1);
    }
    if (!separated)
      break;
  }
  if (start < dcfText.size())
    records.push_back(dcfText.substr(start));

  int lineNumber = 1;
  for (const std::string& record : records) {
    std::vector<std::string> lines = splitLines(record);
    bool onlyComments = true;
    for (const std::string& line : lines) {
      std::string trimmed = boost::algorithm::trim_copy_if(line, boost::is_any_of(kWhitespace));
      if (!trimmed.empty() && trimmed[0] != '#') {
        onlyComments = false;
        break;
      }
    }
    // Empty and comment-only records, such as those that extra blank lines produce, do not reach
    // the handler, but their lines still count below.
    if (!onlyComments) {
      std::map<std::string, std::string> fields;
      std::string userMessage;
      Error error = parseDcfFile(record, preserveKeyCase, &fields, &userMessage);
      if (error)
        return error;
      error = handler(lineNumber, fields);
      if (error)
        return error;
    }
    lineNumber += static_cast<int>(lines.size()) + 1;
  }
  return Success();
}

Error parseDcfRecords(const FilePath& dcfFilePath, bool preserveKeyCase,
                      const DcfRecordHandler& handler) {
  std::string text;
  // The record search allows only spaces and tabs between two line feeds, so a carriage return
  // there would hide a separator; hence the request for POSIX line endings.
  Error error = readStringFromFile(dcfFilePath, &text, string_utils::LineEndingPosix);
  if (error)
    return error;
  return parseDcfRecords(text, preserveKeyCase, handler);
}

std::string foldDcfValue(const std::string& value) {
  // Takes the whole run of white space around a line break, so "a,\n  b\n\n c" becomes "a, b c". A
  // break at either end leaves a space, which the trim removes.
  static const boost::regex kLineBreak("\\s*\\r?\\n\\s*");
  std::string folded = boost::regex_replace(value, kLineBreak, " ");
  boost::algorithm::trim_if(folded, boost::is_any_of(kWhitespace));
  return folded;
}

}  // namespace core::text
