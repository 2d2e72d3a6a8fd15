#include <core/http/SslContextCache.hpp>
#include <core/http/SslStream.hpp>
#include <core/http/SslUtils.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ssl/context.hpp>

#include <shared_core/FilePath.hpp>

#include <core/http/Util.hpp>

#include <testing/LogCapture.hpp>
#include <testing/SslTestFixture.hpp>

using boost::asio::ssl::context;
using core::log::LogLevel;
using namespace core::http::ssl;
using test_support::handshake;
using test_support::LogCapture;
using test_support::TestCertificates;
using test_support::TlsServer;

namespace {

class SslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = std::make_unique<TestCertificates>(); }
  static void TearDownTestSuite() { certificates_.reset(); }

  static const TestCertificates& certs() { return *certificates_; }

  // A server presenting the certificate that CA number `n` signed.
  static std::unique_ptr<TlsServer> serverOf(int n, const std::vector<std::string>& extra = {}) {
    const std::string number = std::to_string(n);
    std::vector<std::string> options = {"-cert", certs().path("server" + number + ".pem"), "-key",
                                        certs().path("server" + number + ".key")};
    options.insert(options.end(), extra.begin(), extra.end());
    return std::make_unique<TlsServer>(options);
  }

  static std::unique_ptr<context> newContext() {
    return std::make_unique<context>(context::tls_client);
  }

 private:
  static std::unique_ptr<TestCertificates> certificates_;
};

std::unique_ptr<TestCertificates> SslTest::certificates_;

}  // namespace

TEST_F(SslTest, VerifiesAgainstTheGivenAuthorityText) {
  auto server = serverOf(1);
  auto ctx = newContext();
  ASSERT_TRUE(initializeSslContext(ctx.get(), true, certs().text("ca1.pem")));
  EXPECT_FALSE(handshake(*ctx, server->port()));

  // Another authority's text alone does not vouch for this server.
  auto other = newContext();
  ASSERT_TRUE(initializeSslContext(other.get(), true, certs().text("ca2.pem")));
  auto ec = handshake(*other, server->port());
  EXPECT_TRUE(ec);
  EXPECT_TRUE(core::http::util::isCertificateVerifyError(core::Error(ec, ERROR_LOCATION))) << ec;
}

TEST_F(SslTest, TextWithTwoCertificatesTrustsBoth) {
  auto server1 = serverOf(1);
  auto server2 = serverOf(2);
  auto ctx = newContext();
  ASSERT_TRUE(
      initializeSslContext(ctx.get(), true, certs().text("ca2.pem") + certs().text("ca1.pem")));
  EXPECT_FALSE(handshake(*ctx, server1->port()));
  EXPECT_FALSE(handshake(*ctx, server2->port()));
}

TEST_F(SslTest, TextWithoutCertificateIsRefused) {
  for (const std::string& text :
       {std::string("not a certificate\n"),
        std::string("-----BEGIN CERTIFICATE-----\nbm9wZQ==\n-----END CERTIFICATE-----\n")}) {
    SCOPED_TRACE(text);
    LogCapture log;
    auto ctx = newContext();
    EXPECT_FALSE(initializeSslContext(ctx.get(), true, text));
    EXPECT_TRUE(log.contains(LogLevel::ERROR,
                             "Could not add certificate authority to SSL context - is it valid?"));
    // The verification mode is set all the same.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()), SSL_VERIFY_PEER);
  }
}

TEST_F(SslTest, VerifyOffAcceptsAnyCertificate) {
  auto server = serverOf(1);
  for (const std::string& text : {std::string(), certs().text("ca2.pem"), std::string("junk")}) {
    LogCapture log;
    auto ctx = newContext();
    EXPECT_TRUE(initializeSslContext(ctx.get(), false, text));
    EXPECT_FALSE(handshake(*ctx, server->port()));
    EXPECT_TRUE(log.empty());
  }
}

TEST_F(SslTest, EmptyAuthorityMeansTheSystemStore) {
  auto server = serverOf(1);
  auto ctx = newContext();
  ASSERT_TRUE(initializeSslContext(ctx.get(), true, ""));
  auto ec = handshake(*ctx, server->port());
  ASSERT_TRUE(ec);
  EXPECT_TRUE(core::http::util::isCertificateVerifyError(core::Error(ec, ERROR_LOCATION))) << ec;
}

TEST_F(SslTest, ServerNameIsSent) {
  // The second certificate only makes s_server check the name; it is the same one.
  auto server =
      serverOf(1, {"-cert2", certs().path("server1.pem"), "-key2", certs().path("server1.key"),
                   "-servername", "good.test", "-servername_fatal"});
  auto ctx = newContext();
  ASSERT_TRUE(initializeSslContext(ctx.get(), true, certs().text("ca1.pem")));
  EXPECT_FALSE(handshake(*ctx, server->port(), "good.test"));
  auto ec = handshake(*ctx, server->port(), "bad.test");
  EXPECT_TRUE(ec);
  EXPECT_FALSE(core::http::util::isCertificateVerifyError(core::Error(ec, ERROR_LOCATION))) << ec;
}

TEST_F(SslTest, ServerNameTooLongIsLogged) {
  boost::asio::io_context io;
  auto ctx = newContext();
  SslStream stream(io, *ctx);
  LogCapture log;
  initializeSslStream(&stream, std::string(300, 'a'));
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "asio.ssl"));
  EXPECT_EQ(SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name), nullptr);
}

TEST_F(SslTest, SelfSignedCertificateDiagnostic) {
  {
    LogCapture log;
    validateSelfSignedCertificate(core::FilePath(certs().path("missing.pem")));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, LogLevel::ERROR);
    EXPECT_NE(lines[0].second.find("Failed to load certificate: could not read certificate data"),
              std::string::npos);
    EXPECT_EQ(lines[1].first, LogLevel::ERROR);
  }
  {
    // Issued by an authority: not self-signed, so nothing to say.
    LogCapture log;
    validateSelfSignedCertificate(core::FilePath(certs().path("server1.pem")));
    EXPECT_TRUE(log.empty());
  }
  {
    LogCapture log;
    validateSelfSignedCertificate(core::FilePath(certs().path("ca1.pem")));
    EXPECT_TRUE(log.contains(
        LogLevel::WARNING,
        "Self-signed certificate is not in the system CA store: " + certs().path("ca1.pem")));
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST_F(SslTest, CacheSharesOneContextPerKey) {
  SslContextCache::clearCache();
  const std::string ca = certs().text("ca1.pem");
  LogCapture log;
  auto first = SslContextCache::getContext(true, ca);
  auto again = SslContextCache::getContext(true, ca);
  auto unverified = SslContextCache::getContext(false, ca);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, unverified);
  EXPECT_TRUE(log.contains(LogLevel::DEBUG,
                           "Created new SSL context (verify=true, customCA=true) - cache size: 0"));
  EXPECT_TRUE(log.contains(
      LogLevel::DEBUG, "Created new SSL context (verify=false, customCA=true) - cache size: 1"));

  // The cached context really works, and keeps working after it leaves the cache.
  auto server = serverOf(1);
  EXPECT_FALSE(handshake(*first, server->port()));
  SslContextCache::removeCertFromCache(true, ca);
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Removed cached SSL context for: cert - cacheSize: 1"));
  EXPECT_FALSE(handshake(*first, server->port()));
  auto rebuilt = SslContextCache::getContext(true, ca);
  EXPECT_NE(rebuilt, first);

  SslContextCache::removeCertFromCache(true, "other");
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "No cached SSL context for: cert - cacheSize: 2"));
  SslContextCache::clearCache();
  SslContextCache::clearCache();
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Cleared SSL context cache"));
  SslContextCache::removeCertFromCache(false, ca);
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "No cached SSL context for: cert - cacheSize: 0"));

  for (const auto& [level, line] : log.lines())
    EXPECT_EQ(line.find("BEGIN CERTIFICATE"), std::string::npos) << line;
}

TEST_F(SslTest, CacheDoesNotKeepAFailedContext) {
  SslContextCache::clearCache();
  const std::string bad = "no certificate in here";
  LogCapture log;
  auto first = SslContextCache::getContext(true, bad);
  auto second = SslContextCache::getContext(true, bad);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  int debugLines = 0;
  int errorLines = 0;
  for (const auto& [level, line] : log.lines()) {
    if (level == LogLevel::DEBUG &&
        line.find("Error creating new SSL context - not caching (verify=true, customCA=true) - "
                  "cache size: 0") != std::string::npos)
      ++debugLines;
    if (level == LogLevel::ERROR &&
        line.find("Could not add certificate authority to SSL context") != std::string::npos)
      ++errorLines;
    EXPECT_EQ(line.find(bad), std::string::npos) << line;
  }
  EXPECT_EQ(debugLines, 2);
  EXPECT_EQ(errorLines, 2);
  // Nothing was cached: the next good key is the first one in the cache.
  SslContextCache::getContext(false, "");
  EXPECT_TRUE(log.contains(
      LogLevel::DEBUG, "Created new SSL context (verify=false, customCA=false) - cache size: 0"));
  SslContextCache::clearCache();
}
