#include <core/LogOptions.hpp>
#include <core/system/LogSetup.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/LogCapture.hpp>

using core::log::LoggerType;
using core::log::LogLevel;
using core::log::LogMessageFormat;
using core::log::LogOptions;

namespace {

const char* const kLoggingVariables[] = {
    "VEXMOOR_CONFIG_DIR",    "XDG_CONFIG_DIRS", "VX_LOG_LEVEL",    "VX_LOGGER_TYPE",
    "VX_LOG_MESSAGE_FORMAT", "VX_LOG_DIR",      "VX_LOG_CONF_FILE"};

// logging.conf files in a private configuration folder, with the logging variables cleared
// around each test.
class LogOptionsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    clearVariables();
    ::setenv("VEXMOOR_CONFIG_DIR", dir_.str().c_str(), 1);
  }
  void TearDown() override { clearVariables(); }

  static void clearVariables() {
    for (const char* name : kLoggingVariables)
      ::unsetenv(name);
  }

  std::string write(const std::string& text, const std::string& name = "logging.conf") {
    const std::string path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }

  static void setVariables(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables)
      ::setenv(name.c_str(), value.c_str(), 1);
  }

  static core::log::FileLogOptions fileOptions(const LogOptions& options,
                                               const std::string& section = std::string()) {
    const core::log::LoggerOptions loggerOptions = options.loggerOptions(section);
    EXPECT_EQ(2u, loggerOptions.index());
    const auto* file = std::get_if<core::log::FileLogOptions>(&loggerOptions);
    return file ? *file : core::log::FileLogOptions(core::FilePath(std::string("none")));
  }

  testing_support::TempDir dir_;
};

}  // namespace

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

// The main destination and the logger sections of one file, as one program sees them.
TEST_F(LogOptionsFiles, SettingsPerDestination) {
  struct Case {
    const char* what;
    std::string conf;  // empty: no logging.conf
    std::map<std::string, std::string> variables;
    std::string programId;
    std::string section;
    LogLevel level;
    LoggerType type;
    LogMessageFormat format;
    LogLevel lowest;
  };
  const std::string launcherSections =
      "[*]\nlog-level=debug\n[@vexmoor-launcher]\nlog-level=error\n";
  const std::vector<Case> cases = {
      {"no file: the defaults",
       "",
       {},
       "p",
       "",
       LogLevel::INFO,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::INFO},
      {"program section beats *",
       launcherSections,
       {},
       "vexmoor-launcher",
       "",
       LogLevel::ERROR,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::ERROR},
      {"another program keeps *",
       launcherSections,
       {},
       "vexmoor-local-launcher",
       "",
       LogLevel::DEBUG,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::DEBUG},
      {"a trace section lowers an info program",
       "[*]\nlog-level=info\n[audit]\nlog-level=trace\n",
       {},
       "p",
       "",
       LogLevel::INFO,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::TRACE},
      {"the section itself",
       "[*]\nlog-level=info\n[audit]\nlog-level=trace\nlogger-type=stderr\n",
       {},
       "p",
       "audit",
       LogLevel::TRACE,
       LoggerType::kStdErr,
       LogMessageFormat::kPretty,
       LogLevel::TRACE},
      {"a debug program stays debug",
       "[*]\nlog-level=debug\n[audit]\nlog-level=trace\n",
       {},
       "p",
       "",
       LogLevel::DEBUG,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::DEBUG},
      {"words in any case; unknown type is syslog",
       "[*]\nlog-level=Debug\nlogger-type=journal\nlog-message-format=JSON\n",
       {},
       "p",
       "",
       LogLevel::DEBUG,
       LoggerType::kSysLog,
       LogMessageFormat::kJson,
       LogLevel::DEBUG},
      {"off reads as warning",
       "[*]\nlog-level=off\nlogger-type=STDERR\n",
       {},
       "p",
       "",
       LogLevel::WARNING,
       LoggerType::kStdErr,
       LogMessageFormat::kPretty,
       LogLevel::WARNING},
      {"VX_LOG_LEVEL beats the file and the sections",
       "[*]\nlog-level=error\n[audit]\nlog-level=info\n",
       {{"VX_LOG_LEVEL", "trace"}},
       "p",
       "audit",
       LogLevel::TRACE,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::TRACE},
      {"VX_LOG_LEVEL without a file leaves the lowest level alone",
       "",
       {{"VX_LOG_LEVEL", "debug"}},
       "p",
       "",
       LogLevel::DEBUG,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::INFO},
      {"type and format variables",
       "[*]\nlogger-type=file\nlog-message-format=pretty\n",
       {{"VX_LOGGER_TYPE", "stderr"}, {"VX_LOG_MESSAGE_FORMAT", "json"}},
       "p",
       "",
       LogLevel::INFO,
       LoggerType::kStdErr,
       LogMessageFormat::kJson,
       LogLevel::INFO},
      {"an empty variable counts as unset",
       "[*]\nlog-level=error\n",
       {{"VX_LOG_LEVEL", ""}},
       "p",
       "",
       LogLevel::ERROR,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::ERROR},
      {"VX_LOG_CONF_FILE naming a missing file falls back",
       "[*]\nlog-level=error\n",
       {{"VX_LOG_CONF_FILE", "/nonexistent/logging.conf"}},
       "p",
       "",
       LogLevel::ERROR,
       LoggerType::kFile,
       LogMessageFormat::kPretty,
       LogLevel::ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir_.file("logging.conf").c_str());
    if (!c.conf.empty())
      write(c.conf);
    clearVariables();
    ::setenv("VEXMOOR_CONFIG_DIR", dir_.str().c_str(), 1);
    setVariables(c.variables);

    LogOptions options(c.programId, LogLevel::INFO, LoggerType::kFile, LogMessageFormat::kPretty,
                       core::log::FileLogOptions(core::FilePath(dir_.str())));
    ASSERT_FALSE(options.read());
    EXPECT_EQ(c.level, options.logLevel(c.section));
    EXPECT_EQ(c.type, options.loggerType(c.section));
    EXPECT_EQ(c.format, options.logMessageFormat(c.section));
    EXPECT_EQ(c.lowest, options.lowestLogLevel());
  }
}

TEST_F(LogOptionsFiles, ConfigFileVariableNamesAnExistingFile) {
  write("[*]\nlog-level=error\n");
  const std::string other = write("[*]\nlog-level=trace\n", "other.conf");
  ::setenv("VX_LOG_CONF_FILE", other.c_str(), 1);
  EXPECT_EQ(other, LogOptions::configFilePath().getPath());
  LogOptions options("p", LogLevel::INFO, LoggerType::kStdErr, LogMessageFormat::kPretty,
                     core::log::StdErrLoggerOptions());
  ASSERT_FALSE(options.read());
  EXPECT_EQ(LogLevel::TRACE, options.logLevel());
  ::unsetenv("VX_LOG_CONF_FILE");
  EXPECT_EQ(dir_.file("logging.conf"), LogOptions::configFilePath().getPath());
}

TEST_F(LogOptionsFiles, DefaultsOfTheOneArgumentForm) {
  LogOptions options("p");
  ASSERT_FALSE(options.read());
  EXPECT_EQ(LogLevel::WARNING, options.logLevel());
  EXPECT_EQ(LoggerType::kSysLog, options.loggerType());
  EXPECT_EQ(1u, options.loggerOptions().index());
  EXPECT_EQ(LogLevel::WARNING, options.lowestLogLevel());
  // OFF is written as "warn" in the profile but stays OFF as the lowest level until a read.
  LogOptions off("p", LogLevel::OFF, LoggerType::kStdErr, LogMessageFormat::kJson,
                 core::log::StdErrLoggerOptions());
  EXPECT_EQ(LogLevel::OFF, off.lowestLogLevel());
  EXPECT_EQ(LogLevel::WARNING, off.logLevel());
  EXPECT_EQ(LogMessageFormat::kJson, off.logMessageFormat());
  EXPECT_EQ(0u, off.loggerOptions().index());
}

TEST_F(LogOptionsFiles, FileSettingsAndAnInvalidValue) {
  // "true" is not a boolean here: the walk for "rotate" stops at "*", so the program's own 0
  // is not applied either and rotation keeps its default.
  write(
      "[*]\nrotate=true\nmax-size-mb=5.5\n[@p]\nrotate=0\nrotate-days=3\nmax-rotations=+07\n"
      "delete-days=-1\nlog-file-include-pid=1\nwarn-syslog=0\nlog-file-mode=640\n"
      "[audit]\nlogger-type=file\nmax-size-mb=1.5\n");
  LogOptions options("p", LogLevel::INFO, LoggerType::kFile, LogMessageFormat::kPretty,
                     core::log::FileLogOptions(core::FilePath(dir_.str())));
  ASSERT_FALSE(options.read());
  const core::log::FileLogOptions main = fileOptions(options);
  EXPECT_TRUE(main.doRotation());
  EXPECT_DOUBLE_EQ(5.5, main.getMaxSizeMb());
  EXPECT_EQ(3, main.getRotateDays());
  EXPECT_EQ(7, main.getMaxRotations());
  EXPECT_EQ(-1, main.getDeleteDays());
  EXPECT_TRUE(main.includePid());
  EXPECT_FALSE(main.getWarnSyslog());
  EXPECT_EQ("640", main.getFileMode());
  EXPECT_EQ(dir_.str(), main.getDirectory().getPath());
  EXPECT_FALSE(main.getForceLogDirectory());
  EXPECT_DOUBLE_EQ(1.5, fileOptions(options, "audit").getMaxSizeMb());
  EXPECT_EQ(std::vector<std::string>{"audit"}, options.loggerSections());
}

TEST_F(LogOptionsFiles, LogDirectoryPrecedence) {
  write("[*]\nlog-dir=/from/the/file\nlogger-type=file\n");
  struct Case {
    const char* what;
    bool forced;
    const char* variable;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"the file's log-dir", false, nullptr, "/from/the/file"},
      {"a forced directory beats log-dir", true, nullptr, "/forced"},
      {"VX_LOG_DIR beats log-dir", false, "/from/variable", "/from/variable"},
      {"VX_LOG_DIR beats a forced directory", true, "/from/variable", "/from/variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.variable)
      ::setenv("VX_LOG_DIR", c.variable, 1);
    else
      ::unsetenv("VX_LOG_DIR");
    core::log::FileLogOptions defaults(core::FilePath(std::string("/forced")));
    defaults.setForceLogDirectory(c.forced);
    LogOptions options("p", LogLevel::INFO, LoggerType::kFile, LogMessageFormat::kPretty, defaults);
    ASSERT_FALSE(options.read());
    const core::log::FileLogOptions file = fileOptions(options);
    EXPECT_EQ(c.expected, file.getDirectory().getPath());
    EXPECT_EQ(c.forced, file.getForceLogDirectory());
  }
  // A program whose default is not file logging gets the built-in file defaults.
  ::unsetenv("VX_LOG_DIR");
  write("[*]\nlogger-type=file\n");
  LogOptions syslogDefault("p");
  ASSERT_FALSE(syslogDefault.read());
  EXPECT_EQ("/var/log/vexmoor/launcher", fileOptions(syslogDefault).getDirectory().getPath());
}

TEST_F(LogOptionsFiles, SwitchesAtProgramLevel) {
  write(
      "[*]\ntrace-db-enabled=1\n[@other]\ntrace-proxy-enabled=1\n[@p]\nlog-code-locations=01\n"
      "[audit]\ntrace-proxy-enabled=1\n");
  LogOptions options("p");
  ASSERT_FALSE(options.read());
  EXPECT_TRUE(options.traceDbEnabled());
  EXPECT_FALSE(options.traceProxyEnabled());
  EXPECT_TRUE(options.logCodeLocations());
}

TEST_F(LogOptionsFiles, AFailedReadKeepsThePreviousValues) {
  write("[*]\nlog-level=debug\n[audit]\nlog-level=info\n");
  LogOptions options("p");
  ASSERT_FALSE(options.read());
  ASSERT_EQ(LogLevel::DEBUG, options.logLevel());

  const std::string path = write("[*]\nlog-level=error\n[audit]\nbogus-key=1\n");
  core::Error error = options.read();
  ASSERT_TRUE(error);
  const std::string description = error.getProperty("description");
  EXPECT_NE(std::string::npos, description.find("bogus-key")) << description;
  const std::string suffix = " in file " + path;
  EXPECT_EQ(suffix,
            description.substr(description.size() - std::min(description.size(), suffix.size())));
  EXPECT_EQ(LogLevel::DEBUG, options.logLevel());
  EXPECT_EQ(LogLevel::DEBUG, options.lowestLogLevel());
  EXPECT_EQ(std::vector<std::string>{"audit"}, options.loggerSections());

  // A file removed before a reload is no error and changes nothing.
  ::unlink(path.c_str());
  EXPECT_FALSE(options.read());
  EXPECT_EQ(LogLevel::DEBUG, options.logLevel());
}
