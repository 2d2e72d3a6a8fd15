#include "Ecr.hpp"

#include <exception>
#include <set>

#include <shared_core/json/Json.hpp>

#include <core/Base64.hpp>

#include <template_engine/TemplateEngine.h>

#include "Guard.hpp"

namespace template_engine::ecr {

namespace {

EcrError other(const std::string& message) {
  return {"OTHER", message};
}

// The errors `error` is made of, itself first.
std::vector<const aws::AwsError*> chainOf(const aws::AwsError& error) {
  std::vector<const aws::AwsError*> chain;
  for (const aws::AwsError* link = &error; link != nullptr; link = link->cause.get())
    chain.push_back(link);
  return chain;
}

bool contains(const std::string& text, const std::vector<const char*>& parts) {
  for (const char* part : parts) {
    if (text.find(part) != std::string::npos)
      return true;
  }
  return false;
}

const std::set<std::string>& authenticationCodes() {
  static const std::set<std::string> codes = {"AccessDeniedException",
                                              "AccessDenied",
                                              "UnrecognizedClientException",
                                              "InvalidClientTokenId",
                                              "InvalidSignatureException",
                                              "ExpiredTokenException",
                                              "ExpiredToken",
                                              "MissingAuthenticationToken",
                                              "AuthFailure",
                                              "UnauthorizedOperation"};
  return codes;
}

}  // namespace

bool isAuthenticationErrorCode(const std::string& code) {
  return authenticationCodes().count(code) != 0;
}

EcrResult<std::chrono::seconds> ecrTimeoutFromSeconds(int seconds) {
  if (seconds <= 0)
    return tl::unexpected(
        other("timeout-seconds must be greater than zero, got " + std::to_string(seconds)));
  if (seconds > kMaxTimeoutSeconds)
    return tl::unexpected(other("timeout-seconds must be at most " +
                                std::to_string(kMaxTimeoutSeconds) + ", got " +
                                std::to_string(seconds)));
  return std::chrono::seconds(seconds);
}

EcrError classifyEcrError(const aws::AwsError& error) {
  using Kind = aws::AwsError::Kind;
  const std::vector<const aws::AwsError*> chain = chainOf(error);
  auto any = [&chain](auto&& test) -> const aws::AwsError* {
    for (const aws::AwsError* link : chain) {
      if (test(*link))
        return link;
    }
    return nullptr;
  };
  const std::string& text = error.text;
  if (any([](const aws::AwsError& e) { return e.kind == Kind::DeadlineExceeded; }))
    return {"TIMEOUT", "AWS call timed out: " + text};
  if (any([](const aws::AwsError& e) { return e.kind == Kind::Cancelled; }))
    return {"TIMEOUT", "AWS call was cancelled: " + text};
  if (any([](const aws::AwsError& e) { return e.kind == Kind::NetworkTimeout; }))
    return {"TIMEOUT", "AWS call timed out: " + text};
  if (any([](const aws::AwsError& e) { return e.kind == Kind::Network; }))
    return {"NETWORK", "network error reaching AWS: " + text};
  if (const aws::AwsError* service = any([](const aws::AwsError& e) {
        return e.kind == Kind::Service && isAuthenticationErrorCode(e.serviceCode);
      }))
    return {"AUTH_FAILED", "AWS rejected the request (" + service->serviceCode + "): " + text};
  if (const aws::AwsError* refused =
          any([](const aws::AwsError& e) { return e.httpStatus == 401 || e.httpStatus == 403; }))
    return {"AUTH_FAILED",
            "AWS rejected the request (HTTP " + std::to_string(refused->httpStatus) + "): " + text};
  if (contains(text, {"no EC2 IMDS role found", "failed to retrieve credentials",
                      "no providers in chain", "NoCredentialProviders"}))
    return {"NO_CREDENTIALS", "no AWS credentials available in the chain: " + text};
  if (contains(text, {"StatusCode: 401", "StatusCode: 403", "UnrecognizedClientException",
                      "AccessDeniedException"}))
    return {"AUTH_FAILED", "AWS rejected the request: " + text};
  return other(text);
}

std::string repoNameFromArn(const std::string& arn) {
  static const std::string marker = ":repository/";
  const std::size_t at = arn.find(marker);
  return at == std::string::npos ? std::string() : arn.substr(at + marker.size());
}

std::string skippedRepoCode(const aws::AwsError& error, const std::string& classCode) {
  for (const aws::AwsError* link : chainOf(error)) {
    if (link->kind == aws::AwsError::Kind::Service &&
        link->serviceCode == "RepositoryNotFoundException")
      return "NOT_FOUND";
  }
  return classCode;
}

EcrResult<std::unique_ptr<aws::EcrApi>> newEcrClient(const aws::Deadline&,
                                                     const std::string& region) {
  auto client = aws::makeEcrApi(region);
  if (!client)
    return tl::unexpected(classifyEcrError(client.error()));
  return std::move(*client);
}

EcrResult<std::unique_ptr<aws::StsApi>> newStsClient(const aws::Deadline&,
                                                     const std::string& region) {
  auto client = aws::makeStsApi(region);
  if (!client)
    return tl::unexpected(classifyEcrError(client.error()));
  return std::move(*client);
}

EcrResult<TokenResult> ecrFetchToken(const aws::Deadline& deadline, aws::EcrApi& client) {
  auto data = client.getAuthorizationToken(deadline);
  if (!data)
    return tl::unexpected(classifyEcrError(data.error()));
  if (data->empty())
    return tl::unexpected(other("ECR returned no authorization data"));
  const aws::AuthorizationData& first = data->front();
  if (!first.authorizationToken || first.authorizationToken->empty())
    return tl::unexpected(other("ECR returned an empty authorization token"));
  std::string decoded;
  if (core::Error error = core::base64::decode(*first.authorizationToken, &decoded)) {
    // The decoder's reason names the fault, never the token's bytes.
    const std::string reason = error.getProperty("reason");
    return tl::unexpected(other("invalid base64 in authorization token: " +
                                (reason.empty() ? error.getMessage() : reason)));
  }
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos || decoded.substr(0, colon) != "AWS")
    return tl::unexpected(other("unexpected authorization token format"));
  return TokenResult{decoded.substr(colon + 1), first.proxyEndpoint.value_or("")};
}

EcrResult<TagListing> ecrFetchRepositoryTags(const aws::Deadline& overall, aws::EcrApi& client,
                                             const std::vector<std::string>& arns,
                                             std::chrono::milliseconds perRequest) {
  auto overBudget = [] {
    return tl::unexpected(EcrError{"TIMEOUT", std::string("ECR repository read exceeded its "
                                                          "overall budget: ") +
                                                  aws::Deadline::expiredText()});
  };
  TagListing listing;
  for (const std::string& arn : arns) {
    if (overall.passed())
      return overBudget();
    auto tags = client.listTagsForResource(arn, aws::Deadline::after(perRequest).capped(overall));
    if (tags) {
      RepoInfo repository{repoNameFromArn(arn), arn, {}};
      for (const aws::ResourceTag& tag : *tags)
        repository.tags[tag.key.value_or("")] = tag.value.value_or("");
      listing.repositories.push_back(std::move(repository));
      continue;
    }
    if (overall.passed())
      return overBudget();
    const EcrError classified = classifyEcrError(tags.error());
    if (classified.code == "TIMEOUT" || classified.code == "NETWORK")
      return tl::unexpected(classified);
    listing.skipped.push_back(
        {repoNameFromArn(arn), tags.error().text, skippedRepoCode(tags.error(), classified.code)});
  }
  return listing;
}

EcrResult<std::string> ecrCallerIdentity(const aws::Deadline& deadline, aws::StsApi& client) {
  auto arn = client.getCallerIdentity(deadline);
  if (!arn)
    return tl::unexpected(classifyEcrError(arn.error()));
  return *arn;
}

std::string repositoriesJson(const std::vector<RepoInfo>& repositories) {
  core::json::Array array;
  for (const RepoInfo& repository : repositories) {
    core::json::Object tags;
    for (const auto& [key, value] : repository.tags)
      tags.insert(key, value);
    core::json::Object entry;
    entry.insert("name", repository.name);
    entry.insert("arn", repository.arn);
    entry.insert("tags", tags);
    array.push_back(entry);
  }
  return array.write();
}

std::string skippedJson(const std::vector<SkippedRepo>& skipped) {
  core::json::Array array;
  for (const SkippedRepo& repository : skipped) {
    core::json::Object entry;
    entry.insert("name", repository.name);
    entry.insert("reason", repository.reason);
    entry.insert("code", repository.code);
    array.push_back(entry);
  }
  return array.write();
}

}  // namespace template_engine::ecr

namespace {

using template_engine::newResult;
using template_engine::ecr::EcrError;

std::string textOf(const char* text) {
  return text != nullptr ? text : "";
}

void store(char** target, const std::string& text) {
  if (target != nullptr)
    *target = newResult(text);
}

int fail(const EcrError& error, char** code, char** message) {
  store(code, error.code);
  store(message, error.message);
  return 1;
}

// Runs one ECR function's work; an exception (none is expected) is a failure with code
// "OTHER" instead of leaving through the C interface.
template <typename Work>
int guarded(char** code, char** message, Work&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    return fail({"OTHER", std::string("unexpected failure: ") + e.what()}, code, message);
  } catch (...) {
    return fail({"OTHER", "unexpected failure"}, code, message);
  }
}

// The ARN list: a JSON array of texts; empty text and JSON null are the empty list.
tl::expected<std::vector<std::string>, std::string> readArnList(const std::string& text) {
  std::vector<std::string> arns;
  if (text.empty())
    return arns;
  core::json::Value value;
  if (core::Error error = value.parse(text))
    return tl::unexpected(error.getSummary());
  if (value.isNull())
    return arns;
  if (!value.isArray())
    return tl::unexpected(std::string("the value is not an array"));
  std::size_t index = 0;
  for (const core::json::Value& element : value.getArray()) {
    if (!element.isString())
      return tl::unexpected("element " + std::to_string(index) + " is not a string");
    arns.push_back(element.getString());
    ++index;
  }
  return arns;
}

}  // namespace

namespace ecr = template_engine::ecr;
namespace aws = template_engine::aws;

extern "C" {

int EcrGetAuthorizationToken(const char* region, int timeoutSeconds, char** token,
                             char** proxyEndpoint, char** code, char** message) {
  return guarded(code, message, [&] {
    auto limit = ecr::ecrTimeoutFromSeconds(timeoutSeconds);
    if (!limit)
      return fail(limit.error(), code, message);
    const aws::Deadline deadline = aws::Deadline::after(*limit);
    auto client = ecr::newEcrClient(deadline, textOf(region));
    if (!client)
      return fail(client.error(), code, message);
    auto result = ecr::ecrFetchToken(deadline, **client);
    if (!result)
      return fail(result.error(), code, message);
    store(token, result->token);
    store(proxyEndpoint, result->proxyEndpoint);
    return 0;
  });
}

int EcrFetchRepositoryTags(const char* region, const char* repositoryArnsJson, int timeoutSeconds,
                           char** repositoriesJson, char** skippedJson, char** code,
                           char** message) {
  return guarded(code, message, [&] {
    auto arns = readArnList(textOf(repositoryArnsJson));
    if (!arns)
      return fail({"OTHER", "invalid repository ARN list: " + arns.error()}, code, message);
    if (arns->empty())
      return fail({"OTHER", "no repositories configured; repository-list is required"}, code,
                  message);
    auto limit = ecr::ecrTimeoutFromSeconds(timeoutSeconds);
    if (!limit)
      return fail(limit.error(), code, message);
    const aws::Deadline overall =
        aws::Deadline::after(*limit * static_cast<long>(arns->size() + 1));
    auto client = ecr::newEcrClient(overall, textOf(region));
    if (!client)
      return fail(client.error(), code, message);
    auto listing = ecr::ecrFetchRepositoryTags(overall, **client, *arns, *limit);
    if (!listing)
      return fail(listing.error(), code, message);
    store(repositoriesJson, ecr::repositoriesJson(listing->repositories));
    store(skippedJson, ecr::skippedJson(listing->skipped));
    return 0;
  });
}

int EcrGetCallerIdentity(const char* region, int timeoutSeconds, char** arn, char** code,
                         char** message) {
  return guarded(code, message, [&] {
    auto limit = ecr::ecrTimeoutFromSeconds(timeoutSeconds);
    if (!limit)
      return fail(limit.error(), code, message);
    const aws::Deadline deadline = aws::Deadline::after(*limit);
    auto client = ecr::newStsClient(deadline, textOf(region));
    if (!client)
      return fail(client.error(), code, message);
    auto result = ecr::ecrCallerIdentity(deadline, **client);
    if (!result)
      return fail(result.error(), code, message);
    store(arn, *result);
    return 0;
  });
}

}  // extern "C"
