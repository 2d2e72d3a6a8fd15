/*
 * Gives tests the value of VX_HTTP_TEST_SERVER, fixed at compile time.
 */
#include "ServerProcess.hpp"

#include <testing/TestPaths.hpp>

namespace http_server_test {

const char* testServerProgram() {
  return VX_HTTP_TEST_SERVER;
}

}  // namespace http_server_test
