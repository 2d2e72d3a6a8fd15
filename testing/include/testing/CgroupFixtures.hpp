// Cgroup fixtures for tests of code built on the cgroups API.
//
// findWritableV2Mount: the real unified hierarchy. Hosts with a hybrid layout mount it away
// from /sys/fs/cgroup, and there it may lack the cpu and memory controllers, so real limits can
// be impossible; groups, process moves and removal still work there.
// KernelLikeTree: the cgroups API's file operations over a temporary directory laid out like a
// v2 tree, which after each real write rewrites the file the way the kernel presents it, so
// limit files can be tested anywhere. It reports 8 CPUs unless told otherwise.

#ifndef TESTING_CGROUP_FIXTURES_HPP
#define TESTING_CGROUP_FIXTURES_HPP

#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
