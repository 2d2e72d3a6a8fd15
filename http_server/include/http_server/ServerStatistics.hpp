// The request statistics of the HTTP server: what a snapshot reports (the figures of the
// current window, its slow requests and the live connections) and the counters behind it.
// A window runs from one snapshot taken with reset to the next; the statistics monitor takes
// one per report. ServerStatistics has no lock of its own: the server guards it with its
// connections mutex.

#ifndef HTTP_SERVER_SERVER_STATISTICS_HPP
#define HTTP_SERVER_SERVER_STATISTICS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace core::http {

// A request of the window whose queue or handler time exceeded 150 ms, or whose response
// took more than 500 ms after its handler returned (not counted for streaming requests).
struct SlowRequestInfo {
  std::string uri;
  // The request's label string (what connection labels print before the sequence number).
  std::string label;
  std::int64_t sequenceNumber = 0;
  // From the connection's start to its close.
  boost::posix_time::time_duration totalTime;
  // From the connection's start to the start of the handler.
  boost::posix_time::time_duration queueTime;
  boost::posix_time::time_duration handlerTime;
  // From the end of the handler to the close.
  boost::posix_time::time_duration postTime;
};

// A live connection as a snapshot saw it.
struct ConnectionInfo {
  bool closed = false;
  bool requestDispatched = false;
  bool responseStarted = false;
  // Empty while the request line has not arrived.
  std::string uri;
  std::string label;
  // Not-a-date-time until the connection has started reading.
  boost::posix_time::ptime startTime;
  std::int64_t sequenceNumber = 0;
};

// The figures of one window.
struct ServerInfo {
  std::int64_t numRequests = 0;
  std::int64_t numStreaming = 0;
  boost::posix_time::time_duration minTime;
  boost::posix_time::time_duration maxTime;
  std::string maxTimeUri;
  boost::posix_time::time_duration totalTime;
  boost::posix_time::time_duration windowDuration;
  // Handed over by the snapshot; the server starts a fresh list.
  std::vector<SlowRequestInfo> slowRequests;
};

// What the server knows of a connection that closed after it was registered.
struct FinishedRequest {
  std::string uri;
  std::string label;
  std::int64_t sequenceNumber = 0;
  bool streaming = false;
  boost::posix_time::ptime startTime;
  boost::posix_time::ptime handlerStartTime;
  boost::posix_time::ptime handlerEndTime;
};

class ServerStatistics {
 public:
  static constexpr std::size_t kMaxSlowRequests = 50;
  static constexpr int kDefaultIdleReportIntervals = 60;

  explicit ServerStatistics(const boost::posix_time::ptime& windowStart);

  // Counts a request closed at `now`: a streaming one apart, any other with its duration;
  // either is recorded as slow when its times say so. Returns the DEBUG note for a request
  // that is not counted ("Closing connection that never started", "Request start time is
  // before current time?"), else nullptr.
  const char* countFinished(const FinishedRequest& request, const boost::posix_time::ptime& now);

  // Fills `info` with the window's figures and hands over its slow requests; with `reset`
  // the counters start a new window at `now`.
  void snapshot(const boost::posix_time::ptime& now, bool reset, ServerInfo& info);

  // A report interval ends: one with a timed request clears the idle count, one with only
  // streaming requests or live connections leaves it, an idle one adds 1. Returns the idle
  // count when an idle report is due.
  std::optional<std::int64_t> endInterval(bool timedRequests, bool otherActivity);

  void restartWindow(const boost::posix_time::ptime& now) { statsWindowStart_ = now; }

 private:
  std::int64_t numRequests_ = 0;
  std::int64_t numStreamingRequests_ = 0;
  std::int64_t idleIntervals_ = 0;
  boost::posix_time::time_duration totalRequestTime_;
  boost::posix_time::time_duration minRequestTime_;
  boost::posix_time::time_duration maxRequestTime_;
  boost::posix_time::ptime statsWindowStart_;
  std::string maxRequestTimeUri_;
  int idleReportIntervals_ = kDefaultIdleReportIntervals;
  std::vector<SlowRequestInfo> currentSlowRequests_;
};

// "S.mmm": whole seconds, then the milliseconds that remain in three digits.
std::string secondsText(const boost::posix_time::time_duration& duration);

// The INFO lines of one report of the statistics monitor, from a snapshot taken with reset:
// the figures of the window (or the idle report, when `idleIntervals` says one is due), then
// one line per slow request.
std::vector<std::string> statsReportLines(const std::string& serverName, int intervalSeconds,
                                          const ServerInfo& info, std::int64_t nextSequenceNumber,
                                          std::size_t activeConnections,
                                          std::optional<std::int64_t> idleIntervals);

// The DEBUG line of one live connection at `now`: its state word ("reading", "processing",
// "responding" or "closed") and its age (0.000s before it has started).
std::string activeConnectionLine(const std::string& serverName, const ConnectionInfo& connection,
                                 const boost::posix_time::ptime& now);

}  // namespace core::http

#endif  // HTTP_SERVER_SERVER_STATISTICS_HPP
