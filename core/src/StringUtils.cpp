/*
 * A toolbox of string functions for escaping, line handling, conversion, trimming, matching and
 * UTF-8 checks. The escapers share one routine driven by a table of 256 replacements, built on
 * first use and kept. The indentation and version helpers build on split, and the UTF-8 repair on
 * a scanner that in turn relies on a decoder for one sequence. Functions with an output pointer
 * mostly report success through their result, and several accept null for it. Apart from the
 * constant tables and patterns, the functions keep no state of their own between calls.
 */
#include <core/StringUtils.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string_view>
#include <system_error>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <boost/system/error_code.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core::string_utils {

namespace {

// A replacement for each byte value; an empty view leaves the byte as it is.
using EscapeTable = std::array<std::string_view, 256>;

// One pass: copies each run of untouched bytes, then the replacement of the byte after it.
// Replacements are never escaped again.
std::string escape(const std::string& text, const EscapeTable& table) {
  std::string result;
  // The extra fifth is only a guess that saves reallocations; the string still grows if more is
  // needed.
  result.reserve(text.size() + text.size() / 5);
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // char may be signed, so without the cast a byte such as 0xE2 would become a negative index.
    const std::string_view& replacement = table[static_cast<unsigned char>(text[i])];
    if (replacement.empty())
      continue;
    result.append(text, runStart, i - runStart);
    result.append(replacement);
    runStart = i + 1;
  }
  // Adds what follows the last replacement. If that was the final byte, runStart equals the size,
  // which append accepts as an empty range.
  result.append(text, runStart, std::string::npos);
  return result;
}

// The table holds views, not copies, so replacements must outlive it; the callers pass string
// literals. Bytes without an entry get an empty view and stay unchanged, which also means a table
// cannot express deleting a byte.
EscapeTable makeTable(std::initializer_list<std::pair<char, std::string_view>> entries) {
  EscapeTable table{};
  for (const auto& [c, replacement] : entries)
    table[static_cast<unsigned char>(c)] = replacement;
  return table;
}

bool isBlankPiece(const std::string& piece) {
  return piece.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

bool isSpacesAndTabs(const std::string& piece) {
  return piece.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

// --- Escaping ---------------------------------------------------------------------------

std::string jsLiteralEscape(const std::string& text) {
  static const EscapeTable table =
      makeTable({{'\\', "\\\\"}, {'"', "\\\""}, {'\r', "\\r"}, {'\n', "\\n"}});
  return escape(text, table);
}

std::string jsHtmlLiteralEscape(const std::string& text) {
  // The octal escape \074 is "<" to a JavaScript parser, but an HTML parser sees no tag, so
  // "</script>" in the text cannot end the script block.
  static const EscapeTable table = makeTable(
      {{'\\', "\\\\"}, {'\'', "\\'"}, {'"', "\\\""}, {'\r', "\\r"}, {'\n', "\\n"}, {'<', "\\074"}});
  return escape(text, table);
}

std::string singleQuoteEscape(const std::string& text) {
  static const EscapeTable table = makeTable({{'\\', "\\\\"}, {'\'', "\\'"}});
  return escape(text, table);
}

std::string jsonHtmlEscape(const std::string& text) {
  // In JSON these characters can occur only inside strings, so a whole serialized document can be
  // passed in and still parses to the same values.
  static const EscapeTable table =
      makeTable({{'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}});
  return escape(text, table);
}

std::string htmlEscape(const std::string& text, bool escapeNewlines, HtmlEscapeStyle style) {
  // Takes the table by value, so the table without newline entries stays as it was.
  auto withNewlines = [](EscapeTable table) {
    table[static_cast<unsigned char>('\r')] = "&#13;";
    table[static_cast<unsigned char>('\n')] = "&#10;";
    return table;
  };
  static const EscapeTable full = makeTable({{'<', "&lt;"},
                                             {'>', "&gt;"},
                                             {'&', "&amp;"},
                                             {'\'', "&#x27;"},
                                             {'"', "&quot;"},
                                             {'/', "&#x2F;"}});
  // Unlike the full table this one leaves "/" alone, writes the quotes as decimal references and
  // turns a NUL byte into U+FFFD, the replacement character.
  static const EscapeTable minimal = makeTable({{'&', "&amp;"},
                                                {'<', "&lt;"},
                                                {'>', "&gt;"},
                                                {'"', "&#34;"},
                                                {'\'', "&#39;"},
                                                {'\0', "\xEF\xBF\xBD"}});
  // Derived from the tables above, so these two must be initialised after them.
  static const EscapeTable fullWithNewlines = withNewlines(full);
  static const EscapeTable minimalWithNewlines = withNewlines(minimal);
  if (style == HtmlEscapeStyle::Minimal)
    return escape(text, escapeNewlines ? minimalWithNewlines : minimal);
  return escape(text, escapeNewlines ? fullWithNewlines : full);
}

// Meant for text between tags: quotes and ">" pass through, so the result does not suit an
// attribute value. "a<b & c" becomes "a&lt;b &amp; c".
std::string htmlTextEscape(const std::string& text) {
  // Ampersands first, so the "&" of a later "&lt;" is not escaped again.
  static const EscapeTable ampersands = makeTable({{'&', "&amp;"}});
  static const EscapeTable lessThans = makeTable({{'<', "&lt;"}});
  return escape(escape(text, ampersands), lessThans);
}

// --- Unescaping and filtering -----------------------------------------------------------

Error jsonLiteralUnescape(const std::string& literal, std::string* pUnescaped) {
  rapidjson::Document document;
  // The input is parsed as a complete JSON document, so it must include its surrounding quotes.
  document.Parse(literal.c_str(), literal.size());
  if (document.HasParseError()) {
    return Error("json-parse", static_cast<int>(document.GetParseError()),
                 std::string(rapidjson::GetParseError_En(document.GetParseError())) +
                     " at offset " + safe_convert::numberToString(document.GetErrorOffset()),
                 ERROR_LOCATION);
  }
  // Valid JSON of another type, such as 12 or [], ends here with invalid_argument.
  if (!document.IsString()) {
    return Error(boost::system::errc::make_error_condition(boost::system::errc::invalid_argument),
                 ERROR_LOCATION);
  }
  if (pUnescaped != nullptr)
    pUnescaped->assign(document.GetString(), document.GetStringLength());
  return Success();
}

std::string jsonLiteralUnescape(const std::string& literal) {
  try {
    std::string value;
    // An Error tests true when it holds a failure, so this is the success path. A failure or an
    // exception ends in a log entry and the literal returned unchanged.
    if (!jsonLiteralUnescape(literal, &value))
      return value;
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  log::logErrorMessage("Failed to unescape JS literal", ERROR_LOCATION);
  return literal;
}

// Tab, line feed, vertical tab, form feed and carriage return (bytes 9 to 13) lie between the two
// ranges and are kept, and so is byte 127.
std::string stripControlCharacters(const std::string& text) {
  // Octal escapes: bytes 0 to 8 and 14 to 31.
  static const boost::regex controlCharacters(R"([\0000-\0010\0016-\0037]+)");
  return boost::regex_replace(text, controlCharacters, "", boost::regex_constants::format_literal);
}

// --- Line endings, lines and stdin ------------------------------------------------------

std::string consumeStdin(StdinLines mode, unsigned maxChars) {
  std::string result;
  if (maxChars == 0)
    return result;
  try {
    while (true) {
      // Kept as int, so that EOF stays distinct from the byte 0xFF.
      const int c = std::fgetc(stdin);
      // In StdinLinesFirst mode the newline is taken from the stream but not returned, so a later
      // call starts on the next line.
      if (std::feof(stdin) || (mode == StdinLinesFirst && c == '\n'))
        break;
      if (std::ferror(stdin)) {
        log::logWarningMessage("Error reading from stdin stream!", ERROR_LOCATION);
        break;
      }
      result.push_back(static_cast<char>(c));
      // Stops as soon as the limit is reached, without checking whether more input follows. What
      // was read so far is still returned.
      if (result.size() == maxChars) {
        log::logWarningMessage("Gave up reading stdin after consuming " +
                                   safe_convert::numberToString(maxChars, true) + " characters",
                               ERROR_LOCATION);
        break;
      }
    }
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  return result;
}

// Judges by the first line ending found and reads no further. The result is false, with *pType
// untouched, when the file is missing, unreadable or has no LF at all.
bool detectLineEndings(const std::string& filePath, LineEnding* pType) {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(filePath, ec))
      return false;

    // Binary mode, because a text stream may turn CR LF into LF on some platforms and hide the
    // difference.
    std::ifstream stream(filePath, std::ios::in | std::ios::binary);
    if (!stream) {
      Error error = systemError(errno != 0 ? errno : EIO, ERROR_LOCATION);
      error.addProperty("path", filePath);
      log::logError(error, ERROR_LOCATION);
      return false;
    }

    using Traits = std::ifstream::traits_type;
    while (true) {
      const Traits::int_type c = stream.get();
      if (Traits::eq_int_type(c, Traits::eof())) {
        if (stream.bad())
          log::logErrorMessage("I/O Error reading file " + filePath, ERROR_LOCATION);
        return false;
      }
      if (c == '\n') {
        if (pType != nullptr)
          *pType = LineEndingPosix;
        return true;
      }
      if (c == '\r') {
        // peek leaves the next byte in the stream, so in CR CR LF the first CR is passed over and
        // the second one is still recognised as part of a pair.
        if (stream.peek() == '\n') {
          if (pType != nullptr)
            *pType = LineEndingWindows;
          return true;
        }
        continue;
      }
      if (stream.bad()) {
        log::logErrorMessage("I/O Error reading file " + filePath, ERROR_LOCATION);
        return false;
      }
    }
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  return false;
}

// Mixed endings all become the same one: "a\r\nb\rc" turns into "a\nb\nc" for LineEndingPosix. The
// pattern tries CR LF before a lone CR, otherwise one Windows ending would count as two breaks. An
// unknown type leaves the text alone.
void convertLineEndings(std::string* pText, LineEnding type) {
  if (pText == nullptr)
    return;
  const char* ending = nullptr;
  switch (type) {
    case LineEndingWindows:
      ending = "\r\n";
      break;
    case LineEndingPosix:
    case LineEndingNative:
      ending = "\n";
      break;
    default:
      return;
  }
  // CR LF, LF, a lone CR, and the UTF-8 forms of U+2028 and U+2029. Compiled once.
  static const boost::regex lineBreaks("\r?\n|\r|\xE2\x80[\xA8\xA9]");
  *pText = boost::regex_replace(*pText, lineBreaks, ending, boost::regex_constants::format_literal);
}

std::size_t countNewlines(const std::string& text) {
  return countNewlines(text.begin(), text.end());
}

std::size_t countNewlines(const std::wstring& text) {
  return countNewlines(text.begin(), text.end());
}

Position lineColumnForOffset(const std::string& text, std::size_t offset) {
  Position position;
  // An offset past the end is treated as the end of the text.
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    // In CR LF only the LF starts a new line; the CR counts as a column. A lone CR breaks the line
    // if another character follows it. In "ab\ncd", offset 4 lies one line down at column 1.
    const bool lineBreak = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] != '\n');
    if (lineBreak) {
      ++position.line;
      position.column = 0;
    } else {
      ++position.column;
    }
  }
  return position;
}

bool trimLeadingLines(int maxLines, std::string* pLines) {
  if (pLines == nullptr || maxLines < 0)
    return false;
  const std::size_t n = static_cast<std::size_t>(maxLines);
  if (pLines->size() <= 2 * n)
    return false;
  std::size_t seen = 0;
  // Counts newlines from the end and cuts just before number n + 1, so that newline itself stays.
  // With maxLines 1, "a\nb\nc" becomes "\nb\nc". The decrement inside the condition lets the
  // unsigned index reach 0 without wrapping in the body.
  for (std::size_t i = pLines->size(); i-- > 0;) {
    if ((*pLines)[i] == '\n' && ++seen == n + 1) {
      pLines->erase(0, i);
      return true;
    }
  }
  return false;
}

// --- Case, encoding, numbers, joining ---------------------------------------------------

std::string toUpper(const std::string& text) {
  std::string result(text);
  // toupper is undefined for negative values other than EOF, hence the unsigned cast. Conversion
  // goes byte by byte under the current C locale.
  for (char& c : result)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::string toLower(const std::string& text) {
  std::string result(text);
  for (char& c : result)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// The identity here, as is its counterpart below; the path overload of shell_utils::escape and
// ShellArgs still go through it.
std::string toSystemEncoding(const std::string& text) {
  return text;
}

std::string fromSystemEncoding(const std::string& text) {
  return text;
}

std::string formatDouble(double value, int precision) {
  // The stream takes the global C++ locale, so the decimal separator follows it. In the classic
  // locale 2.5 with precision 2 gives "2.50".
  std::ostringstream stream;
  stream << std::fixed << std::setprecision(precision) << value;
  return stream.str();
}

std::string sprintf(const char* format, ...) {
  if (format == nullptr)
    return std::string();
  va_list args;
  va_start(args, format);
  va_list measure;
  // The measuring pass uses up its argument list, so it gets a copy and the original is left for
  // the real output.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A negative length is a formatting error and zero is empty output; both give an empty string.
  if (length <= 0) {
    va_end(args);
    return std::string();
  }
  // One more byte than the length, for the terminating NUL that vsnprintf writes.
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      result += separator;
    result += parts[i];
  }
  return result;
}

// Empty pieces are kept: "a..b" split at "." gives "a", "" and "b", and an empty text gives one
// empty piece. With the same non-empty delimiter, join therefore restores the text. An empty
// delimiter yields one piece per byte.
std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    for (char c : text)
      pieces.emplace_back(1, c);
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(delimiter, start);
    if (found == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
}

std::string randomString(std::size_t length) {
  std::string result(length, '\0');
  for (char& c : result)
    c = static_cast<char>(std::rand() % 255);
  return result;
}

bool parseVersion(const std::string& text, std::uint64_t* pVersion) {
  const std::vector<std::string> pieces = split(text, ".");
  std::uint64_t version = 0;
  for (std::size_t k = 0; k < 4 && k < pieces.size(); ++k) {
    std::uint16_t component = 0;
    // Fails on an empty piece, on text that is not a number and on a value too large for 16 bits,
    // such as 70000. *pVersion is not written in that case.
    if (!boost::conversion::try_lexical_convert(pieces[k], component))
      return false;
    // The first component takes the highest 16 bits, so versions compare as plain integers.
    // "1.2.3" gives 0x0001000200030000; absent components count as 0 and pieces after the fourth
    // are ignored.
    version += static_cast<std::uint64_t>(component) << (48 - 16 * k);
  }
  if (pVersion != nullptr)
    *pVersion = version;
  return true;
}

// Accepts just these spellings; "tRUE" is not among them, and the same holds for isFalse.
bool isTrue(const std::string& text) {
  return text == "TRUE" || text == "True" || text == "true" || text == "YES" || text == "Yes" ||
         text == "yes" || text == "1";
}

bool isFalse(const std::string& text) {
  return text == "FALSE" || text == "False" || text == "false" || text == "NO" || text == "No" ||
         text == "no" || text == "0";
}

bool parseBool(const std::string& text, bool defaultValue) {
  if (text.empty())
    return defaultValue;
  // Anything that isFalse does not list counts as true, so "maybe" gives true whatever the default
  // is.
  return !isFalse(text);
}

// --- Trimming and extraction ------------------------------------------------------------

std::string stripMatchingQuotes(const std::string& text) {
  // The length check keeps a single quote character from counting as its own pair. Only one layer
  // is removed.
  if (text.size() >= 2) {
    const char first = text.front();
    if ((first == '\'' || first == '"' || first == '`') && text.back() == first)
      return text.substr(1, text.size() - 2);
  }
  return text;
}

// Unlike stripMatchingQuotes this treats each end on its own, so 'abc" loses both marks.
// Backquotes are left alone.
void trimQuotes(std::string* pText) {
  if (pText == nullptr)
    return;
  if (!pText->empty() && (pText->front() == '\'' || pText->front() == '"'))
    pText->erase(0, 1);
  // Tested again because the erase above may have emptied the string, as with a lone quote.
  if (!pText->empty() && (pText->back() == '\'' || pText->back() == '"'))
    pText->pop_back();
}

std::string stripBackQuotes(const std::string& text) {
  // A lone backquote is returned unchanged, while two of them give an empty string.
  if (text.size() < 2)
    return text;
  std::string result(text);
  if (result.front() == '`')
    result.erase(0, 1);
  if (!result.empty() && result.back() == '`')
    result.pop_back();
  return result;
}

std::string getExtension(const std::string& text) {
  // The last dot decides and stays in the result: "a.tar.gz" gives ".gz". The search covers the
  // whole text, not just the last part of a path.
  const std::size_t dot = text.rfind('.');
  return dot == std::string::npos ? std::string() : text.substr(dot);
}

std::string leadingWhitespace(const std::string& text) {
  const std::size_t end = text.find_first_not_of(" \t");
  if (end == std::string::npos)
    return std::string();
  return text.substr(0, end);
}

std::string removeCommonIndent(const std::string& text) {
  std::vector<std::string> lines = split(text, "\n");
  // At most one blank line goes at each end, the kind left when a text block opens and closes on
  // lines of its own.
  if (!lines.empty() && isBlankPiece(lines.front()))
    lines.erase(lines.begin());
  if (!lines.empty() && isBlankPiece(lines.back()))
    lines.pop_back();

  // npos stands for "no line seen yet", as any real indent is smaller. Lines of only spaces and
  // tabs do not take part; a tab counts as one character.
  std::size_t indent = std::string::npos;
  for (const std::string& line : lines) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos)
      indent = std::min(indent, first);
  }
  if (indent == std::string::npos)
    indent = 0;

  // Any other line has at least indent leading blanks, so the erase removes no real text. "\n
  // a\n      b\n  " has a common indent of 4 and gives "a\n  b".
  for (std::string& line : lines) {
    if (isSpacesAndTabs(line))
      line.clear();
    else
      line.erase(0, indent);
  }
  return join(lines, "\n");
}

std::string extractCommonPrefix(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string& piece : split(text, "\n")) {
    const bool blank = std::all_of(piece.begin(), piece.end(), [](char c) {
      return std::isspace(static_cast<unsigned char>(c));
    });
    // Blank lines are dropped before comparing, or one of them would cut the prefix short.
    if (!blank)
      lines.push_back(std::move(piece));
  }
  if (lines.empty())
    return std::string();
  if (lines.size() == 1)
    return lines.front();

  std::string prefix;
  for (std::size_t i = 0;; ++i) {
    bool anyReal = false;
    // Short lines are read as if padded with spaces, so "# a", "#" and "# b" share the prefix "# "
    // although the middle line ends early.
    const char first = i < lines.front().size() ? lines.front()[i] : ' ';
    bool allEqual = true;
    for (const std::string& line : lines) {
      const char c = i < line.size() ? line[i] : ' ';
      anyReal = anyReal || i < line.size();
      if (c != first) {
        allEqual = false;
        break;
      }
    }
    // Once every line has ended only padding is left, which would match forever; anyReal stops the
    // loop there.
    if (!allEqual || !anyReal)
      return prefix;
    prefix.push_back(first);
  }
}

// --- Matching ---------------------------------------------------------------------------

bool isSubsequence(const std::string& sequence, const std::string& query, bool caseInsensitive) {
  // An empty query passes n as 0 and so matches any sequence, even an empty one.
  return isSubsequence(sequence, query, query.size(), caseInsensitive);
}

bool isSubsequence(const std::string& sequence, const std::string& query, std::size_t n,
                   bool caseInsensitive) {
  if (n == 0)
    return true;
  if (query.empty() || sequence.empty())
    return false;
  // Only the first n characters of the query count; a larger n means the whole query.
  const std::size_t used = std::min(n, query.size());
  if (sequence.size() < used)
    return false;

  const std::string haystack = caseInsensitive ? toLower(sequence) : sequence;
  const std::string needle =
      caseInsensitive ? toLower(query.substr(0, used)) : query.substr(0, used);
  std::size_t position = 0;
  for (char c : needle) {
    // Taking the earliest match leaves the most room for the rest, so no backtracking is needed.
    // For "ace" in "abcde" the hits are 0, 2 and 4.
    position = haystack.find(c, position);
    if (position == std::string::npos)
      return false;
    ++position;
  }
  return true;
}

// The strict form: each query character must be found in order. On failure the indices found
// before the miss stay in the vector.
bool subsequenceIndices(const std::string& sequence, const std::string& query,
                        std::vector<int>* pIndices) {
  if (pIndices == nullptr)
    return false;
  pIndices->clear();
  std::size_t position = 0;
  for (char c : query) {
    const std::size_t found = sequence.find(c, position);
    if (found == std::string::npos)
      return false;
    pIndices->push_back(static_cast<int>(found));
    position = found + 1;
  }
  return true;
}

std::vector<int> subsequenceIndices(const std::string& sequence, const std::string& query) {
  std::vector<int> indices;
  std::size_t position = 0;
  for (char c : query) {
    const std::size_t found = sequence.find(c, position);
    // The lenient form skips a missing character and keeps the search position: "axc" in "abc"
    // gives 0 and 2, where the strict form returns false.
    if (found == std::string::npos)
      continue;
    indices.push_back(static_cast<int>(found));
    position = found + 1;
  }
  return indices;
}

bool hasSubstringAtOffset(const std::string& text, const std::string& part, std::size_t offset) {
  // Written as a subtraction because offset + part.size() could overflow; the first test keeps the
  // subtraction from wrapping.
  if (offset > text.size() || part.size() > text.size() - offset)
    return false;
  return text.compare(offset, part.size(), part) == 0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix);
}

// Tells how many bytes at the end begin a sequence that is not finished, so a reader working in
// chunks can hold them back. A tail of E2 82 gives 2; E2 82 AC is complete and gives 0.
std::size_t incompleteUtf8TailLength(const std::string& text) {
  // A sequence has at most four bytes, so an unfinished one has at most three.
  const std::size_t limit = std::min<std::size_t>(3, text.size());
  for (std::size_t c = 1; c <= limit; ++c) {
    const auto byte = static_cast<unsigned char>(text[text.size() - c]);
    if ((byte & 0xC0) == 0x80)
      continue;  // a continuation byte: keep looking for the lead
    if ((byte & 0xE0) == 0xC0 && c < 2)
      return c;
    if ((byte & 0xF0) == 0xE0 && c < 3)
      return c;
    if ((byte & 0xF8) == 0xF0 && c < 4)
      return c;
    return 0;
  }
  return 0;
}

// Returns the length of the sequence at the given index, which must lie inside the text, or 0 if
// it is invalid. *pInvalid is written only in the invalid case and is then at least 1.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at, std::size_t* pInvalid) {
  std::size_t ignored = 0;
  if (pInvalid == nullptr)
    pInvalid = &ignored;
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80)
    return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte; later ones are always 80 to BF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;  // below: an overlong form
    else if (lead == 0xED)
      high = 0x9F;  // above: a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;  // below: an overlong form
    else if (lead == 0xF4)
      high = 0x8F;  // above: beyond U+10FFFF
  } else {
    *pInvalid = 1;  // a continuation byte, C0, C1 or F5 to FF
    return 0;
  }
  // On a mismatch i equals the number of bytes accepted so far. In E2 82 41 the third byte fails,
  // so 2 bytes are reported invalid and 41 is left to be read afresh.
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) {
      *pInvalid = i;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (byte < low || byte > high) {
      *pInvalid = i;
      return 0;
    }
    // The narrowed range applies to the second byte alone.
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

std::size_t findInvalidUtf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    // ASCII is skipped eight bytes at a time: a word with no high bit set holds only bytes below
    // 0x80. memcpy avoids an unaligned read, and byte order does not matter as the mask is the
    // same for each byte.
    while (size - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if (word & kHighBits)
        break;
      at += 8;
    }
    // The word loop may have ended exactly at the end, where utf8SequenceLength must not be
    // called.
    if (at == size)
      break;
    std::size_t invalid = 0;
    const std::size_t length = utf8SequenceLength(text, at, &invalid);
    if (length == 0)
      return at;
    at += length;
  }
  return std::string_view::npos;
}

std::string toValidUtf8(std::string_view text) {
  std::size_t at = findInvalidUtf8(text);
  if (at == std::string_view::npos)
    return std::string(text);
  std::string result;
  result.reserve(text.size() + 8);
  result.append(text.substr(0, at));
  while (at < text.size()) {
    std::size_t invalid = 0;
    const std::size_t length = utf8SequenceLength(text, at, &invalid);
    if (length == 0) {
      // U+FFFD in UTF-8, once per invalid stretch. As the stretch is at least one byte long, the
      // loop moves on.
      result.append("\xEF\xBF\xBD");
      at += invalid;
      continue;
    }
    // The valid stretch up to the next invalid byte goes over in one piece.
    const std::size_t next = findInvalidUtf8(text.substr(at));
    // next counts from the start of the substring, hence the added at. It cannot be 0, because the
    // sequence at this point has just proved valid.
    const std::size_t end = next == std::string_view::npos ? text.size() : at + next;
    result.append(text.substr(at, end - at));
    at = end;
  }
  return result;
}

}  // namespace core::string_utils
