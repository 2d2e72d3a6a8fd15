// Verifying a signed request, as the launcher does once per authenticated API call: a
// 1 KiB body under 2048- and 4096-bit keys. The public key is parsed from its PEM text on
// every call, so that parse is part of what is measured.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <core/http/Request.hpp>
#include <core/http/RequestSignature.hpp>

namespace {

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

KeyPair makeKeyPair(unsigned bits) {
  KeyPair keys;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  BIO* privateOut = BIO_new(BIO_s_mem());
  BIO* publicOut = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(privateOut, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(publicOut, key);
  keys.privateKey = bioText(privateOut);
  keys.publicKey = bioText(publicOut);
  BIO_free(privateOut);
  BIO_free(publicOut);
  EVP_PKEY_free(key);
  return keys;
}

const KeyPair& keysOf(unsigned bits) {
  static const KeyPair k2048 = makeKeyPair(2048);
  static const KeyPair k4096 = makeKeyPair(4096);
  return bits == 2048 ? k2048 : k4096;
}

void BM_VerifyRequestSignature(benchmark::State& state) {
  const KeyPair& keys = keysOf(static_cast<unsigned>(state.range(0)));
  core::http::Request request;
  request.setMethod("POST");
  request.setUri("/v1/jobs");
  request.setBody(std::string(1024, 'b'));
  if (server_core::sessions::signRequest(keys.privateKey, request, false)) {
    state.SkipWithError("signing failed");
    return;
  }
  for (auto _ : state) {
    core::Error error =
        server_core::sessions::verifyRequestSignature(keys.publicKey, request, false);
    if (error) {
      state.SkipWithError("verification failed");
      break;
    }
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_VerifyRequestSignature)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
