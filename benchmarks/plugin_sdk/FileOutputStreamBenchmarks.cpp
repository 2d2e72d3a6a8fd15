// Time from a file output stream's init to its first chunk: for a file that is already there
// (one search step: two `ls` runs and a tail start through the sandbox helper) and for one that
// appears 700 ms later (the back-off decides when it is seen).

#include <plugin_sdk/FileOutputStream.hpp>
#include <plugin_sdk/ProcessSpawning.hpp>

#include <core/system/AsioProcessSupervisor.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace job_launcher::impls;

// Runs streams on real threads: four workers serve one io_context shared by the supervisor and the
// streams, while the benchmark thread blocks in runStream until its stream has ended.
class Rig {
 public:
  Rig() {
    process_spawning::setDrastelPath(VX_DRASTEL);
    // The process id in the name keeps benchmark processes running at the same time out of each
    // other's files.
    dir_ =
        std::filesystem::temp_directory_path() / ("vx-fileout-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: the supervisor is waited on while the workers still run its handlers, then
  // the guard goes so that run() can return, and only then can the joins finish.
  ~Rig() {
    supervisor_.wait(boost::posix_time::seconds(10));
    work_.reset();
    for (std::thread& thread : threads_)
      thread.join();
    std::filesystem::remove_all(dir_);
  }

  // Runs one stream (no follow) on `name` and returns once it has completed; `created` is
  // called after init, `firstChunk` when the first text arrives.
  template <typename Created, typename FirstChunk>
  void runStream(const std::string& name, Created created, FirstChunk firstChunk) {
    const std::string path = this->path(name);
    std::mutex mutex;
    std::condition_variable changed;
    bool seen = false;
    bool ended = false;
    // The callbacks capture this call's locals by reference and may run on a worker thread, so the
    // function must not return normally before `ended` is set.
    auto stream = std::make_shared<FileOutputStream>(
        supervisor_, false, "", core::FilePath(path), core::FilePath(), io_,
        [&](core::json::Object&, bool complete) {
          std::lock_guard<std::mutex> guard(mutex);
          // `firstChunk` runs at most once and under the mutex, before `ended` can be set, so what
          // it writes is visible to the caller after the wait.
          if (!seen && !complete)
            firstChunk();
          seen = true;
          ended = ended || complete;
          changed.notify_all();
        },
        [&] {
          std::lock_guard<std::mutex> guard(mutex);
          ended = true;
          changed.notify_all();
        },
        30);
    if (core::Error error = stream->init())
      throw std::runtime_error("the output stream did not start: " + error.asString());
    created(path);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ended; });
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream closes at the end of the statement, so the line has been flushed to the
  // file by the time this returns.
  static void write(const std::string& path) { std::ofstream(path) << "first line\n"; }

 private:
  std::filesystem::path dir_;
  boost::asio::io_context io_;
  // Keeps run() from returning while no handler is pending; optional so that the destructor can
  // drop it early.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  core::system::AsioProcessSupervisor supervisor_{io_};
  std::vector<std::thread> threads_;
};

void timeToFirstChunk(benchmark::State& state, std::chrono::milliseconds createdAfter) {
  Rig rig;
  int round = 0;
  for (auto _ : state) {
    // A new name each round (out-1, out-2) means the late case never finds an earlier round's
    // file.
    const std::string name = "out-" + std::to_string(++round);
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point first;
    std::thread writer;
    if (createdAfter.count() == 0)
      Rig::write(rig.path(name));
    start = std::chrono::steady_clock::now();
    rig.runStream(
        name,
        [&](const std::string& path) {
          // The delay starts only after init, and the thread copies the path because it is joined
          // after runStream's own string is gone.
          if (createdAfter.count() > 0)
            writer = std::thread([path, createdAfter] {
              std::this_thread::sleep_for(createdAfter);
              Rig::write(path);
            });
        },
        [&] { first = std::chrono::steady_clock::now(); });
    if (writer.joinable())
      writer.join();
    // The delay is included: a first chunk 950 ms after the start with a 700 ms delay reports 950,
    // not 250.
    state.SetIterationTime(std::chrono::duration<double>(first - start).count());
  }
}

void BM_FirstChunkExistingFile(benchmark::State& state) {
  timeToFirstChunk(state, std::chrono::milliseconds(0));
}
BENCHMARK(BM_FirstChunkExistingFile)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirstChunkFileCreated700msLate(benchmark::State& state) {
  timeToFirstChunk(state, std::chrono::milliseconds(700));
}
BENCHMARK(BM_FirstChunkFileCreated700msLate)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
