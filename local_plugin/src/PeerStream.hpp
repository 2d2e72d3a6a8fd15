// What the two proxied streams share: the streaming request to the job's node, whose three
// handlers hold only a weak reference to the stream (a stream released before the next chunk
// stops the reading; a later response or error is ignored), and the reading of one line of
// the peer's answer.

#ifndef LOCAL_PLUGIN_PEER_STREAM_HPP
#define LOCAL_PLUGIN_PEER_STREAM_HPP

#include <memory>
#include <string>

#include <core/http/Response.hpp>
#include <local_plugin/NodeManager.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::impls::local {

// A GET of `path` on `host` in the name of `user`. An answer that is not chunked ends the
// stream with `notChunked`; `Stream` has onChunk(response, chunk) and onError(error).
template <typename Stream>
void requestStreamFromPeer(const std::shared_ptr<Stream>& stream, NodeManager& nodeManager,
                           const std::string& host, const std::string& path,
                           const std::string& user, const core::Error& notChunked) {
  const std::weak_ptr<Stream> weakStream = stream;
  nodeManager.connectToNode(
      host, path, user,
      [weakStream, notChunked](const core::http::Response&) {
        if (std::shared_ptr<Stream> self = weakStream.lock())
          self->onError(notChunked);
      },
      [weakStream](const core::Error& error) {
        if (std::shared_ptr<Stream> self = weakStream.lock())
          self->onError(error);
      },
      [weakStream](const core::http::Response& response, const std::string& chunk) {
        std::shared_ptr<Stream> self = weakStream.lock();
        return self && self->onChunk(response, chunk);
      });
}

enum class StreamLine { Object, NotJson, NotObject };

// One line of a peer's stream; for a line that does not parse, the parse error.
inline StreamLine readStreamLine(const std::string& line, core::json::Object* pObject,
                                 core::Error* pParseError) {
  core::json::Value value;
  if (core::Error error = value.parse(line)) {
    *pParseError = error;
    return StreamLine::NotJson;
  }
  if (!value.isObject())
    return StreamLine::NotObject;
  *pObject = value.getObject();
  return StreamLine::Object;
}

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_PEER_STREAM_HPP
