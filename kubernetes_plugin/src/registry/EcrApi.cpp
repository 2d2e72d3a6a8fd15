#include <kubernetes_plugin/registry/EcrApi.hpp>

#include <cerrno>
#include <utility>

#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonUtils.hpp>

#include <template_engine/TemplateEngine.h>

#include "EcrBridge.hpp"

namespace job_launcher::impls::kubernetes {

namespace {

// The engine's codes that have a system error of their own; every other code is EIO.
const std::map<std::string, std::pair<int, std::string>> kEcrErrorCodes = {
    {"NO_CREDENTIALS",
     {EACCES,
      "No AWS credentials available in the chain. Configure IRSA, EKS Pod Identity, an "
      "instance profile, or static keys."}},
    {"TIMEOUT", {ETIMEDOUT, "AWS ECR call timed out."}},
    {"NETWORK", {ENETUNREACH, "Network error reaching AWS."}},
    {"AUTH_FAILED", {EACCES, "AWS rejected the request."}},
};

core::Error readerError(const std::string& description, const core::ErrorLocation& location) {
  return core::systemError(EPROTO, description, location);
}

core::Result<std::string> requireNonEmptyStringField(const core::json::Object& object,
                                                     const std::string& name,
                                                     const std::string& context) {
  auto found = object.find(name);
  if (found != object.end()) {
    const core::json::Value value = (*found).getValue();
    if (value.isString() && !value.getString().empty())
      return value.getString();
  }
  return tl::unexpected(
      readerError(context + " missing required field '" + name + "'", ERROR_LOCATION));
}

// The array of a result text, or the reader's error.
core::Result<core::json::Array> parseArray(const std::string& text, const std::string& what,
                                           const std::string& notArray) {
  core::json::Value value;
  if (value.parse(text))
    return tl::unexpected(
        readerError("Failed to parse " + what + " JSON: " + jsonPreview(text), ERROR_LOCATION));
  if (!value.isArray())
    return tl::unexpected(readerError(notArray, ERROR_LOCATION));
  return value.getArray();
}

}  // namespace

core::Error makeEcrError(const std::string& code, const std::string& message,
                         const core::ErrorLocation& location) {
  int number = EIO;
  std::string description = message;
  auto row = kEcrErrorCodes.find(code);
  if (row != kEcrErrorCodes.end()) {
    number = row->second.first;
    description = row->second.second + " " + message;
  }
  core::Error error = core::systemError(number, description, location);
  error.addProperty("ecrErrorCode", code);
  return error;
}

std::string jsonPreview(const std::string& text) {
  constexpr std::size_t kPreview = 256;
  if (text.size() <= kPreview)
    return text;
  return text.substr(0, kPreview) + "... (" + std::to_string(text.size()) + " bytes total)";
}

std::string takeEcrString(char* text) {
  if (text == nullptr)
    return std::string();
  std::string copy(text);
  EcrFreeString(text);
  return copy;
}

core::Result<std::vector<EcrRepoInfo>> parseEcrCatalogJson(const std::string& text) {
  std::vector<EcrRepoInfo> repositories;
  if (text.empty())
    return repositories;
  auto array = parseArray(text, "ECR catalog", "ECR catalog JSON is not an array");
  if (!array)
    return tl::unexpected(array.error());
  const std::string context = "ECR catalog entry";
  for (const core::json::Value& element : *array) {
    if (!element.isObject())
      return tl::unexpected(readerError("ECR catalog entry is not a JSON object", ERROR_LOCATION));
    const core::json::Object entry = element.getObject();
    auto name = requireNonEmptyStringField(entry, "name", context);
    if (!name)
      return tl::unexpected(name.error());
    auto arn = requireNonEmptyStringField(entry, "arn", context);
    if (!arn)
      return tl::unexpected(arn.error());
    EcrRepoInfo repository{*name, *arn, {}};
    auto tags = entry.find("tags");
    if (tags != entry.end()) {
      const core::json::Value value = (*tags).getValue();
      if (!value.isObject())
        return tl::unexpected(
            readerError("ECR catalog entry field 'tags' is not a JSON object", ERROR_LOCATION));
      for (const core::json::Object::Member& tag : value.getObject()) {
        const core::json::Value tagValue = tag.getValue();
        if (tagValue.isString())
          repository.tags[tag.getName()] = tagValue.getString();
      }
    }
    repositories.push_back(std::move(repository));
  }
  return repositories;
}

core::Result<std::vector<EcrSkippedRepo>> parseEcrSkippedJson(const std::string& text) {
  std::vector<EcrSkippedRepo> skipped;
  if (text.empty())
    return skipped;
  auto array =
      parseArray(text, "ECR skipped-repository", "ECR skipped-repository JSON is not an array");
  if (!array)
    return tl::unexpected(array.error());
  for (const core::json::Value& element : *array) {
    if (!element.isObject())
      return tl::unexpected(
          readerError("ECR skipped-repository entry is not a JSON object", ERROR_LOCATION));
    const core::json::Object entry = element.getObject();
    auto name = requireNonEmptyStringField(entry, "name", "ECR skipped-repository entry");
    if (!name)
      return tl::unexpected(name.error());
    auto text = [&entry](const char* member) {
      auto found = entry.find(member);
      return found != entry.end() && (*found).getValue().isString()
                 ? (*found).getValue().getString()
                 : std::string();
    };
    skipped.push_back({*name, text("reason"), text("code")});
  }
  return skipped;
}

core::Result<EcrTokenResult> EngineEcrApi::getAuthorizationToken(const std::string& region,
                                                                 int timeoutSeconds) {
  char* token = nullptr;
  char* proxyEndpoint = nullptr;
  char* code = nullptr;
  char* message = nullptr;
  const int rc = EcrGetAuthorizationToken(region.c_str(), timeoutSeconds, &token, &proxyEndpoint,
                                          &code, &message);
  EcrTokenResult result{takeEcrString(token), takeEcrString(proxyEndpoint)};
  const std::string codeText = takeEcrString(code);
  const std::string messageText = takeEcrString(message);
  if (rc != 0)
    return tl::unexpected(makeEcrError(codeText, messageText, ERROR_LOCATION));
  return result;
}

core::Result<EcrCatalogResult> EngineEcrApi::fetchRepositoryTags(
    const std::string& region, const std::vector<std::string>& repositoryArns, int timeoutSeconds) {
  const std::string arns = core::json::toJsonArray(repositoryArns).write();
  char* repositories = nullptr;
  char* skipped = nullptr;
  char* code = nullptr;
  char* message = nullptr;
  const int rc = EcrFetchRepositoryTags(region.c_str(), arns.c_str(), timeoutSeconds, &repositories,
                                        &skipped, &code, &message);
  const std::string repositoriesText = takeEcrString(repositories);
  const std::string skippedText = takeEcrString(skipped);
  const std::string codeText = takeEcrString(code);
  const std::string messageText = takeEcrString(message);
  if (rc != 0)
    return tl::unexpected(makeEcrError(codeText, messageText, ERROR_LOCATION));
  auto listed = parseEcrCatalogJson(repositoriesText);
  if (!listed)
    return tl::unexpected(listed.error());
  auto skippedList = parseEcrSkippedJson(skippedText);
  if (!skippedList)
    return tl::unexpected(skippedList.error());
  return EcrCatalogResult{std::move(*listed), std::move(*skippedList)};
}

core::Result<std::string> EngineEcrApi::getCallerIdentity(const std::string& region,
                                                          int timeoutSeconds) {
  char* arn = nullptr;
  char* code = nullptr;
  char* message = nullptr;
  const int rc = EcrGetCallerIdentity(region.c_str(), timeoutSeconds, &arn, &code, &message);
  std::string arnText = takeEcrString(arn);
  const std::string codeText = takeEcrString(code);
  const std::string messageText = takeEcrString(message);
  if (rc != 0)
    return tl::unexpected(makeEcrError(codeText, messageText, ERROR_LOCATION));
  return arnText;
}

}  // namespace job_launcher::impls::kubernetes
