// The HTTP server as a program for the tests and the benchmark script: one server (TCP on a
// chosen or free port, TLS from PEM files, or a unix socket with a mode) with a fixed set of
// handlers. It prints "listening <endpoint>" once it serves, logs to standard error, and on
// SIGTERM stops, waits for its threads and exits 0.
//
// Handlers (after the base URI):
//   default        echo (unless --no-default): method, URI, handler prefix, peer user and group,
//   body /a, /a/b, /jobs the echo, registered in this order /blocking      a blocking handler
//   ("blocking") /later?ms=N    answers "later" from another thread after N ms /post-throw    posts
//   a task that throws onto the I/O context, then answers /upload        upload handler: answers
//   "uploaded <bytes>" after the last piece /proxy         proxy entry, echo /hold-fds?ms=N answers
//   "holding", then takes every free descriptor for N ms /fixed         a fixed 97-byte JSON body
//   /counts        what the statistics provider counted, and the live connections
//   /sleep?ms=N    answers "slept" after sleeping N ms on the service thread
//
// --monitor-seconds N turns the statistics monitor on; --tick-ms N sets the tick of the
// scheduled commands.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/regex.hpp>

#include <core/http/AsyncServerStatsProvider.hpp>
#include <http_server/AsyncServers.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>

namespace {

using namespace core::http;

class CountingStats : public AsyncServerStatsProvider {
 public:
  void requestStarted(AsyncConnection*) override { ++started; }
  void handlerReturned(AsyncConnection*) override { ++returned; }
  void requestFinished(const Request&, const Response&, bool) override { ++finished; }
  void requestDropped() override { ++dropped; }
  std::atomic<long> started{0}, returned{0}, finished{0}, dropped{0};
};

// Threads that answer later; woken early at shutdown.
class LaterThreads {
 public:
  void answer(const std::shared_ptr<AsyncConnection>& connection, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, connection, delay]() {
      {
        std::unique_lock<std::mutex> wait(mutex_);
        changed_.wait_for(wait, delay, [this] { return stopping_; });
      }
      connection->response()->setBody("later");
      connection->writeResponse(true, {});
    });
  }
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    changed_.notify_all();
    for (auto& thread : threads)
      thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Descriptors taken to exhaust the process's supply.
class HeldDescriptors {
 public:
  void take() {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.reserve(65536);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        break;
      fds_.push_back(fd);
    }
  }
  void free() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_)
      ::close(fd);
    fds_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
};

std::string idText(unsigned int id) {
  return id == static_cast<unsigned int>(-1) ? "-1" : std::to_string(id);
}

void answer(const std::shared_ptr<AsyncConnection>& connection, const std::string& body) {
  connection->response()->setBody(body);
  connection->writeResponse(true, {});
}

void echo(const std::shared_ptr<AsyncConnection>& connection) {
  const Request& request = *connection->request();
  answer(connection, "method: " + request.method() + "\nuri: " + request.uri() +
                         "\nprefix: " + connection->handlerPrefix() +
                         "\nuid: " + idText(request.peerIdentity().userId) + "\ngid: " +
                         idText(request.peerIdentity().groupId) + "\nbody: " + request.body());
}

std::chrono::milliseconds millisParam(const Request& request) {
  std::string text = request.queryParamValue("ms");
  return std::chrono::milliseconds(text.empty() ? 0 : std::stol(text));
}

struct Options {
  std::string kind = "tcp";
  std::string address = "127.0.0.1";
  std::string port = "0";
  std::string certificate, key, path;
  core::FileMode mode = core::Mode600;
  std::size_t threads = 4;
  bool abort = false;
  bool originCheck = false;
  bool debug = false;
  bool defaultHandler = true;
  std::string name = "Vexmoor Test Server";
  std::string baseUri;
  std::vector<boost::regex> allowedOrigins;
  Headers headers;
  long readTimeoutMs = -1;
  long long maxContentLength = -1;
  int monitorSeconds = 0;
  long tickMs = -1;
};

Options parse(int argc, char** argv) {
  Options options;
  auto next = [&](int& i) -> std::string {
    if (i + 1 >= argc)
      throw std::runtime_error(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tcp") {
      options.kind = "tcp";
    } else if (arg == "--tls") {
      options.kind = "tls";
      options.certificate = next(i);
      options.key = next(i);
    } else if (arg == "--unix") {
      options.kind = "unix";
      options.path = next(i);
    } else if (arg == "--mode") {
      options.mode = next(i) == "666" ? core::Mode666 : core::Mode600;
    } else if (arg == "--address") {
      options.address = next(i);
    } else if (arg == "--port") {
      options.port = next(i);
    } else if (arg == "--threads") {
      options.threads = std::stoul(next(i));
    } else if (arg == "--abort") {
      options.abort = true;
    } else if (arg == "--no-default") {
      options.defaultHandler = false;
    } else if (arg == "--debug") {
      options.debug = true;
    } else if (arg == "--name") {
      options.name = next(i);
    } else if (arg == "--base-uri") {
      options.baseUri = next(i);
    } else if (arg == "--origin-check") {
      options.originCheck = true;
    } else if (arg == "--allowed-origin") {
      options.allowedOrigins.emplace_back(next(i));
    } else if (arg == "--header") {
      std::string line = next(i);
      auto colon = line.find(':');
      options.headers.push_back(Header{line.substr(0, colon), line.substr(colon + 2)});
    } else if (arg == "--read-timeout-ms") {
      options.readTimeoutMs = std::stol(next(i));
    } else if (arg == "--max-content-length") {
      options.maxContentLength = std::stoll(next(i));
    } else if (arg == "--monitor-seconds") {
      options.monitorSeconds = std::stoi(next(i));
    } else if (arg == "--tick-ms") {
      options.tickMs = std::stol(next(i));
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  return options;
}

// The benchmark's body: 97 bytes, as the comparison script's reference serves.
constexpr std::string_view kFixedBody =
    R"({"status":"ok","service":"vexmoor","items":[1,2,3,4,5],"message":"fixed answer for a load test."})";
static_assert(kFixedBody.size() == 97);

int serve(const Options& options) {
  auto stats = std::make_shared<CountingStats>();
  std::shared_ptr<AsyncServer> server;
  std::shared_ptr<TcpIpAsyncServer> tcp;
  std::shared_ptr<SslAsyncServer> tls;
  std::shared_ptr<LocalStreamAsyncServer> local;
  core::Error error;
  std::string endpoint;
  if (options.kind == "tcp") {
    server = tcp = std::make_shared<TcpIpAsyncServer>(
        options.name, options.baseUri, !options.originCheck, options.allowedOrigins,
        options.headers, options.monitorSeconds, stats);
    error = initTcpIpAcceptor(tcp->acceptorService(), options.address, options.port);
    if (!error)
      endpoint = tcp->localEndpoint().address().to_string() + ":" +
                 std::to_string(tcp->localEndpoint().port());
  } else if (options.kind == "tls") {
    server = tls = std::make_shared<SslAsyncServer>(options.name, options.baseUri,
                                                    !options.originCheck, options.allowedOrigins,
                                                    options.headers, options.monitorSeconds, stats);
    error = tls->init(options.address, options.port, core::FilePath(options.certificate),
                      core::FilePath(options.key));
    if (!error)
      endpoint = tls->localEndpoint().address().to_string() + ":" +
                 std::to_string(tls->localEndpoint().port());
  } else {
    server = local = std::make_shared<LocalStreamAsyncServer>(
        options.name, options.baseUri, !options.originCheck, options.allowedOrigins,
        options.headers, options.monitorSeconds, stats, options.mode);
    error = local->init(core::FilePath(options.path));
    endpoint = options.path;
  }
  if (error) {
    std::cerr << "cannot listen: " << error.asString() << std::endl;
    return 1;
  }

  LaterThreads later;
  HeldDescriptors held;
  // The sanitizers check a type the first time they meet it, which needs free descriptors:
  // meet the error types of an exhausted accept now, while there are some.
  for (const auto& category :
       {&boost::system::system_category(), &boost::system::generic_category()})
    (void)core::Error(boost::system::error_code(EMFILE, *category), ERROR_LOCATION).asString();

  server->setAbortOnResourceError(options.abort);
  if (options.readTimeoutMs >= 0)
    server->setReadTimeout(std::chrono::milliseconds(options.readTimeoutMs));
  if (options.maxContentLength >= 0)
    server->setMaxContentLength(static_cast<std::uint64_t>(options.maxContentLength));
  if (options.tickMs >= 0)
    server->setScheduledCommandInterval(boost::posix_time::milliseconds(options.tickMs));
  if (options.defaultHandler)
    server->setDefaultHandler(&echo);
  server->addHandler("/a", &echo);
  server->addHandler("/a/b", &echo);
  server->addHandler("/jobs", &echo);
  server->addBlockingHandler(
      "/blocking", [](const Request&, Response* response) { response->setBody("blocking"); });
  server->addHandler("/later", [&later](std::shared_ptr<AsyncConnection> connection) {
    later.answer(connection, millisParam(*connection->request()));
  });
  server->addHandler("/post-throw", [](std::shared_ptr<AsyncConnection> connection) {
    boost::asio::post(connection->ioContext(),
                      []() { throw std::runtime_error("thrown by a posted task"); });
    answer(connection, "posted");
  });
  auto uploaded = std::make_shared<std::atomic<std::size_t>>(0);
  server->addUploadHandler("/upload", [](std::shared_ptr<AsyncConnection> connection,
                                         const std::string& data, bool complete) {
    auto total = connection->getData().empty()
                     ? std::size_t(0)
                     : boost::any_cast<std::size_t>(connection->getData());
    total += data.size();
    connection->setData(total);
    if (complete)
      answer(connection, "uploaded " + std::to_string(total));
    return true;
  });
  server->addProxyHandler("/proxy", &echo);
  server->addHandler("/hold-fds", [&held](std::shared_ptr<AsyncConnection> connection) {
    // Taken once the answer has gone, so that answering needs nothing new. Under the
    // sanitizers every type the program meets for the first time needs two free
    // descriptors for its check, so the tests warm up the paths taken while exhausted.
    auto timer = std::make_shared<boost::asio::steady_timer>(connection->ioContext());
    const auto hold = millisParam(*connection->request());
    connection->response()->setBody("holding");
    connection->writeResponse(true,
                              [timer, hold, &held](const boost::system::error_code&, std::size_t) {
                                held.take();
                                core::log::logInfoMessage("Holding every free descriptor");
                                timer->expires_after(hold);
                                timer->async_wait([timer, &held](const boost::system::error_code&) {
                                  held.free();
                                  core::log::logInfoMessage("Freed the held descriptors");
                                });
                              });
  });
  server->addHandler("/fixed", [](std::shared_ptr<AsyncConnection> connection) {
    connection->response()->setContentType("application/json");
    answer(connection, std::string(kFixedBody));
  });
  server->addHandler("/sleep", [](std::shared_ptr<AsyncConnection> connection) {
    std::this_thread::sleep_for(millisParam(*connection->request()));
    answer(connection, "slept");
  });
  // A plain pointer: the handler table must not keep its own server alive.
  server->addHandler(
      "/counts", [stats, server = server.get()](std::shared_ptr<AsyncConnection> connection) {
        answer(connection, "started " + std::to_string(stats->started) + "\nreturned " +
                               std::to_string(stats->returned) + "\nfinished " +
                               std::to_string(stats->finished) + "\ndropped " +
                               std::to_string(stats->dropped) + "\nactive " +
                               std::to_string(server->getActiveConnectionCount()) + "\n");
      });

  boost::asio::signal_set signals(server->ioContext(), SIGTERM, SIGINT);
  signals.async_wait([server](const boost::system::error_code& ec, int) {
    if (!ec)
      server->stop();
  });

  error = server->run(options.threads);
  if (error) {
    std::cerr << "cannot run: " << error.asString() << std::endl;
    return 1;
  }
  std::cout << "listening " << endpoint << std::endl;
  server->waitUntilStopped();
  later.stop();
  held.free();
  signals.cancel();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  core::log::LogLevel level =
      options.debug ? core::log::LogLevel::DEBUG : core::log::LogLevel::INFO;
  core::log::setLogLevel(level);
  core::log::addLogDestination(std::make_shared<core::log::StderrLogDestination>(
      "stderr", level, core::log::LogMessageFormatType::PRETTY, false));
  return serve(options);
}
