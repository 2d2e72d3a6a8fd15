// Where the tests of this folder find their fixture files and the SCIM checker.

#include <string>

#include <testing/TestPaths.hpp>

namespace scim::testing {

std::string fixtureDirectory() {
  return VX_SCIM_FIXTURES;
}

}  // namespace scim::testing

namespace scim::testing {

std::string scimCheckDirectory() {
  return VX_SCIM_CHECK;
}

}  // namespace scim::testing
