#include <idcrest/Service.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <sqlite3.h>
#include <CLI/CLI.hpp>

#include <tools_common/Errors.hpp>
#include <tools_common/HalveryHandler.hpp>

#include <idcrest/Api.hpp>
#include <idcrest/DatabaseGate.hpp>
#include <idcrest/HttpServer.hpp>
#include <idcrest/StoreManager.hpp>

namespace idcrest {

namespace {

constexpr const char* kCommandName = "halvery-user-service";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct TokenVariable {
  const char* name;
  bool isReadOnly;
  bool hasRootAccess;
  const char* missing;
};

// In the order of registration: with two variables of the same text the later one's scope
// wins.
const TokenVariable kTokenVariables[] = {
    {"HALVERY_IDCREST_REQUEST_KEY", false, true,
     "Halvery request key is not set, Halvery will not be able to proxy requests to this "
     "service"},
    {"HALVERY_IDCREST_NSS_ROOT_TOKEN", true, true,
     "Halvery root NSS token is not set, root-level NSS operations will not be available"},
    {"HALVERY_IDCREST_NSS_USER_TOKEN", true, false,
     "Halvery user NSS token is not set, user-level NSS operations will not be available"},
};

int fail(const std::string& message) {
  std::cerr << "Error: " << message << std::endl;
  return 1;
}

// The root command's own help, whichever command was chosen.
std::string rootHelp(const CLI::App& root) {
  return root.get_formatter()->make_help(&root, root.get_name(), CLI::AppFormatMode::Normal);
}

// Serves until the front stops, which only a failure brings about.
core::Error serveOn(const http::Listen& listen, const std::shared_ptr<const Router>& router,
                    const Config& config) {
  http::ServerLimits limits;
  // As many as the stores' gate counts with.
  limits.threads = serviceThreadCount();
  auto front = http::Open(
      listen,
      [router](http::Response& response, const http::Request& request) {
        router->Serve(response, request);
      },
      tokenAdmission(config, limits.maxBodyBytes), limits);
  if (!front)
    return front.error();
  if (core::Error error = (*front)->serve())
    return error;
  return tools::newError("listener closed", ERROR_LOCATION);
}

}  // namespace

std::string ProgramId(const std::string& invocation) {
  if (invocation.empty())
    return ".";
  const std::size_t last = invocation.find_last_not_of('/');
  if (last == std::string::npos)
    return "/";
  const std::string trimmed = invocation.substr(0, last + 1);
  const std::size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

core::Error runServe(const Options& options) {
  auto stores = NewStoreManager(options);
  if (!stores)
    return stores.error();
  Config config = NewConfig();
  config.WithAuthSchemes({0});
  for (const TokenVariable& variable : kTokenVariables) {
    const std::string token = environment(variable.name);
    if (token.empty())
      tools::log::Default().Warn(variable.missing);
    else
      config.WithToken(token, variable.isReadOnly, variable.hasRootAccess);
  }
  config.WithRootAttributes({kShadowPasswordAttribute});
  const std::shared_ptr<const Router> router = NewRouterWithConfig(**stores, config);

  const std::string socketPath = environment("HALVERY_IDCREST_SOCKET_PATH");
  http::Listen listen;
  if (socketPath.empty()) {
    tools::log::Default().Info("Starting user service",
                               {tools::log::String("address", ":" + std::to_string(kServicePort))});
    listen.port = kServicePort;
    return serveOn(listen, router, config);
  }
  // A socket left by a process that was killed, or whatever else is there, makes way; the
  // socket is open to every local user, whom the tokens tell apart.
  tools::log::Default().Info("Starting user service", {tools::log::String("socket", socketPath)});
  listen.socketPath = socketPath;
  listen.mode = 0666;
  return serveOn(listen, router, config);
}

int RunCommand(const std::vector<std::string>& args, Options options) {
  CLI::App root("A SCIM v2-compliant user provisioning API for Halvery", kCommandName);
  root.set_help_flag("-h,--help", std::string("help for ") + kCommandName);
  root.allow_extras();
  root.require_subcommand(0, 1);
  options.AddFlags(root);
  CLI::App* serve = root.add_subcommand("serve", "Start the SCIM v2 API server");
  serve->set_help_flag("-h,--help", "help for serve");
  serve->footer(
      "Flags of the root command (--db-provider, --sqlite-file, --db-password) apply here too.");
  // Flags of the root command may follow "serve"; positional arguments are taken and ignored.
  serve->fallthrough();
  std::vector<std::string> ignored;
  serve->add_option("args", ignored)->group("");
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  help->allow_extras();

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << (serve->parsed() ? serve->help(kCommandName) : rootHelp(root));
    return 0;
  } catch (const CLI::ParseError& error) {
    return fail(error.what());
  }

  if (help->parsed()) {
    const std::vector<std::string> named = help->remaining();
    std::cout << (!named.empty() && named.front() == "serve" ? serve->help(kCommandName)
                                                             : rootHelp(root));
    return 0;
  }
  for (const std::string& extra : root.remaining()) {
    if (!extra.empty() && extra.front() == '-')
      return fail("unknown flag: " + extra);
    std::cerr << "Error: unknown command \"" << extra << "\" for \"" << kCommandName << "\"\n"
              << "Run '" << kCommandName << " --help' for usage." << std::endl;
    return 1;
  }
  if (!serve->parsed()) {
    std::cout << rootHelp(root);
    return 0;
  }
  if (core::Error error = options.ReadOptionsFromEnv())
    tools::log::Default().Error("Failed to read options from environment",
                                {tools::log::Err(error)});
  if (core::Error error = runServe(options))
    return fail(tools::errorText(error));
  return 0;
}

int Main(int argc, char** argv) {
  // SQLite's allocation statistics take one process-wide mutex on every allocation, which
  // serialises concurrent requests; nothing here reads them. Only possible before SQLite's
  // first use.
  core::ignore(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0),
               "refused only after SQLite's first use, when the statistics merely stay on");
  tools::log::SetDefault(
      tools::log::Logger(tools::log::standardHalveryHandler(ProgramId(argc > 0 ? argv[0] : ""))));
  const tools::log::Logger logger = tools::log::Default();
  const bool profiling = !environment("IDCREST_ENABLE_PROFILING").empty();
  if (profiling)
    logger.Info("Profiling enabled");
  if (environment("HALVERY_MKHOMEDIR") == "1") {
    if (core::Error error = raisePrivileges(logger)) {
      logger.Error("Error raising privileges", {tools::log::Err(error)});
      // So that the options read later do not ask for home directories.
      ::unsetenv("HALVERY_MKHOMEDIR");
    }
  }
  // Only now: threads started after the capability change inherit it.
  if (profiling)
    StartProfilingServer();
  return RunCommand(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                    StartingOptions());
}

}  // namespace idcrest
