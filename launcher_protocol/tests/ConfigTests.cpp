// launcher.conf from memory and from real files: defaults, the format's errors and the
// validation steps, against the real passwd and group databases and a real resolver.

#include <launcher_protocol/Config.hpp>

#include <core/system/Xdg.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace job_launcher {
namespace {

constexpr char kSixLines[] =
    "[server]\naddress=127.0.0.1\nport=5559\n[cluster]\nname=Local\ntype=Local\n";

class LauncherConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system-wide launcher.conf path lands in the test's own directory.
    ::setenv("VEXMOOR_CONFIG_DIR", dir_.str().c_str(), 1);
  }

  Config& loadText(const std::string& text, core::Error* error) {
    EXPECT_FALSE(initializeMemoryConfig(text));
    *error = config().load();
    return config();
  }

  Config& loadFile(const std::string& text, core::Error* error) {
    const std::string path = dir_.file("launcher.conf");
    std::ofstream(path) << text;
    EXPECT_FALSE(initializeFileConfig(path));
    *error = config().load();
    return config();
  }

  // A plugin program that exists, for validation.
  std::string plugin(const std::string& name) {
    const std::string path = dir_.file(name);
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }

  testing_support::TempDir dir_;
};

TEST_F(LauncherConfigTest, SixLinesLoadWithDefaults) {
  for (bool fromFile : {false, true}) {
    core::Error error;
    Config& c = fromFile ? loadFile(kSixLines, &error) : loadText(kSixLines, &error);
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(c.address(), "127.0.0.1");
    EXPECT_EQ(c.port(), "5559");
    ASSERT_EQ(c.clusters().size(), 1u);
    const Cluster& cluster = *c.clusters()[0];
    EXPECT_EQ(cluster.name, "Local");
    EXPECT_EQ(cluster.type, "Local");
    EXPECT_EQ(cluster.exe, "");
    EXPECT_EQ(cluster.configFile, "");
    EXPECT_TRUE(cluster.allowedGroups.empty());

    EXPECT_FALSE(c.enableSsl());
    EXPECT_EQ(c.serverUser(), "vexmoor-server");
    EXPECT_EQ(c.scratchPath().getPath(), "/var/lib/vexmoor-launcher");
    EXPECT_EQ(c.loggingDir().getPath(), "/var/log/vexmoor/launcher");
    EXPECT_TRUE(c.authorizationEnabled());
    EXPECT_EQ(c.requestTimeoutSeconds(), 120u);
    EXPECT_EQ(c.bootstrapTimeoutSeconds(), 120u);
    EXPECT_EQ(c.heartbeatIntervalSeconds(), 5u);
    EXPECT_EQ(c.pluginMetricsIntervalSeconds(), 60u);
    EXPECT_EQ(c.jobExpiryHours(), 24.0f);
    EXPECT_EQ(c.maxMessageSize(), 5242880u);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(c.threadPoolSize(), online >= 5 ? online : 4);
    EXPECT_FALSE(c.enableDebugLogging());
    EXPECT_FALSE(c.unprivileged());
    EXPECT_FALSE(c.enableCgroups());
    EXPECT_EQ(c.adminGroup(), "");
    EXPECT_TRUE(c.secureCookieKeyFile().getPath().empty());
  }
}

TEST_F(LauncherConfigTest, FormatErrors) {
  const std::string systemPath = core::system::xdg::systemConfigFile("launcher.conf").getPath();
  const std::string server = "[server]\naddress=a\n";
  const std::string cluster = "[cluster]\nname=n\ntype=local\n";
  struct Case {
    std::string text;
    int code;
    std::string description;
  } cases[] = {
      {"[servers]\n", EPROTO, "Unknown section name in launcher.conf: 'servers'"},
      {"[server]\naddress=a=b\n", EPROTO,
       "Invalid line: 'address=a=b' in launcher.conf - Expected key=value format"},
      {"[server]\n[my.cluster]\n", EPROTO,
       "Invalid line: '[my.cluster]' in launcher.conf - Expected key=value format"},
      {server + "enable-ssl=true\n", EINVAL,
       "Configuration value for key 'enable-ssl' in launcher.conf is invalid. Value: true"},
      {server + "thread-pool-size=8 # eight\n", EINVAL,
       "Configuration value for key 'thread-pool-size' in launcher.conf is invalid. Value: 8 # "
       "eight"},
      {server + "color=blue\n", EINVAL,
       "Unknown parameter 'color' in launcher.conf. Please remove it"},
      {server + cluster + "color=blue\n", EINVAL,
       "Unknown parameter 'color' in launcher.conf. Please remove it"},
      {server + "exe=/bin/true\n", EPROTO,
       "Invalid line: 'exe=/bin/true' in launcher.conf - Cluster config value found in server "
       "section"},
      {server + cluster + "port=1\n", EPROTO,
       "Invalid line: 'port=1' in launcher.conf - Server config value found in cluster section"},
      {"address=a\n", EPROTO,
       "Invalid line in " + systemPath +
           " config file: address=a; Lines must either be section headers or a value within a "
           "section."},
      {"# only\n#comments\n", EPROTO,
       "Configuration section Server missing required fields: address."},
      {"", EPROTO, "Configuration section Server missing required fields: address."},
      {server, EPROTO,
       "Configuration file launcher.conf is invalid. You must specify at least one Cluster to run "
       "the Job Launcher."},
      {server + "[cluster]\nname=x\n", EPROTO,
       "Configuration section Cluster missing required fields: type."},
      {server + cluster + "[cluster]\n", EPROTO,
       "Configuration section Cluster missing required fields: name, type."},
  };
  for (const Case& c : cases) {
    for (bool fromFile : {false, true}) {
      core::Error error;
      if (fromFile)
        loadFile(c.text, &error);
      else
        loadText(c.text, &error);
      ASSERT_TRUE(error) << c.text;
      EXPECT_EQ(error.getCode(), c.code) << c.text;
      EXPECT_EQ(error.getProperty("description"), c.description) << c.text;
      EXPECT_EQ(error.getProperty("path"), fromFile ? dir_.file("launcher.conf") : "") << c.text;
    }
  }

  // A missing file.
  const std::string absent = dir_.file("absent.conf");
  ASSERT_FALSE(initializeFileConfig(absent));
  core::Error missing = config().load();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.getCode(), ENOENT);
  EXPECT_EQ(missing.getProperty("description"),
            "Job Launcher configuration file not found at " + absent);
  EXPECT_EQ(missing.getProperty("path"), absent);
}

TEST_F(LauncherConfigTest, HeadersKeysAndRepeatedLines) {
  core::Error error;
  Config& c = loadText(
      "[ server ]\naddress=x\nPort = 5559\naddress=\n[Cluster]\nname=a\ntype=local\n"
      "allowed-groups=g1, g2\nallowed-groups=g3\n[cluster]\nname=b\ntype=slurm\n"
      "config-file=/etc/b.conf\n",
      &error);
  ASSERT_FALSE(error) << error.asString();
  EXPECT_EQ(c.port(), "5559");
  EXPECT_EQ(c.address(), "");  // an empty value counts as given
  ASSERT_EQ(c.clusters().size(), 2u);
  EXPECT_EQ(c.clusters()[0]->allowedGroups, (std::set<std::string>{"g1", "g2", "g3"}));
  EXPECT_EQ(c.clusters()[1]->name, "b");
  EXPECT_EQ(c.clusters()[1]->configFile, "/etc/b.conf");

  // A blank before the header: trimmed away in a file, not a header in a text.
  const std::string indented =
      std::string(" [server]\naddress=a\n") + "[cluster]\nname=n\ntype=t\n";
  EXPECT_FALSE(loadFile(indented, &error).clusters().empty());
  EXPECT_FALSE(error) << error.asString();
  loadText(indented, &error);
  ASSERT_TRUE(error);
  EXPECT_NE(error.getProperty("description").find("Invalid line in "), std::string::npos);

  // Reading stops at the first bad line; what came before stays.
  Config& partial = loadText("[server]\naddress=first\nbogus\naddress=second\n", &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(partial.address(), "first");
}

TEST(LauncherConfig, RequiresRootForEveryTypeButKubernetes) {
  const std::pair<const char*, bool> cases[] = {{"kubernetes", false}, {"Kubernetes", false},
                                                {"local", true},       {"slurm", true},
                                                {"custom", true},      {"", true}};
  for (const auto& [type, expected] : cases) {
    Cluster cluster;
    cluster.type = type;
    EXPECT_EQ(cluster.requiresRoot(), expected) << type;
  }
}

class LauncherValidateTest : public LauncherConfigTest {
 protected:
  // A valid configuration with the given server lines and clusters, loaded; the scratch path
  // stays inside the test directory.
  core::Error validate(const std::string& serverLines, const std::string& clusters) {
    core::Error error;
    loadText("[server]\nserver-user=root\nscratch-path=" + dir_.file("scratch") + "\n" +
                 serverLines + clusters,
             &error);
    if (error)
      return error;
    return config().validate();
  }

  std::string cluster(const std::string& name, const std::string& exe,
                      const std::string& extra = "") {
    return "[cluster]\nname=" + name + "\ntype=local\nexe=" + exe + "\n" + extra;
  }
};

TEST_F(LauncherValidateTest, StepsInOrder) {
  const std::string exe = plugin("plugin-a");
  const std::string one = cluster("a", exe);
  struct Case {
    std::string server;
    std::string clusters;
    int code;  // 0 for success
    std::string description;
  } cases[] = {
      {"address=/run/l.sock\nthread-pool-size=1\n", one, EINVAL,
       "thread-pool-size must be set to at least 2. It is recommended to use the default "
       "setting."},
      {"address=/run/l.sock\nthread-pool-size=2\n", one, 0, ""},
      {"address=127.0.0.1\n", one, EPROTO,
       "Configuration section Server missing required fields: port."},
      {"address=localhost\n", one, EPROTO,
       "Configuration section Server missing required fields: port."},
      {"address=/var/run/launcher.sock\n", one, 0, ""},
      {"address=127.0.0.1\nport=5559\n", one, 0, ""},
      // A numeric port must be one the listener can take, a name one the resolver knows.
      {"address=127.0.0.1\nport=99999\n", one, EINVAL,
       "Configuration value for key 'port' in launcher.conf is invalid. Value: 99999"},
      {"address=127.0.0.1\nport=65536\n", one, EINVAL,
       "Configuration value for key 'port' in launcher.conf is invalid. Value: 65536"},
      {"address=localhost\nport=0\n", one, EINVAL,
       "Configuration value for key 'port' in launcher.conf is invalid. Value: 0"},
      {"address=127.0.0.1\nport=184467440737095516165559\n", one, EINVAL,
       "Configuration value for key 'port' in launcher.conf is invalid. Value: "
       "184467440737095516165559"},
      {"address=127.0.0.1\nport=65535\n", one, 0, ""},
      {"address=127.0.0.1\nport=0005559\n", one, 0, ""},
      {"address=127.0.0.1\nport=5559abc\n", one, EINVAL,
       "Configuration value for key 'port' in launcher.conf is invalid. Value: 5559abc"},
      {"address=127.0.0.1\nport=notaport\n", one, EINVAL,
       "Configuration value for key 'port' in launcher.conf is invalid. Value: notaport"},
      {"address=127.0.0.1\nport=+2\n", one, EINVAL,
       "Configuration value for key 'port' in launcher.conf is invalid. Value: +2"},
      {"address=127.0.0.1\nport=https\n", one, 0, ""},
      {"address=/run/l.sock\nport=99999\n", one, 0, ""},
      // A name that does not resolve is refused, never taken for a socket file.
      {"address=vx-no-such-host.invalid\nport=5559\n", one, EINVAL,
       "address vx-no-such-host.invalid in launcher.conf does not resolve to a network address "
       "(a local socket path must contain \"/\")"},
      {"address=launcher.sock\n", one, EINVAL,
       "address launcher.sock in launcher.conf does not resolve to a network address (a local "
       "socket path must contain \"/\")"},
      {"address=./launcher.sock\n", one, 0, ""},
      {"address=/s\nenable-ssl=1\n", one, EPROTO,
       "Configuration section Server missing required fields: certificate-file."},
      {"address=/s\njob-expiry-hours=-1\n", one, EINVAL,
       "job-expiry-hours must be a positive number."},
      {"address=/s\njob-expiry-hours=nan\n", one, EINVAL,
       "job-expiry-hours must be a positive number."},
      {"address=/s\njob-expiry-hours=0\n", one, 0, ""},
      {"address=/s\n", "[cluster]\nname=c\ntype=custom\n", EPROTO,
       "Configuration section Cluster missing required fields: exe."},
      {"address=/s\n", cluster("c", dir_.file("missing-plugin")), ENOENT,
       "Plugin file " + dir_.file("missing-plugin") +
           " for cluster c does not exist. Please ensure the cluster has a valid plugin file."},
      {"address=/s\n", cluster("a:b", exe), EINVAL, "Cluster name a:b must not contain ':'"},
      {"address=/s\n", one + cluster("a", exe, "config-file=/x\n"), EPROTO,
       "Plugin a defined multiple times"},
  };
  for (const Case& c : cases) {
    core::Error error = validate(c.server, c.clusters);
    if (c.code == 0) {
      EXPECT_FALSE(error) << c.server << error.asString();
      continue;
    }
    ASSERT_TRUE(error) << c.server << c.clusters;
    EXPECT_EQ(error.getCode(), c.code) << c.server << c.clusters;
    EXPECT_EQ(error.getProperty("description"), c.description);
  }
}

TEST_F(LauncherValidateTest, FillsInDependentValues) {
  ASSERT_FALSE(validate("address=/s\nenable-ssl=1\ncertificate-file=/etc/cert.pem\n",
                        cluster("a", plugin("p"))));
  EXPECT_EQ(config().certificateKeyFile(), "/etc/cert.pem");

  // A known type without exe gets its default program, which does not exist here.
  core::Error error = validate("address=/s\n", "[cluster]\nname=L\ntype=Local\n");
  ASSERT_TRUE(error);
  EXPECT_EQ(config().clusters()[0]->exe, "/usr/lib/vexmoor-server/bin/vexmoor-local-launcher");
  EXPECT_EQ(error.getProperty("description"),
            "Plugin file /usr/lib/vexmoor-server/bin/vexmoor-local-launcher for cluster L does "
            "not exist. Please ensure the cluster has a valid plugin file.");
}

TEST_F(LauncherValidateTest, SharedConfigurationWarnsOncePerPair) {
  const std::string exe = plugin("p");
  test_support::LogCapture log;
  ASSERT_FALSE(validate("address=/s\n", cluster("a", exe, "config-file=/same\n") +
                                            cluster("b", exe, "config-file=/same\n") +
                                            cluster("c", exe, "config-file=/same\n")));
  int warnings = 0;
  for (const auto& [level, line] : log.lines()) {
    if (level == core::log::LogLevel::WARNING &&
        line.find("same configuration file") != std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("Plugins a and b are of the same type"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(LauncherValidateTest, ServerUserAndAdminGroup) {
  const std::string exe = plugin("p");
  core::Error error;
  loadText("[server]\naddress=/s\nserver-user=vx-no-such-user\n" + cluster("a", exe), &error);
  ASSERT_FALSE(error);
  EXPECT_TRUE(config().validate());

  test_support::LogCapture log;
  EXPECT_FALSE(validate("address=/s\nadmin-group=vx-no-such-group\n", cluster("a", exe)));
  EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                           "Could not find admin group. Please ensure it exists"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING, "vx-no-such-group"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING, "adminGroup"));
}

TEST_F(LauncherValidateTest, ScratchDirectoryIsCreatedAndGivenToTheServerUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  const std::string scratch = dir_.file("deep/scratch");
  core::Error error;
  loadText("[server]\naddress=/s\nserver-user=vx-bob\nscratch-path=" + scratch + "\n" +
               cluster("a", plugin("p")),
           &error);
  ASSERT_FALSE(error);
  ASSERT_FALSE(config().validate());
  struct stat info {};
  ASSERT_EQ(::stat(scratch.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_uid, ::getpwnam("vx-bob")->pw_uid);
}

TEST_F(LauncherValidateTest, FailedChmodIsOnlyLogged) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  // A root-owned scratch directory that vx-bob may enter but not change.
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  const std::string scratch = dir_.file("scratch");
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  const std::string text = "[server]\naddress=/s\nserver-user=vx-bob\nscratch-path=" + scratch +
                           "\n" + cluster("a", plugin("p"));
  const int status = core::testing::runAsUser("vx-bob", [&] {
    test_support::LogCapture log;
    if (initializeMemoryConfig(text) || config().load())
      return 1;
    if (config().validate())
      return 2;
    return log.contains(core::log::LogLevel::ERROR, "Could not change permissions on path " +
                                                        scratch + ". Is root squash enabled?")
               ? 0
               : 3;
  });
  EXPECT_EQ(status, 0);
  struct stat info {};
  ASSERT_EQ(::stat(scratch.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, 0u);
}

}  // namespace
}  // namespace job_launcher
