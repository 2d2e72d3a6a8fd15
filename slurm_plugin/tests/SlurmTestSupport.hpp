// What the Slurm plugin's tests share: the plugin's options set from a command line, and
// executable fake tools for the answers a real Slurm cannot be made to give.

#ifndef SLURM_PLUGIN_TESTS_SLURM_TEST_SUPPORT_HPP
#define SLURM_PLUGIN_TESTS_SLURM_TEST_SUPPORT_HPP

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <slurm_plugin/CommandUtils.hpp>
#include <slurm_plugin/Options.hpp>
#include <slurm_plugin/SlurmCommand.hpp>
#include <slurm_plugin/SlurmError.hpp>

#include <testing/SlurmCluster.hpp>

// Skips a test that switches to the fixture accounts when this is not root or one is missing.
#define VX_REQUIRE_FIXTURE_ACCOUNTS() \
  do {                                \
    VX_REQUIRE_ROOT();                \
    VX_REQUIRE_ACCOUNT("vx-alice");   \
    VX_REQUIRE_ACCOUNT("vx-bob");     \
  } while (false)

// Skips (or, where services are required, fails) a test that runs the cluster's tools as the
// fixture accounts when any of them is missing.
#define VX_REQUIRE_SLURM_ACCOUNTS() \
  do {                              \
    VX_REQUIRE_SLURM();             \
    VX_REQUIRE_FIXTURE_ACCOUNTS();  \
  } while (false)

namespace job_launcher::impls::slurm::test {

// How long a test waits for what the cluster brings about (only a failing test waits it out).
inline constexpr std::chrono::milliseconds kSlurmWait = std::chrono::seconds(60);

// The test cluster's slurm.conf.
inline std::string slurmConfPath() {
  return testing_support::slurmConf();
}

// Reads the options from `arguments` alone (no options file). The options are read once in
// the plugin; a test may read them again to change them, before any run it starts.
inline void setOptions(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "vexmoor-slurm-launcher");
  arguments.push_back("--config-file=/dev/null");
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::ostringstream warnings;
  const core::ProgramStatus status =
      Options::getInstance().read(static_cast<int>(argv.size() - 1), argv.data(), warnings);
  ASSERT_FALSE(status.exit()) << "options refused: " << warnings.str();
}

// The name of the user this process runs as.
inline std::string currentUserName() {
  const struct passwd* account = ::getpwuid(::geteuid());
  return account != nullptr ? account->pw_name : std::string();
}

// The slurm-service-user for tests: a fixture account as root, else this process's user (no
// user switch is possible then).
inline std::string testServiceUser() {
  return testing_support::isRoot() && testing_support::accountExists("vx-bob") ? "vx-bob"
                                                                               : currentUserName();
}

// The options every test of this program needs (a service user), then `extra`.
inline void setTestOptions(std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), "--slurm-service-user=" + testServiceUser());
  setOptions(extra);
}

// A directory the tools' users can enter, with fake tools in it. A fake tool is a shell
// script; every program the plugin runs may run as another user, so all is world-readable.
class ToolDir {
 public:
  ToolDir() {
    ::chmod(dir_.str().c_str(), 0755);
    ::mkdir(written().c_str(), 0755);
    ::chmod(written().c_str(), 01777);
  }

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // A directory where the tools may write, whoever they run as.
  std::string written() const { return dir_.file("written"); }

  // Writes the tool `name` with `body` after "#!/bin/sh".
  void addTool(const std::string& name, const std::string& body) const {
    const std::string path = dir_.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // Every Slurm tool as a wrapper of the cluster's own: each run appends "<tool> <arguments>"
  // and, after the tool, "end <tool>" to runs(). A hook (setHook) is run first, in the
  // wrapper's shell: it may change the environment, wait, or answer and exit instead.
  void addClusterWrappers() const {
    const std::string runs = written() + "/runs";
    std::ofstream(runs).flush();
    ::chmod(runs.c_str(), 0666);
    for (const char* tool : {"sbatch", "scancel", "scontrol", "sinfo", "squeue", "srun", "sstat"}) {
      const std::string hook = written() + "/" + tool + ".hook";
      addTool(tool, "echo \"" + std::string(tool) + " $*\" >> '" + runs + "'\n" + "if [ -e '" +
                        hook + "' ]; then . '" + hook + "'; fi\n" + "/usr/bin/" + tool +
                        " \"$@\"\nrc=$?\necho \"end " + tool + "\" >> '" + runs + "'\nexit $rc");
    }
  }
  // The lines of the wrappers' record so far.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream text(testing_support::readFile(written() + "/runs"));
    for (std::string line; std::getline(text, line);)
      lines.push_back(line);
    return lines;
  }
  // Shell lines the wrapper of `tool` runs before the tool; empty removes the hook.
  void setHook(const std::string& tool, const std::string& body) const {
    const std::string hook = written() + "/" + tool + ".hook";
    if (body.empty()) {
      std::remove(hook.c_str());
      return;
    }
    std::ofstream(hook) << body << "\n";
    ::chmod(hook.c_str(), 0644);
  }
  // A hook that sends the tool to a controller that does not answer: a copy of the cluster's
  // slurm.conf naming a closed port (and a short message timeout, so that the tool gives up at
  // once).
  std::string unreachableHook() const {
    const std::string conf = written() + "/unreachable.conf";
    std::ifstream in(slurmConfPath());
    std::ofstream out(conf);
    for (std::string line; std::getline(in, line);)
      out << (line.rfind("SlurmctldPort=", 0) == 0 ? "SlurmctldPort=1" : line) << "\n";
    out << "MessageTimeout=1\n";
    out.close();
    ::chmod(conf.c_str(), 0644);
    return "SLURM_CONF='" + conf + "'; export SLURM_CONF";
  }

 private:
  testing_support::TempDir dir_;
  std::string path_ = dir_.str();
};

// Whether `part` occurs in `text` with no digit right before or after it: job 3 is not job 39.
inline bool holdsWholeId(const std::string& text, const std::string& part) {
  const auto digit = [&text](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    const std::size_t end = at + part.size();
    if ((at == 0 || !digit(at - 1)) && (end == text.size() || !digit(end)))
      return true;
  }
  return false;
}

// The runs among a wrapper record (ToolDir::runs) that fetched one job's record.
inline std::size_t fetchesOf(const std::vector<std::string>& runs, const std::string& id) {
  std::size_t count = 0;
  for (const std::string& line : runs)
    count += line.rfind("scontrol ", 0) == 0 && holdsWholeId(line, "job=" + id);
  return count;
}

// How many runs of `tool` a wrapper record shows ended.
inline std::size_t runsEnded(const std::vector<std::string>& runs, const std::string& tool) {
  std::size_t count = 0;
  for (const std::string& line : runs)
    count += line == "end " + tool;
  return count;
}

// Whether `error` is of the "slurm" category with `code`.
inline bool isSlurmError(const core::Error& error, SlurmErrorCode code) {
  return error.getName() == slurmErrorCategory().name() &&
         error.getCode() == static_cast<int>(code);
}

// The real user-context commands, with every run recorded on its way through, synchronous or
// not (an asynchronous one under the program it runs, commandProgram).
class RecordingCommandUtils : public CommandUtils {
 public:
  struct Run {
    std::string program;
    std::string user;
    std::vector<std::string> args;
  };

  core::Error runProcess(const std::string& program, const std::string& user,
                         const std::vector<std::string>& args, core::system::ProcessResult* pResult,
                         bool logCommand) const override {
    record({program, user, args});
    return CommandUtils::runProcess(program, user, args, pResult, logCommand);
  }

  core::Error runUserCommand(core::system::AsioProcessSupervisor& supervisor,
                             const SlurmCommand& command, const std::string& user,
                             const std::string& group, const core::system::Options& environment,
                             const core::system::ProcessCallbacks& callbacks,
                             std::shared_ptr<core::system::AsioAsyncChildProcess>* pChild,
                             bool logCommand) const override {
    record({commandProgram(command), user, command.arguments()});
    return CommandUtils::runUserCommand(supervisor, command, user, group, environment, callbacks,
                                        pChild, logCommand);
  }

  std::vector<Run> runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  void record(Run run) const {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back(std::move(run));
  }

  mutable std::mutex mutex_;
  mutable std::vector<Run> runs_;
};

}  // namespace job_launcher::impls::slurm::test

#endif  // SLURM_PLUGIN_TESTS_SLURM_TEST_SUPPORT_HPP
