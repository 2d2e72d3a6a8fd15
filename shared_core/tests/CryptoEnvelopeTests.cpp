/*
 * Runs the Base64 envelope and the password envelope through encryption and decryption under the
 * maximum versions 0, 1 and 2, and checks how key hashes frame a password text. The version bounds
 * are process-wide, so the fixture resets them around each of its tests. An Error converts to true
 * when it holds a failure, hence ASSERT_FALSE around calls that must succeed. Many failure cases
 * also compare the caller's string afterwards, because a failed call has to leave it unchanged.
 */
#include <shared_core/system/Crypto.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/encryption/EncryptionConfiguration.hpp>
#include <shared_core/system/encryption/EncryptionVersion.hpp>

#include "CryptoTestSupport.hpp"

namespace core::system::crypto {
namespace {

using crypto_test::Bytes;
using crypto_test::bytesOf;

// Sixteen bytes are enough for versions 0 and 1 but not for version 2, so tests that loop over
// successful encryption under all three use the 32-byte key.
const std::string kKey16 = "0123456789abcdef";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";
const std::string kHash = "0A1B2C3D";

class CryptoEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override { setBounds(0, 0); }
  // Resetting here as well keeps a raised maximum from leaking into tests of other suites in the
  // same process.
  void TearDown() override { setBounds(0, 0); }
  static void setBounds(int minimum, int maximum) {
    setMinimumEncryptionVersion(minimum);
    setMaximumEncryptionVersion(maximum);
  }
};

// aesEncrypt and aesDecrypt throw on a short key, but the envelope functions must turn that into
// this returned error.
void expectVersionMismatch(const Error& error) {
  EXPECT_EQ(error.getName(), "generic");
  EXPECT_EQ(error.getCode(), EINVAL);
  EXPECT_EQ(error.getMessage(), "Encryption version mismatch error");
}

std::string encode(const Bytes& bytes) {
  std::string text;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_FALSE(base64Encode(bytes, text));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Two-text envelope

TEST_F(CryptoEnvelopeTest, Base64EnvelopeRoundTripsUnderEveryMaximum) {
  for (int maximum : {0, 1, 2}) {
    setMaximumEncryptionVersion(maximum);
    for (const std::string plaintext : {"", "p", "a somewhat longer secret, 40 bytes long"}) {
      SCOPED_TRACE("maximum " + std::to_string(maximum) + ", '" + plaintext + "'");
      std::string ivText = "old", cipherText = "old";
      ASSERT_FALSE(encryptToBase64(plaintext, kKey32, ivText, cipherText));
      // The IV is 256 bytes long: Base64 turns each started group of 3 bytes into 4 characters, so
      // 86 groups give 344.
      EXPECT_EQ(ivText.size(), 344u);

      // The prefix shows that decryption appends to the output string, whereas encryption replaced
      // the "old" texts above.
      std::string out = "kept:";
      ASSERT_FALSE(decryptFromBase64(cipherText, kKey32, ivText, out));
      EXPECT_EQ(out, "kept:" + plaintext);
    }
  }
}

TEST_F(CryptoEnvelopeTest, Base64EnvelopeDrawsAFreshIvEachTime) {
  std::string iv1, c1, iv2, c2;
  ASSERT_FALSE(encryptToBase64("same", kKey16, iv1, c1));
  ASSERT_FALSE(encryptToBase64("same", kKey16, iv2, c2));
  EXPECT_NE(iv1, iv2);
  EXPECT_NE(c1, c2);
}

TEST_F(CryptoEnvelopeTest, Base64EnvelopeWithTooShortKeyIsAnError) {
  for (int maximum : {0, 1, 2}) {
    setMaximumEncryptionVersion(maximum);
    std::string ivText = "iv", cipherText = "cipher";
    // For version 2 the 16-byte key is the interesting one: the lower versions would accept it, so
    // this pins the larger key requirement.
    expectVersionMismatch(
        encryptToBase64("secret", maximum == 2 ? kKey16 : "short", ivText, cipherText));
    EXPECT_EQ(ivText, "iv");
    EXPECT_EQ(cipherText, "cipher");
  }

  // Encrypts with a good key first, so that the short key is the only thing wrong when decrypting.
  setMaximumEncryptionVersion(0);
  std::string ivText, cipherText;
  ASSERT_FALSE(encryptToBase64("secret", kKey16, ivText, cipherText));
  std::string out = "kept";
  expectVersionMismatch(decryptFromBase64(cipherText, "short", ivText, out));
  EXPECT_EQ(out, "kept");
}

TEST_F(CryptoEnvelopeTest, Base64EnvelopeBadInputsGiveErrors) {
  // A fixed IV keeps the wrong-key and wrong-IV cases deterministic: with a random one, a
  // wrong key or IV yields valid padding by chance about once in 256 runs.
  Bytes iv(256);
  // The cast wraps at 256: index 36 gives 255 and index 37 gives 262, stored as 6. As 7 is odd,
  // the 256 values are all different.
  for (std::size_t i = 0; i < iv.size(); ++i)
    iv[i] = static_cast<unsigned char>(i * 7 + 3);
  Bytes encrypted;
  ASSERT_FALSE(aesEncrypt(bytesOf("a secret"), bytesOf(kKey16), iv, encrypted));
  const std::string ivText = encode(iv);
  const std::string cipherText = encode(encrypted);
  std::string roundTrip;
  // Proves that the unaltered inputs decrypt, so each case below fails because of the one field it
  // changes.
  ASSERT_FALSE(decryptFromBase64(cipherText, kKey16, ivText, roundTrip));
  ASSERT_EQ(roundTrip, "a secret");
  Bytes shortIv(8, 0x42);

  struct Case {
    std::string what;
    std::string cipher;
    std::string key;
    std::string iv;
  };
  // In the truncated case, "a secret" pads to 16 cipher bytes or 24 Base64 characters. Dropping
  // the last 4 leaves 15 bytes, which is no longer a whole block.
  const Case cases[] = {
      {"garbage cipher", "%%%%", kKey16, ivText},
      {"garbage iv", cipherText, kKey16, "not*base64"},
      {"empty cipher", "", kKey16, ivText},
      {"short iv", cipherText, kKey16, encode(shortIv)},
      {"truncated cipher", cipherText.substr(0, cipherText.size() - 4), kKey16, ivText},
      {"wrong key", cipherText, "fedcba9876543210", ivText},
      {"iv of another text", cipherText, kKey16, encode(Bytes(256, 0x01))},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    EXPECT_TRUE(decryptFromBase64(c.cipher, c.key, c.iv, out)) << c.what;
    EXPECT_EQ(out, "kept") << c.what;
  }

  // The loop only asks for some error. This repeats the short IV to pin down which one, so that
  // the length is seen to be checked explicitly.
  std::string out;
  Error error = decryptFromBase64(cipherText, kKey16, encode(shortIv), out);
  EXPECT_EQ(error.getName(), "generic");
  EXPECT_EQ(error.getMessage(), "Invalid initialization vector length");
}

// Both texts get the line feed, since either may have been read from a file.
TEST_F(CryptoEnvelopeTest, Base64EnvelopeAcceptsATrailingLineFeed) {
  std::string ivText, cipherText;
  ASSERT_FALSE(encryptToBase64("from a file", kKey16, ivText, cipherText));
  std::string out;
  ASSERT_FALSE(decryptFromBase64(cipherText + "\n", kKey16, ivText + "\n", out));
  EXPECT_EQ(out, "from a file");
}

// ---------------------------------------------------------------------------------------------
// Password envelope

TEST_F(CryptoEnvelopeTest, PasswordEnvelopeIsFramedByTheKeyHash) {
  for (int maximum : {0, 1, 2}) {
    setMaximumEncryptionVersion(maximum);
    SCOPED_TRACE("maximum " + std::to_string(maximum));
    std::string password = "hunter2";
    ASSERT_FALSE(encryptPassword(kKey32, kHash, password));
    // Two hashes of 8 characters take up 16, so anything longer has a payload between them.
    ASSERT_GT(password.size(), 16u);
    EXPECT_EQ(password.substr(0, 8), kHash);
    EXPECT_EQ(password.substr(password.size() - 8), kHash);
    EXPECT_TRUE(hasKeyHash(password));

    // The payload is the IV and the versioned text.
    Bytes payload;
    ASSERT_FALSE(base64Decode(splitKeyHash(password).second, payload));
    // Version 0 adds nothing, version 1 its marker, version 2 the marker and a 16-byte tag. The 7
    // bytes of "hunter2" are padded to 16 in versions 0 and 1 but stay 7 in version 2, so the
    // payloads are 48, 49 and 56 bytes including the 32-byte IV.
    const std::size_t versionBytes = maximum == 0 ? 0 : maximum == 1 ? 1 : 1 + 16;
    const std::size_t cipherBytes = maximum == 2 ? 7 : 16;
    EXPECT_EQ(payload.size(), 32 + versionBytes + cipherBytes);

    // An empty hash skips the comparison, so a framed text still decrypts when the caller knows no
    // hash.
    for (const std::string& hash : {kHash, std::string()}) {
      std::string copy = password;
      ASSERT_FALSE(decryptPassword(kKey32, hash, copy)) << "hash '" << hash << "'";
      EXPECT_EQ(copy, "hunter2");
    }
    std::string copy = password;
    ASSERT_FALSE(decryptPassword(kKey32, copy));
    EXPECT_EQ(copy, "hunter2");
  }
}

TEST_F(CryptoEnvelopeTest, PasswordEnvelopeWithoutHashRoundTrips) {
  std::string password = "p@ss word";
  ASSERT_FALSE(encryptPassword(kKey16, password));
  EXPECT_FALSE(hasKeyHash(password));
  // The text carries no hash to compare with, so the one passed in is ignored and does not cause a
  // mismatch.
  ASSERT_FALSE(decryptPassword(kKey16, "99999999", password));
  EXPECT_EQ(password, "p@ss word");
}

TEST_F(CryptoEnvelopeTest, MismatchedKeyHashNamesTheTextsHashFirst) {
  std::string password = "secret";
  ASSERT_FALSE(encryptPassword(kKey16, kHash, password));
  const std::string envelope = password;
  Error error = decryptPassword(kKey16, "FFFF0000", password);
  EXPECT_EQ(error.getName(), "encryption");
  EXPECT_EQ(error.getCode(), 1);
  EXPECT_EQ(error.getMessage(),
            "Cannot decrypt password due to mismatched keys, encryption key hash (0A1B2C3D), "
            "decryption key hash (FFFF0000)");
  EXPECT_EQ(password, envelope);
}

// Encryption frames the text with whatever hash it is given, but recognition wants upper case.
// Decryption then takes all 80 characters as payload, which decode to 60 bytes: 28 remain after
// the IV, not a multiple of the 16-byte block.
TEST_F(CryptoEnvelopeTest, LowerCaseKeyHashIsNotRecognised) {
  std::string password = "secret";
  ASSERT_FALSE(encryptPassword(kKey16, "0a1b2c3d", password));
  EXPECT_EQ(password.substr(0, 8), "0a1b2c3d");
  EXPECT_FALSE(hasKeyHash(password));
  const std::string envelope = password;
  EXPECT_TRUE(decryptPassword(kKey16, "0a1b2c3d", password));
  EXPECT_EQ(password, envelope);
}

TEST_F(CryptoEnvelopeTest, EmptyKeyFailsBeforeAnythingElse) {
  // Each text would fail for another reason too: it is empty, is no valid envelope, or carries a
  // different hash. Getting the missing-key error for all three proves that the key is checked
  // first.
  for (const std::string& password :
       {std::string(), std::string("anything"), kHash + "x" + kHash}) {
    std::string copy = password;
    Error error = decryptPassword("", "FFFF0000", copy);
    EXPECT_EQ(error.getName(), "encrypt");
    EXPECT_EQ(error.getCode(), 1);
    EXPECT_EQ(error.getMessage(), "Cannot decrypt password due to missing secure key");
    EXPECT_EQ(copy, password);
  }
}

// The first 32 bytes of a payload are the IV, so at 32 nothing is left to decrypt.
TEST_F(CryptoEnvelopeTest, PayloadOfThirtyTwoBytesOrFewerIsTooShort) {
  for (std::size_t length : {0u, 1u, 31u, 32u}) {
    std::string password = length == 0 ? std::string() : encode(Bytes(length, 0x10));
    const std::string before = password;
    Error error = decryptPassword(kKey16, password);
    EXPECT_EQ(error.getName(), "encryption") << length;
    EXPECT_EQ(error.getMessage(), "The encrypted password is too short") << length;
    EXPECT_EQ(password, before);
  }
  // One byte more reaches the cipher, which refuses it.
  std::string password = encode(Bytes(33, 0x10));
  // The single byte left is 0x10, neither a version marker nor a full block, so the version 0
  // cipher rejects it.
  Error error = decryptPassword(kKey16, password);
  EXPECT_TRUE(error);
  EXPECT_NE(error.getMessage(), "The encrypted password is too short");
}

TEST_F(CryptoEnvelopeTest, PasswordEnvelopeWithTooShortKeyIsAnError) {
  for (int maximum : {0, 1, 2}) {
    setMaximumEncryptionVersion(maximum);
    std::string password = "secret";
    expectVersionMismatch(encryptPassword("short key", kHash, password));
    EXPECT_EQ(password, "secret");
  }
  // Under version 0 the 16-byte key can produce a valid envelope for the decryption half.
  setMaximumEncryptionVersion(0);
  std::string password = "secret";
  ASSERT_FALSE(encryptPassword(kKey16, password));
  const std::string envelope = password;
  expectVersionMismatch(decryptPassword("short key", password));
  EXPECT_EQ(password, envelope);
}

TEST_F(CryptoEnvelopeTest, PasswordEnvelopeBadInputsGiveErrors) {
  std::string good = "secret";
  ASSERT_FALSE(encryptPassword(kKey16, kHash, good));
  // Cutting 12 characters removes the closing hash and 4 of the payload, and substr(8) removes the
  // opening hash. Either way the framing is gone and the remaining hash is decoded as payload. The
  // zero-filled text is well framed and long enough, so it gets as far as the cipher.
  const std::string inputs[] = {
      "not base64 at all!",
      kHash + "****************" + kHash,
      good.substr(0, good.size() - 12),
      good.substr(8),
      kHash + encode(Bytes(48, 0x00)) + kHash,
  };
  for (const auto& input : inputs) {
    std::string copy = input;
    EXPECT_TRUE(decryptPassword(kKey16, kHash, copy)) << input;
    EXPECT_EQ(copy, input);
  }
  // A wrong key fails the padding check except by chance (about once in 256 random IVs), and
  // then yields bytes that are not the secret: it must never reveal it.
  std::string copy = good;
  Error wrongKey = decryptPassword("fedcba9876543210", kHash, copy);
  EXPECT_TRUE(wrongKey || copy != "secret");
}

// Splitting does not depend on the version bounds, so this needs no fixture.
TEST(CryptoKeyHash, SplitFollowsTheFraming) {
  struct Case {
    std::string text;
    std::string hash;
    std::string payload;
  };
  // A hash counts only if both ends carry the same 8 upper-case hexadecimal characters with at
  // least one character between them: 17 characters are split, 16 are not. Otherwise the hash
  // comes back empty and the whole text is the payload.
  const Case cases[] = {
      {"0A1B2C3DpayloadX0A1B2C3D", "0A1B2C3D", "payloadX"},
      {"0A1B2C3Dp0A1B2C3D", "0A1B2C3D", "p"},
      {"0A1B2C3D0A1B2C3D", "", "0A1B2C3D0A1B2C3D"},  // 16 characters: no room for a payload
      {"0a1b2c3dpayload0a1b2c3d", "", "0a1b2c3dpayload0a1b2c3d"},
      {"0A1B2C3DpayloadFFFFFFFF", "", "0A1B2C3DpayloadFFFFFFFF"},
      {"GHIJKLMNpayloadGHIJKLMN", "", "GHIJKLMNpayloadGHIJKLMN"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [hash, payload] = splitKeyHash(c.text);
    EXPECT_EQ(hash, c.hash) << c.text;
    EXPECT_EQ(payload, c.payload) << c.text;
    // hasKeyHash must agree with splitKeyHash on every text, or a caller could test for a hash and
    // then split off none.
    EXPECT_EQ(hasKeyHash(c.text), !c.hash.empty()) << c.text;
  }
}

}  // namespace
}  // namespace core::system::crypto
