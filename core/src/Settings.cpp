/*
 * Keeps named settings as strings in memory and mirrors them to one file. initialize fills
 * settings_ from that file; the typed get overloads parse the stored strings and fall back to the
 * caller's default, while the typed set overloads turn their values into strings for one central
 * set. When that set marks the settings dirty it rewrites the whole file at once, unless
 * beginUpdate has put writing off until endUpdate. isDirty_ carries an unwritten change between
 * these calls.
 */
#include <core/Settings.hpp>

#include <cerrno>

#include <core/FileSerializer.hpp>
#include <core/StringUtils.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core {

Settings::Settings() = default;

Settings::~Settings() = default;

Error Settings::initialize(const FilePath& filePath) {
  settingsFile_ = filePath;
  // Cleared first, so a second call with another path keeps nothing of the earlier file.
  settings_.clear();
  Error error = readMapFromFile(settingsFile_, &settings_);
  if (error) {
    // A file that does not exist counts as empty settings, not as a failure.
    if (error == systemError(ENOENT, ErrorLocation()))
      return Success();
    error.addProperty("settings-file", settingsFile_.getPath());
    return error;
  }
  return Success();
}

bool Settings::contains(const std::string& name) const {
  return settings_.count(name) != 0;
}

std::string Settings::get(const std::string& name, const std::string& defaultValue) const {
  auto it = settings_.find(name);
  return it != settings_.end() ? it->second : defaultValue;
}

// Without this overload a string literal as default would pick the bool version, since pointer to
// bool is a built-in conversion and std::string is not. A null default reads as "".
std::string Settings::get(const std::string& name, const char* defaultValue) const {
  return get(name, std::string(defaultValue != nullptr ? defaultValue : ""));
}

// "1", "+1" and "001" give true; "0" and "-0" give false. "-1", "2", "10" and a bare sign give the
// default.
bool Settings::get(const std::string& name, bool defaultValue) const {
  std::string value = get(name);
  if (value.empty())
    return defaultValue;
  // An optional sign, any zeros, then the deciding digit; "-" only in front of a zero value.
  std::size_t pos = 0;
  bool negative = false;
  if (value[0] == '+' || value[0] == '-') {
    negative = value[0] == '-';
    pos = 1;
  }
  if (pos >= value.size())
    return defaultValue;
  for (std::size_t i = pos; i + 1 < value.size(); ++i) {
    if (value[i] != '0')
      return defaultValue;
  }
  char last = value.back();
  if (last == '0')
    return false;
  if (last == '1' && !negative)
    return true;
  return defaultValue;
}

int Settings::get(const std::string& name, int defaultValue) const {
  std::string value = get(name);
  if (value.empty())
    return defaultValue;
  return safe_convert::stringToInt(value, defaultValue);
}

double Settings::get(const std::string& name, double defaultValue) const {
  std::string value = get(name);
  if (value.empty())
    return defaultValue;
  return safe_convert::parseDoubleOr(value, defaultValue);
}

void Settings::set(const std::string& name, const std::string& value) {
  auto it = settings_.find(name);
  // Storing the value already held returns here, without rewriting the file.
  if (it != settings_.end() && it->second == value)
    return;
  if (it == settings_.end()) {
    it = settings_.emplace(name, std::string()).first;
    if (value.empty())
      return;
  }
  it->second = value;
  isDirty_ = true;
  if (!updatePending_) {
    Error error = writeSettings();
    if (error)
      log::logError(error, ERROR_LOCATION);
  }
}

void Settings::set(const std::string& name, const char* value) {
  set(name, std::string(value != nullptr ? value : ""));
}

void Settings::set(const std::string& name, int value) {
  set(name, safe_convert::numberToString(value));
}

void Settings::set(const std::string& name, double value) {
  set(name, safe_convert::numberToString(value));
}

void Settings::set(const std::string& name, bool value) {
  set(name, safe_convert::numberToString(value));
}

// A flag, not a counter: in nested updates the first endUpdate already writes and ends the delay.
void Settings::beginUpdate() {
  updatePending_ = true;
}

void Settings::endUpdate() {
  updatePending_ = false;
  if (isDirty_) {
    Error error = writeSettings();
    if (error)
      log::logError(error, ERROR_LOCATION);
  }
}

Error Settings::writeSettings() {
  // The same lines the map writer produces, but replaced in one rename so that a failure
  // never leaves a truncated file behind.
  std::string text;
  // Escaping keeps quotes and line breaks in a value from ending its entry early: k with value a"b
  // becomes k="a\"b".
  for (const auto& [name, value] : settings_)
    text += name + "=\"" + string_utils::jsLiteralEscape(value) + "\"\n";
  Error error = writeStringToFileAtomic(settingsFile_, text);
  if (error) {
    error.addProperty("settings-file", settingsFile_.getPath());
    return error;
  }
  // Cleared only after a successful write, so after a failure the next endUpdate tries again.
  isDirty_ = false;
  return Success();
}

void Settings::forEach(
    const std::function<void(const std::string&, const std::string&)>& func) const {
  for (const auto& [name, value] : settings_)
    func(name, value);
}

}  // namespace core
