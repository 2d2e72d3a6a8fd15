// The OCI registry client against Debian's docker-registry as scripts/test-registry runs it:
// the Basic-auth instance over TLS (with its 150-repository set, paged catalog and labelled
// images built by umoci) and the token-mode instance with the project's token server, whose
// log shows every token request the client made.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <core/Base64.hpp>

#include <kubernetes_plugin/registry/OciRegistryClient.hpp>

#include "RegistryTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

CredentialsProvider credentials(const std::string& user, const std::string& password) {
  return [user, password](std::string* username, std::string* secret) {
    *username = user;
    *secret = password;
    return core::Success();
  };
}

std::string basicValue(const std::string& user, const std::string& password) {
  std::string encoded;
  EXPECT_FALSE(core::base64::encode(user + ":" + password, &encoded));
  return "Basic " + encoded;
}

std::string member(const core::json::Value& value, const char* name) {
  core::json::Object object = value.getObject();
  return object[name].isString() ? object[name].getString() : std::string();
}

TEST(OciRegistryLive, BasicRegistryLogin) {
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  registry_test::trustTestAuthorities();
  const std::string url = registries.url("basic");
  const std::string user = registries.value("basic", "username");
  OciRegistryClient client(url, credentials(user, registries.password("basic")), 10, {});
  const core::Error error = client.authenticate();
  EXPECT_FALSE(error) << error.getSummary();

  // A registry that refuses the Basic credentials asks for Basic again.
  OciRegistryClient wrong(url, credentials(user, "wrong-password"), 10, {});
  const core::Error refused = wrong.authenticate();
  EXPECT_EQ(refused.getCode(), EPROTO) << refused.getSummary();
  EXPECT_EQ(refused.getProperty("description"),
            "Failed to parse Bearer challenge: Basic realm=\"vexmoor-test-registry\"");
}

TEST(OciRegistryLive, BasicRegistryDiscovery) {
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  registry_test::trustTestAuthorities();
  const std::string url = registries.url("basic");
  const std::string host = "127.0.0.1:" + registries.value("basic", "port");
  OciRegistryClient client(
      url, credentials(registries.value("basic", "username"), registries.password("basic")), 10,
      {});
  ASSERT_FALSE(client.authenticate());

  // The 150-repository set through a catalog of two pages, by repository and tag globs and a
  // required label; the expectation comes from what the set-up script pushed.
  RegistryFilterConfig filter;
  filter.repositories = {"bulk/repo-1*", "bulk/repo-00?"};
  filter.tags = {"1.*"};
  filter.labels = {"com.example.tier"};
  std::vector<DiscoveredImage> expected;
  for (const core::json::Object::Member& repository : registries.bulk()) {
    const std::string& name = repository.getName();
    if (name.rfind("bulk/repo-1", 0) != 0 && name.rfind("bulk/repo-00", 0) != 0)
      continue;
    core::json::Object labels = repository.getValue().getObject()["1.0"].getObject();
    if (!labels.hasMember("com.example.tier"))
      continue;
    const std::string reference = host + "/" + name + ":1.0";
    expected.push_back(
        {reference,
         labels.hasMember("com.zenth.display-name") ? labels["com.zenth.display-name"].getString()
                                                    : reference,
         labels.hasMember("com.zenth.access-users") ? labels["com.zenth.access-users"].getString()
                                                    : "",
         labels.hasMember("com.zenth.access-groups") ? labels["com.zenth.access-groups"].getString()
                                                     : ""});
  }
  ASSERT_GT(expected.size(), 25u);
  auto images = client.discoverImages(filter);
  ASSERT_TRUE(images) << images.error().getSummary();
  ASSERT_EQ(images->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].image);
    EXPECT_EQ((*images)[i].image, expected[i].image);
    EXPECT_EQ((*images)[i].displayName, expected[i].displayName);
    EXPECT_EQ((*images)[i].accessUsers, expected[i].accessUsers);
    EXPECT_EQ((*images)[i].accessGroups, expected[i].accessGroups);
  }

  // The images built by umoci: labels as written, an empty display name falling back to the
  // reference, an image without labels.
  RegistryFilterConfig teams;
  teams.repositories = {"team/*", "plain/*"};
  auto labelled = client.discoverImages(teams);
  ASSERT_TRUE(labelled) << labelled.error().getSummary();
  std::map<std::string, DiscoveredImage> byReference;
  for (const DiscoveredImage& image : *labelled)
    byReference[image.image] = image;
  ASSERT_EQ(byReference.size(), 5u);
  const DiscoveredImage& app1 = byReference[host + "/team/app:1.0"];
  EXPECT_EQ(app1.displayName, "Team App");
  EXPECT_EQ(app1.accessUsers, "vx-alice, ,vx-bob,");
  EXPECT_EQ(app1.accessGroups, "");
  const DiscoveredImage& app2 = byReference[host + "/team/app:2.0"];
  EXPECT_EQ(app2.displayName, host + "/team/app:2.0");
  EXPECT_EQ(app2.accessGroups, "vx-staff");
  const DiscoveredImage& base = byReference[host + "/plain/base:latest"];
  EXPECT_EQ(base.displayName, base.image);
  EXPECT_EQ(base.accessUsers, "");
  EXPECT_EQ(byReference[host + "/team/tools:1.0"].accessUsers, "vx-bob");

  // A configured repository list replaces the catalog; its names still pass the patterns.
  OciRegistryClient listed(
      url, credentials(registries.value("basic", "username"), registries.password("basic")), 10,
      {"plain/base", "team/tools", "bulk/repo-007"});
  ASSERT_FALSE(listed.authenticate());
  RegistryFilterConfig notBulk;
  notBulk.repositories = {"plain/*", "team/*"};
  auto fromList = listed.discoverImages(notBulk);
  ASSERT_TRUE(fromList);
  ASSERT_EQ(fromList->size(), 2u);
  EXPECT_EQ((*fromList)[0].image, host + "/plain/base:latest");
  EXPECT_EQ((*fromList)[1].image, host + "/team/tools:1.0");
}

TEST(OciRegistryLive, TokenRegistry) {
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  registry_test::trustTestAuthorities();
  const std::string account = registry_test::taggedAccount("vx-test");
  const std::string password = registries.password("token");
  const std::string tokenHost = core::http::URL(registries.value("token", "tokenServer")).host();
  OciRegistryClient client(registries.url("token"), credentials(account, password), 10, {});

  // The probe's challenge: one token request with the service, the Basic value and a Host
  // that names the port.
  const core::Error error = client.authenticate();
  ASSERT_FALSE(error) << error.getSummary();
  core::json::Array log = registry_test::tokenRequests(registries, account);
  ASSERT_EQ(log.getSize(), 1u);
  EXPECT_EQ(member(log[0], "service"), registries.value("token", "service"));
  EXPECT_EQ(member(log[0], "scope"), "");
  EXPECT_EQ(member(log[0], "authorization"), basicValue(account, password));
  EXPECT_EQ(member(log[0], "host"), tokenHost);

  // The catalog's challenge adds its scope, percent-encoded; the new token then goes out as
  // "Bearer" and is reused while the registry accepts it.
  auto catalog = client.registryGet("/v2/_catalog?n=100", "application/json");
  ASSERT_TRUE(catalog) << catalog.error().getSummary();
  EXPECT_EQ((*catalog)->statusCode(), 200);
  EXPECT_NE((*catalog)->body().find("token/app"), std::string::npos);
  log = registry_test::tokenRequests(registries, account);
  ASSERT_EQ(log.getSize(), 2u);
  EXPECT_NE(member(log[1], "rawQuery").find("scope=registry%3Acatalog%3A%2A"), std::string::npos)
      << member(log[1], "rawQuery");
  auto again = client.registryGet("/v2/_catalog?n=100", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->statusCode(), 200);
  EXPECT_EQ(registry_test::tokenRequests(registries, account).getSize(), 2u);

  // A token for another scope is refused: exactly one new token request, then success.
  auto tags = client.registryGet("/v2/token/app/tags/list?n=100", "application/json");
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)->statusCode(), 200);
  log = registry_test::tokenRequests(registries, account);
  ASSERT_EQ(log.getSize(), 3u);
  EXPECT_EQ(member(log[2], "scope"), "repository:token/app:pull");

  // Discovery over tokens: catalog, tags, manifests and blobs of both repositories.
  auto images = client.discoverImages(RegistryFilterConfig());
  ASSERT_TRUE(images) << images.error().getSummary();
  ASSERT_EQ(images->size(), 2u);
  const std::string host = "127.0.0.1:" + registries.value("token", "port");
  EXPECT_EQ((*images)[0].image, host + "/token/app:1.0");
  EXPECT_EQ((*images)[0].displayName, "Team App");
  EXPECT_EQ((*images)[1].image, host + "/token/other:1.0");
  EXPECT_EQ((*images)[1].accessUsers, "vx-bob");
}

TEST(OciRegistryLive, TokenExpiryAndUntrustedSigner) {
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  registry_test::trustTestAuthorities();
  const std::string password = registries.password("token");
  {
    // A cached token that has expired: one token request, then success.
    const std::string account = registry_test::taggedAccount("short");
    OciRegistryClient client(registries.url("token"), credentials(account, password), 10, {});
    auto first = client.registryGet("/v2/_catalog?n=100", "application/json");
    ASSERT_TRUE(first) << first.error().getSummary();
    EXPECT_EQ((*first)->statusCode(), 200);
    EXPECT_EQ(registry_test::tokenRequests(registries, account).getSize(), 1u);
    // The token server's "short" tokens live two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto second = client.registryGet("/v2/_catalog?n=100", "application/json");
    ASSERT_TRUE(second) << second.error().getSummary();
    EXPECT_EQ((*second)->statusCode(), 200);
    EXPECT_EQ(registry_test::tokenRequests(registries, account).getSize(), 2u);
  }
  {
    // Tokens the registry never trusts: the second 401 is the result, after exactly one
    // token request.
    const std::string account = registry_test::taggedAccount("untrusted");
    OciRegistryClient client(registries.url("token"), credentials(account, password), 10, {});
    auto refused = client.registryGet("/v2/_catalog?n=100", "application/json");
    ASSERT_TRUE(refused) << refused.error().getSummary();
    EXPECT_EQ((*refused)->statusCode(), 401);
    EXPECT_EQ(registry_test::tokenRequests(registries, account).getSize(), 1u);
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
