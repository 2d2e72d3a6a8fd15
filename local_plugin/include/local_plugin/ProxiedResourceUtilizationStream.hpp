// The CPU and memory use of a job that another node of the job space runs, read from that
// node's launcher. Streams from peers are not built yet: `init` fails, so the request is
// answered "The job is not currently running".

#ifndef LOCAL_PLUGIN_PROXIED_RESOURCE_UTILIZATION_STREAM_HPP
#define LOCAL_PLUGIN_PROXIED_RESOURCE_UTILIZATION_STREAM_HPP

#include <cstdint>
#include <memory>
#include <string>

#include <plugin_sdk/ResourceUtilizationStream.hpp>

namespace job_launcher::impls::local {

class NodeManager;

class ProxiedResourceUtilizationStream : public ResourceUtilizationStream {
 public:
  ProxiedResourceUtilizationStream(std::shared_ptr<NodeManager> nodeManager,
                                   std::uint64_t requestId, const std::string& node,
                                   const std::string& encodedJobId, const std::string& user,
                                   const DataCallback& onData);

  core::Error init() override;

  const std::string& node() const { return node_; }
  // "/jobs/<encoded id>/resourceUtilization", without a version prefix.
  const std::string& path() const { return path_; }
  const std::string& user() const { return user_; }

 protected:
  void stop() override {}

 private:
  std::shared_ptr<NodeManager> nodeManager_;
  std::string node_;
  std::string path_;
  std::string user_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_PROXIED_RESOURCE_UTILIZATION_STREAM_HPP
