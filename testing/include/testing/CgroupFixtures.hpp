// Cgroup fixtures for tests of code built on the cgroups API.
//
// findWritableV2Mount: the real unified hierarchy. Hosts with a hybrid layout mount it away
// from /sys/fs/cgroup, and there it may lack the cpu and memory controllers, so real limits can
// be impossible; groups, process moves and removal still work there.
// ScratchCgroups / ScratchCgroupsApi: a scratch group laid out like the launcher's (with
// "launcher" and "jobs" children) under that mount, and the real API placed in it.
// KernelLikeTree: the cgroups API's file operations over a temporary directory laid out like a
// v2 tree, which after each real write rewrites the file the way the kernel presents it, so
// limit files can be tested anywhere. It reports 8 CPUs unless told otherwise.

#ifndef TESTING_CGROUP_FIXTURES_HPP
#define TESTING_CGROUP_FIXTURES_HPP

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/CgroupsApi.hpp>

#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace test_support::cgroups {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The mount point of the first read-write cgroup2 mount, if any.
inline std::optional<std::string> findWritableV2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos)
      continue;
    std::istringstream before(line.substr(0, dash));
    std::istringstream after(line.substr(dash + 3));
    std::string id, parent, device, root, mountPoint, options, type;
    before >> id >> parent >> device >> root >> mountPoint >> options;
    after >> type;
    if (type == "cgroup2" && options.starts_with("rw") && ::access(mountPoint.c_str(), W_OK) == 0)
      return mountPoint;
  }
  return std::nullopt;
}

inline void putFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

inline Strings words(const std::string& text) {
  Strings result;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    result.push_back(word);
  return result;
}

// A scratch group with "launcher" and "jobs" children under the writable cgroup2 mount;
// removed at the end, after the processes the test put in have gone.
class ScratchCgroups {
 public:
  bool create(std::string* reason) {
    auto mount = findWritableV2Mount();
    if (!mount) {
      *reason = "no writable cgroup v2 mount in /proc/self/mountinfo";
      return false;
    }
    static std::atomic<int> counter{0};
    group = *mount + "/vx-local-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    for (const std::string& dir : {group, launcher(), jobs()}) {
      if (::mkdir(dir.c_str(), 0755) != 0) {
        *reason = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
      }
    }
    return true;
  }
  ~ScratchCgroups() {
    if (group.empty())
      return;
    for (const std::string& parent : {jobs(), group}) {
      if (!fs::exists(parent))
        continue;
      for (const auto& entry : fs::directory_iterator(parent)) {
        if (entry.is_directory() && entry.path() != jobs())
          removeGroup(entry.path());
      }
    }
    removeGroup(jobs());
    removeGroup(group);
  }
  std::string launcher() const { return group + "/launcher"; }
  std::string jobs() const { return group + "/jobs"; }

  std::string group;

 private:
  // A group just emptied may stay busy for a moment.
  static void removeGroup(const fs::path& path) {
    testing_support::waitUntil([&] { return ::rmdir(path.c_str()) == 0 || errno == ENOENT; },
                               std::chrono::seconds(30));
  }
};

// The real cgroups API, placed in the scratch "launcher" group, with chosen limits for the
// scratch group itself (real cpu and memory controllers may be missing from the hierarchy).
class ScratchCgroupsApi : public job_launcher::cgroups::CgroupsApi {
 public:
  ScratchCgroupsApi(const ScratchCgroups& groups, std::uint64_t cpus, std::uint64_t memory)
      : groups_(groups), cpus_(cpus), memory_(memory) {}
  core::Result<std::string> getCurrentCgroup() override { return groups_.launcher(); }
  core::Result<std::uint64_t> getCpuLimit(const std::string& group) override {
    return group == groups_.group ? core::Result<std::uint64_t>(cpus_)
                                  : job_launcher::cgroups::CgroupsApi::getCpuLimit(group);
  }
  core::Result<std::uint64_t> getMemoryLimit(const std::string& group) override {
    return group == groups_.group ? core::Result<std::uint64_t>(memory_)
                                  : job_launcher::cgroups::CgroupsApi::getMemoryLimit(group);
  }

 private:
  const ScratchCgroups& groups_;
  std::uint64_t cpus_;
  std::uint64_t memory_;
};

// Every absolute path is taken below `root`; the real operations then do the work, and the
// kernel's side of each interface file is modelled after the write.
class KernelLikeTree : public job_launcher::cgroups::CgroupsExternalOperations {
 public:
  explicit KernelLikeTree(fs::path root, std::uint64_t cpuCount = 8)
      : root_(std::move(root)), cpuCount_(cpuCount) {}

  fs::path real(const std::string& path) const { return root_ / fs::path(path).relative_path(); }
  core::FilePath mapped(const core::FilePath& path) const {
    return core::FilePath(real(path.getPath()).string());
  }

  // A group directory with the files the kernel gives it, and the controller files its
  // parent's subtree control calls for.
  void makeGroup(const std::string& group, const std::string& available) {
    const fs::path dir = real(group);
    fs::create_directories(dir);
    putFile(dir / job_launcher::cgroups::kProcsFile, "");
    putFile(dir / job_launcher::cgroups::kEventsFile, "populated 0\nfrozen 0\n");
    putFile(dir / job_launcher::cgroups::kControllersFile, available);
    putFile(dir / job_launcher::cgroups::kSubtreeControlFile, "");
    addControllerFiles(dir, words(available));
  }

  bool exists(const core::FilePath& path) override {
    return job_launcher::cgroups::CgroupsExternalOperations::exists(mapped(path));
  }
  core::Result<std::string> readStringFromFile(const core::FilePath& path) override {
    return job_launcher::cgroups::CgroupsExternalOperations::readStringFromFile(mapped(path));
  }
  core::Error ensureDirectory(const core::FilePath& path) override {
    core::Error error =
        job_launcher::cgroups::CgroupsExternalOperations::ensureDirectory(mapped(path));
    if (!error) {
      const fs::path dir = real(path.getPath());
      makeGroup(path.getPath(),
                testing_support::readFile(dir.parent_path() /
                                          job_launcher::cgroups::kSubtreeControlFile));
    }
    return error;
  }
  core::Error removeDirectory(const std::string& path) override {
    // The kernel's interface files vanish with the group; only the directory is real here.
    for (const auto& entry : fs::directory_iterator(real(path))) {
      if (entry.is_regular_file())
        fs::remove(entry.path());
    }
    return job_launcher::cgroups::CgroupsExternalOperations::removeDirectory(real(path).string());
  }
  core::Error writeStringToFile(const core::FilePath& path, const std::string& text) override {
    writes[path.getPath()].push_back(text);
    const fs::path file = real(path.getPath());
    core::Error error =
        job_launcher::cgroups::CgroupsExternalOperations::writeStringToFile(mapped(path), text);
    if (!error)
      answerWrite(file, text);
    return error;
  }

  core::Result<std::uint64_t> getCpuCount() override { return cpuCount_; }

  std::map<std::string, Strings> writes;

 private:
  void answerWrite(const fs::path& file, const std::string& text) {
    const std::string name = file.filename().string();
    if (name == job_launcher::cgroups::kSubtreeControlFile) {
      const Strings available = words(
          testing_support::readFile(file.parent_path() / job_launcher::cgroups::kControllersFile));
      Strings enabled = words(previous_[file]);
      for (const std::string& request : words(text)) {
        const std::string controller = request.substr(1);
        if (request[0] == '+' &&
            std::find(enabled.begin(), enabled.end(), controller) == enabled.end())
          enabled.push_back(controller);
      }
      std::string content;
      for (const std::string& controller : available) {
        if (std::find(enabled.begin(), enabled.end(), controller) != enabled.end())
          content += (content.empty() ? "" : " ") + controller;
      }
      previous_[file] = content;
      putFile(file, content + "\n");
      for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.is_directory()) {
          putFile(entry.path() / job_launcher::cgroups::kControllersFile, content + "\n");
          addControllerFiles(entry.path(), words(content));
        }
      }
    } else if (name == job_launcher::cgroups::kProcsFile) {
      putFile(file, previous_[file] += text + "\n");
    } else if (name == job_launcher::cgroups::kMemoryHighFile ||
               name == job_launcher::cgroups::kMemoryMaxFile) {
      if (text == "max") {
        putFile(file, "max\n");
      } else {
        const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        putFile(file, std::to_string(std::stoull(text) / page * page) + "\n");
      }
    } else {
      putFile(file, text + "\n");
    }
  }

  static void addControllerFiles(const fs::path& dir, const Strings& controllers) {
    for (const std::string& controller : controllers) {
      if (controller == "cpu" && !fs::exists(dir / job_launcher::cgroups::kCpuMaxFile))
        putFile(dir / job_launcher::cgroups::kCpuMaxFile, "max 100000\n");
      if (controller == "memory" && !fs::exists(dir / job_launcher::cgroups::kMemoryMaxFile)) {
        putFile(dir / job_launcher::cgroups::kMemoryHighFile, "max\n");
        putFile(dir / job_launcher::cgroups::kMemoryMaxFile, "max\n");
      }
    }
  }

  fs::path root_;
  std::uint64_t cpuCount_;
  std::map<fs::path, std::string> previous_;
};

}  // namespace test_support::cgroups

#endif  // TESTING_CGROUP_FIXTURES_HPP
