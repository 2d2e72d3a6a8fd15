/*
 * Turns each Slurm job listing into changes to the job repository: stored jobs are updated from
 * their listed line, and jobs of this plugin that are not stored yet are fetched, read and added.
 * Work that must ask Slurm or read an output file goes through two queues, one for fetches and one
 * for metadata reads, and comes back through callbacks that hold the watcher weakly. Between
 * listings, shared sets remember which ids are retired, passed over, being adopted or waiting for
 * a submission, so that the same job is not asked for needlessly. After the listed jobs are
 * handled, unfinished stored jobs missing from the listing are asked for one by one. The watcher
 * must be owned by a shared_ptr before initialize() is called, or the weak references are empty
 * and the callbacks do nothing.
 */
#include <slurm_plugin/SlurmJobWatcher.hpp>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Assert.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>

#include <plugin_sdk/JobPruner.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>

#include <slurm_plugin/FairQueue.hpp>
#include <slurm_plugin/ICommandUtils.hpp>
#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/JobState.hpp>
#include <slurm_plugin/SlurmError.hpp>
#include <slurm_plugin/SlurmJobConversion.hpp>
#include <slurm_plugin/SlurmTimeZone.hpp>

#include "SlurmText.hpp"

namespace job_launcher::impls::slurm {

namespace {

using boost::posix_time::ptime;

constexpr char kNotCritical[] =
    " (possibly because the output file is not readable at this time). This is not a critical "
    "error because Slurm isn't always ready with the information we require when we need it. "
    "And we periodically poll for jobs. ";

// scontrol's own words for an id the controller has never known or has already forgotten.
constexpr char kInvalidJobId[] = "Invalid job id specified";

// The words may stand in the message, in the "description" property or only in the full text, so
// each is searched. A match lets onUnlistedJob end a stored job as failed, so the test must not
// match a mere failure to reach Slurm.
bool isInvalidJobIdAnswer(const core::Error& error) {
  for (const std::string& text :
       {error.getMessage(), error.getProperty("description"), error.asString()}) {
    if (text.find(kInvalidJobId) != std::string::npos)
      return true;
  }
  return false;
}

void logNotCritical(const char* what, const core::Error& error) {
  // The text is put together inside the action, so the work is left to the logger. kNotCritical
  // begins and ends with a blank because it is placed between `what` and the error.
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
    return std::string(what) + kNotCritical + error.asString();
  });
}

// One value for the whole process, atomic because a test may set it while a handler reads it. It
// starts as kMetadataGrace.
std::atomic<std::int64_t>& metadataGraceSeconds() {
  static std::atomic<std::int64_t> seconds{kMetadataGrace.count()};
  return seconds;
}

// Keeps a remembered shape at a fixed size however long the node list is. The values are good only
// for comparison within one run of the program, as std::hash promises no more than that.
std::size_t shapeHash(const std::string& shape) {
  return std::hash<std::string>()(shape);
}

}  // namespace

void setMetadataGraceForTest(std::chrono::seconds grace) {
  metadataGraceSeconds() = grace.count();
}

// What counts as a change of a listed job: a pending job that starts gets a new state and so a new
// shape, while a new reason or time alone does not. The line break keeps the two fields apart, as
// in "RUNNING\nnode1".
std::string listedShape(const JobDesc& record) {
  return fieldOr(record, JobField::JobState) + "\n" + fieldOr(record, JobField::NodeList);
}

// True means that the job need not be asked for now: it is remembered with this same shape, and
// its deadline, if it has one, is still ahead. An entry whose deadline has passed stays in the map
// but no longer holds the job back.
bool PassedOverJobs::unchanged(const std::string& id, const std::string& shape) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find(id);
  return found != jobs_.end() && found->second.shape == shapeHash(shape) &&
         (!found->second.until || Clock::now() < *found->second.until);
}

// Remembers the job with no deadline, so that only a changed shape brings it back. The result
// tells the caller whether to log: First for a new id or one that was only left for a while, Again
// for one already passed over, Full when nothing was stored.
PassedOverJobs::Remembered PassedOverJobs::remember(const std::string& id,
                                                    const std::string& shape) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find(id);
  if (found != jobs_.end()) {
    // Read before the entry is replaced, since the new one has no deadline and would make every
    // job look passed over already.
    const bool before = !found->second.until;
    found->second = Entry{shapeHash(shape), std::nullopt};
    return before ? Remembered::Again : Remembered::First;
  }
  // The limit holds back new ids only; a known id was updated above even when the map is full.
  if (jobs_.size() >= limit_)
    return Remembered::Full;
  jobs_.emplace(id, Entry{shapeHash(shape), std::nullopt});
  return Remembered::First;
}

// Remembers the job up to a deadline. When the map is full a new id is dropped silently, which
// only means that the next listing asks for it again instead of waiting. Replacing an entry
// without a deadline makes a later remember() answer First once more.
void PassedOverJobs::leaveUntil(const std::string& id, const std::string& shape,
                                Clock::time_point until) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = jobs_.find(id);
  if (found != jobs_.end())
    found->second = Entry{shapeHash(shape), until};
  else if (jobs_.size() < limit_)
    jobs_.emplace(id, Entry{shapeHash(shape), until});
}

void PassedOverJobs::forget(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.erase(id);
}

// Dropping the ids Slurm no longer lists keeps the map from filling with old jobs and lets a
// reused id start afresh. erase() returns the next iterator, so the loop never steps from an
// erased entry.
void PassedOverJobs::retainOnly(const std::set<std::string>& listed) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = jobs_.begin(); it != jobs_.end();)
    it = listed.count(it->first) != 0 ? std::next(it) : jobs_.erase(it);
}

std::size_t PassedOverJobs::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

// The queues are built from the member slurmApi_, because the parameter has been moved from by
// then; slurmApi_ must therefore be declared before them in the class, and must not be null.
// Without a shared set of retired ids the watcher makes its own.
SlurmJobWatcher::SlurmJobWatcher(SlurmTimeZonePtr timeZone, std::shared_ptr<SlurmApi> slurmApi,
                                 std::shared_ptr<JobRepository> jobRepository,
                                 std::shared_ptr<JobStatusNotifier> jobStatusNotifier,
                                 std::shared_ptr<JobPruner> jobPruner,
                                 std::shared_ptr<ICommandUtils> commandUtils,
                                 std::string pluginName,
                                 std::shared_ptr<RetiredJobIds> retiredJobIds)
    : timeZone_(std::move(timeZone)),
      slurmApi_(std::move(slurmApi)),
      jobRepository_(std::move(jobRepository)),
      jobStatusNotifier_(std::move(jobStatusNotifier)),
      jobPruner_(std::move(jobPruner)),
      stopFlag_(std::make_shared<bool>(false)),
      streamMutex_(std::make_shared<std::mutex>()),
      commandUtils_(std::move(commandUtils)),
      pluginName_(std::move(pluginName)),
      retiredJobIds_(retiredJobIds ? std::move(retiredJobIds) : std::make_shared<RetiredJobIds>()),
      fetches_(std::make_shared<FairQueue>(slurmApi_->ioContext(), kFetchesAtOnce)),
      reads_(std::make_shared<FairQueue>(slurmApi_->ioContext(), kMetadataReadsAtOnce)) {}

// The flag is set under the mutex the stream was given, so the two do not race. Both are held by
// shared_ptr and can outlive the watcher. Locking a std::mutex may throw, and an exception must
// not leave a destructor.
SlurmJobWatcher::~SlurmJobWatcher() {
  try {
    std::lock_guard<std::mutex> lock(*streamMutex_);
    *stopFlag_ = true;
  } catch (...) {
    core::log::logErrorMessage("Failed to cancel job stream: unable to acquire the lock.",
                               ERROR_LOCATION);
  }
}

core::Error SlurmJobWatcher::initialize() {
  // The handlers hold the watcher weakly: the stream re-arms them for as long as it runs, and
  // the watcher's owner ends the stream by letting the watcher go.
  const std::weak_ptr<SlurmJobWatcher> weak = weak_from_this();
  // Once locked, the strong reference keeps the watcher alive until onJobs returns, even if its
  // owner lets go in the meantime.
  const GetJobsHandler onJobs = [weak](const JobList& jobs, const core::Error& error) {
    if (const std::shared_ptr<SlurmJobWatcher> self = weak.lock())
      self->onJobs(jobs, error);
  };
  return slurmApi_->streamJobs("*", onJobs, stopFlag_, streamMutex_);
}

void SlurmJobWatcher::onJobs(const JobList& jobs, const core::Error& error) {
  if (error) {
    // Nothing is known of any job this time: no status changes, the next listing follows.
    core::log::logError(error, ERROR_LOCATION);
    // Going on with no jobs would look like an empty listing: the remembered ids would be dropped
    // and every unfinished stored job asked for as unlisted.
    return;
  }
  std::set<std::string> listed;
  std::map<std::string, std::uint64_t> awaited;
  for (const auto& [id, record] : jobs) {
    // Entered before any of the skips below, since the clean-up after the loop goes by this set: a
    // skipped job is still a listed one.
    listed.insert(id);
    if (retiredJobIds_->contains(id))
      continue;
    JobPtr stored = jobRepository_->getJob(id, "*");
    // The name is missing when the summary reader found a later column cut and kept only id, owner
    // and state. Such a job may be this plugin's, so it is treated as a candidate until its full
    // record shows the name.
    const auto name = record.find(JobField::JobName);
    const std::string shape = listedShape(record);
    if (!stored && (name == record.end() || hasOwnClusterTag(name->second))) {
      // Asked for already: its fetch is queued, or it is added once its line is read.
      if (passedOver_.unchanged(id, shape) || fetches_->holds(id) || adopting(id))
        continue;
      // A submission still under way may be the one that made this job. Adding it from the listing
      // now could give the repository the same job twice.
      if (awaitsSubmissions(id, &awaited))
        continue;
      // The submission may have stored it since the look above.
      stored = jobRepository_->getJob(id, "*");
    }
    const std::string owner = fieldOr(record, JobField::UserId);
    if (stored && owner != stored->user) {
      // The listing's owner is the trusted one: this id names another user's job (Slurm gave
      // it anew, or sbatch's answer for the stored job named another job).
      markForgotten(stored, "Slurm lists job " + id + " as a job of " + owner);
      continue;
    }
    if (name != record.end()) {
      if (!hasOwnClusterTag(name->second))
        continue;
      if (stored && updateJob(record, stored))
        continue;
    }
    // Reached by a job whose name was cut, by a new job with this plugin's tag, and by a stored
    // job whose listed line was not enough for updateJob.
    fetchJob(id, owner, shape);
  }
  // Replaces the old map as a whole, so ids that are no longer listed or no longer waiting drop
  // out of it.
  awaited_.swap(awaited);
  // A retired id Slurm no longer shows may be given to a new job.
  retiredJobIds_->retainOnly(listed);
  passedOver_.retainOnly(listed);
  checkUnlistedJobs(listed);
}

// The first time an id is seen, the number of submissions begun so far is noted, and the id waits
// until those have ended. With 7 begun at that point it waits for submissions up to 7; an 8th that
// begins later does not prolong the wait, because the 7 is carried from listing to listing.
bool SlurmJobWatcher::awaitsSubmissions(const std::string& id,
                                        std::map<std::string, std::uint64_t>* awaited) const {
  const auto seen = awaited_.find(id);
  const std::uint64_t through =
      seen == awaited_.end() ? slurmApi_->submissionsBegun() : seen->second;
  if (slurmApi_->submissionsEndedThrough(through))
    return false;
  awaited->emplace(id, through);
  return true;
}

// The shape travels with the request because later listings are compared with the listed shape,
// not with one made from the fetched record.
void SlurmJobWatcher::fetchJob(const std::string& id, const std::string& owner,
                               const std::string& shape) {
  const std::weak_ptr<SlurmJobWatcher> weak = weak_from_this();
  queueFetch(id, owner, [weak, id, shape](const JobDesc& record, const core::Error& error) {
    if (const std::shared_ptr<SlurmJobWatcher> self = weak.lock())
      self->onJob(id, record, error, shape);
  });
}

void SlurmJobWatcher::queueFetch(const std::string& id, const std::string& owner,
                                 const GetJobHandler& onRecord) {
  const std::weak_ptr<SlurmJobWatcher> weak = weak_from_this();
  // `finished` is called on each path, whether the watcher is gone, the request cannot be started
  // or the answer has come, since it is how the queue learns that this turn is over.
  fetches_->add(owner, id, [weak, id, owner, onRecord](const FairQueue::Finished& finished) {
    const std::shared_ptr<SlurmJobWatcher> self = weak.lock();
    if (!self)
      return finished();
    core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
      return "Falling back to getJob() for job " + id;
    });
    const GetJobHandler onFetched = [onRecord, finished](const JobDesc& record,
                                                         const core::Error& error) {
      // The record is handled first, so that the job is already stored or remembered when the
      // queue is told that its fetch has ended.
      onRecord(record, error);
      finished();
    };
    if (core::Error error = self->slurmApi_->getJob(id, "*", onFetched, owner)) {
      core::log::logError(error, ERROR_LOCATION);
      finished();
    }
  });
}

void SlurmJobWatcher::onJob(const std::string& id, const JobDesc& record, const core::Error& error,
                            const std::string& shape) {
  if (error) {
    // A code is a bare number that another error category may use too, so it means something only
    // together with the category's name.
    const bool slurmCode = error.getName() == slurmErrorCategory().name();
    // Said once already, and skipped by every reader from now on.
    if (slurmCode && error.getCode() == static_cast<int>(SlurmErrorCode::UntrustedRecord))
      return;
    if (slurmCode && error.getCode() == static_cast<int>(SlurmErrorCode::JobNotFound)) {
      // A job the launcher did not submit (the readers skip it from now on), or one gone since
      // the listing: nothing to add, nothing wrong.
      if (record.empty()) {
        // Only the first time is logged; the call also renews the remembered shape, so the job is
        // left alone until its listed state or nodes change.
        if (passedOver_.remember(id, shape) == PassedOverJobs::Remembered::First) {
          core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>&) {
            return "Not adding job to repository: " + error.getMessage();
          });
        }
        return;
      }
      passOver(id, fieldOr(record, JobField::UserId), shape, "its record names another owner");
      return;
    }
    core::log::logErrorMessage(
        "Unable to add job to repository: an error occurred while retrieving the job.",
        ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    // Nothing is remembered here, so a passing failure does not keep the job out: the next listing
    // that shows it can ask again.
    return;
  }
  if (record.empty())
    return;
  // The job may have been stored while its fetch waited in the queue. The result of updateJob is
  // not used, as this is already the full record and there is nothing further to fetch.
  if (const JobPtr stored = jobRepository_->getJob(id, "*")) {
    updateJob(record, stored);
    return;
  }
  core::Error unreadable;
  switch (addJob(record, shape, &unreadable)) {
    case Added::Added:
    case Added::NotOurs:
      // An entry with a deadline may be left from an earlier try. It has no more use once the job
      // is stored or its id is among the ignored ones.
      passedOver_.forget(id);
      return;
    case Added::Reading:
      return;
    case Added::Unreadable:
      onUnreadable(id, record, shape, unreadable);
      return;
  }
}

void SlurmJobWatcher::onUnreadable(const std::string& id, const JobDesc& record,
                                   const std::string& shape, const core::Error& error) {
  // A job that has only just started may not have written its metadata line yet.
  if (mayStillWriteMetadata(record)) {
    logNotCritical("Unable to add job to repository due to a parsing issue", error);
    // Until then an unchanged job is skipped; one whose state or nodes change is read at the next
    // listing without waiting.
    passedOver_.leaveUntil(id, shape, PassedOverJobs::Clock::now() + kMetadataRetry);
    return;
  }
  passOver(id, fieldOr(record, JobField::UserId), shape, error.getMessage());
}

void SlurmJobWatcher::adoptJob(const JobDesc& record) {
  const std::string id = fieldOr(record, JobField::JobId);
  const std::string shape = listedShape(record);
  core::Error unreadable;
  if (addJob(record, shape, &unreadable) == Added::Unreadable)
    onUnreadable(id, record, shape, unreadable);
}

bool SlurmJobWatcher::adopting(const std::string& id) const {
  std::lock_guard<std::mutex> lock(adoptingMutex_);
  return adopting_.count(id) != 0;
}

// The mark covers the time when the job is known neither to the repository nor to the fetch queue
// because its metadata line is still being read. insert() reports false for an id already marked,
// so of two callers only one goes on to read.
bool SlurmJobWatcher::startAdopting(const std::string& id) {
  std::lock_guard<std::mutex> lock(adoptingMutex_);
  return adopting_.insert(id).second;
}

void SlurmJobWatcher::stopAdopting(const std::string& id) {
  std::lock_guard<std::mutex> lock(adoptingMutex_);
  adopting_.erase(id);
}

void SlurmJobWatcher::passOver(const std::string& id, const std::string& owner,
                               const std::string& shape, const std::string& why) {
  switch (passedOver_.remember(id, shape)) {
    case PassedOverJobs::Remembered::First:
      core::log::logWarningMessage("Passing over job " + id +
                                       (owner.empty() ? std::string() : " of " + owner) +
                                       ", which is named as this plugin's job but is not one (" +
                                       why + "); it is read again only when Slurm lists it changed",
                                   ERROR_LOCATION);
      return;
    case PassedOverJobs::Remembered::Again:
      return;
    case PassedOverJobs::Remembered::Full:
      // exchange() returns the former value, so the warning is written once in the watcher's life,
      // even if two callers find the map full together.
      if (!passedOverFull_.exchange(true)) {
        core::log::logWarningMessage(
            "More than " + std::to_string(kPassedOverLimit) +
                " listed jobs are named as this plugin's jobs without being any; those beyond "
                "are read again at every listing",
            ERROR_LOCATION);
      }
      return;
  }
}

bool SlurmJobWatcher::mayStillWriteMetadata(const JobDesc& record) const {
  std::string status;
  std::string message;
  // A pending job has written no output yet. Answering false is enough for it, since starting
  // changes its state and thereby its shape, which has it read again.
  if (JobState::toJobStatus(record, &status, &message) || status == "Pending")
    return false;
  const ptime start = timeZone_->toUtc(fieldOr(record, JobField::StartTime));
  if (start.is_special())
    return false;
  // Either way: the cluster's clock may be a little ahead of this host's.
  const boost::posix_time::time_duration grace =
      boost::posix_time::seconds(static_cast<long>(metadataGraceSeconds().load()));
  const ptime now = core::date_time::currentTimeWithMicroseconds();
  // With a grace of 60 seconds, a job that started 40 seconds ago, or seems to start 40 seconds
  // from now, may still write its line; one that started 90 seconds ago may not.
  return start > now - grace && start < now + grace;
}

// Returns true when the record was enough and false when the caller should fetch the full one. A
// null job is handed on for adoption and counts as handled. The job's lock is held to the end, so
// status, host and exit code change together.
bool SlurmJobWatcher::updateJob(const JobDesc& record, const JobPtr& job) {
  if (!job) {
    adoptJob(record);
    return true;
  }

  JobLock lock = job->acquireLock();
  std::string status;
  std::string message;
  if (core::Error error = JobState::toJobStatus(record, &status, &message)) {
    core::log::logErrorMessage("Failed to get job status for job " + job->id, ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  if (needsJobMetadata(record, *job))
    readStoredJobMetadata(record, status, job);

  ptime lastUpdate(boost::posix_time::not_a_date_time);
  if (core::Error error = getLastUpdateTime(record, status, *timeZone_, &lastUpdate)) {
    core::log::logErrorMessage("Failed to get last update time for job " + job->id, ERROR_LOCATION);
    core::log::logError(error, ERROR_LOCATION);
    return false;
  }
  // A change made here must carry a time the notifier accepts.
  const auto raiseTime = [&]() {
    // If the job already carries 12:00:05 and the record yields 12:00:03, the present time is
    // taken instead. A job without a time yet keeps the record's.
    if (!job->lastUpdateTime.is_special() && lastUpdate < job->lastUpdateTime)
      lastUpdate = core::date_time::currentTimeWithMicroseconds();
  };

  const bool terminal = isFinalJobStatus(status);
  // The exit code is set only on the step from an unfinished to a final status; later listings of
  // the finished job leave it alone.
  if (terminal && !isFinalJobStatus(job->status)) {
    std::optional<int> exitCode;
    std::optional<int> signal;
    // "1:0" gives exit code 1 and signal 0, which is complete. A bare "1" gives no signal, so a
    // failed job with it returns false below, before its exit code, host or status has been
    // touched.
    parseExitCode(fieldOr(record, JobField::ExitCode), &exitCode, &signal);
    // A failure without its cause: the full record tells more.
    if (status == "Failed" && !signal && exitCode.value_or(1) != 0)
      return false;
    // The shell's convention for a death by signal: "0:9" becomes exit code 137.
    if (signal && *signal != 0)
      job->exitCode = 128 + *signal;
    else
      job->exitCode = exitCode;
    raiseTime();
  }
  const std::string node = fieldOr(record, JobField::NodeList);
  // An empty node list does not erase a host that is already known.
  if (!node.empty() && node != job->host) {
    job->host = node;
    raiseTime();
  }
  jobStatusNotifier_->updateJobStatus(lock, job, status, lastUpdate, message, std::string());
  if (terminal)
    schedulePruning(lock, job);
  return true;
}

void SlurmJobWatcher::readStoredJobMetadata(const JobDesc& record, const std::string& status,
                                            const JobPtr& job) {
  // Any user can name a job as this plugin's and leave its metadata line out: once the job has
  // run a while, it is read again only when the listing shows it changed, and once it is over
  // only once more.
  const std::size_t shape = shapeHash(listedShape(record));
  const auto failed = job->pluginData.find(kMetadataUnreadKey);
  // The pointer form of any_cast gives null for a value of another type instead of throwing, so an
  // odd entry counts as no entry.
  const std::size_t* failedAt =
      failed == job->pluginData.end() ? nullptr : boost::any_cast<std::size_t>(&failed->second);
  const auto tried = job->pluginData.find(kMetadataTriedKey);
  const std::chrono::steady_clock::time_point* triedAt =
      tried == job->pluginData.end()
          ? nullptr
          : boost::any_cast<std::chrono::steady_clock::time_point>(&tried->second);
  const bool again =
      triedAt == nullptr || std::chrono::steady_clock::now() >= *triedAt + kMetadataRetry;
  // An unfinished job that failed at this same shape is read again only if kMetadataRetry has
  // passed since the last try and it is still within its grace time. A changed shape or a final
  // status goes straight on to the read.
  if (!isFinalJobStatus(status) && failedAt != nullptr && *failedAt == shape &&
      !(again && mayStillWriteMetadata(record)))
    return;
  // The metadata line is in the file Slurm writes for the stored job, read as its owner.
  const JobDesc described = metadataDescription(record, *job, *commandUtils_);
  const std::weak_ptr<SlurmJobWatcher> weak = weak_from_this();
  const std::shared_ptr<SlurmApi> slurmApi = slurmApi_;
  // The read takes the API by reference, so the API is held strongly, while the watcher is held
  // weakly and may go before the line arrives. This only queues the read; its result is taken up
  // in onStoredJobRead under a fresh lock.
  reads_->add(job->user, job->id,
              [weak, slurmApi, job, described, shape](const FairQueue::Finished& finished) {
                readJobMetadataLine(
                    *slurmApi, described,
                    [weak, job, described, shape, finished](const MetadataLine& line) {
                      if (const std::shared_ptr<SlurmJobWatcher> self = weak.lock())
                        self->onStoredJobRead(job, described, shape, line);
                      finished();
                    });
              });
}

void SlurmJobWatcher::onStoredJobRead(const JobPtr& job, const JobDesc& described,
                                      std::size_t shape, const MetadataLine& line) {
  JobLock lock = job->acquireLock();
  // An earlier read may have filled in the metadata while this one waited for its turn.
  if (job->pluginData.count(JobField::PopulatedJobMetadataKey) != 0)
    return;
  if (core::Error error = takeJobMetadata(described, line, job)) {
    logNotCritical("Unable to update job metadata due to a parsing issue", error);
    // The shape and the time of this failure are what readStoredJobMetadata checks before it
    // queues another read. The steady clock is used so that a change of the system time does not
    // shift the retry.
    job->pluginData[kMetadataUnreadKey] = shape;
    job->pluginData[kMetadataTriedKey] = std::chrono::steady_clock::now();
  }
}

// Reading means that the outcome is not known yet and onAdoptionRead will settle it; only
// Unreadable leaves something for the caller to do. The record must hold an exit code, and
// `unreadable` may be null.
SlurmJobWatcher::Added SlurmJobWatcher::addJob(const JobDesc& record, const std::string& shape,
                                               core::Error* unreadable) {
  if (record.find(JobField::ExitCode) == record.end())
    core::assertionFailed("job.find(JobField::ExitCode) != job.end()", BOOST_CURRENT_FUNCTION,
                          __FILE__, __LINE__);
  // Another plugin's job whose name the listing could not show: asked for once only, and its
  // output never read.
  if (!hasOwnClusterTag(fieldOr(record, JobField::JobName))) {
    // The parsers return no job for an ignored id, so its later records are not examined again.
    ignoredJobIds().insert(fieldOr(record, JobField::JobId));
    return Added::NotOurs;
  }
  JobPtr job;
  if (core::Error error = slurmJobToJob(record, *timeZone_, &job)) {
    if (unreadable != nullptr)
      *unreadable = error;
    return Added::Unreadable;
  }
  if (!isLauncherJob(job)) {
    ignoredJobIds().insert(job->id);
    return Added::NotOurs;
  }
  if (!needsJobMetadata(record, *job)) {
    storeNewJob(job);
    return Added::Added;
  }
  // Added once its line is read, in the owner's turn.
  if (!startAdopting(job->id))
    return Added::Reading;
  const JobDesc described = metadataDescription(record, *job, *commandUtils_);
  const std::weak_ptr<SlurmJobWatcher> weak = weak_from_this();
  const std::shared_ptr<SlurmApi> slurmApi = slurmApi_;
  const bool queued = reads_->add(
      job->user, job->id,
      [weak, slurmApi, record, shape, described, job](const FairQueue::Finished& finished) {
        readJobMetadataLine(
            *slurmApi, described,
            [weak, record, shape, described, job, finished](const MetadataLine& line) {
              if (const std::shared_ptr<SlurmJobWatcher> self = weak.lock())
                self->onAdoptionRead(record, shape, described, line, job);
              finished();
            });
      });
  // Without a queued read no callback will come to take the mark off, and onJobs would skip this
  // id for as long as it stayed.
  if (!queued)
    stopAdopting(job->id);
  return Added::Reading;
}

void SlurmJobWatcher::onAdoptionRead(const JobDesc& record, const std::string& shape,
                                     const JobDesc& described, const MetadataLine& line,
                                     const JobPtr& job) {
  core::Error error;
  {
    // The inner scope gives the lock back before storeNewJob, which locks the job itself.
    JobLock lock = job->acquireLock();
    error = takeJobMetadata(described, line, job);
  }
  if (error) {
    // Left or passed over before the mark goes, so that no listing in between asks again.
    onUnreadable(job->id, record, shape, error);
    stopAdopting(job->id);
    return;
  }
  passedOver_.forget(job->id);
  // Stored before the mark goes: a listing in between must not take it for new.
  storeNewJob(job);
  stopAdopting(job->id);
}

void SlurmJobWatcher::storeNewJob(const JobPtr& job) {
  JobLock lock = job->acquireLock();
  if (!jobPruner_->shouldPruneJob(lock, job)) {
    if (!jobRepository_->addJob(job))
      core::log::logErrorMessage("Unable to add job to repository.", ERROR_LOCATION);
  } else {
    // Over already: announced this once, then left alone while Slurm still lists it.
    retiredJobIds_->insert(job->id);
  }

  // The values are copied and the job's own are blanked, so that the notifier sees the first
  // status as a change from nothing rather than as one the job already has.
  const ptime time = job->lastUpdateTime;
  const std::string status = job->status;
  const std::string message = job->statusMessage;
  job->lastUpdateTime = ptime(boost::posix_time::not_a_date_time);
  job->status.clear();
  job->statusMessage.clear();
  jobStatusNotifier_->updateJobStatus(lock, job, status, time, message, std::string());
}

// Finished jobs pass here again at later listings; the key in the job's data lets only the first
// call reach the pruner. The caller must hold the job's lock, as the data is read and written.
void SlurmJobWatcher::schedulePruning(const JobLock& lock, const JobPtr& job) {
  if (job->pluginData.count(kPruningScheduledKey) != 0)
    return;
  job->pluginData[kPruningScheduledKey] = true;
  jobPruner_->scheduleJobPruning(lock, job);
}

void SlurmJobWatcher::checkUnlistedJobs(const std::set<std::string>& listed) {
  // A job whose submission Slurm answered after this listing began may be missing from it only
  // because Slurm had not queued it when the listing was taken: the next listing shows it. A
  // job without the mark came from a listing or a record, so Slurm had it before this one.
  const std::uint64_t listing = slurmApi_->listingsStarted();
  // With listing 5 as the latest started, a job marked 5 is left for the next listing, while one
  // marked 4 should have been in this one and is asked for. The mark must be stored as exactly
  // std::uint64_t, or the cast gives null and the job counts as unmarked.
  const auto acceptedDuringListing = [listing](const Job& job) {
    const auto mark = job.pluginData.find(kAcceptedAfterListingKey);
    if (mark == job.pluginData.end())
      return false;
    const std::uint64_t* after = boost::any_cast<std::uint64_t>(&mark->second);
    return after && *after >= listing;
  };
  std::vector<std::string> unlisted;
  // The ids are gathered first, with one job locked at a time, and the requests are queued
  // afterwards with no job lock held. A job may leave the repository in between, hence the second
  // look-up below.
  for (const JobPtr& job : jobRepository_->getJobs("*")) {
    JobLock lock = job->acquireLock();
    if (!isFinalJobStatus(job->status) && listed.count(job->id) == 0 &&
        !acceptedDuringListing(*job))
      unlisted.push_back(job->id);
  }
  const std::weak_ptr<SlurmJobWatcher> weak = weak_from_this();
  for (const std::string& id : unlisted) {
    const JobPtr job = jobRepository_->getJob(id, "*");
    if (!job)
      continue;
    std::string owner;
    {
      JobLock lock = job->acquireLock();
      owner = job->user;
    }
    queueFetch(id, owner, [weak, id](const JobDesc& record, const core::Error& error) {
      if (const std::shared_ptr<SlurmJobWatcher> self = weak.lock())
        self->onUnlistedJob(id, record, error);
    });
  }
}

void SlurmJobWatcher::onUnlistedJob(const std::string& id, const JobDesc& record,
                                    const core::Error& error) {
  if (!error) {
    // There is no listed shape to pass on. The empty one matches none that listedShape makes,
    // since those hold at least a line break, so it cannot hold the job back at a later listing.
    onJob(id, record, error, std::string());
    return;
  }
  const JobPtr job = jobRepository_->getJob(id, "*");
  if (!job)
    return core::log::logError(error, ERROR_LOCATION);
  // Only scontrol's definite answers end the job; a failure to ask says nothing about it.
  if (isInvalidJobIdAnswer(error))
    return markForgotten(job, "Slurm no longer knows job " + id);
  // Slurm has the id, but its job is not a launcher job (or not one to be read): the stored job,
  // whose id came from sbatch's answer, is not that job.
  const bool slurmCode = error.getName() == slurmErrorCategory().name();
  if (slurmCode &&
      ((record.empty() && error.getCode() == static_cast<int>(SlurmErrorCode::JobNotFound)) ||
       error.getCode() == static_cast<int>(SlurmErrorCode::UntrustedRecord)))
    return markForgotten(job, "Slurm's job " + id + " is not this launcher job");
  core::log::logError(error, ERROR_LOCATION);
}

// Does nothing to a job that is already final, which matters because onJobs can come here at each
// listing for the same id.
void SlurmJobWatcher::markForgotten(const JobPtr& job, const std::string& why) {
  JobLock lock = job->acquireLock();
  if (isFinalJobStatus(job->status))
    return;
  core::log::logWarningMessage(why + "; it is marked as failed", ERROR_LOCATION);
  ptime now = core::date_time::currentTimeWithMicroseconds();
  // The time must not run backwards: if the job already carries a later time than this host's
  // clock shows, that time is used again.
  if (!job->lastUpdateTime.is_special() && now < job->lastUpdateTime)
    now = job->lastUpdateTime;
  jobStatusNotifier_->updateJobStatus(lock, job, "Failed", now, kForgottenJobMessage,
                                      std::string());
  schedulePruning(lock, job);
}

}  // namespace job_launcher::impls::slurm
