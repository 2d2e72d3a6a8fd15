#include <saml/sp/Metadata.hpp>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tools_common/Errors.hpp>

#include "SamlTestSupport.hpp"

namespace saml::sp {
namespace {

// Requests share one configuration and race for its one-time writes: the certificate paths
// resolved into bodies, the path defaults and the default loggers.
TEST(SharedConfig, ConcurrentRequestsResolveOnce) {
  const saml_test::Fixtures& f = saml_test::Fixtures::get();
  Config cfg;
  cfg.IDP.EntityID = "https://idp.test/metadata";
  cfg.IDP.SingleSignOnServiceURL = "https://idp.test/sso";
  cfg.IDP.SigningCertificate = f.path("idp.pem");
  cfg.SP.EncryptionKey = f.path("rsa.key");
  cfg.SP.EncryptionCertificate = f.path("rsa.pem");
  cfg.SP.NameIDFormat.value = "persistent";

  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (auto idp = IdpFactory(cfg).getIDPMetadata(); !idp)
          failures[t] = tools::errorText(idp.error());
        if (auto info = cfg.getEncryptionInfo(); !info || !info->key || !info->certificate)
          failures[t] = info ? "no key or certificate" : tools::errorText(info.error());
        if (core::Error error = cfg.findSPEncryptionOrSigningCertificate())
          failures[t] = tools::errorText(error);
        auto guard = cfg.lock();
        if (cfg.SP.GetMetadataURL() != "/metadata" || cfg.SP.GetACSURL() != "/acs")
          failures[t] = "path defaults";
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (const std::string& failure : failures)
    EXPECT_EQ(failure, "");
  EXPECT_EQ(cfg.IDP.SigningCertificate, f.body("idp.pem"));
  EXPECT_EQ(cfg.SP.EncryptionCertificate, f.body("rsa.pem"));
}

}  // namespace
}  // namespace saml::sp
