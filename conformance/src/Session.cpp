/*
 * Runs a built launcher with one configured plugin, or a pair of hosts sharing jobs, and speaks
 * HTTP to it on behalf of the conformance cases. The Session constructor writes the folders and
 * configuration but starts no launcher; start() must succeed before requests are of use. A job
 * then goes through newJob, submit and the description's recipe, and submitRunning chains the last
 * two and waits for the status. Requests and streams go to the front host and submissions to the
 * submitter, which are one and the same runner unless there are two hosts. Answers are flattened
 * into status and body, while a Stream keeps its chunks apart so that their framing can be
 * checked.
 */
#include <conformance/Session.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <pwd.h>

#include <testing/LauncherRunner.hpp>
#include <testing/LocalHosts.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace conformance {

namespace fs = std::filesystem;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherRunner;

namespace {

// Goes into the launcher's configuration and into each submission, and decoded job ids begin with
// it ("Conformance:" and the plugin's own id), so these places must agree.
constexpr const char* kCluster = "Conformance";

// A chunked answer is put together from its chunks, because the raw body still holds the chunk
// sizes and line ends that Stream::malformed() looks at; with them the JSON would not parse.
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
  // Sets the mode outright, so the umask has no say: a folder created under umask 022 is 0755 and
  // another account could not create its output files there.
  fs::permissions(path, fs::perms::all);
}

// Gives the empty string when the account or its primary group is unknown. The name is copied out
// at once, since the C library may reuse the records behind both pointers.
std::string primaryGroupOf(const std::string& user) {
  const passwd* account = ::getpwnam(user.c_str());
  const group* primary = account == nullptr ? nullptr : ::getgrgid(account->pw_gid);
  return primary == nullptr ? std::string() : std::string(primary->gr_name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Answer

core::json::Value Answer::json() const {
  // parse() returns an error, which converts to true on failure, so the branch taken is the one
  // for an unreadable body; callers then get a default value that is no object.
  core::json::Value value;
  if (value.parse(body))
    return core::json::Value();
  return value;
}

core::json::Object Answer::object() const {
  const core::json::Value value = json();
  return value.isObject() ? value.getObject() : core::json::Object();
}

// Zero is a code that a description can expect (the SDK test plugin's network answer does), so a
// body without an integer errorCode gives -1000 rather than 0.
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
  std::unique_ptr<test_support::LauncherStream> stream;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() {
  close();
}

// The condition is tested before any reading, so chunks that have already arrived satisfy it
// without a wait. Each read may last a second, so the call can overrun its limit by about that
// much; an ended answer stops the loop early, as nothing more can come.
bool Stream::waitFor(const std::function<bool(const Stream&)>& done,
                     std::chrono::seconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(*this)) {
    if (ended() || std::chrono::steady_clock::now() >= end)
      return done(*this);
    // Reads until one more chunk came, the answer ended or a second passed.
    impl_->stream->waitForChunks(impl_->stream->response().chunks.size() + 1,
                                 std::chrono::seconds(1));
  }
  return true;
}

bool Stream::waitForChunks(std::size_t count, std::chrono::seconds limit) const {
  // Counts from the opening of the stream, not from this call: after three chunks,
  // waitForChunks(3) returns at once.
  return waitFor([count](const Stream& stream) { return stream.chunks().size() >= count; }, limit);
}

// A cut answer has ended too, so true here does not mean that all of it came; complete() tells
// that.
bool Stream::waitForEnd(std::chrono::seconds limit) const {
  return impl_->stream->readToEnd(limit);
}

bool Stream::streamChunks(const std::function<void(const std::string&)>& onChunk,
                          std::chrono::seconds idle) const {
  return impl_->stream->streamChunks(onChunk, idle);
}

int Stream::status() const {
  return impl_->stream->response().status;
}

bool Stream::chunked() const {
  return impl_->stream->response().header("Transfer-Encoding") == "chunked";
}

std::vector<std::string> Stream::chunks() const {
  return impl_->stream->response().chunks;
}

// Keeps one entry for each chunk, in order, so objects()[i] belongs to chunks()[i]. A chunk that
// is not a JSON object becomes an empty object, which then fails the callers' checks for its
// members instead of vanishing.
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
  return impl_->stream->response().chunksComplete;
}

bool Stream::malformed() const {
  const LauncherResponse response = impl_->stream->response();
  // A stream still being read cannot be judged yet and an answer that is not chunked has no
  // framing, so both count as not malformed.
  if (response.header("Transfer-Encoding") != "chunked" || !impl_->stream->ended())
    return false;
  // Well-formed: the terminating chunk, and nothing after it.
  const std::string& body = response.body;
  // An answer without chunks is just "0", CRLF, CRLF. Otherwise the body must close with those
  // five bytes after the CRLF of the last chunk, seven in all; that leading CRLF tells a lone 0
  // from the last digit of a size such as 10. Bytes after the terminator spoil the match at the
  // end.
  return !response.chunksComplete ||
         !(body == "0\r\n\r\n" ||
           (body.size() > 7 && body.compare(body.size() - 7, 7, "\r\n0\r\n\r\n") == 0));
}

bool Stream::ended() const {
  return impl_->stream->ended();
}

std::string Stream::body() const {
  return impl_->stream->response().body;
}

// Can be called early by a case and again by the destructor, and copes with a stream that was not
// set.
void Stream::close() {
  if (impl_ && impl_->stream)
    impl_->stream->close();
}

// ---------------------------------------------------------------------------------------------
// Session

struct Session::Impl {
  // Held as a copy, which shares the description's services. Members are destroyed in reverse
  // order, so the runner or the hosts go first, then the files and certificates they were
  // configured with, and the services last.
  PluginDescription description;
  Programs programs;
  Transport transport;
  std::unique_ptr<test_support::TestCertificates> certificates;
  // The plugin's configuration file and the jobs' folders.
  testing_support::TempDir files;
  // Null when there are two hosts; the constructor sets either this or `hosts`, and front() and
  // submitter() rely on that.
  std::unique_ptr<LauncherRunner> runner;
  // Two hosts: A (0) takes every request but the submissions, which go to B (1).
  std::unique_ptr<test_support::LocalHosts> hosts;
  // Incremented before use, so the folders are job1, job2 and so on, without reuse within a
  // session.
  int nextJob = 0;

  LauncherRunner& front() const { return hosts ? hosts->host(0) : *runner; }
  LauncherRunner& submitter() const { return hosts ? hosts->host(1) : *runner; }

  LauncherRequest spec(const std::string& user, const std::string& method, const std::string& uri,
                       const std::string& body) const {
    return test_support::launcherRequest(user, method, uri, body);
  }
};

// Calls the description's configFile, which may start services (the fake Kubernetes API), so these
// are up before start() launches anything that connects to them.
Session::Session(PluginDescription description, const Programs& programs, Transport transport,
                 Layout layout)
    : impl_(std::make_unique<Impl>()) {
  impl_->description = std::move(description);
  impl_->programs = programs;
  impl_->transport = transport;
  // Takes nothing but the server lines from the description: its executable, cluster type and
  // configFile are not used here, so this layout suits the Local plugin alone.
  if (layout == Layout::TwoHosts) {
    // The server user is each launcher's administrator (so a peer lists every user's jobs),
    // with the Local plugin's own settings of the description.
    test_support::LocalHosts::Options options;
    options.launcher = programs.launcher;
    options.localPlugin = programs.localPlugin;
    options.drastel = programs.drastel;
    options.transport = toRunnerTransport(transport);
    options.clusterName = kCluster;
    options.serverUser = LauncherRunner::currentUserName();
    options.adminGroup = primaryGroupOf(options.serverUser);
    options.serverLines = impl_->description.serverLines;
    options.localLines = {"unprivileged=1"};
    options.environment["LSAN_OPTIONS"] = "detect_leaks=0";
    impl_->hosts = std::make_unique<test_support::LocalHosts>(options);
    openUp(impl_->files.path());
    fs::create_directories(impl_->files.file("jobs"));
    openUp(impl_->files.file("jobs"));
    // Leaves `runner` null, which is how the rest of the class tells the two layouts apart.
    return;
  }
  LauncherRunner::Options options;
  options.launcherPath = programs.launcher;
  options.signingKeyPath = programs.signingKey;
  options.transport = toRunnerTransport(transport);
  if (transport == Transport::Tls) {
    // Kept in the Impl, not in this scope, because the launcher is given paths to these files and
    // starts after the constructor has returned.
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
  // Calling an empty std::function throws, so a description without one is treated like one that
  // returns no text: no file is written and the cluster section gets no config-file line.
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

// Defined here, where Impl is complete, as the unique_ptr holding it needs that to delete it.
Session::~Session() = default;

bool Session::start() {
  if (impl_->hosts)
    return impl_->hosts->start();
  return impl_->runner->start();
}

// With two hosts, success also means that the hosts mirror each other's jobs again; without that
// wait a listing on A could lack the jobs submitted on B.
bool Session::killAndRestartLauncher() {
  if (impl_->hosts)
    return impl_->hosts->killAndRestartLaunchers() && impl_->hosts->waitUntilMirrored();
  // The plugin must be gone before the next one starts, or two plugins would share the scratch
  // folder.
  impl_->runner->kill(impl_->description.exe);
  return impl_->runner->start();
}

pid_t Session::pluginPid() const {
  if (impl_->hosts)
    return impl_->hosts->pluginPid(0);
  return impl_->runner->childPid(impl_->description.exe);
}

bool Session::killPlugin() {
  if (impl_->hosts) {
    // B first, so that the job it ends is shown on A when A's plugin comes back.
    return impl_->hosts->killPlugin(1) && impl_->hosts->killPlugin(0) &&
           impl_->hosts->pushNodeLists() && impl_->hosts->waitUntilMirrored();
  }
  const pid_t old = pluginPid();
  // The guard matters beyond a missing plugin: kill() with 0 signals the caller's whole process
  // group and with -1 nearly everything the user may signal.
  if (old <= 0 || ::kill(old, SIGKILL) != 0)
    return false;
  return testing_support::waitUntil(
      [&] {
        const pid_t now = pluginPid();
        // A new process id alone is not enough, since the process exists before it can serve; the
        // answered job list shows that the launcher and the new plugin talk again.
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
  return impl_->front().dir();
}

std::string Session::launcherLog() const {
  if (impl_->hosts) {
    std::string log = impl_->hosts->failure();
    // A start that failed early may have left one host or none, so each is asked for before its
    // log is read.
    for (std::size_t i = 0; i < 2 && impl_->hosts->hasHost(i); ++i) {
      log += std::string("\nhost ") + (i == 0 ? "A" : "B") + ":\n" +
             impl_->hosts->host(i).stderrText() + "\nits plugin:\n" + impl_->hosts->pluginLog(i);
    }
    return log;
  }
  return impl_->runner->stderrText();
}

Answer Session::request(const std::string& method, const std::string& uri,
                        const std::string& body) const {
  return requestAs(impl_->description.jobUser, method, uri, body);
}

Answer Session::requestAs(const std::string& user, const std::string& method,
                          const std::string& uri, const std::string& body) const {
  return toAnswer(impl_->front().send(impl_->spec(user, method, uri, body)));
}

Answer Session::sendRaw(const std::string& bytes) const {
  return toAnswer(impl_->front().sendRaw(bytes));
}

std::unique_ptr<Stream> Session::openStream(const std::string& uri) const {
  return openStreamAs(impl_->description.jobUser, uri);
}

std::unique_ptr<Stream> Session::openStreamAs(const std::string& user,
                                              const std::string& uri) const {
  auto impl = std::make_unique<Stream::Impl>();
  impl->stream = impl_->front().openStream(impl_->spec(user, "GET", uri, ""));
  return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

// Prepares the folder and texts without contacting the launcher; encodedId stays empty until
// submit() gets an id back.
RecipeJob Session::newJob(const std::string& stdoutText, const std::string& stderrText) {
  RecipeJob job;
  job.folder = impl_->files.file("jobs/job" + std::to_string(++impl_->nextJob));
  fs::create_directories(job.folder);
  openUp(job.folder);
  job.stdoutText = stdoutText;
  job.stderrText = stderrText;
  return job;
}

// Adds the cluster name itself, so the recipes need not know it. encodedId changes on a 200 with a
// string id and is left as it was otherwise, which is why `job` is not const.
Answer Session::submit(RecipeJob& job) const {
  core::json::Object body = impl_->description.recipe.submission(job);
  body["cluster"] = std::string(kCluster);
  const Answer answer = toAnswer(impl_->submitter().send(
      impl_->spec(impl_->description.jobUser, "POST", "/v1/jobs", body.write())));
  core::json::Object submitted = answer.object();
  if (answer.status == 200 && submitted.hasMember("id") && submitted["id"].isString())
    job.encodedId = submitted["id"].getString();
  return answer;
}

// The order matters: a recipe's run step may need the id from the submission (Slurm's asks for the
// figures of that job), and the wait for Running comes after it. On success *pReason is set to the
// empty string.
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

// Polls the front host, so with two hosts it also waits for the mirroring. An answer without a
// string status counts as not yet, and a status that comes and goes between two polls, 100 ms
// apart, can be missed.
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

// Passes the operation on exactly as given and does not wait for its effect; callers that need the
// new status follow up with waitForStatus().
Answer Session::control(const RecipeJob& job, const std::string& operation) const {
  core::json::Object body;
  body["operation"] = operation;
  return request("POST", "/v1/jobs/" + job.encodedId + "/control", body.write());
}

}  // namespace conformance
