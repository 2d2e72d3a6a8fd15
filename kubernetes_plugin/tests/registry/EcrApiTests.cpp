// The ECR bridge: the table from the engine's codes to system errors, the two readers of the
// engine's result texts (with seeded random and mutated texts), and the real engine against
// the fake AWS endpoints, every engine string released whatever the outcome (LeakSanitizer
// checks that at exit).

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/registry/EcrApi.hpp>

#include <testing/FakeAws.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestRegistry.hpp>
#include <testing/TestSupport.hpp>

#include "RegistryTestSupport.hpp"
#include "registry/EcrBridge.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

std::string descriptionOf(const core::Error& error) {
  return error.getProperty("description");
}

TEST(EcrBridge, EngineCodesBecomeSystemErrors) {
  struct Row {
    std::string code;
    int number;
    std::string description;
  };
  const std::vector<Row> rows = {
      {"NO_CREDENTIALS", EACCES,
       "No AWS credentials available in the chain. Configure IRSA, EKS Pod Identity, an instance "
       "profile, or static keys. M"},
      {"TIMEOUT", ETIMEDOUT, "AWS ECR call timed out. M"},
      {"NETWORK", ENETUNREACH, "Network error reaching AWS. M"},
      {"AUTH_FAILED", EACCES, "AWS rejected the request. M"},
      {"OTHER", EIO, "M"},
      {"NOT_FOUND", EIO, "M"},
      {"timeout", EIO, "M"},
      {"", EIO, "M"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const core::Error error = makeEcrError(row.code, "M", ERROR_LOCATION);
    EXPECT_EQ(error.getCode(), row.number);
    EXPECT_EQ(descriptionOf(error), row.description);
    EXPECT_EQ(error.getProperty("ecrErrorCode"), row.code);
    // The property is there even for an empty code.
    EXPECT_NE(error.getSummary().find("ecrErrorCode"), std::string::npos) << error.getSummary();
  }
  EXPECT_EQ(takeEcrString(nullptr), "");
}

TEST(EcrBridge, ReadersOfTheResultTexts) {
  const std::string arn = "arn:aws:ecr:us-east-1:1:repository/a";
  auto catalog = parseEcrCatalogJson(
      R"([{"name":"a","arn":")" + arn +
      R"(","tags":{"k":"1","n":5,"k":"2","e":""},"extra":[1]},{"name":"b","arn":"x"}])");
  ASSERT_TRUE(catalog) << catalog.error().getSummary();
  ASSERT_EQ(catalog->size(), 2u);
  EXPECT_EQ((*catalog)[0].arn, arn);
  EXPECT_EQ((*catalog)[0].tags, (std::map<std::string, std::string>{{"e", ""}, {"k", "2"}}));
  EXPECT_TRUE((*catalog)[1].tags.empty());
  EXPECT_TRUE(parseEcrCatalogJson("")->empty());
  EXPECT_TRUE(parseEcrSkippedJson("")->empty());
  EXPECT_TRUE(parseEcrCatalogJson("[]")->empty());

  const std::string notJson300 = "[" + std::string(299, 'x');
  const std::string notJson256 = "[" + std::string(255, 'y');
  struct Row {
    std::string text;
    bool skipped;  // which reader
    std::string description;
  };
  const std::vector<Row> rows = {
      {"{}", false, "ECR catalog JSON is not an array"},
      {"[5]", false, "ECR catalog entry is not a JSON object"},
      {R"([{"name":"a","arn":"b"},{"name":"","arn":"c"}])", false,
       "ECR catalog entry missing required field 'name'"},
      {R"([{"arn":"c"}])", false, "ECR catalog entry missing required field 'name'"},
      {R"([{"name":"a","arn":5}])", false, "ECR catalog entry missing required field 'arn'"},
      {R"([{"name":"a","arn":"b","tags":["x"]}])", false,
       "ECR catalog entry field 'tags' is not a JSON object"},
      {R"([{"name":"a","arn":"b","tags":null}])", false,
       "ECR catalog entry field 'tags' is not a JSON object"},
      {notJson300, false,
       "Failed to parse ECR catalog JSON: " + notJson300.substr(0, 256) + "... (300 bytes total)"},
      {notJson256, false, "Failed to parse ECR catalog JSON: " + notJson256},
      {"[", true, "Failed to parse ECR skipped-repository JSON: ["},
      {"{\"name\":\"a\"}", true, "ECR skipped-repository JSON is not an array"},
      {"[[]]", true, "ECR skipped-repository entry is not a JSON object"},
      {R"([{"reason":"r"}])", true, "ECR skipped-repository entry missing required field 'name'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 60));
    const core::Error error =
        row.skipped ? parseEcrSkippedJson(row.text).error() : parseEcrCatalogJson(row.text).error();
    EXPECT_EQ(error.getCode(), EPROTO);
    EXPECT_EQ(descriptionOf(error), row.description);
  }
  auto skipped =
      parseEcrSkippedJson(R"([{"name":"a"},{"name":"b","reason":5,"code":"NOT_FOUND"}])");
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 2u);
  EXPECT_EQ((*skipped)[0].reason, "");
  EXPECT_EQ((*skipped)[0].code, "");
  EXPECT_EQ((*skipped)[1].reason, "");
  EXPECT_EQ((*skipped)[1].code, "NOT_FOUND");
  EXPECT_EQ(jsonPreview(std::string(300, 'z')), std::string(256, 'z') + "... (300 bytes total)");
}

TEST(EcrBridge, RandomReaderTexts) {
  const std::vector<std::string> seeds = {
      R"([{"name":"a","arn":"arn:x","tags":{"zenth:display-name":"A","k":"v"}},{"name":"b","arn":"c"}])",
      R"([{"name":"a","reason":"operation error ECR: x","code":"NOT_FOUND"}])", "[]", "[{}]"};
  const std::vector<std::string> tokens = {"{",       "}",       "[",    "]",    "\"",
                                           ":",       ",",       "null", "true", "1e999",
                                           "\\u0000", "\\ud800", "name", "arn",  "tags"};
  testing_support::forEachRandomInput(
      0xb41d9e,
      [&](testing_support::RandomInput& input) {
        const std::string text =
            input.oneIn(4) ? input.bytes(64) : input.mutate(input.pick(seeds), tokens);
        auto catalog = parseEcrCatalogJson(text);
        if (!catalog) {
          EXPECT_EQ(catalog.error().getCode(), EPROTO);
        } else {
          for (const EcrRepoInfo& repository : *catalog) {
            EXPECT_FALSE(repository.name.empty());
            EXPECT_FALSE(repository.arn.empty());
          }
        }
        auto skipped = parseEcrSkippedJson(text);
        if (!skipped) {
          EXPECT_EQ(skipped.error().getCode(), EPROTO);
        }
      },
      3000);
}

class EcrBridgeEngine : public registry_test::FakeAwsTest {
 protected:
  static std::string arn(const std::string& repository) {
    return "arn:aws:ecr:us-east-1:123456789012:repository/" + repository;
  }
};

TEST_F(EcrBridgeEngine, CallsThroughTheEngine) {
  use("static");
  EngineEcrApi api;
  fake_->setToken(test_support::FakeAws::base64("AWS:p:w"));
  auto token = api.getAuthorizationToken("us-east-1", 5);
  ASSERT_TRUE(token) << token.error().getSummary();
  EXPECT_EQ(token->token, "p:w");
  EXPECT_EQ(token->proxyEndpoint, "https://123456789012.dkr.ecr.us-east-1.amazonaws.com");
  auto identity = api.getCallerIdentity("us-east-1", 5);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, fake_->principal("static", "arn"));

  auto catalog =
      api.fetchRepositoryTags("us-east-1", {arn("team/app"), arn("missing"), arn("team/tools")}, 5);
  ASSERT_TRUE(catalog) << catalog.error().getSummary();
  ASSERT_EQ(catalog->repositories.size(), 2u);
  EXPECT_EQ(catalog->repositories[0].tags.at("zenth:display-name"), "Team App");
  ASSERT_EQ(catalog->skipped.size(), 1u);
  EXPECT_EQ(catalog->skipped[0].name, "missing");
  EXPECT_EQ(catalog->skipped[0].code, "NOT_FOUND");

  // Failures of the engine, each with its code and the engine's own text after the table's.
  fake_->closeNext("ListTagsForResource", 1, arn("missing"));
  auto network =
      api.fetchRepositoryTags("us-east-1", {arn("team/app"), arn("missing"), arn("team/tools")}, 5);
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().getCode(), ENETUNREACH);
  EXPECT_EQ(descriptionOf(network.error())
                .rfind("Network error reaching AWS. network error reaching AWS: ", 0),
            0u)
      << descriptionOf(network.error());
  EXPECT_EQ(network.error().getProperty("ecrErrorCode"), "NETWORK");

  auto none = api.fetchRepositoryTags("us-east-1", {}, 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().getCode(), EIO);
  EXPECT_EQ(descriptionOf(none.error()), "no repositories configured; repository-list is required");
  EXPECT_EQ(none.error().getProperty("ecrErrorCode"), "OTHER");

  auto tooShort = api.getCallerIdentity("us-east-1", 0);
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(descriptionOf(tooShort.error()), "timeout-seconds must be greater than zero, got 0");

  // A repository entry without a name (an ARN without ":repository/") is a reader error.
  fake_->setRepositories({{"", {}}});
  auto nameless =
      api.fetchRepositoryTags("us-east-1", {"arn:aws:ecr:us-east-1:123456789012:repository/"}, 5);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().getCode(), EPROTO);
  EXPECT_EQ(descriptionOf(nameless.error()), "ECR catalog entry missing required field 'name'");
}

TEST_F(EcrBridgeEngine, MissingCredentials) {
  use("none");
  EngineEcrApi api;
  auto token = api.getAuthorizationToken("us-east-1", 5);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().getCode(), EACCES);
  EXPECT_EQ(descriptionOf(token.error())
                .rfind("No AWS credentials available in the chain. Configure IRSA, EKS Pod "
                       "Identity, an instance profile, or static keys. no AWS credentials "
                       "available in the chain: ",
                       0),
            0u)
      << descriptionOf(token.error());
  EXPECT_EQ(token.error().getProperty("ecrErrorCode"), "NO_CREDENTIALS");
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
