// Bounds how many non-streaming requests are in flight against the Kubernetes API server.
// Requests past the bound wait first in, first out and are started one by one as earlier
// ones settle; a request of a synchronous call is refused instead of deferred. No timer and
// no thread: a waiting request starts only from another's completion. One mutex guards the
// counters and the list; callers' handlers always run with it released.

#ifndef KUBERNETES_CLIENT_KUBERNETES_REQUEST_QUEUE_HPP
#define KUBERNETES_CLIENT_KUBERNETES_REQUEST_QUEUE_HPP

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include <core/http/IAsyncClient.hpp>

namespace job_launcher::impls::kubernetes {

struct QueuedRequest {
  // Performs the exchange; its request gives the method and URI of log lines.
  boost::shared_ptr<core::http::IAsyncClient> client;
  core::http::ResponseHandler responseHandler;
  core::http::ErrorHandler errorHandler;
  boost::posix_time::ptime queueTime;  // entered the waiting list; not-a-date-time until then
  // Runs on a private I/O context of a blocking call: never deferred.
  bool synchronous = false;
  boost::posix_time::ptime startTime;  // started by the queue
  std::uint64_t succeededAtStart = 0;
  std::uint64_t settledAtStart = 0;
};

class KubernetesRequestQueue {
 public:
  struct SettleRecord {
    bool slow = false;
    std::string method;
    std::string path;  // the URI without its query
    std::int64_t seconds = 0;
    std::uint64_t othersSucceeded = 0;  // other requests that succeeded while this one ran
    std::uint64_t othersSettled = 0;
    std::int32_t executing = 0;  // after this request settled
    std::uint64_t queued = 0;
  };
  using SettleObserver = std::function<void(const SettleRecord&)>;

  // `maxExecutingRequests` 0 or negative: no bound, requests are only forwarded (a negative
  // value is logged once as a warning). Requests that run `slowRequestSeconds` or longer are
  // logged at INFO when they settle.
  KubernetesRequestQueue(std::int32_t maxExecutingRequests, std::uint32_t slowRequestSeconds);

  KubernetesRequestQueue(const KubernetesRequestQueue&) = delete;
  KubernetesRequestQueue& operator=(const KubernetesRequestQueue&) = delete;

  // Starts the request now, defers it, or (synchronous at the bound) reports error 11 through
  // its error handler. A started request settles exactly once, through the handler matching
  // its outcome; statuses below 500 count as success.
  void queue(QueuedRequest request);

  // Sees every settle record, after the queue's lock is released. Set it before requests run.
  void setSettleObserver(SettleObserver observer);

 private:
  void execute(QueuedRequest request);
  SettleRecord settleAndNext(const QueuedRequest& request, bool success);
  void deliverRecord(const SettleRecord& record);

  SettleObserver settleObserver_;
  std::int32_t maxExecutingRequests_;
  std::uint32_t slowRequestSeconds_;
  std::mutex mutex_;
  std::int32_t numExecutingRequests_ = 0;
  std::deque<QueuedRequest> pendingRequests_;
  std::uint64_t numSucceeded_ = 0;
  std::uint64_t numSettled_ = 0;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_KUBERNETES_REQUEST_QUEUE_HPP
