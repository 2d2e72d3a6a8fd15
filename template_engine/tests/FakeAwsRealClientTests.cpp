// The fake AWS endpoints checked with a real client: Debian's awscli (its own botocore) gets an
// ECR token, lists a repository's tags and asks STS who it is, and the fake saw each request
// signed correctly.

#include <string>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <core/Base64.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/FakeAws.hpp>
#include <testing/TestSupport.hpp>

namespace {

// The order of the CLI calls doesn't matter to the fake, but their number does: the request log is
// checked at the end for exactly three entries, so a call added here also needs that count raised.
TEST(FakeAws, RealClient) {
  test_support::FakeAws fake(VX_FAKE_AWS, VX_FAKE_AWS_CERTS, "real-client-password");
  testing_support::TempDir home;
  // A clean environment: only the static keys of the fake, no configuration files.
  const std::string aws = "env -i PATH=/usr/bin:/bin HOME='" + home.str() +
                          "' AWS_ACCESS_KEY_ID='" + fake.principal("static", "key") +
                          "' AWS_SECRET_ACCESS_KEY='" + fake.principal("static", "secret") +
                          "' AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null "
                          "AWS_EC2_METADATA_DISABLED=true /usr/bin/aws --endpoint-url " +
                          fake.endpoint() + " --ca-bundle '" + fake.caFile() +
                          "' --region us-east-1 --output json ";
  // Since 2>&1 folds stderr into the output, a failed call shows its own message in the assertion,
  // but a mere warning on stderr would also make the JSON unreadable. An answer that is no object
  // comes back as an empty one, so the caller's next check fails.
  auto run = [&](const std::string& arguments) {
    const core::testing::ShellResult result = core::testing::runShell(aws + arguments + " 2>&1");
    core::json::Value parsed;
    EXPECT_EQ(result.status, 0) << arguments << ": " << result.output;
    EXPECT_FALSE(parsed.parse(result.output)) << result.output;
    return parsed.isObject() ? parsed.getObject() : core::json::Object();
  };

  core::json::Object token = run("ecr get-authorization-token");
  // This has to be an ASSERT: the next line takes element 0 without looking.
  ASSERT_TRUE(token["authorizationData"].isArray());
  core::json::Object data = token["authorizationData"].getArray()[0].getObject();
  std::string decoded;
  // decode returns an error when it fails, so false here means success.
  ASSERT_FALSE(core::base64::decode(data["authorizationToken"].getString(), &decoded));
  // The password is the one handed to the fake's constructor above, which ties the token to this
  // instance.
  EXPECT_EQ(decoded, "AWS:real-client-password");
  EXPECT_EQ(data["proxyEndpoint"].getString(),
            "https://123456789012.dkr.ecr.us-east-1.amazonaws.com");

  core::json::Object tags =
      run("ecr list-tags-for-resource --resource-arn "
          "arn:aws:ecr:us-east-1:123456789012:repository/team/app");
  ASSERT_TRUE(tags["tags"].isArray());
  EXPECT_EQ(tags["tags"].getArray().getSize(), 2u);
  EXPECT_EQ(tags["tags"].getArray()[0].getObject()["Key"].getString(), "zenth:display-name");

  core::json::Object identity = run("sts get-caller-identity");
  EXPECT_EQ(identity["Arn"].getString(), fake.principal("static", "arn"));
  EXPECT_EQ(identity["Account"].getString(), "123456789012");

  const core::json::Array requests = fake.requests();
  ASSERT_EQ(requests.getSize(), 3u);
  // Printing the whole request on a mismatch shows what was signed; an empty signatureError means
  // that the signature matched.
  for (const core::json::Value& request : requests) {
    core::json::Object object = request.getObject();
    EXPECT_EQ(object["principal"].getString(), "static");
    EXPECT_EQ(object["signatureError"].getString(), "") << object.write();
  }
}

}  // namespace
