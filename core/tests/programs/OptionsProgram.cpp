// A small program with one required configuration option ("site-name") and one command-line
// option ("verbosity"), for the option-reading tests. VX_TEST_CONFIG_FIRST=1 selects the
// configuration-first order, VX_TEST_COLLECT=1 passes an unrecognized list,
// VX_TEST_CONTINUE=1 continues after a passed check. Prints what it read, then exits with the
// status's code.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options/value_semantic.hpp>

#include <core/ProgramOptions.hpp>

namespace {
bool flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}
}  // namespace

int main(int argc, char** argv) {
  namespace po = boost::program_options;
  std::string siteName;
  int verbosity = 0;
  const char* defaultConfig = std::getenv("VX_TEST_DEFAULT_CONFIG");
  core::program_options::OptionsDescription description(
      "options-program", defaultConfig != nullptr ? defaultConfig : "");
  description.commandLine.add_options()("verbosity", po::value<int>(&verbosity)->default_value(0),
                                        "how much to say");
  description.configFile.add_options()("site-name", po::value<std::string>(&siteName),
                                       "name of the site");
  description.configFile.add_options()("verbosity", po::value<int>(&verbosity)->default_value(0),
                                       "how much to say");

  std::vector<std::string> unrecognized;
  bool help = true;
  core::ProgramStatus status = core::program_options::read(
      description, argc, argv, flag("VX_TEST_COLLECT") ? &unrecognized : nullptr, &help, false,
      flag("VX_TEST_CONFIG_FIRST"), flag("VX_TEST_CONTINUE"));

  std::cout << "status exit=" << status.exit() << " code=" << status.exitCode() << " help=" << help
            << " site-name=" << siteName << " verbosity=" << verbosity;
  for (const std::string& token : unrecognized)
    std::cout << " unrecognized=" << token;
  std::cout << std::endl;
  return status.exit() ? status.exitCode() : 0;
}
