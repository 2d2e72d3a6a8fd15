#include <plugin_sdk/ApiBase.hpp>

#include <string>

#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/MemoryInfo.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/UserCache.hpp>

#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusStream.hpp>
#include <plugin_sdk/OutputStream.hpp>
#include <plugin_sdk/ResourceUtilizationStream.hpp>

namespace job_launcher::impls {

namespace {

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

template <typename Request>
RequestHandlerFunction<Request> bindHandler(
    ApiBase* api, void (ApiBase::*handler)(const std::shared_ptr<Request>&)) {
  return [api, handler](const std::shared_ptr<Request>& request) { (api->*handler)(request); };
}

}  // namespace

ApiBase::ApiBase(std::shared_ptr<IFrameworkCommunicator> communicator)
    : ApiBase(std::move(communicator), std::make_shared<DefaultDependencies>()) {}

ApiBase::ApiBase(std::shared_ptr<IFrameworkCommunicator> communicator,
                 std::shared_ptr<IDependencies> dependencies)
    : communicator_(std::move(communicator)),
      dependencies_(std::move(dependencies)),
      startTime_(std::chrono::steady_clock::now()) {}

ApiBase::~ApiBase() = default;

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

  jobStatusNotifier_ = createJobStatusNotifier();
  jobRepository_ = createJobRepository();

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
  communicator_->sendResponse(
      plugins::BootstrapResponse(request->getRequestId(), nextResponseId()));
}

void ApiBase::getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>&) {
  core::log::logErrorMessage("getClusterInfo not implemented", ERROR_LOCATION);
}

void ApiBase::submitJob(const std::shared_ptr<plugins::SubmitJobRequest>&, JobPtr) {
  core::log::logErrorMessage("submitJob not implemented", ERROR_LOCATION);
}

std::shared_ptr<ResourceUtilizationStream> ApiBase::createJobResourceUtilizationStream(
    const std::shared_ptr<plugins::JobResourceUtilizationRequest>&, JobPtr) {
  core::log::logErrorMessage("createJobResourceUtilizationStream not implemented", ERROR_LOCATION);
  return nullptr;
}

std::shared_ptr<OutputStream> ApiBase::createJobOutputStream(
    const std::shared_ptr<plugins::JobOutputRequest>&, JobPtr) {
  core::log::logErrorMessage("createJobOutputStream not implemented", ERROR_LOCATION);
  return nullptr;
}

void ApiBase::controlJob(const std::shared_ptr<plugins::JobControlRequest>&, JobPtr) {
  core::log::logErrorMessage("controlJob not implemented", ERROR_LOCATION);
}

void ApiBase::getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>&, JobPtr) {
  core::log::logErrorMessage("getJobNetwork not implemented", ERROR_LOCATION);
}

void ApiBase::configReload(const std::shared_ptr<plugins::ConfigReloadRequest>&) {
  core::log::logErrorMessage("configReload not implemented", ERROR_LOCATION);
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

// The job request handlers check each request and answer it; until they do, such requests
// reach no plugin operation and stay unanswered.
void ApiBase::handleSubmitJob(const std::shared_ptr<plugins::SubmitJobRequest>&) {}
void ApiBase::handleGetJobState(const std::shared_ptr<plugins::JobStateRequest>&) {}
void ApiBase::handleGetJobStatus(const std::shared_ptr<plugins::JobStatusRequest>&) {}
void ApiBase::handleControlJob(const std::shared_ptr<plugins::JobControlRequest>&) {}
void ApiBase::handleGetJobOutput(const std::shared_ptr<plugins::JobOutputRequest>&) {}
void ApiBase::handleGetJobResourceUtilization(
    const std::shared_ptr<plugins::JobResourceUtilizationRequest>&) {}
void ApiBase::handleGetJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>&) {}

}  // namespace job_launcher::impls
