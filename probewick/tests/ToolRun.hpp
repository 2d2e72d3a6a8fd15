// The built tool and the helper's stand-in as tests run them: a directory holding a link of
// the tool (the helper is looked for beside the tool's executable), the stand-in placed where
// a case wants it, and a run of the tool with chosen arguments, environment, standard input,
// working directory and user, collecting its status and both outputs.

#ifndef PROBEWICK_TESTS_TOOL_RUN_HPP
#define PROBEWICK_TESTS_TOOL_RUN_HPP

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/json/Json.hpp>
#include <testing/ChildProgram.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace probewick_test {

namespace fs = std::filesystem;

// A hard link of `from` at `to` (the same executable under another path, without copying a
// sanitizer build of a hundred megabytes); a copy where no link can be made.
inline void placeProgram(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec)
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A user to run the tool as; none: this test process's own.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::optional<Identity> accountIdentity(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr)
    return std::nullopt;
  return Identity{entry->pw_uid, entry->pw_gid};
}

// A user id the password database does not know.
inline uid_t unnamedUid() {
  uid_t uid = 61000;
  while (::getpwuid(uid) != nullptr)
    ++uid;
  return uid;
}

struct ToolResult {
  int status = -1;  // exit status; 128 plus the signal for a tool killed by one
  std::string out;
  std::string err;
};

struct ToolRunOptions {
  std::vector<std::string> args;
  // Set over the test's environment (an empty value removes the variable).
  std::map<std::string, std::string> env;
  std::string stdinText;
  // Set: this path is opened as standard input in place of the text.
  std::string stdinPath;
  std::string workingDirectory;
  std::optional<Identity> user;
};

inline ToolRunOptions commandLine(std::vector<std::string> args, std::string stdinText = {}) {
  ToolRunOptions options;
  options.args = std::move(args);
  options.stdinText = std::move(stdinText);
  return options;
}

// One directory per case: the tool at <dir>/tool/probewick, scripting files for the stand-in,
// an empty configuration directory for the key-file check, all readable by any user.
class ToolDir {
 public:
  ToolDir() {
    ::chmod(dir_.str().c_str(), 0755);
    tool_ = dir_.file("tool/probewick");
    placeProgram(VX_PROBEWICK, tool_);
    fs::create_directories(outDir());
    // The stand-in may run as a test account and must write its record here.
    ::chmod(outDir().c_str(), 0777);
    fs::create_directories(configDir());
    fs::create_directories(workDir());
  }

  const std::string& tool() const { return tool_; }
  std::string path(const std::string& relative) const { return dir_.file(relative); }
  std::string outDir() const { return dir_.file("out"); }
  std::string configDir() const { return dir_.file("config"); }
  std::string workDir() const { return dir_.file("work"); }
  std::string recordPath() const { return outDir() + "/record.json"; }
  std::string scriptPath() const { return outDir() + "/script"; }

  // The stand-in at `relative` inside the tool's directory ("kestrune", "bin/kestrune").
  void placeHelper(const std::string& relative = "kestrune") const {
    placeProgram(VX_KESTRUNE_STAND_IN, dir_.file("tool/" + relative));
  }

  // What the stand-in answers with, and its exit status.
  void scriptHelper(const std::string& output, int status = 0) {
    writeText(scriptPath(), output);
    status_ = status;
  }

  ToolResult run(const ToolRunOptions& options) const {
    std::map<std::string, std::string> env = {
        {"VEXMOOR_CONFIG_DIR", configDir()},
        {"XDG_CONFIG_DIRS", ""},
        {"VX_KESTRUNE_RECORD", recordPath()},
        {"VX_KESTRUNE_SCRIPT", scriptPath()},
        {"VX_KESTRUNE_STATUS", std::to_string(status_)},
    };
    for (const auto& [name, value] : options.env)
      env[name] = value;
    return runTool(tool_, options, env, dir_.path());
  }

  ToolResult run(const std::vector<std::string>& args) const { return run(commandLine(args)); }

  bool helperRan() const { return fs::exists(recordPath()); }

  // The stand-in's record of its last run; an empty object when it did not run.
  core::json::Object record() const {
    core::json::Object object;
    (void)object.parse(testing_support::readFile(recordPath()));
    return object;
  }

  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> args;
    for (const core::json::Value& arg : record()["args"].getValue<core::json::Array>())
      args.push_back(arg.getString());
    return args;
  }

  // Runs `program` as the options ask; `scratch` receives the output files.
  static ToolResult runTool(const std::string& program, const ToolRunOptions& options,
                            const std::map<std::string, std::string>& env,
                            const fs::path& scratch) {
    const std::string inPath = (scratch / "stdin").string();
    const std::string outPath = (scratch / "stdout").string();
    const std::string errPath = (scratch / "stderr").string();
    writeText(inPath, options.stdinText);
    test_support::ExecArguments exec(program, options.args, env);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The files are opened before a change of user, which could no longer open them.
      const int in =
          ::open(options.stdinPath.empty() ? inPath.c_str() : options.stdinPath.c_str(), O_RDONLY);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
          ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0)
        ::_exit(126);
      if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(options.user->gid) != 0 ||
                           ::setuid(options.user->uid) != 0))
        ::_exit(125);
      if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
        ::_exit(124);
      ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
    ToolResult result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = testing_support::readFile(outPath);
    result.err = testing_support::readFile(errPath);
    return result;
  }

 private:
  testing_support::TempDir dir_;
  std::string tool_;
  int status_ = 0;
};

}  // namespace probewick_test

#endif  // PROBEWICK_TESTS_TOOL_RUN_HPP
