// Runs a program built for the tests as a child process with extra environment variables and
// collects its exit status, standard output and standard error.

#ifndef TESTING_CHILD_PROGRAM_HPP
#define TESTING_CHILD_PROGRAM_HPP

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <testing/TestSupport.hpp>

extern char** environ;

namespace test_support {

struct ChildResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline std::string readWholeFile(const std::string& path) {
  return testing_support::readFile(path);
}

// The exec arguments of `program`: its argument texts and an environment of this process's
// with the `env` entries set over it (an empty value removes the entry). The pointers of
// `argv` and `envp` point into the texts, which must stay alive until the exec.
struct ExecArguments {
  ExecArguments(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      if (env.count(text.substr(0, text.find('='))) == 0)
        envText.push_back(text);
    }
    for (const auto& [name, value] : env) {
      if (!value.empty())
        envText.push_back(name + "=" + value);
    }
    argText.push_back(program);
    argText.insert(argText.end(), args.begin(), args.end());
    for (auto& a : argText)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText)
      envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;

  std::vector<std::string> argText;
  std::vector<std::string> envText;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Whether the child `*pPid` has ended, without waiting for it. When it has, its exit status
// (128 plus the signal's number when a signal ended it) goes to `*pExitCode` and `*pPid`
// becomes -1; a pid of 0 or below counts as ended.
inline bool childEnded(pid_t* pPid, int* pExitCode) {
  if (*pPid <= 0)
    return true;
  int status = 0;
  if (::waitpid(*pPid, &status, WNOHANG) != *pPid)
    return false;
  *pExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  *pPid = -1;
  return true;
}

// `env` entries are set over (an empty value: removed from) this process's environment.
inline ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}) {
  testing_support::TempDir dir;
  const std::string outPath = dir.file("out");
  const std::string errPath = dir.file("err");

  ExecArguments exec(program, args, env);

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ChildResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readWholeFile(outPath);
  result.err = readWholeFile(errPath);
  return result;
}

}  // namespace test_support

#endif  // TESTING_CHILD_PROGRAM_HPP
