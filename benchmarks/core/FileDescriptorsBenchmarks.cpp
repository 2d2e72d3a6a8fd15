// Every child process passes through the descriptor hand-over: fork, the parent's list
// (or the child's sweep), exec. Measured with 500 open descriptors and a soft limit of
// 1 048 576, where a close per possible number would cost a million system calls.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

#include <core/system/FileDescriptors.hpp>

namespace {

class OpenDescriptors {
 public:
  OpenDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Without the privilege to go that high, the highest soft limit allowed.
    struct rlimit raised = {1048576, 1048576};
    if (::setrlimit(RLIMIT_NOFILE, &raised) < 0) {
      raised = {saved_.rlim_max, saved_.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    for (int i = 0; i < 500; ++i)
      fds_.push_back(::open("/dev/null", O_RDONLY));
  }
  ~OpenDescriptors() {
    for (int fd : fds_)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  struct rlimit saved_;
  std::vector<int> fds_;
};

// Arg 0: the parent sends the list (hand-over); arg 1: it sends only the end marker, so
// the child sweeps.
void BM_ForkHandOverExecTrue(benchmark::State& state) {
  OpenDescriptors open;
  const bool sweep = state.range(0) != 0;
  struct rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  state.counters["soft_limit"] = static_cast<double>(limit.rlim_cur);
  for (auto _ : state) {
    int pipeFds[2];
    if (::pipe(pipeFds) < 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      core::system::closeFileDescriptorsFromParent(pipeFds[0], 3, limit.rlim_cur);
      ::close(pipeFds[0]);
      ::execl("/bin/true", "/bin/true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFds[0]);
    if (sweep) {
      const std::int32_t end = -1;
      (void)!::write(pipeFds[1], &end, sizeof(end));
    } else {
      core::Error error = core::system::closeChildFileDescriptorsFrom(pid, pipeFds[1], 3);
      benchmark::DoNotOptimize(error);
    }
    ::close(pipeFds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ForkHandOverExecTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
