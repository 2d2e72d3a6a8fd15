// A library for LD_PRELOAD in tests: as soon as the loader maps it into a program, it appends
// that program's real and effective user ids ("<uid> <euid>\n") to the file named by
// VX_PRELOAD_PROBE_MARKER. Built without the sanitizers, so that it loads into any program.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void recordTheIdsItRunsAs() {
  const char* marker = std::getenv("VX_PRELOAD_PROBE_MARKER");
  if (marker == nullptr || *marker == '\0')
    return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0)
    return;
  const std::string line = std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace
