/*
 * Turns each operation on interpreters into one run of the helper: it logs the request at debug
 * level, packs the parameters into a JSON array and returns what `kestrune::Call` gives, success
 * or error, unchanged. `NewRuntimeClient` derives both halves of a client from one number: the
 * threshold of its own log and the verbosity by which `Call` filters the helper's output. Listing
 * and deleting by resource share one filter.
 */
#include <probewick/api/RuntimeClient.hpp>

#include <unistd.h>

#include <utility>

#include <probewick/api/TextHandler.hpp>
#include <probewick/kestrune/Kestrune.hpp>
#include <shared_core/json/Json.hpp>

namespace probewick::api {

namespace {

namespace log = tools::log;

// {"python", "r"} becomes "python,r".
std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i)
    text += (i == 0 ? "" : ",") + values[i];
  return text;
}

void insertIfSet(core::json::Object& object, const std::string& key, const std::string& text) {
  if (!text.empty())
    object.insert(key, text);
}

// The list is tested, not the joined text: a list holding one empty string still inserts the key,
// with "" as its value.
void insertIfAny(core::json::Object& object, const std::string& key,
                 const std::vector<std::string>& values) {
  if (!values.empty())
    object.insert(key, joined(values));
}

// The filter of listing and deleting by resource: nothing when neither part is set.
core::json::Array resourceFilter(const std::string& cluster, const std::string& resourceId) {
  core::json::Array params;
  if (cluster.empty() && resourceId.empty())
    return params;
  // Cluster "Local" without a resource ID gives [{"cluster":"Local"}]; an unset part is left out,
  // not sent empty.
  core::json::Object filter;
  insertIfSet(filter, "cluster", cluster);
  insertIfSet(filter, "resourceId", resourceId);
  params.push_back(filter);
  return params;
}

}  // namespace

core::Result<std::string> RuntimeClient::AddRuntimes(const std::string& json) const {
  Logger.Debug("Adding runtime with JSON", {log::String("json", json)});
  core::json::Array params;
  // The text goes in as one JSON string, not as parsed JSON, so the helper receives an array with
  // a single string element.
  params.push_back(json);
  return kestrune::Call(kAddRuntimesEndpoint, params, Logger, Verbosity);
}

core::Result<std::string> RuntimeClient::ListRuntimes(const std::string& cluster,
                                                      const std::string& resourceId) const {
  Logger.Debug("Listing runtimes with filters",
               {log::String("cluster", cluster), log::String("resourceId", resourceId)});
  core::Result<std::string> result =
      kestrune::Call(kListRuntimesEndpoint, resourceFilter(cluster, resourceId), Logger, Verbosity);
  // Only a success is logged here; the error goes to the caller, where `finish` logs it.
  if (result)
    Logger.Debug("Got result", {log::String("result", *result)});
  return result;
}

core::Result<std::string> RuntimeClient::DeleteRuntimeByID(const std::string& id) const {
  Logger.Debug("Deleting runtime with ID", {log::String("id", id)});
  core::json::Object target;
  target.insert("runtimeId", id);
  core::json::Array params;
  params.push_back(target);
  return kestrune::Call(kDeleteRuntimesEndpoint, params, Logger, Verbosity);
}

core::Result<std::string> RuntimeClient::DeleteRuntimesByResource(
    const std::string& cluster, const std::string& resourceId) const {
  Logger.Debug("Deleting runtimes with resource information",
               {log::String("cluster", cluster), log::String("resourceId", resourceId)});
  // Two empty texts would send an array without a filter; `runDelete` refuses an empty cluster
  // before it gets here.
  return kestrune::Call(kDeleteRuntimesEndpoint, resourceFilter(cluster, resourceId), Logger,
                        Verbosity);
}

core::Result<std::string> RuntimeClient::Inspect(const InspectRequest& request) const {
  Logger.Debug("Inspecting runtimes from ",
               {log::String("cluster", request.cluster), log::String("image", request.image),
                log::String("queue", request.queue), log::Any("languages", request.languages)});
  // Members in ascending key order.
  core::json::Object inspection;
  insertIfSet(inspection, "cluster", request.cluster);
  insertIfSet(inspection, "image", request.image);
  insertIfAny(inspection, "languages", request.languages);
  insertIfAny(inspection, "pythonPaths", request.pythonPaths);
  insertIfSet(inspection, "queue", request.queue);
  insertIfAny(inspection, "rPaths", request.rPaths);
  insertIfSet(inspection, "user", request.user);
  // Inserted even when 0, so the object is never empty.
  inspection.insert("verbosity", Verbosity);
  core::json::Array params;
  params.push_back(inspection);
  return kestrune::Call(kInspectRuntimesEndpoint, params, Logger, Verbosity);
}

// Warnings appear from verbosity 1 on; 0 and negative numbers leave errors only.
log::Level minimumLevel(int verbosity) {
  if (verbosity >= 2)
    return log::LevelDebug;
  if (verbosity == 1)
    return log::LevelInfo;
  return log::LevelError;
}

RuntimeClient NewRuntimeClient(int verbosity) {
  // Standard error keeps the log apart from the answer, which goes to standard output.
  return NewRuntimeClient(verbosity, log::descriptorSink(STDERR_FILENO));
}

RuntimeClient NewRuntimeClient(int verbosity, log::Sink sink) {
  return RuntimeClient{log::Logger(textHandler(std::move(sink), minimumLevel(verbosity))),
                       verbosity};
}

}  // namespace probewick::api
