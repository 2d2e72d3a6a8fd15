// Every accepted request gets exactly one outcome, while answers race their deadlines and a
// plugin is killed and replaced in the middle of the traffic.

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/PluginManager.hpp>

#include "PluginManagerTestSupport.hpp"

#include <testing/TestPaths.hpp>

namespace job_launcher::plugins {
namespace {

using launcher_test::jobStateAnswer;
using launcher_test::jobStateRequest;
using launcher_test::ManagerRun;
using launcher_test::Outcome;

struct Sent {
  std::string cluster;
  bool accepted = false;
  Outcome outcome;
};

TEST(PluginManagerOutcomes, ExactlyOneOutcomePerRequest) {
  constexpr int kRequests = 2000;
  constexpr int kSenders = 4;
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  // Answers between 0.9 and 1.1 s: about half of them race the one-second deadline.
  const std::string answer = jobStateAnswer("\"delayMs\":900,\"jitterMs\":200,");
  for (const char* name : {"a", "b"})
    run.add(name, "{\"requests\":{\"3\":[" + answer + "]}}");
  ManagerRun::Options options;
  options.threads = 4;
  options.requestTimeoutMicroseconds = 1000 * 1000;
  std::shared_ptr<PluginManager> manager = run.make(options);
  ASSERT_FALSE(manager->start());
  const pid_t victim = run.cluster("a").pid();

  std::vector<std::unique_ptr<Sent>> sent(kRequests);
  const char* const targets[] = {"a", "b", "*"};
  auto send = [&](int from, int to) {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s]() {
        for (int i = from + s; i < to; i += kSenders) {
          auto entry = std::make_unique<Sent>();
          entry->cluster = targets[i % 3];
          Outcome& outcome = entry->outcome;
          entry->accepted = !manager->sendRequest(entry->cluster, jobStateRequest(),
                                                  outcome.handler<JobStateResponse>(),
                                                  outcome.onError(), outcome.onComplete());
          sent[i] = std::move(entry);
        }
      });
    }
    for (std::thread& sender : senders)
      sender.join();
  };
  send(0, kRequests / 2);
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  send(kRequests / 2, kRequests);

  int accepted = 0;
  for (const auto& entry : sent) {
    if (entry->accepted) {
      ++accepted;
      ASSERT_TRUE(entry->outcome.waitEnded(std::chrono::seconds(120)));
    }
  }
  EXPECT_GT(accepted, kRequests / 2);
  // After stop no callback can come any more.
  run.stop();

  int completed = 0;
  int failed = 0;
  for (const auto& entry : sent) {
    SCOPED_TRACE(entry->cluster);
    Outcome& outcome = entry->outcome;
    const std::size_t errors = outcome.errors().size();
    if (!entry->accepted) {
      EXPECT_EQ(outcome.responses() + errors + outcome.completions(), 0U);
      continue;
    }
    const std::size_t clusters = entry->cluster == "*" ? 2 : 1;
    if (outcome.completions() == 1) {
      ++completed;
      EXPECT_EQ(errors, 0U);
      // "*" sent while the killed plugin was being replaced reached only the other one.
      EXPECT_GE(outcome.responses(), 1U);
      EXPECT_LE(outcome.responses(), clusters);
    } else {
      ++failed;
      EXPECT_EQ(outcome.completions(), 0);
      EXPECT_EQ(errors, 1U);
      // A single-cluster request never sees its handler once it failed; an all-clusters one
      // may have collected answers first.
      if (clusters == 1) {
        EXPECT_EQ(outcome.responses(), 0U);
      }
    }
    if (clusters == 1) {
      EXPECT_EQ(outcome.lateCalls(), 0);
    }
  }
  EXPECT_EQ(completed + failed, accepted);
}

}  // namespace
}  // namespace job_launcher::plugins
