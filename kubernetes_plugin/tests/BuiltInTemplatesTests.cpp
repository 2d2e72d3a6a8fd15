// The built-in job.tpl and service.tpl rendered by the real template engine: for every fixture
// job they give the objects the direct path builds, apart from the differences the templates
// are meant to have, and the container rules hold for the cases that are easy to get wrong.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>
#include <kubernetes_plugin/KubernetesTemplating.hpp>

#include <testing/JsonFixtures.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "ObjectFixtures.hpp"
#include "TemplateTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using template_test::canonicalYaml;
using template_test::loadYaml;

void eraseIf(YAML::Node node, const std::string& key, bool condition) {
  if (condition)
    node.remove(key);
}

bool emptySequence(const YAML::Node& node) {
  return node.IsDefined() && node.IsSequence() && node.size() == 0;
}

bool emptyText(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() && node.Scalar().empty();
}

// The direct Job as job.tpl writes it: what is empty is left out, and the GPU counts are the
// numbers the template reads.
YAML::Node asTemplateWritesIt(YAML::Node job) {
  YAML::Node pod = job["spec"]["template"]["spec"];
  const bool noVolumes = emptySequence(pod["volumes"]);
  eraseIf(pod, "nodeName", emptyText(pod["nodeName"]));
  eraseIf(pod, "volumes", noVolumes);
  for (YAML::Node container : pod["containers"]) {
    for (const char* key : {"env", "ports"})
      eraseIf(container, key, emptySequence(container[key]));
    eraseIf(container, "args", emptySequence(container["args"]));
    eraseIf(container, "workingDir", emptyText(container["workingDir"]));
    eraseIf(container, "volumeMounts", noVolumes);
  }
  for (YAML::Node container : pod["initContainers"]) {
    for (const char* key : {"env", "volumeMounts"})
      eraseIf(container, key, emptySequence(container[key]));
    eraseIf(container, "args", emptySequence(container["args"]));
  }
  return job;
}

// job.tpl always writes the init containers, an empty list included.
YAML::Node withoutEmptyInitContainers(YAML::Node job) {
  YAML::Node pod = job["spec"]["template"]["spec"];
  eraseIf(pod, "initContainers", emptySequence(pod["initContainers"]));
  return job;
}

// service.tpl counts only the ports it lists.
YAML::Node asTemplateNamesPorts(YAML::Node service) {
  int count = 0;
  for (YAML::Node port : service["spec"]["ports"])
    port["name"] = "port" + std::to_string(count++);
  return service;
}

class BuiltInTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    const core::Error error = templating::init(core::FilePath(dir_.str()), false);
    ASSERT_FALSE(error) << error.asString();
  }

  std::string render(const std::string& name, const std::string& input) {
    std::string rendered;
    const core::Error error = templating::invokeTemplate(name, input, "", &rendered);
    EXPECT_FALSE(error) << error.asString();
    return rendered;
  }

  testing_support::TempDir dir_;
};

TEST_F(BuiltInTemplates, RenderTheDirectObjectsOfEveryFixtureJob) {
  const std::vector<std::string> files = kube_fixtures::objectFixtureFiles(VX_OBJECT_FIXTURES);
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const core::json::Object fixture =
        testing_support::parseObject(testing_support::readFile(file));
    const JobPtr job = kube_fixtures::fixtureJob(fixture);
    ASSERT_TRUE(job);
    // How an init container's mounts become volumes is the direct path's alone.
    for (InitContainer& init : job->initContainers)
      init.mounts.clear();
    // A GPU count that is no number is dropped by the direct path; the template refuses it
    // (see ContainerRulesForCommandsSecretsPortsAndLimits).
    for (ResourceLimit& limit : job->resourceLimits) {
      if (limit.type.find("GPUs") != std::string::npos &&
          limit.value.find_first_not_of("0123456789") != std::string::npos)
        limit.value = "0";
    }
    bool share = false;
    ASSERT_FALSE(core::json::readObject(fixture, "shareProcessNamespace", share));

    core::json::Object direct;
    ASSERT_FALSE(jobToKubernetesJobObject(job, share, &direct));
    core::json::Object input;
    ASSERT_FALSE(createJobTemplateInput(job, share, &input, 1.0, 1.0));
    const YAML::Node rendered = loadYaml(render(templating::kJobTemplateName, input.write()));
    EXPECT_EQ(canonicalYaml(withoutEmptyInitContainers(rendered)),
              canonicalYaml(asTemplateWritesIt(loadYaml(direct.write()))))
        << render(templating::kJobTemplateName, input.write()) << "\n"
        << direct.writeFormatted();

    core::json::Object service;
    jobToKubernetesServiceObject(job, &service);
    ASSERT_FALSE(createServiceTemplateInput(job, &input));
    EXPECT_EQ(canonicalYaml(loadYaml(render(templating::kServiceTemplateName, input.write()))),
              canonicalYaml(asTemplateNamesPorts(loadYaml(service.write()))))
        << service.writeFormatted();
  }
}

TEST_F(BuiltInTemplates, BothBeginWithTheVersionLine) {
  for (const std::string& text :
       {templating::builtInJobTemplate(), templating::builtInServiceTemplate()})
    EXPECT_EQ(text.rfind("# Version: 2.5.0\n", 0), 0u) << text.substr(0, 40);
}

// The cases of the container rules that are easy to get wrong, one job each.
TEST_F(BuiltInTemplates, ContainerRulesForCommandsSecretsPortsAndLimits) {
  const auto makeJob = [](const std::string& extra) {
    const std::string text = R"({"id":"j-1","name":"j","user":"u","container":{"image":"i"})" +
                             std::string(extra.empty() ? "" : ",") + extra + "}";
    JobPtr job;
    EXPECT_FALSE(Job::fromJson(testing_support::parseObject(text), &job, false)) << text;
    return job;
  };
  struct Case {
    std::string job;
    std::string path;  // in the main container, "/"-separated
    std::string expected;
  };
  const std::vector<Case> cases{
      {R"("command":"echo","args":["a","b"])", "command", R"(["/bin/sh"])"},
      {R"("command":"echo","args":["a","b"])", "args", R"(["-c", "echo a b"])"},
      {R"("exe":"/bin/echo","args":["a","b"])", "command", R"(["/bin/echo"])"},
      {R"("exe":"/bin/echo","args":["a","b"])", "args", R"(["a", "b"])"},
      {R"("command":"true","config":[{"name":"secret","value":"creds:token:API_TOKEN"}])", "env",
       R"([{name: "API_TOKEN", valueFrom: {secretKeyRef: {name: "creds", key: "token"}}}])"},
      {R"("command":"true","exposedPorts":[{"targetPort":8080,"publishedPort":30080,)"
       R"("protocol":"TCP"},{"targetPort":9090,"protocol":"TCP"}])",
       "ports", R"([{containerPort: 8080, hostPort: 30080, protocol: "TCP"}])"},
      {R"("command":"true","resourceLimits":[{"type":"memory","value":"512"},)"
       R"({"type":"NVIDIA GPUs","value":"0"}])",
       "resources", R"({limits: {"memory": "512M"}})"},
      // Named twice: one key, the later value, which the object checks read.
      {R"("command":"true","resourceLimits":[{"type":"cpuCount","value":"2"},)"
       R"({"type":"cpuCount","value":"3"}])",
       "resources", R"({limits: {"cpu": "3"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job + " " + c.path);
    const JobPtr job = makeJob(c.job);
    const std::string text = render(templating::kJobTemplateName, template_test::jobInput(job));
    const YAML::Node container = loadYaml(text)["spec"]["template"]["spec"]["containers"][0];
    EXPECT_EQ(canonicalYaml(container[c.path]), canonicalYaml(loadYaml(c.expected))) << text;
  }

  // A GPU count that is no number fails the render, naming the value.
  std::string out;
  const core::Error error = templating::invokeTemplate(
      templating::kJobTemplateName,
      template_test::jobInput(
          makeJob(R"("command":"true","resourceLimits":[{"type":"AMD GPUs","value":"x"}])")),
      "", &out);
  EXPECT_TRUE(test_text::has(error.getProperty("description"), "cannot read \"x\" as a number"))
      << error.asString();

  // The Service of those ports: the unpublished one only, as "port0".
  const JobPtr ported = makeJob(cases[5].job);
  const YAML::Node service =
      loadYaml(render(templating::kServiceTemplateName, template_test::serviceInput(ported)));
  EXPECT_EQ(canonicalYaml(service["spec"]["ports"]),
            canonicalYaml(
                loadYaml(R"([{name: "port0", protocol: "TCP", port: 9090, targetPort: 9090}])")));

  // The repeated limit is one key of the rendered text, not two keys that a YAML reader would
  // resolve one way or the other.
  const JobPtr twice = makeJob(cases.back().job);
  EXPECT_EQ(testing_support::countOccurrences(
                render(templating::kJobTemplateName, template_test::jobInput(twice)), "\"cpu\":"),
            1u);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
