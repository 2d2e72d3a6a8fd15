// ImageCache::get on a fresh entry of 500 images from 1, 8 and 32 threads (a shared lock, one
// map look-up and one copy of the list), beside a plain copy of the same 500-image list from
// as many threads (the floor). Gets per second; the main prints the ratio of the two CPU times
// per thread count.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <kubernetes_plugin/registry/ImageCache.hpp>

namespace {

using job_launcher::impls::kubernetes::DiscoveredImage;
using job_launcher::impls::kubernetes::ImageCache;
using job_launcher::impls::kubernetes::IRegistryClient;
using job_launcher::impls::kubernetes::RegistryFilterConfig;

std::vector<DiscoveredImage> fiveHundredImages() {
  std::vector<DiscoveredImage> images;
  for (int i = 0; i < 500; ++i) {
    const std::string reference =
        "registry.example.com:5000/team/app-" + std::to_string(i) + ":1." + std::to_string(i % 7);
    images.push_back({reference, "Team app " + std::to_string(i),
                      i % 3 == 0 ? "vx-alice,vx-bob" : "", i % 5 == 0 ? "vx-staff" : ""});
  }
  return images;
}

class FixedClient : public IRegistryClient {
 public:
  core::Error authenticate() override { return core::Success(); }
  core::Result<std::vector<DiscoveredImage>> discoverImages(const RegistryFilterConfig&) override {
    return fiveHundredImages();
  }
  core::Error getCredentials(std::string*, std::string*) override { return core::Success(); }
};

// One cache for every run, fresh for a day after its cold start.
std::shared_ptr<ImageCache> freshCache() {
  static const std::shared_ptr<ImageCache> cache = [] {
    auto made = ImageCache::create();
    made->addRegistry("r", std::make_shared<FixedClient>(), RegistryFilterConfig(), 86400);
    made->get("r", nullptr);
    return made;
  }();
  return cache;
}

void BM_ImageCacheGet_Ours(benchmark::State& state) {
  const std::shared_ptr<ImageCache> cache = freshCache();
  std::vector<job_launcher::impls::kubernetes::RegistryWarning> warnings;
  for (auto _ : state)
    benchmark::DoNotOptimize(cache->get("r", &warnings));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageCacheGet_Ours)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_ImageCacheGet_Reference(benchmark::State& state) {
  static const std::vector<DiscoveredImage> images = fiveHundredImages();
  for (auto _ : state) {
    std::vector<DiscoveredImage> copy = images;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageCacheGet_Reference)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace
