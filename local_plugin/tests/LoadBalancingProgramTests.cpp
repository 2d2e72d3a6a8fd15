// Load balancing of the real plugin program over its pipes: its node files through start-up,
// discovery and stop, a node list pushed the way the launcher forwards it, and two plugins in
// two network namespaces that share one scratch directory and find each other.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <core/Timer.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/SecureCookie.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <local_plugin/Node.hpp>
#include <local_plugin/NodeManager.hpp>
#include <local_plugin/Options.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LauncherRunner.hpp>
#include <testing/PluginProcess.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestPaths.hpp>

#include "LocalLauncher.hpp"
#include "LocalPluginRun.hpp"

namespace job_launcher::impls::local::plugin_run {
namespace {

// The plugin program (VX_LOCAL_LAUNCHER), the sandbox helper (VX_DRASTEL) and the launcher
// (VX_LAUNCHER) are the ones of this build tree.

std::string nodeListFrame(std::uint64_t requestId,
                          const std::vector<plugins::LoadBalancerNode>& nodes) {
  // Building the text through the protocol's own request class keeps the field names in step with
  // the protocol; the caller passes the result to writeFrame and finds requestId again in the
  // answer.
  return plugins::SetLoadBalancerNodesRequest(requestId, "admin", "admin", nodes).toJson().write();
}

// Modification time in whole seconds, or -1 when stat fails. Two writes within one second look the
// same, so a caller that waits for a change must allow for at least a second.
std::int64_t mtimeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : -1;
}

TEST(LocalLauncherHelp, ListsEveryLocalOption) {
  // 2>&1 merges both streams into the captured output, so the options are found whichever stream
  // the help goes to.
  const core::testing::ShellResult result =
      core::testing::runShell(std::string(VX_LOCAL_LAUNCHER) + " --help 2>&1");
  for (const char* option :
       {"drastel-path", "save-unspecified-output", "unprivileged", "unprivileged-mode",
        "secure-cookie-key-file", "node-connection-timeout-seconds", "resource-profile-config",
        "profile-config", "verify-ssl-certs", "stream-idle-timeout-seconds",
        "load-balancer-preference", "load-balancer-hostname", "memory-overhead-percent",
        "resource-limit-mode", "nfs-heartbeat-poll-threshold", "signature-private-key-file"})
    EXPECT_NE(result.output.find(std::string("--") + option), std::string::npos) << option;
}

class NodeFilesProgramTest : public ExchangeTest {
 protected:
  fs::path nodeFile(const char* name) const { return run_.nodeDir() / name; }
};

TEST_F(NodeFilesProgramTest, UnwritableAddrsFailsTheStart) {
  // A directory with an entry in it stands where the addrs file belongs. It can neither be opened
  // for writing nor replaced by renaming a file over it, and unlike a permission bit this also
  // stops root.
  fs::create_directories(nodeFile("addrs") / "in-the-way");
  auto plugin = run_.start(run_.arguments({{"--save-unspecified-output", "1"}}));
  // The handshake's result is left unchecked, since the plugin may exit before it answers; the
  // exit code decides the test.
  bootstrap(*plugin);
  EXPECT_EQ(plugin->waitForExit(kWait), 1) << plugin->stderrText();
}

// A second plugin on the same node directory would take the first one's running jobs for a
// previous run's and kill them: it stops at start-up naming the directory, and the first one's
// job runs on to its end.
TEST_F(NodeFilesProgramTest, SecondPluginOnTheSameJobDirectoryStopsAndLeavesTheJobsAlone) {
  ASSERT_NO_FATAL_FAILURE(startPlugin());
  const std::string shared = sharedDirectory(files_);
  // These two files steer the job: the test waits for the first to appear as proof that the
  // command runs, and creates the second to let it end.
  const std::string started = shared + "/started";
  const std::string stop = shared + "/stop";
  const std::string id = firstJob(exchange_->submit(
      10, "vx-alice",
      R"({"name":"t","command":")" + waitingCommand(started, stop, "true") + R"("})"))["id"]
                             .getString();
  ASSERT_FALSE(id.empty()) << run_.logText();
  ASSERT_TRUE(waitFor([&] { return fs::exists(started); }));
  // The file above shows that the command runs; this wait makes sure the status has also reached
  // the exchange before the second plugin starts.
  ASSERT_TRUE(exchange_->waitForStatus(id, "Running"));

  // Started from the same run_, so it gets the same node directory, and its refusal can be looked
  // up through run_ below.
  std::unique_ptr<PluginProcess> second =
      run_.start(run_.arguments({{"--save-unspecified-output", "1"}}));
  bootstrap(*second);
  EXPECT_EQ(second->waitForExit(kWait), 1) << second->stderrText();
  EXPECT_TRUE(run_.logHas("The job directory " + run_.nodeDir().string() +
                          " is in use by another Local plugin"))
      << run_.logText();

  // The job is checked twice, by asking the first plugin and by reading its stored record, so a
  // second plugin that had touched only the file would show too.
  const core::json::Array jobs = exchange_->state(11, id);
  ASSERT_EQ(jobs.getSize(), 1u);
  EXPECT_EQ(jobs[0].getObject()["status"].getString(), "Running");
  EXPECT_EQ(run_.readJob(id)["status"].getString(), "Running");
  std::ofstream(stop).close();
  EXPECT_TRUE(exchange_->waitForStatus(id, "Finished"));
  // The whole history is compared, so a status added or repeated because of the second plugin
  // fails the test even though the job finished.
  EXPECT_EQ(exchange_->statuses(id), (std::vector<std::string>{"Pending", "Running", "Finished"}));
}

TEST_F(NodeFilesProgramTest, FilesAtStartAndWhatTheStopLeaves) {
  // Only an orderly stop under nfs removes the node files. With an external list they stay after
  // an orderly stop, and after a kill they stay even under nfs.
  struct Row {
    std::string name;
    bool peerFiles;  // a peer's node files make the strategy nfs
    bool pushList;   // a node list makes it external
    bool kill;       // kill -9 instead of an orderly stop
    bool filesStay;
  };
  const std::vector<Row> rows = {
      {"nfs", true, false, false, false},
      {"external", false, true, false, true},
      {"killed", true, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one scratch directory. Without this the peer-host files of the nfs row would
    // still be there in the external row, which must start without a peer.
    fs::remove_all(fs::path(run_.scratch()) / "jobs");
    if (row.peerFiles) {
      const fs::path peer = fs::path(run_.scratch()) / "jobs" / "peer-host";
      fs::create_directories(peer);
      std::ofstream(peer / "addrs") << R"(["10.200.0.1"])";
      std::ofstream(peer / "heartbeat").close();
    }
    ASSERT_NO_FATAL_FAILURE(startPlugin());
    struct stat info {};
    ASSERT_EQ(::stat(run_.nodeDir().c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700 must
    // match exactly: for instance 01700 would fail.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(nodeFile("addrs").c_str(), &info), 0);
    EXPECT_EQ(readFile(nodeFile("addrs")).front(), '[');
    // The addresses must be compact JSON on a single line: a space or a newline anywhere, even at
    // the end, fails the check.
    EXPECT_EQ(readFile(nodeFile("addrs")).find_first_of(" \n"), std::string::npos);
    EXPECT_TRUE(fs::exists(nodeFile("heartbeat")));
    if (row.peerFiles) {
      // The plugin finds the peer's files in its own time, so the log is polled here.
      EXPECT_TRUE(waitFor([&] { return run_.logHas("Switching to nfs load balancing"); }));
    }

    if (row.pushList) {
      // The pushed list names only peer-host, which is why the log must also say that the local
      // node was not found in it.
      ASSERT_TRUE(plugin_->writeFrame(
          nodeListFrame(7, {{"peer-host", "5559", "10.200.0.1", "", "Online"}})));
      std::optional<core::json::Object> answer = nextAnswer(*plugin_);
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["messageType"].getInt(), plugins::SetLoadBalancerNodesResponseType);
      EXPECT_EQ((*answer)["requestId"].getInt(), 7);
      // Read once without polling: this relies on the switch being logged before the answer that
      // was just received.
      EXPECT_TRUE(run_.logHas("Switching to external load balancing"));
      EXPECT_TRUE(
          run_.logHas("This local node was not found in the external load balancing "
                      "node list."));
    }

    if (row.kill) {
      ::kill(plugin_->pid(), SIGKILL);
      // SIGKILL cannot be caught, so no clean-up code runs. The exit code is not checked; the wait
      // only makes sure the process is gone before the files are looked at.
      plugin_->waitForExit(kWait);
    } else {
      // Closing its input is the orderly stop: the plugin has to end by itself with code 0.
      plugin_->closeStdin();
      EXPECT_EQ(plugin_->waitForExit(kWait), 0) << plugin_->stderrText();
    }
    plugin_.reset();
    EXPECT_EQ(fs::exists(nodeFile("heartbeat")), row.filesStay);
    EXPECT_EQ(fs::exists(nodeFile("addrs")), row.filesStay);
  }
}

// Two plugins, each in a network namespace of its own with one address, on one scratch
// directory: each switches to the nfs strategy and adds the other on its next tick, and each
// keeps its heartbeat moving. Real 10-second ticks.
TEST(NfsDiscoveryProgram, TwoHostsInTwoNamespacesFindEachOther) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  // The process id in the names keeps test programs that run at the same time from clashing over
  // namespaces, which are named system-wide.
  const std::string base = "vx-lhd-" + std::to_string(::getpid());
  auto shell = [](const std::string& command) {
    return core::testing::runShell(command + " >/dev/null 2>&1").status == 0;
  };
  struct Host {
    std::string name;
    std::string ns;
    std::string address;
  };
  const std::vector<Host> hosts = {{"host-a", base + "-a", "10.77.0.1"},
                                   {"host-b", base + "-b", "10.77.0.2"}};
  for (const Host& host : hosts) {
    // A new namespace starts with its loopback down. Each address is a /32 on that loopback and
    // nothing links the two namespaces, so the plugins can learn of each other only through the
    // shared directory.
    if (!shell("ip netns add " + host.ns + " && ip -n " + host.ns + " link set lo up && ip -n " +
               host.ns + " addr add " + host.address + "/32 dev lo")) {
      // Deletes every name, also those not yet made; shell() just returns false for these and the
      // loop goes on.
      for (const Host& made : hosts)
        shell("ip netns del " + made.ns);
      GTEST_SKIP() << "'ip netns add' does not work here, so the hosts cannot have addresses";
    }
  }

  testing_support::TempDir shared;
  // The plugins prepare the scratch directory as the server user.
  ::chmod(shared.str().c_str(), 0755);
  const std::string scratch = shared.file("scratch");
  std::vector<std::unique_ptr<LocalRun>> runs;
  std::vector<std::unique_ptr<test_support::PluginProcess>> plugins;
  for (const Host& host : hosts) {
    // Each host has a LocalRun, and so a log, of its own; only the scratch path is shared. This
    // lets the waits below tell which plugin found which.
    runs.push_back(std::make_unique<LocalRun>());
    chownTo(runs.back()->profileDir(), kServerUser);
    // "ip netns exec" enters the namespace and then becomes the given program, so the pipes and
    // the exit code used below are the plugin's own.
    std::vector<std::string> arguments{"netns", "exec", host.ns, VX_LOCAL_LAUNCHER};
    for (const std::string& argument :
         runs.back()->arguments({{"--scratch-path", scratch},
                                 {"--load-balancer-hostname", host.name},
                                 {"--save-unspecified-output", "1"}}))
      arguments.push_back(argument);
    plugins.push_back(std::make_unique<test_support::PluginProcess>(
        "/usr/sbin/ip", arguments,
        std::vector<std::string>{"VX_LOG_DIR=" + runs.back()->logDir(),
                                 "LSAN_OPTIONS=detect_leaks=0"}));
    EXPECT_TRUE(bootstrap(*plugins.back())) << plugins.back()->stderrText();
  }

  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const Host& other = hosts[1 - i];
    // Both lines must be in the same log. The log is read anew at each poll, and 40 seconds leave
    // room for several 10-second ticks.
    EXPECT_TRUE(waitFor(
        [&] {
          const std::string log = runs[i]->logText();
          return log.find("Switching to nfs load balancing") != std::string::npos &&
                 log.find("Adding new node [host: " + other.name +
                          ", ipAddresses: " + other.address + "]") != std::string::npos;
        },
        40s))
        << runs[i]->logText();
  }
  const fs::path heartbeat = fs::path(scratch) / "jobs" / "host-a" / "heartbeat";
  const std::int64_t before = mtimeOf(heartbeat);
  EXPECT_TRUE(waitFor([&] { return mtimeOf(heartbeat) > before; }, 40s));
  EXPECT_EQ(readFile(fs::path(scratch) / "jobs" / "host-b" / "addrs"), R"(["10.77.0.2"])");

  for (auto& plugin : plugins) {
    plugin->closeStdin();
    EXPECT_EQ(plugin->waitForExit(kWait), 0) << plugin->stderrText();
  }
  // The checks made in this body once the namespaces exist are EXPECTs, which do not return, so a
  // failed one still leads to this removal.
  for (const Host& host : hosts)
    shell("ip netns del " + host.ns);
}

// Plain TCP clients that the test keeps, so it can change a request after the node signed it.
class KeptClients : public Node::IDependencies {
 public:
  // The two unnamed flags are ignored: every client is a plain TCP one. Each is appended before it
  // is returned, so clients.back() belongs to the latest request.
  boost::shared_ptr<core::http::IAsyncClient> createAsyncClient(
      boost::asio::io_context& io, const std::string& address, const std::string& port, bool, bool,
      const boost::posix_time::time_duration& timeout) override {
    clients.push_back(boost::make_shared<core::http::TcpIpAsyncClient>(io, address, port, timeout));
    return clients.back();
  }
  core::TimerPtr createTimer(boost::asio::io_context& io) override {
    return std::make_shared<core::Timer>(io);
  }
  std::vector<boost::shared_ptr<core::http::IAsyncClient>> clients;
};

// A real launcher that holds the public half of the node signing key and shares the
// secure-cookie key: it takes the node's requests, and refuses one changed after signing.
TEST(NodeToLauncher, SignedRequestsAreAcceptedAndAlteredOnesRefused) {
  VX_REQUIRE_ROOT();
  LocalLauncher local({}, {});
  test_support::LauncherRunner& launcher = local.runner();
  ASSERT_TRUE(launcher.start()) << launcher.stderrText();
  // The call returns an Error, which is false on success. It loads the launcher's cookie key into
  // this process, where the node under test runs.
  ASSERT_FALSE(core::http::secure_cookie::initialize(
      core::FilePath(test_support::LauncherRunner::cookieKeyFile())));
  Options::getInstance().setSignaturePrivateKeyFileForTest(local.keyPath("node.key"));

  boost::asio::io_context io;
  NodeSettings settings;
  settings.port = std::to_string(launcher.port());
  settings.connectionTimeout = boost::posix_time::seconds(10);
  settings.ioContext = &io;
  auto clients = std::make_shared<KeptClients>();
  // The manager pointer is empty and start() is not called, so the node is used only to send the
  // requests below.
  auto node = std::make_shared<Node>("127.0.0.1", std::vector<std::string>{},
                                     std::weak_ptr<INodeManager>(), settings, clients);

  struct Row {
    std::string name;
    bool post;
    bool alter;
    int status;
  };
  for (const Row& row : std::vector<Row>{{"get", false, false, 200},
                                         {"post altered after signing", true, true, 401}}) {
    // Stays 0 if no response arrives, which matches neither row. A refusal is an ordinary response
    // with status 401; the error handler is for requests that get no response, and fails the test.
    int status = 0;
    core::json::Object body;
    if (row.post)
      body["jobId"] = "*";
    node->sendRequest(
        "/jobs", "root", body,
        [&](const core::http::Response& response) { status = response.statusCode(); },
        [&](const core::Error& error) { ADD_FAILURE() << row.name << ": " << error.asString(); },
        core::http::ChunkHandler());
    // This must come after sendRequest, which signs the body {"jobId":"*"}, and before io runs and
    // the request goes out. The launcher then gets a body that its signature does not cover.
    if (row.alter)
      clients->clients.back()->request().setBody(R"({"jobId":"other"})");
    // run_for returns early once no work is left and leaves the context stopped. Without restart()
    // the second row's run would return at once and its status would stay 0.
    io.restart();
    io.run_for(std::chrono::seconds(60));
    EXPECT_EQ(status, row.status) << row.name << "\n" << launcher.stderrText();
  }
  // Options is one object for the whole process, so the key path set above would otherwise carry
  // over into later tests.
  Options::getInstance().setSignaturePrivateKeyFileForTest(std::string());
}

// A launcher whose Local plugin prefers nfs and has seen a peer's node files answers a pushed
// node list with 200 {}, and the plugin keeps to nfs.
TEST(LoadBalancerNodesEndpoint, NfsPreferenceWithAPeerSeenIgnoresTheList) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  // The first list holds options of the Local plugin, the second those of the launcher. The admin
  // group is the one that the sender of the request below belongs to.
  LocalLauncher local({"load-balancer-preference=nfs",
                       "secure-cookie-key-file=" + test_support::LauncherRunner::cookieKeyFile()},
                      {"admin-group=vx-staff", "enable-debug-logging=1"});
  test_support::LauncherRunner& launcher = local.runner();
  // The peer's files are in place before the launcher starts, so the plugin can find them from its
  // first look at the directory.
  const fs::path peer = fs::path(launcher.dir()) / "scratch" / "Local" / "jobs" / "peer-host";
  fs::create_directories(peer);
  std::ofstream(peer / "addrs") << R"(["10.200.0.1"])";
  std::ofstream(peer / "heartbeat").close();
  ASSERT_TRUE(launcher.start()) << launcher.stderrText();
  // The list is sent only once the plugin has switched to nfs; sent earlier, the outcome would
  // depend on which came first.
  ASSERT_TRUE(waitFor([&] {
    return local.pluginLog().find("Switching to nfs load balancing") != std::string::npos;
  })) << local.pluginLog();

  test_support::LauncherRequest request;
  request.method = "POST";
  request.uri = "/v2/loadBalancerNodes";
  request.body = R"({"nodes":[{"host":"other","port":"5559","ipv4":"10.200.0.9","lastSeen":"",)"
                 R"("status":"Online"}]})";
  request.user = kServerUser;  // in vx-staff
  const test_support::LauncherResponse response = launcher.send(request);
  // The answer is the same empty object whether or not the list is used, so only the plugin's log
  // can show that it was ignored.
  EXPECT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.body, "{}");
  EXPECT_TRUE(waitFor([&] {
    return local.pluginLog().find(
               "Ignoring updateNodeList call because NFS load balancing "
               "strategy is in use") != std::string::npos;
  })) << local.pluginLog();
  // Checked after the "Ignoring" line has been seen, so the plugin has already dealt with the list
  // and the missing switch is not just a log read too early.
  EXPECT_EQ(local.pluginLog().find("Switching to external load balancing"), std::string::npos);
}

}  // namespace
}  // namespace job_launcher::impls::local::plugin_run
