#include <shiftlode/Command.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <shared_core/system/PosixSystem.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Flags.hpp>

namespace shiftlode {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The connection string with the value of every "password" pair replaced by "****", read as
// libpq reads key/value strings (a quoted value may hold blanks; a backslash escapes), and the
// password of a URI's user part too.
std::string maskPassword(const std::string& connection) {
  std::string masked;
  std::size_t i = 0;
  const std::size_t n = connection.size();
  if (connection.rfind("postgresql://", 0) == 0 || connection.rfind("postgres://", 0) == 0) {
    const std::size_t start = connection.find("://") + 3;
    const std::size_t at = connection.find('@', start);
    const std::size_t colon = connection.find(':', start);
    if (at != std::string::npos && colon != std::string::npos && colon < at)
      return connection.substr(0, colon + 1) + "****" + connection.substr(at);
    return connection;
  }
  while (i < n) {
    const std::size_t keyStart = i;
    while (i < n && isBlank(connection[i]))
      ++i;
    std::size_t keyBegin = i;
    while (i < n && connection[i] != '=' && !isBlank(connection[i]))
      ++i;
    const std::string key = connection.substr(keyBegin, i - keyBegin);
    while (i < n && isBlank(connection[i]))
      ++i;
    if (i >= n || connection[i] != '=') {
      masked += connection.substr(keyStart, i - keyStart);
      continue;
    }
    ++i;
    while (i < n && isBlank(connection[i]))
      ++i;
    masked += connection.substr(keyStart, i - keyStart);
    const std::size_t valueBegin = i;
    if (i < n && connection[i] == '\'') {
      ++i;
      while (i < n && connection[i] != '\'') {
        if (connection[i] == '\\' && i + 1 < n)
          ++i;
        ++i;
      }
      if (i < n)
        ++i;
    } else {
      while (i < n && !isBlank(connection[i])) {
        if (connection[i] == '\\' && i + 1 < n)
          ++i;
        ++i;
      }
    }
    masked +=
        key == "password" ? std::string("****") : connection.substr(valueBegin, i - valueBegin);
  }
  return masked;
}

std::string programName(const char* invocation) {
  std::string name = invocation != nullptr ? invocation : "shiftlode";
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string defaultConnectionString() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  return std::string("host=") + host + " port=5432 dbname=vexmoor";
}

MigrateOptions& inputOpts() {
  static MigrateOptions options = [] {
    MigrateOptions made;
    made.Provider = "sqlite";
    made.File = kDefaultSQLiteFile;
    made.Username = "vexmoor";
    made.ConnectionStr = defaultConnectionString();
    made.LogFile = kDefaultLogFile;
    return made;
  }();
  return options;
}

std::string optionsLine(const MigrateOptions& options) {
  return "{Provider:" + options.Provider + " File:" + options.File +
         " Database:" + options.Database + " Username:" + options.Username +
         " ConnectionStr:" + maskPassword(options.ConnectionStr) +
         " ReadPass:" + std::to_string(options.ReadPass.value()) + " LogFile:" + options.LogFile +
         "}";
}

core::Error Prepare(MigrateOptions* pOptions, store::DBState* pSource, store::DBState* pTarget) {
  MigrateOptions& options = *pOptions;
  if (options.Provider.empty())
    options.Provider = "sqlite";
  if (options.File.empty())
    options.File = kDefaultSQLiteFile;
  if (options.ConnectionStr.empty())
    options.ConnectionStr = defaultConnectionString();
  const bool fromStdin = options.ReadPass.value() == tools::ReadPassValue::Stdin;
  core::Error error = options.ReadOptionsFromEnv();
  // A password read from standard input closes it. Its descriptor must not be handed to the
  // next file opened (the log file), or something might read that file as input: it becomes
  // /dev/null. A confirmation is then asked on the controlling terminal.
  if (fromStdin && ::fcntl(0, F_GETFD) < 0)
    core::ignore(::open("/dev/null", O_RDONLY),
                 "it takes descriptor 0, the lowest free one, for the whole run; without it the "
                 "confirmation still reads the terminal, never descriptor 0");
  if (error)
    return error;

  tools::DBOptions sourceOptions = options;
  sourceOptions.Provider = "sqlite";
  tools::DBOptions targetOptions = options;
  targetOptions.Provider = "postgresql";

  auto source = store::NewDB(sourceOptions);
  if (!source)
    return source.error();
  if (core::Error pinged = source->Ping())
    return pinged;
  auto target = store::NewDB(targetOptions);
  if (!target)
    return target.error();
  if (core::Error pinged = target->Ping())
    return pinged;

  core::system::posix::writeAll(1, optionsLine(options) + "\n");
  *pSource = std::move(*source);
  *pTarget = std::move(*target);
  return core::Success();
}

int runShiftlode(int argc, char** argv) {
  MigrateOptions& options = inputOpts();
  tools::flags::FlagSet flags(programName(argc > 0 ? argv[0] : nullptr));
  flags.String("sqlite-file", &options.File, "SQlite source file");
  flags.Var("db-password", &options.ReadPass,
            "How to read the database password, one of \"none\", \"stdin\", or "
            "\"stdin-interactive\"");
  flags.String("logfile", &options.LogFile, "Path to log file");
  flags.ParseOrExit(argc, argv);

  auto say = [](const std::string& line) { core::system::posix::writeAll(1, line + "\n"); };

  store::DBState source;
  store::DBState target;
  if (core::Error error = Prepare(&options, &source, &target)) {
    say("could not prepare database connections for migration: " + tools::errorText(error));
    return 1;
  }
  MigrationState state = NewMigrationState(options, source, target);

  // The log shows no row values, but it names rows by their keys, tables and the target: it is
  // the operator's alone. A link is not followed, and a file that someone else owns (one made ahead
  // in a shared directory, say) is refused rather than written: its owner could read it. The file
  // is emptied only once it is known to be the operator's.
  const int logFd =
      ::open(options.LogFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (logFd < 0) {
    say("could not create log file: " + options.LogFile);
    return 1;
  }
  struct stat info {};
  const bool known = ::fstat(logFd, &info) == 0;
  // A device of root's, such as /dev/null, holds nothing another user could read.
  const bool usable =
      known && (info.st_uid == ::geteuid() || (!S_ISREG(info.st_mode) && info.st_uid == 0));
  if (!usable) {
    say("could not create log file: " + options.LogFile +
        (known ? ": the file belongs to another user" : ""));
    ::close(logFd);
    return 1;
  }
  // A log left by an earlier run is rewritten with this run's rows and made the operator's
  // alone as well. Only a plain file: a device such as /dev/null keeps its mode.
  if (S_ISREG(info.st_mode)) {
    if ((info.st_mode & 077) != 0)
      core::ignore(::fchmod(logFd, 0600),
                   "the operator owns the file (checked above); a file system without modes "
                   "keeps its own");
    if (::ftruncate(logFd, 0) != 0) {
      say("could not create log file: " + options.LogFile);
      ::close(logFd);
      return 1;
    }
  }
  const passwd* account = ::getpwuid(::getuid());
  if (account == nullptr) {
    say("could not get current user");
    ::close(logFd);
    return 1;
  }
  const std::string user = account->pw_name;
  auto output = std::make_shared<LogOutput>(logFd, user);
  state.log = [output](const std::vector<LogArg>& values) { output->println(values); };
  state.batchLog = [output](bool open) { output->batch(open); };

  struct Phase {
    core::Error (MigrationState::*run)();
    const char* failure;
  };
  for (const Phase& phase :
       {Phase{&MigrationState::Prepare, "An error occurred during preparation:"},
        Phase{&MigrationState::Migrate, "An error occurred during row migration:"},
        Phase{&MigrationState::Verify, "An error occurred during verification:"}}) {
    if (core::Error error = (state.*phase.run)()) {
      state.log({phase.failure});
      state.log({LogArg::value(tools::errorText(error))});
      ::close(logFd);
      return 2;
    }
  }
  ::close(logFd);
  return 0;
}

}  // namespace shiftlode
