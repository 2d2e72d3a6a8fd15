// Two Local hosts that share one job space, for the tests that run jobs on one and watch them
// on the other: two built launchers (LauncherRunner), each with the Local plugin as its
// cluster, on one scratch directory, one secure-cookie key file and one node signing key pair
// (made by openssl per run; the launchers hold its public half, the plugins sign with its
// private half, and the tests sign their own requests with it too).
//
// Layouts:
//   Loopback    launchers on 127.0.0.2 and 127.0.0.3, same port, each plugin named by its
//               address ("load-balancer-hostname"); the hosts learn of each other from the
//               node list an administrator pushes (POST /v2/loadBalancerNodes), as with an
//               external balancer.
//   Namespaces  each launcher in a network namespace of its own, the two joined by a veth pair
//               (10.78.<n>.1 and .2); the plugins find each other through their node files in
//               the shared scratch directory. Needs root; `start` fails with the reason where
//               namespaces cannot be made (`skipReason`).
//
// The server user is an administrator, so a peer's GET /jobs lists every user's jobs.

#ifndef TESTING_LOCAL_HOSTS_HPP
#define TESTING_LOCAL_HOSTS_HPP

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <core/http/Request.hpp>
#include <core/http/RequestSignature.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LauncherRunner.hpp>
#include <testing/NetNamespace.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace test_support {

class LocalHosts {
 public:
  enum class Layout { Loopback, Namespaces };

  // What curl got: the status code (0 when none) and the body.
  struct CurlAnswer {
    int status = 0;
    std::string body;
  };

  struct Options {
    std::string launcher;     // the built vexmoor-launcher
    std::string localPlugin;  // the built vexmoor-local-launcher
    std::string drastel;      // the built drastel
    Layout layout = Layout::Loopback;
    LauncherTransport transport = LauncherTransport::Tcp;
    std::string clusterName = "Local";
    // The launchers' server user and administrators' group; the server user must belong to
    // the group.
    std::string serverUser = "vx-alice";
    std::string adminGroup = "vx-staff";
    // Extra [server] lines of launcher.conf and lines of launcher.local.conf, for both hosts.
    std::vector<std::string> serverLines;
    std::vector<std::string> localLines;
    // Passed to both launchers (and so to their plugins).
    std::map<std::string, std::string> environment;
  };

  explicit LocalHosts(Options options) : options_(std::move(options)) {
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    certificates_.makeRsaKeyPair("node");
    // The plugins read the key as their server user.
    ::chmod(fs::path(certificates_.path("node.key")).parent_path().c_str(), 0755);
    for (const char* name : {"node.key", "node.pub"})
      ::chmod(certificates_.path(name).c_str(), 0644);
    fs::create_directories(scratch());
    if (passwd* account = ::getpwnam(options_.serverUser.c_str()))
      static_cast<void>(::chown(scratch().c_str(), account->pw_uid, account->pw_gid));
    for (const char* name : {"profiles.conf", "resources.conf"}) {
      std::ofstream(dir_.file(name)) << "";
      ::chmod(dir_.file(name).c_str(), 0644);
    }
  }

  LocalHosts(const LocalHosts&) = delete;
  LocalHosts& operator=(const LocalHosts&) = delete;

  ~LocalHosts() {
    // The launchers go before the namespaces they run in.
    for (auto& runner : runners_) {
      if (runner)
        runner->stop(SIGKILL);
    }
    runners_.clear();
  }

  // Where namespaces cannot be made; empty otherwise (or before `start`).
  const std::string& skipReason() const { return skipReason_; }

  // Starts both launchers and, in the loopback layout, pushes the node list to both; false
  // (with the reason in `failure()`) when a step failed.
  bool start() {
    if (!prepareLayout())
      return false;
    for (std::size_t i = 0; i < 2; ++i) {
      runners_.push_back(std::make_unique<LauncherRunner>(runnerOptions(i)));
      if (!runners_.back()->start()) {
        failure_ = "launcher " + hostName(i) + " did not start:\n" + runners_.back()->stderrText();
        return false;
      }
    }
    return options_.layout != Layout::Loopback || pushNodeLists();
  }

  const std::string& failure() const { return failure_; }

  // Host 0 is A, host 1 is B.
  LauncherRunner& host(std::size_t index) { return *runners_.at(index); }
  // Whether host `index` was made (start stops at the first launcher that fails).
  bool hasHost(std::size_t index) const { return index < runners_.size(); }
  // The host's name in the job space (its "load-balancer-hostname": its address).
  std::string hostName(std::size_t index) const {
    if (options_.layout == Layout::Loopback)
      return index == 0 ? "127.0.0.2" : "127.0.0.3";
    return "10.78." + std::to_string(subnet_) + "." + std::to_string(index + 1);
  }
  std::string scratch() const { return dir_.file("scratch"); }
  // The plugin's scratch directory, below the shared one.
  std::string clusterScratch() const { return scratch() + "/" + options_.clusterName; }
  const TestCertificates& certificates() const { return certificates_; }

  // POST /v2/loadBalancerNodes to host `index` as the server user (an administrator).
  bool pushNodeList(std::size_t index,
                    const std::vector<std::pair<std::string, std::string>>& nodes) {
    core::json::Array list;
    for (const auto& [name, status] : nodes) {
      core::json::Object node;
      node["host"] = name;
      node["port"] = std::to_string(port_);
      node["ipv4"] = name;
      node["lastSeen"] = std::string();
      node["status"] = status;
      list.push_back(node);
    }
    core::json::Object body;
    body["nodes"] = list;
    LauncherRequest request;
    request.method = "POST";
    request.uri = "/v2/loadBalancerNodes";
    request.body = body.write();
    request.user = options_.serverUser;
    const LauncherResponse response = host(index).send(request);
    if (response.status != 200) {
      failure_ = "the node list was refused by " + hostName(index) + ": " + response.raw;
      return false;
    }
    return true;
  }

  // Both hosts Online in the node list of both (the loopback layout's balancer).
  bool pushNodeLists() {
    for (std::size_t i = 0; i < 2; ++i) {
      if (!pushNodeList(i, {{hostName(0), "Online"}, {hostName(1), "Online"}}))
        return false;
    }
    return true;
  }

  // kill -9 of both launchers; once their plugins have gone too (two plugins of one host must
  // never share the scratch directory) both start again, and get their node list again.
  bool killAndRestartLaunchers() {
    for (std::size_t i = 0; i < 2; ++i)
      runners_.at(i)->kill(options_.localPlugin);
    for (std::size_t i = 0; i < 2; ++i) {
      if (!runners_.at(i)->start()) {
        failure_ =
            "launcher " + hostName(i) + " did not start again:\n" + runners_.at(i)->stderrText();
        return false;
      }
    }
    return options_.layout != Layout::Loopback || pushNodeLists();
  }

  // Waits until host A lists the jobs host B lists, each with B's status.
  bool waitUntilMirrored(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The listing's entries; nothing when the host did not answer with a list.
    auto listing = [&](std::size_t index) -> std::optional<std::set<std::string>> {
      LauncherRequest request;
      request.uri = "/v1/jobs?fields=id,status";
      request.user = options_.serverUser;
      const LauncherResponse response = host(index).send(request);
      core::json::Value value;
      if (response.status != 200 || value.parse(response.body) || !value.isArray())
        return std::nullopt;
      std::set<std::string> found;
      for (const core::json::Value& job : value.getArray())
        found.insert(job.write());
      return found;
    };
    return testing_support::waitUntil(
        [&] {
          const std::optional<std::set<std::string>> onB = listing(1);
          return onB && listing(0) == onB;
        },
        limit, std::chrono::milliseconds(200));
  }

  // Everything the host's plugin logged so far (its log files, the debug one included).
  std::string pluginLog(std::size_t index) const {
    std::string text;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(runners_.at(index)->dir() + "/logs", ec)) {
      if (entry.path().filename().string().rfind("vexmoor-local-launcher", 0) == 0)
        text += testing_support::readFile(entry.path());
    }
    return text;
  }

  // The host's plugin process; -1 when there is none.
  pid_t pluginPid(std::size_t index) const {
    return runners_.at(index)->childPid(options_.localPlugin);
  }

  // kill -9 of the host's plugin; true once its launcher runs a new one that answers.
  bool killPlugin(std::size_t index) {
    const pid_t old = pluginPid(index);
    if (old <= 0 || ::kill(old, SIGKILL) != 0)
      return false;
    return testing_support::waitUntil(
        [&] {
          const pid_t now = pluginPid(index);
          if (now <= 0 || now == old)
            return false;
          LauncherRequest request;
          request.uri = "/v1/jobs";
          request.user = options_.serverUser;
          return host(index).send(request).status == 200;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(200));
  }

  // A signed request as curl sends it (`curl -s`, the answer's status code on the last
  // line), to host `index`; `user` is the caller.
  CurlAnswer curl(std::size_t index, const std::string& method, const std::string& uri,
                  const std::string& body, const std::string& user) const {
    core::http::Request request;
    request.setMethod(method);
    request.setUri(uri);
    request.setBody(body);
    static_cast<void>(server_core::sessions::signRequest(
        testing_support::readFile(certificates_.path("node.key")), request, false));
    const std::string bodyFile = dir_.file("curl-body-" + std::to_string(++curls_));
    std::ofstream(bodyFile, std::ios::binary) << body;
    const bool tls = options_.transport == LauncherTransport::Tls;
    std::string command;
    if (options_.layout == Layout::Namespaces)
      command += "ip netns exec " + namespaces_.at(index)->name() + " ";
    command += "curl -s -w '\\n%{http_code}' -X " + method;
    if (tls)
      command += " --cacert '" + certificates_.path("ca1.pem") + "'";
    command += " -H 'Date: " + request.headerValue("Date") + "'";
    command +=
        " -H 'X-VX-Message-Signature: " + request.headerValue("X-VX-Message-Signature") + "'";
    command += " -H 'Cookie: user-id=" + launcherUserCookie(user) + "'";
    if (!body.empty())
      command += " -H 'Content-Type: application/json' --data-binary '@" + bodyFile + "'";
    command += std::string(" '") + (tls ? "https" : "http") + "://" + hostName(index) + ":" +
               std::to_string(port_) + uri + "'";
    const core::testing::ShellResult result = core::testing::runShell(command);
    CurlAnswer answer;
    const std::size_t lastLine = result.output.rfind('\n');
    answer.status =
        lastLine == std::string::npos ? 0 : std::atoi(result.output.substr(lastLine + 1).c_str());
    answer.body = lastLine == std::string::npos ? result.output : result.output.substr(0, lastLine);
    return answer;
  }

 private:
  bool prepareLayout() {
    port_ = freeLoopbackPort();
    if (options_.layout == Layout::Namespaces) {
      static std::atomic<int> subnets{0};
      subnet_ = 10 + (::getpid() * 7 + ++subnets) % 200;
    }
    if (options_.transport == LauncherTransport::Tls) {
      certificates_.makeIpCertificate("hosts", {hostName(0), hostName(1)});
      // The launchers read them as their server user.
      for (const char* name : {"hosts.pem", "hosts.key", "ca1.pem"})
        ::chmod(certificates_.path(name).c_str(), 0644);
    }
    if (options_.layout == Layout::Loopback)
      return true;
    for (int i = 0; i < 2; ++i) {
      namespaces_.push_back(std::make_unique<NetNamespace>());
      if (!namespaces_.back()->ok()) {
        skipReason_ = "'ip netns add' does not work here, so the hosts cannot have namespaces";
        failure_ = skipReason_;
        return false;
      }
    }
    if (!namespaces_[0]->connect(*namespaces_[1], hostName(0) + "/24", hostName(1) + "/24")) {
      skipReason_ = "no veth pair could join the two namespaces";
      failure_ = skipReason_;
      return false;
    }
    return true;
  }

  LauncherRunner::Options runnerOptions(std::size_t index) const {
    LauncherRunner::Options options;
    options.launcherPath = options_.launcher;
    options.signingKeyPath = certificates_.path("node.key");
    options.transport = options_.transport;
    options.address = hostName(index);
    options.port = port_;
    options.scratchPath = scratch();
    if (options_.layout == Layout::Namespaces)
      options.netns = namespaces_.at(index)->name();
    options.environment = options_.environment;
    // A process whose effective user changed cannot be inspected by the leak checker.
    options.environment["LSAN_OPTIONS"] = "detect_leaks=0";
    if (options_.transport == LauncherTransport::Tls) {
      options.certificateFile = certificates_.path("hosts.pem");
      options.certificateKeyFile = certificates_.path("hosts.key");
    }
    options.serverLines = {
        "server-user=" + options_.serverUser, "admin-group=" + options_.adminGroup,
        "signature-public-key-file=" + certificates_.path("node.pub"), "enable-debug-logging=1"};
    options.serverLines.insert(options.serverLines.end(), options_.serverLines.begin(),
                               options_.serverLines.end());

    const std::string config = dir_.file("launcher.local." + std::to_string(index) + ".conf");
    std::ofstream file(config);
    file << "drastel-path=" << options_.drastel << "\n"
         << "load-balancer-hostname=" << hostName(index) << "\n"
         << "signature-private-key-file=" << certificates_.path("node.key") << "\n"
         << "secure-cookie-key-file=" << launcherCookieKeyFile() << "\n"
         << "profile-config=" << dir_.file("profiles.conf") << "\n"
         << "resource-profile-config=" << dir_.file("resources.conf") << "\n";
    // A launcher that runs as root starts its plugin with its server user as the effective
    // user, so the plugin runs in the C library's secure mode, where OpenSSL ignores
    // SSL_CERT_FILE: the test CA cannot be trusted that way, and the peers' certificates
    // (which the node's own tests check against it) are not checked here.
    if (options_.transport == LauncherTransport::Tls)
      file << "verify-ssl-certs=0\n";
    for (const std::string& line : options_.localLines)
      file << line << "\n";
    file.close();
    ::chmod(config.c_str(), 0644);
    options.clusters = {"[cluster]\nname=" + options_.clusterName + "\ntype=Local\nexe=" +
                        options_.localPlugin + "\nconfig-file=" + config + "\n"};
    return options;
  }

  Options options_;
  testing_support::TempDir dir_;
  TestCertificates certificates_;
  std::vector<std::unique_ptr<NetNamespace>> namespaces_;
  std::vector<std::unique_ptr<LauncherRunner>> runners_;
  int port_ = 0;
  int subnet_ = 0;
  mutable int curls_ = 0;
  std::string skipReason_;
  std::string failure_;
};

}  // namespace test_support

#endif  // TESTING_LOCAL_HOSTS_HPP
