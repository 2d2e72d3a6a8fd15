/*
 * Reads and sets the CPU affinity of the calling thread, which the pid 0 stands for, converting
 * between the kernel's fixed set and a vector with one flag per CPU number.
 */
#include <core/system/CpuAffinity.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace core::system {

namespace {
constexpr std::size_t kMaxCpus = CPU_SETSIZE;  // 1024: the fixed set the kernel calls use
}  // namespace

long onlineCpuCount() {
  return ::sysconf(_SC_NPROCESSORS_ONLN);
}

CpuAffinity emptyCpuAffinity() {
  const long count = onlineCpuCount();
  // A count of -1 would turn into a huge size if it were cast unchecked.
  return CpuAffinity(count > 0 ? static_cast<std::size_t>(count) : 0, false);
}

bool isCpuAffinityEmpty(const CpuAffinity& affinity) {
  return std::none_of(affinity.begin(), affinity.end(), [](bool selected) { return selected; });
}

Error getCpuAffinity(CpuAffinity* pAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) < 0)
    return systemError(errno, ERROR_LOCATION);

  pAffinity->clear();
  const auto count = static_cast<std::int32_t>(onlineCpuCount());
  for (std::int32_t cpu = 0; cpu < count; ++cpu)
    pAffinity->push_back(static_cast<std::size_t>(cpu) < kMaxCpus && CPU_ISSET(cpu, &set));
  return Success();
}

Error setCpuAffinity(const CpuAffinity& affinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Flags past kMaxCpus are ignored and missing ones count as false: {true, false, true} selects
  // CPUs 0 and 2.
  const std::size_t end = std::min(affinity.size(), kMaxCpus);
  for (std::size_t cpu = 0; cpu < end; ++cpu) {
    if (affinity[cpu])
      CPU_SET(cpu, &set);
  }
  if (::sched_setaffinity(0, sizeof(set), &set) < 0)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

}  // namespace core::system
