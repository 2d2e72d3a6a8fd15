// The load-balancing objects under threads: a node's status stream that ends, idles and fails
// while job fetches copy its state from other threads, and a proxied output stream whose job
// ends here while the peer's answer ends. Recording clients, so that every thread drives the
// handlers itself; also run under ThreadSanitizer.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <local_plugin/FileUtils.hpp>
#include <local_plugin/Node.hpp>
#include <local_plugin/NodeManager.hpp>
#include <local_plugin/ProxiedOutputStream.hpp>
#include <shared_core/system/PosixSystem.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/TestSupport.hpp>

#include "PeerTestSupport.hpp"

namespace job_launcher::impls::local {
namespace {

using namespace peer_test;

constexpr char kConcurrentPeer[] = "127.0.0.3";

class LoadBalancingConcurrency : public ::testing::Test {
 protected:
  test_support::IoThreads threads_{1};
  boost::asio::io_context& io_ = threads_.context();
};

// Each round: the stream's end and its idle timer race (one new stream only), while other
// threads fetch jobs on copies of the stream's state and the stream's client fails.
TEST_F(LoadBalancingConcurrency, StreamEndsIdlesAndFailsWhileFetchesCopyIt) {
  auto manager = std::make_shared<RecordingManager>();
  auto deps = std::make_shared<PeerDependencies>(false);
  NodeSettings settings;
  settings.serverUser = "vx-server";
  settings.pluginName = "Local";
  settings.port = "1";
  settings.streamIdleTimeout = boost::posix_time::seconds(2);
  settings.maxLineSize = 1 << 20;
  settings.ioContext = &io_;
  auto node = std::make_shared<Node>(kConcurrentPeer, std::vector<std::string>{"127.0.0.4"},
                                     manager, settings, deps);
  node->start();
  deps->fakesFor("/jobs").front()->respond(200, "[]");
  const std::string entry = statusEntry(encodedJobId("Local", "j"), "Running");

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::size_t known = deps->fakes().size();
    auto streams = deps->fakesFor("/jobs/status");
    ASSERT_FALSE(streams.empty());
    boost::shared_ptr<FakeAsyncClient> stream = streams.back();
    const std::size_t before = streams.size();
    ASSERT_TRUE(stream->chunk(entry));
    std::vector<std::shared_ptr<ManualTimer>> idle =
        deps->timers.pending(settings.streamIdleTimeout);
    ASSERT_EQ(idle.size(), 1u);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      while (!go) {
      }
      stream->chunk("");
    });
    threads.emplace_back([&] {
      while (!go) {
      }
      idle.front()->fire();
    });
    threads.emplace_back([&] {
      while (!go) {
      }
      for (int i = 0; i < 5; ++i)
        node->getJob(encodedJobId("Local", "j" + std::to_string(i)), 0);
    });
    go = true;
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(deps->fakesFor("/jobs/status").size(), before + 1);
    // The fetches' clients fail while the new stream's client moves to its next address.
    std::vector<std::thread> failures;
    const auto clients = deps->fakes();
    for (std::size_t i = known; i < clients.size(); ++i) {
      if (clients[i]->path() != "/jobs/status")
        failures.emplace_back(
            [client = clients[i]] { client->fail(core::systemError(111, ERROR_LOCATION)); });
    }
    failures.emplace_back([&] {
      deps->fakesFor("/jobs/status").back()->fail(core::systemError(111, ERROR_LOCATION));
    });
    for (std::thread& thread : failures)
      thread.join();
  }
}

// The job's end here (endStream) and the peer's end of the answer race: the completion comes
// once, and the stream is released afterwards either way.
TEST_F(LoadBalancingConcurrency, EndedJobAndEndedAnswerReleaseTheStreamOnce) {
  testing_support::TempDir dir;
  FileUtils files("host-a", core::FilePath(dir.str()), false);

  class Peers : public NodeManager::IDependencies {
   public:
    NodePtr createNode(const std::string& hostname, const std::vector<std::string>& addresses,
                       const std::weak_ptr<INodeManager>& manager,
                       const NodeSettings& settings) override {
      return std::make_shared<Node>(hostname, addresses, manager, settings, nodeDependencies);
    }
    core::TimerPtr createTimer(boost::asio::io_context&) override {
      return nodeDependencies->timers.make();
    }
    core::Error getIpAddresses(std::vector<core::system::posix::IpAddress>&, bool) override {
      return core::Success();
    }
    std::shared_ptr<PeerDependencies> nodeDependencies = std::make_shared<PeerDependencies>(false);
  };
  auto peers = std::make_shared<Peers>();
  auto manager = std::make_shared<NodeManager>(io_, files, "Local", "host-a", "external",
                                               boost::posix_time::seconds(10),
                                               boost::posix_time::pos_infin, peers);
  manager->upsertNode(kConcurrentPeer, {});

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> completions{0};
    std::weak_ptr<ProxiedOutputStream> watched;
    boost::shared_ptr<FakeAsyncClient> client;
    {
      auto stream = std::make_shared<ProxiedOutputStream>(
          manager, kConcurrentPeer, 2, encodedJobId("Local", "j"), "vx-alice",
          [&completions](core::json::Object&, bool complete) { completions += complete ? 1 : 0; },
          [] {});
      ASSERT_FALSE(stream->init());
      watched = stream;
      client = peers->nodeDependencies->fakes().back();
      ASSERT_TRUE(client->chunk(R"({"output":"x","outputType":"stdout"})"
                                "\n"));
      std::atomic<bool> go{false};
      std::thread ender([&] {
        while (!go) {
        }
        stream->endStream();
      });
      std::thread peer([&] {
        while (!go) {
        }
        client->chunk("");
      });
      go = true;
      ender.join();
      peer.join();
    }
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(watched.expired());
  }
}

}  // namespace
}  // namespace job_launcher::impls::local
