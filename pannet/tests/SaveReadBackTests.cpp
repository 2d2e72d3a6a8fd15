// Values saved through the built admin service's API, as its caller (the service account on
// its socket) posts them, into each kind of configuration file: read back by the product's own
// readers, or refused with nothing written; then the launcher with the Local plugin on the
// files the service wrote.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <core/ConfigProfile.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/json/Json.hpp>

#include "LocalLauncher.hpp"
#include "PannetServiceSupport.hpp"

namespace pannet_test {
namespace {

const std::string kValuesPath = "/api/config/v1/values";

core::json::Object jsonField(const std::string& key, const core::json::Value& value,
                             const std::string& version = "") {
  core::json::Object field;
  field["key"] = key;
  field["value"] = value;
  if (!version.empty())
    field["version"] = version;
  return field;
}

core::json::Object jsonSection(const std::string& key,
                               const std::vector<core::json::Object>& sections,
                               const std::vector<core::json::Object>& fields = {},
                               const std::string& version = "") {
  core::json::Object section;
  section["key"] = key;
  if (!version.empty())
    section["version"] = version;
  core::json::Array children;
  for (const core::json::Object& child : sections)
    children.push_back(child);
  section["sections"] = children;
  core::json::Array values;
  for (const core::json::Object& field : fields)
    values.push_back(field);
  section["fields"] = values;
  return section;
}

// POSTs the body as the service account, the caller the socket is made for (the folders on
// the way to it opened for the account).
HttpAnswer postAsServiceUser(const Service& service, const std::string& path,
                             const std::string& body) {
  for (const std::string& dir : {service.dir(), service.dir() + "/run"})
    ::chmod(dir.c_str(), 0755);
  testing_support::TempDir scratch;
  std::filesystem::permissions(scratch.path(), std::filesystem::perms::all);
  std::ofstream(scratch.file("body"), std::ios::binary) << body;
  ::chmod(scratch.file("body").c_str(), 0644);
  return service.curl("-X POST --data-binary @" + shellQuoted(scratch.file("body")), path,
                      "vx-alice");
}

// The files one change reaches, one of each kind: resource profiles and user profiles (the
// plugins' profile reader), a file of top-level keys and one of sections (plain INI).
const std::vector<std::string> kChangedFiles = {"launcher.local.resources.conf",
                                                "launcher.slurm.profiles.conf", "database.conf",
                                                "databricks.conf"};

// One value into all four files: a new resource profile `profile` named by it, the image
// directory of every Slurm user, the database user, the Databricks integration's name.
std::string changeOfAllFour(const ConfigDir& config, const std::string& profile,
                            const std::string& value) {
  const std::string slurm = sha256sum(config.path("launcher.slurm.profiles.conf"));
  const std::string database = sha256sum(config.path("database.conf"));
  const std::string databricks = sha256sum(config.path("databricks.conf"));
  core::json::Object added = jsonSection("", {}, {jsonField("name", value), jsonField("cpus", 1)});
  added["rename"] = profile;
  const core::json::Object root = jsonSection(
      "root",
      {jsonSection(
           "distributedWorkloads",
           {jsonSection("local", {jsonSection("resourceProfiles", {added})}),
            jsonSection(
                "slurm",
                {jsonSection(
                    "userGroupProfiles",
                    {jsonSection("*", {}, {jsonField("singularity-image-directory", value, slurm)},
                                 slurm)})})}),
       jsonSection(
           "halvery",
           {jsonSection("database", {jsonSection("internalDatabase", {},
                                                 {jsonField("username", value, database)})}),
            jsonSection("oauthIntegrations",
                        {jsonSection("databricksIntegration",
                                     {jsonSection("dbx", {}, {jsonField("name", value, databricks)},
                                                  databricks)})})})});
  return root.write();
}

// What the plain INI reader reads for a key, "<absent>" when nothing.
std::string plainIniValue(const std::string& path, const std::string& section,
                          const std::string& key) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    pt::ini_parser::read_ini(path, tree);
  } catch (const pt::ini_parser_error& e) {
    return "<unreadable: " + e.message() + ">";
  }
  const pt::ptree* node = &tree;
  if (!section.empty()) {
    auto found = tree.find(section);
    if (found == tree.not_found())
      return "<absent>";
    node = &found->second;
  }
  auto found = node->find(key);
  return found == node->not_found() ? "<absent>" : found->second.data();
}

// What the Slurm plugin's profile reader gives every user for the image directory.
std::string slurmProfileValue(const std::string& path) {
  core::ConfigProfile profile;
  profile.addSections({{0, "*"}, {1, "@"}, {2, ""}});
  profile.addParams("max-cpus", 0.0, "singularity-image-directory", std::string());
  if (core::Error error = profile.parseFile(core::FilePath(path)))
    return "<unreadable: " + error.getSummary() + ">";
  std::string value = "<absent>";
  if (core::Error error = profile.getParam("singularity-image-directory", &value, {{0, ""}}))
    return "<unreadable: " + error.getSummary() + ">";
  return value;
}

TEST(SavedFilesReadBack, ValuesThroughTheApiReadBackByTheProductOrAreRefused) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vexmoor-server");
  Service service({VX_PANNET});
  const ConfigDir& config = service.config();
  config.write("launcher.local.resources.conf", "[base]\ncpus = 1\n");
  config.write("launcher.slurm.profiles.conf", "[*]\nmax-cpus = 2\n");
  config.write("database.conf", "provider = sqlite\n");
  config.write("databricks.conf", "[dbx]\nclient-id = c\nurl = https://dbx.example\n");
  ASSERT_TRUE(service.start());

  const struct {
    std::string value;
    const char* refusedBecause;  // null when saved
  } rows[] = {
      {"a ; b # c", nullptr},
      {"say \"hi\" or 'bye'", nullptr},
      {"back`quote", nullptr},
      {"x = y", nullptr},
      {"[bracket]", nullptr},
      {"%(name)s%(name)s", nullptr},
      {"\"", nullptr},
      {"tab\tinside", nullptr},
      {"gr\xc3\xb6\xc3\x9f"
       "e",
       nullptr},
      // A profile name that would end its section and start another.
      {"Small\n[evil]\ncpus = 99", "holds a line break"},
      {"two\r\nlines", "holds a line break"},
      {"  padded  ", "starts or ends with a blank"},
      {"trailing\t", "starts or ends with a blank"},
      {"\"quoted\"", "starts and ends with the same quote character"},
      {"`ticked`", "starts and ends with the same quote character"},
      {"'single'", "starts and ends with the same quote character"},
      {"\"\"\"block", "starts with three double quotes"},
  };
  std::vector<std::string> savedProfiles = {"base"};
  std::vector<std::string> savedValues;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string& value = rows[i].value;
    SCOPED_TRACE(value);
    const std::string profile = "v" + std::to_string(i);
    std::vector<std::string> before;
    for (const std::string& file : kChangedFiles)
      before.push_back(config.read(file));
    const HttpAnswer answer =
        postAsServiceUser(service, kValuesPath, changeOfAllFour(config, profile, value));
    if (rows[i].refusedBecause != nullptr) {
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_NE(answer.body.find("Cannot save launcher.local.resources.conf: the value of name in "
                                 "section [" +
                                 profile + "] " + rows[i].refusedBecause +
                                 "; this file cannot hold line breaks, blanks at either end"),
                std::string::npos)
          << answer.body;
      // None of the four files was written, not even those before the one refused.
      for (std::size_t f = 0; f < kChangedFiles.size(); ++f)
        EXPECT_EQ(before[f], config.read(kChangedFiles[f])) << kChangedFiles[f];
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    savedProfiles.push_back(profile);
    savedValues.push_back(value);

    job_launcher::impls::ResourceProfiles resources;
    ASSERT_FALSE(resources.load(core::FilePath(config.path("launcher.local.resources.conf"))));
    EXPECT_EQ(value, resources.profiles[profile].displayName);
    EXPECT_EQ(value, slurmProfileValue(config.path("launcher.slurm.profiles.conf")));
    EXPECT_EQ(value, plainIniValue(config.path("database.conf"), "", "username"));
    EXPECT_EQ(value, plainIniValue(config.path("databricks.conf"), "dbx", "name"));
  }
  ASSERT_FALSE(savedValues.empty());

  // Every Local user may use every saved profile.
  core::json::Array names;
  for (const std::string& name : savedProfiles)
    names.push_back(name);
  core::json::Object allUsers = jsonSection("", {}, {jsonField("resource-profiles", names)});
  allUsers["rename"] = "*";
  const HttpAnswer everyone =
      postAsServiceUser(service, kValuesPath,
                        posted({"distributedWorkloads", "local"},
                               jsonSection("userGroupProfiles", {allUsers}).write()));
  ASSERT_EQ(everyone.status, 200) << everyone.body;
  service.stop();

  // The launcher starts on the files the service wrote, and shows every name as it was saved.
  std::filesystem::permissions(config.path(""), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
  LocalLauncher launcher(LauncherTransport::LocalSocket, {}, nullptr, config.path(""));
  ASSERT_TRUE(launcher.started());
  test_support::LauncherRequest clusters;
  clusters.uri = "/v1/clusters";
  clusters.user = "vx-alice";
  const test_support::LauncherResponse answer = launcher.runner().send(clusters);
  ASSERT_EQ(answer.status, 200) << answer.raw << launcher.runner().stderrText();
  for (const std::string& value : savedValues) {
    EXPECT_NE(answer.body.find("\"displayName\":" + core::json::Value(value).write()),
              std::string::npos)
        << value << " in " << answer.body;
  }
}

// A key before the first section that names itself twice is kept as it is; a chain of keys
// that doubles at every step is refused naming the key, the file left as it was. The service
// never holds more than a small multiple of the limit (the doubling once took it past 1 GB).
TEST(SavedFilesReadBack, ReferencesNeverGrowPastTheLimit) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  Service service({VX_PANNET});
  const ConfigDir& config = service.config();
  ASSERT_TRUE(service.start());

  auto portChange = [&](int port) {
    return posted({"halvery", "database"},
                  jsonSection("internalDatabase", {},
                              {jsonField("port", port, sha256sum(config.path("database.conf")))})
                      .write());
  };
  config.write("database.conf", "note = %(note)s%(note)s\nport = 5432\n");
  const HttpAnswer kept = postAsServiceUser(service, kValuesPath, portChange(5433));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ("note = %(note)s%(note)s\nport = 5433\n", config.read("database.conf"));

  std::string chain;
  for (int i = 0; i < 21; ++i)
    chain += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s%(k" +
             std::to_string(i + 1) + ")s\n";
  chain += "k21 = x\nport = 5432\n";
  config.write("database.conf", chain);
  const HttpAnswer refused = postAsServiceUser(service, kValuesPath, portChange(5434));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("Cannot save database.conf: the value of k0 before the first "
                              "section grows past 1048576 bytes when its %(name)s references are "
                              "resolved"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(chain, config.read("database.conf"));

  const long peak = peakMemoryKib(service.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "KiB";
}

}  // namespace
}  // namespace pannet_test
