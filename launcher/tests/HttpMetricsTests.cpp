// The HTTP request metrics as the server's events feed them, read back from the exposition.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include <launcher/HttpMetrics.hpp>

#include <testing/MetricsScrape.hpp>

namespace job_launcher::metrics {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using test_support::MetricsScrape;

// A fixture whose clock stands still at `now_`, so a request given a start time of `now_` minus n
// microseconds has taken exactly n when it finishes. GoogleTest builds a new fixture for each
// test, so counts do not carry over from one test to the next.
class HttpMetricsTest : public ::testing::Test {
 protected:
  HttpMetricsTest()
      : registry_(std::make_shared<prometheus::Registry>()),
        metrics_(std::make_shared<HttpMetrics>(registry_)) {
    // The clock reads `now_` through `this` at each call; with the real clock the elapsed times
    // would differ from run to run.
    metrics_->setClockForTest([this]() { return now_; });
  }

  // Serializes the registry to the text exposition and parses it back. The result is a snapshot,
  // so a test has to scrape again after further events.
  MetricsScrape scrape() const {
    return MetricsScrape(prometheus::TextSerializer().Serialize(registry_->Collect()));
  }

  // Must stay declared above `metrics_`: members are initialized in declaration order, and
  // `metrics_` is built from this pointer.
  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<HttpMetrics> metrics_;
  ptime now_ = boost::posix_time::time_from_string("2026-03-01 12:00:00.000000");
};

TEST_F(HttpMetricsTest, InflightGaugesFollowTheEvents) {
  core::http::Request request;
  core::http::Response response;
  // One event and the values both gauges must show right after it.
  struct Step {
    std::string event;
    double requests;
    double handlers;
  };
  // The two gauges move separately. After two starts both are 2; a returning handler lowers only
  // the second, a finished or dropped request only the first. The run ends at 0 and 1 because just
  // one of the two handlers has returned.
  const std::vector<Step> steps{
      {"started", 1, 1},  {"started", 2, 2}, {"handler returned", 2, 1},
      {"finished", 1, 1}, {"dropped", 0, 1},
  };
  const MetricsScrape initial = scrape();
  EXPECT_EQ(initial.value("kvd_http_requests_inflight"), 0.0);
  EXPECT_EQ(initial.value("kvd_http_handlers_inflight"), 0.0);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event);
    if (step.event == "started")
      metrics_->requestStarted(nullptr);
    else if (step.event == "handler returned")
      metrics_->handlerReturned(nullptr);
    else if (step.event == "finished")
      metrics_->requestFinished(request, response, true);
    else
      metrics_->requestDropped();
    const MetricsScrape now = scrape();
    EXPECT_EQ(now.value("kvd_http_requests_inflight"), step.requests);
    EXPECT_EQ(now.value("kvd_http_handlers_inflight"), step.handlers);
  }
}

TEST_F(HttpMetricsTest, FinishedResponsesAreCountedSizedAndTimed) {
  struct Case {
    std::string label;
    int status;
    std::string method;
    std::string handlerPrefix;
    std::optional<std::string> contentLength;
    // Without a value the response gets no Content-Length header, and the case expects 0 bytes.
    std::optional<long> elapsedMicroseconds;  // none: the request has no start time
    bool streaming;
    double bytes;
    // The duration observed, or none when nothing is observed.
    std::optional<double> seconds;
    // Compared as text with the `le` label, so it has to be spelled as the exposition prints it;
    // empty where nothing is timed.
    std::string bucket;  // the lowest bucket that holds it
  };
  // Durations are cut to whole milliseconds before they become seconds: 999 us gives 0 and lands
  // in bucket "0", whose bound is inclusive, while 1999 us gives 0.001 and lands in "0.1". A
  // Content-Length of "abc" adds 0 bytes, but the response is still counted.
  const std::vector<Case> cases{
      {"0.4 ms is 0 s", 200, "GET", "/jobs", "17", 400, false, 17, 0.0, "0"},
      {"just under a millisecond", 200, "GET", "/jobs", "0", 999, false, 0, 0.0, "0"},
      {"whole milliseconds only", 404, "POST", "", std::nullopt, 1999, false, 0, 0.001, "0.1"},
      {"seconds", 503, "GET", "/jobs/{jobId}/status", "12", 2500000, false, 12, 2.5, "5"},
      {"not a number", 200, "GET", "/x", "abc", 1000, false, 0, 0.001, "0.1"},
      {"streamed answers are not timed", 200, "GET", "/jobs/status", std::nullopt, 9000000, true, 0,
       std::nullopt, ""},
      {"no start time", 200, "GET", "/info", "5", std::nullopt, false, 5, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A registry for each case keeps the expected totals at exactly 1; from the fixture only the
    // clock value is used.
    auto registry = std::make_shared<prometheus::Registry>();
    HttpMetrics metrics(registry);
    metrics.setClockForTest([this]() { return now_; });

    core::http::Request request;
    request.setMethod(c.method);
    request.setHandlerPrefix(c.handlerPrefix);
    if (c.elapsedMicroseconds)
      request.setStartTime(now_ - microseconds(*c.elapsedMicroseconds));
    core::http::Response response;
    response.setStatusCode(c.status);
    if (c.contentLength)
      response.setHeader("Content-Length", *c.contentLength);

    metrics.requestStarted(nullptr);
    metrics.handlerReturned(nullptr);
    metrics.requestFinished(request, response, c.streaming);

    const MetricsScrape scrape(prometheus::TextSerializer().Serialize(registry->Collect()));
    // The `uri` label carries the handler prefix, so the case with an empty prefix is looked up
    // under an empty `uri`.
    const MetricsScrape::Labels labels{
        {"code", std::to_string(c.status)}, {"method", c.method}, {"uri", c.handlerPrefix}};
    EXPECT_EQ(scrape.value("kvd_http_requests_total", labels), 1.0);
    EXPECT_EQ(scrape.value("kvd_http_response_size_bytes_total", labels), c.bytes);
    EXPECT_EQ(scrape.value("kvd_http_requests_inflight"), 0.0);
    // Searched without labels: in this fresh registry an untimed answer must leave no duration
    // series at all, under any label set.
    if (!c.seconds) {
      EXPECT_TRUE(scrape.find("kvd_http_response_duration_seconds_count").empty());
      continue;
    }
    EXPECT_EQ(scrape.value("kvd_http_response_duration_seconds_count", labels), 1.0);
    EXPECT_EQ(scrape.value("kvd_http_response_duration_seconds_sum", labels), *c.seconds);
    // Cumulative buckets: 0 below the one that takes the value, 1 from it on.
    bool reached = false;
    // Relies on the samples coming in ascending order of `le`. For 2.5 s the buckets below "5"
    // must read 0, and "5" and all after it 1.
    for (const MetricsScrape::Sample& sample :
         scrape.find("kvd_http_response_duration_seconds_bucket", labels)) {
      reached = reached || sample.labels.at("le") == c.bucket;
      EXPECT_EQ(sample.value, reached ? 1.0 : 0.0) << "le=" << sample.labels.at("le");
    }
    // Fails when the search found no buckets, a case in which the loop would have checked nothing.
    EXPECT_TRUE(reached);
    // Ten finite bounds and the closing +Inf bucket.
    EXPECT_EQ(scrape.find("kvd_http_response_duration_seconds_bucket", labels).size(), 11u);
  }
}

// Responses of many label sets through one object: each set keeps its own counts however the
// sets interleave, sets whose texts join alike stay apart, and a set first seen streamed gets
// its duration series only when one of its answers is timed.
TEST_F(HttpMetricsTest, EachLabelSetKeepsItsOwnSeries) {
  struct Answer {
    int status;
    std::string method;
    std::string uri;
    bool streaming;
  };
  // The first, second and fourth entries all join to "200GET/jobs", so a lookup key made by plain
  // joining would merge them. "/jobs/status" comes streamed twice before its first timed answer.
  const std::vector<Answer> answers{
      {200, "GET", "/jobs", false},        {200, "GE", "T/jobs", false},
      {200, "GET", "/jobs", false},        {20, "0GET", "/jobs", false},
      {404, "GET", "/jobs", false},        {200, "GET", "/jobs/", false},
      {200, "GET", "/jobs/status", true},  {200, "GET", "/jobs/status", true},
      {200, "GET", "/jobs/status", false}, {200, "GET", "/jobs", false}};
  for (const Answer& answer : answers) {
    core::http::Request request;
    request.setMethod(answer.method);
    request.setHandlerPrefix(answer.uri);
    // Every answer has a start time, so the streaming flag alone decides whether it is timed.
    request.setStartTime(now_ - microseconds(2500));
    core::http::Response response;
    response.setStatusCode(answer.status);
    response.setHeader("Content-Length", "10");
    metrics_->requestStarted(nullptr);
    metrics_->handlerReturned(nullptr);
    metrics_->requestFinished(request, response, answer.streaming);
  }
  const MetricsScrape now = scrape();
  struct Expected {
    std::string code, method, uri;
    double total;
    double timed;
  };
  // `total` counts streamed answers too, `timed` does not: "/jobs/status" has three answers, one
  // of them timed. The totals add up to the ten answers sent.
  const std::vector<Expected> expected{
      {"200", "GET", "/jobs", 3, 3},  {"200", "GE", "T/jobs", 1, 1},
      {"20", "0GET", "/jobs", 1, 1},  {"404", "GET", "/jobs", 1, 1},
      {"200", "GET", "/jobs/", 1, 1}, {"200", "GET", "/jobs/status", 3, 1}};
  for (const Expected& e : expected) {
    const MetricsScrape::Labels labels{{"code", e.code}, {"method", e.method}, {"uri", e.uri}};
    SCOPED_TRACE(e.code + " " + e.method + " " + e.uri);
    EXPECT_EQ(now.value("kvd_http_requests_total", labels), e.total);
    EXPECT_EQ(now.value("kvd_http_response_size_bytes_total", labels), 10 * e.total);
    EXPECT_EQ(now.value("kvd_http_response_duration_seconds_count", labels), e.timed);
  }
  // Catches series beyond the expected ones, which the lookups by label above would not notice.
  EXPECT_EQ(now.find("kvd_http_requests_total").size(), expected.size());
  EXPECT_EQ(now.value("kvd_http_requests_inflight"), 0.0);
}

}  // namespace
}  // namespace job_launcher::metrics
