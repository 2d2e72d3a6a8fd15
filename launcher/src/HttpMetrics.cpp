#include <launcher/HttpMetrics.hpp>

#include <string>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <shared_core/DateTime.hpp>

#include "MetricFamilies.hpp"

namespace job_launcher::metrics {

namespace {

using detail::counterFamily;
using detail::histogramFamily;
using detail::unlabelledGauge;

boost::posix_time::ptime utcNow() {
  return core::date_time::currentTimeWithMicroseconds();
}

}  // namespace

const std::vector<double>& HttpMetrics::durationBucketBounds() {
  static const std::vector<double> bounds{0, 0.1, 0.3, 0.5, 1, 5, 10, 30, 60, 300};
  return bounds;
}

HttpMetrics::HttpMetrics(const std::shared_ptr<prometheus::Registry>& registry)
    : registry_(registry),
      requestsInflight_(
          unlabelledGauge(*registry, "http_requests_inflight",
                          "Number of Launcher HTTP requests currently being served.")),
      handlersInflight_(
          unlabelledGauge(*registry, "http_handlers_inflight",
                          "Number of Launcher http handlers occupying worker threads")),
      responseDuration_(histogramFamily(*registry, "http_response_duration_seconds",
                                        "Duration of Launcher HTTP requests served, in seconds.")),
      responseSize_(counterFamily(*registry, "http_response_size_bytes_total",
                                  "Total bytes served in Launcher HTTP responses.")),
      requestsTotal_(
          counterFamily(*registry, "http_requests_total", "Total Launcher HTTP requests served.")),
      clock_(utcNow) {}

HttpMetrics::~HttpMetrics() = default;

void HttpMetrics::requestStarted(core::http::AsyncConnection* /*connection*/) {
  requestsInflight_.Increment();
  handlersInflight_.Increment();
}

void HttpMetrics::handlerReturned(core::http::AsyncConnection* /*connection*/) {
  handlersInflight_.Decrement();
}

HttpMetrics::Series HttpMetrics::seriesFor(int code, const std::string& method,
                                           const std::string& uri, bool timed) {
  // Built in a buffer each thread keeps, so that finding a known set allocates nothing.
  thread_local std::string key;
  key.clear();
  key += std::to_string(code);
  key += ' ';
  key += std::to_string(method.size());
  key += ' ';
  key += method;
  key += uri;
  std::lock_guard<std::mutex> lock(seriesMutex_);
  auto found = series_.find(key);
  if (found == series_.end())
    found = series_.emplace(key, Series()).first;
  Series& series = found->second;
  // The families keep their series until they are removed, which nothing here does, so the
  // pointers stay valid for this object's life. The duration series is made only once a
  // response is timed, so that streamed answers show none, as before.
  if (series.size == nullptr || (timed && series.duration == nullptr)) {
    const prometheus::Labels labels{
        {"code", std::to_string(code)}, {"method", method}, {"uri", uri}};
    if (series.size == nullptr) {
      series.size = &responseSize_.Add(labels);
      series.total = &requestsTotal_.Add(labels);
    }
    if (timed && series.duration == nullptr)
      series.duration = &responseDuration_.Add(labels, durationBucketBounds());
  }
  return series;
}

void HttpMetrics::requestFinished(const core::http::Request& request,
                                  const core::http::Response& response, bool streaming) {
  requestsInflight_.Decrement();
  const bool timed = !streaming && !request.startTime().is_not_a_date_time();
  const Series series =
      seriesFor(response.statusCode(), request.method(), request.handlerPrefix(), timed);
  series.size->Increment(static_cast<double>(response.contentLength()));
  series.total->Increment();
  if (!timed)
    return;
  // Whole milliseconds, cut toward zero: a request under one millisecond counts as 0.
  const std::int64_t micros = (clock_() - request.startTime()).total_microseconds();
  const double seconds = static_cast<double>(micros / 1000) / 1000.0;
  series.duration->Observe(seconds);
}

void HttpMetrics::requestDropped() {
  requestsInflight_.Decrement();
}

void HttpMetrics::setClockForTest(Clock clock) {
  clock_ = std::move(clock);
}

}  // namespace job_launcher::metrics
