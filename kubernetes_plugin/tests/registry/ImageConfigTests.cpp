// The image configuration file: one table from file text to result code and exact message
// (every failure row, the shapes the format leaves open, and the accepted spellings), the
// values a successful parse keeps, and seeded random and mutated files, which must give a
// result or a code-22 error and never let a YAML exception out.

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/registry/ImageConfig.hpp>

#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

const std::string kEcrUrl = "https://123456789012.dkr.ecr.us-east-1.amazonaws.com";

// Password files of several modes in a directory of the test's own.
class PasswordFiles {
 public:
  PasswordFiles() {
    write("good", "s3cret\n", 0600);
    write("mode640", "s3cret", 0640);
    write("mode750", "s3cret", 0750);
    write("blank", "  \n\t\n", 0600);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

  // `text` with "{good}", "{missing}" and the other names replaced by their paths.
  std::string expand(std::string text) const {
    for (const char* name : {"good", "missing", "mode640", "mode750", "blank"}) {
      const std::string marker = std::string("{") + name + "}";
      for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), path(name));
    }
    return text;
  }

 private:
  void write(const std::string& name, const std::string& text, mode_t mode) {
    std::ofstream(path(name)) << text;
    ::chmod(path(name).c_str(), mode);
  }
  testing_support::TempDir dir_;
};

std::string oci(const std::string& rest = "") {
  return "registry:\n  name: r\n  url: https://registry.example.com\n  auth:\n"
         "    username: u\n    password-file: {good}\n" +
         rest;
}

std::string ecr(const std::string& rest = "  repository-list: [team/app]\n") {
  return "registry:\n  name: e\n  type: ecr\n  url: " + kEcrUrl + "\n" + rest;
}

struct Outcome {
  core::Error error;
  ImageConfig config;
};

Outcome parseText(const PasswordFiles& files, const std::string& text) {
  testing_support::TempDir dir;
  const std::string file = dir.file("launcher.kubernetes.images.conf");
  std::ofstream(file) << files.expand(text);
  Outcome outcome;
  outcome.config.registry = RegistryConfig();  // must be emptied by a parse
  outcome.error = ImageConfigParser::parseFile(core::FilePath(file), &outcome.config);
  return outcome;
}

TEST(ImageConfig, FileToCodeAndMessageTable) {
  const PasswordFiles files;
  struct Row {
    std::string text;
    int code;
    std::string description;  // exact, or a prefix when it ends in "..."
  };
  const std::string ecrForm = "https://<account>.dkr.ecr.<region>.amazonaws.com";
  const std::vector<Row> rows = {
      // No registry configured.
      {"", 0, ""},
      {"# only a comment\n\n# another\n", 0, ""},
      {"~\n", 0, ""},
      {"- a\n- b\n", 0, ""},
      {"other: 1\n", 0, ""},
      // 1: not YAML.
      {"registry: [\n", 22, "Failed to parse YAML: ..."},
      {"registry: {name: r\n", 22, "Failed to parse YAML: ..."},
      {"a: b: c\n", 22, "Failed to parse YAML: ..."},
      // 2 and 3: the old forms, tested before "registry".
      {"images: []\n" + oci(), 22,
       "static 'images:' are no longer supported in launcher.kubernetes.images.conf; define "
       "curated images via 'container-images' in launcher.kubernetes.profiles.conf"},
      {"registries:\nimages:\n", 22, "static 'images:' are no longer supported..."},
      {"registries: [a]\nregistry: 5\n", 22,
       "'registries:' (list) is no longer supported. Use a single 'registry:' map. "
       "Multi-registry support is not available in this release."},
      // 4.
      {"registry:\n", 22, "Field 'registry' must be a map. Only a single registry is supported."},
      {"registry: [a]\n", 22,
       "Field 'registry' must be a map. Only a single registry is supported."},
      // 5 and 6: required texts; "name" is read before "type".
      {"registry:\n  type: bogus\n  url: u\n", 22, "Missing required field: name"},
      {"registry:\n  name:\n  url: u\n", 22, "Field 'name' must be a scalar string"},
      {"registry:\n  name: r\n  auth: {username: u, password-file: p}\n", 22,
       "Missing required field: url"},
      {"registry:\n  name: r\n  url: [a]\n", 22, "Field 'url' must be a scalar string"},
      {"registry:\n  name: r\n  url: u\n  auth:\n", 22, "Missing required field: username"},
      {"registry:\n  name: r\n  url: u\n  auth:\n    username: u\n", 22,
       "Missing required field: password-file"},
      {"registry:\n  name: r\n  url: u\n  auth:\n    username: {a: b}\n    password-file: p\n", 22,
       "Field 'username' must be a scalar string"},
      // 7.
      {"registry:\n  name: r\n  type:\n  url: u\n", 22,
       "Invalid registry type 'null'. Must be 'oci' or 'ecr'."},
      {"registry:\n  name: r\n  type: OCI\n  url: u\n", 22,
       "Invalid registry type 'OCI'. Must be 'oci' or 'ecr'."},
      // 8, 9, 10.
      {"registry:\n  name: r\n  url: u\n", 22, "Missing required field 'auth' for registry 'r'"},
      {"registry:\n  name: r\n  url: u\n  auth:\n    region: x\n    type: basic\n", 22,
       "'auth.type' is not a valid field; registry.type drives the auth scheme. Remove "
       "'auth.type' from the registry 'r' configuration."},
      {oci("    token: t\n"), 22, "Unknown field 'auth.token' in registry 'r'"},
      {oci("    ~: t\n"), 22, "Unknown field 'auth.null' in registry 'r'"},
      // 11, 12, 13.
      {"registry:\n  name: e\n  type: ecr\n  url: "
       "http://123456789012.dkr.ecr.us-east-1.amazonaws.com\n",
       22,
       "Registry 'e': url must be an https ECR registry hostname (" + ecrForm +
           ") when type is 'ecr'"},
      {"registry:\n  name: e\n  type: ecr\n  url: "
       "HTTPS://123456789012.dkr.ecr.us-east-1.amazonaws.com\n",
       22,
       "Registry 'e': url must be an https ECR registry hostname (" + ecrForm +
           ") when type is 'ecr'"},
      {"registry:\n  name: e\n  type: ecr\n  url: https://registry.example.com\n", 22,
       "Registry 'e': url must be an https ECR registry hostname (" + ecrForm +
           ") when type is 'ecr'"},
      {ecr("  region: us-east-1\n  auth: {}\n"), 22,
       "Field 'region' is not valid for registry type 'ecr'; the region is read from 'url'"},
      {ecr("  auth:\n"), 22,
       "Registry 'e': registry type 'ecr' authenticates via the AWS credential chain; remove "
       "the 'auth' block"},
      // 14, 15.
      {oci("  users:\n"), 22, "Field 'users' must be a list"},
      {oci("  groups: staff\n"), 22, "Field 'groups' must be a list"},
      {oci("  users: [a, [b]]\n"), 22, "Field 'users' contains a non-string element"},
      {oci("  filter:\n    tags: [{a: b}]\n"), 22, "Field 'tags' contains a non-string element"},
      {ecr("  repository-list: team/app\n"), 22, "Field 'repository-list' must be a list"},
      // 16, 17.
      {ecr(""), 22,
       "Field 'repository-list' is required and must be non-empty for registry type 'ecr'"},
      {ecr("  repository-list: []\n"), 22,
       "Field 'repository-list' is required and must be non-empty for registry type 'ecr'"},
      {oci("  repository-list: []\n"), 22,
       "repository-list is present but empty for registry 'r'; add at least one repository "
       "path or remove the key"},
      // 18, 19.
      {oci("  repository-list: [a]\n  filter:\n    repositories: ['*']\n"), 22,
       "filter.repositories applies only in catalog mode; remove it when using repository-list "
       "(registry 'r')"},
      {ecr("  repository-list: [a]\n  filter:\n    repositories: [a]\n"), 22,
       "Field 'filter.repositories' is not valid for registry type 'ecr'; the repository set is "
       "'repository-list'"},
      // 20 to 23, the first bad entry reported.
      {oci("  repository-list: [ok, '']\n"), 22, "repository-list contains an empty entry"},
      {oci("  repository-list: ['team/*']\n"), 22,
       "repository-list entry 'team/*' must be an exact repository path, not a glob (use "
       "filter.repositories in catalog mode for globs)"},
      {oci("  repository-list: ['a:b*']\n"), 22,
       "repository-list entry 'a:b*' must be an exact repository path, not a glob (use "
       "filter.repositories in catalog mode for globs)"},
      {oci("  repository-list: ['app[1]']\n"), 22,
       "repository-list entry 'app[1]' must be an exact repository path, not a glob (use "
       "filter.repositories in catalog mode for globs)"},
      {oci("  repository-list: ['a/b:1.0', 'x*']\n"), 22,
       "repository-list entry 'a/b:1.0' must not include a tag or digest; list exact "
       "image:tag entries under 'container-images' in launcher.kubernetes.profiles.conf instead"},
      {ecr("  repository-list: ['a@sha256:00']\n"), 22,
       "repository-list entry 'a@sha256:00' must not include a tag or digest; list exact "
       "image:tag entries under 'container-images' in launcher.kubernetes.profiles.conf instead"},
      {oci("  repository-list: [/a]\n"), 22,
       "repository-list entry '/a' must not start or end with '/'"},
      {oci("  repository-list: [a/]\n"), 22,
       "repository-list entry 'a/' must not start or end with '/'"},
      // 25.
      {ecr("  repository-list: [a]\n  filter:\n    tags: ['v*']\n    labels: [x]\n"), 22,
       "Registry 'e': OCI label filtering (filter.labels) is not supported for ECR; use "
       "repository resource tags for access control"},
      // 26, 27.
      {oci("  timeout-seconds: 'ten'\n"), 22, "Field 'timeout-seconds' must be an integer"},
      {oci("  timeout-seconds:\n"), 22, "Field 'timeout-seconds' must be an integer"},
      {oci("  timeout-seconds: 99999999999\n"), 22, "Field 'timeout-seconds' must be an integer"},
      {oci("  cache:\n    ttl-seconds: [5]\n"), 22, "Field 'ttl-seconds' must be an integer"},
      {oci("  provision-pull-secret: 0\n"), 22, "Field 'provision-pull-secret' must be a boolean"},
      {oci("  provision-pull-secret: nope\n"), 22,
       "Field 'provision-pull-secret' must be a boolean"},
      {oci("  provision-pull-secret: {a: b}\n"), 22,
       "Field 'provision-pull-secret' must be a boolean"},
      // 28, 29, 30: the password file, checked after the text parsed.
      {"registry:\n  name: r\n  url: u\n  auth: {username: u, password-file: '{missing}'}\n", 2,
       "Password file does not exist: {missing}"},
      {"registry:\n  name: r\n  url: u\n  auth: {username: u, password-file: '{mode640}'}\n", 13,
       "Password file {mode640} must have user read/write permissions (0600). Please change its "
       "permissions: sudo chmod 0600 {mode640}"},
      {"registry:\n  name: r\n  url: u\n  auth: {username: u, password-file: '{mode750}'}\n", 13,
       "Password file {mode750} must have user read/write permissions (0600). Please change its "
       "permissions: sudo chmod 0600 {mode750}"},
      {"registry:\n  name: r\n  url: u\n  auth: {username: u, password-file: '{blank}'}\n", 22,
       "Password file is empty: {blank}"},
      // Shapes the format names no message for: code 22 naming the key.
      {"just a scalar\n", 22,
       "The document root must be a map with a 'registry' key, not a scalar"},
      {"registry:\n  name: r\n  url: u\n  auth: basic\n", 22, "Field 'auth' must be a map"},
      {"registry:\n  name: r\n  url: u\n  auth: [a, b]\n", 22, "Field 'auth' must be a map"},
      {oci("  filter: everything\n"), 22, "Field 'filter' must be a map"},
      {oci("  filter: [a]\n"), 22, "Field 'filter' must be a map"},
      {oci("  cache: 5\n"), 22, "Field 'cache' must be a map"},
      {"registry:\n  name: r\n  type: [oci]\n  url: u\n", 22,
       "Field 'type' must be a scalar string"},
      {"registry:\n  name: r\n  type: {a: b}\n  url: u\n", 22,
       "Field 'type' must be a scalar string"},
      {oci("    [a, b]: c\n"), 22, "Field 'auth' of registry 'r' has a key that is not a scalar"},
      // Accepted: unknown keys are ignored, and the spellings of numbers and booleans.
      {oci("  cache:\n    ttl-seconds: 0x10\n    other: 1\n  timeout-seconds: -5\n  extra: [1]\n") +
           "other-root: {a: b}\n",
       0, ""},
      {oci("  provision-pull-secret: Off\n  filter:\n    repositories: []\n    tags: []\n"
           "    unknown: x\n"),
       0, ""},
      {oci("    region: us-east-1\n  repository-list: [team/app, a/b/c]\n  filter:\n"
           "    tags: ['v?', '1.*']\n"),
       0, ""},
      {ecr("  repository-list: [team/app]\n  filter:\n    tags: ['v*']\n  users: []\n"), 0, ""},
      {"registry:\n  name: e\n  type: ecr\n  url: " + kEcrUrl +
           ":8443/path\n  repository-list: [a]\n  cache: ~\n  filter: ~\n",
       0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Outcome outcome = parseText(files, row.text);
    if (row.code == 0) {
      EXPECT_FALSE(outcome.error) << outcome.error.getSummary();
      continue;
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error.getCode(), row.code) << outcome.error.getSummary();
    const std::string expected = files.expand(row.description);
    const std::string description = outcome.error.getProperty("description");
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
      EXPECT_EQ(description.rfind(expected.substr(0, expected.size() - 3), 0), 0u) << description;
    else
      EXPECT_EQ(description, expected);
    // Only a password-file failure keeps the parsed registry.
    const bool passwordRow = row.code != 22 || description.rfind("Password file", 0) == 0;
    EXPECT_EQ(outcome.config.registry.has_value(), passwordRow);
  }
}

TEST(ImageConfig, ParsedValuesAndDefaults) {
  const PasswordFiles files;
  {
    // A file that does not exist configures nothing.
    ImageConfig config;
    config.registry = RegistryConfig();
    EXPECT_FALSE(ImageConfigParser::parseFile(core::FilePath(files.path("absent")), &config));
    EXPECT_FALSE(config.registry);
  }
  {
    const Outcome minimal = parseText(files, oci());
    ASSERT_FALSE(minimal.error) << minimal.error.getSummary();
    ASSERT_TRUE(minimal.config.registry);
    const RegistryConfig& r = *minimal.config.registry;
    EXPECT_EQ(r.name, "r");
    EXPECT_EQ(r.url, "https://registry.example.com");
    EXPECT_EQ(r.type, "oci");
    EXPECT_EQ(r.auth.type, "basic");
    EXPECT_EQ(r.auth.username, "u");
    EXPECT_EQ(r.auth.passwordFile, files.path("good"));
    EXPECT_EQ(r.filter.repositories, std::vector<std::string>{"*"});
    EXPECT_EQ(r.filter.tags, std::vector<std::string>{"*"});
    EXPECT_TRUE(r.filter.labels.empty());
    EXPECT_EQ(r.users, std::vector<std::string>{"*"});
    EXPECT_EQ(r.groups, std::vector<std::string>{"*"});
    EXPECT_EQ(r.cacheTtlSeconds, 300);
    EXPECT_EQ(r.timeoutSeconds, 10);
    EXPECT_TRUE(r.provisionPullSecret);
    EXPECT_TRUE(r.repositoryList.empty());
  }
  {
    const Outcome numbers = parseText(
        files, oci("  cache:\n    ttl-seconds: 0x10\n  timeout-seconds: 010\n  users: [a, ~]\n"
                   "  groups: []\n  filter:\n    labels: [x, y]\n    tags: []\n"));
    ASSERT_FALSE(numbers.error) << numbers.error.getSummary();
    const RegistryConfig& r = *numbers.config.registry;
    EXPECT_EQ(r.cacheTtlSeconds, 16);
    EXPECT_EQ(r.timeoutSeconds, 8);  // the C prefix of octal is honoured
    EXPECT_EQ(r.users, (std::vector<std::string>{"a", "null"}));
    EXPECT_TRUE(r.groups.empty());
    EXPECT_EQ(r.filter.labels, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r.filter.repositories, std::vector<std::string>{"*"});
    EXPECT_TRUE(r.filter.tags.empty());
  }
  for (const std::string spelling : {"no", "Off", "FALSE", "n", "false"}) {
    const Outcome off = parseText(files, oci("  provision-pull-secret: " + spelling + "\n"));
    ASSERT_FALSE(off.error) << spelling;
    EXPECT_FALSE(off.config.registry->provisionPullSecret) << spelling;
  }
  for (const std::string spelling : {"yes", "On", "TRUE", "y"}) {
    const Outcome on = parseText(files, oci("  provision-pull-secret: " + spelling + "\n"));
    ASSERT_FALSE(on.error) << spelling;
    EXPECT_TRUE(on.config.registry->provisionPullSecret) << spelling;
  }
  {
    const Outcome ecrFile =
        parseText(files, ecr("  repository-list: [team/app, b]\n  filter:\n    tags: ['v*']\n"
                             "  provision-pull-secret: false\n"));
    ASSERT_FALSE(ecrFile.error) << ecrFile.error.getSummary();
    const RegistryConfig& r = *ecrFile.config.registry;
    EXPECT_EQ(r.type, "ecr");
    EXPECT_EQ(r.auth.type, "");
    EXPECT_EQ(r.repositoryList, (std::vector<std::string>{"team/app", "b"}));
    EXPECT_EQ(r.filter.tags, std::vector<std::string>{"v*"});
    EXPECT_FALSE(r.provisionPullSecret);
  }
  {
    // "region" inside an OCI registry's auth is accepted with a DEBUG line.
    test_support::LogCapture log;
    core::log::setLogLevel(core::log::LogLevel::DEBUG);
    const Outcome region = parseText(files, oci("    region: x\n"));
    EXPECT_FALSE(region.error);
    EXPECT_TRUE(log.contains(core::log::LogLevel::DEBUG,
                             "Registry 'r': ignoring 'region' (not used with type: oci)"));
  }
}

// Random and mutated files: every answer is a result or a code-22 error naming something,
// never an exception or a crash; wrong node kinds at every key and deep nesting included.
TEST(ImageConfig, RandomAndMutatedFiles) {
  const PasswordFiles files;
  const std::vector<std::string> seeds = {
      files.expand(oci("  repository-list: [a/b]\n  filter:\n    tags: ['v*']\n    labels: [x]\n"
                       "  users: [a]\n  groups: [g]\n  cache: {ttl-seconds: 5}\n"
                       "  timeout-seconds: 3\n  provision-pull-secret: true\n")),
      files.expand(ecr("  repository-list: [a, b/c]\n  filter: {tags: ['*']}\n")),
      files.expand(oci("  filter:\n    repositories: ['team/*']\n")),
  };
  const std::vector<std::string> tokens = {"\n",
                                           ": ",
                                           "- ",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           ",",
                                           "~",
                                           "'",
                                           "\"",
                                           "  ",
                                           "&a ",
                                           "*a",
                                           "!!map ",
                                           "? ",
                                           "|\n",
                                           "registry",
                                           "auth",
                                           "filter",
                                           "cache",
                                           "type",
                                           "ecr",
                                           "oci",
                                           "users",
                                           "repository-list",
                                           "tags",
                                           "labels",
                                           "0x",
                                           "*",
                                           "?",
                                           "[[[[[[[[",
                                           "{a: {b: {c: [1]}}}"};
  const std::vector<std::string> shapes = {"~",      "[]", "{}",       "x",  "[a, [b]]",
                                           "{k: v}", "1",  "[{a: b}]", "''", "true"};
  const std::vector<std::string> keys = {"name",
                                         "url",
                                         "type",
                                         "auth",
                                         "username",
                                         "password-file",
                                         "region",
                                         "repository-list",
                                         "filter",
                                         "repositories",
                                         "tags",
                                         "labels",
                                         "users",
                                         "groups",
                                         "cache",
                                         "ttl-seconds",
                                         "timeout-seconds",
                                         "provision-pull-secret",
                                         "registry",
                                         "images"};
  testing_support::forEachRandomInput(
      0x1ca9e5,
      [&](testing_support::RandomInput& input) {
        std::string text;
        switch (input.below(4)) {
          case 0:
            text = input.mutate(input.pick(seeds), tokens);
            break;
          case 1: {
            // One key given a value of a random kind.
            text = input.pick(seeds);
            const std::string key = input.pick(keys) + ":";
            const std::size_t at = text.find(key);
            if (at != std::string::npos) {
              const std::size_t end = text.find('\n', at);
              text.replace(at, end - at, key + " " + input.pick(shapes));
            }
            break;
          }
          case 2: {
            // Deep nesting of sequences and maps.
            const std::size_t depth = 1 + input.below(3000);
            std::string nested;
            for (std::size_t i = 0; i < depth; ++i)
              nested += input.oneIn(2) ? "[" : "{a: ";
            text = "registry: " + nested + "\n";
            break;
          }
          default:
            text = input.bytes(200);
            break;
        }
        ImageConfig config;
        core::Error error;
        EXPECT_NO_THROW(error = ImageConfigParser::parseString(text, &config));
        if (error) {
          EXPECT_EQ(error.getCode(), EINVAL) << error.getSummary();
          EXPECT_FALSE(error.getProperty("description").empty());
          EXPECT_FALSE(config.registry);
        }
      },
      1500);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
