// The SHA-512 crypt that every user create, replace or patch with a password runs in the
// request (5000 rounds), against the host's crypt_r on the same password and salt. The
// "ratio" counter is the host's time over ours (above 1: ours is faster).

#include <crypt.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <idcrest/PasswordCrypt.hpp>

#include "Interleaved.hpp"

namespace {

const std::string kSalt = "Dq7lB4vZ0eXc9Gm2";

void PasswordCrypt_Sha512(benchmark::State& state) {
  const std::string password(static_cast<std::size_t>(state.range(0)), 'p');
  const std::string setting = "$6$" + kSalt + "$";
  auto data = std::make_unique<crypt_data>();
  const std::string expected = crypt_r(password.c_str(), setting.c_str(), data.get());
  if (*idcrest::sha512crypt(password, kSalt, idcrest::kDefaultCryptRounds) != expected)
    state.SkipWithError("the two hashes differ");
  vx_bench::runInterleaved(
      state, 4,
      [&] { benchmark::DoNotOptimize(crypt_r(password.c_str(), setting.c_str(), data.get())); },
      [&] {
        benchmark::DoNotOptimize(
            idcrest::sha512crypt(password, kSalt, idcrest::kDefaultCryptRounds));
      });
}
BENCHMARK(PasswordCrypt_Sha512)->Arg(8)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
