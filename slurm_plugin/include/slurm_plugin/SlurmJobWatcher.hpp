// Keeps the plugin's job repository in step with the cluster: every slurm-update-interval
// seconds the squeue summaries of all users' jobs are merged into the stored jobs of this
// plugin (status, message, exit code, host, last update time, metadata), each change is
// announced through the status notifier, finished jobs are handed to the pruner once, and jobs
// not known yet are fetched whole with scontrol and added. Jobs that Slurm no longer lists are
// asked for one by one; one that scontrol no longer knows has failed, and so has one whose id
// the listing shows as another user's (Slurm gave the id to a new job). Every fetch names the
// owner the listing shows, and a record that does not confirm it is not taken.
//
// Any cluster user can name a job with this plugin's tag. A listed job so named that its
// fetch shows is none of the plugin's (another kind of job, another owner, or one whose
// metadata line cannot be read once it has run for kMetadataGrace) is said once and fetched
// again only when the listing shows its state or node list changed; a job's metadata line is
// read again on the same terms, and before that no sooner than kMetadataRetry after the last
// try. A job over is read once for its line: without one it is taken without its details.
// Such jobs are remembered while Slurm lists them, up to kPassedOverLimit of them.
//
// Nothing that one user's jobs ask for runs in the listing: fetches of records and reads of
// metadata lines wait in queues of their owners' (FairQueue), which start them in turn across
// the owners, at most kFetchesAtOnce and kMetadataReadsAtOnce at a time and half of each one
// owner's, each within its deadline. A job the plugin does not have yet is added once its line
// is read.
//
// The listing handler runs once per listing on the plugin's I/O threads and never overlaps
// itself; full-record handlers and reads may run beside it. Every merge holds the job's lock.

#ifndef SLURM_PLUGIN_SLURM_JOB_WATCHER_HPP
#define SLURM_PLUGIN_SLURM_JOB_WATCHER_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <shared_core/Error.hpp>

#include <core/ThreadsafeSet.hpp>

#include <plugin_sdk/Job.hpp>

#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmJobs.hpp>

namespace job_launcher::impls {
class JobPruner;
class JobRepository;
class JobStatusNotifier;
}  // namespace job_launcher::impls

namespace job_launcher::impls::slurm {

class ICommandUtils;

// Ids of jobs that have left the repository for good (pruned, or found already expired):
// while Slurm still lists them they are neither fetched nor announced again.
using RetiredJobIds = core::thread::ThreadsafeSet<std::string>;

// The job's pluginData key that marks a finished job as handed to the pruner.
constexpr char kPruningScheduledKey[] = "PruningScheduledKey";

// The job's pluginData keys holding, as std::size_t, the hash of the listed shape at which its
// metadata line last could not be read, and, as a steady clock's time point, when.
constexpr char kMetadataUnreadKey[] = "MetadataUnreadKey";
constexpr char kMetadataTriedKey[] = "MetadataTriedKey";

// The status message of a job that scontrol says it does not know.
constexpr char kForgottenJobMessage[] = "Job is no longer known to Slurm";

// How long after a job's start a missing metadata line may just not have been written yet.
inline constexpr std::chrono::seconds kMetadataGrace{60};
// Replaces kMetadataGrace for the watchers of this process.
void setMetadataGraceForTest(std::chrono::seconds grace);
// How soon a metadata line not read yet is read again while the job may still write it.
inline constexpr std::chrono::seconds kMetadataRetry{10};
// How many listed jobs named as the plugin's but none of them are remembered at most.
inline constexpr std::size_t kPassedOverLimit = 100000;
// How many records are fetched, and how many metadata lines read, at once at most.
inline constexpr std::size_t kFetchesAtOnce = 8;
inline constexpr std::size_t kMetadataReadsAtOnce = 4;

// What a listing shows of a job that tells whether it has changed: its state and node list.
std::string listedShape(const JobDesc& record);

// Listed jobs passed over (named as the plugin's, fetched, found none of them), each with the
// shape it was listed with; and jobs left for a while (their line may still be written).
// Guarded by its own mutex.
class PassedOverJobs {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PassedOverJobs(std::size_t limit) : limit_(limit) {}

  // Whether `id` was passed over as listed now, and, if only for a while, that while is not
  // over: nothing need be asked about it.
  bool unchanged(const std::string& id, const std::string& shape) const;
  enum class Remembered { First, Again, Full };
  // Remembers `id` with `shape` for good: First when it was not passed over so before (it may
  // have been left for a while), Full (and nothing remembered) when the limit is reached.
  Remembered remember(const std::string& id, const std::string& shape);
  // Leaves `id`, listed with `shape`, until `until` (quietly; nothing when the limit is reached).
  void leaveUntil(const std::string& id, const std::string& shape, Clock::time_point until);
  void forget(const std::string& id);
  // Keeps only the ids in `listed`.
  void retainOnly(const std::set<std::string>& listed);
  std::size_t size() const;

 private:
  struct Entry {
    std::size_t shape = 0;
    // Set while the job is only left for a while.
    std::optional<Clock::time_point> until;
  };
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> jobs_;
};

class FairQueue;

class SlurmJobWatcher : public std::enable_shared_from_this<SlurmJobWatcher> {
 public:
  SlurmJobWatcher(SlurmTimeZonePtr timeZone, std::shared_ptr<SlurmApi> slurmApi,
                  std::shared_ptr<JobRepository> jobRepository,
                  std::shared_ptr<JobStatusNotifier> jobStatusNotifier,
                  std::shared_ptr<JobPruner> jobPruner, std::shared_ptr<ICommandUtils> commandUtils,
                  std::string pluginName, std::shared_ptr<RetiredJobIds> retiredJobIds);
  // Stops the listings: none is scheduled after this.
  ~SlurmJobWatcher();

  SlurmJobWatcher(const SlurmJobWatcher&) = delete;
  SlurmJobWatcher& operator=(const SlurmJobWatcher&) = delete;

  // Starts the listing of every user's jobs (the first one at once); its start error.
  core::Error initialize();

  // Merges one record into the stored job, or adds a new job when `job` is null. True when the
  // record has been dealt with (ignored, unusable, or added once its metadata line is read
  // included); false when it was not enough and the job's full record should be fetched.
  bool updateJob(const JobDesc& record, const JobPtr& job);

  // Adds the job of a full record read at the start, once its metadata line is read.
  void adoptJob(const JobDesc& record);

  // The queues of fetches and of metadata reads, for the tests.
  const FairQueue& fetches() const { return *fetches_; }
  const FairQueue& metadataReads() const { return *reads_; }

  // The handlers of one listing and of the full record of job `id`, listed with `shape`.
  void onJobs(const JobList& jobs, const core::Error& error);
  void onJob(const std::string& id, const JobDesc& record, const core::Error& error,
             const std::string& shape);

 private:
  // What became of a record of a job the plugin did not have: added, none of the plugin's, not
  // readable, or to be added once its metadata line is read (the read queued or under way).
  enum class Added { Added, NotOurs, Unreadable, Reading };
  Added addJob(const JobDesc& record, const std::string& shape, core::Error* unreadable = nullptr);
  // Adds a converted job (or retires it, when it has expired) and announces it.
  void storeNewJob(const JobPtr& job);
  // The end of a new job's metadata read.
  void onAdoptionRead(const JobDesc& record, const std::string& shape, const JobDesc& described,
                      const MetadataLine& line, const JobPtr& job);
  // A record of a job the plugin does not have that could not be read whole.
  void onUnreadable(const std::string& id, const JobDesc& record, const std::string& shape,
                    const core::Error& error);
  // Queues the read of a stored job's metadata line when one is due for `record`.
  void readStoredJobMetadata(const JobDesc& record, const std::string& status, const JobPtr& job);
  void onStoredJobRead(const JobPtr& job, const JobDesc& described, std::size_t shape,
                       const MetadataLine& line);
  // Whether a new job's adoption waits for its metadata line; marks it so, or clears the mark.
  bool adopting(const std::string& id) const;
  bool startAdopting(const std::string& id);
  void stopAdopting(const std::string& id);
  // Remembers the job listed with `shape` as none of the plugin's; `why` is said the first time.
  void passOver(const std::string& id, const std::string& owner, const std::string& shape,
                const std::string& why);
  // Whether the job may have run too briefly to have written its metadata line.
  bool mayStillWriteMetadata(const JobDesc& record) const;
  // Whether the listed job `id`, which the plugin does not have, may be a submission's whose
  // answer is not in yet: it waits (in `awaited`, for the next listing) until every submission
  // begun when a listing first showed it has ended, and is asked for only then.
  bool awaitsSubmissions(const std::string& id,
                         std::map<std::string, std::uint64_t>* awaited) const;
  // Asks for the full record of the job that the listing shows as `owner`'s, with `shape`.
  void fetchJob(const std::string& id, const std::string& owner, const std::string& shape);
  // Queues the fetch of job `id`'s record as `owner`'s (an owner who has fetches waiting waits
  // for their turn), `onRecord` called with it.
  void queueFetch(const std::string& id, const std::string& owner, const GetJobHandler& onRecord);
  // Asks for each stored unfinished job the listing did not show.
  void checkUnlistedJobs(const std::set<std::string>& listed);
  void onUnlistedJob(const std::string& id, const JobDesc& record, const core::Error& error);
  // Marks the stored unfinished job failed: Slurm no longer has it (`why` is logged).
  void markForgotten(const JobPtr& job, const std::string& why);
  // Hands a finished job to the pruner, the first time only.
  void schedulePruning(const JobLock& lock, const JobPtr& job);

  SlurmTimeZonePtr timeZone_;
  std::shared_ptr<SlurmApi> slurmApi_;
  std::shared_ptr<JobRepository> jobRepository_;
  std::shared_ptr<JobStatusNotifier> jobStatusNotifier_;
  std::shared_ptr<JobPruner> jobPruner_;
  StopStreamFlag stopFlag_;
  std::shared_ptr<std::mutex> streamMutex_;
  std::shared_ptr<ICommandUtils> commandUtils_;
  std::string pluginName_;
  std::shared_ptr<RetiredJobIds> retiredJobIds_;
  // The listed jobs waiting for submissions (awaitsSubmissions): each with the number of the
  // latest submission begun when a listing first showed it. Used by the listings' handler only,
  // which runs one listing at a time.
  std::map<std::string, std::uint64_t> awaited_;
  PassedOverJobs passedOver_{kPassedOverLimit};
  // Set once the limit has been reported.
  std::atomic<bool> passedOverFull_{false};
  std::shared_ptr<FairQueue> fetches_;
  std::shared_ptr<FairQueue> reads_;
  // The new jobs whose adoption waits for their metadata line.
  mutable std::mutex adoptingMutex_;
  std::set<std::string> adopting_;
};

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_JOB_WATCHER_HPP
