// Launcher jobs as Kubernetes objects: the golden Job, Service and template inputs of the
// fixture jobs in tests/objects (member order included; check_object_models.py runs the same
// goldens through the Python client's models), names, container commands, volumes and the
// errors of unreadable claim mounts.

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <kubernetes_client/PodContainers.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/JsonReadObject.hpp>

#include <testing/ChildProgram.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>

#include "ObjectFixtures.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

namespace json = core::json;
using core::log::LogLevel;
using testing_support::parseObject;

JobPtr jobFrom(const std::string& text) {
  JobPtr job;
  core::Error error = Job::fromJson(parseObject(text), &job, false);
  EXPECT_FALSE(error) << error.asString();
  return job;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every WARNING holds one of `expected`, and each of `expected` was logged.
void expectWarnings(const test_support::LogCapture& capture, const json::Array& expected) {
  std::vector<std::string> texts;
  for (const json::Value& text : expected)
    texts.push_back(text.getString());
  std::vector<bool> seen(texts.size(), false);
  for (const auto& [level, line] : capture.lines()) {
    if (level != LogLevel::WARNING)
      continue;
    bool known = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (line.find(texts[i]) != std::string::npos)
        known = seen[i] = true;
    }
    EXPECT_TRUE(known) << "unexpected warning: " << line;
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_TRUE(seen[i]) << "missing warning: " << texts[i];
}

// The template input is the job's JSON form, then exactly the expected extra members.
void expectTemplateInput(const JobPtr& job, const json::Object& input,
                         const json::Object& expectedExtras) {
  json::Object leading;
  json::Object extras;
  const json::Object form = job->toJson();
  std::size_t index = 0;
  for (const json::Object::Member& member : input) {
    if (index++ < form.getSize())
      leading.insert(member.getName(), member.getValue());
    else
      extras.insert(member.getName(), member.getValue());
  }
  EXPECT_EQ(leading.write(), form.write());
  EXPECT_EQ(extras.writeFormatted(), expectedExtras.writeFormatted());
}

TEST(KubernetesObjectFixtures, JobServiceAndTemplateInputsMatchTheGoldenObjects) {
  const std::vector<std::string> files = kube_fixtures::objectFixtureFiles(VX_OBJECT_FIXTURES);
  ASSERT_EQ(files.size(), 4u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const json::Object fixture = parseObject(readFile(file));
    const JobPtr job = kube_fixtures::fixtureJob(fixture);
    ASSERT_TRUE(job);
    bool share = false;
    double cpuRatio = 0;
    double memoryRatio = 0;
    ASSERT_FALSE(json::readObject(fixture, "shareProcessNamespace", share, "cpuRequestRatio",
                                  cpuRatio, "memoryRequestRatio", memoryRatio));

    test_support::LogCapture capture(LogLevel::WARNING);
    json::Object jobObject;
    ASSERT_FALSE(jobToKubernetesJobObject(job, share, &jobObject));
    json::Object expected;
    ASSERT_FALSE(json::readObject(fixture, "expectedJob", expected));
    EXPECT_EQ(jobObject.writeFormatted(), expected.writeFormatted());

    json::Object serviceObject;
    jobToKubernetesServiceObject(job, &serviceObject);
    ASSERT_FALSE(json::readObject(fixture, "expectedService", expected));
    EXPECT_EQ(serviceObject.writeFormatted(), expected.writeFormatted());

    json::Object input;
    ASSERT_FALSE(createJobTemplateInput(job, share, &input, cpuRatio, memoryRatio));
    if (fixture.hasMember("expectedJobTemplateExtras")) {
      ASSERT_FALSE(json::readObject(fixture, "expectedJobTemplateExtras", expected));
      expectTemplateInput(job, input, expected);
    }
    json::Object serviceInput;
    ASSERT_FALSE(createServiceTemplateInput(job, &serviceInput));
    if (fixture.hasMember("expectedServiceTemplateExtras")) {
      ASSERT_FALSE(json::readObject(fixture, "expectedServiceTemplateExtras", expected));
      expectTemplateInput(job, serviceInput, expected);
    }

    json::Array warnings;
    ASSERT_FALSE(json::readObject(fixture, "expectedWarnings", warnings));
    expectWarnings(capture, warnings);
  }
}

// The Python client's model round trip of every fixture's golden Job and Service.
TEST(KubernetesObjectFixtures, GoldenObjectsSurviveThePythonClientModels) {
  const test_support::ChildResult result =
      test_support::runChild("/usr/bin/python3", {VX_OBJECT_MODEL_CHECK});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "4 fixture(s) checked\n") << result.err;
}

TEST(KubernetesObjectNames, SanitizedNames) {
  const std::string seventy(70, 'Q');
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"My Job_1 (test)", 62, "my-job-1-test"},
      {seventy, 62, std::string(62, 'q')},
      {"a  b__c", 62, "a--b--c"},
      {"trailing-", 62, "trailing-"},
      {"x.y/z:1", 62, "xyz1"},
      {"Ünïcode", 62, "ncode"},
      // Nothing may start with "-": leading separators go, and nothing left gives "job".
      {"_x", 62, "x"},
      {" -_a", 62, "a"},
      {"(!)", 62, "job"},
      {"", 62, "job"},
      {"ab", 1, "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("'" + row.text + "'");
    EXPECT_EQ(sanitizeKubernetesName(row.text, row.limit), row.expected);
  }
}

TEST(KubernetesObjectNames, GenerateNameAndServiceName) {
  struct Row {
    std::string name;
    std::string id;
    std::optional<std::string> uid;
    std::string generateName;
    std::string serviceName;
  };
  const std::string longId = std::string(54, 'x') + "_y";
  const std::vector<Row> rows = {
      {"My Job_1 (test)", "j-1", std::string("9a8b-uid"), "my-job-1-test-", "service-9a8b-uid"},
      {"_x", "Job_A", std::nullopt, "x-", "service-job-a"},
      {"(!)", "a_", std::nullopt, "job-", "service-a"},
      {"n", "", std::nullopt, "n-", "service-job"},
      // The id is cut to 55 bytes ("x" * 54 and "-"), then loses the trailing "-".
      {"n", longId, std::nullopt, "n-", "service-" + std::string(54, 'x')},
      {"n", std::string(80, 'z'), std::nullopt, "n-", "service-" + std::string(55, 'z')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " / " + row.id);
    auto job = std::make_shared<Job>();
    job->name = row.name;
    job->id = row.id;
    if (row.uid)
      job->pluginData[kKubernetesUidAttribute] = *row.uid;
    test_support::LogCapture capture(LogLevel::WARNING);
    json::Object jobObject;
    ASSERT_FALSE(jobToKubernetesJobObject(job, false, &jobObject));
    EXPECT_EQ(jobObject["metadata"].getObject()["generateName"].getString(), row.generateName);
    EXPECT_EQ(getServiceNameForJob(job), row.serviceName);
    EXPECT_LE(getServiceNameForJob(job).size(), 63u);
    EXPECT_EQ(capture.contains(LogLevel::WARNING, "Missing Kubernetes UID for job " + row.id +
                                                      " - falling back to non-unique service "
                                                      "name generation based on job name"),
              !row.uid);
  }
}

TEST(KubernetesObjectNames, AttributeOfAnotherTypeCountsAsAbsent) {
  auto job = std::make_shared<Job>();
  job->id = "j";
  job->pluginData[kKubernetesUidAttribute] = 42;
  job->pluginData[kServiceAccountNameAttribute] = 7;
  EXPECT_EQ(getServiceNameForJob(job), "service-j");
  json::Object jobObject;
  ASSERT_FALSE(jobToKubernetesJobObject(job, false, &jobObject));
  EXPECT_FALSE(jobObject["spec"].getObject()["template"].getObject()["spec"].getObject().hasMember(
      "serviceAccountName"));
}

TEST(ContainerCommand, SetTable) {
  struct Row {
    std::string command;
    std::string exe;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"echo hi", "", {"a", "b"}, R"({"command":["/bin/sh"],"args":["-c","echo hi a b"]})"},
      {"echo hi", "", {}, R"({"command":["/bin/sh"],"args":["-c","echo hi"]})"},
      {"echo hi", "", {""}, R"({"command":["/bin/sh"],"args":["-c","echo hi"]})"},
      {"", "/usr/bin/env", {"A=1", "run"}, R"({"command":["/usr/bin/env"],"args":["A=1","run"]})"},
      {"", "", {"x"}, R"({"args":["x"]})"},
      {"", "", {}, R"({"args":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    json::Object container;
    setContainerCommand(row.command, row.exe, row.args, &container);
    EXPECT_EQ(container.write(), row.expected);
  }
}

TEST(ContainerCommand, ReadBackTable) {
  struct Row {
    std::string commandArray;
    std::string argsArray;
    std::string command;
    std::string exe;
    std::vector<std::string> args;
  };
  // The outputs start as "C", "E" and ["A"], so what is left alone shows.
  const std::vector<Row> rows = {
      {R"(["/bin/sh"])", R"(["-c","echo hi a b"])", "echo hi a b", "E", {"A"}},
      {R"(["/bin/sh"])", R"(["-c","x","y"])", "C", "/bin/sh", {"-c", "x", "y"}},
      {R"(["python","-u"])", R"(["s.py"])", "C", "python", {"s.py"}},
      {R"(["/bin/sh"])", R"(["-x","line"])", "C", "/bin/sh", {"-x", "line"}},
      {R"(["/usr/bin/env"])", R"([1,"run",null])", "C", "/usr/bin/env", {"run"}},
      {R"(["/usr/bin/env"])", R"([])", "C", "/usr/bin/env", {}},
      {R"([])", R"(["x"])", "C", "E", {"A"}},
      {R"([7,"x"])", R"(["y"])", "C", "E", {"A"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.commandArray + " " + row.argsArray);
    std::string command = "C";
    std::string exe = "E";
    std::vector<std::string> args = {"A"};
    readContainerCommand(testing_support::parsed(row.commandArray).getArray(),
                         testing_support::parsed(row.argsArray).getArray(), &command, &exe, &args);
    EXPECT_EQ(command, row.command);
    EXPECT_EQ(exe, row.exe);
    EXPECT_EQ(args, row.args);
  }
}

TEST(ContainerCommand, RoundTripThroughTheContainerObject) {
  // A command with args comes back as one command line; an exe with args comes back whole.
  json::Object shell;
  setContainerCommand("echo hi", "", {"a", "b"}, &shell);
  json::Object exe;
  setContainerCommand("", "/usr/bin/env", {"A=1", "run"}, &exe);
  std::string command;
  std::string executable;
  std::vector<std::string> args;
  readContainerCommand(shell["command"].getArray(), shell["args"].getArray(), &command, &executable,
                       &args);
  EXPECT_EQ(command, "echo hi a b");
  EXPECT_TRUE(executable.empty() && args.empty());
  command.clear();
  readContainerCommand(exe["command"].getArray(), exe["args"].getArray(), &command, &executable,
                       &args);
  EXPECT_TRUE(command.empty());
  EXPECT_EQ(executable, "/usr/bin/env");
  EXPECT_EQ(args, (std::vector<std::string>{"A=1", "run"}));
}

TEST(ContainerEnvironment, PairsInOrderWithRepeats) {
  EXPECT_EQ(environmentToKubernetesEnv({}).write(), "[]");
  EXPECT_EQ(environmentToKubernetesEnv({{"A", "1"}, {"A", "2"}, {"B", ""}}).write(),
            R"([{"name":"A","value":"1"},{"name":"A","value":"2"},{"name":"B","value":""}])");
}

TEST(ContainerEnvironment, MalformedSecretIsLeftOutWithAWarning) {
  JobPtr job = jobFrom(R"({"name": "n", "environment": [{"name": "A", "value": "1"}],
      "config": [{"name": "secret", "value": "s:k"}, {"name": "secret", "value": "a:b:c:d"},
                 {"name": "secret", "value": "s:k:V"}]})");
  test_support::LogCapture capture(LogLevel::WARNING);
  json::Object jobObject;
  ASSERT_FALSE(jobToKubernetesJobObject(job, false, &jobObject));
  const json::Object container = jobObject["spec"]
                                     .getObject()["template"]
                                     .getObject()["spec"]
                                     .getObject()["containers"]
                                     .getArray()[0]
                                     .getObject();
  EXPECT_EQ(json::Object(container)["env"].write(),
            R"([{"name":"A","value":"1"},)"
            R"({"name":"V","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}}])");
  EXPECT_EQ(capture.count(LogLevel::WARNING, {"Ignoring invalid secret: "}), 2u);
}

TEST(ServicePorts, OnlyPortsWithoutAPublishedPort) {
  JobPtr job = jobFrom(R"({"name": "n", "exposedPorts": [
      {"targetPort": 8080}, {"targetPort": 8787, "publishedPort": 30001}]})");
  EXPECT_EQ(getServicePortsJson(job).write(), R"([{"targetPort":8080,"protocol":"TCP"}])");
  EXPECT_EQ(getServicePortsJson(jobFrom(R"({"name": "n"})")).write(), "[]");
}

TEST(ContainerResources, GpuCountsAndOverwrites) {
  struct Row {
    std::string limits;
    std::string expected;  // the container's "resources", or "" for none
  };
  const std::vector<Row> rows = {
      {R"([{"type": "NVIDIA GPUs", "value": "2"}])", R"({"limits":{"nvidia.com/gpu":2}})"},
      {R"([{"type": "NVIDIA GPUs", "value": "0"}])", ""},
      {R"([{"type": "NVIDIA GPUs", "value": "x"}])", ""},
      {R"([{"type": "NVIDIA GPUs", "value": "2.5"}])", ""},
      {R"([{"type": "AMD GPUs", "value": "+1"}])", R"({"limits":{"amd.com/gpu":1}})"},
      {R"([{"type": "Disk", "value": "9"}])", ""},
      // A later entry of a type replaces the value where the first one put it.
      {R"([{"type": "memory", "value": "1"}, {"type": "cpuCount", "value": "3"},
           {"type": "memory", "value": "2"}])",
       R"({"limits":{"memory":"2M","cpu":"3"}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limits);
    JobPtr job = jobFrom(R"({"name": "n", "resourceLimits": )" + row.limits + "}");
    json::Object jobObject;
    ASSERT_FALSE(jobToKubernetesJobObject(job, false, &jobObject));
    json::Object container = jobObject["spec"]
                                 .getObject()["template"]
                                 .getObject()["spec"]
                                 .getObject()["containers"]
                                 .getArray()[0]
                                 .getObject();
    EXPECT_EQ(container.hasMember("resources") ? container["resources"].write() : "", row.expected);
  }
}

json::Object podSpecOf(const json::Object& jobObject) {
  json::Object spec;
  json::Object podTemplate;
  json::Object podSpec;
  EXPECT_FALSE(json::readObject(jobObject, "spec", spec));
  EXPECT_FALSE(json::readObject(spec, "template", podTemplate));
  EXPECT_FALSE(json::readObject(podTemplate, "spec", podSpec));
  return podSpec;
}

TEST(KubernetesVolumes, GeneratedNamesContinueAfterExistingVolumes) {
  // The job's two named volumes are in the pod's list when the init container's mounts are
  // converted, so its unnamed ones become mount2 and mount3.
  JobPtr job = jobFrom(R"({"name": "n", "mounts": [
      {"mountPath": "/a", "name": "a", "mountSource": {"type": "host", "source": {"path": "/a"}}},
      {"mountPath": "/b", "name": "b", "mountSource": {"type": "emptyDir", "source": {}}}],
    "initContainers": [{"name": "i", "image": "busybox", "mounts": [
      {"mountPath": "/c", "mountSource": {"type": "host", "source": {"path": "/c"}}},
      {"mountPath": "/d", "mountSource": {"type": "host", "source": {"path": "/d"}}}]}]})");
  json::Object jobObject;
  ASSERT_FALSE(jobToKubernetesJobObject(job, false, &jobObject));
  json::Object podSpec = podSpecOf(jobObject);
  std::vector<std::string> names;
  for (const json::Value& volume : podSpec["volumes"].getArray())
    names.push_back(volume.getObject()["name"].getString());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "mount2", "mount3"}));
  EXPECT_EQ(podSpec["initContainers"].getArray()[0].getObject()["volumeMounts"].write(),
            R"([{"mountPath":"/c","name":"mount2","readOnly":false},)"
            R"({"mountPath":"/d","name":"mount3","readOnly":false}])");
}

TEST(KubernetesVolumes, UnreadableClaimMountFailsEveryBuilder) {
  struct Row {
    std::string where;
    std::string source;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"job", R"({"subPath": "x"})",
       "Member claimName does not exist in the specified JSON object."},
      {"job", R"({"claimName": 3})", "Member claimName has type"},
      {"job", R"({"claimName": "c", "subPath": []})", "Member subPath has type"},
      {"init", R"({"subPath": "x"})",
       "Member claimName does not exist in the specified JSON object."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where + " " + row.source);
    const std::string mount = R"([{"mountPath": "/m", "mountSource": {"type":
        "kubernetesPersistentVolumeClaim", "source": )" +
                              row.source + "}}]";
    JobPtr job =
        jobFrom(row.where == "job" ? R"({"name": "n", "mounts": )" + mount + "}"
                                   : R"({"name": "n", "initContainers": [{"name": "i", "image": "b",
                                  "mounts": )" +
                                         mount + "}]}");
    json::Object jobObject;
    core::Error error = jobToKubernetesJobObject(job, false, &jobObject);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "JsonReadError");
    EXPECT_NE(error.getMessage().find(row.message), std::string::npos) << error.getMessage();
    EXPECT_EQ(error.getProperty("description"),
              "Invalid KubernetesPersistentVolumeClaim mountSource");

    // Template inputs convert only the job's own mounts.
    json::Object input;
    EXPECT_EQ(static_cast<bool>(createJobTemplateInput(job, false, &input, 1, 1)),
              row.where == "job");
    EXPECT_EQ(static_cast<bool>(createServiceTemplateInput(job, &input)), row.where == "job");
  }
}

TEST(KubernetesVolumes, ClaimSourceHelpersAreInverses) {
  for (const PersistentVolumeClaimSource& claim :
       {PersistentVolumeClaimSource{"myclaim", "/web"}, PersistentVolumeClaimSource{"c", ""}}) {
    SCOPED_TRACE(claim.claimName);
    const json::Object source = getPersistentVolumeClaimSource(claim);
    EXPECT_EQ(source.write(), claim.subPath.empty()
                                  ? R"({"claimName":"c"})"
                                  : R"({"claimName":"myclaim","subPath":"/web"})");
    PersistentVolumeClaimSource read{"old", "old"};
    ASSERT_FALSE(readPersistentVolumeClaimSource(source, &read));
    EXPECT_EQ(read.claimName, claim.claimName);
    EXPECT_EQ(read.subPath, claim.subPath);
    EXPECT_EQ(getPersistentVolumeClaimVolumeSource(claim).write(),
              R"({"claimName":")" + claim.claimName + R"("})");
  }
  PersistentVolumeClaimSource untouched{"old", "old"};
  EXPECT_TRUE(readPersistentVolumeClaimSource(parseObject(R"({"claimName": "c", "subPath": 1})"),
                                              &untouched));
  EXPECT_EQ(untouched.claimName, "old");
}

TEST(KubernetesJobObject, DebugLineCarriesTheBuiltObject) {
  JobPtr job = jobFrom(R"({"name": "debug me"})");
  test_support::LogCapture capture(LogLevel::DEBUG);
  json::Object again;
  ASSERT_FALSE(jobToKubernetesJobObject(job, false, &again));
  EXPECT_EQ(capture.count(LogLevel::DEBUG,
                          {"Constructed Kubernetes job", "debug-me-", kLauncherContainerName}),
            1u);

  std::optional<core::log::LogMessageProperties> properties;
  jobObjectLogProperties(again, &properties);
  ASSERT_TRUE(properties);
  ASSERT_EQ(properties->size(), 1u);
  EXPECT_EQ(properties->front().first, "job");
  EXPECT_EQ(boost::any_cast<json::Object>(properties->front().second).write(), again.write());
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
