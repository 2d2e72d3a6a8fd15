// Sets up logging as a program does at start, for the tests:
//   init <stderr|file|syslog> <id> [dir]  the initialiser with reload enabled (file: in dir,
//                                          forced); prints the result and what is registered
//   reload <id>                            initializeLog(id, INFO, true) and a callback that
//                                          prints "callback <n>"; prints "ready <main SigBlk>
//                                          <later thread's SigBlk>", then on each stdin line
//                                          "log" logs a DEBUG and an INFO probe and prints
//                                          "logged"; ends at end of input
//   notice <id> <dir>                      file logging in dir, one SIGHUP to itself, waits for
//                                          the reload's callback; writes nothing itself
//   addfile <id> <dir>                     stderr logging at WARNING plus an added file
//                                          destination in dir that survives a reload

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <shared_core/Logger.hpp>

#include <core/system/LogSetup.hpp>

namespace {

using core::log::LogLevel;

// The blocked-signal mask of the calling thread as the kernel reports it.
std::string blockedSignals() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 7, "SigBlk:") == 0)
      return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "unknown";
}

bool sighupBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGHUP) == 1;
}

int init(const std::string& kind, const std::string& id, const std::string& dir) {
  std::cout << "before loggerType=" << static_cast<int>(core::system::loggerType())
            << " lowest=" << core::system::logLevelToStr(core::system::lowestLogLevel()) << "\n";
  core::Error error;
  if (kind == "stderr")
    error = core::system::initializeStderrLog(id, LogLevel::INFO, true);
  else if (kind == "syslog")
    error = core::system::initializeSystemLog(id, LogLevel::INFO, true);
  else if (dir.empty())
    error = core::system::initializeLog(id, LogLevel::INFO, true);
  else
    error = core::system::initializeLog(id, LogLevel::INFO, core::FilePath(dir), true, true);
  if (error)
    std::cout << "error description=" << error.getProperty("description") << "\n";
  else
    std::cout << "ok\n";
  std::cout << "file=" << core::log::hasFileLogDestination()
            << " stderr=" << core::log::hasStderrLogDestination()
            << " sighupBlocked=" << sighupBlocked()
            << " loggerType=" << static_cast<int>(core::system::loggerType())
            << " lowest=" << core::system::logLevelToStr(core::system::lowestLogLevel()) << "\n";
  core::log::logInfoMessage("probe info");
  return 0;
}

int reload(const std::string& id) {
  core::Error error = core::system::initializeLog(id, LogLevel::INFO, true);
  if (error) {
    std::cout << "error " << error.getSummary() << std::endl;
    return 1;
  }
  int calls = 0;
  core::system::setLogConfigReloadCallback(
      [&calls] { std::cout << "callback " << ++calls << std::endl; });

  std::promise<std::string> laterMask;
  std::thread later([&laterMask] { laterMask.set_value(blockedSignals()); });
  const std::string laterText = laterMask.get_future().get();
  later.join();
  std::cout << "ready " << blockedSignals() << " " << laterText << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "log") {
      core::log::logDebugMessage("probe debug");
      core::log::logInfoMessage("probe info");
      std::cout << "logged" << std::endl;
    }
  }
  return 0;
}

int notice(const std::string& id, const std::string& dir) {
  core::Error error =
      core::system::initializeLog(id, LogLevel::INFO, core::FilePath(dir), true, true);
  if (error)
    return 1;
  std::mutex mutex;
  std::condition_variable reloaded;
  bool done = false;
  core::system::setLogConfigReloadCallback([&] {
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    reloaded.notify_all();
  });
  ::kill(::getpid(), SIGHUP);
  std::unique_lock<std::mutex> lock(mutex);
  reloaded.wait(lock, [&] { return done; });
  return 0;
}

int addFile(const std::string& id, const std::string& dir) {
  core::Error error = core::system::initializeStderrLog(id, LogLevel::WARNING, false);
  if (error)
    return 1;
  core::system::addFileLogDestination(LogLevel::INFO,
                                      core::log::FileLogOptions(core::FilePath(dir)));
  core::log::logInfoMessage("probe one");
  error = core::system::reinitLog();
  if (error)
    return 2;
  core::log::logInfoMessage("probe two");
  core::log::logDebugMessage("probe hidden");
  // A second request with a higher level raises the existing destination instead of adding one.
  core::system::addFileLogDestination(LogLevel::DEBUG,
                                      core::log::FileLogOptions(core::FilePath(dir)));
  core::log::logDebugMessage("probe three");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string first = argc > 2 ? argv[2] : "";
  const std::string second = argc > 3 ? argv[3] : "";
  const std::string third = argc > 4 ? argv[4] : "";
  if (mode == "init")
    return init(first, second, third);
  if (mode == "reload")
    return reload(first);
  if (mode == "notice")
    return notice(first, second);
  if (mode == "addfile")
    return addFile(first, second);
  return 2;
}
