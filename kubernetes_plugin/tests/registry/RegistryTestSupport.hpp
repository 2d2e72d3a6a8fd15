// What the registry tests share: the test registries of scripts/test-registry, the trust of
// every test authority the registry clients meet (they verify through the default trust
// store), password files, scripted HTTP answers, and one HTTPS GET for the token server's log.

#ifndef KUBERNETES_PLUGIN_TESTS_REGISTRY_TEST_SUPPORT_HPP
#define KUBERNETES_PLUGIN_TESTS_REGISTRY_TEST_SUPPORT_HPP

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/json/Json.hpp>

#include <core/http/BlockingRequest.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/URL.hpp>

#include <testing/FakeAws.hpp>
#include <testing/ScriptedServer.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestRegistry.hpp>
#include <testing/TestSupport.hpp>

namespace registry_test {

inline std::string registryFile() {
  return VX_TEST_REGISTRY_FILE_DEFAULT;
}

// Certificates for scripted TLS servers ("localhost", signed by ca1.pem), made once per
// test program and removed when it exits.
inline const test_support::TestCertificates& scriptedCertificates() {
  static const test_support::TestCertificates certificates;
  return certificates;
}

// The default trust store of this program: the scripted servers' authority, the fake AWS
// endpoints' and the test registries' (when they run). The store is read once per process, so
// every test calls this before its first TLS request, whatever servers it uses itself.
inline void trustTestAuthorities() {
  const std::string fakeAwsCa = std::string(VX_FAKE_AWS_CERTS) + "/ca.pem";
  struct stat info {};
  if (::stat(fakeAwsCa.c_str(), &info) != 0)
    test_support::FakeAws made(VX_FAKE_AWS, VX_FAKE_AWS_CERTS);  // makes the certificates
  std::vector<std::string> authorities = {scriptedCertificates().path("ca1.pem"), fakeAwsCa};
  if (auto registries = testing_support::testRegistries(registryFile()))
    authorities.push_back(registries->ca());
  testing_support::trustTestAuthorities(authorities);
}

// A scripted TLS server with the certificate for "localhost".
inline std::unique_ptr<testing_support::ScriptedServer> tlsScriptedServer(
    std::vector<testing_support::Script> scripts) {
  return std::make_unique<testing_support::ScriptedServer>(
      std::move(scripts), "127.0.0.1",
      testing_support::TlsFiles{scriptedCertificates().path("server1.pem"),
                                scriptedCertificates().path("server1.key")});
}

// A complete HTTP answer that closes the connection.
inline std::string httpAnswer(int status, const std::string& body,
                              const std::vector<std::string>& headers = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) +
                     " Scripted\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  for (const std::string& header : headers)
    text += header + "\r\n";
  return text + "\r\n" + body;
}

inline testing_support::Script reply(int status, const std::string& body,
                                     const std::vector<std::string>& headers = {}) {
  return testing_support::Script().readRequest().send(httpAnswer(status, body, headers));
}

// The request line and headers connection `index` of `server` received, or "" when none.
inline std::string requestHead(const testing_support::ScriptedServer& server, std::size_t index) {
  const std::string received = server.received(index);
  return received.substr(0, received.find("\r\n\r\n"));
}

inline std::string headerOf(const std::string& head, const std::string& name) {
  const std::string marker = "\r\n" + name + ": ";
  const std::size_t at = head.find(marker);
  if (at == std::string::npos)
    return std::string();
  const std::size_t start = at + marker.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

inline std::string requestTarget(const std::string& head) {
  const std::size_t first = head.find(' ');
  const std::size_t second = head.find(' ', first + 1);
  return first == std::string::npos ? std::string() : head.substr(first + 1, second - first - 1);
}

// A password file of mode 0600 holding `password` and a line break.
inline std::string writePasswordFile(const testing_support::TempDir& dir, const std::string& name,
                                     const std::string& password, mode_t mode = 0600) {
  const std::string path = dir.file(name);
  std::ofstream(path) << password << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

// A user name for the token server whose requests no other test makes: `kind` (vx-test, short
// or untrusted), a dot and a tag of this process.
inline std::string taggedAccount(const std::string& kind) {
  static std::atomic<int> counter{0};
  return kind + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The token server's record of the token requests made as `account`.
inline core::json::Array tokenRequests(const testing_support::TestRegistries& registries,
                                       const std::string& account) {
  const core::http::URL server(registries.value("token", "tokenServer"));
  core::http::Request request;
  request.setMethod("GET");
  request.setUri("/log?account=" + account);
  core::http::BlockingRequestLimits limits;
  limits.certificateAuthority = testing_support::readWholeTextFile(registries.ca());
  limits.requestTimeout = boost::posix_time::seconds(10);
  core::http::Response response;
  core::Error error = core::http::sendBlockingSslRequest(server.hostname(), server.portString(),
                                                         true, boost::posix_time::seconds(10),
                                                         request, &response, limits);
  core::json::Value parsed;
  if (error || response.statusCode() != 200 || parsed.parse(response.body()) || !parsed.isArray())
    throw std::runtime_error("the token server's log cannot be read: " + error.getSummary() +
                             response.body());
  return parsed.getArray();
}

// A test with a fake AWS of its own and no AWS variable of the environment but those it sets.
class FakeAwsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<test_support::FakeAws>(VX_FAKE_AWS, VX_FAKE_AWS_CERTS);
    trustTestAuthorities();
  }
  // Makes `source` the credential source, ECR and STS at the fake.
  void use(const std::string& source) { env_.set(fake_->environmentFor(source, dir_.str())); }

  test_support::AwsEnvironment env_;
  std::unique_ptr<test_support::FakeAws> fake_;
  testing_support::TempDir dir_;
};

}  // namespace registry_test

#endif  // KUBERNETES_PLUGIN_TESTS_REGISTRY_TEST_SUPPORT_HPP
