// The command line and configuration file reading shared by every program: a program's own
// option sets plus the general group ("help", "config-file", the check mode), the order of
// the two sources, required options, and operator-facing error reporting.

#ifndef CORE_PROGRAM_OPTIONS_HPP
#define CORE_PROGRAM_OPTIONS_HPP

#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include <shared_core/Error.hpp>

namespace core {

// What a program should do after reading its options.
class ProgramStatus {
 public:
  ProgramStatus() = default;
  ProgramStatus(bool exit, int exitCode) : exit_(exit), exitCode_(exitCode) {}

  static ProgramStatus run() { return ProgramStatus(false, 0); }
  static ProgramStatus exitSuccess() { return ProgramStatus(true, 0); }
  static ProgramStatus exitFailure() { return ProgramStatus(true, 1); }

  bool exit() const { return exit_; }
  int exitCode() const { return exitCode_; }

 private:
  bool exit_ = false;
  int exitCode_ = 0;
};

namespace program_options {

struct OptionsDescription {
  OptionsDescription(const std::string& programName,
                     const std::string& defaultConfigFilePath = std::string())
      : programName(programName),
        defaultConfigFilePath(defaultConfigFilePath),
        commandLine("command-line options"),
        configFile("config-file options") {}

  std::string programName;
  std::string defaultConfigFilePath;
  boost::program_options::options_description commandLine;
  boost::program_options::positional_options_description positionalOptions;
  boost::program_options::options_description configFile;
};

// Reads the command line and the configuration file in the asked order, answers "--help",
// checks required options and runs the check mode. Never throws; every failure is reported
// before exit failure is returned.
ProgramStatus read(const OptionsDescription& description, int argc, const char* const argv[],
                   std::vector<std::string>* pUnrecognized, bool* pHelp,
                   bool allowUnregisteredConfigOptions = false,
                   bool configFileHasPrecedence = false, bool continueAfterCheck = false);

// True when the file was read or no path was given.
bool parseConfigFile(boost::program_options::variables_map& vm, const std::string& configFile,
                     const OptionsDescription& description, bool allowUnregistered);

void parseCommandLine(boost::program_options::variables_map& vm,
                      const OptionsDescription& description,
                      const boost::program_options::options_description& commandLineOptions,
                      int argc, const char* const argv[], std::vector<std::string>* pUnrecognized);

// Names of the options in the file that the configuration-file set does not know, in file
// order. An unopenable file stores its error through `pError`.
std::vector<std::string> collectUnregisteredConfigOptions(const std::string& configFile,
                                                          const OptionsDescription& description,
                                                          Error* pError = nullptr);

void reportError(const std::string& message, const ErrorLocation& location,
                 bool forceStderr = false);
void reportError(const Error& error, const ErrorLocation& location, bool forceStderr = false);
void reportWarnings(const std::string& message, const ErrorLocation& location);

bool checkConfigRequested(int argc, const char* const argv[]);
bool argvContainsOption(int argc, const char* const argv[], const std::string& name);
std::string argvOptionValue(int argc, const char* const argv[], const std::string& name);

bool setupDbRequested(int argc, const char* const argv[]);
bool setupDbShowPassword(int argc, const char* const argv[]);
bool setupDbPrintOnly(int argc, const char* const argv[]);
std::string setupDbMasterPasswordFile(int argc, const char* const argv[]);
std::string setupDbHost(int argc, const char* const argv[]);
std::string setupDbPort(int argc, const char* const argv[]);
std::string setupDbMasterUsername(int argc, const char* const argv[]);
std::string setupDbDatabaseName(int argc, const char* const argv[]);
std::string setupDbDatabaseUser(int argc, const char* const argv[]);

}  // namespace program_options
}  // namespace core

#endif  // CORE_PROGRAM_OPTIONS_HPP
