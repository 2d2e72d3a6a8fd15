// Real processes for tests that read /proc: a program started with fork and exec (in a
// chosen directory, in its own process group when asked), killed and reaped when the test
// is done, and a bounded wait for something to show up in /proc.

#ifndef TESTING_SPAWNED_PROCESS_HPP
#define TESTING_SPAWNED_PROCESS_HPP

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace core::testing {

// Polls `condition` until it holds; false after about 30 seconds. A readiness wait, not a
// timing assertion: a slow machine only makes it take longer.
inline bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class SpawnedProcess {
 public:
  struct Options {
    std::string workingDirectory;
    // Stopping the process then kills the whole group: the descendants too.
    bool ownProcessGroup = false;
  };

  SpawnedProcess(const std::string& program, const std::vector<std::string>& args)
      : SpawnedProcess(program, args, Options()) {}

  SpawnedProcess(const std::string& program, const std::vector<std::string>& args,
                 const Options& options)
      : ownGroup_(options.ownProcessGroup) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.ownProcessGroup && ::setpgid(0, 0) != 0)
        ::_exit(126);
      if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
        ::_exit(126);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }

  ~SpawnedProcess() { stop(); }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Kills and reaps the process; the wait status, or -1 when there was nothing to reap.
  int stop() {
    if (pid_ <= 0)
      return -1;
    if (ownGroup_)
      ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  bool ownGroup_ = false;
  pid_t pid_ = -1;
};

// Options for a process whose stop ends everything it started.
inline SpawnedProcess::Options inOwnGroup() {
  SpawnedProcess::Options options;
  options.ownProcessGroup = true;
  return options;
}

// A copy of /bin/sleep under `name` in `directory`, for processes with a chosen command name.
inline std::string sleepCopy(const std::filesystem::path& directory, const std::string& name) {
  const std::filesystem::path copy = directory / name;
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(
      copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  return copy.string();
}

}  // namespace core::testing

#endif  // TESTING_SPAWNED_PROCESS_HPP
