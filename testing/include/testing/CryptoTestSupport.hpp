// Shared pieces of the crypto, signature, key-file and cookie tests: small file helpers, the
// openssl command line through /bin/sh, and one 2048-bit key pair made by openssl per test
// program.

#ifndef TESTING_CRYPTO_TEST_SUPPORT_HPP
#define TESTING_CRYPTO_TEST_SUPPORT_HPP

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <testing/ChildProcess.hpp>
#include <testing/TestSupport.hpp>

namespace crypto_test {

using testing_support::readFile;

inline void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline unsigned fileMode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return 0;
  return info.st_mode & 07777;
}

// Single-quoted for /bin/sh.
inline std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Standard output of a shell command; throws when the command fails, with the command.
inline std::string shell(const std::string& script) {
  core::testing::ShellResult result = core::testing::runShell(script);
  if (result.status != 0)
    throw std::runtime_error("command failed: " + script);
  return result.output;
}

struct RsaKeyPair {
  testing_support::TempDir dir;
  std::string privatePath;
  std::string publicPath;
  std::string privateKey;
  std::string publicKey;
};

// Made once per test program by the openssl command line.
inline const RsaKeyPair& opensslKeyPair2048() {
  static RsaKeyPair keys;
  static const bool made = [] {
    keys.privatePath = keys.dir.file("key.pem");
    keys.publicPath = keys.dir.file("pub.pem");
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
          quote(keys.privatePath) + " 2>/dev/null && openssl pkey -in " + quote(keys.privatePath) +
          " -pubout -out " + quote(keys.publicPath));
    keys.privateKey = readFile(keys.privatePath);
    keys.publicKey = readFile(keys.publicPath);
    return true;
  }();
  (void)made;
  return keys;
}

}  // namespace crypto_test

#endif  // TESTING_CRYPTO_TEST_SUPPORT_HPP
