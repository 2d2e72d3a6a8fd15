// Profile-style settings files: INI files whose sections apply to all users, to the members
// of one group or to one user, and whose keys belong to a registered set of parameters.

#ifndef CORE_CONFIG_PROFILE_HPP
#define CORE_CONFIG_PROFILE_HPP

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <shared_core/Error.hpp>

namespace core {

class FilePath;

class ConfigProfile {
 public:
  // Takes the value text and a reason (empty on entry); returns true when the value is
  // acceptable, and may write the reason when it is not.
  using Validator = boost::function<bool(const std::string&, std::string*)>;

  // (level number, section name) pairs naming the sections that apply to a lookup.
  using LevelList = std::vector<std::pair<std::uint32_t, std::string>>;

  ConfigProfile();

  // Sets each level's section-name prefix, in list order; a repeated number replaces the
  // earlier prefix.
  void addSections(const std::vector<std::pair<std::uint32_t, std::string>>& sections);

  // Registers parameters as (name, default, name, default, ...). The default's type (text,
  // double, boolean or 32-bit integer) is the parameter's type; registering a name again
  // replaces its default and type.
  template <typename T, typename... Rest>
  void addParams(const std::string& name, const T& defaultValue, const Rest&... rest) {
    addParam(name, normalizedDefault(defaultValue));
    if constexpr (sizeof...(rest) > 0)
      addParams(rest...);
  }

  void addValidator(const std::string& name, const Validator& validator);

  // Parses the text; on success replaces every section record, on failure keeps the records
  // of the last successful parse.
  Error parseString(const std::string& text);

  // Reads the whole file and parses it; parse failures name the file in "description".
  Error parseFile(const FilePath& path);

  Error validateParam(const std::string& name, const std::string& value) const;

  // The value of the last applicable section that gives the parameter, else the registered
  // default. T must be the type of the registered default (else boost::bad_any_cast).
  // T is one of std::string, double, bool, int.
  template <typename T>
  Error getParam(const std::string& name, T* value, LevelList levels) const;

  // One entry per applicable section, in stored order; an empty entry where the section does
  // not give the parameter. T is one of std::string, double, int.
  template <typename T>
  Error getAllLevelValues(const std::string& name, std::vector<boost::optional<T>>* values,
                          const LevelList& levels) const;

  // Section names of one level, in file order.
  std::vector<std::string> namesForLevel(std::uint32_t level) const;

  // Whether any section gives the parameter, as a plain key or with a sub-key.
  bool isParamSet(const std::string& name) const;

 private:
  struct PlainSection {
    std::uint32_t level;
    std::string name;
    std::map<std::string, std::string> values;
  };
  struct SubKeyedSection {
    std::uint32_t level;
    std::string name;
    std::map<std::string, std::map<std::string, std::string>> values;
  };

  template <typename T>
  static boost::any normalizedDefault(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string> && !std::is_same_v<T, bool>) {
      return boost::any(std::string(value));
    } else {
      static_assert(std::is_same_v<T, double> || std::is_same_v<T, bool> || std::is_same_v<T, int>,
                    "profile parameters are text, double, bool or int");
      return boost::any(value);
    }
  }

  void addParam(const std::string& name, const boost::any& defaultValue);

  std::map<std::string, boost::any> params_;
  std::map<std::string, Validator> validators_;
  std::map<std::uint32_t, std::string> levels_;
  std::vector<PlainSection> sections_;
  std::vector<SubKeyedSection> subKeyedSections_;
};

extern template Error ConfigProfile::getParam<std::string>(const std::string&, std::string*,
                                                           LevelList) const;
extern template Error ConfigProfile::getParam<double>(const std::string&, double*, LevelList) const;
extern template Error ConfigProfile::getParam<bool>(const std::string&, bool*, LevelList) const;
extern template Error ConfigProfile::getParam<int>(const std::string&, int*, LevelList) const;

extern template Error ConfigProfile::getAllLevelValues<std::string>(
    const std::string&, std::vector<boost::optional<std::string>>*, const LevelList&) const;
extern template Error ConfigProfile::getAllLevelValues<double>(
    const std::string&, std::vector<boost::optional<double>>*, const LevelList&) const;
extern template Error ConfigProfile::getAllLevelValues<int>(const std::string&,
                                                            std::vector<boost::optional<int>>*,
                                                            const LevelList&) const;

}  // namespace core

#endif  // CORE_CONFIG_PROFILE_HPP
