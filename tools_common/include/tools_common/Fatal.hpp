// The one way the tools stop on a fault of their own: a broken internal contract or a
// malformed definition that ships with the program. Input from requests never leads here.

#ifndef TOOLS_COMMON_FATAL_HPP
#define TOOLS_COMMON_FATAL_HPP

#include <string_view>

namespace tools {

// Writes `message` and a line feed to standard error, then aborts the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tools

#endif  // TOOLS_COMMON_FATAL_HPP
