/*
 * Runs the validator over small configuration directories and compares the findings it leaves on
 * the resulting tree with exact expected lists. A table case starts from a shared set of base
 * files, may replace some of them, and then validates either the loaded tree alone or that tree
 * merged with a posted JSON body. Bodies and expected texts hold @sha:file@ marks that withDigests
 * resolves against the directory, so the files have to be written first. Separate tests cover
 * bodies that cannot be read, the wording of range limits, and a swap of two names carried through
 * to the saved file.
 */
#include <gtest/gtest.h>

#include <map>

#include <pannet/Messages.hpp>
#include <pannet/Validation.hpp>

#include "PannetTestSupport.hpp"

namespace {

using namespace pannet_test;

// This state must stay free of findings, since the row "current files pass" validates it as it is.
// The files depend on each other: the Slurm profile "*" names the resource profile "small", so
// removing or renaming [small] makes that profile invalid too. The order small, large also shows
// up in expected messages and key lists.
const std::map<std::string, std::string> kBaseFiles = {
    {"database.conf", "provider = sqlite\nport = 5432\n"},
    {"launcher.kubernetes.profiles.conf", "[*]\ncpu-request-ratio = 0.5\n"},
    {"launcher.slurm.resources.conf",
     "[small]\ncpus = 1\nmem-mb = 100\n[large]\ncpus = 8\nmem-mb = 800\n"},
    {"launcher.slurm.profiles.conf", "[*]\nresource-profiles = small\n"},
};

// These paths start below the root section, as posted and sectionAt take them. The paths in
// findings are the same keys with "root/" in front.
const std::vector<std::string> kInternalDb = {"halvery", "database", "internalDatabase"};
const std::vector<std::string> kSlurmResources = {"distributedWorkloads", "slurm",
                                                  "resourceProfiles"};
const std::vector<std::string> kSlurmProfiles = {"distributedWorkloads", "slurm",
                                                 "userGroupProfiles"};
const std::vector<std::string> kKubeProfiles = {"distributedWorkloads", "kubernetes",
                                                "userGroupProfiles"};

// The value is spliced in as raw JSON: "1.5" arrives as a number, and a text value would have to
// bring its own quotes. Section and field both carry the digest of the same file, so no version
// finding can mix with the constraint under test.
std::string kubeRatio(const std::string& value) {
  return posted(kKubeProfiles,
                R"({"key": "*", "version": "@sha:launcher.kubernetes.profiles.conf@", "fields": [
                      {"key": "cpu-request-ratio", "value": )" +
                    value + R"(, "version": "@sha:launcher.kubernetes.profiles.conf@"}]})");
}

// An empty key with a rename is how a new section is posted: there is no existing section to
// match, so it needs no version either. The text has no trailing comma because one row joins two
// copies of it with "," to post the same name twice.
const std::string kGpuLarge = R"({"key": "", "rename": "gpu-large", "fields": [
    {"key": "cpus", "value": 4}, {"key": "mem-mb", "value": 400}]})";

// Every finding of the tree as "path|type|message" (level "warning" marked with a "~").
void collectFindings(const SectionPtr& section, const std::string& path,
                     std::vector<std::string>* pOut) {
  // The root has no parent path, so its key stands alone and paths begin with "root" rather than
  // "/root".
  const std::string here = path.empty() ? section->Key : path + "/" + section->Key;
  auto add = [&](const std::string& where, const pannet::values::ValidationError& finding) {
    pOut->push_back(where + "|" + (finding.Level == "warning" ? "~" : "") + finding.Type + "|" +
                    finding.Message);
  };
  // The order here is part of the expected results: a section's own findings, then those of its
  // fields, then its children depth first. A row with findings in several places has to list them
  // in this order, which is why a finding under userGroupProfiles comes before one on
  // resourceProfiles.
  for (const auto& finding : section->ValidationErrors)
    add(here, finding);
  for (const FieldPtr& field : section->Fields) {
    for (const auto& finding : field->ValidationErrors)
      add(here + "/" + field->Key, finding);
  }
  // The same output vector is passed down, so findings of deeper sections are appended after those
  // already collected.
  for (const SectionPtr& child : section->Sections)
    collectFindings(child, here, pOut);
}

struct Row {
  const char* name;
  std::map<std::string, std::string> files;  // beside (or instead of) the base files
  std::string body;                          // empty: a read of the current files
  // Warnings alone do not count as failure: a row whose findings are all marked "~" has false
  // here, as with the duplicate "@staff" sections.
  bool fails;
  std::vector<std::string> findings;            // exactly these, in tree order
  // The defaults let most rows stop after the findings. These keys are compared only when
  // sectionsPath is set; without it they are ignored.
  std::vector<std::string> sectionsUnder = {};  // keys expected below `sectionsPath`
  std::vector<std::string> sectionsPath = {};
};

TEST(Validation, MergeAndValidationTable) {
  // Prefixes as collectFindings builds them. A row adds "/key" for a finding on a field or child,
  // or "|" directly for one on the section itself.
  const std::string db = "root/halvery/database/internalDatabase";
  const std::string slurmRes = "root/distributedWorkloads/slurm/resourceProfiles";
  const std::string slurmProf = "root/distributedWorkloads/slurm/userGroupProfiles";
  const std::string kubeProf = "root/distributedWorkloads/kubernetes/userGroupProfiles";
  const std::string letters =
      "Section name must contain only letters, numbers, hyphens, and "
      "underscores.";
  const std::string dupGpu =
      "Duplicate section \"gpu-large\". Section name must be unique. Choose a different name "
      "or remove the duplicate section.";
  // A finding sits where the fault can still be shown. Removing the required "cpus" reports on
  // ".../small", since the field is gone, while a bad port reports on ".../port". A new section is
  // reported under its new name, so one without a name gives a path ending in "/". Ratios 0, 1 and
  // 1.5 show that the lower bound is exclusive and the upper one inclusive. Renames in one body
  // are judged together: small to large alone collides, but with large to small beside it the
  // result is large, small without a finding.
  const Row rows[] = {
      {"current files pass", {}, "", false, {}, {}, {}},
      {"port out of range",
       {},
       posted({"halvery", "database"}, R"({"key": "internalDatabase", "fields": [
           {"key": "port", "value": 70000, "version": "@sha:database.conf@"}]})"),
       true,
       {db + "/port|constraint|\"70000\" is invalid. Value must be greater than or equal to 1 "
             "and less than or equal to 65535."}},
      {"port from an older version",
       {},
       posted({"halvery", "database"}, R"({"key": "internalDatabase", "fields": [
           {"key": "port", "value": 5433, "version": "0123"}]})"),
       true,
       {db + "/port|version_mismatch|Version mismatch for field 'port'. Expected "
             "@sha:database.conf@, got 0123."}},
      {"ratio 0",
       {},
       kubeRatio("0"),
       true,
       {kubeProf + "/*/cpu-request-ratio|constraint|\"0\" is invalid. Value must be greater "
                   "than 0 and less than or equal to 1."}},
      {"ratio 1", {}, kubeRatio("1"), false, {}},
      {"ratio 1.5",
       {},
       kubeRatio("1.5"),
       true,
       {kubeProf + "/*/cpu-request-ratio|constraint|\"1.5\" is invalid. Value must be greater "
                   "than 0 and less than or equal to 1."}},
      {"provider outside the list",
       {},
       posted({"halvery", "database"}, R"({"key": "internalDatabase", "fields": [
           {"key": "provider", "value": "mysql", "version": "@sha:database.conf@"}]})"),
       true,
       {db + "/provider|constraint|\"mysql\" is invalid. Expected one of: \"sqlite\", "
             "\"postgresql\"."}},
      {"boolean stored as text",
       {{"launcher.slurm.profiles.conf", "[*]\nallow-custom-resources = true\n"}},
       "",
       true,
       {slurmProf + "/*/allow-custom-resources|invalid_type|Current value \"true\" is invalid. "
                    "Click the toggle to select a valid value."}},
      {"number posted as text",
       {},
       posted({"halvery", "database"}, R"({"key": "internalDatabase", "fields": [
           {"key": "port", "value": "5", "version": "@sha:database.conf@"}]})"),
       true,
       {db + "/port|invalid_type|\"5\" is invalid. Expected numeric value."}},
      {"required field removed",
       {},
       posted(kSlurmResources, R"({"key": "small", "version": "@sha:launcher.slurm.resources.conf@",
           "fields": [{"key": "cpus", "remove": true}]})"),
       true,
       {slurmRes + "/small|constraint|Field 'cpus' is required."}},
      {"new profile",
       {},
       posted(kSlurmResources, kGpuLarge),
       false,
       {},
       {"small", "large", "gpu-large"},
       kSlurmResources},
      {"new profile with a blank",
       {},
       posted(kSlurmResources, R"({"key": "", "rename": "gpu large", "fields": [
           {"key": "cpus", "value": 4}, {"key": "mem-mb", "value": 400}]})"),
       true,
       {slurmRes + "/gpu large|invalid_key|" + letters}},
      {"new profile without a name",
       {},
       posted(kSlurmResources, R"({"key": "", "fields": [{"key": "cpus", "value": 4},
           {"key": "mem-mb", "value": 400}]})"),
       true,
       {slurmRes + "/|any|Section name must not be empty."}},
      {"two new profiles of one name",
       {},
       posted(kSlurmResources, kGpuLarge + "," + kGpuLarge),
       true,
       {slurmRes + "|duplicate_key|" + dupGpu},
       {"small", "large", "gpu-large"},
       kSlurmResources},
      {"rename onto another profile",
       {},
       posted(kSlurmResources, R"({"key": "small", "rename": "large",
           "version": "@sha:launcher.slurm.resources.conf@"})"),
       true,
       // The merged tree holds two "large" profiles until the update is refused; the
       // validation of that tree reports what follows from it too.
       {slurmProf + "/*/resource-profiles|constraint|\"small\" is invalid. Expected one of: "
                    "\"large\", \"large\".",
        slurmRes + "|duplicate_key|Duplicate section \"large\". Section name must be unique. "
                   "Choose a different name or remove the duplicate section.",
        slurmRes + "|~duplicate_key|Current configuration has a duplicate section \"large\". "
                   "Duplicate will be removed from the configuration by the next save."}},
      {"two profiles swap names",
       {},
       posted(kSlurmResources, R"({"key": "small", "rename": "large",
           "version": "@sha:launcher.slurm.resources.conf@"}, {"key": "large", "rename": "small",
           "version": "@sha:launcher.slurm.resources.conf@"})"),
       false,
       {},
       {"large", "small"},
       kSlurmResources},
      {"section no one has",
       {},
       posted(kSlurmResources, R"({"key": "nosuch", "remove": true})"),
       false,
       {},
       {"small", "large"},
       kSlurmResources},
      {"profile names a missing resource profile",
       {},
       posted(kSlurmProfiles, R"({"key": "*", "version": "@sha:launcher.slurm.profiles.conf@",
           "fields": [{"key": "resource-profiles", "value": ["small", "huge"],
           "version": "@sha:launcher.slurm.profiles.conf@"}]})"),
       true,
       {slurmProf + "/*/resource-profiles|constraint|\"huge\" is invalid. Expected one of: "
                    "\"small\", \"large\"."}},
      {"no resource profile at all",
       {{"launcher.slurm.resources.conf", ""}},
       "",
       true,
       {slurmProf + "/*/resource-profiles|constraint|\"small\" is invalid. Add at least one "
                    "Slurm Resource Profile to define a valid option."}},
      {"image list with a bad item",
       {{"launcher.kubernetes.profiles.conf",
         "[*]\ncontainer-images = registry/image:1.0::Stable,Bad Image,ALSO BAD\n"}},
       "",
       true,
       {kubeProf + "/*/container-images|constraint|\"Bad Image\" is invalid. Value must contain "
                   "only lowercase letters, numbers, and the following special characters: "
                   "._:@/+=- . Optionally followed by ::label for a friendly display name."}},
      {"two group sections of one name",
       {{"launcher.slurm.profiles.conf", "[@staff]\nmax-cpus = 1\n[@staff]\nmax-cpus = 2\n"}},
       "",
       false,
       {slurmProf + "|~duplicate_key|Current configuration has a duplicate section \"@staff\". "
                    "Duplicate will be removed from the configuration by the next save."},
       {"@staff"},
       kSlurmProfiles},
      {"unknown key and section in a file",
       {{"database.conf", "port = 5432\nlegacy = 1\nlegacy = 2\n[stray]\nx = 1\n"}},
       "",
       false,
       {db + "|~duplicate_key|Current configuration has a duplicate field \"legacy\". Duplicate "
             "will be removed from the configuration by the next save.",
        db + "|~unrecognized_key|Unrecognized field 'legacy'.",
        db + "|~unrecognized_key|Unrecognized section 'stray'."}},
      {"one field posted twice",
       {},
       posted({"halvery", "database"}, R"({"key": "internalDatabase", "fields": [
           {"key": "port", "value": 1, "version": "@sha:database.conf@"},
           {"key": "port", "value": 2, "version": "@sha:database.conf@"}]})"),
       true,
       {db + "|duplicate_key|Duplicate field \"port\". Remove the field to resolve."}},
      {"profile from an older version",
       {},
       posted(kSlurmResources, R"({"key": "small", "version": "old"})"),
       true,
       {slurmRes + "/small|version_mismatch|Version mismatch for section 'small'. Expected "
                   "@sha:launcher.slurm.resources.conf@, got old."}},
      {"field with neither value nor remove",
       {},
       posted({"halvery", "database"}, R"({"key": "internalDatabase", "fields": [
           {"key": "port", "version": "@sha:database.conf@"}]})"),
       false,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A directory for each row keeps files written for one case out of the next.
    ConfigDir dir;
    std::map<std::string, std::string> files = kBaseFiles;
    // Assignment by name replaces a base file as a whole. A row that gives database.conf only a
    // port therefore has no provider line left from the base text.
    for (const auto& [name, text] : row.files)
      files[name] = text;
    // Writing has to come before load, which reads these files, and before withDigests, whose
    // marks refer to them.
    for (const auto& [name, text] : files)
      dir.write(name, text);
    SectionPtr current = dir.load();
    ASSERT_TRUE(current);
    SectionPtr validated;
    // An empty body selects validation of the loaded tree by itself, which is how rows test faults
    // already present in the files, such as "true" stored as text. Any other body is merged into
    // the current tree first, and its marks are resolved here because the digests depend on the
    // files this row wrote.
    core::Error error =
        row.body.empty()
            ? pannet::values::ValidateConfig(current, pannet::schema::GetConfigSchema(), &validated)
            : pannet::values::ValidateUpdate(withDigests(row.body, dir), current,
                                             pannet::schema::GetConfigSchema(), &validated);
    EXPECT_EQ(row.fails, static_cast<bool>(error));
    // The error has the same general text for every failing row. What went wrong is found only in
    // the findings on the tree.
    if (error) {
      EXPECT_EQ("Validation failed", error.getMessage());
    }
    // A refused update still hands out its merged tree, because that tree carries the findings.
    // Returning none on failure would leave nothing to compare below.
    ASSERT_TRUE(validated);
    std::vector<std::string> findings;
    collectFindings(validated, "", &findings);
    std::vector<std::string> expected;
    // Version mismatch messages quote the expected digest, so the marks in expected texts are
    // resolved against the same directory as the body.
    for (const std::string& finding : row.findings)
      expected.push_back(withDigests(finding, dir));
    // Comparing whole vectors checks order, count and level together, so an extra warning fails a
    // row just as a missing error does.
    EXPECT_EQ(expected, findings);
    // Key lists are checked only in rows that name a parent section. They tell apart outcomes that
    // look alike from the findings: removing "nosuch" reports nothing and must leave both small
    // and large in place.
    if (!row.sectionsPath.empty()) {
      SectionPtr parent = sectionAt(validated, row.sectionsPath);
      ASSERT_TRUE(parent);
      std::vector<std::string> keys;
      // The keys are read from the merged tree and compared in order. After the swap they are
      // large, small: each section keeps its position and only the name changes.
      for (const SectionPtr& child : parent->Sections)
        keys.push_back(child->Key);
      EXPECT_EQ(row.sectionsUnder, keys);
    }
  }
}

// The counterpart to a refused update: when the body itself cannot be parsed there is no merged
// tree, so the output pointer must stay empty. The directory holds no files of the test's own, and
// loading it must still give a tree.
TEST(Validation, UnreadableBodyGivesNoTree) {
  ConfigDir dir;
  SectionPtr current = dir.load();
  ASSERT_TRUE(current);
  const std::pair<const char*, const char*> rows[] = {
      {R"({"key": "root", "fields": [{"key": "k", "value": {}}]})",
       "Unable to parse request body: unable to unmarshal field value"},
      {R"({"key": "root\u0000"})",
       "Unable to parse request body: cannot read member 'key': the text holds a NUL "
       "character"},
  };
  for (const auto& [body, message] : rows) {
    // Declared inside the loop so that each row starts with an empty pointer and the last check
    // cannot see a tree from the row before.
    SectionPtr validated;
    core::Error error = pannet::values::ValidateUpdate(
        body, current, pannet::schema::GetConfigSchema(), &validated);
    ASSERT_TRUE(error) << body;
    EXPECT_EQ(message, error.getMessage());
    EXPECT_FALSE(validated);
  }
}

// Numbers must appear without an exponent, 1000000 rather than 1e+06, unlike the String() form of
// a float value. An inclusive bound wins when both kinds are set: a minimum of 1e6 beside an
// exclusive minimum of 5 mentions only 1000000, and a maximum of 2 beside an exclusive maximum of
// 3 mentions only 2.
TEST(Validation, RangeMessagesNameTheBoundsInPlainDecimals) {
  auto range = [](std::optional<double> min, std::optional<double> exclusiveMin,
                  std::optional<double> max, std::optional<double> exclusiveMax) {
    // Bounds passed as nullopt add no words to the message, so a single bound gives a sentence
    // without "and".
    pannet::schema::RangeConstraint constraint(false);
    constraint.Min = min;
    constraint.ExclusiveMin = exclusiveMin;
    constraint.Max = max;
    constraint.ExclusiveMax = exclusiveMax;
    return pannet::messages::NewRangeConstraintError("v", constraint).Message;
  };
  EXPECT_EQ("\"v\" is invalid. Value must be greater than or equal to 1000000.",
            range(1e6, 5, std::nullopt, std::nullopt));
  EXPECT_EQ("\"v\" is invalid. Value must be less than 0.5.",
            range(std::nullopt, std::nullopt, std::nullopt, 0.5));
  EXPECT_EQ("\"v\" is invalid. Value must be greater than 0.000015 and less than or equal to 2.",
            range(std::nullopt, 0.000015, 2, 3));
}

TEST(Validation, SwappedProfilesAreSavedUnderTheirNewNames) {
  ConfigDir dir;
  // The two file comments mark the original sections, so the saved text shows which one each new
  // name ended up on.
  dir.write(
      "launcher.slurm.resources.conf",
      "# first\n[small]\ncpus = 1\nmem-mb = 100\n# second\n[large]\ncpus = 8\nmem-mb = 800\n");
  SectionPtr current = dir.load();
  ASSERT_TRUE(current);
  SectionPtr validated;
  // Entries are matched by their old key. The 16 is posted under "large", so it lands in the
  // section that had 8 cpus and is now called "small", not in the one that takes over the name
  // "large".
  ASSERT_FALSE(pannet::values::ValidateUpdate(
      withDigests(posted(kSlurmResources, R"({"key": "small", "rename": "large",
          "version": "@sha:launcher.slurm.resources.conf@"}, {"key": "large", "rename": "small",
          "version": "@sha:launcher.slurm.resources.conf@", "fields": [{"key": "cpus",
          "value": 16, "version": "@sha:launcher.slurm.resources.conf@"}]})"),
                  dir),
      current, pannet::schema::GetConfigSchema(), &validated));
  // The validated tree is what gets saved, as it holds the new names while current was loaded
  // before the swap.
  ASSERT_FALSE(dir.save(validated));
  // Sections keep their place and their comment, and mem-mb = 800 survives although the body never
  // mentions it. Saving also changes the layout: "cpus" is padded to the width of "mem-mb" and a
  // blank line separates the sections.
  EXPECT_EQ(
      "# first\n[large]\ncpus   = 1\nmem-mb = 100\n\n# second\n[small]\ncpus   = 16\nmem-mb = "
      "800\n",
      dir.read("launcher.slurm.resources.conf"));
}

}  // namespace
