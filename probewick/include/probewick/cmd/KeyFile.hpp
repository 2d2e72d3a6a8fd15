// The check made before any command: the session RPC key file that the helper will use must
// be readable by the user running the tool, so that a run without the rights fails with a
// clear text instead of an RPC failure.

#ifndef PROBEWICK_CMD_KEY_FILE_HPP
#define PROBEWICK_CMD_KEY_FILE_HPP

#include <functional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

namespace probewick::cmd {

inline constexpr const char* kSessionRpcKeyName = "session-rpc-key";

// Where a system key file named `name` may be, in order: VEXMOOR_CONFIG_DIR's "vexmoor"
// directory when that variable is set, else the "vexmoor" directory of each XDG_CONFIG_DIRS
// entry (an empty entry gives the relative "vexmoor/<name>"); then always "/etc/vexmoor" and
// "/var/lib/vexmoor-server".
std::vector<std::string> systemKeyFilePaths(const std::string& name);

// Whether the real user and group may read `path` (core::FilePath::isReadable).
using ReadableCheck = std::function<core::Error(const std::string& path, bool& readable)>;

// Walks the candidates of "session-rpc-key"; the first that exists decides. A refusal (not
// readable, or the test refused with EPERM) fails with "<user> does not have permission to read
// <path>", the user being the real user's name or "uid=<n>" when it has none; any other failure
// of the test, or no candidate at all, passes.
core::Error checkKeyFileAccess();
core::Error checkKeyFileAccess(const std::vector<std::string>& candidates,
                               const ReadableCheck& isReadable);

}  // namespace probewick::cmd

#endif  // PROBEWICK_CMD_KEY_FILE_HPP
