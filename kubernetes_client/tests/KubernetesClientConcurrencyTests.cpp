/*
 * Puts the request queue, the client registry, the credential manager and watch streams under load
 * from several threads and checks totals and limits, since the order of events is not fixed. Each
 * test builds its shared object first, starts the threads, joins them and then compares the
 * counters. Those are atomic because handlers run on I/O threads as well as beside the test's own.
 * Where work may go on after the joins, the test polls with waitFor before it checks exact
 * numbers.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>

#include <core/Base64.hpp>

#include <kubernetes_client/CredentialManager.hpp>
#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_client/KubernetesClient.hpp>
#include <kubernetes_client/KubernetesRequestQueue.hpp>
#include <testing/AsioChildTestSupport.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "KubeTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

// More threads than the queue bound of 5 used below, so requests compete for slots.
constexpr int kThreads = 8;

TEST(KubernetesClientConcurrency, EightThreadsQueueAgainstTheFakeAtBoundFive) {
  auto fake = kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
  test_support::IoThreads io(4);
  auto api = std::make_shared<KubernetesApi>(io.context(), fake->url("http"), "test-token", "",
                                             "default", true, "", 500, 5);
  ASSERT_FALSE(api->init());
  // Each thread sends two requests for services, at i = 0 and i = 3, sixteen in all. Four get a
  // 503, so failed and successful requests give back their slots side by side.
  fake->failNext("GET", "/api/v1/services", 4, 503);
  std::atomic<int> mostExecuting{0};
  std::atomic<int> settled{0};
  // The observer is set before any request goes out, so no settlement is missed.
  api->getRequestQueue()->setSettleObserver([&](const KubernetesRequestQueue::SettleRecord& r) {
    int seen = mostExecuting.load();
    // Raises the maximum without a lock. When another thread got in first, the failed exchange
    // reloads seen and the loop decides again: with seen 3 and executing 5, a rival's 4 makes the
    // exchange fail, seen becomes 4 and the next try stores 5.
    while (r.executing > seen && !mostExecuting.compare_exchange_weak(seen, r.executing)) {
    }
    ++settled;
  });

  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::future<kube_test::Outcome>> futures;
      for (int i = 0; i < 6; ++i) {
        const std::string uri = (i % 3 == 0) ? "/api/v1/services" : "/api/v1/nodes";
        futures.push_back(kube_test::send(api->newKubernetesClient(false), "GET",
                                          uri + "?t=" + std::to_string(t)));
      }
      for (auto& future : futures) {
        const kube_test::Outcome outcome = kube_test::await(future);
        if (!outcome.isError && (outcome.status == 200 || outcome.status == 503))
          ++answered;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // Eight threads times six requests makes 48. An equal number of settlements shows that none was
  // lost or settled twice.
  EXPECT_EQ(answered.load(), kThreads * 6);
  EXPECT_EQ(settled.load(), kThreads * 6);
  EXPECT_LE(mostExecuting.load(), 5);
  // Clients may leave the registry shortly after their answers are delivered, so the count is
  // polled.
  EXPECT_TRUE(test_support::FakeKubeApi::waitFor([&] { return api->clientCountForTest() == 0; }));
  api.reset();
}

// Jobs of four pods deleted side by side on four I/O threads, beside blocking paged reads from
// other threads: each deletion completes exactly once, every pod is gone at the end, and every
// read ends with its items.
TEST(KubernetesClientConcurrency, ChainedDeletionsBesideBlockingReads) {
  auto fake = kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
  constexpr int kJobs = 6;
  constexpr int kPods = 4;
  // Each job gets one service and four pods tied to it by the job-name label, which makes 24 pods
  // that the deletions have to find and remove.
  for (int j = 0; j < kJobs; ++j) {
    const std::string job = "job" + std::to_string(j);
    fake->seed("jobs", R"({"metadata":{"name":")" + job + R"("}})");
    fake->seed("services", R"({"metadata":{"name":")" + job + R"(-svc","labels":{"job-name":")" +
                               job + R"("}}})");
    for (int p = 0; p < kPods; ++p) {
      fake->seed("pods", R"({"metadata":{"name":")" + job + "-" + std::to_string(p) +
                             R"(","labels":{"job-name":")" + job + R"("}}})");
    }
  }
  // The api below has a queue bound of 0, meaning none. With a bound, a blocking read would be
  // refused whenever the deletions filled the slots.
  test_support::IoThreads io(4);
  // Pages of three: the reads below take several pages each.
  auto api = std::make_shared<KubernetesApi>(io.context(), fake->url("http"), "test-token", "",
                                             "default", true, "", 3, 0);
  ASSERT_FALSE(api->init());

  std::atomic<int> completions{0};
  std::atomic<int> errors{0};
  for (int j = 0; j < kJobs; ++j) {
    api->fullyDeleteJob(
        "job" + std::to_string(j), [&] { ++completions; }, [&](const core::Error&) { ++errors; });
  }
  std::atomic<int> deliveredReads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        api->listJobsSync(
            [&](const core::json::Array& jobs) {
              // Jobs disappear while the reads run, so a list may hold anything from 0 to 6 items.
              // Just the upper limit is certain.
              if (jobs.getSize() <= static_cast<std::size_t>(kJobs))
                ++deliveredReads;
            },
            [&](const core::Error&) {});
      }
    });
  }
  for (auto& reader : readers)
    reader.join();
  // Errors count towards the end of the wait as well, so a failed deletion shows up in the checks
  // below instead of running into a timeout.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return completions + errors >= kJobs; }));
  EXPECT_TRUE(test_support::FakeKubeApi::waitFor([&] { return api->clientCountForTest() == 0; }));
  EXPECT_EQ(completions.load(), kJobs);
  EXPECT_EQ(errors.load(), 0);
  // Three readers with four reads each make 12.
  EXPECT_EQ(deliveredReads.load(), 12);
  // The server itself is asked for its pods, so the result does not rest on what the api reported.
  EXPECT_EQ(fake->control(R"({"cmd":"list","resource":"pods"})")["items"].getArray().getSize(), 0u);
  api.reset();
}

TEST(KubernetesClientConcurrency, RegistryChangesBesideASweep) {
  test_support::IoThreads io(2);
  auto api = std::make_shared<KubernetesApi>(io.context(), "http://127.0.0.1:1", "t", "", "ns",
                                             true, "", 500, 5);
  ASSERT_FALSE(api->init());
  // Every non-streaming client is past this limit at once.
  api->setClientAgeLimitForTest(-1);
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop)
      api->sweepClients();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Even threads create streams, which the sweep leaves alone. Odd ones create plain
        // clients, which the sweeper may take out before the removal in the next statement, so
        // that removal has to cope with a client already gone.
        auto client =
            boost::dynamic_pointer_cast<KubernetesClient>(api->newKubernetesClient(t % 2 == 0));
        api->removeKubernetesClient(client);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // The sweeper is stopped after the other threads have ended, so that it runs beside all 1600
  // registrations.
  stop = true;
  sweeper.join();
  EXPECT_EQ(api->clientCountForTest(), 0u);
  api.reset();
}

TEST(KubernetesClientConcurrency, TokenReadsBesideReloadsSeeOneWholeToken) {
  testing_support::TempDir dir;
  const std::string path = dir.file("token");
  // Each token repeats a single letter, so a mixture of the two equals neither. At 4096 characters
  // it is stored outside the string object, where an unguarded read could meet a buffer being
  // replaced.
  const std::string first(4096, 'a');
  const std::string second(4096, 'b');
  auto write = [&](const std::string& token) {
    // Replaced whole, as a rotated secret is, so a reload never reads half a file.
    const std::string temporary = path + ".new";
    // The stream is closed at the end of this statement, before the rename puts the complete file
    // in place.
    std::ofstream(temporary, std::ios::trunc) << token << "\n";
    std::filesystem::rename(temporary, path);
  };
  write(first);
  CredentialManager credentials(first, path);

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads - 1; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string token = credentials.getAuthToken();
        if (token != first && token != second)
          ++mixed;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // The manager starts with the first token and round 0 writes the second, so every one of the
    // 300 reloads changes the value under the readers.
    write(i % 2 == 0 ? second : first);
    EXPECT_FALSE(credentials.reloadAuthToken());
  }
  stop = true;
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

// Watches opened from several threads whose ends race: the server ends each stream while the
// test fires its local timer from another thread, and the handles go from a third. Each
// stream reports exactly one end, and the registry empties.
TEST(KubernetesClientConcurrency, StreamEndsRaceTheLocalTimerAndTheRelease) {
  auto fake = kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
  auto dependencies = std::make_shared<kube_test::ManualTimerDependencies>();
  kube_test::ApiOnFake::Settings settings;
  // With manual timers a stream's local time limit runs out when the test says so, not after the
  // real 180 seconds.
  settings.dependencies = dependencies;
  kube_test::ApiOnFake setup(*fake, "http", settings);
  const std::string line = R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"p"}}})"
                           "\n";
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    // One script is queued for each watch of the round: two objects, then the server closes the
    // stream.
    for (int i = 0; i < kThreads; ++i)
      fake->streamNext("/api/v1/namespaces/default/pods", {line, line}, "close");
    std::vector<IKubernetesApi::StreamHandle> handles(kThreads);
    std::vector<std::shared_ptr<kube_test::ManualTimer>> timers(kThreads);
    // Held by the handlers too: a delivery already under way when its stream ended may still
    // count after the round.
    auto ends = std::make_shared<std::vector<std::atomic<int>>>(kThreads);
    auto objects = std::make_shared<std::vector<std::atomic<int>>>(kThreads);
    std::vector<std::thread> openers;
    std::mutex timersMutex;
    for (int i = 0; i < kThreads; ++i) {
      openers.emplace_back([&, i] {
        IKubernetesApi::StreamHandle handle = setup.api->watchPods(
            180, std::nullopt, false, [objects, i](const core::json::Object&) { ++(*objects)[i]; },
            [ends, i](const core::Error&) { ++(*ends)[i]; });
        std::lock_guard<std::mutex> guard(timersMutex);
        handles[i] = handle;
        timers[i] = dependencies->lastTimer();
      });
    }
    for (auto& thread : openers)
      thread.join();
    // The timers fire while the streams arrive and end on the I/O threads.
    std::thread firer([&] {
      for (int i = 0; i < kThreads; ++i)
        timers[i]->fire();
    });
    firer.join();
    // Waiting for more than 0 rather than for exactly 1 keeps a doubled end from stalling here;
    // the exact count is checked once the handles are gone.
    for (int i = 0; i < kThreads; ++i)
      ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return (*ends)[i].load() > 0; }));
    std::thread releaser([&] { handles.clear(); });
    releaser.join();
    ASSERT_TRUE(setup.registryEmpties());
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ((*ends)[i].load(), 1) << "stream " << i;
      // Two objects were scripted for each stream. Fewer arrive when the timer ends it first, and
      // more would mean that one was delivered twice.
      EXPECT_LE((*objects)[i].load(), 2);
    }
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
