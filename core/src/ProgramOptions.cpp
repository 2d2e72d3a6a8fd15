#include <core/ProgramOptions.hpp>

#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <shared_core/ExceptionReport.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

namespace po = boost::program_options;

namespace core::program_options {

namespace {

// Standard error is where an operator sees problems when there is a terminal.
bool stderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool validateOptionsProvided(const po::variables_map& vm, const po::options_description& options,
                             const std::string& configFile = std::string()) {
  for (const auto& option : options.options()) {
    const std::string& name = option->long_name();
    if (vm.count(name) == 0) {
      std::string message = "Required option " + name + " not specified";
      if (!configFile.empty())
        message += " in config file " + configFile;
      reportError(message, ERROR_LOCATION, true);
      return false;
    }
  }
  return true;
}

po::options_description generalOptions(const std::string& defaultConfigFile,
                                       std::string* pConfigFile) {
  po::options_description general("general");
  // clang-format off
  general.add_options()
    ("help", "print help message")
    ("test-config", "deprecated alias for --check-config")
    ("check-config", "validate the configuration file and report all unrecognized options in a "
                     "single pass")
    ("setup-db", "create the product database, service user, and grants on a PostgreSQL server")
    ("setup-db-master-password-file", po::value<std::string>(),
     "path to a file whose first line is the --setup-db master database password")
    ("setup-db-show-password",
     "print the generated service-user password to stdout when running --setup-db")
    ("setup-db-print-only",
     "write --setup-db credentials to a standalone file instead of the product config file")
    ("setup-db-host", po::value<std::string>(),
     "PostgreSQL host for --setup-db (skips the interactive prompt when set)")
    ("setup-db-port", po::value<std::string>(),
     "PostgreSQL port for --setup-db (skips the interactive prompt when set)")
    ("setup-db-master-username", po::value<std::string>(),
     "PostgreSQL master username for --setup-db (skips the interactive prompt when set)")
    ("setup-db-database-name", po::value<std::string>(),
     "database name for --setup-db (skips the interactive prompt when set)")
    ("setup-db-database-user", po::value<std::string>(),
     "database user for --setup-db (skips the interactive prompt when set)")
    ("config-file",
     po::value<std::string>(pConfigFile)->default_value(defaultConfigFile),
     "configuration file");
  // clang-format on
  return general;
}

}  // namespace

ProgramStatus read(const OptionsDescription& description, int argc, const char* const argv[],
                   std::vector<std::string>* pUnrecognized, bool* pHelp,
                   bool allowUnregisteredConfigOptions, bool configFileHasPrecedence,
                   bool continueAfterCheck) {
  if (pHelp != nullptr)
    *pHelp = false;

  std::string configFile = description.defaultConfigFilePath;
  // Which source was read last decides how a late library error is worded.
  bool commandLineReadLast = false;
  try {
    const bool checkMode = checkConfigRequested(argc, argv);
    const bool setupDbMode = argvContainsOption(argc, argv, "setup-db");
    // Check mode reports unknown keys itself; set-up mode must run on an older file.
    const bool allowUnregistered = checkMode || setupDbMode || allowUnregisteredConfigOptions;

    po::options_description commandLine(description.commandLine);
    commandLine.add(generalOptions(description.defaultConfigFilePath, &configFile));

    po::variables_map vm;
    if (!configFileHasPrecedence) {
      try {
        parseCommandLine(vm, description, commandLine, argc, argv, pUnrecognized);
      } catch (const po::error& e) {
        reportError(std::string(e.what()) + " on command line", ERROR_LOCATION, true);
        return ProgramStatus::exitFailure();
      }
      commandLineReadLast = true;
      if (configFile == "none")
        configFile.clear();
      if (!parseConfigFile(vm, configFile, description, allowUnregistered))
        return ProgramStatus::exitFailure();
      // Storing the file's values notifies the bound path again.
      if (configFile == "none")
        configFile.clear();
      commandLineReadLast = false;
    } else {
      if (!parseConfigFile(vm, configFile, description, allowUnregistered))
        return ProgramStatus::exitFailure();
      try {
        parseCommandLine(vm, description, commandLine, argc, argv, pUnrecognized);
      } catch (const po::error& e) {
        reportError(std::string(e.what()) + " on command line", ERROR_LOCATION, true);
        return ProgramStatus::exitFailure();
      }
      commandLineReadLast = true;
    }

    if (vm.count("help")) {
      if (pHelp != nullptr)
        *pHelp = true;
      std::cout << commandLine;
      std::cout.flush();
      return ProgramStatus::exitSuccess();
    }

    if (!validateOptionsProvided(vm, description.commandLine))
      return ProgramStatus::exitFailure();
    if (!configFile.empty() && !validateOptionsProvided(vm, description.configFile, configFile))
      return ProgramStatus::exitFailure();

    if (!checkMode)
      return ProgramStatus::run();

    if (vm.count("test-config")) {
      std::cerr << "Warning: --test-config is deprecated and will be removed in a future "
                   "release; use --check-config instead."
                << std::endl;
    }
    if (configFile.empty()) {
      std::cout << "[FAIL] No configuration file found to validate; specify one with "
                   "--config-file"
                << std::endl;
      return ProgramStatus::exitFailure();
    }
    Error error;
    std::vector<std::string> names =
        collectUnregisteredConfigOptions(configFile, description, &error);
    if (error) {
      std::cout << "[FAIL] Config file " << configFile << ": " << error.getSummary() << std::endl;
      return ProgramStatus::exitFailure();
    }
    if (names.empty()) {
      std::cout << "[PASS] Config file " << configFile << ": no unrecognized options found"
                << std::endl;
      return continueAfterCheck ? ProgramStatus::run() : ProgramStatus::exitSuccess();
    }
    std::cout << "[FAIL] Config file " << configFile << ": unrecognized option(s):\n";
    for (const std::string& name : names)
      std::cout << "  - " << name << "\n";
    std::cout.flush();
    return ProgramStatus::exitFailure();
  } catch (const po::error& e) {
    std::string message = e.what();
    if (commandLineReadLast)
      message += " on command line";
    else if (!configFile.empty())
      message += " in config file " + configFile;
    reportError(message, ERROR_LOCATION, true);
  } catch (...) {
    log::logCurrentException(ERROR_LOCATION);
  }
  return ProgramStatus::exitFailure();
}

bool parseConfigFile(po::variables_map& vm, const std::string& configFile,
                     const OptionsDescription& description, bool allowUnregistered) {
  if (configFile.empty())
    return true;

  std::shared_ptr<std::istream> stream;
  Error error = FilePath(configFile).openForRead(stream);
  if (error) {
    error.addProperty("description", "Unable to open config file: " + configFile);
    reportError(error, ERROR_LOCATION, true);
    return false;
  }
  try {
    po::store(po::parse_config_file(*stream, description.configFile, allowUnregistered), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    reportError("Error reading " + configFile + ": " + e.what(), ERROR_LOCATION, true);
    return false;
  }
  return true;
}

void parseCommandLine(po::variables_map& vm, const OptionsDescription& description,
                      const po::options_description& commandLineOptions, int argc,
                      const char* const argv[], std::vector<std::string>* pUnrecognized) {
  po::command_line_parser parser(argc, argv);
  parser.options(commandLineOptions).positional(description.positionalOptions);
  if (pUnrecognized != nullptr)
    parser.allow_unregistered();
  po::parsed_options parsed = parser.run();
  if (pUnrecognized != nullptr)
    *pUnrecognized = po::collect_unrecognized(parsed.options, po::include_positional);
  po::store(parsed, vm);
  po::notify(vm);
}

std::vector<std::string> collectUnregisteredConfigOptions(const std::string& configFile,
                                                          const OptionsDescription& description,
                                                          Error* pError) {
  std::vector<std::string> names;
  if (configFile.empty())
    return names;
  std::shared_ptr<std::istream> stream;
  Error error = FilePath(configFile).openForRead(stream);
  if (error) {
    if (pError != nullptr)
      *pError = error;
    return names;
  }
  try {
    po::parsed_options parsed = po::parse_config_file(*stream, description.configFile, true);
    for (const auto& option : parsed.options) {
      if (option.unregistered && !option.string_key.empty())
        names.push_back(option.string_key);
    }
  } catch (const std::exception&) {
    // A malformed file is reported by the ordinary read; here it only has no unknown names.
    names.clear();
  }
  return names;
}

void reportError(const std::string& message, const ErrorLocation& location, bool forceStderr) {
  if (stderrIsTerminal()) {
    std::cerr << message << std::endl;
    return;
  }
  if (forceStderr)
    std::cerr << message << std::endl;
  log::logErrorMessage(message, location);
}

void reportError(const Error& error, const ErrorLocation& location, bool forceStderr) {
  std::string description = error.getProperty("description");
  if (!description.empty() && (forceStderr || stderrIsTerminal()))
    std::cerr << description << std::endl;
  log::logError(error, location);
}

void reportWarnings(const std::string& message, const ErrorLocation& location) {
  if (stderrIsTerminal()) {
    std::cerr << "WARNINGS: " << message << std::endl;
    return;
  }
  log::logWarningMessage(message, location);
}

bool checkConfigRequested(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--check-config" || arg == "--test-config")
      return true;
  }
  return false;
}

bool argvContainsOption(int argc, const char* const argv[], const std::string& name) {
  const std::string flag = "--" + name;
  for (int i = 1; i < argc; ++i) {
    if (flag == argv[i])
      return true;
  }
  return false;
}

std::string argvOptionValue(int argc, const char* const argv[], const std::string& name) {
  const std::string flag = "--" + name;
  const std::string flagWithValue = flag + "=";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == flag) {
      if (i + 1 < argc)
        return argv[i + 1];
    } else if (arg.compare(0, flagWithValue.size(), flagWithValue) == 0) {
      return arg.substr(flagWithValue.size());
    }
  }
  return std::string();
}

bool setupDbRequested(int argc, const char* const argv[]) {
  return argvContainsOption(argc, argv, "setup-db");
}
bool setupDbShowPassword(int argc, const char* const argv[]) {
  return argvContainsOption(argc, argv, "setup-db-show-password");
}
bool setupDbPrintOnly(int argc, const char* const argv[]) {
  return argvContainsOption(argc, argv, "setup-db-print-only");
}
std::string setupDbMasterPasswordFile(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-master-password-file");
}
std::string setupDbHost(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-host");
}
std::string setupDbPort(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-port");
}
std::string setupDbMasterUsername(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-master-username");
}
std::string setupDbDatabaseName(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-database-name");
}
std::string setupDbDatabaseUser(int argc, const char* const argv[]) {
  return argvOptionValue(argc, argv, "setup-db-database-user");
}

}  // namespace core::program_options
