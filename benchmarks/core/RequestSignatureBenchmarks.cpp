// Verifying a signed request, as the launcher does once per authenticated API call: a
// 1 KiB body under 2048- and 4096-bit keys. The public key is parsed from its PEM text on
// first use only.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <core/http/Request.hpp>
#include <core/http/RequestSignature.hpp>

#include "RsaKeyPairs.hpp"

namespace {

using vx_bench::KeyPair;
using vx_bench::keysOf;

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
