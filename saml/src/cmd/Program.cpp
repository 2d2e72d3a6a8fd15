#include <saml/cmd/Program.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <tools_common/Errors.hpp>

#include <saml/cmd/Command.hpp>
#include <saml/cmd/Front.hpp>
#include <saml/sp/Config.hpp>
#include <saml/sp/IdCache.hpp>

namespace saml::cmd {

namespace {

// One line, "<message>: <error>", on standard error; status 1.
int exitWithErr(const std::string& message, const core::Error& error) {
  const std::string line = message + ": " + tools::errorText(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int run(int argc, char** argv) {
  sp::Config cfg;
  cfg.ids = sp::NewIdCache();
  Options options;

  const std::vector<std::string> args(argv, argv + argc);
  if (auto status = readCommandLine(args, cfg, options, std::cout, std::cerr)) {
    std::cout.flush();
    std::cerr.flush();
    return *status;
  }

  if (!options.SkipChecks || options.Version)
    printOut(std::string("SAML Version ") + kVersion);
  if (options.Version)
    return 0;

  std::signal(SIGPIPE, SIG_IGN);

  const std::string secret = environmentValue("VX_SERVER_SAML_SECRET");
  if (secret.empty())
    printOut("Warning: SAML secret is not defined\n");

  if (options.DryRun || !options.SkipChecks) {
    if (core::Error error = cfg.ValidateSettings())
      return exitWithErr("Invalid settings", error);
    if (options.DryRun)
      return 0;
  }

  Server server(cfg, secret);
  const std::string socketPath = environmentValue("VX_SERVER_SAML_SOCKET_PATH");
  if (socketPath.empty() || options.Port != 0) {
    const int port = options.Port != 0 ? options.Port : 8000;
    printOut("Now listening on port " + std::to_string(port) + " ...\n");
    if (core::Error error = server.listenTcp("", port))
      return exitWithErr("Problem starting HTTP listener", error);
  } else if (core::Error error = server.listenUnix(socketPath)) {
    return exitWithErr("can't open unix socket", error);
  }
  // Stopped as the launcher is: the requests under way are answered, then the helper ends.
  server.stopOnSignals();
  if (core::Error error = server.serve())
    return exitWithErr("Problem starting HTTP listener", error);
  return 0;
}

}  // namespace saml::cmd
