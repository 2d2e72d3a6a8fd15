#include <tools_common/Fatal.hpp>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <shared_core/system/PosixSystem.hpp>

namespace tools {

void fatal(std::string_view message) {
  // One write of message and line feed, so that the line is not split by other threads'
  // output on the way out.
  std::string line(message);
  line += '\n';
  core::system::posix::writeAll(STDERR_FILENO, line);
  std::abort();
}

}  // namespace tools
