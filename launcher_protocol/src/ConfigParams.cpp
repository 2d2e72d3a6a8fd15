#include <launcher_protocol/ConfigParams.hpp>

#include <cctype>
#include <cerrno>
#include <limits>
#include <locale>
#include <sstream>
#include <utility>

#include "Blanks.hpp"

namespace job_launcher {
namespace {

using blanks::trimBlanks;

// An optional sign and one or more decimal digits, nothing else. The magnitude saturates
// just above the unsigned 32-bit range so that any longer number reads as too large.
bool parseSignedMagnitude(const std::string& text, bool* negative, std::uint64_t* magnitude) {
  std::size_t pos = 0;
  *negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    *negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size())
    return false;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kCap)
      value = kCap;
  }
  *magnitude = value;
  return true;
}

bool equalsIgnoringCase(const std::string& text, std::size_t pos, const char* word) {
  for (std::size_t i = 0; word[i] != '\0'; ++i) {
    if (pos + i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i])
      return false;
  }
  return true;
}

// nan, nan(...), inf and infinity in any letter case, with an optional sign.
template <typename T>
bool parseSpecialFloat(const std::string& text, T* target) {
  std::size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  const std::size_t rest = text.size() - pos;
  T value;
  if (equalsIgnoringCase(text, pos, "nan") &&
      (rest == 3 || (rest > 4 && text[pos + 3] == '(' && text.back() == ')'))) {
    value = std::numeric_limits<T>::quiet_NaN();
  } else if ((rest == 3 && equalsIgnoringCase(text, pos, "inf")) ||
             (rest == 8 && equalsIgnoringCase(text, pos, "infinity"))) {
    value = std::numeric_limits<T>::infinity();
  } else {
    return false;
  }
  *target = negative ? -value : value;
  return true;
}

template <typename T>
bool parseFloatingPoint(const std::string& text, T* target) {
  if (text.empty())
    return false;
  const char last = text.back();
  if (last == 'e' || last == 'E' || last == '+' || last == '-')
    return false;
  if (parseSpecialFloat(text, target))
    return true;
  if (std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  T value;
  stream >> value;
  if (stream.fail() || stream.peek() != std::char_traits<char>::eof())
    return false;
  *target = value;
  return true;
}

}  // namespace

bool parseConfigValue(const std::string& value, std::string* target) {
  *target = value;
  return true;
}

bool parseConfigValue(const std::string& value, bool* target) {
  if (value.empty())
    return false;
  const char last = value.back();
  if (last != '0' && last != '1')
    return false;
  std::size_t pos = 0;
  if (value.size() > 1 && (value[0] == '+' || (value[0] == '-' && last == '0')))
    pos = 1;
  for (; pos + 1 < value.size(); ++pos) {
    if (value[pos] != '0')
      return false;
  }
  *target = last == '1';
  return true;
}

bool parseConfigValue(const std::string& value, std::int32_t* target) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!parseSignedMagnitude(value, &negative, &magnitude))
    return false;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 31 : std::uint64_t{std::numeric_limits<std::int32_t>::max()};
  if (magnitude > limit)
    return false;
  *target = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
  return true;
}

bool parseConfigValue(const std::string& value, std::uint32_t* target) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!parseSignedMagnitude(value, &negative, &magnitude))
    return false;
  if (magnitude > std::numeric_limits<std::uint32_t>::max())
    return false;
  // A leading minus negates modulo 2^32, so "-1" is the largest value.
  const auto number = static_cast<std::uint32_t>(magnitude);
  *target = negative ? static_cast<std::uint32_t>(0u - number) : number;
  return true;
}

bool parseConfigValue(const std::string& value, float* target) {
  return parseFloatingPoint(value, target);
}

bool parseConfigValue(const std::string& value, double* target) {
  return parseFloatingPoint(value, target);
}

bool parseConfigValue(const std::string& value, std::set<std::string>* target) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    target->insert(trimBlanks(value.substr(start, comma - start)));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return true;
}

ConfigParam::ConfigParam(std::string name, std::string description, bool required, void* target,
                         ConfigValueSetter setter)
    : name_(std::move(name)),
      description_(std::move(description)),
      required_(required),
      target_(target),
      setter_(setter) {}

core::Error invalidConfigValueError(const std::string& key, const std::string& value) {
  return core::systemError(
      EINVAL,
      "Configuration value for key '" + key + "' in launcher.conf is invalid. Value: " + value,
      ERROR_LOCATION);
}

core::Error ConfigParam::set(const std::string& value) {
  if (!setter_(value, target_))
    return invalidConfigValueError(name_, value);
  isSet_ = true;
  return core::Success();
}

core::Error ConfigParams::addParam(const std::string& key, std::string* target,
                                   const std::string& description,
                                   const std::string& defaultValue) {
  return addOptional(key, target, description, defaultValue);
}

core::Error ConfigParams::addParam(const std::string& key, bool* target,
                                   const std::string& description, bool defaultValue) {
  return addOptional(key, target, description, defaultValue);
}

core::Error ConfigParams::addParam(const std::string& key, std::int32_t* target,
                                   const std::string& description, std::int32_t defaultValue) {
  return addOptional(key, target, description, defaultValue);
}

core::Error ConfigParams::addParam(const std::string& key, std::uint32_t* target,
                                   const std::string& description, std::uint32_t defaultValue) {
  return addOptional(key, target, description, defaultValue);
}

core::Error ConfigParams::addParam(const std::string& key, float* target,
                                   const std::string& description, float defaultValue) {
  return addOptional(key, target, description, defaultValue);
}

core::Error ConfigParams::addParam(const std::string& key, double* target,
                                   const std::string& description, double defaultValue) {
  return addOptional(key, target, description, defaultValue);
}

core::Error ConfigParams::addParam(const std::string& key, std::set<std::string>* target,
                                   const std::string& description,
                                   const std::set<std::string>& defaultValue) {
  return addOptional(key, target, description, defaultValue);
}

void ConfigParams::insertParam(const std::string& key, const std::string& description,
                               bool required, void* target, ConfigValueSetter setter) {
  params_.try_emplace(key, key, description, required, target, setter);
}

core::Error ConfigParams::set(const std::string& key, const std::string& value) {
  auto it = params_.find(key);
  if (it == params_.end()) {
    return core::systemError(EINVAL,
                             "Unknown parameter '" + key + "' in launcher.conf. Please remove it",
                             ERROR_LOCATION);
  }
  return it->second.set(value);
}

std::set<std::string> ConfigParams::getMissingRequiredParams() const {
  std::set<std::string> missing;
  for (const auto& [name, param] : params_) {
    if (param.required() && !param.isSet())
      missing.insert(name);
  }
  return missing;
}

}  // namespace job_launcher
