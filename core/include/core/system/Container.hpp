// Whether this program runs inside a container, from the marker files container runtimes
// place in the root file system and the variables container platforms set.

#ifndef CORE_SYSTEM_CONTAINER_HPP
#define CORE_SYSTEM_CONTAINER_HPP

#include <shared_core/FilePath.hpp>

namespace core::system::container {

// Tests every marker on each call (nothing is cached) and logs each one found at DEBUG.
bool isRunningInContainer();

namespace detail {

// The same test with the marker files looked up under `root` instead of "/".
bool isRunningInContainer(const FilePath& root);

}  // namespace detail

}  // namespace core::system::container

#endif  // CORE_SYSTEM_CONTAINER_HPP
