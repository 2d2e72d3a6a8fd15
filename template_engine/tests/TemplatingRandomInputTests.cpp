// Seeded random input through the engine's C interface and the checks behind it: mutated
// YAML through the pull-secret injection and the object checks, random version declarations,
// and random counted texts (invalid UTF-8, NUL bytes) through all five functions. Every call
// must give an answer, a result or an error text, and never crash or hang. A failure names the
// case's seed (VX_RANDOM_INPUT_SEED replays it); VX_RANDOM_INPUT_CASES asks for more cases.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>

#include "ObjectChecks.hpp"
#include "Templating.hpp"
#include "TemplatingSupport.hpp"

namespace template_engine {
namespace {

using namespace template_engine::testing;
using testing_support::forEachRandomInput;
using testing_support::RandomInput;

// Feeds generated input to the engine and checks mostly relations between the results, such as no
// warning beside an error, instead of exact texts. Each test gives forEachRandomInput a body that
// draws its choices from the RandomInput it receives. The first test works on texts alone. The
// other two load a temporary directory into the engine, whose state lasts from one case to the
// next, so they reset it before and after.
constexpr std::size_t kDefaultCases = 1000;

// Starting texts for the mutations: a Job, a Service, and a text with awkward structure. In the
// last one the node `a` holds an alias to itself, so a walk that followed aliases without a limit
// would not end; it also has a null imagePullSecrets and a second document.
const std::vector<std::string> kYamlSeeds = {
    "kind: Job\nmetadata:\n  generateName: j-\nspec:\n  backoffLimit: 0\n  template:\n"
    "    metadata:\n      annotations: {user: a, stdin: \"\"}\n    spec:\n"
    "      imagePullSecrets:\n        - name: other\n        - plain\n"
    "      securityContext: {runAsUser: 1, supplementalGroups: [1, 2]}\n"
    "      initContainers: [{securityContext: {runAsUser: 1}}]\n"
    "      containers:\n        - name: side\n        - name: vx-launcher-container\n"
    "          env: [{name: A, value: '1'}]\n"
    "          resources: {limits: {cpu: '2', nvidia.com/gpu: 1}}\n"
    "          volumeMounts: [{mountPath: /h, name: h, readOnly: true}]\n"
    "          securityContext: {capabilities: {add: [A], drop: [B]}}\n",
    "kind: Service\nmetadata: {name: s, labels: {job-name: j}}\nspec:\n  ports:\n"
    "    - {name: p, protocol: TCP, port: 1, targetPort: 1}\n  selector: {job-name: j}\n"
    "  clusterIP: \"\"\n  type: ClusterIP\n",
    "a: &x {b: [*x]}\nspec: {template: {spec: {imagePullSecrets: ~}}}\n---\nsecond: 1\n",
};

// Pieces that change the structure when inserted: indicators, anchors, tags, and key names found
// in the seeds. The byte 0xff cannot occur in valid UTF-8.
const std::vector<std::string> kYamlTokens = {
    ":",      "-",        "[",          "]",    "{",   "}",
    "\n",     "  ",       "~",          "&a ",  "*a",  "!!str ",
    "!!int ", "'",        "\"",         "#",    "---", "imagePullSecrets",
    "spec",   "template", "containers", "name", "env", "vx-launcher-container",
    "null",   "0x10",     "1.5",        "true", "\xff"};

TEST(TemplatingRandomInput, MutatedYamlThroughInjectionAndObjectChecks) {
  forEachRandomInput(
      0x7e3c1,
      [&](RandomInput& input) {
        // Raw bytes seldom get past a YAML parser, so most cases start from a seed, which keeps
        // enough structure to reach the injection and the object checks.
        const std::string text =
            input.oneIn(10) ? input.bytes(200) : input.mutate(input.pick(kYamlSeeds), kYamlTokens);
        const std::string secret = input.oneIn(4) ? input.bytes(8) : "pull";
        std::string warning;
        const std::string injected = injectImagePullSecret(text, secret, &warning);
        // Either the text was rewritten without a warning, or it was kept (with one, or because
        // the secret was listed already).
        if (!warning.empty()) {
          EXPECT_EQ(injected, text);
        }
        // Only TemplatingError counts as an answer here; an exception of another type leaves the
        // body. The checks' findings are dropped, since mutated input has no expected list of
        // them.
        try {
          const YAML::Node object = readYamlObject(text);
          (void)ValidateJobObject(object);
          (void)ValidateServiceObject(object);
        } catch (const TemplatingError& e) {
          EXPECT_STRNE(e.what(), "");
        }
      },
      kDefaultCases);
}

TEST(TemplatingRandomInput, RandomVersionDeclarations) {
  testing_support::TempDir dir;
  writeFiles(dir.str(), {{"job.tpl", "x"}});
  resetTemplatingForTest();
  // Without a loaded directory each check would stop at "template engine not initialized" and the
  // declarations would not be read.
  ASSERT_EQ(initialize(dir.str()), std::nullopt);
  const std::vector<std::string> versions = {"2.5.0", "v2.5", "2.5.0-rc.1+b", "0.0.0", "10.20.30"};
  // The long number is 2 to the power of 64, one more than an unsigned 64-bit integer can hold, so
  // a version part can overflow.
  const std::vector<std::string> tokens = {
      "#", "Version:", " ", ".", "-", "+", "v", "0", "9", "\r", "\n", "\t", "18446744073709551616"};
  forEachRandomInput(
      0x7e3c2,
      [&](RandomInput& input) {
        const std::string declared = input.mutate("# Version: " + input.pick(versions), tokens);
        // A share of the expected versions stays unmutated, so that cases also get past the
        // parsing of this argument and reach the comparison.
        const std::string expected =
            input.oneIn(3) ? input.pick(versions) : input.mutate(input.pick(versions), tokens);
        // No reload follows the write, because the version check opens the file itself at each
        // call.
        writeFiles(dir.str(), {{"job.tpl", declared}});
        const VersionChecked result = checkVersion("job.tpl", expected);
        // Neither may be set, which means that the versions agree; both together are not allowed.
        EXPECT_FALSE(result.warning && result.error);
      },
      kDefaultCases);
  resetTemplatingForTest();
}

TEST(TemplatingRandomInput, RandomCountedTextsThroughEveryFunction) {
  testing_support::TempDir dir;
  writeFiles(dir.str(),
             {{"job.tpl",
               "# Version: 2.5.0\nkind: Job\nmetadata:\n  generateName: {{ .Job.name }}\n"
               "spec:\n  template:\n    spec:\n      containers:\n"
               "        - name: vx-launcher-container\n"
               "          env: {{ toYaml .Job.env | nindent 12 }}\n"},
              {"service.tpl", "# Version: 2.5.0\nkind: Service\nmetadata: {{ toYaml .Job }}\n"}});
  // No load follows the reset, so the cases drawn before the first `case 0` call an engine that
  // has no directory yet.
  resetTemplatingForTest();
  const std::vector<std::string> names = {"job.tpl", "service.tpl"};
  // Besides a plain job these hold a NUL written as a JSON escape, an env that is a map instead of
  // a list, and top-level values that are no object: null counts as an empty job, a list is
  // refused.
  const std::vector<std::string> jobs = {R"({"name": "j", "env": [{"name": "A", "value": "1"}]})",
                                         R"({"name": "x\u0000y", "env": {"a": [1, 2.5, null]}})",
                                         "null", "[]", "{}"};
  // Gives raw bytes, a mutated seed or an untouched seed. The untouched ones matter as much as the
  // others: with a valid name, a call gets far enough to use its remaining arguments.
  const auto randomText = [](RandomInput& input, const std::vector<std::string>& seeds) {
    switch (input.below(3)) {
      case 0:
        return input.bytes(24);
      case 1:
        return input.mutate(input.pick(seeds));
      default:
        return input.pick(seeds);
    }
  };
  forEachRandomInput(
      0x7e3c3,
      [&](RandomInput& input) {
        switch (input.below(5)) {
          case 0: {
            // A random directory (an error, most likely), then the real one again.
            (void)initialize(input.bytes(16));
            // A failed load must not hinder the next one. This also puts the real templates back
            // for the cases that follow.
            EXPECT_EQ(initialize(dir.str()), std::nullopt);
            break;
          }
          case 1:
            (void)reload();
            break;
          case 2: {
            const Rendered result = render(randomText(input, names), randomText(input, jobs),
                                           input.oneIn(2) ? input.bytes(12) : std::string());
            // Exactly one of the two is set: a render gives a text or an error, not both and not
            // neither.
            EXPECT_NE(result.rendered.has_value(), result.error.has_value());
            if (result.warning) {
              EXPECT_TRUE(result.rendered);
            }
            break;
          }
          case 3: {
            const VersionChecked result =
                checkVersion(randomText(input, names), randomText(input, {"2.5.0", "1.0.0"}));
            EXPECT_FALSE(result.warning && result.error);
            break;
          }
          default: {
            const Checked result = validate(randomText(input, names), randomText(input, jobs),
                                            randomText(input, {"2.5.0"}));
            // Unlike in a render, both may be set here: a failure after the render step keeps the
            // rendered text beside its error.
            EXPECT_TRUE(result.rendered || result.error);
            if (result.error) {
              EXPECT_FALSE(result.warnings);
            }
            break;
          }
        }
      },
      kDefaultCases);
  resetTemplatingForTest();
}

}  // namespace
}  // namespace template_engine
