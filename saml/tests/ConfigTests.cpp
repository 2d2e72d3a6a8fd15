/*
 * Checks the configuration in isolation: how option texts map to SAML identifiers, how getters
 * fill in defaults, how the default logger formats, and which errors and warnings the settings
 * check gives. Most tests are tables whose rows run against the same few expectations. The
 * validation tests use a configuration that records its warnings, so that messages can be compared
 * as well as the error. Validation also changes the configuration, replacing certificate paths
 * with the bodies they lead to, and the last test covers that effect.
 */
#include <saml/sp/Config.hpp>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tools_common/Errors.hpp>

#include "SamlTestSupport.hpp"

namespace saml::sp {
namespace {

using saml_test::Fixtures;

// The texts are matched exactly, including case: "emailaddress" is known and "emailAddress" is
// not, although the identifier it stands for is spelled with the capital.
TEST(OptionVocabularies, Table) {
  struct Row {
    std::string text;
    std::string identifier;
    // Whether the text names a known option, reported apart from the identifier. The first format
    // row gives the unspecified identifier with false, while the text "unspecified" gives the same
    // identifier with true.
    bool names;
  };
  const Row formats[] = {
      {"", kUnspecifiedNameIDFormat, false},
      {"transient", "urn:oasis:names:tc:SAML:2.0:nameid-format:transient", true},
      {"persistent", "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent", true},
      {"unspecified", kUnspecifiedNameIDFormat, true},
      {"emailaddress", "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress", true},
      {"emailAddress", "", false},
      {"Persistent", "", false},
  };
  for (const Row& row : formats) {
    auto [identifier, names] = NameIDFormat{row.text}.AsNameIDFormat();
    EXPECT_EQ(identifier, row.identifier) << row.text;
    EXPECT_EQ(names, row.names) << row.text;
  }
  // Signing methods have no fallback identifier, so an unknown text such as "SHA256" gives neither
  // an identifier nor the flag.
  const Row methods[] = {
      {"sha1", "http://www.w3.org/2000/09/xmldsig#rsa-sha1", true},
      {"sha256", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", true},
      {"sha512", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", true},
      {"", "", false},
      {"SHA256", "", false},
  };
  for (const Row& row : methods) {
    auto [identifier, names] = SigningMethod{row.text}.AsSigningMethod();
    EXPECT_EQ(identifier, row.identifier) << row.text;
    EXPECT_EQ(names, row.names) << row.text;
  }
  // Each side is asked separately, so a text can allow both, one or neither. "SP" in capitals is
  // unknown and allows neither.
  struct Initiation {
    std::string text;
    bool sp;
    bool idp;
  } initiations[] = {
      {"", true, true}, {"sp", true, false}, {"idp", false, true}, {"SP", false, false}};
  for (const Initiation& row : initiations) {
    EXPECT_EQ(SSOInitiation{row.text}.CanSPInitiate(), row.sp) << row.text;
    EXPECT_EQ(SSOInitiation{row.text}.CanIDPInitiate(), row.idp) << row.text;
  }
}

// The getters are not read-only: a path or parameter that is not set gets its default stored in
// the field. Each field is therefore checked after its getter has run, and callers that share a
// configuration between threads must lock around them.
TEST(SPConfigAccessors, DefaultsAreWrittenBackOnFirstUse) {
  SPConfig sp;
  sp.BaseURLPath = "/prefix/saml";
  // The initiation URL is the base path itself, with nothing appended.
  EXPECT_EQ(sp.GetInitiationURL(), "/prefix/saml");
  EXPECT_EQ(sp.GetACSURL(), "/prefix/saml/acs");
  EXPECT_EQ(sp.ACSURLPath, "/acs");
  EXPECT_EQ(sp.GetMetadataURL(), "/prefix/saml/metadata");
  EXPECT_EQ(sp.MetadataURLPath, "/metadata");
  EXPECT_EQ(sp.GetRelayStateParam(), "state");
  EXPECT_EQ(sp.RelayStateQueryParam, "state");
  // Set paths are joined as they are, without a separator.
  sp.ACSURLPath = "consume";
  // The path set by hand survives the call, as the default is stored only where none was set.
  EXPECT_EQ(sp.GetACSURL(), "/prefix/samlconsume");

  Config cfg;
  // Redirect is the binding unless the post binding is asked for.
  EXPECT_EQ(cfg.getBinding(), kRedirectBinding);
  cfg.IDP.SingleSignOnPostBinding = true;
  EXPECT_EQ(cfg.getBinding(), kPostBinding);
}

// Formatting follows Go's verbs, including its marker for a missing argument.
TEST(Loggers, DefaultLoggerPrintsOneLinePerMessageOnStandardOutput) {
  Config cfg;
  ::testing::internal::CaptureStdout();
  // A line break is added only when the message does not end with one, so this message gains one
  // and the next is not doubled.
  cfg.Warnf("first %s and %d", "text", 42);
  cfg.Debugf("second ends with a line break\n");
  // %q adds the quotes. The %s inside the argument comes out unchanged, which shows that inserted
  // text is not formatted a second time.
  cfg.Warnf("%q %s", "quoted", std::string("missing %s"));
  // This also ends the capture, so it comes before the expectations, whose output would otherwise
  // be swallowed.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "first text and 42\n"
            "second ends with a line break\n"
            "\"quoted\" missing %s\n");
  EXPECT_EQ(formatMessage("%s and %s", {"one"}), "one and %!s(MISSING)");
  // %% prints one percent sign and uses up no argument, so "it" is still there for %v.
  EXPECT_EQ(formatMessage("100%% of %v", {"it"}), "100% of it");
}

// One row per settings message: the configuration, the error (empty for none) and the warnings.
TEST(ValidateSettings, MessagesAndWarnings) {
  const Fixtures& f = Fixtures::get();
  testing_support::TempDir dir;
  const std::string crlf = dir.file("crlf.pem");
  {
    std::string text = f.text("rsa.pem");
    std::string converted;
    // Turns each line feed into CR LF and leaves the certificate otherwise unchanged, so the line
    // ends alone cause the refusal in the row that uses this file.
    for (char c : text)
      converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crypto_test::writeFile(crlf, converted);
  }
  // A complete identity provider that passes validation without an error. Rows start from it and
  // change one thing, so the expected message can only come from that change.
  auto explicitIdp = [&](Config& cfg) {
    cfg.IDP.EntityID = "https://idp.test/metadata";
    cfg.IDP.SingleSignOnServiceURL = "https://idp.test/sso";
    cfg.IDP.SigningCertificate = f.path("idp.pem");
  };
  const std::string missingCertificate =
      "Warning: A SP certificate file for signed authentication requests was not found, please "
      "verify your configuration.";

  struct Row {
    const char* name;
    // Applied to a fresh configuration inside the loop, while the fixtures and paths captured by
    // reference are still alive.
    std::function<void(Config&)> setup;
    std::string error;
    // The complete list in order, so an additional warning fails the row too.
    std::vector<std::string> warnings;
  } rows[] = {
      {"no entity ID",
       [](Config&) {},
       "using SAML without specifying a metadata requires an entity ID for the Identity Provider",
       {}},
      {"no login endpoint",
       [](Config& cfg) { cfg.IDP.EntityID = "idp"; },
       "using SAML without specifying a metadata requires a Single Sign-On Service URL for the "
       "Identity Provider",
       {}},
      {"ftp login endpoint",
       [](Config& cfg) {
         // The entity ID is checked first, then the login endpoint, then the certificate. A row
         // for a later check has to satisfy the earlier ones.
         cfg.IDP.EntityID = "idp";
         // Well formed as a URL, but the scheme is refused.
         cfg.IDP.SingleSignOnServiceURL = "ftp://idp.test/sso";
       },
       "the specified IdP Single Sign-On Service is not a valid URL",
       {}},
      {"unparsable login endpoint",
       [](Config& cfg) {
         cfg.IDP.EntityID = "idp";
         // The port is beyond 65535, the highest there is, and gets the same message as a wrong
         // scheme.
         cfg.IDP.SingleSignOnServiceURL = "https://idp.test:99999/sso";
       },
       "the specified IdP Single Sign-On Service is not a valid URL",
       {}},
      {"no identity provider certificate",
       [](Config& cfg) {
         cfg.IDP.EntityID = "idp";
         // Plain http is accepted here: the check moves on and complains about the certificate
         // instead.
         cfg.IDP.SingleSignOnServiceURL = "http://idp.test/sso";
       },
       "using SAML without specifying a metadata requires a signing certificate for the Identity "
       "Provider",
       {}},
      {"identity provider certificate with CRLF lines",
       [&](Config& cfg) {
         explicitIdp(cfg);
         cfg.IDP.SigningCertificate = crlf;
       },
       "the file '" + crlf + "' does not appear to be a valid certificate file",
       {}},
      {"identity provider certificate as a body",
       [&](Config& cfg) {
         explicitIdp(cfg);
         // A body in place of a path is accepted for the identity provider and costs only a
         // warning, because no file was found under that text.
         cfg.IDP.SigningCertificate = f.body("idp.pem");
       },
       "",
       {"Warning: An IdP certificate file for assertion signatures was not found, please verify "
        "your configuration."}},
      {"signing key without certificate",
       [&](Config& cfg) {
         explicitIdp(cfg);
         cfg.SP.SigningKey = f.path("rsa.key");
       },
       "using signed SAML authentication requests requires a certificate for the Identity Provider",
       {}},
      {"encryption key without certificate",
       [&](Config& cfg) {
         explicitIdp(cfg);
         cfg.SP.EncryptionKey = f.path("rsa.key");
       },
       "using encrypted SAML responses requires a certificate for the Identity Provider",
       {}},
      {"EC key",
       [&](Config& cfg) {
         explicitIdp(cfg);
         // No certificate is set here either, yet the error is about the key, so the key file is
         // read before the missing certificate is reported.
         cfg.SP.SigningKey = f.path("ec.key");
       },
       "failed to find a RSA private key in " + f.path("ec.key"),
       {}},
      {"encryption certificate without key",
       [&](Config& cfg) {
         explicitIdp(cfg);
         cfg.SP.EncryptionCertificate = f.path("rsa.pem");
       },
       "using encrypted SAML responses requires a private key for decrypting the response",
       {}},
      {"signing certificate without key",
       [&](Config& cfg) {
         explicitIdp(cfg);
         cfg.SP.SigningCertificate = f.path("rsa.pem");
       },
       "using signed SAML authentication requests requires a private key for creating the "
       "signature",
       {}},
      {"signing certificate as a body with a signing method",
       [&](Config& cfg) {
         explicitIdp(cfg);
         cfg.SP.SigningKey = f.path("rsa.key");
         // Unlike the identity provider's certificate, a signing certificate given as a body does
         // not count. It is warned about as not found, and the signing method then fails for want
         // of a certificate.
         cfg.SP.SigningCertificate = f.body("rsa.pem");
         cfg.SP.RequestSigningMethod.value = "sha256";
       },
       "using signed SAML authentication requests requires a certificate for the Identity Provider "
       "and a private key for signing",
       {missingCertificate}},
      {"signing key and certificate without a method",
       [&](Config& cfg) {
         explicitIdp(cfg);
         cfg.SP.SigningKey = f.path("rsa.key");
         // Without a signing method the requests stay unsigned, so the pair is legal but unused
         // and brings a warning, not an error.
         cfg.SP.SigningCertificate = f.path("rsa.pem");
       },
       "",
       {"Warning: A SP certificate and private key files for signed requests were set but will "
        "not be used, a signature method was not defined."}},
      {"signed requests",
       [&](Config& cfg) {
         explicitIdp(cfg);
         cfg.SP.SigningKey = f.path("rsa1.key");
         cfg.SP.SigningCertificate = f.path("rsa.pem");
         cfg.SP.RequestSigningMethod.value = "sha512";
       },
       "",
       {}},
      {"both keys and both certificates",
       [&](Config& cfg) {
         // With two complete pairs the encryption pair is used for signing too. The signing key
         // and the signing certificate are each reported as ignored, the key first.
         explicitIdp(cfg);
         cfg.SP.EncryptionKey = f.path("rsa.key");
         cfg.SP.EncryptionCertificate = f.path("rsa.pem");
         cfg.SP.SigningKey = f.path("other.key");
         cfg.SP.SigningCertificate = f.path("other.pem");
         cfg.SP.RequestSigningMethod.value = "sha256";
       },
       "",
       {"Warning: A SP private key file for signed request was set but will not be used, instead "
        "the encryption key will be also used for signing.",
        "Warning: A SP certificate file for signed request was set but will not be used, instead "
        "the encryption certificate will be also used for signing."}},
      {"metadata URL and path",
       [](Config& cfg) {
         // The URL wins over the path. No entity ID or login endpoint is set, and none is missed,
         // because any metadata source replaces the explicit settings.
         cfg.IDP.MetadataURL = "https://idp.test/metadata";
         cfg.IDP.MetadataPath = "/etc/idp.xml";
       },
       "",
       {"Warning: The SAML metadata file '/etc/idp.xml' is overridden by the specified metadata "
        "URL 'https://idp.test/metadata'."}},
      {"metadata path alone skips the explicit settings",
       [](Config& cfg) { cfg.IDP.MetadataPath = "/etc/idp.xml"; },
       "",
       {}},
  };
  for (const Row& row : rows) {
    // Created anew for each row, so neither resolved certificates nor recorded warnings carry over
    // to the next.
    saml_test::RecordedConfig recorded;
    Config& cfg = recorded.cfg;
    row.setup(cfg);
    core::Error error = cfg.validateSettings();
    EXPECT_EQ(tools::errorText(error), row.error) << row.name;
    EXPECT_EQ(*recorded.warnings.messages, row.warnings) << row.name;
  }
}

// Covers what validation leaves in the configuration when certificates are given as paths: the
// field then holds the body, and the flag records that a file was found.
TEST(ValidateSettings, ResolvedCertificatesHoldTheirBodyAndFlag) {
  const Fixtures& f = Fixtures::get();
  saml_test::RecordedConfig recorded;
  Config& cfg = recorded.cfg;
  cfg.IDP.EntityID = "idp";
  cfg.IDP.SingleSignOnServiceURL = "https://idp.test/sso";
  cfg.IDP.SigningCertificate = f.path("idp.pem");
  cfg.SP.EncryptionKey = f.path("rsa.key");
  cfg.SP.EncryptionCertificate = f.path("rsa.pem");
  // Spelled with a capital V, this is a different method from the one the table above calls.
  const core::Error error = cfg.ValidateSettings();
  // Stops the test on an error, since the fields below mean little after a failed validation.
  ASSERT_FALSE(error) << tools::errorText(error);
  EXPECT_TRUE(cfg.IDP.certificateFound);
  EXPECT_EQ(cfg.IDP.SigningCertificate, f.body("idp.pem"));
  // Only an encryption pair is set, so for the service provider it is the encryption certificate
  // that raises the flag.
  EXPECT_TRUE(cfg.SP.certificateFound);
  EXPECT_EQ(cfg.SP.EncryptionCertificate, f.body("rsa.pem"));
}

}  // namespace
}  // namespace saml::sp
