// The AWS operations the engine uses, over the transport of AwsHttp and signed with the
// credentials of the chain: ECR's GetAuthorizationToken and ListTagsForResource (JSON 1.1
// protocol) and STS's GetCallerIdentity and AssumeRoleWithWebIdentity (query protocol, XML
// answers read with pugixml). Endpoints are regional, or AWS_ENDPOINT_URL_ECR /
// AWS_ENDPOINT_URL_STS / AWS_ENDPOINT_URL when set. Errors of an answer carry the service's
// error code and the HTTP status.

#ifndef TEMPLATE_ENGINE_AWS_SERVICES_HPP
#define TEMPLATE_ENGINE_AWS_SERVICES_HPP

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AwsHttp.hpp"
#include "AwsSignature.hpp"

namespace template_engine::aws {

struct AuthorizationData {
  std::optional<std::string> authorizationToken;
  std::optional<std::string> proxyEndpoint;
};

struct ResourceTag {
  std::optional<std::string> key;
  std::optional<std::string> value;
};

// The ECR operations the engine calls; a seam for tests.
class EcrApi {
 public:
  virtual ~EcrApi() = default;
  // For the account's default registry.
  virtual AwsResult<std::vector<AuthorizationData>> getAuthorizationToken(
      const Deadline& deadline) = 0;
  virtual AwsResult<std::vector<ResourceTag>> listTagsForResource(const std::string& arn,
                                                                  const Deadline& deadline) = 0;
};

class StsApi {
 public:
  virtual ~StsApi() = default;
  // The caller's ARN; empty when the answer holds none.
  virtual AwsResult<std::string> getCallerIdentity(const Deadline& deadline) = 0;
};

// The region, or AWS_REGION / AWS_DEFAULT_REGION when it is empty; an error when none is
// given or it is no region name (letters, digits and "-" only).
AwsResult<std::string> resolveRegion(const std::string& region);

std::string ecrEndpoint(const std::string& region);
std::string stsEndpoint(const std::string& region);

// Clients whose credentials come from the chain at their first request.
AwsResult<std::unique_ptr<EcrApi>> makeEcrApi(const std::string& region);
AwsResult<std::unique_ptr<StsApi>> makeStsApi(const std::string& region);

// STS AssumeRoleWithWebIdentity, unsigned: the role's temporary credentials.
AwsResult<Credentials> assumeRoleWithWebIdentity(const std::string& region,
                                                 const std::string& roleArn,
                                                 const std::string& sessionName,
                                                 const std::string& webIdentityToken,
                                                 const Deadline& deadline);

// The X-Amz-Date text of now.
std::string amzDateNow();

}  // namespace template_engine::aws

#endif  // TEMPLATE_ENGINE_AWS_SERVICES_HPP
