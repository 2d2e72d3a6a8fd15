// Per-process resource limits through a small selector, the limits record applied to a
// process before it runs a program, and core-dump settings.

#ifndef CORE_SYSTEM_RESOURCE_LIMITS_HPP
#define CORE_SYSTEM_RESOURCE_LIMITS_HPP

#include <sys/resource.h>

#include <string>

#include <shared_core/Error.hpp>

#include <core/system/CpuAffinity.hpp>

namespace core::system {

// A fixed type: any int is a value, so an unknown selector is refused rather than undefined.
enum ResourceLimit : int {
  MemoryLimit = 0,         // resident set size (not the address space)
  FilesLimit = 1,          // open files
  UserProcessesLimit = 2,  // processes of the user
  StackLimit = 3,
  CoreLimit = 4,
  MemlockLimit = 5,
  CpuLimit = 6,  // CPU seconds
  NiceLimit = 7
};

using RLimitType = rlim_t;

// What a launched process gets; every field that is 0 (an affinity selecting no CPU) leaves
// that setting as it is.
struct ProcessLimits {
  CpuAffinity cpuAffinity;
  int priority = 0;
  RLimitType memoryLimitBytes = 0;
  RLimitType stackLimitBytes = 0;
  RLimitType userProcessesLimit = 0;
  RLimitType cpuLimit = 0;
  RLimitType niceLimit = 0;
  RLimitType filesLimit = 0;
};

Error getResourceLimit(ResourceLimit resource, RLimitType* pSoft, RLimitType* pHard);
Error setResourceLimit(ResourceLimit resource, RLimitType soft, RLimitType hard);
Error setResourceLimit(ResourceLimit resource, RLimitType limit);
bool isResourceLimitInfinite(RLimitType value);

// Core size 0 (soft and hard) and the process marked not dumpable.
Error restrictCoreDumps();

// Marks the process dumpable; the core-size limit is left alone.
Error enableCoreDumps();

// Writes the core limits and the dumpable flag to standard error in one piece.
void printCoreDumpable(const std::string& context);

// Applies each set field in a fixed order; a failing step is logged and the rest still run.
void setProcessLimits(ProcessLimits limits);

}  // namespace core::system

#endif  // CORE_SYSTEM_RESOURCE_LIMITS_HPP
