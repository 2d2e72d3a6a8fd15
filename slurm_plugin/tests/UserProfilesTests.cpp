// User profiles and image directories read from real files and trees and answered for the
// accounts of scripts/test-fixtures: vx-alice (also in vx-staff), vx-bob (in no extra group)
// and vx-carol (in vx-staff and vx-other). The plugin options are process-wide and read once,
// so each case reads them in a child of its own, which reports what the profiles answered.

#include <slurm_plugin/UserProfiles.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/UserCache.hpp>
#include <plugin_sdk/ResourceProfiles.hpp>
#include <shared_core/system/User.hpp>

#include <slurm_plugin/Options.hpp>

#include <testing/LogCapture.hpp>
#include <testing/OptionsInChild.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::slurm {
namespace {

using testing_support::TempDir;
using Lines = std::vector<std::string>;

// Splits a child's own report from whatever else it printed. Each case passes a body to inChild,
// which reads the options in a child, runs the body there and prints this mark before its text.
// Back in the parent, inChild cuts at the mark and the case compares the remainder as one string.
// Loading a profile file and asking its getters therefore belong inside the body, where the
// options have been read.
constexpr char kReportMark[] = "\n--- profile report ---\n";

// Throws when the lookup returns an error. Inside a child body that surfaces as a report starting
// with "exception: no account", which then fails the comparison with the name in it.
core::system::User fixtureAccount(const std::string& name) {
  core::system::User user;
  if (core::system::getUserFromUsername(name, &user))
    throw std::runtime_error("no account " + name);
  return user;
}

std::string listed(const std::vector<std::string>& items) {
  std::string text = "[";
  // The separator goes in once the text has grown past the opening bracket, so "a" and " b" give
  // "[a| b]" and an empty list gives "[]". Blanks inside a name stay visible this way.
  for (const std::string& item : items)
    text += (text.size() > 1 ? "|" : "") + item;
  return text + "]";
}

// A set iterates in byte order, so expected image lists are written sorted: names under "*" come
// before names under "[vx-alice]".
std::string listed(const std::set<std::string>& items) {
  return listed(std::vector<std::string>(items.begin(), items.end()));
}

// Keeps the order of the vector, because that order is the precedence under test. An entry reads
// as its qualifier, a blank and the path, such as "@vx-staff /some/dir".
std::string listed(const std::vector<SourcedDir>& directories) {
  std::vector<std::string> texts;
  for (const SourcedDir& directory : directories)
    texts.push_back(qualifierFor(directory) + " " + directory.path.getPath());
  return listed(texts);
}

// Drops to a fixture account, without supplementary groups, for the rest of the process.
bool becomeAccount(const char* name) {
  const struct passwd* account = ::getpwnam(name);
  // The groups and the group id have to go first: once setuid has succeeded the process no longer
  // has the right to change them. The chain stops at the first failure, and an unknown account is
  // caught before its fields are read. There is no way back to root afterwards, so this is called
  // in child bodies and not in the test process.
  return account != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(account->pw_gid) == 0 &&
         ::setuid(account->pw_uid) == 0;
}

// Each test gets a fresh fixture object and so its own directory. Files can be made by the parent
// before the child starts or by the child itself, since both see the same paths.
class SlurmUserProfiles : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no case works in a directory whose
  // mode could not be set.
  void SetUp() override {
    VX_REQUIRE_ACCOUNT("vx-alice");
    VX_REQUIRE_ACCOUNT("vx-bob");
    VX_REQUIRE_ACCOUNT("vx-carol");
    // Children that drop to a fixture account still reach the files.
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  }

  // The name need not exist: cases also use this for absent.conf and for a missing image
  // directory.
  std::string path(const std::string& name) const { return dir_.file(name); }

  std::string write(const std::string& name, const std::string& text) {
    // Creates the parents first, so a nested name such as images/r/4.3.sif works without a
    // separate makeDir call.
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is handed to a loader. An existing file is truncated, which lets successive rows
    // reuse profiles.conf.
    std::ofstream(path(name)) << text;
    return path(name);
  }

  std::string makeDir(const std::string& name) {
    // Accepts a directory that already exists and creates missing parents, as for shared/locked.
    std::filesystem::create_directories(path(name));
    return path(name);
  }

  // Reads the options from `arguments` in a child, runs `body` there and answers what it
  // reported; an exception in the body is reported as "exception: " and its text.
  std::string inChild(std::vector<std::string> arguments,
                      const std::function<std::string()>& body) {
    // An empty option value is refused; leaving the option out is the same setting.
    std::erase_if(arguments, [](const std::string& argument) { return argument.back() == '='; });
    // Added after the filter above and for every case, so the rows list just the options they are
    // about.
    arguments.push_back("--slurm-service-user=vx-bob");
    // The inner function runs in the child but captures by reference, so a body can use the locals
    // of its test. What it changes there stays in the child; the returned string is the way back.
    const std::string output = testing_support::readOptionsInChild(
        "vexmoor-slurm-launcher", dir_.str(), std::move(arguments), [&](int argc, char** argv) {
          std::ostringstream warnings;
          // When reading the options asks for an exit, the body is not run. The report then
          // carries the collected warnings, so a mistyped option shows up as "options refused" and
          // not as a wrong profile answer.
          if (Options::getInstance().read(argc, argv, warnings).exit())
            return std::string(kReportMark) + "options refused: " + warnings.str();
          // Turns an exception into text, so the parent can compare it like any other report and
          // the message reaches the test output.
          try {
            return kReportMark + body();
          } catch (const std::exception& e) {
            return kReportMark + std::string("exception: ") + e.what();
          }
        });
    // Searches from the end, so output printed before the report is ignored. When the child ended
    // without reporting there is no mark, and the whole output is returned after "no report: " to
    // show what happened.
    const std::size_t mark = output.rfind(kReportMark);
    // The size of the array includes its terminating zero, hence the minus one: the cut lands on
    // the first character of the report.
    return mark == std::string::npos ? "no report: " + output
                                     : output.substr(mark + sizeof(kReportMark) - 1);
  }

  // A profile loaded from `text` (written to profiles.conf); a failed load throws.
  std::shared_ptr<UserProfiles> load(const std::string& text) {
    auto profiles = std::make_shared<UserProfiles>();
    // Writes the file and loads it in one go, so it needs a process that may write to the test
    // directory. Call it before dropping to another account.
    const core::Error error = profiles->load(write("profiles.conf", text));
    if (error)
      throw std::runtime_error("load failed: " + error.asString());
    return profiles;
  }

  // The description of the error of loading `text`, or "loaded".
  std::string loadError(const std::string& text) {
    UserProfiles profiles;
    // The counterpart of load for cases that expect a refusal: the description is returned for
    // comparison where load would throw.
    const core::Error error = profiles.load(write("profiles.conf", text));
    return error ? error.getProperty("description") : "loaded";
  }

  TempDir dir_;
};

// --- Limits, defaults, partitions, resource profiles -------------------------------------

TEST_F(SlurmUserProfiles, NoFileGivesTheDefaults) {
  // With GPUs on, an unset default GPU count is 0; with them off it would be -1, as the GPU cases
  // show.
  const std::string report = inChild({"--enable-gpus=1"}, [&] {
    std::ostringstream out;
    // A path to a file that does not exist and an empty path both count as having no profiles.
    // Each has to load without an error and give the same line.
    for (const std::string& file : {path("absent.conf"), std::string()}) {
      UserProfiles profiles;
      if (profiles.load(file))
        return std::string("load failed");
      const auto bob = fixtureAccount("vx-bob");
      // Opened after the load and the account lookup, so the number at the end of the line counts
      // what the getters log.
      test_support::LogCapture log(core::log::LogLevel::WARNING);
      // Operands of a << chain are evaluated from left to right, so the log size at the end is
      // read after all the getters have run. The "11" in the expected line says that without a
      // profile list even an unknown resource profile name is allowed, as is custom.
      out << profiles.cpuLimit(bob) << " " << profiles.memoryLimit(bob) << " "
          << profiles.defaultCpu(bob) << " " << profiles.defaultMemory(bob) << " "
          << profiles.gpuLimit(bob, "") << " " << profiles.defaultGpu(bob, "") << " '"
          << profiles.defaultPartition(bob) << "' " << listed(profiles.allowedPartitions(bob))
          << " " << profiles.hasResourceProfile(bob, "anything")
          << profiles.hasResourceProfile(bob, "custom") << " "
          << profiles.defaultSingularityImage(bob) << " " << profiles.hasSingularityImageDirectory()
          << listed(profiles.singularityImageDirectories(bob))
          << listed(profiles.containerImages(bob)) << " logged " << log.lines().size() << "\n";
    }
    return out.str();
  });
  EXPECT_EQ(report,
            "0 0 0 0 0 0 '' [] 11 default.simg 0[][] logged 0\n"
            "0 0 0 0 0 0 '' [] 11 default.simg 0[][] logged 0\n");
}

TEST_F(SlurmUserProfiles, LimitsInEachMode) {
  // The user's value lies below the general one, so the modes separate: last-match and min give
  // vx-alice 4, max gives 8. For vx-bob one section applies, so every mode gives 8.
  const std::string userBelow = "[*]\nmax-cpus=8\n[vx-alice]\nmax-cpus=4\n";
  // Zero stands for no limit and -1 for disabled, so the modes do not compare them as plain
  // numbers. Min over 0 and 6 gives 6, because 0 is passed over. Max over -1 and 100 gives -1,
  // because disabling wins, and min over 6 and -1 gives -1 as well. Each isDisabled column is 1
  // exactly where its limit is -1. In last-match mode vx-carol, who is in both groups, gets 200
  // from the group section written later.
  const struct {
    const char* mode;
    std::string file;
    const char* user;
    const char* expected;  // cpuLimit, isCpuLimitDisabled, memoryLimit, isMemoryLimitDisabled
  } cases[] = {
      {"last-match", userBelow, "vx-alice", "4 0 0 0"},
      {"min", userBelow, "vx-alice", "4 0 0 0"},
      {"max", userBelow, "vx-alice", "8 0 0 0"},
      {"last-match", userBelow, "vx-bob", "8 0 0 0"},
      {"min", userBelow, "vx-bob", "8 0 0 0"},
      {"max", userBelow, "vx-bob", "8 0 0 0"},
      // An applying section without the key lifts the limit in max mode only.
      {"max", "[*]\nmax-cpus=8\n[@vx-staff]\ndefault-cpus=2\n", "vx-alice", "0 0 0 0"},
      {"min", "[*]\nmax-cpus=8\n[@vx-staff]\ndefault-cpus=2\n", "vx-alice", "8 0 0 0"},
      {"min", "[*]\nmax-cpus=0\n[vx-alice]\nmax-cpus=6\n", "vx-alice", "6 0 0 0"},
      {"min", "[*]\nmax-cpus=6\nmax-mem-mb=512\n[vx-alice]\nmax-cpus=-1\n", "vx-alice",
       "-1 1 512 0"},
      {"max", "[@vx-other]\nmax-mem-mb=-1\n[@vx-staff]\nmax-mem-mb=100\n", "vx-carol", "0 0 -1 1"},
      {"last-match", "[@vx-staff]\nmax-mem-mb=100\n[@vx-other]\nmax-mem-mb=200\n", "vx-carol",
       "0 0 200 0"},
  };
  // Each row takes its own child, since a process reads its options once and the mode differs
  // between rows.
  for (const auto& row : cases) {
    const std::string report = inChild({std::string("--resource-limit-mode=") + row.mode}, [&] {
      const auto profiles = load(row.file);
      const auto user = fixtureAccount(row.user);
      std::ostringstream out;
      out << profiles->cpuLimit(user) << " " << profiles->isCpuLimitDisabled(user) << " "
          << profiles->memoryLimit(user) << " " << profiles->isMemoryLimitDisabled(user);
      return out.str();
    });
    // All rows share this one check, so the mode, the user and the file are added to tell which
    // row failed.
    EXPECT_EQ(report, row.expected) << row.mode << " " << row.user << "\n" << row.file;
  }
}

TEST_F(SlurmUserProfiles, DefaultsTakeTheMostSpecificSection) {
  // The sections are deliberately out of order: "*" comes last and still loses to the group and
  // user sections, so file position does not decide between levels. Each key is looked up by
  // itself. For vx-alice the memory 512 comes from her own section, while 2 CPUs and the partition
  // come from vx-staff. For vx-carol the 2 CPUs come from vx-staff, as vx-other does not set them,
  // and the memory 256 comes from "*".
  const std::string file =
      "[@vx-staff]\ndefault-partition=staff\ndefault-cpus=2\n"
      "[vx-alice]\ndefault-mem-mb=512\n"
      "[@vx-other]\ndefault-partition=other\n"
      "[*]\ndefault-cpus=1\ndefault-mem-mb=256\ndefault-partition=all\n";
  // The limit mode does not apply to defaults.
  const std::string report = inChild({"--resource-limit-mode=min"}, [&] {
    const auto profiles = load(file);
    std::ostringstream out;
    for (const char* name : {"vx-alice", "vx-bob", "vx-carol"}) {
      const auto user = fixtureAccount(name);
      out << name << " " << profiles->defaultCpu(user) << " " << profiles->defaultMemory(user)
          << " " << profiles->defaultPartition(user) << "\n";
    }
    return out.str();
  });
  // vx-carol is in both groups: the later section in the file wins.
  EXPECT_EQ(report, "vx-alice 2 512 staff\nvx-bob 1 256 all\nvx-carol 2 256 other\n");
}

TEST_F(SlurmUserProfiles, AllowedPartitions) {
  // A blank after a comma stays part of the name, a blank before one does not, and empty items are
  // dropped: " a, b,,c ," gives "a", " b" and "c". Merging appends names not yet present in order,
  // so a,b with b,c gives a,b,c, while " b" counts as a new name beside "b". A list of nothing but
  // separators is empty, which means no restriction. vx-bob is in no group, so his column shows
  // that the group section stays with its members.
  const struct {
    const char* mergeFields;
    std::string file;
    const char* alice;
    const char* bob;
  } cases[] = {
      {"", "[*]\nallowed-partitions= a, b,,c ,\n", "[a| b|c]", "[a| b|c]"},
      {"", "[*]\nallowed-partitions=a\n[vx-alice]\nallowed-partitions= , \n", "[]", "[a]"},
      {"", "[*]\nallowed-partitions=a,b\n[@vx-staff]\nallowed-partitions=b,c\n", "[b|c]", "[a|b]"},
      {"allowed-partitions", "[*]\nallowed-partitions=a,b\n[@vx-staff]\nallowed-partitions=b,c\n",
       "[a|b|c]", "[a|b]"},
      {"allowed-partitions",
       "[*]\nallowed-partitions=a,b\n[@vx-staff]\nallowed-partitions= ,c, b\n", "[a|b|c| b]",
       "[a|b]"},
      // A section that sets the key to nothing lifts the restriction for its users.
      {"allowed-partitions",
       "[*]\nallowed-partitions=a,b\n[@vx-staff]\nallowed-partitions=b,c\n[vx-alice]\n"
       "allowed-partitions=\n",
       "[]", "[a|b]"},
  };
  for (const auto& row : cases) {
    // A row without merge fields builds an option that ends in "=", which inChild removes. The
    // more specific section then replaces the general list: a,b under b,c gives b,c.
    const std::string report =
        inChild({std::string("--profile-merge-fields=") + row.mergeFields}, [&] {
          const auto profiles = load(row.file);
          return listed(profiles->allowedPartitions(fixtureAccount("vx-alice"))) + " " +
                 listed(profiles->allowedPartitions(fixtureAccount("vx-bob")));
        });
    EXPECT_EQ(report, std::string(row.alice) + " " + row.bob) << row.mergeFields << "\n"
                                                              << row.file;
  }
}

// One entry of a resource-profile list, for a profile that sets only its CPUs (and so no
// memory limit).
std::string resourceProfileJson(const std::string& name, const std::string& cpus) {
  // The result is compared as text with the written JSON, so the key order and the lack of blanks
  // matter. The CPU count is a quoted string: "small" and "1" end in a limit with "value":"1".
  return R"({"name":")" + name + R"(","displayName":")" + name +
         R"(","limits":[{"type":"cpuCount","value":")" + cpus + R"("}]})";
}

TEST_F(SlurmUserProfiles, ResourceProfiles) {
  // Written once by the parent under a name of its own, so the profiles.conf written for each row
  // does not disturb it.
  const std::string resourcesFile =
      write("resources.conf", "[small]\ncpus=1\n[medium]\ncpus=2\n[large]\ncpus=3\n");
  // The custom entry carries no limits, and it comes last in each expected list that has it.
  const std::string custom = R"({"name":"custom","displayName":"Custom"})";
  const std::string small = resourceProfileJson("small", "1");
  const std::string medium = resourceProfileJson("medium", "2");
  const std::string large = resourceProfileJson("large", "3");
  // The digits answer hasResourceProfile for the five names in order, and the JSON shows what
  // would be offered. With "small, large" the allowed names are "small" and " large", giving 10011
  // with custom; the JSON holds small and custom alone, because no resource section has a name
  // with a leading blank. Custom stays allowed beside a list unless allow-custom-resources is 0.
  // With merging, a user section that sets the key to nothing lifts the list, hence 11111.
  const struct {
    const char* mergeFields;
    std::string file;
    const char* user;
    const char* allowed;  // small, medium, large, " large", custom
    std::string json;
  } cases[] = {
      {"", "[*]\n", "vx-bob", "11111",
       "[" + small + "," + medium + "," + large + "," + custom + "]"},
      // The blank after the comma belongs to the second name.
      {"", "[*]\nresource-profiles=small, large\n", "vx-bob", "10011",
       "[" + small + "," + custom + "]"},
      {"", "[*]\nresource-profiles=small,,large\nallow-custom-resources=0\n", "vx-bob", "10100",
       "[" + small + "," + large + "]"},
      {"", "[*]\nresource-profiles=small\n[vx-alice]\nresource-profiles=large\n", "vx-alice",
       "00101", "[" + large + "," + custom + "]"},
      {"resource-profiles", "[*]\nresource-profiles=small\n[vx-alice]\nresource-profiles=large\n",
       "vx-alice", "10101", "[" + small + "," + large + "," + custom + "]"},
      {"resource-profiles", "[*]\nresource-profiles=small\n[vx-alice]\nresource-profiles=\n",
       "vx-alice", "11111", "[" + small + "," + medium + "," + large + "," + custom + "]"},
  };
  for (const auto& row : cases) {
    const std::string report =
        inChild({std::string("--profile-merge-fields=") + row.mergeFields}, [&] {
          const auto profiles = load(row.file);
          const auto user = fixtureAccount(row.user);
          std::string allowed;
          for (const char* name : {"small", "medium", "large", " large", "custom"})
            allowed += profiles->hasResourceProfile(user, name) ? "1" : "0";
          ResourceProfiles resources;
          // A returned error counts as true, so a broken resources file gives a distinct report
          // and not an empty list that might pass for an answer.
          if (resources.load(core::FilePath(resourcesFile)))
            return std::string("resource profiles not loaded");
          return allowed + " " + profiles->resourceProfiles(user, resources).write();
        });
    EXPECT_EQ(report, std::string(row.allowed) + " " + row.json) << row.mergeFields << "\n"
                                                                 << row.file;
  }
}

TEST_F(SlurmUserProfiles, GpuLimitsAndDefaults) {
  // vx-alice's section lowers the limit but sets no default, so her default of 1 comes from "*"
  // whichever limit mode is used. The limit itself is 2 by default and 4 in max mode.
  const std::string typed =
      "[*]\nmax-gpus-a100=4\ndefault-gpus-a100=1\n[vx-alice]\nmax-gpus-a100=2\n";
  // A default of -1 means that none could be looked up, while 0 means the key is known but unset.
  // With GPUs off the answers are 0 and -1 and nothing is logged. In the last two rows the count
  // is 2 because both getters are called and each logs once: an error for the unregistered untyped
  // key, a warning for a type that is not configured.
  const struct {
    std::vector<std::string> options;
    std::string file;
    const char* type;
    const char* expected;  // gpuLimit and defaultGpu for vx-alice, then what was logged
  } cases[] = {
      {{}, "[*]\n", "", "0 -1 errors 0 type warnings 0"},
      {{}, "[*]\n", "a100", "0 -1 errors 0 type warnings 0"},
      {{"--enable-gpus=1"},
       "[*]\nmax-gpus=3\ndefault-gpus=1\n",
       "",
       "3 1 errors 0 type warnings 0"},
      {{"--enable-gpus=1"}, "[*]\n", "", "0 0 errors 0 type warnings 0"},
      {{"--enable-gpus=1", "--gpu-types=a100"}, typed, "a100", "2 1 errors 0 type warnings 0"},
      {{"--enable-gpus=1", "--gpu-types=a100", "--resource-limit-mode=max"},
       typed,
       "a100",
       "4 1 errors 0 type warnings 0"},
      // Only the typed keys are registered: the untyped lookup fails and is logged.
      {{"--enable-gpus=1", "--gpu-types=a100"}, typed, "", "0 -1 errors 2 type warnings 0"},
      {{"--enable-gpus=1", "--gpu-types=a100"}, typed, "v100", "0 -1 errors 0 type warnings 2"},
  };
  for (const auto& row : cases) {
    const std::string report = inChild(row.options, [&] {
      const auto profiles = load(row.file);
      const auto alice = fixtureAccount("vx-alice");
      test_support::LogCapture log(core::log::LogLevel::WARNING);
      std::ostringstream out;
      out << profiles->gpuLimit(alice, row.type) << " " << profiles->defaultGpu(alice, row.type);
      // The counts are taken in a statement after both getter calls, so they include what the two
      // logged. Errors are counted without a text to look for, warnings with the exact wording,
      // type and user.
      out << " errors " << log.count(core::log::LogLevel::ERROR, {}) << " type warnings "
          << log.count(core::log::LogLevel::WARNING,
                       {"Unexpected GPU Type (" + std::string(row.type) +
                        ") requested for user vx-alice"});
      return out.str();
    });
    EXPECT_EQ(report, row.expected) << row.type << "\n" << row.file;
  }
}

// --- Loading ----------------------------------------------------------------------------

TEST_F(SlurmUserProfiles, LoadFailuresNameTheKeyAndTheFile) {
  const std::string images = makeDir("images");
  // The same path that loadError writes to, so it is the one the error descriptions have to name.
  const std::string file = path("profiles.conf");
  // The root directory is recognised after resolving the path, so "//" and "/tmp/.." are refused
  // like "/". A trailing slash on a real directory is accepted. Once GPU types are configured, the
  // untyped max-gpus becomes unknown, so a file has to use the form that matches the options.
  const struct {
    std::vector<std::string> options;
    std::string text;
    std::string message;  // "loaded", or what the description holds before " in file "
  } cases[] = {
      {{},
       "[*]\nsingularity-image-directory=/\n",
       "Param singularity-image-directory is not valid: Invalid Singularity image directory "
       "specified. Cannot be root directory. "},
      // Other spellings of the root directory.
      {{},
       "[@vx-staff]\nsingularity-image-directory=//\n",
       "Param singularity-image-directory is not valid: Invalid Singularity image directory "
       "specified. Cannot be root directory. "},
      {{},
       "[vx-bob]\nsingularity-image-directory=/tmp/..\n",
       "Param singularity-image-directory is not valid: Invalid Singularity image directory "
       "specified. Cannot be root directory. "},
      {{},
       "[*]\nsingularity-image-directory=" + path("missing") + "\n",
       "Param singularity-image-directory is not valid: Cannot find or access Singularity image "
       "directory: " +
           path("missing")},
      {{}, "[*]\nsingularity-image-directory=" + images + "/\n", "loaded"},
      // GPU keys exist only with GPUs on, and typed keys only for the configured types.
      {{}, "[*]\nmax-gpus-a100=1\n", "Unknown param max-gpus-a100 specified"},
      {{}, "[*]\nmax-gpus=1\n", "Unknown param max-gpus specified"},
      {{"--enable-gpus=1", "--gpu-types=a100"},
       "[*]\nmax-gpus=1\n",
       "Unknown param max-gpus specified"},
      {{"--enable-gpus=1", "--gpu-types=a100"}, "[*]\ndefault-gpus-a100=1\n", "loaded"},
      {{}, "[vx-bob]\nbogus=1\n", "Unknown param bogus specified"},
  };
  for (const auto& row : cases) {
    const std::string report = inChild(row.options, [&] { return loadError(row.text); });
    // A row that expects success has no message to search for, so it compares the whole report and
    // goes on to the next row.
    if (row.message == "loaded") {
      EXPECT_EQ(report, "loaded") << row.text;
      continue;
    }
    // Joining the message to " in file " requires it to end right there, so extra text after the
    // expected wording fails the row. The path is looked for separately, which leaves open how it
    // is set off from the words around it.
    EXPECT_NE(report.find(row.message + " in file "), std::string::npos) << report;
    EXPECT_NE(report.find(file), std::string::npos) << report;
  }
}

TEST_F(SlurmUserProfiles, UnreadableFileIsRefused) {
  // Root is needed twice: to own a file the other account cannot read, and to switch to that
  // account in the child.
  VX_REQUIRE_ROOT();
  const std::string file = write("profiles.conf", "[*]\nmax-cpus=1\n");
  // The mode shuts out all but the owner, while the directory above stays open to everyone. The
  // child can therefore see that the file exists without being able to read it, which is the case
  // the message describes.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const std::string report = inChild({}, [&] {
    // The account is dropped before loading, because root would read the file in spite of its
    // mode.
    if (!becomeAccount("vx-bob"))
      return std::string("could not become vx-bob");
    UserProfiles profiles;
    const core::Error error = profiles.load(file);
    return std::to_string(error.getCode()) + " " + error.getProperty("description");
  });
  // Error code 13 is EACCES, permission denied.
  EXPECT_EQ(report,
            "13 User profiles configuration file exists but is not accessible to the launcher "
            "process: " +
                file);
}

TEST_F(SlurmUserProfiles, AnySectionSettingTheDirectoryCounts) {
  // The directory has to exist, as loading refuses a profile file that names a missing one.
  const std::string images = makeDir("images");
  // The question takes no user, so a section for one group or one account is enough to answer yes
  // for the whole configuration.
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"[*]\nmax-cpus=1\n", false},
      {"[@vx-other]\nsingularity-image-directory=" + images + "\n", true},
      {"[vx-carol]\nsingularity-image-directory=" + images + "\n", true},
  };
  for (const auto& row : cases) {
    const std::string report =
        inChild({}, [&] { return std::to_string(load(row.text)->hasSingularityImageDirectory()); });
    EXPECT_EQ(report, row.expected ? "1" : "0") << row.text;
  }
}

// Seeded random profile files: a load either works or names the file, and no getter throws.
TEST_F(SlurmUserProfiles, RandomFilesNeverBreakTheGetters) {
  const std::string images = makeDir("images");
  write("images/r/4.3.sif", "");
  const std::string resourcesFile = write("resources.conf", "[small]\ncpus=1\n");
  // Starting texts for the mutations. The second one sets max-gpus while the options configure the
  // type a100, so even unchanged it is refused, and the failure path is exercised as well as the
  // working one.
  const std::vector<std::string> seeds = {
      "[*]\nmax-cpus=8\nallowed-partitions=a,b\n[@vx-staff]\nmax-cpus=4\n"
      "resource-profiles=small,large\n[vx-alice]\nsingularity-image-directory=" +
          images + "\ndefault-singularity-image=r/4.3.sif\n",
      "[@vx-other]\nmax-gpus=2\ndefault-gpus=1\nmax-gpus-a100=1\nallow-custom-resources=0\n"
      "[vx-carol]\ndefault-partition=p\nmax-mem-mb=-1\n",
  };
  // Brackets, separators, keys, special values and a real directory, so mutated files stay close
  // enough to the syntax to get past the first line.
  const std::vector<std::string> tokens = {"[",
                                           "]",
                                           "*",
                                           "@vx-staff",
                                           "vx-alice",
                                           "=",
                                           "\n",
                                           ",",
                                           " ",
                                           "-1",
                                           "0",
                                           "/",
                                           "max-cpus",
                                           "max-gpus-a100",
                                           "allowed-partitions",
                                           "singularity-image-directory",
                                           images,
                                           "true"};
  const std::string file = path("profiles.conf");
  for (const char* mode : {"last-match", "max"}) {
    const std::string report = inChild(
        {std::string("--resource-limit-mode=") + mode, "--enable-gpus=1", "--gpu-types=a100",
         "--profile-merge-fields=allowed-partitions,resource-profiles,"
         "singularity-image-directory"},
        [&] {
          // Loaded once ahead of the loop: it does not depend on the random input.
          ResourceProfiles resources;
          if (resources.load(core::FilePath(resourcesFile)))
            return std::string("resource profiles not loaded");
          const std::vector<core::system::User> users = {fixtureAccount("vx-alice"),
                                                         fixtureAccount("vx-carol")};
          test_support::LogCapture quiet(core::log::LogLevel::OFF);
          // Collects every failure with its seed, so one run shows them all and each input can be
          // produced again.
          std::string failures;
          testing_support::forEachRandomInput(0x51ee9f, [&](testing_support::RandomInput& input) {
            std::ofstream(file) << input.mutate(input.pick(seeds), tokens);
            // A new object for each input, so nothing from an earlier file can hide or cause a
            // failure.
            UserProfiles profiles;
            const core::Error error = profiles.load(file);
            // A refused file is fine as long as the description holds its path. There is no early
            // exit after an error: the getters below also have to cope with an object whose load
            // failed.
            if (error && error.getProperty("description").find(file) == std::string::npos)
              failures += "seed " + std::to_string(input.seed()) + ": " + error.asString() + "\n";
            try {
              for (const auto& user : users) {
                // The answers are thrown away on purpose. With random files no value can be
                // predicted, so an exception is the one thing that counts.
                profiles.cpuLimit(user);
                profiles.memoryLimit(user);
                profiles.gpuLimit(user, "a100");
                profiles.gpuLimit(user, "");
                profiles.isCpuLimitDisabled(user);
                profiles.defaultCpu(user);
                profiles.defaultMemory(user);
                profiles.defaultGpu(user, "a100");
                profiles.defaultPartition(user);
                profiles.allowedPartitions(user);
                profiles.hasResourceProfile(user, "small");
                profiles.hasResourceProfile(user, "custom");
                profiles.resourceProfiles(user, resources);
                profiles.hasSingularityImageDirectory();
                // Resolves each listed image against the directories of the same user, so the
                // names that containerImages produces are fed back into the lookup.
                const auto directories = profiles.singularityImageDirectories(user);
                for (const std::string& image : profiles.containerImages(user))
                  findQualifiedImage(directories, image);
                profiles.defaultSingularityImage(user);
              }
            } catch (const std::exception& e) {
              failures += "seed " + std::to_string(input.seed()) + " threw " + e.what() + "\n";
            }
          });
          return failures.empty() ? std::string("ok") : failures;
        });
    EXPECT_EQ(report, "ok") << mode;
  }
}

// --- Image directories and images -------------------------------------------------------

TEST_F(SlurmUserProfiles, ImageDirectoriesMostSpecificFirst) {
  const std::string images = makeDir("images");
  const std::string home = makeDir("home-img");
  // The first two sections name the same directory, once with a trailing slash, to see whether the
  // merge takes them as one.
  const std::string file = "[*]\nsingularity-image-directory=" + images +
                           "\n[@vx-staff]\nsingularity-image-directory=" + images +
                           "/\n[vx-alice]\nsingularity-image-directory=" + home + "\n";
  const std::string groupOnly = "[*]\nsingularity-image-directory=" + images +
                                "\n[@vx-staff]\nsingularity-image-directory=" + home + "//\n";
  // Either option turns merging on. For vx-alice it gives her own directory and then the shared
  // one, listed once and under vx-staff, since of two sections naming the same directory the more
  // specific keeps it. Trailing slashes are gone from the answer. The doubled bracket at the start
  // is the list's own followed by the qualifier's. When no section for the user sets a directory,
  // the list is empty.
  const struct {
    std::vector<std::string> options;
    std::string text;
    std::string alice;
    std::string bob;
  } cases[] = {
      {{"--singularity-image-directory-mode=merge"},
       file,
       "[[vx-alice] " + home + "|@vx-staff " + images + "]",
       "[* " + images + "]"},
      {{"--profile-merge-fields=singularity-image-directory"},
       file,
       "[[vx-alice] " + home + "|@vx-staff " + images + "]",
       "[* " + images + "]"},
      {{"--profile-merge-fields=singularity-image-directory"},
       groupOnly,
       "[@vx-staff " + home + "|* " + images + "]",
       "[* " + images + "]"},
      // One directory, offered as the user's own whichever section set it.
      {{}, file, "[[vx-alice] " + home + "]", "[[vx-bob] " + images + "]"},
      {{}, groupOnly, "[[vx-alice] " + home + "]", "[[vx-bob] " + images + "]"},
      {{"--singularity-image-directory-mode=merge"}, "[vx-carol]\nmax-cpus=1\n", "[]", "[]"},
  };
  for (const auto& row : cases) {
    const std::string report = inChild(row.options, [&] {
      const auto profiles = load(row.text);
      return listed(profiles->singularityImageDirectories(fixtureAccount("vx-alice"))) + " " +
             listed(profiles->singularityImageDirectories(fixtureAccount("vx-bob")));
    });
    EXPECT_EQ(report, row.alice + " " + row.bob) << row.text;
  }
}

TEST_F(SlurmUserProfiles, ContainerImagesAndDefaultImage) {
  const std::string images = makeDir("images");
  const std::string home = makeDir("home-img");
  write("images/r/4.3.sif", "");
  write("images/base.sif", "");
  // This image and the next must not be listed: one has the deprecated suffix in its file name,
  // the other in the name of its directory.
  write("images/old_deprecated.sif", "");
  write("images/older_deprecated/x.sif", "");
  write("home-img/mine.sif", "");
  // Neither g.sif nor x.sif exists at the top of the configured directories. The default image is
  // answered as configured, without a warning, and not looked up on disk.
  const std::string file = "[*]\nsingularity-image-directory=" + images +
                           "\n[@vx-staff]\ndefault-singularity-image=g.sif\n"
                           "[vx-alice]\nsingularity-image-directory=" +
                           home + "\ndefault-singularity-image=x.sif\n";
  // In merge mode each name carries the qualifier of the section its directory came from, and a
  // default image that of the section which set it: vx-carol gets "@vx-staff/g.sif" although her
  // images come from "*". In last-match mode the names are plain, and the user's own directory
  // replaces the shared one. With no default set, default.simg is returned without a qualifier in
  // both modes.
  const struct {
    const char* mode;
    const char* user;
    const char* images;
    const char* defaultImage;
  } cases[] = {
      {"merge", "vx-alice", "[*/base.sif|*/r/4.3.sif|[vx-alice]/mine.sif]", "[vx-alice]/x.sif"},
      {"merge", "vx-carol", "[*/base.sif|*/r/4.3.sif]", "@vx-staff/g.sif"},
      {"merge", "vx-bob", "[*/base.sif|*/r/4.3.sif]", "default.simg"},
      {"last-match", "vx-alice", "[mine.sif]", "x.sif"},
      {"last-match", "vx-carol", "[base.sif|r/4.3.sif]", "g.sif"},
      {"last-match", "vx-bob", "[base.sif|r/4.3.sif]", "default.simg"},
  };
  for (const auto& row : cases) {
    const std::string report =
        inChild({std::string("--singularity-image-directory-mode=") + row.mode}, [&] {
          const auto profiles = load(file);
          const auto user = fixtureAccount(row.user);
          test_support::LogCapture log(core::log::LogLevel::WARNING);
          std::string text = listed(profiles->containerImages(user)) + " " +
                             profiles->defaultSingularityImage(user);
          // A log line is added to the report when there is one, so an unexpected warning or error
          // fails the comparison and shows its text.
          return log.empty() ? text : text + " logged " + log.lines().front().second;
        });
    EXPECT_EQ(report, std::string(row.images) + " " + row.defaultImage)
        << row.mode << " " << row.user;
  }
}

TEST_F(SlurmUserProfiles, MissingAndEmptyImageDirectories) {
  const std::string first = makeDir("first");
  const std::string second = makeDir("second");
  const std::string deprecated = makeDir("deprecated");
  write("deprecated/a_deprecated.sif", "");
  const std::string twoDirectories = "[*]\nsingularity-image-directory=" + first +
                                     "\n[vx-alice]\nsingularity-image-directory=" + second + "\n";
  // The paths in the messages are in order of precedence, the user's directory before the general
  // one. Directories that are all missing give an error, while directories that exist but are
  // empty give a warning with the numbers configured, scanned and skipped.
  const struct {
    std::string text;
    bool removeBoth;
    std::string images;
    std::string logged;  // the one WARN or ERROR line's message part
  } cases[] = {
      {twoDirectories, true, "[]",
       "ERROR All 2 configured singularity-image-directory paths are missing for user vx-alice: "
       "[" +
           second + ", " + first +
           "]. Container options will be unavailable until the paths are restored."},
      {twoDirectories, false, "[]",
       "WARN No Singularity images found in [" + second + ", " + first +
           "] for user vx-alice (2 configured, 2 scanned, 0 skipped due to errors)"},
      // Only deprecated images: nothing missing to report, and nothing offered.
      {"[*]\nsingularity-image-directory=" + deprecated + "\n", false, "[]", ""},
  };
  for (const auto& row : cases) {
    const std::string report = inChild({"--profile-merge-fields=singularity-image-directory"}, [&] {
      const auto profiles = load(row.text);
      // The directories go after the load, since a load with a missing directory is refused. This
      // works because containerImages looks at the disk when it is called. Both are empty, as the
      // remove calls need.
      if (row.removeBoth) {
        std::filesystem::remove(first);
        std::filesystem::remove(second);
      }
      test_support::LogCapture log(core::log::LogLevel::WARNING);
      std::string text = listed(profiles->containerImages(fixtureAccount("vx-alice")));
      for (const auto& [level, line] : log.lines()) {
        const std::string levelText = level == core::log::LogLevel::ERROR ? "ERROR" : "WARN";
        // Cuts the line down to the message, from its first word to the source location that the
        // logger appends. If that suffix is absent, the cut runs to the end of the line.
        const std::size_t start = line.find(levelText == "ERROR" ? "All " : "No ");
        const std::size_t end = line.find("; LOGGED FROM");
        // The warnings naming each missing directory are not what this case is about.
        if (line.find("does not exist, skipping") == std::string::npos)
          text += "\n" + levelText + " " + line.substr(start, end - start);
      }
      return text;
    });
    // Restores what the first row removed, since the next row's load needs both directories. For
    // rows that removed nothing these calls change nothing.
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    EXPECT_EQ(report, row.images + (row.logged.empty() ? "" : "\n" + row.logged)) << row.text;
  }
}

TEST_F(SlurmUserProfiles, UnreadableSubdirectoryKeepsTheOtherImages) {
  VX_REQUIRE_ROOT();
  makeDir("shared/locked");
  write("shared/open.sif", "");
  write("shared/locked/hidden.sif", "");
  write("own/mine.sif", "");
  // Owned by root and closed to others, so after the switch vx-bob can list the shared directory
  // but cannot enter this one.
  ASSERT_EQ(::chmod(path("shared/locked").c_str(), 0700), 0);
  const std::string file = "[*]\nsingularity-image-directory=" + path("shared") +
                           "\n[vx-bob]\nsingularity-image-directory=" + path("own") + "\n";
  const std::string report = inChild({"--profile-merge-fields=singularity-image-directory"}, [&] {
    // Has to come before the switch to vx-bob, because load first writes profiles.conf into a
    // directory that account cannot write to.
    const auto profiles = load(file);
    const auto bob = fixtureAccount("vx-bob");
    if (!becomeAccount("vx-bob"))
      return std::string("could not become vx-bob");
    test_support::LogCapture log(core::log::LogLevel::WARNING);
    const std::set<std::string> images = profiles->containerImages(bob);
    // Two digits, one for each image: "10" means that the image in the user's own directory is
    // listed and the one behind the locked directory is not.
    std::string text = std::to_string(images.count("[vx-bob]/mine.sif")) +
                       std::to_string(images.count("*/locked/hidden.sif"));
    // Each log line starts with 1 for an error and 0 for anything else, so finding "1 " after a
    // line break shows that something was logged as an error.
    for (const auto& [level, line] : log.lines())
      text += "\n" + std::to_string(level == core::log::LogLevel::ERROR) + " " + line;
    return text;
  });
  // The log text that follows is free to vary here, so the digits are compared by themselves.
  EXPECT_EQ(report.substr(0, 2), "10") << report;
  const std::string details =
      "List of Singularity images may be incomplete due to an error encountered while iterating "
      "over singularity-image-directory (" +
      path("shared") +
      "). Please ensure all images and subdirectories are accessible by user: " + "vx-bob";
  EXPECT_NE(report.find("\n1 "), std::string::npos) << report;
  EXPECT_NE(report.find(details), std::string::npos) << report;
  // One directory was read: neither the all-missing error nor the no-images warning.
  EXPECT_EQ(report.find("All "), std::string::npos) << report;
  EXPECT_EQ(report.find("No Singularity images"), std::string::npos) << report;
}

// --- Image names ------------------------------------------------------------------------

TEST(SlurmImageNames, QualifiedNames) {
  const struct {
    const char* name;
    const char* qualifier;  // nullptr: not qualified
    const char* relative;
  } cases[] = {
      {"*/a", "*", "a"},
      {"@g/a", "@g", "a"},
      {"[u]/a", "[u]", "a"},
      {"[u]/r/4.3.sif", "[u]", "r/4.3.sif"},
      {"*/../x", "*", "../x"},
      {"@/a", nullptr, nullptr},
      {"[]/a", nullptr, nullptr},
      {"[u/a", nullptr, nullptr},
      {"word/a", nullptr, nullptr},
      {"/a", nullptr, nullptr},
      {"*/", nullptr, nullptr},
      {"a.sif", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& row : cases) {
    const auto parsed = parseQualifiedImagePath(row.name);
    if (row.qualifier == nullptr) {
      EXPECT_FALSE(parsed) << row.name;
      continue;
    }
    // Stops the test when nothing was parsed, because the lines below read through the result.
    ASSERT_TRUE(parsed) << row.name;
    EXPECT_EQ(parsed->first, row.qualifier) << row.name;
    EXPECT_EQ(parsed->second, row.relative) << row.name;
  }

  // The opposite direction: level 0 is everyone, 1 a group and 2 a user, written in the forms that
  // the parser accepts.
  EXPECT_EQ(qualifierFor(Level(0, "")), "*");
  EXPECT_EQ(qualifierFor(Level(1, "vx-staff")), "@vx-staff");
  EXPECT_EQ(qualifierFor(Level(2, "vx-alice")), "[vx-alice]");
  test_support::LogCapture log(core::log::LogLevel::ERROR);
  // An index outside 0 to 2 does not throw. It yields a text that is no valid qualifier, and one
  // error is logged.
  EXPECT_EQ(qualifierFor(Level(7, "x")), "!INVALID_LEVEL:7!");
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR,
                      {"Unexpected profile level index 7 in qualifierFor(); configuration "
                       "appears corrupted."}),
            1u);
}

TEST(SlurmImageNames, FindingImages) {
  TempDir dir;
  const std::filesystem::path root = dir.path();
  // The same relative name exists in both directories, to show which one is chosen. outside.sif
  // lies next to them and really exists, so a lookup of "../outside.sif" that finds nothing was
  // refused and did not merely miss.
  for (const char* file : {"all/r/4.3.sif", "staff/r/4.3.sif", "staff/only.sif", "outside.sif"}) {
    std::filesystem::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "";
  }
  const core::FilePath all((root / "all").string());
  const core::FilePath staff((root / "staff").string());
  const std::vector<SourcedDir> directories = {{Level(1, "vx-staff"), staff}, {Level(0, ""), all}};
  const struct {
    const char* name;
    std::string found;
  } qualified[] = {
      {"*/r/4.3.sif", (root / "all/r/4.3.sif").string()},
      {"@vx-staff/r/4.3.sif", (root / "staff/r/4.3.sif").string()},
      {"@vx-staff/only.sif", (root / "staff/only.sif").string()},
      {"*/only.sif", ""},
      {"@vx-other/r/4.3.sif", ""},
      {"[vx-alice]/r/4.3.sif", ""},
      {"*/../outside.sif", ""},
      {"r/4.3.sif", ""},
  };
  for (const auto& row : qualified)
    EXPECT_EQ(findQualifiedImage(directories, row.name).getPath(), row.found) << row.name;

  // Plain names try the directories in the order given. With all before staff, r/4.3.sif comes
  // from all, and only.sif is found in staff after all has missed. An absolute path is refused
  // even though the file exists.
  const struct {
    std::string name;
    std::string found;
  } plain[] = {
      {"r/4.3.sif", (root / "all/r/4.3.sif").string()},
      {"only.sif", (root / "staff/only.sif").string()},
      {"missing.sif", ""},
      {"../outside.sif", ""},
      {(root / "outside.sif").string(), ""},
  };
  for (const auto& row : plain)
    EXPECT_EQ(findImageInDirectories({all, staff}, row.name).getPath(), row.found) << row.name;
}

}  // namespace
}  // namespace job_launcher::impls::slurm
