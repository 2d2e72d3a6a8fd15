#include <core/system/Crypto.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <testing/TestSupport.hpp>

#include <testing/CryptoTestSupport.hpp>

namespace core::system::crypto {
namespace {

using crypto_test::fileMode;
using crypto_test::opensslKeyPair2048;
using crypto_test::quote;
using crypto_test::readFile;
using crypto_test::shell;
using crypto_test::writeFile;

std::string description(const Error& error) {
  return error.getProperty("description");
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr loadPrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// ---- signatures --------------------------------------------------------------------------

TEST(CryptoTest, SignaturesInteroperateWithTheOpensslCommandLine) {
  const auto& keys = opensslKeyPair2048();
  testing_support::TempDir dir;
  const std::vector<std::string> messages = {"", "hello", std::string("a\0b\n\xff", 5),
                                             std::string(5000, 'x')};
  for (const std::string& message : messages) {
    SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes");
    const std::string messagePath = dir.file("message");
    const std::string signaturePath = dir.file("signature");
    writeFile(messagePath, message);

    std::string signature;
    ASSERT_FALSE(rsaSign(message, keys.privateKey, &signature));
    EXPECT_EQ(signature.size(), 256u);
    writeFile(signaturePath, signature);
    EXPECT_EQ(shell("openssl dgst -sha256 -verify " + quote(keys.publicPath) + " -signature " +
                    quote(signaturePath) + " " + quote(messagePath)),
              "Verified OK\n");

    const std::string theirs =
        shell("openssl dgst -sha256 -sign " + quote(keys.privatePath) + " " + quote(messagePath));
    EXPECT_FALSE(rsaVerify(message, theirs, keys.publicKey));
    // PKCS#1 v1.5 signatures are deterministic: both sides make the same bytes.
    EXPECT_EQ(theirs, signature);
  }
}

TEST(CryptoTest, AlteredOrMalformedSignaturesNeverVerify) {
  const auto& keys = opensslKeyPair2048();
  const std::string message = "Date line\nbody";
  std::string signature;
  ASSERT_FALSE(rsaSign(message, keys.privateKey, &signature));

  std::string flippedSignature = signature;
  flippedSignature[100] = static_cast<char>(flippedSignature[100] ^ 0x01);
  std::string flippedMessage = message;
  flippedMessage[3] = 'X';

  const struct {
    const char* name;
    std::string message;
    std::string signature;
  } cases[] = {
      {"one changed message byte", flippedMessage, signature},
      {"one changed signature byte", message, flippedSignature},
      {"empty signature", message, ""},
      {"short signature", message, signature.substr(0, 255)},
      {"long signature", message, signature + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = rsaVerify(c.message, c.signature, keys.publicKey);
    EXPECT_TRUE(error.isError());
  }
  EXPECT_FALSE(rsaVerify(message, signature, keys.publicKey));
}

TEST(CryptoTest, UnreadableKeysAreRefused) {
  const auto& keys = opensslKeyPair2048();
  std::string signature = "unchanged";
  Error error = rsaSign("m", "not a key", &signature);
  EXPECT_EQ(error.getCode(), 74);
  EXPECT_FALSE(description(error).empty());
  EXPECT_EQ(signature, "unchanged");

  error = rsaVerify("m", "sig", "not a key");
  EXPECT_EQ(error.getCode(), 12);
  EXPECT_EQ(description(error), "RSA pub key");

  // A private key where a public one belongs is no public key either.
  error = rsaVerify("m", "sig", keys.privateKey);
  EXPECT_EQ(error.getCode(), 12);

  // An encrypted key fails to load instead of prompting for its pass phrase.
  testing_support::TempDir dir;
  const std::string encrypted =
      shell("openssl pkey -in " + quote(keys.privatePath) + " -aes256 -passout pass:secret");
  error = rsaSign("m", encrypted, &signature);
  EXPECT_TRUE(error.isError());
  EXPECT_EQ(signature, "unchanged");
}

// ---- decryption --------------------------------------------------------------------------

TEST(CryptoTest, DecryptsWhatTheOpensslCommandLineEncrypted) {
  const auto& keys = opensslKeyPair2048();
  PkeyPtr key = loadPrivateKey(keys.privateKey);
  ASSERT_TRUE(key);
  const std::string secret = "pass word\n\x01";
  testing_support::TempDir dir;
  writeFile(dir.file("secret"), secret);
  const std::string encrypt = "openssl pkeyutl -encrypt -pubin -inkey " + quote(keys.publicPath) +
                              " -in " + quote(dir.file("secret"));
  const std::string oaep =
      shell(encrypt + " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 | base64 -w0");
  const std::string pkcs1 = shell(encrypt + " | base64 -w0");

  for (const std::string& payload :
       {"$RSA-OAEP$" + oaep, "$RSAES-OAEP$" + oaep, pkcs1, "$$" + pkcs1}) {
    SCOPED_TRACE(payload.substr(0, 12));
    std::string plain;
    ASSERT_FALSE(rsaPrivateDecrypt(payload, &plain, key.get()));
    EXPECT_EQ(plain, secret);
  }

  // OAEP text without the tag is not read as OAEP.
  std::string plain = "unchanged";
  EXPECT_TRUE(rsaPrivateDecrypt(oaep, &plain, key.get()).isError());
  EXPECT_EQ(plain, "unchanged");
}

TEST(CryptoTest, DecryptRefusesUnknownAndMalformedPayloads) {
  const auto& keys = opensslKeyPair2048();
  PkeyPtr key = loadPrivateKey(keys.privateKey);
  ASSERT_TRUE(key);
  const struct {
    const char* payload;
    int code;
    const char* description;
  } cases[] = {
      {"$RSA$QUJD", 95, "unknown algorithm RSA"},
      {"$RSAES$QUJD", 95, "unknown algorithm RSA"},
      {"$AES$QUJD", 95, "unknown algorithm AES"},
      {"$abc", 95, "malformed payload"},
      {"$", 95, "malformed payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string plain = "unchanged";
    Error error = rsaPrivateDecrypt(c.payload, &plain, key.get());
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_EQ(description(error), c.description);
    EXPECT_EQ(plain, "unchanged");
  }

  // An empty payload is plain Base64 of nothing and reaches the decryption, which fails.
  std::string plain = "unchanged";
  Error error = rsaPrivateDecrypt("", &plain, key.get());
  EXPECT_TRUE(error.isError());
  EXPECT_NE(description(error), "malformed payload");
  EXPECT_EQ(plain, "unchanged");
}

// ---- the process-wide key ----------------------------------------------------------------

TEST(CryptoTest, ProcessKeyPublishesItsPublicHalfAndDecrypts) {
  std::string exponent = "x";
  std::string modulo = "x";
  rsaPublicKey(&exponent, &modulo);
  EXPECT_EQ(exponent, "");
  EXPECT_EQ(modulo, "");
  std::string plain;
  EXPECT_TRUE(rsaPrivateDecrypt("QUJD", &plain, nullptr).isError());

  ASSERT_FALSE(rsaInit());
  rsaPublicKey(&exponent, &modulo);
  EXPECT_EQ(exponent, "010001");
  ASSERT_EQ(modulo.size(), 1024u);
  EXPECT_EQ(modulo.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  // A client that knows only the two texts encrypts to the key; we decrypt.
  testing_support::TempDir dir;
  writeFile(dir.file("key.conf"),
            "asn1=SEQUENCE:key\n[key]\nn=INTEGER:0x" + modulo + "\ne=INTEGER:0x" + exponent + "\n");
  writeFile(dir.file("secret"), "s3cret");
  const std::string payload = shell(
      "cd " + quote(dir.str()) +
      " && openssl asn1parse -genconf key.conf -out key.der -noout"
      " && openssl rsa -RSAPublicKey_in -inform DER -in key.der -pubout -out pub.pem 2>/dev/null"
      " && openssl pkeyutl -encrypt -pubin -inkey pub.pem -in secret"
      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 | base64 -w0");
  ASSERT_FALSE(rsaPrivateDecrypt("$RSA-OAEP$" + payload, &plain, nullptr));
  EXPECT_EQ(plain, "s3cret");
}

TEST(CryptoTest, BignumTextOfNullIsEmpty) {
  EXPECT_EQ(bn_to_string(nullptr), "");
}

// ---- generated keys and certificates -----------------------------------------------------

TEST(CryptoTest, CertificateFilesAreSelfSignedFor365DaysWithTheSubjectInOrder) {
  testing_support::TempDir dir;
  const std::string certificate = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  ASSERT_FALSE(generateRsaCertAndKeyFiles("host.example", FilePath(certificate), FilePath(key)));

  EXPECT_EQ(fileMode(key), 0600u);
  EXPECT_EQ(fileMode(certificate), 0644u);

  const std::string text = shell("openssl x509 -noout -text -in " + quote(certificate));
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (4096 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
  EXPECT_EQ(
      shell("openssl x509 -noout -subject -issuer -nameopt oneline -in " + quote(certificate)),
      "subject=C = US, O = Vexmoor Software, CN = host.example\n"
      "issuer=C = US, O = Vexmoor Software, CN = host.example\n");
  EXPECT_EQ(shell("d() { date -u -d \"$(openssl x509 -noout -$1 -in " + quote(certificate) +
                  " | cut -d= -f2)\" +%s; }; echo $(( $(d enddate) - $(d startdate) ))"),
            "31536000\n");
  // Self-signed by the key next to it.
  EXPECT_EQ(shell("openssl verify -CAfile " + quote(certificate) + " " + quote(certificate)),
            certificate + ": OK\n");
  EXPECT_EQ(shell("openssl x509 -noout -pubkey -in " + quote(certificate)),
            shell("openssl pkey -pubout -in " + quote(key)));
}

TEST(CryptoTest, CertificateWithoutCommonNameHasOnlyCountryAndOrganisation) {
  std::string certificate;
  std::string key;
  ASSERT_FALSE(generateRsaCertAndKeyPair("", certificate, key));
  testing_support::TempDir dir;
  writeFile(dir.file("cert.pem"), certificate);
  EXPECT_EQ(
      shell("openssl x509 -noout -subject -nameopt oneline -in " + quote(dir.file("cert.pem"))),
      "subject=C = US, O = Vexmoor Software\n");
  EXPECT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST(CryptoTest, GeneratedKeyFilesSignAndVerify) {
  testing_support::TempDir dir;
  const std::string publicPath = dir.file("pub.pem");
  const std::string privatePath = dir.file("key.pem");
  ASSERT_FALSE(generateRsaKeyFiles(FilePath(publicPath), FilePath(privatePath)));
  EXPECT_EQ(fileMode(privatePath), 0600u);
  EXPECT_NE(shell("openssl pkey -pubin -noout -text -in " + quote(publicPath))
                .find("Public-Key: (4096 bit)"),
            std::string::npos);

  std::string signature;
  ASSERT_FALSE(rsaSign("m", readFile(privatePath), &signature));
  EXPECT_EQ(signature.size(), 512u);
  EXPECT_FALSE(rsaVerify("m", signature, readFile(publicPath)));

  Error error = generateRsaKeyFiles(FilePath(dir.file("missing/pub.pem")),
                                    FilePath(dir.file("missing/key.pem")));
  EXPECT_EQ(error.getCode(), 74);
}

TEST(CryptoTest, GeneratedKeyPairTextsBelongTogether) {
  std::string publicKey;
  std::string privateKey;
  ASSERT_FALSE(generateRsaKeyPair(&publicKey, &privateKey));
  EXPECT_EQ(publicKey.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(privateKey.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  std::string signature;
  ASSERT_FALSE(rsaSign("payload", privateKey, &signature));
  EXPECT_FALSE(rsaVerify("payload", signature, publicKey));
}

// ---- digests -----------------------------------------------------------------------------

TEST(CryptoTest, DigestsMatchSha256sum) {
  testing_support::TempDir dir;
  const std::vector<std::string> inputs = {"", "abc", std::string("\0\n\r\xff", 4),
                                           std::string(100000, 'a')};
  for (const std::string& input : inputs) {
    SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
    writeFile(dir.file("input"), input);
    const std::string expected = shell("sha256sum " + quote(dir.file("input")) + " | cut -c1-64");
    std::string hex;
    ASSERT_FALSE(sha256Hex(input, &hex));
    EXPECT_EQ(hex + "\n", expected);

    std::string raw;
    ASSERT_FALSE(sha256(input, &raw));
    ASSERT_EQ(raw.size(), 32u);
    writeFile(dir.file("raw"), raw);
    EXPECT_EQ(shell("od -An -tx1 -v " + quote(dir.file("raw")) + " | tr -d ' \\n'"), hex);
  }
}

TEST(CryptoTest, HmacMatchesTheOpensslCommandLine) {
  testing_support::TempDir dir;
  const struct {
    std::string data;
    std::string key;
  } cases[] = {
      {"", "k"},
      {"value"
       "Tue, 15 Dec 2026 17:36:05 GMT",
       "0123456789abcdef0123456789abcdef"},
      {std::string("a\0b", 3), std::string(100, 'K')},
      {std::string(10000, 'd'), "short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("data of " + std::to_string(c.data.size()) + " bytes");
    writeFile(dir.file("data"), c.data);
    const std::string expected =
        shell("openssl dgst -sha256 -hmac " + quote(c.key) + " -binary " + quote(dir.file("data")));
    std::vector<unsigned char> code;
    ASSERT_FALSE(HMAC_SHA2(c.data, c.key, &code));
    EXPECT_EQ(std::string(code.begin(), code.end()), expected);

    std::vector<unsigned char> fromVector;
    ASSERT_FALSE(
        HMAC_SHA2(c.data, std::vector<unsigned char>(c.key.begin(), c.key.end()), &fromVector));
    EXPECT_EQ(fromVector, code);
  }

  // An empty key and empty data still give a full code (the known HMAC-SHA-256 of nothing).
  std::vector<unsigned char> code;
  ASSERT_FALSE(HMAC_SHA2("", std::string(), &code));
  std::string hex;
  for (unsigned char byte : code) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  EXPECT_EQ(hex, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace core::system::crypto
