#include <conformance/Session.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <core/http/Message.hpp>

#include <testing/LauncherRunner.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace conformance {

namespace fs = std::filesystem;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherRunner;

namespace {

constexpr const char* kCluster = "Conformance";

Answer toAnswer(const LauncherResponse& response) {
  Answer answer;
  answer.status = response.status;
  answer.contentType = response.header("Content-Type");
  answer.chunked = response.header("Transfer-Encoding") == "chunked";
  if (answer.chunked) {
    for (const std::string& chunk : response.chunks)
      answer.body += chunk;
  } else {
    answer.body = response.body;
  }
  return answer;
}

test_support::LauncherTransport toRunnerTransport(Transport transport) {
  switch (transport) {
    case Transport::Tls:
      return test_support::LauncherTransport::Tls;
    case Transport::LocalSocket:
      return test_support::LauncherTransport::LocalSocket;
    default:
      return test_support::LauncherTransport::Tcp;
  }
}

// Folders the job's user (or the plugin, after it dropped to its server user) must reach.
void openUp(const fs::path& path) {
  fs::permissions(path, fs::perms::all);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Answer

core::json::Value Answer::json() const {
  core::json::Value value;
  if (value.parse(body))
    return core::json::Value();
  return value;
}

core::json::Object Answer::object() const {
  const core::json::Value value = json();
  return value.isObject() ? value.getObject() : core::json::Object();
}

int Answer::errorCode() const {
  core::json::Object body = object();
  return body.hasMember("errorCode") && body["errorCode"].isInt() ? body["errorCode"].getInt()
                                                                  : -1000;
}

std::string Answer::message() const {
  core::json::Object body = object();
  return body.hasMember("message") && body["message"].isString() ? body["message"].getString()
                                                                 : std::string();
}

// ---------------------------------------------------------------------------------------------
// Stream

struct Stream::Impl {
  boost::asio::io_context io;
  std::unique_ptr<boost::asio::ip::tcp::socket> tcp;
  std::unique_ptr<boost::asio::local::stream_protocol::socket> local;
  std::unique_ptr<boost::asio::ssl::context> tlsContext;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  std::thread reader;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string raw;
  bool headRead = false;
  int status = 0;
  bool chunked = false;
  std::string body;
  core::http::ChunkParser parser;
  std::vector<std::string> chunks;
  bool complete = false;
  bool malformed = false;
  bool ended = false;

  int nativeHandle() {
    if (tcp)
      return tcp->native_handle();
    if (local)
      return local->native_handle();
    return tls ? tls->lowest_layer().native_handle() : -1;
  }

  std::size_t readSome(char* buffer, std::size_t size, boost::system::error_code& error) {
    if (tcp)
      return tcp->read_some(boost::asio::buffer(buffer, size), error);
    if (local)
      return local->read_some(boost::asio::buffer(buffer, size), error);
    return tls->read_some(boost::asio::buffer(buffer, size), error);
  }

  void write(const std::string& bytes, boost::system::error_code& error) {
    if (tcp)
      boost::asio::write(*tcp, boost::asio::buffer(bytes), error);
    else if (local)
      boost::asio::write(*local, boost::asio::buffer(bytes), error);
    else
      boost::asio::write(*tls, boost::asio::buffer(bytes), error);
  }

  // Under the lock: takes in newly read bytes.
  void consume(const char* bytes, std::size_t size) {
    if (!headRead) {
      raw.append(bytes, size);
      const std::size_t headEnd = raw.find("\r\n\r\n");
      if (headEnd == std::string::npos)
        return;
      const LauncherResponse head = test_support::parseLauncherResponse(raw.substr(0, headEnd + 4));
      headRead = true;
      status = head.status;
      chunked = head.header("Transfer-Encoding") == "chunked";
      const std::string rest = raw.substr(headEnd + 4);
      consumeBody(rest.data(), rest.size());
      return;
    }
    consumeBody(bytes, size);
  }

  void consumeBody(const char* bytes, std::size_t size) {
    if (!chunked) {
      body.append(bytes, size);
      return;
    }
    if (complete || malformed) {
      // Anything after the terminating chunk is a fault of the answer.
      malformed = malformed || size > 0;
      return;
    }
    std::deque<std::shared_ptr<std::string>> parsed;
    parser.parse(bytes, size, &parsed);
    for (const auto& chunk : parsed)
      chunks.push_back(*chunk);
    complete = parser.isComplete();
    malformed = parser.hasFailed();
  }

  void run() {
    char buffer[16384];
    for (;;) {
      boost::system::error_code error;
      const std::size_t n = readSome(buffer, sizeof(buffer), error);
      std::lock_guard<std::mutex> lock(mutex);
      consume(buffer, n);
      if (error) {
        ended = true;
        changed.notify_all();
        return;
      }
      changed.notify_all();
    }
  }

  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::seconds limit) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return predicate(); });
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() {
  close();
}

bool Stream::waitForChunks(std::size_t count, std::chrono::seconds limit) const {
  return impl_->waitFor([&] { return impl_->chunks.size() >= count || impl_->ended; }, limit) &&
         impl_->chunks.size() >= count;
}

bool Stream::waitForEnd(std::chrono::seconds limit) const {
  return impl_->waitFor([&] { return impl_->ended || impl_->complete; }, limit);
}

int Stream::status() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->status;
}

bool Stream::chunked() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->chunked;
}

std::vector<std::string> Stream::chunks() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->chunks;
}

std::vector<core::json::Object> Stream::objects() const {
  std::vector<core::json::Object> objects;
  for (const std::string& chunk : chunks()) {
    core::json::Value value;
    if (!value.parse(chunk) && value.isObject())
      objects.push_back(value.getObject());
    else
      objects.emplace_back();
  }
  return objects;
}

bool Stream::complete() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->complete;
}

bool Stream::malformed() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->malformed;
}

bool Stream::ended() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->ended || impl_->complete;
}

std::string Stream::body() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->body;
}

void Stream::close() {
  if (!impl_ || !impl_->reader.joinable())
    return;
  // Ends the blocking read of the reader thread; the socket objects stay its own.
  ::shutdown(impl_->nativeHandle(), SHUT_RDWR);
  impl_->reader.join();
}

// ---------------------------------------------------------------------------------------------
// Session

struct Session::Impl {
  PluginDescription description;
  Programs programs;
  Transport transport;
  std::unique_ptr<test_support::TestCertificates> certificates;
  // The plugin's configuration file and the jobs' folders.
  testing_support::TempDir files;
  std::unique_ptr<LauncherRunner> runner;
  int nextJob = 0;

  LauncherRequest spec(const std::string& user, const std::string& method, const std::string& uri,
                       const std::string& body) const {
    LauncherRequest request;
    request.method = method;
    request.uri = uri;
    request.body = body;
    request.user = user;
    if (!body.empty())
      request.headers.emplace_back("Content-Type", "application/json");
    return request;
  }
};

Session::Session(PluginDescription description, const Programs& programs, Transport transport)
    : impl_(std::make_unique<Impl>()) {
  impl_->description = std::move(description);
  impl_->programs = programs;
  impl_->transport = transport;
  LauncherRunner::Options options;
  options.launcherPath = programs.launcher;
  options.signingKeyPath = programs.signingKey;
  options.transport = toRunnerTransport(transport);
  if (transport == Transport::Tls) {
    impl_->certificates = std::make_unique<test_support::TestCertificates>();
    options.certificateFile = impl_->certificates->path("server1.pem");
    options.certificateKeyFile = impl_->certificates->path("server1.key");
  }
  options.serverLines = impl_->description.serverLines;
  // A process whose effective user changed cannot be inspected by the leak checker.
  options.environment["LSAN_OPTIONS"] = "detect_leaks=0";
  openUp(impl_->files.path());
  fs::create_directories(impl_->files.file("jobs"));
  openUp(impl_->files.file("jobs"));

  std::string cluster = std::string("[cluster]\nname=") + kCluster +
                        "\ntype=" + impl_->description.clusterType +
                        "\nexe=" + impl_->description.exe + "\n";
  const std::string configText = impl_->description.configFile
                                     ? impl_->description.configFile(impl_->files.str())
                                     : std::string();
  if (!configText.empty()) {
    const std::string path = impl_->files.file("plugin.conf");
    std::ofstream(path) << configText;
    ::chmod(path.c_str(), 0644);
    cluster += "config-file=" + path + "\n";
  }
  options.clusters = {cluster};
  impl_->runner = std::make_unique<LauncherRunner>(options);
}

Session::~Session() = default;

bool Session::start() {
  return impl_->runner->start();
}

bool Session::killAndRestartLauncher() {
  const pid_t plugin = pluginPid();
  impl_->runner->stop(SIGKILL);
  // The plugin notices its launcher is gone; it must be gone before the next one starts, or
  // two plugins would share the scratch folder.
  if (plugin > 0) {
    if (!testing_support::waitUntil([&] { return ::kill(plugin, 0) != 0; },
                                    std::chrono::seconds(60)))
      ::kill(plugin, SIGKILL);
  }
  return impl_->runner->start();
}

pid_t Session::pluginPid() const {
  const pid_t launcher = impl_->runner->pid();
  if (launcher <= 0)
    return -1;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(launcher) + "/task", ec)) {
    std::istringstream children(testing_support::readFile(task.path() / "children"));
    pid_t child = 0;
    while (children >> child) {
      const std::string exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      if (!ec && fs::path(exe).filename() == fs::path(impl_->description.exe).filename())
        return child;
    }
  }
  return -1;
}

bool Session::killPlugin() {
  const pid_t old = pluginPid();
  if (old <= 0 || ::kill(old, SIGKILL) != 0)
    return false;
  return testing_support::waitUntil(
      [&] {
        const pid_t now = pluginPid();
        return now > 0 && now != old && request("GET", "/v1/jobs").status == 200;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(200));
}

const PluginDescription& Session::description() const {
  return impl_->description;
}

std::string Session::cluster() const {
  return kCluster;
}

std::string Session::folder() const {
  return impl_->runner->dir();
}

std::string Session::launcherLog() const {
  return impl_->runner->stderrText();
}

Answer Session::request(const std::string& method, const std::string& uri,
                        const std::string& body) const {
  return requestAs(impl_->description.jobUser, method, uri, body);
}

Answer Session::requestAs(const std::string& user, const std::string& method,
                          const std::string& uri, const std::string& body) const {
  return toAnswer(impl_->runner->send(impl_->spec(user, method, uri, body)));
}

Answer Session::sendRaw(const std::string& bytes) const {
  return toAnswer(impl_->runner->sendRaw(bytes));
}

std::unique_ptr<Stream> Session::openStream(const std::string& uri) const {
  return openStreamAs(impl_->description.jobUser, uri);
}

std::unique_ptr<Stream> Session::openStreamAs(const std::string& user,
                                              const std::string& uri) const {
  auto impl = std::make_unique<Stream::Impl>();
  const std::string bytes = impl_->runner->requestText(impl_->spec(user, "GET", uri, ""));
  boost::system::error_code error;
  const boost::asio::ip::tcp::endpoint loopback(
      boost::asio::ip::make_address("127.0.0.1"),
      static_cast<unsigned short>(impl_->runner->port()));
  if (impl_->transport == Transport::LocalSocket) {
    impl->local = std::make_unique<boost::asio::local::stream_protocol::socket>(impl->io);
    impl->local->connect(boost::asio::local::stream_protocol::endpoint(impl_->runner->socketPath()),
                         error);
  } else if (impl_->transport == Transport::Tcp) {
    impl->tcp = std::make_unique<boost::asio::ip::tcp::socket>(impl->io);
    impl->tcp->connect(loopback, error);
  } else {
    impl->tlsContext =
        std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    impl->tlsContext->set_verify_mode(boost::asio::ssl::verify_none);
    impl->tls = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(
        impl->io, *impl->tlsContext);
    impl->tls->lowest_layer().connect(loopback, error);
    if (!error)
      impl->tls->handshake(boost::asio::ssl::stream_base::client, error);
  }
  if (!error)
    impl->write(bytes, error);
  if (error) {
    impl->ended = true;
    return std::unique_ptr<Stream>(new Stream(std::move(impl)));
  }
  Stream::Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

RecipeJob Session::newJob(const std::string& stdoutText, const std::string& stderrText) {
  RecipeJob job;
  job.folder = impl_->files.file("jobs/job" + std::to_string(++impl_->nextJob));
  fs::create_directories(job.folder);
  openUp(job.folder);
  job.stdoutText = stdoutText;
  job.stderrText = stderrText;
  return job;
}

Answer Session::submit(RecipeJob& job) const {
  core::json::Object body = impl_->description.recipe.submission(job);
  body["cluster"] = std::string(kCluster);
  const Answer answer = request("POST", "/v1/jobs", body.write());
  core::json::Object submitted = answer.object();
  if (answer.status == 200 && submitted.hasMember("id") && submitted["id"].isString())
    job.encodedId = submitted["id"].getString();
  return answer;
}

bool Session::submitRunning(RecipeJob& job, std::string* pReason) {
  const Answer answer = submit(job);
  std::string reason;
  if (answer.status != 200 || job.encodedId.empty())
    reason = "submission answered " + std::to_string(answer.status) + ": " + answer.body;
  else if (!impl_->description.recipe.run(*this, job))
    reason = "the recipe could not make the job run";
  else if (!waitForStatus(job, "Running"))
    reason = "the job never showed Running: " + request("GET", "/v1/jobs/" + job.encodedId).body;
  if (pReason != nullptr)
    *pReason = reason;
  return reason.empty();
}

bool Session::waitForStatus(const RecipeJob& job, const std::string& status,
                            std::chrono::seconds limit) const {
  return testing_support::waitUntil(
      [&] {
        core::json::Object found = request("GET", "/v1/jobs/" + job.encodedId).object();
        return found.hasMember("status") && found["status"].isString() &&
               found["status"].getString() == status;
      },
      limit, std::chrono::milliseconds(100));
}

Answer Session::control(const RecipeJob& job, const std::string& operation) const {
  core::json::Object body;
  body["operation"] = operation;
  return request("POST", "/v1/jobs/" + job.encodedId + "/control", body.write());
}

}  // namespace conformance
