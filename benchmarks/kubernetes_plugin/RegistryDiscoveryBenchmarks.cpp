// One discovery of the Basic-auth test registry of scripts/test-registry (its 150 repositories
// with two tags each, and the few labelled images) through the OCI registry client, beside the
// same GETs through the blocking HTTPS helper alone, one after another over fresh connections:
// the transport floor. Both run in alternating batches; the "ratio" counter is floor time over
// discovery time (near 1: the client adds little to the transport). Needs
// `eval "$(scripts/test-registry start)"` first; skips naming it otherwise.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/json/Json.hpp>

#include <core/Base64.hpp>
#include <core/http/BlockingRequest.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/URL.hpp>

#include <kubernetes_plugin/registry/OciRegistryClient.hpp>

#include <testing/TestRegistry.hpp>

#include "Interleaved.hpp"

namespace {

using job_launcher::impls::kubernetes::OciRegistryClient;
using job_launcher::impls::kubernetes::RegistryFilterConfig;

struct Target {
  std::string host;
  std::string port;
  std::string authorization;
};

// One GET through the blocking helper; the body when it answered 200.
std::string get(const Target& target, const std::string& path, const std::string& accept) {
  core::http::Request request;
  request.setMethod("GET");
  request.setUri(path);
  request.setHeader("Host", target.host + ":" + target.port);
  request.setHeader("Accept", accept);
  request.setHeader("Authorization", target.authorization);
  core::http::Response response;
  core::http::BlockingRequestLimits limits;
  limits.requestTimeout = boost::posix_time::seconds(10);
  if (core::http::sendBlockingSslRequest(target.host, target.port, true,
                                         boost::posix_time::seconds(10), request, &response,
                                         limits) ||
      response.statusCode() != 200)
    return std::string();
  return response.body();
}

core::json::Object parse(const std::string& body) {
  core::json::Value value;
  if (value.parse(body) || !value.isObject())
    return core::json::Object();
  return value.getObject();
}

// The GETs one discovery makes, each with its Accept value, found once by walking the
// registry the way the client does.
std::vector<std::pair<std::string, std::string>> discoveryRequests(const Target& target) {
  const std::string list = "application/json";
  const std::string manifestAccept =
      "application/vnd.oci.image.manifest.v1+json, "
      "application/vnd.docker.distribution.manifest.v2+json";
  const std::string configAccept =
      "application/vnd.oci.image.config.v1+json, application/vnd.docker.container.image.v1+json";
  std::vector<std::pair<std::string, std::string>> requests = {{"/v2/", list}};
  std::vector<std::string> repositories;
  std::string last;
  for (;;) {
    const std::string path =
        "/v2/_catalog?" + (last.empty() ? std::string() : "last=" + last + "&") + "n=100";
    requests.emplace_back(path, list);
    core::json::Object page = parse(get(target, path, list));
    std::size_t added = 0;
    for (const core::json::Value& name : page["repositories"].getArray()) {
      repositories.push_back(name.getString());
      ++added;
    }
    if (added < 100)
      break;
    last = repositories.back();
    for (std::size_t at = last.find('/'); at != std::string::npos; at = last.find('/'))
      last.replace(at, 1, "%2F");
  }
  for (const std::string& repository : repositories) {
    const std::string tagsPath = "/v2/" + repository + "/tags/list?n=100";
    requests.emplace_back(tagsPath, list);
    core::json::Object tags = parse(get(target, tagsPath, list));
    for (const core::json::Value& tag : tags["tags"].getArray()) {
      const std::string manifestPath = "/v2/" + repository + "/manifests/" + tag.getString();
      requests.emplace_back(manifestPath, manifestAccept);
      core::json::Object manifest = parse(get(target, manifestPath, manifestAccept));
      const std::string digest = manifest["config"].getObject()["digest"].getString();
      requests.emplace_back("/v2/" + repository + "/blobs/" + digest, configAccept);
    }
  }
  return requests;
}

void BM_RegistryDiscovery(benchmark::State& state) {
  auto registries = testing_support::testRegistries(VX_TEST_REGISTRY_FILE_DEFAULT);
  if (!registries) {
    state.SkipWithError("needs the test registries: eval \"$(scripts/test-registry start)\"");
    return;
  }
  testing_support::trustTestAuthorities({registries->ca()});
  const std::string user = registries->value("basic", "username");
  const std::string password = registries->password("basic");
  std::string encoded;
  // Encoding a string in memory cannot fail.
  (void)core::base64::encode(user + ":" + password, &encoded);
  const Target target{"127.0.0.1", registries->value("basic", "port"), "Basic " + encoded};
  const auto requests = discoveryRequests(target);

  std::size_t images = 0;
  vx_bench::runInterleaved(
      state, 1,
      [&] {
        for (const auto& [path, accept] : requests)
          benchmark::DoNotOptimize(get(target, path, accept));
      },
      [&] {
        OciRegistryClient client(registries->url("basic"),
                                 [&](std::string* u, std::string* p) {
                                   *u = user;
                                   *p = password;
                                   return core::Success();
                                 },
                                 10, {});
        if (client.authenticate())
          return;
        auto found = client.discoverImages(RegistryFilterConfig());
        images = found ? found->size() : 0;
      });
  state.counters["requests"] = static_cast<double>(requests.size());
  state.counters["images"] = static_cast<double>(images);
}
BENCHMARK(BM_RegistryDiscovery)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
