// The reload callback slot is replaced by one thread while the SIGHUP reload thread reads and
// calls it.

#include <core/system/LogSetup.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

TEST(LogSetupConcurrency, CallbackReplacedWhileReloadsRun) {
  testing_support::TempDir dir;
  ::setenv("VEXMOOR_CONFIG_DIR", dir.str().c_str(), 1);
  ::unsetenv("VX_LOG_CONF_FILE");
  ::unsetenv("VX_LOGGER_TYPE");
  ::unsetenv("VX_LOG_LEVEL");
  ASSERT_FALSE(
      core::system::initializeStderrLog("vx-concurrency", core::log::LogLevel::ERROR, true));

  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  auto makeCallback = [&](int) {
    return [&] {
      std::lock_guard<std::mutex> guard(mutex);
      ++calls;
      called.notify_all();
    };
  };

  core::system::setLogConfigReloadCallback(makeCallback(-1));
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    for (int i = 0; !stop.load(); ++i)
      core::system::setLogConfigReloadCallback(makeCallback(i));
  });

  constexpr int kReloads = 20;
  for (int i = 0; i < kReloads; ++i) {
    // Each reload ends in one call of whichever callback is stored; wait for it before the
    // next signal, as signals sent while one is pending merge into one.
    ASSERT_EQ(0, ::kill(::getpid(), SIGHUP));
    std::unique_lock<std::mutex> lock(mutex);
    called.wait(lock, [&] { return calls > i; });
  }
  stop.store(true);
  replacer.join();
  core::system::setLogConfigReloadCallback({});
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_GE(calls, kReloads);
}
