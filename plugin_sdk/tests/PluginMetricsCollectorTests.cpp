/*
 * Checks which conditions make start() of the metrics timer fail, which make it do nothing, and
 * that stop() may follow in either case.
 */
#include <plugin_sdk/PluginMetricsCollector.hpp>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <plugin_sdk/FrameworkCommunicator.hpp>

namespace {

using job_launcher::impls::FrameworkCommunicator;
using job_launcher::impls::PluginMetricsCollector;

TEST(PluginMetricsCollectorTest, StartRefusesWhatCannotRunTheTimer) {
  auto communicator = std::make_shared<FrameworkCommunicator>(0, 2, [](const core::Error&) {});
  // Stopping the context by hand puts it in the state that the second case needs.
  communicator->ioContext().stop();
  struct Case {
    std::shared_ptr<FrameworkCommunicator> communicator;
    std::string description;
  };
  const Case cases[] = {
      {nullptr, "Cannot start metrics collection: communicator is null."},
      {communicator, "Cannot start metrics collection: io_context is stopped."},
  };
  for (const Case& c : cases) {
    auto collector =
        std::make_shared<PluginMetricsCollector>(c.communicator, nullptr, std::chrono::seconds(1));
    core::Error error = collector->start();
    ASSERT_TRUE(error) << c.description;
    // 22 is EINVAL on Linux. Both refusals share it, so only the description tells them apart.
    EXPECT_EQ(error.getCode(), 22);
    EXPECT_EQ(error.getProperty("description"), c.description);
    // Nothing was started, so stop has nothing to do.
    collector->stop();
  }
}

TEST(PluginMetricsCollectorTest, ZeroIntervalStartsNothingEvenWithoutCommunicator) {
  auto collector =
      std::make_shared<PluginMetricsCollector>(nullptr, nullptr, std::chrono::seconds(0));
  // A zero interval has to win over the null communicator, which would otherwise be refused. The
  // second call shows that a start without effect may be repeated.
  EXPECT_FALSE(collector->start());
  EXPECT_FALSE(collector->start());
  collector->stop();
}

}  // namespace
