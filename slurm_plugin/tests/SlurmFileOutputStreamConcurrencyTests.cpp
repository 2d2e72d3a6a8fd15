// The Slurm output stream's end flags and end wait while chunks of both outputs arrive on their
// own threads and the job's end is reported from a third, in any order; no tail runs.

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/AsioProcessSupervisor.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/BatchCommand.hpp>

#include "FedOutputStream.hpp"
#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

// `text` cut into pieces of 1 to 7 bytes.
std::vector<std::string> pieces(const std::string& text, std::mt19937& random) {
  std::vector<std::string> result;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = 1 + random() % 7;
    result.push_back(text.substr(at, length));
    at += length;
  }
  return result;
}

TEST(SlurmFileOutputStreamConcurrency, ChunksOfBothOutputsAgainstTheEndOfTheJob) {
  // Long enough that an end reported before the markers always sees them come.
  test::setTestOptions({"--max-output-stream-seconds=30"});
  test_support::IoThreads io(3);
  core::system::AsioProcessSupervisor supervisor(io.context());
  const std::string marker = std::string("\n") + kEndOfOutputMarker + "\n";
  const std::string out = "bWV0YQ==\n" + std::string(200, 'o') + "\nlast line" + marker;
  const std::string err = std::string(150, 'e') + "\n\n" + marker;
  std::mt19937 random(0x5eed);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    test::Delivered delivered;
    const auto stream = std::make_shared<test::FedStream>(
        supervisor, true, "vx-alice", core::FilePath("/o"), core::FilePath("/e"), io.context(),
        delivered.callback(), OutputStream::ErrorCallback(), 30);
    const std::vector<std::string> outPieces = pieces(out, random);
    const std::vector<std::string> errPieces = pieces(err, random);
    const int endsAfter = static_cast<int>(random() % 20);
    std::thread stdoutThread([&] {
      for (const std::string& piece : outPieces)
        stream->emitOutput(StandardOutput, piece);
    });
    std::thread stderrThread([&] {
      for (const std::string& piece : errPieces)
        stream->emitOutput(StandardError, piece);
    });
    std::thread endThread([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(endsAfter * 50));
      stream->endStream();
      stream->endStream();
    });
    stdoutThread.join();
    stderrThread.join();
    endThread.join();
    ASSERT_TRUE(testing_support::waitUntil([&] { return delivered.completed() > 0; },
                                           std::chrono::seconds(20)));
    std::lock_guard<std::mutex> lock(delivered.mutex);
    EXPECT_EQ(delivered.completions, 1u);
    EXPECT_EQ(delivered.texts["stdout"], std::string(200, 'o') + "\nlast line");
    EXPECT_EQ(delivered.texts["stderr"], std::string(150, 'e') + "\n\n");
  }
}

}  // namespace
}  // namespace job_launcher::impls::slurm
