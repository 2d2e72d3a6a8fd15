// Route lookup over the launcher's full endpoint table: the part of every request's routing
// that is the router's own work (query and version prefix removed, static map, then the
// dynamic patterns of the request's segment count).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <launcher/Server.hpp>

namespace {

// Measures how long a server object that is never started takes to resolve a path. The table is
// filled with handlers that do nothing, since lookups only find an endpoint and do not run it.
// Each benchmark passes one method and path to lookup, which builds its own table, checks that the
// path resolves and then repeats the same search in the timed loop.
std::unique_ptr<job_launcher::Server> routingTable() {
  job_launcher::ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = "0";
  auto server = std::make_unique<job_launcher::Server>(settings, nullptr);
  const job_launcher::AsyncRestUriHandlerFunction none = [](const auto&) {};
  const job_launcher::AsyncDynamicRestUriHandlerFunction dynamicNone = [](const auto&,
                                                                          const auto&) {};
  // Registering fails only once a server runs, and this one never does.
  (void)server->registerStaticEndpoint("POST", "/jobs", none, true, 1);
  (void)server->registerStaticEndpoint("GET", "/jobs", none, true, 1);
  (void)server->registerStaticEndpoint("GET", "/jobs/status", none, true, 1);
  (void)server->registerDynamicEndpoint("GET", "/jobs/{jobId}", dynamicNone, 1);
  (void)server->registerDynamicEndpoint("GET", "/jobs/{jobId}/status", dynamicNone, 1);
  (void)server->registerDynamicEndpoint("POST", "/jobs/{jobId}/control", dynamicNone, 1);
  (void)server->registerDynamicEndpoint("GET", "/jobs/{jobId}/output", dynamicNone, 1);
  (void)server->registerDynamicEndpoint("GET", "/jobs/{jobId}/resourceUtilization", dynamicNone, 1);
  (void)server->registerDynamicEndpoint("GET", "/jobs/{jobId}/network", dynamicNone, 1);
  (void)server->registerStaticEndpoint("GET", "/clusters", none, true, 1);
  (void)server->registerStaticEndpoint("GET", "/info", none, true, 1);
  (void)server->registerStaticEndpoint("GET", "/status", none, false, 1);
  (void)server->registerStaticEndpoint("GET", "/user", none, true, 1);
  (void)server->registerStaticEndpoint("GET", "/metrics", none, true, 2);
  (void)server->registerStaticEndpoint("POST", "/loadBalancerNodes", none, true, 2);
  (void)server->registerStaticEndpoint("POST", "/config/reload", none, true, 2);
  return server;
}

// The table is built and the path tried once before timing starts, so neither setup nor a path
// that matches nothing is measured as a lookup.
void lookup(benchmark::State& state, const std::string& method, const std::string& uri) {
  const std::unique_ptr<job_launcher::Server> server = routingTable();
  job_launcher::PathParams params;
  if (server->routeForTest(method, uri, &params).empty()) {
    state.SkipWithError("the path reaches no endpoint");
    return;
  }
  for (auto _ : state) {
    // Reuses one object but empties it, so each lookup starts without the parameters of the one
    // before.
    params.clear();
    benchmark::DoNotOptimize(server->routeForTest(method, uri, &params));
  }
}

void BM_RouteStatic(benchmark::State& state) {
  // Without prefix and query this is /jobs/status, which would also fit the pattern /jobs/{jobId};
  // the static map is searched first.
  lookup(state, "GET", "/v1/jobs/status?tags=a");
}
void BM_RouteDynamic(benchmark::State& state) {
  // Three segments remain after the prefix, a length shared by five of the registered patterns,
  // one of them for POST. This one was registered fourth among them.
  lookup(state, "GET", "/v1/jobs/TG9jYWw6MTIzNDU=/resourceUtilization");
}

}  // namespace

BENCHMARK(BM_RouteStatic);
BENCHMARK(BM_RouteDynamic);
