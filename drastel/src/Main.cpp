// drastel: the sandbox helper that prepares a job's session and becomes its shell.

#include <unistd.h>

#include <string>
#include <vector>

#include <drastel/Session.hpp>

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int code = drastel::run(arguments);
  // No exit handlers: after a user switch they could not inspect the process any more (a
  // leak checker's ptrace, for one), and nothing is left to flush.
  ::_exit(code);
}
