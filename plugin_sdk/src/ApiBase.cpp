#include <plugin_sdk/ApiBase.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <malloc.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/MemoryInfo.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/UserCache.hpp>

#include <launcher_protocol/PluginMessageHandler.hpp>

#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusStream.hpp>
#include <plugin_sdk/OutputStream.hpp>
#include <plugin_sdk/ResourceUtilizationStream.hpp>

#include "EarlyStreamControls.hpp"
#include "JobListings.hpp"

namespace job_launcher::impls {

namespace {

// The request user that acts for all users, and the job id that asks for every job.
const char* const kAllUsers = "*";
const char* const kAllJobs = "*";

class DefaultDependencies : public ApiBase::IDependencies {
 public:
  core::Error getUser(const std::string& username, core::system::User* user) override {
    return core::system::getUserFromUsername(username, user);
  }
  core::Error userBelongsToGroup(const core::system::User& user, const std::string& groupName,
                                 bool* belongs) override {
    return core::system::userBelongsToGroup(user, groupName, belongs);
  }
};

// Everything of a listing request that decides which jobs it shows and how, each piece tagged
// and length-prefixed so that no two queries give one text.
std::string listingQuery(const plugins::JobStateRequest& request) {
  std::string query;
  auto piece = [&query](char tag, std::string_view value) {
    query += tag;
    query += std::to_string(value.size());
    query += ':';
    query.append(value);
  };
  auto optional = [&](char tag, const std::optional<std::string>& value) {
    if (value)
      piece(tag, *value);
  };
  auto list = [&](char tag, const auto& values) {
    piece(tag, std::to_string(values.size()));
    for (const std::string& value : values)
      piece('.', value);
  };
  piece('u', request.getUsername());
  optional('s', request.getStartTime());
  optional('e', request.getEndTime());
  if (request.getTags())
    list('t', *request.getTags());
  if (request.getStatuses())
    list('S', *request.getStatuses());
  if (request.getFields())
    list('f', *request.getFields());
  return query;
}

// What a plugin adds to a job it accepts (its id, host, status, times, process, the limits its
// profiles fill in) stays far below this.
constexpr std::size_t kAddedOnSubmission = 4096;

// A submission from this size of job text on costs the plugin several copies of the job
// (the message, its document, the job, its file, the answer) that are freed once the answer
// has gone.
constexpr std::size_t kLargeSubmission = 1024 * 1024;
// How long after such a submission the freed memory goes back: by then its answer has been
// written, and a run of submissions costs one trim.
constexpr std::chrono::seconds kMemoryReturnDelay{1};

// The members of a submitted job that a plugin sets itself and keeps small.
const char* const kSubmittedJobSummary[] = {
    "id", "user", "status", "submissionTime", "lastUpdateTime", "host", "pid"};

// A JobStateResponse's text ends with its list of jobs: the text before the list, for the
// list's text to be put in (empty when "jobs" stopped being the message's last member).
std::string jobStateHead(std::uint64_t requestId, std::uint64_t responseId) {
  const std::string empty =
      plugins::JobStateResponse(requestId, responseId, core::json::Array()).toJson().write();
  constexpr std::string_view kEmptyListEnd = "[]}";
  if (empty.size() < kEmptyListEnd.size() ||
      empty.compare(empty.size() - kEmptyListEnd.size(), kEmptyListEnd.size(), kEmptyListEnd) != 0)
    return std::string();
  return empty.substr(0, empty.size() - kEmptyListEnd.size());
}

template <typename Request>
RequestHandlerFunction<Request> bindHandler(
    ApiBase* api, void (ApiBase::*handler)(const std::shared_ptr<Request>&)) {
  return [api, handler](const std::shared_ptr<Request>& request) { (api->*handler)(request); };
}

}  // namespace

struct ApiBase::MemoryReturn {
  explicit MemoryReturn(boost::asio::io_context& ioContext) : timer(ioContext) {}
  std::mutex mutex;
  boost::asio::steady_timer timer;
  bool scheduled = false;
};

ApiBase::ApiBase(std::shared_ptr<IFrameworkCommunicator> communicator)
    : ApiBase(std::move(communicator), std::make_shared<DefaultDependencies>()) {}

ApiBase::ApiBase(std::shared_ptr<IFrameworkCommunicator> communicator,
                 std::shared_ptr<IDependencies> dependencies)
    : communicator_(std::move(communicator)),
      dependencies_(std::move(dependencies)),
      earlyOutputControls_(std::make_unique<EarlyStreamControls>()),
      earlyResourceControls_(std::make_unique<EarlyStreamControls>()),
      startTime_(std::chrono::steady_clock::now()),
      maxMessageSize_(plugins::PluginMessageHandler::kDefaultMaxMessageSize) {}

ApiBase::~ApiBase() = default;

void ApiBase::setMessageLimit(const std::string& clusterName, std::uint32_t maxMessageSize) {
  clusterName_ = clusterName;
  maxMessageSize_ = maxMessageSize;
}

core::Error ApiBase::init() {
  // The handlers hold a plain pointer: the communicator must not keep the Api alive, and the
  // entry point stops and joins the communicator before the Api goes.
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::handleBootstrap));
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::getClusterInfo));
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::handleSubmitJob));
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::handleGetJobState));
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::handleGetJobStatus));
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::handleControlJob));
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::handleGetJobOutput));
  communicator_->registerRequestHandler(
      bindHandler(this, &ApiBase::handleGetJobResourceUtilization));
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::handleGetJobNetwork));
  communicator_->registerRequestHandler(bindHandler(this, &ApiBase::configReload));

  memoryReturn_ = std::make_shared<MemoryReturn>(communicator_->ioContext());
  jobStatusNotifier_ = createJobStatusNotifier();
  jobRepository_ = createJobRepository();
  // A list fits a message when it fits beside the shortest head and the closing brace.
  const std::size_t envelope = jobStateHead(0, 0).size() + 1;
  listings_ =
      std::make_unique<JobListings>(maxMessageSize_ > envelope ? maxMessageSize_ - envelope : 0);

  std::weak_ptr<ApiBase> weak = shared_from_this();
  jobStatusStream_ = std::make_shared<JobStatusStream>(
      jobRepository_, jobStatusNotifier_,
      [weak](const std::vector<plugins::StreamSequence>& sequences,
             const core::json::Object& jobStatus) {
        if (std::shared_ptr<ApiBase> self = weak.lock())
          self->sendJobStatusResponse(sequences, jobStatus);
      });
  jobStatusStream_->initialize();
  return core::Success();
}

void ApiBase::onPreStop() {}

core::Result<plugins::MetricsResponse> ApiBase::getMetrics() {
  core::Result<plugins::MetricsResponse> result = getImplMetrics();
  if (!result)
    return result;
  const auto elapsed = std::chrono::steady_clock::now() - startTime_;
  result->setUptimeSeconds(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000000));
  const long usedKb = core::system::getCurrentProcessMemoryUsed();
  result->setMemoryUsageBytes(usedKb > 0 ? static_cast<std::uint64_t>(usedKb) * 1024 : 0);
  return result;
}

void ApiBase::handleBootstrap(const std::shared_ptr<plugins::BootstrapRequest>& request) {
  const plugins::BootstrapRequest::Version& version = request->getVersion();
  if (version.major == plugins::BootstrapResponse::kMajorVersion) {
    bootstrap(request);
    return;
  }
  const std::string launcherVersion = std::to_string(version.major) + "." +
                                      std::to_string(version.minor) + "." +
                                      std::to_string(version.patch);
  communicator_->sendResponse(plugins::ErrorResponse(
      request->getRequestId(), nextResponseId(), plugins::ErrorResponse::UnsupportedVersion,
      "The plugin supports API version " +
          std::to_string(plugins::BootstrapResponse::kMajorVersion) +
          ".X.XXXX. The launcher's API version is " + launcherVersion));
}

void ApiBase::bootstrap(const std::shared_ptr<plugins::BootstrapRequest>& request) {
  // Every plugin of the SDK takes the pause form of output requests (handleGetJobOutput).
  communicator_->sendResponse(
      plugins::BootstrapResponse(request->getRequestId(), nextResponseId(), true));
}

void ApiBase::getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>& request) {
  core::log::logErrorMessage("getClusterInfo not implemented", ERROR_LOCATION);
  sendNotSupported(request->getRequestId(), "cluster information");
}

void ApiBase::submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr) {
  core::log::logErrorMessage("submitJob not implemented", ERROR_LOCATION);
  sendNotSupported(request->getRequestId(), "job submission");
}

std::shared_ptr<ResourceUtilizationStream> ApiBase::createJobResourceUtilizationStream(
    const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr) {
  core::log::logErrorMessage("createJobResourceUtilizationStream not implemented", ERROR_LOCATION);
  sendNotSupported(request->getRequestId(), "resource utilization streams");
  return nullptr;
}

std::shared_ptr<OutputStream> ApiBase::createJobOutputStream(
    const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr) {
  core::log::logErrorMessage("createJobOutputStream not implemented", ERROR_LOCATION);
  sendNotSupported(request->getRequestId(), "job output streams");
  return nullptr;
}

void ApiBase::controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr) {
  core::log::logErrorMessage("controlJob not implemented", ERROR_LOCATION);
  sendNotSupported(request->getRequestId(), "job control");
}

void ApiBase::getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request, JobPtr) {
  core::log::logErrorMessage("getJobNetwork not implemented", ERROR_LOCATION);
  sendNotSupported(request->getRequestId(), "job network information");
}

void ApiBase::configReload(const std::shared_ptr<plugins::ConfigReloadRequest>& request) {
  core::log::logErrorMessage("configReload not implemented", ERROR_LOCATION);
  sendNotSupported(request->getRequestId(), "configuration reload");
}

core::Result<plugins::MetricsResponse> ApiBase::getImplMetrics() {
  core::log::logInfoMessage("getImplMetrics not implemented", ERROR_LOCATION);
  return plugins::MetricsResponse();
}

core::Error ApiBase::getUser(const std::string& username, core::system::User* user) const {
  return dependencies_->getUser(username, user);
}

core::Error ApiBase::userBelongsToGroup(const core::system::User& user,
                                        const std::string& groupName, bool* belongs) const {
  return dependencies_->userBelongsToGroup(user, groupName, belongs);
}

void ApiBase::sendJobStatusResponse(const std::vector<plugins::StreamSequence>& sequences,
                                    const core::json::Object& jobStatus) {
  communicator_->sendResponse(plugins::JobStatusResponse(nextResponseId(), sequences, jobStatus));
}

void ApiBase::sendError(std::uint64_t requestId, int code, const std::string& message) {
  communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), code, message));
}

void ApiBase::sendNotSupported(std::uint64_t requestId, const std::string& operation) {
  sendError(requestId, plugins::ErrorResponse::RequestNotSupported,
            "The plugin does not support " + operation);
}

// ---- Request checks --------------------------------------------------------------------------

bool ApiBase::getJob(std::uint64_t requestId, const std::string& jobId,
                     const std::string& requestUser, JobPtr* job) {
  JobPtr found = jobRepository_ ? jobRepository_->getJob(jobId, requestUser) : JobPtr();
  if (!found) {
    sendError(requestId, plugins::ErrorResponse::JobNotFound, "Job not found");
    return false;
  }
  *job = std::move(found);
  return true;
}

bool ApiBase::getUser(std::uint64_t requestId, const std::string& username,
                      core::system::User* user) {
  if (core::Error error = dependencies_->getUser(username, user)) {
    core::log::logError(error, ERROR_LOCATION);
    sendError(requestId, plugins::ErrorResponse::Unknown,
              "Could not get user information for " + username);
    return false;
  }
  return true;
}

bool ApiBase::userBelongsToGroup(std::uint64_t requestId, const core::system::User& user,
                                 const std::string& groupName) {
  bool belongs = false;
  core::Error error = dependencies_->userBelongsToGroup(user, groupName, &belongs);
  if (error)
    core::log::logError(error, ERROR_LOCATION);
  if (error || !belongs) {
    sendError(requestId, plugins::ErrorResponse::Unknown,
              "User does not belong to requested group");
    return false;
  }
  return true;
}

bool ApiBase::validateResourceLimit(std::uint64_t requestId, const std::string& value,
                                    const std::string& limitName, bool allowZero, double maximum) {
  const double number = core::safe_convert::parseDoubleOr(value, 0);
  if (allowZero && number == 0)
    return true;
  // Written as "not greater" so that a value that is no number is refused too; an infinite one
  // is no count a cluster can take either.
  if (!(number > 0) || !std::isfinite(number)) {
    sendError(
        requestId, plugins::ErrorResponse::InvalidRequest,
        "Specified " + limitName + " resource limit invalid. Must be a positive non-zero number.");
    return false;
  }
  if (maximum == 0 || number <= maximum)
    return true;
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(6) << maximum;
  sendError(requestId, plugins::ErrorResponse::InvalidRequest,
            "Specified " + limitName +
                " resource limit invalid. Must be a positive non-zero number which is less than "
                "or equal to " +
                text.str());
  return false;
}

void ApiBase::sendJobNotRunningError(std::uint64_t requestId) {
  sendError(requestId, plugins::ErrorResponse::JobNotRunning, "The job is not currently running");
}

void ApiBase::sendJobOutputNotFoundError(std::uint64_t requestId) {
  sendError(requestId, plugins::ErrorResponse::JobOutputNotFound,
            "The job output could not be found");
}

// ---- Submission and state queries ------------------------------------------------------------

void ApiBase::handleSubmitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request) {
  const std::uint64_t requestId = request->getRequestId();
  JobPtr job;
  if (core::Error error = Job::fromJson(request->getJob(), &job, true)) {
    sendError(requestId, plugins::ErrorResponse::InvalidRequest,
              "Invalid job object: " + error.getProperty("description"));
    return;
  }

  // Only a request acting for all users may submit on behalf of another user.
  const std::string& requestUser = request->getUsername();
  if (requestUser != kAllUsers)
    job->user = requestUser;
  if (job->user.empty()) {
    sendError(requestId, plugins::ErrorResponse::InvalidRequest,
              "Invalid job object: value for key 'user' must not be empty");
    return;
  }
  if (job->user == kAllUsers) {
    sendError(requestId, plugins::ErrorResponse::InvalidRequest,
              "Invalid job object: invalid value for key 'user' - wildcard not supported");
    return;
  }
  if (job->systemJob && requestUser != kAllUsers) {
    sendError(requestId, plugins::ErrorResponse::InvalidRequest,
              "Only privileged requests may submit system jobs");
    return;
  }
  if (job->systemJob)
    core::log::logInfoMessage("System job submitted (bypasses resource profiles): name='" +
                              job->name + "' user='" + job->user + "' cluster='" + job->cluster +
                              "'");
  if (job->resourceProfile.empty())
    job->resourceProfile = "custom";
  std::size_t size = 0;
  if (!checkSubmissionSize(requestId, *job, &size))
    return;
  submitJob(request, job);
  if (size >= kLargeSubmission)
    returnMemorySoon();
}

void ApiBase::returnMemorySoon() {
  const std::shared_ptr<MemoryReturn> state = memoryReturn_;
  if (!state)
    return;
  std::lock_guard<std::mutex> guard(state->mutex);
  if (state->scheduled)
    return;
  state->scheduled = true;
  state->timer.expires_after(kMemoryReturnDelay);
  // The state, not the Api: a trim that comes after the Api has gone still does its work.
  state->timer.async_wait([state](const boost::system::error_code& error) {
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      state->scheduled = false;
    }
    if (error != boost::asio::error::operation_aborted)
      ::malloc_trim(0);
  });
}

bool ApiBase::checkSubmissionSize(std::uint64_t requestId, const Job& job, std::size_t* pSize) {
  // The answer is the job as the plugin keeps it, with its defaults. A caller told that a job
  // it submitted failed would never learn the id of the job that runs (and a retry starts it
  // again), so one too large to answer is refused before the plugin makes anything of it.
  const std::size_t size = job.toJsonText().size();
  *pSize = size;
  const std::size_t head =
      jobStateHead(requestId, std::numeric_limits<std::uint64_t>::max()).size();
  if (head + size + kAddedOnSubmission <= maxMessageSize_)
    return true;
  std::string largest;
  std::size_t largestSize = 0;
  for (const core::json::Object::Member member : job.toJson()) {
    const std::size_t memberSize = member.getValue().write().size();
    if (memberSize > largestSize) {
      largest = member.getName();
      largestSize = memberSize;
    }
  }
  sendError(requestId, plugins::ErrorResponse::InvalidRequest,
            "The job is " + std::to_string(size) +
                " bytes as it would be answered, too large for the " +
                std::to_string(maxMessageSize_) +
                " bytes of max-message-size in launcher.conf with what the plugin adds; its "
                "largest member is \"" +
                largest + "\" (" + std::to_string(largestSize) + " bytes)");
  return false;
}

void ApiBase::sendSubmittedJob(std::uint64_t requestId, const core::json::Object& job) {
  const std::uint64_t responseId = nextResponseId();
  const std::string head = jobStateHead(requestId, responseId);
  const std::string text = job.write();
  if (head.size() + text.size() + 3 <= maxMessageSize_) {
    communicator_->sendResponse(plugins::JobStateResponse(requestId, responseId, job));
    return;
  }
  core::json::Object summary;
  core::json::Object copy = job;
  for (const char* name : kSubmittedJobSummary) {
    if (copy.hasMember(name))
      summary.insert(name, copy[name]);
  }
  std::string id;
  if (copy.hasMember("id") && copy["id"].isString())
    id = copy["id"].getString();
  core::log::logWarningMessage(
      "Answered a submission with the job's id, user, status and times alone: the whole job "
      "would not fit the " +
          std::to_string(maxMessageSize_) + " bytes of max-message-size",
      std::string(), core::log::LogMessageProperties{{"jobId", id}, {"bytes", text.size()}},
      ERROR_LOCATION);
  communicator_->sendResponse(plugins::JobStateResponse(requestId, responseId, summary));
}

void ApiBase::sendAnswerTooLarge(std::uint64_t requestId) {
  const std::string answer =
      clusterName_.empty() ? "The answer" : "The answer of cluster " + clusterName_;
  sendError(requestId, plugins::ErrorResponse::InvalidRequest,
            answer + " is more than the " + std::to_string(maxMessageSize_) +
                " bytes of max-message-size in launcher.conf; narrow the request with "
                "\"fields\", \"status\", \"tag\", \"startTime\" or \"endTime\"");
}

void ApiBase::sendJobList(std::uint64_t requestId, const std::shared_ptr<const std::string>& list) {
  if (!list) {
    sendAnswerTooLarge(requestId);
    return;
  }
  // The message around an empty list, with the list's text put in place of the empty one
  // (and written from where it is kept): the same bytes as the message object's text.
  const std::uint64_t responseId = nextResponseId();
  const std::string head = jobStateHead(requestId, responseId);
  if (head.empty()) {
    // Only for a message text that would not end with its list, which the message object's
    // own text always does.
    core::json::Array array;
    if (core::Error error = array.parse(*list)) {
      // Sent as it was read, the caller would take the cluster for one without jobs.
      core::log::logError(error, ERROR_LOCATION);
      sendError(requestId, plugins::ErrorResponse::Unknown, "The job list could not be written");
      return;
    }
    communicator_->sendResponse(plugins::JobStateResponse(requestId, responseId, std::move(array)));
    return;
  }
  if (head.size() + list->size() + 1 > maxMessageSize_) {
    sendAnswerTooLarge(requestId);
    return;
  }
  communicator_->sendResponseParts(head, list, "}");
}

void ApiBase::handleGetJobState(const std::shared_ptr<plugins::JobStateRequest>& request) {
  const std::uint64_t requestId = request->getRequestId();
  boost::posix_time::ptime startTime;
  boost::posix_time::ptime endTime;
  const bool hasStart = request->getStartTime().has_value();
  const bool hasEnd = request->getEndTime().has_value();
  if (hasStart && !parseJobTime(*request->getStartTime(), &startTime)) {
    sendError(requestId, plugins::ErrorResponse::InvalidRequest, "Invalid start time");
    return;
  }
  if (hasEnd && !parseJobTime(*request->getEndTime(), &endTime)) {
    sendError(requestId, plugins::ErrorResponse::InvalidRequest, "Invalid end time");
    return;
  }

  const std::string& user = request->getUsername();
  const auto& statuses = request->getStatuses();
  core::log::logDebugMessage(
      "Received getJobState request", std::string(),
      core::log::LogMessageProperties{
          {"user", user},
          {"jobId", request->getJobId()},
          {"startTime", hasStart ? *request->getStartTime() : std::string("none")},
          {"endTime", hasEnd ? *request->getEndTime() : std::string("none")},
          {"statuses", statuses ? boost::algorithm::join(*statuses, ", ") : std::string("none")}},
      ERROR_LOCATION);

  // The answer is written straight from the jobs' kept texts, each under one hold of its lock
  // for both the filters and its text, and never further than a message can hold.
  const std::set<std::string>* fields = request->getFields() ? &*request->getFields() : nullptr;
  // With the job's lock held.
  auto append = [&](const JobPtr& job, const JobLock& lock, std::string* text) {
    if (text->size() > 1)
      *text += ',';
    job->appendJsonText(lock, text, fields);
  };
  // The list once its jobs are in: closed and made valid UTF-8 for the launcher.
  auto finish = [](std::string* text) {
    *text += ']';
    makeValidResponseText(text);
  };
  if (request->getJobId() != kAllJobs) {
    JobPtr job;
    if (!getJob(requestId, request->getJobId(), user, &job))
      return;
    auto text = std::make_shared<std::string>("[");
    {
      JobLock lock = job->acquireLockToRead();
      append(job, lock, text.get());
    }
    finish(text.get());
    sendJobList(requestId, text);
    return;
  }

  const auto write = [&](std::string* text, std::size_t limit) {
    std::vector<std::string> upperStatuses;
    if (statuses) {
      for (const std::string& status : *statuses)
        upperStatuses.push_back(boost::algorithm::to_upper_copy(status));
    }
    const std::vector<JobPtr> jobs = jobRepository_->getJobs(user);
    // The room a list of this many jobs takes, but never more than a list that fits and one
    // more job: doubling past that would double what a list too long costs.
    constexpr std::size_t kOneMoreJob = 64 * 1024;
    const std::size_t most = limit + kOneMoreJob;
    *text = "[";
    text->reserve(std::min(jobs.size() * (fields != nullptr ? 128 : 640), most));
    for (const JobPtr& job : jobs) {
      if (text->size() + kOneMoreJob > text->capacity() && text->capacity() < most)
        text->reserve(std::min(2 * text->capacity(), most));
      JobLock lock = job->acquireLockToRead();
      // A job without a submission time counts as later than any bound.
      const bool unset = job->submissionTime.is_not_a_date_time();
      if (hasStart && !unset && job->submissionTime < startTime)
        continue;
      if (hasEnd && (unset || job->submissionTime > endTime))
        continue;
      if (request->getTags() && !job->matchesTags(*request->getTags()))
        continue;
      if (statuses &&
          std::find(upperStatuses.begin(), upperStatuses.end(),
                    boost::algorithm::to_upper_copy(job->status)) == upperStatuses.end())
        continue;
      append(job, lock, text);
      // With its closing bracket the list would be too long already.
      if (text->size() >= limit)
        return false;
    }
    finish(text);
    return true;
  };
  // Front ends ask for the same list again and again; the listings keep what they wrote and
  // let requests for a list being written wait for it.
  const std::weak_ptr<ApiBase> weak = weak_from_this();
  listings_->list(listingQuery(*request), write,
                  [weak, requestId](const std::shared_ptr<const std::string>& list) {
                    if (std::shared_ptr<ApiBase> self = weak.lock())
                      self->sendJobList(requestId, list);
                  });
}

// ---- Control and network ---------------------------------------------------------------------

void ApiBase::handleControlJob(const std::shared_ptr<plugins::JobControlRequest>& request) {
  const std::uint64_t requestId = request->getRequestId();
  const int operation = request->getOperation();
  core::log::logDebugMessage("Received controlJob request", std::string(),
                             core::log::LogMessageProperties{{"user", request->getUsername()},
                                                             {"jobId", request->getJobId()},
                                                             {"operation", operation}},
                             ERROR_LOCATION);
  JobPtr job;
  if (!getJob(requestId, request->getJobId(), request->getUsername(), &job))
    return;

  struct Rule {
    const char* first;
    const char* second;
    const char* refusal;
  };
  static const Rule kRules[] = {
      {"Running", nullptr, "Job must be running to suspend it"},
      {"Suspended", nullptr, "Job must be suspended to resume it"},
      {"Running", nullptr, "Job must be running to stop it"},
      {"Running", "Suspended", "Job must be running to kill it"},
      {"Pending", nullptr, "Job must be pending to cancel it"},
  };
  if (operation < 0 || operation >= static_cast<int>(std::size(kRules))) {
    sendError(requestId, plugins::ErrorResponse::InvalidRequest, "Operation not supported");
    return;
  }
  std::string status;
  {
    JobLock lock = job->acquireLock();
    status = job->status;
  }
  const Rule& rule = kRules[operation];
  if (status == rule.first || (rule.second && status == rule.second))
    controlJob(request, job);
  else
    sendError(requestId, plugins::ErrorResponse::InvalidJobState, rule.refusal);
}

void ApiBase::handleGetJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request) {
  core::log::logDebugMessage("Received getJobNetwork request", std::string(),
                             core::log::LogMessageProperties{{"jobId", request->getJobId()},
                                                             {"user", request->getUsername()}},
                             ERROR_LOCATION);
  JobPtr job;
  if (!getJob(request->getRequestId(), request->getJobId(), request->getUsername(), &job))
    return;
  getJobNetwork(request, job);
}

// ---- Status streams --------------------------------------------------------------------------

void ApiBase::handleGetJobStatus(const std::shared_ptr<plugins::JobStatusRequest>& request) {
  const std::uint64_t requestId = request->getRequestId();
  const std::string& jobId = request->getJobId();
  core::log::logDebugMessage(
      "Received getJobStatus request", std::string(),
      core::log::LogMessageProperties{
          {"jobId", jobId}, {"user", request->getUsername()}, {"cancel", request->isCancel()}},
      ERROR_LOCATION);
  if (request->isCancel()) {
    core::log::logDebugMessage(
        "Removing request id from job status stream", std::string(),
        core::log::LogMessageProperties{{"requestId", requestId}, {"jobId", jobId}},
        ERROR_LOCATION);
    jobStatusStream_->removeRequestId(requestId);
    return;
  }
  core::log::logDebugMessage(
      "Adding request id to job status stream", std::string(),
      core::log::LogMessageProperties{{"requestId", requestId}, {"jobId", jobId}}, ERROR_LOCATION);
  if (jobId != kAllJobs) {
    JobPtr job;
    if (!getJob(requestId, jobId, request->getUsername(), &job))
      return;
  }
  jobStatusStream_->addRequestId(requestId, request->getUsername(), jobId);
}

// ---- Output and resource streams -------------------------------------------------------------

namespace {

std::string outputKey(std::uint64_t requestId, const std::string& jobId) {
  return std::to_string(requestId) + "." + jobId;
}

void logStreamFree(const char* kind, const std::string& jobId) {
  core::log::logDebugMessage(std::string("Final subscriber of ") + kind +
                                 " stream for job has disconnected - freeing stream",
                             std::string(), core::log::LogMessageProperties{{"jobId", jobId}},
                             ERROR_LOCATION);
}

// Looks the key up under the shared lock, lets the stream decide whether requests remain
// (unless forced), then erases the entry; the stream goes when the last reference drops,
// outside the registry lock.
template <typename Stream>
void removeStreamRequest(std::uint64_t requestId, const std::string& jobId, const std::string& key,
                         const char* kind, std::shared_mutex& mutex,
                         std::map<std::string, std::shared_ptr<Stream>>& registry, bool force) {
  std::shared_ptr<Stream> stream;
  {
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = registry.find(key);
    if (it == registry.end())
      return;
    stream = it->second;
  }
  if (!force) {
    if (!stream->removeRequestId(requestId))
      return;
    logStreamFree(kind, jobId);
  }
  std::unique_lock<std::shared_mutex> lock(mutex);
  auto it = registry.find(key);
  // Only the entry seen above: a newer stream under the same key stays.
  if (it != registry.end() && it->second == stream)
    registry.erase(it);
}

}  // namespace

void ApiBase::removeOutputStreamRequest(std::uint64_t requestId, const std::string& jobId,
                                        bool force) {
  removeStreamRequest(requestId, jobId, outputKey(requestId, jobId), "output", outputStreamsMutex_,
                      outputStreams_, force);
}

void ApiBase::removeResourceStreamRequest(std::uint64_t requestId, const std::string& jobId,
                                          bool force) {
  removeStreamRequest(requestId, jobId, jobId, "resource utilization", resourceStreamsMutex_,
                      resourceStreams_, force);
}

void ApiBase::handleGetJobOutput(const std::shared_ptr<plugins::JobOutputRequest>& request) {
  const std::uint64_t requestId = request->getRequestId();
  const std::string& jobId = request->getJobId();
  core::log::logDebugMessage(
      "Received getJobOutput request", std::string(),
      core::log::LogMessageProperties{{"outputType", request->getOutputType()},
                                      {"jobId", jobId},
                                      {"cancel", request->isCancel()},
                                      {"user", request->getUsername()}},
      ERROR_LOCATION);
  const std::string key = outputKey(requestId, jobId);
  if (const std::optional<bool>& pause = request->getPause()) {
    std::shared_ptr<OutputStream> stream;
    {
      std::unique_lock<std::shared_mutex> lock(outputStreamsMutex_);
      auto it = outputStreams_.find(key);
      if (it != outputStreams_.end())
        stream = it->second;
      else
        earlyOutputControls_->notePause(requestId, *pause, request->getPauseSeqId());
    }
    if (stream)
      stream->pause(*pause, request->getPauseSeqId());
    return;
  }
  if (request->isCancel()) {
    bool registered = false;
    {
      std::unique_lock<std::shared_mutex> lock(outputStreamsMutex_);
      registered = outputStreams_.count(key) != 0;
      if (!registered)
        earlyOutputControls_->noteCancel(requestId);
    }
    if (registered)
      removeOutputStreamRequest(requestId, jobId, false);
    // A request cancelled before its stream started would otherwise keep a subscription that
    // does nothing for the life of the Api. Taken once the stream is out of the registry: the
    // request's own handler subscribes only while its stream is registered.
    std::shared_ptr<JobStatusNotifier::Subscription> subscription;
    {
      std::unique_lock<std::shared_mutex> lock(outputStreamsMutex_);
      auto it = outputStatusSubscriptions_.find(key);
      if (it != outputStatusSubscriptions_.end()) {
        subscription = std::move(it->second);
        outputStatusSubscriptions_.erase(it);
      }
    }
    return;
  }

  JobPtr job;
  if (!getJob(requestId, jobId, request->getUsername(), &job))
    return;
  std::shared_ptr<OutputStream> stream = createJobOutputStream(request, job);
  if (!stream)
    return;
  stream->setResponseBacklog(communicator_->responseBacklog());

  JobLock jobLock = job->acquireLock();
  // Registered before it starts, so that a pause or cancel that comes while it starts finds
  // it; one that came before it was registered is taken now.
  std::optional<std::pair<bool, int>> earlyPause;
  {
    std::unique_lock<std::shared_mutex> lock(outputStreamsMutex_);
    const EarlyStreamControls::Controls early = earlyOutputControls_->take(requestId);
    if (early.cancelled) {
      core::log::logDebugMessage(
          "Not opening an output stream cancelled before it was opened", std::string(),
          core::log::LogMessageProperties{{"requestId", requestId}, {"jobId", jobId}},
          ERROR_LOCATION);
      return;
    }
    if (!outputStreams_.emplace(key, stream).second)
      return;
    earlyPause = early.pause;
  }
  if (earlyPause)
    stream->pause(earlyPause->first, earlyPause->second);
  auto started = std::make_shared<bool>(false);
  if (job->status != "Pending") {
    if (core::Error error = stream->init()) {
      core::log::logError(error, ERROR_LOCATION);
      {
        std::unique_lock<std::shared_mutex> lock(outputStreamsMutex_);
        auto it = outputStreams_.find(key);
        if (it != outputStreams_.end() && it->second == stream)
          outputStreams_.erase(it);
      }
      sendJobOutputNotFoundError(requestId);
      return;
    }
    *started = true;
  }

  {
    std::unique_lock<std::shared_mutex> lock(outputStreamsMutex_);
    // Cancelled while it started: nothing is left to follow the job for.
    auto it = outputStreams_.find(key);
    if (it == outputStreams_.end() || it->second != stream)
      return;
    if (!isFinalJobStatus(job->status) && jobStatusNotifier_) {
      std::weak_ptr<ApiBase> weak = weak_from_this();
      outputStatusSubscriptions_.emplace(
          key,
          jobStatusNotifier_->subscribe(jobId, [weak, requestId, jobId, started](JobPtr changed) {
            if (std::shared_ptr<ApiBase> self = weak.lock())
              self->onOutputJobStatus(changed, requestId, jobId, started);
          }));
    }
  }
  stream->reportAccepted();
}

void ApiBase::onOutputJobStatus(const JobPtr& job, std::uint64_t requestId,
                                const std::string& jobId, const std::shared_ptr<bool>& started) {
  const std::string key = outputKey(requestId, jobId);
  std::shared_ptr<JobStatusNotifier::Subscription> ended;
  std::shared_ptr<OutputStream> toEnd;
  {
    JobLock jobLock = job->acquireLock();
    if (job->status != "Pending" && !*started) {
      std::unique_lock<std::shared_mutex> lock(outputStreamsMutex_);
      auto it = outputStreams_.find(key);
      if (it == outputStreams_.end()) {
        // Cancelled before it started: nothing will ever use this subscription again.
        auto subscription = outputStatusSubscriptions_.find(key);
        if (subscription != outputStatusSubscriptions_.end()) {
          ended = std::move(subscription->second);
          outputStatusSubscriptions_.erase(subscription);
        }
        lock.unlock();
        jobLock.unlock();
        return;
      }
      if (core::Error error = it->second->init()) {
        core::log::logError(error, ERROR_LOCATION);
        lock.unlock();
        jobLock.unlock();
        sendJobOutputNotFoundError(requestId);
        return;
      }
      *started = true;
    }
    if (isFinalJobStatus(job->status)) {
      std::unique_lock<std::shared_mutex> lock(outputStreamsMutex_);
      auto subscription = outputStatusSubscriptions_.find(key);
      if (subscription != outputStatusSubscriptions_.end()) {
        ended = std::move(subscription->second);
        outputStatusSubscriptions_.erase(subscription);
      }
      // It stays registered while it relays the rest, so that the launcher can still pause
      // or cancel it; its completion (or error) takes it out.
      auto it = outputStreams_.find(key);
      if (it != outputStreams_.end())
        toEnd = it->second;
    }
  }
  if (toEnd)
    toEnd->endStream();
}

void ApiBase::onOutputDataCallback(const std::weak_ptr<ApiBase>& api, std::uint64_t requestId,
                                   const std::string& jobId, core::json::Object& output,
                                   bool complete) {
  if (std::shared_ptr<ApiBase> self = api.lock())
    self->onOutputData(requestId, jobId, output, complete);
}

void ApiBase::onOutputErrorCallback(const std::weak_ptr<ApiBase>& api, std::uint64_t requestId,
                                    const std::string& jobId) {
  if (std::shared_ptr<ApiBase> self = api.lock())
    self->onOutputError(requestId, jobId);
}

void ApiBase::onResourceDataCallback(const std::weak_ptr<ApiBase>& api, std::uint64_t requestId,
                                     const std::string& jobId,
                                     const std::vector<plugins::StreamSequence>& sequences,
                                     core::json::Object& sample, bool complete) {
  if (std::shared_ptr<ApiBase> self = api.lock())
    self->onResourceData(requestId, jobId, sequences, sample, complete);
}

void ApiBase::onOutputData(std::uint64_t requestId, const std::string& jobId,
                           const core::json::Object& output, bool complete) {
  communicator_->sendResponse(
      plugins::JobOutputResponse(requestId, nextResponseId(), output, complete));
  if (complete) {
    core::log::logDebugMessage("Output stream has completed - freeing stream", std::string(),
                               core::log::LogMessageProperties{{"jobId", jobId}}, ERROR_LOCATION);
    removeOutputStreamRequest(requestId, jobId, true);
  }
}

void ApiBase::onOutputError(std::uint64_t requestId, const std::string& jobId) {
  sendJobOutputNotFoundError(requestId);
  core::log::logDebugMessage("Output stream encountered an error - freeing stream", std::string(),
                             core::log::LogMessageProperties{{"jobId", jobId}}, ERROR_LOCATION);
  removeOutputStreamRequest(requestId, jobId, false);
}

void ApiBase::handleGetJobResourceUtilization(
    const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request) {
  const std::uint64_t requestId = request->getRequestId();
  const std::string& jobId = request->getJobId();
  const std::string& user = request->getUsername();
  core::log::logDebugMessage("Received getJobResourceUtilization request", std::string(),
                             core::log::LogMessageProperties{
                                 {"jobId", jobId}, {"cancel", request->isCancel()}, {"user", user}},
                             ERROR_LOCATION);
  if (request->isCancel()) {
    {
      std::unique_lock<std::shared_mutex> lock(resourceStreamsMutex_);
      auto it = resourceStreams_.find(jobId);
      if (it == resourceStreams_.end() || !it->second->hasRequestId(requestId)) {
        // Its request may still come: it then opens nothing.
        earlyResourceControls_->noteCancel(requestId);
        return;
      }
    }
    removeResourceStreamRequest(requestId, jobId, false);
    return;
  }
  JobPtr job;
  if (!getJob(requestId, jobId, user, &job))
    return;

  // Held while the plugin creates and starts the stream, so that two first requests for one
  // job cannot create two streams.
  std::unique_lock<std::shared_mutex> lock(resourceStreamsMutex_);
  if (earlyResourceControls_->take(requestId).cancelled) {
    core::log::logDebugMessage(
        "Not opening a resource utilization stream cancelled before it was opened", std::string(),
        core::log::LogMessageProperties{{"requestId", requestId}, {"jobId", jobId}},
        ERROR_LOCATION);
    return;
  }
  auto it = resourceStreams_.find(jobId);
  if (it != resourceStreams_.end()) {
    core::log::logDebugMessage(
        "Attaching request to existing resource utilization stream", std::string(),
        core::log::LogMessageProperties{{"requestId", requestId}, {"jobId", jobId}, {"user", user}},
        ERROR_LOCATION);
    it->second->addRequestId(requestId);
    it->second->reportAccepted(requestId);
    return;
  }
  std::shared_ptr<ResourceUtilizationStream> stream =
      createJobResourceUtilizationStream(request, job);
  if (!stream)
    return;
  // A stream that ends as it starts (its node cannot be reached) reports that before it is
  // accepted below; the launcher must hear of the acceptance first.
  stream->holdSamplesUntilAccepted();
  if (core::Error error = stream->init()) {
    core::log::logError(error, ERROR_LOCATION);
    sendJobNotRunningError(requestId);
    return;
  }
  stream->reportAccepted(requestId);
  resourceStreams_.emplace(jobId, std::move(stream));
}

void ApiBase::onResourceData(std::uint64_t requestId, const std::string& jobId,
                             const std::vector<plugins::StreamSequence>& sequences,
                             const core::json::Object& sample, bool complete) {
  communicator_->sendResponse(
      plugins::JobResourceUtilizationResponse(nextResponseId(), complete, sequences, sample));
  if (complete) {
    core::log::logDebugMessage("Resource utilization stream has completed - freeing stream",
                               std::string(), core::log::LogMessageProperties{{"jobId", jobId}},
                               ERROR_LOCATION);
    removeResourceStreamRequest(requestId, jobId, true);
  }
}

}  // namespace job_launcher::impls
