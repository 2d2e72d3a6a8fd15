// CPU and memory use of a job's process tree, read from /proc: the job's main process and every
// descendant found at the moment of measuring. CPU use is a rate, so the object keeps the
// previous sample. Not thread-safe: its one owner (a resource stream) calls it from one timer
// handler at a time. The figures are virtual so that a stream can be given other ones.

#ifndef LOCAL_PLUGIN_RESOURCE_UTILIZATION_LINUX_HPP
#define LOCAL_PLUGIN_RESOURCE_UTILIZATION_LINUX_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace job_launcher::impls::local {

class ResourceUtilization {
 public:
  explicit ResourceUtilization(int pid);
  virtual ~ResourceUtilization() = default;

  // Records the elapsed-time counter and the tree's CPU ticks as the baseline.
  virtual core::Error sample();
  // Percent of one CPU since the last sample (or the last call). Up to 10 attempts back to
  // back; ETIMEDOUT (110) when none found the tree's ticks and the clock both moved on.
  virtual core::Error getCpuPercent(double* pPercent);
  // Seconds of CPU the processes now in the tree have used.
  virtual core::Error getCpuTime(double* pSeconds);
  // Megabytes (1,000,000 bytes) summed over the tree.
  virtual core::Error getVirtualMemory(double* pMegabytes);
  virtual core::Error getResidentMemory(double* pMegabytes);

  // Field `index` of a stat-like file, counted from 0; the command name in parentheses is one
  // field whatever it holds. ENOENT when the file is missing, EACCES when unreadable, ESPIPE
  // (29) when it has too few fields.
  static core::Error readStatFields(const core::FilePath& path, unsigned index,
                                    std::string* pField);

 protected:
  // The main process first, then its descendants as one scan finds them.
  virtual core::Error listProcessTree(std::vector<int>* pPids) const;

 private:
  core::Error treeCpuTicks(std::int64_t* pTicks) const;
  core::Error treeMemory(unsigned field, double* pMegabytes) const;

  int pid_;
  std::int64_t lastSystemTicks_ = 0;
  std::int64_t lastProcessTicks_ = 0;
  long ticksPerSecond_;
  long pageSize_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_RESOURCE_UTILIZATION_LINUX_HPP
