// Stream responses handled by several manager threads at once: each request sees each
// cluster's responses in sequence order and one at a time, and a stream whose completion races
// a plugin restart ends exactly once.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/PluginManager.hpp>

#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>

#include "PluginManagerTestSupport.hpp"

namespace job_launcher::plugins {
namespace {

using launcher_test::ManagerRun;
using launcher_test::nextRequestId;
using launcher_test::Outcome;

// Status responses numbered 1..count for the request answered, written in a shuffled order a
// millisecond apart.
std::string shuffledStatusScript(int count, std::uint64_t seed) {
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i)
    order[i] = i + 1;
  // The fixed seed repeats the same order on each run with the same library, and a different seed
  // per cluster gives the two plugins different orders.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  std::string actions;
  for (int seqId : order) {
    // The status text repeats the sequence number, so the handler can tell from a delivered
    // response which place it had.
    actions += std::string(actions.empty() ? "" : ",") +
               "{\"delayMs\":1,\"frame\":{\"messageType\":3,\"requestId\":0,\"responseId\":1,"
               "\"sequences\":[{\"requestId\":\"$requestId\",\"seqId\":" +
               std::to_string(seqId) + "}],\"id\":\"j\",\"name\":\"j\",\"status\":\"" +
               std::to_string(seqId) + "\"}}";
  }
  return "{\"requests\":{\"4\":[" + actions + "]}}";
}

// Both plugins write their numbers shuffled, so the ascending lists expected at the end can only
// come from reordering on the manager's side. Four manager threads give deliveries the chance to
// overlap.
TEST(PluginManagerStreamOrder, EachClusterInOrderAndOneDeliveryAtATime) {
  constexpr int kCount = 200;
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("a", shuffledStatusScript(kCount, 1));
  run.add("b", shuffledStatusScript(kCount, 2));
  ManagerRun::Options options;
  options.threads = 4;
  std::shared_ptr<PluginManager> manager = run.make(options);
  ASSERT_FALSE(manager->start());

  std::mutex mutex;
  std::map<std::string, std::vector<int>> seen;
  std::atomic<bool> inHandler{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> delivered{0};
  Outcome outcome;
  std::shared_ptr<StreamHandle> handle;
  ASSERT_FALSE(manager->sendStreamRequest(
      "*", JobStatusRequest(nextRequestId(), "vx-bob", "*", "*", "*", false), handle,
      [&](const std::shared_ptr<JobStatusResponse>& response) {
        // The exchange returns the previous value, so a call that enters while another is still
        // inside reads true and counts an overlap. It comes before the lock, which would otherwise
        // make the calls take turns and hide the overlap.
        if (inHandler.exchange(true))
          ++overlaps;
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen[response->getClusterName()].push_back(
              std::stoi(response->toJson()["status"].getString()));
        }
        inHandler = false;
        // Counted last, so that once the total is reached each counted response is already in the
        // map.
        ++delivered;
      },
      outcome.onError(), outcome.onComplete()));
  // The scripted statuses carry no completion mark, so the test waits for the number of
  // deliveries, 2 * 200 = 400, and not for an end of the stream.
  ASSERT_TRUE(testing_support::waitUntil([&] { return delivered.load() >= 2 * kCount; },
                                         std::chrono::seconds(120)));
  std::vector<int> expected(kCount);
  for (int i = 0; i < kCount; ++i)
    expected[i] = i + 1;
  std::lock_guard<std::mutex> lock(mutex);
  // Comparing whole vectors catches a lost or repeated response as well as a misplaced one.
  EXPECT_EQ(seen["a"], expected);
  EXPECT_EQ(seen["b"], expected);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(outcome.errors().empty());
}

TEST(PluginManagerStreamOrder, CompletionRacingARestartEndsTheStreamOnce) {
  std::string actions;
  for (int seqId = 1; seqId <= 60; ++seqId) {
    // Only number 60 is marked complete, so the stream can complete normally only if the plugin
    // gets that far before it is killed.
    actions += std::string(actions.empty() ? "" : ",") +
               "{\"delayMs\":1,\"frame\":{\"messageType\":5,\"requestId\":\"$requestId\","
               "\"responseId\":1,\"seqId\":" +
               std::to_string(seqId) + ",\"complete\":" + (seqId == 60 ? "true" : "false") +
               ",\"output\":\"x\",\"outputType\":\"stdout\"}}";
  }
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("c", "{\"requests\":{\"6\":[" + actions + "]}}");
  ManagerRun::Options options;
  options.threads = 4;
  std::shared_ptr<PluginManager> manager = run.make(options);
  ASSERT_FALSE(manager->start());

  // Each round after the first runs against the plugin that replaced the one killed in the round
  // before.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(testing_support::waitUntil([&] { return manager->getPlugin("c") != nullptr; },
                                           std::chrono::seconds(60)));
    // Taken before the request, so that the kill hits the instance that answers it and the later
    // wait can tell the replacement by its different pid.
    const pid_t pid = run.cluster("c").pid();
    Outcome outcome;
    std::shared_ptr<StreamHandle> handle;
    ASSERT_FALSE(manager->sendStreamRequest(
        "c", JobOutputRequest(nextRequestId(), "vx-bob", "*", "e", "j", JobOutputBoth), handle,
        outcome.handler<JobOutputResponse>(), outcome.onError(), outcome.onComplete()));
    // Half of the 60 frames have arrived by now and the rest follow about a millisecond apart,
    // which puts the kill close to the completion. Either may win.
    ASSERT_TRUE(testing_support::waitUntil([&] { return outcome.responses() >= 30u; },
                                           std::chrono::seconds(60)));
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(outcome.waitEnded());
    // Let a second ending, if there were one, arrive before counting.
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return manager->getPlugin("c") != nullptr && run.cluster("c").pid() != pid; },
        std::chrono::seconds(60)));
    // One completion and no error, or no completion and one error, both add up to 1. A stream that
    // completed and then also failed with the restart would give 2.
    EXPECT_EQ(outcome.completions() + static_cast<int>(outcome.errors().size()), 1);
    EXPECT_EQ(outcome.lateCalls(), 0);
  }
}

}  // namespace
}  // namespace job_launcher::plugins
