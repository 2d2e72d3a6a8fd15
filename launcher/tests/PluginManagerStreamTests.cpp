// Stream requests through the plugin manager over real scripted plugins: responses shared by
// two requests, completion of output streams, cancel copies and the cancel paths, and a
// plugin restart during an open stream.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/PluginManager.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>

#include "PluginManagerTestSupport.hpp"

namespace job_launcher::plugins {
namespace {

using launcher_test::ManagerRun;
using launcher_test::nextRequestId;
using launcher_test::Outcome;

// Drives status and output streams through a started manager and checks both what reaches the
// callbacks and what reaches the plugin. The helpers at the top write the plugin's script as JSON
// text: a sequence list goes into a status frame, and status and output frames become actions
// listed under the number of the request type that triggers them. The tests add clusters to a
// ManagerRun, start its manager and send requests whose callbacks an Outcome records. A
// StreamHandle stands for the open stream, and releasing it sends the plugin a cancel. Frames and
// log lines appear asynchronously, so the tests poll before checking them.
std::string sequencesText(const std::vector<std::pair<std::uint64_t, int>>& sequences) {
  std::string text = "[";
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    text += (i ? "," : "") + std::string("{\"requestId\":") + std::to_string(sequences[i].first) +
            ",\"seqId\":" + std::to_string(sequences[i].second) + "}";
  }
  return text + "]";
}

// The frame's own requestId is 0 because a status response is addressed through its sequence list:
// {{a, 1}, {b, 1}} offers one status to a and to b, each under its own number. An empty list gives
// [] and so names no request. The status goes in unescaped, so it must not hold quotes or
// backslashes.
std::string statusAction(const std::vector<std::pair<std::uint64_t, int>>& sequences,
                         const std::string& status, int delayMs) {
  return "{\"delayMs\":" + std::to_string(delayMs) +
         ",\"frame\":{\"messageType\":3,\"requestId\":0,\"responseId\":1,\"sequences\":" +
         sequencesText(sequences) + ",\"id\":\"j\",\"name\":\"j\",\"status\":\"" + status + "\"}}";
}

// An output response belongs to a single request, so it carries the $requestId placeholder and one
// seqId. That number sets its place in the stream, whatever order the actions are sent in, and
// `complete` marks the last one.
std::string outputAction(int seqId, bool complete, const std::string& text, int delayMs) {
  return "{\"delayMs\":" + std::to_string(delayMs) +
         ",\"frame\":{\"messageType\":5,\"requestId\":\"$requestId\",\"responseId\":1,\"seqId\":" +
         std::to_string(seqId) + ",\"complete\":" + (complete ? "true" : "false") +
         ",\"output\":\"" + text + "\",\"outputType\":\"stdout\"}}";
}

// Gives the statuses in the order the handler was called, read from a copy of the list taken under
// the recorder's lock.
std::vector<std::string> statuses(Outcome& outcome) {
  std::vector<std::string> result;
  for (const auto& response : outcome.responseList())
    result.push_back(response->toJson()["status"].getString());
  return result;
}

// The closing false makes this an opening request; the cancel copies come from the manager, as
// CancelPaths checks.
JobStatusRequest statusRequest(std::uint64_t id, const std::string& jobId = "j") {
  return JobStatusRequest(id, "vx-bob", "*", "enc", jobId, false);
}

// Follows two streams whose numbers advance separately. For a, x is 1 and y is 2, so both pass as
// they come. For b, x is 1, y comes as 3 and is held, z comes as 2 and passes, and y then follows.
// The sentinel is a third stream, used to tell when everything before it has been handled.
TEST(PluginManagerStreams, OneResponseServesEveryRequestItNamesOnceAndInItsOwnOrder) {
  const std::uint64_t a = nextRequestId();
  const std::uint64_t b = nextRequestId();
  const std::uint64_t sentinel = nextRequestId();
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  // Every status request makes the plugin send the same three responses: b is listed twice in
  // the first (the second entry is dropped), and b's numbers run ahead of a's.
  run.add("c", "{\"requests\":{\"4\":[" + statusAction({{a, 1}, {b, 1}, {b, 1}}, "x", 300) + "," +
                   statusAction({{b, 3}, {a, 2}}, "y", 50) + "," + statusAction({{b, 2}}, "z", 50) +
                   "," + statusAction({{sentinel, 1}}, "end", 200) + "]}}");
  ManagerRun::Options options;
  // One worker: the responses are handled in the order they were read.
  options.threads = 1;
  std::shared_ptr<PluginManager> manager = run.make(options);
  ASSERT_FALSE(manager->start());

  test_support::LogCapture log;
  Outcome first;
  Outcome second;
  Outcome last;
  // Declared after the recorders and so destroyed before them: the streams are cancelled while the
  // objects their callbacks write into still exist.
  std::shared_ptr<StreamHandle> handleA;
  std::shared_ptr<StreamHandle> handleB;
  std::shared_ptr<StreamHandle> handleEnd;
  // The 300 ms before the first scripted response leaves time to register all three streams, so
  // the first copy finds each of them waiting.
  ASSERT_FALSE(manager->sendStreamRequest("c", statusRequest(a), handleA,
                                          first.handler<JobStatusResponse>(), first.onError(),
                                          first.onComplete()));
  ASSERT_FALSE(manager->sendStreamRequest("c", statusRequest(b), handleB,
                                          second.handler<JobStatusResponse>(), second.onError(),
                                          second.onComplete()));
  ASSERT_FALSE(manager->sendStreamRequest("c", statusRequest(sentinel), handleEnd,
                                          last.handler<JobStatusResponse>(), last.onError(),
                                          last.onComplete()));
  // Three requests: the plugin sends everything three times, the sentinel's response last;
  // with one worker, everything before it has been handled once its third copy has.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        // The first sentinel copy is delivered, so the second and third, again numbered 1, are
        // logged as lower than expected: two lines. The comma after the id keeps 3 from matching
        // 31.
        return log.count(core::log::LogLevel::DEBUG,
                         {"Received lower stream sequence than expected for request",
                          "requestId: " + std::to_string(sentinel) + ","}) >= 2;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(last.responses(), 1u);
  // The later copies of x, y and z repeat numbers already passed, so they add nothing to either
  // list.
  EXPECT_EQ(statuses(first), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(statuses(second), (std::vector<std::string>{"x", "z", "y"}));
  // Status streams never complete.
  EXPECT_EQ(first.completions(), 0);
  EXPECT_TRUE(first.errors().empty());
  EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG, "expectedSeqId"));
}

// Sends numbers 2, 1 and 3 with the completion flag on 2. Number 2 is held, 1 releases both in
// order, the completion follows "two", and 3 then finds the request gone.
TEST(PluginManagerStreams, OutputCompletesAfterTheHeldGapIsFilledAndOnlyOnce) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  // The complete response arrives first and waits for number 1; a late one follows.
  run.add("c", "{\"requests\":{\"6\":[" + outputAction(2, true, "two", 50) + "," +
                   outputAction(1, false, "one", 100) + "," + outputAction(3, false, "late", 100) +
                   "]}}");
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());

  test_support::LogCapture log;
  Outcome outcome;
  std::shared_ptr<StreamHandle> handle;
  const std::uint64_t id = nextRequestId();
  ASSERT_FALSE(manager->sendStreamRequest(
      "c", JobOutputRequest(id, "vx-bob", "*", "enc", "j", JobOutputBoth), handle,
      outcome.handler<JobOutputResponse>(), outcome.onError(), outcome.onComplete()));
  ASSERT_TRUE(outcome.waitEnded());
  // The request can end before the late response has been read. Waiting for its log line means
  // number 3 was handled, so the checks below would notice a second completion or a call after the
  // end.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        return log.count(core::log::LogLevel::DEBUG,
                         {"Received response for unregistered callback"}) >= 1;
      },
      std::chrono::seconds(60)));
  std::vector<std::string> texts;
  for (const auto& response : outcome.responseList())
    texts.push_back(response->toJson()["output"].getString());
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(outcome.completions(), 1);
  EXPECT_EQ(outcome.lateCalls(), 0);

  // Releasing the handle afterwards still tells the plugin to forget the request, with the
  // cancel form of the output request: no output type.
  handle.reset();
  // The first recorded frame is the request itself and the second its cancel, so two are awaited
  // and back() is the one examined.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return run.cluster("c").frames(JobOutputRequestType).size() >= 2; },
      std::chrono::seconds(30)));
  core::json::Object cancel = run.cluster("c").frames(JobOutputRequestType).back().message;
  EXPECT_TRUE(cancel["cancel"].getBool());
  EXPECT_FALSE(cancel.hasMember("outputType")) << cancel.write();
  EXPECT_EQ(cancel["requestId"].getUInt64(), id);
}

// Neither plugin has a script, so the streams stay open and silent until they are cancelled from
// this side.
TEST(PluginManagerStreams, CancelPaths) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("c");
  run.add("d");
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());
  test_support::LogCapture log;

  // An unknown cluster: refused, the handle is set, and its release finds no plugin.
  {
    Outcome outcome;
    std::shared_ptr<StreamHandle> handle;
    const core::Error error = manager->sendStreamRequest(
        "nowhere", statusRequest(nextRequestId()), handle, outcome.handler<JobStatusResponse>(),
        outcome.onError(), outcome.onComplete());
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getCode(), 404);
    // A refused request still hands back a handle, so its release takes the usual cancel path.
    // Both log lines are checked without waiting, so they must be written before the release
    // returns.
    ASSERT_TRUE(handle);
    handle.reset();
    EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG, "Canceling stream request"));
    EXPECT_TRUE(log.contains(
        core::log::LogLevel::DEBUG,
        "Canceling stream request failed because no plugin was available for cluster"));
  }

  // Replacing a handle cancels the stream it held; "*" cancels on every plugin.
  Outcome outcome;
  std::shared_ptr<StreamHandle> handle;
  const std::uint64_t first = nextRequestId();
  ASSERT_FALSE(manager->sendStreamRequest("c", statusRequest(first), handle,
                                          outcome.handler<JobStatusResponse>(), outcome.onError(),
                                          outcome.onComplete()));
  const std::uint64_t second = nextRequestId();
  // The variable still holds the first stream's handle here. Storing the new handle releases the
  // old one, which is what cancels the first stream.
  ASSERT_FALSE(manager->sendStreamRequest("*", statusRequest(second, "*"), handle,
                                          outcome.handler<JobStatusResponse>(), outcome.onError(),
                                          outcome.onComplete()));
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return run.cluster("c").frames(JobStatusRequestType).size() >= 3; },
      std::chrono::seconds(30)));
  std::vector<launcher_test::RecordedFrame> frames = run.cluster("c").frames(JobStatusRequestType);
  // Index 0 is the opening of the first stream, 1 its cancel and 2 the second stream: the cancel
  // reaches the plugin ahead of the new request.
  EXPECT_EQ(frames[1].message["requestId"].getUInt64(), first);
  EXPECT_TRUE(frames[1].message["cancel"].getBool());
  EXPECT_EQ(frames[2].message["requestId"].getUInt64(), second);
  EXPECT_FALSE(frames[2].message["cancel"].getBool());

  handle.reset();
  for (const char* name : {"c", "d"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          auto list = run.cluster(name).frames(JobStatusRequestType);
          // back() is undefined on an empty list, and polling can begin before a frame has been
          // recorded.
          return !list.empty() && list.back().message["cancel"].getBool() &&
                 list.back().message["requestId"].getUInt64() == second;
        },
        std::chrono::seconds(30)));
  }
  // Cancelling is silent for the caller: neither replacing nor releasing the handle calls the
  // error handler.
  EXPECT_TRUE(outcome.errors().empty());
  EXPECT_EQ(outcome.responses(), 0u);
}

// The scripted response names no request, so the stream stays open without a delivery until the
// plugin is killed.
TEST(PluginManagerStreams, RestartEndsAnOpenStreamWithCodeFour) {
  ManagerRun run(VX_SCRIPTED_PLUGIN);
  run.add("c", "{\"requests\":{\"4\":[" + statusAction({}, "x", 0) + "]}}");
  std::shared_ptr<PluginManager> manager = run.make();
  ASSERT_FALSE(manager->start());

  Outcome outcome;
  std::shared_ptr<StreamHandle> handle;
  ASSERT_FALSE(manager->sendStreamRequest("c", statusRequest(nextRequestId()), handle,
                                          outcome.handler<JobStatusResponse>(), outcome.onError(),
                                          outcome.onComplete()));
  // The kill has to meet a stream the plugin already holds, so its frame is awaited first.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return run.cluster("c").frames(JobStatusRequestType).size() >= 1; },
      std::chrono::seconds(30)));
  // SIGKILL cannot be caught, so the plugin sends nothing on its way out and the error has to come
  // from the manager.
  ASSERT_EQ(::kill(run.cluster("c").pid(), SIGKILL), 0);
  ASSERT_TRUE(outcome.waitEnded());
  ASSERT_EQ(outcome.errors().size(), 1u);
  EXPECT_EQ(outcome.errors()[0]->getErrorCode(), 4);
  EXPECT_EQ(outcome.errors()[0]->getErrorMessage(), "The plugin is being restarted");
  EXPECT_EQ(outcome.completions(), 0);
}

}  // namespace
}  // namespace job_launcher::plugins
