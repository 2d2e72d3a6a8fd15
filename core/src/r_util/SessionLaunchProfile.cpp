#include <core/r_util/SessionLaunchProfile.hpp>

#include <cstdint>
#include <vector>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>
#include <shared_core/json/JsonUtils.hpp>
#include <shared_core/system/Crypto.hpp>

#include <core/StringUtils.hpp>
#include <core/json/JsonRpcErrors.hpp>

namespace core::r_util {

namespace {

constexpr char kContext[] = "context";
constexpr char kUsername[] = "username";
constexpr char kProject[] = "project";
constexpr char kId[] = "id";
constexpr char kPassword[] = "password";
constexpr char kEncryptionKey[] = "encryptionKey";
constexpr char kExecutablePath[] = "executablePath";
constexpr char kConfig[] = "config";
constexpr char kArgs[] = "args";
constexpr char kEnvironment[] = "environment";
constexpr char kStdInput[] = "stdInput";
constexpr char kStdStreamBehavior[] = "stdStreamBehavior";
constexpr char kPriority[] = "priority";
constexpr char kMemoryLimitBytes[] = "memoryLimitBytes";
constexpr char kStackLimitBytes[] = "stackLimitBytes";
constexpr char kUserProcessesLimit[] = "userProcessesLimit";
constexpr char kCpuLimit[] = "cpuLimit";
constexpr char kNiceLimit[] = "niceLimit";
constexpr char kFilesLimit[] = "filesLimit";
constexpr char kCpuAffinity[] = "cpuAffinity";

constexpr std::uint32_t kKeyBytes = 32;
// 2^64 as a double, the first value no limit can hold.
constexpr double kLimitBound = 18446744073709551616.0;

// Keeps the first failure for the caller and logs each one, so that reading can go on.
void note(const Error& error, Error* pFirst, const ErrorLocation& location) {
  if (!error)
    return;
  core::log::logError(error, location);
  if (!*pFirst)
    *pFirst = error;
}

// A limit given as an integer is taken exactly; a real one is truncated toward zero. A value
// that a limit cannot hold is refused rather than wrapped.
Error readLimit(const json::Object& config, const std::string& name,
                core::system::RLimitType* pLimit) {
  double number = 0;
  Error error = json::readObject(config, name, number);
  if (error)
    return error;
  const json::Value value = (*config.find(name)).getValue();
  if (value.getType() == json::Type::INTEGER && value.isUInt64()) {
    *pLimit = static_cast<core::system::RLimitType>(value.getUInt64());
    return Success();
  }
  if (value.getType() == json::Type::REAL && number >= 0.0 && number < kLimitBound) {
    *pLimit = static_cast<core::system::RLimitType>(number);
    return Success();
  }
  Error outOfRange(json::JsonRpcErrorCode::ParamValueInvalid, ERROR_LOCATION);
  outOfRange.addProperty("member", name);
  outOfRange.addProperty("value", value.write());
  outOfRange.addProperty("description", "limit outside 0 to 2^64-1");
  return outOfRange;
}

struct ConfigMembers {
  json::Array args;
  json::Object environment;
  std::string stdInput;
  int stdStreamBehavior = 0;
  int priority = 0;
  core::system::RLimitType limits[6] = {0, 0, 0, 0, 0, 0};
};

// Reads in member order and stops at the first failure; what was not reached stays empty.
Error readConfigMembers(const json::Object& config, ConfigMembers* pMembers) {
  Error error = json::readObject(config, kArgs, pMembers->args, kEnvironment, pMembers->environment,
                                 kStdInput, pMembers->stdInput, kStdStreamBehavior,
                                 pMembers->stdStreamBehavior, kPriority, pMembers->priority);
  if (error)
    return error;
  const char* const names[6] = {kMemoryLimitBytes, kStackLimitBytes, kUserProcessesLimit,
                                kCpuLimit,         kNiceLimit,       kFilesLimit};
  for (int i = 0; i < 6; ++i) {
    error = readLimit(config, names[i], &pMembers->limits[i]);
    if (error)
      return error;
  }
  return Success();
}

}  // namespace

json::Object sessionLaunchProfileToJson(const SessionLaunchProfile& profile) {
  json::Object context;
  context.insert(kUsername, profile.context.username);
  context.insert(kProject, profile.context.scope.project().asString());
  context.insert(kId, profile.context.scope.id());

  const core::system::ProcessConfig& processConfig = profile.config;
  const core::system::ProcessLimits& limits = processConfig.limits;
  json::Object config;
  config.insert(kArgs, json::toJsonArray(processConfig.args));
  config.insert(kEnvironment, json::toJsonObject(processConfig.environment));
  config.insert(kStdInput, processConfig.stdInput);
  config.insert(kStdStreamBehavior, processConfig.stdStreamBehavior);
  config.insert(kPriority, limits.priority);
  config.insert(kMemoryLimitBytes, static_cast<std::uint64_t>(limits.memoryLimitBytes));
  config.insert(kStackLimitBytes, static_cast<std::uint64_t>(limits.stackLimitBytes));
  config.insert(kUserProcessesLimit, static_cast<std::uint64_t>(limits.userProcessesLimit));
  config.insert(kCpuLimit, static_cast<std::uint64_t>(limits.cpuLimit));
  config.insert(kNiceLimit, static_cast<std::uint64_t>(limits.niceLimit));
  config.insert(kFilesLimit, static_cast<std::uint64_t>(limits.filesLimit));
  json::Array affinity;
  for (bool cpu : limits.cpuAffinity)
    affinity.push_back(cpu);
  config.insert(kCpuAffinity, affinity);

  json::Object result;
  result.insert(kContext, context);
  result.insert(kPassword, profile.password);
  if (!profile.encryptionKey.empty())
    result.insert(kEncryptionKey, profile.encryptionKey);
  result.insert(kExecutablePath, profile.executablePath);
  result.insert(kConfig, config);
  return result;
}

SessionLaunchProfile sessionLaunchProfileFromJson(const json::Object& object, Error* pError) {
  SessionLaunchProfile profile;
  Error first;

  json::Object context;
  json::Object config;
  note(json::readObject(object, kContext, context, kPassword, profile.password, kExecutablePath,
                        profile.executablePath, kConfig, config),
       &first, ERROR_LOCATION);

  note(json::readObject(object, kEncryptionKey, std::string(), profile.encryptionKey), &first,
       ERROR_LOCATION);

  std::string project;
  std::string id;
  Error contextError =
      json::readObject(context, kUsername, profile.context.username, kProject, project, kId, id);
  if (contextError)
    note(contextError, &first, ERROR_LOCATION);
  else
    profile.context.scope = SessionScope(ProjectId(project), id);

  ConfigMembers members;
  note(readConfigMembers(config, &members), &first, ERROR_LOCATION);

  json::Array affinityArray;
  note(json::readObject(config, kCpuAffinity, affinityArray), &first, ERROR_LOCATION);
  core::system::CpuAffinity affinity;
  for (const json::Value& element : affinityArray) {
    if (!element.isBool()) {
      Error mismatch(json::JsonRpcErrorCode::ParamTypeMismatch, ERROR_LOCATION);
      mismatch.addProperty("member", kCpuAffinity);
      mismatch.addProperty("index", std::to_string(affinity.size()));
      note(mismatch, &first, ERROR_LOCATION);
      break;
    }
    affinity.push_back(element.getBool());
  }

  core::system::ProcessConfig& processConfig = profile.config;
  processConfig.args = members.args.toStringPairList();
  processConfig.environment = members.environment.toStringPairList();
  processConfig.stdInput = members.stdInput;
  processConfig.stdStreamBehavior = members.stdStreamBehavior;
  core::system::ProcessLimits& limits = processConfig.limits;
  limits.priority = members.priority;
  limits.memoryLimitBytes = members.limits[0];
  limits.stackLimitBytes = members.limits[1];
  limits.userProcessesLimit = members.limits[2];
  limits.cpuLimit = members.limits[3];
  limits.niceLimit = members.limits[4];
  limits.filesLimit = members.limits[5];
  limits.cpuAffinity = affinity;

  if (pError)
    *pError = first;
  return profile;
}

Error encryptProfilePassword(SessionLaunchProfile* pProfile, std::string* pEncryptedPassword) {
  std::vector<unsigned char> keyBytes;
  Error error = core::system::crypto::random(kKeyBytes, keyBytes);
  if (error)
    return error;

  const std::string key(keyBytes.begin(), keyBytes.end());
  std::string ivText;
  error =
      core::system::crypto::encryptToBase64(pProfile->password, key, ivText, *pEncryptedPassword);
  if (error)
    return error;

  std::string keyText;
  error = core::system::crypto::base64Encode(keyBytes, keyText);
  if (error)
    return error;

  pProfile->encryptionKey = keyText + "|" + ivText;
  pProfile->password.clear();
  return Success();
}

Error decryptProfilePassword(SessionLaunchProfile* pProfile, const std::string& encryptedPassword) {
  const std::vector<std::string> parts = core::string_utils::split(pProfile->encryptionKey, "|");
  if (parts.size() != 2)
    return unknownError("Profile password encryption key invalid format", ERROR_LOCATION);

  std::string key;
  Error error = core::system::crypto::base64Decode(parts[0], key);
  if (error)
    return error;

  std::string password;
  error = core::system::crypto::decryptFromBase64(encryptedPassword, key, parts[1], password);
  if (error)
    return error;

  pProfile->password = password;
  pProfile->encryptionKey.clear();
  return Success();
}

}  // namespace core::r_util
