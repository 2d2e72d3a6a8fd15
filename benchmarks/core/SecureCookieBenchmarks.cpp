// Checking a bearer token or "user-id" cookie value with the text form of readSecureCookie,
// once per request that carries one.

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/SecureCookie.hpp>
#include <core/http/Util.hpp>
#include <core/system/Crypto.hpp>

namespace {

namespace secure_cookie = core::http::secure_cookie;

// A signed value laid out as the issuers lay it out, valid for an hour.
std::string signedValue(const std::string& value) {
  const std::string expiry = core::http::util::httpDate(
      boost::posix_time::second_clock::universal_time() + boost::posix_time::hours(1));
  std::vector<unsigned char> code;
  std::string hmac;
  if (core::system::crypto::HMAC_SHA2(value + expiry, secure_cookie::getKey(), &code) ||
      core::system::crypto::base64Encode(code, hmac))
    throw std::runtime_error("could not sign the benchmark's cookie value");
  return core::http::util::urlEncode(value) + "|" + core::http::util::urlEncode(expiry) + "|" +
         core::http::util::urlEncode(hmac);
}

void BM_ReadSecureCookieText(benchmark::State& state) {
  std::string keyFile = "/tmp/vx-bench-cookie-key-XXXXXX";
  const int fd = ::mkstemp(keyFile.data());
  if (fd >= 0)
    ::close(fd);
  if (fd < 0 || secure_cookie::initializeWithKey(std::string(32, 'k'), core::FilePath(keyFile))) {
    state.SkipWithError("no key");
    return;
  }
  const std::string text = signedValue("alice:some-rpc-secret");
  for (auto _ : state) {
    std::string user = secure_cookie::readSecureCookie(text);
    if (user != "alice") {
      state.SkipWithError("check failed");
      break;
    }
    benchmark::DoNotOptimize(user);
  }
  ::unlink(keyFile.c_str());
}
BENCHMARK(BM_ReadSecureCookieText);

}  // namespace
