/*
 * Turns the profile text into the few strings the helper needs, checking the kind of each member
 * it reads on the way. The first problem ends the parse with a failure that names the member but
 * not its content. Inside the file, an optional failure is the result of a step: empty means it
 * succeeded.
 */
#include <drastel/LaunchProfile.hpp>

#include <optional>

#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>

namespace drastel {

namespace {

Failure profileFailure(const std::string& message) {
  return Failure{kExitLaunchProfile, "launch profile on standard input: " + message};
}

// Reads an optional string member; a member of another kind is a failure naming it.
std::optional<Failure> readOptionalString(const core::json::Object& object, const std::string& name,
                                          const std::string& shownName, std::string& value) {
  std::optional<std::string> read;
  if (core::json::readObject(object, name, read))
    return profileFailure(shownName + " is not a string");
  // An absent member is no failure: `value` keeps what it held, which for a fresh profile is the
  // empty string.
  if (read)
    value = std::move(*read);
  return std::nullopt;
}

// On success `value` may still be empty, meaning the member is absent, so callers must test it
// before looking inside.
std::optional<Failure> readOptionalObject(const core::json::Object& object, const std::string& name,
                                          std::optional<core::json::Object>& value) {
  if (core::json::readObject(object, name, value))
    return profileFailure("\"" + name + "\" is not an object");
  return std::nullopt;
}

}  // namespace

Outcome<LaunchProfile> parseLaunchProfile(const std::string& text) {
  if (text.empty())
    return tl::unexpected(profileFailure("empty (expected a JSON object)"));
  // Value::parse takes the whole text, embedded NUL bytes included, so nothing after one is
  // silently ignored. Its message gives the offset only, never the text (it holds the
  // password).
  core::json::Value root;
  if (core::Error error = root.parse(text))
    return tl::unexpected(profileFailure("not valid JSON (" + error.getMessage() + ")"));
  // Arrays, numbers and strings are valid JSON too, so parsing alone does not show that getObject
  // may be called.
  if (!root.isObject())
    return tl::unexpected(profileFailure("not a JSON object"));
  const core::json::Object& object = root.getObject();

  LaunchProfile profile;
  std::optional<core::json::Object> context;
  if (auto failure = readOptionalObject(object, "context", context))
    return tl::unexpected(*failure);
  if (context) {
    // The shown name carries the path, so a message tells a nested "username" from a member at the
    // top level.
    if (auto failure =
            readOptionalString(*context, "username", "\"context\".\"username\"", profile.username))
      return tl::unexpected(*failure);
  }
  if (auto failure = readOptionalString(object, "password", "\"password\"", profile.password))
    return tl::unexpected(*failure);
  std::optional<core::json::Object> config;
  if (auto failure = readOptionalObject(object, "config", config))
    return tl::unexpected(*failure);
  if (config) {
    if (auto failure =
            readOptionalString(*config, "stdInput", "\"config\".\"stdInput\"", profile.stdInput))
      return tl::unexpected(*failure);
  }
  return profile;
}

}  // namespace drastel
