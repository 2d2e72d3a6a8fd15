// Resource profiles read from real files, their limits and the JSON list users choose from.

#include <plugin_sdk/ResourceProfiles.hpp>

#include <shared_core/FilePath.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/TestSupport.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

// Writes profile text to a temporary file, loads it into a `ResourceProfiles` object and checks
// the order, limits, JSON or error that results. Within one test the loads share the same file
// name and the same object, so a later load shows what happens to the state an earlier one left.
// `json()` reads that state and has to follow the load it checks. gtest builds a new fixture for
// each test, so no profiles carry over between tests. The plain `TEST` cases call the validator
// and the number formatter directly, without a file.
class ResourceProfilesTest : public ::testing::Test {
 protected:
  std::string writeProfiles(const std::string& text) {
    const std::string path = dir_.file("profiles.conf");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed on for reading.
    std::ofstream(path) << text;
    return path;
  }

  core::Error load(const std::string& text) {
    return profiles_.load(core::FilePath(writeProfiles(text)));
  }

  // An empty `allowed` set means no filter, not "nothing allowed": `json()` lists every loaded
  // profile.
  std::string json(const std::set<std::string>& allowed = {}, bool includeCustom = false) const {
    return profiles_.toJson(allowed, includeCustom).write();
  }

  testing_support::TempDir dir_;
  ResourceProfiles profiles_;
};

TEST_F(ResourceProfilesTest, MissingFileGivesNoProfiles) {
  // Planted so that the check below proves that `load()` clears old entries even when there is no
  // file to read.
  profiles_.profileOrder.push_back("stale");
  EXPECT_FALSE(profiles_.load(core::FilePath(dir_.file("absent.conf"))));
  EXPECT_TRUE(profiles_.profileOrder.empty());
  EXPECT_EQ(json(), "[]");
  EXPECT_EQ(json({}, true), R"([{"name":"custom","displayName":"Custom"}])");
}

TEST_F(ResourceProfilesTest, ProfilesInFileOrderWithLimits) {
  // "bare" has an empty name and falls back to its section name. "gpu" gives both `queue` and
  // `partition`, and `queue` wins; "part" gives only `partition`, which is then listed as the
  // queue. Constraints come out sorted by name: zone, arch, gpu in the file become arch, gpu,
  // zone.
  const core::Error error = load(
      "[small]\n"
      "name=Small\n"
      "cpus=1.5\n"
      "mem-mb=2048\n"
      "[bare]\n"
      "name=\n"
      "[keyless]\n"
      "[gpu]\n"
      "cpus=0.1234567\n"
      "queue=fast\n"
      "partition=slow\n"
      "placement-constraints=zone:b,arch:x86,gpu:a\n"
      "[part]\n"
      "partition=slow\n"
      "[zero]\n"
      "mem-mb=0\n"
      "[unreadable]\n"
      "cpus=many\n");
  ASSERT_FALSE(error) << error.asString();
  // The profile reader drops a section that has no keys at all, so "keyless" never arrives.
  EXPECT_EQ(profiles_.profileOrder,
            (std::vector<std::string>{"small", "bare", "gpu", "part", "zero", "unreadable"}));
  // A profile without "cpus" or "mem-mb" sets no such limit (a limit of 0 would make every
  // submission with it fail); one that gives 0 keeps it. A value that is not a number counts
  // as not given.
  EXPECT_EQ(json(),
            R"([{"name":"small","displayName":"Small","limits":[)"
            R"({"type":"cpuCount","value":"1.5"},{"type":"memory","value":"2048"}]},)"
            R"({"name":"bare","displayName":"bare","limits":[]},)"
            R"({"name":"gpu","displayName":"gpu","limits":[)"
            R"({"type":"cpuCount","value":"0.123457"}],)"
            R"("queue":"fast","placementConstraints":[{"name":"arch","value":"x86"},)"
            R"({"name":"gpu","value":"a"},{"name":"zone","value":"b"}]},)"
            R"({"name":"part","displayName":"part","limits":[],"queue":"slow"},)"
            R"({"name":"zero","displayName":"zero","limits":[{"type":"memory","value":"0"}]},)"
            R"({"name":"unreadable","displayName":"unreadable","limits":[]}])");

  // The allowed names filter; a name no section defines is skipped.
  EXPECT_EQ(json({"part", "nowhere"}, true),
            R"([{"name":"part","displayName":"part","limits":[],"queue":"slow"},)"
            R"({"name":"custom","displayName":"Custom"}])");
}

TEST_F(ResourceProfilesTest, GpuTypesAndCustomResources) {
  // Set before the load, because a key the reader does not know makes it refuse the whole file.
  profiles_.gpuTypes = {"A100", "NVIDIA GPUs"};
  profiles_.customResources = {{"CPU Request", "cpus-request"},
                               {"Memory Request", "mem-mb-request"}};
  ASSERT_FALSE(
      load("[p]\n"
           "A100-gpus=2\n"
           "cpus-request=0.5\n"
           "mem-mb-request=0\n"));
  const auto limits = profiles_.profiles.at("p").toResourceLimits();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& limit : limits)
    got.emplace_back(limit.type, limit.value);
  // A GPU count of 0 is listed; a custom value of 0 is not.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"GPUs (A100)", "2"}, {"NVIDIA GPUs", "0"}, {"CPU Request", "0.5"}}));
  // A type that already ends in "GPUs" gets no further suffix: it is lowercased and its space
  // becomes a hyphen.
  EXPECT_EQ(gpuKeyForType("AMD GPUs"), "amd-gpus");
  EXPECT_EQ(gpuKeyForType("NVIDIA GPUs"), "nvidia-gpus");
  EXPECT_EQ(gpuKeyForType("GPUs"), "gpus");
  EXPECT_EQ(gpuDisplayNameForType("GPUs"), "GPUs");
}

TEST_F(ResourceProfilesTest, RefusedFilesLeaveNoProfiles) {
  // A good load first, so that the empty containers checked below show that the refused load
  // removed "a".
  ASSERT_FALSE(load("[a]\ncpus=1\n"));
  core::Error unknown = load("[a]\ncpus=1\nbogus=2\n");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown.asString().find("Unknown param"), std::string::npos) << unknown.asString();
  EXPECT_TRUE(profiles_.profiles.empty());
  EXPECT_TRUE(profiles_.profileOrder.empty());

  // The key `a` occurs twice and its second entry has no value, so it is named in both halves of
  // the message; `b` only in the second.
  core::Error refused = load("[a]\nplacement-constraints=a:1,a,b\n");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.asString().find("duplicate keys: 'a' and keys with empty values: 'a', 'b'"),
            std::string::npos)
      << refused.asString();
}

TEST(ResourceProfiles, PlacementConstraintValidator) {
  struct Case {
    const char* value;
    const char* message;  // empty when accepted
  } cases[] = {
      {"a:1,b:2", ""},
      {"", ""},
      {"a:1,a:2", "duplicate keys: 'a'"},
      {"a,b", "keys with empty values: 'a', 'b'"},
      {"a:1,a,b", "duplicate keys: 'a' and keys with empty values: 'a', 'b'"},
      {"a:", "must be in the form key1:value1,key2:value2"},
      {"a:,b:", "must be in the form key1:value1,key2:value2"},
  };
  // A bare key such as `a` counts as a key with an empty value, while `a:` breaks the form itself
  // and gets the other message.
  for (const Case& c : cases) {
    std::string message;
    EXPECT_EQ(validatePlacementConstraints(c.value, &message), std::string(c.message).empty())
        << c.value;
    EXPECT_EQ(message, c.message) << c.value;
  }
}

TEST(ResourceProfiles, LimitValueFormat) {
  // Whole numbers carry no decimal point, and 100 keeps its zeros.
  const std::pair<double, const char*> cases[] = {
      {4, "4"}, {2.5, "2.5"}, {0, "0"}, {0.1234567, "0.123457"}, {2048, "2048"}, {100, "100"}};
  for (const auto& [value, text] : cases)
    EXPECT_EQ(formatLimitValue(value), text) << value;
}

TEST_F(ResourceProfilesTest, UnreadableFileIsRefused) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  const std::string path = writeProfiles("[a]\n");
  // Lets the other account pass through the directory, so that the refusal comes from the file's
  // own mode.
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string expected =
      "Resource profiles configuration file exists but is not accessible to the launcher "
      "process: " +
      path;
  // Each failed check returns its own number, so the status compared at the end tells which one it
  // was.
  const int status = core::testing::runAsUser("vx-bob", [&] {
    ResourceProfiles profiles;
    core::Error error = profiles.load(core::FilePath(path));
    if (!error)
      return 1;
    if (error.getCode() != EACCES)
      return 2;
    return error.getProperty("description") == expected ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace job_launcher::impls
