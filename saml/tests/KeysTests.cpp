#include <saml/sp/Config.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <testing/RandomInput.hpp>
#include <tools_common/Errors.hpp>

#include "SamlTestSupport.hpp"

namespace saml::sp {
namespace {

using saml_test::Fixtures;

std::string certificateFile(const testing_support::TempDir& dir, const std::string& name,
                            const std::string& content) {
  const std::string path = dir.file(name);
  crypto_test::writeFile(path, content);
  return path;
}

TEST(ResolveCertificate, Table) {
  const Fixtures& f = Fixtures::get();
  testing_support::TempDir dir;
  const std::string pem = f.text("rsa.pem");
  std::string crlf;
  for (char c : pem)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::filesystem::create_directory(dir.file("directory"));
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));

  struct Row {
    const char* name;
    std::string text;  // the configuration text before resolution
    bool isFile;
    std::string error;  // a prefix of the error text; empty for none
    std::string after;  // the configuration text after resolution
  } rows[] = {
      {"empty", "", false, "", ""},
      {"a body, not a path", "MIIB", false, "", "MIIB"},
      {"PEM file", certificateFile(dir, "good.pem", pem), true, "", f.body("rsa.pem")},
      {"empty lines after the end", certificateFile(dir, "trailing.pem", pem + "\n\n\n"), true, "",
       f.body("rsa.pem")},
      {"CRLF lines", certificateFile(dir, "crlf.pem", crlf), true,
       "the file '" + dir.file("crlf.pem") + "' does not appear to be a valid certificate file",
       dir.file("crlf.pem")},
      {"a key file", f.path("rsa.key"), true,
       "the file '" + f.path("rsa.key") + "' does not appear to be a valid certificate file",
       f.path("rsa.key")},
      {"empty file", certificateFile(dir, "empty.pem", ""), true,
       "the file '" + dir.file("empty.pem") + "' does not appear", dir.file("empty.pem")},
      {"a directory", dir.file("directory"), true,
       "unexpected error trying to read certificate file " + dir.file("directory") + ": ",
       dir.file("directory")},
      {"a dangling symbolic link", dir.file("dangling"), true,
       "unexpected error trying to read certificate file " + dir.file("dangling") + ": ",
       dir.file("dangling")},
  };
  for (const Row& row : rows) {
    std::string text = row.text;
    CertificateResolution resolution = resolveCertificate(text);
    EXPECT_EQ(resolution.isFile, row.isFile) << row.name;
    EXPECT_EQ(tools::errorText(resolution.error).substr(0, row.error.size()), row.error)
        << row.name << ": " << tools::errorText(resolution.error);
    EXPECT_EQ(resolution.error.isError(), !row.error.empty()) << row.name;
    EXPECT_EQ(text, row.after) << row.name;
  }
}

TEST(GetPrivateKey, Table) {
  const Fixtures& f = Fixtures::get();
  testing_support::TempDir dir;
  const std::string noBlock = certificateFile(dir, "plain.txt", "just some text\n");
  const std::string badBody = certificateFile(
      dir, "bad.key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  const std::string certificate = f.path("rsa.pem");

  struct Row {
    const char* name;
    std::string encryptionKey;
    std::string signingKey;
    bool key;
    bool fromSigningKey;
    std::string error;  // exact text; "*" for any error
  } rows[] = {
      {"none configured", "", "", false, false, ""},
      {"PKCS #8 RSA signing key", "", f.path("rsa.key"), true, true, ""},
      {"PKCS #1 RSA encryption key", f.path("rsa1.key"), "", true, false, ""},
      {"both: the encryption key", f.path("rsa.key"), f.path("other.key"), true, false, ""},
      {"PKCS #8 EC key", f.path("ec8.key"), "", false, false,
       "failed to find a RSA private key in " + f.path("ec8.key")},
      {"EC key label", "", f.path("ec.key"), false, true,
       "failed to find a RSA private key in " + f.path("ec.key")},
      {"a certificate", certificate, "", false, false,
       "failed to find a RSA private key in " + certificate},
      {"no PEM block", noBlock, "", false, false, "failed to find a private key in " + noBlock},
      {"a broken PKCS #1 body", badBody, "", false, false, "*"},
      {"a missing file", dir.file("missing.key"), "", false, false, "*"},
  };
  for (const Row& row : rows) {
    Config cfg;
    cfg.SP.EncryptionKey = row.encryptionKey;
    cfg.SP.SigningKey = row.signingKey;
    auto result = cfg.getPrivateKey();
    if (!row.error.empty()) {
      ASSERT_FALSE(result) << row.name;
      if (row.error != "*") {
        EXPECT_EQ(tools::errorText(result.error()), row.error) << row.name;
      }
      EXPECT_FALSE(tools::errorText(result.error()).empty()) << row.name;
      continue;
    }
    ASSERT_TRUE(result) << row.name << ": " << tools::errorText(result.error());
    EXPECT_EQ(result->key != nullptr, row.key) << row.name;
    EXPECT_EQ(result->fromSigningKey, row.fromSigningKey) << row.name;
    if (result->key) {
      EXPECT_EQ(EVP_PKEY_get_base_id(result->key.get()), EVP_PKEY_RSA) << row.name;
    }
  }
}

// The key pairs with the certificate that the same openssl run made for it.
bool keyMatchesCertificate(const PrivateKey& key, const std::string& certificatePath) {
  Config cfg;
  cfg.SP.SigningCertificate = certificatePath;
  auto info = cfg.getEncryptionInfo();
  return info && info->certificate && X509_check_private_key(info->certificate.get(), key.get());
}

TEST(GetPrivateKey, ReadsTheFileAgainOnEveryCall) {
  const Fixtures& f = Fixtures::get();
  testing_support::TempDir dir;
  const std::string path = dir.file("key.pem");
  std::filesystem::copy_file(f.path("rsa.key"), path);
  Config cfg;
  cfg.SP.SigningKey = path;
  auto first = cfg.getPrivateKey();
  ASSERT_TRUE(first && first->key);
  EXPECT_TRUE(keyMatchesCertificate(first->key, f.path("rsa.pem")));
  std::filesystem::copy_file(f.path("other.key"), path,
                             std::filesystem::copy_options::overwrite_existing);
  auto second = cfg.getPrivateKey();
  ASSERT_TRUE(second && second->key);
  EXPECT_TRUE(keyMatchesCertificate(second->key, f.path("other.pem")));
}

TEST(GetEncryptionInfo, CertificatesKeysAndMessages) {
  const Fixtures& f = Fixtures::get();
  testing_support::TempDir dir;
  const std::string pem = f.text("rsa.pem");
  const std::string twoCertificates = certificateFile(dir, "two.pem", pem + f.text("other.pem"));

  struct Row {
    const char* name;
    std::function<void(Config&)> setup;
    bool ok;
    bool certificate;
    bool key;
    std::vector<std::string> debug;
  } rows[] = {
      {"nothing configured", [](Config&) {}, true, false, false, {}},
      {"certificate body without key",
       [&](Config& cfg) { cfg.SP.SigningCertificate = f.body("rsa.pem"); },
       true,
       true,
       false,
       {}},
      {"two certificates in one file",
       [&](Config& cfg) { cfg.SP.EncryptionCertificate = twoCertificates; },
       false,
       false,
       false,
       {}},
      {"a body that is not Base64",
       [&](Config& cfg) { cfg.SP.EncryptionCertificate = "not a certificate"; },
       false,
       false,
       false,
       {}},
      {"Base64 that is not a certificate",
       [&](Config& cfg) { cfg.SP.EncryptionCertificate = "AAAA"; },
       false,
       false,
       false,
       {}},
      {"signing key",
       [&](Config& cfg) {
         cfg.SP.SigningKey = f.path("rsa.key");
         cfg.SP.SigningCertificate = f.path("rsa.pem");
       },
       true,
       true,
       true,
       {"Found a SAML signing key"}},
      {"encryption key",
       [&](Config& cfg) {
         cfg.SP.EncryptionKey = f.path("rsa.key");
         cfg.SP.EncryptionCertificate = f.path("rsa.pem");
       },
       true,
       true,
       true,
       {"Found a SAML encryption key"}},
      {"both keys with a signing method",
       [&](Config& cfg) {
         cfg.SP.EncryptionKey = f.path("rsa.key");
         cfg.SP.EncryptionCertificate = f.path("rsa.pem");
         cfg.SP.SigningKey = f.path("other.key");
         cfg.SP.SigningCertificate = f.path("other.pem");
         cfg.SP.RequestSigningMethod.value = "sha256";
       },
       true,
       true,
       true,
       {"Found a SAML key for encryption and signing"}},
      {"EC key",
       [&](Config& cfg) { cfg.SP.EncryptionKey = f.path("ec.key"); },
       false,
       false,
       false,
       {}},
  };
  for (const Row& row : rows) {
    saml_test::RecordedConfig recorded;
    Config& cfg = recorded.cfg;
    row.setup(cfg);
    auto info = cfg.getEncryptionInfo();
    EXPECT_EQ(*recorded.debug.messages, row.debug) << row.name;
    ASSERT_EQ(static_cast<bool>(info), row.ok)
        << row.name << ": " << (info ? "" : tools::errorText(info.error()));
    if (!info)
      continue;
    EXPECT_EQ(info->certificate != nullptr, row.certificate) << row.name;
    EXPECT_EQ(info->key != nullptr, row.key) << row.name;
    if (info->key && info->certificate) {
      EXPECT_EQ(X509_check_private_key(info->certificate.get(), info->key.get()), 1) << row.name;
    }
  }
}

TEST(GetEncryptionInfo, ResolvesTheCertificateWithoutSettingItsFlag) {
  const Fixtures& f = Fixtures::get();
  Config cfg;
  cfg.SP.SigningCertificate = f.path("rsa.pem");
  ASSERT_TRUE(cfg.getEncryptionInfo());
  EXPECT_EQ(cfg.SP.SigningCertificate, f.body("rsa.pem"));
  EXPECT_FALSE(cfg.SP.certificateFound);
  // The body no longer names a file: later calls decode it as it is.
  ASSERT_TRUE(cfg.getEncryptionInfo());
}

TEST(KeyAndCertificateReaders, SurviveRandomInput) {
  const Fixtures& f = Fixtures::get();
  testing_support::TempDir dir;
  const std::vector<std::string> seeds = {f.text("rsa.key"), f.text("rsa1.key"), f.text("ec.key"),
                                          f.text("rsa.pem")};
  const std::string path = dir.file("input.pem");
  testing_support::forEachRandomInput(0x5a3115, [&](testing_support::RandomInput& input) {
    const std::string text = input.oneIn(8)
                                 ? input.bytes(512)
                                 : input.mutate(input.pick(seeds), {"-----", "\n", "\r\n", "BEGIN ",
                                                                    "END ", "PRIVATE KEY", "="});
    crypto_test::writeFile(path, text);

    Config keys;
    keys.SP.SigningKey = path;
    auto key = keys.getPrivateKey();
    if (!key) {
      EXPECT_FALSE(tools::errorText(key.error()).empty());
    } else {
      EXPECT_TRUE(key->key);
    }

    std::string certificate = path;
    CertificateResolution resolution = resolveCertificate(certificate);
    EXPECT_TRUE(resolution.isFile);
    if (resolution.error) {
      EXPECT_EQ(tools::errorText(resolution.error),
                "the file '" + path + "' does not appear to be a valid certificate file");
    }

    Config certificates;
    certificates.SP.SigningCertificate = path;
    auto info = certificates.getEncryptionInfo();
    if (!info) {
      EXPECT_FALSE(tools::errorText(info.error()).empty());
    }
  });
}

}  // namespace
}  // namespace saml::sp
