// One set of services and filter objects serves every request of a route: creates, patches
// and queries from several threads at once share them (and the version generator) safely.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/service/Service.hpp>

#include "ConcurrencyTestSupport.hpp"
#include "ServiceTestSupport.hpp"

namespace scim::service {
namespace {

using testing::kThreads;
using testing::runTogether;
using testing::textOf;

// Adds nothing to its base; it gives these tests a suite name of their own while they use the type
// and database set up there.
class ServiceConcurrency : public testing::ServiceSchemas {};

TEST_F(ServiceConcurrency, SharedServicesServeConcurrentRequests) {
  const auto create = CreateService(type, database, createChain(database));
  const auto patch = PatchService(allSupported(), database, {}, replaceChain(database));
  const auto query = QueryService(allSupported(), database);
  constexpr int kPerThread = 20;
  // Both lists get one slot per thread before the threads start. Each thread writes only to its
  // own slot and nothing resizes the outer vectors, so no lock is needed.
  std::vector<std::vector<std::string>> versions(kThreads);
  std::vector<std::string> failures(kThreads);

  runTogether([&](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      // The name is unique to thread and round, such as "t0-1", so the query below must find
      // exactly one user whatever the other threads are adding.
      const std::string name = "t" + std::to_string(thread) + "-" + std::to_string(i);
      auto created = create->Do(Context(), CreateRequest{R"({"schemas":[")" + testing::kUserUrn +
                                                         R"("],"userName":")" + name + "\"}"});
      if (!created) {
        failures[thread] = textOf(created.error());
        return;
      }
      auto patched = patch->Do(
          Context(),
          PatchRequest{created->Resource.IdOrEmpty(), nullptr,
                       testing::patchBody(R"({"op":"add","path":"displayName","value":"D"})")});
      if (!patched || !patched->Patched) {
        failures[thread] = patched ? "not patched" : textOf(patched.error());
        return;
      }
      // Each round records two versions, one from the create and one from the patch.
      versions[thread].push_back(created->Resource.MetaVersionOrEmpty());
      versions[thread].push_back(patched->Resource->MetaVersionOrEmpty());
      auto found = query->Do(Context(), QueryRequest{"userName eq \"" + name + "\"", std::nullopt,
                                                     std::nullopt, std::nullopt});
      if (!found || found->TotalResults != 1) {
        failures[thread] = found ? "not found" : textOf(found.error());
        return;
      }
    }
  });

  // The set drops duplicates, so a version handed out twice makes it too small. Twenty rounds give
  // 40 versions per thread but only 20 stored users, because a patch replaces a user and adds
  // none.
  std::set<std::string> distinct;
  for (int thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ("", failures[thread]) << "thread " << thread;
    distinct.insert(versions[thread].begin(), versions[thread].end());
  }
  EXPECT_EQ(static_cast<std::size_t>(2 * kThreads * kPerThread), distinct.size());
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kPerThread), database->size());
}

}  // namespace
}  // namespace scim::service
