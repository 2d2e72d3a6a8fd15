/*
 * Puts the parts that requests share under several threads at once: the configuration, the login
 * flow of a running service and the ID cache. Threads write their results into slots of their own,
 * and the test reads them after joining, so the tests need no lock for their bookkeeping. The
 * login tests drive an in-process service over HTTP, while the other two call the classes
 * directly. Expectations are limited to what holds for every interleaving, such as the number of
 * logins, and not which thread wins.
 */
#include <saml/sp/Metadata.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <saml/cmd/Front.hpp>
#include <saml/sp/IdCache.hpp>
#include <tools_common/Errors.hpp>

#include "ResponseCrafter.hpp"
#include "SamlFlowSupport.hpp"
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
  // Starts as a file path and is expected to hold the file's body at the end, so the first
  // resolution rewrites the field that the other threads are reading.
  cfg.IDP.SigningCertificate = f.path("idp.pem");
  cfg.SP.EncryptionKey = f.path("rsa.key");
  cfg.SP.EncryptionCertificate = f.path("rsa.pem");
  cfg.SP.NameIDFormat.value = "persistent";

  constexpr int kThreads = 4;
  // Sized before the threads start, so no slot moves while they run. Each thread writes only its
  // own slot, and a later failure replaces an earlier one.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // A new factory on each pass works on the same configuration, so 4 threads with 5 passes
        // give 20 calls. Those that come after the resolution meet a body where the path was and
        // must succeed as well.
        if (auto idp = IdpFactory(cfg).getIDPMetadata(); !idp)
          failures[t] = tools::errorText(idp.error());
        if (auto info = cfg.getEncryptionInfo(); !info || !info->key || !info->certificate)
          failures[t] = info ? "no key or certificate" : tools::errorText(info.error());
        if (core::Error error = cfg.findSPEncryptionOrSigningCertificate())
          failures[t] = tools::errorText(error);
        // The two getters write missing path defaults back into the configuration, so the lock is
        // held around them until the pass ends.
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
  // Read without the lock, which is fine only because all threads have been joined.
  EXPECT_EQ(cfg.IDP.SigningCertificate, f.body("idp.pem"));
  EXPECT_EQ(cfg.SP.EncryptionCertificate, f.body("rsa.pem"));
}

// The browser's posting and a replay of the same response race: one login, and the other
// finds its request gone, whichever step it reached.
TEST(ConcurrentPostings, OneSolicitedResponseLogsInOnce) {
  testing_support::TempDir dir;
  saml_test::InProcessSaml saml;
  saml_test::serveAgainstCraftedIdp(saml, dir);
  const saml_test::Merrid merrid(saml.endpoint());
  const std::string lost = "`InResponseTo` does not match any of the possible request IDs";
  // Depending on timing, the losing post gets one of two answers. This one is compared as the
  // whole body, while `lost` is searched for inside a longer one.
  const std::string unknown = cmd::errorReply("unknown request ID specified");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string state = "state-" + std::to_string(round);
    const saml_test::HttpReply start = merrid.startLogin("state=" + state);
    ASSERT_EQ(start.status, 301);
    // The login start passes its request ID to the identity provider as RelayState, and the
    // crafted response must name the same ID to count as solicited.
    const std::string requestID =
        firstValue(saml_test::queryOf(start.header("Location")), "RelayState");
    saml_test::CraftedResponse r = saml_test::CraftedResponse::at(saml.clock.now());
    // New IDs in each round, such as _r0 and _a0 and then _r1 and _a1, keep a response from being
    // taken for a replay of an earlier round.
    r.responseId = "_r" + std::to_string(round);
    r.assertionId = "_a" + std::to_string(round);
    r.inResponseTo = requestID;
    r.confirmationInResponseTo = requestID;
    // Encoded once, so both threads post identical bytes.
    const std::string encoded = saml_test::base64(saml_test::craftXml(r));

    std::string bodies[2];
    std::thread posts[2];
    for (int i = 0; i < 2; ++i)
      posts[i] = std::thread([&, i] { bodies[i] = merrid.postResponse(encoded, requestID).body; });
    for (std::thread& post : posts)
      post.join();
    int logins = 0;
    for (const std::string& body : bodies) {
      if (body.find("\"error\":\"\"") != std::string::npos) {
        // The winner must also get back the state of its own round.
        ++logins;
        EXPECT_NE(body.find("\"state\":\"" + state + "\""), std::string::npos) << body;
      } else {
        EXPECT_TRUE(body == unknown || body.find(lost) != std::string::npos) << body;
      }
    }
    // Zero would mean that both posts lost the request, and two that the replay was accepted.
    EXPECT_EQ(logins, 1) << bodies[0] << "\n" << bodies[1];
  }
}

TEST(ConcurrentLogins, EveryStartGetsARequestIDOfItsOwn) {
  testing_support::TempDir dir;
  saml_test::InProcessSaml saml;
  // The cache is limited to 40 entries, fewer than the 4 x 12 = 48 logins started below.
  saml_test::serveAgainstCraftedIdp(saml, dir, saml_test::craftedIdpMetadata(),
                                    CacheConfig{std::chrono::seconds(900), 40});
  const saml_test::Merrid merrid(saml.endpoint());
  // One request first, before the logins race each other.
  ASSERT_EQ(merrid.send("GET", "/saml/metadata").status, 200);
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  std::vector<std::vector<int>> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        statuses[t].push_back(merrid.startLogin("state=t" + std::to_string(t)).status);
    });
  for (std::thread& thread : threads)
    thread.join();
  int started = 0;
  for (const auto& list : statuses)
    for (int status : list)
      started += status == 301 ? 1 : 0;
  // 48 starts for 40 places: the rest are refused (status 200 with the error).
  EXPECT_EQ(started, 40);
  // Two starts with the same ID would leave fewer than 40 distinct entries for the 40 redirects
  // counted above.
  const std::vector<std::string> ids = saml.cache().getIds();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 40u);
}

// The cleaning task runs beside the requests that add and take entries.
TEST(IdCacheCleaner, TicksRemoveExpiredEntriesWhileRequestsRun) {
  saml_test::TestClock clock;
  // Entries live 60 seconds on the test clock, while the cleaner ticks every 5 real milliseconds.
  IdCache cache(CacheConfig{std::chrono::seconds(60), 1000}, clock.clock(),
                std::chrono::milliseconds(5));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Only even entries are taken back, so the odd ones stay behind for the cleaner. A refused
        // put, for instance when the 1000 places are full, skips the take.
        if (cache.putState(id, "s") && i % 2 == 0)
          (void)cache.getState(id);
        (void)cache.useAssertion(id, clock.now() + std::chrono::seconds(30));
        if (i % 50 == 0)
          std::this_thread::yield();
      }
    });
  std::thread time([&] {
    // 40 steps of 10 seconds move the test clock by 400 seconds, several lifetimes of an entry, in
    // at least 80 real milliseconds, so entries expire while the workers are still adding.
    for (int i = 0; i < 40; ++i) {
      clock.advance(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
  });
  time.join();
  for (std::thread& thread : threads)
    thread.join();
  // 61 seconds exceed both the 60 seconds of a state and the 30 seconds of a used assertion. With
  // the workers joined nothing new arrives, so the cache has to become empty.
  clock.advance(std::chrono::seconds(61));
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return cache.getIds().empty() && cache.usedAssertionCount() == 0; },
      std::chrono::seconds(30)));
}

}  // namespace
}  // namespace saml::sp
