// Status chunks delivered to 100 open GET /jobs/status streams of an API server in this
// program: each job status response of the cluster's plugin lists all 100 requests in its
// "sequences", as a plugin's one status change does, and goes through the plugin manager's
// dispatch (sequence order per request and cluster) and the stream handler into each
// connection's chunked body. Beside it, the same responses handed straight to 100 connection
// contexts of another endpoint, without the manager, as the handler would write them. A batch
// ends when every client has read every chunk. The "ratio" counter is direct time ÷ managed
// time per batch: the share of the direct delivery rate that the managed path keeps.
//
// The responses enter the manager where the plugin's pipe reader hands them over, so the
// plugin's own writing and the pipe are not measured; the plugin child (the scripted plugin)
// is real and receives the 100 stream requests.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <shared_core/json/Json.hpp>

#include <launcher_protocol/Config.hpp>
#include <launcher_protocol/PluginMessageHandler.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/ApiResponses.hpp>
#include <launcher/JobEndpoints.hpp>
#include <launcher/Launcher.hpp>
#include <launcher/LauncherMetrics.hpp>
#include <launcher/Plugin.hpp>
#include <launcher/PluginManager.hpp>
#include <launcher/Server.hpp>
#include <launcher/SignatureKey.hpp>

namespace {

using job_launcher::plugins::JobStatusResponse;
using job_launcher::plugins::PluginResponse;
using job_launcher::plugins::StreamSequence;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 100;
constexpr int kResponsesPerBatch = 50;

// 100 client connections, each holding one GET request open and counting the status chunks
// (one JSON object and a line feed each) that reach it.
class Clients {
 public:
  Clients(int port, const std::string& path) {
    for (int i = 0; i < kStreams; ++i) {
      sockets_.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io_));
      sockets_.back()->connect(
          {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
      const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      boost::asio::write(*sockets_.back(), boost::asio::buffer(request));
    }
    counts_.assign(kStreams, 0);
    tails_.assign(kStreams, std::string());
  }

  // Reads until every client has counted `target` chunks; false when one stalls for a minute.
  bool readUntil(long target) {
    std::vector<pollfd> fds;
    for (auto& socket : sockets_)
      fds.push_back({socket->native_handle(), POLLIN, 0});
    auto lastProgress = Clock::now();
    char buffer[65536];
    for (;;) {
      bool done = true;
      for (long count : counts_)
        done = done && count >= target;
      if (done)
        return true;
      if (Clock::now() - lastProgress > std::chrono::minutes(1))
        return false;
      if (::poll(fds.data(), fds.size(), 100) <= 0)
        continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0)
          continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
        if (n <= 0)
          return false;
        lastProgress = Clock::now();
        // A chunk's JSON ends with "}\n"; the pair may straddle two reads.
        std::string text = tails_[i] + std::string(buffer, static_cast<std::size_t>(n));
        for (std::size_t at = text.find("}\n"); at != std::string::npos;
             at = text.find("}\n", at + 2))
          ++counts_[i];
        tails_[i] = text.substr(text.size() - 1);
      }
    }
  }

 private:
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<long> counts_;
  std::vector<std::string> tails_;
};

// The contexts of the direct endpoint, in arrival order.
struct DirectContexts {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::shared_ptr<job_launcher::RoutingConnectionContext>> contexts;
};

// A status response for request ids 1..kStreams, numbered `seqId` in each.
std::shared_ptr<PluginResponse> statusResponse(int seqId) {
  std::vector<StreamSequence> sequences;
  for (int id = 1; id <= kStreams; ++id)
    sequences.push_back({static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(seqId)});
  core::json::Object status;
  status["id"] = std::string("job-17");
  status["name"] = std::string("analysis");
  status["status"] = std::string("Running");
  status["statusMessage"] = std::string("step " + std::to_string(seqId));
  status["lastUpdateTime"] = std::string("2026-12-18T10:00:00.000000Z");
  JobStatusResponse written(static_cast<std::uint64_t>(seqId), sequences, status);
  // As the launcher reads it from the pipe.
  std::shared_ptr<PluginResponse> response = PluginResponse::fromJson(written.toJson());
  static_cast<void>(response->isValid());
  return response;
}

void BM_StatusStreams(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("status-stream-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "scratch" / "bench");
  const std::string conf =
      "[server]\naddress=127.0.0.1\nport=5559\nscratch-path=" + (dir / "scratch").string() +
      "\nlogging-dir=" + (dir / "logs").string() +
      "\n[cluster]\nname=bench\ntype=Bench\nexe=" VX_SCRIPTED_PLUGIN "\n";
  core::Error configError = job_launcher::initializeMemoryConfig(conf);
  if (!configError)
    configError = job_launcher::config().load();
  if (configError) {
    state.SkipWithError(("configuration: " + configError.asString()).c_str());
    return;
  }
  auto cluster = std::make_shared<job_launcher::Cluster>();
  cluster->name = "bench";
  cluster->type = "Bench";
  cluster->exe = VX_SCRIPTED_PLUGIN;

  // The plugin's response callback, as the manager made it: where its pipe reader hands over.
  std::function<void(const std::shared_ptr<PluginResponse>&)> deliver;
  auto metrics = std::make_shared<job_launcher::metrics::LauncherMetrics>();
  auto factory = [&deliver, metrics](boost::asio::io_context& io,
                                     const std::shared_ptr<job_launcher::Cluster>& c,
                                     job_launcher::plugins::PluginCallbacks callbacks) {
    deliver = callbacks.onResponse;
    return std::make_shared<job_launcher::plugins::Plugin>(
        io, c, std::move(callbacks), 60, 0, 24.0f,
        job_launcher::plugins::PluginMessageHandler::kDefaultMaxMessageSize, metrics);
  };
  auto manager = std::make_shared<job_launcher::plugins::PluginManager>(
      4, std::vector<std::shared_ptr<job_launcher::Cluster>>{cluster},
      std::int64_t{60} * 1000 * 1000, 60, 0, 24.0f,
      job_launcher::plugins::PluginMessageHandler::kDefaultMaxMessageSize, factory, metrics, 30, 1,
      2);
  if (manager->start()) {
    state.SkipWithError("the manager did not start");
    manager->stop();
    return;
  }

  DirectContexts direct;
  job_launcher::ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = "0";
  settings.signaturePublicKey = job_launcher::builtinSignaturePublicKey();
  settings.authorizationEnabled = false;
  auto server = std::make_unique<job_launcher::Server>(settings, metrics, manager);
  if (server->initListener()) {
    state.SkipWithError("the API server did not listen");
    manager->stop();
    return;
  }
  if (server->registerStaticEndpoint("GET", "/jobs/status", job_launcher::api::v1::getJobStatuses,
                                     false, 1) ||
      server->registerStaticEndpoint(
          "GET", "/direct",
          [&direct](const std::shared_ptr<job_launcher::RoutingConnectionContext>& context) {
            std::lock_guard<std::mutex> lock(direct.mutex);
            direct.contexts.push_back(context);
            direct.arrived.notify_all();
          },
          false, 1) ||
      server->run(4)) {
    state.SkipWithError("the API server did not start");
    manager->stop();
    return;
  }
  const int port = server->localPortForTest();

  // The managed streams take request ids 1..100: they are routed first, one after another.
  auto managed = std::make_unique<Clients>(port, "/jobs/status");
  // Until every stream request has reached the plugin, no response can be ordered for it.
  const std::filesystem::path frames = dir / "scratch" / "bench" / "frames";
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(frames);
    const long lines =
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    if (lines >= kStreams + 1)  // the bootstrap, then the stream requests
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto unmanaged = std::make_unique<Clients>(port, "/direct");
  {
    std::unique_lock<std::mutex> lock(direct.mutex);
    direct.arrived.wait_for(lock, std::chrono::minutes(1),
                            [&] { return direct.contexts.size() >= kStreams; });
  }

  int seqId = 0;
  long target = 0;
  double managedSeconds = 0;
  double directSeconds = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<PluginResponse>> batch;
    for (int i = 0; i < kResponsesPerBatch; ++i)
      batch.push_back(statusResponse(++seqId));
    target += kResponsesPerBatch;

    auto started = Clock::now();
    for (const auto& response : batch) {
      for (const auto& context : direct.contexts) {
        core::json::Object chunk(response->toJson());
        job_launcher::api::removeMessageEnvelope(chunk);
        job_launcher::api::v1::replaceJobIdWithEncoded("bench", &chunk);
        context->writeStreamJson(chunk, 200, "application/json");
      }
    }
    if (!unmanaged->readUntil(target)) {
      state.SkipWithError("the direct chunks did not arrive");
      break;
    }
    directSeconds += std::chrono::duration<double>(Clock::now() - started).count();

    started = Clock::now();
    for (const auto& response : batch)
      deliver(response);
    if (!managed->readUntil(target)) {
      state.SkipWithError("the managed chunks did not arrive");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    managedSeconds += seconds;
  }
  const double chunks = static_cast<double>(state.iterations()) * kResponsesPerBatch * kStreams;
  state.SetItemsProcessed(static_cast<std::int64_t>(chunks));
  if (managedSeconds > 0 && directSeconds > 0) {
    state.counters["managed_chunks_per_s"] = chunks / managedSeconds;
    state.counters["direct_chunks_per_s"] = chunks / directSeconds;
    state.counters["ratio"] = directSeconds / managedSeconds;
  }

  managed.reset();
  unmanaged.reset();
  direct.contexts.clear();
  server->stop();
  server->waitUntilStopped();
  manager->stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_StatusStreams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
