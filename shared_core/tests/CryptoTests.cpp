/*
 * Tests the crypto functions against known texts, published vectors, round trips over random data
 * and the openssl tool, which must be installed. An Error counts as true when it holds a failure,
 * hence ASSERT_FALSE around calls that must succeed. Two kinds of failure are told apart: a
 * generic EINVAL with a fixed message for arguments refused up front, and a system error for data
 * that turns out bad. OpenSSL queues its errors per thread, so tests that provoke them drain the
 * queue afterwards to keep leftovers from later tests.
 */
#include <shared_core/system/Crypto.hpp>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include "CryptoTestSupport.hpp"

namespace core::system::crypto {
namespace {

using crypto_test::Bytes;
using crypto_test::bytesOf;
using crypto_test::fromHex;
using crypto_test::ScopedLogCapture;
using crypto_test::toHex;
using log::LogLevel;

// Leaves the calling thread's OpenSSL error queue empty.
void drainCryptoErrors() {
  // A pending error comes back as EBADMSG and is taken off the queue; the empty queue gives
  // EOPNOTSUPP, which ends the loop. That last call logs a warning, so draining belongs before a
  // log capture starts or after its last check.
  while (getLastCryptoError(ERROR_LOCATION).getCode() == EBADMSG) {
  }
}

using crypto_test::expectGenericInvalid;

// ---------------------------------------------------------------------------------------------
// OpenSSL error queue

TEST(CryptoErrors, EmptyQueueGivesNotSupportedAndOneWarning) {
  drainCryptoErrors();
  ScopedLogCapture capture("crypto-empty-queue");

  Error error = getLastCryptoError(ERROR_LOCATION);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), EOPNOTSUPP);
  EXPECT_EQ(error.getProperty("description"), "getLastCryptoError called with no pending error");
  EXPECT_EQ(capture->count(LogLevel::WARNING, "getLastCryptoError called with no pending error"),
            1);

  // Only the warning that a second call logs is checked here.
  (void)getLastCryptoError(ERROR_LOCATION);
  // Two in total: one from the checked call and one from the call just above.
  EXPECT_EQ(capture->count(LogLevel::WARNING), 2);
}

TEST(CryptoErrors, PendingErrorGivesBadMessageWithOpensslText) {
  drainCryptoErrors();
  // A wrong key makes the CBC padding check fail, which OpenSSL reports on the queue.
  Bytes key(16, 0x11), wrongKey(16, 0x22), iv(16, 0x33);
  Bytes plain = bytesOf("a secret of some length");
  // CBC padding adds 1 to 16 bytes, so 16 spare bytes are enough. Here 23 bytes of text become 32
  // of the 39 provided.
  Bytes cipher(plain.size() + 16);
  int count = 0;
  ASSERT_FALSE(
      v1::aesEncrypt(plain.data(), static_cast<int>(plain.size()), key, iv, count, cipher.data()));
  // Cut to the length really written, as decryption must not see the unused rest of the buffer.
  cipher.resize(count);

  ScopedLogCapture capture("crypto-pending-error");
  Bytes out(cipher.size());
  // Fixed key, IV and text give the same outcome on each run. A random wrong key would, about once
  // in 256 tries, leave valid-looking padding, and the decryption would succeed.
  Error error = v1::aesDecrypt(cipher.data(), count, wrongKey, iv, out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.getName(), "system");
  EXPECT_EQ(error.getCode(), EBADMSG);
  // Only a fragment is looked for, since the rest of OpenSSL's message can differ between its
  // versions.
  EXPECT_NE(error.getProperty("description").find("bad decrypt"), std::string::npos)
      << error.getProperty("description");
  EXPECT_LT(error.getProperty("description").size(), 250u);
  EXPECT_EQ(capture->count(LogLevel::WARNING), 0);
  // Comes after the warning count because the capture is still active and draining logs a warning
  // of its own.
  drainCryptoErrors();
}

// ---------------------------------------------------------------------------------------------
// Base64 through OpenSSL

TEST(CryptoBase64, EncodeKnownTexts) {
  // Covers the three remainders modulo 3: three bytes need no '=', two need one, one needs two.
  // The last case yields '+' and '/', the two symbols that are neither letters nor digits.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"\xFB\xFF", "+/8="}};
  for (const auto& [plain, encoded] : cases) {
    // Starts filled to show that encoding replaces the old text, even when the input is empty.
    std::string out = "previous";
    ASSERT_FALSE(base64Encode(bytesOf(plain), out)) << plain;
    EXPECT_EQ(out, encoded) << plain;
  }
}

TEST(CryptoBase64, LongInputIsOneLineAndRoundTrips) {
  Bytes data;
  ASSERT_FALSE(random(3001, data));
  std::string text;
  ASSERT_FALSE(base64Encode(data, text));
  // 3001 bytes are 1000 full groups of three and one byte over, so 1001 groups of four characters,
  // 4004 in all.
  EXPECT_EQ(text.size(), 4u * 1001u);
  // OpenSSL's base64 filter breaks lines after 64 characters unless told otherwise, which short
  // inputs would not reveal.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  Bytes back;
  ASSERT_FALSE(base64Decode(text, back));
  EXPECT_EQ(back, data);
}

TEST(CryptoBase64, RoundTripsEveryShortLength) {
  // Up to 70 passes the 64-character line length: 48 bytes encode to exactly 64 characters, 49 to
  // 68.
  for (std::uint32_t n = 1; n <= 70; ++n) {
    Bytes data;
    ASSERT_FALSE(random(n, data));
    std::string text;
    // Uses the pointer and length form, where the other tests pass the vector.
    ASSERT_FALSE(base64Encode(data.data(), static_cast<int>(n), text));
    Bytes back;
    ASSERT_FALSE(base64Decode(text, back)) << text;
    EXPECT_EQ(back, data) << "length " << n;
  }
}

TEST(CryptoBase64, DecodeEmptyLeavesOutputAndTextFormAppends) {
  Bytes out{1, 2, 3};
  // Empty text succeeds and leaves the output as it was, unlike text of white space alone, which
  // the malformed cases below expect to be refused.
  EXPECT_FALSE(base64Decode(std::string(), out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));

  std::string text = "prefix:";
  // The string form adds to what is already there, so a caller who wants only the decoded text
  // must pass an empty string.
  ASSERT_FALSE(base64Decode("YWJj", text));
  EXPECT_EQ(text, "prefix:abc");
}

TEST(CryptoBase64, WhiteSpaceIsSkipped) {
  // White space stands at the ends and also inside a group of four characters.
  const std::string inputs[] = {"YWJj\n", "YWJj\r\n", " YW Jj\t", "YW\nJj"};
  for (const auto& input : inputs) {
    Bytes out;
    ASSERT_FALSE(base64Decode(input, out)) << toHex(bytesOf(input));
    EXPECT_EQ(out, bytesOf("abc")) << toHex(bytesOf(input));
  }
}

// Text the filter would quietly turn into other bytes, or into nothing.
TEST(CryptoBase64, MalformedTextIsIllegalSequence) {
  // Mixes foreign characters, the URL-safe '-' and '_', padding alone or in the wrong place, white
  // space alone and incomplete groups. The explicit length 4 keeps the NUL byte, at which the
  // string would otherwise end.
  const std::string inputs[] = {"YW*j",         "YWJj!", std::string("YW\0j", 4),
                                "\xC3\xA9YWJj", "====",  "\n",
                                "   ",          "Y-_8",  "A===",
                                "YW=j",         "=YWJ",  "YWJj====",
                                "YQ==YWJj",     "YWJjY", "YWJj=",
                                "YQ",           "Y",     "YWJ",
                                "YWJjYWJj=YWJj"};
  for (const auto& input : inputs) {
    Bytes out{9, 9};
    Error error = base64Decode(input, out);
    // Inputs are shown as hex because some hold a NUL, line breaks or bytes outside ASCII.
    ASSERT_TRUE(error) << toHex(bytesOf(input));
    EXPECT_EQ(error.getName(), "system") << toHex(bytesOf(input));
    EXPECT_EQ(error.getCode(), EILSEQ) << toHex(bytesOf(input));

    std::string text = "kept";
    EXPECT_TRUE(base64Decode(input, text));
    // Since this form appends, a failed decode must add nothing to the caller's text.
    EXPECT_EQ(text, "kept");
  }
}

TEST(CryptoBase64, InvalidCharacterNamesItsOffset) {
  Bytes out;
  Error error = base64Decode("YWJj*A==", out);
  ASSERT_TRUE(error);
  // The offset counts from zero, so the '*' after the four characters of "YWJj" is at 4. The
  // property holds it as text.
  EXPECT_EQ(error.getProperty("offset"), "4");
}

// ---------------------------------------------------------------------------------------------
// Random bytes

TEST(CryptoRandom, SizesTheOutput) {
  Bytes out{1, 2, 3};
  // Asking for no bytes still succeeds and discards the old contents.
  ASSERT_FALSE(random(0, out));
  EXPECT_TRUE(out.empty());

  Bytes first, second;
  ASSERT_FALSE(random(32, first));
  ASSERT_FALSE(random(32, second));
  EXPECT_EQ(first.size(), 32u);
  // Two honest 32-byte draws are equal with a chance of 1 in 2^256, so a match means the bytes are
  // not random.
  EXPECT_NE(first, second);
}

// ---------------------------------------------------------------------------------------------
// PBKDF2

TEST(CryptoPbkdf2, RefusesShortSaltsAndFewIterations) {
  struct Case {
    std::size_t saltLength;
    int iterations;
    std::string message;
  };
  // The limits are 16 salt bytes and 1000 iterations; 15 and 999 lie just below them.
  const Case cases[] = {{15, 1000, "Invalid salt length"},
                        {15, 999, "Invalid salt length"},  // the salt is checked first
                        {0, 100000, "Invalid salt length"},
                        {16, 999, "Iteration count too low"},
                        {16, 0, "Iteration count too low"},
                        {16, -5, "Iteration count too low"}};
  for (const auto& c : cases) {
    // Starts with eight bytes so that an empty key afterwards shows the refusal itself cleared it.
    Bytes key(8, 0xAA);
    Error error = PBKDF2_HMAC_SHA256("password", Bytes(c.saltLength, 0x01), key, 32, c.iterations);
    // expectGenericInvalid does not know the case, so the trace adds it to its failure messages.
    SCOPED_TRACE("salt " + std::to_string(c.saltLength) + ", iterations " +
                 std::to_string(c.iterations));
    expectGenericInvalid(error, c.message);
    EXPECT_TRUE(key.empty());
  }
}

// Derives with the openssl command-line tool; the key as lower-case hex.
std::string cliPbkdf2(const std::string& password, const Bytes& salt, int keyLength,
                      int iterations) {
  testing_support::TempDir dir;
  // The key is written to a file because runOpenssl returns just the exit status.
  std::string outPath = dir.file("key");
  int status = crypto_test::runOpenssl(
      {"kdf", "-keylen", std::to_string(keyLength), "-kdfopt", "digest:SHA256", "-kdfopt",
       "pass:" + password, "-kdfopt", "hexsalt:" + toHex(salt), "-kdfopt",
       "iter:" + std::to_string(iterations), "-out", outPath, "PBKDF2"});
  // The message takes the place of the key, so the caller's comparison fails and prints the
  // reason.
  if (status != 0)
    return "openssl kdf exited with " + std::to_string(status);
  // The tool prints "AB:CD:...".
  std::string hex;
  // Keeps the hex digits, dropping colons and the line end, and lowers their case to match toHex.
  // The unsigned type matters: isxdigit and tolower are undefined for negative char values.
  for (unsigned char c : crypto_test::readFile(outPath)) {
    if (std::isxdigit(c))
      hex.push_back(static_cast<char>(std::tolower(c)));
  }
  return hex;
}

TEST(CryptoPbkdf2, MatchesTheOpensslTool) {
  struct Case {
    std::string password;
    std::size_t saltLength;
    int keyLength;
    int iterations;
  };
  // SHA-256 gives 32 bytes per PBKDF2 block, so the key lengths cover one whole block, half a
  // block and two blocks.
  const Case cases[] = {
      {"password", 16, 32, 1000}, {"correct horse", 24, 16, 4096}, {"p", 16, 64, 1001}};
  for (const auto& c : cases) {
    Bytes salt;
    ASSERT_FALSE(random(static_cast<std::uint32_t>(c.saltLength), salt));
    Bytes key;
    ASSERT_FALSE(PBKDF2_HMAC_SHA256(c.password, salt, key, c.keyLength, c.iterations));
    EXPECT_EQ(key.size(), static_cast<std::size_t>(c.keyLength));
    EXPECT_EQ(toHex(key), cliPbkdf2(c.password, salt, c.keyLength, c.iterations))
        << c.password << " " << c.iterations;
  }
}

// ---------------------------------------------------------------------------------------------
// AES-128-CBC

// Encrypts or decrypts with `openssl enc -aes-128-cbc`.
Bytes cliAes128Cbc(bool encrypt, const Bytes& input, const Bytes& key, const Bytes& iv) {
  testing_support::TempDir dir;
  crypto_test::writeFile(dir.file("in"), input);
  // With -K and -iv the tool uses the raw key and IV and derives nothing from a password, so its
  // output is bare ciphertext with no salt header and can be compared directly.
  int status =
      crypto_test::runOpenssl({"enc", "-aes-128-cbc", encrypt ? "-e" : "-d", "-K", toHex(key),
                               "-iv", toHex(iv), "-in", dir.file("in"), "-out", dir.file("out")});
  // ASSERT cannot be used here, as it returns without a value; after a failure the function goes
  // on and returns whatever the file holds.
  EXPECT_EQ(status, 0);
  return crypto_test::readFile(dir.file("out"));
}

// Gives the ciphertext cut to its real length; a failure is recorded as a test failure and does
// not stop the caller.
Bytes encryptV1(const Bytes& plain, const Bytes& key, const Bytes& iv) {
  Bytes out(plain.size() + 16);
  int count = 0;
  Error error =
      v1::aesEncrypt(plain.data(), static_cast<int>(plain.size()), key, iv, count, out.data());
  EXPECT_FALSE(error) << error;
  out.resize(count);
  return out;
}

TEST(CryptoAesV1, CiphertextSizesFollowThePadding) {
  Bytes key(16, 0x42), iv(16, 0x24);
  EXPECT_EQ(encryptV1(Bytes(), key, iv).size(), 16u);
  EXPECT_EQ(encryptV1(Bytes(15, 'x'), key, iv).size(), 16u);
  // Padding is added even to a full block, since decryption needs a last byte that states its
  // length: 15 bytes take 1 and stay at 16, while 16 bytes take 16 and grow to 32.
  EXPECT_EQ(encryptV1(Bytes(16, 'x'), key, iv).size(), 32u);
  EXPECT_EQ(encryptV1(Bytes(17, 'x'), key, iv).size(), 32u);
}

TEST(CryptoAesV1, MatchesTheOpensslToolBothWays) {
  // Zero, both sides of the 16-byte block edge, and several blocks with a partial one at the end.
  for (std::size_t length : {0u, 1u, 15u, 16u, 33u, 200u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    Bytes key, iv, plain;
    ASSERT_FALSE(random(16, key));
    ASSERT_FALSE(random(16, iv));
    ASSERT_FALSE(random(static_cast<std::uint32_t>(length), plain));

    Bytes ours = encryptV1(plain, key, iv);
    // CBC has no randomness beyond key and IV, so both implementations must give identical bytes.
    EXPECT_EQ(toHex(ours), toHex(cliAes128Cbc(true, plain, key, iv)));

    Bytes theirs = cliAes128Cbc(true, plain, key, iv);
    // Sized for the ciphertext; decryption must shrink it to the plaintext, from 48 to 33 bytes
    // for length 33.
    Bytes out(theirs.size());
    ASSERT_FALSE(v1::aesDecrypt(theirs.data(), static_cast<int>(theirs.size()), key, iv, out));
    EXPECT_EQ(out, plain);
    EXPECT_EQ(cliAes128Cbc(false, ours, key, iv), plain);
  }
}

TEST(CryptoAesV1, ReadsOnlyTheLeadingKeyAndIvBytes) {
  Bytes key(16, 0x42), iv(16, 0x24);
  Bytes longKey(key), longIv(iv);
  // Growing keeps the first 16 bytes and fills the rest, so equal ciphertexts show that the added
  // bytes play no part.
  longKey.resize(40, 0xEE);
  longIv.resize(256, 0xDD);
  Bytes plain = bytesOf("same text");
  EXPECT_EQ(encryptV1(plain, longKey, longIv), encryptV1(plain, key, iv));
}

TEST(CryptoAesV1, RefusesShortKeysAndIvsBeforeOpenssl) {
  Bytes plain = bytesOf("text");
  struct Case {
    Bytes key;
    Bytes iv;
    std::string message;
  };
  // An empty IV is missing here on purpose: it is accepted, as the next test shows, while one that
  // is present but under 16 bytes is refused.
  const Case cases[] = {{Bytes(15, 1), Bytes(16, 2), "Invalid key length"},
                        {Bytes(), Bytes(16, 2), "Invalid key length"},
                        {Bytes(16, 1), Bytes(8, 2), "Invalid initialization vector length"},
                        {Bytes(16, 1), Bytes(15, 2), "Invalid initialization vector length"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key.size()) + ", iv " + std::to_string(c.iv.size()));
    Bytes out(plain.size() + 16);
    // Starts nonzero to show that a refused call resets it.
    int count = 7;
    expectGenericInvalid(v1::aesEncrypt(plain.data(), static_cast<int>(plain.size()), c.key, c.iv,
                                        count, out.data()),
                         c.message);
    EXPECT_EQ(count, 0);

    Bytes decrypted(32);
    // The buffer holds no real ciphertext, which does not matter: the key or IV length must be
    // refused before the data is looked at.
    expectGenericInvalid(v1::aesDecrypt(out.data(), 16, c.key, c.iv, decrypted), c.message);
  }
}

TEST(CryptoAesV1, EmptyIvMeansNoIv) {
  Bytes key(16, 0x42);
  Bytes plain = bytesOf("no iv given");
  Bytes cipher = encryptV1(plain, key, Bytes());
  Bytes out(cipher.size());
  // Both directions must treat a missing IV alike, or the first block would not come back as it
  // was.
  ASSERT_FALSE(v1::aesDecrypt(cipher.data(), static_cast<int>(cipher.size()), key, Bytes(), out));
  EXPECT_EQ(out, plain);
}

TEST(CryptoAesV1, CorruptedCiphertextFails) {
  Bytes key(16, 0x42), iv(16, 0x24);
  Bytes cipher = encryptV1(bytesOf("sixteen bytes!!!"), key, iv);
  // The 16-byte text encrypts to 32 bytes, so the cuts leave 31, 17 and 15. None is a multiple of
  // the block size, so decryption fails whatever the padding holds.
  for (std::size_t cut : {1u, 15u, 17u}) {
    Bytes out(cipher.size());
    EXPECT_TRUE(v1::aesDecrypt(cipher.data(), static_cast<int>(cipher.size() - cut), key, iv, out))
        << "cut " << cut;
  }
  drainCryptoErrors();
}

// ---------------------------------------------------------------------------------------------
// AES-256-GCM, against test case 16 of the GCM specification's test vectors (256-bit key,
// 96-bit IV, 20 bytes of additional data).

const std::string kGcmKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const std::string kGcmIv = "cafebabefacedbaddecaf888";
// 60 bytes, three full blocks and one of 12, so the vector also covers a partial last block.
const std::string kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const std::string kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const std::string kGcmCipher =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662";
const std::string kGcmTag = "76fc6ece0f4e1768cddf8853bb2d551b";

TEST(CryptoAesV2, EncryptReproducesThePublishedVector) {
  Bytes key = fromHex(kGcmKey), iv = fromHex(kGcmIv), plain = fromHex(kGcmPlain),
        aad = fromHex(kGcmAad);
  // GCM does not pad, so unlike CBC the output needs no spare room.
  Bytes out(plain.size());
  // The caller sizes the tag; encryption fills it and refuses one that is too short.
  Bytes tag(16, 0);
  int count = 0;
  ASSERT_FALSE(v2::aesEncrypt(plain.data(), static_cast<int>(plain.size()), key, iv, aad.data(),
                              static_cast<int>(aad.size()), tag, count, out.data()));
  EXPECT_EQ(count, static_cast<int>(plain.size()));
  EXPECT_EQ(toHex(out), kGcmCipher);
  EXPECT_EQ(toHex(tag), kGcmTag);
}

// Holds the arguments of a decryption that succeeds, so a test can alter one of them and see the
// effect of that change alone.
struct GcmDecryption {
  Bytes key = fromHex(kGcmKey);
  Bytes iv = fromHex(kGcmIv);
  Bytes aad = fromHex(kGcmAad);
  Bytes cipher = fromHex(kGcmCipher);
  Bytes tag = fromHex(kGcmTag);

  Error run(Bytes& out) const {
    // Filled with a marker, so an empty output after a failure must be the work of aesDecrypt.
    out.assign(cipher.size(), 0xCC);
    return v2::aesDecrypt(cipher.data(), static_cast<int>(cipher.size()), key, iv, aad.data(),
                          static_cast<int>(aad.size()), tag.data(), static_cast<int>(tag.size()),
                          out);
  }
};

TEST(CryptoAesV2, DecryptReproducesThePublishedVector) {
  GcmDecryption d;
  Bytes out;
  ASSERT_FALSE(d.run(out));
  EXPECT_EQ(toHex(out), kGcmPlain);
}

TEST(CryptoAesV2, AnyAlterationFailsWithEmptyOutput) {
  struct Case {
    std::string what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*alter)(GcmDecryption&);
  };
  const Case cases[] = {
      {"ciphertext bit", [](GcmDecryption& d) { d.cipher[5] ^= 0x01; }},
      {"tag bit", [](GcmDecryption& d) { d.tag[15] ^= 0x80; }},
      {"additional data", [](GcmDecryption& d) { d.aad[0] ^= 0x01; }},
      {"missing additional data", [](GcmDecryption& d) { d.aad.clear(); }},
      {"key", [](GcmDecryption& d) { d.key[31] ^= 0x01; }},
      {"iv", [](GcmDecryption& d) { d.iv[0] ^= 0x01; }},
  };
  for (const auto& c : cases) {
    // A new object per case, so that alterations do not add up.
    GcmDecryption d;
    c.alter(d);
    Bytes out;
    Error error = d.run(out);
    EXPECT_TRUE(error) << c.what;
    // The altered values keep acceptable lengths, so they pass the argument checks and fail at the
    // tag, which gives a system error and not the generic one.
    EXPECT_EQ(error.getName(), "system") << c.what;
    // GCM produces plaintext before the tag can be checked, so a failed check must not leave
    // unverified bytes with the caller.
    EXPECT_TRUE(out.empty()) << c.what;
  }
  drainCryptoErrors();
}

TEST(CryptoAesV2, RefusesShortKeysIvsAndTagsBeforeOpenssl) {
  Bytes plain = bytesOf("text");
  struct Case {
    Bytes key;
    Bytes iv;
    std::size_t tagLength;
    std::string message;
  };
  // The key must have 32 bytes, so a 16-byte AES-128 key is refused too; the IV needs 12, and 11
  // is just short.
  const Case cases[] = {
      {Bytes(31, 1), Bytes(12, 2), 16, "Invalid key length"},
      {Bytes(16, 1), Bytes(12, 2), 16, "Invalid key length"},
      {Bytes(32, 1), Bytes(8, 2), 16, "Invalid initialization vector length"},
      {Bytes(32, 1), Bytes(11, 2), 16, "Invalid initialization vector length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.key.size()) + "/" +
                 std::to_string(c.iv.size()));
    Bytes out(plain.size());
    Bytes tag(c.tagLength, 0);
    int count = 3;
    expectGenericInvalid(v2::aesEncrypt(plain.data(), static_cast<int>(plain.size()), c.key, c.iv,
                                        nullptr, 0, tag, count, out.data()),
                         c.message);
    EXPECT_EQ(count, 0);

    // Filled beforehand to show that a refusal empties the output.
    Bytes decrypted(4, 0xAA);
    expectGenericInvalid(v2::aesDecrypt(out.data(), 4, c.key, c.iv, nullptr, 0, tag.data(),
                                        static_cast<int>(c.tagLength), decrypted),
                         c.message);
    EXPECT_TRUE(decrypted.empty());
  }
}

TEST(CryptoAesV2, EncryptionNeedsRoomForTheWholeTag) {
  Bytes key(32, 1), iv(12, 2), plain = bytesOf("text"), out(4);
  // One byte short of the 16 that encryption writes.
  Bytes tag(15, 0);
  int count = 3;
  expectGenericInvalid(v2::aesEncrypt(plain.data(), 4, key, iv, nullptr, 0, tag, count, out.data()),
                       "Invalid tag length");
  EXPECT_EQ(count, 0);
  // The refused call must not have written part of a tag.
  EXPECT_EQ(tag, Bytes(15, 0));

  Bytes decrypted(4);
  // 17 is one above the longest GCM tag. The buffer has just 15 bytes, so the refusal must come
  // before the tag is read.
  expectGenericInvalid(
      v2::aesDecrypt(out.data(), 4, key, iv, nullptr, 0, tag.data(), 17, decrypted),
      "Invalid tag length");
  // A valid length does not make up for a null tag pointer.
  expectGenericInvalid(v2::aesDecrypt(out.data(), 4, key, iv, nullptr, 0, nullptr, 16, decrypted),
                       "Invalid tag length");
}

TEST(CryptoAesV2, EmptyPlaintextHasATagOnly) {
  Bytes key(32, 0x07), iv(12, 0x08);
  Bytes tag(16, 0);
  int count = 0;
  // Null data pointers are accepted when their lengths are zero.
  ASSERT_FALSE(v2::aesEncrypt(nullptr, 0, key, iv, nullptr, 0, tag, count, nullptr));
  EXPECT_EQ(count, 0);
  // The tag depends on key and IV even without data; a change from the zero fill shows it was
  // written.
  EXPECT_NE(tag, Bytes(16, 0));

  Bytes out;
  // Succeeds only if the tag verifies, so the check also runs when there is nothing to decrypt.
  ASSERT_FALSE(v2::aesDecrypt(nullptr, 0, key, iv, nullptr, 0, tag.data(), 16, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace core::system::crypto
