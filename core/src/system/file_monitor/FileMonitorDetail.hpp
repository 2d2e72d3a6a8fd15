// Between the monitor's front end and its platform back end. Everything here runs on the
// monitor thread.

#ifndef CORE_SYSTEM_FILE_MONITOR_FILE_MONITOR_DETAIL_HPP
#define CORE_SYSTEM_FILE_MONITOR_FILE_MONITOR_DETAIL_HPP

#include <functional>
#include <list>
#include <vector>

#include <core/system/file_monitor/FileMonitor.hpp>

namespace core::system::file_monitor {

// The back-end contexts of the live registrations, in registration order; a copy, so that
// unregistrations during a pass do not disturb the walk.
std::list<void*> activeEventContexts();

namespace detail {

// Registers `filePath`; the outcome has been reported through `callbacks` (all five set)
// when it returns. A handle with an empty id leaves nothing to release.
Handle registerMonitor(const FilePath& filePath, bool recursive,
                       const std::function<bool(const FileInfo&)>& filter,
                       const Callbacks& callbacks, const std::vector<FilePath>& excludePaths);

// Ends a live registration and reports onUnregistered.
void unregisterMonitor(Handle handle);

// The back end's loop; calls `checkForInput` once per pass and ends only by an exception.
void run(const std::function<void()>& checkForInput);

// Called after run() has ended.
void stop();

}  // namespace detail
}  // namespace core::system::file_monitor

#endif  // CORE_SYSTEM_FILE_MONITOR_FILE_MONITOR_DETAIL_HPP
