/*
 * Decides before any command runs whether the session RPC key can be read. The places where the
 * key may lie are listed in order of precedence, and the first one that exists settles the matter:
 * later ones are not looked at. When none exists the check passes.
 */
#include <probewick/cmd/KeyFile.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <shared_core/FilePath.hpp>
#include <shared_core/system/Environment.hpp>
#include <shared_core/system/User.hpp>
#include <tools_common/Errors.hpp>

namespace probewick::cmd {

namespace {

// "/etc/xdg" becomes "/etc/xdg/vexmoor/" plus the name; the path is tidied as text, without
// following links.
std::string joinPath(const std::string& directory, const std::string& name) {
  return (std::filesystem::path(directory) / "vexmoor" / name).lexically_normal().string();
}

// The real user as the refusal names it.
std::string realUserText() {
  // The lookup returns an error object, so `!` means success; without a usable name the text is
  // like "uid=1000".
  const uid_t uid = ::getuid();
  core::system::User user;
  if (!core::system::User::getUserById(uid, &user) && !user.getUsername().empty())
    return user.getUsername();
  return "uid=" + std::to_string(uid);
}

bool examinable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::vector<std::string> systemKeyFilePaths(const std::string& name) {
  std::vector<std::string> paths;
  // When set, this directory replaces those of XDG_CONFIG_DIRS; the two fixed places below are
  // added either way.
  const std::string configDir = core::system::getenv("VEXMOOR_CONFIG_DIR");
  if (!configDir.empty()) {
    paths.push_back(joinPath(configDir, name));
  } else {
    const std::string xdgDirs = core::system::getenv("XDG_CONFIG_DIRS");
    if (!xdgDirs.empty()) {
      std::size_t start = 0;
      for (;;) {
        const std::size_t colon = xdgDirs.find(':', start);
        // For "/a:/b" the first turn takes "/a"; in the last, `colon` is npos and the oversized
        // length is cut to the rest, "/b".
        paths.push_back(joinPath(xdgDirs.substr(start, colon - start), name));
        if (colon == std::string::npos)
          break;
        start = colon + 1;
      }
    }
  }
  paths.push_back((std::filesystem::path("/etc/vexmoor") / name).string());
  paths.push_back((std::filesystem::path("/var/lib/vexmoor-server") / name).string());
  return paths;
}

core::Error checkKeyFileAccess() {
  return checkKeyFileAccess(systemKeyFilePaths(kSessionRpcKeyName),
                            [](const std::string& path, bool& readable) {
                              return core::FilePath(path).isReadable(readable);
                            });
}

core::Error checkKeyFileAccess(const std::vector<std::string>& candidates,
                               const ReadableCheck& isReadable) {
  for (const std::string& path : candidates) {
    // A candidate that cannot be examined counts as absent.
    if (!examinable(path))
      continue;
    bool readable = false;
    const core::Error error = isReadable(path, readable);
    // EACCES comes back as "not readable"; EPERM is a refusal as well. Any other failure of
    // the test leaves the decision to the helper itself.
    const bool refused = error ? error.getCode() == EPERM : !readable;
    if (refused) {
      return tools::newError(realUserText() + " does not have permission to read " + path,
                             ERROR_LOCATION);
    }
    // The first candidate that exists ends the search.
    return core::Success();
  }
  return core::Success();
}

}  // namespace probewick::cmd
