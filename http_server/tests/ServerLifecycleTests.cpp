// The test server program under load and faults: stop on SIGTERM with held connections,
// handlers that throw, clients that vanish, descriptor exhaustion and the connection limit.

#include <signal.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerProcess.hpp"

namespace http_server_test {
namespace {

TEST(ServerLifecycle, SigtermClosesHeldConnectionsAndExitsCleanly) {
  ServerProcess server({});
  ASSERT_TRUE(server.serving()) << server.log();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(server.endpoint()));
    held.back()->send("GET /later?ms=60000 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  // The held requests have been dispatched once /counts sees them.
  ASSERT_TRUE(eventually([&] {
    return countOf(RawResponse(get(server.endpoint(), "/counts")).body, "started") >= 4;
  }));
  EXPECT_EQ(server.terminate(), 0);
  for (auto& client : held)
    EXPECT_TRUE(client->closedByServer());
  EXPECT_EQ(server.logCount(" ERROR "), 0u) << server.log();
}

TEST(ServerLifecycle, ThrowingTasksCostNoServiceThread) {
  ServerProcess server({"--threads", "4"});
  ASSERT_TRUE(server.serving()) << server.log();
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(get(server.endpoint(), "/post-throw").find("posted"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return server.logCount("Unexpected exception: ") == 10; }))
      << server.log();
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(RawResponse(get(server.endpoint(), "/x")).statusLine(), "HTTP/1.1 200 OK") << i;
  EXPECT_EQ(server.logCount("Unexpected exception: thrown by a posted task"), 10u);
  EXPECT_EQ(server.terminate(), 0);
}

// Clients that leave before their request is complete, while it is answered, and after the
// answer: every dispatched request is counted once as finished or dropped, and nothing stays.
TEST(ServerLifecycle, VanishingClientsLeaveCountsBalancedAndNoDescriptors) {
  ServerProcess server({"--threads", "4"});
  ASSERT_TRUE(server.serving()) << server.log();
  const Endpoint endpoint = server.endpoint();
  ASSERT_NE(get(endpoint, "/warm-up").find("200 OK"), std::string::npos);
  // At most: the warm-up connection may still be closing when counted.
  const std::size_t baseline = server.openDescriptors();

  const std::string form =
      "--XX\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc\r\n--XX--\r\n";
  const std::string upload =
      "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; "
      "boundary=XX\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  long dispatched = 1;  // the warm-up
  for (int i = 0; i < 1000; ++i) {
    Client client(endpoint);
    switch (i % 5) {
      case 0:  // before: half a request
        client.send("GET /a HTTP/1.1\r\nHost: loc");
        client.closeNow();
        break;
      case 1:  // during: the answer comes after the client has gone
        client.send("GET /later?ms=5 HTTP/1.1\r\nHost: localhost\r\n\r\n");
        client.closeNow();
        ++dispatched;
        break;
      case 2:  // after
        client.send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
        client.readAll();
        ++dispatched;
        break;
      case 3:  // an upload is not dispatched as a request
        client.send(upload);
        EXPECT_NE(client.readAll().find("uploaded " + std::to_string(form.size())),
                  std::string::npos);
        break;
      case 4:  // not found through a method the server refuses: not dispatched either
        client.send("TRACE /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
        client.closeNow();
        break;
    }
  }

  std::string counts;
  ASSERT_TRUE(eventually([&] {
    counts = RawResponse(get(endpoint, "/counts")).body;
    ++dispatched;
    // The previous /counts connection may still be closing when this one is counted.
    return countOf(counts, "finished") + countOf(counts, "dropped") + 1 ==
               countOf(counts, "started") &&
           countOf(counts, "active") == 1;
  })) << counts;
  EXPECT_EQ(countOf(counts, "started"), dispatched) << counts;
  EXPECT_EQ(countOf(counts, "active"), 1) << counts;  // the /counts request itself
  EXPECT_TRUE(eventually([&] { return server.openDescriptors() <= baseline; }))
      << server.openDescriptors() << " descriptors, " << baseline << " at the start";
  EXPECT_EQ(server.terminate(), 0);
}

// Takes the paths an exhausted server takes (an error and a warning logged, a timer, a
// connection served), so that the sanitizers' type checks need no descriptor later.
// With `holdOnce`, also a hold of no time (the next client may then meet an exhausted
// server, which a server that aborts must not).
void warmUp(ServerProcess& server, bool holdOnce) {
  get(server.endpoint(), "/later?ms=1");
  get(server.endpoint(), "/x", "Origin: http://elsewhere\r\n");
  roundTrip(server.endpoint(), "TRACE /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  if (holdOnce) {
    get(server.endpoint(), "/hold-fds?ms=0");
    ASSERT_TRUE(eventually([&] { return server.logCount("Freed the held descriptors") == 1; }));
  }
}

TEST(ServerLifecycle, DescriptorExhaustionBacksOffAndResumes) {
  ServerProcess server({"--debug", "--name", "Exhausted"}, {"prlimit", "--nofile=256:"});
  ASSERT_TRUE(server.serving()) << server.log();
  warmUp(server, true);
  EXPECT_NE(get(server.endpoint(), "/hold-fds?ms=1500").find("holding"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return server.logCount("Holding every free descriptor") == 2; }));
  // Queued in the listen backlog until the descriptors are free again.
  RawResponse late(get(server.endpoint(), "/after"));
  EXPECT_EQ(late.statusLine(), "HTTP/1.1 200 OK");
  const std::string log = server.log();
  EXPECT_GE(server.logCount("WARNING Resource exhaustion error occurred (continuing to run)"), 1u)
      << log;
  EXPECT_GE(server.logCount("DEBUG Exhausted - backing off 100ms before re-accepting after "
                            "resource exhaustion"),
            1u);
  EXPECT_GE(server.logCount("system error 24 "), 1u);
  EXPECT_EQ(server.terminate(), 0);
}

TEST(ServerLifecycle, DescriptorExhaustionAbortsWhenAsked) {
  ServerProcess server({"--abort"}, {"prlimit", "--nofile=256:", "--core=0"});
  ASSERT_TRUE(server.serving()) << server.log();
  warmUp(server, false);
  EXPECT_NE(get(server.endpoint(), "/hold-fds?ms=60000").find("holding"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return server.logCount("Holding every free descriptor") == 1; }));
  // Any connection now makes it abort. One from elsewhere on the machine can come first (a
  // test reaching a port it took for free, which the kernel then gave this server, is one
  // way); ours is then refused, and the abort is the same.
  std::unique_ptr<Client> client;
  try {
    client = std::make_unique<Client>(server.endpoint());
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(server.wait(), 128 + SIGABRT);
  EXPECT_EQ(server.logCount("ERROR (ABORTING SERVER): Resource exhaustion"), 1u) << server.log();
}

// Idle clients beyond three quarters of the descriptor limit are turned away at once, so
// they cannot make a server that aborts on EMFILE abort; the read deadline frees the rest.
TEST(ServerLifecycle, IdleClientsCannotExhaustDescriptors) {
  ServerProcess server({"--abort", "--read-timeout-ms", "1000"}, {"prlimit", "--nofile=256:"});
  ASSERT_TRUE(server.serving()) << server.log();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i)
    idle.push_back(std::make_unique<Client>(server.endpoint()));

  std::size_t turnedAway = 0;
  std::size_t timedOut = 0;
  for (auto& client : idle) {
    const std::string answer = client->readAll();
    if (answer.empty())
      ++turnedAway;
    else if (answer.rfind("HTTP/1.1 408", 0) == 0)
      ++timedOut;
  }
  EXPECT_GE(turnedAway, 1u);
  EXPECT_EQ(turnedAway + timedOut, 300u);
  EXPECT_EQ(server.logCount("WARNING Connection limit reached (192); new connections are closed"),
            1u)
      << server.log();
  EXPECT_EQ(RawResponse(get(server.endpoint(), "/x")).statusLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace http_server_test
