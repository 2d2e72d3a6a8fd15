/*
 * Edits environments held as lists of name and value pairs, expands variables in text, and offers
 * small helpers for UUIDs, exit codes and logging. The list edits build on the lookup and update
 * functions near the top, which match names exactly and stop at the first hit. Encryption version
 * bounds travel through two variables: one function writes them into a list, and another reads
 * them back from the process's own environment.
 */
#include <core/system/Environment.hpp>

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <shared_core/Hash.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/Environment.hpp>
#include <shared_core/system/encryption/EncryptionConfiguration.hpp>

namespace core::system {

namespace {

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool isWordCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Replaces, left to right and without overlap, every occurrence of `pattern` that
// `accept(text, end of match)` allows, copying `value` as it is. Replacements are not rescanned.
template <typename Accept>
std::string replaceLiteral(const std::string& text, const std::string& pattern,
                           const std::string& value, Accept accept) {
  std::string result;
  // `copied` ends the input already written out and `search` is where to look next. A rejected
  // match advances only `search`, so its text goes out with the next piece copied.
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t found = text.find(pattern, search);
    if (found == std::string::npos)
      break;
    const std::size_t end = found + pattern.size();
    if (!accept(text, end)) {
      search = found + 1;
      continue;
    }
    result.append(text, copied, found - copied);
    result.append(value);
    copied = search = end;
  }
  // The callers' patterns are never empty, so a replacement always moves `copied` past 0; still 0
  // means nothing was replaced.
  if (copied == 0)
    return text;
  result.append(text, copied, std::string::npos);
  return result;
}

}  // namespace

// A missing name and a name with an empty value both give an empty string, so callers cannot tell
// them apart.
std::string getenv(const Options& environment, const std::string& name) {
  for (const auto& [key, value] : environment) {
    if (key == name)
      return value;
  }
  return std::string();
}

// Changes the first entry of that name, the one a lookup returns, and leaves later duplicates
// alone; a new name goes to the end.
void setenv(Options* pEnvironment, const std::string& name, const std::string& value) {
  if (pEnvironment == nullptr)
    return;
  for (auto& entry : *pEnvironment) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  pEnvironment->emplace_back(name, value);
}

void unsetenv(Options* pEnvironment, const std::string& name) {
  if (pEnvironment == nullptr)
    return;
  // Removes duplicates too; erasing just the first would let a later entry show through.
  std::erase_if(*pEnvironment, [&](const Option& entry) { return entry.first == name; });
}

bool parseEnvironmentEntry(const std::string& entry, Option* pEntry) {
  // Splits at the first '=', so "A=b=c" gives "A" and "b=c". A null `pEntry` just tests for the
  // separator.
  const std::size_t separator = entry.find('=');
  if (separator == std::string::npos)
    return false;
  if (pEntry != nullptr) {
    pEntry->first = entry.substr(0, separator);
    pEntry->second = entry.substr(separator + 1);
  }
  return true;
}

void overlayProcessEnvironment(const Options& extras, Options* pEnvironment) {
  if (pEnvironment == nullptr)
    return;
  environment(pEnvironment);
  // Applied last, so that an extra wins over a process variable of the same name.
  for (const auto& [name, value] : extras)
    setenv(pEnvironment, name, value);
}

void forwardEnvVars(const std::vector<std::string>& names, Options* pEnvironment) {
  if (pEnvironment == nullptr)
    return;
  for (const std::string& name : names) {
    const std::string value = getenv(name);
    // An unset or empty process variable leaves the list's own value in place.
    if (value.empty())
      continue;
    const std::string current = getenv(*pEnvironment, name);
    if (!current.empty() && current != value) {
      log::logWarningMessage("Overriding " + name + ": '" + current + "' => '" + value + "'",
                             ERROR_LOCATION);
    }
    setenv(pEnvironment, name, value);
  }
}

std::string expandVariables(const Options& environment, const std::string& text) {
  // Names are matched as plain text and values copied as they are, so a name holding
  // regular-expression characters or a value holding "$1", "$&" or "\" is never interpreted.
  std::string result = text;
  // Each variable works on the result of the ones before it, so list order matters. With A="$B"
  // listed before B="x", "$A" becomes "x"; with B listed first it stays "$B".
  for (const auto& [name, value] : environment) {
    if (name.empty())
      continue;  // "$" alone names nothing
    // The bare form needs a name boundary: HOME matches in "$HOME/x" but not in "$HOMEDIR". The
    // braced form marks its own end.
    result = replaceLiteral(result, "$" + name, value, [](const std::string& in, std::size_t end) {
      return end == in.size() || !isWordCharacter(in[end]);
    });
    result = replaceLiteral(result, "${" + name + "}", value,
                            [](const std::string&, std::size_t) { return true; });
  }
  return result;
}

std::string addToPathList(const std::string& path, const std::string& directory, bool prepend) {
  // Joining with an empty path would leave an empty element, which a PATH search takes as the
  // current directory.
  if (path.empty())
    return directory;
  return prepend ? directory + ":" + path : path + ":" + directory;
}

void addToPath(std::string* pPath, const std::string& directory, bool prepend) {
  if (pPath != nullptr)
    *pPath = addToPathList(*pPath, directory, prepend);
}

void addToPath(Options* pEnvironment, const std::string& directory, bool prepend) {
  if (pEnvironment == nullptr)
    return;
  setenv(pEnvironment, "PATH", addToPathList(getenv(*pEnvironment, "PATH"), directory, prepend));
}

void addToProcessPath(const std::string& directory, bool prepend) {
  setenv("PATH", addToPathList(getenv("PATH"), directory, prepend));
}

// Returns 1 whether or not there was an error to log.
int logErrorIfAny(const Error& error, const ErrorLocation& location) {
  if (error)
    log::logError(error, location);
  return 1;
}

int logErrorMessageAndFail(const std::string& message, const ErrorLocation& location) {
  log::logErrorMessage(message, location);
  return 1;
}

int successExitCode() {
  return 0;
}

std::string generateUuid(bool includeDashes) {
  uuid_t uuid;
  ::uuid_generate_random(uuid);
  // 36 characters of text, dashes included, plus the terminating null.
  char text[37];
  ::uuid_unparse_lower(uuid, text);
  std::string result(text);
  if (!includeDashes)
    std::erase(result, '-');
  return result;
}

std::string generateShortUuid() {
  return crc32HexHash(generateUuid(false));
}

void logAtLevel(int level, const std::string& message, const std::string& section) {
  switch (level) {
    case 1:
      log::logErrorMessage(message, section);
      break;
    case 2:
      log::logWarningMessage(message, section);
      break;
    case 3:
      log::logInfoMessage(message, section);
      break;
    case 4:
      log::logDebugMessage(message, section);
      break;
    // Levels outside 1 to 4 are dropped silently.
    default:
      break;
  }
}

void logAtLevel(int level, const char* message, const std::string& section) {
  // Building a std::string from a null pointer is undefined, so null is logged as an empty
  // message.
  logAtLevel(level, std::string(message != nullptr ? message : ""), section);
}

namespace {

constexpr const char* kMinimumVersionVariable = "ZENTH_ENCRYPTION_MINIMUM_VERSION";
constexpr const char* kMaximumVersionVariable = "ZENTH_ENCRYPTION_MAXIMUM_VERSION";

// A prefix read in base 10: leading white space and a sign, then the digits as far as they
// go ("2x" gives 2). No digit at all, or a value outside int's range, gives nothing.
std::optional<int> parseBound(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
    ++pos;
  // Taken before the sign, so the sign is part of the number: "  -3x" passes on "-3".
  std::size_t start = pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
    ++pos;
  std::size_t digitsStart = pos;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])))
    ++pos;
  if (pos == digitsStart)
    return std::nullopt;
  return safe_convert::stringTo<int>(text.substr(start, pos - start));
}

void loadBound(const char* variable, void (*store)(int)) {
  std::string value = core::system::getenv(variable);
  // Unset or empty keeps the bound already in force.
  if (value.empty())
    return;
  std::optional<int> bound = parseBound(value);
  if (!bound) {
    // A bad value must not become a bound, and must not stop the program either.
    core::log::logWarningMessage(
        std::string("Ignoring invalid value of ") + variable + ": '" + value + "'", ERROR_LOCATION);
    return;
  }
  store(*bound);
}

}  // namespace

void exportEncryptionVersionBounds(Options* pEnvironment) {
  setenv(pEnvironment, kMinimumVersionVariable,
         safe_convert::numberToString(crypto::getMinimumEncryptionVersion()));
  setenv(pEnvironment, kMaximumVersionVariable,
         safe_convert::numberToString(crypto::getMaximumEncryptionVersion()));
}

void loadEncryptionVersionBoundsFromEnvironment() {
  // The two bounds load independently, so a bad minimum does not keep the maximum from being read.
  loadBound(kMinimumVersionVariable, &crypto::setMinimumEncryptionVersion);
  loadBound(kMaximumVersionVariable, &crypto::setMaximumEncryptionVersion);
}

}  // namespace core::system
