#include <shared_core/FileLogDestination.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Lines from several threads while the file is moved away again and again from outside: each
// line lands whole in one of the files, none is lost, and lines follow the name to new files.
TEST(FileLogDestinationConcurrencyTest, ConcurrentLinesStayWholeWhileTheFileIsMovedAway) {
  testing_support::TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  constexpr int kMoves = 20;
  FileLogDestination destination("file", LogLevel::INFO, LogMessageFormatType::PRETTY, "prog",
                                 FileLogOptions(FilePath(dir.str()), false), false);
  const std::string file = dir.file("prog.log");
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        destination.writeLog(LogLevel::INFO,
                             "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      ++done;
    });
  }
  int moves = 0;
  while (moves < kMoves && done.load() < kThreads) {
    if (std::rename(file.c_str(), dir.file("moved-" + std::to_string(moves)).c_str()) == 0)
      ++moves;
    std::this_thread::yield();
  }
  for (auto& thread : threads)
    thread.join();
  destination.writeLog(LogLevel::INFO, "last\n");

  int lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_TRUE(line.rfind("thread ", 0) == 0 || line == "last") << line;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines + 1);
  // The line after the last move went to a file made anew at the name.
  std::ifstream current(file);
  std::string text((std::istreambuf_iterator<char>(current)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(text.size() >= 5 ? text.size() - 5 : 0), "last\n");
}

}  // namespace
}  // namespace core::log
