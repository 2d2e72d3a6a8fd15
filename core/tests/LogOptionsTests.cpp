#include <core/LogOptions.hpp>
#include <core/system/LogSetup.hpp>

#include <cstdlib>

#include <gtest/gtest.h>

#include "LogCapture.hpp"

using core::log::LogLevel;

TEST(LogOptions, LevelWords) {
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {"error", LogLevel::ERROR}, {"Debug", LogLevel::DEBUG},  {"TRACE", LogLevel::TRACE},
      {"info", LogLevel::INFO},   {"warn", LogLevel::WARNING}, {"warning", LogLevel::WARNING},
      {"off", LogLevel::WARNING}, {"", LogLevel::WARNING},     {"loud", LogLevel::WARNING}};
  for (const auto& [word, level] : cases)
    EXPECT_EQ(level, core::log::logLevelFromConfigText(word)) << word;
}

TEST(LogOptions, DefaultDirectoryAndFlags) {
  EXPECT_EQ("/var/log/vexmoor/launcher", core::log::defaultLogDirectory().getPath());
  EXPECT_FALSE(core::log::isTraceProxyEnabled());
  core::log::setTraceProxyEnabled(true);
  core::log::setLogCodeLocationsEnabled(true);
  EXPECT_TRUE(core::log::isTraceProxyEnabled());
  EXPECT_TRUE(core::log::isLogCodeLocationsEnabled());
  EXPECT_FALSE(core::log::isTraceDbEnabled());
  core::log::setTraceProxyEnabled(false);
  core::log::setLogCodeLocationsEnabled(false);
}

TEST(LogOptions, CopiesTheLoggingEnvironmentInOrder) {
  ::setenv("VX_LOG_DIR", "/tmp/vx-logs", 1);
  ::setenv("VX_LOG_LEVEL", "debug", 1);
  ::setenv("VX_LOGGER_TYPE", "", 1);  // empty counts as unset
  core::system::Options environment;
  core::log::copyLoggingEnvironment(&environment);
  ::unsetenv("VX_LOG_DIR");
  ::unsetenv("VX_LOG_LEVEL");
  ::unsetenv("VX_LOGGER_TYPE");
  core::system::Options expected{{"VX_LOG_LEVEL", "debug"}, {"VX_LOG_DIR", "/tmp/vx-logs"}};
  EXPECT_EQ(expected, environment);
}

TEST(LogSetup, LevelNames) {
  EXPECT_STREQ("OFF", core::system::logLevelToStr(LogLevel::OFF));
  EXPECT_STREQ("WARNING", core::system::logLevelToStr(LogLevel::WARNING));
  EXPECT_STREQ("DEBUG", core::system::logLevelToStr(LogLevel::DEBUG));
  test_support::LogCapture capture;
  EXPECT_STREQ("TRACE", core::system::logLevelToStr(LogLevel::TRACE));
  EXPECT_TRUE(capture.empty());
  EXPECT_STREQ("ERROR", core::system::logLevelToStr(static_cast<LogLevel>(9)));
  EXPECT_TRUE(capture.contains(LogLevel::WARNING, "Unexpected log level: 9"));
}
