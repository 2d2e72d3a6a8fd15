// The output stream of a job that another node of the job space runs, read from that node's
// launcher (GET /jobs/<encoded id>/output) and relayed to the listeners of the request: each
// output object in order with this stream's own "seqId", then the completion. The peer
// decides when the stream ends; a stream nobody holds any more is simply released.
//
// The peer's chunks may split an object anywhere, so lines are assembled across chunks. A line
// that is not a JSON object ends the stream as a completion; a failed request, or an answer
// that is not streamed, ends it with the error callback. It ends at most once.

#ifndef LOCAL_PLUGIN_PROXIED_OUTPUT_STREAM_HPP
#define LOCAL_PLUGIN_PROXIED_OUTPUT_STREAM_HPP

#include <memory>
#include <mutex>
#include <string>

#include <local_plugin/LineAssembler.hpp>
#include <plugin_sdk/OutputStream.hpp>

namespace core::http {
class Response;
}

namespace job_launcher::impls::local {

class NodeManager;

class ProxiedOutputStream : public OutputStream,
                            public std::enable_shared_from_this<ProxiedOutputStream> {
 public:
  ProxiedOutputStream(std::shared_ptr<NodeManager> nodeManager, const std::string& host,
                      int outputType, const std::string& encodedJobId,
                      const std::string& requestUsername, const DataCallback& onData,
                      const ErrorCallback& onError);

  // Sends the request; valid only on a stream a shared pointer owns. A failure reported while
  // it runs (the node is unknown) is returned, and the callbacks are then never called.
  core::Error init() override;
  // The job ended here: this host's copy of it has a final status. The stream keeps itself
  // alive until the peer's answer ends, which delivers the rest of the output.
  void endStream() override;

  // One chunk of the peer's answer; false asks the client to stop reading.
  bool onChunk(const core::http::Response& response, const std::string& chunk);
  void onError(const core::Error& error);

  const std::string& host() const { return host_; }
  // "/jobs/<encoded id>/output?type=<name>" (no query for an unknown type), without a
  // version prefix.
  const std::string& path() const { return path_; }

 protected:
  void stop() override {}

 private:
  // False when the peer's line is not an output object (the stream has then completed).
  bool relayLine(const std::string& line);
  // The first end of the stream claims it; false for any later one.
  bool claimEnd();
  void complete();

  std::shared_ptr<NodeManager> nodeManager_;
  std::string host_;
  int outputType_;
  std::string encodedJobId_;
  std::string requestUsername_;
  std::string path_;
  LineAssembler lines_;

  std::mutex endMutex_;
  bool initializing_ = false;
  core::Error initError_;
  bool ended_ = false;
  std::shared_ptr<ProxiedOutputStream> keepAlive_;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_PROXIED_OUTPUT_STREAM_HPP
