#include <core/system/Xdg.hpp>

#include <unistd.h>

#include <climits>
#include <vector>

#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>
#include <core/system/Environment.hpp>
#include <core/system/HostInfo.hpp>

namespace core::system::xdg {

namespace {

constexpr const char* kProductFolder = "vexmoor";

// The current user's home: the value of HOME.
FilePath userHomePath() {
  return FilePath(getenv("HOME"));
}

FilePath homeOf(const OptionalHome& home) {
  return home ? *home : userHomePath();
}

// "" and "~" are the home folder, "~/x" is x in it, any other text is completed against the
// working directory (the home folder when that is unknown).
FilePath resolveHomeAlias(const std::string& text, const FilePath& home) {
  if (text.empty() || text == "~")
    return home;
  if (text.compare(0, 2, "~/") == 0)
    return home.completePath(text.substr(2));
  char buffer[PATH_MAX];
  FilePath base =
      ::getcwd(buffer, sizeof(buffer)) != nullptr ? FilePath(std::string(buffer)) : home;
  return base.completePath(text);
}

FilePath withFolder(const FilePath& base, const std::string& folder) {
  return base.completePath(folder);
}

}  // namespace

FilePath expandPath(const FilePath& path, const OptionalUser& user, const OptionalHome& home,
                    const std::string& suffix) {
  const std::string hostname = getHostname();
  const std::string username = user ? *user : getenv("USER");
  const FilePath homePath = homeOf(home);
  Options variables{{"HOME", homePath.getPath()}, {"USER", username}, {"HOSTNAME", hostname}};
  FilePath result = resolveHomeAlias(expandVariables(variables, path.getPath()), homeOf(home));
  if (!suffix.empty())
    result = result.completePath(suffix);
  return result;
}

FilePath resolveXdgDirectory(const std::string& overrideVariable, const std::string& listVariable,
                             const std::string& defaultBase, const OptionalUser& user,
                             const OptionalHome& home, const std::optional<std::string>& fileName,
                             const std::string& suffix, bool create) {
  const std::string overrideValue = getenv(overrideVariable);
  if (!overrideValue.empty()) {
    FilePath path(overrideValue);
    if (fileName)
      path = path.completePath(*fileName);
    return expandPath(path, user, home, suffix);
  }

  std::string folder = kProductFolder;
  if (fileName) {
    folder = std::string(kProductFolder) + "/" + *fileName;
    create = false;
  }

  std::vector<FilePath> candidates;
  const std::string listValue = getenv(listVariable);
  if (!listValue.empty()) {
    for (const std::string& piece : string_utils::split(listValue, ":"))
      candidates.push_back(expandPath(FilePath(piece), user, home));
  }
  const FilePath defaultCandidate = resolveHomeAlias(defaultBase, homeOf(home));
  candidates.push_back(defaultCandidate);

  for (const FilePath& candidate : candidates) {
    FilePath path = withFolder(candidate, folder);
    if (path.exists())
      return expandPath(path, user, home, suffix);
    if (create) {
      if (!path.ensureDirectory())
        return expandPath(path, user, home, suffix);
      log::logDebugMessage("Skipping XDG " + listVariable +
                           " env var that points to non-existent path => " + path.getPath());
    }
  }

  if (!fileName) {
    for (const FilePath& candidate : candidates) {
      if (candidate.exists())
        return expandPath(withFolder(candidate, folder), user, home, suffix);
    }
  }
  return expandPath(withFolder(defaultCandidate, folder), user, home, suffix);
}

FilePath userConfigDir(const OptionalUser& user, const OptionalHome& home) {
  return resolveXdgDirectory("VEXMOOR_CONFIG_HOME", "XDG_CONFIG_HOME", "~/.config", user, home,
                             std::nullopt, "", false);
}

FilePath userDataDir(const OptionalUser& user, const OptionalHome& home) {
  return resolveXdgDirectory("VEXMOOR_DATA_HOME", "XDG_DATA_HOME", "~/.local/share", user, home,
                             std::nullopt, "", true);
}

FilePath userCacheDir(const OptionalUser& user, const OptionalHome& home) {
  return resolveXdgDirectory("VEXMOOR_CACHE_HOME", "XDG_CACHE_HOME", "~/.cache", user, home,
                             std::nullopt, "", false);
}

FilePath userLogDir() {
  return userDataDir().completePath("log");
}

FilePath systemConfigDir() {
  return resolveXdgDirectory("VEXMOOR_CONFIG_DIR", "XDG_CONFIG_DIRS", "/etc", std::nullopt,
                             std::nullopt, std::nullopt, "", false);
}

FilePath systemConfigFile(const std::string& fileName) {
  return resolveXdgDirectory("VEXMOOR_CONFIG_DIR", "XDG_CONFIG_DIRS", "/etc", std::nullopt,
                             std::nullopt, fileName, "", false);
}

std::string describeConfigEnvironment() {
  std::string value = getenv("VEXMOOR_CONFIG_DIR");
  if (!value.empty())
    return "with env: VEXMOOR_CONFIG_DIR=" + value;
  value = getenv("XDG_CONFIG_DIRS");
  if (!value.empty())
    return "with env: XDG_CONFIG_DIRS=" + value;
  return "using default config dir";
}

namespace {

void logConfigLocation(const std::string& description, const std::string& fileName,
                       const FilePath& path) {
  if (path.exists()) {
    log::logInfoMessage("Reading " + description + " from '" + path.getPath() + "' " +
                        describeConfigEnvironment());
  } else if (!getenv("VEXMOOR_CONFIG_DIR").empty()) {
    log::logInfoMessage("No " + description + " found in VEXMOOR_CONFIG_DIR, expected at '" +
                        path.getPath() + "'");
  } else if (getenv("XDG_CONFIG_DIRS").empty()) {
    log::logInfoMessage("No " + description + " found at " + path.getPath());
  } else {
    log::logInfoMessage("No " + description + " '" + fileName +
                        "' found in XDG_CONFIG_DIRS, expected in an 'vexmoor' folder in one of '" +
                        getenv("XDG_CONFIG_DIRS") + "'");
  }
}

}  // namespace

FilePath findSystemConfigFile(const std::string& description, const std::string& fileName) {
  FilePath path = systemConfigFile(fileName);
  logConfigLocation(description, fileName, path);
  return path;
}

FilePath findFileInSystemConfigDir(const std::string& description, const std::string& fileName) {
  FilePath path = systemConfigDir().completePath(fileName);
  logConfigLocation(description, fileName, path);
  return path;
}

void warnIfNotWriteable(const FilePath& directory) {
  if (!directory.exists())
    return;
  bool writeable = false;
  Error error = directory.isWriteable(writeable);
  if (error) {
    log::logWarningMessage("Could not access " + directory.getPath() +
                           " to check write permissions. Some features may not work correctly.");
    log::logError(error);
  } else if (!writeable) {
    log::logWarningMessage("Missing write permissions to " + directory.getPath() +
                           ". Some features may not work correctly.");
  }
}

void verifyUserDirs(const OptionalUser& user, const OptionalHome& home) {
  warnIfNotWriteable(userConfigDir(user, home));
  warnIfNotWriteable(userDataDir(user, home));
  warnIfNotWriteable(userDataDir(user, home).completePath("log"));
}

void forwardXdgEnvVars(Options* pEnvironment) {
  forwardEnvVars(
      {"VEXMOOR_CONFIG_HOME", "VEXMOOR_CONFIG_DIR", "VEXMOOR_DATA_HOME", "VEXMOOR_DATA_DIR",
       "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_STATE_HOME"},
      pEnvironment);
}

}  // namespace core::system::xdg
