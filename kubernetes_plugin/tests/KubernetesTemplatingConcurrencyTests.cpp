// Renders through the template bridge on eight threads while another thread reloads the
// templates, alternating two valid versions of job.tpl and a broken one: every render succeeds
// and gives exactly what one of the valid versions gives.

#include <kubernetes_plugin/KubernetesTemplating.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on to reload.
void writeTemplate(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(TemplatingConcurrency, RendersOnEightThreadsDuringReloadsSeeOneWholeVersion) {
  testing_support::TempDir dir;
  ASSERT_FALSE(templating::init(core::FilePath(dir.str()), false));
  core::json::Object inputObject;
  ASSERT_FALSE(
      createJobTemplateInput(templating::createSampleJob("alice"), true, &inputObject, 1.0, 1.0));
  const std::string input = inputObject.write();

  const std::string first = templating::builtInJobTemplate();
  std::string second = first;
  // 15 is the length of "backoffLimit: 0". The replacement puts that text back and adds a sibling
  // key at the same two-space indent.
  second.replace(second.find("backoffLimit: 0"), 15, "backoffLimit: 0\n  parallelism: 1");
  const std::string broken = first + "\n{{ if }}\n";

  std::string renderedFirst;
  ASSERT_FALSE(templating::invokeTemplate("job.tpl", input, "pull", &renderedFirst));
  writeTemplate(dir.file("job.tpl"), second);
  ASSERT_FALSE(templating::reload());
  std::string renderedSecond;
  ASSERT_FALSE(templating::invokeTemplate("job.tpl", input, "pull", &renderedSecond));
  // If the two renders were equal, the check in the threads could not tell the versions apart.
  ASSERT_NE(renderedFirst, renderedSecond);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> unexpected{0};
  std::atomic<std::uint64_t> renders{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // At least a few renders each, however the reloads are scheduled.
      for (int round = 0; round < 3 || !done.load(); ++round) {
        std::string rendered;
        // The threads only count. The assertions wait until all of them have been joined.
        if (templating::invokeTemplate("job.tpl", input, "pull", &rendered))
          ++failures;
        else if (rendered != renderedFirst && rendered != renderedSecond)
          ++unexpected;
        ++renders;
      }
    });
  }
  int failedReloads = 0;
  for (int reload = 0; reload < 24; ++reload) {
    // Remainder 0 picks the first version, 1 the broken one and 2 the second. 24 reloads give 8 of
    // each, hence exactly 8 failed reloads below.
    const std::string& text = reload % 3 == 0 ? first : reload % 3 == 1 ? broken : second;
    // Writing and reloading take turns on this one thread, so a reload never meets a half-written
    // file.
    writeTemplate(dir.file("job.tpl"), text);
    if (templating::reload())
      ++failedReloads;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  // The threads hold references to the locals above, so they must end before this scope does.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(failedReloads, 8);
  // Eight threads with at least three rounds each make 24.
  EXPECT_GE(renders.load(), 24u);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
