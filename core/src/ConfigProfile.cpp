#include <core/ConfigProfile.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <shared_core/FilePath.hpp>

namespace core {

namespace {

// Parse and validation failures of the file's content.
Error profileError(const std::string& description, const ErrorLocation& location) {
  return systemError(EPROTO, description, location);
}

// Failures of a lookup.
Error lookupError(const std::string& description, const ErrorLocation& location) {
  return systemError(EINVAL, description, location);
}

template <typename T>
bool convertValue(const std::string& text, T* value) {
  if constexpr (std::is_same_v<T, std::string>) {
    *value = text;
    return true;
  } else {
    // lexical_cast gives exactly the accepted forms: whole-text numbers, and for booleans
    // only "0"/"1" with leading zeros and a sign.
    return boost::conversion::try_lexical_convert(text, *value);
  }
}

Error invalidValueError(const std::string& text, const std::string& name,
                        const ErrorLocation& location) {
  return lookupError("Invalid value '" + text + "' for param " + name, location);
}

bool appliesTo(const std::vector<std::pair<std::uint32_t, std::string>>& sortedLevels,
               std::uint32_t level, const std::string& name) {
  return std::binary_search(sortedLevels.begin(), sortedLevels.end(), std::make_pair(level, name));
}

}  // namespace

ConfigProfile::ConfigProfile() = default;

void ConfigProfile::addSections(
    const std::vector<std::pair<std::uint32_t, std::string>>& sections) {
  for (const auto& [level, prefix] : sections)
    levels_[level] = prefix;
}

void ConfigProfile::addParam(const std::string& name, const boost::any& defaultValue) {
  params_[name] = defaultValue;
}

void ConfigProfile::addValidator(const std::string& name, const Validator& validator) {
  validators_[name] = validator;
}

Error ConfigProfile::validateParam(const std::string& name, const std::string& value) const {
  auto it = validators_.find(name);
  if (it == validators_.end())
    return Success();
  std::string reason;
  // An empty validator throws bad_function_call: a registration fault, not a file fault.
  if (it->second(value, &reason))
    return Success();
  return profileError("Param " + name + " is not valid: " + reason, ERROR_LOCATION);
}

Error ConfigProfile::parseString(const std::string& text) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    std::istringstream stream(text);
    pt::ini_parser::read_ini(stream, tree);
  } catch (const pt::ini_parser_error& e) {
    return profileError("Could not parse config profile: " + e.message(), ERROR_LOCATION);
  }

  std::vector<PlainSection> plainSections;
  std::vector<SubKeyedSection> subKeyedSections;

  // Keys written before the first header stand here too, as sections without keys.
  for (const auto& [entryName, section] : tree) {
    const std::pair<const std::uint32_t, std::string>* level = nullptr;
    for (const auto& candidate : levels_) {
      if (entryName.compare(0, candidate.second.size(), candidate.second) == 0) {
        level = &candidate;
        break;
      }
    }
    if (level == nullptr)
      return profileError("Invalid config section " + entryName, ERROR_LOCATION);

    PlainSection plain{level->first, entryName.substr(level->second.size()), {}};
    SubKeyedSection subKeyed{plain.level, plain.name, {}};

    for (const auto& [key, node] : section) {
      const std::string& value = node.data();
      std::string paramName = key;
      std::string subKey;
      const std::size_t slash = key.find('/');
      const bool hasSubKey = slash != std::string::npos;
      if (hasSubKey) {
        paramName = key.substr(0, slash);
        subKey = key.substr(slash + 1);
        if (paramName.empty() || subKey.empty())
          return profileError("Invalid key " + key + " specified", ERROR_LOCATION);
      }
      if (params_.find(paramName) == params_.end())
        return profileError("Unknown param " + paramName + " specified", ERROR_LOCATION);

      Error error = validateParam(paramName, value);
      if (error)
        return error;

      if (hasSubKey)
        subKeyed.values[paramName][subKey] = value;
      else
        plain.values[paramName] = value;
    }

    plainSections.push_back(std::move(plain));
    subKeyedSections.push_back(std::move(subKeyed));
  }

  // Lookups let later records win, so one level's sections must keep their file order.
  std::stable_sort(plainSections.begin(), plainSections.end(),
                   [](const PlainSection& a, const PlainSection& b) { return a.level < b.level; });
  std::stable_sort(
      subKeyedSections.begin(), subKeyedSections.end(),
      [](const SubKeyedSection& a, const SubKeyedSection& b) { return a.level < b.level; });

  sections_ = std::move(plainSections);
  subKeyedSections_ = std::move(subKeyedSections);
  return Success();
}

Error ConfigProfile::parseFile(const FilePath& path) {
  std::shared_ptr<std::istream> stream;
  Error error = path.openForRead(stream);
  if (error)
    return error;

  // The whole file, byte for byte: the reader itself copes with CR LF line ends.
  std::string text;
  try {
    // A failing read (a directory, an I/O error) sets the bad bit and throws here; reaching the
    // end only sets eof and fail.
    stream->exceptions(std::istream::badbit);
    char buffer[8192];
    while (stream->read(buffer, sizeof(buffer)) || stream->gcount() > 0)
      text.append(buffer, static_cast<std::size_t>(stream->gcount()));
  } catch (const std::exception& e) {
    Error readError = systemError(EIO, ERROR_LOCATION);
    readError.addProperty("what", e.what());
    readError.addProperty("path", path);
    return readError;
  }

  error = parseString(text);
  if (error)
    error.addOrUpdateProperty("description",
                              error.getProperty("description") + " in file " + path.getPath());
  return error;
}

template <typename T>
Error ConfigProfile::getParam(const std::string& name, T* value, LevelList levels) const {
  auto param = params_.find(name);
  if (param == params_.end())
    return lookupError("Parameter not found", ERROR_LOCATION);

  // Throws bad_any_cast when the caller asks for another type than the registered one.
  *value = boost::any_cast<T>(param->second);

  std::sort(levels.begin(), levels.end());
  for (const PlainSection& section : sections_) {
    if (!appliesTo(levels, section.level, section.name))
      continue;
    auto entry = section.values.find(name);
    if (entry == section.values.end())
      continue;
    T converted{};
    if (!convertValue(entry->second, &converted))
      return invalidValueError(entry->second, name, ERROR_LOCATION);
    *value = std::move(converted);
  }
  return Success();
}

template <typename T>
Error ConfigProfile::getAllLevelValues(const std::string& name,
                                       std::vector<boost::optional<T>>* values,
                                       const LevelList& levels) const {
  if (params_.find(name) == params_.end())
    return lookupError("Parameter '" + name + "' not found in registered params", ERROR_LOCATION);

  values->clear();
  LevelList sortedLevels(levels);
  std::sort(sortedLevels.begin(), sortedLevels.end());
  for (const PlainSection& section : sections_) {
    if (!appliesTo(sortedLevels, section.level, section.name))
      continue;
    auto entry = section.values.find(name);
    if (entry == section.values.end()) {
      values->emplace_back();
      continue;
    }
    T converted{};
    if (!convertValue(entry->second, &converted))
      return invalidValueError(entry->second, name, ERROR_LOCATION);
    values->emplace_back(std::move(converted));
  }
  return Success();
}

std::vector<std::string> ConfigProfile::namesForLevel(std::uint32_t level) const {
  std::vector<std::string> names;
  for (const PlainSection& section : sections_) {
    if (section.level == level)
      names.push_back(section.name);
  }
  return names;
}

bool ConfigProfile::isParamSet(const std::string& name) const {
  for (const PlainSection& section : sections_) {
    if (section.values.count(name) != 0)
      return true;
  }
  for (const SubKeyedSection& section : subKeyedSections_) {
    if (section.values.count(name) != 0)
      return true;
  }
  return false;
}

template Error ConfigProfile::getParam<std::string>(const std::string&, std::string*,
                                                    LevelList) const;
template Error ConfigProfile::getParam<double>(const std::string&, double*, LevelList) const;
template Error ConfigProfile::getParam<bool>(const std::string&, bool*, LevelList) const;
template Error ConfigProfile::getParam<int>(const std::string&, int*, LevelList) const;

template Error ConfigProfile::getAllLevelValues<std::string>(
    const std::string&, std::vector<boost::optional<std::string>>*, const LevelList&) const;
template Error ConfigProfile::getAllLevelValues<double>(const std::string&,
                                                        std::vector<boost::optional<double>>*,
                                                        const LevelList&) const;
template Error ConfigProfile::getAllLevelValues<int>(const std::string&,
                                                     std::vector<boost::optional<int>>*,
                                                     const LevelList&) const;

}  // namespace core
