// The output stream of a job that another node of the job space runs, read from that node's
// launcher. Streams from peers are not built yet: `init` fails, so the request is answered
// "The job output could not be found".

#ifndef LOCAL_PLUGIN_PROXIED_OUTPUT_STREAM_HPP
#define LOCAL_PLUGIN_PROXIED_OUTPUT_STREAM_HPP

#include <memory>
#include <string>

#include <plugin_sdk/OutputStream.hpp>

namespace job_launcher::impls::local {

class NodeManager;

class ProxiedOutputStream : public OutputStream {
 public:
  ProxiedOutputStream(std::shared_ptr<NodeManager> nodeManager, const std::string& node,
                      int outputType, const std::string& encodedJobId, const std::string& user,
                      const DataCallback& onData, const ErrorCallback& onError);

  core::Error init() override;
  void endStream() override {}

  const std::string& node() const { return node_; }
  // "/jobs/<encoded id>/output?type=<name>", without a version prefix.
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

#endif  // LOCAL_PLUGIN_PROXIED_OUTPUT_STREAM_HPP
