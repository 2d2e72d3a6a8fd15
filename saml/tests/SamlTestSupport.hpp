// Keys, certificates and metadata documents for the saml tests, made by the openssl command
// line once per test program, and a recorder for the configuration's loggers.

#ifndef SAML_TESTS_SAML_TEST_SUPPORT_HPP
#define SAML_TESTS_SAML_TEST_SUPPORT_HPP

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <testing/CryptoTestSupport.hpp>
#include <testing/HttpTestServer.hpp>
#include <testing/TestSupport.hpp>

#include <saml/sp/Config.hpp>

namespace saml_test {

// Files in one directory: RSA keys in PKCS #8 ("rsa.key") and PKCS #1 ("rsa1.key") form with
// a self-signed certificate ("rsa.pem"), a second RSA key and certificate ("other.key",
// "other.pem"), an EC key in PKCS #8 ("ec8.key") and with its own label ("ec.key"), the
// identity provider's certificate ("idp.pem"), and a test CA ("ca.pem") with a server key and
// certificate for 127.0.0.1 ("server.key", "server.pem"). The RSA keys are 1024 bits: every
// test runs in a process of its own and makes them again, and size matters to no check here.
class Fixtures {
 public:
  static const Fixtures& get() {
    static const Fixtures fixtures;
    return fixtures;
  }

  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string text(const std::string& name) const { return testing_support::readFile(path(name)); }

  // The Base64 body of a PEM certificate file: the lines between its markers, joined.
  std::string body(const std::string& name) const {
    std::string all = text(name);
    std::string result;
    std::size_t start = all.find('\n') + 1;
    for (std::size_t end = all.find('\n', start); end != std::string::npos;
         start = end + 1, end = all.find('\n', start)) {
      std::string line = all.substr(start, end - start);
      if (line.rfind("-----", 0) == 0)
        break;
      result += line;
    }
    return result;
  }

 private:
  Fixtures() {
    const std::string q = crypto_test::quote(dir_.str());
    crypto_test::shell(
        "set -e; cd " + q +
        "\n"
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key 2>/dev/null\n"
        "openssl rsa -in rsa.key -traditional -out rsa1.key 2>/dev/null\n"
        "openssl req -x509 -key rsa.key -subj /CN=sp.test -days 2 -out rsa.pem 2>/dev/null\n"
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out other.key 2>/dev/null\n"
        "openssl req -x509 -key other.key -subj /CN=other.test -days 2 -out other.pem "
        "2>/dev/null\n"
        "openssl ecparam -name prime256v1 -genkey -noout -out ec.key 2>/dev/null\n"
        "openssl pkey -in ec.key -out ec8.key 2>/dev/null\n"
        "openssl req -x509 -newkey rsa:1024 -nodes -keyout idp.key -subj /CN=idp.test -days 2 "
        "-out idp.pem 2>/dev/null\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-subj '/CN=Vexmoor SAML Test CA' -days 2 -out ca.pem 2>/dev/null\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-subj /CN=127.0.0.1 -out server.csr 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext\n"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 "
        "-extfile server.ext -out server.pem 2>/dev/null\n");
  }

  testing_support::TempDir dir_;
};

// Collects what the configuration's loggers print, one formatted message per entry.
struct LogRecorder {
  std::shared_ptr<std::vector<std::string>> messages = std::make_shared<std::vector<std::string>>();

  saml::sp::Logger logger() const {
    auto target = messages;
    return [target](std::string_view format, const std::vector<std::string>& values) {
      target->push_back(saml::sp::formatMessage(format, values));
    };
  }
};

// A configuration whose warnings and debug messages go to the recorders.
struct RecordedConfig {
  RecordedConfig() {
    cfg.warnLogger = warnings.logger();
    cfg.debugLogger = debug.logger();
  }
  saml::sp::Config cfg;
  LogRecorder warnings;
  LogRecorder debug;
};

// An identity provider's entity descriptor; `inner` goes inside the IDPSSODescriptor.
inline std::string idpEntity(const std::string& entityID, const std::string& inner,
                             const std::string& validUntil = "") {
  return "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"" +
         entityID + "\"" + (validUntil.empty() ? "" : " validUntil=\"" + validUntil + "\"") +
         "><md:IDPSSODescriptor "
         "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">" +
         inner + "</md:IDPSSODescriptor></md:EntityDescriptor>";
}

inline std::string signingKey(const std::string& body, const std::string& use = "signing") {
  return "<md:KeyDescriptor" + (use.empty() ? std::string() : " use=\"" + use + "\"") +
         "><ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:X509Data>"
         "<ds:X509Certificate>" +
         body + "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>";
}

inline std::string ssoService(const std::string& binding, const std::string& location) {
  return "<md:SingleSignOnService Binding=\"" + binding + "\" Location=\"" + location + "\"/>";
}

inline std::string nameIDFormat(const std::string& identifier) {
  return "<md:NameIDFormat>" + identifier + "</md:NameIDFormat>";
}

inline std::string collection(const std::string& inner) {
  return "<EntitiesDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\">" + inner +
         "</EntitiesDescriptor>";
}

// A complete, valid identity provider: signing key, redirect and POST endpoints.
inline std::string goodIdp(const std::string& entityID = "https://idp.test/metadata",
                           const std::string& extra = "") {
  return idpEntity(entityID, signingKey(Fixtures::get().body("idp.pem")) + extra +
                                 ssoService(saml::sp::kRedirectBinding, "https://idp.test/sso") +
                                 ssoService(saml::sp::kPostBinding, "https://idp.test/sso"));
}

// A metadata server on 127.0.0.1 with a port the kernel chose: "/metadata" answers with the
// document, every other path with 404. Plain http, or https with the test CA's server certificate.
class MetadataServer {
 public:
  MetadataServer(std::string document, bool tls)
      : document_(std::move(document)),
        server_([this](const core::http::Request& request,
                       core::http::Response* response) { answer(request, response); },
                tlsFiles(tls)) {}

  std::string url(const std::string& scheme, const std::string& path = "/metadata") const {
    return server_.url(scheme, path);
  }
  int requests() const { return requests_; }

 private:
  static std::optional<test_support::HttpTestServer::Tls> tlsFiles(bool tls) {
    if (!tls)
      return std::nullopt;
    const Fixtures& f = Fixtures::get();
    return test_support::HttpTestServer::Tls{f.path("server.pem"), f.path("server.key")};
  }

  void answer(const core::http::Request& request, core::http::Response* response) {
    if (request.method() != "GET" || request.path() != "/metadata") {
      response->setStatusCode(404);
      return;
    }
    ++requests_;
    response->setContentType("application/samlmetadata+xml");
    response->setBody(document_);
  }

  std::string document_;
  std::atomic<int> requests_{0};
  // Last: it stops, and no handler runs any more, before the members it uses go.
  test_support::HttpTestServer server_;
};

}  // namespace saml_test

#endif  // SAML_TESTS_SAML_TEST_SUPPORT_HPP
