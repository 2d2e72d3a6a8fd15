// Linked into every test program that opens websocket connections: before the program ends,
// the connections its tests opened must have wound down. Their threads use statics that the
// end of the process destroys, and a client that never ends its threads is a fault of its own.

#include <chrono>

#include <gtest/gtest.h>

#include <kubernetes_client/WebsocketClient.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

class WebsocketWindDown : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(waitForWebsocketClients(std::chrono::seconds(30)))
        << "websocket client threads still run 30 s after the last test";
  }
};

const ::testing::Environment* const kWindDown =
    ::testing::AddGlobalTestEnvironment(new WebsocketWindDown());

}  // namespace
}  // namespace job_launcher::impls::kubernetes
