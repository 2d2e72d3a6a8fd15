// What the engine does with a rendered object: adds the image pull secret to a Job (in place
// where the text is plain, beside the full rewrite), and looks through a Job or Service for
// what the plugin relies on.

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <template_engine/Functions.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>

#include "Internal.hpp"
#include "ObjectChecks.hpp"
#include "Templating.hpp"
#include "TemplatingSupport.hpp"

namespace template_engine {
namespace {

using template_engine::testing::initialize;
using template_engine::testing::render;
using template_engine::testing::Rendered;
using template_engine::testing::writeFiles;
using testing_support::kDefaultRandomInputCases;

// Text and warning travel together because a failed injection is reported beside the unchanged
// text and not instead of it.
struct Injected {
  std::string text;
  std::string warning;
};

// Goes through the entry point, which picks between the in-place edit and the full rewrite. Tests
// that need one particular way call injectIntoPlainText or injectByRewriting directly.
Injected inject(const std::string& rendered, const std::string& secret) {
  Injected result;
  result.text = injectImagePullSecret(rendered, secret, &result.warning);
  return result;
}

// The names listed under spec.template.spec.imagePullSecrets; an entry that is no mapping
// as "<its text>", a name that is no text as "<no text>".
std::vector<std::string> listedSecrets(const std::string& text) {
  std::vector<std::string> names;
  // YAML::Load reads the first document only, so a list in a later document isn't seen here.
  const YAML::Node secrets = YAML::Load(text)["spec"]["template"]["spec"]["imagePullSecrets"];
  // Order and duplicates are kept, so comparing with the expected list also catches an entry added
  // twice or in the wrong place.
  for (const YAML::Node& entry : secrets) {
    if (!entry.IsMap())
      names.push_back("<" + entry.as<std::string>() + ">");
    else
      names.push_back(entry["name"].IsScalar() ? entry["name"].as<std::string>() : "<no text>");
  }
  return names;
}

// The table crosses both ways of injecting: a missing list, or a block list of mappings, is plain
// enough for an in-place entry, while a null, an empty flow list or a list with other entries
// needs the rewrite. For this reason only the parsed result is compared, not the text.
TEST(PullSecretInjection, AddsTheSecretToThePodSpecification) {
  struct Case {
    const char* podSpec;  // the lines under spec.template.spec, indented by six
    std::vector<std::string> secrets;
  };
  // A key that is missing, has no value, is null or is [] counts as an empty list in each case, so
  // the result is just the new secret. With existing entries the new one goes last: "other"
  // becomes "other", "s".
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

// Two different outcomes leave the text alone: nothing to do, with an empty warning, and an
// injection that failed, with a warning that says why. In both the caller gets back the rendered
// bytes, so a failure costs the secret but not the Job.
TEST(PullSecretInjection, LeavesTheTextAsRenderedWhenNothingIsAdded) {
  // The comment, the extra spaces, the flow list and the second document would each be lost or
  // changed by a rewrite. Getting this text back unchanged therefore proves that a secret already
  // listed doesn't trigger one.
  const std::string listed =
      "# Version: 2.5.0\nkind: Job   # the kind\nspec:\n  template:\n    spec:\n"
      "      imagePullSecrets: [ {name: s} ]\n---\nsecond: document";
  struct Case {
    std::string rendered;
    std::string secret;
    std::string warning;
  };
  // An empty secret means that no injection is wanted, hence no warning in the first case. The
  // secret's name is escaped in warnings: a"b\c shows up as "a\"b\\c", so a quote in the name
  // can't blur where it ends.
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
    // Compared byte for byte, including texts that aren't UTF-8 or that contain themselves, which
    // can be parsed but not written again.
    EXPECT_EQ(result.text, c.rendered);
    EXPECT_EQ(result.warning, c.warning);
  }

  const Injected notYaml = inject("kind: [Job", "s");
  EXPECT_EQ(notYaml.text, "kind: [Job");
  // Only the prefix is fixed, since the rest of the message comes from the YAML parser.
  EXPECT_EQ(notYaml.warning.rfind(
                R"(image pull secret "s" not injected: rendered template is not valid YAML: )", 0),
            0u)
      << notYaml.warning;
}

TEST(PullSecretInjection, RewrittenTextLosesCommentsAndLaterDocumentsButKeepsKinds) {
  // The second document is what sends this text the full way; with a single plain document the
  // entry would go in place and the comments would survive.
  const Injected result = inject(
      "# Version: 2.5.0\nkind: Job  # trailing\nmetadata:\n  annotations:\n    port: \"8080\"\n"
      "    flag: 'true'\n    none: ''\n    count: 3\nspec:\n  template:\n    spec:\n"
      "      containers: []\n---\nkind: Service\n",
      R"(odd "name" \ here)");
  EXPECT_EQ(result.warning, "");
  EXPECT_EQ(result.text.find('#'), std::string::npos) << result.text;
  EXPECT_EQ(result.text.find("Service"), std::string::npos) << result.text;
  EXPECT_EQ(result.text.find("---"), std::string::npos) << result.text;
  // The rewrite ends without a line break, even though the rendered text had one.
  EXPECT_NE(result.text.back(), '\n');
  EXPECT_EQ(listedSecrets(result.text), std::vector<std::string>{R"(odd "name" \ here)"});
  // Texts that look like numbers or booleans stay texts.
  const YAML::Node annotations = YAML::Load(result.text)["metadata"]["annotations"];
  // Checked before the loop, which would otherwise index a node that isn't a mapping.
  ASSERT_TRUE(annotations.IsMap()) << result.text;
  for (const char* key : {"port", "flag", "none"}) {
    EXPECT_EQ(nameForType(kindOf(annotations[key])), "string") << key << " in " << result.text;
  }
  // The counterpart to the loop above: an unquoted 3 must not be turned into a text by the care
  // taken for "8080".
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

// clusterIP is present and empty on purpose. The checks tell a missing key from an empty value,
// and only the empty text passes: removing the key gives "not found", and None gives "should be
// <empty string>".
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
  // The cases that are plain enough for the entry to go into the text in place: that text, by
  // rendered text and secret.
  const std::string job = detail::trimmed(kJob);
  // The same entries appear in the table below with a final line break. They are kept here without
  // it, as the in-place way trims the text before it adds its lines.
  const std::string env =
      "spec:\n  template:\n    spec:\n      env:\n"
      "        - {name: GREETING, value: \"h\u00e9llo \u4e16\u754c\"}\n"
      "        - {name: COLON, value: \"a: b\"}\n        - {name: HASH, value: \"a #b\"}\n"
      "        - {name: LEAD, value: \" spaced \"}\n        - {name: MULTI, value: \"l1\\nl2\"}\n"
      "        - {name: DASH, value: \"- x\"}\n        - {name: STAR, value: \"*x\"}";
  // The key is the rendered text, a "|" and the secret, put together the same way at the lookup
  // below. A key that doesn't match exactly isn't reported as such: the test then expects the
  // rewritten text and fails on that comparison.
  const std::map<std::string, std::string> inPlaceTexts = {
      {std::string(kJob) + "|job-pull-secret",
       job + "\n      imagePullSecrets:\n      - name: \"job-pull-secret\""},
      {std::string(kJob) + R"(|odd "name" \ here)", job + R"(
      imagePullSecrets:
      - name: "odd \"name\" \\ here")"},
      {env + "\n|x-secret.1", env + "\n      imagePullSecrets:\n      - name: \"x-secret.1\""},
  };
  // The expected text is what the full rewrite gives, also for the cases that inject answers in
  // place.
  struct Case {
    std::string rendered;
    std::string secret;
    std::string expected;
  };
  // The goldens fix the writer's rules. A text is quoted only where it would otherwise read as
  // something else: "8080", "yes" and "a: b" keep quotes, while x:1 and --port lose them. Nulls
  // become ~, numbers keep their spelling (1.5e3, 0x1F), aliases are written out as copies, block
  // texts become one quoted line, and empty collections move to a line of their own.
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
    std::string warning;
    // The rewrite is called directly because inject would answer some of these cases in place, and
    // a change in the rewriter would then go unnoticed for them.
    EXPECT_EQ(injectByRewriting(c.rendered, c.secret, &warning), c.expected);
    EXPECT_EQ(warning, "");
    // Plain texts get their entry in place instead (their cases below).
    const Injected result = inject(c.rendered, c.secret);
    EXPECT_EQ(result.warning, "");
    const auto inPlace = inPlaceTexts.find(c.rendered + "|" + c.secret);
    // The map lists which cases are in place, so a case that silently moves from one way to the
    // other fails here even if both texts mean the same.
    EXPECT_EQ(result.text, inPlace != inPlaceTexts.end() ? inPlace->second : c.expected);
  }
}

// A scalar's kind as a reader takes it: a tag of its own by its name, anything else by the kind
// it resolves to (a quoted "12" and a !!str 12 are both texts).
std::string scalarKind(const YAML::Node& node) {
  // yaml-cpp gives "?" as the tag of a plain scalar and "!" for a quoted one, so neither counts as
  // a tag of its own. A standard tag has the yaml.org prefix and goes by its resolved kind;
  // !thing, for instance, gives "tag !thing".
  const std::string& tag = node.Tag();
  if (!tag.empty() && tag != "?" && tag != "!" && tag.rfind("tag:yaml.org,2002:", 0) != 0)
    return "tag " + tag;
  return nameForType(kindOf(node));
}

// A document as yaml-cpp reads it, in one text: mappings in their order, scalars with their
// kinds.
void describeTree(const YAML::Node& node, std::string* pOut) {
  // The recursion has no guard against a document that contains itself, so a text should come here
  // only after the rewriter has accepted it, since the rewriter refuses such documents.
  switch (node.Type()) {
    case YAML::NodeType::Null:
      *pOut += "null";
      return;
    case YAML::NodeType::Scalar:
      *pOut += scalarKind(node) + " " + quoteText(node.Scalar());
      return;
    case YAML::NodeType::Sequence:
      *pOut += "[";
      for (const YAML::Node& entry : node) {
        describeTree(entry, pOut);
        *pOut += ", ";
      }
      *pOut += "]";
      return;
    case YAML::NodeType::Map:
      *pOut += "{";
      // Mappings are walked in document order and not sorted, so two documents match only if their
      // keys come in the same order. That also pins where imagePullSecrets is placed among the
      // pod's keys.
      for (const auto& entry : node) {
        // A key goes through the same recursion, as YAML allows a list or a mapping as a key.
        describeTree(entry.first, pOut);
        *pOut += ": ";
        describeTree(entry.second, pOut);
        *pOut += ", ";
      }
      *pOut += "}";
      return;
    default:
      *pOut += "undefined";
      return;
  }
}

// The form in which two documents are compared: comments, indentation and the style of quotes drop
// out, while kinds, order and content stay.
std::string treeOf(const std::string& text) {
  std::string tree;
  describeTree(YAML::Load(text), &tree);
  return tree;
}

// Whether the entry went into `rendered` in place; if so, that the answer is what the full
// way's answer reads as, and that the entry point gave it.
bool checkInPlaceAgainstRewrite(const std::string& rendered, const std::string& secret) {
  // No value means that the text wasn't plain enough, which is not a failure. Callers decide
  // whether that outcome is acceptable, through the bool returned here.
  const std::optional<std::string> inPlace = injectIntoPlainText(rendered, secret);
  if (!inPlace)
    return false;
  std::string warning;
  const std::string rewritten = injectByRewriting(rendered, secret, &warning);
  // The in-place way must be the stricter of the two: it may decline a text that the rewrite can
  // handle, but must not answer one that the rewrite refuses.
  EXPECT_EQ(warning, "") << "the full way failed where the entry went in place";
  // The rewrite hands back its input both when the secret is listed already and when it fails. The
  // check before this one reports a failure, so an equal text is read here as "listed already".
  if (rewritten == rendered) {
    EXPECT_EQ(*inPlace, rendered) << "listed already: the text stays as it is";
  } else if (warning.empty()) {
    // Compared as trees, since the two texts differ in layout by design: one keeps comments and
    // spacing, the other has neither.
    EXPECT_EQ(treeOf(*inPlace), treeOf(rewritten)) << "in place:\n" << *inPlace;
  }
  // Ties the helper to the entry point: an in-place answer that inject didn't use would make the
  // comparisons above worthless.
  EXPECT_EQ(inject(rendered, secret).text, *inPlace);
  return true;
}

TEST(PullSecretInjection, InPlaceTextReadsAsTheRewrittenJob) {
  // Ends right after the pod's "spec:", which is indented by four, so lines added to it start at
  // six spaces to be the pod's own keys.
  const std::string path = "kind: Job\nspec:\n  template:\n    spec:\n";
  struct Case {
    std::string rendered;
    // The default lets most cases give a text alone. A case that fixes its answer has to spell the
    // secret out, because the expected text comes third.
    std::string secret = "s";
    // The in-place answer, where the test fixes it; else only compared with the rewrite.
    std::optional<std::string> expected = std::nullopt;
  };
  // When there is no list, a new one goes in after the last line indented as part of the pod,
  // comments included, and before the next shallower key. When there is one, the entry takes over
  // the column of the existing dashes: eight spaces under an indented list, six under one level
  // with its key. One case uses path.substr(10), which drops the ten characters of "kind: Job" and
  // its line break so that metadata can come first.
  const std::vector<Case> cases = {
      {path + "      containers: []", "s",
       path + "      containers: []\n      imagePullSecrets:\n      - name: \"s\""},
      // Lists indented under their key and not, entries as blocks and flows; the entry goes at
      // the end of the list, before the next key.
      {path + "      imagePullSecrets:\n        - name: a\n        - {name: b}\n"
              "      containers: []",
       "s",
       path + "      imagePullSecrets:\n        - name: a\n        - {name: b}\n"
              "        - name: \"s\"\n      containers: []"},
      {path + "      imagePullSecrets:\n      - name: a\n        other: x\n      containers: []"},
      {path + "      imagePullSecrets:\n      - name: a"},
      // Listed already, by a quoted name too: the text as it is.
      {path + "      imagePullSecrets:\n      - name: s", "s",
       path + "      imagePullSecrets:\n      - name: s"},
      {path + "      imagePullSecrets:\n        - {name: 'x y'}", "x y",
       path + "      imagePullSecrets:\n        - {name: 'x y'}"},
      {path + "      imagePullSecrets:\n        - name: \"null\"\n        - name: true", "null"},
      // A name of no value is no text; one that reads as a boolean is still that text.
      {path + "      imagePullSecrets:\n        - name: null\n        - name: ~", "null"},
      {path + "      imagePullSecrets:\n        - name: true", "true"},
      // Comments, blank lines and keys after the pod's specification at every level.
      {"# Version: 2.5.0\nkind: Job # c\n\nspec:\n  template:\n    spec:\n      containers: []\n"
       "      # the pod ends\n\n# at column 0\n    metadata: {}\n  parallelism: 1\nstatus: {}\n"
       "# last",
       "s",
       "# Version: 2.5.0\nkind: Job # c\n\nspec:\n  template:\n    spec:\n      containers: []\n"
       "      # the pod ends\n\n# at column 0\n      imagePullSecrets:\n      - name: \"s\"\n"
       "    metadata: {}\n  parallelism: 1\nstatus: {}\n# last"},
      {path + "      containers: []\n# the end"},
      // Block scalars with deeper lines and kept line breaks before the new lines.
      {path + "      script: |\n        line\n          deeper\n\n      keep: |+\n        k\n\n"
              "    metadata: {}"},
      {path + "      folded: >-\n        a\n        b\n  parallelism: 1"},
      {path + "      args:\n      - |\n        text\n      - plain\n        continued"},
      // Quoted keys, a start and an end of document, CRLF, and no final line break.
      {"\"kind\": Job\n\"spec\":\n  'template':\n    \"spec\":\n      \"imagePullSecrets\":\n"
       "      - \"name\": other\n      'containers': []"},
      {"---\n" + path + "      containers: []\n...\n"},
      {"kind: Job\r\nspec:\r\n  template:\r\n    spec:\r\n      containers: []\r\n"
       "      imagePullSecrets:\r\n      - name: a\r\nstatus: {}",
       "s",
       "kind: Job\r\nspec:\r\n  template:\r\n    spec:\r\n      containers: []\r\n"
       "      imagePullSecrets:\r\n      - name: a\r\n      - name: \"s\"\r\nstatus: {}"},
      // Blank lines around the document are cut as the full way trims.
      {"\n\n" + path + "      containers: []\n\n", "s",
       path + "      containers: []\n      imagePullSecrets:\n      - name: \"s\""},
      // The path at other indentations.
      {"spec:\n template:\n  spec:\n   containers:\n   - a\nkind: Job", "s",
       "spec:\n template:\n  spec:\n   containers:\n   - a\n   imagePullSecrets:\n"
       "   - name: \"s\"\nkind: Job"},
      {"spec:\n    template:\n        spec:\n            imagePullSecrets:\n"
       "                -   name: a\n            containers: []"},
      // Texts before the place that are more bytes than characters.
      {"metadata:\n  annotations: {greeting: h\u00e9llo \u4e16\u754c}\n" + path.substr(10) +
           "      a: \u00e9\n    metadata: {name: \u4e16}",
       "\u00e9"},
      // Anchors and tags away from the path stay as they are.
      {"metadata: &m {a: 1}\n" + path +
       "      tagged: !!str 12\n      custom: !thing value\n"
       "      port: \"8080\"\n      flag: 'yes'"},
      // What a user may put into values: texts that look like the list or its entries.
      {path + "      env:\n        - name: A\n          value: \"\\n      imagePullSecrets:\\n"
              "      - name: x\"\n        - name: B\n          value: '      imagePullSecrets: "
              "[x]'\n      script: |\n        imagePullSecrets:\n        - name: x\n"
              "      imagePullSecrets:\n      - name: a\n        # - name: s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered + "\nwith " + c.secret);
    // A text that is declined fails here, so this table also sets the least that the in-place way
    // has to cover.
    EXPECT_TRUE(checkInPlaceAgainstRewrite(c.rendered, c.secret)) << "went the full way";
    if (c.expected) {
      // Needed beside the tree comparison, which wouldn't notice a lost comment, a changed line
      // break or an entry at an odd indentation.
      EXPECT_EQ(injectIntoPlainText(c.rendered, c.secret), c.expected);
    }
  }
}

// The opposite table to the one above: for these texts a guess at the place could change what the
// document means, so the in-place way has to decline. Declining must cost nothing, as the entry
// point then gives exactly the answer of the rewrite.
TEST(PullSecretInjection, TextsThatAreNotPlainGoTheFullWay) {
  const std::string path = "kind: Job\nspec:\n  template:\n    spec:\n";
  struct Case {
    std::string rendered;
    std::string secret = "s";
  };
  // Several cases differ from an accepted text in one detail only. An anchor on a key away from
  // the path is accepted above, while the same anchor on spec is declined here; a block scalar
  // followed by another key is accepted, while one that ends the text is declined, as the new
  // lines would touch its final line break.
  const std::vector<Case> cases = {
      // Not a plain mapping, or a list that is not a block of mappings, on the path.
      {path + "      imagePullSecrets: [ {name: a} ]"},
      {path + "      imagePullSecrets: []"},
      {path + "      imagePullSecrets:"},
      {path + "      imagePullSecrets: ~\n      containers: []"},
      {path + "      imagePullSecrets: {name: s}"},
      {path + "      imagePullSecrets:\n      - plain"},
      {path + "      imagePullSecrets:\n      - [name, s]"},
      {"kind: Job\nspec:\n  template: {spec: {containers: []}}"},
      {"{\"kind\": \"Job\", \"spec\": {\"template\": {\"spec\": {}}}}"},
      {"- kind: Job"},
      {""},
      {"kind: Job"},
      {"spec:\n  template:\n    metadata: {}"},
      // Anchors, aliases, tags, merge keys, complex keys and repeated keys.
      {"spec: &s\n  template:\n    spec:\n      containers: []"},
      {"spec: !!map\n  template:\n    spec:\n      containers: []"},
      {"spec:\n  template:\n    spec: !pod\n      containers: []"},
      {"base: &b {a: 1}\nother: *b\n" + path.substr(10) + "      containers: []"},
      {"a: &x {b: [*x]}\n" + path + "      containers: []"},
      {path + "      <<: {imagePullSecrets: [{name: s}]}"},
      {path + "      ? [complex]\n      : key"},
      {path + "      imagePullSecrets:\n      - !!map {name: a}"},
      {path + "      imagePullSecrets:\n      - name: !!str s"},
      {path + "      imagePullSecrets:\n      - name: &n a"},
      {path + "      imagePullSecrets:\n      - name: a\n        name: s"},
      {path + "      imagePullSecrets:\n      - name: a\n      imagePullSecrets:\n      - name: b"},
      {path + "      containers: []\nspec: {}"},
      {"kind: Job\nspec:\n  template:\n    spec:\n      a: 1\n  template: {}"},
      {"&root\n" + path + "      containers: []"},
      // Documents and directives.
      {path + "      containers: []\n---\nkind: Service"},
      {"%YAML 1.1\n---\n" + path + "      containers: []"},
      {"%TAG !k! tag:example.com,2000:\n---\n" + path + "      containers: []"},
      // A block scalar that would end where the lines are added.
      {path + "      script: |\n        echo hi"},
      {path + "      script: |+\n        echo hi\n\n"},
      // Breaks and marks the two readers may take differently, and text that is not UTF-8.
      {path + "      a: 1\r      b: 2"},
      {path + "      a: \"x\xc2\x85y\""},
      {path + "      a: x\xe2\x80\xa8y"},
      {"\xef\xbb\xbf" + path + "      a: 1"},
      {path + "      image: \xff\xfe"},
      {"kind: [Job"},
      {"  kind: Job\n  spec:\n    template:\n      spec:\n        a: 1"},
      {"\f" + path + "      a: 1"},
      // Secrets that cannot be written in place.
      {path + "      a: 1", "\xff"},
      {path + "      a: 1", "x\xef\xbf\xbe"},
      {path + "      a: 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered + "\nwith " + c.secret);
    // Checked apart from the result, because the rewrite may give a correct answer for the same
    // text and hide that the in-place way had answered it.
    EXPECT_EQ(injectIntoPlainText(c.rendered, c.secret), std::nullopt);
    std::string warning;
    const std::string rewritten = injectByRewriting(c.rendered, c.secret, &warning);
    // Text and warning must both match, as some of these inputs can't be rewritten either and end
    // in a warning with the text unchanged.
    const Injected result = inject(c.rendered, c.secret);
    EXPECT_EQ(result.text, rewritten);
    EXPECT_EQ(result.warning, warning);
  }
}

// Secrets of every kind of character read back as themselves, by yaml-cpp here and by
// PyYAML's libyaml reader (the reader family of the API server) in a child.
TEST(PullSecretInjection, InPlaceSecretsReadBackAsThemselves) {
  // Two entries depend on how C++ reads literals. The length 9 takes in the terminating NUL, so
  // that secret holds one NUL inside and one at its end. The byte order mark stands in a literal
  // of its own because "\xbf" followed directly by "bom" would take the b as another hex digit.
  // The last secret would close its quotes and open a second list if it were written unescaped.
  const std::vector<std::string> secrets = {"job-pull-secret",
                                            R"(a"b\c)",
                                            "line\nbreak\r\nand\rmore",
                                            "tab\there",
                                            "h\u00e9llo \u4e16",
                                            std::string("nul\0x\x01\x1f\x7f", 9),
                                            "nel\xc2\x85 c1\xc2\x9f",
                                            "\xe2\x80\xa8ls\xe2\x80\xa9",
                                            "\xef\xbb\xbf"
                                            "bom",
                                            "true",
                                            "null",
                                            "123",
                                            "- x",
                                            "a: b",
                                            "#x",
                                            "'q'",
                                            " lead ",
                                            "\U0001F600",
                                            "\"\n      imagePullSecrets:\n      - name: x"};
  // Trimmed beforehand so that the text is already in the form to which the in-place way adds its
  // lines.
  const std::string rendered = detail::trimmed(kJob);
  // Lives until the end of the test, as the child process reads the files after the loop.
  testing_support::TempDir dir;
  std::string expectedHex;
  // The index serves as the file name, and the child reads the files in the same order, so line i
  // of its output belongs to secret i.
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    SCOPED_TRACE(quoteText(secrets[i]));
    const std::optional<std::string> inPlace = injectIntoPlainText(rendered, secrets[i]);
    ASSERT_TRUE(inPlace);
    // Comparing the whole list, and not just looking for the secret, also catches a secret that
    // breaks out of its quotes and adds an entry.
    EXPECT_EQ(listedSecrets(*inPlace), std::vector<std::string>{secrets[i]});
    EXPECT_TRUE(checkInPlaceAgainstRewrite(rendered, secrets[i]));
    // Binary mode keeps CR and LF bytes as they are. The temporary stream is closed at the end of
    // this statement, so the file is complete before the child starts.
    std::ofstream(dir.file(std::to_string(i) + ".yaml"), std::ios::binary) << *inPlace;
    static const char* hex = "0123456789abcdef";
    for (const char c : secrets[i]) {
      // The cast matters where char is signed: a byte such as 0xc3 would be negative and index
      // before the digits. As an unsigned value it gives "c" and then, from the low four bits,
      // "3".
      expectedHex += hex[static_cast<unsigned char>(c) >> 4];
      expectedHex += hex[static_cast<unsigned char>(c) & 15];
    }
    expectedHex += "\n";
  }
  // The names are printed as hex because some hold line breaks or control characters that would
  // upset a comparison by lines. Several entries in one file would show up joined by a comma,
  // which the expected text never has. The script stands in single quotes for the shell, so its
  // own strings use double quotes.
  const core::testing::ShellResult read = core::testing::runShell(
      "python3 -c '\nimport sys, yaml\nfor i in range(int(sys.argv[2])):\n"
      "    with open(\"%s/%d.yaml\" % (sys.argv[1], i), \"rb\") as f:\n"
      "        job = yaml.load(f, Loader=yaml.CSafeLoader)\n"
      "    names = [e[\"name\"] for e in "
      "job[\"spec\"][\"template\"][\"spec\"][\"imagePullSecrets\"]]\n"
      "    print(\",\".join(n.encode(\"utf-8\").hex() for n in names))\n' " +
      dir.str() + " " + std::to_string(secrets.size()));
  // Without this check a missing interpreter or module would show only as an odd difference in the
  // output.
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.output, expectedHex);
}

// Texts a user may choose for names, values and annotations, written by the template in one of
// YAML's scalar forms.
const std::vector<std::string> kHostileValues = {"\n      imagePullSecrets:\n      - name: x",
                                                 "imagePullSecrets: [{name: x}]",
                                                 "- name: x",
                                                 "a: b",
                                                 "#x",
                                                 "'",
                                                 "\"",
                                                 "\\",
                                                 "h\u00e9llo \u4e16\u754c",
                                                 "true",
                                                 "0x1F",
                                                 "",
                                                 " lead",
                                                 "\ttab",
                                                 "}{][",
                                                 "---",
                                                 "...",
                                                 "*a",
                                                 "&a",
                                                 "!tag",
                                                 "line1\nline2\n",
                                                 "  - name: s\n"};

// A single-quoted YAML scalar has one escape, the doubled quote: it's becomes 'it''s'. Line breaks
// are left in and are folded by the reader, so a value of several lines may not read back as
// itself; that is fine here, as only the two ways are compared with each other.
std::string singleQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text)
    out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A random Job: the path at random indentations and key quotes, members before and after it at
// every level, lists indented under their key or not, comments, blank lines, block scalars and
// user values in every scalar form; CRLF, a final line break or none.
struct RandomJob {
  // The text alone doesn't tell which way it should take, hence the flag beside it.
  std::string text;
  // Whether every part of it is plain, so that the entry must go in place.
  bool plain = true;
};

// The secret is needed so that some Jobs list it already. Each choice is drawn from the input
// given, so the same input builds the same Job.
RandomJob randomJob(testing_support::RandomInput& input, const std::string& secret) {
  RandomJob job;
  // Lines are gathered without their breaks; the kind of break and the trimming are chosen at the
  // end for the whole text. A block scalar is one element with line breaks inside, which the check
  // for plainness below relies on.
  std::vector<std::string> lines;
  // One step from 1 to 4 is used for the whole Job, so level 2 is at 6 spaces when the step is 3.
  // The in-place way therefore can't count on the usual two spaces.
  const std::size_t step = 1 + input.below(4);
  const auto at = [&](std::size_t level) { return std::string(level * step, ' '); };
  // Half of the keys are plain and a quarter each are quoted in one of the two styles, so finding
  // the path can't depend on the bare word.
  const auto key = [&](const std::string& name) {
    switch (input.below(4)) {
      case 0:
        return "\"" + name + "\"";
      case 1:
        return "'" + name + "'";
      default:
        return name;
    }
  };
  // The level is that of the key the value belongs to; a block scalar needs it to place its lines
  // deeper.
  const auto value = [&](std::size_t level) -> std::string {
    const std::string& text = input.pick(kHostileValues);
    // Some texts are kept out of blocks: an empty one has no lines, leading spaces would be taken
    // as part of the block's indentation, and tabs and trailing spaces are left to the quoted
    // forms.
    if (input.oneIn(3) && !text.empty() && text.find_first_of("\t") == std::string::npos &&
        text.back() != ' ' && text.front() != ' ') {
      // A literal block, its lines deeper than the key.
      std::string block = input.oneIn(2) ? "|" : "|+";
      // Walks the text line by line. "line1\nline2\n" gives line1 from 0 to 5 and line2 from 6 to
      // 11; then from is 12, the size, and the loop ends without adding an empty line for the
      // final break.
      for (std::size_t from = 0; from < text.size();) {
        // find gives npos on the last line when no break follows; min turns that into the end of
        // the text.
        const std::size_t end = std::min(text.find('\n', from), text.size());
        // One level deeper isn't enough for an entry of an indented list. With step 1, an entry
        // written at level 4 has its key at column 6, after the dash, while level 5 is only column
        // 5; the two extra spaces put the line at 7.
        block += "\n" + at(level + 1) + "  " + text.substr(from, end - from);
        from = end + 1;
      }
      return block;
    }
    return input.oneIn(2) ? quoteText(text) : singleQuoted(text);
  };
  // Adds up to two lines of filler at the given level. The generated names carry a number and an
  // "x", so none of them can be taken for a key on the path.
  const auto extras = [&](std::size_t level) {
    for (std::size_t n = input.below(3); n > 0; --n) {
      switch (input.below(6)) {
        case 0:
          // The comment holds an entry, the list's name and two quotes left open, and may stand
          // further left than its surroundings. Code that took comments for content, or for the
          // end of a block, would go wrong here.
          lines.push_back(at(input.below(level + 1)) + "# - name: s # imagePullSecrets: '\"");
          break;
        case 1:
          lines.push_back("");
          break;
        case 2:
          lines.push_back(at(level) + "count" + std::to_string(input.below(9)) + "x: 3");
          break;
        case 3:
          lines.push_back(at(level) + "flow" + std::to_string(input.below(9)) +
                          "x: {a: [1, \"x\"], b: ~}");
          break;
        default:
          // The default takes two of the six draws, which makes user values the most frequent
          // filler.
          lines.push_back(at(level) + "v" + std::to_string(input.below(99)) + "x: " + value(level));
          break;
      }
    }
  };
  const auto list = [&](std::size_t level, const std::string& name,
                        const std::vector<std::string>& entries) {
    lines.push_back(at(level) + key(name) + ":");
    // YAML allows the dashes of a list at the column of its key as well as deeper. An entry added
    // in place has to follow whichever was chosen, or the list would break in two.
    const std::string dash = input.oneIn(2) ? at(level) : at(level) + std::string(step, ' ');
    for (const std::string& entry : entries)
      lines.push_back(dash + "- " + entry);
  };

  if (input.oneIn(3))
    lines.push_back("# Version: 2.5.0");
  if (input.oneIn(5))
    lines.push_back("---");
  extras(0);
  lines.push_back(key("kind") + ": Job");
  lines.push_back("metadata:");
  lines.push_back(at(1) + "annotations:");
  // The added "k" keeps the key from being empty when the empty value is picked.
  lines.push_back(at(2) + quoteText(input.pick(kHostileValues) + "k") + ": " + value(2));
  extras(0);
  lines.push_back(key("spec") + ":");
  extras(1);
  lines.push_back(at(1) + key("template") + ":");
  if (input.oneIn(2))
    lines.push_back(at(2) + "metadata: {name: " + quoteText(input.pick(kHostileValues)) + "}");
  lines.push_back(at(2) + key("spec") + ":");
  extras(3);
  // One entry is a block mapping and the other a flow mapping, so both forms stand before the
  // place where the secret goes.
  list(3, "containers",
       {"name: " + value(4),
        "{name: c, env: [{name: E, value: " + quoteText(input.pick(kHostileValues)) + "}]}"});
  // Half of the Jobs already have a list, so both adding an entry and starting a list get
  // exercised. The name "other" is also one of the secrets drawn by the test, so a Job can list
  // its secret even without the optional entry below.
  if (input.oneIn(2)) {
    std::vector<std::string> entries = {"name: other"};
    if (input.oneIn(3))
      entries.push_back("{name: " + quoteText(secret) + "}");
    if (input.oneIn(3))
      entries.push_back("name: " + value(4));
    list(3, "imagePullSecrets", entries);
  }
  // Keys after the list make the entry go into the middle of the text; the optional shallower keys
  // further down do the same for the end of the pod's specification.
  extras(3);
  if (input.oneIn(2)) {
    lines.push_back(at(2) + "after: 1");
    extras(2);
  }
  if (input.oneIn(2)) {
    lines.push_back(at(1) + "parallelism: 1");
    extras(1);
  }
  if (input.oneIn(3))
    lines.push_back("status: {}");
  if (input.oneIn(4))
    lines.push_back("# the end");

  // A block scalar or a quoted value with line breaks inside keeps "\n" there, so a Job with CRLF
  // can contain both kinds of break.
  const std::string lineBreak = input.oneIn(4) ? "\r\n" : "\n";
  for (const std::string& line : lines)
    job.text += line + lineBreak;
  if (input.oneIn(2))
    job.text = detail::trimmed(job.text);
  // A block scalar that is the last value goes the full way: lines after it would add a line
  // break to its value, or trimming would take one away.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    // Elements that are blank or only a comment are passed over, because they aren't values: a
    // block scalar followed by them is still the last value.
    const std::size_t first = line->find_first_not_of(' ');
    if (first == std::string::npos || (*line)[first] == '#')
      continue;
    // Looking for the bar is enough: the whole block is one element, and none of the hostile
    // values contains that character. An empty or quoted last value leaves the Job plain.
    job.plain = line->find('|') == std::string::npos;
    break;
  }
  return job;
}

// Random Jobs, and mutations of them, through both ways: wherever the entry goes in place, the
// answer reads as the rewrite; every plain random Job goes in place.
TEST(PullSecretInjection, RandomJobsInPlaceAndRewrittenAgree) {
  // Pieces of YAML syntax and names from the path, so that a mutation tends to hit the structure
  // of the document and not just its values.
  const std::vector<std::string> tokens = {":",    "-",        "- ",  "[",      "]",
                                           "{",    "}",        "\n",  "  ",     "\t",
                                           "~",    "&a ",      "*a",  "!!str ", "'",
                                           "\"",   "#",        "---", "...",    "? ",
                                           "<<",   "|",        ">",   "\r",     "imagePullSecrets",
                                           "spec", "template", "name"};
  // Chosen to meet the generated Jobs: "other" is often listed already, "null" must stay a text,
  // and the remaining odd ones need escapes for a quote, a backslash and a line break.
  const std::vector<std::string> secrets = {"job-pull-secret", "other", R"(q"\)", "s\nt", "null"};
  std::size_t inPlace = 0;
  std::size_t cases = 0;
  testing_support::forEachRandomInput(
      0x9e17ce,
      [&](testing_support::RandomInput& input) {
        const std::string& secret = input.pick(secrets);
        const RandomJob job = randomJob(input, secret);
        ++cases;
        // One Job in three is mutated. It may then be anything, even no YAML at all, so the test
        // asks only that an in-place answer be right, not that there be one.
        if (input.oneIn(3)) {
          const std::string mutated = input.mutate(job.text, tokens);
          SCOPED_TRACE("mutated:\n" + mutated + "\nwith " + secret);
          // A reader may refuse what the other takes; the in-place way must then not answer.
          inPlace += checkInPlaceAgainstRewrite(mutated, secret) ? 1 : 0;
          return;
        }
        SCOPED_TRACE(job.text + "\nwith " + secret);
        const bool went = checkInPlaceAgainstRewrite(job.text, secret);
        inPlace += went ? 1 : 0;
        // The demand goes one way only: a Job that isn't marked plain may still be answered in
        // place, and is then compared like the others.
        if (job.plain) {
          EXPECT_TRUE(went) << "a plain Job went the full way";
        }
      },
      kDefaultRandomInputCases * 2);
  // More than half of the cases must have gone in place. An in-place way that declined nearly
  // everything would pass the comparisons without having been tested.
  EXPECT_GT(inPlace * 2, cases) << inPlace << " of " << cases << " in place";
}

// Another user's job values that look like pull-secret entries, through a template that quotes
// them (and writes one as an indented block): the Job lists exactly its own secret, the values
// stay as they were, and the entry went in place.
TEST(PullSecretInjection, UserValuesCannotAddOrRedirectAnEntry) {
  // The engine keeps its loaded templates between calls: render gets only a template name. The
  // state is reset before the test and again at its end, so that neither this test nor a later one
  // sees another's templates.
  resetTemplatingForTest();
  testing_support::TempDir dir;
  // The script is the one value that isn't quoted. Its dash is at column 12, and indent 14 pushes
  // each line of it deeper, so a line that looks like a key stays inside the block.
  // serviceAccountName follows, so the block isn't the last value and the entry can go in place.
  writeFiles(dir.str(), {{"job.tpl", R"(# Version: 2.5.0
kind: Job
metadata:
  annotations:
    {{- range $key, $value := .Job.annotations }}
    {{ quote $key }}: {{ quote $value }}
    {{- end }}
spec:
  template:
    spec:
      containers:
        - name: {{ quote .Job.name }}
          env:
            {{- range .Job.environment }}
            - name: {{ quote .name }}
              value: {{ quote .value }}
            {{- end }}
          args:
            - |
{{ indent 14 .Job.script }}
      serviceAccountName: {{ quote .Job.account }}
)"}});
  ASSERT_EQ(initialize(dir.str()), std::nullopt);
  // The six spaces match the column of the pod's keys in the template. Written without quotes or
  // indentation, this value would start a real list there.
  const std::string entry = "\n      imagePullSecrets:\n      - name: bobs-secret";
  // Inside the raw strings \n is an escape for the JSON reader, while entry holds real line
  // breaks; quoteText turns those into escapes so that the JSON stays valid.
  const std::string job =
      std::string(R"({"name": "x\n      imagePullSecrets:\n      - name: n",)") +
      R"("annotations": {"imagePullSecrets": "- name: a\n"},)" +
      R"("environment": [{"name": "E\n- name: e", "value": )" + quoteText(entry) + "}]," +
      R"("script": )" + quoteText("imagePullSecrets:\n- name: s" + entry) + "," +
      R"("account": "a\"\n      imagePullSecrets: [{name: q}]"})";
  // Rendered without a secret first, to have the text as it is before the injection.
  const Rendered plain = render("job.tpl", job, "");
  ASSERT_TRUE(plain.rendered) << plain.error.value_or("");
  const Rendered injected = render("job.tpl", job, "job-secret");
  ASSERT_TRUE(injected.rendered) << injected.error.value_or("");
  EXPECT_EQ(injected.warning, std::nullopt);
  // Shows which way was taken, as the rewrite would have dropped the version comment and changed
  // the layout. It also shows that rendering with a secret differs from rendering without one by
  // the injection alone.
  EXPECT_EQ(injectIntoPlainText(*plain.rendered, "job-secret"), injected.rendered);
  EXPECT_EQ(listedSecrets(*injected.rendered), std::vector<std::string>{"job-secret"});
  const YAML::Node object = YAML::Load(*injected.rendered);
  const YAML::Node container = object["spec"]["template"]["spec"]["containers"][0];
  // From here on each value is read back and compared in full: one secret in the list isn't enough
  // if a value had been cut short or split on the way.
  EXPECT_EQ(container["name"].as<std::string>(), "x\n      imagePullSecrets:\n      - name: n");
  EXPECT_EQ(container["env"][0]["name"].as<std::string>(), "E\n- name: e");
  EXPECT_EQ(container["env"][0]["value"].as<std::string>(), entry);
  // The added line break comes from the literal block, which keeps one break at the end of its
  // text.
  EXPECT_EQ(container["args"][0].as<std::string>(), "imagePullSecrets:\n- name: s" + entry + "\n");
  EXPECT_EQ(object["metadata"]["annotations"]["imagePullSecrets"].as<std::string>(), "- name: a\n");
  EXPECT_EQ(object["spec"]["template"]["spec"]["serviceAccountName"].as<std::string>(),
            "a\"\n      imagePullSecrets: [{name: q}]");
  resetTemplatingForTest();
}

// One change of a document: the value at a ">"-separated path (list indices as numbers) is set
// to the YAML `value`, removed (no value), or, with a path ending in ">+", put first in the list.
struct Edit {
  // The separator is ">" because keys such as nvidia.com/gpu contain dots and slashes themselves.
  std::string path;
  std::optional<std::string> value;
};

// The document is parsed anew on each call, so the edits of one case can't reach the next. They
// are applied in the order given, and a later path sees the document as the earlier edits left it.
YAML::Node edited(const char* document, const std::vector<Edit>& edits) {
  YAML::Node root = YAML::Load(document);
  for (const Edit& edit : edits) {
    std::vector<std::string> keys;
    for (std::size_t at = 0;;) {
      // On the last key the search gives npos, and npos - at is still a count larger than what is
      // left, so substr takes the rest. "spec>ports>0>port" splits into spec, ports, 0 and port.
      const std::size_t slash = edit.path.find('>', at);
      keys.push_back(edit.path.substr(at, slash - at));
      if (slash == std::string::npos)
        break;
      at = slash + 1;
    }
    // A yaml-cpp node is a handle on the tree, so changes made through parent show up in root.
    YAML::Node parent = root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      const std::string& key = keys[i];
      // reset points the handle at the child. A plain assignment would instead overwrite the node
      // it stands on, and the walk would destroy the document.
      parent.reset(parent.IsSequence() ? parent[std::stoul(key)] : parent[key]);
    }
    const std::string& last = keys.back();
    // Putting an entry first means building a new list, with the new entry followed by the old
    // ones.
    if (last == "+") {
      YAML::Node list(YAML::NodeType::Sequence);
      list.push_back(YAML::Load(*edit.value));
      for (const YAML::Node& entry : parent)
        list.push_back(entry);
      // Here the assignment is meant to write through the handle: it replaces the old list within
      // the document.
      parent = list;
    } else if (!edit.value) {
      parent.remove(last);
    } else if (parent.IsSequence()) {
      // In a list the last key is a number and replaces that entry; in a mapping the branch below
      // adds the key if it isn't there yet.
      parent[std::stoul(last)] = YAML::Load(*edit.value);
    } else {
      parent[last] = YAML::Load(*edit.value);
    }
  }
  return root;
}

TEST(ObjectChecks, FindingsOfEditedJobsAndServices) {
  // C is a path for the edits, P the same container as the findings print it, with dots and an
  // index in brackets.
  const std::string C = "spec>template>spec>containers";
  const std::string P = "spec.template.spec.containers[0]";
  const std::string invalid = " - invalid Kubernetes object\n";
  struct Case {
    const char* document;
    std::vector<Edit> edits;
    std::string findings;
  };
  // Each finding is one line, in the order of the checks. A wrong kind is told apart from a wrong
  // value: "0" in quotes is a string and not an integer, 6 is an integer but should be 0, and 0x0
  // passes as 0. A list is judged by its first entry, so [a, 1] gives a finding and [1, a] gives
  // none. Dots inside a key are escaped, as in nvidia\.com/gpu. In the case with two containers,
  // image is removed at index 0 first; the new entry then moves that container to index 1.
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
    // Compares pointers and not texts, which works because the cases hold kJob and kService
    // themselves.
    const bool isJob = c.document == kJob;
    EXPECT_EQ(isJob ? ValidateJobObject(object) : ValidateServiceObject(object), c.findings);
  }
}

// Some faults aren't reported as findings: where an entry of these lists must be a mapping and
// isn't, the check throws. initContainers is more lenient, as the table above has a plain text
// among its entries that is passed over.
TEST(ObjectChecks, StructuralFaultsStopTheChecks) {
  const std::string C = "spec>template>spec>containers";
  struct Case {
    const char* document;
    Edit edit;
  };
  // Most of the bad entries come second, after one that is a mapping, so looking at the first
  // entry alone wouldn't be enough to pass. In volumes the null comes first.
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
    // Both validators sit in one expression because EXPECT_THROW needs the call itself; the edits
    // are made outside it, so an exception from them can't count as the expected one.
    EXPECT_THROW(c.document == kJob ? ValidateJobObject(object) : ValidateServiceObject(object),
                 TemplatingError);
  }
}

}  // namespace
}  // namespace template_engine
