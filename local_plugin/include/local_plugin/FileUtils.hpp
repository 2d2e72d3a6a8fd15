// What the Local plugin keeps in its scratch directory:
//   jobs/<host>/<id>.job   one file per job of this node (the job's JSON plus "originalHost"
//                          and "cgroupPath"), so that jobs survive a restart
//   jobs/<host>/heartbeat  and addrs: this node's load-balancing files
//   output/<user>/         default output files of jobs that name none, owned by the user
// Several hosts may share the directory; each writes only below its own node directory and
// loads only its own job files. The fields never change after construction and there is no
// lock: job-file writes and deletions run under the job's own lock, passed in to check it.

#ifndef LOCAL_PLUGIN_FILE_UTILS_HPP
#define LOCAL_PLUGIN_FILE_UTILS_HPP

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <core/FileSerializer.hpp>
#include <plugin_sdk/Job.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace job_launcher::impls::local {

// An exclusive lock on a node directory's lock file, held until destroyed.
class NodeDirectoryLock {
 public:
  explicit NodeDirectoryLock(int fd) : fd_(fd) {}
  ~NodeDirectoryLock();
  NodeDirectoryLock(const NodeDirectoryLock&) = delete;
  NodeDirectoryLock& operator=(const NodeDirectoryLock&) = delete;

 private:
  int fd_;
};

class FileUtils {
 public:
  // A host name holding "/" or ".." gives an empty node directory (and an ERROR line).
  FileUtils(const std::string& hostname, const core::FilePath& scratchPath,
            bool saveUnspecifiedOutput);

  // Creates jobs, jobs/<host> (both 0700) and output (0755) as needed and resets their modes.
  core::Error initialize() const;
  // Locks this node's directory for the plugin's life (its file "lock"): a second plugin on
  // the same directory would take this one's running jobs for a previous run's and kill them.
  // Code EWOULDBLOCK, naming the directory, when another process holds it; where the lock
  // cannot be taken otherwise (a file system without locks) it runs without one, with a
  // WARNING.
  core::Error lockNodeDirectory(std::unique_ptr<NodeDirectoryLock>* pLock) const;

  // Rewrites the job's file in full, atomically; nothing for a job of another node. A failure
  // is returned, and logged unless `logFailure` is false; the job in memory is unchanged.
  // `sync` says what the write waits for (core::AtomicWriteSync).
  core::Error writeJobToFile(
      JobLock& jobLock, const JobPtr& job, bool logFailure = true,
      core::AtomicWriteSync sync = core::AtomicWriteSync::FileAndDirectory) const;
  // Flushes this node's job directory, for job files written without it.
  core::Error syncJobDirectory() const;
  // What writeJobToFile writes: the job's JSON plus "originalHost" and, when recorded,
  // "cgroupPath" and "processIdentity"; empty for a job of another node.
  std::string jobFileText(const JobPtr& job) const;
  // Code 71 (description "Could not deserialize job json for file <path>") for a file that
  // is not a JSON object; the job reader's own error for one that is not a valid job.
  core::Error loadJobFromFile(const core::FilePath& path, JobPtr* pJob) const;
  // Appends every loadable "<name>.job" of this node's directory; files that fail are logged
  // and skipped. The temporary files of rewrites that a crash interrupted are removed. Only a
  // failure to list the directory is returned, and ECANCELED as soon as `stopped` (when given)
  // answers true. Call it while holding the node directory's lock.
  core::Error loadJobsFromFile(std::vector<JobPtr>* pJobs,
                               const std::function<bool()>& stopped = {}) const;
  // Removes the job file and the job's output files below the output directory, the latter
  // as the job's user. Nothing for a job of another node. Failures are only logged.
  void deleteJobFiles(JobLock& jobLock, const JobPtr& job) const;
  // Removes the file as `user`, only when it lies below the output directory.
  void deleteJobOutputFile(const std::string& user, const core::FilePath& path) const;

  // `outputFile` when given; else, with save-unspecified-output, output/<user>/<id>.<suffix>
  // (the user's directory created first); else, or when that fails, the empty path.
  core::FilePath getJobOutputPath(const std::string& user, const std::string& jobId,
                                  const std::string& outputFile, const std::string& suffix) const;
  // Standard output, then standard error.
  std::pair<core::FilePath, core::FilePath> getJobOutputPaths(const JobPtr& job) const;
  // Creates output/<user> (0700, owned by the user when we run as root) through the sandbox
  // helper; success when the directory exists afterwards, whoever made it.
  core::Error ensureUserOutputDirectory(const std::string& user) const;
  core::FilePath getUserOutputDirectory(const std::string& user) const;

  core::FilePath getJobFilePath(const JobPtr& job) const;
  // The shared "jobs" directory: one directory per host below it.
  const core::FilePath& getJobsPath() const { return jobsPath_; }
  core::FilePath getHeartbeatFilePath() const;
  core::FilePath getAddressesFilePath() const;

  // Rewrites the empty heartbeat file, so that its modification time advances.
  core::Error touchHeartbeatFile() const;
  // A compact JSON array of the addresses, in order.
  core::Error writeIpAddressesToFile(const std::vector<std::string>& addresses) const;
  // Success when the file is absent.
  core::Error removeHeartbeatFile() const;
  core::Error removeAddressesFile() const;
  // A peer's "addrs" file. A text that does not parse: its parse error under the message
  // "Failed to parse IP addresses."; a value other than an array of strings: the "jsonrpc"
  // error 9. `pAddresses` changes only on success.
  core::Error readIpAddressesFromFile(const core::FilePath& path,
                                      std::vector<std::string>* pAddresses) const;

 private:
  // Whether the job was accepted by this node or is hosted here now.
  bool isOwnJob(const JobPtr& job, std::string* pOriginalHost) const;
  core::Error writeJobText(const JobPtr& job, const std::string& text, bool logFailure,
                           core::AtomicWriteSync sync) const;

  std::string hostname_;
  core::FilePath scratchPath_;
  bool saveUnspecifiedOutput_;
  core::FilePath jobsPath_;
  core::FilePath nodeJobsPath_;
  core::FilePath outputPath_;
};

// Reports an assertion failure when the caller does not hold the job's lock.
void checkJobLock(const JobLock& jobLock);

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_FILE_UTILS_HPP
