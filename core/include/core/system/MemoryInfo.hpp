// How much memory the host (or the container the program runs in) has and uses, how much
// this program and its descendants use, which memory limit applies to it and how many CPUs
// it may use; and setting a memory or CPU limit on the program's own memory cgroup. Every
// figure comes with the source that produced it.

#ifndef CORE_SYSTEM_MEMORY_INFO_HPP
#define CORE_SYSTEM_MEMORY_INFO_HPP

#include <sys/types.h>

#include <memory>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::system {

enum MemoryProvider {
  MemoryProviderNone = 0,         // the figure is unavailable, or there is no limit
  MemoryProviderCgroup = 3,       // the program's memory cgroup files
  MemoryProviderRlimit = 4,       // the resident-set-size resource limit
  MemoryProviderProcStatus = 5,   // /proc/<pid>/status of the program and its descendants
  MemoryProviderProcMeminfo = 6,  // /proc/meminfo
};

// Memory figures are KiB. The getters choose their source with the effective user id, the
// setters with the given one; the choice is made on the first request of the process and
// kept for its life.
Error getSystemMemoryUsed(long* pUsedKb, MemoryProvider* pProvider);
Error getProcessMemoryUsed(long* pUsedKb, MemoryProvider* pProvider);
Error getSystemMemoryTotal(long* pTotalKb, MemoryProvider* pProvider);
// 0 when no limit applies.
Error getProcessMemoryLimit(long* pLimitKb, MemoryProvider* pProvider);
// 0 when no limit applies.
Error getProcessCpuLimit(double* pCpus, MemoryProvider* pProvider);

// Applies the limits to the program's own cgroup; without a usable cgroup nothing can
// enforce a memory limit and EOPNOTSUPP is returned.
Error setProcessMemoryLimit(long softLimitKb, long hardLimitKb, uid_t userId,
                            MemoryProvider* pProvider);
Error setProcessCpuLimit(double cpus, uid_t userId, MemoryProvider* pProvider);

// Resident plus swapped memory of the calling process, KiB; 0 (logged) when unreadable.
long getCurrentProcessMemoryUsed();

namespace detail {

// Where the figures are read from; the defaults are the host's own.
struct HostFileRoots {
  FilePath proc = FilePath("/proc");
  FilePath cgroup = FilePath("/sys/fs/cgroup");
  FilePath root = FilePath("/");  // where the container marker files are looked up
};

// The figures and setters over one set of roots, with their own provider choice. The
// functions above use one process-wide instance on the host's own roots.
class MemoryFigures {
 public:
  explicit MemoryFigures(HostFileRoots roots);
  ~MemoryFigures();
  MemoryFigures(const MemoryFigures&) = delete;
  MemoryFigures& operator=(const MemoryFigures&) = delete;

  Error getSystemMemoryUsed(long* pUsedKb, MemoryProvider* pProvider);
  Error getProcessMemoryUsed(long* pUsedKb, MemoryProvider* pProvider);
  Error getSystemMemoryTotal(long* pTotalKb, MemoryProvider* pProvider);
  Error getProcessMemoryLimit(long* pLimitKb, MemoryProvider* pProvider);
  Error getProcessCpuLimit(double* pCpus, MemoryProvider* pProvider);
  Error setProcessMemoryLimit(long softLimitKb, long hardLimitKb, uid_t userId,
                              MemoryProvider* pProvider);
  Error setProcessCpuLimit(double cpus, uid_t userId, MemoryProvider* pProvider);

  // Resident plus swapped memory of one process, KiB; 0 (logged) when unreadable.
  long getProcessSize(pid_t pid) const;
  // The same summed over every descendant of `pid` owned by `userId`, `pid` itself not
  // counted.
  long getDescendantProcessesSize(pid_t pid, uid_t userId) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

}  // namespace core::system

#endif  // CORE_SYSTEM_MEMORY_INFO_HPP
