// The `idcrest` program: logging, the optional profiling listener, the capabilities that
// creating home directories needs, and the command tree whose "serve" runs the SCIM v2 API on
// a local socket (HALVERY_IDCREST_SOCKET_PATH) or on TCP port 23579 until serving fails. The
// service has no configuration file: flags select the database, the environment carries the
// rest, the callers' bearer tokens included.

#ifndef IDCREST_SERVICE_HPP
#define IDCREST_SERVICE_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/Options.hpp>

namespace idcrest {

inline constexpr std::uint16_t kServicePort = 23579;
inline constexpr std::uint16_t kProfilingPort = 6060;

// The program entry; the process's exit status.
int Main(int argc, char** argv);

// The last element of the invocation path, trailing "/" ignored: "." for an empty path, "/"
// for a path of only "/".
std::string ProgramId(const std::string& invocation);

// Keeps exactly CAP_CHOWN and CAP_DAC_OVERRIDE, permitted and effective, for the process.
// Nothing changes when either is not permitted ("missing required capability: cap_chown").
// Runs before any other thread starts, since the change reaches the calling thread and the
// threads started after it.
core::Error raisePrivileges(const tools::log::Logger& logger);

// Parses the arguments (without the program name) and runs the command; the exit status.
// The options are those the command starts from.
int RunCommand(const std::vector<std::string>& args, Options options);

// The action of "serve": stores, configuration, tokens, router, listener; returns only when
// serving fails.
core::Error runServe(const Options& options);

// Serves the runtime profiling endpoints under "/debug/pprof/" on TCP port 6060 (every
// interface) on a thread of its own; a listener that fails is logged and the thread ends.
void StartProfilingServer();

}  // namespace idcrest

#endif  // IDCREST_SERVICE_HPP
