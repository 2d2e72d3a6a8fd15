// The cgroup v2 implementation of ICgroupsApi. Every file and system access goes through
// ICgroupsExternalOperations, so the group logic can run over any tree shaped like the
// kernel's; the default operations work on the real file system.

#ifndef LAUNCHER_PROTOCOL_CGROUPS_API_HPP
#define LAUNCHER_PROTOCOL_CGROUPS_API_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <launcher_protocol/ICgroupsApi.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Result.hpp>

namespace job_launcher::cgroups {

// The file that names the calling process's groups.
inline constexpr char kProcessCgroupFile[] = "/proc/self/cgroup";
// Where the unified hierarchy is mounted; every group path starts with it.
inline constexpr char kCgroupMountPoint[] = "/sys/fs/cgroup";
// The start of /proc/self/cgroup on a host that uses only the unified hierarchy.
inline constexpr char kCgroupsV2Marker[] = "0::";
inline constexpr char kProcsFile[] = "cgroup.procs";
inline constexpr char kEventsFile[] = "cgroup.events";
inline constexpr char kCpuMaxFile[] = "cpu.max";
inline constexpr char kMemoryHighFile[] = "memory.high";
inline constexpr char kMemoryMaxFile[] = "memory.max";
// The smallest CPU quota, in microseconds per period, that is ever written.
inline constexpr std::uint64_t kMinimumCpuQuota = 1000;

class CgroupsApi : public ICgroupsApi {
 public:
  class ICgroupsExternalOperations {
   public:
    virtual ~ICgroupsExternalOperations() = default;

    virtual bool exists(const core::FilePath& path) = 0;
    // The whole content, line endings unchanged.
    virtual core::Result<std::string> readStringFromFile(const core::FilePath& path) = 0;
    // Creates the directory and any missing parents; success when it exists.
    virtual core::Error ensureDirectory(const core::FilePath& path) = 0;
    virtual core::Error removeDirectory(const std::string& path) = 0;
    // One write of `text` into an existing file, never creating or truncating it.
    virtual core::Error writeStringToFile(const core::FilePath& path, const std::string& text) = 0;
    virtual core::Result<std::uint64_t> getPageSize() = 0;
    virtual core::Result<std::uint64_t> getCpuCount() = 0;
  };

  // Works on the real file system.
  CgroupsApi();
  // Works through `operations`, e.g. over a test tree.
  explicit CgroupsApi(std::shared_ptr<ICgroupsExternalOperations> operations);
  ~CgroupsApi() override;

  core::Result<std::string> getCurrentCgroup() override;
  core::Result<std::string> getJobsCgroup() override;
  core::Result<std::string> createChildCgroup(const std::string& parent,
                                              const std::string& child) override;
  core::Error removeGroup(const std::string& group) override;
  core::Result<std::vector<std::string>> getGroupProcs(const std::string& group) override;
  core::Error transferProcessToGroup(const std::string& group, const std::string& pid) override;
  core::Result<bool> hasLiveProcesses(const std::string& group) override;
  bool groupExists(const std::string& group) override;
  core::Result<std::vector<std::string>> getAvailableControllers(const std::string& group) override;
  core::Result<std::vector<std::string>> getEnabledControllers(const std::string& group) override;
  core::Error enableCgroupControllers(const std::string& group,
                                      const std::vector<std::string>& controllers) override;
  core::Result<std::uint64_t> getCpuLimit(const std::string& group) override;
  core::Error setCpuLimit(const std::string& group, std::uint64_t cpus) override;
  core::Result<std::uint64_t> getMemoryLimit(const std::string& group) override;
  core::Error setMemoryLimit(const std::string& group, std::uint64_t bytes,
                             std::uint64_t overheadPercent) override;
  core::Result<std::uint64_t> getCpuCount() override;

  // The space-separated names in the group's `fileName`.
  core::Result<std::vector<std::string>> getGroupControllers(const std::string& group,
                                                             const std::string& fileName);
  // The (quota, period) fields of a "cpu.max" file.
  core::Result<std::pair<std::string, std::string>> readCpuMaxValues(const core::FilePath& file);
  // Checks that a memory file holds `expectedBytes` (0: "max"), within one page.
  core::Error verifyMemoryLimit(const core::FilePath& file, std::uint64_t expectedBytes);

 private:
  std::shared_ptr<ICgroupsExternalOperations> operations_;
};

// The real file system and system calls.
class CgroupsExternalOperations : public CgroupsApi::ICgroupsExternalOperations {
 public:
  bool exists(const core::FilePath& path) override;
  core::Result<std::string> readStringFromFile(const core::FilePath& path) override;
  core::Error ensureDirectory(const core::FilePath& path) override;
  core::Error removeDirectory(const std::string& path) override;
  core::Error writeStringToFile(const core::FilePath& path, const std::string& text) override;
  core::Result<std::uint64_t> getPageSize() override;
  core::Result<std::uint64_t> getCpuCount() override;
};

}  // namespace job_launcher::cgroups

#endif  // LAUNCHER_PROTOCOL_CGROUPS_API_HPP
