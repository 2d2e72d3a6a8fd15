// What a plugin answers first for every stream it takes on, before any output or sample.

#ifndef TESTING_STREAM_ACCEPTANCE_HPP
#define TESTING_STREAM_ACCEPTANCE_HPP

#include <string>

#include <shared_core/json/Json.hpp>

namespace test_support {

// Whether `response` is a plugin's word that it took a stream on: an output response with its
// number alone, not complete, or a resource response with no sample.
inline bool isStreamAcceptance(const core::json::Object& response) {
  core::json::Object copy = response;
  const int type = copy["messageType"].getInt();
  if (type != 5 && type != 6)
    return false;
  if (copy["complete"].getBool())
    return false;
  for (const core::json::Object::Member member : copy) {
    const std::string& name = member.getName();
    if (name != "messageType" && name != "requestId" && name != "responseId" &&
        name != "complete" && name != "seqId" && name != "sequences")
      return false;
  }
  return true;
}

}  // namespace test_support

#endif  // TESTING_STREAM_ACCEPTANCE_HPP
