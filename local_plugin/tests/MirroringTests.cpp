// Mirroring a peer's jobs through a node: the full fetch, the job status stream and the fetch
// of single jobs, against a scripted peer on loopback (its answers on the wire, in order) and
// against recording clients whose answers the test plays (for the comparison table and the
// random chunks). Timers wait until the test fires them, so every delay is checked as what
// the node asked for, without waiting it out.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <local_plugin/Node.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScriptedServer.hpp>
#include <testing/WaitUntil.hpp>

#include "PeerTestSupport.hpp"

namespace job_launcher::impls::local {
namespace {

using namespace std::chrono_literals;
using core::log::LogLevel;
using namespace peer_test;
using testing_support::Script;
using testing_support::ScriptedServer;

constexpr char kPeer[] = "127.0.0.3";
constexpr char kCluster[] = "Local";

boost::posix_time::time_duration secs(int n) {
  return boost::posix_time::seconds(n);
}

std::string jsonArray(const std::vector<core::json::Object>& records) {
  core::json::Array array;
  for (const core::json::Object& record : records)
    array.push_back(record);
  return array.write();
}

class MirroringTest : public ::testing::Test {
 protected:
  void TearDown() override { node_.reset(); }

  // A node of the peer at 127.0.0.3 on `port`, with real clients or recording ones.
  std::shared_ptr<Node> makeNode(
      bool realClients, unsigned short port = 1,
      const boost::posix_time::time_duration& idleTimeout = boost::posix_time::pos_infin) {
    deps_ = std::make_shared<PeerDependencies>(realClients);
    NodeSettings settings;
    settings.serverUser = "vx-server";
    settings.pluginName = kCluster;
    settings.port = std::to_string(port);
    settings.connectionTimeout = secs(10);
    settings.streamIdleTimeout = idleTimeout;
    settings.maxLineSize = 5242880;
    settings.ioContext = &io_;
    node_ = std::make_shared<Node>(kPeer, std::vector<std::string>{}, manager_, settings, deps_);
    return node_;
  }

  // The request line of connection `index` once it arrived.
  std::string requestOf(const ScriptedServer& peer, std::size_t index) const {
    if (!peer.waitForReceived(index, "\r\n\r\n"))
      return "(no request " + std::to_string(index) + ")";
    return requestLine(peer.received(index));
  }

  test_support::IoThreads threads_{1};
  boost::asio::io_context& io_ = threads_.context();
  std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
  std::shared_ptr<PeerDependencies> deps_;
  std::shared_ptr<Node> node_;
};

// ---- At the scripted peer ---------------------------------------------------------------------

TEST_F(MirroringTest, JobUnknownToThePeerIsAskedForFourTimesThenGivenUp) {
  const std::string job = encodedJobId(kCluster, "late");
  const Script notFound =
      Script().readRequest().send(wholeAnswer(404, "Not Found", R"({"errorCode":3})"));
  ScriptedServer peer({Script().readRequest().send(wholeAnswer(200, "OK", "[]")),
                       Script()
                           .readRequest()
                           .send(chunkedHead())
                           .send(wireChunk(statusEntry(job, "Running")))
                           .stall(),
                       notFound, notFound, notFound, notFound},
                      kPeer);
  test_support::LogCapture log;
  makeNode(true, peer.port())->start();

  EXPECT_EQ(requestOf(peer, 0), "GET /jobs HTTP/1.1");
  EXPECT_EQ(requestOf(peer, 1), "GET /jobs/status HTTP/1.1");
  EXPECT_EQ(requestOf(peer, 2), "GET /jobs/" + job + " HTTP/1.1");
  // Asked again 5, 10 and 20 seconds after each answer.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const int delay = 5 << (attempt - 1);
    ASSERT_TRUE(deps_->timers.fireWhenPending(secs(delay)));
    EXPECT_EQ(requestOf(peer, 2 + attempt), "GET /jobs/" + job + " HTTP/1.1");
    EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Job " + job +
                                                  " not found on node 127.0.0.3 (attempt " +
                                                  std::to_string(attempt) + "/3) - retrying in " +
                                                  std::to_string(delay) + " seconds"));
  }
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return log.count(LogLevel::ERROR, {"after 3 retry attempts - giving up"}) == 1; },
      30s));
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Job " + job +
                                                " not found on node 127.0.0.3 after 3 "
                                                "retry attempts - giving up"));
  std::this_thread::sleep_for(100ms);
  // Nothing is left to ask: no wait but the stream's, no sixth fetch.
  EXPECT_EQ(deps_->timers.pendingCount(), 0u);
  EXPECT_EQ(peer.connectionCount(), 6u);
  EXPECT_TRUE(manager_->updates().empty());
}

TEST_F(MirroringTest, FullFetchIsRepeatedUntilGoodAndOnlyThenTheStreamOpens) {
  const std::vector<core::json::Object> records = {
      peerJobRecord("Other", "o1", kPeer, "Running"),
      peerJobRecord(kCluster, "elsewhere", "127.0.0.9", "Running"),
      peerJobRecord(kCluster, "mine", kPeer, "Running", "started"),
  };
  ScriptedServer peer({Script().readRequest().send(wholeAnswer(404, "Not Found", "{}")),
                       Script().readRequest().send(wholeAnswer(200, "OK", "not json at all")),
                       Script().readRequest().send(wholeAnswer(200, "OK", R"({"jobs":[]})")),
                       // A record whose id is not an encoded one: the full fetch is retried.
                       Script().readRequest().send(wholeAnswer(200, "OK", R"([{"id":"%%%"}])")),
                       Script().readRequest().send(wholeAnswer(200, "OK", jsonArray(records))),
                       Script().readRequest().send(chunkedHead()).stall()},
                      kPeer);
  test_support::LogCapture log;
  makeNode(true, peer.port())->start();
  for (std::size_t answer = 0; answer < 4; ++answer) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(requestOf(peer, answer), "GET /jobs HTTP/1.1");
    ASSERT_TRUE(deps_->timers.fireWhenPending(secs(5)));
  }
  EXPECT_EQ(requestOf(peer, 4), "GET /jobs HTTP/1.1");
  EXPECT_EQ(requestOf(peer, 5), "GET /jobs/status HTTP/1.1");
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Invalid status code received for job * - Not Found"));
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Invalid JSON returned from node 127.0.0.3 for job *"));
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Invalid jobs array returned from node 127.0.0.3"));
  EXPECT_TRUE(log.contains(LogLevel::ERROR,
                           "Invalid job objected returned from node 127.0.0.3 - {\"id\":\"%%%\"}"));
  // Only this cluster's job of this host is mirrored, under its plugin job id.
  ASSERT_EQ(manager_->updates().size(), 1u);
  EXPECT_EQ(manager_->updates()[0].id, "mine");
  EXPECT_EQ(manager_->updates()[0].status, "Running");
  EXPECT_EQ(manager_->updates()[0].message, "started");
  EXPECT_EQ(peer.connectionCount(), 6u);
}

TEST_F(MirroringTest, StatusStreamIsReopenedAtOnceAfterAnEndOrIdlingAndLaterAfterABadEntry) {
  const std::string other = encodedJobId("Other", "x");
  ScriptedServer peer(
      {Script().readRequest().send(wholeAnswer(200, "OK", "[]")),
       // Ends normally: reopened at once.
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(statusEntry(other, "Running")))
           .send(kLastChunk),
       // A line that is not JSON: reopened after 5 seconds.
       Script().readRequest().send(chunkedHead()).send(wireChunk("not json\n")).stall(),
       // Silent after a chunk: reopened once the idle time passed (and this one closed).
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(statusEntry(other, "Running")))
           .readUntil("nothing the client sends"),
       // Silent from the start: never timed out.
       Script().readRequest().send(chunkedHead()).stall()},
      kPeer);
  test_support::LogCapture log;
  makeNode(true, peer.port(), secs(2))->start();
  EXPECT_EQ(requestOf(peer, 1), "GET /jobs/status HTTP/1.1");
  EXPECT_EQ(requestOf(peer, 2), "GET /jobs/status HTTP/1.1");
  EXPECT_TRUE(log.contains(
      LogLevel::DEBUG, "Received empty stream chunk from node 127.0.0.3 - resetting connection"));

  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return log.contains(LogLevel::ERROR, "Received invalid job status stream object: not json");
      },
      30s));
  EXPECT_EQ(peer.connectionCount(), 3u);
  ASSERT_TRUE(deps_->timers.fireWhenPending(secs(5)));
  EXPECT_EQ(requestOf(peer, 3), "GET /jobs/status HTTP/1.1");

  // The idle timer is armed by the stream's first chunk.
  ASSERT_TRUE(deps_->timers.fireWhenPending(secs(2)));
  EXPECT_EQ(requestOf(peer, 4), "GET /jobs/status HTTP/1.1");
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Stream for node 127.0.0.3 timed out. Restarting."));
  // The stalled stream was let go.
  EXPECT_TRUE(peer.waitForFinished(3));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(deps_->timers.pending(secs(2)).empty());
  EXPECT_EQ(peer.connectionCount(), 5u);
  EXPECT_TRUE(manager_->updates().empty());
}

TEST_F(MirroringTest, JobFetchWithoutAStreamFailsWith104AndIsRetried) {
  test_support::LogCapture log;
  std::shared_ptr<Node> node = makeNode(false);
  node->getJob(encodedJobId(kCluster, "j"), 2);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(
        testing_support::waitUntil([&] { return !deps_->timers.pending(secs(5)).empty(); }, 30s));
    const core::log::LogLevel level = LogLevel::ERROR;
    EXPECT_EQ(log.count(level, {"Could not fetch job " + encodedJobId(kCluster, "j") +
                                " from node 127.0.0.3 - connection stream is currently "
                                "unavailable"}),
              static_cast<std::size_t>(round));
    deps_->timers.pending(secs(5)).front()->fire();
  }
  EXPECT_TRUE(deps_->fakes().empty());
}

// ---- With recording clients ------------------------------------------------------------------

// The node started with an empty full fetch; its open status stream's client.
boost::shared_ptr<FakeAsyncClient> openStream(Node& node, PeerDependencies& deps) {
  node.start();
  auto fetch = deps.fakesFor("/jobs");
  if (fetch.empty())
    return nullptr;
  fetch.back()->respond(200, "[]");
  auto streams = deps.fakesFor("/jobs/status");
  return streams.empty() ? nullptr : streams.back();
}

TEST_F(MirroringTest, StatusReportsFetchOnlyWhatTheLocalCopyDoesNotShow) {
  struct Row {
    std::string id;
    std::optional<std::pair<std::string, std::string>> local;  // status, message
    std::string reportedStatus;
    std::string reportedMessage;
    bool fetch;
  };
  using Copy = std::pair<std::string, std::string>;
  const std::vector<Row> rows = {
      {"same", Copy{"Running", "up"}, "Running", "up", false},
      {"message", Copy{"Running", "up"}, "Running", "down", true},
      {"final-finished", Copy{"Finished", ""}, "Running", "", false},
      {"final-failed", Copy{"Failed", "node offline: x"}, "Running", "", false},
      {"final-killed", Copy{"Killed", ""}, "Suspended", "", false},
      {"final-canceled", Copy{"Canceled", ""}, "Pending", "", false},
      {"running-pending", Copy{"Running", ""}, "Pending", "", false},
      {"pending-running", Copy{"Pending", ""}, "Running", "", true},
      {"running-finished", Copy{"Running", ""}, "Finished", "", true},
      {"suspended-running", Copy{"Suspended", ""}, "Running", "", true},
      {"no-copy", std::nullopt, "Pending", "", true},
  };
  std::string chunk;
  for (const Row& row : rows) {
    if (row.local)
      manager_->addCopy(row.id, row.local->first, row.local->second);
    chunk += statusEntry(encodedJobId(kCluster, row.id), row.reportedStatus, row.reportedMessage);
  }
  // Another cluster's report is skipped, whatever its status.
  chunk += statusEntry(encodedJobId("Other", "no-copy"), "Running");
  std::shared_ptr<Node> node = makeNode(false);
  boost::shared_ptr<FakeAsyncClient> stream = openStream(*node, *deps_);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->chunk(chunk));
  for (const Row& row : rows) {
    EXPECT_EQ(deps_->fakesFor("/jobs/" + encodedJobId(kCluster, row.id)).size(),
              row.fetch ? 1u : 0u)
        << row.id;
    EXPECT_EQ(Node::shouldFetchReportedJob(row.local ? row.local->first : "",
                                           row.local ? row.local->second : "", row.reportedStatus,
                                           row.reportedMessage),
              row.fetch)
        << row.id;
  }
  EXPECT_TRUE(deps_->fakesFor("/jobs/" + encodedJobId("Other", "no-copy")).empty());
  // A fetched record goes to the manager with the fetch's time.
  deps_->fakesFor("/jobs/" + encodedJobId(kCluster, "message"))
      .front()
      ->respond(200, peerJobRecord(kCluster, "message", kPeer, "Running", "down").write());
  ASSERT_EQ(manager_->updates().size(), 1u);
  EXPECT_EQ(manager_->updates()[0].message, "down");
}

TEST_F(MirroringTest, EntriesSplitOverChunksAreReadWhole) {
  std::shared_ptr<Node> node = makeNode(false);
  boost::shared_ptr<FakeAsyncClient> stream = openStream(*node, *deps_);
  ASSERT_TRUE(stream);
  const std::string entry = statusEntry(encodedJobId(kCluster, "split"), "Running");
  EXPECT_TRUE(stream->chunk(entry.substr(0, 10)));
  EXPECT_TRUE(deps_->fakesFor("/jobs/" + encodedJobId(kCluster, "split")).empty());
  EXPECT_TRUE(stream->chunk(entry.substr(10)));
  EXPECT_EQ(deps_->fakesFor("/jobs/" + encodedJobId(kCluster, "split")).size(), 1u);
  // An entry without a line feed at the end of the answer is the last one.
  const std::string last = statusEntry(encodedJobId(kCluster, "last"), "Running");
  EXPECT_TRUE(stream->chunk(last.substr(0, last.size() - 1)));
  EXPECT_FALSE(stream->chunk(""));
  EXPECT_EQ(deps_->fakesFor("/jobs/" + encodedJobId(kCluster, "last")).size(), 1u);
  EXPECT_EQ(deps_->fakesFor("/jobs/status").size(), 2u);
}

// Random chunks on the status stream and random records in fetch answers: nothing crashes or
// hangs, and each stream ends at most once (one new stream at once, or one wait of 5 s).
TEST_F(MirroringTest, RandomChunksAndRecordsEndEachStreamAtMostOnce) {
  const std::vector<std::string> seeds = {
      statusEntry(encodedJobId(kCluster, "a"), "Running"),
      statusEntry(encodedJobId(kCluster, "b"), "Finished", "done"),
      statusEntry(encodedJobId("Other", "c"), "Pending"),
      R"({"id":"%%%","status":"Running"})"
      "\n",
      R"({"id":5,"status":[]})"
      "\n",
      "\n\n",
  };
  const std::vector<std::string> recordSeeds = {
      jsonArray({peerJobRecord(kCluster, "a", kPeer, "Running"),
                 peerJobRecord(kCluster, "b", kPeer, "Finished")}),
      peerJobRecord(kCluster, "a", kPeer, "Suspended").write(),
      "[1,2,{}]",
  };
  testing_support::forEachRandomInput(0x6d1770, [&](testing_support::RandomInput& input) {
    manager_ = std::make_shared<RecordingManager>();
    manager_->addCopy("a", "Pending", "");
    std::shared_ptr<Node> node = makeNode(false);
    node->start();
    // The full fetch gets a random answer until one is good; each bad one waits 5 s.
    for (int round = 0; round < 4; ++round) {
      auto fetches = deps_->fakesFor("/jobs");
      ASSERT_FALSE(fetches.empty());
      std::string body = input.oneIn(3) ? input.bytes(64) : input.mutate(input.pick(recordSeeds));
      int status = input.oneIn(5) ? 500 : 200;
      if (round == 3) {
        body = "[]";
        status = 200;
      }
      fetches.back()->respond(status, body);
      if (!deps_->fakesFor("/jobs/status").empty())
        break;
      ASSERT_EQ(deps_->timers.pending(secs(5)).size(), 1u) << status << " " << body;
      deps_->timers.pending(secs(5)).front()->fire();
    }
    // Random chunks, each stream until it ends; its end starts the next.
    for (int streamIndex = 0; streamIndex < 3; ++streamIndex) {
      auto streams = deps_->fakesFor("/jobs/status");
      ASSERT_FALSE(streams.empty());
      boost::shared_ptr<FakeAsyncClient> stream = streams.back();
      const std::size_t streamsBefore = streams.size();
      const std::size_t waitsBefore = deps_->timers.pending(secs(5)).size();
      bool more = true;
      for (int i = 0; i < 6 && more; ++i) {
        std::string text = input.mutate(input.pick(seeds));
        if (input.oneIn(4))
          text = input.bytes(40);
        // An empty chunk ends the answer: only the pieces with text are sent.
        const std::size_t cut = input.below(text.size() + 1);
        for (const std::string& piece : {text.substr(0, cut), text.substr(cut)}) {
          if (more && !piece.empty())
            more = stream->chunk(piece);
        }
      }
      if (more)
        stream->chunk("");
      // A broken client may still report an error: the ended stream ignores it.
      stream->failAfterEnd(core::systemError(104, ERROR_LOCATION));
      const std::size_t started = deps_->fakesFor("/jobs/status").size() - streamsBefore;
      const std::size_t waits = deps_->timers.pending(secs(5)).size() - waitsBefore;
      EXPECT_EQ(started + waits, 1u) << "stream " << streamIndex;
      if (started == 0)
        deps_->timers.pending(secs(5)).front()->fire();
    }
    // Mirrored records are this cluster's and this host's only.
    for (const RecordingManager::Update& update : manager_->updates())
      EXPECT_EQ(update.host, kPeer);
    node_.reset();
  });
}

}  // namespace
}  // namespace job_launcher::impls::local
