// The job record every part of the plugin SDK and every plugin shares, with its JSON form:
// the wire format of submissions and job states and the format of the job files plugins keep.
// A job reachable from several threads is read and changed only under acquireLock().

#ifndef PLUGIN_SDK_JOB_HPP
#define PLUGIN_SDK_JOB_HPP

#include <plugin_sdk/Container.hpp>
#include <plugin_sdk/JobRecords.hpp>
#include <plugin_sdk/Mount.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace job_launcher::impls {

class Job;
using JobPtr = std::shared_ptr<Job>;

// The job's mutex. Whoever takes it may change the job, so every lock marks the job's kept
// JSON text as old and counts as a change; only Job::acquireLockToRead takes it without.
class JobMutex {
 public:
  void lock() {
    mutex_.lock();
    marked();
  }
  bool try_lock() {
    if (!mutex_.try_lock())
      return false;
    marked();
    return true;
  }
  void unlock() { mutex_.unlock(); }

  // Counts what may change what a listing of jobs shows: every lock of any job but those
  // taken to read, and every job added to or removed from a repository, counted after the
  // change (noteChange). A listing made while the count stayed the same, under each job's
  // lock, still shows every job as it is as long as the count stays.
  static std::uint64_t changeCount() { return changes_.load(); }
  static void noteChange() { changes_.fetch_add(1); }

 private:
  friend class Job;
  void marked() {
    textCurrent_ = false;
    readOnly_ = false;
    noteChange();
  }

  inline static std::atomic<std::uint64_t> changes_{0};
  boost::mutex mutex_;
  // Both guarded by mutex_: whether the kept text still shows the job, and whether the holder
  // took the lock only to read.
  bool textCurrent_ = false;
  bool readOnly_ = false;
};
using JobLock = boost::unique_lock<JobMutex>;

// "%Y-%m-%dT%H:%M:%S%FZ": the fraction only when not zero, six digits.
constexpr char kJobTimeFormat[] = "%Y-%m-%dT%H:%M:%S%FZ";
bool parseJobTime(const std::string& text, boost::posix_time::ptime* time);

// "Failed", "Finished", "Killed" or "Canceled": the job has ended and its status stays.
bool isFinalJobStatus(const std::string& status);

class Job {
 public:
  Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Points *job at a new job before reading, so after a failure it holds a partly filled
  // one that callers discard. `strict` (a submission or a job file) requires "name" and
  // something to run.
  static core::Error fromJson(const core::json::Object& json, JobPtr* job, bool strict);
  // Reads a job from its compact text member by member, without a document for the whole
  // job, and answers true when it read exactly what fromJson reads from the text's object
  // without an error. False (with *job unspecified) for text not in the JSON writer's form, a
  // member given twice, or any value fromJson would refuse or take in another way; such text
  // is read with fromJson, which also gives the error. A member the job does not have goes to
  // `other` (its decoded name and its value's text), which answers false to have the text read
  // with fromJson instead.
  using OtherMember = std::function<bool(std::string_view name, std::string_view value)>;
  static bool fromJsonText(std::string_view text, JobPtr* job, bool strict,
                           const OtherMember& other = OtherMember());
  core::json::Object toJson() const;
  // The compact text of toJson(), written straight from the fields. With `fields`, only the
  // members it names are written, and "id".
  std::string toJsonText(const std::set<std::string>* fields = nullptr) const;

  JobLock acquireLock();
  // The lock for a holder that only reads the job and may keep its text (appendJsonText):
  // nothing may change the job under it. Relocking it through the returned lock takes the
  // ordinary lock.
  JobLock acquireLockToRead();

  // Appends toJsonText(fields) to `text`. Under a lock from acquireLockToRead the job's full
  // text is kept and rendered again only after someone else took the job's lock, and the
  // fields are cut from it; under any other lock it is written anew.
  void appendJsonText(const JobLock& lock, std::string* text,
                      const std::set<std::string>* fields = nullptr);

  // "*" matches every job.
  bool matchesUser(const std::string& user) const;
  // Empty matches; more tags than the job has never match; else each must be a job tag.
  bool matchesTags(const std::vector<std::string>& tags) const;
  // The value of the first configuration entry with that name.
  bool getJobConfigValue(const std::string& name, std::string* value) const;

  std::string id;
  std::string cluster;
  std::string name;
  std::string user;
  std::string group;
  std::vector<std::string> queues;
  std::string workingDirectory;
  std::optional<Container> container;
  std::vector<InitContainer> initContainers;
  std::string host;
  std::vector<PlacementConstraint> placementConstraints;
  std::vector<ExposedPort> exposedPorts;
  std::vector<Mount> mounts;
  std::vector<JobConfig> config;
  std::vector<ResourceLimit> resourceLimits;
  std::string status;
  std::string statusMessage;
  std::string statusCode;
  std::optional<int> pid;
  std::optional<int> exitCode;
  std::string command;
  std::string exe;
  std::vector<std::string> args;
  std::string stdin;
  std::vector<std::string> tags;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string stdoutFile;
  std::string stderrFile;
  boost::posix_time::ptime lastUpdateTime;
  boost::posix_time::ptime submissionTime;
  // A plugin's own values; never part of the JSON form.
  std::map<std::string, boost::any> pluginData;
  core::json::Object metadata;
  std::string resourceProfile;
  bool systemJob = false;
  std::string instanceId;

 private:
  JobMutex mutex_;
  // toJsonText() as of the last lock taken to read (guarded by the job's lock).
  std::string text_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_HPP
