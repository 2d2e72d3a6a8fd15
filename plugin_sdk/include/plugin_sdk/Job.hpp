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

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace job_launcher::impls {

class Job;
using JobPtr = std::shared_ptr<Job>;
using JobLock = boost::unique_lock<boost::mutex>;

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
  core::json::Object toJson() const;
  // The compact text of toJson(), written straight from the fields. With `fields`, only the
  // members it names are written, and "id".
  std::string toJsonText(const std::set<std::string>* fields = nullptr) const;

  JobLock acquireLock();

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
  boost::mutex mutex_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_HPP
