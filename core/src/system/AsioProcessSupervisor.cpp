#include <core/system/AsioProcessSupervisor.hpp>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include <shared_core/Logger.hpp>

#include <core/system/AsioAsyncChildProcess.hpp>
#include <core/system/LockedSection.hpp>
#include <core/system/ProcessInfo.hpp>

namespace core::system {

struct AsioProcessSupervisor::Impl {
  explicit Impl(boost::asio::io_context& context) : ioContext(context) {}

  Error runChild(const std::shared_ptr<AsioAsyncChildProcess>& child, ProcessCallbacks callbacks);
  void onExit(const std::weak_ptr<AsioAsyncChildProcess>& child, int exitCode,
              const std::function<void(int)>& callerOnExit);
  void terminateAll(bool killDescendants);
  bool hasRunningChildren();

  boost::asio::io_context& ioContext;
  std::set<std::shared_ptr<AsioAsyncChildProcess>> children;
  std::mutex mutex;
  std::condition_variable emptied;
};

// Bound into each child as its exit callback. Holds only weak references, so neither the
// child nor the supervisor is kept alive by it.
void forwardChildExit(const std::weak_ptr<AsioProcessSupervisor::Impl>& weakSupervisor,
                      const std::weak_ptr<AsioAsyncChildProcess>& weakChild,
                      const std::function<void(int)>& callerOnExit, int exitCode) {
  std::shared_ptr<AsioProcessSupervisor::Impl> supervisor = weakSupervisor.lock();
  if (!supervisor)
    return;
  supervisor->onExit(weakChild, exitCode, callerOnExit);
}

Error AsioProcessSupervisor::Impl::runChild(const std::shared_ptr<AsioAsyncChildProcess>& child,
                                            ProcessCallbacks callbacks) {
  // In the set before the start, so that an exit reported at once still finds it.
  lockedSection(mutex, ERROR_LOCATION, [&]() { children.insert(child); });
  Error error = child->run(callbacks);
  if (error)
    lockedSection(mutex, ERROR_LOCATION, [&]() { children.erase(child); });
  return error;
}

void AsioProcessSupervisor::Impl::onExit(const std::weak_ptr<AsioAsyncChildProcess>& weakChild,
                                         int exitCode,
                                         const std::function<void(int)>& callerOnExit) {
  // The last strong reference may be the set's; the child then goes once this call is over.
  std::shared_ptr<AsioAsyncChildProcess> child = weakChild.lock();
  if (child)
    lockedSection(mutex, ERROR_LOCATION, [&]() { children.erase(child); });
  if (callerOnExit)
    callerOnExit(exitCode);
  // Waiters see the set empty only after the last caller callback has returned.
  lockedSection(mutex, ERROR_LOCATION, [&]() {
    if (children.empty())
      emptied.notify_all();
  });
}

void AsioProcessSupervisor::Impl::terminateAll(bool killDescendants) {
  std::set<std::shared_ptr<AsioAsyncChildProcess>> copy;
  lockedSection(mutex, ERROR_LOCATION, [&]() { copy = children; });
  for (const auto& child : copy) {
    // A child already reaped has no descendants of its own any more, and its process id may
    // already name somebody else's process.
    if (killDescendants && !child->exited()) {
      Error error = terminateChildProcesses(child->getPid(), SIGKILL);
      if (error)
        log::logError(error, ERROR_LOCATION);
    }
    Error error = child->terminate();
    if (error)
      log::logError(error, ERROR_LOCATION);
  }
}

bool AsioProcessSupervisor::Impl::hasRunningChildren() {
  bool running = false;
  lockedSection(mutex, ERROR_LOCATION, [&]() { running = !children.empty(); });
  return running;
}

AsioProcessSupervisor::AsioProcessSupervisor(boost::asio::io_context& ioContext)
    : pImpl_(std::make_shared<Impl>(ioContext)) {}

AsioProcessSupervisor::~AsioProcessSupervisor() = default;

namespace {

ProcessCallbacks withExitForwarding(const std::shared_ptr<AsioProcessSupervisor::Impl>& supervisor,
                                    const std::shared_ptr<AsioAsyncChildProcess>& child,
                                    const ProcessCallbacks& callbacks) {
  ProcessCallbacks copy = callbacks;
  copy.onExit = [weakSupervisor = std::weak_ptr<AsioProcessSupervisor::Impl>(supervisor),
                 weakChild = std::weak_ptr<AsioAsyncChildProcess>(child),
                 callerOnExit = callbacks.onExit](int exitCode) {
    forwardChildExit(weakSupervisor, weakChild, callerOnExit, exitCode);
  };
  return copy;
}

}  // namespace

Error AsioProcessSupervisor::runProgram(const std::string& executable,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& options,
                                        const ProcessCallbacks& callbacks,
                                        std::shared_ptr<AsioAsyncChildProcess>* pChild) {
  auto child =
      std::make_shared<AsioAsyncChildProcess>(pImpl_->ioContext, executable, args, options);
  ProcessCallbacks forwarded = withExitForwarding(pImpl_, child, callbacks);
  if (pChild != nullptr)
    *pChild = child;
  return pImpl_->runChild(child, std::move(forwarded));
}

Error AsioProcessSupervisor::runCommand(const std::string& command, const ProcessOptions& options,
                                        const ProcessCallbacks& callbacks,
                                        std::shared_ptr<AsioAsyncChildProcess>* pChild) {
  auto child = std::make_shared<AsioAsyncChildProcess>(pImpl_->ioContext, command, options);
  ProcessCallbacks forwarded = withExitForwarding(pImpl_, child, callbacks);
  if (pChild != nullptr)
    *pChild = child;
  return pImpl_->runChild(child, std::move(forwarded));
}

bool AsioProcessSupervisor::hasRunningChildren() {
  return pImpl_->hasRunningChildren();
}

void AsioProcessSupervisor::terminateAll(bool killDescendants) {
  pImpl_->terminateAll(killDescendants);
}

bool AsioProcessSupervisor::wait(const boost::posix_time::time_duration& maxWait) {
  Impl& impl = *pImpl_;
  std::unique_lock<std::mutex> lock(impl.mutex);
  if (impl.children.empty())
    return true;
  if (maxWait.is_pos_infinity()) {
    impl.emptied.wait(lock, [&]() { return impl.children.empty(); });
    return true;
  }
  if (maxWait.is_not_a_date_time()) {
    impl.emptied.wait(lock);
    return impl.children.empty();
  }
  if (maxWait.is_neg_infinity())
    return false;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto span = std::chrono::microseconds(maxWait.total_microseconds());
  // A span beyond the clock's range waits without a deadline instead of wrapping around.
  const Clock::time_point deadline =
      span > std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now)
          ? Clock::time_point::max()
          : now + std::chrono::duration_cast<Clock::duration>(span);
  while (!impl.children.empty()) {
    if (impl.emptied.wait_until(lock, deadline) == std::cv_status::timeout)
      return impl.children.empty();
  }
  return true;
}

}  // namespace core::system
