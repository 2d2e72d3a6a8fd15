// How a plugin combines the resource limits of several profile sections that match one user,
// shared by every plugin that resolves per-user limits.

#ifndef PLUGIN_SDK_RESOURCE_LIMIT_MODE_HPP
#define PLUGIN_SDK_RESOURCE_LIMIT_MODE_HPP

#include <cstdint>

namespace job_launcher::impls {

// "last-match", "min" and "max" in the plugins' options.
enum class ResourceLimitMode : std::uint8_t { LastMatch = 0, Min = 1, Max = 2 };

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_RESOURCE_LIMIT_MODE_HPP
