#include <local_plugin/ProxiedOutputStream.hpp>

#include <cerrno>

#include <launcher_protocol/LauncherProtocolNames.hpp>

#include <local_plugin/NodeManager.hpp>

namespace job_launcher::impls::local {

ProxiedOutputStream::ProxiedOutputStream(std::shared_ptr<NodeManager> nodeManager,
                                         const std::string& node, int outputType,
                                         const std::string& encodedJobId, const std::string& user,
                                         const DataCallback& onData, const ErrorCallback& onError)
    : OutputStream(onData, onError),
      nodeManager_(std::move(nodeManager)),
      node_(node),
      user_(user) {
  const auto& names = plugins::outputTypeNames();
  const auto name = names.find(outputType);
  path_ = "/jobs/" + encodedJobId +
          "/output?type=" + (name == names.end() ? std::to_string(outputType) : name->second);
}

core::Error ProxiedOutputStream::init() {
  return core::systemError(
      ENOTSUP, "Output streams of jobs on other nodes are not supported: " + node_ + " " + path_,
      ERROR_LOCATION);
}

}  // namespace job_launcher::impls::local
