#include <shared_core/system/Environment.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::system {
namespace {

const std::string kShort(16, 'a');
const std::string kLong(300, 'b');

// Waits for `pid`; a child that has not exited after a generous grace period is hung (a
// fork copied a held lock): it is killed and reported rather than hanging the test run.
bool reapOrKill(pid_t pid, int* status) {
  for (int i = 0; i < 20000; ++i) {
    pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid)
      return true;
    if (done < 0)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

TEST(EnvironmentConcurrency, ForksDuringEnvironmentChurnNeverHang) {
  const std::string shared = "VX_ENV_STRESS_" + std::to_string(::getpid());
  setenv(shared, kShort);

  std::atomic<bool> stop{false};
  std::atomic<int> tornReads{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      const std::string own = shared + "_" + std::to_string(t);
      Options copy;
      for (int i = 0; !stop.load(); ++i) {
        setenv(shared, (i % 2) ? kShort : kLong);
        setenv(own, std::to_string(i));
        std::string value = getenv(shared);
        if (value != kShort && value != kLong)
          ++tornReads;
        if (i % 16 == 0) {
          copy.clear();
          environment(&copy);
        }
        if (i % 3 == 0)
          unsetenv(own);
      }
      unsetenv(own);
    });
  }

  int hung = 0;
  int failed = 0;
  for (int c = 0; c < 200; ++c) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only this thread exists in the child; the lock must be free and the value whole.
      std::string value = getenv(shared);
      ::_exit(value == kShort || value == kLong ? 0 : 2);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    if (!reapOrKill(pid, &status)) {
      ++hung;
      break;  // one hung child proves the fault; do not wait out the others
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failed;
  }

  stop = true;
  for (auto& worker : workers)
    worker.join();
  unsetenv(shared);

  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(tornReads.load(), 0);
}

}  // namespace
}  // namespace core::system
