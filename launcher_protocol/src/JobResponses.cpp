#include <launcher_protocol/PluginResponse.hpp>

#include <optional>

#include <launcher_protocol/JobListText.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>

namespace job_launcher::plugins {

using core::Error;
using core::json::Array;
using core::json::Object;
using core::json::readObject;

namespace {

// The error a list element of the wrong kind gives: the JSON-RPC "invalid parameter value".
Error invalidParameterValue(const core::ErrorLocation& location) {
  return Error("jsonrpc", 10, "Parameter value invalid", location);
}

// Appends the leading string elements of `array` to `values`; false at the first element of
// another kind.
bool copyStrings(const Array& array, std::vector<std::string>& values) {
  for (const core::json::Value& element : array) {
    if (!element.isString())
      return false;
    values.push_back(element.getString());
  }
  return true;
}

}  // namespace

// ---- Job --------------------------------------------------------------------------------------

Job::Job(const Object& job) {
  // Not logged here: the one who presents the job logs what it could not read, once.
  valid_ = !readObject(job, "id", id_);
}

// ---- JobStateResponse -------------------------------------------------------------------------

namespace {

// The "jobs" of a message read from its text, as its document holds them (the jobs' text was
// read whole already, so it parses).
Array listFromText(const JobListText& text) {
  Array jobs;
  if (jobs.parse(std::string(text.jobsText())))
    return Array();
  return jobs;
}

}  // namespace

JobStateResponse::JobStateResponse(std::uint64_t requestId, std::uint64_t responseId,
                                   const Object& job)
    : PluginResponse(JobStateResponseType, requestId, responseId) {
  jobs_.push_back(job);
  json_.insert("jobs", jobs_);
}

JobStateResponse::JobStateResponse(std::uint64_t requestId, std::uint64_t responseId,
                                   const Array& jobs)
    : PluginResponse(JobStateResponseType, requestId, responseId), jobs_(jobs) {
  json_.insert("jobs", jobs_);
}

JobStateResponse::JobStateResponse(std::uint64_t requestId, std::uint64_t responseId, Array&& jobs)
    : PluginResponse(JobStateResponseType, requestId, responseId), jobs_(std::move(jobs)) {
  json_.insert("jobs", jobs_);
}

JobStateResponse::JobStateResponse(const Object& json) : PluginResponse(json) {
  readJobs(true);
}

JobStateResponse::JobStateResponse(Object&& json) : PluginResponse(std::move(json)) {
  readJobs(false);
}

JobStateResponse::JobStateResponse(std::shared_ptr<const JobListText> text)
    : PluginResponse(JobStateResponseType, text->requestId(), text->responseId()),
      pendingEntries_(std::make_shared<std::once_flag>()),
      pendingJobs_(std::make_shared<std::once_flag>()),
      listText_(std::move(text)) {}

const std::vector<Job>& JobStateResponse::getJobEntries() const {
  if (pendingEntries_) {
    std::call_once(*pendingEntries_, [this] {
      jobEntries_.reserve(listText_->jobs().size());
      for (const JobListText::JobText& job : listText_->jobs())
        jobEntries_.emplace_back(listText_->id(job));
    });
  }
  return jobEntries_;
}

JobStateResponse::JobStateResponse(const JobStateResponse& other)
    : PluginResponse(other),
      jobs_(other.getJobs()),
      jobEntries_(other.getJobEntries()),
      listText_(other.listText_) {}

JobStateResponse& JobStateResponse::operator=(const JobStateResponse& other) {
  if (this == &other)
    return *this;
  PluginResponse::operator=(other);
  jobs_ = other.getJobs();
  jobEntries_ = other.getJobEntries();
  pendingJobs_.reset();
  pendingEntries_.reset();
  listText_ = other.listText_;
  return *this;
}

const Array& JobStateResponse::getJobs() const {
  if (pendingJobs_) {
    std::call_once(*pendingJobs_, [this] {
      if (listText_) {
        jobs_ = listFromText(*listText_);
        return;
      }
      Object::Iterator found = json_.find("jobs");
      if (found != json_.end())
        jobs_ = Array((*found).getValue());
    });
  }
  return jobs_;
}

Array JobStateResponse::takeJobs() {
  if (pendingJobs_) {
    std::call_once(*pendingJobs_, [this] {
      if (listText_) {
        jobs_ = listFromText(*listText_);
        return;
      }
      Object::Iterator found = json_.find("jobs");
      if (found != json_.end()) {
        core::json::Value list = (*found).getValue();
        // Exchanges the contents: the message keeps the empty list jobs_ held.
        static_cast<core::json::Value&>(jobs_) = std::move(list);
      }
    });
  }
  return std::move(jobs_);
}

void JobStateResponse::readJobs(bool copy) {
  auto readEntries = [this](const Array& list) {
    for (const core::json::Value& element : list) {
      if (!element.isObject()) {
        core::log::logErrorMessage("Received invalid job object array", ERROR_LOCATION);
        markUnreadable();
        return;
      }
      Job job(element.getObject());
      // A job without an id ends the list the launcher can use; the response itself stays
      // valid.
      if (!job.isValid())
        return;
      jobEntries_.push_back(job);
    }
  };
  Object::Iterator found = json_.find("jobs");
  if (copy || found == json_.end() || !(*found).getValue().isArray()) {
    // The copy, or the exact error of a missing or mistyped list.
    if (Error error = readObject(json_, "jobs", jobs_)) {
      failRead(error, ERROR_LOCATION);
      return;
    }
    readEntries(jobs_);
    return;
  }
  pendingJobs_ = std::make_shared<std::once_flag>();
  // A view of the message's list, read where it is.
  const Array list = (*found).getValue().getArray();
  readEntries(list);
}

// ---- JobNetworkResponse -----------------------------------------------------------------------

JobNetworkResponse::JobNetworkResponse(std::uint64_t requestId, std::uint64_t responseId,
                                       const std::string& host,
                                       const std::vector<std::string>& ipAddresses)
    : PluginResponse(JobNetworkResponseType, requestId, responseId),
      host_(host),
      ipAddresses_(ipAddresses) {
  json_.insert("host", host);
  json_.insert("ipAddresses", core::json::toJsonArray(ipAddresses));
}

JobNetworkResponse::JobNetworkResponse(std::uint64_t requestId, std::uint64_t responseId,
                                       const std::string& host,
                                       const std::vector<std::string>& ipAddresses,
                                       const std::vector<std::string>& endpoints)
    : JobNetworkResponse(requestId, responseId, host, ipAddresses) {
  json_.insert("endpoints", core::json::toJsonArray(endpoints));
}

JobNetworkResponse::JobNetworkResponse(const Object& json) : PluginResponse(json) {
  Array ipAddresses;
  Error error = readObject(json_, "ipAddresses", ipAddresses);
  if (!error)
    error = readObject(json_, "host", host_);
  if (error) {
    failRead(error, ERROR_LOCATION);
    return;
  }
  if (!copyStrings(ipAddresses, ipAddresses_)) {
    failRead(invalidParameterValue(ERROR_LOCATION), ERROR_LOCATION);
    return;
  }

  Array endpoints;
  if (Error endpointsError = readObject(json_, "endpoints", Array(), endpoints)) {
    failRead(endpointsError, ERROR_LOCATION);
    return;
  }
  if (!copyStrings(endpoints, endpoints_))
    failRead(invalidParameterValue(ERROR_LOCATION), ERROR_LOCATION);
}

// ---- ClusterInfoResponse ----------------------------------------------------------------------

ClusterInfoResponse::ClusterInfoResponse(std::uint64_t requestId, std::uint64_t responseId,
                                         bool supportsContainers, const Array& queues,
                                         const Array& config, const Array& resourceLimits,
                                         const Array& placementConstraints,
                                         const Array& resourceProfiles)
    : PluginResponse(ClusterInfoResponseType, requestId, responseId) {
  json_.insert("supportsContainers", supportsContainers);
  json_.insert("queues", queues);
  json_.insert("config", config);
  json_.insert("resourceLimits", resourceLimits);
  json_.insert("placementConstraints", placementConstraints);
  json_.insert("resourceProfiles", resourceProfiles);
}

ClusterInfoResponse::ClusterInfoResponse(std::uint64_t requestId, std::uint64_t responseId,
                                         bool supportsContainers, const Array& queues,
                                         const std::string& defaultQueue, const Array& config,
                                         const Array& resourceLimits, const Array& images,
                                         const std::string& defaultImage, bool allowUnknownImages,
                                         bool supportsInitContainers, bool containersUseHostNetwork,
                                         const Array& placementConstraints,
                                         const Array& resourceProfiles)
    : PluginResponse(ClusterInfoResponseType, requestId, responseId) {
  json_.insert("supportsContainers", supportsContainers);
  json_.insert("supportsInitContainers", supportsInitContainers);
  if (!queues.isEmpty())
    json_.insert("queues", queues);
  if (!defaultQueue.empty())
    json_.insert("defaultQueue", defaultQueue);
  json_.insert("config", config);
  json_.insert("resourceLimits", resourceLimits);
  json_.insert("placementConstraints", placementConstraints);
  json_.insert("resourceProfiles", resourceProfiles);
  if (!images.isEmpty())
    json_.insert("images", images);
  if (!defaultImage.empty())
    json_.insert("defaultImage", defaultImage);
  json_.insert("allowUnknownImages", allowUnknownImages);
  json_.insert("containersUseHostNetwork", containersUseHostNetwork);
}

ClusterInfoResponse::ClusterInfoResponse(const Object& json) : PluginResponse(json) {}

}  // namespace job_launcher::plugins
