// The plugin's form of what the Slurm tools print about jobs, nodes and resource use, and the
// readers of that text: scontrol's one-line job and node records, squeue's fixed-width
// summary, sstat's "|"-separated line, and exit code texts. Only jobs named with the
// launcher's prefix are kept; other jobs' ids are remembered so that they are skipped cheaply
// from then on.
//
// What decides which job a record is, and whose: every user writes the free texts of a job
// (name, comment, working directory, output paths), and those may hold " Key=" and line
// breaks. The fixed-width summary is read by position, each line exactly as wide as its
// columns, so a text that squeue cuts to its column cannot make a line of another job: its
// job id and owner id are the trusted ones. A key=value record is taken only when it starts
// with its own "JobId=", names no field the plugin reads twice, and its id and owner agree
// with that summary. squeue's key=value form is never asked for: nothing in it tells a job's
// own fields from a user's text.

#ifndef SLURM_PLUGIN_SLURM_JOBS_HPP
#define SLURM_PLUGIN_SLURM_JOBS_HPP

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <core/ThreadsafeSet.hpp>

namespace job_launcher::impls::slurm {

// One job: Slurm field name to value text, as Slurm printed it unless a reader says otherwise.
using JobDesc = std::map<std::string, std::string>;
// The jobs of one listing by job id text; a later record of the same id replaces the earlier.
using JobList = std::map<std::string, JobDesc>;
// Node host name to that node's fields.
using NodeDesc = std::map<std::string, std::map<std::string, std::string>>;

// A job step's averages as sstat prints them (units are Slurm's).
struct SlurmMetric {
  std::string aveCpu;
  std::string aveVmSize;
  std::string aveRss;
};

// The job field names; each constant holds its own name.
struct JobField {
  static const std::string JobId;
  static const std::string JobName;
  static const std::string UserId;
  static const std::string JobState;
  static const std::string Reason;
  static const std::string SubmitTime;
  static const std::string EligibleTime;
  static const std::string LastSchedEval;
  static const std::string StartTime;
  static const std::string EndTime;
  static const std::string ExitCode;
  static const std::string NodeList;
  static const std::string Partition;
  static const std::string WorkDir;
  static const std::string StdOut;
  static const std::string StdErr;
  static const std::string StdIn;
  static const std::string TRES;
  static const std::string ReqTRES;
  static const std::string TresPerJob;
  static const std::string Comment;
  // Launcher job properties that Slurm does not keep; the job's metadata record carries them.
  static const std::string Arguments;
  static const std::string Command;
  static const std::string Environment;
  static const std::string Exe;
  static const std::string Group;
  static const std::string Image;
  static const std::string Mounts;
  static const std::string Tags;
  static const std::string VexmoorConstraints;
  // The key in a launcher job's miscellaneous data that batch submission sets.
  static const std::string PopulatedJobMetadataKey;
};

// Every name of JobField, in declaration order.
const std::vector<std::string>& jobFieldNames();

struct NodeField {
  static const std::string NodeHostName;
  static const std::string NodeAddr;
};

// "[Vexmoor Launcher] ": every job the plugin submits is named with it.
const std::string& launcherJobNamePrefix();

// Ids of jobs known not to be the launcher's. Entries leave it only when a complete listing
// of every user's jobs no longer shows them (an id can then be reused by a launcher job).
core::thread::ThreadsafeSet<std::string>& ignoredJobIds();

// Ids of jobs whose own Slurm record could not be trusted (see above): skipped by every reader
// and never asked about again, pruned as the ignored set is.
class UntrustedJobIds {
 public:
  // True when `id` was not in the set before.
  bool add(const std::string& id);
  bool contains(const std::string& id) const;
  void retainOnly(const std::set<std::string>& keep);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};
UntrustedJobIds& untrustedJobIds();

// Where the key=value reader takes the next field to start at or after `from`: the blank
// before a key, which is an upper-case letter and at least one more letter, ":", "/" or "_",
// then "=". npos when there is none; `valueStart`, when given, receives where its value starts.
// The one definition of a field's start: the reader splits at it, and submissions refuse texts
// that hold it (recordBreakIn).
std::size_t findFieldStart(std::string_view line, std::size_t from,
                           std::size_t* valueStart = nullptr);

// What of `text`, printed as a value inside a one-line scontrol record, would not read back as
// part of it: its first line break (which starts another record) or field start (findFieldStart,
// which starts another field), as `text` holds it; empty when the whole text reads back.
std::string recordBreakIn(std::string_view text);

// The fields of one key=value line: the first key ends at the first "="; every later one
// starts where findFieldStart says. A value runs to the blank before the next key. A key seen
// twice keeps the later value and, when `repeated` is given, is added to it once.
void parseSlurmFields(const std::string& line, JobDesc* fields,
                      std::set<std::string>* repeated = nullptr);

// True when `fields` has `field`; otherwise DEBUG "Object returned from Slurm does not contain
// field" with objType and field.
bool hasSlurmField(const std::string& objType, const JobDesc& fields, const std::string& field);

// The id a job record starts with ("JobId=<id>" up to the first blank); empty when the line
// does not start with "JobId=". A later "JobId=" in the line is a user's text.
std::string leadingJobId(const std::string& line);

// One scontrol job line. A launcher job replaces `job` with its fields, "JobName" without the
// prefix (and with "Comment" appended first, less the blank scontrol prints after it, then
// emptied); another job is remembered as ignored and leaves `job` untouched, as does an
// ignored or untrusted id. The id looked up is the one the line starts with. Code 3 when
// "JobId", "JobName" or "UserId" is missing; code 9 (untrusted, `job` untouched) when the line
// does not start with "JobId=", or names one of jobFieldNames() twice. `pJobId`, when given,
// receives the line's job id whenever it has one.
core::Error doParseJob(const std::string& line, JobDesc* job, std::string* pJobId = nullptr);

// One scontrol job record, with every field the plugin reads checked (code 3 when one is
// missing); "UserId" loses its "(uid)" and a "(null)" node list becomes empty.
core::Error parseSlurmJob(const std::string& line, JobDesc* job);

// scontrol's whole job output: every good launcher record is added; never fails. With
// `listed` (a summary listing of the cluster's jobs), a record is added only when the listing
// holds its id with the same owner and no other line of the output claims that id with that
// owner: a line break in one job's texts can make lines that read as another job's record.
core::Error parseSlurmJobs(const std::string& output, JobList* jobs,
                           const JobList* listed = nullptr);

// scontrol's whole node output. Code 3, `nodes` untouched, when a record lacks
// "NodeHostName" or "NodeAddr"; otherwise `nodes` holds exactly the records read.
core::Error parseSlurmNode(const std::string& output, NodeDesc* nodes);

// sstat's line: exactly three texts between runs of "|", else code 3 and `metric` untouched.
core::Error parseSlurmMetrics(const std::string& output, SlurmMetric* metric);

// An exit code text "code:signal" (runs of ":" count as one) or "code". A part that is not a
// decimal integer stays absent; any other number of parts leaves both absent (DEBUG).
void parseExitCode(const std::string& text, std::optional<int>* exitCode,
                   std::optional<int>* signal);

// The long summary's name column holds only as much of the name as tells a launcher job of
// this plugin from others: the prefix and the cluster tag (at least "cluster[", which tells a
// tagged name from an untagged one). A longer name is cut by squeue, a line break after that
// point never reaches the listing at all.
std::size_t longSummaryNameWidth();
// squeue's --Format argument of the long summary, for the current plugin name.
std::string longSummaryFormat();
// The width of squeue's long summary line, which the reader depends on exactly.
std::size_t longSummaryLength();

// One fixed-width squeue summary line (longSummaryFormat()). Code 3 for another length or
// unusable values; code 5, with `job` holding only "JobId", "UserId" and "JobState", when a
// value fills a column that may have been cut (the job id, a time, the node list); a name or
// reason that fills its column is kept as cut. `pJobId` as for doParseJob.
core::Error parseLongSummary(const std::string& line, JobDesc* job, std::string* pJobId = nullptr);

// The exit_code column, Slurm's wait status: "c:s" kept; a status whose low seven bits name a
// signal is "0:<signal>" (the core-dump bit is not part of it), any other "<status>>8>:0", as
// scontrol prints them; anything else is code 3.
core::Error parseSummaryExitCode(const std::string& text, std::string* exitCode);

// squeue's whole fixed-width output: every launcher job read (a cut one with its id, owner
// and state alone) is added; bad lines are dropped, a code 5 is logged at WARNING. `pJobIds`,
// when given, receives the id of every line that had one, other users' jobs included. Never
// fails.
core::Error parseJobSummaries(const std::string& output, JobList* jobs,
                              std::set<std::string>* pJobIds = nullptr);

// What the summary reader asks of the system, replaceable in tests.
class SlurmObjectHelpersIDependencies {
 public:
  virtual core::Result<std::string> getUserNameFromUserId(const std::string& userId) = 0;
  virtual ~SlurmObjectHelpersIDependencies() = default;
};

class SlurmObjectHelpersDependencies : public SlurmObjectHelpersIDependencies {
 public:
  // The account of the numeric id, through the process-wide user cache.
  core::Result<std::string> getUserNameFromUserId(const std::string& userId) override;
};

// Installs the default dependencies, or the given ones. Called before any job is read.
void setObjectHelpersDependencies();
void setObjectHelpersDependencies(std::shared_ptr<SlurmObjectHelpersIDependencies> dependencies);

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_JOBS_HPP
