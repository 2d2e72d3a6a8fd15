#include <core/system/file_monitor/FileMonitor.hpp>

#include <exception>
#include <list>
#include <memory>
#include <utility>

#include <boost/thread/thread.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <core/Thread.hpp>
#include <core/ThreadsafeQueue.hpp>

#include "FileMonitorDetail.hpp"

namespace core::system::file_monitor {

namespace {

using Filter = std::function<bool(const FileInfo&)>;

struct RegistrationCommand {
  enum Type { RegisterMonitor = 1, UnregisterMonitor = 2 };

  int type = RegisterMonitor;
  FilePath filePath;
  bool recursive = false;
  Filter filter;
  Callbacks callbacks;
  std::vector<FilePath> excludePaths;
  Handle handle;
};

// Both queues, with their synchronisation objects, live until the process ends: callers may
// still queue while the program shuts down.
thread::ThreadsafeQueue<RegistrationCommand>& registrationQueue() {
  static auto* pQueue = new thread::ThreadsafeQueue<RegistrationCommand>(
      new boost::mutex(), new boost::condition_variable_any(), false);
  return *pQueue;
}

thread::ThreadsafeQueue<std::function<void()>>& callbackQueue() {
  static auto* pQueue = new thread::ThreadsafeQueue<std::function<void()>>(
      new boost::mutex(), new boost::condition_variable_any(), false);
  return *pQueue;
}

// A thread still running at exit is let go rather than taking the process down with it.
struct MonitorThread {
  ~MonitorThread() {
    if (thread.joinable())
      thread.detach();
  }
  boost::thread thread;
};
MonitorThread s_monitorThread;

// The live handles of the monitor thread that runs here. Each start of the thread brings a
// new list; a thread abandoned by stop() keeps its own, so the two never share one.
thread_local std::list<Handle>* t_pActiveHandles = nullptr;

const boost::posix_time::time_duration kCommandWait = boost::posix_time::milliseconds(250);

// Carries out the queued commands; returns after 250 ms without one. This wait paces the
// back end's loop.
void checkForInput() {
  RegistrationCommand command;
  while (registrationQueue().deque(&command, kCommandWait)) {
    if (command.type == RegistrationCommand::RegisterMonitor) {
      Handle handle = detail::registerMonitor(command.filePath, command.recursive, command.filter,
                                              command.callbacks, command.excludePaths);
      if (!handle.empty())
        t_pActiveHandles->push_back(handle);
    } else if (command.type == RegistrationCommand::UnregisterMonitor) {
      for (auto it = t_pActiveHandles->begin(); it != t_pActiveHandles->end(); ++it) {
        if (*it == command.handle) {
          detail::unregisterMonitor(*it);
          t_pActiveHandles->erase(it);
          break;
        }
      }
    }
  }
}

void fileMonitorThreadMain(const std::shared_ptr<std::list<Handle>>& pHandles) {
  t_pActiveHandles = pHandles.get();
  bool loopStarted = false;
  try {
    // Nothing runs until the first command. The emptiness check and the wait are two steps,
    // so a command queued between them would not wake us: the bounded wait picks it up.
    while (registrationQueue().isEmpty())
      registrationQueue().wait(kCommandWait);
    loopStarted = true;
    detail::run(checkForInput);
  } catch (const boost::thread_interrupted&) {
    // stop() asked us to end
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }

  try {
    for (const Handle& handle : *pHandles)
      detail::unregisterMonitor(handle);
    pHandles->clear();
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
    return;
  }

  if (loopStarted)
    detail::stop();
}

}  // namespace

std::list<void*> activeEventContexts() {
  std::list<void*> contexts;
  if (t_pActiveHandles != nullptr) {
    for (const Handle& handle : *t_pActiveHandles)
      contexts.push_back(handle.pData);
  }
  return contexts;
}

void initialize() {
  auto pHandles = std::make_shared<std::list<Handle>>();
  thread::safeLaunchThread([pHandles]() { fileMonitorThreadMain(pHandles); },
                           &s_monitorThread.thread);
}

void stop() {
  thread::joinOrAbandonThread(s_monitorThread.thread, "file monitor thread", true,
                              boost::posix_time::seconds(3));
}

void registerMonitor(const FilePath& filePath, bool recursive, const Filter& filter,
                     const Callbacks& callbacks, const std::vector<FilePath>& excludePaths) {
  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage(
        "Monitoring changes for: " + filePath.getPath() + (recursive ? " (recursive)" : ""),
        ERROR_LOCATION);
  }

  // The back end calls these on the monitor thread; each hands the caller's callback, with
  // copies of its arguments, to whichever thread runs checkForChanges().
  Callbacks relays;
  relays.onRegistered = [callbacks](Handle handle, const tree<FileInfo>& fileTree) {
    if (!callbacks.onRegistered)
      return;
    // One deep copy, shared by the closure's own copies on its way through the queue.
    auto callback = callbacks.onRegistered;
    auto pSnapshot = std::make_shared<const tree<FileInfo>>(fileTree);
    callbackQueue().enque([callback, handle, pSnapshot]() { callback(handle, *pSnapshot); });
  };
  relays.onRegistrationError = [callbacks](const Error& error) {
    if (!callbacks.onRegistrationError)
      return;
    auto callback = callbacks.onRegistrationError;
    callbackQueue().enque([callback, error]() { callback(error); });
  };
  relays.onMonitoringError = [callbacks](const Error& error) {
    if (!callbacks.onMonitoringError)
      return;
    auto callback = callbacks.onMonitoringError;
    callbackQueue().enque([callback, error]() { callback(error); });
  };
  relays.onFilesChanged = [callbacks](const std::vector<FileChangeEvent>& events) {
    if (!callbacks.onFilesChanged)
      return;
    auto callback = callbacks.onFilesChanged;
    auto pEvents = std::make_shared<const std::vector<FileChangeEvent>>(events);
    callbackQueue().enque([callback, pEvents]() { callback(*pEvents); });
  };
  relays.onUnregistered = [callbacks](Handle handle) {
    if (!callbacks.onUnregistered)
      return;
    auto callback = callbacks.onUnregistered;
    callbackQueue().enque([callback, handle]() { callback(handle); });
  };

  RegistrationCommand command;
  command.type = RegistrationCommand::RegisterMonitor;
  command.filePath = filePath;
  command.recursive = recursive;
  command.filter = filter;
  command.callbacks = relays;
  command.excludePaths = excludePaths;
  registrationQueue().enque(command);
}

void unregisterMonitor(const Handle& handle) {
  RegistrationCommand command;
  command.type = RegistrationCommand::UnregisterMonitor;
  command.handle = handle;
  registrationQueue().enque(command);
}

void checkForChanges() {
  std::function<void()> callback;
  while (callbackQueue().deque(&callback))
    callback();
}

std::shared_ptr<PeriodicCommand> checkForChangesCommand(
    const boost::posix_time::time_duration& period) {
  return std::make_shared<PeriodicCommand>(period, []() {
    checkForChanges();
    return true;
  });
}

Filter excludeDirectoriesFilter(const std::vector<std::string>& names) {
  std::vector<std::string> suffixes;
  suffixes.reserve(names.size());
  for (const std::string& name : names)
    suffixes.push_back("/" + name);
  return [suffixes](const FileInfo& fileInfo) {
    if (!fileInfo.isDirectory())
      return true;
    const std::string& path = fileInfo.absolutePath();
    for (const std::string& suffix : suffixes) {
      if (path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return false;
    }
    return true;
  };
}

Filter excludeDirectoriesFilter(const std::string& name) {
  return excludeDirectoriesFilter(std::vector<std::string>{name});
}

}  // namespace core::system::file_monitor
