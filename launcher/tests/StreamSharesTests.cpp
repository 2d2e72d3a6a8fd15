// What one caller's open streams may hold together: their number, the bytes each waits on
// before its producer is asked to pause, and the bytes they may have waiting at all; and a
// stream context that holds a share and is dropped for its caller's bytes.

#include <launcher/StreamShares.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include <testing/WaitUntil.hpp>

#include "StreamingSupport.hpp"

namespace {

using server_core::http::StreamShare;
using server_core::http::StreamShareLimits;
using server_core::http::StreamShares;

constexpr std::size_t kMiB = 1024 * 1024;

StreamShareLimits smallLimits() {
  StreamShareLimits limits;
  limits.maxStreams = 3;
  limits.pauseBudget = 3 * kMiB;
  limits.waitingLimit = 4 * kMiB;
  return limits;
}

// A caller gets no more streams than its share, another caller's are its own, and a stream
// that ends gives its place back.
TEST(StreamShares, OneCallersStreamsAreCountedApartFromOthers) {
  StreamShares shares(smallLimits());
  std::vector<std::shared_ptr<StreamShare>> alice;
  for (int i = 0; i < 3; ++i) {
    alice.push_back(shares.open("vx-alice"));
    ASSERT_TRUE(alice.back()) << i;
  }
  EXPECT_FALSE(shares.open("vx-alice"));
  std::shared_ptr<StreamShare> bob = shares.open("vx-bob");
  EXPECT_TRUE(bob);
  EXPECT_EQ(shares.openStreams("vx-alice"), 3);
  EXPECT_EQ(shares.openStreams("vx-bob"), 1);

  alice.pop_back();
  EXPECT_EQ(shares.openStreams("vx-alice"), 2);
  alice.push_back(shares.open("vx-alice"));
  EXPECT_TRUE(alice.back());
  alice.clear();
  bob.reset();
  EXPECT_EQ(shares.openStreams("vx-alice"), 0);
  EXPECT_EQ(shares.openStreams("vx-bob"), 0);
}

// The pause budget is shared among the caller's open streams, never below the least a stream
// waits on nor above what the stream allows itself; the waiting limit counts the bytes of
// every stream of the caller, and of no other caller.
TEST(StreamShares, PauseFigureAndWaitingLimitFollowTheCallersStreams) {
  StreamShares shares(smallLimits());
  std::shared_ptr<StreamShare> first = shares.open("vx-alice");
  EXPECT_EQ(first->pauseAtBytes(2 * kMiB), 2 * kMiB);
  std::shared_ptr<StreamShare> second = shares.open("vx-alice");
  std::shared_ptr<StreamShare> third = shares.open("vx-alice");
  EXPECT_EQ(first->pauseAtBytes(2 * kMiB), kMiB);
  EXPECT_EQ(first->pauseAtBytes(kMiB / 2), kMiB / 2);

  StreamShareLimits tiny = smallLimits();
  tiny.pauseBudget = 3 * 1024;
  StreamShares small(tiny);
  std::shared_ptr<StreamShare> only = small.open("vx-alice");
  EXPECT_EQ(only->pauseAtBytes(2 * kMiB), StreamShare::kMinPauseAtBytes);

  first->setWaiting(3 * kMiB);
  EXPECT_EQ(shares.waitingBytes("vx-alice"), 3 * kMiB);
  EXPECT_FALSE(second->callerOverLimit(kMiB));
  EXPECT_TRUE(second->callerOverLimit(kMiB + 1));
  // A stream's own bytes are counted once, however often they change.
  first->setWaiting(2 * kMiB);
  EXPECT_TRUE(first->callerOverLimit(4 * kMiB + 1));
  EXPECT_FALSE(first->callerOverLimit(4 * kMiB));
  std::shared_ptr<StreamShare> bob = shares.open("vx-bob");
  EXPECT_FALSE(bob->callerOverLimit(4 * kMiB));
  first.reset();
  EXPECT_EQ(shares.waitingBytes("vx-alice"), 0u);
  EXPECT_FALSE(third->callerOverLimit(4 * kMiB));
}

// A stream whose caller's other streams hold most of the waiting limit is dropped, as a caller
// that does not read, once its own chunks would take the caller past it; its share goes with
// the connection.
TEST(StreamShares, AStreamIsDroppedWhenItsCallersStreamsHoldTooMuch) {
  StreamShares shares(smallLimits());
  std::shared_ptr<StreamShare> other = shares.open("vx-alice");
  other->setWaiting(3 * kMiB);
  test_support::LogCapture log;
  launcher_test::WatchedStreamingServer watched;
  launcher_test::StreamClient client(watched.server.port());
  auto context = watched.server.nextContext();
  ASSERT_TRUE(context);
  context->setStreamShare(shares.open("vx-alice"));
  EXPECT_EQ(shares.openStreams("vx-alice"), 2);
  // The client reads nothing: the socket takes what it can, then the chunks wait.
  const std::string quarter(256 * 1024, 'x');
  for (int i = 0; i < 256 && watched.closedCalls.load() == 0; ++i) {
    context->writeStreamChunk(quarter, 200, "text/plain");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(testing_support::waitUntil([&] { return watched.closedCalls.load() == 1; },
                                         std::chrono::seconds(60)));
  EXPECT_EQ(log.count(core::log::LogLevel::WARNING,
                      {"Closing a streaming connection whose caller does not read: its caller's "
                       "streams have more than 4194304 bytes waiting to be written"}),
            1u);
  EXPECT_TRUE(testing_support::waitUntil([&] { return shares.openStreams("vx-alice") == 1; },
                                         std::chrono::seconds(60)));
  EXPECT_EQ(shares.waitingBytes("vx-alice"), 3 * kMiB);
}

}  // namespace
