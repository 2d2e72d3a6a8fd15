#include <core/system/HostInfo.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <shared_core/system/Environment.hpp>

#include <testing/ChildProgram.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>

using core::FilePath;
using test_support::runChild;

namespace {

const std::string kProgram = VX_HOST_PROGRAM;

bool onPath(const std::string& name) {
  FilePath found;
  return !core::system::findProgramOnPath(name, &found);
}

// Restores one environment variable when the test ends.
class EnvRestore {
 public:
  explicit EnvRestore(std::string name) : name_(std::move(name)) {
    const char* value = std::getenv(name_.c_str());
    if (value != nullptr)
      saved_ = value;
  }
  ~EnvRestore() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST(HostName, EnvironmentFirstAndCachedOnceFound) {
  auto fromEnv = runChild(kProgram, {"hostname"}, {{"HOSTNAME", "from-env"}});
  EXPECT_EQ("from-env\nfrom-env\n", fromEnv.out);
}

TEST(HostName, SystemNameWhenTheVariableIsUnset) {
  VX_REQUIRE_ROOT();
  if (!onPath("unshare"))
    GTEST_SKIP() << "needs unshare (util-linux)";
  auto result = runChild("/bin/sh",
                         {"-c",
                          "exec unshare -u sh -c 'hostname vx-uts-name && exec \"$VX_PROG\" "
                          "hostname'"},
                         {{"HOSTNAME", ""}, {"VX_PROG", kProgram}});
  if (result.exitCode != 0 && result.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "cannot make a UTS namespace here: " << result.err;
  EXPECT_EQ("vx-uts-name\nvx-uts-name\n", result.out) << result.err;
}

TEST(HostFacts, FindProgramOnPath) {
  EnvRestore restore("PATH");
  ::setenv("PATH", "::/usr/bin", 1);
  FilePath found;
  ASSERT_FALSE(core::system::findProgramOnPath("sh", &found));
  EXPECT_EQ("/usr/bin/sh", found.getPath());

  core::Error error = core::system::findProgramOnPath("", &found);
  EXPECT_EQ(ENOENT, error.getCode());
  EXPECT_EQ("", error.getProperty("path"));
  EXPECT_TRUE(error.getProperties().size() >= 1);

  error = core::system::findProgramOnPath("vx-no-such-program", &found);
  EXPECT_EQ(ENOENT, error.getCode());
  EXPECT_EQ("vx-no-such-program", error.getProperty("path"));

  // A path must name an executable regular file; it is kept as given.
  testing_support::TempDir dir;
  std::string script = dir.file("tool");
  std::ofstream(script) << "#!/bin/sh\n";
  EXPECT_TRUE(core::system::findProgramOnPath(script, &found));
  ::chmod(script.c_str(), 0755);
  ASSERT_FALSE(core::system::findProgramOnPath(script, &found));
  EXPECT_EQ(script, found.getPath());
  EXPECT_TRUE(core::system::findProgramOnPath(dir.str() + "/", &found));
}

TEST(HostFacts, UserSettingsPathAndUMask) {
  testing_support::TempDir dir;
  FilePath settings = core::system::userSettingsPath(FilePath(dir.str()), "MyApp", false);
  EXPECT_EQ(dir.str() + "/.myapp", settings.getPath());
  EXPECT_FALSE(settings.exists());
  settings = core::system::userSettingsPath(FilePath(dir.str()), "MyApp", true);
  EXPECT_TRUE(settings.isDirectory());

  mode_t before = ::umask(0077);
  core::system::setUMask(core::system::UMaskNoAccessByOthers);
  EXPECT_EQ(027u, ::umask(0077));
  core::system::setUMask(core::system::UMaskNoWriteByOthers);
  EXPECT_EQ(022u, ::umask(0077));
  test_support::LogCapture capture;
  core::system::setUMask(static_cast<core::system::UMask>(2));
  EXPECT_EQ(0077u, ::umask(before));
  EXPECT_TRUE(capture.contains(core::log::LogLevel::WARNING, "ASSERTION FAILED"));
}

TEST(HostFacts, RealPathsAndSystemInformation) {
  testing_support::TempDir dir;
  std::string file = dir.file("f");
  std::ofstream(file) << "x";
  std::filesystem::create_symlink(file, dir.file("link"));
  EXPECT_TRUE(core::system::realPathsEqual(FilePath(file), FilePath(dir.file("link"))));
  test_support::LogCapture capture;
  EXPECT_FALSE(core::system::realPathsEqual(FilePath(file), FilePath(dir.file("missing"))));
  EXPECT_TRUE(capture.contains(core::log::LogLevel::ERROR, dir.file("missing")));

  FilePath unchanged("/keep");
  core::Error error = core::system::realPath(dir.file("missing"), &unchanged);
  EXPECT_EQ(ENOENT, error.getCode());
  EXPECT_EQ("/keep", unchanged.getPath());

  FilePath exe;
  ASSERT_FALSE(core::system::executablePath("ignored", &exe));
  EXPECT_EQ("core-tests", exe.getFilename());

  core::system::SysInfo info;
  ASSERT_FALSE(core::system::systemInformation(&info));
  EXPECT_GE(info.cores, 1u);
  EXPECT_GE(info.load1, 0.0);

  EXPECT_EQ(std::to_string(::getpid()), core::system::currentProcessId());
  EXPECT_TRUE(core::system::isPermissionDeniedError(core::systemError(EACCES, ERROR_LOCATION)));
  EXPECT_FALSE(core::system::isPermissionDeniedError(core::systemError(EROFS, ERROR_LOCATION)));
}

TEST(HostFacts, ReadOnlyOnlyForRefusedPermission) {
  testing_support::TempDir dir;
  EXPECT_FALSE(core::system::isReadOnly(FilePath(dir.str())));
  test_support::LogCapture capture;
  EXPECT_FALSE(core::system::isReadOnly(FilePath(dir.file("missing"))));
  EXPECT_TRUE(capture.contains(core::log::LogLevel::ERROR, dir.file("missing")));
}

TEST(HostFacts, ReadOnlyMountIsNotReadOnly) {
  VX_REQUIRE_ROOT();
  testing_support::TempDir dir;
  std::string target = dir.file("mnt");
  std::filesystem::create_directory(target);
  auto result = runChild("/bin/sh",
                         {"-c",
                          "exec unshare -m sh -c 'mount --make-rprivate / && mount --bind \"$T\" "
                          "\"$T\" && mount -o remount,ro,bind \"$T\" && exec \"$VX_PROG\" "
                          "readonly \"$T\"'"},
                         {{"VX_PROG", kProgram}, {"T", target}});
  if (result.out.empty())
    GTEST_SKIP() << "cannot make a read-only bind mount here: " << result.err;
  EXPECT_EQ("readonly=0\n", result.out);
  EXPECT_NE(std::string::npos, result.err.find("ERROR")) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("Read-only file system")) << result.err;
}

TEST(HostFacts, RemotePath) {
  testing_support::TempDir dir;
  EXPECT_FALSE(core::system::isRemotePath(FilePath()));
  EXPECT_FALSE(core::system::isRemotePath(FilePath("/dev/shm")));  // tmpfs
  test_support::LogCapture capture;
  EXPECT_FALSE(core::system::isRemotePath(FilePath(dir.file("missing"))));
  EXPECT_TRUE(capture.contains(core::log::LogLevel::ERROR, dir.file("missing")));
}

TEST(HostFacts, FuseMountIsRemote) {
  VX_REQUIRE_ROOT();
  if (::access("/dev/fuse", F_OK) != 0)
    GTEST_SKIP() << "needs /dev/fuse";
  if (!onPath("fuse-overlayfs"))
    GTEST_SKIP() << "needs fuse-overlayfs, which is not installed";
  testing_support::TempDir dir;
  for (const char* sub : {"lower", "upper", "work", "mnt"})
    std::filesystem::create_directory(dir.file(sub));
  auto result = runChild(
      "/bin/sh",
      {"-c",
       "exec unshare -m sh -c 'fuse-overlayfs -o lowerdir=\"$T/lower\",upperdir=\"$T/upper\","
       "workdir=\"$T/work\" \"$T/mnt\" && \"$VX_PROG\" remote \"$T/mnt\"; umount \"$T/mnt\"'"},
      {{"VX_PROG", kProgram}, {"T", dir.str()}});
  if (result.out.empty())
    GTEST_SKIP() << "cannot mount fuse-overlayfs here: " << result.err;
  EXPECT_EQ("remote=1\n", result.out) << result.err;
}
