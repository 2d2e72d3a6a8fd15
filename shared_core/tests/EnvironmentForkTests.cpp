// fork and the environment lock: a fork waits for a thread that holds the lock.

#include <shared_core/system/Environment.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace core::system {
namespace {

TEST(EnvironmentForkConcurrency, ForkWaitsWhileAnotherThreadHoldsTheLock) {
  const std::string name = "VX_ENV_FORK_WAIT_" + std::to_string(::getpid());
  setenv(name, "whole");

  std::atomic<bool> forked{false};
  std::atomic<bool> childSawValue{false};
  std::thread forker;
  {
    EnvironmentLock held;
    forker = std::thread([&] {
      pid_t pid = ::fork();
      if (pid == 0) {
        // The child's only thread is this one: the lock must be free here at once.
        ::_exit(getenv(name) == "whole" ? 0 : 1);
      }
      forked = true;
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        childSawValue = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
    // Ample opportunity for the fork to get through if it did not wait for the lock. A
    // correct lock can never let it through here, so this cannot fail spuriously.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(forked.load()) << "fork went ahead while the environment lock was held";
  }
  forker.join();
  EXPECT_TRUE(forked.load());
  EXPECT_TRUE(childSawValue.load());
  unsetenv(name);
}

}  // namespace
}  // namespace core::system
