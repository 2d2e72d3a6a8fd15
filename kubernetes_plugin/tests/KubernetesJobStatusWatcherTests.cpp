/*
 * Runs the status watcher against a fake Kubernetes API server, or feeds its handlers directly,
 * and checks the job, its subscribers and the next watch request. In the server tests, seeded and
 * patched objects travel through an open watch into the handlers. When a watch ends, the watcher
 * makes a timer that the test fires by hand to reopen it, so timer indexes follow from how many
 * connections have ended. Answers arrive asynchronously there, so tests wait for a request, log
 * line or notification before checking. Handler tests pass a chosen watch id and can check the job
 * at once.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Logger.hpp>

#include <testing/LogCapture.hpp>

#include "JobTrackingFixtures.hpp"

namespace job_tracking {
// The build must define both macros as something a std::string can be made from. These two
// functions stand outside the unnamed namespace, which gives them external linkage.
std::string fakeKubeApiScript() {
  return std::string(VX_FAKE_KUBE_API);
}
std::string fakeKubeApiCertDir() {
  return std::string(VX_FAKE_KUBE_API_CERTS);
}
}  // namespace job_tracking

namespace {

using namespace job_tracking;
using boost::posix_time::ptime;
using core::log::LogLevel;
using job_launcher::impls::kubernetes::kubernetesTimeToPTime;
using job_launcher::impls::kubernetes::WatchType;

// A plain substring test: a search for "resourceVersion=42" would also match 420, and a search for
// the bare parameter name matches whatever value it has.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The parser returns an error object that tests false on success. If the text cannot be read, the
// calling test is marked as failed and gets a not_a_date_time value instead of an exception.
ptime at(const std::string& text) {
  ptime time;
  EXPECT_FALSE(kubernetesTimeToPTime(text, &time)) << text;
  return time;
}

// No requests gives an empty string, in which a check that some parameter is absent would pass.
// Callers therefore wait until the watches are open before they look.
std::string lastOf(const std::vector<std::string>& uris) {
  return uris.empty() ? std::string() : uris.back();
}

// An empty list of parts matches all lines of the level, so this is the total of both levels.
std::size_t errorsAndWarnings(const test_support::LogCapture& log) {
  return log.count(LogLevel::ERROR, {}) + log.count(LogLevel::WARNING, {});
}

// ---- Watches ----------------------------------------------------------------------------

TEST(JobStatusWatches, FirstOpensAskForBookmarksAndTheConfiguredTimeout) {
  // A time-out of 0 leaves the parameter out of the request altogether instead of sending
  // timeoutSeconds=0; the last two checks in the loop tell these cases apart.
  for (const std::uint32_t timeout : {180u, 0u}) {
    SCOPED_TRACE(timeout);
    Tracking tracking(timeout);
    ASSERT_FALSE(tracking.watcher->initialize());
    ASSERT_TRUE(tracking.watchesOpen(1, 1, 1));
    for (const char* path : {kPodWatchPath, kEventWatchPath, kServiceWatchPath}) {
      const std::vector<std::string> uris = tracking.requestsTo(path);
      ASSERT_EQ(uris.size(), 1u) << path;
      EXPECT_TRUE(has(uris[0], "allowWatchBookmarks=true")) << uris[0];
      // Nothing has been received yet, so there is no resume point to send.
      EXPECT_FALSE(has(uris[0], "resourceVersion")) << uris[0];
      EXPECT_EQ(has(uris[0], "timeoutSeconds=180"), timeout == 180) << uris[0];
      EXPECT_EQ(has(uris[0], "timeoutSeconds"), timeout != 0) << uris[0];
    }
  }
}

TEST(JobStatusWatches, InitializeSucceedsWhileTheServerIsUnavailable) {
  Tracking tracking;
  // The prefix covers the pod, event and service paths, so three failures use up one open of each
  // watch.
  tracking.fake.failNext("GET", "/api/v1/namespaces/default/", 3, 503,
                         R"({"kind":"Status","code":503})");
  ASSERT_FALSE(tracking.watcher->initialize());
  // Each failed open waits for its reconnection; firing them opens the three watches.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return tracking.timers.made() == 3 && tracking.timers.timer(2)->armed(); }));
  EXPECT_EQ(tracking.fake.openWatches(), 0);
  // Which watch owns which timer is not fixed here and need not be, since all three are fired.
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(tracking.timers.fire(i));
  EXPECT_TRUE(tracking.watchesOpen(1, 1, 1));
  // The reopenings succeed, so no fourth timer is made.
  EXPECT_EQ(tracking.timers.made(), 3u);
}

TEST(JobStatusWatches, BookmarkMovesTheEventResumePointAndGoesNoFurther) {
  test_support::LogCapture log;
  Tracking tracking;
  // The server sends one bookmark and then closes the stream. The other two watches stay open, so
  // timer 0 can belong to no other watch than the event one.
  tracking.fake.streamNext("/api/v1/namespaces/default/events",
                           {R"({"type":"BOOKMARK","object":{"kind":"Event","apiVersion":"v1",)"
                            R"("metadata":{"resourceVersion":"42"}}})"
                            "\n"},
                           "close");
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(tracking.timers.fire(0));
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return tracking.requestsTo(kEventWatchPath).size() == 2; }));
  EXPECT_TRUE(has(tracking.requestsTo(kEventWatchPath)[1], "resourceVersion=42"));
  // Delivering the bookmark reset the retry count: the reopening waited the shortest delay.
  EXPECT_EQ(tracking.timers.timer(0)->duration(), boost::posix_time::milliseconds(100));
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Adopted watch bookmark resource version"));
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Watch connection closed", "watchType: Event"}), 1u);
  // A bookmark is handled before the event step, so it must not show up as a received event.
  EXPECT_FALSE(log.contains(LogLevel::DEBUG, "Received event"));
  EXPECT_EQ(errorsAndWarnings(log), 0u);
}

// A close keeps the resume point; an ERROR object logs and clears it; either way one watch of
// the type is open again after one reconnection.
TEST(JobStatusWatches, ClosesKeepTheResumePointAndErrorsClearIt) {
  test_support::LogCapture log;
  Tracking tracking;
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(tracking.watchesOpen(1, 1, 1));
  PodFacts facts;
  // Without the job-name label the pod is dropped before any job lookup, but its resource version
  // still moves the resume point, which is all this test needs.
  facts.jobName.reset();
  tracking.fake.seed("pods", podObject(facts).write());
  // The patch returns the object as the server now holds it, so this is the exact version the pod
  // watch has to resume from.
  const std::string version =
      tracking.fake.patch("pods", "pod-1", R"({"status":{"phase":"Running"}})")["metadata"]
          .getObject()["resourceVersion"]
          .getString();
  // Two updates are due: the seeded pod as an addition and the patch as a change. Ending the watch
  // before the second had come in could leave its version unseen.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return log.count(LogLevel::DEBUG, {"Received pod update"}) == 2; }));

  // The argument is the index of the first timer this round uses. Three watches end, so timers 0
  // to 2 are spent and the next one is number 3.
  ASSERT_TRUE(tracking.endAndReopenWatches(0));
  EXPECT_TRUE(has(lastOf(tracking.requestsTo(kPodWatchPath)), "resourceVersion=" + version));
  // The event watch received nothing, so it has no version to resume from even after a clean
  // close.
  EXPECT_FALSE(has(lastOf(tracking.requestsTo(kEventWatchPath)), "resourceVersion"));
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Watch connection closed"}), 3u);
  EXPECT_EQ(errorsAndWarnings(log), 0u);

  tracking.fake.watchError("pods", 500, "etcd is unhappy");
  ASSERT_TRUE(tracking.timers.fire(3));
  ASSERT_TRUE(tracking.watchesOpen(1, 1, 1));
  const std::vector<std::string> pods = tracking.requestsTo(kPodWatchPath);
  // The three pod requests are the first open, the reopening after the close and the reopening
  // after the ERROR object.
  ASSERT_EQ(pods.size(), 3u);
  EXPECT_FALSE(has(pods[2], "resourceVersion"));
  EXPECT_EQ(log.count(LogLevel::ERROR,
                      {"Received unexpected error object from Kubernetes", "etcd is unhappy"}),
            1u);
  // The end of the stream that carried the ERROR schedules nothing more.
  EXPECT_EQ(tracking.timers.made(), 4u);
}

// The client's own time-out (the watch time-out plus its slack) ends a silent stream: a
// connection end like a close, so the watch resumes where it was.
TEST(JobStatusWatches, OurOwnTimeOutKeepsTheResumePoint) {
  test_support::LogCapture log;
  // With a time-out of one second the client gives up soon. The stream below is left open by the
  // server, so the end cannot come from its side.
  Tracking tracking(1);
  tracking.fake.streamNext(
      "/api/v1/namespaces/default/pods",
      {R"({"type":"BOOKMARK","object":{"kind":"Pod","metadata":{"resourceVersion":"55"}}})"
       "\n"},
      "open");
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] {
    return log.count(LogLevel::DEBUG, {"Watch connection closed", "watchType: Pod"}) == 1;
  }));
  // The other two watches run with the same short time-out and may have ended as well, so the
  // pod's timer has no known index. Firing whichever timers are armed reaches it in any case.
  for (std::size_t i = 0; i < tracking.timers.made(); ++i) {
    if (tracking.timers.timer(i)->armed())
      tracking.timers.timer(i)->fire();
  }
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return tracking.requestsTo(kPodWatchPath).size() == 2; }));
  EXPECT_TRUE(has(tracking.requestsTo(kPodWatchPath)[1], "resourceVersion=55"));
  EXPECT_EQ(errorsAndWarnings(log), 0u);
}

// A 410 names a newer version than ours; resuming from it would skip what changed in between
// (here the pod's end). The watch lists everything again instead.
TEST(JobStatusWatches, GoneRelistsInsteadOfResumingFromTheNamedVersion) {
  // Tests that wait on the job instead of the log print the captured lines when the wait runs out.
  const test_support::LogCapture log(LogLevel::DEBUG);
  Tracking tracking;
  tracking.fake.seed("jobs", kubernetesJobText("job-1", ""));
  // Known from the start: a pod update for a job being fetched runs again once the fetch is
  // back, and a run that late would take its resume point after the 410 cleared it.
  tracking.repository->addJob(trackedJob("job-1", "Pending"));
  PodFacts facts;
  facts.phase = "Running";
  // This is later than the tracked job's last update time, which lies in 2026, so the update is
  // not refused as late.
  facts.time = "2030-01-01T00:00:10Z";
  tracking.fake.seed("pods", podObject(facts).write());
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(tracking.watchesOpen(1, 1, 1));
  // The annotation changes no status. It makes the server send a change after the addition, and a
  // change is what gives the pod watch a resume point for the 410 to clear.
  tracking.fake.patch("pods", "pod-1", R"({"metadata":{"annotations":{"touched":"yes"}}})");
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] {
    JobPtr job = tracking.repository->getJob("job-1", "*");
    if (!job)
      return false;
    // status and pluginData are written by the watcher while the test polls, so both are read
    // under the job's lock.
    JobLock lock = job->acquireLock();
    return job->status == "Running" &&
           boost::any_cast<std::uint64_t>(job->pluginData["podid"]) >= 1;
  })) << log.text();

  // The error ends the stream, and the pod's success follows before the timer is fired. That
  // change thus falls into the gap between two watches, where resuming from the named version
  // could miss it.
  tracking.fake.watchError("pods", 410, "too old resource version: 1200 (1500)");
  tracking.fake.patch(
      "pods", "pod-1",
      R"({"status":{"phase":"Succeeded","containerStatuses":[{"name":"vx-launcher-container",)"
      R"("state":{"terminated":{"exitCode":0,"reason":"Completed",)"
      R"("finishedAt":"2030-01-01T00:00:20Z"}}}]}})");
  ASSERT_TRUE(tracking.timers.fire(0));
  ASSERT_TRUE(tracking.watchesOpen(1, 1, 1));
  EXPECT_FALSE(has(lastOf(tracking.requestsTo(kPodWatchPath)), "resourceVersion"))
      << lastOf(tracking.requestsTo(kPodWatchPath)) << "\n"
      << log.text();
  // No further change is made to the pod after the reopening, so Finished can come from nothing
  // but the new listing.
  EXPECT_TRUE(test_support::FakeKubeApi::waitFor([&] {
    JobPtr job = tracking.repository->getJob("job-1", "*");
    JobLock lock = job->acquireLock();
    return job->status == "Finished" && job->exitCode == 0;
  })) << log.text();
}

TEST(JobStatusWatches, AnOpenThatThrowsIsRetriedAfterTheBackOff) {
  test_support::LogCapture log;
  Tracking tracking;
  // One open throws instead of reporting an error. The other two watches must still open, so the
  // exception may not leave initialize.
  tracking.api->throwingWatchOpens = 1;
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(tracking.watchesOpen(0, 1, 1));
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Unexpected exception: no client to spare"));
  ASSERT_TRUE(tracking.timers.fire(0));
  // The first retry waits the shortest delay, the same as after an error the server answers with.
  EXPECT_EQ(tracking.timers.timer(0)->duration(), boost::posix_time::milliseconds(100));
  EXPECT_TRUE(tracking.watchesOpen(1, 1, 1));
}

TEST(JobStatusWatches, ReconnectionDelaysDoubleUpToFiveSeconds) {
  // The delay is 100 ms doubled n times, with a ceiling of 5000: n = 5 gives 3200, and n = 6 would
  // give 6400 and is cut to 5000.
  const std::int64_t expected[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
  for (std::uint64_t n = 0; n < 8; ++n)
    EXPECT_EQ(KubernetesJobStatusWatcher::reconnectionDelay(n).count(), expected[n]) << n;

  // One run against a server that refuses the pod watch eight times, then serves it.
  test_support::LogCapture log;
  Tracking tracking;
  tracking.fake.failNext("GET", "/api/v1/namespaces/default/pods", 8, 503,
                         R"({"kind":"Status","code":503})");
  tracking.fake.seed("pods", podObject(PodFacts{}).write());
  ASSERT_FALSE(tracking.watcher->initialize());
  // Eight refusals are the first open and seven reopenings. Each arms the next timer, and the
  // eighth firing, timer 7, sends the ninth request, which the server answers.
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(tracking.timers.fire(i)) << i;
    EXPECT_EQ(tracking.timers.timer(i)->duration(), boost::posix_time::milliseconds(expected[i]))
        << i;
  }
  ASSERT_TRUE(tracking.watchesOpen(1, 1, 1));
  // The log gives whole seconds, rounded down: 800 ms shows as 0, 1600 as 1 and 3200 as 3. The
  // text "reconnectionSeconds: " has 21 characters, and one digit is enough because no delay
  // exceeds 5 s.
  std::vector<std::string> seconds;
  for (const auto& [level, line] : log.lines()) {
    const auto at =
        line.find("Starting watch reconnection timer [watchType: Pod, reconnectionSeconds: ");
    if (at != std::string::npos)
      seconds.push_back(line.substr(line.find("reconnectionSeconds: ", at) + 21, 1));
  }
  EXPECT_EQ(seconds, std::vector<std::string>({"0", "0", "0", "0", "1", "3", "5", "5"}));

  // The pod delivered on the open watch resets the count: the next wait is 100 ms again.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return log.contains(LogLevel::DEBUG, "Received pod update"); }));
  tracking.fake.endWatches();
  // Eight timers came from the refusals, and ending the three open watches adds three more, which
  // makes 11.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return tracking.timers.made() == 11; }));
  // For the pod watch this shows the reset count; the other two watches end for the first time and
  // start at 100 ms anyway.
  for (std::size_t i = 8; i < 11; ++i)
    EXPECT_EQ(tracking.timers.timer(i)->duration(), boost::posix_time::milliseconds(100)) << i;
  // The lookup of the pod's unknown job settles before the client goes.
  EXPECT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return tracking.repository->isRecentlyDeletedJob("job-1"); }));
}

TEST(JobStatusWatches, WatchIdsComeFromOneCounterAcrossTheWatches) {
  test_support::LogCapture log;
  Tracking tracking;
  // One object for each watch makes each of them take one id from the counter.
  tracking.fake.seed("pods", podObject(PodFacts{}).write());
  tracking.fake.seed("events", eventObject("Node", "node-1", "uid-n", "").write());
  tracking.fake.seed("services", serviceObject("job-9").write());
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] {
    return log.contains(LogLevel::DEBUG, "Received pod update") &&
           log.contains(LogLevel::DEBUG, "Received event") &&
           log.contains(LogLevel::DEBUG, "Received service update");
  }));
  // Which watch is served first is not fixed, so the test asks that 0, 1 and 2 each appear once,
  // not which kind of object got which.
  for (const char* id : {"[watchId: 0]", "[watchId: 1]", "[watchId: 2]"})
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"Received ", id}), 1u) << id;
  // The lookups of the two unknown jobs settle before the client goes.
  EXPECT_TRUE(test_support::FakeKubeApi::waitFor([&] {
    return tracking.repository->isRecentlyDeletedJob("job-1") &&
           tracking.repository->isRecentlyDeletedJob("job-9");
  }));
}

TEST(JobStatusWatches, TimersOutlivingTheWatcherOnlyWarn) {
  test_support::LogCapture log;
  Tracking tracking;
  tracking.fake.failNext("GET", "/api/v1/namespaces/default/pods", 1, 503,
                         R"({"kind":"Status","code":503})");
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return tracking.timers.made() == 1 && tracking.timers.timer(0)->armed(); }));
  // The armed timer is still held by the test's factory after the watcher is gone. Its callback
  // must notice that the watcher no longer exists instead of calling into it.
  tracking.watcher.reset();
  ASSERT_TRUE(tracking.timers.fire(0));
  EXPECT_EQ(log.count(LogLevel::WARNING,
                      {"Retry timer callback for Pod watch not invoked because instance has been "
                       "freed"}),
            1u);
  // A cancelled wait says nothing.
  tracking.timers.timer(0)->asyncWait(tracking.timers.timer(0)->pending());
  // The count is still the one warning from the fired timer above.
  EXPECT_EQ(log.count(LogLevel::WARNING, {}), 1u);
}

// ---- Status updates ---------------------------------------------------------------------

TEST(JobStatusUpdates, LateEqualAndEventUpdatesFollowTheOrderingRules) {
  // Each row starts from a tracked job with the message "old message" and the code "OldCode", and
  // offers an update with "new message" and "NewCode". The update's time is given relative to the
  // job's own last update time.
  struct Row {
    const char* name;
    const char* jobStatus;
    const char* status;
    int secondsAfterLast;  // the update's time against the job's last update time
    bool fromEvent;
    const char* expectedStatus;
    // The message also tells which code to expect, because the two are taken or kept together.
    const char* expectedMessage;
    int expectedSecondsAfterLast;
  };
  // A late update is one older than the job's last time. It may still move the status forward,
  // from Pending to Running or from Running to Finished, but leaves the last update time alone. An
  // equal time counts as current, except that it cannot bring an ended job back.
  const Row rows[] = {
      {"late Running over Pending keeps time, message and code", "Pending", "Running", -1, false,
       "Running", "old message", 0},
      {"late Finished takes its own message and code", "Running", "Finished", -1, false, "Finished",
       "new message", 0},
      {"late Failed is refused", "Running", "Failed", -1, false, "Running", "old message", 0},
      {"late same status is refused", "Running", "Running", -1, false, "Running", "old message", 0},
      {"equal time is applied", "Running", "Running", 0, false, "Running", "new message", 0},
      {"newer time is applied", "Pending", "Running", 5, false, "Running", "new message", 5},
      {"an event's Finished keeps the message and code", "Running", "Finished", 5, true, "Finished",
       "old message", 5},
      {"an event on a running job sets them", "Running", "Running", 5, true, "Running",
       "new message", 5},
      {"equal-time Running never reopens a finished job", "Finished", "Running", 0, false,
       "Finished", "old message", 0},
      {"newer Pending never reopens a killed job", "Killed", "Pending", 5, false, "Killed",
       "old message", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto repository = std::make_shared<KubernetesJobRepository>();
    auto notifier = std::make_shared<JobStatusNotifier>();
    // The API client is null because updateJobStatus is called directly and no row starts a watch
    // or a lookup.
    auto watcher = std::make_shared<KubernetesJobStatusWatcher>(
        repository, nullptr, notifier, 180, KubernetesJobStatusWatcher::Settings{});
    JobPtr job = trackedJob("job-1", row.jobStatus);
    const ptime last = job->lastUpdateTime;
    // updateJobStatus takes the lock by reference from its caller. Whatever it does with the lock
    // meanwhile, it must hand it back held, as the caller goes on to read the job; the check after
    // the call covers this.
    JobLock lock = job->acquireLock();
    watcher->updateJobStatus(lock, job, row.status,
                             last + boost::posix_time::seconds(row.secondsAfterLast), "new message",
                             "NewCode", row.fromEvent);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(job->status, row.expectedStatus);
    EXPECT_EQ(job->statusMessage, row.expectedMessage);
    EXPECT_EQ(job->statusCode,
              std::string(row.expectedMessage) == "old message" ? "OldCode" : "NewCode");
    // A refused or late update has 0 here, so the job's time may not go backwards: an update at -1
    // s leaves it where it was.
    EXPECT_EQ(job->lastUpdateTime, last + boost::posix_time::seconds(row.expectedSecondsAfterLast));
  }
}

// ---- Collapsed lookups ------------------------------------------------------------------

struct Answers {
  // Callbacks may run on another thread while the test polls, so writes and reads share the mutex.
  void add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(what);
  }
  // Returns a copy made under the mutex, so a caller can examine it while further answers are
  // added.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST(CollapsedJobLookups, ConcurrentCallersShareOneRequestFirstCallerFirst) {
  test_support::LogCapture log;
  Tracking tracking;
  tracking.fake.seed("jobs", kubernetesJobText("job-1", ""));
  // The request is kept waiting at the server, so the second and third callers are sure to arrive
  // while the first lookup is still in flight.
  tracking.fake.hold("GET", kJobPath);
  Answers answers;
  for (const char* caller : {"first", "second", "third"}) {
    // A null result means the job is not known yet and one of the two callbacks will bring the
    // answer later.
    EXPECT_EQ(tracking.watcher->getJob(
                  "job-1", [&answers, caller](const core::json::Object&) { answers.add(caller); },
                  [&answers](const core::Error&) { answers.add("error"); }),
              nullptr);
  }
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return tracking.fake.held() == 1; }));
  // A job the repository holds is answered at once, even while its lookup is in flight.
  JobPtr known = trackedJob("job-1", "Running");
  tracking.repository->addJob(known);
  // The job comes back as the return value and the callback is not used, which is why three
  // answers are expected below and not four.
  EXPECT_EQ(tracking.watcher->getJob(
                "job-1", [&answers](const core::json::Object&) { answers.add("fourth"); },
                [&answers](const core::Error&) { answers.add("error"); }),
            known);
  tracking.fake.release(-1);
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return answers.get().size() == 3; }));
  EXPECT_EQ(answers.get(), std::vector<std::string>({"first", "second", "third"}));
  EXPECT_EQ(tracking.requestsTo(kJobPath).size(), 1u);
  // The first caller makes the request and is not counted as a waiter; the second and third are
  // the two.
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "waiterCount: 2"));
}

TEST(CollapsedJobLookups, NotFoundTombstonesTheNameForItsLifetime) {
  test_support::LogCapture log;
  Tracking tracking;
  Answers answers;
  // The error callback records the status code, so the test can tell a 404 from other failures.
  auto ask = [&] {
    return tracking.watcher->getJob(
        "gone", [&answers](const core::json::Object&) { answers.add("found"); },
        [&answers](const core::Error& error) { answers.add(error.getProperty("StatusCode")); });
  };
  EXPECT_EQ(ask(), nullptr);
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return answers.get().size() == 1; }));
  EXPECT_EQ(answers.get()[0], "404");
  // Within the tombstone's lifetime a caller gets null and neither callback runs. Code that waits
  // for an answer after asking for such a name would wait in vain.
  EXPECT_EQ(ask(), nullptr);
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Skipping network getJob for recently-deleted job"));
  EXPECT_EQ(tracking.requestsTo(kJobPath).size(), 1u);
  EXPECT_EQ(answers.get().size(), 1u);
}

TEST(CollapsedJobLookups, TombstonesLapseOnTheRepositoryClock) {
  // Declared before the tracking object and so destroyed after it, because the repository's clock
  // keeps a reference to this variable.
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  Tracking tracking;
  tracking.repository = std::make_shared<KubernetesJobRepository>([&now] { return now; });
  // The watcher is built again because the one made with the tracking object works on the
  // repository that was just replaced. The timer factory is passed on so that timers remain under
  // the test's control.
  tracking.watcher = std::make_shared<KubernetesJobStatusWatcher>(
      tracking.repository, tracking.api, tracking.notifier, 180,
      KubernetesJobStatusWatcher::Settings{"", tracking.timers.factory()});
  tracking.repository->addRecentlyDeletedJob("job-1");
  tracking.fake.seed("jobs", kubernetesJobText("job-1", ""));
  Answers answers;
  auto ask = [&] {
    tracking.watcher->getJob(
        "job-1", [&answers](const core::json::Object&) { answers.add("found"); },
        [&answers](const core::Error&) { answers.add("error"); });
  };
  // Exactly 300 s is still inside the lifetime, so this call sends nothing; one nanosecond more
  // and the next call goes to the server.
  now += std::chrono::seconds(300);
  ask();
  EXPECT_TRUE(tracking.requestsTo(kJobPath).empty());
  now += std::chrono::nanoseconds(1);
  ask();
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return answers.get().size() == 1; }));
  EXPECT_EQ(answers.get()[0], "found");
  EXPECT_EQ(tracking.requestsTo(kJobPath).size(), 1u);
}

// The client may report a failure on the calling thread; the lookup must not hold its own
// mutex then.
TEST(CollapsedJobLookups, AnErrorOnTheCallingThreadReachesItsCallerOnce) {
  Tracking tracking;
  // The client now calls the error callback from inside its own call, before getJob has returned.
  // A mutex held around that call would be asked for a second time by the same thread.
  tracking.api->synchronousJobErrors = true;
  Answers answers;
  EXPECT_EQ(tracking.watcher->getJob(
                "job-1", [&answers](const core::json::Object&) { answers.add("found"); },
                [&answers](const core::Error&) { answers.add("error"); }),
            nullptr);
  // No wait is needed: the answer was given before getJob returned its null.
  EXPECT_EQ(answers.get(), std::vector<std::string>({"error"}));
  // Nothing stays in flight: the next call asks again.
  tracking.watcher->getJob(
      "job-1", [&answers](const core::json::Object&) { answers.add("found"); },
      [&answers](const core::Error&) { answers.add("error"); });
  EXPECT_EQ(answers.get().size(), 2u);
  // The second count shows that the failed lookup was removed; had it stayed, the second caller
  // would have been queued behind a request that is already over.
  EXPECT_EQ(tracking.api->jobLookups.load(), 2);
}

// A waiter whose job is gone again looks it up anew (as the re-run of an update does when
// the job was removed in between): a second request, no hang.
TEST(CollapsedJobLookups, AWaiterThatLooksUpAgainStartsANewLookup) {
  Tracking tracking;
  tracking.fake.seed("jobs", kubernetesJobText("job-1", ""));
  tracking.fake.hold("GET", kJobPath);
  Answers answers;
  // Makes a callback that records the given name. The pointer is copied into it, which is fine for
  // the string literals used here.
  auto plain = [&answers](const char* what) {
    return [&answers, what](const core::json::Object&) { answers.add(what); };
  };
  auto failed = [&answers](const core::Error&) { answers.add("error"); };
  tracking.watcher->getJob("job-1", plain("first"), failed);
  // This second caller waits on the first one's request. getJob by itself does not put the fetched
  // job into the repository, so the lookup inside the callback finds no known job.
  tracking.watcher->getJob(
      "job-1",
      [&](const core::json::Object&) {
        answers.add("second");
        // By now the first lookup must no longer count as in flight. If the nested call joined it,
        // "again" would wait for an answer that has already been handed out.
        EXPECT_EQ(tracking.watcher->getJob("job-1", plain("again"), failed), nullptr);
      },
      failed);
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return tracking.fake.held() == 1; }));
  // One request is let through and the hold stays in place, so the nested lookup shows up as a new
  // held request.
  tracking.fake.release(1);
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return tracking.fake.held() == 1; }));
  tracking.fake.release(-1);
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return answers.get().size() == 3; }));
  EXPECT_EQ(answers.get(), std::vector<std::string>({"first", "second", "again"}));
  EXPECT_EQ(tracking.requestsTo(kJobPath).size(), 2u);
}

// ---- Pod updates ------------------------------------------------------------------------

// A watcher whose handlers the test feeds directly, with the job "job-1" in the repository.
struct Handlers {
  // The defaults give a Running job and a watcher without an instance option, which accepts pods
  // that carry no instance label. The job is in the repository from the start, so handlers find it
  // without a request and finish before they return.
  explicit Handlers(const std::string& jobStatus = "Running", const std::string& instanceId = "")
      : tracking(180, instanceId), recorder(tracking.notifier) {
    job = trackedJob("job-1", jobStatus);
    tracking.repository->addJob(job);
  }
  JobPtr job;
  Tracking tracking;
  // Stays below tracking, because members are built in the order they are declared and the
  // recorder needs tracking's notifier.
  NotificationRecorder recorder;
  KubernetesJobStatusWatcher& watcher() { return *tracking.watcher; }
};

TEST(JobStatusPods, AKnownJobFollowsItsPodToTheSubscribers) {
  Tracking tracking;
  // Subscribes before the watches open, so the first notification cannot be missed.
  NotificationRecorder recorder(tracking.notifier);
  tracking.fake.seed("jobs", kubernetesJobText("job-1", ""));
  PodFacts facts;
  // The times rise by ten seconds from step to step and begin after the fetched job's own, so none
  // of the three updates is treated as late.
  facts.time = "2030-01-01T00:00:10Z";
  tracking.fake.seed("pods", podObject(facts).write());
  ASSERT_FALSE(tracking.watcher->initialize());
  // The test waits for a notification before it makes the next change, so each status is heard by
  // itself and in order.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return recorder.seen().size() == 1; }));
  tracking.fake.patch("pods", "pod-1",
                      R"({"status":{"phase":"Running","conditions":[{"type":"Ready",)"
                      R"("status":"True","lastTransitionTime":"2030-01-01T00:00:20Z"}]}})");
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return recorder.seen().size() == 2; }));
  tracking.fake.patch(
      "pods", "pod-1",
      R"({"status":{"phase":"Succeeded","containerStatuses":[{"name":"vx-launcher-container",)"
      R"("state":{"terminated":{"exitCode":0,"reason":"Completed",)"
      R"("finishedAt":"2030-01-01T00:00:30Z"}}}]}})");
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return recorder.seen().size() == 3; }));
  const std::vector<Notification> seen = recorder.seen();
  EXPECT_EQ(recorder.statuses(), std::vector<std::string>({"Pending", "Running", "Finished"}));
  EXPECT_EQ(seen[0].message, "waiting for a node");
  EXPECT_EQ(seen[2].host, "10.1.2.3");
  EXPECT_EQ(seen[2].exitCode, 0);
  // The first pod update fetches the job; the two later ones find it in the repository.
  EXPECT_EQ(tracking.requestsTo(kJobPath).size(), 1u);
  EXPECT_EQ(tracking.repository->getJobForPod("pod-1"), tracking.repository->getJob("job-1", "*"));
}

TEST(JobStatusPods, PhasesAndExitCodesGiveJobStatuses) {
  struct Row {
    const char* phase;
    // Without a value, the pod's container has not reported an end.
    std::optional<int> exitCode;
    const char* jobStatus;
    const char* expected;
  };
  // For an ended pod the exit code decides, not the phase: Failed with 1 gives Finished, while
  // Succeeded with 137 gives Killed. The Unknown phase leaves the job's status as it was.
  const Row rows[] = {
      {"Pending", std::nullopt, "Pending", "Pending"},
      {"Running", std::nullopt, "Pending", "Running"},
      {"Unknown", std::nullopt, "Pending", "Pending"},
      {"Succeeded", 0, "Running", "Finished"},
      {"Failed", 1, "Running", "Finished"},
      {"Failed", 137, "Running", "Killed"},
      {"Succeeded", 137, "Running", "Killed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.phase) + " " + std::to_string(row.exitCode.value_or(-1)));
    Handlers handlers(row.jobStatus);
    PodFacts facts;
    facts.phase = row.phase;
    facts.exitCode = row.exitCode;
    // The id passed here, 3, is the one the job must hold in podid afterwards.
    handlers.watcher().onPodUpdate(watchObject("MODIFIED", podObject(facts)), 3);
    JobLock lock = handlers.job->acquireLock();
    EXPECT_EQ(handlers.job->status, row.expected);
    EXPECT_EQ(handlers.job->exitCode, row.exitCode);
    EXPECT_EQ(handlers.job->host, "10.1.2.3");
    EXPECT_EQ(handlers.job->lastUpdateTime, at(facts.time));
    EXPECT_EQ(boost::any_cast<std::uint64_t>(handlers.job->pluginData["podid"]), 3u);
  }
}

// A stale Running event of the same second as the pod's success leaves the job Finished.
TEST(JobStatusPods, AStaleRunningPodOfTheSameSecondLeavesTheJobFinished) {
  // The two updates below carry the same time and the same id 3, so neither measure makes the
  // second one older. It is the job's ended status that has to hold it off.
  Handlers handlers("Running");
  PodFacts facts;
  facts.phase = "Succeeded";
  facts.exitCode = 0;
  handlers.watcher().onPodUpdate(watchObject("MODIFIED", podObject(facts)), 3);
  facts.phase = "Running";
  facts.exitCode = std::nullopt;
  handlers.watcher().onPodUpdate(watchObject("MODIFIED", podObject(facts)), 3);
  JobLock lock = handlers.job->acquireLock();
  EXPECT_EQ(handlers.job->status, "Finished");
  // The refused update must not be announced either, so subscribers hear of one change.
  EXPECT_EQ(handlers.recorder.statuses(), std::vector<std::string>({"Finished"}));
}

TEST(JobStatusPods, DeletedPodsEndTheirJobsByTheJobsStatus) {
  struct Row {
    const char* jobStatus;
    std::optional<std::string> deletionTimestamp;
    const char* expected;
    const char* expectedTime;
    const char* expectedMessage;
  };
  // A Pending job ends as Canceled, a Running or Suspended one as Killed. A readable deletion time
  // becomes the job's last update time; if it is absent or unreadable, the old time of
  // 2026-01-01T00:00:00Z stays. A job that had already finished keeps status, time and message.
  const Row rows[] = {
      {"Pending", std::string("2026-01-01T00:00:30Z"), "Canceled", "2026-01-01T00:00:30Z", ""},
      {"Running", std::nullopt, "Killed", "2026-01-01T00:00:00Z", ""},
      {"Suspended", std::nullopt, "Killed", "2026-01-01T00:00:00Z", ""},
      {"Running", std::string("not a time"), "Killed", "2026-01-01T00:00:00Z", ""},
      {"Finished", std::string("2026-01-01T00:00:30Z"), "Finished", "2026-01-01T00:00:00Z",
       "old message"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.jobStatus) + " " + row.deletionTimestamp.value_or("none"));
    Handlers handlers(row.jobStatus);
    PodFacts facts;
    facts.phase = "Running";
    facts.exitCode = 2;
    facts.deletionTimestamp = row.deletionTimestamp;
    handlers.watcher().onPodUpdate(watchObject("DELETED", podObject(facts)), 5);
    JobLock lock = handlers.job->acquireLock();
    EXPECT_EQ(handlers.job->status, row.expected);
    EXPECT_EQ(handlers.job->lastUpdateTime, at(row.expectedTime));
    EXPECT_EQ(handlers.job->statusMessage, row.expectedMessage);
    // Exit code, host and watch id are taken from the deleted pod in all rows, even where the job
    // had already finished.
    EXPECT_EQ(handlers.job->exitCode, 2);
    EXPECT_EQ(handlers.job->host, "10.1.2.3");
    EXPECT_EQ(boost::any_cast<std::uint64_t>(handlers.job->pluginData["podid"]), 5u);
  }
}

TEST(JobStatusPods, ADeletedPodOfAnUnknownJobLeavesATombstoneAndFetchesNothing) {
  Tracking tracking;
  // The server does have the job, so a lookup would succeed and bring it back. That makes the
  // absence of requests below meaningful.
  tracking.fake.seed("jobs", kubernetesJobText("job-1", ""));
  tracking.watcher->onPodUpdate(watchObject("DELETED", podObject(PodFacts{})), 0);
  EXPECT_TRUE(tracking.repository->isRecentlyDeletedJob("job-1"));
  // A late update of the same pod meets the tombstone and stops there, instead of fetching a job
  // whose pod is gone.
  tracking.watcher->onPodUpdate(watchObject("MODIFIED", podObject(PodFacts{})), 1);
  EXPECT_TRUE(tracking.requestsTo(kJobPath).empty());
  EXPECT_EQ(tracking.repository->getJob("job-1", "*"), nullptr);
}

TEST(JobStatusPods, UnreadableForeignAndUnlabelledPodsAreDropped) {
  struct Row {
    const char* name;
    std::function<void(PodFacts&)> edit;
    // The instance id the watcher is configured with; an empty text stands for no option.
    std::string instanceOption;
    bool applied;
    std::size_t errors;
  };
  // A pod applies when its instance label equals the option, or when both are missing. A label
  // without an option, or an option without a label, is a mismatch. Foreign pods are dropped
  // silently, and just the pod without any labels logs an error.
  const Row rows[] = {
      {"no labels", [](PodFacts& f) { f.labels = false; }, "", false, 1},
      {"no job-name label", [](PodFacts& f) { f.jobName.reset(); }, "", false, 0},
      {"no instance label, no option", [](PodFacts&) {}, "", true, 0},
      {"an instance label, no option", [](PodFacts& f) { f.instanceId = "other"; }, "", false, 0},
      {"the option's instance", [](PodFacts& f) { f.instanceId = "blue"; }, "blue", true, 0},
      {"no instance label, an option", [](PodFacts&) {}, "blue", false, 0},
      {"another instance", [](PodFacts& f) { f.instanceId = "green"; }, "blue", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LogCapture log;
    Handlers handlers("Pending", row.instanceOption);
    PodFacts facts;
    facts.phase = "Running";
    row.edit(facts);
    handlers.watcher().onPodUpdate(watchObject("MODIFIED", podObject(facts)), 1);
    JobLock lock = handlers.job->acquireLock();
    EXPECT_EQ(handlers.job->status, row.applied ? "Running" : "Pending");
    EXPECT_EQ(log.count(LogLevel::ERROR, {}), row.errors);
    EXPECT_EQ(log.count(LogLevel::WARNING, {}), 0u);
  }
}

// The envelope of a watch object ("type" and "object") is read once for the error, bookmark
// and kind steps; each step still logs what it logged when it read the envelope itself.
TEST(JobStatusPods, OddEnvelopesAreDroppedWithTheirLogLines) {
  PodFacts facts;
  facts.phase = "Running";
  const std::string pod = podObject(facts).write();
  // Apart from the text fed to the handler, a row lists how many log lines it must cost; the
  // status check at the end holds for all rows.
  struct Row {
    std::string what;
    std::string text;
    std::size_t errors;
    std::size_t warnings;
    std::size_t envelopeDebugLines;  // handleBookmark's line for an unreadable envelope
  };
  // The envelope is readable when "type" is a text and "object" is an object. If either fails, the
  // row costs two errors and the debug line, however good the pod inside is. With a readable
  // envelope, a missing kind or an incomplete bookmark costs one error, and the wrong kind a
  // warning.
  const std::vector<Row> rows = {
      {"no type", R"({"object":)" + pod + "}", 2, 0, 1},
      {"a numeric type", R"({"type":7,"object":)" + pod + "}", 2, 0, 1},
      {"a null type", R"({"type":null,"object":)" + pod + "}", 2, 0, 1},
      {"no object", R"({"type":"MODIFIED"})", 2, 0, 1},
      {"a text for the object", R"({"type":"MODIFIED","object":"pod-1"})", 2, 0, 1},
      {"an array for the object", R"({"type":"MODIFIED","object":[)" + pod + "]}", 2, 0, 1},
      {"an object without kind", R"({"type":"MODIFIED","object":{"metadata":{}}})", 1, 0, 0},
      {"a Service on the pod watch",
       R"({"type":"MODIFIED","object":{"kind":"Service","metadata":{"labels":{"job-name":"job-1"}}}})",
       0, 1, 0},
      {"a bookmark of no pod", R"({"type":"BOOKMARK","object":{"kind":"Pod"}})", 1, 0, 0},
      {"a pod under an unknown type", R"({"type":"Renamed","object":)" + pod + "}", 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test_support::LogCapture log;
    Handlers handlers("Pending");
    handlers.watcher().onPodUpdate(parsedObject(row.text), 1);
    EXPECT_EQ(log.count(LogLevel::ERROR, {}), row.errors);
    EXPECT_EQ(log.count(LogLevel::WARNING, {}), row.warnings);
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"failed to parse watch object envelope"}),
              row.envelopeDebugLines);
    JobLock lock = handlers.job->acquireLock();
    // Only a pod under a type the watcher does not know still moves its job, as before.
    EXPECT_EQ(handlers.job->status,
              row.what == "a pod under an unknown type" ? "Running" : "Pending");
  }
}

// What the user controls in a pod (its name, labels and annotations, and what its container
// reports) moves at most the job the pod's own labels name for this instance, and reaches the
// job as text, never as structure.
TEST(JobStatusPods, HostilePodsMoveNoOtherJob) {
  struct Row {
    std::string what;
    // The edits use ASSERT_FALSE, which returns from the lambda and not from the test. A failed
    // edit is still reported, and the checks below run on the pod as far as it was changed.
    std::function<void(core::json::Object&)> edit;
    bool moves;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"named after the job, labelled for none",
       [](core::json::Object& pod) {
         // A job must be found through the label, not through the pod's name, so this pod belongs
         // to no job at all.
         ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/name", "job-1"));
         ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/labels", core::json::Object()));
       },
       false, ""},
      {"a job-name label that is no text",
       [](core::json::Object& pod) {
         ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/labels/job-name", 1));
       },
       false, ""},
      {"an instance label that is an object",
       [](core::json::Object& pod) {
         // The watcher has no instance option here, so a missing label would match. A label of the
         // wrong type must not pass for a missing one.
         core::json::Object instance;
         instance.insert("launcher-instance-id", "");
         ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/labels/launcher-instance-id", instance));
       },
       false, ""},
      {"named after the other job, labelled for this one",
       [](core::json::Object& pod) {
         // The label still names job-1, so that job moves; the pod's name, which equals the other
         // job's id, has no say in it.
         ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/name", "job-2"));
       },
       true, "waiting for a node"},
      {"annotations that look like the launcher's labels",
       [](core::json::Object& pod) {
         ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/annotations/job-name", "job-2"));
         ASSERT_FALSE(pod.setValueAtPointerPath("/metadata/annotations/launcher-instance-id", ""));
       },
       true, "waiting for a node"},
      {"a container message of JSON, quotes and a NUL",
       [](core::json::Object& pod) {
         // The list is wrapped in an object because the helper parses objects, and is then taken
         // out under "l". The expected message is built with an explicit length of 12, since its
         // NUL would otherwise end the text after ten characters.
         ASSERT_FALSE(pod.setValueAtPointerPath(
             "/status/containerStatuses",
             parsedObject(R"({"l":[{"name":"vx-launcher-container","state":{"terminated":{)"
                          R"("exitCode":3,"reason":"OOMKilled","message":"\"},{\"x\":1}\u0000\n",)"
                          R"("finishedAt":"2026-01-01T00:00:30Z"}}}]})")["l"]));
         ASSERT_FALSE(pod.setValueAtPointerPath("/status/phase", "Failed"));
       },
       true, std::string("\"},{\"x\":1}\0\n", 12)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Handlers handlers("Running");
    // The other user's job, which no pod here may move.
    JobPtr other = trackedJob("job-2", "Running");
    other->user = "bob";
    handlers.tracking.repository->addJob(other);
    PodFacts facts;
    facts.phase = "Succeeded";
    facts.exitCode = 0;
    core::json::Object pod = podObject(facts);
    row.edit(pod);
    handlers.watcher().onPodUpdate(watchObject("MODIFIED", pod), 1);
    {
      // Checked in its own block, so the other job's lock is released before the lock of job-1 is
      // taken.
      JobLock lock = other->acquireLock();
      EXPECT_EQ(other->status, "Running");
      EXPECT_EQ(other->statusMessage, "old message");
    }
    JobLock lock = handlers.job->acquireLock();
    EXPECT_EQ(handlers.job->status, row.moves ? "Finished" : "Running");
    if (row.moves)
      EXPECT_EQ(handlers.job->statusMessage, row.message);
    EXPECT_EQ(handlers.tracking.repository->getJobForPod("job-1"), nullptr);
    // Not compared with null: the pod named job-2 is labelled for job-1, so an entry under that
    // name may exist, but it must not lead to the other job.
    EXPECT_NE(handlers.tracking.repository->getJobForPod("job-2"), other);
  }
}

TEST(JobStatusPods, AnOlderWatchIdIsDiscardedButThePodIsRecorded) {
  Handlers handlers("Pending");
  PodFacts running;
  running.phase = "Running";
  handlers.watcher().onPodUpdate(watchObject("MODIFIED", podObject(running)), 7);
  PodFacts older;
  older.name = "pod-2";
  older.phase = "Succeeded";
  older.exitCode = 0;
  older.time = "2026-01-01T00:00:20Z";
  // The id is one lower than the 7 already stored, so the success and its exit code are not
  // applied, although the update is delivered last.
  handlers.watcher().onPodUpdate(watchObject("MODIFIED", podObject(older)), 6);
  // The pod is recorded before the update is discarded. Events about a pod find their job through
  // this record, so skipping it would cut pod-2's events off from the job.
  EXPECT_EQ(handlers.tracking.repository->getJobForPod("pod-2"), handlers.job);
  JobLock lock = handlers.job->acquireLock();
  EXPECT_EQ(handlers.job->status, "Running");
  EXPECT_EQ(handlers.job->exitCode, std::nullopt);
  EXPECT_EQ(boost::any_cast<std::uint64_t>(handlers.job->pluginData["podid"]), 7u);
}

TEST(JobStatusPods, ThreePodsOfAnUnknownJobFetchItOnce) {
  Tracking tracking;
  tracking.fake.seed("jobs", kubernetesJobText("job-1", ""));
  // Holding the request keeps the job unknown until all three updates have come in; otherwise the
  // later ones might find it already in the repository.
  tracking.fake.hold("GET", kJobPath);
  for (int i = 0; i < 3; ++i) {
    PodFacts facts;
    facts.name = "pod-" + std::to_string(i);
    facts.time = "2030-01-01T00:00:1" + std::to_string(i) + "Z";
    // The ids 0, 1 and 2 rise with the pods. Waiting updates run again in the order they came, so
    // none is discarded as older and podid ends at 2.
    tracking.watcher->onPodUpdate(watchObject("ADDED", podObject(facts)), i);
  }
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return tracking.fake.held() == 1; }));
  tracking.fake.release(-1);
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] {
    return tracking.repository->getJobForPod("pod-0") &&
           tracking.repository->getJobForPod("pod-1") && tracking.repository->getJobForPod("pod-2");
  }));
  EXPECT_EQ(tracking.requestsTo(kJobPath).size(), 1u);
  JobPtr job = tracking.repository->getJob("job-1", "*");
  JobLock lock = job->acquireLock();
  EXPECT_EQ(boost::any_cast<std::uint64_t>(job->pluginData["podid"]), 2u);
}

TEST(JobStatusPods, AddedPodsInAnOpenWindowLeaveTheResumePoint) {
  test_support::LogCapture log;
  Tracking tracking;
  PodFacts facts;
  // Pods without a job-name label cause no job lookups, so the test deals with resume points
  // alone.
  facts.jobName.reset();
  tracking.fake.seed("pods", podObject(facts).write());
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(tracking.watchesOpen(1, 1, 1));
  facts.name = "pod-2";
  // This pod is created while the watch is open, not found in its first listing. It still arrives
  // as an addition, and additions alone do not set a resume point.
  tracking.fake.seed("pods", podObject(facts).write());
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return log.count(LogLevel::DEBUG, {"Received pod update"}) == 2; }));
  ASSERT_TRUE(tracking.endAndReopenWatches(0));
  EXPECT_FALSE(has(lastOf(tracking.requestsTo(kPodWatchPath)), "resourceVersion"));

  // The reopened watch lists both pods again; then a change closes the window, and from then
  // on every pod moves the resume point.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return log.count(LogLevel::DEBUG, {"Received pod update"}) == 4; }));
  // The deletion is the change that closes the window. The pod added after it now moves the resume
  // point, although it is an addition like the earlier ones.
  tracking.fake.remove("pods", "pod-2");
  facts.name = "pod-3";
  tracking.fake.seed("pods", podObject(facts).write());
  const std::string added =
      tracking.fake.control(R"({"cmd":"get","resource":"pods","name":"pod-3"})")["object"]
          .getObject()["metadata"]
          .getObject()["resourceVersion"]
          .getString();
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return log.count(LogLevel::DEBUG, {"Received pod update"}) == 6; }));
  // The earlier round used timers 0 to 2, so this one starts at 3.
  ASSERT_TRUE(tracking.endAndReopenWatches(3));
  EXPECT_TRUE(has(lastOf(tracking.requestsTo(kPodWatchPath)), "resourceVersion=" + added));
}

// Subscribers hear of an update while the job's lock is let go. An older update that takes the
// lock meanwhile (such as a pod update that waited for its job's fetch) must still find the
// newer one's id and stand back; here it comes from inside the subscriber. Both carry the same
// time, as updates within one second of the cluster's clock do.
TEST(JobStatusWatches, AnOlderUpdateWhileSubscribersHearOfANewerOneStandsBack) {
  struct Row {
    // Selects the handler the objects are given to and the field that shows which of the two
    // updates won.
    const char* kind;
    core::json::Object older;
    core::json::Object newer;
    const char* idKey;
  };
  PodFacts pending;
  PodFacts running;
  running.phase = "Running";
  const std::string time = "2026-01-01T00:00:10Z";
  const Row rows[] = {
      {"pod", watchObject("MODIFIED", podObject(pending)),
       watchObject("MODIFIED", podObject(running)), "podid"},
      {"event",
       watchObject("ADDED", eventObject("Job", "job-1", "uid-1", time, "older news", "Old")),
       watchObject("ADDED", eventObject("Job", "job-1", "uid-1", time, "newer news", "New")),
       "eventid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    Handlers handlers("Pending");
    // Both handlers take the watch object and the id in the same way, so the body below serves
    // pods and events alike.
    const auto deliver = [&](const core::json::Object& object, std::uint64_t id) {
      if (std::string(row.kind) == "pod")
        handlers.watcher().onPodUpdate(object, id);
      else
        handlers.watcher().onEvent(object, id);
    };
    // What the newer update leaves, as the older one would not.
    const auto newerShows = [&row](const Job& job) {
      return std::string(row.kind) == "pod" ? job.status == "Running"
                                            : job.statusMessage == "newer news";
    };
    bool olderSent = false;
    // Runs inside the delivery of the newer update. Other notifications are passed over until the
    // job shows what the newer update brings.
    const auto subscription = handlers.tracking.notifier->subscribeAll([&](JobPtr job) {
      {
        // The block releases the lock before the older update is delivered, since the handler
        // takes the job's lock itself.
        JobLock lock = job->acquireLock();
        if (olderSent || !newerShows(*job))
          return;
      }
      // Set before the nested delivery, so a notification caused by that delivery would return
      // early and not deliver again without end.
      olderSent = true;
      deliver(row.older, 4);
    });
    deliver(row.newer, 5);
    // Without this the test would also pass if the subscriber had not sent the older update at
    // all.
    ASSERT_TRUE(olderSent);
    JobLock lock = handlers.job->acquireLock();
    EXPECT_TRUE(newerShows(*handlers.job))
        << handlers.job->status << ", " << handlers.job->statusMessage;
    // The id must stay at 5. To stand back, the older update with id 4 has to find 5 already
    // stored, so the newer one must store its id before subscribers are told.
    EXPECT_EQ(boost::any_cast<std::uint64_t>(handlers.job->pluginData[row.idKey]), 5u);
  }
}

// ---- Events and services ----------------------------------------------------------------

TEST(JobStatusEvents, EventsSetMessageAndCodeButNeverTheStatus) {
  struct Row {
    const char* jobStatus;
    const char* expectedMessage;
    const char* expectedCode;
  };
  // A finished job keeps its message and code, but its last update time still moves to the event's
  // time, as the check after the call asks of all three rows.
  const Row rows[] = {{"Running", "Back-off pulling image", "BackOff"},
                      {"Pending", "Back-off pulling image", "BackOff"},
                      {"Finished", "old message", "OldCode"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.jobStatus);
    Handlers handlers(row.jobStatus);
    handlers.watcher().onEvent(
        watchObject("ADDED", eventObject("Job", "job-1", "uid-1", "2026-01-01T00:01:00Z")), 2);
    JobLock lock = handlers.job->acquireLock();
    EXPECT_EQ(handlers.job->status, row.jobStatus);
    EXPECT_EQ(handlers.job->statusMessage, row.expectedMessage);
    EXPECT_EQ(handlers.job->statusCode, row.expectedCode);
    EXPECT_EQ(handlers.job->lastUpdateTime, at("2026-01-01T00:01:00Z"));
  }
}

TEST(JobStatusEvents, PodEventsNeedTheirPodRecordedAndOlderEventsAreDiscarded) {
  Handlers handlers("Running");
  const core::json::Object podEvent =
      watchObject("MODIFIED", eventObject("Pod", "pod-1", "uid-p", "2026-01-01T00:01:00Z"));
  // The pod is not recorded for any job yet, so the event cannot be matched and changes nothing.
  handlers.watcher().onEvent(podEvent, 1);
  {
    JobLock lock = handlers.job->acquireLock();
    EXPECT_EQ(handlers.job->statusMessage, "old message");
    // Records the pod by hand under the job's lock; the block then releases the lock, which the
    // handlers below need.
    handlers.tracking.repository->addJobPod(lock, handlers.job, "pod-1");
  }
  handlers.watcher().onEvent(podEvent, 4);
  // The event's time is a minute later than the applied one's, but its id 3 is below the stored 4.
  // The id decides, so the message stays.
  handlers.watcher().onEvent(
      watchObject("DELETED", eventObject("Pod", "pod-1", "uid-p", "2026-01-01T00:02:00Z",
                                         "older news", "Old")),
      3);
  JobLock lock = handlers.job->acquireLock();
  EXPECT_EQ(handlers.job->statusMessage, "Back-off pulling image");
  EXPECT_EQ(boost::any_cast<std::uint64_t>(handlers.job->pluginData["eventid"]), 4u);
}

// Events without a time and events about other kinds end before the resume point moves.
TEST(JobStatusEvents, DroppedEventsLeaveTheResumePoint) {
  test_support::LogCapture log;
  Tracking tracking;
  // The bookmark gives the watch a known resume point of 10. The two events after it carry 11 and
  // 12, so the version in the next request tells whether one of them was adopted.
  const std::string bookmark =
      R"({"type":"BOOKMARK","object":{"kind":"Event","metadata":{"resourceVersion":"10"}}})";
  // An empty text leaves the event without a usable time, so it is dropped although its job id is
  // a plausible one.
  core::json::Object untimed = eventObject("Job", "job-1", "uid-1", "");
  untimed["metadata"].getObject().insert("resourceVersion", std::string("11"));
  core::json::Object replicaSet =
      eventObject("ReplicaSet", "rs-1", "uid-r", "2026-01-01T00:01:00Z");
  core::json::Object metadata = replicaSet["metadata"].getObject();
  metadata.insert("resourceVersion", std::string("12"));
  replicaSet.insert("metadata", metadata);
  tracking.fake.streamNext("/api/v1/namespaces/default/events",
                           {bookmark + "\n", watchObject("MODIFIED", untimed).write() + "\n",
                            watchObject("MODIFIED", replicaSet).write() + "\n"},
                           "close");
  ASSERT_FALSE(tracking.watcher->initialize());
  ASSERT_TRUE(tracking.timers.fire(0));
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return tracking.requestsTo(kEventWatchPath).size() == 2; }));
  EXPECT_TRUE(has(tracking.requestsTo(kEventWatchPath)[1], "resourceVersion=10"));
  // Both events count as received; they are dropped after that log line and before the resume
  // point is moved.
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Received event"}), 2u);
  EXPECT_EQ(errorsAndWarnings(log), 0u);
  EXPECT_TRUE(tracking.requestsTo(kJobPath).empty());
}

TEST(JobStatusEvents, AnotherInstancesJobIsFetchedOnceThenIgnored) {
  // The watcher belongs to "blue" while the job on the server carries "green". The event does not
  // tell the instance, so the job has to be fetched once to find out.
  Tracking tracking(180, "blue");
  tracking.fake.seed("jobs", kubernetesJobText("job-1", "green"));
  const core::json::Object event =
      watchObject("ADDED", eventObject("Job", "job-1", "uid-green", "2026-01-01T00:01:00Z"));
  tracking.watcher->onEvent(event, 0);
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor(
      [&] { return tracking.repository->isIgnoredObjectUid("uid-green"); }));
  // The same event again stops at the remembered uid, which saves a second request for a job that
  // is not ours.
  tracking.watcher->onEvent(event, 1);
  EXPECT_EQ(tracking.requestsTo(kJobPath).size(), 1u);
  // The foreign job was fetched but must not enter the repository.
  EXPECT_EQ(tracking.repository->getJob("job-1", "*"), nullptr);
}

TEST(JobStatusServices, AServiceSetsNetworkFactsWithoutANotification) {
  test_support::LogCapture log;
  Handlers handlers("Running");
  handlers.watcher().onServiceUpdate(watchObject("ADDED", serviceObject("job-1")), 4);
  EXPECT_EQ(errorsAndWarnings(log), 0u);
  JobLock lock = handlers.job->acquireLock();
  // any_cast throws if the attribute is missing or no std::string, so this checks the stored type
  // as well as the value.
  EXPECT_EQ(boost::any_cast<std::string>(
                handlers.job->pluginData[job_launcher::impls::kubernetes::kServiceTypeAttribute]),
            "NodePort");
  EXPECT_EQ(boost::any_cast<std::uint64_t>(handlers.job->pluginData["serviceid"]), 4u);
  // Network facts are no status change, so subscribers are not told of them.
  EXPECT_TRUE(handlers.recorder.seen().empty());
}

TEST(JobStatusServices, DeletedServicesAreDroppedBeforeTheirMetadata) {
  test_support::LogCapture log;
  Handlers handlers("Running");
  core::json::Object deleted = serviceObject("job-1");
  // Without metadata, reading the labels would log an error. The single error expected at the end
  // belongs to the second service, which shows that this one was dropped earlier.
  deleted.erase("metadata");
  handlers.watcher().onServiceUpdate(watchObject("DELETED", deleted), 4);
  core::json::Object unlabelled = serviceObject("job-1");
  // The labels are removed from a metadata object that is then put back, so the rest of the
  // service stays as it was.
  core::json::Object metadata = unlabelled["metadata"].getObject();
  metadata.erase("labels");
  unlabelled.insert("metadata", metadata);
  handlers.watcher().onServiceUpdate(watchObject("MODIFIED", unlabelled), 5);
  JobLock lock = handlers.job->acquireLock();
  // Neither service may leave its type on the job: the first was deleted and the second names no
  // job.
  EXPECT_EQ(handlers.job->pluginData.count(job_launcher::impls::kubernetes::kServiceTypeAttribute),
            0u);
  EXPECT_EQ(log.count(LogLevel::ERROR, {}), 1u);
}

}  // namespace
