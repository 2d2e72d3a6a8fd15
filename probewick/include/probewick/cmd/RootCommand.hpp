// The command line of the tool, presented as "vexmoor-server interpreters": the root with the
// inherited "verbose" flag and the commands "add", "list", "delete" and "inspect", each one RPC
// through the helper whose answer is the command's output.

#ifndef PROBEWICK_CMD_ROOT_COMMAND_HPP
#define PROBEWICK_CMD_ROOT_COMMAND_HPP

#include <memory>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

namespace probewick::cmd {

inline constexpr const char* kRootCommandName = "vexmoor-server interpreters";

class RootCommand {
 public:
  RootCommand();
  ~RootCommand();
  RootCommand(const RootCommand&) = delete;
  RootCommand& operator=(const RootCommand&) = delete;

  // Parses `args` (the words after the program's name) and runs the command they name. What
  // goes to standard output (the answer with a line feed, or the help asked for) is appended
  // to `pOutput`; the command's logs go to standard error. A usage error or a failed command
  // is the error, whose text the caller prints after "Error: ".
  core::Error Execute(const std::vector<std::string>& args, std::string* pOutput);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A command tree ready for one `Execute`.
std::unique_ptr<RootCommand> NewRootCommand();

// True when `text`, after its surrounding JSON white space, is exactly one JSON value of any
// kind in UTF-8: no comments, trailing commas or text after the value.
bool isValidJSON(const std::string& text);

// The program: the key-file check, then the command line. Failures are written to standard
// error as "Error: <text>" and give 1; success gives 0.
int run(int argc, char** argv);

}  // namespace probewick::cmd

#endif  // PROBEWICK_CMD_ROOT_COMMAND_HPP
