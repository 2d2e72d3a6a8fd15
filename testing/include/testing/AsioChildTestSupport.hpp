// An I/O context served by a pool of threads, and a recorder of what a child's callbacks
// receive, for the tests of the I/O-context child and its supervisor.

#ifndef TESTING_ASIO_CHILD_TEST_SUPPORT_HPP
#define TESTING_ASIO_CHILD_TEST_SUPPORT_HPP

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <core/system/Process.hpp>

namespace test_support {

// The threads of this process now (entries of /proc/self/task).
inline int threadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

class IoThreads {
 public:
  explicit IoThreads(int count = 4) : guard_(boost::asio::make_work_guard(context_)) {
    // Writing to a child that has closed its stdin must fail with EPIPE, not end the tests.
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this]() { context_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    context_.stop();
    for (auto& thread : threads_)
      thread.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The I/O threads run while children are forked, so the child side must make only raw calls
// until exec, as in the programs that use these children.
inline core::system::ProcessOptions threadSafeOptions() {
  core::system::ProcessOptions options;
  options.threadSafe = true;
  return options;
}

// Everything one child reported, in arrival order.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::string stdoutText;
  std::string stderrText;
  std::vector<std::size_t> chunkSizes;
  std::vector<int> exitCodes;
  std::vector<std::string> errors;
  // Output or error that arrived after onExit.
  int lateEvents = 0;
  int errorsAfterExit = 0;

  core::system::ProcessCallbacks callbacks(bool withOnError = true) {
    core::system::ProcessCallbacks result;
    result.onStdout = [this](core::system::ProcessOperations&, const std::string& chunk) {
      std::lock_guard<std::mutex> lock(mutex);
      stdoutText += chunk;
      chunkSizes.push_back(chunk.size());
      if (!exitCodes.empty())
        ++lateEvents;
      changed.notify_all();
    };
    result.onStderr = [this](core::system::ProcessOperations&, const std::string& chunk) {
      std::lock_guard<std::mutex> lock(mutex);
      stderrText += chunk;
      chunkSizes.push_back(chunk.size());
      if (!exitCodes.empty())
        ++lateEvents;
      changed.notify_all();
    };
    if (withOnError) {
      result.onError = [this](core::system::ProcessOperations&, const core::Error& error) {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error.asString());
        if (!exitCodes.empty())
          ++errorsAfterExit;
        changed.notify_all();
      };
    }
    result.onExit = [this](int code) {
      std::lock_guard<std::mutex> lock(mutex);
      exitCodes.push_back(code);
      changed.notify_all();
    };
    return result;
  }

  // Waits (generously) for the exit; the exit code, or nothing when none came.
  std::optional<int> waitForExit(std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, limit, [this]() { return !exitCodes.empty(); }))
      return std::nullopt;
    return exitCodes.front();
  }

  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&]() { return predicate(); });
  }
};

}  // namespace test_support

#endif  // TESTING_ASIO_CHILD_TEST_SUPPORT_HPP
