// The proxied output and resource streams at a scripted peer on loopback: what each chunk of
// the peer's answer turns into for the stream's listeners, the request they send, the ends
// (completion or error, at most once), a stream kept alive after its job ended, and random
// chunks through recording clients.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <core/http/SecureCookie.hpp>
#include <local_plugin/FileUtils.hpp>
#include <local_plugin/LineAssembler.hpp>
#include <local_plugin/NodeManager.hpp>
#include <local_plugin/ProxiedOutputStream.hpp>
#include <local_plugin/ProxiedResourceUtilizationStream.hpp>
#include <shared_core/system/PosixSystem.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScriptedServer.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "PeerTestSupport.hpp"

namespace job_launcher::impls::local {
namespace {

using namespace std::chrono_literals;
using core::log::LogLevel;
using namespace peer_test;
using testing_support::Script;
using testing_support::ScriptedServer;

// Runs both proxied stream classes against a NodeManager whose nodes are redirected to a port the
// test picks, and compares what reaches the listeners with expected tables. The port is known only
// once the ScriptedServer exists, so the order is server, then manager(port), then the stream,
// then init. Callbacks write into a Relayed under its mutex while the test thread polls it until
// an end is counted. The random test swaps the server for recording clients and pushes chunks in
// itself. This one address serves as the server's bind address and as the node's name, so the two
// must stay equal.
constexpr char kStreamPeer[] = "127.0.0.3";

// Peers reached on the scripted server's port, with real clients or recording ones.
class StreamPeers : public NodeManager::IDependencies {
 public:
  // With realClients false no connection is made, so the port is then only a placeholder. The node
  // dependencies are created once here and shared by every node, which lets a test find all
  // clients and timers in one place.
  StreamPeers(unsigned short port, bool realClients)
      : port_(port), nodeDependencies(std::make_shared<PeerDependencies>(realClients)) {}
  // Changes only the port in a copy of the settings; host name, addresses and the other settings
  // pass through. Every node therefore connects to the same port, and only the address tells peers
  // apart.
  NodePtr createNode(const std::string& hostname, const std::vector<std::string>& addresses,
                     const std::weak_ptr<INodeManager>& manager,
                     const NodeSettings& settings) override {
    NodeSettings changed = settings;
    changed.port = std::to_string(port_);
    return std::make_shared<Node>(hostname, addresses, manager, changed, nodeDependencies);
  }
  // Hands out timers from the same ManualTimers the nodes use, so no wait of the manager or of a
  // node expires unless a test fires it.
  core::TimerPtr createTimer(boost::asio::io_context&) override {
    return nodeDependencies->timers.make();
  }
  // Reports success and leaves the list as it was passed in, so the result doesn't depend on the
  // machine's network interfaces.
  core::Error getIpAddresses(std::vector<core::system::posix::IpAddress>&, bool) override {
    return core::Success();
  }

 private:
  unsigned short port_;

 public:
  std::shared_ptr<PeerDependencies> nodeDependencies;
};

// What a stream's listeners received.
struct Relayed {
  // One callback as the listener saw it. The object is kept as written JSON, so tables can compare
  // exact text, and a completion is recorded as a delivery of its own.
  struct Delivery {
    std::string json;
    bool complete;
    // The request's sequence number of a resource delivery; 0 for output.
    int sequence = 0;
  };

  // Serializes the object during the callback, so later checks don't depend on what the stream
  // does with the object it passed by reference. Output deliveries use the default sequence 0.
  void add(const core::json::Object& object, bool complete, int sequence = 0) {
    std::lock_guard<std::mutex> guard(mutex);
    deliveries.push_back(Delivery{object.write(), complete, sequence});
  }
  void addError() {
    std::lock_guard<std::mutex> guard(mutex);
    ++errors;
  }
  // In order: resource deliveries run on any of the I/O threads, so by their number.
  std::vector<Delivery> all() const {
    // Copies under the lock and sorts the copy after arrival. The sort must be stable: output
    // deliveries all carry sequence 0, so equal keys have to keep their arrival order, which is
    // exactly what the seqId checks verify.
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<Delivery> ordered = deliveries;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Delivery& a, const Delivery& b) { return a.sequence < b.sequence; });
    return ordered;
  }
  int errorCount() const {
    std::lock_guard<std::mutex> guard(mutex);
    return errors;
  }
  // Completions and errors together.
  int ends() const {
    // Calls two methods that each take the mutex, so it must not be called with the mutex held,
    // since std::mutex is not recursive. The count comes from two separate snapshots; polling
    // until it rises above zero still works because neither number ever goes down.
    int count = errorCount();
    for (const Delivery& delivery : all())
      count += delivery.complete ? 1 : 0;
    return count;
  }
  // The "output" texts delivered before the end.
  std::vector<std::string> outputs() const {
    std::vector<std::string> texts;
    for (const Delivery& delivery : all()) {
      // parse returns an error that is true on failure, so the negation means the text parsed.
      // Deliveries that are complete, unparsable or without "output" are skipped, not reported.
      core::json::Object object;
      if (!delivery.complete && !object.parse(delivery.json) && object.hasMember("output"))
        texts.push_back(object["output"].getString());
    }
    return texts;
  }

  mutable std::mutex mutex;
  std::vector<Delivery> deliveries;
  int errors = 0;
  // What init returned, when the peer's failure came back before init did.
  std::string initFailure;
};

// Builds one line of the peer's stream. A line feed inside `text` is escaped by the JSON writer,
// so the only raw one is the terminator appended here: "first\n" gives one line, not two.
std::string outputLine(const std::string& text, const std::string& type = "stdout") {
  core::json::Object object;
  object["output"] = text;
  object["outputType"] = type;
  return object.write() + "\n";
}

class ProxiedStreamTest : public ::testing::Test {
 protected:
  // Drops the fixture's reference to the manager while the I/O threads still run, before the
  // members are destroyed.
  void TearDown() override { manager_.reset(); }

  // The manager, knowing the peer at 127.0.0.3 on `port`.
  std::shared_ptr<NodeManager> manager(unsigned short port, bool realClients = true) {
    // Replaces the peers and manager of an earlier call, so a test can loop over several servers,
    // one port each. Streams made before the call keep the manager they were given.
    peers_ = std::make_shared<StreamPeers>(port, realClients);
    manager_ = std::make_shared<NodeManager>(io_, files_, "Local", "host-a", "external",
                                             boost::posix_time::seconds(10),
                                             boost::posix_time::pos_infin, peers_);
    // Registers the peer with no addresses, so it can only be reached through its name, which is
    // itself an IP address.
    manager_->upsertNode(kStreamPeer, {});
    return manager_;
  }

  // The type selects the request's query: 0 stdout, 1 stderr, 2 both, anything else none. The
  // lambdas hold `received` by reference, so it has to outlive the last callback; tests declare it
  // before the stream for that reason.
  std::shared_ptr<ProxiedOutputStream> outputStream(Relayed& received, int type = 2,
                                                    const std::string& host = kStreamPeer) {
    return std::make_shared<ProxiedOutputStream>(
        manager_, host, type, encodedJobId("Local", "j1"), "vx-alice",
        [&received](core::json::Object& object, bool complete) { received.add(object, complete); },
        [&received] { received.addError(); });
  }
  std::shared_ptr<ProxiedResourceUtilizationStream> resourceStream(
      Relayed& received, const std::string& host = kStreamPeer) {
    // Has a single listener and no error callback, so failures can show up only as a completion.
    return std::make_shared<ProxiedResourceUtilizationStream>(
        manager_, 31, host, encodedJobId("Local", "j1"), "vx-alice",
        [&received](const std::vector<plugins::StreamSequence>& sequences,
                    core::json::Object& sample, bool complete) {
          // Records the first request's number as the sort key for Relayed::all. An empty list
          // becomes -1, which would sort ahead of numbered deliveries and so break the checks that
          // expect the completion last.
          received.add(sample, complete, sequences.empty() ? -1 : sequences.front().seqId);
        });
  }

  // Plays `script` as the peer of the stream `make` builds, until the stream has ended.
  // A failure the peer answers at once may come back while init still runs, and init returns
  // it then (its owner answers it); `earlyFailure` allows that outcome.
  template <typename Make>
  void playPeer(const Script& script, Relayed& received, Make make, bool earlyFailure = false) {
    ScriptedServer peer({script}, kStreamPeer);
    manager(peer.port());
    auto stream = make(received);
    // With earlyFailure false, an error from init fails the test. With it true, the error text is
    // stored and the wait is skipped, since no listener would ever report an end.
    if (core::Error error = stream->init()) {
      ASSERT_TRUE(earlyFailure) << error.asString();
      received.initFailure = error.asString();
      return;
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return received.ends() > 0; }, 30s));
    // Whatever might still come after the end.
    std::this_thread::sleep_for(100ms);
  }

  // The order of these members matters: io_ is bound to the context inside threads_, and files_
  // takes its path from dir_. Destruction runs in reverse, so the manager and peers are gone
  // before the threads and their context.
  test_support::IoThreads threads_{2};
  boost::asio::io_context& io_ = threads_.context();
  testing_support::TempDir dir_;
  FileUtils files_{"host-a", core::FilePath(dir_.str()), false};
  std::shared_ptr<StreamPeers> peers_;
  std::shared_ptr<NodeManager> manager_;
};

TEST(LineAssembler, LinesAcrossChunksTable) {
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> last;
    bool overlong = false;
  };
  // The limit is 8 characters without the line feed. "1234" + "5678" makes exactly 8 and passes;
  // "12345" + "6789" makes 9 and is overlong. In the last row "56789" brings the line to 9, and
  // the valid "x" after it is not returned either: an overlong line ends the assembly. Empty lines
  // are dropped.
  const std::vector<Row> rows = {
      {"whole lines", {"a\nb\n"}, {"a", "b"}, std::nullopt},
      {"split line", {"ab", "c\nd"}, {"abc"}, "d"},
      {"line feeds only", {"\n\n", "\n"}, {}, std::nullopt},
      {"split at the line feed", {"a", "\n", "b"}, {"a"}, "b"},
      {"beyond the limit", {"12345", "6789"}, {}, std::nullopt, true},
      {"limit reached exactly", {"1234", "5678\n"}, {"12345678"}, std::nullopt},
      {"long line completed", {"1234", "56789\nx\n"}, {}, std::nullopt, true},
  };
  for (const Row& row : rows) {
    LineAssembler assembler(8);
    std::vector<std::string> lines;
    bool overlong = false;
    for (const std::string& chunk : row.chunks) {
      LineAssembler::Lines got = assembler.add(chunk);
      lines.insert(lines.end(), got.lines.begin(), got.lines.end());
      overlong = overlong || got.overlong.has_value();
    }
    EXPECT_EQ(lines, row.lines) << row.name;
    // finish is called once after all chunks and returns the unterminated rest, such as "d" after
    // "ab", "c\nd"; with nothing left over it returns no value, not an empty string.
    EXPECT_EQ(assembler.finish(), row.last) << row.name;
    EXPECT_EQ(overlong, row.overlong) << row.name;
  }
}

TEST_F(ProxiedStreamTest, OutputChunksTable) {
  const std::string id = encodedJobId("Local", "j1");
  const std::string first = outputLine("first\n");
  struct Row {
    std::string name;
    Script script;
    std::vector<std::string> outputs;
    bool completes;
    std::string logged;
  };
  // A bad line ends the stream with a completion and a log entry, so "third" is never relayed. The
  // array row stalls instead of sending the last chunk, which proves that the end comes from the
  // bad line and not from the peer. A non-chunked answer or a broken connection ends in an error
  // instead. The split at 9 falls inside the JSON object. The two invalid rows expect slightly
  // different log texts, one for a parse failure and one for a value that isn't an object.
  const std::vector<Row> rows = {
      {"two lines in one chunk",
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(first + outputLine("second\n")))
           .send(kLastChunk),
       {"first\n", "second\n"},
       true,
       ""},
      {"line feeds only",
       Script().readRequest().send(chunkedHead()).send(wireChunk("\n\n")).send(kLastChunk),
       {},
       true,
       ""},
      {"an object split over two chunks",
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(first.substr(0, 9)))
           .pause(30ms)
           .send(wireChunk(first.substr(9)))
           .send(kLastChunk),
       {"first\n"},
       true,
       ""},
      {"the last line without its line feed",
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(first.substr(0, first.size() - 1)))
           .send(kLastChunk),
       {"first\n"},
       true,
       ""},
      {"good, unparsable, good",
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(first + "not json\n" + outputLine("third\n")))
           .send(kLastChunk),
       {"first\n"},
       true,
       "Received invalid output stream object for job " + id + " : not json"},
      {"an array",
       Script().readRequest().send(chunkedHead()).send(wireChunk("[1]\n")).stall(),
       {},
       true,
       "Received invalid output stream object: for job " + id + " : [1]"},
      {"404 with a JSON body",
       Script().readRequest().send(
           wholeAnswer(404, "Not Found", R"({"errorCode":3,"message":"Job not found"})")),
       {},
       false,
       "Output stream returned unexpected non-chunked response"},
      {"broken off after a chunk",
       Script().readRequest().send(chunkedHead()).send(wireChunk(first)).pause(30ms).reset(),
       {"first\n"},
       false,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LogCapture log;
    Relayed received;
    playPeer(
        row.script, received, [this](Relayed& relayed) { return outputStream(relayed); },
        row.outputs.empty() && !row.completes);
    // The failure went to init's caller, so the listeners must have heard nothing. The expected
    // text is then looked for in the returned error and not in the log.
    if (!received.initFailure.empty()) {
      EXPECT_NE(received.initFailure.find(row.logged), std::string::npos) << received.initFailure;
      EXPECT_EQ(received.ends(), 0);
      continue;
    }
    EXPECT_EQ(received.outputs(), row.outputs);
    EXPECT_EQ(received.ends(), 1);
    // Together with the single end above, this tells the two kinds apart: a completing row has no
    // error, and a failing row has one error and no completion.
    EXPECT_EQ(received.errorCount(), row.completes ? 0 : 1);
    // Numbered 1, 2, ... in order; the completion holds only the next number.
    const std::vector<Relayed::Delivery> all = received.all();
    for (std::size_t i = 0; i < all.size(); ++i) {
      core::json::Object object;
      ASSERT_FALSE(object.parse(all[i].json));
      EXPECT_EQ(object["seqId"].getInt(), static_cast<int>(i + 1)) << all[i].json;
      if (all[i].complete) {
        EXPECT_EQ(all[i].json, "{\"seqId\":" + std::to_string(i + 1) + "}");
      }
    }
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.contains(LogLevel::ERROR, row.logged));
    }
  }
}

TEST_F(ProxiedStreamTest, LongLinesArriveOnceWholeOrEndTheStream) {
  struct Row {
    std::size_t size;
    bool delivered;
  };
  // The client hands a chunk over in pieces of 1 MiB; the launcher's message limit is 5 MiB.
  for (const Row& row : {Row{3u << 20, true}, Row{6u << 20, false}}) {
    SCOPED_TRACE(row.size);
    const std::string text(row.size, 'x');
    ScriptedServer peer({Script()
                             .readRequest()
                             .send(chunkedHead())
                             .send(wireChunk(outputLine(text)))
                             .send(kLastChunk)},
                        kStreamPeer);
    manager(peer.port());
    test_support::LogCapture log;
    Relayed received;
    auto stream = outputStream(received);
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(testing_support::waitUntil([&] { return received.ends() > 0; }, 60s));
    const std::vector<std::string> outputs = received.outputs();
    ASSERT_EQ(outputs.size(), row.delivered ? 1u : 0u);
    if (row.delivered) {
      // Compares to a bool so that a mismatch doesn't print megabytes of text.
      EXPECT_EQ(outputs[0] == text, true);
    } else {
      EXPECT_TRUE(log.contains(LogLevel::ERROR, "Received invalid output stream object for job"));
    }
    EXPECT_EQ(received.ends(), 1);
    // An overlong line is handled like an invalid one: logged, then a completion, with no error
    // callback.
    EXPECT_EQ(received.errorCount(), 0);
  }
}

TEST_F(ProxiedStreamTest, RequestsGoToTheJobsPathsInTheCallersName) {
  // The temporary file stream is closed at the end of this statement, so the key is on disk before
  // initialize reads it. The key is needed for the user-id cookie checked below.
  std::ofstream(dir_.file("cookie-key")) << std::string(48, 'k');
  ASSERT_FALSE(core::http::secure_cookie::initialize(core::FilePath(dir_.file("cookie-key"))));
  struct Row {
    int outputType;  // -100 for the resource stream
    std::string target;
  };
  const std::string id = encodedJobId("Local", "j1");
  const std::vector<Row> rows = {
      {0, "/jobs/" + id + "/output?type=stdout"},
      {1, "/jobs/" + id + "/output?type=stderr"},
      {2, "/jobs/" + id + "/output?type=both"},
      {3, "/jobs/" + id + "/output"},
      {-1, "/jobs/" + id + "/output"},
      {-100, "/jobs/" + id + "/resourceUtilization"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    ScriptedServer peer({Script().readRequest().send(chunkedHead()).send(kLastChunk)}, kStreamPeer);
    manager(peer.port());
    Relayed received;
    // Holds either stream type past its branch; shared_ptr<void> still destroys the real type.
    // Without it the stream would lose its last outside reference before the peer answered.
    std::shared_ptr<void> keep;
    if (row.outputType == -100) {
      auto stream = resourceStream(received);
      EXPECT_EQ(stream->path(), row.target);
      ASSERT_FALSE(stream->init());
      keep = stream;
    } else {
      auto stream = outputStream(received, row.outputType);
      EXPECT_EQ(stream->path(), row.target);
      ASSERT_FALSE(stream->init());
      keep = stream;
    }
    // Waits for the blank line that ends the request headers, so the checks below don't read half
    // a request.
    ASSERT_TRUE(peer.waitForReceived(0, "\r\n\r\n"));
    EXPECT_EQ(requestLine(peer.received(0)), "GET " + row.target + " HTTP/1.1");
    EXPECT_NE(peer.received(0).find("\r\nCookie: user-id="), std::string::npos);
    ASSERT_TRUE(testing_support::waitUntil([&] { return received.ends() == 1; }, 30s));
  }
}

TEST_F(ProxiedStreamTest, UnknownNodeFailsTheOutputStartAndCompletesTheResourceStream) {
  // No server runs here. The lookup of "nowhere" fails before any connection, so the port is never
  // used.
  manager(1);
  test_support::LogCapture log;
  Relayed output;
  auto outputs = outputStream(output, 2, "nowhere");
  const core::Error error = outputs->init();
  EXPECT_EQ(error.getCode(), 113);
  EXPECT_EQ(error.getProperty("description"), "No addresses found for node: nowhere");
  Relayed resources;
  auto samples = resourceStream(resources, "nowhere");
  // The same failure surfaces differently: init succeeds, the error is only logged, and the
  // listener gets one empty completion.
  EXPECT_FALSE(samples->init());
  ASSERT_TRUE(testing_support::waitUntil([&] { return resources.ends() == 1; }, 30s));
  EXPECT_EQ(resources.all().front().json, "{}");
  EXPECT_TRUE(resources.all().front().complete);
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "No addresses found for node: nowhere"));
  // The output stream reports nothing itself: its owner answers the failed start.
  outputs->endStream();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(output.all().empty());
  EXPECT_EQ(output.errorCount(), 0);
}

TEST_F(ProxiedStreamTest, StreamOfAnEndedJobOutlivesItsOwnerUntilThePeerEnds) {
  for (bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "job ended here" : "released");
    // The pause leaves time to end or release the stream between the two chunks, so "just before
    // exit" arrives when the test no longer holds it.
    ScriptedServer peer({Script()
                             .readRequest()
                             .send(chunkedHead())
                             .send(wireChunk(outputLine("before\n")))
                             .pause(300ms)
                             .send(wireChunk(outputLine("just before exit\n")))
                             .send(kLastChunk)},
                        kStreamPeer);
    manager(peer.port());
    Relayed received;
    auto stream = outputStream(received);
    ASSERT_FALSE(stream->init());
    ASSERT_TRUE(testing_support::waitUntil([&] { return received.outputs().size() == 1; }, 30s));
    if (ended)
      stream->endStream();
    // Drops the test's only reference. After endStream the stream has to keep itself alive until
    // the peer finishes; without endStream this releases it and the rest of the answer must go
    // nowhere.
    stream.reset();
    ASSERT_TRUE(peer.waitForFinished(0));
    if (ended) {
      ASSERT_TRUE(testing_support::waitUntil([&] { return received.ends() == 1; }, 30s));
      EXPECT_EQ(received.outputs(), (std::vector<std::string>{"before\n", "just before exit\n"}));
      // Two outputs took numbers 1 and 2, so the completion carries 3.
      EXPECT_EQ(received.all().back().json, R"({"seqId":3})");
    } else {
      // The peer has finished sending by now; this gives a wrongly relayed chunk time to arrive
      // before its absence is checked.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(received.outputs(), std::vector<std::string>{"before\n"});
      EXPECT_EQ(received.ends(), 0);
    }
  }
}

TEST_F(ProxiedStreamTest, ResourceChunksTable) {
  // Written without spaces because deliveries are compared as exact text after being parsed and
  // written again.
  const std::string sample =
      R"({"cpuPercent":1.5,"cpuTime":2,"virtualMemory":10,"residentMemory":5})";
  struct Row {
    std::string name;
    Script script;
    std::vector<std::string> samples;
    std::string logged;
  };
  // Each row ends in a completion, even the 404, which for output would be an error. The stalled
  // rows never send the last chunk, so their end must come from the bad line; the sample after "7"
  // is dropped. "7" is valid JSON but not an object, and is refused just like "{oops". The split
  // at 12 falls inside the first key.
  const std::vector<Row> rows = {
      {"two samples",
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(sample + "\n" + sample + "\n"))
           .send(kLastChunk),
       {sample, sample},
       ""},
      {"a sample split over two chunks",
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(sample.substr(0, 12)))
           .pause(30ms)
           .send(wireChunk(sample.substr(12) + "\n"))
           .send(kLastChunk),
       {sample},
       ""},
      {"unparsable",
       Script().readRequest().send(chunkedHead()).send(wireChunk("{oops\n")).stall(),
       {},
       "Received invalid resource stream object: {oops"},
      {"good, bad, good",
       Script()
           .readRequest()
           .send(chunkedHead())
           .send(wireChunk(sample + "\n7\n" + sample + "\n"))
           .stall(),
       {sample},
       "Received invalid resource stream object: 7"},
      {"404 with a JSON body",
       Script().readRequest().send(wholeAnswer(404, "Not Found", R"({"errorCode":3})")),
       {},
       "Resource utilization stream returned unexpected non-chunked response"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LogCapture log;
    Relayed received;
    playPeer(row.script, received, [this](Relayed& relayed) { return resourceStream(relayed); });
    const std::vector<Relayed::Delivery> all = received.all();
    // The one extra delivery is the completion. Asserting the size first keeps the indexing below
    // in range.
    ASSERT_EQ(all.size(), row.samples.size() + 1);
    for (std::size_t i = 0; i < row.samples.size(); ++i) {
      // Relayed as they came: the base numbers them per request, not in the sample.
      EXPECT_EQ(all[i].json, row.samples[i]);
      EXPECT_FALSE(all[i].complete);
    }
    EXPECT_EQ(all.back().json, "{}");
    EXPECT_TRUE(all.back().complete);
    EXPECT_EQ(received.ends(), 1);
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.contains(LogLevel::ERROR, row.logged));
    }
  }
}

// Random chunks cut anywhere, random bytes and long lines: each stream ends at most once and
// relays nothing after its end; output is numbered without gaps.
TEST_F(ProxiedStreamTest, RandomChunksEndEachStreamAtMostOnce) {
  // Mixes valid lines of both streams with a non-object, an empty line and a long line that isn't
  // JSON. Each stream also gets the other's format, since both draw from this list.
  const std::vector<std::string> seeds = {
      outputLine("a\n"),
      outputLine("b\n", "stderr"),
      R"({"cpuPercent":3,"cpuTime":1})"
      "\n",
      "[]\n",
      "\n",
      std::string(3000, 'y') + "\n",
  };
  // Called once for all rounds, so the list of fake clients keeps growing. That is why each round
  // takes its clients from the end of the list.
  manager(1, false);
  testing_support::forEachRandomInput(0x57e4a, [&](testing_support::RandomInput& input) {
    Relayed output;
    Relayed resources;
    auto outputs = outputStream(output);
    auto samples = resourceStream(resources);
    ASSERT_FALSE(outputs->init());
    ASSERT_FALSE(samples->init());
    auto clients = peers_->nodeDependencies->fakes();
    ASSERT_GE(clients.size(), 2u);
    // Relies on each init creating exactly one client before it returns, the output stream's
    // first. Swapping the two init calls would swap these clients.
    const auto outputClient = clients[clients.size() - 2];
    const auto resourceClient = clients.back();
    for (const auto& client : {outputClient, resourceClient}) {
      bool more = true;
      for (int i = 0; i < 8 && more; ++i) {
        std::string text = input.oneIn(4) ? input.bytes(50) : input.mutate(input.pick(seeds));
        if (input.oneIn(3)) {
          // The cut may fall at either end, leaving an empty head or tail. Empty pieces are
          // skipped because an empty chunk means the end of the answer, which is sent on purpose
          // after the loop.
          const std::size_t cut = input.below(text.size() + 1);
          const std::string head = text.substr(0, cut);
          if (!head.empty())
            more = client->chunk(head);
          text = text.substr(cut);
        }
        if (more && !text.empty())
          more = client->chunk(text);
      }
      // Ends the exchange by an error or by the final empty chunk. If a handler already refused a
      // chunk, the fake ignores both.
      if (input.oneIn(3))
        client->fail(core::systemError(104, ERROR_LOCATION));
      else
        client->chunk("");
      // Bypasses the fake's own ended check, so the stream itself has to ignore an error that
      // comes after its end.
      client->failAfterEnd(core::systemError(104, ERROR_LOCATION));
    }
    outputs->endStream();
    ASSERT_TRUE(testing_support::waitUntil([&] { return resources.ends() == 1; }, 30s));
    // Only the resource end is waited for above; the output stream's end must already be there.
    // Neither the late error nor endStream may add a second one.
    EXPECT_EQ(output.ends(), 1);
    const std::vector<Relayed::Delivery> all = output.all();
    for (std::size_t i = 0; i < all.size(); ++i) {
      core::json::Object object;
      ASSERT_FALSE(object.parse(all[i].json));
      EXPECT_EQ(object["seqId"].getInt(), static_cast<int>(i + 1));
      // Only the last delivery may be a completion, and only if no error was reported. After an
      // error, every delivery must be plain output.
      EXPECT_EQ(all[i].complete, i + 1 == all.size() && output.errorCount() == 0);
    }
    // Deliveries are sorted by sequence, so a sample relayed after the end would take the last
    // place and fail this.
    EXPECT_TRUE(resources.all().back().complete);
  });
}

}  // namespace
}  // namespace job_launcher::impls::local
