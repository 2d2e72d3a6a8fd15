// Whether DEBUG lines are written, checked before a debug message that costs something to
// build (a chunk, a body) is put together.

#ifndef LOCAL_PLUGIN_DEBUG_LOGGING_HPP
#define LOCAL_PLUGIN_DEBUG_LOGGING_HPP

#include <shared_core/Logger.hpp>

namespace job_launcher::impls::local {

inline bool isDebug() {
  return core::log::isLogLevel(core::log::LogLevel::DEBUG);
}

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_DEBUG_LOGGING_HPP
