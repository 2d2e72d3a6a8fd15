// The cluster information lists a user's container images by walking every image directory
// on each request, without a cache. 10 000 image files in three directories (the all-users,
// a group and the user's own, in merge mode) against `find <dirs> -type f` over the same trees,
// in alternating batches of the same run.

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <Interleaved.hpp>
#include <core/system/UserCache.hpp>
#include <shared_core/system/User.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/UserProfiles.hpp>

namespace {

namespace fs = std::filesystem;
using job_launcher::impls::slurm::Options;
using job_launcher::impls::slurm::UserProfiles;

constexpr int kImages = 10000;

class ImageTrees {
 public:
  ImageTrees() {
    std::string pattern = (fs::temp_directory_path() / "vx-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    const std::vector<std::string> names = {"all", "group", "own"};
    // Each directory holds versions in subdirectories by name, as sites lay them out.
    for (int i = 0; i < kImages; ++i) {
      // For i = 7 the file is group/tool-7/7.sif. As 3 and 40 share no factor, each of the three
      // directories gets all 40 subdirectories, with 3,334 files in the first and 3,333 in each of
      // the others.
      const fs::path dir = root_ / names[i % 3] / ("tool-" + std::to_string(i % 40));
      fs::create_directories(dir);
      std::ofstream(dir / (std::to_string(i) + ".sif")) << "";
    }
    for (const std::string& name : names)
      directories_.push_back((root_ / name).string());

    ::setenv("VEXMOOR_CONFIG_DIR", root_.c_str(), 1);
    std::vector<std::string> arguments = {"vexmoor-slurm-launcher", "--slurm-service-user=root",
                                          "--profile-merge-fields=singularity-image-directory"};
    // These pointers refer to the strings in arguments, which must stay alive and unchanged until
    // read returns. The closing null pointer is not part of the count passed on.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::ostringstream warnings;
    ready_ = !Options::getInstance()
                  .read(static_cast<int>(arguments.size()), argv.data(), warnings)
                  .exit();

    const fs::path file = root_ / "profiles.conf";
    // The temporary stream is closed at the end of this statement, so the profile file is complete
    // on disk before load reads it.
    std::ofstream(file) << "[*]\nsingularity-image-directory=" << directories_[0]
                        << "\n[@root]\nsingularity-image-directory=" << directories_[1]
                        << "\n[root]\nsingularity-image-directory=" << directories_[2] << "\n";
    // Stops at the first failure, since an Error that tests true means one; user_ is looked up
    // only after the options and profiles were accepted.
    ready_ = ready_ && !profiles_.load(file.string()) &&
             !core::system::getUserFromUsername("root", &user_);
  }
  ~ImageTrees() { fs::remove_all(root_); }

  bool ready() const { return ready_; }
  const UserProfiles& profiles() const { return profiles_; }
  const core::system::User& user() const { return user_; }
  std::string findCommand() const {
    std::string command = "find";
    for (const std::string& directory : directories_)
      command += " " + directory;
    return command + " -type f";
  }

 private:
  fs::path root_;
  std::vector<std::string> directories_;
  bool ready_ = false;
  UserProfiles profiles_;
  core::system::User user_;
};

// The lines `command` prints.
std::size_t countOutputLines(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  // A count of 0 cannot equal kImages, so a pipe that fails to open shows up as an error in the
  // benchmark.
  if (pipe == nullptr)
    return 0;
  std::size_t lines = 0;
  char buffer[65536];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
    for (std::size_t i = 0; i < read; ++i)
      lines += buffer[i] == '\n';
  }
  ::pclose(pipe);
  return lines;
}

void BM_ContainerImages10000Files(benchmark::State& state) {
  // Static because the benchmark library may call this function several times while it settles the
  // iteration count; the 10,000 files are created only once and removed at program exit.
  static ImageTrees trees;
  if (!trees.ready()) {
    state.SkipWithError("could not set up the options, the profiles or the user");
    return;
  }
  const std::string command = trees.findCommand();
  std::size_t found = 0;
  std::size_t listed = 0;
  vx_bench::runInterleaved(
      state, 1, [&] { found = countOutputLines(command); },
      [&] { listed = trees.profiles().containerImages(trees.user()).size(); });
  // Comparing the counts with kImages as well as with each other catches the case where both sides
  // miss the same files.
  if (found != static_cast<std::size_t>(kImages) || listed != found)
    state.SkipWithError("find and the image list disagree on the number of images");
  state.counters["images"] = static_cast<double>(listed);
}
BENCHMARK(BM_ContainerImages10000Files)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
