#include <drastel/LaunchProfile.hpp>

#include <string>

#include <gtest/gtest.h>

namespace drastel {
namespace {

// The shape the plugin SDK writes.
const char* const kSdkProfile =
    R"({"context":{"username":"vx-alice","project":"","id":""},"password":"pw-secret",)"
    R"("executablePath":"","config":{"args":[],"environment":{},"stdInput":"line 1\nline 2\u0000end",)"
    R"("stdStreamBehavior":2,"priority":0,"memoryLimitBytes":0,"stackLimitBytes":0,)"
    R"("userProcessesLimit":0,"cpuLimit":0,"niceLimit":0,"filesLimit":0,"cpuAffinity":[]}})";

TEST(LaunchProfile, ReadsTheSdkShape) {
  Outcome<LaunchProfile> profile = parseLaunchProfile(kSdkProfile);
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->username, "vx-alice");
  EXPECT_EQ(profile->password, "pw-secret");
  EXPECT_EQ(profile->stdInput, std::string("line 1\nline 2\0end", 17));
}

TEST(LaunchProfile, AbsentMembersAreEmpty) {
  for (const char* text :
       {"{}", R"({"config":{}})", R"({"context":{},"config":{"stdInput":null}})"}) {
    SCOPED_TRACE(text);
    Outcome<LaunchProfile> profile = parseLaunchProfile(text);
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_TRUE(profile->username.empty());
    EXPECT_TRUE(profile->stdInput.empty());
  }
}

TEST(LaunchProfile, BadProfilesAreRefusedWithoutShowingThePassword) {
  struct Case {
    std::string text;
    const char* messagePart;
  };
  const Case cases[] = {
      {"", "empty"},
      {"not json", "not valid JSON"},
      {R"({"password":"pw-secret","config":{"stdInput":"x")", "not valid JSON"},
      {R"(["pw-secret"])", "not a JSON object"},
      {R"({"password":1})", "\"password\" is not a string"},
      {R"({"password":"pw-secret","config":[]})", "\"config\" is not an object"},
      {R"({"password":"pw-secret","config":{"stdInput":5}})", "\"stdInput\" is not a string"},
      {R"({"password":"pw-secret","context":"pw-secret"})", "\"context\" is not an object"},
      {R"({"context":{"username":["pw-secret"]}})", "\"username\" is not a string"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    Outcome<LaunchProfile> profile = parseLaunchProfile(row.text);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().exitCode, kExitLaunchProfile);
    EXPECT_NE(profile.error().message.find(row.messagePart), std::string::npos)
        << profile.error().message;
    EXPECT_EQ(profile.error().message.find("pw-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace drastel
