/*
 * Parses text of the form "path":"file","path":"file" into pairs of a JSON path and the JSON value
 * read from the named file. One loop moves an index through the text and checks each delimiter
 * before it goes past it; a syntax error carries the offset in its "pos" property. Pairs are
 * appended to the caller's list as they are read, so after a failure the list still holds the ones
 * before it.
 */
#include <kubernetes_plugin/JobJsonOverrides.hpp>

#include <cerrno>

#include <shared_core/FilePath.hpp>

#include <core/FileSerializer.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

core::Error syntaxError(int code, const std::string& message, std::size_t pos,
                        const core::ErrorLocation& location) {
  core::Error error = core::systemError(code, message, location);
  error.addProperty("pos", std::to_string(pos));
  return error;
}

// Index of the double quote that ends a value file path starting at `from`: the first quote
// that follows a character other than a backslash, that character lying at `from` or later.
std::size_t closingValueQuote(const std::string& text, std::size_t from) {
  // A `from` at or past the end of the text skips the loop and gives npos, so the caller needs no
  // length check before the call.
  for (std::size_t i = from; i + 1 < text.size(); ++i) {
    if (text[i] != '\\' && text[i + 1] == '"')
      return i + 1;
  }
  return std::string::npos;
}

}  // namespace

core::Error parseJobJsonOverrides(const std::string& text, JobJsonOverrides* pOverrides) {
  const std::size_t n = text.size();
  // Such a short text counts as no overrides. The return also keeps text[0] in range and `n - 1`
  // at the end of the loop from wrapping round.
  if (n <= 1)
    return core::Success();

  std::size_t i = 0;
  while (true) {
    if (text[i] != '"')
      return syntaxError(EINVAL, "Could not find begining \" for JSON path", i, ERROR_LOCATION);
    const std::size_t pathEnd = text.find('"', i + 1);
    if (pathEnd == std::string::npos)
      return syntaxError(EINVAL, "Could not find closing \" for JSON path", i, ERROR_LOCATION);
    const std::string jsonPath = text.substr(i + 1, pathEnd - i - 1);

    // The length test has to come first, since the closing quote may be the last character of the
    // text.
    if (pathEnd + 1 >= n || text[pathEnd + 1] != ':')
      return syntaxError(EINVAL, "Could not find colon delimiter between JSON path and value",
                         pathEnd + 1, ERROR_LOCATION);
    if (pathEnd + 2 >= n || text[pathEnd + 2] != '"')
      return syntaxError(EINVAL, "Could not find beginning \" for JSON value", pathEnd + 2,
                         ERROR_LOCATION);

    const std::size_t valueStart = pathEnd + 3;
    const std::size_t valueEnd = closingValueQuote(text, valueStart);
    if (valueEnd == std::string::npos)
      return syntaxError(EINVAL, "Could not find closing \" for JSON value file path", valueStart,
                         ERROR_LOCATION);
    const std::string valueFile = text.substr(valueStart, valueEnd - valueStart);

    const core::FilePath valuePath(valueFile);
    if (!valuePath.exists())
      return syntaxError(ENOENT, "Could not load JSON value file " + valueFile, valueStart,
                         ERROR_LOCATION);
    std::string contents;
    if (core::Error error = core::readStringFromFile(valuePath, &contents)) {
      error.addOrUpdateProperty("description", "Could not read JSON value file " + valueFile);
      return error;
    }
    core::json::Value value;
    if (core::Error error = value.parse(contents)) {
      error.addOrUpdateProperty("description", "Invalid JSON in JSON value file " + valueFile);
      return error;
    }
    pOverrides->emplace_back(jsonPath, value);

    if (valueEnd + 1 < n && text[valueEnd + 1] != ',')
      return syntaxError(EINVAL, "Could not find delimiting , character", valueEnd + 1,
                         ERROR_LOCATION);
    // Steps over the closing quote and the comma. In "a":"f","b":"g" the first value ends at 6, so
    // the next path starts at 8; the second ends at 14, and 16 is past the end. A trailing comma
    // is accepted.
    i = valueEnd + 2;
    if (i >= n - 1)
      return core::Success();
  }
}

}  // namespace job_launcher::impls::kubernetes
