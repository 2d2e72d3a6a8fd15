// The shiftlode command: its options, the two connections, the log file and the three phases,
// with the exit status of the run.

#ifndef SHIFTLODE_COMMAND_HPP
#define SHIFTLODE_COMMAND_HPP

#include <string>

#include <shared_core/Error.hpp>

#include <shiftlode/Migration.hpp>
#include <shiftlode/Store.hpp>

namespace shiftlode {

inline constexpr const char* kDefaultSQLiteFile = "/var/lib/vexmoor-server/vexmoor.sqlite";
inline constexpr const char* kDefaultLogFile = "./migrate.log";

// The options of the run, with their starting values; the flags write into them.
MigrateOptions& inputOpts();

// The starting connection string: "host=<this host> port=5432 dbname=vexmoor".
std::string defaultConnectionString();

// The options line printed before the run: every field of the options as name:value, the
// password left out and a "password" in the connection string masked.
std::string optionsLine(const MigrateOptions& options);

// Fills the defaults, reads the environment and the password, and opens and pings both
// databases; then prints the options line.
core::Error Prepare(MigrateOptions* pOptions, store::DBState* pSource, store::DBState* pTarget);

// The whole command; the process's exit status.
int runShiftlode(int argc, char** argv);

}  // namespace shiftlode

#endif  // SHIFTLODE_COMMAND_HPP
