// The client of the product's RPC helper `kestrune`. Every operation of the tool is one run of
// the helper with two arguments, an RPC endpoint and its parameters as one JSON array; the
// helper prints the answer mixed with its own log lines. This module finds the helper, runs
// it, judges its exit status and output, and takes its log lines out of the answer as far as
// the tool's verbosity asks.
//
// The tool runs as root, so the helper is looked for only beside the tool's own executable and
// at its installed place, never relative to the working directory: a "kestrune" left in
// whatever directory an administrator happens to be in must not run with root's rights.

#ifndef PROBEWICK_KESTRUNE_KESTRUNE_HPP
#define PROBEWICK_KESTRUNE_KESTRUNE_HPP

#include <string>
#include <vector>

#include <shared_core/Result.hpp>
#include <shared_core/json/Json.hpp>
#include <tools_common/Log.hpp>

namespace probewick::kestrune {

// Where the product installs the helper.
inline constexpr const char* kInstalledKestrunePath = "/usr/lib/vexmoor-server/bin/kestrune";

// The error when no candidate holds the helper.
inline constexpr const char* kKestruneNotFound =
    "kestrune binary not found. Make sure Vexmoor Halvery/Server is installed correctly";

// Runs the helper found by `findKestrunePath` with `endpoint` and `params` (sent as one JSON
// array, "[]" when empty). The result is the helper's output with its log lines filtered by
// `verbosity` (`extractJSONFromOutput`); the errors are "kestrune failed: ...\nOutput: ..." for
// a helper that cannot start, exits non-zero or is killed, and "kestrune returned error: ..."
// for one whose output holds the text "ERROR" anywhere.
core::Result<std::string> Call(const std::string& endpoint, const core::json::Array& params,
                               const tools::log::Logger& logger, int verbosity);

// The same with the helper at `path`, without looking for it.
core::Result<std::string> callHelper(const std::string& path, const std::string& endpoint,
                                     const core::json::Array& params,
                                     const tools::log::Logger& logger, int verbosity);

// The directory of this process's executable (/proc/self/exe with its links resolved); empty
// when it cannot be read.
std::string programDirectory();

// The places tried, in order: "kestrune" and "bin/kestrune" in `programDirectory` (left out
// when it is empty), then the installed path.
std::vector<std::string> kestruneCandidatePaths(const std::string& programDirectory);

// The first candidate of `programDirectory()` for which `fileExists` holds, or the error
// kKestruneNotFound.
core::Result<std::string> findKestrunePath();
core::Result<std::string> findKestrunePath(const std::string& programDirectory);

// True when `path` names an existing entry that is not a directory; a symbolic link counts by
// its target, and an entry that cannot be examined counts as absent.
bool fileExists(const std::string& path);

// `output` unchanged at verbosity 2 and above. Below, its non-empty lines in order without the
// helper's own log lines, joined by line feeds: lines that are not the helper's log lines are
// the answer and stay, its WARNING and ERROR lines stay, its INFO lines stay above verbosity
// 0, and every other of its lines goes. When nothing stays, `output` comes back unchanged.
std::string extractJSONFromOutput(const std::string& output, int verbosity);

}  // namespace probewick::kestrune

#endif  // PROBEWICK_KESTRUNE_KESTRUNE_HPP
