#include <core/system/ResourceLimits.hpp>

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include <shared_core/Logger.hpp>
#include <shared_core/system/PosixSystem.hpp>

namespace core::system {

namespace {

// -1 for a value outside the selector.
int osResourceLimit(ResourceLimit resource) {
  switch (resource) {
    case MemoryLimit:
      return RLIMIT_RSS;
    case FilesLimit:
      return RLIMIT_NOFILE;
    case UserProcessesLimit:
      return RLIMIT_NPROC;
    case StackLimit:
      return RLIMIT_STACK;
    case CoreLimit:
      return RLIMIT_CORE;
    case MemlockLimit:
      return RLIMIT_MEMLOCK;
    case CpuLimit:
      return RLIMIT_CPU;
    case NiceLimit:
      return RLIMIT_NICE;
  }
  return -1;
}

void applyLimit(ResourceLimit resource, RLimitType value) {
  if (value == 0)
    return;
  Error error = setResourceLimit(resource, value);
  if (error)
    log::logError(error, ERROR_LOCATION);
}

}  // namespace

Error getResourceLimit(ResourceLimit resource, RLimitType* pSoft, RLimitType* pHard) {
  const int kernelLimit = osResourceLimit(resource);
  if (kernelLimit < 0)
    return systemError(EINVAL, ERROR_LOCATION);
  struct rlimit limit;
  if (::getrlimit(static_cast<__rlimit_resource_t>(kernelLimit), &limit) < 0)
    return systemError(errno, ERROR_LOCATION);
  *pSoft = limit.rlim_cur;
  *pHard = limit.rlim_max;
  return Success();
}

Error setResourceLimit(ResourceLimit resource, RLimitType soft, RLimitType hard) {
  const int kernelLimit = osResourceLimit(resource);
  if (kernelLimit < 0)
    return systemError(EINVAL, ERROR_LOCATION);
  struct rlimit limit;
  limit.rlim_cur = soft;
  limit.rlim_max = hard;
  if (::setrlimit(static_cast<__rlimit_resource_t>(kernelLimit), &limit) < 0)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

Error setResourceLimit(ResourceLimit resource, RLimitType limit) {
  return setResourceLimit(resource, limit, limit);
}

bool isResourceLimitInfinite(RLimitType value) {
  return value == RLIM_INFINITY;
}

Error restrictCoreDumps() {
  Error error = setResourceLimit(CoreLimit, 0);
  if (error)
    return error;
  if (::prctl(PR_SET_DUMPABLE, 0) < 0)
    return systemError(errno, ERROR_LOCATION);
  return Success();
}

Error enableCoreDumps() {
  return posix::enableCoreDumps();
}

void printCoreDumpable(const std::string& context) {
  RLimitType soft = 0;
  RLimitType hard = 0;
  Error error = getResourceLimit(CoreLimit, &soft, &hard);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    soft = 0;
    hard = 0;
  }

  int dumpable = ::prctl(PR_GET_DUMPABLE);
  if (dumpable < 0) {
    log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
    dumpable = -1;
  }

  std::string text = "Core Dumpable (" + context + ")\n";
  text += "  soft limit: " + std::to_string(soft) + "\n";
  text += "  hard limit: " + std::to_string(hard) + "\n";
  text += "  pr_get_dumpable: " + std::to_string(dumpable) + "\n";

  // One write, so that the report is not interleaved with other output.
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void setProcessLimits(ProcessLimits limits) {
  applyLimit(MemoryLimit, limits.memoryLimitBytes);
  applyLimit(StackLimit, limits.stackLimitBytes);
  applyLimit(UserProcessesLimit, limits.userProcessesLimit);
  applyLimit(CpuLimit, limits.cpuLimit);
  applyLimit(NiceLimit, limits.niceLimit);
  applyLimit(FilesLimit, limits.filesLimit);

  if (limits.priority != 0) {
    if (::setpriority(PRIO_PROCESS, 0, limits.priority) < 0)
      log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
  }

  if (!isCpuAffinityEmpty(limits.cpuAffinity)) {
    Error error = setCpuAffinity(limits.cpuAffinity);
    if (error)
      log::logError(error, ERROR_LOCATION);
  }
}

}  // namespace core::system
