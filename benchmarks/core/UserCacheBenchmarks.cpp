// Cached user and group-list lookups, as the launcher makes one of each per routed request.

#include <benchmark/benchmark.h>

#include <shared_core/system/User.hpp>

#include <core/system/Group.hpp>
#include <core/system/UserCache.hpp>

namespace {

void BM_GetUserFromUsername(benchmark::State& state) {
  core::system::User user;
  for (auto _ : state) {
    core::Error error = core::system::getUserFromUsername("root", &user);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_GetUserFromUsername)->Threads(1)->Threads(16)->UseRealTime();

// For comparison: the password database itself, as every lookup would be without the cache.
void BM_GetUserByNameUncached(benchmark::State& state) {
  core::system::User user;
  for (auto _ : state) {
    core::Error error = core::system::User::getUserByName("root", &user);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_GetUserByNameUncached)->Threads(1)->Threads(16)->UseRealTime();

void BM_UserGroupIds(benchmark::State& state) {
  core::system::User user;
  if (core::system::getUserFromUsername("root", &user)) {
    state.SkipWithError("no root account");
    return;
  }
  for (auto _ : state) {
    std::vector<gid_t> ids = core::system::group::userGroupIds(user);
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_UserGroupIds)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
