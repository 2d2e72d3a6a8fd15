#include <local_plugin/ProxiedResourceUtilizationStream.hpp>

#include <cerrno>

#include <local_plugin/NodeManager.hpp>

namespace job_launcher::impls::local {

ProxiedResourceUtilizationStream::ProxiedResourceUtilizationStream(
    std::shared_ptr<NodeManager> nodeManager, std::uint64_t requestId, const std::string& node,
    const std::string& encodedJobId, const std::string& user, const DataCallback& onData)
    : ResourceUtilizationStream(requestId, nodeManager->ioContext(), onData),
      nodeManager_(std::move(nodeManager)),
      node_(node),
      path_("/jobs/" + encodedJobId + "/resourceUtilization"),
      user_(user) {}

core::Error ProxiedResourceUtilizationStream::init() {
  return core::systemError(ENOTSUP,
                           "Resource utilization streams of jobs on other nodes are not "
                           "supported: " +
                               node_ + " " + path_,
                           ERROR_LOCATION);
}

}  // namespace job_launcher::impls::local
