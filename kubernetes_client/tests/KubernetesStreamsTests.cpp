// Watch streams and pod log following against the fake API server: what arrives, in which
// order, and how each stream ends (exactly once).

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>

#include "KubeTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using kube_test::ManualTimer;
using kube_test::ManualTimerDependencies;
using test_support::FakeKubeApi;

// Leads with a slash because it is both the path the fake matches and the start of each expected
// pod request URI.
const std::string kPodsPath = "/api/v1/namespaces/default/pods";
// No leading slash here: error descriptions name the watch this way. Cases that pass a time-out
// append "&timeoutSeconds=180" to it.
const std::string kPodsWatch = "api/v1/namespaces/default/pods?watch=true";

// Everything one stream delivered: its objects (as written JSON), its log text and its ends.
class StreamRecord {
 public:
  // The handler captures this record by pointer, so the record has to stay alive and in place
  // until the stream can no longer call it.
  IKubernetesApi::OnWatchUpdateHandler onUpdate() {
    return [this](const core::json::Object& object) {
      std::lock_guard<std::mutex> guard(mutex_);
      // Kept as text written back from the parsed object, so cases compare JSON content in the
      // writer's form, not the raw bytes of the stream.
      objects_.push_back(object.write());
      changed_.notify_all();
    };
  }
  IKubernetesApi::OnLogOutputHandler onOutput() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> guard(mutex_);
      // Pieces are joined, so a case sees the whole log text and not how it was divided between
      // calls.
      text_ += text;
      changed_.notify_all();
    };
  }
  IKubernetesApi::ErrorHandler onError() {
    return [this](const core::Error& error) {
      std::lock_guard<std::mutex> guard(mutex_);
      // Ends are collected in a list, not a flag, so that a second end would show up in the count.
      ends_.push_back(error);
      changed_.notify_all();
    };
  }
  bool waitObjects(std::size_t count) {
    // At least, not exactly: several objects may arrive before the waiting thread wakes.
    return waitUntil([&] { return objects_.size() >= count; });
  }
  bool waitEnd() {
    return waitUntil([&] { return !ends_.empty(); });
  }
  bool waitText(const std::string& text) {
    // Compares the whole text, which can only grow: once more than the expected text has arrived,
    // this can no longer become true and the wait runs out.
    return waitUntil([&] { return text_ == text; });
  }
  // Returns a copy made under the lock, so a case can walk it while the stream still delivers.
  // Copy an element out of the result, as the cases do with ends()[0]; a reference to it would
  // dangle.
  std::vector<std::string> objects() {
    std::lock_guard<std::mutex> guard(mutex_);
    return objects_;
  }
  std::vector<core::Error> ends() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ends_;
  }
  std::string text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

 private:
  template <typename Condition>
  bool waitUntil(Condition condition) {
    // The condition runs with this lock held, so it has to read the fields directly. Calling
    // objects(), ends() or text() from it would lock the same non-recursive mutex twice.
    std::unique_lock<std::mutex> lock(mutex_);
    // Yields false if the condition still does not hold after 60 seconds, so a stream that stays
    // silent fails the case instead of hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(60), condition);
  }

  // Guards the three result fields below: handlers may write them on an I/O thread while the case
  // reads them on its own.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> objects_;
  std::vector<core::Error> ends_;
  std::string text_;
};

// Builds one event as the server frames it: a JSON object on a single line closed by a newline.
// The arguments go in unescaped, so they must not contain quotes or backslashes.
std::string watchLine(const std::string& type, const std::string& name, int version) {
  return R"({"type":")" + type +
         R"(","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":")" + name +
         R"(","resourceVersion":")" + std::to_string(version) + "\"}}}\n";
}

// Gives the text a record is expected to hold for a line. Parsing and writing it again sends the
// expectation through the same writer as the delivered object.
std::string objectOf(const std::string& line) {
  core::json::Value value;
  // Drops the last character without looking at it, so the line must end in its newline. parse()
  // returns an error that is false on success.
  EXPECT_FALSE(value.parse(line.substr(0, line.size() - 1)));
  return value.getObject().write();
}

std::string property(const core::Error& error, const std::string& name) {
  return error.getProperty(name);
}

class Streams : public ::testing::Test {
 protected:
  Streams() {
    kube_test::ApiOnFake::Settings settings;
    // The fixture keeps its own share of the dependencies, which lets a case reach the timer that
    // the API created and fire it by hand.
    settings.dependencies = dependencies;
    setup = std::make_unique<kube_test::ApiOnFake>(*fake, "http", settings);
  }

  // The URI of the request that the fake saw last, once it saw `count`.
  std::string lastUri(int count) {
    core::json::Array requests;
    // Opening a stream returns before its request has reached the fake, hence the wait. EXPECT is
    // used because ASSERT cannot return from a function that yields a string.
    EXPECT_TRUE(FakeKubeApi::waitFor([&] {
      requests = fake->requests();
      return static_cast<int>(requests.getSize()) >= count;
    }));
    // After a failed wait the list may be empty, and getSize() - 1 would then wrap round.
    return requests.getSize() == 0
               ? std::string()
               : requests[requests.getSize() - 1].getObject()["uri"].getString();
  }

  // Records of streams whose client may still be delivering on an I/O thread after the case
  // that opened them: they outlive the API (members go in reverse order).
  std::list<StreamRecord> kept;
  // Declared before the API setup, which is built on it, and therefore destroyed after it.
  std::unique_ptr<FakeKubeApi> fake =
      kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
  std::shared_ptr<ManualTimerDependencies> dependencies =
      std::make_shared<ManualTimerDependencies>();
  std::unique_ptr<kube_test::ApiOnFake> setup;
};

// ---- where streams go ---------------------------------------------------------------------------

TEST_F(Streams, UrlsCarryTheWatchParametersInOrder) {
  using Open = std::function<IKubernetesApi::StreamHandle(KubernetesApi&, StreamRecord&)>;
  struct Row {
    const char* name;
    Open open;
    std::string uri;
  };
  // Each row leaves out some arguments to show that an absent one adds no parameter. Watches put
  // bookmarks before the time-out and the time-out before the version; logs put the container
  // first and the time-out last.
  const std::vector<Row> rows = {
      {"pods, everything",
       [](KubernetesApi& api, StreamRecord& r) {
         return api.watchPods(180, std::string("42"), true, r.onUpdate(), r.onError());
       },
       kPodsPath + "?watch=true&allowWatchBookmarks=true&timeoutSeconds=180&resourceVersion=42"},
      {"pods, nothing",
       [](KubernetesApi& api, StreamRecord& r) {
         return api.watchPods(std::nullopt, std::nullopt, false, r.onUpdate(), r.onError());
       },
       kPodsPath + "?watch=true"},
      {"events, version only",
       [](KubernetesApi& api, StreamRecord& r) {
         return api.watchEvents(std::nullopt, std::string("7"), true, r.onUpdate(), r.onError());
       },
       "/api/v1/namespaces/default/events?watch=true&allowWatchBookmarks=true&resourceVersion=7"},
      {"services, time-out only",
       [](KubernetesApi& api, StreamRecord& r) {
         return api.watchServices(30, std::nullopt, false, r.onUpdate(), r.onError());
       },
       "/api/v1/namespaces/default/services?watch=true&timeoutSeconds=30"},
      {"log with container",
       [](KubernetesApi& api, StreamRecord& r) {
         return api.watchPodLogs("p", "c", std::nullopt, r.onOutput(), r.onError());
       },
       kPodsPath + "/p/log?follow=true&container=c"},
      {"log without container",
       [](KubernetesApi& api, StreamRecord& r) {
         // An empty container name drops the container parameter instead of sending it empty.
         return api.watchPodLogs("p", "", 60, r.onOutput(), r.onError());
       },
       kPodsPath + "/p/log?follow=true&timeoutSeconds=60"},
      {"log with time stamps from a time",
       [](KubernetesApi& api, StreamRecord& r) {
         IKubernetesApi::PodLogOptions options;
         options.timestamps = true;
         // The colons and the plus sign must be percent-encoded, as %3A and %2B: a bare plus in a
         // query is commonly read as a space, which would spoil the zone offset.
         options.sinceTime = "2030-01-01T02:00:01.5+02:00";
         return api.watchPodLogs("p", "c", 60, options, r.onOutput(), r.onError());
       },
       kPodsPath + "/p/log?follow=true&container=c&timestamps=true&sinceTime=2030-01-01T02%3A00%"
                   "3A01.5%2B02%3A00&timeoutSeconds=60"},
  };
  // The fake's request list grows over the whole case, so the first row waits for one request, the
  // second for two, and so on.
  int seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamRecord record;
    IKubernetesApi::StreamHandle handle = row.open(*setup->api, record);
    EXPECT_EQ(lastUri(++seen), row.uri);
    core::json::Array requests = fake->requests();
    EXPECT_EQ(kube_test::header(requests[requests.getSize() - 1].getObject(), "Authorization"),
              "Bearer test-token");
    // Release the stream and wait for the registry to empty before the row's record goes out of
    // scope, since the handlers point into it.
    handle.reset();
    EXPECT_TRUE(setup->registryEmpties());
  }
}

// ---- what arrives ---------------------------------------------------------------------------

TEST_F(Streams, ObjectsSurviveEveryCutOfTheStream) {
  const std::vector<std::string> lines = {watchLine("ADDED", "a", 1), watchLine("MODIFIED", "a", 2),
                                          watchLine("DELETED", "a", 3),
                                          watchLine("BOOKMARK", "", 4)};
  std::string body;
  std::vector<std::string> expected;
  for (const std::string& line : lines) {
    body += line;
    expected.push_back(objectOf(line));
  }
  // Every two-piece cut, and one chunk per byte (an object spread over many chunks).
  std::vector<std::vector<std::string>> cuts;
  // A body of N bytes gives N + 1 cuts. The first and the last have an empty piece, so an empty
  // chunk at either end is covered too.
  for (std::size_t at = 0; at <= body.size(); ++at)
    cuts.push_back({body.substr(0, at), body.substr(at)});
  std::vector<std::string> bytes;
  for (char c : body)
    bytes.emplace_back(1, c);
  cuts.push_back(bytes);

  for (std::size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE("cut " + std::to_string(i));
    // The answer has to be queued before the watch opens, or the request could be served by the
    // fake's ordinary watch instead.
    fake->streamNext(kPodsPath, cuts[i], "close");
    StreamRecord record;
    auto handle = setup->api->watchPods(std::nullopt, std::nullopt, false, record.onUpdate(),
                                        record.onError());
    ASSERT_TRUE(record.waitEnd());
    // Compared without a further wait: the end comes after the objects that preceded it in the
    // stream.
    EXPECT_EQ(record.objects(), expected);
    ASSERT_EQ(record.ends().size(), 1u);
    const core::Error end = record.ends()[0];
    // A close by the server is the normal end of a watch. It is reported as ECONNRESET with
    // reconnection set to "true", which tells it apart from protocol errors.
    EXPECT_EQ(end.getCode(), ECONNRESET);
    EXPECT_EQ(end.getDescription(), "watch " + kPodsWatch + ": connection closed by Kubernetes");
    EXPECT_EQ(property(end, "reconnection"), "true");
  }
}

// An event wraps its object one level deep: an object as deep as a JSON reader takes is
// delivered.
TEST_F(Streams, AnObjectAsDeepAsAReaderTakesIsDelivered) {
  // The object alone uses up the full parse depth, so the event around it is one level deeper than
  // kMaxParseDepth.
  const std::string object = testing_support::nestedObject(core::json::kMaxParseDepth);
  fake->streamNext(kPodsPath, {R"({"type":"ADDED","object":)" + object + "}\n"}, "close");
  StreamRecord record;
  auto handle =
      setup->api->watchPods(std::nullopt, std::nullopt, false, record.onUpdate(), record.onError());
  ASSERT_TRUE(record.waitEnd());
  ASSERT_EQ(record.objects().size(), 1u);
  EXPECT_EQ(record.objects()[0], R"({"type":"ADDED","object":)" + object + "}");
  EXPECT_EQ(record.ends()[0].getCode(), ECONNRESET);
}

TEST_F(Streams, ATailWithoutNewlineIsNeverDelivered) {
  // The second event lacks its last brace as well as its newline. The end of the stream must not
  // flush it, so one object arrives and the end is the ordinary one.
  fake->streamNext(kPodsPath, {watchLine("ADDED", "a", 1) + R"({"type":"ADDED","object":{})"});
  StreamRecord record;
  auto handle =
      setup->api->watchPods(std::nullopt, std::nullopt, false, record.onUpdate(), record.onError());
  ASSERT_TRUE(record.waitEnd());
  EXPECT_EQ(record.objects().size(), 1u);
  EXPECT_EQ(record.ends()[0].getCode(), ECONNRESET);
}

TEST_F(Streams, ALineThatIsNoObjectEndsTheWatch) {
  // Valid JSON that is not an object counts as bad just like plain garbage, and so does an empty
  // line between two events.
  for (const std::string bad : {"[]", "42", "not json", "\"text\"", ""}) {
    SCOPED_TRACE(bad);
    // All three lines travel in one piece, so the event for "b" has already been received when the
    // bad line is met and must still be dropped. With "open" the fake does not close, so the end
    // has to come from the client.
    fake->streamNext(
        kPodsPath, {watchLine("ADDED", "a", 1) + bad + "\n" + watchLine("ADDED", "b", 2)}, "open");
    StreamRecord record;
    auto handle = setup->api->watchPods(std::nullopt, std::nullopt, false, record.onUpdate(),
                                        record.onError());
    ASSERT_TRUE(record.waitEnd());
    EXPECT_EQ(record.objects().size(), 1u) << "nothing after the bad line";
    const core::Error end = record.ends()[0];
    EXPECT_EQ(end.getCode(), EPROTO);
    EXPECT_EQ(end.getDescription(), "watch " + kPodsWatch + ": received non-json object: " + bad);
    // No reconnection mark, unlike after a close by the server or a local time-out.
    EXPECT_EQ(property(end, "reconnection"), "");
    // The client was closed: the fake sees its connection go while the handle is still held.
    EXPECT_TRUE(FakeKubeApi::waitFor([&] { return fake->openConnections() == 0; }));
    // Counted again once the connection is gone: closing the client must not report a second end.
    EXPECT_EQ(record.ends().size(), 1u);
  }
}

// A real watch at the fake: resume after a version, live changes, bookmarks, the server's end,
// and an expired version reported in the stream.
TEST_F(Streams, WatchResumesAndReportsExpiryInTheStream) {
  // The version of "one" is the resume point, so the watch starts with "two" and does not repeat
  // "one".
  const std::string first = fake->seed("pods", R"({"metadata":{"name":"one"}})")["metadata"]
                                .getObject()["resourceVersion"]
                                .getString();
  const std::string second = fake->seed("pods", R"({"metadata":{"name":"two"}})")["metadata"]
                                 .getObject()["resourceVersion"]
                                 .getString();
  StreamRecord record;
  auto handle =
      setup->api->watchPods(std::nullopt, first, true, record.onUpdate(), record.onError());
  ASSERT_TRUE(record.waitObjects(1));
  // Wait until the fake counts the watch as open, so that the changes below are made while it
  // runs.
  ASSERT_TRUE(FakeKubeApi::waitFor([&] { return fake->openWatches() == 1; }));
  fake->seed("pods", R"({"metadata":{"name":"three"}})");
  // Deletion is asynchronous. Waiting for its success handler fixes the order, so the bookmark is
  // sent after the DELETED event.
  std::promise<void> deleted;
  setup->api->deletePod(
      "one", [&] { deleted.set_value(); }, [](const core::Error&) {});
  deleted.get_future().wait();
  fake->bookmark();
  // Four in all: "two" from the resume, "three" added live, "one" deleted, and the bookmark.
  ASSERT_TRUE(record.waitObjects(4));
  fake->endWatches();
  ASSERT_TRUE(record.waitEnd());

  std::vector<std::string> seen;
  for (const std::string& text : record.objects()) {
    core::json::Value value;
    ASSERT_FALSE(value.parse(text));
    core::json::Object object = value.getObject();
    core::json::Object metadata = object["object"].getObject()["metadata"].getObject();
    // A bookmark's metadata carries no name, so it is looked up with find() and shown as "-".
    const auto name = metadata.find("name");
    seen.push_back(object["type"].getString() + " " +
                   (name == metadata.end() ? std::string("-") : (*name).getValue().getString()));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"ADDED two", "ADDED three", "DELETED one", "BOOKMARK -"}));
  EXPECT_EQ(record.ends().size(), 1u);
  EXPECT_EQ(record.ends()[0].getCode(), ECONNRESET);
  handle.reset();

  // A version before the window: one ERROR event (an update, not an end), then the end.
  fake->compact();
  // The version of "two" was valid until the compaction and is now too old to resume from.
  StreamRecord expired;
  auto again =
      setup->api->watchPods(std::nullopt, second, true, expired.onUpdate(), expired.onError());
  ASSERT_TRUE(expired.waitEnd());
  ASSERT_EQ(expired.objects().size(), 1u);
  core::json::Value error;
  ASSERT_FALSE(error.parse(expired.objects()[0]));
  EXPECT_EQ(error.getObject()["type"].getString(), "ERROR");
  // Expiry shows in the object of the ERROR event, as code 410.
  EXPECT_EQ(error.getObject()["object"].getObject()["code"].getInt(), 410);
  EXPECT_EQ(error.getObject()["object"].getObject()["reason"].getString(), "Expired");
  // The end itself looks like any close by the server, so a caller that wants to notice expiry has
  // to look at the updates, not at the end.
  EXPECT_EQ(expired.ends()[0].getCode(), ECONNRESET);
}

TEST_F(Streams, LogTextArrivesByteForByte) {
  fake->seed("pods", R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c"}]}})");
  // The second line has no newline yet. Log text is passed on as it comes, whereas a watch holds
  // back an unfinished line.
  fake->appendLog("p", "c", "line one\npart");
  StreamRecord record;
  auto handle =
      setup->api->watchPodLogs("p", "", std::nullopt, record.onOutput(), record.onError());
  ASSERT_TRUE(record.waitText("line one\npart"));
  // Explicit lengths keep the zero byte, at which a plain literal would stop. The nine bytes also
  // hold a two-byte UTF-8 character and 0xff, which is not valid UTF-8, so any text conversion on
  // the way would show.
  const std::string more = std::string("ial \xc3", 5) + std::string("\xa9\0\xff\n", 4);
  fake->appendLog("p", "c", more);
  ASSERT_TRUE(record.waitText("line one\npart" + more));
  fake->endLog("p", "c");
  ASSERT_TRUE(record.waitEnd());
  EXPECT_EQ(record.ends()[0].getCode(), ECONNRESET);

  // The whole log again on the next connection.
  StreamRecord again;
  // Names the container this time and finds the log already ended, so the stream delivers the full
  // text and then closes.
  auto second = setup->api->watchPodLogs("p", "c", std::nullopt, again.onOutput(), again.onError());
  ASSERT_TRUE(again.waitEnd());
  EXPECT_EQ(again.text(), "line one\npart" + more);
}

// ---- how streams end ----------------------------------------------------------------------------

TEST_F(Streams, AnAnswerThatIsNotStreamedEndsTheWatch) {
  struct Row {
    int status;
    std::string reason;
  };
  // Here 410 is the status of the response itself, not an event inside a stream, so it ends the
  // watch with EPROTO and delivers no update.
  for (const Row& row : {Row{403, "Forbidden"}, Row{410, "Gone"}}) {
    SCOPED_TRACE(row.status);
    const std::string body = R"({"kind":"Status","code":)" + std::to_string(row.status) + "}";
    fake->answerNext("GET", kPodsPath, row.status, body);
    StreamRecord record;
    auto handle =
        setup->api->watchPods(180, std::nullopt, false, record.onUpdate(), record.onError());
    ASSERT_TRUE(record.waitEnd());
    const core::Error end = record.ends()[0];
    EXPECT_EQ(end.getCode(), EPROTO);
    // The description joins the reason phrase and the body, for example "Forbidden - " followed by
    // the Status JSON, so the server's explanation is kept.
    EXPECT_EQ(end.getDescription(), "watch " + kPodsWatch + "&timeoutSeconds=180" +
                                        ": received non-streaming response: " + row.reason + " - " +
                                        body);
    EXPECT_EQ(property(end, "reconnection"), "");
    EXPECT_FALSE(dependencies->lastTimer()->armed()) << "the local timer is cancelled";
  }
}

TEST_F(Streams, TheLocalTimerEndsASilentWatch) {
  // After one event the fake keeps the connection open and sends nothing more, so nothing but the
  // local timer can end this watch.
  fake->streamNext(kPodsPath, {watchLine("ADDED", "a", 1)}, "open");
  StreamRecord record;
  auto handle =
      setup->api->watchPods(180, std::nullopt, false, record.onUpdate(), record.onError());
  ASSERT_TRUE(record.waitObjects(1));
  std::shared_ptr<ManualTimer> timer = dependencies->lastTimer();
  // The local limit is the requested 180 seconds plus 15, which leaves the server time to end the
  // watch first.
  EXPECT_EQ(timer->duration(), boost::posix_time::seconds(195));
  ASSERT_TRUE(timer->fire());
  ASSERT_TRUE(record.waitEnd());
  const core::Error end = record.ends()[0];
  EXPECT_EQ(end.getCode(), ETIMEDOUT);
  EXPECT_EQ(end.getDescription(),
            "watch " + kPodsWatch + "&timeoutSeconds=180: timed out on our end");
  // A local time-out invites a reconnect just as a close by the server does.
  EXPECT_EQ(property(end, "reconnection"), "true");
  EXPECT_TRUE(FakeKubeApi::waitFor([&] { return fake->openConnections() == 0; }));
  EXPECT_EQ(record.ends().size(), 1u);
}

TEST_F(Streams, WithoutATimeOutNoLocalTimerRuns) {
  StreamRecord record;
  auto handle =
      setup->api->watchPods(std::nullopt, std::nullopt, false, record.onUpdate(), record.onError());
  ASSERT_TRUE(FakeKubeApi::waitFor([&] { return fake->openWatches() == 1; }));
  // The timer object exists even without a time-out; it is just not armed.
  EXPECT_FALSE(dependencies->lastTimer()->armed());
}

TEST_F(Streams, EveryStreamEndsOnce) {
  struct Row {
    const char* name;
    std::string end;  // how the fake ends the stream
    // Zero means that no particular code is expected, just that the error is set.
    int code;
  };
  for (const Row& row : {Row{"server end, then the timer", "close", ECONNRESET},
                         Row{"connection cut inside a chunk", "abort", 0}}) {
    SCOPED_TRACE(row.name);
    fake->streamNext(kPodsPath, {watchLine("ADDED", "a", 1)}, row.end);
    StreamRecord record;
    auto handle =
        setup->api->watchPods(180, std::nullopt, false, record.onUpdate(), record.onError());
    ASSERT_TRUE(record.waitEnd());
    std::shared_ptr<ManualTimer> timer = dependencies->lastTimer();
    // fire() returns false on a timer that is not armed, so a late expiry cannot add a second end.
    EXPECT_FALSE(timer->fire()) << "the end cancelled the local timer";
    EXPECT_EQ(record.objects().size(), 1u);
    ASSERT_EQ(record.ends().size(), 1u);
    if (row.code != 0) {
      EXPECT_EQ(record.ends()[0].getCode(), row.code);
    } else {
      EXPECT_TRUE(record.ends()[0]) << "the client's own failure";
    }
  }
}

TEST_F(Streams, ReleasingTheHandleClosesTheStream) {
  StreamRecord record;
  auto handle = setup->api->watchPods(180, std::nullopt, true, record.onUpdate(), record.onError());
  // Handles share the stream: it closes when the last copy goes, not the first.
  auto copy = handle;
  ASSERT_TRUE(FakeKubeApi::waitFor([&] { return fake->openWatches() == 1; }));
  handle.reset();
  EXPECT_EQ(setup->api->clientCountForTest(), 1u) << "a copy still holds the stream";
  copy.reset();
  EXPECT_TRUE(setup->registryEmpties());
  EXPECT_TRUE(FakeKubeApi::waitFor([&] { return fake->openWatches() == 0; }));
  // Releasing the handle is the caller's own decision, so it is not reported through the error
  // handler.
  EXPECT_TRUE(record.ends().empty());
}

// Garbage, huge lines and split UTF-8 at random cuts: no crash, exactly one end.
TEST_F(Streams, RandomStreamsEndExactlyOnce) {
  // The third seed holds a two-byte and a three-byte UTF-8 character, which random cuts can split.
  // The last two are lines that end a watch.
  const std::vector<std::string> seeds = {
      watchLine("ADDED", "a", 1), watchLine("MODIFIED", "b", 2),
      "{\"type\":\"ADDED\",\"object\":{\"n\":\"\xc3\xa9\xe2\x82\xac\"}}\n", "[]\n", "\n"};
  testing_support::forEachRandomInput(
      0x77617463,
      [&](testing_support::RandomInput& input) {
        std::string body;
        const std::size_t lines = 1 + input.below(6);
        for (std::size_t i = 0; i < lines; ++i) {
          switch (input.below(4)) {
            case 0:
              body += input.mutate(input.pick(seeds), {"{", "}", "\n", "\"", "\xc3"});
              break;
            case 1:
              body += input.bytes(300);
              break;
            case 2:  // a huge line, sometimes whole
              // Without the closing part the line stays open, and whatever is appended next
              // becomes part of it.
              body += R"({"type":"ADDED","object":{"x":")" +
                      std::string(1 + input.below(3 * 1024 * 1024), 'x') +
                      (input.oneIn(2) ? "\"}}\n" : "");
              break;
            default:
              body += input.pick(seeds);
          }
        }
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < body.size();) {
          // At least one byte per piece, so the loop moves on. The bound is at least 1 too,
          // because the loop stops once nothing is left.
          const std::size_t size = 1 + input.below(std::min<std::size_t>(body.size() - at, 70000));
          pieces.push_back(body.substr(at, size));
          at += size;
        }
        const std::string end = input.pick({"close", "abort", "open"});
        // A stream that ended before its request reached the fake left its answer unserved.
        fake->control(R"({"cmd":"clearAnswers"})");
        fake->streamNext(kPodsPath, pieces, end);
        // Taken before the watch opens, so a larger count later means that this watch's own
        // request has arrived.
        const std::size_t requestsBefore = fake->requests().getSize();
        // A line delivered just as the local timer ends the stream may still reach the record.
        StreamRecord& record = kept.emplace_back();
        auto handle =
            setup->api->watchPods(60, std::nullopt, true, record.onUpdate(), record.onError());
        if (end == "open") {
          // Alive unless a bad line ended it; the local timer ends it otherwise, once the fake
          // has taken the request (an open connection alone may not have sent it yet).
          ASSERT_TRUE(FakeKubeApi::waitFor([&] {
            return fake->requests().getSize() > requestsBefore || !record.ends().empty();
          }));
          // The result is ignored on purpose: a bad line may already have ended the stream and
          // cancelled the timer.
          dependencies->lastTimer()->fire();
        }
        ASSERT_TRUE(record.waitEnd());
        handle.reset();
        ASSERT_TRUE(setup->registryEmpties());
        // Counted after the handle is released and the registry is empty, so the release is also
        // shown not to add an end.
        EXPECT_EQ(record.ends().size(), 1u);
      },
      6);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
