// The fixtures' directory is known to this source alone: a path of the checkout in every
// object would keep another checkout from reusing the compiler cache.

#include <string>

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
