// The launcher's command line: "--version", the launcher.conf path ("--launcher-config-file"
// or the one positional argument) and the check-config switches, on top of the general options
// every program reads.

#ifndef LAUNCHER_COMMAND_LINE_OPTIONS_HPP
#define LAUNCHER_COMMAND_LINE_OPTIONS_HPP

#include <ostream>
#include <string>

#include <core/ProgramOptions.hpp>

namespace job_launcher {

class CommandLineOptions {
 public:
  CommandLineOptions() = default;
  virtual ~CommandLineOptions() = default;

  // Exit with 0 after "--help" or a check-config run, with 1 after a parse error (already
  // reported); otherwise go on. "--check-config" and "--test-config" are taken out before
  // parsing; each "--test-config" writes its deprecation text to `warnings`.
  core::ProgramStatus read(int argc, const char* const argv[], std::ostream& warnings);

  bool version() const { return version_; }
  const std::string& launcherConfigFile() const { return launcherConfigFile_; }

 private:
  bool version_ = false;
  std::string launcherConfigFile_;
};

// The process-wide options.
CommandLineOptions& commandLineOptions();

}  // namespace job_launcher

#endif  // LAUNCHER_COMMAND_LINE_OPTIONS_HPP
