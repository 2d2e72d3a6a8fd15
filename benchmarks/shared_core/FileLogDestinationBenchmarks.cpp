// Lines per second through the file log destination, which makes sure for every line that its
// open file is still the one the name leads to, so that a file moved away from outside is made
// anew: by a look at a change watch's queue where it can, by a look-up of the name otherwise.

#include <shared_core/FileLogDestination.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "Interleaved.hpp"

namespace {

using core::log::FileLogDestination;
using core::log::FileLogOptions;
using core::log::LogLevel;
using core::log::LogMessageFormatType;

const std::string kLine =
    "2024-05-01T10:00:00.250000Z [bench] INFO a typical log line of some length, with a "
    "property or two; user: alice, job: 1234\n";

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vx-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// Lines into "<directory>/bench.log"; a large maximum size keeps rotations out of the loop.
void writeLines(benchmark::State& state, const std::string& directory, int rotateDays) {
  FileLogOptions options(core::FilePath(directory), "600", rotateDays, 100, 30, 1024.0, true, false,
                         false, false);
  FileLogDestination destination("file", LogLevel::INFO, LogMessageFormatType::PRETTY, "bench",
                                 std::move(options), false);
  for (auto _ : state)
    destination.writeLog(LogLevel::INFO, kLine);
  state.SetItemsProcessed(state.iterations());
}

// rotateDays 0 and 1 turn the age check off and on (the first line is read only once, the
// cached time answers afterwards).
void BM_FileLogLines(benchmark::State& state) {
  std::string dir = makeTempDir();
  writeLines(state, dir, static_cast<int>(state.range(0)));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileLogLines)->Arg(0)->Arg(1);

// A log directory reached through a link cannot be watched: every line looks up the name.
void BM_FileLogLinesThroughALink(benchmark::State& state) {
  std::string dir = makeTempDir();
  std::filesystem::create_directory(dir + "/real");
  std::filesystem::create_directory_symlink("real", dir + "/logs");
  writeLines(state, dir + "/logs", 1);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileLogLinesThroughALink);

// Plain system calls on a file of their own (`floor(path, fd)`, the file opened for appending),
// interleaved with the destination writing the same line with rotation by size and age on.
template <typename Floor>
void interleavedWithFloor(benchmark::State& state, Floor floor) {
  std::string dir = makeTempDir();
  FileLogOptions options(core::FilePath(dir), "600", 1, 100, 30, 1024.0, true, false, false, false);
  FileLogDestination destination("file", LogLevel::INFO, LogMessageFormatType::PRETTY, "bench",
                                 std::move(options), false);
  const std::string path = dir + "/plain.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  vx_bench::runInterleaved(
      state, 100, [&] { floor(path, fd); }, [&] { destination.writeLog(LogLevel::INFO, kLine); });
  ::close(fd);
  std::filesystem::remove_all(dir);
}

// The floor of a line that looks up its name: the check of what the name leads to and one
// append.
void BM_FileLogLinesInterleaved(benchmark::State& state) {
  interleavedWithFloor(state, [](const std::string& path, int fd) {
    struct stat info {};
    benchmark::DoNotOptimize(::lstat(path.c_str(), &info));
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  });
}
BENCHMARK(BM_FileLogLinesInterleaved);

// The floor of a watched line: the look at an empty change-watch queue and one append.
void BM_FileLogLinesWatchedInterleaved(benchmark::State& state) {
  int watch = -1;
  interleavedWithFloor(state, [&](const std::string& path, int fd) {
    if (watch < 0) {
      watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ::inotify_add_watch(watch, path.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    }
    int queued = 0;
    benchmark::DoNotOptimize(::ioctl(watch, FIONREAD, &queued));
    struct iovec piece {
      const_cast<char*>(kLine.data()), kLine.size()
    };
    benchmark::DoNotOptimize(::pwritev2(fd, &piece, 1, 0, RWF_APPEND));
  });
  ::close(watch);
}
BENCHMARK(BM_FileLogLinesWatchedInterleaved);

// One destination shared by 1 and 4 writing threads (lines/s in items_per_second).
struct SharedDestination {
  std::string dir = makeTempDir();
  FileLogDestination destination{
      "file",
      LogLevel::INFO,
      LogMessageFormatType::PRETTY,
      "bench-threads",
      FileLogOptions(core::FilePath(dir), "600", 1, 100, 30, 1024.0, true, false, false, false),
      false};
  ~SharedDestination() { std::filesystem::remove_all(dir); }
};

void BM_FileLogLinesThreads(benchmark::State& state) {
  static SharedDestination shared;
  for (auto _ : state)
    shared.destination.writeLog(LogLevel::INFO, kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLogLinesThreads)->Threads(1)->Threads(4)->UseRealTime();

// Lines dropped by the destination's level cost nothing but the comparison.
void BM_FileLogUnwantedLines(benchmark::State& state) {
  std::string dir = makeTempDir();
  FileLogDestination destination("file", LogLevel::WARNING, LogMessageFormatType::PRETTY, "bench",
                                 FileLogOptions(core::FilePath(dir), false), false);
  const std::string line = "2024-05-01T10:00:00Z [bench] DEBUG unwanted\n";
  for (auto _ : state)
    destination.writeLog(LogLevel::DEBUG, line);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileLogUnwantedLines);

}  // namespace
