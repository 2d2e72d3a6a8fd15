// The RPC operations on interpreter environments ("runtimes"), each one call of the helper
// against an endpoint under "/runtime_rpc/", with the tool's logger and verbosity.
//
// Parameters are one JSON array. Object members appear in ascending key order, a text member
// only when its text is not empty, and a list as its values joined by "," into one text, only
// when the list is not empty.

#ifndef PROBEWICK_API_RUNTIME_CLIENT_HPP
#define PROBEWICK_API_RUNTIME_CLIENT_HPP

#include <string>
#include <vector>

#include <shared_core/Result.hpp>
#include <tools_common/HalveryHandler.hpp>
#include <tools_common/Log.hpp>

namespace probewick::api {

inline constexpr const char* kAddRuntimesEndpoint = "/runtime_rpc/add_runtimes";
inline constexpr const char* kListRuntimesEndpoint = "/runtime_rpc/list_runtimes";
inline constexpr const char* kDeleteRuntimesEndpoint = "/runtime_rpc/delete_runtimes";
inline constexpr const char* kInspectRuntimesEndpoint = "/runtime_rpc/inspect_runtimes";

// What `Inspect` looks at; empty texts and lists are left out of the request.
struct InspectRequest {
  std::string cluster;
  std::string image;
  std::string queue;
  std::string user;
  std::vector<std::string> pythonPaths;
  std::vector<std::string> rPaths;
  std::vector<std::string> languages;
};

// One per command run. Each operation returns the helper's result text or its error unchanged.
struct RuntimeClient {
  tools::log::Logger Logger;
  // The "verbose" flag: passed to every call and sent with an inspection.
  int Verbosity = 0;

  // Sends the text itself as one JSON string, unparsed.
  core::Result<std::string> AddRuntimes(const std::string& json) const;
  // No parameter when both are empty, else one object with those that are set.
  core::Result<std::string> ListRuntimes(const std::string& cluster,
                                         const std::string& resourceId) const;
  // One object {"runtimeId": id}.
  core::Result<std::string> DeleteRuntimeByID(const std::string& id) const;
  // The parameters of `ListRuntimes`.
  core::Result<std::string> DeleteRuntimesByResource(const std::string& cluster,
                                                     const std::string& resourceId) const;
  // One object with the request's members that are set and always "verbosity".
  core::Result<std::string> Inspect(const InspectRequest& request) const;
};

// The logger's minimum level for a verbosity: ERROR at 0 and below, INFO at 1, DEBUG from 2.
tools::log::Level minimumLevel(int verbosity);

// A client logging to standard error.
RuntimeClient NewRuntimeClient(int verbosity);
// A client logging to `sink`.
RuntimeClient NewRuntimeClient(int verbosity, tools::log::Sink sink);

}  // namespace probewick::api

#endif  // PROBEWICK_API_RUNTIME_CLIENT_HPP
