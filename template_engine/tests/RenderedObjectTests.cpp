// What the engine does with a rendered object: adds the image pull secret to a Job, and looks
// through a Job or Service for what the plugin relies on.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "ObjectChecks.hpp"
#include "Templating.hpp"

namespace template_engine {
namespace {

struct Injected {
  std::string text;
  std::string warning;
};

Injected inject(const std::string& rendered, const std::string& secret) {
  Injected result;
  result.text = injectImagePullSecret(rendered, secret, &result.warning);
  return result;
}

// The names listed under spec.template.spec.imagePullSecrets; an entry that is no mapping
// as "<its text>", a name that is no text as "<no text>".
std::vector<std::string> listedSecrets(const std::string& text) {
  std::vector<std::string> names;
  const YAML::Node secrets = YAML::Load(text)["spec"]["template"]["spec"]["imagePullSecrets"];
  for (const YAML::Node& entry : secrets) {
    if (!entry.IsMap())
      names.push_back("<" + entry.as<std::string>() + ">");
    else
      names.push_back(entry["name"].IsScalar() ? entry["name"].as<std::string>() : "<no text>");
  }
  return names;
}

TEST(PullSecretInjection, AddsTheSecretToThePodSpecification) {
  struct Case {
    const char* podSpec;  // the lines under spec.template.spec, indented by six
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases = {
      {"      containers: []\n", {"s"}},
      {"      imagePullSecrets:\n", {"s"}},
      {"      imagePullSecrets: null\n", {"s"}},
      {"      imagePullSecrets: []\n", {"s"}},
      {"      imagePullSecrets:\n        - name: other\n", {"other", "s"}},
      // Entries that are not mappings, or whose name is not the secret, are kept as they are.
      {"      imagePullSecrets:\n        - plain\n        - name: [s]\n",
       {"<plain>", "<no text>", "s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.podSpec);
    const std::string rendered =
        std::string("kind: Job\nspec:\n  template:\n    spec:\n") + c.podSpec;
    const Injected result = inject(rendered, "s");
    EXPECT_EQ(result.warning, "");
    EXPECT_EQ(listedSecrets(result.text), c.secrets);
    EXPECT_EQ(YAML::Load(result.text)["kind"].as<std::string>(), "Job");
  }
}

TEST(PullSecretInjection, LeavesTheTextAsRenderedWhenNothingIsAdded) {
  const std::string listed =
      "# Version: 2.5.0\nkind: Job   # the kind\nspec:\n  template:\n    spec:\n"
      "      imagePullSecrets: [ {name: s} ]\n---\nsecond: document";
  struct Case {
    std::string rendered;
    std::string secret;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {listed, "", ""},
      {listed, "s", ""},
      {"kind: Service\nspec:\n  ports: []", "s",
       R"(image pull secret "s" not injected: rendered job has no spec.template.spec)"},
      {"spec:\n  template: text", "s",
       R"(image pull secret "s" not injected: rendered job has no spec.template.spec)"},
      {"", "s", R"(image pull secret "s" not injected: rendered job has no spec.template.spec)"},
      {"spec:\n  template:\n    spec:\n      imagePullSecrets: {name: s}", "s",
       R"(image pull secret "s" not injected: imagePullSecrets in the rendered job is not a list)"},
      {"spec:\n  template:\n    spec:\n      imagePullSecrets: s", R"(a"b\c)",
       R"(image pull secret "a\"b\\c" not injected: imagePullSecrets in the rendered job is not a list)"},
      {"spec:\n  template:\n    spec:\n      image: \xff\xfe", "s",
       R"(image pull secret "s" not injected: could not serialize job YAML: a text that is not UTF-8 cannot be written)"},
      // An alias inside the node it names: an endless tree.
      {"a: &x {b: [*x]}\nspec:\n  template:\n    spec: {}", "s",
       R"(image pull secret "s" not injected: could not serialize job YAML: the document contains itself)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered + " with " + c.secret);
    const Injected result = inject(c.rendered, c.secret);
    EXPECT_EQ(result.text, c.rendered);
    EXPECT_EQ(result.warning, c.warning);
  }

  const Injected notYaml = inject("kind: [Job", "s");
  EXPECT_EQ(notYaml.text, "kind: [Job");
  EXPECT_EQ(notYaml.warning.rfind(
                R"(image pull secret "s" not injected: rendered template is not valid YAML: )", 0),
            0u)
      << notYaml.warning;
}

TEST(PullSecretInjection, RewrittenTextLosesCommentsAndLaterDocumentsButKeepsKinds) {
  const Injected result = inject(
      "# Version: 2.5.0\nkind: Job  # trailing\nmetadata:\n  annotations:\n    port: \"8080\"\n"
      "    flag: 'true'\n    none: ''\n    count: 3\nspec:\n  template:\n    spec:\n"
      "      containers: []\n---\nkind: Service\n",
      R"(odd "name" \ here)");
  EXPECT_EQ(result.warning, "");
  EXPECT_EQ(result.text.find('#'), std::string::npos) << result.text;
  EXPECT_EQ(result.text.find("Service"), std::string::npos) << result.text;
  EXPECT_EQ(result.text.find("---"), std::string::npos) << result.text;
  EXPECT_NE(result.text.back(), '\n');
  EXPECT_EQ(listedSecrets(result.text), std::vector<std::string>{R"(odd "name" \ here)"});
  // Texts that look like numbers or booleans stay texts.
  const YAML::Node annotations = YAML::Load(result.text)["metadata"]["annotations"];
  ASSERT_TRUE(annotations.IsMap()) << result.text;
  for (const char* key : {"port", "flag", "none"}) {
    EXPECT_EQ(nameForType(kindOf(annotations[key])), "string") << key << " in " << result.text;
  }
  EXPECT_EQ(nameForType(kindOf(annotations["count"])), "integer");
}

// A Job and a Service that pass every check.
const char* kJob = R"(kind: Job
metadata:
  generateName: job-
spec:
  backoffLimit: 0
  template:
    metadata:
      generateName: job-
      annotations:
        stdin: ""
        user: alice
        name: job1
        service_ports: ""
        USER_TAG_0: tag
    spec:
      restartPolicy: Never
      shareProcessNamespace: true
      volumes: []
      nodeSelector: {}
      securityContext:
        runAsUser: 1000
        runAsGroup: 1000
        supplementalGroups: [1000, 1001]
      containers:
        - name: vx-launcher-container
          image: ubuntu
          command: [/bin/sh]
          stdin: true
          stdinOnce: true
          workingDir: /home/alice
          args: [-c, "true"]
          env:
            - name: A
              value: "1"
          resources:
            limits:
              cpu: "2"
              memory: 1Gi
              amd.com/gpu: 0
              nvidia.com/gpu: 1
          volumeMounts:
            - mountPath: /home
              name: home
              readOnly: false
)";

const char* kService = R"(kind: Service
metadata:
  name: job1-svc
  labels:
    job-name: job1
spec:
  ports:
    - name: http
      protocol: TCP
      port: 8080
      targetPort: 8080
  selector:
    job-name: job1
  clusterIP: ""
  type: ClusterIP
)";

// The Job above as the injection writes it, ending with its one entry `        - name: `.
const char* kJobRewritten = R"golden(kind: Job
metadata:
  generateName: job-
spec:
  backoffLimit: 0
  template:
    metadata:
      generateName: job-
      annotations:
        stdin: ""
        user: alice
        name: job1
        service_ports: ""
        USER_TAG_0: tag
    spec:
      restartPolicy: Never
      shareProcessNamespace: true
      volumes:
        []
      nodeSelector:
        {}
      securityContext:
        runAsUser: 1000
        runAsGroup: 1000
        supplementalGroups:
          - 1000
          - 1001
      containers:
        - name: vx-launcher-container
          image: ubuntu
          command:
            - /bin/sh
          stdin: true
          stdinOnce: true
          workingDir: /home/alice
          args:
            - -c
            - "true"
          env:
            - name: A
              value: "1"
          resources:
            limits:
              cpu: "2"
              memory: 1Gi
              amd.com/gpu: 0
              nvidia.com/gpu: 1
          volumeMounts:
            - mountPath: /home
              name: home
              readOnly: false
      imagePullSecrets:
        - name: )golden";

// Today's rewritten text, byte for byte, for a table of rendered Jobs and secrets: the Job the
// checks accept, flow collections, comments and later documents, every kind of scalar and tag,
// block texts, anchors and aliases, entries that are no mapping, and texts that need quoting.
TEST(PullSecretInjection, RewrittenTextStaysByteForByte) {
  struct Case {
    std::string rendered;
    std::string secret;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kJob, "job-pull-secret", std::string(kJobRewritten) + "job-pull-secret"},
      // Written plain: nothing in it reads as another kind.
      {kJob, R"(odd "name" \ here)", std::string(kJobRewritten) + R"(odd "name" \ here)"},
      {"kind: Job\nspec:\n  template:\n    spec:\n      imagePullSecrets: [ {name: a}, {name: b} "
       "]\n"
       "      containers: [{name: c, image: \"x:1\", args: [\"--port\", \"8080\", 'yes', ~]}]\n",
       "c", R"golden(kind: Job
spec:
  template:
    spec:
      imagePullSecrets:
        - name: a
        - name: b
        - name: c
      containers:
        - name: c
          image: x:1
          args:
            - --port
            - "8080"
            - "yes"
            - ~)golden"},
      {"# Version: 2.5.0\nkind: Job # trailing\nmetadata:\n"
       "  labels: {a: \"1\", b: true, c: null, d: 1.5e3, e: 0x1F, f: \"\", g: 'no'}\n"
       "  annotations:\n    script: |\n      echo one\n      echo \"two\"\n"
       "    folded: >\n      a\n      b\n    tagged: !!str 12\n    custom: !thing value\n"
       "spec:\n  template:\n    spec:\n      imagePullSecrets:\n      containers: []\n"
       "---\nkind: Service\n",
       "s", R"golden(kind: Job
metadata:
  labels:
    a: "1"
    b: true
    c: ~
    d: 1.5e3
    e: 0x1F
    f: ""
    g: "no"
  annotations:
    script: "echo one\necho \"two\"\n"
    folded: "a b\n"
    tagged: "12"
    custom: !<!thing> value
spec:
  template:
    spec:
      imagePullSecrets:
        - name: s
      containers:
        [])golden"},
      {"base: &b {cpu: \"2\", memory: 1Gi}\nspec:\n  template:\n    spec:\n      containers:\n"
       "        - name: main\n          resources: {limits: *b, requests: *b}\n"
       "      imagePullSecrets:\n        - plain\n        - name: [s]\n",
       "s", R"golden(base:
  cpu: "2"
  memory: 1Gi
spec:
  template:
    spec:
      containers:
        - name: main
          resources:
            limits:
              cpu: "2"
              memory: 1Gi
            requests:
              cpu: "2"
              memory: 1Gi
      imagePullSecrets:
        - plain
        - name:
            - s
        - name: s)golden"},
      {"spec:\n  template:\n    spec:\n      env:\n"
       "        - {name: GREETING, value: \"h\u00e9llo \u4e16\u754c\"}\n"
       "        - {name: COLON, value: \"a: b\"}\n        - {name: HASH, value: \"a #b\"}\n"
       "        - {name: LEAD, value: \" spaced \"}\n        - {name: MULTI, value: \"l1\\nl2\"}\n"
       "        - {name: DASH, value: \"- x\"}\n        - {name: STAR, value: \"*x\"}\n",
       "x-secret.1", R"golden(spec:
  template:
    spec:
      env:
        - name: GREETING
          value: héllo 世界
        - name: COLON
          value: "a: b"
        - name: HASH
          value: "a #b"
        - name: LEAD
          value: " spaced "
        - name: MULTI
          value: "l1\nl2"
        - name: DASH
          value: "- x"
        - name: STAR
          value: "*x"
      imagePullSecrets:
        - name: x-secret.1)golden"},
      {"{\"kind\": \"Job\", \"spec\": {\"template\": {\"spec\": {\"containers\": "
       "[{\"name\": \"c\", \"image\": \"i\"}]}}}}",
       "secret-\u00e9", R"golden(kind: Job
spec:
  template:
    spec:
      containers:
        - name: c
          image: i
      imagePullSecrets:
        - name: secret-é)golden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered + " with " + c.secret);
    const Injected result = inject(c.rendered, c.secret);
    EXPECT_EQ(result.warning, "");
    EXPECT_EQ(result.text, c.expected);
  }
}

// One change of a document: the value at a ">"-separated path (list indices as numbers) is set
// to the YAML `value`, removed (no value), or, with a path ending in ">+", put first in the list.
struct Edit {
  std::string path;
  std::optional<std::string> value;
};

YAML::Node edited(const char* document, const std::vector<Edit>& edits) {
  YAML::Node root = YAML::Load(document);
  for (const Edit& edit : edits) {
    std::vector<std::string> keys;
    for (std::size_t at = 0;;) {
      const std::size_t slash = edit.path.find('>', at);
      keys.push_back(edit.path.substr(at, slash - at));
      if (slash == std::string::npos)
        break;
      at = slash + 1;
    }
    YAML::Node parent = root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      const std::string& key = keys[i];
      parent.reset(parent.IsSequence() ? parent[std::stoul(key)] : parent[key]);
    }
    const std::string& last = keys.back();
    if (last == "+") {
      YAML::Node list(YAML::NodeType::Sequence);
      list.push_back(YAML::Load(*edit.value));
      for (const YAML::Node& entry : parent)
        list.push_back(entry);
      parent = list;
    } else if (!edit.value) {
      parent.remove(last);
    } else if (parent.IsSequence()) {
      parent[std::stoul(last)] = YAML::Load(*edit.value);
    } else {
      parent[last] = YAML::Load(*edit.value);
    }
  }
  return root;
}

TEST(ObjectChecks, FindingsOfEditedJobsAndServices) {
  const std::string C = "spec>template>spec>containers";
  const std::string P = "spec.template.spec.containers[0]";
  const std::string invalid = " - invalid Kubernetes object\n";
  struct Case {
    const char* document;
    std::vector<Edit> edits;
    std::string findings;
  };
  const std::vector<Case> cases = {
      {kJob, {}, ""},
      {kService, {}, ""},
      {kJob,
       {{"spec>backoffLimit", std::nullopt}},
       "spec.backoffLimit not found - Used to ensure jobs do not restart after exiting\n"},
      {kJob,
       {{"spec>backoffLimit", "6"}},
       "spec.backoffLimit should be 0 but is 6 - Used to ensure jobs do not restart after "
       "exiting\n"},
      {kJob,
       {{"spec>backoffLimit", "\"0\""}},
       "spec.backoffLimit is a string and not a integer" + invalid},
      {kJob, {{"spec>backoffLimit", "0x0"}}, ""},
      {kJob,
       {{"kind", "Pod"}},
       "kind should be Job but is Pod - Required to specify that this object is a Job\n"},
      {kJob, {{"metadata", "~"}}, "metadata is a nil and not a YAML object" + invalid},
      {kJob, {{"spec", "[]"}}, "spec is a array of type values and not a YAML object" + invalid},
      {kJob,
       {{"spec>template>metadata>annotations>USER_TAG_0", "7"}},
       "spec.template.metadata.annotations.USER_TAG_0 is a integer and not a string" + invalid},
      {kJob,
       {{"spec>template>spec>restartPolicy", "OnFailure"}},
       "spec.template.spec.restartPolicy should be Never but is OnFailure - Used to ensure jobs do "
       "not restart after exiting\n"},
      {kJob, {{"spec>template>spec>shareProcessNamespace", "yes"}}, ""},
      {kJob,
       {{"spec>template>spec>securityContext>runAsUser", "1.5"}},
       "spec.template.spec.securityContext.runAsUser is a decimal number and not a integer" +
           invalid},
      {kJob,
       {{"spec>template>spec>securityContext>supplementalGroups", "[a, 1]"}},
       "spec.template.spec.securityContext.supplementalGroups is a array of type values and not a "
       "array of integers" +
           invalid},
      {kJob, {{"spec>template>spec>securityContext>supplementalGroups", "[1, a]"}}, ""},
      {kJob,
       {{"spec>template>spec>initContainers", "[{securityContext: x}, y, {}]"}},
       "spec.template.spec.initContainers[0].securityContext is not a map" + invalid},
      {kJob,
       {{"spec>template>spec>initContainers", "[{}, {securityContext: {runAsUser: a}}]"}},
       "spec.template.spec.initContainers[1].securityContext.runAsUser is a string and not a "
       "integer" +
           invalid},
      {kJob, {{"spec>template>spec>initContainers", "text"}}, ""},
      {kJob,
       {{C + ">0>resources>limits>cpu", "2"}},
       P + ".resources.limits.cpu is a integer and not a string" + invalid},
      {kJob,
       {{C + ">0>resources>limits>nvidia.com/gpu", std::nullopt}},
       P + ".resources.limits.nvidia\\.com/gpu not found - Needed to request NVIDIA GPUs for the "
           "job\n"},
      {kJob,
       {{C + ">0>resources>limits>amd.com/gpu", "two"}},
       P + ".resources.limits.amd\\.com/gpu is a string and not a integer" + invalid},
      {kJob,
       {{C + ">0>stdin", "false"}},
       P + ".stdin should be true but is false - Needed to write stdin to the job\n"},
      {kJob,
       {{C + ">0>stdinOnce", std::nullopt}},
       P + ".stdinOnce not found - Needed to write stdin to the job\n"},
      {kJob,
       {{C + ">0>env", "[]"}},
       P + ".env should not be empty in order to specify environment variables\n"},
      {kJob,
       {{C + ">0>env", "[{name: A}, {value: v}]"}},
       P + ".env[0].value not found - Required to specify the environment variable value\n" + P +
           ".env[1].name not found - Required to specify the environment variable name\n"},
      {kJob, {{C + ">0>volumeMounts", "[]"}}, ""},
      {kJob,
       {{C + ">0>volumeMounts>0>readOnly", "\"false\""}},
       P + ".volumeMounts[0].readOnly is a string and not a boolean" + invalid},
      {kJob, {{C + ">0>securityContext", "[]"}}, P + ".securityContext is not a map" + invalid},
      {kJob,
       {{C + ">0>securityContext", "{capabilities: none}"}},
       P + ".securityContext.capabilities is not a map" + invalid},
      {kJob,
       {{C + ">0>securityContext", "{capabilities: {add: [1], drop: [ALL]}}"}},
       P +
           ".securityContext.capabilities.add is a array of type values and not a array of "
           "strings" +
           invalid},
      {kJob, {{C, "[]"}}, "spec.template.spec.containers array must not be empty\n"},
      {kJob,
       {{C + ">0>name", "other"}},
       "spec.template.spec.containers does not contain a container named vx-launcher-container - "
       "this is required for the Launcher to function properly\n"},
      // The launcher container at index 1: the one before it only has its name checked.
      {kJob,
       {{C + ">0>image", std::nullopt}, {C + ">+", "{name: 5}"}},
       "spec.template.spec.containers[0].name is a integer and not a string" + invalid +
           "spec.template.spec.containers[1].image not found - Required to specify the Docker "
           "image to run for the container\n"},
      {kService,
       {{"spec>clusterIP", "None"}},
       "spec.clusterIP should be <empty string> but is None - Required to be empty to ensure that "
       "Kubernetes auto-generates a front-end port for the Service\n"},
      {kService,
       {{"spec>clusterIP", std::nullopt}},
       "spec.clusterIP not found - Required to be empty to ensure that Kubernetes auto-generates a "
       "front-end port for the Service\n"},
      {kService,
       {{"spec>type", "ExternalName"}},
       "spec.type should be one of ClusterIP, LoadBalancer, NodePort but is ExternalName - "
       "Required "
       "to specify the type of the Kubernetes Service (currently only ClusterIP, LoadBalancer, and "
       "Nodeport are supported by the Launcher)\n"},
      {kService, {{"spec>type", "NodePort"}}, ""},
      {kService,
       {{"kind", "Job"}, {"metadata>labels", std::nullopt}},
       "kind should be Service but is Job - Required to specify that this object is a Service\n"
       "metadata.labels not found - Required to ensure Services map to the correct Job\n"},
      {kService,
       {{"spec>ports", "[]"}},
       "spec.ports should not be empty in order to specify exposed ports for the Service\n"},
      {kService,
       {{"spec>ports>0>port", "\"80\""}, {"spec>ports>0>targetPort", std::nullopt}},
       "spec.ports[0].port is a string and not a integer" + invalid +
           "spec.ports[0].targetPort not found - Required to specify the port to expose\n"},
      {kService, {{"spec", "~"}}, "spec is a nil and not a YAML object" + invalid},
  };
  for (const Case& c : cases) {
    const YAML::Node object = edited(c.document, c.edits);
    SCOPED_TRACE(YAML::Dump(object));
    const bool isJob = c.document == kJob;
    EXPECT_EQ(isJob ? ValidateJobObject(object) : ValidateServiceObject(object), c.findings);
  }
}

TEST(ObjectChecks, StructuralFaultsStopTheChecks) {
  const std::string C = "spec>template>spec>containers";
  struct Case {
    const char* document;
    Edit edit;
  };
  const std::vector<Case> cases = {
      {kJob, {C, "[{name: other}, text]"}},
      {kJob, {C + ">0>env", "[{name: A, value: b}, text]"}},
      {kJob, {C + ">0>volumeMounts", "[{name: a}, [1]]"}},
      {kJob, {"spec>template>spec>volumes", "[~, {}]"}},
      {kService, {"spec>ports", "[{name: a}, 8080]"}},
  };
  for (const Case& c : cases) {
    const YAML::Node object = edited(c.document, {c.edit});
    SCOPED_TRACE(YAML::Dump(object));
    EXPECT_THROW(c.document == kJob ? ValidateJobObject(object) : ValidateServiceObject(object),
                 TemplatingError);
  }
}

}  // namespace
}  // namespace template_engine
