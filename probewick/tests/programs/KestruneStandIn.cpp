// A stand-in of the product's RPC helper for the tests. Like the helper it takes an endpoint
// and the JSON text of its parameters, and answers on standard output and standard error with
// an exit status; what it answers is scripted by its environment:
//
//   VX_KESTRUNE_RECORD  a file to write the run into, as one JSON object: "args" (every
//                       argument after the program's name), "stdin" (all it read from standard
//                       input, to its end) and "cwd" (its working directory)
//   VX_KESTRUNE_SCRIPT  a file to answer with, line by line, each written with its own write:
//                       lines that begin with "2>" go without those two bytes to standard
//                       error, all others to standard output, as they are
//   VX_KESTRUNE_STATUS  the exit status (0 when unset)
//   VX_KESTRUNE_SIGNAL  a signal the stand-in sends itself instead of exiting

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <shared_core/json/Json.hpp>
#include <shared_core/system/PosixSystem.hpp>

namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      return text;
  }
}

std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int number(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Read first: a caller that left standard input open would keep the stand-in here.
  const std::string input = readAll(STDIN_FILENO);

  if (const char* record = std::getenv("VX_KESTRUNE_RECORD")) {
    core::json::Object run;
    core::json::Array args;
    for (int i = 1; i < argc; ++i)
      args.push_back(std::string(argv[i]));
    run.insert("args", args);
    run.insert("stdin", input);
    char cwd[PATH_MAX];
    run.insert("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string());
    std::ofstream(record, std::ios::binary | std::ios::trunc) << run.write();
  }

  if (const char* script = std::getenv("VX_KESTRUNE_SCRIPT")) {
    const std::string text = fileText(script);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string line = text.substr(start, end - start);
      if (line.rfind("2>", 0) == 0)
        core::system::posix::writeAll(STDERR_FILENO, line.substr(2));
      else
        core::system::posix::writeAll(STDOUT_FILENO, line);
      start = end;
    }
  }

  if (const int signal = number("VX_KESTRUNE_SIGNAL"); signal != 0) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
  return number("VX_KESTRUNE_STATUS");
}
