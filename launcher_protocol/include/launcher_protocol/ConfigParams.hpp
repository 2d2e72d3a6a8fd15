// The typed key/value layer under the launcher.conf reader: a configuration object registers
// each key it understands with the variable that receives its value, then hands every
// assignment line of a section to `set`. One instance per section; single-threaded use.

#ifndef LAUNCHER_PROTOCOL_CONFIG_PARAMS_HPP
#define LAUNCHER_PROTOCOL_CONFIG_PARAMS_HPP

#include <shared_core/Error.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace job_launcher {

// Converts the value text into the variable behind the pointer; false (target untouched)
// when the text is not a valid value of the kind.
using ConfigValueSetter = bool (*)(const std::string& value, void* target);

// The value kinds' converters; the accepted forms are part of the file format.
bool parseConfigValue(const std::string& value, std::string* target);
bool parseConfigValue(const std::string& value, bool* target);
bool parseConfigValue(const std::string& value, std::int32_t* target);
bool parseConfigValue(const std::string& value, std::uint32_t* target);
bool parseConfigValue(const std::string& value, float* target);
bool parseConfigValue(const std::string& value, double* target);
// Adds the comma-separated, trimmed pieces (empty ones included) to what the set holds.
bool parseConfigValue(const std::string& value, std::set<std::string>* target);

// The error of a value that the key does not take (EINVAL, naming the key and the value).
core::Error invalidConfigValueError(const std::string& key, const std::string& value);

// One registered key. The target belongs to the configuration object that registered it.
class ConfigParam {
 public:
  ConfigParam(std::string name, std::string description, bool required, void* target,
              ConfigValueSetter setter);

  // Converts and stores the value; an invalid value leaves the target and the set flag alone.
  core::Error set(const std::string& value);

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  bool required() const { return required_; }
  bool isSet() const { return isSet_; }

 private:
  std::string name_;
  std::string description_;
  bool required_;
  void* target_;
  ConfigValueSetter setter_;
  bool isSet_ = false;
};

class ConfigParams {
 public:
  // Writes the default into the target at once and registers the key as optional.
  core::Error addParam(const std::string& key, std::string* target, const std::string& description,
                       const std::string& defaultValue);
  core::Error addParam(const std::string& key, bool* target, const std::string& description,
                       bool defaultValue);
  core::Error addParam(const std::string& key, std::int32_t* target, const std::string& description,
                       std::int32_t defaultValue);
  core::Error addParam(const std::string& key, std::uint32_t* target,
                       const std::string& description, std::uint32_t defaultValue);
  core::Error addParam(const std::string& key, float* target, const std::string& description,
                       float defaultValue);
  core::Error addParam(const std::string& key, double* target, const std::string& description,
                       double defaultValue);
  core::Error addParam(const std::string& key, std::set<std::string>* target,
                       const std::string& description, const std::set<std::string>& defaultValue);

  // Registers the key as required; the target is left untouched.
  template <typename T>
  core::Error addRequiredParam(const std::string& key, T* target, const std::string& description) {
    insertParam(key, description, true, target, &convert<T>);
    return core::Success();
  }

  // Looks the key up exactly (the reader passes it lower-cased and trimmed).
  core::Error set(const std::string& key, const std::string& value);

  // Whether the key is registered.
  bool contains(const std::string& key) const { return params_.count(key) != 0; }

  // Required keys that no line has set successfully.
  std::set<std::string> getMissingRequiredParams() const;

 private:
  template <typename T>
  static bool convert(const std::string& value, void* target) {
    return parseConfigValue(value, static_cast<T*>(target));
  }

  template <typename T, typename D>
  core::Error addOptional(const std::string& key, T* target, const std::string& description,
                          const D& defaultValue) {
    *target = defaultValue;
    insertParam(key, description, false, target, &convert<T>);
    return core::Success();
  }

  // A key registered again keeps its first registration.
  void insertParam(const std::string& key, const std::string& description, bool required,
                   void* target, ConfigValueSetter setter);

  std::map<std::string, ConfigParam> params_;
};

}  // namespace job_launcher

#endif  // LAUNCHER_PROTOCOL_CONFIG_PARAMS_HPP
