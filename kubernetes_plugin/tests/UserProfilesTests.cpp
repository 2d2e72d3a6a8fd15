// User profiles read from real files and asked about the real test accounts: vx-priv is in
// vx-g01 … vx-g17, vx-alice in vx-staff, vx-bob in no extra group. The resolution modes come
// from the plugin's options, read from a command line as the plugin reads them.

#include <kubernetes_plugin/UserProfiles.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/ResourceProfiles.hpp>

#include <kubernetes_plugin/Options.hpp>

#include <testing/ChildProgram.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

using core::log::LogLevel;

// The tests write profile files into a temporary directory, load them into UserProfiles objects
// and compare the answers for accounts looked up by name. The resolution modes are not arguments
// of those lookups: they sit in the Options singleton, which useOptions reads anew, so one loaded
// object can answer differently after a mode change. That singleton outlives a test, so the
// fixture sets it before and after each one. An Error converts to true on failure, hence
// ASSERT_FALSE around loads that must succeed. The access test runs a separate program, because it
// needs another user's rights.
core::system::User account(const char* name) {
  core::system::User user;
  EXPECT_FALSE(core::system::User::getUserByName(name, &user)) << name;
  return user;
}

// Reads the plugin's options from a command line that sets the profile-related options; the
// connection options only satisfy the checks.
void useOptions(const std::string& resourceLimitMode,
                const std::string& containerImagesMode = "last-match", bool useTemplating = false) {
  // The configuration file is empty, so it adds no settings to those on the command line.
  testing_support::TempDir dir;
  const std::string configFile = dir.file("launcher.kubernetes.conf");
  std::ofstream(configFile) << "";
  std::vector<std::string> arguments = {"kubernetes-profiles-test",
                                        "--config-file",
                                        configFile,
                                        "--api-url",
                                        "https://127.0.0.1:6443",
                                        "--auth-token",
                                        "token",
                                        "--verify-ssl-certs",
                                        "0",
                                        "--profile-config",
                                        "launcher.kubernetes.profiles.conf",
                                        "--resource-limit-mode",
                                        resourceLimitMode,
                                        "--container-images-mode",
                                        containerImagesMode,
                                        "--use-templating",
                                        useTemplating ? "1" : "0"};
  // The pointers lead into the strings held by arguments, so that vector must not grow or be
  // edited from here until read returns; a reallocation would leave them dangling.
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  // The closing null follows the C convention for argv and is not counted: argc is
  // arguments.size(), 17 here, while argv has 18 entries.
  argv.push_back(nullptr);
  std::ostringstream warnings;
  const core::ProgramStatus status =
      Options::getInstance().read(static_cast<int>(arguments.size()), argv.data(), warnings);
  // A failed ASSERT returns from this helper only; the failure is recorded, but the calling test
  // runs on with whatever options are then in force. The macro also requires the helper to return
  // void.
  ASSERT_FALSE(status.exit()) << status.exitCode();
}

// GoogleTest builds a new fixture object for each test, so dir_ and the files in it are not shared
// between tests.
class UserProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ACCOUNT("vx-priv");
    VX_REQUIRE_ACCOUNT("vx-alice");
    VX_REQUIRE_ACCOUNT("vx-bob");
    // The default arguments also put the image mode at last-match and templating at off, so a test
    // names only what it changes.
    useOptions("last-match");
  }
  // Without this, a test ending in max or merge mode would leave that mode to whatever runs next
  // in the same process.
  void TearDown() override { useOptions("last-match"); }

  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the path is returned. Writing the same name again replaces the contents; a test that needs two
  // files at once must pass different names.
  std::string write(const std::string& text, const std::string& name = "profiles.conf") {
    const std::string path = dir_.file(name);
    std::ofstream(path) << text;
    return path;
  }

  // Uses the default name each time, so a second load in one test overwrites the file of the
  // first. The profiles already loaded are a separate matter, which
  // FailedLoadKeepsThePreviousProfiles checks.
  core::Error load(UserProfiles& profiles, const std::string& text) {
    return profiles.load(write(text));
  }

  testing_support::TempDir dir_;
};

// A missing profiles file is not an error: load succeeds and the lookups give their defaults.
TEST_F(UserProfilesTest, WithoutAFileEveryoneGetsTheDefaults) {
  ResourceProfiles resources;
  ASSERT_FALSE(resources.load(
      core::FilePath(write("[small]\ncpus=1\n[large]\ncpus=8\n", "resources.conf"))));
  // Three ways to have no file: no path at all, a name absent from an existing directory, and a
  // directory that does not exist.
  for (const std::string& path :
       {std::string(), dir_.file("absent.conf"), dir_.file("no-dir/profiles.conf")}) {
    SCOPED_TRACE("path '" + path + "'");
    UserProfiles profiles;
    ASSERT_FALSE(profiles.load(path));
    const core::system::User user = account("vx-priv");
    EXPECT_TRUE(profiles.containerImages(user).empty());
    EXPECT_EQ(profiles.defaultContainerImage(user), "");
    EXPECT_TRUE(profiles.allowUnknownImages(user));
    EXPECT_TRUE(profiles.placementConstraints(user).empty());
    for (double value : {profiles.defaultCpuLimit(user), profiles.defaultCpuRequest(user),
                         profiles.defaultMemoryLimit(user), profiles.defaultMemoryRequest(user),
                         profiles.cpuLimitMax(user), profiles.cpuRequestMax(user),
                         profiles.memoryLimitMax(user), profiles.memoryRequestMax(user)})
      EXPECT_EQ(value, 0.0);
    // The ratios default to 1 and not to 0 like the limits; 0 lies outside the range a ratio may
    // take.
    EXPECT_EQ(profiles.cpuRequestRatio(user), 1.0);
    EXPECT_EQ(profiles.memoryRequestRatio(user), 1.0);
    for (int value : {profiles.defaultNvidiaGpu(user), profiles.defaultAmdGpu(user),
                      profiles.nvidiaGpuLimit(user), profiles.amdGpuLimit(user)})
      EXPECT_EQ(value, 0);
    // With no resource-profiles list, named profiles and "custom" are both allowed.
    EXPECT_TRUE(profiles.hasResourceProfile(user, "small"));
    EXPECT_TRUE(profiles.hasResourceProfile(user, "custom"));
    EXPECT_TRUE(profiles.jobJsonOverrides(user).empty());
    const core::json::Array listed = profiles.resourceProfiles(user, resources);
    // The user sees both sections of resources.conf in file order, then "custom", which makes
    // three. This must be an ASSERT, since the indexing below relies on the size.
    ASSERT_EQ(listed.getSize(), 3u);
    EXPECT_EQ(listed[0].getObject()["name"].getString(), "small");
    EXPECT_EQ(listed[1].getObject()["name"].getString(), "large");
    EXPECT_EQ(listed[2].getObject()["name"].getString(), "custom");
  }
}

TEST_F(UserProfilesTest, WorkedExampleInTheThreeModes) {
  UserProfiles profiles;
  // vx-priv is in both groups; the vx-g02 section applies to it but sets no limit.
  ASSERT_FALSE(
      load(profiles, "[*]\nmax-cpus=4\n[@vx-g01]\nmax-cpus=8\n[@vx-g02]\ndefault-cpus=2\n"));
  const core::system::User priv = account("vx-priv");
  const core::system::User alice = account("vx-alice");
  // For vx-priv the applying sections give 4, 8 and nothing. Last-match takes 8, the last value
  // set; min takes 4; max gives 0, no limit, because the vx-g02 section applies without setting
  // one. For vx-alice only [*] applies, so each mode gives 4.
  struct Case {
    std::string mode;
    double priv;
    double alice;
  } cases[] = {{"last-match", 8, 4}, {"min", 4, 4}, {"max", 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The file was loaded before the loop and is not loaded again, so this also shows that the
    // mode is consulted at lookup and not fixed at load.
    useOptions(c.mode);
    EXPECT_EQ(profiles.cpuLimitMax(priv), c.priv);
    EXPECT_EQ(profiles.cpuLimitMax(alice), c.alice);
    // Single values do not depend on the mode.
    EXPECT_EQ(profiles.defaultCpuLimit(priv), 2.0);
    // vx-alice is not in vx-g02, so the default of 2 does not reach her.
    EXPECT_EQ(profiles.defaultCpuLimit(alice), 0.0);
  }
}

TEST_F(UserProfilesTest, LimitsAcrossLevels) {
  // Names the lookup a case exercises; the switch below turns it into the call.
  enum Limit { Cpus, MemMb, CpusRequest, MemMbRequest, NvidiaGpus, AmdGpus };
  struct Case {
    std::string name;
    std::string file;
    Limit limit;
    // The value from the last applying section that sets the key. A section without the key
    // changes nothing: 4096 in [*] stands although [vx-priv] follows with only default-cpus. An
    // explicit 0 does count, so 3 followed by 0 gives 0.
    double lastMatch;
    // The smallest value, with 0 passed over because it means no limit: 3 and 0 give 3. Sections
    // without the key are ignored, and the result is 0 when no section applies.
    double min;
    // The largest value, except that an applying section with 0 or without the key lifts the
    // limit: 3 and 0 give 0, and so does 4096 followed by a [vx-priv] that lacks the key. A
    // negative value ends the comparison: 4, -1 and 8 give -1, not 8. An absent [*] section does
    // not count as a missing limit, so groups with 4 and 8 give 8.
    double max;
  } cases[] = {
      {"two groups, 4 earlier and 8 later", "[@vx-g01]\nmax-cpus=4\n[@vx-g02]\nmax-cpus=8\n", Cpus,
       8, 4, 8},
      {"the user's section on top",
       "[@vx-g01]\nmax-cpus=4\n[@vx-g02]\nmax-cpus=8\n[vx-priv]\nmax-cpus=2\n", Cpus, 2, 2, 8},
      {"user's section lifts in max mode", "[*]\nmax-mem-mb=4096\n[vx-priv]\ndefault-cpus=1\n",
       MemMb, 4096, 4096, 0},
      {"0 is skipped by min", "[*]\nmax-cpus=3\n[@vx-g05]\nmax-cpus=0\n", Cpus, 0, 3, 0},
      {"groups the user is not in take no part",
       "[*]\nmax-cpus-request=2\n[@vx-staff]\nmax-cpus-request=1\n[vx-alice]\n", CpusRequest, 2, 2,
       2},
      {"memory request",
       "[@vx-g03]\nmax-mem-mb-request=512\n[@vx-g04]\nmax-mem-mb-request=1024.5\n", MemMbRequest,
       1024.5, 512, 1024.5},
      {"negative GPU limit is met at once",
       "[*]\nmax-nvidia-gpus=4\n[@vx-g01]\nmax-nvidia-gpus=-1\n[vx-priv]\nmax-nvidia-gpus=8\n",
       NvidiaGpus, 8, -1, -1},
      {"AMD GPUs", "[@vx-g01]\nmax-amd-gpus=2\n[@vx-g02]\nmax-amd-gpus=+3\n", AmdGpus, 3, 2, 3},
      {"no section applies", "[vx-alice]\nmax-cpus=2\n[@vx-staff]\nmax-cpus=1\n", Cpus, 0, 0, 0},
  };
  const core::system::User priv = account("vx-priv");
  for (const Case& c : cases) {
    // Each case gets a fresh object, so no section carries over; the three modes then question the
    // same load.
    UserProfiles profiles;
    ASSERT_FALSE(load(profiles, c.file)) << c.name;
    const std::pair<std::string, double> expected[] = {
        {"last-match", c.lastMatch}, {"min", c.min}, {"max", c.max}};
    for (const auto& [mode, value] : expected) {
      SCOPED_TRACE(c.name + ", " + mode);
      useOptions(mode);
      // No case expects -1000, so a limit the switch does not handle fails the comparison, where a
      // start of 0 or -1 could match by chance.
      double actual = -1000;
      switch (c.limit) {
        case Cpus:
          actual = profiles.cpuLimitMax(priv);
          break;
        case MemMb:
          actual = profiles.memoryLimitMax(priv);
          break;
        case CpusRequest:
          // This case asks about vx-bob, who is in no extra group. The [@vx-staff] and [vx-alice]
          // sections must not touch him, which leaves 2 from [*] in each mode.
          actual = profiles.cpuRequestMax(account("vx-bob"));
          break;
        case MemMbRequest:
          actual = profiles.memoryRequestMax(priv);
          break;
        case NvidiaGpus:
          actual = profiles.nvidiaGpuLimit(priv);
          break;
        case AmdGpus:
          actual = profiles.amdGpuLimit(priv);
          break;
      }
      // GPU counts are compared as doubles too. Exact equality is sound because the expected
      // values, 1024.5 included, have exact binary forms.
      EXPECT_EQ(actual, value);
    }
  }
}

TEST_F(UserProfilesTest, SingleValuesFollowTheLastMatchingSection) {
  UserProfiles profiles;
  // The section order is deliberately mixed: the user's own section comes first, [*] second, and
  // vx-g02 before vx-g01.
  ASSERT_FALSE(load(profiles,
                    "[vx-priv]\ndefault-mem-mb=300\n"
                    "[*]\ndefault-mem-mb=100\ndefault-container-image=base\ncpu-request-ratio=0.5\n"
                    "[@vx-g02]\ndefault-mem-mb=250\ndefault-nvidia-gpus=1\n"
                    "[@vx-g01]\ndefault-mem-mb=200\nallow-unknown-images=0\n"
                    "memory-request-ratio=0.25\ndefault-amd-gpus=-1\n"));
  const core::system::User priv = account("vx-priv");
  const core::system::User bob = account("vx-bob");
  // The user's section wins wherever it stands in the file; among groups the later one.
  EXPECT_EQ(profiles.defaultMemoryLimit(priv), 300.0);
  // Only [*] applies to vx-bob, so he gets 100.
  EXPECT_EQ(profiles.defaultMemoryLimit(bob), 100.0);
  // Each key is resolved by itself. The sections for vx-priv and its groups do not name an image,
  // so the one from [*] remains.
  EXPECT_EQ(profiles.defaultContainerImage(priv), "base");
  EXPECT_FALSE(profiles.allowUnknownImages(priv));
  EXPECT_TRUE(profiles.allowUnknownImages(bob));
  EXPECT_EQ(profiles.cpuRequestRatio(priv), 0.5);
  EXPECT_EQ(profiles.memoryRequestRatio(priv), 0.25);
  EXPECT_EQ(profiles.memoryRequestRatio(bob), 1.0);
  // The later vx-g01 section does not set this key, so the value from vx-g02 stands.
  EXPECT_EQ(profiles.defaultNvidiaGpu(priv), 1);
  EXPECT_EQ(profiles.defaultAmdGpu(priv), -1);
  EXPECT_EQ(profiles.defaultAmdGpu(bob), 0);
}

// A refused value must produce the exact message, since the text is what tells an administrator
// which key in which file to correct.
TEST_F(UserProfilesTest, RefusedValuesNameTheKeyAndTheFile) {
  // The range is open at 0 and closed at 1, so 0 is refused here while AcceptedValues takes 1. The
  // value is quoted in the message as it was written, "half" and "nan" included.
  const std::string ratio = " is not a valid double in the range (0.0, 1.0]";
  const std::string placement =
      "Placement constraints must be in the form key1[:value1],key2[:value2],... where missing "
      "values represent a constraint with an open-ended value.";
  struct Case {
    // One key=value line, placed under [*]. 2147483648 is one more than a 32-bit int can hold and
    // gets the same message as the fraction 2.5. An empty number leaves two blanks in its message,
    // because nothing stands between them.
    std::string line;
    std::string description;  // before " in file <path>"
  } cases[] = {
      {"cpu-request-ratio=0",
       "Param cpu-request-ratio is not valid: Specified request ratio 0" + ratio},
      {"cpu-request-ratio=1.5",
       "Param cpu-request-ratio is not valid: Specified request ratio 1.5" + ratio},
      {"cpu-request-ratio=-0.5",
       "Param cpu-request-ratio is not valid: Specified request ratio -0.5" + ratio},
      {"cpu-request-ratio=half",
       "Param cpu-request-ratio is not valid: Specified request ratio half" + ratio},
      {"cpu-request-ratio=nan",
       "Param cpu-request-ratio is not valid: Specified request ratio nan" + ratio},
      {"memory-request-ratio=2",
       "Param memory-request-ratio is not valid: Specified request ratio 2" + ratio},
      {"default-amd-gpus=2.5",
       "Param default-amd-gpus is not valid: GPU values may only be whole/integer numbers"},
      {"max-nvidia-gpus=2147483648",
       "Param max-nvidia-gpus is not valid: GPU values may only be whole/integer numbers"},
      {"max-amd-gpus=",
       "Param max-amd-gpus is not valid: GPU values may only be whole/integer "
       "numbers"},
      {"placement-constraints=zone:", "Param placement-constraints is not valid: " + placement},
      // Typed keys refuse at load what their lookups could not convert.
      {"allow-unknown-images=false",
       "Param allow-unknown-images is not valid: Specified value false is not a valid boolean - "
       "use 1 or 0"},
      {"allow-unknown-images=true",
       "Param allow-unknown-images is not valid: Specified value true is not a valid boolean - "
       "use 1 or 0"},
      {"allow-custom-resources=yes",
       "Param allow-custom-resources is not valid: Specified value yes is not a valid boolean - "
       "use 1 or 0"},
      {"max-mem-mb=8G", "Param max-mem-mb is not valid: Specified value 8G is not a valid number"},
      {"default-cpus=2 cpus",
       "Param default-cpus is not valid: Specified value 2 cpus is not a valid number"},
      {"max-cpus-request=",
       "Param max-cpus-request is not valid: Specified value  is not a valid "
       "number"},
      {"max-gpus=1", "Unknown param max-gpus specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    UserProfiles profiles;
    // Calls write directly instead of the load helper, because the path is needed for the expected
    // message.
    const std::string path = write("[*]\n" + c.line + "\n");
    const core::Error error = profiles.load(path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getProperty("description"), c.description + " in file " + path);
  }
}

// Counterparts of the refused values, close to the same borders: a ratio of exactly 1, the largest
// 32-bit int, and "zone" without a colon, where "zone:" is refused. Signs and exponents, as in +3
// and 1e2, are accepted, and so is a blank after a comma in a profile list.
TEST_F(UserProfilesTest, AcceptedValues) {
  for (const std::string line :
       {"cpu-request-ratio=1", "cpu-request-ratio=0.001", "memory-request-ratio=1.0",
        "default-amd-gpus=-1", "default-amd-gpus=+3", "max-nvidia-gpus=2147483647",
        "allow-unknown-images=0", "allow-unknown-images=1", "allow-custom-resources=0",
        "max-mem-mb=4.5", "default-cpus=0", "max-cpus=1e2", "placement-constraints=zone",
        "placement-constraints=zone:a,disk:ssd,zone:b", "resource-profiles=small, large"}) {
    UserProfiles profiles;
    EXPECT_FALSE(load(profiles, "[*]\n" + line + "\n")) << line;
  }
}

TEST_F(UserProfilesTest, FailedLoadKeepsThePreviousProfiles) {
  UserProfiles profiles;
  ASSERT_FALSE(load(profiles, "[*]\nmax-cpus=4\nallow-unknown-images=0\n"));
  test_support::LogCapture log;
  // The first line of this file is valid and only the second is refused, so a load that applied
  // lines as it went would leave a limit of 8.
  ASSERT_TRUE(load(profiles, "[*]\nmax-cpus=8\nallow-unknown-images=false\n"));
  const core::system::User bob = account("vx-bob");
  // Still 4, not 8: a refused file takes effect in no part.
  EXPECT_EQ(profiles.cpuLimitMax(bob), 4.0);
  EXPECT_FALSE(profiles.allowUnknownImages(bob));
}

TEST_F(UserProfilesTest, PlacementConstraints) {
  UserProfiles profiles;
  // The list for vx-g01 has four pieces with zone:b twice, so three constraints remain. The list
  // replaces the one from [*] instead of adding to it, which is why zone:a is missing from the
  // result.
  ASSERT_FALSE(load(profiles,
                    "[*]\nplacement-constraints=zone:a\n"
                    "[@vx-g01]\nplacement-constraints=zone:b,gpu,zone:b,disk:ssd\n"));
  std::vector<std::pair<std::string, std::string>> found;
  for (const PlacementConstraint& constraint : profiles.placementConstraints(account("vx-priv")))
    found.emplace_back(constraint.name, constraint.value);
  // Ordered by name, then value; equal constraints collapse; a name alone has an open value.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {"disk", "ssd"}, {"gpu", ""}, {"zone", "b"}}));
  // vx-bob is not in vx-g01 and keeps the single zone:a.
  EXPECT_EQ(profiles.placementConstraints(account("vx-bob")).size(), 1u);
}

TEST_F(UserProfilesTest, ResourceProfilesOfAUser) {
  ResourceProfiles resources;
  ASSERT_FALSE(resources.load(core::FilePath(
      write("[small]\nname=Small\ncpus=1\n[large]\nname=Large\ncpus=8\n", "resources.conf"))));
  UserProfiles profiles;
  ASSERT_FALSE(load(profiles,
                    "[*]\nresource-profiles=small, large\n"
                    "[vx-alice]\nallow-custom-resources=0\nresource-profiles=large\n"));
  const core::system::User bob = account("vx-bob");
  const core::system::User alice = account("vx-alice");

  // The piece after the comma is " large", blank included.
  EXPECT_TRUE(profiles.hasResourceProfile(bob, "small"));
  EXPECT_FALSE(profiles.hasResourceProfile(bob, "large"));
  EXPECT_TRUE(profiles.hasResourceProfile(bob, " large"));
  EXPECT_TRUE(profiles.hasResourceProfile(bob, "custom"));
  // " large" with its blank matches no section of resources.conf, so the list shown to vx-bob
  // holds "small" and the custom entry but not "large".
  EXPECT_EQ(profiles.resourceProfiles(bob, resources).write(),
            resources.toJson({"small"}, true).write());

  // "custom" answers only from allow-custom-resources, whatever the list holds.
  EXPECT_FALSE(profiles.hasResourceProfile(alice, "custom"));
  EXPECT_TRUE(profiles.hasResourceProfile(alice, "large"));
  EXPECT_FALSE(profiles.hasResourceProfile(alice, "small"));
  // The list in the user's section replaces the one from [*], and custom resources are switched
  // off, so a single profile is left.
  const core::json::Array aliceProfiles = profiles.resourceProfiles(alice, resources);
  ASSERT_EQ(aliceProfiles.getSize(), 1u);
  EXPECT_EQ(aliceProfiles[0].getObject()["name"].getString(), "large");
}

TEST_F(UserProfilesTest, ContainerImagesByMode) {
  UserProfiles profiles;
  ASSERT_FALSE(load(profiles,
                    "[*]\ncontainer-images=img::All,base\ndefault-container-image=base\n"
                    "[@vx-g01]\ndefault-cpus=1\n"
                    "[vx-priv]\ncontainer-images=img,own::Own\n"));
  // Captures profiles by reference and repeats the lookup on each call, so the same call shows the
  // effect of a changed image mode.
  const auto images = [&](const char* user) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const ContainerImage& image : profiles.containerImages(account(user)))
      pairs.emplace_back(image.url, image.label);
    return pairs;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // In last-match mode the list of [vx-priv] stands alone; the vx-g01 section has no
  // container-images and does not matter. An image without "::" is its own label. The result is
  // ordered by URL, as the next check shows: "base" comes before "img" although the file lists
  // them the other way round.
  EXPECT_EQ(images("vx-priv"), (Pairs{{"img", "img"}, {"own", "Own"}}));
  EXPECT_EQ(images("vx-bob"), (Pairs{{"base", "base"}, {"img", "All"}}));

  useOptions("last-match", "merge");
  // Merging joins the lists of the applying sections, one entry per URL. "img" occurs in both and
  // keeps the label "All" from [*].
  EXPECT_EQ(images("vx-priv"), (Pairs{{"base", "base"}, {"img", "All"}, {"own", "Own"}}));
  // Only one section applies to vx-bob, so merging changes nothing for him.
  EXPECT_EQ(images("vx-bob"), (Pairs{{"base", "base"}, {"img", "All"}}));
}

TEST_F(UserProfilesTest, JobJsonOverridesAreReadAtLoadAndAtEveryLookup) {
  const std::string first = write("1", "first.json");
  const std::string second = write("{\"a\": true}", "second.json");
  // The quoted values are paths of files that hold JSON, not the JSON itself.
  const std::string line = "job-json-overrides=\"/x\":\"" + first + "\",\"/y\":\"" + second + "\"";

  // Templating adds a warning at load but does not empty the lookup: both pairs come back either
  // way.
  for (bool useTemplating : {false, true}) {
    SCOPED_TRACE(useTemplating ? "use-templating on" : "use-templating off");
    useOptions("last-match", "last-match", useTemplating);
    UserProfiles profiles;
    // The capture must exist before the load to see its warning, and a new one per round keeps the
    // counts apart.
    test_support::LogCapture log;
    ASSERT_FALSE(load(profiles, "[vx-priv]\n" + line + "\n"));
    EXPECT_EQ(
        log.count(LogLevel::WARNING, {"job-json-overrides are defined but use-templating is set - "
                                      "job-json-overrides will be ignored completely"}),
        useTemplating ? 1u : 0u);
    const JobJsonOverrides overrides = profiles.jobJsonOverrides(account("vx-priv"));
    ASSERT_EQ(overrides.size(), 2u);
    EXPECT_EQ(overrides[0].first, "/x");
    // The file has a blank after the colon and the output has none, so the value was parsed and
    // written again, not passed through as text.
    EXPECT_EQ(overrides[1].second.write(), "{\"a\":true}");
    EXPECT_TRUE(profiles.jobJsonOverrides(account("vx-bob")).empty());
  }

  // A value file gone since the load: logged, and the pairs before it still apply.
  useOptions("last-match");
  UserProfiles profiles;
  ASSERT_FALSE(load(profiles, "[*]\n" + line + "\n"));
  // The file is removed only after a successful load, so what follows can come only from the
  // lookup reading it again.
  ASSERT_EQ(::unlink(second.c_str()), 0);
  test_support::LogCapture log;
  const JobJsonOverrides overrides = profiles.jobJsonOverrides(account("vx-bob"));
  // The pair for /y is dropped because its file is gone; /x was read before it and remains.
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0].first, "/x");
  EXPECT_EQ(log.count(LogLevel::ERROR, {"Could not load JSON value file " + second}), 1u);

  // At load the same problem refuses the file.
  UserProfiles refused;
  // Uses the same line while second.json is still missing: what a lookup merely logs is an error
  // at load.
  const core::Error error = load(refused, "[*]\n" + line + "\n");
  ASSERT_TRUE(error);
  EXPECT_NE(error.getProperty("description")
                .find("Param job-json-overrides is not valid: Job JSON overrides must be in the "
                      "form \"{json path}\":\"{json value}\",\"{json path 2}\":\"{json value "
                      "2}\",... See docs for more info"),
            std::string::npos)
      << error.asString();
}

TEST_F(UserProfilesTest, FileTheServerUserMayNotReadIsRefusedWith13) {
  // Root is needed to run the program below as another user.
  VX_REQUIRE_ROOT();
  // The directory is open to everyone; the file is root's alone.
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  const std::string path = write("[*]\nmax-cpus=4\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // The identity changes in a child process, so the test keeps its own rights. The supplementary
  // groups are cleared as well, so that none inherited from root can open the file.
  const test_support::ChildResult asBob = test_support::runChild(
      "/usr/bin/setpriv",
      {"--reuid=vx-bob", "--regid=vx-bob", "--clear-groups", VX_PROFILES_PROBE, path});
  // The program exits 0 even when the profiles are refused and reports the error in its output, so
  // another status means that it did not run properly.
  ASSERT_EQ(asBob.exitCode, 0) << asBob.err;
  core::json::Object result = testing_support::parseObject(asBob.out);
  // 13 is EACCES on Linux.
  EXPECT_EQ(result["code"].getInt(), 13);
  EXPECT_EQ(result["description"].getString(),
            "User profiles configuration file exists but is not accessible to the launcher "
            "process: " +
                path);

  // The same program as root reads it.
  const test_support::ChildResult asRoot = test_support::runChild(VX_PROFILES_PROBE, {path});
  // Code 0 stands for a successful load and shows that the contents are valid, so the refusal
  // above was due to access alone.
  EXPECT_EQ(testing_support::parseObject(asRoot.out)["code"].getInt(), 0) << asRoot.out;
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
