#include <shared_core/FileLogDestination.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

namespace core::log {
namespace {

// Lines from many threads, with rotations happening between them, come out whole and none
// is lost: the destination's mutex covers the checks and the rotation, and a rotation waits
// for the writes under way.
TEST(FileLogDestinationConcurrencyTest, ConcurrentLinesStayWholeAcrossRotations) {
  testing_support::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // About 40 lines per file, so rotations interleave with the writers.
  FileLogOptions options(FilePath(dir.str()), "600", 0, 0, 0, 0.004, true, false, false, false);
  FileLogDestination destination("file", LogLevel::INFO, LogMessageFormatType::PRETTY, "prog",
                                 std::move(options), false);
  const std::string padding(80, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        destination.writeLog(LogLevel::INFO, "thread " + std::to_string(t) + " line " +
                                                 std::to_string(i) + " " + padding + "\n");
    });
  }
  for (auto& thread : threads)
    thread.join();

  int lines = 0;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
      EXPECT_EQ(line.size() - line.find(padding), padding.size()) << line;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_GT(files, 1);
}

}  // namespace
}  // namespace core::log
