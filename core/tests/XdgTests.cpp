/*
 * Checks how configuration, data and log folders are chosen from environment variables, with
 * defaults under /etc and the home folder. A fixture isolates each test: it clears the variables,
 * points HOME at a temporary folder and restores everything afterwards. Tests then set the
 * variables they need, create files in temporary folders and compare the resulting paths. Where
 * the search itself matters, they read the log lines it leaves.
 */
#include <core/system/Xdg.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

using core::FilePath;
namespace xdg = core::system::xdg;

namespace {

// Clears the location variables for one test and puts them back afterwards.
class XdgEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before the variable is removed, since getenv's pointer need not stay
    // valid after that. An empty optional marks a variable that was not set, so teardown removes
    // it instead of leaving it empty.
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.str().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  // A location variable missing from this list would leak in from the developer's shell and would
  // not be restored after a test.
  static constexpr const char* kNames[] = {
      "VEXMOOR_CONFIG_DIR", "XDG_CONFIG_DIRS",     "VEXMOOR_DATA_HOME",
      "XDG_DATA_HOME",      "VEXMOOR_CONFIG_HOME", "XDG_CONFIG_HOME",
      "VEXMOOR_CACHE_HOME", "XDG_CACHE_HOME",      "HOME"};
  testing_support::TempDir home_;
  testing_support::TempDir root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(XdgEnvironment, ProductVariableNamesTheFolderOutright) {
  set("VEXMOOR_CONFIG_DIR", root_.file("c"));
  // The folder does not exist yet: the product variable is taken as it stands, without a search
  // and without adding a "vexmoor" folder.
  EXPECT_EQ(root_.file("c") + "/logging.conf", xdg::systemConfigFile("logging.conf").getPath());
  EXPECT_EQ(root_.file("c"), xdg::systemConfigDir().getPath());

  test_support::LogCapture capture;
  xdg::findSystemConfigFile("logging configuration", "logging.conf");
  EXPECT_TRUE(
      capture.contains(core::log::LogLevel::INFO,
                       "No logging configuration found in VEXMOOR_CONFIG_DIR, expected at '" +
                           root_.file("c") + "/logging.conf'"));
  // With the file in place the same call reports reading it and names the variable that led there.
  std::filesystem::create_directory(root_.file("c"));
  std::ofstream(root_.file("c/logging.conf")) << "";
  xdg::findSystemConfigFile("logging configuration", "logging.conf");
  EXPECT_TRUE(
      capture.contains(core::log::LogLevel::INFO,
                       "Reading logging configuration from '" + root_.file("c") +
                           "/logging.conf' with env: VEXMOOR_CONFIG_DIR=" + root_.file("c")));
}

TEST_F(XdgEnvironment, ListVariableIsSearchedForExistingFiles) {
  const std::string a = root_.file("a"), b = root_.file("b");
  std::filesystem::create_directories(b + "/vexmoor");
  std::ofstream(b + "/vexmoor/x.conf") << "";
  set("XDG_CONFIG_DIRS", a + ":" + b);
  // Folder a does not exist, so the search moves on to b. y.conf is in neither, so the answer
  // falls back to /etc/vexmoor.
  EXPECT_EQ(b + "/vexmoor/x.conf", xdg::systemConfigFile("x.conf").getPath());
  EXPECT_EQ("/etc/vexmoor/y.conf", xdg::systemConfigFile("y.conf").getPath());

  test_support::LogCapture capture;
  xdg::findSystemConfigFile("thing", "y.conf");
  EXPECT_TRUE(capture.contains(core::log::LogLevel::INFO,
                               "No thing 'y.conf' found in XDG_CONFIG_DIRS, expected in an "
                               "'vexmoor' folder in one of '" +
                                   a + ":" + b + "'"));
  // An existing base folder wins over the default for a directory.
  EXPECT_EQ(b + "/vexmoor", xdg::systemConfigDir().getPath());
  set("XDG_CONFIG_DIRS", a);
  std::filesystem::create_directory(a);
  // Only the base folder a has to exist; a/vexmoor was not created and is still returned.
  EXPECT_EQ(a + "/vexmoor", xdg::systemConfigDir().getPath());
}

TEST_F(XdgEnvironment, DefaultsWithNothingSet) {
  EXPECT_EQ("/etc/vexmoor/vx-none.conf", xdg::systemConfigFile("vx-none.conf").getPath());
  test_support::LogCapture capture;
  xdg::findSystemConfigFile("thing", "vx-none.conf");
  EXPECT_TRUE(
      capture.contains(core::log::LogLevel::INFO, "No thing found at /etc/vexmoor/vx-none.conf"));
  EXPECT_EQ("using default config dir", xdg::describeConfigEnvironment());

  // Asking for the data folder also creates it, while asking for the configuration folder below
  // leaves the disk alone.
  FilePath data = xdg::userDataDir();
  EXPECT_EQ(home_.str() + "/.local/share/vexmoor", data.getPath());
  EXPECT_TRUE(data.isDirectory());
  EXPECT_EQ(home_.str() + "/.config/vexmoor", xdg::userConfigDir().getPath());
  EXPECT_FALSE(xdg::userConfigDir().exists());
  EXPECT_EQ(home_.str() + "/.local/share/vexmoor/log", xdg::userLogDir().getPath());
}

TEST_F(XdgEnvironment, HomeForms) {
  // The first list entry does not exist, so the file can be found only if the home form in the
  // second entry is expanded.
  for (const std::string entry : {"$HOME/cfg", "${HOME}/cfg", "~/cfg"}) {
    std::filesystem::create_directories(home_.file("cfg/vexmoor"));
    std::ofstream(home_.file("cfg/vexmoor/h.conf")) << "";
    set("XDG_CONFIG_DIRS", root_.file("a") + ":" + entry);
    EXPECT_EQ(home_.file("cfg/vexmoor/h.conf"), xdg::systemConfigFile("h.conf").getPath()) << entry;
  }
  // An empty piece is the home folder, searched between its neighbours.
  std::filesystem::create_directories(home_.file("vexmoor"));
  std::ofstream(home_.file("vexmoor/e.conf")) << "";
  std::filesystem::create_directories(root_.file("b/vexmoor"));
  std::ofstream(root_.file("b/vexmoor/e.conf")) << "";
  set("XDG_CONFIG_DIRS", root_.file("a") + "::" + root_.file("b"));
  // e.conf exists both in the home folder and in b, so this result proves the order: the empty
  // middle piece comes before b.
  EXPECT_EQ(home_.file("vexmoor/e.conf"), xdg::systemConfigFile("e.conf").getPath());

  // The user name comes from the argument; the home argument is absent, so $HOME is taken from the
  // environment.
  EXPECT_EQ(
      home_.str() + "/u-vx-user",
      xdg::expandPath(FilePath("$HOME/u-$USER"), std::string("vx-user"), std::nullopt).getPath());
}

TEST_F(XdgEnvironment, ForwardsSetVariables) {
  set("XDG_CONFIG_DIRS", "/x");
  set("VEXMOOR_CONFIG_DIR", "/y");
  core::system::Options environment;
  xdg::forwardXdgEnvVars(&environment);
  // HOME is set as well but is not forwarded, and variables that are not set leave no empty
  // entries.
  core::system::Options expected{{"VEXMOOR_CONFIG_DIR", "/y"}, {"XDG_CONFIG_DIRS", "/x"}};
  EXPECT_EQ(expected, environment);
}
