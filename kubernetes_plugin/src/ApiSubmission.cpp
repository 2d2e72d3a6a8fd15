// Job submission: the checks of a job against its user's images, configuration entries,
// resource profile, limits and placement constraints; the Job object or its rendering from
// job.tpl; the job's own image pull secret; and the answer once Kubernetes has created the Job.
//
// Every submission carries an id of its own, also as a label of its Job. When the creation's
// answer is lost (the client gave up waiting, or the answer cannot be read) the Job may exist
// all the same: the Jobs are listed once, and the one with that label is answered and tracked,
// so that the caller neither gets a failure for a running job nor starts it twice.

#include <kubernetes_plugin/Api.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonUtils.hpp>
#include <shared_core/system/User.hpp>

#include <core/system/Environment.hpp>

#include <launcher_protocol/PluginResponse.hpp>

#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>
#include <kubernetes_plugin/IUserProfiles.hpp>
#include <kubernetes_plugin/JobPodPrivileges.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/KubernetesTemplating.hpp>
#include <kubernetes_plugin/Options.hpp>
#include <kubernetes_plugin/registry/ImageRegistry.hpp>
#include <kubernetes_plugin/registry/PullSecret.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// Takes a job from the request to a created Kubernetes Job and answers the request. submitJob runs
// its checks in order, and a failed check refuses the request and ends the submission. It then
// builds the Job from the template or as an object and creates it asynchronously. The callbacks
// share one Submission, which holds the job, the request id, the submission id and the name of the
// pull secret. onJobCreated tracks the job and answers; onSubmitJobError first looks for a Job
// that may exist after a timeout, and failSubmission cleans up and refuses.
constexpr char kCustomProfile[] = "custom";
// The operating system's code of a timed-out operation: the client gave up waiting.
constexpr int kTimedOut = 110;

using plugins::ErrorResponse;

// Used for the text of refusals. The names come in the set's order, and an empty set gives an
// empty text.
std::string imageNames(const std::set<ContainerImage>& images) {
  std::vector<std::string> names;
  for (const ContainerImage& image : images)
    names.push_back(image.url);
  return boost::algorithm::join(names, ",");
}

// "name:value,name" for the allowed constraints, in the set's order.
std::string constraintList(const std::set<PlacementConstraint>& constraints) {
  std::string list;
  for (const PlacementConstraint& constraint : constraints) {
    list += constraint.name;
    if (!constraint.value.empty())
      list += ":" + constraint.value;
    // A comma follows each entry and the trailing ones are removed at the end. The entries region
    // with value eu and zone without a value build "region:eu,zone," and return "region:eu,zone".
    list += ",";
  }
  while (!list.empty() && list.back() == ',')
    list.pop_back();
  return list;
}

// Counts separators plus one, so "a:b:c" has 3 pieces and an empty text has 1. Empty pieces count
// as well: "a::c" has 3.
std::size_t pieceCount(const std::string& value, char separator) {
  std::size_t pieces = 1;
  for (char c : value) {
    if (c == separator)
      ++pieces;
  }
  return pieces;
}

// Gives nullopt when the metadata, the labels or the label itself is missing or has an unexpected
// type. An unlabelled Job thus compares unequal to any submission id in findSubmittedJob.
std::optional<std::string> submissionLabel(const core::json::Object& job) {
  auto metadata = job.find("metadata");
  if (metadata == job.end() || !(*metadata).getValue().isObject())
    return std::nullopt;
  const core::json::Object meta = (*metadata).getValue().getObject();
  auto labels = meta.find("labels");
  if (labels == meta.end() || !(*labels).getValue().isObject())
    return std::nullopt;
  const core::json::Object labelObject = (*labels).getValue().getObject();
  auto label = labelObject.find(kSubmissionIdLabel);
  if (label == labelObject.end() || !(*label).getValue().isString())
    return std::nullopt;
  return (*label).getValue().getString();
}

// The images the job's metadata.pod.initContainers name: the built-in template copies those
// entries into the pod as they are. An "image" that is not a text comes back as "" so that it
// is checked (and refused) too.
std::vector<std::string> podMetadataInitImages(const core::json::Object& metadata) {
  std::vector<std::string> images;
  auto pod = metadata.find("pod");
  if (pod == metadata.end() || !(*pod).getValue().isObject())
    return images;
  const core::json::Object podObject = (*pod).getValue().getObject();
  auto inits = podObject.find("initContainers");
  if (inits == podObject.end() || !(*inits).getValue().isArray())
    return images;
  for (const core::json::Value& entry : (*inits).getValue().getArray()) {
    if (!entry.isObject())
      continue;
    // An entry without an "image" adds nothing to the result, so there is no name to check against
    // the allow-list for it.
    const core::json::Object init = entry.getObject();
    auto image = init.find("image");
    if (image == init.end())
      continue;
    images.push_back((*image).getValue().isString() ? (*image).getValue().getString()
                                                    : std::string());
  }
  return images;
}

}  // namespace

// Sends the answer and does nothing else; it does not end the submission. Callers must return
// right after it, or the request would be answered twice.
void Api::refuse(std::uint64_t requestId, int code, const std::string& message) {
  communicator_->sendResponse(ErrorResponse(requestId, nextResponseId(), code, message));
}

// ---- Submission ----------------------------------------------------------------------------

void Api::submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job) {
  const std::uint64_t requestId = request->getRequestId();
  // The checks below read the first of two members of one name, the job template the last:
  // a job that names one twice is no job the plugin can judge.
  if (std::optional<std::string> repeated = core::json::findRepeatedMember(request->getJob())) {
    return refuse(requestId, ErrorResponse::InvalidRequest,
                  "Invalid job object: key '" + *repeated + "' is repeated");
  }
  core::system::User user;
  if (!ApiBase::getUser(requestId, job->user, &user))
    return;
  // The bootstrap compares this same option with the instance id of the Jobs it finds, and takes
  // over those that match.
  job->instanceId = Options::getInstance().getInstanceId();

  // One object each for the whole submission: a reload may replace them meanwhile.
  const std::shared_ptr<IUserProfiles> profiles = userProfiles();
  const std::shared_ptr<ResourceProfiles> resources = resourceProfiles();
  const std::string& username = user.getUsername();

  const bool allowUnknownImages = profiles->allowUnknownImages(user);
  // A copy that addRegistryImages may extend below. It has to be complete before the default image
  // is settled and the allow-list is consulted.
  std::set<ContainerImage> images = profiles->containerImages(user);
  const std::string defaultImage = profiles->defaultContainerImage(user);
  addRegistryImages(user, "submitJob", &images);

  // A missing container and a container without an image are treated alike: the user's default is
  // used, and the request is refused if that leaves no image.
  if (!job->container || job->container->image.empty()) {
    const std::string image =
        reconcileDefaultContainerImage(defaultImage, images, allowUnknownImages, username);
    if (image.empty())
      return refuse(requestId, ErrorResponse::InvalidRequest, "container required");
    if (!job->container)
      job->container = Container();
    job->container->image = image;
  }
  // Read after the default was filled in, so a default image passes through the same allow-list
  // check as a requested one.
  const std::string image = job->container->image;
  const auto allowed = [&images](const std::string& name) {
    // The key is built from the name alone, so the lookup depends on ContainerImage being ordered
    // by its url, whatever its second member holds.
    return images.count(ContainerImage{name, std::string()}) != 0;
  };
  if (!allowUnknownImages && !allowed(image)) {
    return refuse(requestId, ErrorResponse::InvalidRequest,
                  "container.image must be one of " + imageNames(images));
  }
  // Init containers run in the same pod: the allow-list holds for their images as well.
  if (!allowUnknownImages) {
    for (const InitContainer& init : job->initContainers) {
      if (!allowed(init.image)) {
        return refuse(requestId, ErrorResponse::InvalidRequest,
                      "initContainers.image must be one of " + imageNames(images));
      }
    }
    // Needed for the template path, whose template copies these entries. An "image" given as the
    // number 5 arrives as an empty name and is refused unless the allow-list holds an empty name.
    if (useTemplating_) {
      for (const std::string& name : podMetadataInitImages(job->metadata)) {
        if (!allowed(name)) {
          return refuse(requestId, ErrorResponse::InvalidRequest,
                        "metadata.pod.initContainers.image must be one of " + imageNames(images));
        }
      }
    }
  }

  // The job's own init containers run in the pod of its main container, and not as root where
  // that does not.
  if (std::optional<std::string> refusal = findInitContainerPrivilege(*job))
    return refuse(requestId, ErrorResponse::InvalidRequest, *refusal);
  if (std::optional<std::string> refusal = findMountSourceKeyOutsideAscii(*job))
    return refuse(requestId, ErrorResponse::InvalidRequest, *refusal);

  for (const JobConfig& config : job->config) {
    // Exactly two colons are required: "db:password:DB_PASS" has 3 pieces and passes,
    // "db:password" has 2 and is refused.
    if (config.name == "secret" && pieceCount(config.value, ':') != 3) {
      return refuse(requestId, ErrorResponse::InvalidRequest,
                    "Invalid secret: " + config.value +
                        " - must be in the form of [Secret name]:[Secret key]:[Environment var "
                        "name]");
    }
    // A plain assignment, so with several such entries the last one counts.
    if (config.name == "serviceAccountName")
      job->pluginData[kServiceAccountNameAttribute] = config.value;
  }

  // Receives the constraints that come from the resource profile, which are accepted later even if
  // the user may not ask for them. For a system job it stays empty, since that job skips the
  // profile and its limit checks.
  std::set<PlacementConstraint> profileConstraints;
  if (!job->systemJob &&
      !resolveResourceProfile(requestId, user, *profiles, *resources, job, &profileConstraints))
    return;
  if (!checkPlacementConstraints(requestId, user, *profiles, job, profileConstraints))
    return;

  job->submissionTime = core::date_time::currentTimeWithMicroseconds();

  // Shared by both callbacks, not copied into them, so a pull secret entered further down is
  // visible to them. It has to be entered before the creation is started.
  auto submission = std::make_shared<Submission>();
  submission->job = job;
  submission->requestId = requestId;
  // Exists before the Job has a name or uid, so it can name the pull secret and find the Job again
  // if the answer gets lost.
  submission->submissionId = core::system::generateUuid(false);
  // The callbacks may outlive the Api (they go with the client's I/O): they hold it weakly.
  const std::weak_ptr<Api> weak = std::static_pointer_cast<Api>(shared_from_this());
  // The false says that the object comes from the creation itself. If it cannot be read,
  // onJobCreated may still look for the Job in a listing.
  const IKubernetesApi::CreateResourceHandler onCreated =
      [weak, submission](const core::json::Object& created) {
        if (const std::shared_ptr<Api> self = weak.lock())
          self->onJobCreated(submission, created, false);
      };
  const IKubernetesApi::ErrorHandler onError = [weak, submission](const core::Error& error) {
    if (const std::shared_ptr<Api> self = weak.lock())
      self->onSubmitJobError(submission, error);
  };

  if (useTemplating_) {
    core::json::Object input;
    if (core::Error error = createJobTemplateInput(job, sharedProcessNamespace_, &input,
                                                   profiles->cpuRequestRatio(user),
                                                   profiles->memoryRequestRatio(user))) {
      core::log::logError(error, ERROR_LOCATION);
      return refuse(requestId, ErrorResponse::InvalidRequest, error.getProperty("description"));
    }
    // The job template copies parts of the job's metadata into the Job and its pod: they must
    // not give its containers more than the main container gets, of its resources too (a
    // system job's are no profile's).
    std::optional<ResourceBounds> bounds;
    // Left empty for a system job, so findMetadataPrivilege receives no bounds for it.
    if (!job->systemJob)
      bounds =
          mainContainerBounds(*job, profiles->cpuLimitMax(user), profiles->memoryLimitMax(user));
    // Runs before the pull secret is created, so a refusal here leaves nothing in the cluster to
    // clean up.
    if (std::optional<std::string> refusal =
            findMetadataPrivilege(*job, volumeNamesOf(input["volumes"].getArray()), bounds))
      return refuse(requestId, ErrorResponse::InvalidRequest, *refusal);
    // The template has to render this input as the submission label, because findSubmittedJob
    // recognizes the Job by that label alone.
    input.insert(kSubmissionIdInput, submission->submissionId);
    // The secret is created before the rendering because its name is passed to the template. An
    // empty name means that there is none, and the submission goes on without it.
    submission->pullSecret = createPullSecretForImage(image, submission->submissionId);
    std::string rendered;
    if (core::Error error = templating::invokeTemplate(templating::kJobTemplateName, input.write(),
                                                       submission->pullSecret, &rendered)) {
      core::log::logError(error, ERROR_LOCATION);
      // No Job will be created that could own the secret, so it is removed here.
      if (!submission->pullSecret.empty())
        deletePullSecret(submission->pullSecret);
      return refuse(requestId, ErrorResponse::InvalidRequest, error.getProperty("description"));
    }
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
      properties = core::log::LogMessageProperties{{"job", rendered}};
      return std::string("Constructed Kubernetes job from template");
    });
    // The method ends without an answer to the request; from here on one of the callbacks sends
    // it.
    kubernetesApi_->createJobFromYaml(rendered, onCreated, onError);
    return;
  }

  core::json::Object jobObject;
  if (core::Error error = jobToKubernetesJobObject(job, sharedProcessNamespace_, &jobObject)) {
    core::log::logError(error, ERROR_LOCATION);
    return refuse(requestId, ErrorResponse::InvalidRequest, error.getProperty("description"));
  }
  // The overrides are applied in their order, so a later one wins at the same path. One that
  // cannot be applied is logged and the submission goes on with the rest.
  for (const JobJsonOverride& jsonOverride : profiles->jobJsonOverrides(user)) {
    if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
      core::log::logDebugMessage("Applying job json override: " + jsonOverride.first,
                                 ERROR_LOCATION);
    }
    if (core::Error error =
            jobObject.setValueAtPointerPath(jsonOverride.first, jsonOverride.second))
      core::log::logError(error, ERROR_LOCATION);
  }
  // After the overrides, which must not remove it.
  if (core::Error error = jobObject.setValueAtPointerPath(
          std::string("/metadata/labels/") + kSubmissionIdLabel, submission->submissionId))
    core::log::logError(error, ERROR_LOCATION);
  // Runs after the overrides too, so an override that replaces the pod's pull secrets cannot drop
  // this one. The name is stored before createJob, since the callbacks read it.
  submission->pullSecret = maybeProvisionPullSecret(image, submission->submissionId, &jobObject);
  kubernetesApi_->createJob(jobObject, onCreated, onError);
}

// ---- Resource profile and limits -------------------------------------------------------------

bool Api::resolveResourceProfile(std::uint64_t requestId, const core::system::User& user,
                                 const IUserProfiles& profiles, const ResourceProfiles& resources,
                                 const JobPtr& job,
                                 std::set<PlacementConstraint>* profileConstraints) {
  // "custom" needs no entry among the profiles. The iterator found below may then be the end and
  // is dereferenced just for the other profiles.
  const bool custom = job->resourceProfile == kCustomProfile;
  const auto profile = resources.profiles.find(job->resourceProfile);
  if (!custom && profile == resources.profiles.end()) {
    refuse(requestId, ErrorResponse::InvalidRequest, "Unknown resource profile");
    return false;
  }
  // Existing is not enough: the user must be granted the profile, and this holds for "custom" too.
  if (!profiles.hasResourceProfile(user, job->resourceProfile)) {
    refuse(requestId, ErrorResponse::InvalidRequest, "Invalid resource profile for user");
    return false;
  }
  if (!custom) {
    // What the job asked for is dropped.
    job->resourceLimits = profile->second.toResourceLimits();
    for (const PlacementConstraint& constraint : profile->second.placementConstraints) {
      // The profile's value replaces one the job asked for under the same name, and is added if
      // there is none. A job asking for region us under a profile with region eu ends up with
      // region eu.
      auto same = std::find_if(
          job->placementConstraints.begin(), job->placementConstraints.end(),
          [&](const PlacementConstraint& asked) { return asked.name == constraint.name; });
      if (same != job->placementConstraints.end()) {
        same->value = constraint.value;
      } else {
        PlacementConstraint added;
        added.name = constraint.name;
        added.value = constraint.value;
        job->placementConstraints.push_back(added);
      }
    }
    *profileConstraints = profile->second.placementConstraints;
  }
  // The limits of a known profile are also held to the user's maxima; choosing a profile does not
  // lift them.
  return checkResourceLimits(requestId, user, profiles, job);
}

bool Api::checkResourceLimits(std::uint64_t requestId, const core::system::User& user,
                              const IUserProfiles& profiles, const JobPtr& job) {
  // An index by type for the checks. The list in the job stays the one that is submitted, so a
  // default has to be entered in both, which addLimit does.
  LimitMap limits;
  // A type named twice: the later entry is the one checked.
  for (const ResourceLimit& limit : job->resourceLimits)
    limits[limit.type] = limit;

  // The limits get their defaults before the requests do, because a request may be derived from a
  // limit. With no CPU limit given, a default of 4 and a ratio of 0.5 and no default request, the
  // limit becomes 4 and the request 2.
  applyDefaultLimit(limits, kCpuLimitType, job, profiles.defaultCpuLimit(user));
  applyDefaultLimit(limits, kMemoryLimitType, job, profiles.defaultMemoryLimit(user));
  applyDefaultLimit(limits, kNvidiaGpusType, job, profiles.defaultNvidiaGpu(user));
  applyDefaultLimit(limits, kAmdGpusType, job, profiles.defaultAmdGpu(user));
  applyDefaultRequest(limits, kCpuRequestType, kCpuLimitType, job, profiles.defaultCpuRequest(user),
                      profiles.cpuRequestRatio(user));
  applyDefaultRequest(limits, kMemoryRequestType, kMemoryLimitType, job,
                      profiles.defaultMemoryRequest(user), profiles.memoryRequestRatio(user));

  // One row per checked type: the key in the map, the name handed on for messages, whether zero is
  // accepted, and the user's maximum.
  struct Maximum {
    const char* type;
    const char* name;
    bool allowZero;
    double maximum;
  };
  // Zero is accepted for the two GPU types, as a job may ask for no GPU, while CPU and memory do
  // not allow it.
  const Maximum maxima[] = {
      {kCpuLimitType, "CPU", false, profiles.cpuLimitMax(user)},
      {kCpuRequestType, kCpuRequestType, false, profiles.cpuRequestMax(user)},
      {kMemoryLimitType, "Memory", false, profiles.memoryLimitMax(user)},
      {kMemoryRequestType, kMemoryRequestType, false, profiles.memoryRequestMax(user)},
      {kNvidiaGpusType, kNvidiaGpusType, true, static_cast<double>(profiles.nvidiaGpuLimit(user))},
      {kAmdGpusType, kAmdGpusType, true, static_cast<double>(profiles.amdGpuLimit(user))},
  };
  // Stops at the first value that fails, so that one request gets one refusal.
  for (const Maximum& maximum : maxima) {
    if (!checkMaximumLimit(requestId, limits, maximum.type, maximum.name, maximum.allowZero,
                           maximum.maximum))
      return false;
  }
  // The && keeps the memory check from running after the CPU check has refused, which would send a
  // second answer.
  return checkRequestWithinLimit(requestId, limits, kCpuRequestType, kCpuLimitType) &&
         checkRequestWithinLimit(requestId, limits, kMemoryRequestType, kMemoryLimitType);
}

namespace {

void addLimit(std::map<std::string, ResourceLimit>& limits, const std::string& type,
              const JobPtr& job, double value) {
  // Writes the default to the job, where it is submitted, and to the map, where the later checks
  // treat it like a value the job asked for.
  ResourceLimit limit;
  limit.type = type;
  limit.value = formatLimitValue(value);
  job->resourceLimits.push_back(limit);
  limits[type] = limit;
}

}  // namespace

void Api::applyDefaultLimit(LimitMap& limits, const std::string& type, const JobPtr& job,
                            double defaultValue) {
  // A default of 0 stands for no default. A type the job already names keeps its value.
  if (defaultValue == 0 || limits.count(type) != 0)
    return;
  addLimit(limits, type, job, defaultValue);
}

void Api::applyDefaultRequest(LimitMap& limits, const std::string& requestType,
                              const std::string& limitType, const JobPtr& job,
                              double defaultRequest, double ratio) {
  // The order of precedence is the job's own request, then the user's default, then the share of
  // the limit.
  if (limits.count(requestType) != 0)
    return;
  if (defaultRequest != 0) {
    addLimit(limits, requestType, job, defaultRequest);
    return;
  }
  // A ratio of 1 would make the request equal to the limit, which Kubernetes does by itself for a
  // container that has a limit and no request.
  if (ratio == 1)
    return;
  auto limit = limits.find(limitType);
  if (limit == limits.end())
    return;
  // A limit that is no number counts as 0, and a request of 0 is not added. A limit of "8" with a
  // ratio of 0.25 gives a request of 2.
  const double request = core::safe_convert::parseDoubleOr(limit->second.value, 0) * ratio;
  if (request != 0)
    addLimit(limits, requestType, job, request);
}

bool Api::checkMaximumLimit(std::uint64_t requestId, const LimitMap& limits,
                            const std::string& type, const std::string& name, bool allowZero,
                            double maximum) {
  // A type with neither a value nor a default is not limited here and passes.
  auto limit = limits.find(type);
  if (limit == limits.end())
    return true;
  // Nothing is sent here on failure, so validateResourceLimit, which receives the request id, has
  // to have answered the request when it returns false.
  return validateResourceLimit(requestId, limit->second.value, name, allowZero, maximum);
}

bool Api::checkRequestWithinLimit(std::uint64_t requestId, const LimitMap& limits,
                                  const std::string& requestType, const std::string& limitType) {
  auto request = limits.find(requestType);
  auto limit = limits.find(limitType);
  // There is nothing to compare unless both are set, so a request without a limit passes, and the
  // reverse.
  if (request == limits.end() || limit == limits.end())
    return true;
  // Compared as numbers, since as text "10" would sort before "9". Equal values pass, and a value
  // that is no number counts as 0.
  if (core::safe_convert::parseDoubleOr(request->second.value, 0) <=
      core::safe_convert::parseDoubleOr(limit->second.value, 0))
    return true;
  refuse(requestId, ErrorResponse::InvalidRequest,
         "Specified " + requestType +
             " resource limit must be smaller than or equal to specified " + limitType);
  return false;
}

bool Api::checkPlacementConstraints(std::uint64_t requestId, const core::system::User& user,
                                    const IUserProfiles& profiles, const JobPtr& job,
                                    const std::set<PlacementConstraint>& profileConstraints) {
  const std::set<PlacementConstraint> allowed = profiles.placementConstraints(user);
  for (const PlacementConstraint& constraint : job->placementConstraints) {
    // A constraint passes if the profile brought it or if the user's set holds it. Profile
    // constraints were merged into the job earlier and would otherwise be refused for users who
    // may not choose them.
    if (profileConstraints.count(constraint) != 0 || allowed.count(constraint) != 0)
      continue;
    // An allowed constraint without a value admits every value of its name.
    const bool open = std::any_of(allowed.begin(), allowed.end(), [&](const auto& entry) {
      return entry.name == constraint.name && entry.value.empty();
    });
    if (open)
      continue;
    refuse(requestId, ErrorResponse::InvalidRequest,
           "Invalid placementConstraint value: " + constraint.name + ":" + constraint.value +
               " - must be one of " + constraintList(allowed));
    return false;
  }
  return true;
}

// ---- Pull secrets ----------------------------------------------------------------------------

bool Api::imageNeedsPullSecret(const ImageRegistry& registry, const std::string& image) {
  // The same two conditions decide in init whether the sweep runs, so secrets are made and
  // reclaimed under the same settings.
  if (!registry.isEnabled() || !registry.provisionPullSecret())
    return false;
  const std::string host = registry.registryHost();
  // An empty host would be no usable registry and matches nothing. The host parsed from the image
  // name must equal the registry's exactly.
  return !host.empty() && pull_secret::imageRegistryHost(image) == host;
}

// Returns the name of a secret that now exists in the cluster, or an empty text when none is
// needed or none could be made. Failures are logged and not passed on, so the job is submitted
// either way.
std::string Api::createPullSecretForImage(const std::string& image,
                                          const std::string& submissionId) {
  const std::shared_ptr<ImageRegistry> registry = imageRegistry();
  if (!registry || !imageNeedsPullSecret(*registry, image))
    return std::string();
  const std::string host = registry->registryHost();
  std::string username;
  std::string password;
  if (core::Error error = registry->getPullCredentials(&username, &password)) {
    core::log::logWarningMessage(
        "Pull-secret provisioning skipped (credential fetch failed) for "
        "job '" +
            submissionId + "': " + error.getSummary(),
        ERROR_LOCATION);
    return std::string();
  }
  // Derived from the submission id, since the Job has no name yet, so two submissions of the same
  // image get separate secrets.
  const std::string name = pull_secret::pullSecretName(submissionId);
  const core::json::Object secret =
      pull_secret::buildPullSecretObject(name, Options::getInstance().getKubernetesNamespace(),
                                         pull_secret::buildAuthString(host, username, password));
  // Both are filled by the handlers during the synchronous call and read right after it. The name
  // is returned only when the server has confirmed the creation.
  bool created = false;
  std::optional<core::Error> failure;
  kubernetesApi_->createSecretSync(
      secret, [&created](const core::json::Object&) { created = true; },
      [&failure](const core::Error& error) { failure = error; });
  if (created) {
    if (core::log::isLogLevel(core::log::LogLevel::DEBUG)) {
      core::log::logDebugMessage(
          "Provisioned pull secret '" + name + "' for job '" + submissionId + "'", ERROR_LOCATION);
    }
    return name;
  }
  core::log::logWarningMessage("Pull-secret provisioning failed for job '" + submissionId +
                                   "'; submitting without it (image may fail to pull): " +
                                   (failure ? failure->getSummary() : std::string("unknown")),
                               ERROR_LOCATION);
  return std::string();
}

std::string Api::maybeProvisionPullSecret(const std::string& image, const std::string& submissionId,
                                          core::json::Object* jobObject) {
  const std::string name = createPullSecretForImage(image, submissionId);
  if (name.empty())
    return name;
  // The Job refers to the secret through this merge. If it fails, nothing would use the secret, so
  // it is deleted and an empty name tells the callbacks that there is none to patch.
  if (core::Error error = pull_secret::mergeImagePullSecret(*jobObject, name)) {
    core::log::logWarningMessage(
        "Failed to inject imagePullSecrets for pull secret '" + name + "': " + error.getSummary(),
        ERROR_LOCATION);
    deletePullSecret(name);
    return std::string();
  }
  return name;
}

void Api::deletePullSecret(const std::string& name) {
  // Synchronous, so the error handler may refer to the caller's name. A failure is logged and does
  // not change the submission's outcome.
  kubernetesApi_->deleteSecretSync(
      name, [] {},
      [&name](const core::Error& error) {
        core::log::logWarningMessage("Best-effort cleanup of pull secret '" + name + "' failed: " +
                                         error.getSummary() + "; startup sweep will reclaim it",
                                     ERROR_LOCATION);
      });
}

// ---- The creation's answer -----------------------------------------------------------------

void Api::onJobCreated(const std::shared_ptr<Submission>& submission,
                       const core::json::Object& created, bool listed) {
  const JobPtr& job = submission->job;
  // Guards the job's fields while they are filled from the answer. It is released on the paths
  // that refuse, search again or pass on to another job object.
  JobLock lock = job->acquireLock();
  std::string uid;
  boost::posix_time::ptime creationTime;
  if (core::Error error = getObjectUidAndCreationTime(created, &job->id, &uid, &creationTime)) {
    // The object already came from a listing, so there is no second search; this keeps an
    // unreadable object from sending the two methods round in circles.
    if (listed) {
      lock.unlock();
      return refuse(submission->requestId, ErrorResponse::Unknown,
                    "Kubernetes did not return proper job object");
    }
    // The Job may exist although its answer cannot be read.
    lock.unlock();
    const std::weak_ptr<Api> weak = std::static_pointer_cast<Api>(shared_from_this());
    // Continues with the listed object and sets listed to true. Finding no Job, or failing to
    // list, ends in the refusal below.
    findSubmittedJob(submission, [weak, submission](const std::optional<core::json::Object>& job) {
      const std::shared_ptr<Api> self = weak.lock();
      if (!self)
        return;
      if (job) {
        self->onJobCreated(submission, *job, true);
        return;
      }
      self->refuse(submission->requestId, ErrorResponse::Unknown,
                   "Kubernetes did not return proper job object");
    });
    return;
  }
  // Kept with the job under the same key that answerWithTrackedJob looks for.
  job->pluginData[kKubernetesUidAttribute] = uid;

  // Can happen only now, as an owner reference needs the Job's uid. From then on Kubernetes
  // removes the secret together with the Job. Until the patch arrives the secret has no owner,
  // which is the state the sweep's grace period covers.
  if (!submission->pullSecret.empty()) {
    const std::string& name = submission->pullSecret;
    kubernetesApi_->patchSecretSync(
        name, pull_secret::buildOwnerReferencePatch(job->id, uid), [] {},
        [&name](const core::Error& error) {
          core::log::logWarningMessage(
              "Failed to set ownerReference on pull secret '" + name +
                  "' (startup sweep will reclaim it): " + error.getSummary(),
              ERROR_LOCATION);
        });
  }

  // The status watcher adds a job it sees a pod of before its creation was answered; that one
  // is then the job.
  JobPtr tracked = jobRepository_->getJob(job->id, "*");
  if (!tracked) {
    // The status is set before the job enters the repository, so others do not find it there
    // without one.
    jobStatusNotifier_->updateJobStatus(lock, job, "Pending", creationTime, std::string(),
                                        std::string());
    // The watcher may add the same job between the lookup above and this call. addJob then fails
    // and the job that got there first is fetched.
    if (jobRepository_->addJob(job)) {
      sendSubmittedJob(submission->requestId, job->toJson());
      subscribeStartOfRunActions(lock, job);
      return;
    }
    tracked = jobRepository_->getJob(job->id, "*");
  }
  // The next method locks the tracked job, which can be this very one when the second lookup finds
  // nothing; keeping the lock would mean locking the same job twice.
  lock.unlock();
  answerWithTrackedJob(submission, tracked ? tracked : job, uid);
}

void Api::answerWithTrackedJob(const std::shared_ptr<Submission>& submission, const JobPtr& tracked,
                               const std::string& uid) {
  JobLock lock = tracked->acquireLock();
  // A uid that is already recorded is kept; a job added from a pod may lack it.
  if (tracked->pluginData.count(kKubernetesUidAttribute) == 0)
    tracked->pluginData[kKubernetesUidAttribute] = uid;
  sendSubmittedJob(submission->requestId, tracked->toJson());
  // The tracked job may have moved on already. While pending it is subscribed to; when running,
  // the actions start directly, since the change to "Running" has passed. In another state there
  // is nothing left to start.
  if (tracked->status == "Pending") {
    subscribeStartOfRunActions(lock, tracked);
  } else if (tracked->status == "Running") {
    startRunActions(tracked, getServicePorts(tracked));
  }
}

void Api::onSubmitJobError(const std::shared_ptr<Submission>& submission,
                           const core::Error& error) {
  core::log::logError(error, ERROR_LOCATION);
  // Another error is taken as the final outcome of the creation, so no search follows it.
  if (error.getCode() != kTimedOut)
    return failSubmission(submission, error);
  // The client gave up waiting, yet the creation may have happened: one listing tells.
  const std::weak_ptr<Api> weak = std::static_pointer_cast<Api>(shared_from_this());
  // The original error travels by value into the callback, so failSubmission can still see that it
  // was a timeout.
  findSubmittedJob(submission,
                   [weak, submission, error](const std::optional<core::json::Object>& job) {
                     const std::shared_ptr<Api> self = weak.lock();
                     if (!self)
                       return;
                     if (job)
                       self->onJobCreated(submission, *job, true);
                     else
                       self->failSubmission(submission, error);
                   });
}

void Api::failSubmission(const std::shared_ptr<Submission>& submission, const core::Error& error) {
  const std::string& name = submission->pullSecret;
  if (!name.empty()) {
    // After a timeout the Job may yet appear, even if the listing did not show it, and its pod
    // would need the secret to pull the image. Deleting the secret is therefore left to the errors
    // that rule this out.
    if (error.getCode() == kTimedOut) {
      core::log::logWarningMessage(
          "createJob timed out; the create's outcome is unknown, so pull secret '" + name +
              "' is being left in place (will be reconciled by bootstrap on restart and/or "
              "protected by the pull-secret sweep as long as the Job is alive)",
          ERROR_LOCATION);
    } else {
      deletePullSecret(name);
    }
  }
  // The caller gets a general text; the details were logged in onSubmitJobError.
  refuse(submission->requestId, ErrorResponse::Unknown, "Kubernetes API failure");
}

void Api::findSubmittedJob(const std::shared_ptr<Submission>& submission,
                           std::function<void(const std::optional<core::json::Object>&)> done) {
  // Copied into the handlers, because the listing is asynchronous and they run after this method
  // has returned.
  const std::string id = submission->submissionId;
  kubernetesApi_->listJobs(
      [id, done](const core::json::Array& jobs) {
        for (const core::json::Value& item : jobs) {
          if (!item.isObject())
            continue;
          const core::json::Object job = item.getObject();
          // The label is optional, and an empty one equals no id, so Jobs of other origin are
          // skipped without a separate test.
          if (submissionLabel(job) == id) {
            core::log::logInfoMessage(
                "Job of submission '" + id + "' was created although its creation failed",
                ERROR_LOCATION);
            done(job);
            // Ends the handler so that done is called once; going on would also reach the call
            // with nullopt below and answer the request twice.
            return;
          }
        }
        done(std::nullopt);
      },
      [id, done](const core::Error& error) {
        core::log::logErrorMessage(
            "Could not list the Jobs to find the Job of submission '" + id + "'", ERROR_LOCATION);
        core::log::logError(error, ERROR_LOCATION);
        // A failed listing is reported like a Job that was not found. The caller then falls back
        // to the failure it started with.
        done(std::nullopt);
      });
}

}  // namespace job_launcher::impls::kubernetes
