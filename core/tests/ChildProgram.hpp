// Runs a program built for the tests as a child process with extra environment variables and
// collects its exit status, standard output and standard error.

#ifndef CORE_TESTS_CHILD_PROGRAM_HPP
#define CORE_TESTS_CHILD_PROGRAM_HPP

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <testing/TestSupport.hpp>

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace test_support {

// The exit code is the child's own status, or 128 plus the signal number when a signal ended it.
struct ChildResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `env` entries are set over (an empty value: removed from) this process's environment.
inline ChildResult runChild(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}) {
  // Output goes to files and not to pipes, so a child that writes a lot to both streams cannot
  // block waiting for this process to read.
  testing_support::TempDir dir;
  const std::string outPath = dir.file("out");
  const std::string errPath = dir.file("err");

  std::vector<std::string> envText;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    // Inherited entries named in `env` are left out here, so an override does not end up beside
    // the old value.
    if (env.count(name) == 0)
      envText.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty())
      envText.push_back(name + "=" + value);
  }
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  // The pointers refer into argText and envText, so both must be complete first: a later push_back
  // could move the strings.
  std::vector<char*> argv, envp;
  for (auto& a : argText)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ChildResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Signal 9 gives 137. A program that could not be started gives 127, from the _exit after
  // execve.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readWholeFile(outPath);
  result.err = readWholeFile(errPath);
  return result;
}

}  // namespace test_support

#endif  // CORE_TESTS_CHILD_PROGRAM_HPP
