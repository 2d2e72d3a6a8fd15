// Names of the job control operations and job output types as callers and peers write them,
// with the codes the launcher-plugin messages carry. Read-only; safe from any thread.

#ifndef LAUNCHER_PROTOCOL_LAUNCHER_PROTOCOL_NAMES_HPP
#define LAUNCHER_PROTOCOL_LAUNCHER_PROTOCOL_NAMES_HPP

#include <map>
#include <string>

namespace job_launcher::plugins {

// "suspend" 0, "resume" 1, "stop" 2, "kill" 3, "cancel" 4.
const std::map<std::string, int>& controlOperationCodes();
const std::map<int, std::string>& controlOperationNames();

// "stdout" 0, "stderr" 1, "both" 2.
const std::map<std::string, int>& outputTypeCodes();
const std::map<int, std::string>& outputTypeNames();

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_LAUNCHER_PROTOCOL_NAMES_HPP
