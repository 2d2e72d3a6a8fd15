// Cost of a message nobody wants, line throughput into a destination that does nothing, and
// lines per second from one thread through the logger into a log file beside the floor of the
// same line: formatted by snprintf from one clock read and appended with one system call.

#include <fcntl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <shared_core/FileLogDestination.hpp>
#include <shared_core/Logger.hpp>

#include "Interleaved.hpp"

namespace {

using core::log::LogLevel;
using core::log::LogMessageFormatType;

class NullDestination : public core::log::ILogDestination {
 public:
  NullDestination(const std::string& id, LogLevel level)
      : ILogDestination(id, level, LogMessageFormatType::PRETTY, false) {}
  void refresh(const core::log::RefreshParams&) override {}
  void writeLog(LogLevel, const std::string& message) override {
    benchmark::DoNotOptimize(message.data());
  }
};

// Registered once per process: the logger's maximum level never goes down, so the filtered
// case must run with nothing above INFO registered.
void ensureInfoDestination() {
  static const bool registered = [] {
    core::log::addLogDestination(std::make_shared<NullDestination>("null-info", LogLevel::INFO));
    return true;
  }();
  benchmark::DoNotOptimize(registered);
}

void BM_FilteredDebugMessage(benchmark::State& state) {
  ensureInfoDestination();
  const std::string message = "a debug message nobody wants";
  for (auto _ : state)
    core::log::logDebugMessage(message);
}
BENCHMARK(BM_FilteredDebugMessage)->Threads(1)->Threads(8);

// A literal longer than a short string's inline room, filtered out.
void BM_FilteredDebugLiteral(benchmark::State& state) {
  ensureInfoDestination();
  for (auto _ : state)
    core::log::logDebugMessage("a debug message nobody wants, longer than fifteen characters");
}
BENCHMARK(BM_FilteredDebugLiteral);

void BM_InfoLineThroughput(benchmark::State& state) {
  ensureInfoDestination();
  const core::log::LogMessageProperties properties{{"host", std::string("node1")}, {"count", 3}};
  const core::ErrorLocation location("void Worker::run()", "src/worker/Worker.cpp", 42);
  for (auto _ : state)
    core::log::logInfoMessage("Adding new node", std::string(), properties, location);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineThroughput)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// A log file of its own, reached through a section so that the null destination above never
// sees these lines.
struct LogFile {
  LogFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-bench-log-XXXXXX").string();
    directory = ::mkdtemp(pattern.data()) ? pattern : std::string();
    core::log::addLogDestination(
        std::make_shared<core::log::FileLogDestination>(
            "bench-file", LogLevel::INFO, LogMessageFormatType::PRETTY, "bench",
            core::log::FileLogOptions(core::FilePath(directory), "600", 1, 100, 30, 1024.0, true,
                                      false, false, false),
            false),
        kSection);
    floorFd =
        ::open((directory + "/floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  ~LogFile() {
    core::log::removeLogDestination("bench-file", kSection);
    ::close(floorFd);
    std::filesystem::remove_all(directory);
  }
  static constexpr const char* kSection = "bench-file";
  std::string directory;
  int floorFd = -1;
};

LogFile& logFile() {
  static LogFile file;
  return file;
}

const core::log::LogMessageProperties& lineProperties() {
  static const core::log::LogMessageProperties properties{{"host", std::string("node1")},
                                                          {"count", 3}};
  return properties;
}

const core::ErrorLocation& lineLocation() {
  static const core::ErrorLocation location("void Worker::run()", "src/worker/Worker.cpp", 42);
  return location;
}

void logLine() {
  core::log::logInfoMessage("Adding new node", LogFile::kSection, lineProperties(), lineLocation());
}

// The same bytes the logger writes, from one clock read, in one write.
void floorLine(int fd) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm utc{};
  ::gmtime_r(&now.tv_sec, &utc);
  char line[256];
  const int length = std::snprintf(
      line, sizeof(line),
      "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ [bench] INFO Adding new node [host: node1, count: "
      "3]; LOGGED FROM: void Worker::run() src/worker/Worker.cpp:42\n",
      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
      static_cast<long>(now.tv_usec));
  iovec piece{line, static_cast<std::size_t>(length)};
  benchmark::DoNotOptimize(::pwritev2(fd, &piece, 1, 0, RWF_APPEND));
}

void BM_LogLinesToFile_Reference(benchmark::State& state) {
  const int fd = logFile().floorFd;
  for (auto _ : state)
    floorLine(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLinesToFile_Reference)->UseRealTime();

// Lines per second (items_per_second) from one thread; the goal is 300k.
void BM_LogLinesToFile_Ours(benchmark::State& state) {
  core::log::setProgramId("bench");
  logFile();
  for (auto _ : state)
    logLine();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLinesToFile_Ours)->UseRealTime();

void BM_LogLinesToFileInterleaved(benchmark::State& state) {
  core::log::setProgramId("bench");
  const int fd = logFile().floorFd;
  vx_bench::runInterleaved(
      state, 100, [&] { floorLine(fd); }, [] { logLine(); });
}
BENCHMARK(BM_LogLinesToFileInterleaved);

}  // namespace
