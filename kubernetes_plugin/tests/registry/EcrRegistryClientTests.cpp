// The ECR registry client: discovery with the real bridge and engine against the fake AWS
// endpoints (resource tags into display names and access lists, repositories missing or
// unreadable, a failing tag listing through the tag-lister seam), the texts it logs, a URL
// that names no ECR registry, and the whole way through: the inner OCI client logging in as
// "AWS" with the fake's token at the Basic-auth test registry, reached under the ECR host name
// through a private /etc/hosts.

#include <sys/mount.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/registry/EcrRegistryClient.hpp>
#include <kubernetes_plugin/registry/ImageRegistry.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/FakeAws.hpp>
#include <testing/LogCapture.hpp>
#include <testing/ScopedEnv.hpp>

#include "RegistryTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

const std::string kEcrRegistryUrl = "https://123456789012.dkr.ecr.us-east-1.amazonaws.com";
const std::string kEcrRegistryHost = "123456789012.dkr.ecr.us-east-1.amazonaws.com";

TEST(EcrRegistryClient, TextHelpers) {
  EXPECT_EQ(normalizeAccessList("a   b\tc\n"), "a,b,c");
  EXPECT_EQ(normalizeAccessList("   "), "");
  EXPECT_EQ(normalizeAccessList("a,b, c"), "a,b,,c");  // commas stay inside the pieces
  EXPECT_EQ(normalizeAccessList("a,b"), "a,b");
  EXPECT_EQ(sanitizeForLog("a\nb\x7f\x01\xc3\xa9"), "a b  \xc3\xa9");
  EXPECT_EQ(sanitizeForLog(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(sanitizeForLog(std::string(301, 'x')), std::string(300, 'x') + "... (truncated)");
}

// A bridge that answers what the test gives and counts its calls.
class StubEcrApi : public IEcrApi {
 public:
  core::Result<EcrTokenResult> getAuthorizationToken(const std::string& region, int) override {
    ++tokens;
    regions.push_back(region);
    return EcrTokenResult{"token-" + std::to_string(tokens), ""};
  }
  core::Result<EcrCatalogResult> fetchRepositoryTags(const std::string&,
                                                     const std::vector<std::string>& arns,
                                                     int) override {
    asked = arns;
    return catalog;
  }
  core::Result<std::string> getCallerIdentity(const std::string&, int) override {
    return std::string("arn:aws:iam::1:user/stub");
  }

  int tokens = 0;
  std::vector<std::string> regions;
  std::vector<std::string> asked;
  EcrCatalogResult catalog;
};

TEST(EcrRegistryClient, SkippedRepositoriesAndForeignUrls) {
  auto stub = std::make_shared<StubEcrApi>();
  std::string reason;
  for (int i = 0; i < 8; ++i)
    reason += std::string(49, 'r') + "\n";  // 400 bytes with line breaks
  stub->catalog.skipped = {
      {"long", reason, "AUTH_FAILED"}, {"quiet", "", ""}, {"gone", "x", "NOT_FOUND"}};
  EcrRegistryClient client(kEcrRegistryUrl + ":8443/path", 5, {"long", "quiet", "gone", "team/app"},
                           stub);
  client.setTagListerForTest([](const std::string&) {
    return core::Result<std::vector<std::string>>(std::vector<std::string>{"1"});
  });
  test_support::LogCapture log;
  auto images = client.discoverImages(RegistryFilterConfig());
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
  EXPECT_EQ(stub->asked.back(), "arn:aws:ecr:us-east-1:123456789012:repository/team/app");
  std::string sanitized = reason.substr(0, 300);
  std::replace(sanitized.begin(), sanitized.end(), '\n', ' ');
  EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                           "ECR repository 'long': access metadata could not be read; repository "
                           "hidden. AWS reported: " +
                               sanitized + "... (truncated)"));
  EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                           "ECR repository 'quiet': access metadata could not be read; "
                           "repository hidden. AWS reported no reason."));
  EXPECT_TRUE(log.contains(core::log::LogLevel::ERROR,
                           "ECR repository 'gone' is listed in repository-list but does not "
                           "exist; repository hidden. AWS reported: x"));

  // A URL whose host is no ECR registry host: authenticate and discovery fail, the
  // credentials still come from the bridge, fresh each time.
  EcrRegistryClient foreign("https://registry.example.com", 5, {"a"}, stub);
  const std::string expected =
      "Registry url 'https://registry.example.com' is not an ECR registry endpoint; expected "
      "the form https://<account>.dkr.ecr.<region>.amazonaws.com";
  const core::Error login = foreign.authenticate();
  EXPECT_EQ(login.getCode(), EINVAL);
  EXPECT_EQ(login.getProperty("description"), expected);
  auto none = foreign.discoverImages(RegistryFilterConfig());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().getProperty("description"), expected);
  std::string user, password;
  ASSERT_FALSE(foreign.getCredentials(&user, &password));
  EXPECT_EQ(user, "AWS");
  EXPECT_EQ(password, "token-1");
  ASSERT_FALSE(foreign.getCredentials(&user, &password));
  EXPECT_EQ(password, "token-2");
  EXPECT_EQ(stub->regions, (std::vector<std::string>{"", ""}));
}

class EcrDiscovery : public registry_test::FakeAwsTest {
 protected:
  void SetUp() override {
    FakeAwsTest::SetUp();
    use("static");
  }
};

TEST_F(EcrDiscovery, ResourceTagsThroughTheEngine) {
  fake_->setRepositories({{"a",
                           {{"zenth:display-name", "Image A"},
                            {"zenth:access-users", "vx-alice   vx-bob"},
                            {"zenth:access-groups", "   "}}},
                          {"b", {{"zenth:display-name", ""}, {"zenth:access-groups", "g1 g2"}}},
                          {"failing", {}},
                          {"denied", {}}});
  fake_->deny({"denied"});
  EcrRegistryClient client(kEcrRegistryUrl, 5, {"a", "missing", "b", "failing", "denied"},
                           std::make_shared<EngineEcrApi>());
  client.setTagListerForTest(
      [](const std::string& repository) -> core::Result<std::vector<std::string>> {
        if (repository == "failing")
          return tl::unexpected(
              core::systemError(EPROTO, "tags/list broke\nbadly", ERROR_LOCATION));
        if (repository == "a")
          return std::vector<std::string>{"v1", "x1"};
        return std::vector<std::string>{"v2"};
      });
  RegistryFilterConfig filter;
  filter.tags = {"v*"};
  filter.repositories = {"nothing-matches-this"};  // not used by ECR discovery
  test_support::LogCapture log;
  auto images = client.discoverImages(filter);
  ASSERT_TRUE(images) << images.error().getSummary();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].image, kEcrRegistryHost + "/a:v1");
  EXPECT_EQ((*images)[0].displayName, "Image A");
  EXPECT_EQ((*images)[0].accessUsers, "vx-alice,vx-bob");
  EXPECT_EQ((*images)[0].accessGroups, "");
  EXPECT_EQ((*images)[1].image, kEcrRegistryHost + "/b:v2");
  EXPECT_EQ((*images)[1].displayName, kEcrRegistryHost + "/b:v2");
  EXPECT_EQ((*images)[1].accessGroups, "g1,g2");
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR,
                      {"ECR repository 'missing' is listed in repository-list but does not exist; "
                       "repository hidden. AWS reported: operation error ECR: ListTagsForResource",
                       "RepositoryNotFoundException"}),
            1u);
  EXPECT_EQ(log.count(core::log::LogLevel::WARNING,
                      {"ECR repository 'denied': access metadata could not be read; repository "
                       "hidden. AWS reported: ",
                       "AccessDeniedException"}),
            1u);
  EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                           "Failed to list tags for ECR repository 'failing': tags/list broke "
                           "badly. Images from this repository will be missing."));
  EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                           "ECR registry: discovered 2 images total (1 repositories failed - "
                           "results are partial)"));
  // The bridge's failure is the discovery's.
  fake_->closeNext("ListTagsForResource");
  auto failed = client.discoverImages(filter);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().getProperty("ecrErrorCode"), "NETWORK");
}

// The whole way: an ECR registry configuration whose host is the Basic-auth test registry,
// found through a private /etc/hosts in a child with a mount namespace of its own.
TEST_F(EcrDiscovery, EndToEndWithThePrivateRegistry) {
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  if (!testing_support::isRoot())
    GTEST_SKIP() << "needs root for a private mount namespace with its own /etc/hosts";
  // The fake's token holds the registry's password for "AWS".
  fake_ = std::make_unique<test_support::FakeAws>(VX_FAKE_AWS, VX_FAKE_AWS_CERTS,
                                                  registries.password("ecr"));
  env_.set({{"AWS_ENDPOINT_URL", fake_->endpoint()}});
  fake_->setRepositories({{"team/app", {{"zenth:display-name", "ECR App"}}}});
  const std::string url = registries.value("ecr", "url");
  const std::string hosts = dir_.file("hosts");
  std::ofstream(hosts) << "127.0.0.1 localhost " << kEcrRegistryHost << "\n::1 localhost\n";
  std::ofstream(dir_.file("ecr.conf")) << "registry:\n  name: e\n  type: ecr\n  url: " << url
                                       << "\n  repository-list: [team/app]\n"
                                          "  filter:\n    tags: ['1.*', '2.*']\n";
  const std::string config = dir_.file("ecr.conf");

  const core::testing::ChildResult child = core::testing::runInChild([&](int out) {
    if (!testing_support::enterPrivateMountNamespace() ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      core::testing::writeText(out, "skip: no private /etc/hosts here");
      return 77;
    }
    auto registry = ImageRegistry::create();
    if (core::Error error = registry->load(core::FilePath(config))) {
      core::testing::writeText(out, "load: " + error.getSummary());
      return 1;
    }
    std::vector<RegistryWarning> warnings;
    core::system::User root;
    if (core::Error error = core::system::User::getUserByName("root", &root)) {
      core::testing::writeText(out, "root: " + error.getSummary());
      return 1;
    }
    std::string report;
    for (const ContainerImage& image : registry->registryImages(root, &warnings))
      report += image.url + "=" + image.label + "\n";
    for (const RegistryWarning& warning : warnings)
      report += "warning: " + warning.message + "\n";
    core::testing::writeText(out, report);
    return 0;
  });
  if (child.exitCode == 77)
    GTEST_SKIP() << child.output;
  ASSERT_EQ(child.exitCode, 0) << child.output;
  const std::string host = OciRegistryClient::registryHostFromUrl(url);
  EXPECT_NE(child.output.find(host + "/team/app:1.0=ECR App\n"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find(host + "/team/app:2.0=ECR App\n"), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("team/app:3.0"), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("warning"), std::string::npos) << child.output;
  // The token came from the fake, signed by the static keys; the tags too.
  EXPECT_GE(fake_->requests("GetAuthorizationToken").size(), 1u);
  EXPECT_EQ(fake_->requests("ListTagsForResource").size(), 1u);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
