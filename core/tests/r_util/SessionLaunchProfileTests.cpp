/*
 * Checks how a session launch profile is written to JSON, what the reader recovers from it, and
 * how password encryption changes the profile. Several tests turn one sample profile into JSON,
 * alter a member and read it back. The reader returns a profile even when it reports an error, so
 * the tests look at the error, the captured log lines and whatever was filled in. For the
 * password, the key travels inside the JSON and the cipher text beside it, and decryption takes
 * both.
 */
#include <core/r_util/SessionLaunchProfile.hpp>

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <shared_core/system/encryption/EncryptionConfiguration.hpp>

#include <testing/LogCapture.hpp>

namespace core::r_util {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;

// A parse failure marks the test as failed but the object is still returned, because gtest's
// ASSERT macros cannot leave a function that returns a value.
json::Object parse(const std::string& text) {
  json::Object object;
  EXPECT_FALSE(object.parse(text)) << text;
  return object;
}

std::size_t errorLines(const LogCapture& capture) {
  std::size_t count = 0;
  for (const auto& line : capture.lines())
    count += line.first == LogLevel::ERROR ? 1 : 0;
  return count;
}

// Every limit has a different number, so swapped members would fail a comparison. B stands before
// A, which exposes any sorting of the environment; one option value contains the '=' separator;
// and the memory limit, 18446744073709551615, fits neither a signed 64-bit integer nor exactly a
// double.
SessionLaunchProfile sampleProfile() {
  SessionLaunchProfile profile;
  profile.context = SessionContext("analyst", SessionScope(ProjectId("0a1b2abcdef12"), "12345678"));
  profile.password = "secret";
  profile.executablePath = "/usr/lib/vexmoor/bin/session";
  profile.config.args = {{"--opt", "a=b"}, {"--flag", ""}};
  profile.config.environment = {{"B", "2"}, {"A", "1"}};
  profile.config.stdInput = "input";
  profile.config.stdStreamBehavior = 1;
  profile.config.limits.priority = -5;
  profile.config.limits.memoryLimitBytes = std::numeric_limits<std::uint64_t>::max();
  profile.config.limits.stackLimitBytes = 2;
  profile.config.limits.userProcessesLimit = 3;
  profile.config.limits.cpuLimit = 4;
  profile.config.limits.niceLimit = 5;
  profile.config.limits.filesLimit = 6;
  profile.config.limits.cpuAffinity = {true, false, true};
  return profile;
}

// Compares member by member, so a failure names the one that differs. The user is left out, as the
// JSON text expected by the write test has no member for it. A new profile member needs a line
// here, or a round trip that loses it still passes.
void expectSameContent(const SessionLaunchProfile& actual, const SessionLaunchProfile& expected) {
  EXPECT_EQ(actual.context, expected.context);
  EXPECT_EQ(actual.password, expected.password);
  EXPECT_EQ(actual.encryptionKey, expected.encryptionKey);
  EXPECT_EQ(actual.executablePath, expected.executablePath);
  EXPECT_EQ(actual.config.args, expected.config.args);
  EXPECT_EQ(actual.config.environment, expected.config.environment);
  EXPECT_EQ(actual.config.stdInput, expected.config.stdInput);
  EXPECT_EQ(actual.config.stdStreamBehavior, expected.config.stdStreamBehavior);
  const auto& a = actual.config.limits;
  const auto& e = expected.config.limits;
  EXPECT_EQ(a.cpuAffinity, e.cpuAffinity);
  EXPECT_EQ(a.priority, e.priority);
  EXPECT_EQ(a.memoryLimitBytes, e.memoryLimitBytes);
  EXPECT_EQ(a.stackLimitBytes, e.stackLimitBytes);
  EXPECT_EQ(a.userProcessesLimit, e.userProcessesLimit);
  EXPECT_EQ(a.cpuLimit, e.cpuLimit);
  EXPECT_EQ(a.niceLimit, e.niceLimit);
  EXPECT_EQ(a.filesLimit, e.filesLimit);
}

TEST(LaunchProfileWrite, KeyOrderAndValues) {
  // An '=' inside an option value is escaped with a backslash, which JSON then doubles: the value
  // a=b of --opt is written as --opt=a\\=b. An option with no value loses its '=' too, as --flag
  // does.
  EXPECT_EQ(sessionLaunchProfileToJson(sampleProfile()).write(),
            R"({"context":{"username":"analyst","project":"0a1b2abcdef12","id":"12345678"},)"
            R"("password":"secret","executablePath":"/usr/lib/vexmoor/bin/session",)"
            R"("config":{"args":["--opt=a\\=b","--flag"],"environment":{"B":"2","A":"1"},)"
            R"("stdInput":"input","stdStreamBehavior":1,"priority":-5,)"
            R"("memoryLimitBytes":18446744073709551615,"stackLimitBytes":2,"userProcessesLimit":3,)"
            R"("cpuLimit":4,"niceLimit":5,"filesLimit":6,"cpuAffinity":[true,false,true]}})");

  // A key adds one member between the password and the executable path; the exact text above shows
  // that nothing is written without one.
  SessionLaunchProfile encrypted = sampleProfile();
  encrypted.encryptionKey = "k|iv";
  const std::string text = sessionLaunchProfileToJson(encrypted).write();
  EXPECT_NE(text.find(R"("password":"secret","encryptionKey":"k|iv","executablePath")"),
            std::string::npos)
      << text;
}

TEST(LaunchProfileRead, RoundTrips) {
  for (const SessionLaunchProfile& profile : {sampleProfile(), SessionLaunchProfile()}) {
    LogCapture capture;
    Error error;
    const json::Object written = sessionLaunchProfileToJson(profile);
    // Through text, as the helper receives it.
    SessionLaunchProfile read = sessionLaunchProfileFromJson(parse(written.write()), &error);
    EXPECT_FALSE(error) << error;
    EXPECT_TRUE(capture.empty());
    expectSameContent(read, profile);
  }

  const std::string defaultText = sessionLaunchProfileToJson(SessionLaunchProfile()).write();
  EXPECT_EQ(defaultText.find("encryptionKey"), std::string::npos);
  EXPECT_NE(defaultText.find(R"("project":"")"), std::string::npos);
  EXPECT_NE(defaultText.find(R"("stdStreamBehavior":2)"), std::string::npos);
  EXPECT_TRUE(SessionLaunchProfile().user.isEmpty());
}

TEST(LaunchProfileRead, ProjectTextByLength) {
  // In these rows the length decides the split: 13 characters give a 5-character user part and an
  // 8-character id, 8 characters are an id whose user part comes from the effective user, and 12
  // characters give neither, without an error.
  struct Case {
    const char* project;
    std::string userPart;
    const char* id;
  } cases[] = {
      {"0a1b2abcdef12", "0a1b2", "abcdef12"},
      {"abcdef12", projectUserPart(static_cast<std::uint32_t>(::geteuid())), "abcdef12"},
      {"0a1babcdef12", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SessionLaunchProfile profile;
    profile.context = SessionContext("u", SessionScope(ProjectId(), "s1"));
    json::Object object = sessionLaunchProfileToJson(profile);
    // The text goes straight into the JSON, so that odd lengths such as 12 reach the reader
    // without passing through a ProjectId first.
    object["context"].getObject().insert("project", c.project);
    Error error;
    SessionLaunchProfile read = sessionLaunchProfileFromJson(object, &error);
    EXPECT_FALSE(error) << c.project;
    EXPECT_EQ(read.context.scope.project().userId(), c.userPart) << c.project;
    EXPECT_EQ(read.context.scope.project().id(), c.id) << c.project;
    EXPECT_EQ(read.context.scope.id(), "s1") << c.project;
  }
}

TEST(LaunchProfileRead, WithoutPasswordKeepsContextOnly) {
  json::Object object = sessionLaunchProfileToJson(sampleProfile());
  // The executable path and config stay in the JSON, so their empty values below show that reading
  // stopped at the password. The context comes earlier and is kept.
  object.erase("password");
  LogCapture capture;
  Error error;
  SessionLaunchProfile read = sessionLaunchProfileFromJson(object, &error);

  EXPECT_TRUE(error);
  EXPECT_EQ(error.getName(), "JsonReadError");
  EXPECT_NE(error.getMessage().find("password"), std::string::npos) << error.getMessage();
  EXPECT_EQ(read.context, sampleProfile().context);
  EXPECT_EQ(read.executablePath, "");
  EXPECT_TRUE(read.config.args.empty());
  EXPECT_TRUE(read.config.environment.empty());
  EXPECT_EQ(read.config.stdInput, "");
  // An unread member ends up as 0, not as the 2 that a default profile writes.
  EXPECT_EQ(read.config.stdStreamBehavior, 0);
  EXPECT_EQ(read.config.limits.memoryLimitBytes, 0u);
  EXPECT_TRUE(read.config.limits.cpuAffinity.empty());
  EXPECT_EQ(errorLines(capture), 3u);
}

TEST(LaunchProfileRead, ConfigMembers) {
  // Each row replaces one config member. Reading follows the written order, so a failure leaves
  // that member and the later limits at 0: a bad memoryLimitBytes also loses filesLimit, while a
  // bad filesLimit keeps the memory limit. A limit given as a real is cut down, 1048576.9 to
  // 1048576, but -0.5 is refused although cutting it would give 0.
  struct Case {
    const char* member;
    const char* value;
    bool fails;
    int stdStreamBehavior;
    std::uint64_t memoryLimit;
    std::uint64_t filesLimit;
  } cases[] = {
      // An integer member given as a real stops the config read there.
      {"stdStreamBehavior", "2.0", true, 0, 0, 0},
      {"memoryLimitBytes", "1048576.9", false, 1, 1048576, 6},
      {"memoryLimitBytes", "18446744073709551615", false, 1, 18446744073709551615u, 6},
      {"memoryLimitBytes", "0.0", false, 1, 0, 6},
      // Limits a limit cannot hold are refused and stored as 0.
      {"memoryLimitBytes", "-1", true, 1, 0, 0},
      {"memoryLimitBytes", "-0.5", true, 1, 0, 0},
      {"memoryLimitBytes", "18446744073709551616", true, 1, 0, 0},
      {"memoryLimitBytes", "1e300", true, 1, 0, 0},
      {"filesLimit", "\"6\"", true, 1, 18446744073709551615u, 0},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so a bad member cannot carry over into the next one.
    json::Object object = sessionLaunchProfileToJson(sampleProfile());
    json::Value value;
    // Parsing keeps 2.0 apart from 2 and "6" apart from 6, which the rows depend on.
    ASSERT_FALSE(value.parse(c.value)) << c.value;
    object["config"].getObject().insert(c.member, value);
    LogCapture capture;
    Error error;
    SessionLaunchProfile read = sessionLaunchProfileFromJson(object, &error);
    EXPECT_EQ(static_cast<bool>(error), c.fails) << c.member << " " << c.value;
    EXPECT_EQ(errorLines(capture), c.fails ? 1u : 0u) << c.member << " " << c.value;
    EXPECT_EQ(read.config.stdStreamBehavior, c.stdStreamBehavior) << c.value;
    EXPECT_EQ(read.config.limits.memoryLimitBytes, c.memoryLimit) << c.value;
    EXPECT_EQ(read.config.limits.filesLimit, c.filesLimit) << c.value;
    // Members before the failure were read; the affinity is read on its own.
    EXPECT_EQ(read.config.args, sampleProfile().config.args) << c.value;
    EXPECT_EQ(read.config.limits.cpuAffinity, sampleProfile().config.limits.cpuAffinity);
  }
}

TEST(LaunchProfileRead, AffinityStopsAtTheFirstNonBoolean) {
  json::Object object = sessionLaunchProfileToJson(sampleProfile());
  json::Array affinity;
  // The string in third place ends the read: the two values before it are kept, and the valid true
  // after it is dropped rather than moved up.
  ASSERT_FALSE(affinity.parse(R"([true, false, "x", true])"));
  object["config"].getObject().insert("cpuAffinity", affinity);
  LogCapture capture;
  Error error;
  SessionLaunchProfile read = sessionLaunchProfileFromJson(object, &error);
  EXPECT_EQ(read.config.limits.cpuAffinity, (core::system::CpuAffinity{true, false}));
  EXPECT_EQ(error.getName(), "jsonrpc");
  EXPECT_EQ(error.getCode(), 9);
  EXPECT_EQ(errorLines(capture), 1u);
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "Parameter type mismatch"));
}

TEST(LaunchProfileRead, WithoutErrorOutput) {
  LogCapture capture;
  // The error argument may be left out; failures then show in the log alone.
  SessionLaunchProfile read = sessionLaunchProfileFromJson(parse("{}"));
  EXPECT_EQ(read.config.stdStreamBehavior, 0);
  EXPECT_GE(errorLines(capture), 3u);
}

TEST(LaunchProfilePassword, EncryptThenDecrypt) {
  SessionLaunchProfile profile = sampleProfile();
  std::string encrypted;
  ASSERT_FALSE(encryptProfilePassword(&profile, &encrypted));
  EXPECT_EQ(profile.password, "");
  EXPECT_FALSE(encrypted.empty());
  EXPECT_EQ(encrypted.find("secret"), std::string::npos);
  // Decryption takes two parts joined by one '|'; the next test has a third part refused.
  ASSERT_EQ(std::count(profile.encryptionKey.begin(), profile.encryptionKey.end(), '|'), 1);

  // The key material travels in the JSON form; the password stays out of it.
  const std::string text = sessionLaunchProfileToJson(profile).write();
  EXPECT_NE(text.find(profile.encryptionKey), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);

  SessionLaunchProfile read = sessionLaunchProfileFromJson(parse(text));
  // Success puts the password back and removes the key from the profile.
  ASSERT_FALSE(decryptProfilePassword(&read, encrypted));
  EXPECT_EQ(read.password, "secret");
  EXPECT_EQ(read.encryptionKey, "");
}

TEST(LaunchProfilePassword, FailuresLeaveTheProfileUnchanged) {
  SessionLaunchProfile profile = sampleProfile();
  std::string encrypted;
  ASSERT_FALSE(encryptProfilePassword(&profile, &encrypted));
  const std::string key = profile.encryptionKey;
  // Keeps the part before the '|' and replaces the part after it, so the value still has two parts
  // and differs in the second.
  const std::string otherIv = key.substr(0, key.find('|')) + "|" + std::string(344, 'A');

  struct Case {
    const char* name;
    std::string encryptionKey;
    std::string cipherText;
    // Left empty where the wording is not fixed; then the failure and the untouched profile are
    // checked.
    std::string message;
  } cases[] = {
      {"empty key", "", encrypted, "Profile password encryption key invalid format"},
      {"three parts", key + "|x", encrypted, "Profile password encryption key invalid format"},
      {"wrong cipher text", key, "AAAA", ""},
      {"wrong iv", otherIv, encrypted, ""},
  };
  for (const auto& c : cases) {
    SessionLaunchProfile target = sampleProfile();
    // Differs from the encrypted "secret", so both a cleared and a newly written password would
    // show.
    target.password = "kept";
    target.encryptionKey = c.encryptionKey;
    Error error = decryptProfilePassword(&target, c.cipherText);
    EXPECT_TRUE(error) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(error.getName(), "UnknownError") << c.name;
      EXPECT_EQ(error.getMessage(), c.message) << c.name;
    }
    EXPECT_EQ(target.password, "kept") << c.name;
    EXPECT_EQ(target.encryptionKey, c.encryptionKey) << c.name;
  }

  // An encryption version this build cannot write makes encryption fail.
  const int savedMaximum = core::system::crypto::getMaximumEncryptionVersion();
  // This setting lives outside the profile, so the saved value must go back before another test
  // encrypts. The call in between uses EXPECT because a failing ASSERT would return before the
  // restore.
  core::system::crypto::setMaximumEncryptionVersion(7);
  SessionLaunchProfile unchanged = sampleProfile();
  std::string out;
  EXPECT_TRUE(encryptProfilePassword(&unchanged, &out));
  core::system::crypto::setMaximumEncryptionVersion(savedMaximum);
  // Clearing the password on failure would lose it, with no cipher text to get it back from.
  EXPECT_EQ(unchanged.password, "secret");
  EXPECT_EQ(unchanged.encryptionKey, "");
}

}  // namespace
}  // namespace core::r_util
