#include <idcrest/PasswordCrypt.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <shared_core/system/Crypto.hpp>
#include <tools_common/Errors.hpp>

namespace idcrest {

namespace {

constexpr std::string_view kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kDigestSize = 64;
constexpr std::size_t kMaxSaltLength = 16;
constexpr int kMinRounds = 1000;
constexpr std::uint32_t kSaltBytes = 12;

// The digest bytes in the order the scheme writes them: its output triples, each least
// significant byte first, then the last byte alone.
constexpr std::array<std::uint8_t, kDigestSize> kIndices = {
    42, 21, 0,  1,  43, 22, 23, 2,  44, 45, 24, 3,  4,  46, 25, 26, 5,  47, 48, 27, 6,  7,
    49, 28, 29, 8,  50, 51, 30, 9,  10, 52, 31, 32, 11, 53, 54, 33, 12, 13, 55, 34, 35, 14,
    56, 57, 36, 15, 16, 58, 37, 38, 17, 59, 60, 39, 18, 19, 61, 40, 41, 20, 62, 63};

using Digest = std::array<unsigned char, kDigestSize>;

// The digest fetched once: naming it anew for each of a hash's thousands of digests would look
// it up in the provider every time.
const EVP_MD* sha512Digest() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return digest;
}

// One SHA-512 context reused for every digest of a hash; the scheme takes thousands.
class Sha512 {
 public:
  Sha512() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { begin(); }
  void begin() { EVP_DigestInit_ex2(ctx_.get(), sha512Digest(), nullptr); }
  void add(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  void add(std::string_view text) { add(text.data(), text.size()); }
  void add(const Digest& digest, std::size_t size) { add(digest.data(), size); }
  Digest finish() {
    Digest digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// `digest` repeated to `length` bytes.
std::string stretch(const Digest& digest, std::size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length)
    out.append(reinterpret_cast<const char*>(digest.data()),
               std::min(kDigestSize, length - out.size()));
  return out;
}

}  // namespace

std::string base64Crypt(std::string_view bytes) {
  std::string out;
  out.reserve((8 * bytes.size() + 5) / 6);
  auto put = [&out](std::uint32_t value, int characters) {
    for (int i = 0; i < characters; ++i, value >>= 6)
      out.push_back(kCryptAlphabet[value & 0x3f]);
  };
  auto byte = [&bytes](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3)
    put(byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16, 4);
  if (bytes.size() - at == 1)
    put(byte(at), 2);
  else if (bytes.size() - at == 2)
    put(byte(at) | byte(at + 1) << 8, 3);
  return out;
}

core::Result<std::string> sha512crypt(std::string_view password, std::string_view salt,
                                      int rounds) {
  salt = salt.substr(0, kMaxSaltLength);
  rounds = std::max(rounds, kMinRounds);
  Sha512 sha;

  sha.add(password);
  sha.add(salt);
  sha.add(password);
  const Digest alternate = sha.finish();

  sha.begin();
  sha.add(password);
  sha.add(salt);
  std::size_t left = password.size();
  for (; left > kDigestSize; left -= kDigestSize)
    sha.add(alternate, kDigestSize);
  sha.add(alternate, left);
  for (std::size_t bits = password.size(); bits > 0; bits >>= 1) {
    if ((bits & 1) != 0)
      sha.add(alternate, kDigestSize);
    else
      sha.add(password);
  }
  Digest current = sha.finish();

  sha.begin();
  for (std::size_t i = 0; i < password.size(); ++i)
    sha.add(password);
  const std::string passwordSequence = stretch(sha.finish(), password.size());

  sha.begin();
  for (std::size_t i = 0; i < 16u + current[0]; ++i)
    sha.add(salt);
  const std::string saltSequence = stretch(sha.finish(), salt.size());

  for (int round = 0; round < rounds; ++round) {
    sha.begin();
    if ((round & 1) != 0)
      sha.add(passwordSequence);
    else
      sha.add(current, kDigestSize);
    if (round % 3 != 0)
      sha.add(saltSequence);
    if (round % 7 != 0)
      sha.add(passwordSequence);
    if ((round & 1) != 0)
      sha.add(current, kDigestSize);
    else
      sha.add(passwordSequence);
    current = sha.finish();
  }

  std::string ordered(kDigestSize, '\0');
  for (std::size_t i = 0; i < kDigestSize; ++i)
    ordered[i] = static_cast<char>(current[kIndices[i]]);
  const std::string hash = base64Crypt(ordered);
  if (rounds == kDefaultCryptRounds)
    return "$6$" + std::string(salt) + "$" + hash;
  return "$6$rounds=" + std::to_string(rounds) + "$" + std::string(salt) + "$" + hash;
}

core::Result<std::string> GenerateSHA512CryptFromPassword(std::string_view password) {
  std::vector<unsigned char> random;
  const core::Error error = core::system::crypto::random(kSaltBytes, random);
  if (error)
    return core::unexpected(error);
  const std::string salt =
      base64Crypt(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  return sha512crypt(password, salt, kDefaultCryptRounds);
}

}  // namespace idcrest
