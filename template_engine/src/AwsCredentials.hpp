// Where the engine's AWS client finds its credentials, tried in this order; the first source
// that is configured decides (its failure is the chain's failure):
//   1. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//   2. the shared credentials and config files (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE,
//      else ~/.aws/credentials and ~/.aws/config) for the profile AWS_PROFILE (else
//      "default");
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME),
//      exchanged through STS AssumeRoleWithWebIdentity, an unsigned request;
//   4. the container endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (below 169.254.170.2) or
//      AWS_CONTAINER_CREDENTIALS_FULL_URI (plain http only to a loopback address or the
//      container addresses 169.254.170.2, 169.254.170.23 and fd00:ec2::23), with the token of
//      AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN;
//   5. instance metadata, IMDSv2 token first (AWS_EC2_METADATA_SERVICE_ENDPOINT, else
//      http://169.254.169.254; off with AWS_EC2_METADATA_DISABLED=true).
// Error texts name the source and never hold a key, token or secret.

#ifndef TEMPLATE_ENGINE_AWS_CREDENTIALS_HPP
#define TEMPLATE_ENGINE_AWS_CREDENTIALS_HPP

#include <string>

#include "AwsHttp.hpp"
#include "AwsSignature.hpp"

namespace template_engine::aws {

AwsResult<Credentials> resolveCredentials(const std::string& region, const Deadline& deadline);

// The value of an environment variable, "" when unset.
std::string environment(const char* name);

}  // namespace template_engine::aws

#endif  // TEMPLATE_ENGINE_AWS_CREDENTIALS_HPP
