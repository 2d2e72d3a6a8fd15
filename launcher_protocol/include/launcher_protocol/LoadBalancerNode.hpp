// One peer host of the Local plugin's load balancing, as the launcher passes it on.

#ifndef LAUNCHER_PROTOCOL_LOAD_BALANCER_NODE_HPP
#define LAUNCHER_PROTOCOL_LOAD_BALANCER_NODE_HPP

#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::plugins {

struct LoadBalancerNode {
  // Every member travels as a JSON string, the port too.
  std::string host;
  std::string port;
  std::string ipv4;
  std::string lastSeen;
  std::string status;

  // Reads "host", "port", "ipv4", "lastSeen" and "status" in that order; the first member that
  // is missing or not a string is the error. The node is changed only on success.
  core::Error fromJson(const core::json::Object& object);

  // Appends one node per element. An element that is not an object is the error "Invalid
  // object in nodes array"; a member read error is returned as it is. Nodes appended before
  // the failing element stay.
  static core::Error listFromArray(const core::json::Array& array,
                                   std::vector<LoadBalancerNode>* pNodes);

  // One object per node, in list order, with the keys in the order above.
  static core::json::Array listToArray(const std::vector<LoadBalancerNode>& nodes);

  bool operator==(const LoadBalancerNode& other) const = default;
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_LOAD_BALANCER_NODE_HPP
