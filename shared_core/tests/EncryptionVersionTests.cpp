/*
 * Checks how two process-wide bounds steer AES: the maximum picks the format aesEncrypt writes,
 * and the minimum decides which formats aesDecrypt still accepts. The tests build a text under one
 * maximum, set the minimum, then decrypt and look at the result, the error and the captured log
 * lines. A first byte of 0x01 or 0x02 marks versions 1 and 2, but a version-0 text has no marker
 * and can begin with either by chance. A marked text that fails to decrypt is therefore tried
 * again as version 0, and the count of logged fallback lines shows which path ran. The bounds
 * outlive a test, so the fixture resets them on both sides.
 */
#include <shared_core/system/encryption/EncryptionVersion.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/Crypto.hpp>
#include <shared_core/system/encryption/EncryptionConfiguration.hpp>

#include "CryptoTestSupport.hpp"

namespace core::system::crypto {
namespace {

using crypto_test::Bytes;
using crypto_test::bytesOf;
using crypto_test::ScopedLogCapture;
using log::LogLevel;

// Has to agree with the wording the library logs: after a change there, the tests expecting a
// count of 0 would still pass and prove nothing.
const std::string kFallbackLine =
    "Failed to decrypt versioned encryption. Attempting v0 decryption.";

// Sets the bounds through the setters and puts them back afterwards; captures log lines.
class EncryptionVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { setBounds(0, 0); }
  void TearDown() override { setBounds(0, 0); }

  static void setBounds(int minimum, int maximum) {
    setMinimumEncryptionVersion(minimum);
    setMaximumEncryptionVersion(maximum);
  }

  // The text `plain` becomes under `maximum`.
  static Bytes encryptUnder(int maximum, const Bytes& plain, const Bytes& key, const Bytes& iv) {
    // Restoring the old maximum means later decrypts do not run under the one that wrote the text.
    // The error is checked only after the restore. If aesEncrypt throws, the restore is skipped
    // and TearDown resets the bound.
    const int previous = getMaximumEncryptionVersion();
    setMaximumEncryptionVersion(maximum);
    Bytes out;
    Error error = aesEncrypt(plain, key, iv, out);
    setMaximumEncryptionVersion(previous);
    EXPECT_FALSE(error) << error;
    return out;
  }

  // A version-0 text of `plain` that begins with `firstByte`, found by trying IVs in turn.
  static Bytes version0StartingWith(unsigned char firstByte, const Bytes& plain, const Bytes& key,
                                    Bytes& iv) {
    // The counter is spread over two IV bytes, so i = 258 gives iv[0] = 2 and iv[1] = 1. About one
    // IV in 256 gives the wanted byte, so 65536 tries practically suffice. The matching IV stays
    // in `iv`, and the caller must decrypt with it.
    for (unsigned i = 0; i < 65536; ++i) {
      iv.assign(16, 0);
      iv[0] = static_cast<unsigned char>(i & 0xFF);
      iv[1] = static_cast<unsigned char>(i >> 8);
      Bytes text = encryptUnder(0, plain, key, iv);
      if (text[0] == firstByte)
        return text;
    }
    // A fatal assertion cannot be used in a function that returns a value, hence the recorded
    // failure and the empty result.
    ADD_FAILURE() << "no IV gives a first byte of " << int(firstByte);
    return Bytes();
  }

  const Bytes key16_ = Bytes(16, 0x5A);
  const Bytes key32_ = Bytes(32, 0xA5);
  const Bytes iv_ = Bytes(256, 0x3C);
  ScopedLogCapture capture_{"encryption-version-test"};
};

using crypto_test::expectGenericInvalid;

TEST_F(EncryptionVersionTest, BoundsStartAtZeroAndStoreAnyValue) {
  EXPECT_EQ(getMinimumEncryptionVersion(), 0);
  EXPECT_EQ(getMaximumEncryptionVersion(), 0);
  // The setters take values that name no version; such a maximum is reported only when something
  // is encrypted.
  setBounds(-7, 42);
  EXPECT_EQ(getMinimumEncryptionVersion(), -7);
  EXPECT_EQ(getMaximumEncryptionVersion(), 42);
}

TEST_F(EncryptionVersionTest, EachMaximumWritesItsFormatAndReadsBack) {
  struct Case {
    int maximum;
    std::size_t size;
    int marker;  // -1: none
  };
  // For the 3 bytes of "abc", version 0 pads to one 16-byte block, version 1 adds a marker for 17,
  // and version 2 has marker, 3 unpadded bytes and a 16-byte tag: 1 + 3 + 16 = 20.
  const Case cases[] = {{0, 16, -1}, {1, 17, 0x01}, {2, 20, 0x02}};
  for (const auto& c : cases) {
    SCOPED_TRACE("maximum " + std::to_string(c.maximum));
    const Bytes& key = c.maximum == 2 ? key32_ : key16_;
    Bytes text = encryptUnder(c.maximum, bytesOf("abc"), key, iv_);
    ASSERT_EQ(text.size(), c.size);
    if (c.marker >= 0) {
      EXPECT_EQ(text[0], c.marker);
    }

    Bytes plain;
    // The maximum is back at 0 here, so this also shows that reading does not depend on it.
    ASSERT_FALSE(aesDecrypt(text, key, iv_, plain));
    EXPECT_EQ(plain, bytesOf("abc"));
  }
}

TEST_F(EncryptionVersionTest, VersionOneIsVersionZeroBehindAMarker) {
  Bytes v0 = encryptUnder(0, bytesOf("same plaintext"), key16_, iv_);
  Bytes v1 = encryptUnder(1, bytesOf("same plaintext"), key16_, iv_);
  ASSERT_EQ(v1.size(), v0.size() + 1);
  EXPECT_EQ(Bytes(v1.begin() + 1, v1.end()), v0);
}

TEST_F(EncryptionVersionTest, UnrecognizedMaximumLeavesOutputUntouched) {
  // 3 is the first value past the known versions. The 32-byte key suits each version, so key
  // length cannot be the cause of the error.
  for (int maximum : {3, -1, 100}) {
    setMaximumEncryptionVersion(maximum);
    Bytes out{7, 7, 7};
    expectGenericInvalid(
        aesEncrypt(bytesOf("abc"), key32_, iv_, out),
        "Encryption version error: Unrecognized maximum version value: " + std::to_string(maximum));
    EXPECT_EQ(out, (Bytes{7, 7, 7}));
  }
}

TEST_F(EncryptionVersionTest, KeyTooShortForTheMaximumThrows) {
  struct Case {
    int maximum;
    std::size_t keyLength;
  };
  // The lengths sit just under each limit: 15 for the 16 bytes of versions 0 and 1, 31 for the 32
  // bytes of version 2. A 16-byte key, enough for version 1, is still too short for version 2.
  for (const auto& c : {Case{0, 15}, Case{1, 15}, Case{2, 16}, Case{2, 31}, Case{0, 0}}) {
    setMaximumEncryptionVersion(c.maximum);
    Bytes out;
    EXPECT_THROW(aesEncrypt(bytesOf("abc"), Bytes(c.keyLength, 1), iv_, out),
                 EncryptionVersionMismatchException)
        << "maximum " << c.maximum << ", key " << c.keyLength;
  }
  // Without this flag the test would pass when nothing is thrown, as the message is checked only
  // in the handler.
  bool thrown = false;
  try {
    setMaximumEncryptionVersion(2);
    Bytes out;
    // Expected to throw before it returns anything.
    (void)aesEncrypt(bytesOf("abc"), key16_, out);
  } catch (const EncryptionVersionMismatchException& e) {
    thrown = true;
    EXPECT_STREQ(e.what(), "Encryption version mismatch error");
  }
  EXPECT_TRUE(thrown);
}

TEST_F(EncryptionVersionTest, EmptyTextIsRefused) {
  Bytes out{1};
  expectGenericInvalid(aesDecrypt(Bytes(), key32_, iv_, out), "Encrypted data is empty");
  EXPECT_EQ(out, Bytes{1});
}

TEST_F(EncryptionVersionTest, MinimumOneRefusesVersionZero) {
  Bytes plainV0 = encryptUnder(0, bytesOf("abc"), key16_, iv_);
  // A chance marker would send the text through the versioned attempt and log the fallback line,
  // spoiling the count of 0 below. Key, IV and text are fixed, so the byte is the same on each
  // run.
  ASSERT_NE(plainV0[0], 0x01);
  ASSERT_NE(plainV0[0], 0x02);
  setMinimumEncryptionVersion(1);
  Bytes out;
  expectGenericInvalid(
      aesDecrypt(plainV0, key16_, iv_, out),
      "Encryption version error: Attempted v0 decryption when minimum encryption version is: v1");
  EXPECT_EQ(capture_->count(LogLevel::DEBUG, kFallbackLine), 0);
}

TEST_F(EncryptionVersionTest, MinimumOneRefusesMarkedVersionZeroAfterTheFallback) {
  Bytes plain = bytesOf("secret");
  for (unsigned char first : {0x01, 0x02}) {
    Bytes iv;
    // "secret" pads to 16 bytes, so neither marker can succeed: 15 bytes after 0x01 are no whole
    // block, and version 2 needs at least 17 bytes.
    Bytes text = version0StartingWith(first, plain, key16_, iv);
    capture_->clear();
    setMinimumEncryptionVersion(1);
    Bytes out;
    Error error = aesDecrypt(text, key16_, iv, out);
    setMinimumEncryptionVersion(0);
    // The marker is tried (version 1 is allowed at minimum 1) before version 0 is refused.
    EXPECT_EQ(capture_->count(LogLevel::DEBUG, kFallbackLine), 1) << int(first);
    expectGenericInvalid(error,
                         "Encryption version error: Attempted v0 decryption when minimum "
                         "encryption version is: v1");
  }
}

TEST_F(EncryptionVersionTest, MarkedVersionZeroTextsStillDecryptAtMinimumZero) {
  Bytes plain = bytesOf("a password");
  for (unsigned char first : {0x01, 0x02}) {
    Bytes iv;
    Bytes text = version0StartingWith(first, plain, key32_, iv);
    capture_->clear();
    Bytes out;
    Error error = aesDecrypt(text, key32_, iv, out);
    EXPECT_FALSE(error) << "first byte " << int(first) << ": " << error;
    EXPECT_EQ(out, plain) << "first byte " << int(first);
    EXPECT_EQ(capture_->count(LogLevel::DEBUG, kFallbackLine), 1);
  }
}

TEST_F(EncryptionVersionTest, MinimumTwoRefusesVersionOneAtOnceButReadsVersionTwo) {
  Bytes v1 = encryptUnder(1, bytesOf("abc"), key32_, iv_);
  Bytes v2 = encryptUnder(2, bytesOf("abc"), key32_, iv_);
  setMinimumEncryptionVersion(2);
  capture_->clear();

  Bytes out;
  expectGenericInvalid(
      aesDecrypt(v1, key32_, iv_, out),
      "Encryption version error: Attempted v1 decryption when minimum encryption version is: v2");
  // No debug line at all: version 1 is refused on its marker, without a decryption attempt or a
  // fallback.
  EXPECT_EQ(capture_->count(LogLevel::DEBUG), 0);

  ASSERT_FALSE(aesDecrypt(v2, key32_, iv_, out));
  EXPECT_EQ(out, bytesOf("abc"));
}

TEST_F(EncryptionVersionTest, FlippedTagBitFallsBackAndFails) {
  Bytes v2 = encryptUnder(2, bytesOf("abc"), key32_, iv_);
  // The length stays 20, so the version 2 attempt fails on the tag and not on the size.
  v2.back() ^= 0x01;
  capture_->clear();
  Bytes out;
  Error error = aesDecrypt(v2, key32_, iv_, out);
  EXPECT_TRUE(error);
  // The caller sees the version-0 attempt's error: 20 bytes are no whole CBC block.
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(capture_->count(LogLevel::DEBUG, kFallbackLine), 1);
}

TEST_F(EncryptionVersionTest, ShortVersionTwoTextsFallBackAndTheShortestIsEmpty) {
  // A marker with fewer than 16 tag bytes cannot be version 2.
  Bytes shortText{0x02, 1, 2, 3};
  Bytes out;
  EXPECT_TRUE(aesDecrypt(shortText, key32_, iv_, out));
  EXPECT_EQ(capture_->count(LogLevel::DEBUG, kFallbackLine), 1);

  Bytes empty = encryptUnder(2, Bytes(), key32_, iv_);
  ASSERT_EQ(empty.size(), 17u);
  // Old bytes in `out` show that an empty result replaces the content and is not just left
  // unwritten.
  out.assign(3, 9);
  ASSERT_FALSE(aesDecrypt(empty, key32_, iv_, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(EncryptionVersionTest, WrongKeyOnVersionedTextGivesTheVersionZeroError) {
  // 20 bytes pad to 32, plus the marker makes 33. The fallback takes the marker as data, and 33 is
  // no multiple of 16, so version 0 must fail too.
  Bytes v1 = encryptUnder(1, bytesOf("0123456789abcdef0123"), key16_, iv_);
  Bytes out;
  Error error = aesDecrypt(v1, Bytes(16, 0x01), iv_, out);
  EXPECT_TRUE(error);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(capture_->count(LogLevel::DEBUG, kFallbackLine), 1);
}

TEST_F(EncryptionVersionTest, ShortKeyAtTheVersionZeroStepThrows) {
  Bytes v0 = encryptUnder(0, bytesOf("abc"), key16_, iv_);
  Bytes out;
  EXPECT_THROW(aesDecrypt(v0, Bytes(15, 0x5A), iv_, out), EncryptionVersionMismatchException);
  // Versioned texts fall back to version 0 first, where the short key then throws.
  Bytes v2 = encryptUnder(2, bytesOf("abc"), key32_, iv_);
  EXPECT_THROW(aesDecrypt(v2, Bytes(8, 0xA5), iv_, out), EncryptionVersionMismatchException);
}

TEST_F(EncryptionVersionTest, BadTextsAndShortIvsGiveErrorsNotCrashes) {
  Bytes text;
  ASSERT_FALSE(random(64, text));
  for (unsigned char first : {0x00, 0x01, 0x02, 0x7F}) {
    // The lengths lie around the format edges: 16 is one block, 17 the shortest version 2 text, 33
    // a marker plus two blocks. For IV lengths 0 and 16 the call only has to return, since random
    // bytes may happen to decrypt.
    for (std::size_t length : {1u, 2u, 15u, 16u, 17u, 18u, 33u}) {
      for (std::size_t ivLength : {0u, 1u, 8u, 11u, 12u, 15u, 16u}) {
        Bytes input(text.begin(), text.begin() + length);
        input[0] = first;
        Bytes out;
        Error error = aesDecrypt(input, key32_, Bytes(ivLength, 4), out);
        // Version 0 reads 16 IV bytes: a shorter non-empty IV never gets through.
        if (ivLength != 0 && ivLength < 16) {
          EXPECT_TRUE(error) << int(first) << "/" << length << "/" << ivLength;
        }
      }
    }
  }
  Bytes out;
  setMaximumEncryptionVersion(2);
  expectGenericInvalid(aesEncrypt(bytesOf("abc"), key32_, Bytes(11, 1), out),
                       "Invalid initialization vector length");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace core::system::crypto
