// Image pull secrets: registry hosts of references, Secret names, the exact member order of
// the docker configuration, the Secret and the owner patch, the configuration decoded by the
// base64 tool, and skopeo reading an image from the test registry with that configuration as
// its auth file; the Secret's name added to Jobs of every shape.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/registry/PullSecret.hpp>

#include <testing/ChildProcess.hpp>

#include "RegistryTestSupport.hpp"

namespace job_launcher::impls::kubernetes::pull_secret {
namespace {

// Throws rather than asserts, because gtest's fatal assertions need a function returning void; an
// exception that leaves the test body still fails the test.
core::json::Object parseObject(const std::string& text) {
  core::json::Value value;
  // parse() gives an error that counts as true on failure, so isObject() is asked only of text
  // that parsed.
  if (value.parse(text) || !value.isObject())
    throw std::runtime_error("not a JSON object: " + text);
  return value.getObject();
}

TEST(PullSecret, HostsNamesAndTexts) {
  struct Row {
    std::string image, host;
  };
  // The text before the first slash is a host only when it holds a dot or a colon or is exactly
  // "localhost" in lower case. "x:1.0" has no slash, so its colon starts a tag, and "org/x" names
  // no registry.
  const std::vector<Row> rows = {
      {"localhost/x", "localhost"},
      {"localhost:5000/x:1", "localhost:5000"},
      {"a.b/x", "a.b"},
      {"h:5000/x", "h:5000"},
      {"org/x", ""},
      {"x", ""},
      {"x:1.0", ""},
      {"registry.example.com/team/app:1", "registry.example.com"},
      {"LOCALHOST/x", ""},
      {"/x", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(imageRegistryHost(row.image), row.host) << row.image;

  // Kubernetes object names allow no capitals, colons, underscores or slashes, so the host is
  // lowered and each such separator, dots included, becomes a hyphen.
  EXPECT_EQ(pullSecretName("Reg.Example.COM:5000"), "vexmoor-pull-reg-example-com-5000");
  EXPECT_EQ(pullSecretName("10.0.0.1:5000"), "vexmoor-pull-10-0-0-1-5000");
  EXPECT_EQ(pullSecretName("a_b/c-d"), "vexmoor-pull-a-b-c-d");

  // The auth member is the base64 of "user:password": the three bytes of "u:p" give "dTpw" without
  // padding.
  EXPECT_EQ(buildAuthString("reg:5000", "u", "p"),
            R"({"auths":{"reg:5000":{"username":"u","password":"p","auth":"dTpw"}}})");
  // An empty password still gives "user:".
  EXPECT_EQ(buildAuthString("h", "AWS", ""),
            R"({"auths":{"h":{"username":"AWS","password":"","auth":"QVdTOg=="}}})");

  const std::string config = buildAuthString("h", "u", "p");
  // The whole text is compared, so a changed member order fails here too. Values under a Secret's
  // "data" must be base64, hence the configuration is encoded once more although its auth member
  // already is.
  EXPECT_EQ(buildPullSecretObject("vexmoor-pull-h", "ns", config).write(),
            R"({"apiVersion":"v1","kind":"Secret","type":"kubernetes.io/dockerconfigjson",)"
            R"("metadata":{"name":"vexmoor-pull-h","namespace":"ns","labels":{")" +
                pullSecretManagedByLabel() + R"(":"launcher"}},"data":{".dockerconfigjson":")" +
                test_support::FakeAws::base64(config) + R"("}})");
  EXPECT_EQ(pullSecretManagedByLabel(), std::string(kLabelDomain) + "/managed-by");
  // With the Job as owner, Kubernetes garbage-collects the Secret after the Job is deleted. The
  // uid ties it to this one Job, not to a later one of the same name.
  EXPECT_EQ(buildOwnerReferencePatch("job-1", "uid-1").write(),
            R"({"metadata":{"ownerReferences":[{"apiVersion":"batch/v1","kind":"Job",)"
            R"("name":"job-1","uid":"uid-1","controller":false,"blockOwnerDeletion":false}]}})");

  // The base64 tool gives back exactly the configuration.
  core::json::Object secret = buildPullSecretObject("n", "ns", config);
  const std::string data = secret["data"].getObject()[".dockerconfigjson"].getString();
  // The base64 alphabet has no single quote, so the data can stand in the quoted shell argument
  // unescaped.
  const core::testing::ShellResult decoded =
      core::testing::runShell("printf '%s' '" + data + "' | base64 -d");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, config);
}

TEST(PullSecret, SkopeoReadsAnImageWithTheConfiguration) {
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  testing_support::TempDir dir;
  const std::string host = "127.0.0.1:" + registries.value("basic", "port");
  // Takes the configuration back out of the built Secret instead of using buildAuthString's text
  // directly, so skopeo's login depends on the Secret's encoding as well.
  auto inspect = [&](const std::string& password) {
    // Passwords of different lengths get separate files; with equal lengths the later call
    // overwrites a file already used.
    const std::string authFile = dir.file("auth-" + std::to_string(password.size()) + ".json");
    core::json::Object secret = buildPullSecretObject(
        "n", "ns", buildAuthString(host, registries.value("basic", "username"), password));
    const core::testing::ShellResult written = core::testing::runShell(
        "printf '%s' '" + secret["data"].getObject()[".dockerconfigjson"].getString() +
        "' | base64 -d > '" + authFile + "'");
    EXPECT_EQ(written.status, 0);
    // The reference and the key under "auths" both come from host, port included, which lets
    // skopeo find the credentials. Its error text is folded into the output for the failure
    // messages.
    return core::testing::runShell("skopeo inspect --authfile '" + authFile + "' --cert-dir '" +
                                   registries.certDir() + "' docker://" + host +
                                   "/team/app:1.0 2>&1");
  };
  const core::testing::ShellResult good = inspect(registries.password("basic"));
  ASSERT_EQ(good.status, 0) << good.output;
  EXPECT_NE(good.output.find("\"com.zenth.display-name\": \"Team App\""), std::string::npos)
      << good.output;
  // The refusal shows that the registry does demand credentials, so the success above came from
  // the auth file.
  const core::testing::ShellResult refused = inspect("not-the-password");
  EXPECT_NE(refused.status, 0) << refused.output;
}

TEST(PullSecret, MergeIntoJobs) {
  struct Row {
    std::string name;
    std::string job;
    std::string expected;  // the Job after the merge; "" for unchanged
    int code;
  };
  // Leaves three objects open, so each row that uses it closes its pod spec and then adds three
  // more braces.
  const std::string spec = R"({"apiVersion":"batch/v1","spec":{"template":{"spec":)";
  // A new entry goes last and a name already present is not added twice. A lone object where the
  // array belongs comes out as an array with "s" in it once.
  const std::vector<Row> rows = {
      {"absent", spec + R"({"containers":[]}}}})",
       spec + R"({"containers":[],"imagePullSecrets":[{"name":"s"}]}}}})", 0},
      {"listed already", spec + R"({"imagePullSecrets":[{"name":"other"},{"name":"s"}]}}}})", "",
       0},
      {"others kept, whatever they are",
       spec + R"({"imagePullSecrets":[{"name":5},"x",{"name":"o"}]}}}})",
       spec + R"({"imagePullSecrets":[{"name":5},"x",{"name":"o"},{"name":"s"}]}}}})", 0},
      {"a single object", spec + R"({"imagePullSecrets":{"name":"s"}}}}})",
       spec + R"({"imagePullSecrets":[{"name":"s"}]}}}})", 0},
      {"no template", R"({"spec":{"parallelism":1}})", "", EINVAL},
      {"template not an object", R"({"spec":{"template":[]}})", "", EINVAL},
      {"no pod spec", R"({"spec":{"template":{"metadata":{}}}})", "", EINVAL},
      {"no spec", R"({"kind":"Job"})", "", EINVAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::json::Object job = parseObject(row.job);
    const core::Error error = mergeImagePullSecret(job, "s");
    EXPECT_EQ(error.getCode(), row.code);
    if (row.code != 0) {
      EXPECT_EQ(error.getProperty("description"),
                "imagePullSecrets injection failed: job object missing spec.template.spec");
    }
    // Rows with no expected text, the refused ones included, are compared with a fresh parse of
    // the input, since the merge works on job in place and a partial change would show.
    EXPECT_EQ(job.write(), row.expected.empty() ? parseObject(row.job).write()
                                                : parseObject(row.expected).write());
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes::pull_secret
