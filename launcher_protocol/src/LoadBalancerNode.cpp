#include <launcher_protocol/LoadBalancerNode.hpp>

#include <utility>

#include <shared_core/json/JsonReadObject.hpp>

namespace job_launcher::plugins {

using core::Error;
using core::json::Array;
using core::json::Object;

namespace {

// Same name, code and message as a parse error of the JSON-RPC layer (category "jsonrpc",
// code 5), with a text that says what was wrong.
Error invalidNodeError(const core::ErrorLocation& location) {
  return Error("jsonrpc", 5, "Invalid object in nodes array", location);
}

}  // namespace

Error LoadBalancerNode::fromJson(const Object& object) {
  LoadBalancerNode node;
  Error error = core::json::readObject(object, "host", node.host, "port", node.port, "ipv4",
                                       node.ipv4, "lastSeen", node.lastSeen, "status", node.status);
  if (error)
    return error;
  *this = std::move(node);
  return core::Success();
}

Error LoadBalancerNode::listFromArray(const Array& array, std::vector<LoadBalancerNode>* pNodes) {
  for (const core::json::Value& element : array) {
    if (!element.isObject())
      return invalidNodeError(ERROR_LOCATION);
    LoadBalancerNode node;
    if (Error error = node.fromJson(element.getObject()))
      return error;
    if (pNodes != nullptr)
      pNodes->push_back(std::move(node));
  }
  return core::Success();
}

Array LoadBalancerNode::listToArray(const std::vector<LoadBalancerNode>& nodes) {
  Array array;
  for (const LoadBalancerNode& node : nodes) {
    Object object;
    object.insert("host", node.host);
    object.insert("port", node.port);
    object.insert("ipv4", node.ipv4);
    object.insert("lastSeen", node.lastSeen);
    object.insert("status", node.status);
    array.push_back(object);
  }
  return array;
}

}  // namespace job_launcher::plugins
