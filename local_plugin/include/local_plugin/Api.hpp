// The Local plugin's Api: jobs run as processes on this host and are kept as job files in the
// scratch directory, so that a restarted plugin takes up (and settles) the jobs of its previous
// run. There is no lock of the Api's own: each job's own mutex guards the job, the repository
// and the node manager lock themselves, and the two profile objects are swapped whole through
// atomic pointers, so readers never wait for a reload.

#ifndef LOCAL_PLUGIN_API_HPP
#define LOCAL_PLUGIN_API_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include <core/http/IAsyncClient.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/json/Json.hpp>

#include <local_plugin/FileUtils.hpp>
#include <local_plugin/UserProfiles.hpp>

namespace core::system {
class AsioProcessSupervisor;
class User;
}  // namespace core::system

namespace job_launcher::cgroups {
class ICgroupsApi;
}

namespace job_launcher::impls {
class JobPruner;
}

namespace job_launcher::impls::local {

class NodeManager;

class Api : public ApiBase {
 public:
  // Starts nothing and touches no file; `main` passes its options in this order.
  Api(const std::string& pluginName, const std::string& hostname,
      const std::string& loadBalancerPreference, const core::FilePath& scratchPath,
      bool saveUnspecifiedOutput, const boost::posix_time::time_duration& jobExpiry,
      const boost::posix_time::time_duration& pruneInterval,
      std::shared_ptr<IUserProfiles> userProfiles,
      std::shared_ptr<ResourceProfiles> resourceProfiles,
      std::shared_ptr<IFrameworkCommunicator> communicator,
      core::system::AsioProcessSupervisor& processSupervisor,
      std::shared_ptr<cgroups::ICgroupsApi> cgroupsApi, bool cgroupsEnabled,
      std::uint64_t memoryOverheadPercent, const std::string& resourceProfileConfigPath,
      const std::string& profileConfigPath, const std::string& serverUser,
      const boost::posix_time::time_duration& nodeConnectionTimeout,
      const boost::posix_time::time_duration& streamIdleTimeout);
  ~Api() override;

  // Registers the handlers, prepares the scratch directory, starts load balancing, settles
  // the jobs of the previous run, starts pruning and, with cgroups, reads the limits of the
  // plugin's parent group. The first failure is returned.
  core::Error init() override;
  // Writes the files of jobs settled at start-up that are still to be written, then marks every
  // unfinished job of this node Failed "Launcher shutting down".
  void onPreStop() override;

  // Stores the job (replacing one with the same id) and, with `writeFile`, its file.
  void saveJob(const JobLock& jobLock, const JobPtr& job, bool writeFile);
  // Writes the job's file. A job whose file cannot be written (a full or failing disk) keeps
  // its state in memory and is rewritten from it until a write succeeds, so the file catches
  // up with what was answered; the failure is logged once per job. Returns the write's result.
  // Without `sync` the write waits for the directory too for a Pending or final status.
  core::Error persistJob(const JobLock& jobLock, const JobPtr& job,
                         std::optional<core::AtomicWriteSync> sync = std::nullopt);
  // The last failed write of a job file that has not been written since; success when the
  // file holds what the job last was.
  core::Error unsavedJobFileError(const JobPtr& job) const;
  void setLastUpdateTime(const JobLock& jobLock, const JobPtr& job);

  // Loads both profile files; on success both new objects are in force and their
  // last-known-good copies written (a failure of that has "errorType" "Save"). On a load
  // failure ("errorType" "Load") the old objects stay. Reloads run one at a time.
  core::Error reloadProfiles();

  void onSetLoadBalancerNodes(std::shared_ptr<plugins::SetLoadBalancerNodesRequest> request);

  // The "cpuCount" and "memory" limits the user may ask for, bounded by the parent group.
  core::json::Array gatherResourceLimits(const core::system::User& user) const;

  // Fills in the user's default (else maximum) CPU count and memory where the job asks for
  // none, then checks the limits against `maximumBounds` (CPUs, MiB; 0: no bound) and their
  // order. On a failed check the request is answered (code 2) and an error returned.
  core::Error applyResourceLimits(const core::system::User& user,
                                  const std::vector<double>& maximumBounds, std::uint64_t requestId,
                                  std::map<std::string, ResourceLimit>& limitsByType,
                                  const JobPtr& job);
  // False, after answering the request, when both limits are given and `first` exceeds
  // `second`.
  bool validateLimitOrder(std::uint64_t requestId,
                          const std::map<std::string, ResourceLimit>& limitsByType,
                          const std::string& first, const std::string& second);
  // The job's own group below the jobs group, named by its id.
  core::Result<std::string> createJobCgroup(const JobPtr& job);
  // Writes the "cpuCount" (whole CPUs) and "memory" (MiB) limits into the group.
  core::Error setCgroupLimits(const std::string& path, const std::vector<ResourceLimit>& limits);

  // Schedules one watch step for the job's move from the sandbox helper to its command:
  // 100 ms * 2^n for n up to 5, then 5 s, and no step after n = 100.
  void startProcessWatchTimer(const JobPtr& job, int retryCount);

  // A peer's answer to a control request forwarded to it: a 200 answer with "statusMessage"
  // and "operationComplete", or another status with "errorCode" and "errorMessage", is
  // passed on; anything else is logged and answered code 0.
  void onProxiedJobControlResponse(const core::http::Response& response, std::uint64_t requestId,
                                   const std::string& jobId, const std::string& path);
  // A forwarded control request that could not be sent: logged twice, answered code 9.
  void onProxiedJobControlError(const core::Error& error, std::uint64_t requestId,
                                const std::string& jobId, const std::string& path);
  // The two handlers of a forwarded control request; they do nothing once the Api is gone.
  static std::pair<core::http::ResponseHandler, core::http::ErrorHandler> proxiedJobControlHandlers(
      const std::weak_ptr<ApiBase>& weakApi, std::uint64_t requestId, const std::string& jobId,
      const std::string& path);

  // Rewrites an output file named as the job sees it inside a host mount to the host's path.
  static void translateOutputPath(const JobPtr& job, core::FilePath& path);

  // The CPU and memory (MiB) limits of the parent of the plugin's group; 0 for none or unknown.
  std::uint64_t parentCgroupCpuLimit() const { return parentCgroupCpuLimit_; }
  std::uint64_t parentCgroupMemoryLimitMb() const { return parentCgroupMemoryLimitMb_; }

 protected:
  std::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override;
  std::shared_ptr<JobRepository> createJobRepository() override;

  // Answers, then writes the files of the jobs whose status the start-up settled.
  void bootstrap(const std::shared_ptr<plugins::BootstrapRequest>& request) override;

  // Checks the job against this host's rules, bounds its resources, gives it a cgroup when
  // cgroups are in use and starts it through the sandbox helper as its user. Answers with
  // the Pending job, or with one error response and nothing of the job kept.
  void submitJob(const std::shared_ptr<plugins::SubmitJobRequest>& request, JobPtr job) override;
  void getClusterInfo(const std::shared_ptr<plugins::ClusterInfoRequest>& request) override;
  // Signals the process tree of a job of this node (its recorded identity checked first) and
  // records the new status; forwards the request for a job of another node to that node.
  void controlJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobPtr job) override;
  // The job's files (followed while the job may still write them), or a stream from the
  // job's node.
  std::shared_ptr<OutputStream> createJobOutputStream(
      const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job) override;
  // Samples a Running job's process tree, or streams from the job's node; answers code 6 and
  // returns nothing for any other job.
  std::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(
      const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job) override;
  void getJobNetwork(const std::shared_ptr<plugins::JobNetworkRequest>& request,
                     JobPtr job) override;
  void configReload(const std::shared_ptr<plugins::ConfigReloadRequest>& request) override;
  core::Result<plugins::MetricsResponse> getImplMetrics() override;

 private:
  struct WatchTimer;
  struct StatusChangeLocks;
  struct UnsavedJobFiles;
  struct RecoveredJobFiles;

  // One round of rewriting the unsaved job files; schedules the next while any is left.
  void retryUnsavedJobFiles();
  void scheduleUnsavedJobFilesRetry(std::chrono::milliseconds delay);

  void onProcessWatchTimer(const std::shared_ptr<WatchTimer>& timer, int retryCount,
                           const JobPtr& job);
  // The process supervisor's exit callback of a job: records the exit code, ends the job
  // Finished (Running first when no watch step saw it run) unless it was Killed, and
  // removes its cgroup.
  static void onJobExit(const std::weak_ptr<ApiBase>& weakApi,
                        const std::weak_ptr<JobStatusNotifier>& weakNotifier,
                        const std::shared_ptr<StatusChangeLocks>& statusChangeLocks,
                        const std::shared_ptr<cgroups::ICgroupsApi>& cgroupsApi, const JobPtr& job,
                        const std::string& cgroupPath, int exitCode);
  // Removes a group made for a submission that is then refused; failures are only logged.
  void removeJobCgroup(const std::string& path) const;
  // Takes back a job whose process started but whose submission is refused: out of the
  // repository, its process tree killed.
  void withdrawLaunchedJob(const JobLock& jobLock, const JobPtr& job);
  void refuseSubmission(std::uint64_t requestId, int code, const std::string& message);
  void controlLocalJob(const std::shared_ptr<plugins::JobControlRequest>& request, JobLock& jobLock,
                       const JobPtr& job);

  // Settles the jobs of the previous run: a job whose recorded process still runs is killed
  // with its whole tree (Killed), one whose process is gone is Finished; then expired jobs are
  // pruned and, with cgroups, the job groups left behind removed. The files of the killed jobs
  // are written before it returns, those of the finished ones after the bootstrap answer.
  // Gives up (ECANCELED) when the plugin is asked to stop while it loads the job files.
  core::Error bootstrap();
  // While the start-up settles jobs: notes the job for writeKilledJobFiles or
  // writeRecoveredJobFiles and answers true.
  bool deferRecoveredJobFile(const JobPtr& job);
  // The noted killed jobs' files, each flushed, then their directory once.
  void writeKilledJobFiles();
  // Every noted job's file, the same way.
  void writeRecoveredJobFiles();
  void writeSettledJobFiles(const std::vector<JobPtr>& jobs, const std::string& how);
  // Removes the job's cgroup unless it is gone already or still holds processes.
  void pruneCgroup(const JobPtr& job) const;
  static void onJobPruned(const std::weak_ptr<ApiBase>& weakApi, const JobPtr& job,
                          const boost::function<void()>& onSuccess);

  std::shared_ptr<IUserProfiles> userProfiles() const { return userProfiles_.load(); }
  std::shared_ptr<ResourceProfiles> resourceProfiles() const { return resourceProfiles_.load(); }

  std::string hostname_;
  std::atomic<std::shared_ptr<IUserProfiles>> userProfiles_;
  std::atomic<std::shared_ptr<ResourceProfiles>> resourceProfiles_;
  FileUtils fileUtils_;
  std::unique_ptr<NodeDirectoryLock> nodeDirectoryLock_;
  std::shared_ptr<NodeManager> nodeManager_;
  boost::posix_time::time_duration jobExpiry_;
  boost::posix_time::time_duration pruneInterval_;
  core::system::AsioProcessSupervisor& processSupervisor_;
  std::shared_ptr<cgroups::ICgroupsApi> cgroupsApi_;
  const bool cgroupsEnabled_;
  std::uint64_t memoryOverheadPercent_;
  std::string resourceProfileConfigPath_;
  std::string profileConfigPath_;
  std::string serverUser_;
  std::mutex reloadMutex_;
  std::shared_ptr<JobPruner> jobPruner_;
  std::shared_ptr<StatusChangeLocks> statusChangeLocks_;
  std::shared_ptr<UnsavedJobFiles> unsavedJobFiles_;
  std::shared_ptr<RecoveredJobFiles> recoveredJobFiles_;
  std::uint64_t parentCgroupCpuLimit_ = 0;
  std::uint64_t parentCgroupMemoryLimitMb_ = 0;
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_API_HPP
