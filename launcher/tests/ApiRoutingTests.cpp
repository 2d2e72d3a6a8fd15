// The router of the API server in process, on a real loopback socket, with echo endpoints in
// place of the launcher's handlers: version prefixes, static and dynamic lookup, refusals; the
// JSON answer helpers; and the open-descriptor monitor.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/InfoEndpoints.hpp>
#include <launcher/PluginManager.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>

#include "ApiServerSupport.hpp"

namespace {

using launcher_test::ApiServerRun;
using launcher_test::bodyObject;
using test_support::LauncherRequest;

// The function-local static gives every test the same string, so the returned reference stays
// valid until the program ends.
const std::string& signingKeyPath() {
  static const std::string path = VX_REQUEST_SIGNING_KEY;
  return path;
}

// The launcher's endpoint table, every handler an echo of its own name.
void registerLauncherTable(job_launcher::Server& server) {
  using launcher_test::echoEndpoint;
  using launcher_test::staticEcho;
  // A registration that succeeds returns an Error that tests false. The bool says whether the
  // request must be signed, and the last number is the lowest API version that offers the
  // endpoint.
  EXPECT_FALSE(server.registerStaticEndpoint("POST", "/jobs", staticEcho("createJob"), true, 1));
  EXPECT_FALSE(server.registerStaticEndpoint("GET", "/jobs", staticEcho("getJobs"), true, 1));
  // This path also fits the pattern /jobs/{jobId} below. The routing table expects the static
  // endpoint to win, so "status" is not taken for a job id here.
  EXPECT_FALSE(
      server.registerStaticEndpoint("GET", "/jobs/status", staticEcho("getJobStatuses"), true, 1));
  EXPECT_FALSE(server.registerDynamicEndpoint("GET", "/jobs/{jobId}", echoEndpoint("getJob"), 1));
  EXPECT_FALSE(server.registerDynamicEndpoint("GET", "/jobs/{jobId}/status",
                                              echoEndpoint("getJobStatus"), 1));
  EXPECT_FALSE(server.registerDynamicEndpoint("POST", "/jobs/{jobId}/control",
                                              echoEndpoint("controlJob"), 1));
  EXPECT_FALSE(server.registerDynamicEndpoint("GET", "/jobs/{jobId}/output",
                                              echoEndpoint("getJobOutput"), 1));
  EXPECT_FALSE(
      server.registerStaticEndpoint("GET", "/clusters", staticEcho("getClusters"), true, 1));
  // The one endpoint registered with false, which is why an unsigned request can be answered with
  // 200.
  EXPECT_FALSE(server.registerStaticEndpoint("GET", "/status", staticEcho("getStatus"), false, 1));
  EXPECT_FALSE(server.registerStaticEndpoint("GET", "/user", staticEcho("getUser"), true, 1));
  // Registered from version 2, so /v1/metrics is a 404, while /v2/metrics and the unversioned
  // /metrics both reach it.
  EXPECT_FALSE(server.registerStaticEndpoint("GET", "/metrics", staticEcho("getMetrics"), true, 2));
}

TEST(ApiRouting, PathsReachTheirEndpoint) {
  ApiServerRun run(registerLauncherTable);
  // Each row is one request and the answer it must get. Path segments match in any case, but the
  // version prefix does not: /v1/JOBS is found and /V1/user is not. A doubled slash misses the
  // static lookup, so /v1/jobs//status ends in getJob with the id "status". The method is part of
  // the lookup as well, so a POST to /v1/jobs/abc is a 404 although a GET succeeds.
  struct Case {
    std::string method;
    std::string uri;
    std::string endpoint;  // empty: 404; "405": refused by the HTTP layer
    // Expected value of the jobId parameter; when empty, the echoed params must have no members at
    // all.
    std::string jobId;
  } cases[] = {
      {"GET", "/v1/jobs/", "getJobs", ""},
      {"GET", "/v1/jobs", "getJobs", ""},
      {"GET", "/jobs", "getJobs", ""},
      {"GET", "/v1/jobs?x=1", "getJobs", ""},
      {"GET", "/v1/JOBS", "getJobs", ""},
      // The HTTP layer refuses methods it does not know before any routing.
      {"get", "/v1/jobs", "405", ""},
      {"GET", "/v1/user", "getUser", ""},
      {"GET", "/v2/user", "getUser", ""},
      {"GET", "/user", "getUser", ""},
      {"GET", "/v1/user/", "getUser", ""},
      {"GET", "/v1/user?x=1", "getUser", ""},
      {"GET", "/v99999999999/user", "getUser", ""},
      {"GET", "/v1/metrics", "", ""},
      {"GET", "/v2/metrics", "getMetrics", ""},
      {"GET", "/metrics", "getMetrics", ""},
      {"GET", "/v3/user", "", ""},
      {"GET", "/v3/jobs", "", ""},
      {"GET", "/V1/user", "", ""},
      {"GET", "/v1", "", ""},
      {"GET", "/", "", ""},
      {"GET", "/v1/jobs/status", "getJobStatuses", ""},
      {"GET", "/v1/jobs//status", "getJob", "status"},
      {"GET", "/v1/jobs/abc", "getJob", "abc"},
      {"GET", "/v1/JOBS/abc/STATUS", "getJobStatus", "abc"},
      {"GET", "/v2/jobs/abc/output", "getJobOutput", "abc"},
      {"POST", "/v1/jobs/abc/control", "controlJob", "abc"},
      {"POST", "/v1/jobs/abc", "", ""},
      {"get", "/v1/jobs/abc", "405", ""},
      {"GET", "/v1/jobs/abc/unknown", "", ""},
      {"GET", "/v1/jobs/a/b/c/d", "", ""},
      {"DELETE", "/v1/user", "", ""},
  };
  for (const Case& c : cases) {
    // Puts the method and uri into every failure message of this round, since the checks below are
    // the same for all rows.
    SCOPED_TRACE(c.method + " " + c.uri);
    LauncherRequest request;
    request.method = c.method;
    request.uri = c.uri;
    request.user = "vx-alice";
    const test_support::LauncherResponse response = run.send(request, signingKeyPath());
    // Both kinds of refusal carry an empty body with an explicit length of zero, so there is no
    // JSON to parse and the row ends here.
    if (c.endpoint.empty() || c.endpoint == "405") {
      EXPECT_EQ(response.status, c.endpoint.empty() ? 404 : 405);
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(response.header("Content-Length"), "0");
      continue;
    }
    // A wrong status ends the whole test, because the lines below need the JSON of an echo. The
    // raw response is printed to show what came instead.
    ASSERT_EQ(response.status, 200) << response.raw;
    core::json::Object body = bodyObject(response);
    EXPECT_EQ(body["endpoint"].getString(), c.endpoint);
    core::json::Object params = body["params"].getObject();
    if (c.jobId.empty()) {
      EXPECT_TRUE(params.isEmpty());
    } else {
      EXPECT_EQ(params["jobId"].getString(), c.jobId);
    }
  }
}

TEST(ApiRouting, StatusNeedsNoSignatureAndActsForEveryone) {
  ApiServerRun run(registerLauncherTable);
  LauncherRequest request;
  // Method and uri keep their defaults, which have to lead to GET /status, the only endpoint in
  // the table that takes unsigned requests.
  request.sign = false;
  const test_support::LauncherResponse response = run.send(request, signingKeyPath());
  ASSERT_EQ(response.status, 200);
  core::json::Object body = bodyObject(response);
  // Without a signed user the request has no requestUser, and the effective user becomes "*",
  // which stands for everyone.
  EXPECT_EQ(body["effectiveUser"].getString(), "*");
  EXPECT_EQ(body["requestUser"].getString(), "");

  // The same request object is used again, so sign is still false. Naming a user does not replace
  // the signature, and the answer is 401.
  request.uri = "/v1/user";
  request.user = "vx-alice";
  EXPECT_EQ(run.send(request, signingKeyPath()).status, 401);
}

TEST(ApiRouting, RegistrationWhileRunningIsRefused) {
  ApiServerRun run(registerLauncherTable);
  // The server already runs once ApiServerRun is constructed, so endpoints can only be added in
  // the callback passed to it. Both registration calls must report this as an error that names the
  // function called.
  core::Error error =
      run.server().registerStaticEndpoint("GET", "/late", launcher_test::staticEcho("x"), true, 1);
  EXPECT_EQ(error.getCode(), 1);
  EXPECT_NE(error.asString().find("registerStaticEndpoint cannot be called while server is "
                                  "running!"),
            std::string::npos);
  error = run.server().registerDynamicEndpoint("GET", "/late/{id}",
                                               launcher_test::echoEndpoint("x"), 1);
  EXPECT_NE(error.asString().find("registerDynamicEndpoint cannot be called while server is "
                                  "running!"),
            std::string::npos);
}

TEST(ApiRouting, RequestIdsAndCountersFollowTheRequests) {
  // The handler runs while the server is serving and shares ids with the test, so its writes are
  // made under this mutex.
  std::mutex mutex;
  std::vector<std::uint64_t> ids;
  ApiServerRun run([&](job_launcher::Server& server) {
    EXPECT_FALSE(server.registerStaticEndpoint(
        "GET", "/status",
        [&](const std::shared_ptr<job_launcher::RoutingConnectionContext>& context) {
          {
            // The inner block releases the lock before the answer is written.
            std::lock_guard<std::mutex> lock(mutex);
            ids.push_back(context->requestId());
          }
          job_launcher::api::writeJsonResponse(core::json::Object(), context, 200);
        },
        false, 1));
  });
  LauncherRequest request;
  request.sign = false;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(run.send(request, signingKeyPath()).status, 200);
  // No endpoint has this path, so the handler does not run and ids stays at three entries, while
  // totalRequests still rises to 4.
  request.uri = "/nowhere";
  EXPECT_EQ(run.send(request, signingKeyPath()).status, 404);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  // Refused requests count too; no context outlives its answer.
  EXPECT_EQ(run.server().totalRequests(), 4u);
  // The client can have its answer before the server has let go of the context, so the count is
  // polled instead of being read once.
  EXPECT_TRUE(testing_support::waitUntil([&] { return run.server().liveContexts() == 0; },
                                         std::chrono::seconds(30)));
}

// The status body is written as text; it must be what the document it replaced wrote, for
// every run time, counter and status.
TEST(ApiResponses, StatusTextIsWhatTheStatusDocumentWrote) {
  using job_launcher::plugins::PluginManager;
  // The rows cover the edges of each value: a negative run time, the last second before a minute,
  // an hour and a day, counters at the 32-bit and 64-bit maximum, and status numbers without a
  // name, which become "Unknown".
  struct Case {
    long seconds;
    std::uint64_t requests;
    std::uint64_t connections;
    int status;
    const char* statusName;
  };
  const Case cases[] = {
      {0, 0, 0, PluginManager::kStatusGreen, "Green"},
      {-5, 1, 1, PluginManager::kStatusYellow, "Yellow"},
      {9, 10, 99, PluginManager::kStatusRed, "Red"},
      {59, 4294967295u, 7, 3, "Unknown"},
      {3599, 12, 3, -1, "Unknown"},
      {86399, 5, 2, PluginManager::kStatusGreen, "Green"},
      {360000 * 3 + 61, UINT64_MAX, UINT64_MAX, PluginManager::kStatusGreen, "Green"},
  };
  for (const Case& c : cases) {
    // Negative times are shown as zero, so -5 gives 00:00:00.
    const long shown = std::max(0L, c.seconds);
    char runTime[32];
    // The hours are not wrapped into days, and %02ld sets only a minimum width. The last row has
    // 360000 * 3 + 61 = 1080061 seconds, which gives 300 hours, 1 minute and 1 second, or
    // "300:01:01".
    std::snprintf(runTime, sizeof(runTime), "%02ld:%02ld:%02ld", shown / 3600, (shown / 60) % 60,
                  shown % 60);
    core::json::Object metrics;
    metrics["runTime"] = std::string(runTime);
    metrics["totalRequests"] = c.requests;
    metrics["connectionCount"] = c.connections;
    core::json::Object body;
    body["metrics"] = metrics;
    body["status"] = std::string(c.statusName);
    // The two are compared as plain text, so the order of members and the way numbers are written
    // have to agree too, not just the values.
    EXPECT_EQ(job_launcher::api::statusText(c.seconds, c.requests, c.connections, c.status),
              body.write())
        << c.seconds;
  }
}

TEST(ApiResponses, PluginErrorCodesMapToStatuses) {
  // Codes 1 to 8 have a status of their own choosing, some of them shared, such as 503 for 4 and
  // 5. Everything else tried here, including 0, 9 and negative codes, falls back to 500.
  const std::pair<int, int> table[] = {{1, 501},   {2, 400},  {3, 404},        {4, 503}, {5, 503},
                                       {6, 409},   {7, 404},  {8, 409},        {0, 500}, {9, 500},
                                       {100, 500}, {-1, 500}, {INT32_MIN, 500}};
  for (const auto& [code, status] : table)
    EXPECT_EQ(job_launcher::api::errorCodeToHttpStatus(code), status) << code;
}

TEST(ApiResponses, ErrorAnswersAreJsonWithNoCacheHeadersAndClose) {
  struct Case {
    int code;
    std::string message;
    int status;
  } cases[] = {{3, "Job not found", 404}, {9, "", 500}, {-1, "odd", 500}};
  for (const Case& c : cases) {
    // Every row needs a server of its own, because the handler answers with that row's error and
    // endpoints cannot be added once the server runs.
    ApiServerRun run([&](job_launcher::Server& server) {
      EXPECT_FALSE(server.registerStaticEndpoint(
          "GET", "/status",
          [&](const std::shared_ptr<job_launcher::RoutingConnectionContext>& context) {
            job_launcher::api::handleErrorResponse(
                std::make_shared<job_launcher::plugins::ErrorResponse>(1, 1, c.code, c.message),
                context);
          },
          false, 1));
    });
    LauncherRequest request;
    request.sign = false;
    const test_support::LauncherResponse response = run.send(request, signingKeyPath());
    EXPECT_EQ(response.status, c.status);
    // The body keeps the original code even where the HTTP status falls back to 500, and an empty
    // message is still written as a member. The expected text can be joined by hand because none
    // of the messages holds a character that JSON would escape.
    EXPECT_EQ(response.body,
              "{\"errorCode\":" + std::to_string(c.code) + ",\"message\":\"" + c.message + "\"}");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    // These three headers together keep HTTP/1.0 and HTTP/1.1 caches from reusing an error answer;
    // the Expires date lies in the past.
    EXPECT_EQ(response.header("Cache-Control"), "no-cache, no-store, max-age=0, must-revalidate");
    EXPECT_EQ(response.header("Pragma"), "no-cache");
    EXPECT_EQ(response.header("Expires"), "Fri, 01 Jan 1990 00:00:00 GMT");
    EXPECT_EQ(response.header("Connection"), "close");
  }
}

TEST(ApiResponses, EnvelopeMembersAreRemovedFromTheSharedObject) {
  job_launcher::plugins::ClusterInfoResponse response(7, 9, false, {}, {}, {}, {}, {});
  // seqId and complete are put in by hand so that their removal is really exercised, and name
  // stands for a payload member that has to survive. toJson gives access to the response's own
  // object, so these writes last beyond the statement.
  response.toJson()["seqId"] = 3;
  response.toJson()["complete"] = true;
  response.toJson()["name"] = std::string("Local");
  core::json::Object& object = job_launcher::api::removeMessageEnvelope(response.toJson());
  for (const char* name :
       {"requestId", "responseId", "messageType", "sequences", "seqId", "complete"})
    EXPECT_FALSE(response.toJson().hasMember(name)) << name;
  // The returned reference still offers the payload. The loop above looks through
  // response.toJson() instead, which shows that the members were removed from the response's
  // object and not from a copy.
  EXPECT_EQ(object["name"].getString(), "Local");
  EXPECT_TRUE(response.toJson().hasMember("supportsContainers"));
}

TEST(FdLimitMonitor, WarnsOnceAndRecoversOnce) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered, so the test can raise it again afterwards without extra
  // privileges. The value has to be 1024 because the readings below and the logged softLimit are
  // chosen for it.
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // What the monitor counts, one value per check; the last repeats.
  const std::vector<long> counts = {870, 871, 871, 800, 768, 767};
  // Atomic because the server's monitor advances it while the test polls it.
  std::atomic<std::size_t> next{0};
  test_support::LogCapture log;
  {
    // The inner block destroys the server before the limit is restored and the log is counted, so
    // no late check can see the old limit or add a message.
    ApiServerRun run([&](job_launcher::Server& server) {
      server.setFdCheckIntervalForTest(std::chrono::milliseconds(5));
      server.setFdCountForTest([&] {
        // Each check takes the next reading, and the index then stays on the last one: the seventh
        // check and all later ones read 767 again.
        const std::size_t index = std::min(next.fetch_add(1), counts.size() - 1);
        return counts[index];
      });
    });
    // Waits for a twelfth reading, so the six values and several repeats of 767 have been handled.
    // The repeats matter, as they would show a recovery that is logged more than once.
    EXPECT_TRUE(testing_support::waitUntil([&] { return next.load() > counts.size() + 5; },
                                           std::chrono::seconds(60)));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // 870 is still silent and the first 871 warns. The second 871 must not warn again, so the count
  // is exactly one.
  EXPECT_EQ(log.count(core::log::LogLevel::WARNING,
                      {"Open file descriptor count is approaching the soft RLIMIT_NOFILE",
                       "openFileDescriptors: 871", "softLimit: 1024"}),
            1u);
  // 800 and 768 lie below the warning point but do not count as recovered; 767 is the first
  // reading that does.
  EXPECT_EQ(log.count(core::log::LogLevel::INFO,
                      {"Open file descriptor count has recovered below the soft RLIMIT_NOFILE "
                       "threshold"}),
            1u);
}

TEST(FdLimitMonitor, ThresholdsHaveHysteresis) {
  ApiServerRun run([](job_launcher::Server&) {});
  test_support::LogCapture log;
  // One sequence is fed to the same server, so each row depends on the state the earlier ones
  // left. After the warning at 871, the count must fall to 767 before another warning is possible,
  // which is why 871 warns again near the end. A reading of -1 stands for a failed count and
  // changes neither total.
  struct Step {
    long count;
    int warnings;    // total so far
    int recoveries;  // total so far
  } steps[] = {{870, 0, 0}, {871, 1, 0}, {1000, 1, 0}, {800, 1, 0}, {768, 1, 0},
               {767, 1, 1}, {700, 1, 1}, {-1, 1, 1},   {871, 2, 1}, {767, 2, 2}};
  for (const Step& step : steps) {
    // Calls the check directly with a count and a soft limit, so this test needs neither the timer
    // nor a changed process limit.
    run.server().checkFdLimitForTest(step.count, 1024);
    EXPECT_EQ(log.count(core::log::LogLevel::WARNING, {"approaching the soft RLIMIT_NOFILE"}),
              static_cast<std::size_t>(step.warnings))
        << step.count;
    EXPECT_EQ(log.count(core::log::LogLevel::INFO, {"has recovered below the soft"}),
              static_cast<std::size_t>(step.recoveries))
        << step.count;
  }
  // The failed reading of -1 is logged once with its own text, which the "approaching" filter
  // above does not match, so it does not disturb the warning totals.
  EXPECT_EQ(
      log.count(core::log::LogLevel::WARNING,
                {"FD limit check: countOpenFileDescriptors() failed; skipping this interval"}),
      1u);
}

}  // namespace
