/*
 * Collects timing figures for finished requests over a window and turns them into text for a
 * status report. countFinished adds to the counters and the slow list, snapshot copies them into a
 * ServerInfo, and statsReportLines formats that without touching the counters. endInterval
 * separately keeps a run of idle intervals, whose result statsReportLines takes as its last
 * argument. Nothing here locks, so calls on the same ServerStatistics must not overlap.
 */
#include <http_server/ServerStatistics.hpp>

#include <cstdio>
#include <utility>

namespace core::http {

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Past these a request is reported as slow; the post time only for requests that are not
// streams, whose answers are meant to go on.
const time_duration kSlowQueueOrHandlerTime = milliseconds(150);
const time_duration kSlowPostTime = milliseconds(500);

std::string fixedThreeDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.3f", value);
  return text;
}

}  // namespace

ServerStatistics::ServerStatistics(const ptime& windowStart) : statsWindowStart_(windowStart) {}

// Returns nullptr once the request is counted, or a message when its start time is unusable, in
// which case no counter has changed. A start equal to `now` is turned away too, so each duration
// measured below is above zero.
const char* ServerStatistics::countFinished(const FinishedRequest& request, const ptime& now) {
  if (request.startTime.is_special())
    return "Closing connection that never started";
  if (!(request.startTime < now))
    return "Request start time is before current time?";

  if (request.streaming) {
    ++numStreamingRequests_;
  } else {
    const time_duration duration = now - request.startTime;
    ++numRequests_;
    totalRequestTime_ += duration;
    // Zero ticks stand for "no minimum yet", which no real duration can be mistaken for. Durations
    // of 30, 20 and 25 ms leave 20 ms here.
    if (minRequestTime_.ticks() == 0 || duration < minRequestTime_)
      minRequestTime_ = duration;
    // Strictly greater, so among equally long requests the URI of the first one stays.
    if (duration > maxRequestTime_) {
      maxRequestTime_ = duration;
      maxRequestTimeUri_ = request.uri;
    }
  }

  // Without both handler times the phases cannot be told apart: the request stays counted but is
  // never listed as slow.
  if (request.handlerStartTime.is_special() || request.handlerEndTime.is_special())
    return nullptr;
  const time_duration queueTime = request.handlerStartTime - request.startTime;
  const time_duration handlerTime = request.handlerEndTime - request.handlerStartTime;
  const time_duration postTime = now - request.handlerEndTime;
  // The limits themselves are not slow: a handler time of exactly 150 ms passes, 151 ms does not.
  const bool slow = handlerTime > kSlowQueueOrHandlerTime || queueTime > kSlowQueueOrHandlerTime ||
                    (!request.streaming && postTime > kSlowPostTime);
  // Once the list is full, further slow requests are left out until the next snapshot empties it.
  if (slow && currentSlowRequests_.size() < kMaxSlowRequests) {
    currentSlowRequests_.push_back(SlowRequestInfo{request.uri, request.label,
                                                   request.sequenceNumber, now - request.startTime,
                                                   queueTime, handlerTime, postTime});
  }
  return nullptr;
}

void ServerStatistics::snapshot(const ptime& now, bool reset, ServerInfo& info) {
  info.numRequests = numRequests_;
  info.numStreaming = numStreamingRequests_;
  info.minTime = minRequestTime_;
  info.maxTime = maxRequestTime_;
  info.maxTimeUri = maxRequestTimeUri_;
  info.totalTime = totalRequestTime_;
  info.windowDuration = now - statsWindowStart_;
  // Every snapshot ends the slow list it hands over, with or without reset.
  info.slowRequests = std::move(currentSlowRequests_);
  // A moved-from container is valid but its content is unspecified; clearing makes it surely empty
  // for the next push_back.
  currentSlowRequests_.clear();
  if (!reset)
    return;
  numRequests_ = 0;
  numStreamingRequests_ = 0;
  minRequestTime_ = time_duration();
  maxRequestTime_ = time_duration();
  totalRequestTime_ = time_duration();
  maxRequestTimeUri_.clear();
  // The new window starts at the very instant the old one was measured to, so no time falls
  // between them.
  statsWindowStart_ = now;
}

// Yields the idle count only at multiples of idleReportIntervals_: with 3, at the 3rd, 6th and 9th
// idle interval. Other activity neither advances nor restarts the run. Zero turns the reports off
// and must be tested before the modulo, which would divide by it.
std::optional<std::int64_t> ServerStatistics::endInterval(bool timedRequests, bool otherActivity) {
  if (timedRequests) {
    idleIntervals_ = 0;
    return std::nullopt;
  }
  if (otherActivity)
    return std::nullopt;
  ++idleIntervals_;
  if (idleReportIntervals_ != 0 && idleIntervals_ % idleReportIntervals_ == 0)
    return idleIntervals_;
  return std::nullopt;
}

std::string secondsText(const time_duration& duration) {
  std::int64_t millis = duration.total_milliseconds();
  std::string sign;
  // The sign is taken off first because -250 / 1000 is 0 and would lose it; this way -250 ms gives
  // "-0.250".
  if (millis < 0) {
    sign = "-";
    millis = -millis;
  }
  char rest[8];
  std::snprintf(rest, sizeof(rest), "%03d", static_cast<int>(millis % 1000));
  return sign + std::to_string(millis / 1000) + "." + rest;
}

std::vector<std::string> statsReportLines(const std::string& serverName, int intervalSeconds,
                                          const ServerInfo& info, std::int64_t nextSequenceNumber,
                                          std::size_t activeConnections,
                                          std::optional<std::int64_t> idleIntervals) {
  std::vector<std::string> lines;
  if (info.numRequests >= 1) {
    const std::int64_t totalMillis = info.totalTime.total_milliseconds();
    // Requests per second of summed request time, not of elapsed time: 10 requests totalling 500
    // ms give 20.000. The sum can round down to 0 ms, hence the guard against dividing by zero.
    const double rate =
        totalMillis == 0 ? 0.0 : static_cast<double>(info.numRequests) / (totalMillis / 1000.0);
    const double perSecond =
        static_cast<double>(info.numRequests + info.numStreaming) / intervalSeconds;
    lines.push_back(serverName + " status - num requests: " + std::to_string(info.numRequests) +
                    ", requests/sec: " + fixedThreeDecimals(perSecond) +
                    ", rate/sec: " + fixedThreeDecimals(rate) +
                    ", min: " + std::to_string(info.minTime.total_milliseconds()) +
                    "ms, max: " + std::to_string(info.maxTime.total_milliseconds()) + "ms (url " +
                    info.maxTimeUri + "), num active: " + std::to_string(activeConnections) +
                    ", num streaming: " + std::to_string(info.numStreaming) +
                    ", next seq: " + std::to_string(nextSequenceNumber));
  } else if (info.numStreaming >= 1 || activeConnections > 0) {
    lines.push_back(serverName + " status - num requests: 0, " +
                    " num streaming: " + std::to_string(info.numStreaming) +
                    ", num active: " + std::to_string(activeConnections));
  } else if (idleIntervals) {
    // Widened to 64 bits before multiplying; the division drops part minutes, so 3 intervals of 30
    // seconds read as 1 minute.
    lines.push_back(
        serverName + " status - no requests for: " +
        std::to_string(static_cast<std::int64_t>(intervalSeconds) * *idleIntervals / 60) +
        " minutes");
  }
  for (const SlowRequestInfo& slow : info.slowRequests) {
    lines.push_back(
        serverName + " status - slow uri: " + slow.uri + " (" + slow.label + ":" +
        std::to_string(slow.sequenceNumber) + "): in queue: " + secondsText(slow.queueTime) +
        "s handler: " + secondsText(slow.handlerTime) + "s post: " + secondsText(slow.postTime) +
        "s total: " + secondsText(slow.totalTime) + "s");
  }
  return lines;
}

std::string activeConnectionLine(const std::string& serverName, const ConnectionInfo& connection,
                                 const ptime& now) {
  // The first flag that matches wins, so a closed connection reads "closed" even if its response
  // had started.
  const char* state = connection.closed              ? "closed"
                      : connection.responseStarted   ? "responding"
                      : connection.requestDispatched ? "processing"
                                                     : "reading";
  // A special start time would carry through the subtraction, so such a connection shows an age of
  // 0.000 instead.
  const time_duration age =
      connection.startTime.is_special() ? time_duration() : now - connection.startTime;
  return " " + serverName + ": active uri: " + connection.uri + " (" + connection.label + ":" +
         std::to_string(connection.sequenceNumber) + "): " + state + " " + secondsText(age) + "s";
}

}  // namespace core::http
