#include <launcher/JobEndpoints.hpp>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <core/system/UserCache.hpp>
#include <http_server/AsyncConnection.hpp>
#include <launcher/ApiResponses.hpp>
#include <launcher/Launcher.hpp>
#include <launcher/PluginManager.hpp>
#include <launcher/Server.hpp>
#include <launcher_protocol/JobListText.hpp>
#include <launcher_protocol/LauncherProtocolNames.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/system/User.hpp>

#include "GuardedCallback.hpp"
#include "JobListAnswer.hpp"
#include "JobObjectCheck.hpp"
#include "SendToPlugins.hpp"

namespace job_launcher::api::v1 {

namespace {

const core::http::Request& requestOf(const JobContext& context) {
  return *context->connection()->request();
}

// Every piece between separators, empty ones included: "a||" gives "a", "", "".
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    pieces.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos)
      return pieces;
    from = at + 1;
  }
}

// "fields" as the plugins take it: split at ",", without duplicates, in byte order.
std::optional<std::set<std::string>> fieldsParam(const core::http::Request& request) {
  const std::string fields = request.queryParamValue("fields");
  if (fields.empty())
    return std::nullopt;
  std::vector<std::string> pieces = splitKeepingEmpty(fields, ',');
  return std::set<std::string>(pieces.begin(), pieces.end());
}

std::optional<std::string> nonEmptyParam(const core::http::Request& request,
                                         const std::string& name) {
  std::string value = request.queryParamValue(name);
  if (value.empty())
    return std::nullopt;
  return value;
}

// Answers with a copy of the response's first job. The manager has withdrawn the request by
// now, so a response without a job must still be answered: with `noJobStatus` and its error.
void answerWithFirstJob(const std::shared_ptr<plugins::JobStateResponse>& response,
                        const JobContext& context, int noJobStatus, int noJobCode,
                        const std::string& noJobMessage) {
  const core::json::Array& jobs = response->getJobs();
  if (jobs.getSize() == 0 || !jobs[0].isObject()) {
    writeErrorResponse(noJobStatus, noJobCode, noJobMessage, context);
    return;
  }
  core::json::Object job = jobs[0];
  removeMessageEnvelope(job);
  presentJob(response->getClusterName(), job);
  writeJsonResponse(job, context, 200);
}

// Answers with the response itself, without its envelope (control and network results).
template <typename Response>
std::function<void(const std::shared_ptr<Response>&)> answerWithResponse(
    const JobContext& context) {
  return guarded([context](const std::shared_ptr<Response>& response) {
    writeJsonResponse(removeMessageEnvelope(response->toJson()), context, 200);
  });
}

}  // namespace

void createJob(const JobContext& context) {
  core::json::Object job;
  if (!readRequestObject(context, &job))
    return;
  std::string cluster;
  if (core::json::readObject(job, "cluster", cluster) || cluster.empty()) {
    writeErrorResponse(400, 400, "Job object missing property 'cluster'", context);
    return;
  }
  // What the plugins would refuse with a reason that names nothing is refused here, with the
  // member and what it must be.
  if (std::optional<std::string> invalid = findInvalidJobMember(job)) {
    writeErrorResponse(400, 400, "Invalid job object: " + *invalid, context);
    return;
  }
  // The job runs as its user (the caller's own, unless an administrator names another): one
  // without an account is the caller's mistake, not the cluster's.
  std::string user = context->effectiveUser();
  if (user == "*")
    core::ignore(core::json::readObject(job, "user", user),
                 "a user is text where given (checked above); without one '*' stays and no "
                 "account is looked up");
  if (!user.empty() && user != "*") {
    core::system::User account;
    const core::Error error = core::system::getUserFromUsername(user, &account);
    if (error && error.getCode() == ENOENT) {
      writeErrorResponse(400, 400, "Invalid job object: user '" + user + "' has no account",
                         context);
      return;
    }
  }
  plugins::SubmitJobRequest request(context->requestId(), context->requestUser(),
                                    context->effectiveUser(), job);
  sendToPlugins(context, cluster, request,
                guarded([context](const std::shared_ptr<plugins::JobStateResponse>& response) {
                  answerWithFirstJob(response, context, 500, 0, "Plugin returned no job");
                }));
}

void getJobs(const JobContext& context) {
  if (refuseNonTextQuery(context, {"startTime", "endTime", "status", "fields", "tag"}))
    return;
  const core::http::Request& http = requestOf(context);
  std::optional<std::vector<std::string>> statuses;
  if (std::optional<std::string> status = nonEmptyParam(http, "status"))
    statuses = splitKeepingEmpty(*status, '|');
  std::optional<std::vector<std::string>> tags;
  for (const auto& [name, value] : http.queryParams()) {
    if (name != "tag")
      continue;
    if (!tags)
      tags.emplace();
    tags->push_back(value);
  }

  // Every cluster's jobs, collected as they come (in the order the clusters answer) and
  // answered when the last cluster has answered. A list read as a document is presented on
  // the plugin-manager thread that read it; joining the lists and writing the answer happen on
  // the HTTP server's threads, which would otherwise wait.
  struct Accumulator {
    std::mutex mutex;
    std::vector<ClusterJobs> lists;
  };
  auto accumulator = std::make_shared<Accumulator>();
  plugins::JobStateRequest request(context->requestId(), context->requestUser(),
                                   context->effectiveUser(), "*", "*", fieldsParam(http), tags,
                                   nonEmptyParam(http, "startTime"), nonEmptyParam(http, "endTime"),
                                   statuses);
  sendToPlugins(context, "*", request,
                guarded([accumulator](const std::shared_ptr<plugins::JobStateResponse>& response) {
                  ClusterJobs cluster = takeClusterJobs(response);
                  std::lock_guard<std::mutex> lock(accumulator->mutex);
                  accumulator->lists.push_back(std::move(cluster));
                }),
                guarded([accumulator, context]() {
                  boost::asio::post(context->connection()->ioContext(),
                                    guarded([accumulator, context]() {
                                      std::lock_guard<std::mutex> lock(accumulator->mutex);
                                      writeJsonText(joinJobLists(accumulator->lists), context, 200);
                                    }));
                }));
}

void getJob(const JobContext& context, const JobPathParams& params) {
  std::string cluster;
  std::string jobId;
  if (!decodeJobIdParam(params, context, &cluster, &jobId) ||
      refuseNonTextQuery(context, {"fields"}))
    return;
  plugins::JobStateRequest request(context->requestId(), context->requestUser(),
                                   context->effectiveUser(), params.at("jobId"), jobId,
                                   fieldsParam(requestOf(context)));
  sendToPlugins(context, cluster, request,
                guarded([context](const std::shared_ptr<plugins::JobStateResponse>& response) {
                  answerWithFirstJob(response, context, 404, 3, "Job not found");
                }));
}

void controlJob(const JobContext& context, const JobPathParams& params) {
  // The body is judged before the job id.
  core::json::Object body;
  if (!readRequestObject(context, &body))
    return;
  std::string operationName;
  if (core::json::readObject(body, "operation", operationName) || operationName.empty()) {
    writeErrorResponse(400, 400, "Body missing property 'operation'", context);
    return;
  }
  const auto& codes = plugins::controlOperationCodes();
  auto operation = codes.find(core::string_utils::toLower(operationName));
  if (operation == codes.end()) {
    writeErrorResponse(400, 400, "Invalid value for property 'operation'", context);
    return;
  }
  std::string cluster;
  std::string jobId;
  if (!decodeJobIdParam(params, context, &cluster, &jobId))
    return;
  plugins::JobControlRequest request(context->requestId(), context->requestUser(),
                                     context->effectiveUser(), params.at("jobId"), jobId,
                                     operation->second);
  sendToPlugins(context, cluster, request,
                answerWithResponse<plugins::JobControlResponse>(context));
}

void getJobNetwork(const JobContext& context, const JobPathParams& params) {
  std::string cluster;
  std::string jobId;
  if (!decodeJobIdParam(params, context, &cluster, &jobId))
    return;
  plugins::JobNetworkRequest request(context->requestId(), context->requestUser(),
                                     context->effectiveUser(), params.at("jobId"), jobId);
  sendToPlugins(context, cluster, request,
                answerWithResponse<plugins::JobNetworkResponse>(context));
}

}  // namespace job_launcher::api::v1
