/*
 * Finds the text between two --- markers; the file overloads read the file and pass its text to
 * the string overloads.
 */
#include <core/YamlUtil.hpp>

#include <boost/regex.hpp>

#include <core/FileSerializer.hpp>
#include <core/RegexUtils.hpp>
#include <shared_core/Logger.hpp>

namespace core::yaml {

namespace {

const boost::regex& yamlHeaderPattern() {
  // The dot also matches newlines, so the lazy group spans lines: "---\ntitle: x\n---\n" captures
  // "title: x\n". A --- followed by other text on its line does not end it.
  static const boost::regex pattern("^[\\s\\n]*---\\s*(.*?)---\\s*(?:$|\\n)");
  return pattern;
}

}  // namespace

bool hasYamlHeader(const FilePath& filePath) {
  std::string text;
  Error error = readStringFromFile(filePath, &text);
  if (error) {
    log::logDebugMessage(error.asString());
    return false;
  }
  return hasYamlHeader(text);
}

bool hasYamlHeader(const std::string& text) {
  boost::smatch match;
  return regex_utils::search(text.begin(), text.end(), match, yamlHeaderPattern(),
                             boost::match_default | boost::match_any);
}

std::string extractYamlHeader(const FilePath& filePath) {
  std::string text;
  Error error = readStringFromFile(filePath, &text);
  if (error)
    log::logError(error, ERROR_LOCATION);
  return extractYamlHeader(error ? std::string() : text);
}

std::string extractYamlHeader(const std::string& text) {
  boost::smatch match;
  if (regex_utils::search(text.begin(), text.end(), match, yamlHeaderPattern()) && match[1].matched)
    return match[1];
  // An empty header gives the same result as none; hasYamlHeader() tells them apart.
  return std::string();
}

}  // namespace core::yaml
