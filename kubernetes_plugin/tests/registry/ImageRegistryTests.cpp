// The image registry: loading the image configuration file, the registry's user and group
// gate and the images' access labels for the test accounts vx-alice (in vx-staff) and vx-bob
// (in no extra group) over the Basic-auth test registry, the password file read afresh for
// every login, and the accessors without a registry; an ECR registry loaded with the real
// bridge and the fake AWS endpoints.

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/registry/ImageRegistry.hpp>

#include <testing/FakeAws.hpp>
#include <testing/LogCapture.hpp>
#include <testing/ScopedEnv.hpp>

#include "RegistryTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

core::system::User testAccount(const char* name) {
  core::system::User user;
  if (core::system::User::getUserByName(name, &user))
    throw std::runtime_error(std::string("no account ") + name);
  return user;
}

std::vector<std::string> urlsOf(const std::vector<ContainerImage>& images) {
  std::vector<std::string> urls;
  for (const ContainerImage& image : images)
    urls.push_back(image.url);
  return urls;
}

// A configuration file for the Basic-auth test registry in `dir`.
std::string writeConfig(const testing_support::TempDir& dir,
                        const testing_support::TestRegistries& registries,
                        const std::string& extra) {
  const std::string passwordFile =
      registry_test::writePasswordFile(dir, "password", registries.password("basic"));
  const std::string path = dir.file("launcher.kubernetes.images.conf");
  std::ofstream(path) << "registry:\n  name: test\n  url: " << registries.url("basic")
                      << "\n  auth:\n    username: " << registries.value("basic", "username")
                      << "\n    password-file: " << passwordFile << "\n"
                      << extra;
  return path;
}

TEST(ImageRegistry, GatesAndAccessLabelsForTheTestAccounts) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-bob");
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  registry_test::trustTestAuthorities();
  const core::system::User alice = testAccount("vx-alice");
  const core::system::User bob = testAccount("vx-bob");
  const std::string host = "127.0.0.1:" + registries.value("basic", "port");
  const std::string app1 = host + "/team/app:1.0";     // users "vx-alice, ,vx-bob,"
  const std::string app2 = host + "/team/app:2.0";     // groups "vx-staff"
  const std::string app3 = host + "/team/app:3.0";     // blanks only: open
  const std::string tools = host + "/team/tools:1.0";  // users "vx-bob"

  struct Row {
    std::string name;
    std::string gate;  // users and groups of the registry
    std::vector<std::string> alice;
    std::vector<std::string> bob;
  };
  const std::vector<Row> rows = {
      {"everybody", "", {app1, app2, app3}, {app1, app3, tools}},
      {"nobody", "  users: []\n  groups: []\n", {}, {}},
      {"a group", "  users: []\n  groups: [vx-staff]\n", {app1, app2, app3}, {}},
      {"names exactly", "  users: [VX-ALICE, vx-bob]\n  groups: []\n", {}, {app1, app3, tools}},
      {"all groups",
       "  users: [nobody]\n  groups: ['*']\n",
       {app1, app2, app3},
       {app1, app3, tools}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    // A repeated repository repeats its images: the first that passes wins.
    const std::string path = writeConfig(
        dir, registries, "  repository-list: [team/app, team/tools, team/app]\n" + row.gate);
    auto registry = ImageRegistry::create();
    ASSERT_FALSE(registry->load(core::FilePath(path)));
    EXPECT_TRUE(registry->isEnabled());
    std::vector<RegistryWarning> warnings;
    std::vector<std::string> forAlice = urlsOf(registry->registryImages(alice, &warnings));
    std::vector<std::string> forBob = urlsOf(registry->registryImages(bob, &warnings));
    std::sort(forAlice.begin(), forAlice.end());
    std::sort(forBob.begin(), forBob.end());
    EXPECT_EQ(forAlice, row.alice);
    EXPECT_EQ(forBob, row.bob);
    EXPECT_TRUE(warnings.empty());
    registry->cache()->waitForBackgroundRefreshes();
  }

  // Display names come with the references; a gated-out user causes no cold start.
  testing_support::TempDir dir;
  const std::string path = writeConfig(
      dir, registries, "  repository-list: [team/app]\n  users: [vx-bob]\n  groups: []\n");
  auto registry = ImageRegistry::create();
  ASSERT_FALSE(registry->load(core::FilePath(path)));
  test_support::LogCapture log;
  EXPECT_TRUE(registry->registryImages(alice, nullptr).empty());
  EXPECT_FALSE(log.contains(core::log::LogLevel::INFO, "cold start"));
  const std::vector<ContainerImage> images = registry->registryImages(bob, nullptr);
  EXPECT_TRUE(log.contains(core::log::LogLevel::INFO, "cold start"));
  ASSERT_FALSE(images.empty());
  for (const ContainerImage& image : images) {
    if (image.url == app1) {
      EXPECT_EQ(image.label, "Team App");
    }
    if (image.url == app3) {
      EXPECT_EQ(image.label, "Team App 3");
    }
  }
  EXPECT_EQ(registry->registryHost(), host);
  EXPECT_TRUE(registry->provisionPullSecret());
}

TEST(ImageRegistry, PasswordFileReadForEveryLogin) {
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  registry_test::trustTestAuthorities();
  testing_support::TempDir dir;
  const std::string path = writeConfig(dir, registries, "  repository-list: [plain/base]\n");
  const std::string passwordFile = dir.file("password");
  auto registry = ImageRegistry::create();
  ASSERT_FALSE(registry->load(core::FilePath(path)));

  // The file ends in a line break: the password is the trimmed text.
  std::string user, password;
  ASSERT_FALSE(registry->getPullCredentials(&user, &password));
  EXPECT_EQ(user, registries.value("basic", "username"));
  EXPECT_EQ(password, registries.password("basic"));

  for (mode_t mode : {0640, 0400, 0604}) {
    SCOPED_TRACE(mode);
    ::chmod(passwordFile.c_str(), mode);
    test_support::LogCapture log;
    std::string keptUser = "kept", keptPassword = "kept";
    const core::Error refused = registry->getPullCredentials(&keptUser, &keptPassword);
    const std::string text = "Password file '" + passwordFile +
                             "' permissions have changed - must be 0600. Refusing to read "
                             "credentials from insecure file.";
    EXPECT_EQ(refused.getCode(), EACCES);
    EXPECT_EQ(refused.getProperty("description"), text);
    EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR, text));
    EXPECT_EQ(keptUser, "kept");
    EXPECT_EQ(keptPassword, "kept");
  }
  // The cache's login fails the same way: the first get reports it.
  std::vector<RegistryWarning> warnings;
  EXPECT_TRUE(registry->registryImages(testAccount("root"), &warnings).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Authentication failed: Permission denied");

  // A password file that is gone: its read error, logged.
  ::chmod(passwordFile.c_str(), 0600);
  ::unlink(passwordFile.c_str());
  test_support::LogCapture log;
  EXPECT_TRUE(registry->getPullCredentials(&user, &password));
  EXPECT_EQ(
      log.count(core::log::LogLevel::ERROR, {"Failed to read password file '" + passwordFile}), 1u);
}

TEST(ImageRegistry, WithoutARegistry) {
  testing_support::TempDir dir;
  const core::system::User root = testAccount("root");
  for (const std::string& text : {std::string("<none>"), std::string(""), std::string("# x\n")}) {
    auto registry = ImageRegistry::create();
    const std::string path = dir.file("images.conf");
    if (text != "<none>")
      std::ofstream(path) << text;
    EXPECT_FALSE(registry->load(core::FilePath(text == "<none>" ? dir.file("absent") : path)));
    EXPECT_FALSE(registry->isEnabled());
    EXPECT_EQ(registry->registryHost(), "");
    EXPECT_FALSE(registry->provisionPullSecret());
    EXPECT_TRUE(registry->registryImages(root, nullptr).empty());
    std::string user = "kept";
    const core::Error error = registry->getPullCredentials(&user, &user);
    EXPECT_EQ(error.getCode(), EINVAL);
    EXPECT_EQ(error.getProperty("description"),
              "no registry configured for pull-secret provisioning");
    EXPECT_EQ(user, "kept");
  }
  // A failed load stays disabled; the parsed registry of a failed password check still
  // answers the accessors.
  auto registry = ImageRegistry::create();
  std::ofstream(dir.file("bad.conf")) << "registry:\n  name: r\n  url: https://h:5000\n  auth:\n"
                                         "    username: u\n    password-file: " +
                                             dir.file("absent") + "\n";
  EXPECT_EQ(registry->load(core::FilePath(dir.file("bad.conf"))).getCode(), ENOENT);
  EXPECT_FALSE(registry->isEnabled());
  EXPECT_EQ(registry->registryHost(), "h:5000");
  EXPECT_TRUE(registry->registryImages(root, nullptr).empty());

  // Installed by hand.
  registry->loadWithClient("hand", "https://reg.example.com:443", nullptr, false);
  EXPECT_TRUE(registry->isEnabled());
  EXPECT_EQ(registry->registryHost(), "reg.example.com");
  EXPECT_FALSE(registry->provisionPullSecret());
}

class EcrRegistryLoad : public registry_test::FakeAwsTest {
 protected:
  std::string writeEcrConfig(const std::string& extra = "") {
    const std::string path = dir_.file("ecr.conf");
    std::ofstream(path) << "registry:\n  name: e\n  type: ecr\n"
                           "  url: https://123456789012.dkr.ecr.us-east-1.amazonaws.com\n"
                           "  repository-list: [team/app]\n"
                        << extra;
    return path;
  }
};

TEST_F(EcrRegistryLoad, IdentityAndGateGroups) {
  use("static");
  {
    test_support::LogCapture log;
    auto registry = ImageRegistry::create();
    ASSERT_FALSE(registry->load(
        core::FilePath(writeEcrConfig("  groups: [vx-no-such-group-x, '*']\n  users: []\n"))));
    EXPECT_TRUE(registry->isEnabled());
    EXPECT_TRUE(log.contains(
        core::log::LogLevel::INFO,
        "Image registry 'e' (ecr): authenticating as " + fake_->principal("static", "arn")));
    EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                             "Image registry 'e': configured gate group 'vx-no-such-group-x' "
                             "does not resolve on this host (check NSS configuration)"));
    EXPECT_EQ(registry->registryHost(), "123456789012.dkr.ecr.us-east-1.amazonaws.com");
    // Pull credentials ask the bridge every time.
    std::string user, password;
    ASSERT_FALSE(registry->getPullCredentials(&user, &password));
    ASSERT_FALSE(registry->getPullCredentials(&user, &password));
    EXPECT_EQ(user, "AWS");
    EXPECT_EQ(password, "fake-ecr-registry-password");
    EXPECT_EQ(fake_->requests("GetAuthorizationToken").size(), 2u);
  }
  {
    // An OCI registry never looks its gate groups up.
    test_support::LogCapture log;
    testing_support::TempDir dir;
    const std::string passwordFile = registry_test::writePasswordFile(dir, "pw", "secret");
    std::ofstream(dir.file("oci.conf")) << "registry:\n  name: o\n  url: https://h\n  auth:\n"
                                           "    username: u\n    password-file: "
                                        << passwordFile << "\n  groups: [vx-no-such-group-x]\n";
    auto registry = ImageRegistry::create();
    ASSERT_FALSE(registry->load(core::FilePath(dir.file("oci.conf"))));
    EXPECT_FALSE(log.contains(core::log::LogLevel::WARNING, "does not resolve"));
  }
}

TEST_F(EcrRegistryLoad, WithoutCredentialsStillEnabled) {
  use("none");
  test_support::LogCapture log;
  auto registry = ImageRegistry::create();
  ASSERT_FALSE(registry->load(core::FilePath(writeEcrConfig())));
  EXPECT_TRUE(registry->isEnabled());
  EXPECT_EQ(
      log.count(core::log::LogLevel::WARNING,
                {"Image registry 'e' (ecr): could not resolve AWS caller identity: ",
                 "NO_CREDENTIALS", ". Discovery will fail until AWS credentials are available."}),
      1u);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
