// The cluster time zone converts on many threads while its refresh changes the offset on the
// I/O threads (run under ThreadSanitizer too).

#include <slurm_plugin/SlurmTimeZone.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

// A missing or unreadable counter gives 0, since count starts at 0 and a failed extraction leaves
// 0. A poll that catches the file just truncated by the script therefore reads low and is simply
// repeated.
int refreshes(const std::string& counter) {
  int count = 0;
  std::ifstream(counter) >> count;
  return count;
}

TEST(SlurmTimeZoneConcurrency, ConversionsWhileRefreshesChangeTheOffset) {
  process_spawning::setDrastelPath(VX_DRASTEL);
  test::ToolDir tools;
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--slurm-bin-path=" + tools.path()}));
  // Every run of `date` flips the zone between +01:00 and +02:00 and counts itself.
  const std::string counter = tools.written() + "/count";
  // The first run finds no file, takes n as 0, stores 1 and prints +01:00; the second takes 1,
  // stores 2 and prints +02:00. The count is stored before the offset is printed, so it can run
  // slightly ahead of what the zone has taken over.
  tools.addTool("date", "n=$(cat '" + counter + "' 2>/dev/null || echo 0)\necho $((n + 1)) > '" +
                            counter + "'\n[ $((n % 2)) -eq 0 ] && echo +01:00 || echo +02:00");
  const std::string path = tools.path() + ":" + std::getenv("PATH");
  const testing_support::ScopedEnvVar pathVariable("PATH", path.c_str());

  test_support::IoThreads io(2);
  const auto timeZone = std::make_shared<SlurmTimeZone>(io.context());
  timeZone->setRefreshPeriodForTest(boost::posix_time::milliseconds(10));
  // This must succeed before the readers start: until then times are taken as UTC, and 12:00 would
  // come back as 12:00 and be counted as torn.
  ASSERT_FALSE(timeZone->initialize());

  // The names give the offset, not the hour: 12:00 at +01:00 is 11:00 UTC, and at +02:00 it is
  // 10:00 UTC.
  const boost::posix_time::ptime oneHour =
      boost::posix_time::time_from_string("2026-03-01 11:00:00");
  const boost::posix_time::ptime twoHours =
      boost::posix_time::time_from_string("2026-03-01 10:00:00");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&]() {
      while (!stop) {
        const boost::posix_time::ptime utc = timeZone->toUtc("2026-03-01T12:00:00");
        if (utc != oneHour && utc != twoHours)
          ++torn;
      }
    });
  }
  // The result is kept and checked only after the joins. An ASSERT here would return with joinable
  // threads, and destroying those ends the process.
  const bool refreshed = testing_support::waitUntil([&]() { return refreshes(counter) >= 8; },
                                                    std::chrono::seconds(120));
  stop = true;
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_TRUE(refreshed) << "the offset was refreshed " << refreshes(counter) << " times";
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace job_launcher::impls::slurm
