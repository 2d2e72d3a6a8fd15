/*
 * Turns version texts into numbers and pre-release identifiers, orders them, and words how a
 * template's declared version relates to the expected one. validateTemplateVersion parses the
 * expected version strictly, extracts the declared text from the template's first line and parses
 * that leniently. It then throws on a phrase from checkMajorVersion, while one from versionCompare
 * becomes a warning. Both parsers go through readVersion, which writes its result only on success.
 * Nothing here keeps state between calls.
 */
#include "Versions.hpp"

#include <algorithm>

namespace template_engine {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for an empty text, so readNumber refuses the gap in "1..2".
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// A whole decimal number that fits 64 bits; leading zeros only where `lenient`.
bool readNumber(std::string_view text, bool lenient, std::uint64_t* pValue) {
  if (!allDigits(text) || (!lenient && text.size() > 1 && text[0] == '0'))
    return false;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still gives the 64-bit maximum, while digit 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *pValue = value;
  return true;
}

// Dot-separated, non-empty identifiers of letters, digits and "-"; with `numericRule`,
// numeric identifiers without leading zeros.
bool readIdentifiers(std::string_view text, bool numericRule, std::vector<std::string>* pOut) {
  std::size_t at = 0;
  for (;;) {
    // With no further dot the identifier runs to the end. After a trailing dot, as in "rc.", the
    // next round finds an empty identifier and fails.
    const std::size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view identifier = text.substr(at, dot - at);
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), isIdentifierChar))
      return false;
    if (numericRule && allDigits(identifier) && identifier.size() > 1 && identifier[0] == '0')
      return false;
    if (pOut != nullptr)
      pOut->emplace_back(identifier);
    if (dot == text.size())
      return true;
    at = dot + 1;
  }
}

// Reads the numbers, the pre-release and the build part; all three numbers unless `lenient`.
bool readVersion(std::string_view text, bool lenient, SemanticVersion* pVersion) {
  SemanticVersion version;
  // The build part is cut off first because it may itself contain "-": in "1.2.3+a-b" the dash
  // must not start a pre-release. It is checked but not stored, so versions differing only in
  // build compare equal.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!readIdentifiers(text.substr(plus + 1), false, nullptr))
      return false;
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!readIdentifiers(text.substr(dash + 1), !lenient, &version.preRelease))
      return false;
    text = text.substr(0, dash);
  }
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    // Refuses a fourth number before it would index past the end of `numbers`.
    if (count == 3)
      return false;
    const std::size_t dot = std::min(text.find('.', at), text.size());
    if (!readNumber(text.substr(at, dot - at), lenient, numbers[count]))
      return false;
    ++count;
    if (dot == text.size())
      break;
    at = dot + 1;
  }
  if (count < 3 && !lenient)
    return false;
  *pVersion = std::move(version);
  return true;
}

// Numeric identifiers are compared as digit strings, so their length cannot overflow: "9" is below
// "10" because it is shorter, and "007" equals "7". A numeric one ranks below one with letters or
// dashes; two of the latter compare by character code, "RC" before "beta".
int compareIdentifiers(const std::string& a, const std::string& b) {
  const bool aNumeric = allDigits(a);
  const bool bNumeric = allDigits(b);
  if (aNumeric && bNumeric) {
    // By value: without leading zeros the longer number is the larger.
    const std::string_view x =
        std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view y =
        std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (x.size() != y.size())
      return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
  }
  if (aNumeric != bNumeric)
    return aNumeric ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The length of a declaration ("#", white space, "Version:", white space) at `at`, or 0.
std::size_t declarationAt(std::string_view line, std::size_t at) {
  if (line[at] != '#')
    return 0;
  std::size_t end = at + 1;
  while (end < line.size() && isSpace(line[end]))
    ++end;
  constexpr std::string_view keyword = "Version:";
  if (line.substr(end, keyword.size()) != keyword)
    return 0;
  end += keyword.size();
  while (end < line.size() && isSpace(line[end]))
    ++end;
  return end - at;
}

}  // namespace

std::optional<std::string> parseStrictVersion(std::string_view text, SemanticVersion* pVersion) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V'))
    return std::string("a leading \"v\" is not allowed");
  if (!readVersion(text, false, pVersion))
    return std::string(
        "Versions are written major.minor.patch, optionally followed by \"-\" and a pre-release "
        "and \"+\" and build metadata, with no leading zeros");
  return std::nullopt;
}

bool parseLenientVersion(std::string_view text, SemanticVersion* pVersion) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V'))
    text.remove_prefix(1);
  return readVersion(text, true, pVersion);
}

int compareVersions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major)
    return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor)
    return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch)
    return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (a.preRelease.empty() || b.preRelease.empty()) {
    if (a.preRelease.empty() == b.preRelease.empty())
      return 0;
    return a.preRelease.empty() ? 1 : -1;
  }
  const std::size_t common = std::min(a.preRelease.size(), b.preRelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int order = compareIdentifiers(a.preRelease[i], b.preRelease[i]))
      return order;
  }
  // All shared identifiers are equal, so the longer list is the greater: "alpha" comes before
  // "alpha.1".
  if (a.preRelease.size() == b.preRelease.size())
    return 0;
  return a.preRelease.size() < b.preRelease.size() ? -1 : 1;
}

// Removes every declaration from the line and returns what remains, trimmed: "# Version: 1.2.3"
// gives "1.2.3". Text before a declaration stays, so "x # Version: 1.2.3" gives "x 1.2.3", which
// the lenient parser refuses. nullopt means no declaration, an empty string one with nothing
// beside it; the caller reports these differently.
std::optional<std::string> declaredVersionText(std::string_view firstLine) {
  std::string rest;
  bool found = false;
  for (std::size_t at = 0; at < firstLine.size();) {
    if (const std::size_t length = declarationAt(firstLine, at)) {
      found = true;
      at += length;
    } else {
      rest += firstLine[at++];
    }
  }
  if (!found)
    return std::nullopt;
  const std::size_t begin = rest.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos)
    return std::string();
  return rest.substr(begin, rest.find_last_not_of(" \t\n\r\f\v") - begin + 1);
}

std::optional<std::string> checkMajorVersion(const SemanticVersion& declared,
                                             const SemanticVersion& expected) {
  // The caret range of the expected major version: same major, and no pre-release, since a
  // range that names none never admits one.
  if (declared.major != expected.major || !declared.preRelease.empty())
    return std::string("is incompatible with expected");
  return std::nullopt;
}

std::optional<std::string> versionCompare(const SemanticVersion& declared,
                                          const SemanticVersion& expected) {
  if (compareVersions(declared, expected) > 0)
    return std::string("may have features that are not included in expected");
  // The tilde range of the declared version: at least it, within its major and minor version.
  // A declared 0.0.0 admits everything; otherwise an expected pre-release is never admitted.
  const bool zero = declared.major == 0 && declared.minor == 0 && declared.patch == 0 &&
                    declared.preRelease.empty();
  const bool inTildeRange =
      zero || (expected.preRelease.empty() && compareVersions(expected, declared) >= 0 &&
               expected.major == declared.major && expected.minor == declared.minor);
  if (!inTildeRange)
    return std::string("does not include new features available in");
  if (compareVersions(expected, declared) != 0)
    return std::string("does not include bug fixes available in");
  return std::nullopt;
}

}  // namespace template_engine
