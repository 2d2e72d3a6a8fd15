#include <core/SecureKeyFile.hpp>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/CryptoTestSupport.hpp>
#include <testing/LogCapture.hpp>

namespace core::key_file {
namespace {

using core::testing::runInChild;
using core::testing::writeText;
using crypto_test::fileMode;
using crypto_test::readFile;
using crypto_test::writeFile;
using Environment = std::vector<std::pair<std::string, std::string>>;

const std::string kServerKey = "/var/lib/vexmoor-server/secure-cookie-key";

bool isGeneratedKey(const std::string& key) {
  return key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  return names;
}

// Runs `body` in a child with `environment` set and, with `isolate`, in a private mount
// namespace whose /var/lib/vexmoor-server is empty (a tmpfs over it, or over /var/lib when
// it does not exist), so that the machine's own key is never seen or touched. With a `user`
// the child then switches to that account. The child's report is what `body` returns.
core::testing::ChildResult runWithKeyEnvironment(const Environment& environment, bool isolate,
                                                 const char* user,
                                                 const std::function<std::string()>& body) {
  return runInChild([&](int out) {
    if (isolate) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 90;
      const char* target = std::filesystem::exists("/var/lib/vexmoor-server")
                               ? "/var/lib/vexmoor-server"
                               : "/var/lib";
      if (::mount("tmpfs", target, "tmpfs", 0, "mode=0755") != 0)
        return 91;
    }
    for (const auto& [name, value] : environment)
      ::setenv(name.c_str(), value.c_str(), 1);
    if (user != nullptr) {
      struct passwd* account = ::getpwnam(user);
      if (account == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(account->pw_gid) != 0 ||
          ::setuid(account->pw_uid) != 0)
        return 92;
    }
    writeText(out, body());
    return 0;
  });
}

// ---- environment -------------------------------------------------------------------------

TEST(SecureKeyFileTest, EnvironmentKeyNeedsANonEmptyValue) {
  auto result = runInChild([](int out) {
    test_support::LogCapture log;
    std::string key = "old";
    std::string hash = "old";
    ::unsetenv("VX_TEST_SECURE_KEY");
    std::string report = readSecureKeyEnv("VX_TEST_SECURE_KEY", &key, &hash) ? "set" : "unset";
    ::setenv("VX_TEST_SECURE_KEY", "", 1);
    report += readSecureKeyEnv("VX_TEST_SECURE_KEY", &key, &hash) ? " set" : " unset";
    report += " " + key + " " + hash + (log.empty() ? " quiet" : " logged");
    ::setenv("VX_TEST_SECURE_KEY", "abc\n", 1);
    report += readSecureKeyEnv("VX_TEST_SECURE_KEY", &key, &hash) ? " set" : " unset";
    report += " " + std::to_string(key.size()) + " " + hash;
    writeText(out, report);
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "unset unset old old quiet set 4 4788814E");
}

// ---- the key file at a path --------------------------------------------------------------

TEST(SecureKeyFileTest, KeyFileIsReadExactlyAsStored) {
  testing_support::TempDir dir;
  const std::string path = dir.file("key");
  writeFile(path, "abc\n");
  std::string key;
  std::string hash;
  std::string used;
  ASSERT_FALSE(readSecureKeyFile(FilePath(path), &key, &hash, &used));
  EXPECT_EQ(key, "abc\n");
  EXPECT_EQ(hash, "4788814E");
  EXPECT_EQ(used, path);

  // A hash below 0x10000000 keeps its leading zero.
  writeFile(path, "k2");
  ASSERT_FALSE(readSecureKeyFile(FilePath(path), &key, &hash, &used));
  EXPECT_EQ(hash, "0F07F113");
}

TEST(SecureKeyFileTest, EmptyKeyFileIsAnErrorAndIsKept) {
  testing_support::TempDir dir;
  const std::string path = dir.file("key");
  writeFile(path, "");
  std::string key = "old";
  std::string hash = "old";
  std::string used;
  Error error = readSecureKeyFile(FilePath(path), &key, &hash, &used);
  EXPECT_EQ(error.getCode(), 2);
  EXPECT_EQ(error.getProperty("path"), path);
  EXPECT_EQ(key, "old");
  EXPECT_EQ(hash, "old");
  EXPECT_EQ(used, path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(readFile(path), "");
}

TEST(SecureKeyFileTest, MissingKeyFileIsCreatedWithItsParents) {
  testing_support::TempDir dir;
  const std::string path = dir.file("a/b/secure-cookie-key");
  std::string key;
  std::string hash;
  std::string used;
  {
    test_support::LogCapture log;
    ASSERT_FALSE(readSecureKeyFile(FilePath(path), &key, &hash, &used));
    EXPECT_FALSE(log.contains(log::LogLevel::DEBUG, "Using secure key file"));
  }
  EXPECT_TRUE(isGeneratedKey(key)) << key;
  EXPECT_EQ(readFile(path), key);
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(used, path);
  EXPECT_EQ(hash.size(), 8u);
  // Nothing else is left beside it.
  EXPECT_EQ(directoryEntries(dir.file("a/b")), std::vector<std::string>{"secure-cookie-key"});

  std::string again;
  ASSERT_FALSE(readSecureKeyFile(FilePath(path), &again));
  EXPECT_EQ(again, key);
}

TEST(SecureKeyFileTest, ProcessesCreatingTheKeyTogetherShareOneKey) {
  testing_support::TempDir dir;
  const std::string path = dir.file("shared/secure-cookie-key");
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 8; ++i) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      ::close(report[0]);
      char c;
      while (::read(gate[0], &c, 1) < 0) {
      }
      std::string key;
      Error error = readSecureKeyFile(FilePath(path), &key);
      writeText(report[1], error ? "error" : key);
      ::_exit(0);
    }
    ::close(report[1]);
    children.emplace_back(pid, report[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // all start at once

  std::set<std::string> keys;
  for (const auto& [pid, fd] : children) {
    std::string key;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
      key.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    keys.insert(key);
  }
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(*keys.begin(), readFile(path));
  EXPECT_TRUE(isGeneratedKey(readFile(path)));
  EXPECT_EQ(directoryEntries(dir.file("shared")), std::vector<std::string>{"secure-cookie-key"});
}

TEST(SecureKeyFileTest, WrittenKeyReplacesTheFileAndIsPrivate) {
  testing_support::TempDir dir;
  const std::string path = dir.file("new/dir/key");
  ASSERT_FALSE(writeSecureKeyFile("first key, a long one\n", FilePath(path)));
  EXPECT_EQ(readFile(path), "first key, a long one\n");
  EXPECT_EQ(fileMode(path), 0600u);

  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(writeSecureKeyFile("second", FilePath(path)));
  EXPECT_EQ(readFile(path), "second");
  EXPECT_EQ(fileMode(path), 0600u);

  writeFile(dir.file("plain"), "x");
  Error error = writeSecureKeyFile("k", FilePath(dir.file("plain/key")));
  EXPECT_TRUE(error.isError());
}

// ---- the key file of a name --------------------------------------------------------------

TEST(SecureKeyFileTest, RootCreatesTheServerKeyWhenThereIsNoneAnywhere) {
  VX_REQUIRE_ROOT();
  testing_support::TempDir config;
  auto result = runWithKeyEnvironment({{"VEXMOOR_CONFIG_DIR", config.str()}}, true, nullptr, [] {
    std::string key;
    std::string hash;
    std::string used;
    Error error = readSecureKeyFile("secure-cookie-key", &key, &hash, &used);
    if (error)
      return "error " + error.asString();
    return used + " " + (isGeneratedKey(key) ? "generated" : key) + " " +
           (readFile(used) == key ? "stored" : "differs") + " " + std::to_string(fileMode(used)) +
           " " + std::to_string(fileMode("/var/lib/vexmoor-server"));
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output,
            kServerKey + " generated stored " + std::to_string(0600) + " " + std::to_string(0755));
  EXPECT_EQ(secureKeyFilePath("x").getPath(), "/var/lib/vexmoor-server/x");
}

TEST(SecureKeyFileTest, KeyInTheConfigurationDirectoryWins) {
  VX_REQUIRE_ROOT();
  testing_support::TempDir config;
  const std::string path = config.file("secure-cookie-key");
  writeFile(path, std::string(40, 'k'));
  auto result = runWithKeyEnvironment({{"VEXMOOR_CONFIG_DIR", config.str()}}, true, nullptr, [] {
    std::string key;
    std::string hash;
    std::string used;
    Error error = readSecureKeyFile("secure-cookie-key", &key, &hash, &used);
    return (error ? "error" : used + " " + key) + " " +
           secureKeyFilePath("secure-cookie-key").getPath();
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, path + " " + std::string(40, 'k') + " " + path);
}

struct UnprivilegedRun {
  std::string firstKey;
  std::string secondKey;
  std::string firstPath;
  std::string log;
};

class UnprivilegedKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_ROOT();
    VX_REQUIRE_ACCOUNT("vx-alice");
    ::chmod(config_.str().c_str(), 0755);
    ::chmod(cache_.str().c_str(), 0777);
  }

  // Two lookups as vx-alice; the report holds both keys, the path and the log lines in order.
  std::string run() {
    auto result = runWithKeyEnvironment(
        {{"VEXMOOR_CONFIG_DIR", config_.str()}, {"VEXMOOR_CACHE_HOME", cache_.str()}}, true,
        "vx-alice", [] {
          test_support::LogCapture log;
          std::string first;
          std::string second;
          std::string hash;
          std::string used;
          Error error = readSecureKeyFile("secure-cookie-key", &first, &hash, &used);
          if (!error)
            error = readSecureKeyFile("secure-cookie-key", &second);
          std::string report =
              error ? "error " + error.asString() + "\n"
                    : (first == second && isGeneratedKey(first) ? "same\n" : "differ\n");
          report += used + "\n";
          for (auto [level, line] : log.lines()) {
            while (!line.empty() && line.back() == '\n')
              line.pop_back();
            if (level == log::LogLevel::WARNING)
              report += "WARNING " + line + "\n";
            else if (level == log::LogLevel::INFO &&
                     line.find("Running without") != std::string::npos)
              report += "INFO " + line + "\n";
          }
          return report;
        });
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      result.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return result;
  }

  testing_support::TempDir config_;
  testing_support::TempDir cache_;
};

TEST_F(UnprivilegedKeyTest, WithoutASystemKeyTheUserCacheKeyIsMadeThenUsed) {
  const std::string cacheKey = cache_.file("secure-cookie-key");
  const std::vector<std::string> report = lines(run());
  ASSERT_EQ(report.size(), 4u) << ::testing::PrintToString(report);
  EXPECT_EQ(report[0], "same");
  EXPECT_EQ(report[1], cacheKey);
  EXPECT_NE(report[2].find("INFO "), std::string::npos);
  EXPECT_NE(report[2].find("Running without privilege; generating secure key at " + cacheKey),
            std::string::npos);
  EXPECT_NE(report[3].find("Running without privilege; using secure key at " + cacheKey),
            std::string::npos);
  EXPECT_EQ(fileMode(cacheKey), 0600u);
}

TEST_F(UnprivilegedKeyTest, UnreadableSystemKeyIsReportedBeforeTheFallback) {
  const std::string systemKey = config_.file("secure-cookie-key");
  writeFile(systemKey, std::string(40, 's'));
  ::chmod(systemKey.c_str(), 0600);
  const std::vector<std::string> report = lines(run());
  // Each of the two lookups warns, then falls back.
  ASSERT_EQ(report.size(), 6u) << ::testing::PrintToString(report);
  EXPECT_EQ(report[0], "same");
  EXPECT_EQ(report[1], cache_.file("secure-cookie-key"));
  EXPECT_NE(report[2].find("WARNING "), std::string::npos);
  EXPECT_NE(report[2].find("Running without privilege; system secure key at " + systemKey +
                           " is not readable, falling back to user cache"),
            std::string::npos);
  EXPECT_NE(report[3].find("generating secure key at"), std::string::npos);
  EXPECT_NE(report[4].find("WARNING "), std::string::npos);
  EXPECT_NE(report[5].find("using secure key at"), std::string::npos);
}

TEST(SecureKeyFileTest, RootDoesNotFallBackWhenTheSystemKeyCannotBeRead) {
  VX_REQUIRE_ROOT();
  testing_support::TempDir config;
  testing_support::TempDir cache;
  // Root reads any file; a directory in the key's place is what it cannot read.
  std::filesystem::create_directory(config.file("secure-cookie-key"));
  auto result = runWithKeyEnvironment(
      {{"VEXMOOR_CONFIG_DIR", config.str()}, {"VEXMOOR_CACHE_HOME", cache.str()}}, true, nullptr,
      [] {
        test_support::LogCapture log;
        std::string key;
        Error error = readSecureKeyFile("secure-cookie-key", &key);
        return std::string(error ? "error" : "read") +
               (log.contains(log::LogLevel::INFO, "Running without privilege") ? " fell back" : "");
      });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "error");
  EXPECT_TRUE(directoryEntries(cache.str()).empty());
}

}  // namespace
}  // namespace core::key_file
