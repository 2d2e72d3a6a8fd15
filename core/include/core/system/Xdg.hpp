// Where configuration files and a user's configuration, data and cache folders lie: the XDG
// base-directory lists under a "vexmoor" product folder, or a product variable that names the
// folder outright. Path texts may hold $HOME, $USER, $HOSTNAME and a leading "~".

#ifndef CORE_SYSTEM_XDG_HPP
#define CORE_SYSTEM_XDG_HPP

#include <optional>
#include <string>

#include <shared_core/FilePath.hpp>
#include <shared_core/system/Environment.hpp>

namespace core::system::xdg {

using OptionalUser = std::optional<std::string>;
using OptionalHome = std::optional<FilePath>;

FilePath resolveXdgDirectory(const std::string& overrideVariable, const std::string& listVariable,
                             const std::string& defaultBase, const OptionalUser& user,
                             const OptionalHome& home, const std::optional<std::string>& fileName,
                             const std::string& suffix, bool create);

FilePath expandPath(const FilePath& path, const OptionalUser& user, const OptionalHome& home,
                    const std::string& suffix = std::string());

FilePath userConfigDir(const OptionalUser& user = std::nullopt,
                       const OptionalHome& home = std::nullopt);
// Created when missing.
FilePath userDataDir(const OptionalUser& user = std::nullopt,
                     const OptionalHome& home = std::nullopt);
FilePath userCacheDir(const OptionalUser& user = std::nullopt,
                      const OptionalHome& home = std::nullopt);
FilePath userLogDir();
FilePath systemConfigDir();
// The file in the first configuration folder that has it, else where it is expected.
FilePath systemConfigFile(const std::string& fileName);

// systemConfigFile, with an INFO message saying where the file was found or expected.
FilePath findSystemConfigFile(const std::string& description, const std::string& fileName);
FilePath findFileInSystemConfigDir(const std::string& description, const std::string& fileName);
std::string describeConfigEnvironment();

void warnIfNotWriteable(const FilePath& directory);
void verifyUserDirs(const OptionalUser& user = std::nullopt,
                    const OptionalHome& home = std::nullopt);
void forwardXdgEnvVars(Options* pEnvironment);

}  // namespace core::system::xdg

#endif  // CORE_SYSTEM_XDG_HPP
