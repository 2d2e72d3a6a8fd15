// The built programs of the conformance tests (defined where the build gives their paths).

#ifndef CONFORMANCE_TESTS_TEST_PROGRAMS_HPP
#define CONFORMANCE_TESTS_TEST_PROGRAMS_HPP

#include <conformance/PluginDescription.hpp>

#include "SampleLauncher.hpp"

namespace conformance_test {

conformance::Programs testPrograms();
// The sample of scripts/run: the Local plugin with the sandbox helper.
SampleLauncherPaths samplePaths();

}  // namespace conformance_test

#endif  // CONFORMANCE_TESTS_TEST_PROGRAMS_HPP
