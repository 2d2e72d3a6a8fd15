// Directory monitoring for any thread of the program. One monitor thread owns every
// registration; callers only queue requests, and what the monitor finds comes back as
// closures that the program runs on a thread of its choice through checkForChanges().

#ifndef CORE_SYSTEM_FILE_MONITOR_FILE_MONITOR_HPP
#define CORE_SYSTEM_FILE_MONITOR_FILE_MONITOR_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

#include <core/FileInfo.hpp>
#include <core/ScheduledCommand.hpp>
#include <core/Tree.hpp>
#include <core/system/FileChangeEvent.hpp>

namespace core::system::file_monitor {

// One registration. `id` is empty in the handle of a failed registration; `pData` belongs to
// the back end.
struct Handle {
  Handle() = default;
  Handle(const std::string& id, void* pData) : id(id), pData(pData) {}

  bool empty() const { return id.empty(); }
  bool operator==(const Handle& other) const { return id == other.id && pData == other.pData; }
  bool operator!=(const Handle& other) const { return !(*this == other); }

  std::string id;
  void* pData = nullptr;
};

// What a registration reports; any member may be left empty.
struct Callbacks {
  std::function<void(Handle, const tree<FileInfo>&)> onRegistered;
  std::function<void(const Error&)> onRegistrationError;
  std::function<void(const Error&)> onMonitoringError;
  std::function<void(const std::vector<FileChangeEvent>&)> onFilesChanged;
  std::function<void(Handle)> onUnregistered;
};

// Starts the monitor thread. Commands queued before it runs are carried out once it does.
void initialize();

// Interrupts the monitor thread and waits up to 3 seconds for it; live registrations end
// (their onUnregistered is queued) as it goes.
void stop();

// Queues a registration of `filePath`. Entries the filter refuses (an empty filter admits
// all) are neither scanned nor reported. The outcome arrives through onRegistered or
// onRegistrationError at a later checkForChanges(). `excludePaths` is handed to the back end,
// which does not consult it.
void registerMonitor(const FilePath& filePath, bool recursive,
                     const std::function<bool(const FileInfo&)>& filter, const Callbacks& callbacks,
                     const std::vector<FilePath>& excludePaths = std::vector<FilePath>());

// Queues the end of a registration; a handle that is not live is ignored.
void unregisterMonitor(const Handle& handle);

// Runs, on the calling thread, every callback the monitor has queued so far, oldest first.
void checkForChanges();

// A periodic command that calls checkForChanges() and never finishes.
std::shared_ptr<PeriodicCommand> checkForChangesCommand(
    const boost::posix_time::time_duration& period);

// A filter admitting every entry except directories whose path ends with "/" plus one of
// the names.
std::function<bool(const FileInfo&)> excludeDirectoriesFilter(
    const std::vector<std::string>& names);
std::function<bool(const FileInfo&)> excludeDirectoriesFilter(const std::string& name);

}  // namespace core::system::file_monitor

#endif  // CORE_SYSTEM_FILE_MONITOR_FILE_MONITOR_HPP
