#include <core/system/ProcessSupervisor.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/ExceptionReport.hpp>
#include <shared_core/Logger.hpp>

#include <core/system/AsyncChildProcess.hpp>

namespace core::system {

namespace {

// The per-run record behind the completion forms, shared by the callbacks made for it.
struct ChildCallbacks {
  ChildCallbacks(const std::string& text,
                 const std::function<void(const ProcessResult&)>& completed,
                 const std::function<void(const Error&)>& errored)
      : input(text), onCompleted(completed), onErrored(errored) {}

  void onStarted(ProcessOperations& operations) {
    if (input.empty())
      return;
    Error error = operations.writeToStdin(input, true);
    if (error) {
      log::logError(error, ERROR_LOCATION);
      Error terminateError = operations.terminate();
      if (terminateError)
        log::logError(terminateError, ERROR_LOCATION);
    }
  }

  void onExit(int exitCode) {
    ProcessResult result;
    result.stdoutText = stdoutText;
    result.stderrText = stderrText;
    result.exitCode = exitCode;
    onCompleted(result);
  }

  std::string input;
  std::string stdoutText;
  std::string stderrText;
  std::function<void(const ProcessResult&)> onCompleted;
  std::function<void(const Error&)> onErrored;
};

// Holds the recursive lock for a scope. A failure to take it is reported as a failed
// assertion and the caller goes on as if it held the lock.
class RecursiveLock {
 public:
  explicit RecursiveLock(std::recursive_mutex& mutex) : mutex_(mutex) {
    try {
      mutex_.lock();
      locked_ = true;
    } catch (const std::system_error&) {
      assertionFailed("recursive mutex lock", BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
    }
  }
  ~RecursiveLock() {
    if (locked_)
      mutex_.unlock();
  }
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

 private:
  std::recursive_mutex& mutex_;
  bool locked_ = false;
};

// Sleeps for a time-library duration: not-a-date-time and negative spans do not sleep,
// positive infinity sleeps for ever.
void sleepFor(const boost::posix_time::time_duration& interval) {
  if (interval.is_not_a_date_time() || interval.is_neg_infinity() || interval.is_negative())
    return;
  if (interval.is_pos_infinity()) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::microseconds(interval.total_microseconds()));
}

}  // namespace

ProcessCallbacks createProcessCallbacks(
    const std::string& input, const std::function<void(const ProcessResult&)>& onCompleted,
    const std::function<void(const Error&)>& onErrored) {
  auto record = std::make_shared<ChildCallbacks>(input, onCompleted, onErrored);
  ProcessCallbacks callbacks;
  callbacks.onStarted = [record](ProcessOperations& operations) { record->onStarted(operations); };
  callbacks.onStdout = [record](ProcessOperations&, const std::string& chunk) {
    record->stdoutText.append(chunk);
  };
  callbacks.onStderr = [record](ProcessOperations&, const std::string& chunk) {
    record->stderrText.append(chunk);
  };
  // Without an error handler the child's own default applies: log and terminate, after which
  // the completion handler still receives the exit code.
  if (onErrored) {
    callbacks.onError = [record](ProcessOperations&, const Error& error) {
      record->onErrored(error);
    };
  }
  callbacks.onExit = [record](int exitCode) { record->onExit(exitCode); };
  return callbacks;
}

struct ProcessSupervisor::Impl {
  bool polling = false;
  std::vector<std::shared_ptr<AsyncChildProcess>> children;
};

namespace {

Error runChild(const std::shared_ptr<AsyncChildProcess>& child,
               std::vector<std::shared_ptr<AsyncChildProcess>>* pChildren,
               std::recursive_mutex& mutex, const ProcessCallbacks& callbacks) {
  RecursiveLock lock(mutex);
  try {
    Error error = child->run();
    if (error)
      return error;
    // A polled child calls its callbacks only inside its poll, which runs under this same
    // lock, so storing them after the start misses nothing.
    child->callbacks = callbacks;
    pChildren->push_back(child);
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  return Success();
}

}  // namespace

ProcessSupervisor::ProcessSupervisor() : pImpl_(std::make_unique<Impl>()) {}

ProcessSupervisor::~ProcessSupervisor() = default;

Error ProcessSupervisor::runProgram(const std::string& executable,
                                    const std::vector<std::string>& args,
                                    const ProcessOptions& options,
                                    const ProcessCallbacks& callbacks) {
  auto child = std::make_shared<AsyncChildProcess>(executable, args, options);
  return runChild(child, &pImpl_->children, mutex_, callbacks);
}

Error ProcessSupervisor::runProgram(const std::string& executable,
                                    const std::vector<std::string>& args, const std::string& input,
                                    const ProcessOptions& options,
                                    const CompletionHandler& onCompleted) {
  return runProgram(executable, args, options, createProcessCallbacks(input, onCompleted));
}

Error ProcessSupervisor::runCommand(const std::string& command, const ProcessOptions& options,
                                    const ProcessCallbacks& callbacks) {
  auto child = std::make_shared<AsyncChildProcess>(command, options);
  return runChild(child, &pImpl_->children, mutex_, callbacks);
}

Error ProcessSupervisor::runCommand(const std::string& command, const std::string& input,
                                    const ProcessOptions& options,
                                    const CompletionHandler& onCompleted) {
  return runCommand(command, options, createProcessCallbacks(input, onCompleted));
}

Error ProcessSupervisor::runCommand(const std::string& command, const ProcessOptions& options,
                                    const CompletionHandler& onCompleted) {
  return runCommand(command, std::string(), options, onCompleted);
}

Error ProcessSupervisor::runTerminalShell(const ProcessOptions& options,
                                          const ProcessCallbacks& callbacks) {
  auto child = std::make_shared<AsyncChildProcess>(options);
  return runChild(child, &pImpl_->children, mutex_, callbacks);
}

bool ProcessSupervisor::poll() {
  RecursiveLock lock(mutex_);
  Impl& impl = *pImpl_;
  if (impl.children.empty())
    return false;
  if (impl.polling)
    return true;

  struct PollingFlag {
    explicit PollingFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~PollingFlag() { flag_ = false; }
    bool& flag_;
  } pollingFlag(impl.polling);

  try {
    // Children started by callbacks of this poll join the list and wait for the next one.
    const std::vector<std::shared_ptr<AsyncChildProcess>> current = impl.children;
    for (const auto& child : current) {
      if (!child->exited())
        child->poll();
    }
    impl.children.erase(std::remove_if(impl.children.begin(), impl.children.end(),
                                       [](const auto& child) { return child->exited(); }),
                        impl.children.end());
    return !impl.children.empty();
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  return false;
}

bool ProcessSupervisor::wait(const boost::posix_time::time_duration& pollingInterval,
                             const boost::posix_time::time_duration& maxWait) {
  using boost::posix_time::microsec_clock;
  using boost::posix_time::ptime;
  const bool hasDeadline = !maxWait.is_not_a_date_time();
  const ptime deadline = hasDeadline ? microsec_clock::universal_time() + maxWait : ptime();
  while (poll()) {
    sleepFor(pollingInterval);
    if (hasDeadline && microsec_clock::universal_time() > deadline)
      return false;
  }
  return true;
}

void ProcessSupervisor::terminateAll() {
  for (const auto& child : pImpl_->children) {
    Error error = child->terminate();
    if (error)
      log::logError(error, ERROR_LOCATION);
  }
}

bool ProcessSupervisor::hasRunningChildren() {
  return !pImpl_->children.empty();
}

bool ProcessSupervisor::hasBusyChildren() {
  for (const auto& child : pImpl_->children) {
    if (child->options().excludeFromActivity)
      continue;
    if (child->hasUnlistedSubprocess() || child->hasListedSubprocess() ||
        child->producedRecentOutput())
      return true;
  }
  return false;
}

}  // namespace core::system
