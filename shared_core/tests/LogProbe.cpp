// A helper program for the destination tests: it writes through the standard-error and
// system-log destinations so a test can watch what reaches a terminal, a pipe or the system
// log from the outside.
//
//   log-probe syslog                 (root) in a private mount namespace, listens on its own
//                                    /dev/log and prints every datagram it receives as
//                                    "DGRAM <text>" with LF and CR written as "\n", "\r"
//   log-probe stderr-threads T N     T threads write N long lines each to standard error

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/SyslogDestination.hpp>

namespace {

using core::log::LogLevel;
using core::log::LogMessageFormatType;

int fail(const char* what) {
  std::fprintf(stderr, "log-probe: %s: %s\n", what, std::strerror(errno));
  return 2;
}

boost::posix_time::ptime fixedTime() {
  return boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1), boost::posix_time::hours(10));
}

// The machine's /dev stays untouched: the tmpfs and the socket exist only in this process's
// own mount namespace.
int listenOnPrivateDevLog() {
  if (::unshare(CLONE_NEWNS) != 0)
    return -1;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return -1;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    return -1;
  return fd;
}

void printDatagrams(int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0)
      break;
    std::string text;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n')
        text += "\\n";
      else if (buffer[i] == '\r')
        text += "\\r";
      else
        text += buffer[i];
    }
    std::cout << "DGRAM " << text << "\n";
  }
  std::cout.flush();
}

int runSyslog() {
  int fd = listenOnPrivateDevLog();
  if (fd < 0)
    return fail("private /dev/log");
  std::cout << "PID " << ::getpid() << "\n";

  {
    core::system::SyslogDestination all("all", LogLevel::TRACE, LogMessageFormatType::PRETTY,
                                        "vx-probe", false);
    all.writeLog(LogLevel::TRACE, "2024-05-01T10:00:00Z [vx-probe] TRACE trace line\n");
    all.writeLog(LogLevel::ERROR, "2024-05-01T10:00:00Z [vx-probe] ERROR error line\n");
    all.writeLog(LogLevel::INFO, "no bracket at all\n");
    all.writeLog(LogLevel::DEBUG, "{\"message\":\"x] y\",\"level\":\"DEBUG\"}\n");
    all.writeLog(LogLevel::WARNING, "[p]no-blank WARNING kept\n");
    all.writeLog(LogLevel::INFO, "[p] INFO cr\rsecond] part\n");

    core::system::SyslogDestination warnings("warn", LogLevel::WARNING,
                                             LogMessageFormatType::PRETTY, "vx-probe", false);
    warnings.writeLog(LogLevel::INFO, "[p] INFO dropped by level\n");
    warnings.writeLog(LogLevel::WARNING, "[p] WARNING kept by level\n");
  }

  core::log::setLogClockForTest(&fixedTime);
  core::log::setProgramId("vx-probe");
  core::log::addLogDestination(std::make_shared<core::system::SyslogDestination>(
      "logger", LogLevel::INFO, LogMessageFormatType::PRETTY, "vx-logger", false));
  core::log::logInfoMessage("through the logger");
  core::log::removeLogDestination("logger");

  core::system::writeToSystemLog("vx-oneshot", LogLevel::WARNING, "one shot");
  // The one-shot write closed the log: this line carries the C library's default identity.
  ::syslog(LOG_NOTICE, "%s", "after the one-shot write");

  printDatagrams(fd);
  return 0;
}

int runStderrThreads(int threads, int lines) {
  core::log::addLogDestination(std::make_shared<core::log::StderrLogDestination>(
      "stderr", LogLevel::INFO, LogMessageFormatType::PRETTY, false));
  // Longer than a pipe's atomic write size, so only the destination keeps the line whole.
  const std::string payload(6000, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, lines, &payload] {
      for (int i = 0; i < lines; ++i)
        core::log::logInfoMessage("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                  " " + payload + " end");
    });
  }
  for (auto& worker : workers)
    worker.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "syslog")
    return runSyslog();
  if (mode == "stderr-threads" && argc == 4)
    return runStderrThreads(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: log-probe syslog | stderr-threads THREADS LINES\n");
  return 2;
}
