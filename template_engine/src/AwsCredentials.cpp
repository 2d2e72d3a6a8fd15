#include "AwsCredentials.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>

#include <shared_core/json/Json.hpp>

#include <core/http/URL.hpp>

#include "AwsServices.hpp"

namespace template_engine::aws {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

namespace {

// What one source found: nothing configured (with why, for the final message), credentials,
// or the failure that ends the chain.
struct SourceOutcome {
  std::optional<Credentials> credentials;
  std::optional<AwsError> error;
  std::string skipped;
};

SourceOutcome skipped(const std::string& why) {
  return {std::nullopt, std::nullopt, why};
}

SourceOutcome found(Credentials credentials) {
  return {std::move(credentials), std::nullopt, {}};
}

SourceOutcome failed(const std::string& source, const std::string& why) {
  return {std::nullopt,
          awsError(AwsError::Kind::Credentials,
                   "failed to retrieve credentials: " + source + ": " + why),
          {}};
}

SourceOutcome failedWith(const std::string& source, const AwsError& cause) {
  return {
      std::nullopt,
      wrapError(AwsError::Kind::Credentials, "failed to retrieve credentials: " + source, cause),
      {}};
}

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string homeDirectory() {
  std::string home = environment("HOME");
  if (!home.empty())
    return home;
  struct passwd entry {};
  struct passwd* result = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof(buffer), &result) == 0 && result != nullptr)
    return result->pw_dir;
  return std::string();
}

SourceOutcome fromEnvironment() {
  const std::string key = environment("AWS_ACCESS_KEY_ID");
  const std::string secret = environment("AWS_SECRET_ACCESS_KEY");
  if (key.empty() || secret.empty())
    return skipped("environment (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not both set)");
  return found({key, secret, environment("AWS_SESSION_TOKEN"), "environment"});
}

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// The sections of an INI file: "name = value" lines below "[section]" headers; "#" and ";"
// begin comments.
IniSections parseIni(const std::string& text) {
  IniSections sections;
  std::string section;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    boost::algorithm::trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';')
      continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      boost::algorithm::trim(section);
      sections[section];
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || section.empty())
      continue;
    std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    boost::algorithm::trim(name);
    boost::algorithm::trim(value);
    sections[section][boost::algorithm::to_lower_copy(name)] = value;
  }
  return sections;
}

SourceOutcome fromSharedFiles() {
  const std::string home = homeDirectory();
  std::string credentialsFile = environment("AWS_SHARED_CREDENTIALS_FILE");
  if (credentialsFile.empty() && !home.empty())
    credentialsFile = home + "/.aws/credentials";
  std::string configFile = environment("AWS_CONFIG_FILE");
  if (configFile.empty() && !home.empty())
    configFile = home + "/.aws/config";
  const std::string named = environment("AWS_PROFILE");
  const std::string profile = named.empty() ? "default" : named;

  const IniSections credentials = parseIni(readText(credentialsFile).value_or(""));
  const IniSections config = parseIni(readText(configFile).value_or(""));
  // The config file names profiles "profile <name>", except the default one.
  std::optional<std::map<std::string, std::string>> section;
  auto inCredentials = credentials.find(profile);
  auto inConfig = config.find(profile == "default" ? "default" : "profile " + profile);
  if (inConfig == config.end() && profile == "default")
    inConfig = config.find("profile default");
  for (auto* values : {inCredentials != credentials.end() ? &inCredentials->second : nullptr,
                       inConfig != config.end() ? &inConfig->second : nullptr}) {
    if (values == nullptr)
      continue;
    auto key = values->find("aws_access_key_id");
    auto secret = values->find("aws_secret_access_key");
    if (key == values->end() || secret == values->end() || key->second.empty() ||
        secret->second.empty())
      continue;
    auto token = values->find("aws_session_token");
    return found({key->second, secret->second, token != values->end() ? token->second : "",
                  "shared profile '" + profile + "'"});
  }
  if (!named.empty() && inCredentials == credentials.end() && inConfig == config.end())
    return failed("shared files", "failed to get shared config profile, " + profile);
  return skipped("shared files (no keys for profile '" + profile + "' in " + credentialsFile +
                 " or " + configFile + ")");
}

SourceOutcome fromWebIdentity(const std::string& region, const Deadline& deadline) {
  const std::string tokenFile = environment("AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string roleArn = environment("AWS_ROLE_ARN");
  if (tokenFile.empty() || roleArn.empty())
    return skipped("web identity (AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN not both set)");
  std::optional<std::string> token = readText(tokenFile);
  if (!token)
    return failed("web identity", "unable to read the token file " + tokenFile);
  boost::algorithm::trim(*token);
  if (token->empty())
    return failed("web identity", "the token file " + tokenFile + " is empty");
  std::string session = environment("AWS_ROLE_SESSION_NAME");
  if (session.empty())
    session = "vexmoor-" + std::to_string(std::time(nullptr));
  auto credentials = assumeRoleWithWebIdentity(region, roleArn, session, *token, deadline);
  if (!credentials)
    return failedWith("web identity", credentials.error());
  return found(std::move(*credentials));
}

// Plain http goes only to this host or to the addresses AWS gives containers.
bool plainHttpAllowed(const std::string& host) {
  if (host == "localhost")
    return true;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec)
    return false;
  if (address.is_loopback())
    return true;
  const std::string text = address.to_string();
  return text == "169.254.170.2" || text == "169.254.170.23" || text == "fd00:ec2::23";
}

// Credentials in the JSON form of the container and instance metadata endpoints.
AwsResult<Credentials> credentialsFromJson(const std::string& body, const std::string& source) {
  core::json::Value value;
  if (value.parse(body) || !value.isObject())
    return tl::unexpected(awsError(
        AwsError::Kind::Credentials,
        "failed to retrieve credentials: " + source + ": the answer is not a JSON object"));
  core::json::Object object = value.getObject();
  auto text = [&](const char* name) {
    return object.hasMember(name) && object[name].isString() ? object[name].getString()
                                                             : std::string();
  };
  Credentials credentials{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), source};
  if (credentials.accessKeyId.empty() || credentials.secretAccessKey.empty())
    return tl::unexpected(awsError(AwsError::Kind::Credentials,
                                   "failed to retrieve credentials: " + source +
                                       ": the answer holds no AccessKeyId and SecretAccessKey"));
  return credentials;
}

SourceOutcome fromContainer(const Deadline& deadline) {
  const std::string relative = environment("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string full = environment("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string url;
  if (!relative.empty()) {
    url = "http://169.254.170.2" + (relative[0] == '/' ? relative : "/" + relative);
  } else if (!full.empty()) {
    const core::http::URL parsed(full);
    if (parsed.hostname().empty())
      return failed("container credentials", "AWS_CONTAINER_CREDENTIALS_FULL_URI is not a URL");
    if (parsed.protocol() != "https" &&
        (parsed.protocol() != "http" || !plainHttpAllowed(parsed.hostname())))
      return failed("container credentials",
                    "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or http to a loopback "
                    "or container address, not " +
                        parsed.hostname());
    url = full;
  } else {
    return skipped("container (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI not set)");
  }
  std::string token;
  const std::string tokenFile = environment("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  if (!tokenFile.empty()) {
    std::optional<std::string> text = readText(tokenFile);
    if (!text)
      return failed("container credentials", "unable to read the token file " + tokenFile);
    token = *text;
    boost::algorithm::trim(token);
  } else {
    token = environment("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token.find_first_of("\r\n") != std::string::npos)
    return failed("container credentials", "the authorization token holds a line break");
  NameValues headers;
  if (!token.empty())
    headers.emplace_back("Authorization", token);
  auto answer = sendHttp({"GET", url, headers, ""}, deadline, std::chrono::seconds(2));
  if (!answer)
    return failedWith("container credentials", answer.error());
  if (answer->status != 200) {
    AwsError error = awsError(AwsError::Kind::Service,
                              "container credentials endpoint answered "
                              "status " +
                                  std::to_string(answer->status));
    error.httpStatus = answer->status;
    return failedWith("container credentials", error);
  }
  auto credentials = credentialsFromJson(answer->body, "container credentials");
  if (!credentials)
    return {std::nullopt, credentials.error(), {}};
  return found(std::move(*credentials));
}

// Instance metadata answers that mean "no instance role here" rather than a network failure
// to AWS: the source's errors carry no cause, so they are never classed as network errors.
SourceOutcome fromInstanceMetadata(const Deadline& deadline) {
  const std::string disabled =
      boost::algorithm::to_lower_copy(environment("AWS_EC2_METADATA_DISABLED"));
  if (disabled == "true")
    return skipped("instance metadata (disabled by AWS_EC2_METADATA_DISABLED)");
  std::string endpoint = environment("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty())
    endpoint = "http://169.254.169.254";
  while (!endpoint.empty() && endpoint.back() == '/')
    endpoint.pop_back();
  const auto limit = std::chrono::seconds(1);
  const Deadline bounded = deadline.capped(Deadline::after(std::chrono::seconds(3)));
  // A call whose deadline passed meanwhile failed for time, whatever the metadata service did.
  auto noRole = [&deadline](const std::string& why) {
    if (deadline.passed())
      return failedWith("instance metadata",
                        awsError(AwsError::Kind::DeadlineExceeded,
                                 std::string(Deadline::expiredText()) + ": " + why));
    return failed("instance metadata", "no EC2 IMDS role found, " + why);
  };

  NameValues headers;
  auto token = sendHttp({"PUT",
                         endpoint + "/latest/api/token",
                         {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                         ""},
                        bounded, limit);
  if (!token)
    return noRole(token.error().text);
  if (token->status == 200) {
    if (token->body.find_first_of("\r\n") != std::string::npos)
      return noRole("the session token holds a line break");
    headers.emplace_back("X-aws-ec2-metadata-token", token->body);
  } else if (token->status != 403 && token->status != 404 && token->status != 405) {
    return noRole("the session token request answered status " + std::to_string(token->status));
  }
  // Without a session token (403, 404 or 405) the older form without one is asked.
  const std::string base = endpoint + "/latest/meta-data/iam/security-credentials/";
  auto roles = sendHttp({"GET", base, headers, ""}, bounded, limit);
  if (!roles)
    return noRole(roles.error().text);
  if (roles->status != 200)
    return noRole("the role list answered status " + std::to_string(roles->status));
  std::string role = roles->body.substr(0, roles->body.find('\n'));
  boost::algorithm::trim(role);
  if (role.empty() || role.find_first_of("/?#") != std::string::npos)
    return noRole("the role list names no usable role");
  auto answer = sendHttp({"GET", base + role, headers, ""}, bounded, limit);
  if (!answer)
    return noRole(answer.error().text);
  if (answer->status != 200)
    return noRole("the role's credentials answered status " + std::to_string(answer->status));
  auto credentials = credentialsFromJson(answer->body, "instance metadata");
  if (!credentials)
    return {std::nullopt, credentials.error(), {}};
  return found(std::move(*credentials));
}

}  // namespace

AwsResult<Credentials> resolveCredentials(const std::string& region, const Deadline& deadline) {
  std::string notConfigured;
  for (int source = 0; source < 5; ++source) {
    SourceOutcome outcome;
    switch (source) {
      case 0:
        outcome = fromEnvironment();
        break;
      case 1:
        outcome = fromSharedFiles();
        break;
      case 2:
        outcome = fromWebIdentity(region, deadline);
        break;
      case 3:
        outcome = fromContainer(deadline);
        break;
      default:
        outcome = fromInstanceMetadata(deadline);
        break;
    }
    if (outcome.credentials)
      return std::move(*outcome.credentials);
    if (outcome.error)
      return tl::unexpected(std::move(*outcome.error));
    notConfigured += (notConfigured.empty() ? "" : "; ") + outcome.skipped;
  }
  return tl::unexpected(
      awsError(AwsError::Kind::Credentials,
               "failed to retrieve credentials: no providers in chain: " + notConfigured));
}

}  // namespace template_engine::aws
