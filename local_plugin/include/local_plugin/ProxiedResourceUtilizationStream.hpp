// The CPU and memory use of a job that another node of the job space runs, read from that
// node's launcher (GET /jobs/<encoded id>/resourceUtilization) and relayed sample by sample;
// the base numbers each delivery per request. Every end is a completion (an empty object):
// the peer's own end, a line that is not a JSON object, a failed request or an answer that is
// not streamed. Lines are assembled across chunks; the stream ends at most once.

#ifndef LOCAL_PLUGIN_PROXIED_RESOURCE_UTILIZATION_STREAM_HPP
#define LOCAL_PLUGIN_PROXIED_RESOURCE_UTILIZATION_STREAM_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <local_plugin/LineAssembler.hpp>
#include <plugin_sdk/ResourceUtilizationStream.hpp>

namespace core::http {
class Response;
}

namespace job_launcher::impls::local {

class NodeManager;

class ProxiedResourceUtilizationStream
    : public ResourceUtilizationStream,
      public std::enable_shared_from_this<ProxiedResourceUtilizationStream> {
 public:
  ProxiedResourceUtilizationStream(std::shared_ptr<NodeManager> nodeManager,
                                   std::uint64_t requestId, const std::string& host,
                                   const std::string& encodedJobId,
                                   const std::string& requestUsername, const DataCallback& onData);

  // Sends the request; always succeeds (a failure ends the stream as a completion). Valid
  // only on a stream a shared pointer owns.
  core::Error init() override;

  bool onChunk(const core::http::Response& response, const std::string& chunk);
  void onError(const core::Error& error);

  const std::string& host() const { return host_; }
  // "/jobs/<encoded id>/resourceUtilization", without a version prefix or a query.
  const std::string& path() const { return path_; }

 protected:
  void stop() override {}

 private:
  bool relayLine(const std::string& line);
  void complete();

  std::shared_ptr<NodeManager> nodeManager_;
  std::string host_;
  std::string encodedJobId_;
  std::string requestUsername_;
  std::string path_;
  LineAssembler lines_;
  std::atomic<bool> ended_{false};
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_PROXIED_RESOURCE_UTILIZATION_STREAM_HPP
