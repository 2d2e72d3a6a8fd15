#include <kubernetes_client/KubernetesRequestQueue.hpp>

#include <exception>
#include <system_error>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include "Clock.hpp"
#include "LogUnexpected.hpp"

namespace job_launcher::impls::kubernetes {

namespace {

std::int64_t wholeSecondsSince(const boost::posix_time::ptime& then) {
  return (utcNow() - then).total_microseconds() / 1000000;
}

}  // namespace

KubernetesRequestQueue::KubernetesRequestQueue(std::int32_t maxExecutingRequests,
                                               std::uint32_t slowRequestSeconds)
    : maxExecutingRequests_(maxExecutingRequests), slowRequestSeconds_(slowRequestSeconds) {
  // A negative bound would defer every request for ever; it is read as no bound.
  if (maxExecutingRequests_ < 0) {
    core::log::logWarningMessage("max-concurrent-clients is negative (" +
                                 std::to_string(maxExecutingRequests_) +
                                 "); Kubernetes requests are not bounded");
    maxExecutingRequests_ = 0;
  }
}

void KubernetesRequestQueue::setSettleObserver(SettleObserver observer) {
  settleObserver_ = std::move(observer);
}

void KubernetesRequestQueue::queue(QueuedRequest request) {
  if (maxExecutingRequests_ == 0) {
    request.client->execute(request.responseHandler, request.errorHandler,
                            core::http::ChunkHandler());
    return;
  }

  bool refused = false;
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    if (numExecutingRequests_ < maxExecutingRequests_) {
      const std::int32_t executing = numExecutingRequests_;
      core::log::logDebugAction([executing](std::optional<core::log::LogMessageProperties>& props) {
        props = core::log::LogMessageProperties{{"numExecutingRequests", executing}};
        return std::string("Immediately executing Kubernetes request");
      });
      ++numExecutingRequests_;
      execute(request);
    } else if (!request.synchronous) {
      request.queueTime = utcNow();
      pendingRequests_.push_back(request);
      const std::int32_t executing = numExecutingRequests_;
      const std::uint64_t size = pendingRequests_.size();
      core::log::logDebugAction(
          [executing, size](std::optional<core::log::LogMessageProperties>& props) {
            props = core::log::LogMessageProperties{{"numExecutingRequests", executing},
                                                    {"queueSize", size}};
            return std::string("Queued Kubernetes request");
          });
    } else {
      refused = true;
    }
  } catch (...) {
    logUnexpected(std::current_exception());
    return;
  }

  if (refused) {
    request.errorHandler(core::systemError(
        EAGAIN,
        "Kubernetes API request queue is saturated; refusing to defer a synchronous request",
        ERROR_LOCATION));
  }
}

void KubernetesRequestQueue::execute(QueuedRequest request) {
  request.startTime = utcNow();
  request.succeededAtStart = numSucceeded_;
  request.settledAtStart = numSettled_;

  // The queue outlives every request it started (it lives as long as the API object, which
  // each client holds), so the wrappers keep a plain pointer to it.
  KubernetesRequestQueue* self = this;
  core::http::ResponseHandler onResponse = [self, request](const core::http::Response& response) {
    const SettleRecord record = self->settleAndNext(request, response.statusCode() < 500);
    self->deliverRecord(record);
    request.responseHandler(response);
  };
  core::http::ErrorHandler onError = [self, request](const core::Error& error) {
    const SettleRecord record = self->settleAndNext(request, false);
    self->deliverRecord(record);
    request.errorHandler(error);
  };
  request.client->execute(onResponse, onError, core::http::ChunkHandler());
}

KubernetesRequestQueue::SettleRecord KubernetesRequestQueue::settleAndNext(
    const QueuedRequest& request, bool success) {
  SettleRecord record;
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    record.othersSucceeded = numSucceeded_ - request.succeededAtStart;
    record.othersSettled = numSettled_ - request.settledAtStart;
    if (success)
      ++numSucceeded_;
    ++numSettled_;

    if (pendingRequests_.empty()) {
      --numExecutingRequests_;
      const std::int32_t executing = numExecutingRequests_;
      core::log::logDebugAction([executing](std::optional<core::log::LogMessageProperties>& props) {
        props = core::log::LogMessageProperties{{"numExecutingRequests", executing}};
        return std::string(
            "Kubernetes request completed - no requests in queue, decrementing executing request "
            "count");
      });
    } else {
      // The slot passes to the oldest waiting request; the count stays as it is.
      QueuedRequest next = pendingRequests_.front();
      pendingRequests_.pop_front();
      const std::int32_t executing = numExecutingRequests_;
      const std::uint64_t size = pendingRequests_.size();
      const auto waited = static_cast<std::uint32_t>(wholeSecondsSince(next.queueTime));
      core::log::logDebugAction(
          [executing, size, waited](std::optional<core::log::LogMessageProperties>& props) {
            props = core::log::LogMessageProperties{
                {"numExecutingRequests", executing}, {"queueSize", size}, {"queueTime", waited}};
            return std::string("Kubernetes request completed - executing first request in queue");
          });
      execute(std::move(next));
    }

    record.seconds = wholeSecondsSince(request.startTime);
    record.slow = record.seconds >= static_cast<std::int64_t>(slowRequestSeconds_);
    const core::http::Request& sent = request.client->request();
    record.method = sent.method();
    record.path = sent.uri().substr(0, sent.uri().find('?'));
    record.executing = numExecutingRequests_;
    record.queued = pendingRequests_.size();
  } catch (...) {
    logUnexpected(std::current_exception());
    record.slow = false;
  }
  return record;
}

void KubernetesRequestQueue::deliverRecord(const SettleRecord& record) {
  if (settleObserver_)
    settleObserver_(record);
  if (record.slow) {
    core::log::logInfoMessage("Kubernetes request settled after " + std::to_string(record.seconds) +
                              "s: method=" + record.method + " path=" + record.path +
                              " othersSucceeded=" + std::to_string(record.othersSucceeded) +
                              " othersSettled=" + std::to_string(record.othersSettled) +
                              " executing=" + std::to_string(record.executing) +
                              " queued=" + std::to_string(record.queued));
  }
}

}  // namespace job_launcher::impls::kubernetes
