/*
 * Calls a few ECR and STS operations over HTTP and turns their answers into plain values or
 * AwsErrors. The factories settle region and endpoint and hand them to an API object, whose
 * SignedClient resolves credentials at the first request, signs and sends. ECR speaks JSON and STS
 * takes forms and answers in XML, so each has its own error reader. The web identity exchange
 * bypasses the signed client, since it is itself a source of credentials. Transport failures come
 * back wrapped with the operation's name, while answers with a status other than 200 become
 * Service errors.
 */
#include "AwsServices.hpp"

#include <ctime>

#include <pugixml.hpp>

#include <shared_core/json/Json.hpp>

#include "AwsCredentials.hpp"

namespace template_engine::aws {

namespace {

struct Service {
  std::string name;         // as errors name it: "ECR", "STS"
  std::string signingName;  // "ecr", "sts"
  // Without trailing slashes, as endpointFor leaves it; requests append the "/".
  std::string endpoint;
  std::string region;
};

// The two headers are alternatives; with neither present the id is empty and the error text shows
// nothing after "RequestID: ".
std::string requestIdOf(const HttpAnswer& answer) {
  std::string id = answer.header("x-amzn-RequestId");
  return id.empty() ? answer.header("x-amz-request-id") : id;
}

// For status 400, request id "r1", code "C" and message "m", an ECR operation "Op" gives
// "operation error ECR: Op, https response error StatusCode: 400, RequestID: r1, C: m". Without a
// code the text ends in "r1, m". The code and status are also stored as fields, so callers need
// not parse the text.
AwsError answerError(const Service& service, const std::string& operation, const HttpAnswer& answer,
                     const std::string& code, const std::string& message) {
  AwsError error =
      awsError(AwsError::Kind::Service,
               "operation error " + service.name + ": " + operation +
                   ", https response error StatusCode: " + std::to_string(answer.status) +
                   ", RequestID: " + requestIdOf(answer) + ", " +
                   (code.empty() ? "" : code + ": ") + message);
  error.serviceCode = code;
  error.httpStatus = answer.status;
  return error;
}

// For an answer that arrived with status 200 but could not be read. It is of kind Other with no
// service code or status, which keeps it apart from an error the service reported.
AwsError deserializationError(const Service& service, const std::string& operation,
                              const std::string& why) {
  return awsError(AwsError::Kind::Other, "operation error " + service.name + ": " + operation +
                                             ", deserialization failed: " + why);
}

// The wrapper's kind is Other even when the cause is a DeadlineExceeded or a Network error. Code
// that reacts to the kind of failure has to follow `cause` instead of looking at the outermost
// error only.
AwsError operationError(const Service& service, const std::string& operation,
                        const AwsError& cause) {
  return wrapError(AwsError::Kind::Other, "operation error " + service.name + ": " + operation,
                   cause);
}

// parse() yields an error that is true on failure, so malformed text and valid JSON of another
// type, such as "[]", both end as nullopt.
std::optional<core::json::Object> jsonObject(const std::string& body) {
  core::json::Value value;
  if (value.parse(body) || !value.isObject())
    return std::nullopt;
  return value.getObject();
}

// A missing member and one that is not a string look the same to the caller: nullopt. An empty
// string is a value and is returned as such.
std::optional<std::string> jsonString(const core::json::Object& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !(*found).getValue().isString())
    return std::nullopt;
  return (*found).getValue().getString();
}

// The error of a JSON 1.1 answer: the code from X-Amzn-ErrorType or "__type" (after any
// "namespace#"), the message from "message" or "Message".
AwsError jsonAnswerError(const Service& service, const std::string& operation,
                         const HttpAnswer& answer) {
  std::string code = answer.header("X-Amzn-ErrorType");
  // Drops anything after a colon: "SomeException:extra" becomes "SomeException". Without a colon
  // find() gives npos and substr keeps the whole string, an empty one included.
  code = code.substr(0, code.find(':'));
  std::string message;
  if (auto body = jsonObject(answer.body)) {
    // The header wins; the body's "__type" is read only when the header gave no code. The body may
    // be unreadable, in which case the error still carries the status and whatever the header
    // held.
    if (code.empty())
      code = jsonString(*body, "__type").value_or("");
    message = jsonString(*body, "message").value_or(jsonString(*body, "Message").value_or(""));
  }
  // Runs after both sources, so it serves either: "ns#SomeException" becomes "SomeException".
  const std::size_t hash = code.rfind('#');
  if (hash != std::string::npos)
    code = code.substr(hash + 1);
  if (message.empty())
    message = "the answer carried no message";
  return answerError(service, operation, answer, code, message);
}

// Looks for ErrorResponse/Error/Code and Message. pugixml returns null nodes for missing elements,
// and their text reads as "", so the chain needs no checks: XML of another shape, or a body that
// is no XML at all, ends with an empty code and the placeholder message.
AwsError xmlAnswerError(const Service& service, const std::string& operation,
                        const HttpAnswer& answer) {
  pugi::xml_document document;
  std::string code;
  std::string message = "the answer carried no message";
  if (document.load_buffer(answer.body.data(), answer.body.size())) {
    const pugi::xml_node error = document.child("ErrorResponse").child("Error");
    code = error.child("Code").text().as_string();
    const std::string text = error.child("Message").text().as_string();
    if (!text.empty())
      message = text;
  }
  return answerError(service, operation, answer, code, message);
}

// A POST signed with the chain's credentials, resolved at the first request and kept for the
// client's life (one engine call).
class SignedClient {
 public:
  explicit SignedClient(Service service) : service_(std::move(service)) {}

  // Returns whatever answer arrived, error statuses included, because only the caller knows
  // whether to read the error as JSON or XML. `headers` is taken by value, as the signing headers
  // are added to this call's own copy.
  AwsResult<HttpAnswer> post(const std::string& operation, NameValues headers,
                             const std::string& body, const Deadline& deadline) {
    // Only a success is stored, so after a failed resolution the next post tries again. Once
    // stored, credentials are not renewed, which is why a client should not outlive its engine
    // call.
    if (!credentials_) {
      auto resolved = resolveCredentials(service_.region, deadline);
      if (!resolved)
        return tl::unexpected(operationError(service_, operation, resolved.error()));
      credentials_ = std::move(*resolved);
    }
    // Read once and used for both the header and the signature; two readings could fall in
    // different seconds and the signature would no longer match the request.
    const std::string amzDate = amzDateNow();
    headers.emplace_back("Host", hostHeaderOf(service_.endpoint));
    headers.emplace_back("X-Amz-Date", amzDate);
    if (!credentials_->sessionToken.empty())
      headers.emplace_back("X-Amz-Security-Token", credentials_->sessionToken);
    // Host, date and session token must be in `headers` by now so that the signature covers them.
    // Authorization comes afterwards because it carries the signature itself. Changing a signed
    // header or the body between here and sendHttp would invalidate the request.
    SigningInput input{"POST", "/", {}, headers, body};
    const Signature signature =
        sign(input, *credentials_, service_.region, service_.signingName, amzDate);
    headers.emplace_back("Authorization", signature.authorization);
    auto answer = sendHttp({"POST", service_.endpoint + "/", headers, body}, deadline);
    if (!answer)
      return tl::unexpected(operationError(service_, operation, answer.error()));
    return answer;
  }

  const Service& service() const { return service_; }

 private:
  Service service_;
  std::optional<Credentials> credentials_;
};

// ECR requests here all go to the same URL, so the X-Amz-Target header selects the operation: this
// prefix followed by, for example, "GetAuthorizationToken".
constexpr char kEcrTargetPrefix[] = "AmazonEC2ContainerRegistry_V20150921.";
constexpr char kJsonContentType[] = "application/x-amz-json-1.1";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded; charset=utf-8";

class HttpEcrApi : public EcrApi {
 public:
  explicit HttpEcrApi(Service service) : client_(std::move(service)) {}

  AwsResult<std::vector<AuthorizationData>> getAuthorizationToken(
      const Deadline& deadline) override {
    auto entries = callForList("GetAuthorizationToken", "{}", "authorizationData", deadline);
    if (!entries)
      return tl::unexpected(entries.error());
    std::vector<AuthorizationData> data;
    // An entry lacking either string is kept with nullopt in its place, leaving the caller to
    // decide whether that matters.
    for (const core::json::Object& entry : *entries)
      data.push_back({jsonString(entry, "authorizationToken"), jsonString(entry, "proxyEndpoint")});
    return data;
  }

  AwsResult<std::vector<ResourceTag>> listTagsForResource(const std::string& arn,
                                                          const Deadline& deadline) override {
    // Built as a JSON object instead of by joining strings, so that quotes or backslashes in the
    // ARN are escaped.
    core::json::Object request;
    request.insert("resourceArn", arn);
    auto entries = callForList("ListTagsForResource", request.write(), "tags", deadline);
    if (!entries)
      return tl::unexpected(entries.error());
    std::vector<ResourceTag> tags;
    for (const core::json::Object& tag : *entries)
      tags.push_back({jsonString(tag, "Key"), jsonString(tag, "Value")});
    return tags;
  }

 private:
  // One operation whose answer is an object holding a list of objects under `member` (absent
  // or null: an empty list).
  AwsResult<std::vector<core::json::Object>> callForList(const std::string& operation,
                                                         const std::string& body,
                                                         const char* member,
                                                         const Deadline& deadline) {
    auto answer = client_.post(
        operation,
        {{"Content-Type", kJsonContentType}, {"X-Amz-Target", kEcrTargetPrefix + operation}}, body,
        deadline);
    // post() has already added the operation's name, so the error is passed on unwrapped; wrapping
    // again would repeat it.
    if (!answer)
      return tl::unexpected(answer.error());
    const Service& service = client_.service();
    if (answer->status != 200)
      return tl::unexpected(jsonAnswerError(service, operation, *answer));
    auto object = jsonObject(answer->body);
    if (!object)
      return tl::unexpected(
          deserializationError(service, operation, "the answer is not a JSON object"));
    std::vector<core::json::Object> entries;
    auto list = object->find(member);
    // Nothing to list is a success with no entries, whereas a member of the wrong type is an
    // error, so the two cannot be confused.
    if (list == object->end() || (*list).getValue().isNull())
      return entries;
    if (!(*list).getValue().isArray())
      return tl::unexpected(
          deserializationError(service, operation, std::string(member) + " is not an array"));
    for (const core::json::Value& element : (*list).getValue().getArray()) {
      // One bad entry fails the whole call; the entries gathered before it are discarded rather
      // than returned as a partial list.
      if (!element.isObject())
        return tl::unexpected(deserializationError(
            service, operation, "an entry of " + std::string(member) + " is not an object"));
      const core::json::Object entry = element.getObject();
      entries.emplace_back(entry);
    }
    return entries;
  }

  SignedClient client_;
};

// Names and values are encoded before joining, so an "&" or "=" inside a value cannot be taken for
// a separator. The pairs A, x and B, y give "A=x&B=y"; no pairs give an empty body.
std::string formBody(const NameValues& parameters) {
  std::string body;
  for (const auto& [name, value] : parameters)
    body += (body.empty() ? "" : "&") + uriEncode(name, false) + "=" + uriEncode(value, false);
  return body;
}

// The operation is named by the Action field of the form body, not by a header as for ECR, and the
// answer is read as XML.
class HttpStsApi : public StsApi {
 public:
  explicit HttpStsApi(Service service) : client_(std::move(service)) {}

  AwsResult<std::string> getCallerIdentity(const Deadline& deadline) override {
    const char* operation = "GetCallerIdentity";
    auto answer =
        client_.post(operation, {{"Content-Type", kFormContentType}},
                     formBody({{"Action", operation}, {"Version", "2011-06-15"}}), deadline);
    if (!answer)
      return tl::unexpected(answer.error());
    if (answer->status != 200)
      return tl::unexpected(xmlAnswerError(client_.service(), operation, *answer));
    pugi::xml_document document;
    if (!document.load_buffer(answer->body.data(), answer->body.size()))
      return tl::unexpected(
          deserializationError(client_.service(), operation, "the answer is not XML"));
    const pugi::xml_node result =
        document.child("GetCallerIdentityResponse").child("GetCallerIdentityResult");
    // A readable document of another shape is an error. A result element without an Arn is not: it
    // yields an empty string.
    if (!result)
      return tl::unexpected(deserializationError(client_.service(), operation,
                                                 "no GetCallerIdentityResult in the answer"));
    return std::string(result.child("Arn").text().as_string());
  }

 private:
  SignedClient client_;
};

// The name becomes part of a host name, where a "/" or "." would change which host is meant.
// "us-east-1" passes; "us.east" and "" do not.
bool isRegionName(const std::string& region) {
  if (region.empty())
    return false;
  // unsigned char, because std::isalnum is undefined for negative values, which bytes above 127
  // have where plain char is signed.
  for (unsigned char c : region) {
    if (!std::isalnum(c) && c != '-')
      return false;
  }
  return true;
}

// An endpoint override, or the regional default.
std::string endpointFor(const char* serviceVariable, const std::string& regional) {
  // The service's own variable beats the general AWS_ENDPOINT_URL, which beats the regional
  // default. An empty variable counts as unset.
  std::string url = environment(serviceVariable);
  if (url.empty())
    url = environment("AWS_ENDPOINT_URL");
  if (url.empty())
    url = regional;
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

}  // namespace

// The argument wins, then AWS_REGION, then AWS_DEFAULT_REGION. The check on characters comes last
// so that it covers a name from any of them; an invalid name fails at once and does not fall
// through to the next source.
AwsResult<std::string> resolveRegion(const std::string& region) {
  std::string resolved = region;
  if (resolved.empty())
    resolved = environment("AWS_REGION");
  if (resolved.empty())
    resolved = environment("AWS_DEFAULT_REGION");
  if (resolved.empty())
    return tl::unexpected(awsError(AwsError::Kind::Other,
                                   "failed to resolve service endpoint: an AWS region is "
                                   "required, but was not found"));
  if (!isRegionName(resolved))
    return tl::unexpected(awsError(
        AwsError::Kind::Other,
        "invalid AWS region '" + resolved + "': only letters, digits and '-' are allowed"));
  return resolved;
}

std::string ecrEndpoint(const std::string& region) {
  return endpointFor("AWS_ENDPOINT_URL_ECR", "https://api.ecr." + region + ".amazonaws.com");
}

std::string stsEndpoint(const std::string& region) {
  return endpointFor("AWS_ENDPOINT_URL_STS", "https://sts." + region + ".amazonaws.com");
}

// Sends nothing and resolves no credentials, so success only means that the region is usable;
// credential problems show up at the first operation.
AwsResult<std::unique_ptr<EcrApi>> makeEcrApi(const std::string& region) {
  auto resolved = resolveRegion(region);
  if (!resolved)
    return tl::unexpected(resolved.error());
  return std::make_unique<HttpEcrApi>(Service{"ECR", "ecr", ecrEndpoint(*resolved), *resolved});
}

AwsResult<std::unique_ptr<StsApi>> makeStsApi(const std::string& region) {
  auto resolved = resolveRegion(region);
  if (!resolved)
    return tl::unexpected(resolved.error());
  return std::make_unique<HttpStsApi>(Service{"STS", "sts", stsEndpoint(*resolved), *resolved});
}

// Calls sendHttp directly because the request is unsigned. Going through SignedClient would call
// resolveCredentials, the very chain this exchange supplies with credentials.
AwsResult<Credentials> assumeRoleWithWebIdentity(const std::string& region,
                                                 const std::string& roleArn,
                                                 const std::string& sessionName,
                                                 const std::string& webIdentityToken,
                                                 const Deadline& deadline) {
  const char* operation = "AssumeRoleWithWebIdentity";
  auto resolved = resolveRegion(region);
  if (!resolved)
    return tl::unexpected(resolved.error());
  const Service service{"STS", "sts", stsEndpoint(*resolved), *resolved};
  const std::string body = formBody({{"Action", operation},
                                     {"Version", "2011-06-15"},
                                     {"RoleArn", roleArn},
                                     {"RoleSessionName", sessionName},
                                     {"WebIdentityToken", webIdentityToken}});
  auto answer = sendHttp(
      {"POST", service.endpoint + "/", {{"Content-Type", kFormContentType}}, body}, deadline);
  if (!answer)
    return tl::unexpected(operationError(service, operation, answer.error()));
  if (answer->status != 200)
    return tl::unexpected(xmlAnswerError(service, operation, *answer));
  pugi::xml_document document;
  if (!document.load_buffer(answer->body.data(), answer->body.size()))
    return tl::unexpected(deserializationError(service, operation, "the answer is not XML"));
  const pugi::xml_node credentials = document.child("AssumeRoleWithWebIdentityResponse")
                                         .child("AssumeRoleWithWebIdentityResult")
                                         .child("Credentials");
  // Missing elements read as empty strings, so the test below catches both an answer of another
  // shape and one with blank keys. The session token is not part of that test.
  Credentials result;
  result.accessKeyId = credentials.child("AccessKeyId").text().as_string();
  result.secretAccessKey = credentials.child("SecretAccessKey").text().as_string();
  result.sessionToken = credentials.child("SessionToken").text().as_string();
  result.source = "web identity";
  if (result.accessKeyId.empty() || result.secretAccessKey.empty())
    return tl::unexpected(
        deserializationError(service, operation, "the answer holds no credentials"));
  return result;
}

// UTC time in the basic ISO 8601 form: the epoch gives "19700101T000000Z", 16 characters, well
// within the buffer. gmtime_r fills a local struct, where gmtime would share a static one between
// threads.
std::string amzDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace template_engine::aws
