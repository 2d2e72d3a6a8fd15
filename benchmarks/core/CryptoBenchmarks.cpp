// Signatures and Base64 against the OpenSSL calls they wrap, on the same input: RSA sign and
// verify of a SHA-256 digest with a 2048-bit key (the reference holds the key parsed once),
// and Base64 of 1 KiB and 64 KiB through OpenSSL's block functions.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <core/Base64.hpp>
#include <core/system/Crypto.hpp>

#include "Interleaved.hpp"
#include "RsaKeyPairs.hpp"

namespace {

// Measures RSA signatures, HMAC-SHA256 and Base64 from the core library beside direct OpenSSL
// calls on equal input. The RSA cases share one key pair, which keys() builds on first use and
// keeps as PEM text for one side and as a parsed EVP_PKEY for the other. The evp functions are the
// reference side. Each operation is timed in separate benchmarks, and RSA and Base64 also in an
// interleaved one that hands both sides to runInterleaved.
struct Keys {
  EVP_PKEY* key = nullptr;
  std::string privatePem;
  std::string publicPem;
};

// The 2048-bit pair as PEM texts for ours, parsed once for the reference.
const Keys& keys() {
  // A function-local static is built once, on the first call, and later calls return the same
  // object. The parsed key is therefore kept for the life of the process.
  static const Keys made = [] {
    const vx_bench::KeyPair& pair = vx_bench::keysOf(2048);
    Keys k;
    k.privatePem = pair.privateKey;
    k.publicPem = pair.publicKey;
    // The BIO reads straight from the string's memory without copying it, so k.privatePem must
    // stay unchanged until the BIO is freed.
    BIO* in = BIO_new_mem_buf(k.privatePem.data(), static_cast<int>(k.privatePem.size()));
    k.key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    return k;
  }();
  return made;
}

const std::string kMessage(1024, 'm');

// What rsaSign and rsaVerify do once their key is at hand.
std::string evpSign(EVP_PKEY* key, const std::string& message) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // EVP_PKEY_sign works on a finished digest, not on the message, so the hashing is done here and
  // is part of the measured time.
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(context);
  // Padding and digest type can only be set once the context has been initialised for signing.
  // Naming SHA-256 puts its identifier into the padded block, and evpVerify has to use the same
  // settings to accept the signature.
  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(context, EVP_sha256());
  // The key size is the upper limit for a signature: 256 bytes for 2048 bits.
  std::string signature(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
  // Goes in as the room available and comes back as the bytes written, which the resize below then
  // applies.
  size_t length = signature.size();
  EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(signature.data()), &length, digest,
                sizeof(digest));
  EVP_PKEY_CTX_free(context);
  signature.resize(length);
  return signature;
}

bool evpVerify(EVP_PKEY* key, const std::string& message, const std::string& signature) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(context);
  EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(context, EVP_sha256());
  int result = EVP_PKEY_verify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(), digest, sizeof(digest));
  EVP_PKEY_CTX_free(context);
  // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for other
  // errors. Testing the number for truth would take such an error as a match.
  return result == 1;
}

void BM_RsaSign_Reference(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(evpSign(keys().key, kMessage));
}
BENCHMARK(BM_RsaSign_Reference)->Unit(benchmark::kMicrosecond);

void BM_RsaSign_Ours(benchmark::State& state) {
  std::string signature;
  for (auto _ : state) {
    // The key goes in as PEM text on every call, so whatever rsaSign does to get a usable key from
    // it is part of the time.
    core::Error error = core::system::crypto::rsaSign(kMessage, keys().privatePem, &signature);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_RsaSign_Ours)->Unit(benchmark::kMicrosecond);

void BM_RsaVerify_Reference(benchmark::State& state) {
  const std::string signature = evpSign(keys().key, kMessage);
  for (auto _ : state) {
    if (!evpVerify(keys().key, kMessage, signature)) {
      state.SkipWithError("verification failed");
      break;
    }
  }
}
BENCHMARK(BM_RsaVerify_Reference)->Unit(benchmark::kMicrosecond);

void BM_RsaVerify_Ours(benchmark::State& state) {
  // Signed by the OpenSSL side, so this also checks that rsaVerify accepts a signature it did not
  // make itself.
  const std::string signature = evpSign(keys().key, kMessage);
  for (auto _ : state) {
    // True means an error here, the reverse of evpVerify, where true means a match.
    if (core::system::crypto::rsaVerify(kMessage, signature, keys().publicPem)) {
      state.SkipWithError("verification failed");
      break;
    }
  }
}
BENCHMARK(BM_RsaVerify_Ours)->Unit(benchmark::kMicrosecond);

// HMAC-SHA256 of a 1 KiB message: OpenSSL's one-shot call, which fetches the algorithm and
// sets the key every time, against ours with the keyed context kept.
void BM_HmacSha256_Reference(benchmark::State& state) {
  const std::string key(32, 'k');
  // Large enough for the longest digest OpenSSL supports; SHA-256 fills 32 bytes of it.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size(), mac, &length);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_HmacSha256_Reference);

void BM_HmacSha256_Ours(benchmark::State& state) {
  const std::string key(32, 'k');
  std::vector<unsigned char> mac;
  for (auto _ : state) {
    core::Error error = core::system::crypto::HMAC_SHA2(kMessage, key, &mac);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_HmacSha256_Ours);

// OpenSSL's block functions on their own: what ours must keep up with.
std::string evpEncode(const std::string& data) {
  // Four characters for every three bytes begun: 1024 bytes give 1026 / 3 * 4 = 1368.
  // EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  return out;
}

std::string evpDecode(const std::string& text) {
  // EVP_DecodeBlock counts padding as zero bytes: the 1368 characters made from 1024 bytes decode
  // to 1026, the last two being zeros. Callers that compare the result with the input must allow
  // for this. The text has to be valid Base64 in whole groups of four.
  std::string out(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// 131 is odd, so any 256 consecutive bytes hold each value exactly once, beginning 7, 138, 13. The
// data is the same on every run.
std::string bytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return data;
}

void BM_Base64Encode_Reference(benchmark::State& state) {
  const std::string data = bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(evpEncode(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode_Reference)->Arg(1024)->Arg(64 * 1024);

void BM_Base64Encode_Ours(benchmark::State& state) {
  const std::string data = bytes(static_cast<std::size_t>(state.range(0)));
  // Declared outside the loop, so every call gets the same string to fill, whereas evpEncode makes
  // a new one each time.
  std::string out;
  for (auto _ : state) {
    core::Error error = core::base64::encode(data, &out);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode_Ours)->Arg(1024)->Arg(64 * 1024);

void BM_Base64Decode_Reference(benchmark::State& state) {
  std::string text;
  // Encoding bytes in memory cannot fail.
  (void)core::base64::encode(bytes(static_cast<std::size_t>(state.range(0))), &text);
  for (auto _ : state)
    benchmark::DoNotOptimize(evpDecode(text));
  // Counts the decoded size, not the longer Base64 text, so encode and decode rates have the same
  // basis.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode_Reference)->Arg(1024)->Arg(64 * 1024);

void BM_Base64Decode_Ours(benchmark::State& state) {
  std::string text;
  // Encoding bytes in memory cannot fail.
  (void)core::base64::encode(bytes(static_cast<std::size_t>(state.range(0))), &text);
  std::string out;
  for (auto _ : state) {
    core::Error error = core::base64::decode(text, &out);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode_Ours)->Arg(1024)->Arg(64 * 1024);

// The same pairs alternating in batches.
void BM_RsaSignInterleaved(benchmark::State& state) {
  std::string signature;
  vx_bench::runInterleaved(
      state, 1, [&] { benchmark::DoNotOptimize(evpSign(keys().key, kMessage)); },
      [&] {
        benchmark::DoNotOptimize(
            core::system::crypto::rsaSign(kMessage, keys().privatePem, &signature));
      });
}
BENCHMARK(BM_RsaSignInterleaved)->Iterations(400);

void BM_RsaVerifyInterleaved(benchmark::State& state) {
  // One signature made ahead of the timing serves both sides.
  const std::string signature = evpSign(keys().key, kMessage);
  vx_bench::runInterleaved(
      state, 4, [&] { benchmark::DoNotOptimize(evpVerify(keys().key, kMessage, signature)); },
      [&] {
        benchmark::DoNotOptimize(
            core::system::crypto::rsaVerify(kMessage, signature, keys().publicPem));
      });
}
BENCHMARK(BM_RsaVerifyInterleaved);

// Arg: bytes; encoding, then decoding.
void BM_Base64EncodeInterleaved(benchmark::State& state) {
  const std::string data = bytes(static_cast<std::size_t>(state.range(0)));
  std::string ours;
  // 1 KiB passes 200 and 64 KiB passes 5; any argument added above 1024 would take 5 too.
  vx_bench::runInterleaved(
      state, state.range(0) <= 1024 ? 200 : 5, [&] { benchmark::DoNotOptimize(evpEncode(data)); },
      [&] {
        benchmark::DoNotOptimize(core::base64::encode(data, &ours));
        benchmark::DoNotOptimize(ours);
      });
}
BENCHMARK(BM_Base64EncodeInterleaved)->Arg(1024)->Arg(64 * 1024);

void BM_Base64DecodeInterleaved(benchmark::State& state) {
  std::string text;
  // Encoding bytes in memory cannot fail.
  (void)core::base64::encode(bytes(static_cast<std::size_t>(state.range(0))), &text);
  std::string ours;
  vx_bench::runInterleaved(
      state, state.range(0) <= 1024 ? 200 : 5, [&] { benchmark::DoNotOptimize(evpDecode(text)); },
      [&] {
        benchmark::DoNotOptimize(core::base64::decode(text, &ours));
        benchmark::DoNotOptimize(ours);
      });
}
BENCHMARK(BM_Base64DecodeInterleaved)->Arg(1024)->Arg(64 * 1024);

}  // namespace
