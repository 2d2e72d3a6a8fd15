// The reload callback slot is replaced by one thread while the SIGHUP reload thread reads and
// calls it; a reload replaces the destinations while another thread logs.

#include <core/system/LogSetup.hpp>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <shared_core/Logger.hpp>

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

// A reload replaces the file destination while another thread logs: every line arrives.
TEST(LogSetupConcurrency, LinesLoggedDuringReloadsAreAllWritten) {
  testing_support::TempDir dir;
  const std::string logDir = dir.file("logs");
  ::setenv("VEXMOOR_CONFIG_DIR", dir.str().c_str(), 1);
  ::unsetenv("VX_LOG_CONF_FILE");
  ::unsetenv("VX_LOGGER_TYPE");
  ::unsetenv("VX_LOG_LEVEL");
  ASSERT_FALSE(core::system::initializeLog("vx-reload-lines", core::log::LogLevel::INFO,
                                           core::FilePath(logDir), true, false));
  constexpr int kLines = 3000;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i)
      core::log::logInfoMessage("numbered line " + std::to_string(i) + " end");
    writing = false;
  });
  int reloads = 0;
  while (writing.load() || reloads < 5) {
    ASSERT_FALSE(core::system::reinitLog());
    ++reloads;
  }
  writer.join();

  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logDir)) {
    if (entry.is_regular_file())
      text += testing_support::readFile(entry.path().string());
  }
  int missing = 0;
  for (int i = 0; i < kLines; ++i)
    missing += text.find("numbered line " + std::to_string(i) + " end") == std::string::npos;
  EXPECT_EQ(missing, 0) << "after " << reloads << " reloads";
}
