// Tells whether its standard output is a terminal, as the system services see it.

#include <cstdio>

#include <core/system/FileDescriptors.hpp>

int main() {
  std::printf("stdout=%d\n", core::system::stdoutIsTerminal() ? 1 : 0);
  return 0;
}
