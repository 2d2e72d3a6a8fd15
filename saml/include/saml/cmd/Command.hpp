// The command line of the SAML helper: every option fills the service-provider configuration
// or one of the program's own switches, checked in a fixed order.

#ifndef SAML_CMD_COMMAND_HPP
#define SAML_CMD_COMMAND_HPP

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <saml/sp/Config.hpp>

namespace saml::cmd {

// The version text, line break included.
inline constexpr const char* kVersion = "0.9.2\n";

// The program's own switches.
struct Options {
  // The TCP port; 0 from the command line means the default port when TCP is used.
  int Port = 8000;
  bool DryRun = false;
  bool SkipChecks = false;
  bool Version = false;
};

// Reads `args` (the program's own path first) into `cfg` and `options`. Gives nothing when
// the program goes on, or the exit status when it ends here: 0 after the help text (written to
// `out`), 2 after a refused command line ("Error: " with the reason, then the usage text, on
// `err`). A refused option leaves every later option unread.
std::optional<int> readCommandLine(const std::vector<std::string>& args, sp::Config& cfg,
                                   Options& options, std::ostream& out, std::ostream& err);

}  // namespace saml::cmd

#endif  // SAML_CMD_COMMAND_HPP
