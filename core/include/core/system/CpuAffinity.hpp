// The set of CPUs the calling thread may run on, as booleans indexed by CPU number.

#ifndef CORE_SYSTEM_CPU_AFFINITY_HPP
#define CORE_SYSTEM_CPU_AFFINITY_HPP

#include <vector>

#include <shared_core/Error.hpp>

namespace core::system {

// Entry i is true when CPU i is selected. CPU numbers of 1024 and above are neither read
// nor set.
using CpuAffinity = std::vector<bool>;

long onlineCpuCount();

// One false entry per online CPU.
CpuAffinity emptyCpuAffinity();

// True when no entry is true (also for an empty vector).
bool isCpuAffinityEmpty(const CpuAffinity& affinity);

// The calling thread's affinity, one entry per online CPU; unchanged on failure.
Error getCpuAffinity(CpuAffinity* pAffinity);

// An affinity that selects no usable CPU fails with EINVAL.
Error setCpuAffinity(const CpuAffinity& affinity);

}  // namespace core::system

#endif  // CORE_SYSTEM_CPU_AFFINITY_HPP
