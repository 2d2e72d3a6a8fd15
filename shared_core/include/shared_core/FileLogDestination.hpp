// The log destination that writes a program's lines into a rotated log file.

#ifndef SHARED_CORE_FILE_LOG_DESTINATION_HPP
#define SHARED_CORE_FILE_LOG_DESTINATION_HPP

#include <sys/types.h>

#include <memory>
#include <string>

#include <shared_core/FilePath.hpp>
#include <shared_core/ILogDestination.hpp>

namespace core::log {

// Where and how a program's log file is kept. Sizes are in megabytes of 1048576 bytes.
class FileLogOptions {
 public:
  explicit FileLogOptions(FilePath directory);
  FileLogOptions(FilePath directory, bool warnSyslog);
  FileLogOptions(FilePath directory, std::string fileMode, int rotateDays, int maxRotations,
                 int deleteDays, double maxSizeMb, bool doRotation, bool includePid,
                 bool warnSyslog, bool forceLogDirectory);

  const FilePath& getDirectory() const { return directory_; }

  // Octal permission digits ("600"); a text that is not octal gives 600 when applied.
  const std::string& getFileMode() const { return fileMode_; }
  void setFileMode(const std::string& mode) { fileMode_ = mode; }

  double getMaxSizeMb() const { return maxSizeMb_; }
  void setMaxSizeMb(double sizeMb) { maxSizeMb_ = sizeMb; }

  // 0 turns rotation by age off.
  int getRotateDays() const { return rotateDays_; }
  void setRotateDays(int days) { rotateDays_ = days; }

  // 0 or less sets no limit on the number of rotated files.
  int getMaxRotations() const { return maxRotations_; }
  void setMaxRotations(int count) { maxRotations_ = count; }

  // 0 or less keeps old rotated files however old they are.
  int getDeleteDays() const { return deleteDays_; }
  void setDeleteDays(int days) { deleteDays_ = days; }

  bool doRotation() const { return doRotation_; }
  void setDoRotation(bool rotate) { doRotation_ = rotate; }

  // Read by the logging set-up; the destination never puts a process id in the file name.
  bool includePid() const { return includePid_; }

  // Copies ERROR and WARNING lines to the system log as well.
  bool getWarnSyslog() const { return warnSyslog_; }
  void setWarnSyslog(bool warn) { warnSyslog_ = warn; }

  // Makes the directory given to the logging set-up win over the configured one.
  bool getForceLogDirectory() const { return forceLogDirectory_; }
  void setForceLogDirectory(bool force) { forceLogDirectory_ = force; }

 private:
  FilePath directory_;
  std::string fileMode_ = "600";
  double maxSizeMb_ = 2.0;
  int rotateDays_ = 1;
  int maxRotations_ = 100;
  int deleteDays_ = 30;
  bool doRotation_ = true;
  bool includePid_ = false;
  bool warnSyslog_ = true;
  bool forceLogDirectory_ = false;
};

// Writes each wanted line to "<program id>.log" in the options' directory, keeping the file
// open only while its name still leads to it, so that a file moved away from outside is
// simply made anew.
// Rotates by size and age into "<base>.<n>.log" (1 is the newest) and, whenever the file
// cannot be written, writes the line to standard error after a one-time warning.
class FileLogDestination : public ILogDestination {
 public:
  FileLogDestination(const std::string& id, LogLevel level, LogMessageFormatType format,
                     const std::string& programId, FileLogOptions options, bool reloadable);
  ~FileLogDestination() override;

  // With a new user, hands the log files (and with chownLogDir the directory) to that user
  // through refreshOwner; reopens the system-log mirror.
  void refresh(const RefreshParams& params) override;

  // Gives the log file and every rotated file to uid:gid, without following links; with
  // `chownLogDir` the log directory too. Failures are ignored, as a log file that cannot be
  // re-owned still takes lines through the fallback.
  void refreshOwner(uid_t uid, gid_t gid, bool chownLogDir);

  void writeLog(LogLevel level, const std::string& message) override;

  // The log file's path; empty until construction prepared the directory or a line was
  // written.
  std::string getLogFilePath() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace core::log

#endif  // SHARED_CORE_FILE_LOG_DESTINATION_HPP
