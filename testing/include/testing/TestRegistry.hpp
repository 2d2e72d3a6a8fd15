// The OCI test registries of scripts/test-registry, as tests find them: the registries.json it
// writes, named by VX_TEST_REGISTRY_FILE (which start prints) or found at the tree's default
// place. Also the trust of the test authorities through SSL_CERT_FILE, which is how the
// registry clients (default trust store) accept the test certificates.

#ifndef TESTING_TEST_REGISTRY_HPP
#define TESTING_TEST_REGISTRY_HPP

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <testing/SlurmCluster.hpp>

namespace testing_support {

inline std::string readWholeTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A password as the registry's password file holds it.
inline std::string readPasswordFile(const std::string& path) {
  std::string text = readWholeTextFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

class TestRegistries {
 public:
  explicit TestRegistries(core::json::Object root) : root_(std::move(root)) {}

  std::string ca() const { return text(root_, "ca"); }
  // skopeo's --cert-dir: the CA as "ca.crt".
  std::string certDir() const { return text(root_, "certDir"); }
  // "basic", "token" or "ecr": "url", "host", "port", "username", "passwordFile", ...
  core::json::Object registry(const std::string& which) const {
    return root_.find(which) != root_.end() ? (*root_.find(which)).getValue().getObject()
                                            : core::json::Object();
  }
  std::string value(const std::string& which, const std::string& key) const {
    return text(registry(which), key);
  }
  std::string url(const std::string& which) const { return value(which, "url"); }
  std::string password(const std::string& which) const {
    return readPasswordFile(value(which, "passwordFile"));
  }
  // The 150-repository set: repository -> tag -> labels.
  core::json::Object bulk() const {
    core::json::Value parsed;
    if (parsed.parse(readWholeTextFile(value("basic", "bulk"))) || !parsed.isObject())
      throw std::runtime_error("the test registry's bulk.json cannot be read");
    return parsed.getObject()["repositories"].getObject();
  }

 private:
  static std::string text(const core::json::Object& object, const std::string& key) {
    auto found = object.find(key);
    if (found == object.end())
      return std::string();
    const core::json::Value value = (*found).getValue();
    return value.isString() ? value.getString()
                            : (value.isInt() ? std::to_string(value.getInt()) : std::string());
  }

  core::json::Object root_;
};

// The registries, or none when scripts/test-registry was not started. `fallback` is where the
// script writes the file in this tree.
inline std::optional<TestRegistries> testRegistries(const std::string& fallback) {
  const char* named = std::getenv("VX_TEST_REGISTRY_FILE");
  const std::string file = named != nullptr && *named != '\0' ? named : fallback;
  struct stat info {};
  if (file.empty() || ::stat(file.c_str(), &info) != 0)
    return std::nullopt;
  core::json::Value parsed;
  if (parsed.parse(readWholeTextFile(file)) || !parsed.isObject())
    return std::nullopt;
  return TestRegistries(parsed.getObject());
}

// Makes the default trust store of this process the given authorities (PEM files), through
// SSL_CERT_FILE. The store is read once, when the first verifying TLS context without an
// authority of its own is made, so every test of a program that needs this asks for all the
// authorities it will ever need before its first such request; later calls add nothing.
inline void trustTestAuthorities(const std::vector<std::string>& caFiles) {
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (done)
    return;
  done = true;
  std::string bundle;
  for (const std::string& file : caFiles) {
    if (!file.empty())
      bundle += readWholeTextFile(file) + "\n";
  }
  static char path[] = "/tmp/vx-test-trust-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0)
    throw std::runtime_error("cannot make the trust bundle");
  std::ofstream(path) << bundle;
  ::close(fd);
  // Removed when the test program exits (forked children leave through _exit and keep it).
  std::atexit([] { ::unlink(path); });
  ::setenv("SSL_CERT_FILE", path, 1);
}

}  // namespace testing_support

// Declares `var` as the test registries; skips the test visibly when none run, and fails it
// where the services must be there.
#define VX_REQUIRE_TEST_REGISTRY(var, fallback)                                                 \
  auto var##Found = ::testing_support::testRegistries(fallback);                                \
  if (!var##Found) {                                                                            \
    if (::testing_support::testServicesRequired())                                              \
      FAIL() << "the test registries (scripts/test-registry start) are not running: no "        \
                "VX_TEST_REGISTRY_FILE and no "                                                 \
             << (fallback);                                                                     \
    GTEST_SKIP() << "needs the test registries: eval \"$(scripts/test-registry start)\" first"; \
  }                                                                                             \
  const ::testing_support::TestRegistries& var = *var##Found

#endif  // TESTING_TEST_REGISTRY_HPP
