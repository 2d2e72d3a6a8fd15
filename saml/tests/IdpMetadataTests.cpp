#include <saml/sp/Metadata.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/SslContextCache.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScopedEnv.hpp>
#include <tools_common/Errors.hpp>

#include "SamlTestSupport.hpp"
#include "sp/MetadataXml.hpp"

namespace saml::sp {
namespace {

using saml_test::collection;
using saml_test::Fixtures;
using saml_test::goodIdp;
using saml_test::idpEntity;
using saml_test::nameIDFormat;
using saml_test::signingKey;
using saml_test::ssoService;

const std::string kPersistent = "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";
const std::string kEmail = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";

using saml_test::MetadataServer;

struct Outcome {
  core::Result<EntityDescriptor> idp;
  std::vector<std::string> warnings;
};

// The description that a new factory obtains with the configuration `setup` makes.
Outcome obtain(const std::function<void(Config&)>& setup) {
  saml_test::RecordedConfig recorded;
  Config& cfg = recorded.cfg;
  setup(cfg);
  IdpFactory factory(cfg);
  Outcome outcome{factory.getIDPMetadata(), *recorded.warnings.messages};
  return outcome;
}

std::string errorOf(const Outcome& outcome) {
  return outcome.idp ? std::string() : tools::errorText(outcome.idp.error());
}

TEST(IdPFromBytes, DocumentsAndTheirChecks) {
  const Fixtures& f = Fixtures::get();
  const std::string key = signingKey(f.body("idp.pem"));
  const std::string redirect = ssoService(kRedirectBinding, "https://idp.test/sso");
  const std::string entityWarning =
      "Warning: The configured IdP EntityID SAML configuration is overridden by the specified "
      "metadata.";
  struct Row {
    const char* name;
    std::string document;
    std::function<void(Config&)> setup;
    std::string error;
    std::string entityID;  // of the description, when there is no error
    std::vector<std::string> warnings;
  } rows[] = {
      {"one entity",
       goodIdp("https://idp.test/one"),
       [](Config&) {},
       "",
       "https://idp.test/one",
       {}},
      {"one-entity collection, another entity ID configured",
       collection(goodIdp("https://idp.test/one")),
       [](Config& cfg) { cfg.IDP.EntityID = "https://idp.test/other"; },
       "",
       "https://idp.test/one",
       {entityWarning}},
      {"two entities, empty entity ID",
       collection(goodIdp("a") + goodIdp("b")),
       [](Config&) {},
       "no entityID named '' was found",
       "",
       {}},
      {"two entities, the second chosen",
       collection(goodIdp("a") + goodIdp("b")),
       [](Config& cfg) { cfg.IDP.EntityID = "b"; },
       "",
       "b",
       {}},
      {"an empty collection",
       collection(""),
       [](Config&) {},
       "the metadata has no entries",
       "",
       {}},
      {"only nested collections",
       collection(collection(goodIdp())),
       [](Config&) {},
       "recursive <EntitiesDescriptors> are not currently supported",
       "",
       {}},
      {"service provider only",
       "<EntityDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"sp\">"
       "<SPSSODescriptor protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\"/>"
       "</EntityDescriptor>",
       [](Config&) {},
       "the entity ID 'sp' does not represent an Identity Provider, try a different metadata",
       "",
       {}},
      {"POST against redirect only",
       idpEntity("idp", key + redirect),
       [](Config& cfg) { cfg.IDP.SingleSignOnPostBinding = true; },
       "no IdP SSO endpoints were found that support a POST binding",
       "",
       {}},
      {"redirect against POST only",
       idpEntity("idp", key + ssoService(kPostBinding, "https://idp.test/sso")),
       [](Config&) {},
       "no IdP SSO endpoints were found that support a Redirect binding",
       "",
       {}},
      {"a key without use signs",
       idpEntity("idp", signingKey(f.body("idp.pem"), "") + redirect),
       [](Config&) {},
       "",
       "idp",
       {}},
      {"no signing key and no certificate",
       idpEntity("idp", signingKey(f.body("idp.pem"), "encryption") + redirect),
       [](Config&) {},
       "an IdP signing certificate is required and one was not present in the metadata nor one "
       "has been specified in the configuration",
       "",
       {}},
      {"no signing key, a configured certificate",
       idpEntity("idp", signingKey(f.body("idp.pem"), "encryption") + redirect),
       [&](Config& cfg) { cfg.IDP.SigningCertificate = f.path("idp.pem"); },
       "",
       "idp",
       {}},
      {"no signing key, a configured certificate that is not one",
       idpEntity("idp", redirect),
       [&](Config& cfg) { cfg.IDP.SigningCertificate = f.path("rsa.key"); },
       "the file '" + f.path("rsa.key") + "' does not appear to be a valid certificate file",
       "",
       {}},
      {"settings overridden by the metadata",
       goodIdp("idp"),
       [&](Config& cfg) {
         cfg.IDP.SingleSignOnServiceURL = "https://elsewhere.test/sso";
         cfg.IDP.SigningCertificate = f.path("idp.pem");
       },
       "",
       "idp",
       {"Warning: The configured IdP Single Sign-On Service URL is overridden by the specified "
        "metadata.",
        "Warning: The configured IdP signing certificate is overridden by the specified "
        "metadata."}},
      {"a DOCTYPE",
       "<!DOCTYPE md [<!ENTITY x \"expanded\">]>" + goodIdp("idp"),
       [](Config&) {},
       "failed to parse metadata XML: a DOCTYPE is not allowed",
       "",
       {}},
      {"another root element",
       "<EntityDescriptors/>",
       [](Config&) {},
       "failed to parse metadata XML: expected element type <EntitiesDescriptor> but have "
       "<EntityDescriptors>",
       "",
       {}},
      {"an entity outside the metadata namespace",
       "<EntityDescriptor entityID=\"idp\"><IDPSSODescriptor/></EntityDescriptor>",
       [](Config&) {},
       "failed to parse metadata XML: expected element type <EntitiesDescriptor> but have "
       "<EntityDescriptor>",
       "",
       {}},
      {"a bad validUntil",
       goodIdp("idp").replace(20, 0, " validUntil=\"tomorrow\""),
       [](Config&) {},
       "failed to parse metadata XML: parsing time \"tomorrow\": not an xs:dateTime in validUntil",
       "",
       {}},
  };
  for (const Row& row : rows) {
    saml_test::RecordedConfig recorded;
    Config& cfg = recorded.cfg;
    row.setup(cfg);
    auto idp = idPFromBytes(cfg, row.document);
    EXPECT_EQ(idp ? std::string() : tools::errorText(idp.error()), row.error) << row.name;
    if (idp) {
      EXPECT_EQ(idp->entityID, row.entityID) << row.name;
      EXPECT_EQ(idp->validUntil, farFarInTheFuture()) << row.name;
    }
    EXPECT_EQ(*recorded.warnings.messages, row.warnings) << row.name;
  }

  // Nested entities that would expand to gigabytes are refused with the document.
  std::string laughs = "<!DOCTYPE md [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j)
      laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>" + goodIdp("idp", nameIDFormat("&l9;"));
  Config quiet;
  auto exploded = idPFromBytes(quiet, laughs);
  ASSERT_FALSE(exploded);
  EXPECT_EQ(tools::errorText(exploded.error()).rfind("failed to parse metadata XML: ", 0), 0u);

  // Text that is not XML names the parser's reason after the fixed prefix.
  Config cfg;
  auto broken = idPFromBytes(cfg, "<EntityDescriptor");
  ASSERT_FALSE(broken);
  EXPECT_EQ(tools::errorText(broken.error()).rfind("failed to parse metadata XML: line 1: ", 0), 0u)
      << tools::errorText(broken.error());
}

TEST(VerifyNameIDFormats, Table) {
  const Fixtures& f = Fixtures::get();
  const std::string warning =
      "Warning: The IdP does not specify 'emailaddress' as NameIDFormat which was requested by the "
      "Halvery server, but it can return an 'unspecified' format. You may need to change your "
      "configuration.\n";
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> descriptors;  // the formats of each descriptor
    std::string option;
    std::string error;
    std::vector<std::string> warnings;
  } rows[] = {
      {"persistent only",
       {{kPersistent}},
       "emailaddress",
       "no IDPs were found that support NameIDFormat " + kEmail,
       {}},
      {"persistent and unspecified",
       {{kPersistent, kUnspecifiedNameIDFormat}},
       "emailaddress",
       "",
       {warning}},
      {"no format listed", {{}}, "emailaddress", "", {}},
      {"the requested one listed", {{kPersistent, kEmail}}, "emailaddress", "", {}},
      {"in a second descriptor", {{kPersistent}, {kEmail}}, "emailaddress", "", {}},
      {"one descriptor without formats, one without the format",
       {{}, {kPersistent}},
       "emailaddress",
       "no IDPs were found that support NameIDFormat " + kEmail,
       {}},
      {"empty option", {{kPersistent}}, "", "", {}},
      {"unspecified option", {{kPersistent}}, "unspecified", "", {}},
  };
  for (const Row& row : rows) {
    std::string inner = signingKey(f.body("idp.pem"));
    EntityDescriptor idp;
    idp.entityID = "idp";
    for (const auto& formats : row.descriptors) {
      IDPSSODescriptor descriptor;
      descriptor.nameIDFormats = formats;
      descriptor.singleSignOnServices.push_back({kRedirectBinding, "https://idp.test/sso", {}});
      idp.idpSSODescriptors.push_back(descriptor);
    }
    saml_test::RecordedConfig recorded;
    Config& cfg = recorded.cfg;
    cfg.SP.NameIDFormat.value = row.option;
    IdpFactory factory(cfg, [&](Config&) -> core::Result<EntityDescriptor> { return idp; });
    auto result = factory.getIDPMetadata();
    EXPECT_EQ(result ? std::string() : tools::errorText(result.error()), row.error) << row.name;
    EXPECT_EQ(*recorded.warnings.messages, row.warnings) << row.name;
  }
}

TEST(IdpFactory, ExpiredMetadataFailsOnEveryRequest) {
  testing_support::TempDir dir;
  const std::string path = dir.file("idp.xml");
  crypto_test::writeFile(path, idpEntity("idp",
                                         signingKey(Fixtures::get().body("idp.pem")) +
                                             ssoService(kRedirectBinding, "https://idp.test/sso"),
                                         "2001-01-01T00:00:00Z"));
  for (int request = 0; request < 2; ++request) {
    Outcome outcome = obtain([&](Config& cfg) { cfg.IDP.MetadataPath = path; });
    EXPECT_EQ(errorOf(outcome), "the IdP metadata has expired") << request;
  }
  Outcome missing = obtain([&](Config& cfg) { cfg.IDP.MetadataPath = dir.file("missing.xml"); });
  EXPECT_EQ(errorOf(missing), "could not load IdP metadata from file: open " +
                                  dir.file("missing.xml") + ": No such file or directory");
}

// Identity providers publish signed metadata: the enveloped signature that xmlsec1 adds, with
// its own key information, sits beside the roles and changes nothing that is read.
TEST(IdpFactory, SignedMetadataFromAFile) {
  const Fixtures& f = Fixtures::get();
  testing_support::TempDir dir;
  std::string document = goodIdp("https://idp.test/signed", nameIDFormat(kPersistent));
  const std::string signatureTemplate =
      " ID=\"md\"><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference URI=\"#md\"><ds:Transforms>"
      "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
      "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
      "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>"
      "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo>"
      "</ds:Signature>";
  document.replace(document.find('>'), 1, signatureTemplate);
  crypto_test::writeFile(dir.file("template.xml"), document);
  crypto_test::shell("xmlsec1 --sign --privkey-pem " + crypto_test::quote(f.path("idp.key")) + "," +
                     crypto_test::quote(f.path("idp.pem")) +
                     " --id-attr:ID urn:oasis:names:tc:SAML:2.0:metadata:EntityDescriptor"
                     " --output " +
                     crypto_test::quote(dir.file("signed.xml")) + " " +
                     crypto_test::quote(dir.file("template.xml")));
  const std::string signedDocument = testing_support::readFile(dir.file("signed.xml"));
  ASSERT_NE(signedDocument.find("<ds:X509Certificate>"), std::string::npos);

  Outcome outcome = obtain([&](Config& cfg) {
    cfg.IDP.MetadataPath = dir.file("signed.xml");
    cfg.SP.NameIDFormat.value = "persistent";
  });
  ASSERT_EQ(errorOf(outcome), "");
  EXPECT_EQ(outcome.idp->entityID, "https://idp.test/signed");
  ASSERT_EQ(outcome.idp->idpSSODescriptors.size(), 1u);
  EXPECT_EQ(outcome.idp->idpSSODescriptors[0].keyDescriptors.size(), 1u);
  EXPECT_EQ(outcome.idp->idpSSODescriptors[0].nameIDFormats, std::vector<std::string>{kPersistent});
}

TEST(IdpFactory, FromTheSettings) {
  const Fixtures& f = Fixtures::get();
  Config cfg;
  cfg.IDP.EntityID = "https://idp.test/metadata";
  cfg.IDP.SingleSignOnServiceURL = "https://idp.test/sso";
  cfg.IDP.SigningCertificate = f.path("idp.pem");
  cfg.IDP.SingleSignOnPostBinding = true;
  cfg.SP.EncryptionCertificate = f.body("rsa.pem");
  cfg.SP.NameIDFormat.value = "emailaddress";
  IdpFactory factory(cfg);
  auto idp = factory.getIDPMetadata();
  ASSERT_TRUE(idp) << tools::errorText(idp.error());
  EXPECT_EQ(idp->entityID, "https://idp.test/metadata");
  EXPECT_EQ(idp->validUntil, farFarInTheFuture());
  ASSERT_EQ(idp->idpSSODescriptors.size(), 1u);
  const IDPSSODescriptor& descriptor = idp->idpSSODescriptors[0];
  ASSERT_EQ(descriptor.singleSignOnServices.size(), 1u);
  EXPECT_EQ(descriptor.singleSignOnServices[0].binding, kPostBinding);
  EXPECT_EQ(descriptor.singleSignOnServices[0].location, "https://idp.test/sso");
  EXPECT_EQ(descriptor.nameIDFormats, std::vector<std::string>{kEmail});
  ASSERT_EQ(descriptor.keyDescriptors.size(), 2u);
  EXPECT_EQ(descriptor.keyDescriptors[0].use, "signing");
  EXPECT_EQ(descriptor.keyDescriptors[0].certificates, std::vector<std::string>{f.body("idp.pem")});
  EXPECT_EQ(descriptor.keyDescriptors[1].use, "encryption");
  EXPECT_EQ(descriptor.keyDescriptors[1].certificates, std::vector<std::string>{f.body("rsa.pem")});
  // Resolved in the configuration, without the flag that only the settings check sets.
  EXPECT_EQ(cfg.IDP.SigningCertificate, f.body("idp.pem"));
  EXPECT_FALSE(cfg.IDP.certificateFound);
  // The year 9999 in local time.
  EXPECT_EQ(formatDateTime(farFarInTheFuture()).substr(0, 4), "9999");

  Config broken;
  broken.IDP.SigningCertificate = f.path("rsa.key");
  EXPECT_EQ(tools::errorText(IdpFactory(broken).getIDPMetadata().error()),
            "the file '" + f.path("rsa.key") + "' does not appear to be a valid certificate file");
}

TEST(NewIDPFromURL, LoopbackHttpHttpsAndRefusals) {
  const Fixtures& f = Fixtures::get();
  MetadataServer http(goodIdp("https://idp.test/http"), false);
  MetadataServer https(goodIdp("https://idp.test/https"), true);

  Outcome plain = obtain([&](Config& cfg) { cfg.IDP.MetadataURL = http.url("http"); });
  ASSERT_EQ(errorOf(plain), "");
  EXPECT_EQ(plain.idp->entityID, "https://idp.test/http");

  Outcome missing = obtain([&](Config& cfg) { cfg.IDP.MetadataURL = http.url("http", "/other"); });
  EXPECT_EQ(errorOf(missing), "loading the metadata returned a HTTP status 404");

  // The URL wins over the metadata file, which is never read.
  Outcome both = obtain([&](Config& cfg) {
    cfg.IDP.MetadataURL = http.url("http");
    cfg.IDP.MetadataPath = "/nonexistent/idp.xml";
  });
  ASSERT_EQ(errorOf(both), "");
  EXPECT_EQ(both.idp->entityID, "https://idp.test/http");

  {
    // The server's certificate is trusted only through the test CA. The client loads the
    // default trust store once per process, so each store here starts with a fresh load.
    testing_support::ScopedEnvVar ca("SSL_CERT_FILE", f.path("ca.pem").c_str());
    core::http::ssl::SslContextCache::clearCache();
    Outcome verified = obtain([&](Config& cfg) { cfg.IDP.MetadataURL = https.url("https"); });
    ASSERT_EQ(errorOf(verified), "");
    EXPECT_EQ(verified.idp->entityID, "https://idp.test/https");
  }
  {
    testing_support::ScopedEnvVar ca("SSL_CERT_FILE", f.path("idp.pem").c_str());
    core::http::ssl::SslContextCache::clearCache();
    Outcome untrusted = obtain([&](Config& cfg) { cfg.IDP.MetadataURL = https.url("https"); });
    EXPECT_EQ(errorOf(untrusted).rfind("request to retrieve IdP metadata failed: ", 0), 0u)
        << errorOf(untrusted);
  }
  EXPECT_EQ(https.requests(), 1);

  const int before = http.requests();
  struct Refusal {
    std::string url;
    std::string error;
  } refusals[] = {
      {"http://idp.test:" + http.url("http").substr(17),
       "request to retrieve IdP metadata failed: the URL must use https"},
      {"ftp://127.0.0.1/metadata",
       "request to retrieve IdP metadata failed: the URL must use https"},
      {"127.0.0.1/metadata", "request to retrieve IdP metadata failed: the URL must use https"},
      {"http://[::1/metadata",
       "could not parse IdP metadata url: parse \"http://[::1/metadata\": missing ']' in host"},
  };
  for (const Refusal& refusal : refusals) {
    Outcome outcome = obtain([&](Config& cfg) { cfg.IDP.MetadataURL = refusal.url; });
    EXPECT_EQ(errorOf(outcome), refusal.error) << refusal.url;
  }
  EXPECT_EQ(http.requests(), before);

  // The reason stays attached as the cause.
  Outcome refused = obtain([](Config& cfg) { cfg.IDP.MetadataURL = "http://idp.test/metadata"; });
  ASSERT_FALSE(refused.idp);
  ASSERT_TRUE(refused.idp.error().hasCause());
  EXPECT_EQ(tools::errorText(refused.idp.error().getCause()), "the URL must use https");
}

TEST(MetadataReader, SurvivesRandomInput) {
  const Fixtures& f = Fixtures::get();
  const std::vector<std::string> seeds = {
      goodIdp("a", nameIDFormat(kPersistent)),
      collection(goodIdp("a") + goodIdp("b")),
      idpEntity(
          "x", signingKey(f.body("idp.pem"), "") + ssoService(kPostBinding, "https://idp.test/sso"),
          "2099-01-01T00:00:00.5+02:00"),
  };
  const std::vector<std::string> prefixes = {
      "failed to parse metadata XML: ",
      "the metadata has no entries",
      "recursive <EntitiesDescriptors> are not currently supported",
      "no entityID named '",
      "the entity ID '",
      "no IdP SSO endpoints were found that support a ",
      "an IdP signing certificate is required",
  };
  testing_support::forEachRandomInput(0x1d9, [&](testing_support::RandomInput& input) {
    const std::string text =
        input.oneIn(8)
            ? input.bytes(512)
            : input.mutate(input.pick(seeds), {"<", ">", "/", "\"", "=", "EntityDescriptor",
                                               "EntitiesDescriptor", "&", "<!DOCTYPE a>"});
    Config cfg;
    cfg.warnLogger = [](std::string_view, const std::vector<std::string>&) {};
    auto idp = idPFromBytes(cfg, text);
    if (idp)
      return;
    const std::string error = tools::errorText(idp.error());
    bool known = false;
    for (const std::string& prefix : prefixes)
      known = known || error.rfind(prefix, 0) == 0;
    EXPECT_TRUE(known) << error;
  });
}

}  // namespace
}  // namespace saml::sp
