#include <core/FileSerializer.hpp>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

namespace core {
namespace {

// A reader polling while a writer keeps replacing the file sees one complete version every
// time, never a missing, empty or half-written file.
TEST(FileSerializerConcurrencyTest, ReaderSeesOnlyCompleteVersionsDuringAtomicWrites) {
  testing_support::TempDir dir;
  FilePath file(dir.file("settings"));
  const std::string first(64 * 1024, 'a');
  const std::string second(32 * 1024, 'b');
  ASSERT_FALSE(writeStringToFileAtomic(file, first));

  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_FALSE(writeStringToFileAtomic(file, i % 2 == 0 ? second : first));
      ++writes;
    }
    done = true;
  });

  int reads = 0;
  int bad = 0;
  while (!done || reads == 0) {
    std::string contents;
    Error error = readStringFromFile(file, &contents);
    ++reads;
    if (error || (contents != first && contents != second))
      ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(writes.load(), 200);
}

}  // namespace
}  // namespace core
