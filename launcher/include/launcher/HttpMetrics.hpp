// The launcher's HTTP request metrics, fed by the HTTP server's per-request events: the
// requests and handlers in flight, and per {code, method, uri} the number of answered
// requests, their Content-Length bytes and their durations. The "uri" label is the request's
// handler prefix: the router puts the matched endpoint's registered path there (for example
// "/jobs/{jobId}/status"), so the series stay few whatever the targets are.

#ifndef LAUNCHER_HTTP_METRICS_HPP
#define LAUNCHER_HTTP_METRICS_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/AsyncServerStatsProvider.hpp>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace job_launcher::metrics {

class HttpMetrics : public core::http::AsyncServerStatsProvider {
 public:
  using Clock = std::function<boost::posix_time::ptime()>;

  // The duration bucket upper bounds in seconds; the first is 0, which takes every request
  // that took less than a millisecond.
  static const std::vector<double>& durationBucketBounds();

  // Registers the two in-flight gauges and the three per-response families in `registry`,
  // which this object keeps alive.
  explicit HttpMetrics(const std::shared_ptr<prometheus::Registry>& registry);
  ~HttpMetrics() override;

  // The in-flight gauges count up and down as told; unbalanced events would take them below 0.
  void requestStarted(core::http::AsyncConnection* connection) override;
  void handlerReturned(core::http::AsyncConnection* connection) override;
  // Counts the response and its Content-Length (0 when absent or not a number) and, unless
  // `streaming` is set and when the request has a start time, observes its duration cut to
  // whole milliseconds.
  void requestFinished(const core::http::Request& request, const core::http::Response& response,
                       bool streaming) override;
  void requestDropped() override;

  // The UTC time source of the durations; the microsecond clock unless replaced.
  void setClockForTest(Clock clock);

 private:
  // The three series of one {code, method, uri}: looked up in the families once, then kept,
  // so that a response costs one short lock instead of three label-set look-ups.
  struct Series {
    prometheus::Counter* size = nullptr;
    prometheus::Counter* total = nullptr;
    prometheus::Histogram* duration = nullptr;
  };
  Series seriesFor(int code, const std::string& method, const std::string& uri, bool timed);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge& requestsInflight_;
  prometheus::Gauge& handlersInflight_;
  prometheus::Family<prometheus::Histogram>& responseDuration_;
  prometheus::Family<prometheus::Counter>& responseSize_;
  prometheus::Family<prometheus::Counter>& requestsTotal_;
  Clock clock_;
  std::mutex seriesMutex_;
  // Keyed by the code, the method's length, the method and the uri, so no two label sets share
  // a key.
  std::unordered_map<std::string, Series> series_;
};

}  // namespace job_launcher::metrics

#endif  // LAUNCHER_HTTP_METRICS_HPP
