// One entry of a multi-stream response: a launcher request and this response's number in
// that request's stream. Written as {"seqId": ..., "requestId": ...}.

#ifndef LAUNCHER_PROTOCOL_STREAM_SEQUENCE_HPP
#define LAUNCHER_PROTOCOL_STREAM_SEQUENCE_HPP

#include <cstdint>

namespace job_launcher::plugins {

struct StreamSequence {
  std::uint64_t requestId = 0;
  std::uint64_t seqId = 0;

  bool operator==(const StreamSequence& other) const = default;
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_STREAM_SEQUENCE_HPP
