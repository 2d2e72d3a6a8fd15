// The Slurm plugin's Api: the plugin interface on top of the Slurm tools. Slurm is the store
// of the jobs: the plugin keeps no job files, and at every start its repository is rebuilt
// from the cluster's own records. The user and resource profiles are held through atomic
// shared pointers that a reload replaces whole, so every request reads one consistent pair
// without waiting.

#ifndef SLURM_PLUGIN_API_HPP
#define SLURM_PLUGIN_API_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>

#include <slurm_plugin/OptionValues.hpp>
#include <slurm_plugin/SlurmJobWatcher.hpp>
#include <slurm_plugin/UserProfiles.hpp>

namespace core::system {
class AsioProcessSupervisor;
class User;
}  // namespace core::system

namespace job_launcher::impls {
class JobPruner;
}

namespace job_launcher::impls::slurm {

class ICommandUtils;
class SlurmApi;
class SlurmTimeZone;

class Api : public ApiBase {
 public:
  // What loading the two profile files needs; the option values of start-up.
  struct ProfileLoadInfo {
    std::string resourceProfilesPath;
    std::string userProfilesPath;
    bool enableGpus = false;
    std::set<GpuType> gpuTypes;
    GpuBrand defaultGpuBrand = GpuBrand::None;
  };

  // Starts nothing: the time zone and the Slurm command runner are made on the communicator's
  // I/O context.
  Api(core::system::AsioProcessSupervisor& supervisor,
      const boost::posix_time::time_duration& jobExpiry,
      const boost::posix_time::time_duration& pruneInterval,
      std::shared_ptr<UserProfiles> userProfiles,
      std::shared_ptr<ResourceProfiles> resourceProfiles,
      std::shared_ptr<IFrameworkCommunicator> communicator,
      std::shared_ptr<ICommandUtils> commandUtils, ProfileLoadInfo profileLoadInfo);
  ~Api() override;

  // The SDK's handlers, the sandbox helper check, the pruner, the cluster's time zone, the jobs
  // already in Slurm, the container runtime (when containers are configured), the watcher and
  // the prune timer; the first failure is returned.
  core::Error init() override;

  // Loads and checks both profile files; when both are good they replace the current ones and
  // their last-known-good copies are written ("errorType" "Save" when that fails). Otherwise
  // the old profiles stay. Reloads run one at a time.
  core::Error reloadProfiles();

  const std::shared_ptr<SlurmApi>& slurmApi() const { return slurmApi_; }
  // Null before init has made it.
  const std::shared_ptr<SlurmJobWatcher>& jobWatcher() const { return jobWatcher_; }

 protected:
  using ApiBase::bootstrap;

  std::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override;
  std::shared_ptr<JobRepository> createJobRepository() override;

  void getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>& request) override;
  void submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job) override;
  std::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(
      const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job) override;
  std::shared_ptr<OutputStream> createJobOutputStream(
      const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job) override;
  void controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr job) override;
  void getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request,
                     JobPtr job) override;
  void configReload(const std::shared_ptr<plugins::ConfigReloadRequest>& request) override;
  core::Result<plugins::MetricsResponse> getImplMetrics() override;

  // The checks of a submission against the profiles it took; each answers the request and
  // returns false when it refuses. The limits are completed in place with the user's defaults.
  bool validateResourceLimits(std::uint64_t requestId, const UserProfiles& profiles,
                              const core::system::User& user, std::vector<ResourceLimit>& limits);
  bool validatePartitions(std::uint64_t requestId, const UserProfiles& profiles,
                          const core::system::User& user,
                          const std::vector<std::string>& partitions);

 private:
  // The jobs already in Slurm: every launcher job of this plugin joins the repository, those
  // whose metadata line is still to be read once it is; the lines not read within the start's
  // time leave their records in `unread`, for the watcher.
  core::Error bootstrap(std::vector<JobDesc>* unread);
  void refuse(std::uint64_t requestId, int code, const std::string& message);
  void onJobSubmitted(std::uint64_t requestId, const JobPtr& job, const core::Error& error);
  void onPartitions(std::uint64_t requestId, const std::string& username,
                    const std::vector<std::string>& partitions, const std::string& defaultPartition,
                    const core::Error& error);
  core::json::Array resourceLimitsFor(const UserProfiles& profiles,
                                      const core::system::User& user) const;

  std::shared_ptr<UserProfiles> userProfiles() const { return userProfiles_.load(); }
  std::shared_ptr<ResourceProfiles> resourceProfiles() const { return resourceProfiles_.load(); }

  core::system::AsioProcessSupervisor& supervisor_;
  std::atomic<std::shared_ptr<UserProfiles>> userProfiles_;
  std::atomic<std::shared_ptr<ResourceProfiles>> resourceProfiles_;
  std::shared_ptr<SlurmTimeZone> timeZone_;
  std::shared_ptr<SlurmApi> slurmApi_;
  std::shared_ptr<SlurmJobWatcher> jobWatcher_;
  std::shared_ptr<JobPruner> jobPruner_;
  const boost::posix_time::time_duration jobExpiry_;
  const boost::posix_time::time_duration pruneInterval_;
  std::shared_ptr<ICommandUtils> commandUtils_;
  const ProfileLoadInfo profileLoadInfo_;
  // Pruned or expired jobs, which the watcher leaves alone while Slurm still lists them.
  std::shared_ptr<RetiredJobIds> retiredJobIds_;
  std::mutex reloadMutex_;
};

// Loads both profile files for `info`: the resource profiles (with the GPU kinds the options
// allow) and the user profiles, then checks that containers can use the GPU types. Every
// problem is one line of the error's message; its "errorType" is "Validate" when the GPU check
// added the last line, else "Load".
core::Result<std::pair<std::shared_ptr<ResourceProfiles>, std::shared_ptr<UserProfiles>>>
loadAndValidateProfiles(const Api::ProfileLoadInfo& info);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_API_HPP
