// The fake AWS endpoints (testing/fake_aws/) as a child of the test: ECR and STS over TLS on
// one loopback port, the container credential endpoint and instance metadata over plain HTTP
// on another. It prints its ports, CA file and principals on its first output line and takes
// JSON control commands on its standard input, one reply line each. Destroying the fixture
// closes that input and the fake exits, as it does when the test program dies.
//
// environmentFor() gives the variables that point the engine's AWS client at the fake with
// one credential source; tests set them, every other AWS variable cleared, through an
// AwsEnvironment.

#ifndef TESTING_FAKE_AWS_HPP
#define TESTING_FAKE_AWS_HPP

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

#include <core/Base64.hpp>

#include <testing/JsonLineChild.hpp>
#include <testing/ScopedEnv.hpp>

namespace test_support {

class FakeAws {
 public:
  // `script`: fake_aws.py; `certDir`: where its test CA and server certificate are kept (made
  // there on first use, once per build tree); `ecrPassword`: the password inside the ECR
  // authorization token it hands out.
  FakeAws(const std::string& script, const std::string& certDir,
          const std::string& ecrPassword = "fake-ecr-registry-password")
      : child_({script, "--cert-dir", certDir, "--ecr-password", ecrPassword}, "the fake AWS") {}

  FakeAws(const FakeAws&) = delete;
  FakeAws& operator=(const FakeAws&) = delete;

  int httpsPort() { return child_.info()["https"].getInt(); }
  int httpPort() { return child_.info()["http"].getInt(); }
  std::string caFile() { return child_.info()["ca"].getString(); }
  std::string endpoint() { return "https://127.0.0.1:" + std::to_string(httpsPort()); }
  std::string plainUrl() { return "http://127.0.0.1:" + std::to_string(httpPort()); }

  // "static", "session", "webIdentity", "container", "instance": "key", "secret", "token",
  // "arn" and the source's own values ("webIdentityToken", "authorization", "role", ...).
  std::string principal(const std::string& name, const std::string& field) {
    core::json::Object principals = child_.info()["principals"].getObject();
    core::json::Object entry = principals[name].getObject();
    return entry[field].isString() ? entry[field].getString() : std::string();
  }

  // The variables that make `source` the only credential source of the engine's client, with
  // ECR and STS at the fake: "static", "session" (static keys with a session token),
  // "profile" (a profile of the shared files in `dir`), "webIdentity" (a token file in
  // `dir`), "container", "instance", or "none" (instance metadata off).
  std::map<std::string, std::string> environmentFor(const std::string& source,
                                                    const std::string& dir) {
    std::map<std::string, std::string> env = {
        {"AWS_ENDPOINT_URL", endpoint()},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_CONFIG_FILE", dir + "/no-config"},
        {"AWS_SHARED_CREDENTIALS_FILE", dir + "/no-credentials"}};
    if (source == "static" || source == "session") {
      env["AWS_ACCESS_KEY_ID"] = principal(source, "key");
      env["AWS_SECRET_ACCESS_KEY"] = principal(source, "secret");
      if (source == "session")
        env["AWS_SESSION_TOKEN"] = principal(source, "token");
    } else if (source == "profile") {
      writeFile(dir + "/credentials",
                "[other]\naws_access_key_id = AKIDOTHER\n"
                "aws_secret_access_key = other\n\n[vx]\n"
                "aws_access_key_id = " +
                    principal("session", "key") +
                    "\naws_secret_access_key = " + principal("session", "secret") +
                    "\naws_session_token = " + principal("session", "token") + "\n");
      env["AWS_SHARED_CREDENTIALS_FILE"] = dir + "/credentials";
      env["AWS_PROFILE"] = "vx";
    } else if (source == "webIdentity") {
      writeFile(dir + "/web-identity-token", principal("webIdentity", "webIdentityToken") + "\n");
      env["AWS_WEB_IDENTITY_TOKEN_FILE"] = dir + "/web-identity-token";
      env["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/vx-web";
      env["AWS_ROLE_SESSION_NAME"] = "vx-test-session";
    } else if (source == "container") {
      env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = plainUrl() + "/v2/credentials/vx";
      writeFile(dir + "/container-token", principal("container", "authorization") + "\n");
      env["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = dir + "/container-token";
    } else if (source == "instance") {
      env["AWS_EC2_METADATA_DISABLED"] = "false";
      env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = plainUrl();
    }
    return env;
  }

  // Every AWS variable the engine's client reads, to clear before a test sets its own.
  static std::vector<std::string> awsVariables() {
    return {"AWS_ACCESS_KEY_ID",
            "AWS_SECRET_ACCESS_KEY",
            "AWS_SESSION_TOKEN",
            "AWS_PROFILE",
            "AWS_SHARED_CREDENTIALS_FILE",
            "AWS_CONFIG_FILE",
            "AWS_WEB_IDENTITY_TOKEN_FILE",
            "AWS_ROLE_ARN",
            "AWS_ROLE_SESSION_NAME",
            "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
            "AWS_CONTAINER_CREDENTIALS_FULL_URI",
            "AWS_CONTAINER_AUTHORIZATION_TOKEN",
            "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
            "AWS_EC2_METADATA_DISABLED",
            "AWS_EC2_METADATA_SERVICE_ENDPOINT",
            "AWS_ENDPOINT_URL",
            "AWS_ENDPOINT_URL_ECR",
            "AWS_ENDPOINT_URL_STS",
            "AWS_REGION",
            "AWS_DEFAULT_REGION"};
  }

  // One command (a JSON object's text) and the fake's reply; an error reply throws.
  core::json::Object control(const std::string& command) { return child_.control(command, true); }

  // Every request so far: "service", "operation", "principal" (the source whose keys signed
  // it), "signatureError" (empty when the signature was right), "arn", ...
  core::json::Array requests() { return control(R"({"cmd":"requests"})")["requests"].getArray(); }
  // The requests of one operation.
  std::vector<core::json::Object> requests(const std::string& operation) {
    std::vector<core::json::Object> matching;
    for (const core::json::Value& request : requests()) {
      core::json::Object object = request.getObject();
      if (object["operation"].getString() == operation)
        matching.push_back(object);
    }
    return matching;
  }
  void reset() { control(R"({"cmd":"reset"})"); }

  // Repository -> its resource tags in order; replaces the fake's data.
  void setRepositories(
      const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>&
          repositories) {
    core::json::Object all;
    for (const auto& [name, tags] : repositories) {
      core::json::Array list;
      for (const auto& [key, value] : tags) {
        core::json::Array pair;
        pair.push_back(key);
        pair.push_back(value);
        list.push_back(pair);
      }
      all.insert(name, list);
    }
    core::json::Object command;
    command.insert("cmd", std::string("repositories"));
    command.insert("repositories", all);
    control(command.write());
  }
  void deny(const std::vector<std::string>& names) {
    core::json::Object command;
    command.insert("cmd", std::string("deny"));
    core::json::Array list;
    for (const std::string& name : names)
      list.push_back(name);
    command.insert("names", list);
    control(command.write());
  }
  // The ECR token as answered (already Base64), and how many authorization entries.
  void setToken(const std::string& value, int entries = 1) {
    core::json::Object command;
    command.insert("cmd", std::string("token"));
    command.insert("value", value);
    command.insert("entries", entries);
    control(command.write());
  }
  // The next `count` requests of `operation` ("*": any) get `status` and exactly `body`.
  void answerNext(const std::string& operation, int status, const std::string& body,
                  const std::string& contentType = "application/x-amz-json-1.1", int count = 1,
                  const std::string& arn = std::string(),
                  const std::map<std::string, std::string>& headers = {}) {
    core::json::Object command;
    core::json::Object extra;
    for (const auto& [name, value] : headers)
      extra.insert(name, value);
    command.insert("headers", extra);
    command.insert("cmd", std::string("answer"));
    command.insert("operation", operation);
    command.insert("status", status);
    command.insert("bodyBase64", base64(body));
    command.insert("contentType", contentType);
    command.insert("count", count);
    if (!arn.empty())
      command.insert("arn", arn);
    control(command.write());
  }
  void sleepNext(const std::string& operation, double seconds, int count = 1) {
    control(R"({"cmd":"sleep","operation":")" + operation + R"(","seconds":)" +
            std::to_string(seconds) + R"(,"count":)" + std::to_string(count) + "}");
  }
  // The next `count` requests of `operation` (one ARN when given) lose their connection.
  void closeNext(const std::string& operation, int count = 1,
                 const std::string& arn = std::string()) {
    core::json::Object command;
    command.insert("cmd", std::string("close"));
    command.insert("operation", operation);
    command.insert("count", count);
    if (!arn.empty())
      command.insert("arn", arn);
    control(command.write());
  }

  static std::string base64(const std::string& bytes) {
    std::string encoded;
    // Encoding bytes in memory cannot fail.
    (void)core::base64::encode(bytes, &encoded);
    return encoded;
  }

 private:
  static void writeFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      throw std::runtime_error("cannot write " + path);
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (wrote != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write " + path);
  }

  JsonLineChild child_;
};

// Every AWS variable of the process cleared for the object's life (and restored after); set()
// adds variables on top. A second object made inside the life of a first is a scope of its
// own: it clears again and restores the first one's variables when it goes.
class AwsEnvironment {
 public:
  AwsEnvironment() {
    for (const std::string& name : FakeAws::awsVariables())
      variables_.push_back(std::make_unique<testing_support::ScopedEnvVar>(name.c_str(), nullptr));
  }
  explicit AwsEnvironment(const std::map<std::string, std::string>& variables) : AwsEnvironment() {
    set(variables);
  }
  ~AwsEnvironment() {
    while (!variables_.empty())
      variables_.pop_back();
  }
  AwsEnvironment(const AwsEnvironment&) = delete;
  AwsEnvironment& operator=(const AwsEnvironment&) = delete;

  void set(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables)
      variables_.push_back(
          std::make_unique<testing_support::ScopedEnvVar>(name.c_str(), value.c_str()));
  }

 private:
  std::vector<std::unique_ptr<testing_support::ScopedEnvVar>> variables_;
};

}  // namespace test_support

#endif  // TESTING_FAKE_AWS_HPP
