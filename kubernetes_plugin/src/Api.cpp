// The Api's state and construction, the job status subscriptions, cluster information, the
// configuration reload with the profile loading, and the plugin metrics.

#include <kubernetes_plugin/Api.hpp>

#include <cerrno>
#include <iomanip>
#include <locale>
#include <random>
#include <sstream>

#include <boost/algorithm/string/join.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <launcher_protocol/PluginResponse.hpp>

#include <plugin_sdk/LastKnownGood.hpp>

#include <kubernetes_client/IKubernetesApi.hpp>
#include <kubernetes_plugin/IUserProfiles.hpp>
#include <kubernetes_plugin/KubernetesJobRepository.hpp>
#include <kubernetes_plugin/KubernetesJobStatusWatcher.hpp>
#include <kubernetes_plugin/UserProfiles.hpp>
#include <kubernetes_plugin/registry/ImageRegistry.hpp>

#include <plugin_sdk/JobPruner.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// Both values arrive as finished text. Processor and memory limits come through
// formatClusterLimitValue and may be empty, while GPU counts come from std::to_string, so a
// default of no GPUs is sent as "0" and not as an empty text.
ResourceLimit clusterLimit(const std::string& type, const std::string& maxValue,
                           const std::string& defaultValue) {
  ResourceLimit limit;
  limit.type = type;
  limit.maxValue = maxValue;
  limit.defaultValue = defaultValue;
  return limit;
}

}  // namespace

// Both ends are possible results, so randomIntInRange(1, 60) can give 1 and 60. `lower` must not
// be greater than `upper`: the standard distribution requires it and nothing here checks it.
int randomIntInRange(int lower, int upper) {
  // Seeded once: a generator seeded anew from the clock on every call would give equal values
  // to the draws of one clock tick, such as the prune delays of the jobs of one sweep.
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  // The distribution is local to the call and needs no lock. The generator is shared by all
  // callers and changes its state on each draw, so the draw itself has to happen under the mutex.
  std::uniform_int_distribution<int> distribution(lower, upper);
  std::lock_guard<std::mutex> guard(mutex);
  return distribution(generator);
}

// Decides which default image a user is offered. The default is kept as it stands unless unknown
// images are forbidden, the user has an image list and the default is missing from it. With the
// list {a:1, b:2}, a default of "a:1" is kept, while "c:3" is logged and becomes empty.
std::string reconcileDefaultContainerImage(const std::string& defaultImage,
                                           const std::set<ContainerImage>& images,
                                           bool allowUnknownImages, const std::string& user) {
  // An empty set means there is no list to check against, not that every image is forbidden, so
  // the default passes unchecked.
  if (allowUnknownImages || images.empty() || defaultImage.empty())
    return defaultImage;
  // The probe carries an empty label, so this lookup finds a labelled entry only as long as
  // ContainerImage is ordered without regard to its label. Merging registry images into the
  // profile's set in getClusterInfo depends on the same ordering.
  if (images.count(ContainerImage{defaultImage, std::string()}) != 0)
    return defaultImage;
  core::log::logWarningMessage(
      "default-container-image '" + defaultImage + "' is not in container-images for user '" +
          user +
          "'; ignoring default. Check profile inheritance in launcher.kubernetes.profiles.conf.",
      ERROR_LOCATION);
  return std::string();
}

// Zero becomes an empty text and every other value gets six decimals: 2.5 gives "2.500000". The
// zero test is exact and comes before rounding, so 0.0000001 gives "0.000000" and not an empty
// text.
std::string formatClusterLimitValue(double value) {
  if (value == 0)
    return std::string();
  std::ostringstream text;
  // A stream starts with the global locale, which could write a decimal comma or group the
  // thousands. The classic locale keeps 1024 as "1024.000000" whatever the process has set.
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(6) << value;
  return text.str();
}

// Builds a fresh pair of profile objects and touches no Api state, so a failed load leaves the
// profiles in use as they are. The caller publishes the pair after success.
core::Result<Api::Profiles> loadAndValidateProfiles(const Api::ProfileLoadInfo& info) {
  auto resourceProfiles = std::make_shared<ResourceProfiles>();
  // The GPU types and custom resources are set before load runs, so they are in place while the
  // resource profiles file is read.
  resourceProfiles->gpuTypes = {kAmdGpusType, kNvidiaGpusType};
  resourceProfiles->customResources = {{"CPU Request", "cpus-request"},
                                       {"Memory Request", "mem-mb-request"}};
  auto userProfiles = std::make_shared<UserProfiles>();

  // Gathers the failures of both loads. The second file is read even when the first one fails, so
  // one reload reports the problems of both, each on a line of its own.
  std::string messages;
  if (core::Error error = resourceProfiles->load(core::FilePath(info.resourceProfilesPath))) {
    core::log::logError(error, ERROR_LOCATION);
    messages += "Error loading resource profiles: " + error.getProperty("description") + "\n";
  }
  if (core::Error error = userProfiles->load(info.userProfilesPath)) {
    core::log::logError(error, ERROR_LOCATION);
    messages += "Error loading user profiles: " + error.getProperty("description") + "\n";
  }
  if (!messages.empty()) {
    // The message is the gathered text; the reload answers the description, as it does for
    // every other error, so it carries the same text.
    core::Error loadError(boost::system::error_code(EINVAL, boost::system::system_category()),
                          messages, ERROR_LOCATION);
    loadError.addProperty("description", messages);
    // configReload reads this property back and turns it into the error type of its response.
    loadError.addProperty("errorType", "Load");
    return core::unexpected(loadError);
  }
  // The order in the pair matters: configReloadImpl stores `first` as the resource profiles and
  // `second` as the user profiles.
  return Api::Profiles(resourceProfiles, userProfiles);
}

// ---- Construction ---------------------------------------------------------------------------

Api::Api(bool sharedProcessNamespace, bool useTemplating, std::int32_t watchTimeoutSeconds,
         const boost::posix_time::time_duration& jobExpiry,
         const boost::posix_time::time_duration& pruneCheckInterval,
         std::shared_ptr<IKubernetesApi> kubernetesApi, std::shared_ptr<IUserProfiles> userProfiles,
         std::shared_ptr<ResourceProfiles> resourceProfiles,
         std::shared_ptr<IFrameworkCommunicator> communicator, ProfileLoadInfo profileLoadInfo)
    : ApiBase(std::move(communicator)),
      kubernetesApi_(std::move(kubernetesApi)),
      sharedProcessNamespace_(sharedProcessNamespace),
      useTemplating_(useTemplating),
      watchTimeoutSeconds_(watchTimeoutSeconds),
      jobExpiry_(jobExpiry),
      pruneCheckInterval_(pruneCheckInterval),
      profileLoadInfo_(std::move(profileLoadInfo)) {
  construct(std::move(userProfiles), std::move(resourceProfiles));
}

// Takes the dependencies of the base class in place of a ProfileLoadInfo, so profileLoadInfo_
// keeps its default value in an Api built this way.
Api::Api(bool sharedProcessNamespace, bool useTemplating, std::int32_t watchTimeoutSeconds,
         const boost::posix_time::time_duration& jobExpiry,
         const boost::posix_time::time_duration& pruneCheckInterval,
         std::shared_ptr<IKubernetesApi> kubernetesApi, std::shared_ptr<IUserProfiles> userProfiles,
         std::shared_ptr<ResourceProfiles> resourceProfiles,
         std::shared_ptr<IFrameworkCommunicator> communicator,
         std::shared_ptr<ApiBase::IDependencies> dependencies)
    : ApiBase(std::move(communicator), std::move(dependencies)),
      kubernetesApi_(std::move(kubernetesApi)),
      sharedProcessNamespace_(sharedProcessNamespace),
      useTemplating_(useTemplating),
      watchTimeoutSeconds_(watchTimeoutSeconds),
      jobExpiry_(jobExpiry),
      pruneCheckInterval_(pruneCheckInterval) {
  construct(std::move(userProfiles), std::move(resourceProfiles));
}

// The shared tail of both constructors. It publishes the first profiles through the same stores a
// reload uses later, and sets the default prune jitter and the UTC clock that the test setters can
// replace.
void Api::construct(std::shared_ptr<IUserProfiles> userProfiles,
                    std::shared_ptr<ResourceProfiles> resourceProfiles) {
  userProfiles_.store(std::move(userProfiles));
  resourceProfiles_.store(std::move(resourceProfiles));
  pruneJitter_ = [] { return randomIntInRange(1, 60); };
  clock_ = [] { return boost::posix_time::microsec_clock::universal_time(); };
}

Api::~Api() {
  // The subscriptions go first, while the notifier they end still exists.
  std::map<std::string, std::shared_ptr<JobStatusNotifier::Subscription>> subscriptions;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The swap empties the member under the lock, and the subscriptions end with the local map
    // when the body finishes. By then the guard is gone, so no subscription is destroyed while
    // mutex_ is held, and the members of the Api are still alive.
    subscriptions.swap(jobStatusSubscriptions_);
  }
}

std::shared_ptr<JobStatusNotifier> Api::createJobStatusNotifier() {
  return std::make_shared<JobStatusNotifier>();
}

std::shared_ptr<JobRepository> Api::createJobRepository() {
  return std::make_shared<KubernetesJobRepository>();
}

// The function is assigned without a lock, so this must be called before other threads can use the
// jitter. The same holds for setClockForTest.
void Api::setPruneJitterForTest(JitterFunction jitter) {
  pruneJitter_ = std::move(jitter);
}

void Api::setClockForTest(Clock clock) {
  clock_ = std::move(clock);
}

// ---- Job status subscriptions ---------------------------------------------------------------

void Api::addJobStatusSubscription(const std::string& key,
                                   std::shared_ptr<JobStatusNotifier::Subscription> subscription) {
  // Has to be declared before the guard. Locals are destroyed in reverse order, so the old
  // subscription ends after mutex_ is released; declared below the guard, it would disconnect with
  // the mutex held.
  std::shared_ptr<JobStatusNotifier::Subscription> replaced;
  std::lock_guard<std::mutex> guard(mutex_);
  // For a new key this creates an empty entry, `replaced` then stays null and nothing is
  // disconnected.
  std::shared_ptr<JobStatusNotifier::Subscription>& entry = jobStatusSubscriptions_[key];
  replaced = std::move(entry);
  entry = std::move(subscription);
  // `replaced` ends (and disconnects) as the guard is let go.
}

void Api::removeJobStatusSubscription(const std::string& key) {
  // Stands before the guard for the same reason as `replaced` in addJobStatusSubscription. Erasing
  // the entry without moving the pointer out first could end the subscription under the lock.
  std::shared_ptr<JobStatusNotifier::Subscription> removed;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = jobStatusSubscriptions_.find(key);
  // Removing an unknown key, or the same key twice, does nothing.
  if (it == jobStatusSubscriptions_.end())
    return;
  removed = std::move(it->second);
  jobStatusSubscriptions_.erase(it);
}

// The keys come out in ascending order, since the subscriptions are held in a std::map.
std::vector<std::string> Api::jobStatusSubscriptionKeysForTest() {
  std::vector<std::string> keys;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [key, subscription] : jobStatusSubscriptions_)
    keys.push_back(key);
  return keys;
}

// ---- Cluster information --------------------------------------------------------------------

void Api::getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>& request) {
  core::system::User user;
  if (!ApiBase::getUser(request->getRequestId(), request->getRequestUsername(), &user))
    return;
  // One reference to each for the whole answer: a reload may swap them meanwhile.
  const std::shared_ptr<IUserProfiles> profiles = userProfiles();
  const std::shared_ptr<ResourceProfiles> resources = resourceProfiles();

  // These four limits are listed even when the profile sets none, with empty texts for the zeros.
  // A processor maximum of 4 without a default gives "4.000000" and "".
  std::vector<ResourceLimit> limits{
      clusterLimit(kCpuLimitType, formatClusterLimitValue(profiles->cpuLimitMax(user)),
                   formatClusterLimitValue(profiles->defaultCpuLimit(user))),
      clusterLimit("CPU Request", formatClusterLimitValue(profiles->cpuRequestMax(user)),
                   formatClusterLimitValue(profiles->defaultCpuRequest(user))),
      clusterLimit("memory", formatClusterLimitValue(profiles->memoryLimitMax(user)),
                   formatClusterLimitValue(profiles->defaultMemoryLimit(user))),
      clusterLimit("Memory Request", formatClusterLimitValue(profiles->memoryRequestMax(user)),
                   formatClusterLimitValue(profiles->defaultMemoryRequest(user)))};
  // Unlike the limits above, a GPU type with a limit of zero is left out of the list altogether.
  if (const int nvidia = profiles->nvidiaGpuLimit(user); nvidia != 0) {
    limits.push_back(clusterLimit(kNvidiaGpusType, std::to_string(nvidia),
                                  std::to_string(profiles->defaultNvidiaGpu(user))));
  }
  if (const int amd = profiles->amdGpuLimit(user); amd != 0) {
    limits.push_back(clusterLimit(kAmdGpusType, std::to_string(amd),
                                  std::to_string(profiles->defaultAmdGpu(user))));
  }
  core::json::Array resourceLimits;
  for (const ResourceLimit& limit : limits)
    resourceLimits.push_back(limit.toJson());

  const bool allowUnknownImages = profiles->allowUnknownImages(user);

  core::json::Array placementConstraints;
  for (const PlacementConstraint& constraint : profiles->placementConstraints(user))
    placementConstraints.push_back(constraint.toJson());

  // A profile's entry comes first, so its label wins over the registry's for the same image.
  std::set<ContainerImage> images = profiles->containerImages(user);
  // Must run before the default image is reconciled: a default that only the registry offers would
  // otherwise be missing from the set and be dropped. The call can block while the registry's
  // cache is filled for the first time.
  addRegistryImages(user, "getClusterInfo", &images);
  core::json::Array imageList;
  for (const ContainerImage& image : images) {
    core::json::Object entry;
    entry.insert("image", image.url);
    entry.insert("label", image.label.empty() ? image.url : image.label);
    imageList.push_back(entry);
  }
  const std::string defaultImage = reconcileDefaultContainerImage(
      profiles->defaultContainerImage(user), images, allowUnknownImages, user.getUsername());

  core::json::Array config;
  config.push_back(JobConfig{"secret", "string", std::string()}.toJson());
  // The account names are offered only when there is a choice to make. Accounts "a" and "b" are
  // sent as the enum value "a,b"; with one account or none the setting is absent.
  if (serviceAccounts_.size() > 1) {
    config.push_back(
        JobConfig{"serviceAccountName", "enum", boost::algorithm::join(serviceAccounts_, ",")}
            .toJson());
  }

  communicator_->sendResponse(plugins::ClusterInfoResponse(
      request->getRequestId(), nextResponseId(), true, core::json::Array(), std::string(), config,
      resourceLimits, imageList, defaultImage, allowUnknownImages, true, false,
      placementConstraints, profiles->resourceProfiles(user, *resources)));
}

// ---- Image registry --------------------------------------------------------------------------

namespace {

// The image configuration's errors carry their text in the description; a system error's
// message is only its code's.
std::string registryErrorText(const core::Error& error) {
  const std::string description = error.getProperty("description");
  return description.empty() ? error.getMessage() : description;
}

}  // namespace

// Differs from reloadImageRegistry in how it treats a broken file: the failure is logged as a
// warning and not returned, so the caller can carry on without registry images.
void Api::loadImageRegistry() {
  const std::string& path = profileLoadInfo_.imageConfigPath;
  if (path.empty())
    return;
  std::shared_ptr<ImageRegistry> registry = ImageRegistry::create();
  if (core::Error error = registry->load(core::FilePath(path))) {
    core::log::logWarningMessage(
        "Failed to load image registry config from '" + path +
            "'; registry discovery is disabled and the launcher will use the static "
            "container-images list only. Fix the file and reload to enable discovery. Error: " +
            registryErrorText(error),
        ERROR_LOCATION);
    return;
  }
  // A load can succeed without naming a registry. Nothing is published then, and addRegistryImages
  // skips discovery as long as it finds no registry.
  if (registry->isEnabled())
    imageRegistry_.store(registry);
}

// Loads into a new object and swaps it in only after success. When the file is broken, the
// registry in use goes on serving with its cache, and the error goes back to the caller.
core::Error Api::reloadImageRegistry() {
  const std::string& path = profileLoadInfo_.imageConfigPath;
  if (path.empty())
    return core::Success();
  std::shared_ptr<ImageRegistry> registry = ImageRegistry::create();
  if (core::Error error = registry->load(core::FilePath(path))) {
    core::log::logErrorMessage(
        "Failed to reload image registry config: " + registryErrorText(error), ERROR_LOCATION);
    return error;
  }
  if (registry->isEnabled()) {
    // Requests that copied the old pointer finish with the old registry, which lives until the
    // last of them lets go. The new one starts with a cold cache, so the first listing after a
    // reload waits for the registry.
    imageRegistry_.store(registry);
    core::log::logInfoMessage("Image registry config reloaded successfully", ERROR_LOCATION);
  } else {
    // The empty pointer has to be stored explicitly: without it, a registry deleted from the file
    // would still be offered after the reload.
    imageRegistry_.store(std::shared_ptr<ImageRegistry>());
    core::log::logInfoMessage(
        "Image registry config removed or empty, falling back to profiles.conf", ERROR_LOCATION);
  }
  return core::Success();
}

void Api::addRegistryImages(const core::system::User& user, const std::string& operation,
                            std::set<ContainerImage>* images) const {
  // The copy keeps this registry alive through the whole call, even when a reload replaces it
  // meanwhile.
  const std::shared_ptr<ImageRegistry> registry = imageRegistry();
  if (!registry || !registry->isEnabled())
    return;
  std::vector<RegistryWarning> warnings;
  for (const ContainerImage& image : registry->registryImages(user, &warnings))
    images->insert(image);
  // Has to follow the loop above, whose call to registryImages fills `warnings`. A warning removes
  // no images: a stale list is still offered, and the warning is logged again on each call that
  // gets it.
  for (const RegistryWarning& warning : warnings) {
    core::log::logWarningMessage(
        "Registry '" + warning.registry + "' warning (" + registryWarningKindName(warning.kind) +
            ") during " + operation + " for user '" + user.getUsername() + "': " + warning.message,
        ERROR_LOCATION);
  }
}

// ---- Configuration reload and metrics ---------------------------------------------------------

core::Error Api::configReloadImpl() {
  // Held for the whole reload, so two reloads cannot mix their results, such as the profiles of
  // one with the registry of the other. Requests do not take this mutex and are not held up by it.
  std::lock_guard<std::mutex> guard(reloadMutex_);
  // A failure here returns before anything is stored, so the old profiles stay in force and the
  // image registry is not reloaded either.
  core::Result<Profiles> loaded = loadAndValidateProfiles(profileLoadInfo_);
  if (!loaded)
    return loaded.error();
  resourceProfiles_.store(loaded->first);
  userProfiles_.store(loaded->second);

  // The error is kept and not returned at once. The profiles are already swapped in at this point,
  // so their files are still copied as last known good when only the image configuration is
  // broken, and the caller learns of the failure afterwards.
  core::Error result = reloadImageRegistry();
  // The new profiles are in force: a copy that cannot be kept is a warning, not a failure.
  keepLastKnownGoodFilesCopy(profileLoadInfo_.resourceProfilesPath,
                             profileLoadInfo_.userProfilesPath);
  return result;
}

// Each request gets one response, either with the error or with the type None and an empty text.
void Api::configReload(const std::shared_ptr<plugins::ConfigReloadRequest>& request) {
  const core::Error error = configReloadImpl();
  if (error) {
    core::log::logError(error, ERROR_LOCATION);
    // The loaders' texts are in the description; a system error's message is only its code's.
    const std::string description = error.getProperty("description");
    communicator_->sendResponse(plugins::ConfigReloadResponse(
        request->getRequestId(), nextResponseId(),
        plugins::configReloadErrorTypeFromString(error.getProperty("errorType")),
        description.empty() ? error.getMessage() : description));
    return;
  }
  communicator_->sendResponse(
      plugins::ConfigReloadResponse(request->getRequestId(), nextResponseId(),
                                    plugins::ConfigReloadErrorType::None, std::string()));
}

core::Result<plugins::MetricsResponse> Api::getImplMetrics() {
  plugins::MetricsResponse response;
  // The bucket counts and the sum are taken from one snapshot, so they describe the same
  // measurements. Two separate calls could disagree when a cluster request finishes in between.
  const LatencySample sample = kubernetesApi_->takeLatencySnapshot();
  response.setClusterInteractionLatencyBuckets(sample.bucketCounts);
  response.setClusterInteractionLatencySum(sample.sum);
  return response;
}

}  // namespace job_launcher::impls::kubernetes
