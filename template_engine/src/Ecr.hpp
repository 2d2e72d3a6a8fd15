// The ECR and STS calls behind the engine's three ECR functions: time limits, the token, the
// repositories' resource tags within one overall budget, the caller identity, and the
// reduction of every failure to a code ("TIMEOUT", "NETWORK", "AUTH_FAILED", "NO_CREDENTIALS",
// "OTHER"; "NOT_FOUND" in skipped entries only) and a message. No state; any thread.

#ifndef TEMPLATE_ENGINE_ECR_HPP
#define TEMPLATE_ENGINE_ECR_HPP

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "AwsHttp.hpp"
#include "AwsServices.hpp"

namespace template_engine::ecr {

struct EcrError {
  std::string code;
  std::string message;
};

template <typename T>
using EcrResult = tl::expected<T, EcrError>;

inline constexpr int kMaxTimeoutSeconds = 3600;

EcrResult<std::chrono::seconds> ecrTimeoutFromSeconds(int seconds);

EcrResult<std::unique_ptr<aws::EcrApi>> newEcrClient(const aws::Deadline& deadline,
                                                     const std::string& region);
EcrResult<std::unique_ptr<aws::StsApi>> newStsClient(const aws::Deadline& deadline,
                                                     const std::string& region);

struct TokenResult {
  std::string token;  // the password after "AWS:"
  std::string proxyEndpoint;
};

EcrResult<TokenResult> ecrFetchToken(const aws::Deadline& deadline, aws::EcrApi& client);

struct RepoInfo {
  std::string name;
  std::string arn;
  std::map<std::string, std::string> tags;
};

struct SkippedRepo {
  std::string name;
  std::string reason;  // the AWS client's whole error text
  std::string code;
};

struct TagListing {
  std::vector<RepoInfo> repositories;
  std::vector<SkippedRepo> skipped;
};

// One ARN after the other, each request bounded by `perRequest` and by `overall`; a time or
// network failure fails the whole listing and drops what was read.
EcrResult<TagListing> ecrFetchRepositoryTags(const aws::Deadline& overall, aws::EcrApi& client,
                                             const std::vector<std::string>& arns,
                                             std::chrono::milliseconds perRequest);

EcrResult<std::string> ecrCallerIdentity(const aws::Deadline& deadline, aws::StsApi& client);

EcrError classifyEcrError(const aws::AwsError& error);
bool isAuthenticationErrorCode(const std::string& code);
std::string repoNameFromArn(const std::string& arn);
std::string skippedRepoCode(const aws::AwsError& error, const std::string& classCode);

// The two result texts, compact JSON.
std::string repositoriesJson(const std::vector<RepoInfo>& repositories);
std::string skippedJson(const std::vector<SkippedRepo>& skipped);

}  // namespace template_engine::ecr

#endif  // TEMPLATE_ENGINE_ECR_HPP
