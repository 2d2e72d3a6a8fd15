#include <saml/sp/Metadata.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <tools_common/Errors.hpp>

#include "SamlTestSupport.hpp"
#include "sp/MetadataXml.hpp"

namespace saml::sp {
namespace {

using saml_test::Fixtures;

class RecordingWriter : public ResponseWriter {
 public:
  void setHeader(const std::string& name, const std::string& value) override {
    headers[name] = value;
  }
  void writeHeader(int code) override {
    if (status == 0)
      status = code;
  }
  core::Error write(std::string_view bytes) override {
    if (failWrites)
      return tools::newError("connection reset by peer", ERROR_LOCATION);
    body.append(bytes);
    ++writes;
    return core::Success();
  }

  std::map<std::string, std::string> headers;
  std::string body;
  int status = 0;
  int writes = 0;
  bool failWrites = false;
};

struct Served {
  RecordingWriter writer;
  std::vector<std::string> errors;  // "<action>: <error>" of each call of the error handler
};

// What the flow would build for a request to https://sp.test/prefix/saml/metadata.
ServiceProvider providerFor(Config& cfg) {
  ServiceProvider provider;
  auto guard = cfg.lock();
  cfg.SP.BaseURLPath = "/prefix/saml";
  provider.metadataURL = "https://sp.test" + cfg.SP.GetMetadataURL();
  provider.acsURL = "https://sp.test" + cfg.SP.GetACSURL();
  provider.nameIDFormat = cfg.SP.NameIDFormat.AsNameIDFormat().first;
  provider.signatureMethod = cfg.SP.RequestSigningMethod.AsSigningMethod().first;
  return provider;
}

void serve(Config& cfg, Served& served,
           const std::vector<std::pair<std::string, std::string>>& query = {}) {
  ServiceProvider provider = providerFor(cfg);
  auto info = cfg.getEncryptionInfo();
  ASSERT_TRUE(info) << tools::errorText(info.error());
  provider.key = info->key;
  provider.certificate = info->certificate;
  Request request;
  request.method = "GET";
  request.path = "/prefix/saml/metadata";
  request.query = query;
  cfg.handleMetadata(
      served.writer, request, provider,
      [&](ResponseWriter&, const Request&, const std::string& action, const core::Error& error) {
        served.errors.push_back(action + ": " + tools::errorText(error));
      });
}

EntityDescriptor readBack(const std::string& body) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  EXPECT_EQ(body.substr(0, declaration.size()), declaration);
  auto document = parseMetadataDocument(body);
  EXPECT_TRUE(document && document->entity) << (document ? "" : tools::errorText(document.error()));
  return document && document->entity ? *document->entity : EntityDescriptor();
}

TEST(HandleMetadata, HeadersAndBody) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> query;
    std::string contentType;
    std::string disposition;
  } rows[] = {
      {"download",
       {},
       "application/samlmetadata+xml; charset=utf-8",
       "attachment; filename=\"vexmoor-metadata.xml\""},
      {"view=1", {{"view", "1"}}, "application/xml; charset=utf-8", ""},
      {"empty view",
       {{"view", ""}},
       "application/samlmetadata+xml; charset=utf-8",
       "attachment; filename=\"vexmoor-metadata.xml\""},
      {"the first view counts",
       {{"view", ""}, {"view", "1"}},
       "application/samlmetadata+xml; charset=utf-8",
       "attachment; filename=\"vexmoor-metadata.xml\""},
  };
  for (const Row& row : rows) {
    Config cfg;
    Served served;
    const Instant before =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    serve(cfg, served, row.query);
    const Instant after =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    RecordingWriter& writer = served.writer;
    EXPECT_TRUE(served.errors.empty()) << row.name;
    EXPECT_EQ(writer.headers["Content-Type"], row.contentType) << row.name;
    EXPECT_EQ(writer.headers.count("Content-Disposition"), row.disposition.empty() ? 0u : 1u)
        << row.name;
    if (!row.disposition.empty()) {
      EXPECT_EQ(writer.headers["Content-Disposition"], row.disposition) << row.name;
    }
    EXPECT_EQ(writer.headers["Content-Length"], std::to_string(writer.body.size())) << row.name;
    EXPECT_EQ(writer.writes, 3) << row.name;
    ASSERT_EQ(writer.body.back(), '\n');
    // The document itself starts at the second line and is the body less 40 bytes.
    const std::string xml = writer.body.substr(39, writer.body.size() - 40);
    EXPECT_EQ(std::to_string(xml.size() + 40), writer.headers["Content-Length"]);
    EXPECT_EQ(xml.rfind("<EntityDescriptor", 0), 0u) << xml;
    EXPECT_NE(xml.find("\n  <SPSSODescriptor"), std::string::npos) << "two-space indentation";

    EntityDescriptor entity = readBack(writer.body);
    EXPECT_EQ(entity.entityID, "https://sp.test/prefix/saml/metadata");
    ASSERT_TRUE(entity.validUntil);
    EXPECT_GE(*entity.validUntil, before + std::chrono::hours(48));
    EXPECT_LE(*entity.validUntil, after + std::chrono::hours(48));
  }
}

TEST(HandleMetadata, DescriptorFollowsTheConfiguration) {
  const Fixtures& f = Fixtures::get();
  struct Row {
    const char* name;
    std::function<void(Config&)> setup;
    std::vector<std::string> keyUses;
    bool authnRequestsSigned;
    std::vector<std::string> formats;
  } rows[] = {
      {"no certificate", [](Config&) {}, {}, false, {}},
      {"signing certificate without a method",
       [&](Config& cfg) {
         cfg.SP.SigningCertificate = f.path("rsa.pem");
         cfg.SP.SigningKey = f.path("rsa.key");
       },
       {},
       false,
       {}},
      {"signing certificate with a method",
       [&](Config& cfg) {
         cfg.SP.SigningCertificate = f.path("rsa.pem");
         cfg.SP.SigningKey = f.path("rsa.key");
         cfg.SP.RequestSigningMethod.value = "sha256";
       },
       {"signing"},
       true,
       {}},
      {"encryption certificate without a method",
       [&](Config& cfg) {
         cfg.SP.EncryptionCertificate = f.path("rsa.pem");
         cfg.SP.EncryptionKey = f.path("rsa.key");
       },
       {"encryption"},
       false,
       {}},
      {"encryption certificate with a method",
       [&](Config& cfg) {
         cfg.SP.EncryptionCertificate = f.path("rsa.pem");
         cfg.SP.EncryptionKey = f.path("rsa.key");
         cfg.SP.RequestSigningMethod.value = "sha512";
         cfg.SP.NameIDFormat.value = "persistent";
       },
       {"encryption", "signing"},
       true,
       {"urn:oasis:names:tc:SAML:2.0:nameid-format:persistent"}},
  };
  for (const Row& row : rows) {
    Config cfg;
    row.setup(cfg);
    Served served;
    serve(cfg, served);
    EntityDescriptor entity = readBack(served.writer.body);
    ASSERT_EQ(entity.spSSODescriptors.size(), 1u) << row.name;
    EXPECT_TRUE(entity.idpSSODescriptors.empty()) << row.name;
    const SPSSODescriptor& sp = entity.spSSODescriptors[0];
    EXPECT_EQ(sp.validUntil, entity.validUntil) << row.name;
    EXPECT_EQ(sp.protocolSupportEnumeration, kProtocolSupport) << row.name;
    EXPECT_EQ(sp.authnRequestsSigned, row.authnRequestsSigned) << row.name;
    EXPECT_EQ(sp.wantAssertionsSigned, true) << row.name;
    EXPECT_TRUE(sp.singleLogoutServices.empty()) << row.name;
    ASSERT_EQ(sp.assertionConsumerServices.size(), 1u) << row.name;
    EXPECT_EQ(sp.assertionConsumerServices[0].binding, kPostBinding) << row.name;
    EXPECT_EQ(sp.assertionConsumerServices[0].location, "https://sp.test/prefix/saml/acs")
        << row.name;
    EXPECT_EQ(sp.assertionConsumerServices[0].index, 1) << row.name;
    EXPECT_EQ(sp.nameIDFormats, row.formats) << row.name;
    std::vector<std::string> uses;
    for (const KeyDescriptor& key : sp.keyDescriptors) {
      uses.push_back(key.use);
      EXPECT_EQ(key.certificates, std::vector<std::string>{f.body("rsa.pem")}) << row.name;
      if (key.use == "encryption") {
        EXPECT_EQ(key.encryptionMethods.size(), 4u) << row.name;
      }
    }
    EXPECT_EQ(uses, row.keyUses) << row.name;
  }
}

TEST(HandleMetadata, FailedWritesGoToTheErrorPath) {
  Config cfg;
  Served served;
  served.writer.failWrites = true;
  serve(cfg, served);
  EXPECT_EQ(served.errors,
            std::vector<std::string>{"write metadata response: connection reset by peer"});
}

// The document as a third-party SAML implementation reads it: Debian's pysaml2 loads it into its
// metadata store and finds the service provider's assertion consumer service and keys.
TEST(HandleMetadata, LoadsAsServiceProviderMetadataInPysaml2) {
  const Fixtures& f = Fixtures::get();
  Config cfg;
  cfg.SP.EncryptionCertificate = f.path("rsa.pem");
  cfg.SP.EncryptionKey = f.path("rsa.key");
  cfg.SP.RequestSigningMethod.value = "sha256";
  cfg.SP.NameIDFormat.value = "emailaddress";
  Served served;
  serve(cfg, served);
  testing_support::TempDir dir;
  const std::string path = dir.file("sp.xml");
  crypto_test::writeFile(path, served.writer.body);
  const std::string script =
      "import sys\n"
      "from saml2.attribute_converter import ac_factory\n"
      "from saml2.mdstore import MetaDataFile\n"
      "md = MetaDataFile(ac_factory(), sys.argv[1])\n"
      "md.load()\n"
      "eid = 'https://sp.test/prefix/saml/metadata'\n"
      "acs = md.service(eid, 'spsso_descriptor', 'assertion_consumer_service')\n"
      "print(sorted(acs.keys()))\n"
      "print([s['location'] for s in acs['urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST']])\n"
      "print(len(md.certs(eid, 'spsso', 'encryption')), len(md.certs(eid, 'spsso', 'signing')))\n";
  crypto_test::writeFile(dir.file("check.py"), script);
  core::testing::ShellResult result =
      core::testing::runShell("/usr/bin/python3 " + crypto_test::quote(dir.file("check.py")) + " " +
                              crypto_test::quote(path) + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output,
            "['urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST']\n"
            "['https://sp.test/prefix/saml/acs']\n"
            "1 1\n")
      << result.output;
}

}  // namespace
}  // namespace saml::sp
