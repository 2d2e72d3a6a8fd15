// Logging set-up of every program and its reload on SIGHUP.

#ifndef CORE_SYSTEM_LOG_SETUP_HPP
#define CORE_SYSTEM_LOG_SETUP_HPP

#include <shared_core/ILogDestination.hpp>

namespace core::system {

// The level's upper-case name; a value outside OFF..TRACE is logged at WARNING and gives
// "ERROR".
const char* logLevelToStr(log::LogLevel level);

}  // namespace core::system

#endif  // CORE_SYSTEM_LOG_SETUP_HPP
