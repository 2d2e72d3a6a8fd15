// The private Slurm test cluster of scripts/slurm/start, as tests find it: through the
// SLURM_CONF it exports. Tests that need the cluster share it with others running at the same
// time, so they use their own job names, cancel only their own jobs and never stop a daemon.

#ifndef TESTING_SLURM_CLUSTER_HPP
#define TESTING_SLURM_CLUSTER_HPP

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

// The cluster's configuration file, or empty when no cluster was started.
inline std::string slurmConf() {
  const char* value = std::getenv("SLURM_CONF");
  return value != nullptr ? value : "";
}

// True under scripts/test and in CI, where a missing test service is a failure, not a skip.
inline bool testServicesRequired() {
  const char* required = std::getenv("VX_TEST_REQUIRE_SERVICES");
  const char* ci = std::getenv("CI");
  return (required != nullptr && std::string(required) == "1") ||
         (ci != nullptr && std::string(ci) == "true");
}

}  // namespace testing_support

// Skips the current test, visibly, when no test cluster runs; fails it instead where the
// services must be there.
#define VX_REQUIRE_SLURM()                                                                   \
  do {                                                                                       \
    if (::testing_support::slurmConf().empty()) {                                            \
      if (::testing_support::testServicesRequired())                                         \
        FAIL() << "SLURM_CONF is not set: the Slurm test cluster (scripts/slurm/start) is "  \
                  "not running";                                                             \
      GTEST_SKIP() << "needs the Slurm test cluster: eval \"$(scripts/slurm/start)\" first"; \
    }                                                                                        \
  } while (false)

#endif  // TESTING_SLURM_CLUSTER_HPP
