// A library for LD_PRELOAD in tests: it moves the wall clock of the program it is loaded into
// by a number of seconds that a test may change while the program runs, as an NTP step moves a
// host's clock. It replaces clock_gettime (for the real-time clocks only), gettimeofday and
// time; monotonic clocks, and with them every steady timer, are left alone.
//
//   VX_CLOCK_SHIFT_FILE     a file holding the shift in seconds (decimal, may be negative);
//                           read again at most every few milliseconds, so a test changes it by
//                           replacing the file. Missing or unreadable: no shift.
//   VX_CLOCK_SHIFT_PROGRAM  when set, only the program of that name (its argv[0] without the
//                           directory) is shifted; other programs that inherit the environment
//                           keep the true time.
//
// Built without the sanitizers, so that it loads into any program; a sanitized program must
// run with ASAN_OPTIONS verify_asan_link_order=0, since the library comes before the runtime.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);
using Gettimeofday = int (*)(struct timeval*, void*);

constexpr long long kRereadNanoseconds = 2000000;

ClockGettime realClockGettime() {
  static const auto function = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return function;
}

Gettimeofday realGettimeofday() {
  static const auto function = reinterpret_cast<Gettimeofday>(dlsym(RTLD_NEXT, "gettimeofday"));
  return function;
}

bool shiftsThisProgram() {
  static const bool shifts = [] {
    const char* wanted = std::getenv("VX_CLOCK_SHIFT_PROGRAM");
    return wanted == nullptr || *wanted == '\0' ||
           std::strcmp(wanted, program_invocation_short_name) == 0;
  }();
  return shifts;
}

std::atomic<long long> cachedShift{0};
std::atomic<long long> cachedAt{-1};

long long readShift() {
  const char* path = std::getenv("VX_CLOCK_SHIFT_FILE");
  if (path == nullptr || *path == '\0')
    return 0;
  const int saved = errno;
  long long shift = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[32] = {};
    const ssize_t count = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (count > 0)
      shift = std::strtoll(text, nullptr, 10);
  }
  errno = saved;
  return shift;
}

long long shiftSeconds() {
  if (!shiftsThisProgram() || realClockGettime() == nullptr)
    return 0;
  struct timespec now {};
  if (realClockGettime()(CLOCK_MONOTONIC, &now) != 0)
    return cachedShift.load();
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  const long long at = cachedAt.load();
  if (at >= 0 && nanoseconds - at < kRereadNanoseconds)
    return cachedShift.load();
  const long long shift = readShift();
  cachedShift.store(shift);
  cachedAt.store(nanoseconds);
  return shift;
}

bool isRealTime(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
  const ClockGettime real = realClockGettime();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = real(clock, time);
  if (result == 0 && isRealTime(clock))
    time->tv_sec += static_cast<time_t>(shiftSeconds());
  return result;
}

int gettimeofday(struct timeval* __restrict time, void* __restrict zone) noexcept {
  const Gettimeofday real = realGettimeofday();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int result = real(time, zone);
  if (result == 0)
    time->tv_sec += static_cast<time_t>(shiftSeconds());
  return result;
}

time_t time(time_t* result) noexcept {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0)
    return static_cast<time_t>(-1);
  if (result != nullptr)
    *result = now.tv_sec;
  return now.tv_sec;
}

}  // extern "C"
