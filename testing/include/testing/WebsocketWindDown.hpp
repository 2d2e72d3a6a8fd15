// Included by the test programs that open websocket connections: before such a program ends,
// the connections its tests opened must have wound down. Their threads use statics that the
// end of the process destroys, and a client that never ends its threads is a fault of its own.

#ifndef TESTING_WEBSOCKET_WIND_DOWN_HPP
#define TESTING_WEBSOCKET_WIND_DOWN_HPP

#include <chrono>

#include <gtest/gtest.h>

#include <kubernetes_client/WebsocketClient.hpp>

namespace test_support {

class WebsocketWindDown : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(job_launcher::impls::kubernetes::waitForWebsocketClients(std::chrono::seconds(30)))
        << "websocket client threads still run 30 s after the last test";
  }
};

// Registered once per program, however many of its files include this.
inline ::testing::Environment* const kWebsocketWindDown =
    ::testing::AddGlobalTestEnvironment(new WebsocketWindDown());

}  // namespace test_support

#endif  // TESTING_WEBSOCKET_WIND_DOWN_HPP
