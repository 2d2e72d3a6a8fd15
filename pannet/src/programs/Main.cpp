#include <pannet/Server.hpp>

// Set by the build for this program: a development build and the version test mode.
#ifndef PANNET_DEV
#define PANNET_DEV 0
#endif
#ifndef PANNET_TEST_VERSION_CHECK_URL
#define PANNET_TEST_VERSION_CHECK_URL ""
#endif

int main(int argc, char** argv) {
  return pannet::server::runPannet(argc, argv, {PANNET_DEV != 0, PANNET_TEST_VERSION_CHECK_URL});
}
