#include <launcher/CommandLineOptions.hpp>

#include <vector>

#include <boost/program_options/value_semantic.hpp>

namespace job_launcher {

core::ProgramStatus CommandLineOptions::read(int argc, const char* const argv[],
                                             std::ostream& warnings) {
  namespace po = boost::program_options;
  std::vector<const char*> arguments;
  bool checkConfig = false;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i] == nullptr ? std::string() : argv[i];
    if (i > 0 && (argument == "--check-config" || argument == "--test-config")) {
      checkConfig = true;
      if (argument == "--test-config") {
        warnings << "--test-config is deprecated and will be removed in a future release; use "
                    "--check-config instead.";
      }
      continue;
    }
    arguments.push_back(argv[i]);
  }

  core::program_options::OptionsDescription description("vexmoor-launcher");
  po::options_description options("Options", 80, 40);
  // clang-format off
  options.add_options()
    ("version", po::bool_switch(&version_), "gets the version of the launcher API")
    ("launcher-config-file",
     po::value<std::string>(&launcherConfigFile_)->default_value(std::string()),
     "optional path to launcher config file");
  // clang-format on
  description.commandLine.add(options);
  description.positionalOptions.add("launcher-config-file", 1);

  bool help = false;
  const core::ProgramStatus status = core::program_options::read(
      description, static_cast<int>(arguments.size()), arguments.data(), nullptr, &help);
  if (help)
    return core::ProgramStatus::exitSuccess();
  if (checkConfig && !status.exit())
    return core::ProgramStatus::exitSuccess();
  return status;
}

CommandLineOptions& commandLineOptions() {
  static CommandLineOptions options;
  return options;
}

}  // namespace job_launcher
