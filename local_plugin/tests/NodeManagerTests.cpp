// The node registry, discovery ticks and offline sweep, in process: real node objects, a real
// scratch tree, job repository and notifier; the discovery timer and the address enumeration
// are replaced, so each tick and each address change happens when the test says.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <core/system/BindAddress.hpp>
#include <local_plugin/FileUtils.hpp>
#include <local_plugin/Node.hpp>
#include <local_plugin/NodeManager.hpp>
#include <local_plugin/Util.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <shared_core/system/PosixSystem.hpp>

#include <testing/LogCapture.hpp>
#include <testing/TestSupport.hpp>

#include "PeerTestSupport.hpp"

namespace job_launcher::impls::local {
namespace {

namespace fs = std::filesystem;
using core::log::LogLevel;
using testing_support::readFile;

// The name of the host under test. It goes to both FileUtils and NodeManager, so jobs/host-a holds
// this host's own node files, and a directory of another name stands for a peer.
constexpr char kHost[] = "host-a";

// A real node that counts its starts and records the requests sent through it.
class CountingNode : public INode {
 public:
  // The wrapped node answers the name and address questions, so matching a host against this node
  // uses the real rules; starting and sending stop at the wrapper.
  explicit CountingNode(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::string hostname() const override { return node_->hostname(); }
  std::vector<std::string> ipAddresses() const override { return node_->ipAddresses(); }
  bool isLocalNode(const std::string& host,
                   const std::vector<std::string>& addresses) const override {
    return node_->isLocalNode(host, addresses);
  }
  void setIpAddresses(const std::vector<std::string>& addresses) override {
    node_->setIpAddresses(addresses);
  }
  // The call is not passed on, so the wrapped node does not begin its mirroring and a test can
  // count how often the manager asked for it.
  void start() override { ++starts; }
  // None of the three handlers is called, so a test may pass empty ones and should not wait for an
  // answer.
  void sendRequest(const std::string& path, const std::string&, const core::json::Object&,
                   const core::http::ResponseHandler&, const core::http::ErrorHandler&,
                   const core::http::ChunkHandler&) override {
    paths.push_back(path);
  }
  int starts = 0;
  std::vector<std::string> paths;

 private:
  std::shared_ptr<Node> node_;
};

using peer_test::ManualTimer;

// The test and the manager share this object, so a test can change the addresses or switch on the
// failure while a manager is running, and the manager's next call sees it.
class TestDependencies : public NodeManager::IDependencies {
 public:
  NodePtr createNode(const std::string& hostname, const std::vector<std::string>& addresses,
                     const std::weak_ptr<INodeManager>& manager,
                     const NodeSettings& settings) override {
    // The manager gets the same wrapper that is kept here. The extra reference lets a test read
    // the starts and paths of a node even after the manager has dropped it.
    auto node = std::make_shared<CountingNode>(
        std::make_shared<Node>(hostname, addresses, manager, settings));
    created.push_back(node);
    return node;
  }
  core::TimerPtr createTimer(boost::asio::io_context&) override {
    // Timers are appended and not removed, so the last one is the latest scheduled tick and an
    // unchanged count means that no further tick was scheduled.
    timers.push_back(std::make_shared<ManualTimer>());
    return timers.back();
  }
  core::Error getIpAddresses(std::vector<core::system::posix::IpAddress>& list, bool) override {
    // On failure the list is left as the caller passed it.
    if (failEnumeration)
      return core::systemError(EIO, ERROR_LOCATION);
    list = addresses;
    return core::Success();
  }

  std::vector<core::system::posix::IpAddress> addresses{{"eth0", "10.0.0.1"}};
  bool failEnumeration = false;
  // Holds nodes in order of creation, across managers too, since one test may call make() more
  // than once.
  std::vector<std::shared_ptr<CountingNode>> created;
  std::vector<std::shared_ptr<ManualTimer>> timers;
};

// Sets no update time; the tests that depend on ordering pass a time to updateJob() or set one
// themselves.
JobPtr makeJob(const std::string& id, const std::string& host, const std::string& status) {
  auto job = std::make_shared<Job>();
  job->id = id;
  job->host = host;
  job->status = status;
  job->user = "vx-alice";
  return job;
}

// Builds a manager over a fresh scratch tree for each test. A test calls start(), then writes peer
// files or changes deps_, then calls tick() to let the manager notice. Files written after start()
// are not seen until that tick, because initialize() has already run the first one.
class NodeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(files_.initialize()); }

  // Replaces any earlier manager while keeping the directory, dependencies and repository, which
  // lets a test go through several managers. Nothing is published until initialize() runs.
  void make(const std::string& preference = "external") {
    manager_ = std::make_shared<NodeManager>(io_, files_, "local", kHost, preference,
                                             boost::posix_time::pos_infin,
                                             boost::posix_time::pos_infin, deps_);
  }
  // A failed assertion in this helper leaves the helper, not the test that called it. An Error
  // converts to true when there is one, hence ASSERT_FALSE for success.
  void start(const std::string& preference = "external") {
    make(preference);
    ASSERT_FALSE(manager_->initialize(repository_, notifier_));
  }
  // Fires the pending discovery timer: one tick.
  void tick() {
    ASSERT_FALSE(deps_->timers.empty()) << "no tick scheduled";
    // The fired timer stays in the list. If the tick schedules no successor, the next tick() fires
    // the same timer again, which the tests for stopped polling rely on.
    deps_->timers.back()->fire();
  }

 public:
  // Public because the change functions in OfflinePeersAreSweptByCause reach it through a plain
  // NodeManagerTest reference, where protected access would not compile.
  fs::path jobsDir() const { return fs::path(dir_.str()) / "jobs"; }

 protected:
  // A peer's node files; the heartbeat's modification time is `heartbeat` seconds after 1e9,
  // or there is none when it is negative.
  void peer(const std::string& host, const std::string& addrs, int heartbeat = 0,
            const std::string& directory = std::string()) {
    // `directory` moves the addrs file but not the heartbeat, which goes under jobs/<host>. So
    // peer("b", addrs, -1, "a/b") writes jobs/a/b/addrs and no heartbeat at all.
    const fs::path hostDir = jobsDir() / (directory.empty() ? host : directory);
    fs::create_directories(hostDir);
    if (!addrs.empty())
      std::ofstream(hostDir / "addrs") << addrs;
    if (heartbeat >= 0)
      setHeartbeat(host, heartbeat);
  }
  void setHeartbeat(const std::string& host, int seconds) {
    const fs::path path = jobsDir() / host / "heartbeat";
    fs::create_directories(path.parent_path());
    // The file is closed before its times are set, so that creating or truncating it cannot
    // overwrite the chosen modification time.
    std::ofstream(path).close();
    // Fixed times make a heartbeat move exactly when a test says so: 5 gives 1000000005 and 6
    // gives 1000000006, with no waiting for the clock.
    timespec times[2] = {{1000000000 + seconds, 0}, {1000000000 + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::shared_ptr<CountingNode> lastNodeFor(const std::string& host) const {
    // Searches from the newest, so a host that was dropped and registered again yields its latest
    // node. Returns null when none was created, and callers dereference the result at once.
    for (auto it = deps_->created.rbegin(); it != deps_->created.rend(); ++it) {
      if ((*it)->hostname() == host)
        return *it;
    }
    return nullptr;
  }
  bool known(const std::string& host) const { return manager_->nodes().count(host) != 0; }
  JobPtr addJob(const std::string& id, const std::string& host, const std::string& status) {
    // The returned pointer is the stored job itself, so a test sees the manager's later changes
    // through it without asking the repository again.
    JobPtr job = makeJob(id, host, status);
    repository_->addJob(job);
    return job;
  }

  testing_support::TempDir dir_;
  FileUtils files_{kHost, core::FilePath(dir_.str()), false};
  boost::asio::io_context io_;
  std::shared_ptr<TestDependencies> deps_ = std::make_shared<TestDependencies>();
  std::shared_ptr<JobRepository> repository_ = std::make_shared<JobRepository>();
  std::shared_ptr<JobStatusNotifier> notifier_ = std::make_shared<JobStatusNotifier>();
  // Declared last and so destroyed first, while the I/O context, file helper and scratch directory
  // it was built with still exist.
  std::shared_ptr<NodeManager> manager_;
};

TEST_F(NodeManagerTest, PublishesOnlyRoutableAddresses) {
  struct Row {
    std::vector<core::system::posix::IpAddress> addresses;
    std::string file;
  };
  const std::vector<Row> rows = {
      {{{"lo", "127.0.0.1"}, {"lo", "::1"}, {"eth0", "fe80::1%eth0"}}, "[]"},
      {{{"eth0", "10.1.2.3"}, {"eth1", "fd00::7"}}, R"(["10.1.2.3","fd00::7"])"},
      {{{"eth0", "::10.0.0.1"}, {"eth0", "127.1.1.1"}, {"eth1", "192.168.1.4"}},
       R"(["192.168.1.4"])"},
  };
  for (const Row& row : rows) {
    deps_->addresses = row.addresses;
    // Each row starts a new manager on the same directory, so the addrs file left by the row
    // before must be overwritten.
    start();
    const std::string text = readFile(jobsDir() / kHost / "addrs");
    EXPECT_EQ(text, row.file);
    const auto nodes = manager_->nodes();
    ASSERT_EQ(nodes.count(kHost), 1u) << row.file;
    std::vector<std::string> expected = manager_->nodeAddresses(kHost);
    // nodeAddresses() ends with the host name, which is not part of the file. The name also
    // guarantees that there is an element to remove, even in the row that publishes nothing.
    expected.pop_back();
    std::string listed = "[";
    for (const std::string& address : expected)
      listed += (listed.size() > 1 ? ",\"" : "\"") + address + "\"";
    EXPECT_EQ(listed + "]", row.file);
  }
}

TEST_F(NodeManagerTest, NodeFilesAndModes) {
  start();
  struct stat info {};
  ASSERT_EQ(::stat((jobsDir() / kHost).c_str(), &info), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the directory must have exactly 0700
  // and nothing more.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(jobsDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((jobsDir() / kHost / "addrs").c_str(), &info), 0);
  // umask() can be read only by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process; a file created in between would get the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The addrs file follows the umask, unlike the directories: with 022 the expected mode is 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
  // The first tick ran at once, rewrote the heartbeat and scheduled the next in 10 seconds.
  EXPECT_EQ(readFile(jobsDir() / kHost / "heartbeat"), "");
  ASSERT_EQ(deps_->timers.size(), 1u);
  EXPECT_EQ(deps_->timers[0]->expiry, boost::posix_time::seconds(10));
  EXPECT_EQ(manager_->loadBalancerType(), LoadBalancerType::None);
}

TEST_F(NodeManagerTest, InitFailsWhenAddressesCannotBePublished) {
  deps_->failEnumeration = true;
  make();
  EXPECT_TRUE(manager_->initialize(repository_, notifier_));
  // A failed initialize() must not leave a tick scheduled.
  EXPECT_TRUE(deps_->timers.empty());

  deps_->failEnumeration = false;
  fs::remove_all(jobsDir() / kHost);
  // A directory with something in it now stands where the file belongs, so it can be neither
  // opened for writing nor replaced by renaming a file over it. This fails even for root, which a
  // permission bit would not.
  fs::create_directories(jobsDir() / kHost / "addrs" / "blocked");
  make();
  EXPECT_TRUE(manager_->initialize(repository_, notifier_));
}

TEST_F(NodeManagerTest, UnknownNodeGetsOneHostUnreachableError) {
  start();
  int calls = 0;
  core::Error seen;
  manager_->connectToNode(
      "nowhere", "/jobs", "vx-alice", core::http::ResponseHandler(),
      [&](const core::Error& error) {
        ++calls;
        seen = error;
      },
      core::http::ChunkHandler());
  // Checked right after the call, so the error handler has to run before connectToNode() returns,
  // and exactly once.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.getCode(), 113);
  EXPECT_EQ(seen.getProperty("description"), "No addresses found for node: nowhere");
  EXPECT_TRUE(manager_->nodeAddresses("nowhere").empty());
}

TEST_F(NodeManagerTest, KnownNodeRoutesRequestAndListsAddressesThenName) {
  start();
  NodePtr first = manager_->upsertNode("peer", {"10.0.0.5", "10.0.0.6"});
  NodePtr again = manager_->upsertNode("peer", {"10.0.0.5", "10.0.0.6"});
  // Registering a host again with the same addresses must give back the existing node, not a
  // second one.
  EXPECT_EQ(first, again);
  EXPECT_EQ(manager_->nodeAddresses("peer"),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "peer"}));
  manager_->connectToNode("peer", "/jobs/x/output", "vx-alice", core::http::ResponseHandler(),
                          core::http::ErrorHandler(), core::http::ChunkHandler());
  EXPECT_EQ(lastNodeFor("peer")->paths, std::vector<std::string>{"/jobs/x/output"});
}

TEST_F(NodeManagerTest, UpdateHostnameRekeysThisHostsJobs) {
  start();
  struct Row {
    std::string id;
    std::string host;
    std::string originalHost;  // empty: none recorded
    bool rekeyed;
  };
  // A job belongs to this host if either its host or its recorded original host says so. The first
  // row matches by the original host although its current host is "third"; the last matches by
  // neither and must stay as it is.
  const std::vector<Row> rows = {
      {"by-original", "third", kHost, true},
      {"by-host", kHost, "", true},
      {"other", "host-b", "host-b", false},
  };
  for (const Row& row : rows) {
    JobPtr job = addJob(row.id, row.host, "Running");
    if (!row.originalHost.empty())
      setJobOriginalHost(job, row.originalHost);
  }
  std::vector<std::string> published;
  auto subscription = notifier_->subscribeAll(
      [&](const JobPtr& job) { published.push_back(job->id + ":" + job->statusMessage); });

  test_support::LogCapture log;
  // The same name changes nothing; a list naming this host "Online" under another name
  // renames it.
  manager_->updateNodeList({{kHost, "5559", "10.0.0.1", "", "Online"}});
  EXPECT_FALSE(log.contains(LogLevel::WARNING, "Updating local node hostname"));
  manager_->updateNodeList({{"renamed", "5559", "10.0.0.1", "", "Online"}});
  EXPECT_EQ(manager_->hostname(), "renamed");
  EXPECT_TRUE(log.contains(LogLevel::WARNING, "Updating local node hostname. It is recommended"));
  for (const Row& row : rows) {
    JobPtr job = repository_->getJob(row.id, "*");
    EXPECT_EQ(job->host, row.rekeyed ? "renamed" : row.host) << row.id;
    if (row.rekeyed) {
      // The original host stays the old name after the rename, also for the job that had none
      // recorded before.
      EXPECT_EQ(getJobOriginalHost(job), kHost) << row.id;
      EXPECT_NE(
          std::find(published.begin(), published.end(), row.id + ":Hostname changed to renamed"),
          published.end())
          << row.id;
    }
  }
  // One notification for each of the two rekeyed jobs, and none for the job of host-b.
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(NodeManagerTest, UpdateJobMirrorsPeerJobs) {
  start();
  std::vector<std::string> announced;
  auto subscription = notifier_->subscribeAll(
      [&](const JobPtr& job) { announced.push_back(job->id + ":" + job->status); });
  const auto now = boost::posix_time::microsec_clock::universal_time();

  // Unknown: added and announced, whatever time the peer's record carried.
  JobPtr peerJob = makeJob("new", "host-b", "Running");
  peerJob->lastUpdateTime = now + boost::posix_time::hours(1);
  manager_->updateJob(peerJob, now);
  ASSERT_TRUE(manager_->getJob("new"));
  EXPECT_EQ(manager_->getJob("new")->status, "Running");
  EXPECT_EQ(announced, std::vector<std::string>{"new:Running"});

  // Known with a later local update: only pid, exit code and host move.
  JobPtr local = addJob("known", "host-b", "Running");
  {
    JobLock lock = local->acquireLock();
    // Stamps the local job an hour ahead, so the report below, sent with `now`, counts as the
    // older one and its "Finished" must not be taken over.
    notifier_->updateJobStatus(lock, local, "Running", now + boost::posix_time::hours(1), "", "");
  }
  JobPtr report = makeJob("known", "host-c", "Finished");
  report->pid = 42;
  report->exitCode = 3;
  manager_->updateJob(report, now);
  EXPECT_EQ(local->status, "Running");
  EXPECT_EQ(local->pid, 42);
  EXPECT_EQ(local->exitCode, 3);
  EXPECT_EQ(local->host, "host-c");

  // Failed here only because its node seemed offline: its node's later report takes it back
  // (an older one does not, and does not spend that chance); a job that ended keeps its end.
  JobPtr swept = addJob("swept", "host-d", "Running");
  JobPtr ended = addJob("ended", "host-d", "Finished");
  manager_->onNodeOffline("host-d", "heartbeat stalled");
  ASSERT_EQ(swept->status, "Failed");
  // Read after the sweep and moved two hours on, so it is later than the sweep's own update, while
  // `now` from the start of the test is earlier.
  const auto later =
      boost::posix_time::microsec_clock::universal_time() + boost::posix_time::hours(2);
  // The stale report comes first on purpose: if it used up the chance to recover, the later one
  // would leave the job Failed.
  manager_->updateJob(makeJob("swept", "host-d", "Running"), now);
  EXPECT_EQ(swept->status, "Failed");
  manager_->updateJob(makeJob("swept", "host-d", "Running"), later);
  EXPECT_EQ(swept->status, "Running");
  // The offline reason must go together with the Failed status.
  EXPECT_EQ(swept->statusMessage, "");
  manager_->updateJob(makeJob("ended", "host-d", "Running"), later);
  EXPECT_EQ(ended->status, "Finished");
}

TEST_F(NodeManagerTest, ConcurrentReportsOfANewJobLeaveTheLatestStatusStored) {
  start();
  const auto now = boost::posix_time::microsec_clock::universal_time();
  // The outcome depends on how the threads interleave, so the race is repeated. Each round uses a
  // new id, so both reports may find the job unknown and try to add it.
  for (int round = 0; round < 50; ++round) {
    const std::string id = "job-" + std::to_string(round);
    JobPtr pending = makeJob(id, "host-b", "Pending");
    JobPtr running = makeJob(id, "host-b", "Running");
    std::thread first([&] { manager_->updateJob(pending, now); });
    // This report is one second newer, so Running must win whichever thread gets there first. A
    // check and an add that are not one step could let the older Pending replace it.
    std::thread second([&] { manager_->updateJob(running, now + boost::posix_time::seconds(1)); });
    first.join();
    second.join();
    ASSERT_EQ(manager_->getJob(id)->status, "Running") << id;
  }
}

TEST_F(NodeManagerTest, TwoHostsFindEachOtherThroughTheirNodeFiles) {
  test_support::LogCapture log;
  start();
  peer("host-b", R"(["10.0.0.2","10.0.0.1"])");
  tick();
  EXPECT_TRUE(log.contains(LogLevel::INFO, "Switching to nfs load balancing"));
  // Seeing a first peer through the files is what changes the type from None to Nfs.
  EXPECT_EQ(manager_->loadBalancerType(), LoadBalancerType::Nfs);
  ASSERT_TRUE(known("host-b"));
  // This host's own address is not taken as the peer's.
  EXPECT_EQ(manager_->nodeAddresses("host-b"), (std::vector<std::string>{"10.0.0.2", "host-b"}));
  EXPECT_EQ(lastNodeFor("host-b")->starts, 1);
  // Every tick asks the same node to start; the node itself runs its mirroring once.
  tick();
  EXPECT_EQ(lastNodeFor("host-b")->starts, 2);
  EXPECT_EQ(log.count(LogLevel::INFO, {"Adding new node", "host-b"}), 1u);
}

TEST_F(NodeManagerTest, OfflinePeersAreSweptByCause) {
  struct Row {
    std::string name;
    std::function<void(NodeManagerTest&)> change;  // after the peer was seen
    // Counted from the tick after the one that registers the peer. With 6, five ticks must leave
    // the job Running and the sixth sweeps it; with 1, the first tick after the change does.
    int ticks;                                     // ticks until the sweep
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"stalled", [](NodeManagerTest&) {}, 6, "heartbeat stalled"},
      {"missing", [](NodeManagerTest& t) { fs::remove(t.jobsDir() / "host-b" / "heartbeat"); }, 6,
       "heartbeat file missing"},
      {"removed", [](NodeManagerTest& t) { fs::remove(t.jobsDir() / "host-b" / "addrs"); }, 1,
       "addrs file removed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The peer's files from the row before must go before start(), whose first tick would
    // otherwise register it early and shift the count.
    fs::remove_all(jobsDir() / "host-b");
    // A new repository lets each row use the same job ids again, and clearing the timers makes the
    // last one belong to the new manager.
    repository_ = std::make_shared<JobRepository>();
    deps_->timers.clear();
    start();
    peer("host-b", R"(["10.0.0.2"])");
    JobPtr running = addJob("running", "host-b", "Running");
    JobPtr finished = addJob("finished", "host-b", "Finished");
    JobPtr mine = addJob("mine", kHost, "Running");
    tick();
    ASSERT_TRUE(known("host-b"));
    row.change(*this);
    test_support::LogCapture log;
    // Runs ticks - 1 times, so not at all for a removed addrs file.
    for (int i = 1; i < row.ticks; ++i) {
      tick();
      ASSERT_EQ(running->status, "Running") << "tick " << i;
    }
    tick();
    EXPECT_FALSE(known("host-b"));
    EXPECT_TRUE(log.contains(LogLevel::INFO, "Sweeping jobs on offline node"));
    EXPECT_EQ(running->status, "Failed");
    EXPECT_EQ(running->statusMessage, "node offline: " + row.reason);
    // The sweep fails jobs of that node that are still active: a finished one keeps its end, and a
    // job of this host is not touched.
    EXPECT_EQ(finished->status, "Finished");
    EXPECT_EQ(mine->status, "Running");
  }
}

TEST_F(NodeManagerTest, StalledPeerComesBackWhenItsHeartbeatMoves) {
  start();
  peer("host-b", R"(["10.0.0.2"])", 5);
  tick();
  for (int i = 0; i < 6; ++i)
    tick();
  ASSERT_FALSE(known("host-b"));
  // The files are still there with the same modification time. That alone must not bring the peer
  // back, or it would be added and swept in turns.
  tick();
  EXPECT_FALSE(known("host-b"));
  test_support::LogCapture log;
  // One second more, from 5 to 6, is a change; the time itself lies far in the past, so it is the
  // movement that counts and not the age.
  setHeartbeat("host-b", 6);
  tick();
  EXPECT_TRUE(known("host-b"));
  EXPECT_TRUE(log.contains(LogLevel::INFO, "Adding new node"));
}

TEST_F(NodeManagerTest, OwnFilesAreRewrittenAndNeverSwept) {
  start();
  peer("host-b", R"(["10.0.0.2"])");
  tick();
  addJob("mine", kHost, "Running");
  deps_->addresses = {{"eth0", "10.0.0.9"}};
  // For a peer, a missing addrs file means an immediate sweep. For this host the tick writes it
  // again, with the address that changed in the meantime.
  fs::remove(jobsDir() / kHost / "addrs");
  tick();
  EXPECT_EQ(readFile(jobsDir() / kHost / "addrs"), R"(["10.0.0.9"])");
  EXPECT_TRUE(known(kHost));
  EXPECT_EQ(repository_->getJob("mine", "*")->status, "Running");

  test_support::LogCapture log;
  // Calls the sweep directly, to show that it refuses this host itself and does not depend on the
  // tick leaving it out.
  manager_->onNodeOffline(kHost, "heartbeat stalled");
  EXPECT_TRUE(log.contains(LogLevel::WARNING,
                           std::string("Refusing to sweep jobs for local host: ") + kHost));
  EXPECT_EQ(repository_->getJob("mine", "*")->status, "Running");
}

TEST_F(NodeManagerTest, NestedAddrsFileNamesItsParentAndNeedsThatHostsHeartbeat) {
  start();
  // The addrs file lies two levels down, and the host is named by the directory that holds it:
  // "b", not "a/b".
  peer("b", R"(["10.0.0.3"])", -1, "a/b");
  tick();
  EXPECT_FALSE(known("b"));
  // Creates jobs/b/heartbeat, apart from the addrs file in jobs/a/b. The peer is registered only
  // once both exist.
  setHeartbeat("b", 1);
  tick();
  EXPECT_TRUE(known("b"));
}

TEST_F(NodeManagerTest, BadAddrsFileKeepsTheOldAddresses) {
  start();
  peer("host-b", R"(["10.0.0.2"])");
  tick();
  // Text that is not JSON, JSON that is no array, and an array without strings. The heartbeat
  // stands still during these ticks, so with six or more texts the peer would be swept as stalled
  // and the checks below would fail.
  for (const std::string text : {"not json", R"({"a":1})", "[1,2]"}) {
    test_support::LogCapture log;
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the tick reads it.
    std::ofstream(jobsDir() / "host-b" / "addrs") << text;
    tick();
    EXPECT_TRUE(log.contains(LogLevel::ERROR, "Could not update IP addresses for node host-b"))
        << text;
    EXPECT_EQ(manager_->nodeAddresses("host-b"), (std::vector<std::string>{"10.0.0.2", "host-b"}))
        << text;
  }
}

TEST_F(NodeManagerTest, PushedListSwitchesToExternalAndStopsPolling) {
  test_support::LogCapture log;
  start();
  addJob("on-c", "host-c", "Running");
  addJob("on-d", "host-d", "Running");
  addJob("on-e", "host-e", "Pending");
  manager_->upsertNode("host-e", {"10.0.0.5"});
  // No entry has this host's address, hence the warning below. It must name the local addresses,
  // so that the reader can compare them with the list.
  manager_->updateNodeList({{"host-b", "5559", "10.0.0.2", "", "Online"},
                            {"host-c", "5559", "10.0.0.3", "", "Offline"},
                            {"host-d", "5559", "10.0.0.4", "", "Deleting"}});
  EXPECT_TRUE(log.contains(LogLevel::INFO, "Switching to external load balancing"));
  EXPECT_EQ(manager_->loadBalancerType(), LoadBalancerType::External);
  EXPECT_TRUE(log.contains(LogLevel::WARNING,
                           "This local node was not found in the external load balancing node "
                           "list. Consider setting the load-balancer-hostname"));
  EXPECT_EQ(log.count(LogLevel::WARNING, {"localIpAddresses", "10.0.0.1"}), 1u);
  EXPECT_TRUE(known("host-b"));
  EXPECT_EQ(lastNodeFor("host-b")->starts, 1);
  // Unknown offline hosts were never registered: nothing to sweep for them here.
  EXPECT_EQ(repository_->getJob("on-c", "*")->status, "Running");

  // host-c must first be registered as Online; the list after it then reports a known node
  // Offline, and that does sweep its job.
  manager_->updateNodeList(
      {{"host-b", "5559", "10.0.0.2", "", "Online"}, {"host-c", "5559", "10.0.0.3", "", "Online"}});
  manager_->updateNodeList({{"host-b", "5559", "10.0.0.2", "", "Online"},
                            {"host-c", "5559", "10.0.0.3", "", "Offline"}});
  EXPECT_EQ(repository_->getJob("on-c", "*")->status, "Failed");
  EXPECT_EQ(repository_->getJob("on-c", "*")->statusMessage,
            "node offline: node reported offline by Halvery");
  // An empty list is taken at its word: peers missing from it are dropped. Compare the "nfs"
  // preference, which ignores such a list once a peer was seen.
  manager_->updateNodeList({});
  EXPECT_FALSE(known("host-b"));

  manager_->updateNodeList({{"host-e", "5559", "10.0.0.5", "", "Online"}});
  manager_->updateNodeList({{"host-b", "5559", "10.0.0.2", "", "Online"}});
  EXPECT_EQ(repository_->getJob("on-e", "*")->statusMessage,
            "node offline: node no longer in node list");

  const std::string heartbeat = (jobsDir() / kHost / "heartbeat").string();
  // Removed beforehand so that its absence after the tick proves that the tick skipped this host's
  // own files as well.
  fs::remove(heartbeat);
  tick();
  EXPECT_TRUE(log.contains(LogLevel::INFO,
                           "No longer polling NFS for node changes because external load "
                           "balancing strategy is in use"));
  EXPECT_FALSE(fs::exists(heartbeat));
  // Counted after the tick that stopped polling; firing the old timer again must not start a new
  // chain.
  const std::size_t timers = deps_->timers.size();
  tick();
  EXPECT_EQ(deps_->timers.size(), timers);
}

TEST_F(NodeManagerTest, ThisHostReportedOfflineIsRenamedNotSwept) {
  start();
  addJob("mine", kHost, "Running");
  // The address identifies this host, so the foreign name leads to a rename, and the Offline
  // status must not fail jobs that run here.
  manager_->updateNodeList({{"other-name", "5559", "10.0.0.1", "", "Offline"}});
  EXPECT_EQ(manager_->hostname(), "other-name");
  EXPECT_EQ(repository_->getJob("mine", "*")->status, "Running");
}

TEST_F(NodeManagerTest, NfsPreferenceIgnoresPushedListsOnceAPeerWasSeen) {
  start("nfs");
  peer("host-b", R"(["10.0.0.2"])");
  // The peer has to be seen before the push, since that is what fixes the choice of Nfs.
  tick();
  manager_->updateNodeList({});
  EXPECT_EQ(manager_->loadBalancerType(), LoadBalancerType::Nfs);
  EXPECT_TRUE(known("host-b"));
}

TEST_F(NodeManagerTest, NoTickRunsAfterShutdownBegins) {
  start();
  peer("host-b", R"(["10.0.0.2"])");
  test_support::LogCapture log;
  manager_->beginShutdown();
  EXPECT_TRUE(log.contains(LogLevel::INFO,
                           "NodeManager: entering shutdown \u2014 further NFS polls will be "
                           "skipped"));
  const std::size_t timers = deps_->timers.size();
  // Fires the tick that was already pending when shutdown began. It must return without scanning,
  // so host-b stays unknown although its files are there, and without scheduling another.
  tick();
  EXPECT_EQ(deps_->timers.size(), timers);
  EXPECT_FALSE(known("host-b"));
  EXPECT_EQ(manager_->hostname(), kHost);
  // Shutdown stops the polling but not the registry: a node can still be added and a request still
  // reaches it.
  manager_->upsertNode("host-b", {"10.0.0.2"});
  manager_->connectToNode("host-b", "/jobs", "vx-alice", core::http::ResponseHandler(),
                          core::http::ErrorHandler(), core::http::ChunkHandler());
  EXPECT_EQ(lastNodeFor("host-b")->paths.size(), 1u);
}

}  // namespace
}  // namespace job_launcher::impls::local
