// The protocol's shared names and tables: their exact texts are what files, peers and the
// kernel see, so each is checked against its literal value.

#include <launcher_protocol/CgroupNames.hpp>
#include <launcher_protocol/LauncherProtocolNames.hpp>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using NameCodes = std::map<std::string, int>;

// Both directions of a table hold exactly the given pairs.
void expectTwoWayTable(const std::map<std::string, int>& codes,
                       const std::map<int, std::string>& names, const NameCodes& expected) {
  EXPECT_EQ(codes, expected);
  std::map<int, std::string> reversed;
  for (const auto& [name, code] : expected)
    reversed.emplace(code, name);
  EXPECT_EQ(names, reversed);
}

TEST(LauncherProtocolNames, ControlOperationsTranslateBothWays) {
  using namespace job_launcher::plugins;
  expectTwoWayTable(controlOperationCodes(), controlOperationNames(),
                    {{"suspend", 0}, {"resume", 1}, {"stop", 2}, {"kill", 3}, {"cancel", 4}});
  EXPECT_EQ(controlOperationCodes().at("kill"), 3);
  EXPECT_EQ(controlOperationNames().at(3), "kill");
  // Outside the table: not found, and the lookup is case-sensitive.
  for (const char* name : {"KILL", "", "restart", "both"})
    EXPECT_EQ(controlOperationCodes().count(name), 0u) << name;
  for (int code : {-1, 5, 100})
    EXPECT_EQ(controlOperationNames().count(code), 0u) << code;
}

TEST(LauncherProtocolNames, OutputTypesTranslateBothWays) {
  using namespace job_launcher::plugins;
  expectTwoWayTable(outputTypeCodes(), outputTypeNames(),
                    {{"stdout", 0}, {"stderr", 1}, {"both", 2}});
  EXPECT_EQ(outputTypeCodes().at("both"), 2);
  EXPECT_EQ(outputTypeNames().at(2), "both");
  for (const char* name : {"mixed", "all", "Both", ""})
    EXPECT_EQ(outputTypeCodes().count(name), 0u) << name;
  for (int code : {-1, 3})
    EXPECT_EQ(outputTypeNames().count(code), 0u) << code;
}

TEST(CgroupNames, ExactTexts) {
  struct Case {
    const char* constant;
    const char* expected;
  } cases[] = {
      {job_launcher::cgroups::kControllersFile, "cgroup.controllers"},
      {job_launcher::cgroups::kSubtreeControlFile, "cgroup.subtree_control"},
      {job_launcher::cgroups::kLauncherGroupName, "launcher"},
      {job_launcher::cgroups::kJobsGroupName, "jobs"},
      {job_launcher::cgroups::kCgroupsVersionProperty, "cgroupsVersion"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(c.constant, c.expected);
}

}  // namespace
