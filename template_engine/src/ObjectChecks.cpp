/*
 * Parses rendered YAML text and checks Job and Service objects for the members the Launcher needs.
 * ValidateJobObject and ValidateServiceObject walk down the tree, and each step goes through a
 * Checker, which looks up one member by its dotted path and appends one line of text for what is
 * missing, of the wrong kind or not an allowed value. A step that succeeds returns the member's
 * node, and only then are the members below it checked, so a missing parent is reported once.
 * Faults in the structure of a list throw TemplatingError instead, which ends the check without a
 * result.
 */
#include "ObjectChecks.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include <shared_core/SafeConvert.hpp>

#include "Templating.hpp"

namespace template_engine {

namespace {

const ExpectedKind kString{YamlKind::String};
const ExpectedKind kInteger{YamlKind::Integer};
const ExpectedKind kBoolean{YamlKind::Boolean};
const ExpectedKind kObject{YamlKind::Map};
// For the list kinds the second part is the kind of the entries, which typesEqual compares with
// the first entry only.
const ExpectedKind kStrings{YamlKind::List, YamlKind::String};
const ExpectedKind kIntegers{YamlKind::List, YamlKind::Integer};
const ExpectedKind kObjects{YamlKind::List, YamlKind::Map};

const char* kLauncherContainer = "vx-launcher-container";

// A resolved scalar: its kind and, for an integer, its value.
struct Scalar {
  // Text is the default: whatever resolve cannot read as another kind remains a string.
  YamlKind kind = YamlKind::String;
  // Also carries a boolean, as 1 or 0, which printedValue turns back into "true" or "false".
  std::int64_t integer = 0;
};

bool oneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word)
      return true;
  }
  return false;
}

// Only these exact spellings count, so "tRue" stays a text. `*pValue` is left alone when the word
// is not a boolean.
bool isBooleanWord(std::string_view text, bool* pValue) {
  if (oneOf(text, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    *pValue = true;
    return true;
  }
  if (oneOf(text, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    *pValue = false;
    return true;
  }
  return false;
}

// [-+]? then decimal digits, "0x" and hexadecimal digits, or "0o" and octal digits, within
// 64 signed bits.
bool readInteger(std::string_view text, std::int64_t* pValue) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    // The sign is taken off before the base is read, so "-0x10" is -16.
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // Asks for more than two characters, so a bare "0x" keeps base 10 and then fails on the "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  if (text.empty())
    return false;
  // The negative side reaches one further, 2^63 against 2^63 - 1, so that the smallest int64 can
  // be read.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = core::safe_convert::hexDigitValue(c);
    // The digit reader knows hexadecimal letters, so the base decides here: the "e" of "1e5" is
    // 14, not below 10, and the text is left for isDecimal.
    if (digit < 0 || digit >= base)
      return false;
    // Tests before multiplying, so `value` never passes `limit`. For 9223372036854775808 the last
    // step compares 922337203685477580 with (limit - 8) / 10 = 922337203685477579 and refuses the
    // number; with a minus sign the limit is one higher and it passes.
    if (value > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
      return false;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  *pValue = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return true;
}

// [-+]? (digits [. digits?] | . digits) [e [-+]? digits], or the infinities and NaN.
bool isDecimal(std::string_view text) {
  if (oneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                   ".nan", ".NaN", ".NAN"}))
    return true;
  std::size_t at = 0;
  // Moves `at` over a run of digits and returns how many there were, so that callers can tell an
  // empty run.
  const auto digits = [&]() {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
      ++at;
    return at - start;
  };
  if (at < text.size() && (text[at] == '-' || text[at] == '+'))
    ++at;
  // Digits before and after the point are counted together: "1." and ".5" both pass, while "." and
  // "-" have none and fail.
  std::size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0)
    return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
      ++at;
    // An exponent sign needs digits after it, so "1e" and "1e+" are texts.
    if (digits() == 0)
      return false;
  }
  // Anything left over makes it a text, as in "1.2.3", where the second point stops the reading.
  return at == text.size();
}

Scalar resolve(const YAML::Node& node) {
  Scalar scalar;
  const std::string& tag = node.Tag();
  // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!". So 5 is an integer, but "5" in
  // quotes skips the reading below and stays a string.
  const bool plain = tag == "?" || tag == "tag:yaml.org,2002:int" ||
                     tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool";
  if (!plain)
    return scalar;
  const std::string& text = node.Scalar();
  bool boolean = false;
  if (isBooleanWord(text, &boolean)) {
    scalar.kind = YamlKind::Boolean;
    // The order of the tests matters. isDecimal also accepts bare digits, so integers are tried
    // first; one beyond 64 bits, such as 9223372036854775808, fails there and becomes a decimal.
    scalar.integer = boolean ? 1 : 0;
  } else if (readInteger(text, &scalar.integer)) {
    scalar.kind = YamlKind::Integer;
  } else if (isDecimal(text)) {
    scalar.kind = YamlKind::Decimal;
  }
  return scalar;
}

// The value's printed form after " but is ".
std::string printedValue(const YAML::Node& value) {
  // Lists and mappings have no short printed form, so the name of their kind stands in.
  if (!value.IsScalar())
    return nameForType(kindOf(value));
  // Numbers and booleans are printed in one normal form, whatever their spelling: 0x10 becomes
  // "16" and yes becomes "true". valueEqual relies on this when it compares with the allowed
  // texts.
  const Scalar scalar = resolve(value);
  switch (scalar.kind) {
    case YamlKind::Integer:
      return std::to_string(scalar.integer);
    case YamlKind::Boolean:
      return scalar.integer != 0 ? "true" : "false";
    default:
      return value.Scalar();
  }
}

// The key a path names: its last component, "\." read as ".".
std::string keyOfPath(const std::string& path) {
  std::size_t start = 0;
  // Searches backwards for the last point without a backslash before it. In "spec.ports[0].name"
  // that leaves "name"; a path without such a point is the key itself.
  for (std::size_t at = path.size(); at > 0; --at) {
    if (path[at - 1] == '.' && !(at >= 2 && path[at - 2] == '\\')) {
      start = at;
      break;
    }
  }
  std::string key;
  for (std::size_t at = start; at < path.size(); ++at) {
    // Skips only the backslash, and the next turn adds the point: "limits.amd\.com/gpu" gives the
    // key "amd.com/gpu".
    if (path[at] == '\\' && at + 1 < path.size() && path[at + 1] == '.')
      continue;
    key += path[at];
  }
  return key;
}

// Throws out of the whole validation, so the findings gathered up to then are lost with the local
// Checker.
[[noreturn]] void structuralFault(const std::string& path, const std::string& what) {
  throw TemplatingError("the rendered object cannot be checked: " + path + " " + what);
}

// The entries of a usable list that must each be mappings.
void requireMapping(const YAML::Node& entry, const std::string& path) {
  // typesEqual has looked only at the first entry, so a list of a mapping and then the number 5
  // gets this far. Without the throw, yamlMember would find nothing in the 5 and its members would
  // be reported as missing.
  if (!entry.IsMap())
    structuralFault(path, "is a " + nameForType(kindOf(entry)) + " and not a YAML object");
}

// The index serves the messages only; keyOfPath drops it with the rest of the path before the last
// point.
std::string indexed(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

class Checker {
 public:
  // Returns the member only if it passed all tests. Callers use that both as the condition for
  // going deeper and as the node to go on with.
  std::optional<YAML::Node> operator()(const YAML::Node& map, const std::string& path,
                                       const ExpectedKind& kind, const std::string& reason,
                                       const std::vector<AllowedValue>& allowed = {}) {
    return ValidateYamlObject(&findings, map, path, kind, reason, allowed);
  }

  // The check of a member that may be left out: an absent one is not reported.
  void ifPresent(const YAML::Node& map, const std::string& path, const ExpectedKind& kind,
                 const std::string& reason) {
    // Derives the key from the path just as ValidateYamlObject does, so the two look at the same
    // member. A member that is present goes through the full check.
    if (yamlMember(map, keyOfPath(path)).IsDefined())
      (*this)(map, path, kind, reason);
  }

  // A member that may be left out but must be a mapping when present: the mapping, or none
  // (with a finding when it is something else).
  std::optional<YAML::Node> optionalMap(const YAML::Node& map, const std::string& path) {
    // Here an absent member is fine and leaves no finding, in contrast to a call through
    // operator().
    const YAML::Node value = yamlMember(map, keyOfPath(path));
    if (!value.IsDefined())
      return std::nullopt;
    if (!value.IsMap()) {
      findings += path + " is not a map - invalid Kubernetes object\n";
      return std::nullopt;
    }
    return value;
  }

  // Open to the check functions, which add lines of their own for rules about more than one
  // member's kind, such as an empty list. Each line ends with a line break.
  std::string findings;
};

void checkInitContainers(Checker& check, const YAML::Node& podSpec) {
  const YAML::Node initContainers = yamlMember(podSpec, "initContainers");
  // Init containers are optional: an absent member, or one that is not a list, ends the check
  // without a finding.
  if (!initContainers.IsSequence())
    return;
  std::size_t index = 0;
  for (const YAML::Node& container : initContainers) {
    // The index goes up before an entry can be skipped, so the path always gives the entry's real
    // position.
    const std::string path = indexed("spec.template.spec.initContainers", index++);
    if (!container.IsMap())
      continue;
    const auto securityContext = check.optionalMap(container, path + ".securityContext");
    if (!securityContext)
      continue;
    check.ifPresent(*securityContext, path + ".securityContext.runAsUser", kInteger,
                    "Needed to ensure init container runs with the correct user ID");
    check.ifPresent(*securityContext, path + ".securityContext.runAsGroup", kInteger,
                    "Needed to ensure init container runs with the correct group ID");
  }
}

void checkLauncherContainer(Checker& check, const YAML::Node& container, const std::string& p) {
  check(container, p + ".image", kString,
        "Required to specify the Docker image to run for the container");
  check(container, p + ".command", kStrings,
        "Needed to override the default Docker container image command");
  // Compared in printed form, so a plain yes or on passes as well, whereas "true" in quotes
  // already fails as a string.
  const std::vector<AllowedValue> onlyTrue = {{YamlKind::Boolean, "true"}};
  check(container, p + ".stdin", kBoolean, "Needed to write stdin to the job", onlyTrue);
  check(container, p + ".stdinOnce", kBoolean, "Needed to write stdin to the job", onlyTrue);
  check(container, p + ".workingDir", kString,
        "Needed to override the default working directory of the Docker image");
  check(container, p + ".args", kStrings, "Needed to specify arguments to container process");
  if (const auto env = check(container, p + ".env", kObjects,
                             "Needed to specify environment variables for the container process")) {
    // typesEqual accepts an empty list for any entry kind, so emptiness needs a test of its own.
    // The loop below then has nothing to do.
    if (env->size() == 0)
      check.findings += p + ".env should not be empty in order to specify environment variables\n";
    std::size_t index = 0;
    for (const YAML::Node& variable : *env) {
      const std::string path = indexed(p + ".env", index++);
      requireMapping(variable, path);
      check(variable, path + ".name", kString, "Required to specify the environment variable name");
      check(variable, path + ".value", kString,
            "Required to specify the environment variable value");
    }
  }
  if (const auto resources = check(container, p + ".resources", kObject,
                                   "Needed to set resource limits for the job")) {
    if (const auto limits = check(*resources, p + ".resources.limits", kObject,
                                  "Needed to set resource limits for the job")) {
      check(*limits, p + ".resources.limits.cpu", kString, "Needed to set CPU limits for the job");
      check(*limits, p + ".resources.limits.memory", kString,
            "Needed to set memory limits for the job");
      // The backslash keeps the point inside the key. Without it keyOfPath would look for
      // "com/gpu".
      check(*limits, p + ".resources.limits.amd\\.com/gpu", kInteger,
            "Needed to request AMD GPUs for the job");
      check(*limits, p + ".resources.limits.nvidia\\.com/gpu", kInteger,
            "Needed to request NVIDIA GPUs for the job");
    }
  }
  if (const auto mounts = check(container, p + ".volumeMounts", kObjects,
                                "Needed to mount volumes into the container")) {
    std::size_t index = 0;
    for (const YAML::Node& mount : *mounts) {
      const std::string path = indexed(p + ".volumeMounts", index++);
      requireMapping(mount, path);
      check(mount, path + ".mountPath", kString,
            "Required to specify the mount path within the container");
      check(mount, path + ".name", kString,
            "Required to specify the name of the mount, which is defined in the "
            "spec.template.spec.volumes array");
      check(mount, path + ".readOnly", kBoolean,
            "Needed to specify if a mount should be readOnly - volume will never be mounted "
            "readOnly");
    }
  }
  // From here on the members are optional: an absent securityContext or capabilities ends the
  // check without a finding, and one that is not a mapping leaves a single finding.
  const auto securityContext = check.optionalMap(container, p + ".securityContext");
  if (!securityContext)
    return;
  const auto capabilities =
      check.optionalMap(*securityContext, p + ".securityContext.capabilities");
  if (!capabilities)
    return;
  check.ifPresent(*capabilities, p + ".securityContext.capabilities.add", kStrings,
                  "Needed to add Linux capabilities to the container");
  check.ifPresent(*capabilities, p + ".securityContext.capabilities.drop", kStrings,
                  "Needed to drop Linux capabilities from the container");
}

void checkContainers(Checker& check, const YAML::Node& podSpec) {
  const std::string path = "spec.template.spec.containers";
  const auto containers = check(podSpec, path, kObjects, "Required to specify Job containers");
  if (!containers)
    return;
  // Returns at once, so an empty list does not also get the finding about the missing launcher
  // container.
  if (containers->size() == 0) {
    check.findings += path + " array must not be empty\n";
    return;
  }
  std::size_t index = 0;
  for (const YAML::Node& container : *containers) {
    const std::string p = indexed(path, index++);
    requireMapping(container, p);
    check(container, p + ".name", kString, "Required to name the container");
    const YAML::Node name = yamlMember(container, "name");
    // IsScalar comes first because the name may be absent or a list, and neither has a scalar text
    // to compare.
    if (name.IsScalar() && resolve(name).kind == YamlKind::String &&
        name.Scalar() == kLauncherContainer) {
      checkLauncherContainer(check, container, p);
      // Stops at the first container with this name. Those before it have been checked for being a
      // mapping and having a name; those after it are not looked at.
      return;
    }
  }
  check.findings += path + " does not contain a container named " +
                    std::string(kLauncherContainer) +
                    " - this is required for the Launcher to function properly\n";
}

void checkPodSpec(Checker& check, const YAML::Node& podSpec) {
  const std::string p = "spec.template.spec";
  check(podSpec, p + ".restartPolicy", kString, "Used to ensure jobs do not restart after exiting",
        {{YamlKind::String, "Never"}});
  check(podSpec, p + ".shareProcessNamespace", kBoolean,
        "Used to ensure jobs can be stopped properly");
  check(podSpec, p + ".volumes", kObjects, "Needed to mount volumes into the Job's container");
  check(podSpec, p + ".nodeSelector", kObject,
        "Needed to ensure Launcher PlacementConstraints are honored");
  if (const auto securityContext =
          check(podSpec, p + ".securityContext", kObject,
                "Needed to ensure user and group IDs are set properly within the container")) {
    // In the pod's own security context these members are required, while checkInitContainers
    // accepts their absence.
    check(*securityContext, p + ".securityContext.runAsUser", kInteger,
          "Needed to ensure container runs with the correct user ID");
    check(*securityContext, p + ".securityContext.runAsGroup", kInteger,
          "Needed to ensure container runs with the correct group ID");
    check(*securityContext, p + ".securityContext.supplementalGroups", kIntegers,
          "Needed to ensure container runs with supplemental groups");
  }
  // Both functions get the whole pod spec and find their lists in it themselves, so neither
  // depends on the results above.
  checkInitContainers(check, podSpec);
  checkContainers(check, podSpec);
}

void checkPodTemplate(Checker& check, const YAML::Node& podTemplate) {
  const std::string p = "spec.template.metadata";
  const char* general =
      "Generally required to ensure various Launcher functionality works correctly";
  // The metadata and the pod spec are independent branches: a fault in one does not keep the other
  // from being checked.
  if (const auto metadata = check(podTemplate, p, kObject, general)) {
    check(*metadata, p + ".generateName", kString,
          "Generally required to ensure job names are unique");
    if (const auto annotations = check(*metadata, p + ".annotations", kObject, general)) {
      const std::string a = p + ".annotations";
      check(*annotations, a + ".stdin", kString, "Required to write stdin for the job");
      check(*annotations, a + ".user", kString,
            "Required to determine which user owns a job after restarting the Launcher");
      check(*annotations, a + ".name", kString,
            "Required to determine the name of the job after restarting the Launcher");
      check(*annotations, a + ".service_ports", kString,
            "Required to properly create the service for the Job after restarting the Launcher");
      check(*annotations, a + ".USER_TAG_0", kString,
            "User tags are required to determine the Job tags after restarting the Launcher");
    }
  }
  if (const auto podSpec = check(podTemplate, "spec.template.spec", kObject,
                                 "Required for all Kubernetes Job objects"))
    checkPodSpec(check, *podSpec);
}

}  // namespace

// Compares the text of each key, so a quoted and a plain key are the same, and the first match
// wins if a key occurs twice. The tree is only read, so asking for a missing member does not add
// it.
YAML::Node yamlMember(const YAML::Node& map, const std::string& key) {
  if (map.IsMap()) {
    for (const auto& entry : map) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key)
        return entry.second;
    }
  }
  // An undefined node can still be asked for its type, so callers such as checkInitContainers may
  // test IsSequence without testing IsDefined first. It is also the answer when `map` is not a
  // mapping.
  return YAML::Node(YAML::NodeType::Undefined);
}

YAML::Node readYamlObject(const std::string& text) {
  YAML::Node document;
  try {
    // A yaml-cpp node is a handle, and reset points this one at the parsed tree. Parser errors are
    // rethrown as TemplatingError, so callers have one type to catch.
    document.reset(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    throw TemplatingError(e.what());
  }
  // An empty text parses as null and is treated as an object without members. ValidateJobObject
  // then reports kind, metadata and spec as not found.
  if (document.IsNull())
    return YAML::Node(YAML::NodeType::Map);
  if (!document.IsMap())
    throw TemplatingError("the rendered template is a " + nameForType(kindOf(document)) +
                          " and not a YAML object");
  return document;
}

// The entry kind of a list is left as Any, so typesEqual looks at the first entry itself. Null and
// undefined nodes both become Null.
ExpectedKind kindOf(const YAML::Node& value) {
  switch (value.Type()) {
    case YAML::NodeType::Scalar:
      return {resolve(value).kind};
    case YAML::NodeType::Sequence:
      return {YamlKind::List, YamlKind::Any};
    case YAML::NodeType::Map:
      return {YamlKind::Map};
    default:
      return {YamlKind::Null};
  }
}

bool typesEqual(const ExpectedKind& expected, const YAML::Node& value, ExpectedKind* pKind) {
  *pKind = kindOf(value);
  // The kind found has been stored by now, so the caller can name it after a mismatch too. Null
  // matches nothing, not even an expected Null.
  if (pKind->kind == YamlKind::Null || pKind->kind != expected.kind)
    return false;
  // An empty list has no entry to compare and fits every list kind; where one is not wanted, the
  // caller has to test the size.
  if (expected.kind != YamlKind::List || value.size() == 0)
    return true;
  return kindOf(*value.begin()).kind == expected.element;
}

// Both the kind and the printed form must agree, so the text "0" does not match an allowed integer
// 0, but 0x0 does. The candidate's printed form is stored only when there is no match.
bool valueEqual(const YAML::Node& value, const AllowedValue& allowed, std::string* pPrinted) {
  if (value.IsScalar() && kindOf(value).kind == allowed.kind && printedValue(value) == allowed.text)
    return true;
  *pPrinted = allowed.text.empty() ? "<empty string>" : allowed.text;
  return false;
}

// The list of candidates is written out only when none matches. For three of them it reads "one of
// ClusterIP, LoadBalancer, NodePort"; a single one stands without "one of".
bool valuesAllowed(const YAML::Node& value, const std::vector<AllowedValue>& allowed,
                   std::string* pList) {
  std::string list;
  for (const AllowedValue& candidate : allowed) {
    std::string printed;
    if (valueEqual(value, candidate, &printed))
      return true;
    list += (list.empty() ? "" : ", ") + printed;
  }
  *pList = (allowed.size() > 1 ? "one of " : "") + list;
  return false;
}

std::string nameForType(const ExpectedKind& kind) {
  switch (kind.kind) {
    case YamlKind::Null:
      return "nil";
    case YamlKind::Boolean:
      return "boolean";
    case YamlKind::Integer:
      return "integer";
    case YamlKind::Decimal:
      return "decimal number";
    case YamlKind::String:
      return "string";
    case YamlKind::Map:
      return "YAML object";
    case YamlKind::List:
      // A list read from a document has the entry kind Any, so a mismatch names it "array of type
      // values".
      return "array of " + nameForType({kind.element}) + "s";
    case YamlKind::Any:
      break;
  }
  return "type value";
}

std::optional<YAML::Node> ValidateYamlObject(std::string* pFindings, const YAML::Node& map,
                                             const std::string& path, const ExpectedKind& expected,
                                             const std::string& reason,
                                             const std::vector<AllowedValue>& allowed) {
  const YAML::Node value = yamlMember(map, keyOfPath(path));
  if (!value.IsDefined()) {
    *pFindings += path + " not found - " + reason + "\n";
    return std::nullopt;
  }
  // Has to run before typesEqual, which would turn a null first entry into an ordinary finding
  // about the wrong kind. A list such as [null] throws here instead.
  if (expected.kind == YamlKind::List && value.IsSequence() && value.size() != 0 &&
      kindOf(*value.begin()).kind == YamlKind::Null)
    structuralFault(indexed(path, 0), "is nil");
  ExpectedKind found;
  // Ends the check at a wrong kind, so a member gets one finding at most and the allowed values
  // are compared only with a value of the right kind.
  if (!typesEqual(expected, value, &found)) {
    *pFindings += path + " is a " + nameForType(found) + " and not a " + nameForType(expected) +
                  " - invalid Kubernetes object\n";
    return std::nullopt;
  }
  std::string list;
  if (!allowed.empty() && !valuesAllowed(value, allowed, &list)) {
    *pFindings +=
        path + " should be " + list + " but is " + printedValue(value) + " - " + reason + "\n";
    return std::nullopt;
  }
  return value;
}

// Returns the findings, one to a line, or an empty text if there are none. A wrong kind does not
// stop the walk, so metadata and spec are still reported on.
std::string ValidateJobObject(const YAML::Node& job) {
  Checker check;
  check(job, "kind", kString, "Required to specify that this object is a Job",
        {{YamlKind::String, "Job"}});
  if (const auto metadata =
          check(job, "metadata", kObject, "Required to ensure job names are unique"))
    check(*metadata, "metadata.generateName", kString, "Required to ensure job names are unique");
  if (const auto spec = check(job, "spec", kObject, "Required for all Kubernetes Job objects")) {
    // The allowed value is compared as printed, so 0 has to be written here in decimal, while the
    // document may also use 0x0.
    check(*spec, "spec.backoffLimit", kInteger, "Used to ensure jobs do not restart after exiting",
          {{YamlKind::Integer, "0"}});
    if (const auto podTemplate =
            check(*spec, "spec.template", kObject, "Required for all Kubernetes Job objects"))
      checkPodTemplate(check, *podTemplate);
  }
  return check.findings;
}

std::string ValidateServiceObject(const YAML::Node& service) {
  Checker check;
  const char* mapsToJob = "Required to ensure Services map to the correct Job";
  check(service, "kind", kString, "Required to specify that this object is a Service",
        {{YamlKind::String, "Service"}});
  if (const auto metadata = check(service, "metadata", kObject, mapsToJob)) {
    check(*metadata, "metadata.name", kString, mapsToJob);
    if (const auto labels = check(*metadata, "metadata.labels", kObject, mapsToJob))
      check(*labels, "metadata.labels.job-name", kString, mapsToJob);
  }
  const auto spec = check(service, "spec", kObject, "Required for all Kubernetes Service objects");
  // Nothing below can be looked up without a spec, so the findings so far are the result.
  if (!spec)
    return check.findings;
  if (const auto ports = check(*spec, "spec.ports", kObjects,
                               "Required to specify the ports to expose for the Service")) {
    if (ports->size() == 0)
      check.findings +=
          "spec.ports should not be empty in order to specify exposed ports for the "
          "Service\n";
    std::size_t index = 0;
    for (const YAML::Node& port : *ports) {
      const std::string p = indexed("spec.ports", index++);
      // Throws for an entry after the first that is no mapping; a first entry of the wrong kind
      // has already been reported by the check of the list.
      requireMapping(port, p);
      check(port, p + ".name", kString, "Required to specify the name of an exposed port");
      check(port, p + ".protocol", kString,
            "Required to specify the protocol of an exposed port (TCP or UDP)");
      check(port, p + ".port", kInteger,
            "Generally required to specify the port to expose, and should be set to targetPort");
      check(port, p + ".targetPort", kInteger, "Required to specify the port to expose");
    }
  }
  if (const auto selector = check(*spec, "spec.selector", kObject, mapsToJob))
    check(*selector, "spec.selector.job-name", kString, mapsToJob);
  check(*spec, "spec.clusterIP", kString,
        "Required to be empty to ensure that Kubernetes auto-generates a front-end port for the "
        "Service",
        {{YamlKind::String, ""}});
  check(*spec, "spec.type", kString,
        "Required to specify the type of the Kubernetes Service (currently only ClusterIP, "
        "LoadBalancer, and Nodeport are supported by the Launcher)",
        {{YamlKind::String, "ClusterIP"},
         {YamlKind::String, "LoadBalancer"},
         {YamlKind::String, "NodePort"}});
  return check.findings;
}

}  // namespace template_engine
