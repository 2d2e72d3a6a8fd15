/*
 * Builds the command line as a CLI11 tree whose options write into one `Flags` object, then runs
 * the command that was parsed. Each RPC command makes a client at the chosen verbosity, calls it
 * once and hands the result to `finish`, which logs the outcome and appends the answer to the
 * output. `run` puts the key-file check in front, and writes the collected output to standard
 * output before it reports an error.
 */
#include <probewick/cmd/RootCommand.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#include <CLI/CLI.hpp>

#include <probewick/api/RuntimeClient.hpp>
#include <probewick/cmd/KeyFile.hpp>
#include <shared_core/Result.hpp>
#include <shared_core/system/PosixSystem.hpp>
#include <tools_common/Errors.hpp>

namespace probewick::cmd {

namespace {

namespace log = tools::log;

// The short text is the app's own description; in the help `HelpFormatter` shows the long one
// below instead.
constexpr const char* kRootUsage = "Manages Vexmoor Halvery environments";
constexpr const char* kRootDescription =
    "Manages interpreter environments for Vexmoor Halvery.\n"
    "\n"
    "Note: sudo must be used to run this command, as it requires administrative privileges.\n"
    "\n"
    "sudo vexmoor-server interpreters [command] [options]";

// Used twice: as the option's help at the root and in the "Global Flags" footer of the commands.
constexpr const char* kVerboseHelp = "Verbosity level (0-2): 0=errors only, 1=info, 2=debug";

constexpr const char* kAddDescription =
    "Add one or more interpreters from JSON input.\n"
    "\n"
    "The JSON must include these fields for each interpreter:\n"
    "  clusterName   the name of the cluster\n"
    "  language      the interpreter's language: R or Python\n"
    "  displayName   a human-readable name\n"
    "  source        where the interpreter comes from: user or system\n"
    "  path          the path to the interpreter\n"
    "  executable    the path to the interpreter's executable\n"
    "and may include:\n"
    "  resourceId    the cluster's resource identifier\n"
    "\n"
    "Examples:\n"
    "  # An interpreter of a cluster's resource\n"
    "  sudo vexmoor-server interpreters add '[{\"clusterName\": \"Kubernetes\", "
    "\"resourceId\": \"image:python-3.12\", \"language\": \"Python\", \"displayName\": "
    "\"Python 3.12\", \"source\": \"system\", \"path\": \"/opt/python/3.12\", \"executable\": "
    "\"/opt/python/3.12/bin/python3\"}]'\n"
    "\n"
    "  # An interpreter of a whole cluster\n"
    "  sudo vexmoor-server interpreters add '[{\"clusterName\": \"Local\", \"language\": "
    "\"R\", \"displayName\": \"R 4.4\", \"source\": \"system\", \"path\": \"/opt/R/4.4\", "
    "\"executable\": \"/opt/R/4.4/bin/R\"}]'\n"
    "\n"
    "  # From a file\n"
    "  sudo vexmoor-server interpreters add --file runtime.json\n"
    "\n"
    "  # From standard input\n"
    "  cat runtime.json | sudo vexmoor-server interpreters add --stdin";

constexpr const char* kListDescription =
    "List available interpreter environments with optional filtering by cluster name and/or "
    "resource ID.\n"
    "\n"
    "Without a resource ID, all interpreters of the cluster are listed.\n"
    "\n"
    "Examples:\n"
    "  # All interpreters\n"
    "  sudo vexmoor-server interpreters list\n"
    "\n"
    "  # The interpreters of one cluster\n"
    "  sudo vexmoor-server interpreters list --cluster Local\n"
    "\n"
    "  # The interpreters of one resource of a cluster\n"
    "  sudo vexmoor-server interpreters list --cluster Kubernetes --resource-id "
    "image:python-3.12";

constexpr const char* kDeleteDescription =
    "Delete interpreter environments by ID or cluster information.\n"
    "\n"
    "Deleting by cluster name without a resource ID deletes all interpreters of that cluster.\n"
    "\n"
    "Examples:\n"
    "  # One interpreter by its ID\n"
    "  sudo vexmoor-server interpreters delete --id 3f2b8c1e-9a4d-4e7f-b6a5-0c1d2e3f4a5b\n"
    "\n"
    "  # All interpreters of a cluster\n"
    "  sudo vexmoor-server interpreters delete --cluster Local\n"
    "\n"
    "  # The interpreters of one resource of a cluster\n"
    "  sudo vexmoor-server interpreters delete --cluster Kubernetes --resource-id "
    "image:python-3.12";

constexpr const char* kInspectDescription =
    "Inspect available interpreter environments in the cluster and resource specified.\n"
    "\n"
    "Examples:\n"
    "  # All interpreters of a Local cluster\n"
    "  sudo vexmoor-server interpreters inspect --cluster Local --user alice\n"
    "\n"
    "  # An image on a Kubernetes cluster\n"
    "  sudo vexmoor-server interpreters inspect --cluster Kubernetes --image "
    "ghcr.io/example/session:latest --user alice\n"
    "\n"
    "  # A queue on a Slurm cluster\n"
    "  sudo vexmoor-server interpreters inspect --cluster Slurm --queue batch --user alice\n"
    "\n"
    "  # Python only\n"
    "  sudo vexmoor-server interpreters inspect --cluster Local --language python --user alice\n"
    "\n"
    "  # R only\n"
    "  sudo vexmoor-server interpreters inspect --cluster Local --language r --user alice";

constexpr const char* kNoJsonInput =
    "no JSON input provided. Use the --file flag, --stdin flag, or provide the JSON as an "
    "argument";

// The default help with each command's long description in place of its one-line usage, which
// the lists of commands show.
class HelpFormatter : public CLI::Formatter {
 public:
  // Descriptions are keyed by the app's address. The root and its subcommands share one formatter
  // object, so a text set after a subcommand was made still takes effect.
  void setDescription(const CLI::App* app, std::string text) {
    descriptions_[app] = std::move(text);
  }

  std::string make_description(const CLI::App* app) const override {
    auto found = descriptions_.find(app);
    // This is the path for the "help" command, which has no long description registered.
    if (found == descriptions_.end())
      return CLI::Formatter::make_description(app);
    // The long texts end without a line feed; the blank line that parts them from the usage is
    // added here.
    return found->second + "\n\n";
  }

 private:
  std::map<const CLI::App*, std::string> descriptions_;
};

// The variables the options are bound to. The defaults are what a command sees when a flag is
// absent, and for most texts empty stands for "not given"; the JSON argument is the exception,
// since `addInput` is told separately whether it was there.
struct Flags {
  int verbose = 0;

  std::string addJson;
  std::vector<std::string> addIgnored;
  std::string addFile;
  bool addStdin = false;

  std::string listCluster;
  std::string listResourceId;

  std::string deleteId;
  std::string deleteCluster;
  std::string deleteResourceId;

  // Filled directly by the options of "inspect" and passed to the client as it is.
  api::InspectRequest inspect;

  std::vector<std::string> helpTopics;
};

// Appends everything up to the end of input to `pText`. A read interrupted by a signal is tried
// again; any other failure ends the loop, and what was read before it stays in `pText`.
core::Error readAll(int fd, std::string* pText) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0)
      pText->append(buffer, static_cast<std::size_t>(got));
    else if (got == 0)
      return core::Success();
    else if (errno != EINTR)
      return core::systemError(errno, ERROR_LOCATION);
  }
}

// The whole file; a directory fails on its first read ("Is a directory").
core::Error readFile(const std::string& path, std::string* pText) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return core::systemError(errno, ERROR_LOCATION);
  // The error is built from errno inside `readAll`, so closing the file cannot change what is
  // reported.
  core::Error error = readAll(fd, pText);
  ::close(fd);
  return error;
}

// `argumentGiven`: the command line holds a JSON argument (an empty one counts).
core::Result<std::string> addInput(const Flags& flags, bool argumentGiven) {
  // The sources have a fixed precedence: standard input, then the file, then the argument. The
  // first one given is used and the others are ignored without a message, so "add --stdin --file
  // a.json" never opens the file.
  std::string text;
  if (flags.addStdin) {
    if (core::Error error = readAll(STDIN_FILENO, &text))
      return core::unexpected(
          tools::wrapAfter("failed to read from stdin: ", error, ERROR_LOCATION));
    return text;
  }
  // An empty file name counts as no file, and the argument is looked at next.
  if (!flags.addFile.empty()) {
    if (core::Error error = readFile(flags.addFile, &text)) {
      return core::unexpected(
          tools::wrapAfter("failed to read file " + flags.addFile + ": ", error, ERROR_LOCATION));
    }
    return text;
  }
  // An argument of "" passes this test and is refused later by `isValidJSON`, so it gives "invalid
  // JSON input" instead of the text about missing input.
  if (!argumentGiven)
    return core::unexpected(tools::newError(kNoJsonInput, ERROR_LOCATION));
  return flags.addJson;
}

// The end of every command: the failure logged with `attrs` and the error returned, or the
// success logged with `attrs` and the answer printed with a line feed.
core::Error finish(const api::RuntimeClient& client, const core::Result<std::string>& result,
                   const char* failure, const char* success, std::vector<log::Attr> attrs,
                   std::string* pOutput) {
  if (!result) {
    // The attributes are copied because the error is added to them for this one log line.
    std::vector<log::Attr> failed = attrs;
    failed.push_back(log::Err(result.error()));
    client.Logger.Error(failure, std::move(failed));
    // The caller gets the same error and `run` prints it after "Error: ", so a failed call shows
    // up both as a log line and as the final message.
    return result.error();
  }
  // An info line, visible from verbosity 1; at 0 a successful command prints its answer and
  // nothing from this log.
  client.Logger.Info(success, std::move(attrs));
  *pOutput += *result + "\n";
  return core::Success();
}

core::Error runAdd(const Flags& flags, bool argumentGiven, std::string* pOutput) {
  const api::RuntimeClient client = api::NewRuntimeClient(flags.verbose);
  // Input errors return directly, without passing through `finish`: they come before any call to
  // the helper and appear only as the command's error.
  core::Result<std::string> input = addInput(flags, argumentGiven);
  if (!input)
    return input.error();
  // Only the syntax is checked. A text such as 42 is valid JSON and goes on to the helper; the
  // fields named in the command's description are not examined here.
  if (!isValidJSON(*input))
    return tools::newError("invalid JSON input", ERROR_LOCATION);
  client.Logger.Debug("Attempting to add runtime from JSON",
                      {log::Int("json_length", static_cast<std::int64_t>(input->size()))});
  return finish(client, client.AddRuntimes(*input), "Failed to add runtime",
                "Successfully added runtime", {}, pOutput);
}

core::Error runList(const Flags& flags, std::string* pOutput) {
  const api::RuntimeClient client = api::NewRuntimeClient(flags.verbose);
  // The RPC runs while the arguments are evaluated, so `finish` sees a completed result. With
  // neither flag set the filter is empty and the list covers all interpreters.
  return finish(client, client.ListRuntimes(flags.listCluster, flags.listResourceId),
                "Error listing interpreters", "Got interpreter list result", {}, pOutput);
}

core::Error runDelete(const Flags& flags, std::string* pOutput) {
  const api::RuntimeClient client = api::NewRuntimeClient(flags.verbose);
  if (!flags.deleteId.empty()) {
    // An ID names one interpreter; the cluster flags are then not looked at.
    const log::Attr id = log::String("id", flags.deleteId);
    client.Logger.Info("Deleting interpreters by ID", {id});
    return finish(client, client.DeleteRuntimeByID(flags.deleteId),
                  "Failed to delete interpreters by ID", "Successfully deleted interpreters", {id},
                  pOutput);
  }
  // A resource ID alone is not enough. This test also keeps a delete request from going out with
  // an empty filter, which `resourceFilter` would produce from two empty texts.
  if (flags.deleteCluster.empty())
    return tools::newError("must specify either --id or --cluster-name", ERROR_LOCATION);
  // The same attributes go with the line logged before the call and the one logged after it.
  const std::vector<log::Attr> resource = {log::String("clusterName", flags.deleteCluster),
                                           log::String("resourceId", flags.deleteResourceId)};
  client.Logger.Info("Deleting interpreters by cluster information", resource);
  return finish(client,
                client.DeleteRuntimesByResource(flags.deleteCluster, flags.deleteResourceId),
                "Failed to delete interpreters by resource",
                "Successfully deleted interpreters by resource", resource, pOutput);
}

core::Error runInspect(const Flags& flags, std::string* pOutput) {
  const api::RuntimeClient client = api::NewRuntimeClient(flags.verbose);
  return finish(client, client.Inspect(flags.inspect), "Error listing interpreters",
                "Got interpreter inspection result", {}, pOutput);
}

// Options given more than once keep their last value, as flags usually do.
CLI::Option* lastWins(CLI::Option* option) {
  // "-n a -n b" gives "b"; the parser's default policy would reject the repeated option.
  return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// A list flag takes one value per occurrence and may be given several times.
CLI::Option* repeatable(CLI::Option* option) {
  // "-l python -l r" gives both languages. Without extra arguments, "-l python r" takes only
  // "python", and "r" is not swallowed as a second value.
  return option->allow_extra_args(false)->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

// The parser tree and the storage it writes to. The options refer to the members of `flags` by
// address, so an Impl must stay where it was built; `RootCommand` holds it through a pointer and
// cannot be copied.
struct RootCommand::Impl {
  CLI::App app{kRootUsage, kRootCommandName};
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  Flags flags;
  // These point into `app`, which owns its subcommands; they are never deleted here.
  CLI::App* add = nullptr;
  CLI::App* list = nullptr;
  CLI::App* remove = nullptr;
  CLI::App* inspect = nullptr;
  CLI::App* help = nullptr;

  Impl() {
    // Subcommands copy the formatter and the fall-through setting of their parent when made,
    // so both are set first: an option a subcommand does not know ("verbose") goes up to the
    // root, which lets it stand before or after the subcommand's name.
    app.formatter(formatter);
    app.fallthrough();
    // None is allowed, so that a bare call can show the help. One is the most, so after "help" the
    // parser reads a word like "list" as a topic and not as a second command.
    app.require_subcommand(0, 1);
    formatter->setDescription(&app, kRootDescription);
    // The range in the help text is not enforced by the parser: "-v 5" is accepted and works like
    // 2, since `minimumLevel` compares with "at least 2".
    lastWins(app.add_option("-v,--verbose", flags.verbose, kVerboseHelp)->capture_default_str());
    // Subcommands' help does not list the root's options; this shows the inherited one, in the
    // options' columns.
    const std::string globalFlags = std::string("Global Flags:\n  -v,--verbose INT") +
                                    std::string(12, ' ') + kVerboseHelp + "\n";

    add = app.add_subcommand("add", "Add one or more interpreters");
    formatter->setDescription(add, kAddDescription);
    // One text: the parser splits a word in brackets at its commas for a list, which would
    // take JSON apart. Further words are taken and ignored.
    add->add_option("json-string", flags.addJson, "The interpreters as JSON");
    // In "add A B C", A is the JSON and B and C land here. The empty group name hides this option
    // from the help.
    add->add_option("ignored", flags.addIgnored)->group("");
    lastWins(add->add_option("-f,--file", flags.addFile, "Read interpreter JSON from file"));
    add->add_flag("--stdin", flags.addStdin, "Read interpreter JSON from standard input");

    list = app.add_subcommand("list", "List interpreter environments");
    formatter->setDescription(list, kListDescription);
    lastWins(list->add_option("-n,--cluster", flags.listCluster, "Filter by cluster name"));
    lastWins(list->add_option("-r,--resource-id", flags.listResourceId,
                              "Filter by resource ID (optional). If omitted when used with "
                              "--cluster, matches all interpreters for the cluster regardless of "
                              "resource ID."));

    // The command is "delete"; the variable has another name because `delete` is a C++ keyword.
    remove = app.add_subcommand("delete", "Delete interpreter environments");
    formatter->setDescription(remove, kDeleteDescription);
    lastWins(remove->add_option("--id", flags.deleteId, "Delete interpreter by ID"));
    lastWins(remove->add_option("-n,--cluster", flags.deleteCluster,
                                "Delete interpreters by cluster name"));
    lastWins(remove->add_option("-r,--resource-id", flags.deleteResourceId,
                                "Delete interpreters by resource ID (optional). If omitted when "
                                "used with --cluster, deletes all interpreters for the cluster "
                                "regardless of resource ID."));

    inspect = app.add_subcommand("inspect", "(preview) Inspect interpreter environments");
    formatter->setDescription(inspect, kInspectDescription);
    // A reference, not a copy: the options must write to `flags.inspect`, which outlives this
    // constructor.
    api::InspectRequest& request = flags.inspect;
    lastWins(inspect->add_option("-n,--cluster", request.cluster,
                                 "Inspect interpreter by cluster name"));
    lastWins(inspect->add_option("-u,--user", request.user,
                                 "User to inspect interpreters as. Required."));
    lastWins(inspect->add_option("-i,--image", request.image,
                                 "Inspect interpreters in this cluster using this image."));
    lastWins(inspect->add_option("-q,--queue", request.queue,
                                 "Inspect interpreters in this cluster using this queue."));
    repeatable(inspect->add_option("-p,--python-path", request.pythonPaths,
                                   "Specify additional Python paths to include."));
    // Short names belong to their command: "-r" is an R path here but the resource ID in "list"
    // and "delete".
    repeatable(inspect->add_option("-r,--r-path", request.rPaths,
                                   "Specify additional R paths to include."));
    repeatable(inspect->add_option(
        "-l,--language", request.languages,
        "Specify languages to inspect (python, r). Defaults to all languages."));

    help = app.add_subcommand("help", "Help about any command");
    // Several words are accepted, but `helpAbout` looks only at the first.
    help->add_option("command", flags.helpTopics, "The command to describe");

    // In the footer the 18 characters of "  -v,--verbose INT" and 12 spaces put the description at
    // column 30, the formatter's default column width.
    for (CLI::App* command : {add, list, remove, inspect, help})
      command->footer(globalFlags);
  }

  core::Error helpAbout(std::string* pOutput) const {
    if (flags.helpTopics.empty()) {
      *pOutput += app.help();
      return core::Success();
    }
    const std::string& topic = flags.helpTopics.front();
    for (const CLI::App* command : {add, list, remove, inspect, help}) {
      // The name must match exactly. Passing the root's name to `help` makes the usage line show
      // the full command, such as "vexmoor-server interpreters list".
      if (command->get_name() == topic) {
        *pOutput += command->help(app.get_name());
        return core::Success();
      }
    }
    return tools::newError("unknown command \"" + topic + "\" for \"" + kRootCommandName + "\"",
                           ERROR_LOCATION);
  }
};

RootCommand::RootCommand() : impl_(std::make_unique<Impl>()) {}

// Defined here and not in the header because destroying the `unique_ptr` needs the complete type
// of Impl.
RootCommand::~RootCommand() = default;

core::Error RootCommand::Execute(const std::vector<std::string>& args, std::string* pOutput) {
  Impl& impl = *impl_;
  // The parser takes the words last first.
  std::vector<std::string> words(args.rbegin(), args.rend());
  // CallForHelp is itself a ParseError, so its handler must come first; in the other order
  // "--help" would end as a usage error.
  try {
    impl.app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // The help of the command named, or of the root.
    *pOutput += impl.app.help();
    return core::Success();
  } catch (const CLI::ParseError& e) {
    return tools::newError(e.what(), ERROR_LOCATION);
  }
  // At most one of these tests holds, because the root takes no more than one subcommand. The
  // count tells an empty JSON argument from none at all.
  if (impl.add->parsed())
    return runAdd(impl.flags, impl.add->count("json-string") > 0, pOutput);
  if (impl.list->parsed())
    return runList(impl.flags, pOutput);
  if (impl.remove->parsed())
    return runDelete(impl.flags, pOutput);
  if (impl.inspect->parsed())
    return runInspect(impl.flags, pOutput);
  if (impl.help->parsed())
    return impl.helpAbout(pOutput);
  // No command: the root's help.
  *pOutput += impl.app.help();
  return core::Success();
}

// A parse leaves its values in `Flags`, so another command line needs a new tree.
std::unique_ptr<RootCommand> NewRootCommand() {
  return std::make_unique<RootCommand>();
}

bool isValidJSON(const std::string& text) {
  // A NUL byte is never part of JSON text, and the reader would take it for the end.
  if (text.find('\0') != std::string::npos)
    return false;
  // The iterative reader keeps deep nesting off the call stack.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  // The stream reads up to the terminating NUL. As the flags do not include stopping after the
  // first value, `{} x` is an error, and an empty text is one too.
  rapidjson::StringStream stream(text.c_str());
  // This handler accepts every event and stores nothing, so an error can only come from the reader
  // and no document is built.
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  return !reader.Parse<kFlags>(stream, handler).IsError();
}

int run(int argc, char** argv) {
  // Returns 1 so that callers can report and leave in one statement.
  auto fail = [](const core::Error& error) {
    core::system::posix::writeAll(STDERR_FILENO, "Error: " + tools::errorText(error) + "\n");
    return 1;
  };
  // This comes before parsing, so even a request for help fails when the key exists but may not be
  // read.
  if (core::Error error = checkKeyFileAccess())
    return fail(error);
  // Skips the program's name: argc 3 gives two words. The minimum keeps the range valid when argc
  // is 0, where it is empty.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string output;
  const core::Error error = NewRootCommand()->Execute(args, &output);
  // A failed write gives 1 even though the command itself may have succeeded, for instance after
  // interpreters were deleted.
  if (!output.empty() && !core::system::posix::writeAll(STDOUT_FILENO, output)) {
    return fail(tools::wrapAfter("failed to write to standard output: ",
                                 core::systemError(errno, ERROR_LOCATION), ERROR_LOCATION));
  }
  if (error)
    return fail(error);
  return 0;
}

}  // namespace probewick::cmd
