/*
 * Looks through a job for settings that would give its init containers or its pod more than its
 * main container has, and returns a message naming the first one found, or nothing.
 * findMetadataPrivilege judges the labels and annotations of the job's metadata itself, then hands
 * the rest of the "job" and "pod" parts to FragmentWalk, which descends through objects and arrays
 * and applies a check at each guarded field. The yardstick is the main container: mainContainerOf
 * gives its user, group and capabilities, and mainContainerBounds its resource amounts.
 */
#include <kubernetes_plugin/JobPodPrivileges.hpp>

#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonUtils.hpp>

#include <plugin_sdk/ResourceProfiles.hpp>

#include <kubernetes_plugin/Api.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

using core::json::Array;
using core::json::Object;
using core::json::Type;
using core::json::Value;
using Refusal = std::optional<std::string>;

// What the main container is given.
struct MainContainer {
  std::optional<int> user;   // set: never root (a job cannot ask for user 0)
  std::optional<int> group;  // likewise
  std::set<std::string> capabilities;
};

// Brings capability names to one form, upper case without the "CAP_" prefix, so that
// "cap_net_admin" and "NET_ADMIN" compare as equal. Both sides of a comparison have to go through
// it.
std::string capabilityName(const std::string& text) {
  std::string name;
  // The cast to unsigned char is needed because std::toupper is undefined for the negative values
  // that a char above 0x7F can have.
  for (char c : text)
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name.rfind("CAP_", 0) == 0 ? name.substr(4) : name;
}

MainContainer mainContainerOf(const Job& job) {
  MainContainer main;
  // Without container settings the user and group stay unset, which switches off the root checks
  // that depend on them, and no capability may be added.
  if (!job.container)
    return main;
  main.user = job.container->runAsUserId;
  main.group = job.container->runAsGroupId;
  for (const std::string& capability : job.container->capabilitiesAdd)
    main.capabilities.insert(capabilityName(capability));
  return main;
}

// A check returns this text to refuse a field and std::nullopt to let it pass, so `if (Refusal
// refused = ...)` is taken when something was refused.
Refusal refusal(const std::string& field, const std::string& why) {
  return field + " is not allowed: " + why;
}

// ".name" for a plain name, ["name"] for any other key (label keys hold dots and slashes).
using core::json::elementPath;
using core::json::memberPath;

// How Kubernetes spells every field name (and the keys of labels, annotations and resources).
bool isPrintableAscii(std::string_view key) {
  // A byte above 0x7F is caught whether char is signed or not: it is then either negative, and so
  // below 0x20, or above 0x7E.
  for (char c : key) {
    if (c < 0x20 || c > 0x7E)
      return false;
  }
  return true;
}

// The first key outside printable ASCII in `value`, named from `path`.
Refusal findKeyOutsideAscii(const Value& value, const std::string& path) {
  // caseVariant folds case byte by byte, so it cannot match a non-ASCII letter that Unicode
  // folding equates with an ASCII one, such as the long s with "s". Refusing these keys first
  // closes that gap.
  const std::optional<std::string> key = core::json::findMemberName(
      value, [](std::string_view name) { return !isPrintableAscii(name); }, path);
  if (!key)
    return std::nullopt;
  return refusal(*key, "Kubernetes spells its field names in printable ASCII");
}

bool isNumber(const Value& value) {
  return value.getType() == Type::INTEGER || value.getType() == Type::REAL;
}

// Compared as a double, so that 0 and 0.0 both count as root. The type test comes first, so a text
// such as "0" is not a root ID here; callers refuse non-numbers separately.
bool isRootId(const Value& value) {
  return isNumber(value) && value.getDouble() == 0;
}

// Only the boolean false passes. The text "false", the number 0 and null do not.
bool isFalse(const Value& value) {
  return value.getType() == Type::BOOLEAN && !value.getBool();
}

std::string lowered(const std::string& text) {
  std::string lower;
  for (char c : text)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A key that differs from one of `guarded` only in case: an API server that matches field names
// without regard to case would read it as that field, past the check made on the exact name.
template <typename Names>
Refusal caseVariant(const std::string& key, const std::string& field, const Names& guarded) {
  // With "hostPID" guarded, "hostpid" is refused while "hostPID" itself passes on to the check for
  // that field. Callers run this before they look a key up by its exact name.
  const std::string lower = lowered(key);
  for (const std::string& name : guarded) {
    if (key != name && lower == lowered(name))
      return refusal(field, "the API server may read it as " + name);
  }
  return std::nullopt;
}

const char kRunsUnprivileged[] = "the job's containers run unprivileged";
const char kNotRoot[] = "the job's container does not run as root";
const char kNotShared[] = "the job's pod does not share the node's namespaces";

// A seccomp or AppArmor profile: the runtime's own or one of the node's, never none. Every
// "type" counts: an object may name one twice.
Refusal checkProfile(const Value& value, const std::string& path) {
  // Built up front because three outcomes share it: a value that is no object, a "type" outside
  // the two allowed ones, and no "type" at all.
  const Refusal unconfined = refusal(path, "the job's containers keep the runtime's confinement");
  if (!value.isObject())
    return unconfined;
  static const std::vector<std::string> keys = {"type", "localhostProfile"};
  bool typed = false;
  for (const Object::Member& entry : value.getObject()) {
    if (Refusal refused = caseVariant(entry.getName(), memberPath(path, entry.getName()), keys))
      return refused;
    if (entry.getName() != "type")
      continue;
    const Value type = entry.getValue();
    if (!type.isString() ||
        (type.getString() != "RuntimeDefault" && type.getString() != "Localhost"))
      return unconfined;
    // The loop goes on after a good "type", so a second one in the same object is judged as well.
    typed = true;
  }
  return typed ? std::nullopt : unconfined;
}

Refusal checkCapabilities(const Value& value, const std::string& path, const MainContainer& main) {
  if (!value.isObject())
    return refusal(path, "expected an object of \"add\" and \"drop\"");
  static const std::vector<std::string> keys = {"add", "drop"};
  for (const Object::Member& entry : value.getObject()) {
    const std::string field = memberPath(path, entry.getName());
    const Value list = entry.getValue();
    if (Refusal refused = caseVariant(entry.getName(), field, keys))
      return refused;
    // Dropping a capability can only narrow what a container may do, so the contents of this list
    // are not examined.
    if (entry.getName() == "drop")
      continue;
    if (entry.getName() != "add" || !list.isArray())
      return refusal(field, "expected a list of capabilities to add or drop");
    const Array added = list.getArray();
    for (std::size_t i = 0; i < added.getSize(); ++i) {
      const Value capability = added[i];
      // If the job's container is given NET_ADMIN, then "CAP_NET_ADMIN" passes here and
      // "SYS_ADMIN" is refused. With no capabilities given, any entry in the list is refused.
      if (!capability.isString() ||
          main.capabilities.count(capabilityName(capability.getString())) == 0) {
        return refusal(elementPath(field, i),
                       "only the capabilities the job's container is given can be added");
      }
    }
  }
  return std::nullopt;
}

// A container's or a pod's security context, by what each key may ask for; a key not listed
// could widen what the containers may do, so it is refused too.
Refusal checkSecurityContext(const Value& value, const std::string& path,
                             const MainContainer& main) {
  if (!value.isObject())
    return refusal(path, "expected an object");
  using Check = std::function<Refusal(const Value&, const std::string&)>;
  // Built on each call because several lambdas hold a reference to this call's `main`; a static
  // map would keep the reference of the first call after that object is gone.
  const std::map<std::string, Check> checks = {
      {"privileged",
       [](const Value& v, const std::string& p) {
         return isFalse(v) ? Refusal() : refusal(p, kRunsUnprivileged);
       }},
      {"allowPrivilegeEscalation",
       [](const Value& v, const std::string& p) {
         return isFalse(v) ? Refusal() : refusal(p, "the job's containers cannot gain privileges");
       }},
      {"readOnlyRootFilesystem", [](const Value&, const std::string&) { return Refusal(); }},
      {"runAsNonRoot",
       [&main](const Value& v, const std::string& p) {
         // true is accepted in any case. false is accepted only if the main container has no user
         // set, since it then makes no promise of running as non-root.
         if (v.getType() == Type::BOOLEAN && (v.getBool() || !main.user))
           return Refusal();
         return refusal(p, kNotRoot);
       }},
      {"runAsUser",
       [&main](const Value& v, const std::string& p) {
         // A nonzero number passes even if it differs from the main container's user. Zero is
         // refused only when that user is set.
         if (!isNumber(v) || (main.user && isRootId(v)))
           return refusal(p, kNotRoot);
         return Refusal();
       }},
      {"runAsGroup",
       [&main](const Value& v, const std::string& p) {
         if (!isNumber(v) || (main.group && isRootId(v)))
           return refusal(p, "the job's container does not run in the root group");
         return Refusal();
       }},
      {"capabilities",
       [&main](const Value& v, const std::string& p) { return checkCapabilities(v, p, main); }},
      {"seccompProfile", checkProfile},
      {"appArmorProfile", checkProfile},
      {"procMount",
       [](const Value& v, const std::string& p) {
         if (v.isString() && v.getString() == "Default")
           return Refusal();
         return refusal(p, "the job's containers see the masked /proc");
       }},
  };
  // Taken from the map itself, so that a setting added to `checks` gets its case variants refused
  // without a second list to maintain.
  std::vector<std::string> keys;
  for (const auto& [key, check] : checks)
    keys.push_back(key);
  for (const Object::Member& entry : value.getObject()) {
    const std::string field = memberPath(path, entry.getName());
    if (Refusal refused = caseVariant(entry.getName(), field, keys))
      return refused;
    auto check = checks.find(entry.getName());
    if (check == checks.end())
      return refusal(field, "the job's containers are given no such setting");
    // Null gets no special treatment at this level, unlike in walkMembers: the check for the key
    // decides, and for "privileged" it refuses null.
    if (Refusal refused = check->second(entry.getValue(), field))
      return refused;
  }
  return std::nullopt;
}

// The labels by which the plugin tells its own Jobs, pods and Services from any other.
bool isPluginLabel(const std::string& key) {
  return key == kJobNameLabel || key == kSubmissionIdLabel || key == kInstanceIdLabel ||
         key == kManagedByLabel || key == pullSecretManagedByLabel();
}

Refusal checkLabels(const Value& value, const std::string& path) {
  // Anything but an object holds no label keys, so there is nothing to refuse.
  if (!value.isObject())
    return std::nullopt;
  for (const Object::Member& entry : value.getObject()) {
    if (isPluginLabel(entry.getName()))
      return refusal(memberPath(path, entry.getName()),
                     "the plugin finds its own objects by this label");
  }
  return std::nullopt;
}

// The annotations by which a pod's containers leave the runtime's confinement.
Refusal checkPodAnnotations(const Value& value, const std::string& path) {
  if (!value.isObject())
    return std::nullopt;
  static const char* const confinementKeys[] = {"container.apparmor.security.beta.kubernetes.io/",
                                                "container.seccomp.security.alpha.kubernetes.io/",
                                                "seccomp.security.alpha.kubernetes.io/pod"};
  for (const Object::Member& entry : value.getObject()) {
    const std::string& key = entry.getName();
    const Value annotation = entry.getValue();
    for (const char* prefix : confinementKeys) {
      // rfind with position 0 tests for a prefix. The keys ending in a slash are followed by a
      // container's name, so "container.apparmor.security.beta.kubernetes.io/main" matches. Other
      // values under these keys pass.
      if (key.rfind(prefix, 0) == 0 && annotation.isString() &&
          annotation.getString() == "unconfined")
        return refusal(memberPath(path, key),
                       "the job's containers keep the runtime's confinement");
    }
  }
  return std::nullopt;
}

// The fields of a pod specification the walk below judges, wherever they stand.
const std::vector<std::string>& guardedFields() {
  // A key that walkMembers branches on has to be listed here too. Otherwise a spelling that
  // differs in case would be walked as an ordinary member and miss its check.
  static const std::vector<std::string> fields = {
      "securityContext", "hostNetwork",  "hostPID",       "hostIPC", "hostPath",
      "hostPort",        "volumeMounts", "volumeDevices", "image",   "resources"};
  return fields;
}

// The amount of a quantity text: a decimal number, then an SI suffix (n, u, m, k, M, G, T, P,
// E), a binary one (Ki ... Ei) or an exponent (e3, E-2), as the API server reads it, spaces
// around it ignored. The digits are taken as an integer and scaled by an exact power of ten
// (divided for a fraction), so that "4000m", "4" and "4.0" are the same amount.
std::optional<long double> quantityAmount(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::size_t at = 0;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+'))
    ++at;
  long double digits = 0;
  long exponent = 0;
  bool any = false;
  bool point = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    // Only the first point is taken. A second one ends the number and becomes part of the suffix,
    // which then matches nothing, so "1.2.3" is no quantity.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9')
      break;
    any = true;
    // The point only shifts the exponent: "1.5" gives digits 15 and exponent -1, and "4000m" gives
    // 4000 with the exponent lowered to -3 by its suffix.
    digits = digits * 10 + (c - '0');
    if (point)
      --exponent;
  }
  // At least one digit is required, so an empty text, a lone sign and a lone point are not
  // quantities.
  if (!any)
    return std::nullopt;
  const std::string_view suffix = text.substr(at);
  int binary = 0;
  static const std::map<std::string_view, int> decimal = {
      {"", 0},  {"n", -9}, {"u", -6}, {"m", -3}, {"k", 3},
      {"M", 6}, {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  static const std::map<std::string_view, int> binaries = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30},
                                                           {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  // This lookup has to precede the exponent branch: "1E" is an SI suffix, while "1E3" is found in
  // neither map and reads as an exponent. An empty suffix is found here too, which makes suffix[0]
  // below valid.
  if (auto found = decimal.find(suffix); found != decimal.end()) {
    exponent += found->second;
  } else if (auto two = binaries.find(suffix); two != binaries.end()) {
    binary = two->second;
  } else if (suffix[0] == 'e' || suffix[0] == 'E') {
    std::string_view power = suffix.substr(1);
    const bool down = !power.empty() && power[0] == '-';
    if (!power.empty() && (power[0] == '-' || power[0] == '+'))
      power.remove_prefix(1);
    // Six digits at most keep the value under a million, so that the sum below cannot overflow a
    // long.
    if (power.empty() || power.size() > 6)
      return std::nullopt;
    long value = 0;
    for (char c : power) {
      if (c < '0' || c > '9')
        return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // Added to what the point and digits gave: "1.5e3" has 15 and -1, the exponent becomes 2, and
    // the amount is 1500.
    exponent += down ? -value : value;
  } else {
    return std::nullopt;
  }
  const long double scale = std::pow(10.0L, static_cast<long double>(std::labs(exponent)));
  long double amount = exponent < 0 ? digits / scale : digits * scale;
  // Multiplies by a power of two and leaves the amount alone when `binary` is 0. "1.5Gi" is 1.5
  // times 2 to the 30th, or 1610612736.
  amount = std::ldexp(amount, binary);
  return negative ? -amount : amount;
}

const char* const kResourceLists[] = {"limits", "requests"};

// Every part of a pod specification that a template may copy from the job's values.
class FragmentWalk {
 public:
  // The walk keeps references to all three arguments, so they must outlive it.
  FragmentWalk(const MainContainer& main, const std::set<std::string>& volumes,
               const std::optional<ResourceBounds>& bounds)
      : main_(main), volumes_(volumes), bounds_(bounds) {}

  // Descends without judging anything itself. Elements of an array are walked in order, scalars
  // end the descent, and `path` grows with each step so that a refusal can name the exact field.
  Refusal walk(const Value& value, const std::string& path) {
    if (value.isArray()) {
      const Array array = value.getArray();
      for (std::size_t i = 0; i < array.getSize(); ++i) {
        if (Refusal refused = walk(array[i], elementPath(path, i)))
          return refused;
      }
      return std::nullopt;
    }
    if (!value.isObject())
      return std::nullopt;
    // Nothing is skipped below the top level: a key passed over there is still visited when it
    // stands deeper in the fragment.
    return walkMembers(value.getObject(), path, {});
  }

  // The members of `object` but those named in `skipped`.
  Refusal walkMembers(const Object& object, const std::string& path,
                      const std::set<std::string>& skipped) {
    // Goes through the members one by one instead of looking keys up, so that both occurrences of
    // a key named twice are judged.
    for (const Object::Member& entry : object) {
      const std::string& key = entry.getName();
      if (skipped.count(key) != 0)
        continue;
      const std::string field = memberPath(path, key);
      const Value member = entry.getValue();
      // Comes before the null test, so a miscased guarded key is refused even when its value is
      // null.
      if (Refusal refused = caseVariant(key, field, guardedFields()))
        return refused;
      // An absent setting, as the API server reads it.
      if (member.isNull())
        continue;
      Refusal refused;
      if (key == "securityContext") {
        refused = checkSecurityContext(member, field, main_);
      } else if (key == "hostNetwork" || key == "hostPID" || key == "hostIPC") {
        // An explicit false is the default and passes; true or a value of another type is refused.
        if (!isFalse(member))
          refused = refusal(field, kNotShared);
      } else if (key == "hostPort") {
        // Port 0 stands for no host port, so it passes like an absent field.
        if (!isNumber(member) || member.getDouble() != 0)
          refused = refusal(field, "the job's containers take no port of the node's own");
      } else if (key == "hostPath") {
        // No value but null gets past this key, whatever path it names.
        refused = refusal(field, "the job's volumes are those of its mounts");
      } else if (key == "volumeMounts" || key == "volumeDevices") {
        refused = checkVolumeMounts(member, field);
      } else if (key == "resources" && bounds_) {
        // Without bounds this branch is not taken, and resources are walked like any other member.
        // The name is read from `object`, because "name" stands beside "resources" and not inside
        // it.
        refused = checkResources(member, field, containerName(object));
      } else {
        // Keys with no rule of their own, such as "containers" or "spec", are searched for guarded
        // fields further down.
        refused = walk(member, field);
      }
      if (refused)
        return refused;
    }
    return std::nullopt;
  }

 private:
  Refusal checkVolumeMounts(const Value& value, const std::string& path) {
    if (!value.isArray())
      return refusal(path, "expected a list");
    const Array mounts = value.getArray();
    for (std::size_t i = 0; i < mounts.getSize(); ++i) {
      const std::string field = elementPath(path, i);
      if (!mounts[i].isObject())
        return refusal(field, "expected an object");
      // Every "name": an object may name one twice.
      static const std::vector<std::string> keys = {"name"};
      bool named = false;
      for (const Object::Member& entry : mounts[i].getObject()) {
        if (Refusal refused =
                caseVariant(entry.getName(), memberPath(field, entry.getName()), keys))
          return refused;
        if (entry.getName() != "name")
          continue;
        const Value name = entry.getValue();
        if (!name.isString() || volumes_.count(name.getString()) == 0)
          return refusal(field + ".name", "the job defines no volume of that name");
        named = true;
      }
      // A mount that names no volume is refused like one that names an unknown volume.
      if (!named)
        return refusal(field + ".name", "the job defines no volume of that name");
      // The name is settled by now; this looks for guarded fields in the mount's other members.
      if (Refusal refused = walk(mounts[i], field))
        return refused;
    }
    return std::nullopt;
  }

  // The "name" of the container (or pod) whose members are `object`, as a message names it.
  static std::string containerName(const Object& object) {
    // Used for the message alone, so an absent name or one that is not a text falls back to a
    // general wording instead of causing a refusal.
    auto name = object.find("name");
    if (name == object.end() || !(*name).getValue().isString())
      return "a container";
    return "container \"" + (*name).getValue().getString() + "\"";
  }

  // A container's requests and limits: none above what the main container may have.
  Refusal checkResources(const Value& value, const std::string& path, const std::string& owner) {
    if (!value.isObject())
      return refusal(path, "expected an object of \"limits\" and \"requests\"");
    static const std::vector<std::string> keys(std::begin(kResourceLists),
                                               std::end(kResourceLists));
    for (const Object::Member& entry : value.getObject()) {
      const std::string field = memberPath(path, entry.getName());
      if (Refusal refused = caseVariant(entry.getName(), field, keys))
        return refused;
      if (entry.getName() != "limits" && entry.getName() != "requests")
        return refusal(field, "the job's containers are given no such setting");
      const Value list = entry.getValue();
      // A null list asks for nothing, so it passes.
      if (list.isNull())
        continue;
      if (!list.isObject())
        return refusal(field, "expected an object of resources and their quantities");
      for (const Object::Member& resource : list.getObject()) {
        const std::string at = memberPath(field, resource.getName());
        // Null reads as 0 and so stays within any bound that is not negative. A text that cannot
        // be read as a quantity is refused even if the resource is unbounded.
        const std::optional<long double> amount = readQuantity(resource.getValue());
        if (!amount)
          return refusal(at, "expected a quantity");
        auto bound = bounds_->find(resource.getName());
        // The map has three cases: an entry without an amount means no limit, an entry with an
        // amount is the ceiling, and no entry means that the main container has none of this
        // resource.
        if (bound != bounds_->end() && !bound->second.amount)
          continue;
        // Requests and limits are both held to the same ceiling, and an equal amount passes. With
        // a ceiling of "2", "2000m" passes and "2.5" does not. A resource without an entry passes
        // only at zero or less.
        if (bound == bounds_->end() ? *amount <= 0 : *amount <= *bound->second.amount)
          continue;
        return refusal(
            at, owner + " may not have more " + resource.getName() +
                    " than the job's main container (" +
                    (bound == bounds_->end() ? std::string("none") : bound->second.text) + ")");
      }
    }
    return std::nullopt;
  }

  // Held by reference, like the two members below, because a walk lives only as long as one turn
  // of the loop in findMetadataPrivilege.
  const MainContainer& main_;
  const std::set<std::string>& volumes_;
  const std::optional<ResourceBounds>& bounds_;
};

}  // namespace

std::optional<std::string> findInitContainerPrivilege(const Job& job) {
  const MainContainer main = mainContainerOf(job);
  for (std::size_t i = 0; i < job.initContainers.size(); ++i) {
    const InitContainer& init = job.initContainers[i];
    const std::string path = elementPath("initContainers", i);
    // Root is refused only when the main container has a user set; the group below is judged on
    // its own in the same way.
    if (main.user && init.runAsUserId == 0)
      return refusal(path + ".runAsUserId", kNotRoot);
    if (main.group && init.runAsGroupId == 0)
      return refusal(path + ".runAsGroupId", "the job's container does not run in the root group");
  }
  return std::nullopt;
}

std::optional<long double> readQuantity(const Value& value) {
  // The API server reads a number as the quantity of its text, and null as none.
  if (value.isNull())
    return 0;
  // The number is written out as text and read by the same parser as a string, so 2 and "2" give
  // the same amount.
  if (value.getType() == Type::INTEGER || value.getType() == Type::REAL)
    return quantityAmount(value.write());
  if (!value.isString())
    return std::nullopt;
  return quantityAmount(value.getString());
}

ResourceBounds mainContainerBounds(const Job& job, double cpuLimitMax, double memoryLimitMax) {
  // As the job template and the Job object read the limits: a type named twice counts as the
  // later one.
  std::map<std::string, std::string> limits;
  for (const ResourceLimit& limit : job.resourceLimits)
    limits[limit.type] = limit.value;
  // Keeps the text beside the amount, since refusal messages quote it. A text that is not a
  // quantity gives a bound of 0, so that nothing above zero passes rather than everything.
  const auto bound = [](const std::string& text) {
    return ResourceBound{quantityAmount(text).value_or(0), text};
  };
  ResourceBounds bounds;
  auto cpu = limits.find(kCpuLimitType);
  // The job's own limit comes first, then the maximum passed in if it is above 0. With neither,
  // the default ResourceBound has no amount, which checkResources reads as unlimited.
  if (cpu != limits.end())
    bounds["cpu"] = bound(cpu->second);
  else
    bounds["cpu"] = cpuLimitMax > 0 ? bound(formatLimitValue(cpuLimitMax)) : ResourceBound{};
  // The main container's memory is given in MB.
  auto memory = limits.find(kMemoryLimitType);
  // The "M" is decimal: a limit of 2048 becomes 2048000000 bytes. An init container asking for
  // "2Gi", or 2147483648, is therefore above it.
  if (memory != limits.end())
    bounds["memory"] = bound(memory->second + "M");
  else
    bounds["memory"] =
        memoryLimitMax > 0 ? bound(formatLimitValue(memoryLimitMax) + "M") : ResourceBound{};
  const std::pair<const char*, const char*> gpus[] = {{kNvidiaGpusType, "nvidia.com/gpu"},
                                                      {kAmdGpusType, "amd.com/gpu"}};
  // GPUs have no fallback. A type the job sets no limit for gets no entry, and checkResources then
  // refuses any positive amount of it.
  for (const auto& [type, resource] : gpus) {
    auto count = limits.find(type);
    if (count != limits.end()) {
      // A count that does not parse becomes 0. The text is made from the parsed amount, so the
      // message shows the value that was compared.
      const double amount = core::safe_convert::parseDoubleOr(count->second, 0);
      bounds[resource] = ResourceBound{amount, formatLimitValue(amount)};
    }
  }
  return bounds;
}

std::optional<std::string> findMetadataPrivilege(const Job& job,
                                                 const std::set<std::string>& volumeNames,
                                                 const std::optional<ResourceBounds>& bounds) {
  const MainContainer main = mainContainerOf(job);
  static const std::vector<std::string> lookedUp = {"labels", "annotations"};
  for (const Object::Member& part : job.metadata) {
    const std::string& name = part.getName();
    const Value value = part.getValue();
    // Parts with other names and parts that are not objects are passed over.
    if (!value.isObject() || (name != "job" && name != "pod" && name != "service"))
      continue;
    const std::string path = "metadata." + name;
    // Runs before the comparisons by name below, which rely on keys being plain ASCII.
    if (Refusal refused = findKeyOutsideAscii(value, path))
      return refused;
    const Object fragment = value.getObject();
    // The lookups below use the exact names "labels" and "annotations", so a key such as "Labels"
    // has to be refused first or its contents would not get the label check.
    for (const Object::Member& entry : fragment) {
      if (Refusal refused =
              caseVariant(entry.getName(), memberPath(path, entry.getName()), lookedUp))
        return refused;
    }
    auto labels = fragment.find("labels");
    if (labels != fragment.end()) {
      if (Refusal refused = checkLabels((*labels).getValue(), path + ".labels"))
        return refused;
    }
    auto annotations = fragment.find("annotations");
    // Only a pod's annotations can change how its containers are confined, so those of the other
    // parts are not examined.
    if (name == "pod" && annotations != fragment.end()) {
      if (Refusal refused = checkPodAnnotations((*annotations).getValue(), path + ".annotations"))
        return refused;
    }
    // Whatever else of the Job's or the pod's a template takes from here, such as the pod's
    // init containers.
    if (name == "service")
      continue;
    FragmentWalk fragments(main, volumeNames, bounds);
    // Labels and annotations have free-form keys, so the walk must leave them out: it would refuse
    // a label called "Image" as a variant of the field "image".
    if (Refusal refused = fragments.walkMembers(fragment, path, {"labels", "annotations"}))
      return refused;
  }
  return std::nullopt;
}

std::optional<std::string> findMountSourceKeyOutsideAscii(const Job& job) {
  // Shared by the job's own mounts and those of its init containers; `path` tells the two apart in
  // the message.
  const auto check = [](const std::vector<Mount>& mounts,
                        const std::string& path) -> std::optional<std::string> {
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      const MountSource& source = mounts[i].mountSource;
      // Only a passthrough mount carries a JSON source whose keys need this check, so mounts with
      // another typed source, or with none, are skipped.
      if (!source.typedSource || !std::holds_alternative<PassthroughMount>(*source.typedSource))
        continue;
      if (Refusal refused =
              findKeyOutsideAscii(std::get<PassthroughMount>(*source.typedSource).source,
                                  elementPath(path, i) + ".mountSource.source"))
        return refused;
    }
    return std::nullopt;
  };
  if (Refusal refused = check(job.mounts, "mounts"))
    return refused;
  for (std::size_t i = 0; i < job.initContainers.size(); ++i) {
    if (Refusal refused =
            check(job.initContainers[i].mounts, elementPath("initContainers", i) + ".mounts"))
      return refused;
  }
  return std::nullopt;
}

// Collects the names in the form findMetadataPrivilege takes as `volumeNames`. A volume that is no
// object or has no text name adds nothing, so no mount can match it, and repeated names collapse
// into one.
std::set<std::string> volumeNamesOf(const Array& volumes) {
  std::set<std::string> names;
  for (const Value& volume : volumes) {
    if (!volume.isObject())
      continue;
    const Object object = volume.getObject();
    auto name = object.find("name");
    if (name != object.end() && (*name).getValue().isString())
      names.insert((*name).getValue().getString());
  }
  return names;
}

}  // namespace job_launcher::impls::kubernetes
