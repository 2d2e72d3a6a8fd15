// The interpreter inspection tool; everything but the entry point is in the probewick library.

#include <probewick/cmd/RootCommand.hpp>

int main(int argc, char** argv) {
  return probewick::cmd::run(argc, argv);
}
