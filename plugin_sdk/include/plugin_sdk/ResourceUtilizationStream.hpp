// Base of the job resource utilisation streams: one stream per job serves every open request
// for it, each request with its own numbers. Samples reach the framework on the I/O context.

#ifndef PLUGIN_SDK_RESOURCE_UTILIZATION_STREAM_HPP
#define PLUGIN_SDK_RESOURCE_UTILIZATION_STREAM_HPP

#include <launcher_protocol/StreamSequence.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls {

class ResourceUtilizationStream {
 public:
  using DataCallback =
      boost::function<void(const std::vector<plugins::StreamSequence>&, core::json::Object&, bool)>;

  // Starts with `requestId` open at number 1; the context must outlive the stream.
  ResourceUtilizationStream(std::uint64_t requestId, boost::asio::io_context& ioContext,
                            const DataCallback& onData);
  virtual ~ResourceUtilizationStream() = default;
  ResourceUtilizationStream(const ResourceUtilizationStream&) = delete;
  ResourceUtilizationStream& operator=(const ResourceUtilizationStream&) = delete;

  virtual core::Error init() = 0;

  // An open request keeps its number.
  void addRequestId(std::uint64_t requestId);
  // True when no request is left; the stream is then stopped (once) and may be freed.
  bool removeRequestId(std::uint64_t requestId);
  bool hasRequestId(std::uint64_t requestId);
  // An empty sample for the open request alone, numbered as its samples are: the word that the
  // plugin has taken the request on, which the launcher answers its caller's status line
  // with before the first sample. Queued as every sample is.
  void reportAccepted(std::uint64_t requestId);
  // Called before init by a framework that reports the first request accepted once the stream
  // has started: samples reported until then (a stream that ends as it starts) are held and
  // follow the acceptance, numbered after it.
  void holdSamplesUntilAccepted();

 protected:
  // No request is left: stop sampling. Runs under the stream's lock.
  virtual void stop() = 0;

  // Numbers the sample for every open request and queues the callback on the I/O context
  // with a deep copy of it; never runs the callback inline. The stream's callbacks run one at
  // a time, in the order they were queued.
  void reportData(const core::json::Object& sample, bool complete);

  boost::asio::io_context& ioContext_;
  DataCallback onData_;
  std::map<std::uint64_t, plugins::StreamSequence> requests_;
  boost::mutex mutex_;
  bool stopped_ = false;

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  // Under mutex_: whether samples wait for an acceptance, and those that do.
  bool holding_ = false;
  std::vector<std::pair<core::json::Object, bool>> early_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_RESOURCE_UTILIZATION_STREAM_HPP
