// The launch profile: everything the sandbox helper needs to start one process for a user
// (who, which session, the password, the program with its arguments, environment and
// standard input, and its limits), and its JSON form, which travels on the helper's stdin.

#ifndef CORE_R_UTIL_SESSION_LAUNCH_PROFILE_HPP
#define CORE_R_UTIL_SESSION_LAUNCH_PROFILE_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>
#include <shared_core/system/User.hpp>

#include <core/r_util/SessionContext.hpp>
#include <core/system/ProcessLaunch.hpp>

namespace core::r_util {

struct SessionLaunchProfile {
  SessionContext context;
  // In clear while in memory; emptied by encryptProfilePassword.
  std::string password;
  // Empty, or "<Base64 key>|<Base64 IV>" after encryptProfilePassword.
  std::string encryptionKey;
  std::string executablePath;
  core::system::ProcessConfig config;
  // Carried in memory only, never in the JSON form.
  core::system::User user;
  core::system::ProcessConfigFilter processConfigFilter;
};

// "context", "password", "encryptionKey" (only when set), "executablePath", then "config" with
// "args", "environment", "stdInput", "stdStreamBehavior", "priority", the six limits as
// unsigned 64-bit integers and "cpuAffinity".
json::Object sessionLaunchProfileToJson(const SessionLaunchProfile& profile);

// Reads as much as it can: every failing step is logged and reading goes on, and a config
// member that was not reached counts as empty (0 for the numbers, stdStreamBehavior
// included). The first failure is also stored in `pError` when given, so that a reader can
// refuse a partial profile. A limit that is negative or not below 2^64 is such a failure and
// is stored as 0.
SessionLaunchProfile sessionLaunchProfileFromJson(const json::Object& object,
                                                  Error* pError = nullptr);

// Encrypts the password under a new random key: on success the profile holds the key
// material in `encryptionKey` and no password, and `pEncryptedPassword` the Base64
// ciphertext. On failure the profile is unchanged.
Error encryptProfilePassword(SessionLaunchProfile* pProfile, std::string* pEncryptedPassword);

// The reverse: on success the password is back and `encryptionKey` is empty. A key that is not
// two texts joined by "|" fails with "Profile password encryption key invalid format". On
// failure the profile is unchanged.
Error decryptProfilePassword(SessionLaunchProfile* pProfile, const std::string& encryptedPassword);

}  // namespace core::r_util

#endif  // CORE_R_UTIL_SESSION_LAUNCH_PROFILE_HPP
