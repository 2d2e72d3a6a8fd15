// Fixed names of the plugin framework: files and peers see these exact texts.

#include <plugin_sdk/PluginSdkConstants.hpp>

#include <gtest/gtest.h>

namespace {

TEST(PluginSdkConstants, ExactTexts) {
  struct Case {
    const char* constant;
    const char* expected;
  } cases[] = {
      {job_launcher::impls::kLastKnownGoodSuffix, ".active"},
      {job_launcher::impls::kDefaultDrastelPath, "/usr/lib/vexmoor-server/bin/drastel"},
      {job_launcher::impls::kVersionArgument, "--version"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(c.constant, c.expected);
}

}  // namespace
