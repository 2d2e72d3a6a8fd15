// Text helpers shared by every program: escaping, JSON literal unescaping, bounded stdin
// reading, line endings, case, joining and splitting, subsequence matching and trimming.
// Byte strings throughout (UTF-8 by convention); no shared state.

#ifndef CORE_STRING_UTILS_HPP
#define CORE_STRING_UTILS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>

namespace core::string_utils {

enum LineEnding : int {
  LineEndingWindows = 0,      // CR LF
  LineEndingPosix = 1,        // LF
  LineEndingNative = 2,       // LF on this platform
  LineEndingPassthrough = 3,  // leave the text as it is
};

enum StdinLines : int {
  StdinLinesAll = 0,    // read until the end of input or the limit
  StdinLinesFirst = 1,  // stop at the first newline
};

// A zero-based (line, column) position in a text.
struct Position {
  std::int64_t line = 0;
  std::int64_t column = 0;
  bool operator==(const Position& other) const = default;
};

// --- Escaping ---------------------------------------------------------------------------

// Backslash and double quote get a backslash; CR and LF become \r and \n.
std::string jsLiteralEscape(const std::string& text);

// As jsLiteralEscape, plus a backslash before a single quote and "\074" for "<", so the
// literal can sit inside an HTML script element.
std::string jsHtmlLiteralEscape(const std::string& text);

// A backslash before each backslash and single quote.
std::string singleQuoteEscape(const std::string& text);

// "<", ">" and "&" as \u003c, \u003e and \u0026.
std::string jsonHtmlEscape(const std::string& text);

// Which characters htmlEscape replaces, and how it writes them. Both are safe in element
// text and in quoted attribute values; the pages and forms that already carry one keep it.
enum class HtmlEscapeStyle {
  // < > & ' " / as &lt; &gt; &amp; &#x27; &quot; &#x2F;
  Full,
  // & < > " ' as &amp; &lt; &gt; &#34; &#39;, and NUL as U+FFFD (what a browser reads it as),
  // so that no NUL byte reaches the page
  Minimal,
};

// The text with the characters of `style` as character references; with `escapeNewlines`
// also CR and LF (as &#13; and &#10;).
std::string htmlEscape(const std::string& text, bool escapeNewlines = false,
                       HtmlEscapeStyle style = HtmlEscapeStyle::Full);

// Every "&" as "&amp;", then every "<" as "&lt;".
std::string htmlTextEscape(const std::string& text);

// --- Unescaping and filtering -----------------------------------------------------------

// The value of a JSON string literal (quotes included in `literal`). On failure logs
// "Failed to unescape JS literal" and returns `literal` unchanged.
std::string jsonLiteralUnescape(const std::string& literal);

// The same parse: a parse error (category "json-parse") is returned as it is; a literal that
// is valid JSON but not a string (null included) gives the invalid-argument error.
Error jsonLiteralUnescape(const std::string& literal, std::string* pUnescaped);

// The text without its bytes 0x00-0x08 and 0x0E-0x1F (tab, LF, VT, FF and CR stay).
std::string stripControlCharacters(const std::string& text);

// --- Line endings, lines and stdin ------------------------------------------------------

// Reads stdin character by character, up to `maxChars` (0 reads nothing); in first-line
// mode stops at the first newline, which is not kept. Reaching the limit is logged.
std::string consumeStdin(StdinLines mode, unsigned maxChars);

// Detects the line ending of the file at `filePath` from its first line break: LF gives
// Posix, CR LF gives Windows, a lone CR decides nothing. False, with `pType` untouched, when
// the file has no line break, is missing (not logged) or cannot be read (logged).
bool detectLineEndings(const std::string& filePath, LineEnding* pType);

// Replaces every CR LF, LF, lone CR, U+2028 and U+2029 by CR LF (Windows) or LF (Posix,
// Native). Passthrough and unknown values leave the text unchanged.
void convertLineEndings(std::string* pText, LineEnding type);

// The number of line breaks: LF and CR LF count one each, a lone CR counts none.
template <typename Iterator>
std::size_t countNewlines(Iterator begin, Iterator end) {
  std::size_t count = 0;
  for (; begin != end; ++begin) {
    if (*begin == '\n')
      ++count;
  }
  return count;
}
std::size_t countNewlines(const std::string& text);
std::size_t countNewlines(const std::wstring& text);

// The position of the last line break in [begin, end) (the CR of a CR LF pair, else the LF),
// or `end` when there is none; `pCount` (when given) receives countNewlines of the range.
template <typename Iterator>
Iterator lastNewline(Iterator begin, Iterator end, std::size_t* pCount) {
  Iterator last = end;
  std::size_t count = 0;
  Iterator previous = end;
  for (Iterator it = begin; it != end; ++it) {
    if (*it == '\n') {
      ++count;
      last = (previous != end && *previous == '\r') ? previous : it;
    }
    previous = it;
  }
  if (pCount != nullptr)
    *pCount = count;
  return last;
}

// The zero-based line and column of `offset` in `text`; an offset beyond the end gives the
// position after the last character.
Position lineColumnForOffset(const std::string& text, std::size_t offset);

// When the text is longer than 2 * maxLines characters and holds more than maxLines
// newlines, erases everything before the (maxLines + 1)-th newline from the end (that
// newline stays) and returns true; otherwise leaves the text and returns false.
bool trimLeadingLines(int maxLines, std::string* pLines);

// --- Case, encoding, numbers, joining ---------------------------------------------------

std::string toUpper(const std::string& text);
std::string toLower(const std::string& text);

// The system encoding is UTF-8 here: both are copies.
std::string toSystemEncoding(const std::string& text);
std::string fromSystemEncoding(const std::string& text);

// Fixed-point text with exactly `precision` digits after the point (global locale).
std::string formatDouble(double value, int precision);

// printf-style formatting into a string; a formatting error gives the empty string.
std::string sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string join(const std::vector<std::string>& parts, const std::string& separator);

// Pieces between successive occurrences of `delimiter` (empty pieces kept; no delimiter gives
// the whole text). An empty delimiter gives one piece per character.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

// `length` bytes from the C library's generator, each 0..254 (never 0xFF).
std::string randomString(std::size_t length);

// "a.b.c.d" packed into four 16-bit fields, the first in the top bits; missing trailing
// fields are 0, extra pieces ignored. False, `pVersion` untouched, on a malformed field.
bool parseVersion(const std::string& text, std::uint64_t* pVersion);

bool isTrue(const std::string& text);
bool isFalse(const std::string& text);

// `defaultValue` for the empty text, else true unless isFalse.
bool parseBool(const std::string& text, bool defaultValue);

// --- Trimming and extraction ------------------------------------------------------------

// Without the enclosing pair of matching ', " or ` quotes, when there is one.
std::string stripMatchingQuotes(const std::string& text);

// Removes a leading ' or ", then a trailing ' or ", independently.
void trimQuotes(std::string* pText);

// Removes one leading and one trailing back-quote, independently (texts of 2+ characters).
std::string stripBackQuotes(const std::string& text);

// From the last "." to the end, or the empty text.
std::string getExtension(const std::string& text);

// The leading run of spaces and tabs; empty when the text holds nothing else.
std::string leadingWhitespace(const std::string& text);

// Drops a blank first and last line and the indentation all other lines share.
std::string removeCommonIndent(const std::string& text);

// The prefix the non-blank lines share, a short line standing for spaces past its end.
std::string extractCommonPrefix(const std::string& text);

// --- Matching ---------------------------------------------------------------------------

// Whether the first `n` characters of `query` (all of it without `n`) occur in `sequence` in
// order. With `caseInsensitive` both are lowered first.
bool isSubsequence(const std::string& sequence, const std::string& query,
                   bool caseInsensitive = false);
bool isSubsequence(const std::string& sequence, const std::string& query, std::size_t n,
                   bool caseInsensitive = false);

// The positions of the query's characters matched in order; false at the first character
// not found (the positions found so far stay in `pIndices`).
bool subsequenceIndices(const std::string& sequence, const std::string& query,
                        std::vector<int>* pIndices);

// The same walk, skipping characters that are not found.
std::vector<int> subsequenceIndices(const std::string& sequence, const std::string& query);

bool hasSubstringAtOffset(const std::string& text, const std::string& part, std::size_t offset);

bool startsWith(const std::string& text, const std::string& prefix);

// How many bytes at the end of `text` form the start of a UTF-8 sequence still missing its
// continuation bytes (0 when the text ends on a complete character).
std::size_t incompleteUtf8TailLength(const std::string& text);

// The length of the well-formed UTF-8 sequence at `at` (1 for ASCII), or 0 when none starts
// there; then `*pInvalid`, when given, is the length of its longest valid start (at least 1).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at,
                               std::size_t* pInvalid = nullptr);

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence (a stray
// continuation byte, an overlong form, a surrogate, a code point above U+10FFFF or a sequence
// cut short), or npos when the whole text is valid. Runs of ASCII are scanned a word at a time.
std::size_t findInvalidUtf8(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD: the longest start of a valid
// sequence counts as one (so a cut-short character gives one replacement), any other invalid
// byte as one of its own. Valid text comes back unchanged.
std::string toValidUtf8(std::string_view text);

}  // namespace core::string_utils

#endif  // CORE_STRING_UTILS_HPP
