// Exec and attach over the websocket client, against the fake API server's exec and attach
// sessions: what reaches the pod, which handler runs (once), and the websocket's failures.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_client/PodContainers.hpp>
#include <kubernetes_client/WebsocketClient.hpp>

#include "KubeTestSupport.hpp"

#include <testing/TestPaths.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

using test_support::FakeKubeApi;

// The outcome of one exec or attach: how often each handler ran.
class ExecRecord {
 public:
  IKubernetesApi::CompletionHandler onDone() {
    return [this] {
      std::lock_guard<std::mutex> guard(mutex_);
      ++done_;
      changed_.notify_all();
    };
  }
  IKubernetesApi::ErrorHandler onError() {
    return [this](const core::Error& error) {
      std::lock_guard<std::mutex> guard(mutex_);
      errors_.push_back(error);
      changed_.notify_all();
    };
  }
  bool waitSettled() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [this] { return done_ + errors_.size() > 0; });
  }
  int done() {
    std::lock_guard<std::mutex> guard(mutex_);
    return done_;
  }
  std::vector<core::Error> errors() {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int done_ = 0;
  std::vector<core::Error> errors_;
};

std::string decoded(const core::json::Value& value) {
  std::string bytes;
  EXPECT_FALSE(core::base64::decode(value.getString(), &bytes));
  return bytes;
}

// ---- the pod's launcher container ---------------------------------------------------------------

// The container is read where it sits in the pod: neither lookup may change the pod, and the
// container handed out is a copy of its own.
TEST(PodContainers, TheLauncherContainerIsChosen) {
  struct Row {
    const char* name;
    std::string pod;
    int code;
    std::string container;
    std::string written;
  };
  const std::vector<Row> rows = {
      {"one container", R"({"spec":{"containers":[{"name":"only"}]}})", 0, "only",
       R"({"name":"only"})"},
      {"second is the launcher's",
       R"({"spec":{"containers":[{"name":"side"},{"name":"vx-launcher-container","image":"i"}]}})",
       0, "vx-launcher-container", R"({"name":"vx-launcher-container","image":"i"})"},
      {"two others", R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]}})", 0, "a",
       R"({"name":"a"})"},
      {"unnamed ones skipped",
       R"({"spec":{"containers":[7,{"x":1},{"name":"vx-launcher-container"}]}})", 0,
       "vx-launcher-container", R"({"name":"vx-launcher-container"})"},
      {"a lone container that is no object", R"({"spec":{"containers":[7]}})", 0, "", "{}"},
      {"the first of several no object", R"({"spec":{"containers":[7,{"name":"a"}]}})", 0, "",
       "{}"},
      {"none", R"({"spec":{"containers":[]}})", EPROTO, "", "{}"},
      {"no spec", R"({"metadata":{}})", -1, "", "{}"},
      {"a spec that is no object", R"({"spec":[{"name":"a"}]})", -1, "", "{}"},
      {"containers that are no list", R"({"spec":{"containers":{"name":"a"}}})", -1, "", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::json::Value pod;
    ASSERT_FALSE(pod.parse(row.pod));
    const std::string before = pod.write();
    core::json::Object container;
    const core::Error error = getContainerFromKubernetesPod(pod.getObject(), container);
    if (row.code == 0) {
      EXPECT_FALSE(error);
    } else {
      EXPECT_TRUE(error);
      if (row.code > 0) {
        EXPECT_EQ(error.getCode(), row.code);
        EXPECT_EQ(error.getDescription(), "No containers found");
      }
    }
    EXPECT_EQ(container.write(), row.written);
    EXPECT_EQ(getContainerNameFromKubernetesPod(pod.getObject()), row.container);
    EXPECT_EQ(pod.write(), before);
    container["name"] = "changed";
    EXPECT_EQ(pod.write(), before);
  }
}

// ---- exec and attach at the fake ----------------------------------------------------------------

class Exec : public ::testing::Test {
 protected:
  Exec() {
    fake->seed("pods", R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c"}]}})");
  }
  // Each websocket ends its own threads after its close; none may outlive the test (the
  // process would end under a clean-up still running).
  ~Exec() override {
    EXPECT_TRUE(FakeKubeApi::waitFor([this] { return test_support::threadCount() <= baseline_; }));
  }

  core::json::Object onlySession() {
    core::json::Array sessions;
    EXPECT_TRUE(FakeKubeApi::waitFor([&] {
      sessions = fake->sessions();
      return sessions.getSize() == 1 && !sessions[0].getObject()["closeCode"].isNull();
    }));
    return sessions.getSize() == 0 ? core::json::Object() : sessions[0].getObject();
  }

  std::vector<std::string> frames(core::json::Object session) {
    std::vector<std::string> result;
    for (const core::json::Value& frame : session["framesBase64"].getArray())
      result.push_back(decoded(frame));
    return result;
  }

  const int baseline_ = test_support::threadCount();
  std::unique_ptr<FakeKubeApi> fake =
      kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
};

TEST_F(Exec, ExecWritesTheCommandOnceAndCompletesOnce) {
  struct Row {
    const char* name;
    std::vector<std::string> firstMessages;  // empty: the fake's usual first frame
  };
  for (const Row& row :
       {Row{"one message", {}},
        Row{"two messages before the close", {std::string(1, '\1'), std::string(1, '\2')}}}) {
    SCOPED_TRACE(row.name);
    auto fresh = kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
    fresh->seed("pods", R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c"}]}})");
    if (!row.firstMessages.empty())
      fresh->wsNext(row.firstMessages);
    kube_test::ApiOnFake setup(*fresh, "http", 5);
    ExecRecord record;
    setup.api->execPod("p", "c", "kill -SIGSTOP -1", record.onDone(), record.onError());
    ASSERT_TRUE(record.waitSettled());
    core::json::Array sessions;
    ASSERT_TRUE(FakeKubeApi::waitFor([&] {
      sessions = fresh->sessions();
      return sessions.getSize() == 1 && !sessions[0].getObject()["closeCode"].isNull();
    }));
    core::json::Object session = sessions[0].getObject();
    EXPECT_EQ(session["verb"].getString(), "exec");
    EXPECT_EQ(session["query"].getString(),
              "command=%2Fbin%2Fbash&stdin=true&stdout=true&stderr=true&container=c");
    EXPECT_EQ(session["protocol"].getString(), "") << "no subprotocol asked for";
    EXPECT_EQ(session["authorization"].getString(), "Bearer test-token");
    EXPECT_EQ(frames(session), std::vector<std::string>{std::string("\0kill -SIGSTOP -1\n", 18)});
    EXPECT_EQ(session["closeCode"].getInt(), 1000);
    EXPECT_EQ(record.done(), 1);
    EXPECT_TRUE(record.errors().empty());
  }
}

TEST_F(Exec, AttachWritesStdinExactlyOnce) {
  kube_test::ApiOnFake setup(*fake, "http", 5);
  ExecRecord record;
  setup.api->writeStdinToPod("p", "c", "abc", record.onDone(), record.onError());
  ASSERT_TRUE(record.waitSettled());
  core::json::Object session = onlySession();
  EXPECT_EQ(session["verb"].getString(), "attach");
  EXPECT_EQ(session["query"].getString(), "stdin=true&container=c");
  EXPECT_EQ(frames(session), std::vector<std::string>{std::string("\0abc\n", 5)});
  EXPECT_EQ(record.done(), 1);
  EXPECT_TRUE(record.errors().empty());
}

TEST_F(Exec, StdinGoesToTheJobsFirstRunningPod) {
  struct Row {
    const char* name;
    std::vector<std::string> pods;  // the job's pods, in the order the list returns them
    std::string attachedTo;         // empty: an error instead
    int code;
    std::string description;
  };
  auto pod = [](const std::string& name, const std::string& status) {
    return R"({"metadata":{"name":")" + name + R"(","labels":{"job-name":"j"}},)" +
           R"("spec":{"containers":[{"name":"side"},{"name":"vx-launcher-container"}]})" +
           (status.empty() ? "" : R"(,"status":{"phase":")" + status + "\"}") + "}";
  };
  const std::vector<Row> rows = {
      {"pending then running", {pod("a1", "Pending"), pod("a2", "Running")}, "a2", 0, ""},
      {"other case is not running", {pod("b1", "running"), pod("b2", "Running")}, "b2", 0, ""},
      {"a pod without status", {pod("c1", ""), pod("c2", "Running")}, "", -1, ""},
      {"no running pod",
       {pod("d1", "Pending"), pod("d2", "Succeeded")},
       "",
       EAGAIN,
       "No running pod found for job j"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fresh = kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
    for (const std::string& object : row.pods)
      fresh->seed("pods", object);
    kube_test::ApiOnFake setup(*fresh, "http", 5);
    ExecRecord record;
    setup.api->writeStdinToJob("j", "input", record.onDone(), record.onError());
    ASSERT_TRUE(record.waitSettled());
    if (!row.attachedTo.empty()) {
      core::json::Array sessions;
      ASSERT_TRUE(
          FakeKubeApi::waitFor([&] { return (sessions = fresh->sessions()).getSize() == 1; }));
      EXPECT_EQ(sessions[0].getObject()["pod"].getString(), row.attachedTo);
      EXPECT_EQ(sessions[0].getObject()["container"].getString(), "vx-launcher-container");
      EXPECT_EQ(record.done(), 1);
      EXPECT_TRUE(record.errors().empty());
      continue;
    }
    EXPECT_EQ(record.done(), 0);
    ASSERT_EQ(record.errors().size(), 1u);
    if (row.code > 0) {
      EXPECT_EQ(record.errors()[0].getCode(), row.code);
      EXPECT_EQ(record.errors()[0].getDescription(), row.description);
    }
    EXPECT_EQ(fresh->sessions().getSize(), 0u);
  }
}

TEST_F(Exec, ACloseBeforeAnyMessageIsAnError) {
  kube_test::ApiOnFake setup(*fake, "http", 5);
  using Start = std::function<void(KubernetesApi&, ExecRecord&)>;
  const std::vector<std::pair<const char*, Start>> rows = {
      {"exec",
       [](KubernetesApi& api, ExecRecord& r) {
         api.execPod("p", "c", "kill -SIGTERM -1", r.onDone(), r.onError());
       }},
      {"attach",
       [](KubernetesApi& api, ExecRecord& r) {
         api.writeStdinToPod("p", "c", "abc", r.onDone(), r.onError());
       }},
  };
  for (const auto& [name, start] : rows) {
    SCOPED_TRACE(name);
    fake->wsNext({}, true);
    ExecRecord record;
    start(*setup.api, record);
    ASSERT_TRUE(record.waitSettled());
    EXPECT_EQ(record.done(), 0);
    ASSERT_EQ(record.errors().size(), 1u);
    EXPECT_EQ(record.errors()[0].getCode(), ECONNRESET);
    EXPECT_EQ(record.errors()[0].getDescription(), "websocket closed before anything was written");
  }
}

// A created Job's pod runs its command at the fake: stdin written through the job reaches it,
// its output is the followed log, and a signal sent by exec reaches every process of the pod
// but its first one, unless the pod shares its process namespace.
TEST_F(Exec, AJobsPodTakesStdinLogsAndSignals) {
  struct Row {
    bool shared;
    int exitCode;  // the shell's own: 0 when its background child alone was killed
  };
  for (const Row& row : {Row{false, 0}, Row{true, 128 + SIGTERM}}) {
    SCOPED_TRACE(row.shared ? "shared process namespace" : "own process namespace");
    auto fresh = kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
    kube_test::ApiOnFake setup(*fresh, "http", 5);
    core::json::Value job;
    ASSERT_FALSE(job.parse(std::string(R"({"metadata":{"name":"runner"},"spec":{"template":{"spec":{
      "shareProcessNamespace":)") +
                           (row.shared ? "true" : "false") + R"(,
      "restartPolicy":"Never","containers":[{"name":"vx-launcher-container","image":"ignored",
      "command":["/bin/sh","-c"],
      "args":["echo start $GREETING; pwd; read line; echo got $line; sleep 1000 & wait"],
      "env":[{"name":"GREETING","value":"hi"}],"workingDir":"/tmp","stdin":true,"stdinOnce":true}]}}}})"));
    std::promise<void> created;
    setup.api->createJob(
        job.getObject(), [&](const core::json::Object&) { created.set_value(); },
        [](const core::Error&) {});
    created.get_future().wait();

    // Until the pod runs there is no pod to write to: the caller tries again.
    bool written = false;
    for (int attempt = 0; attempt < 600 && !written; ++attempt) {
      ExecRecord record;
      setup.api->writeStdinToJob("runner", "abc", record.onDone(), record.onError());
      ASSERT_TRUE(record.waitSettled());
      written = record.done() == 1;
      if (!written) {
        EXPECT_EQ(record.errors()[0].getCode(), EAGAIN);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_TRUE(written);
    std::string pod;
    for (const core::json::Value& item :
         fresh->control(R"({"cmd":"list","resource":"pods"})")["items"].getArray()) {
      const std::string name = item.getObject()["metadata"].getObject()["name"].getString();
      if (name.rfind("runner-", 0) == 0)
        pod = name;
    }
    ASSERT_FALSE(pod.empty()) << "the Job made its pod";

    std::mutex mutex;
    std::string log;
    std::promise<core::Error> ended;
    auto handle = setup.api->watchPodLogs(
        pod, "", std::nullopt,
        [&](const std::string& text) {
          std::lock_guard<std::mutex> guard(mutex);
          log += text;
        },
        [&](const core::Error& error) { ended.set_value(error); });
    ASSERT_TRUE(FakeKubeApi::waitFor([&] {
      std::lock_guard<std::mutex> guard(mutex);
      return log == "start hi\n/tmp\ngot abc\n";
    })) << log;

    ExecRecord signalled;
    setup.api->execPod(pod, "", "kill -SIGTERM -1", signalled.onDone(), signalled.onError());
    ASSERT_TRUE(signalled.waitSettled());
    EXPECT_EQ(signalled.done(), 1);
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(end.get().getCode(), ECONNRESET) << "the log ends with the container";
    core::json::Object state =
        fresh->control(R"({"cmd":"get","resource":"pods","name":")" + pod + R"("})")["object"]
            .getObject()["status"]
            .getObject()["containerStatuses"]
            .getArray()[0]
            .getObject()["state"]
            .getObject();
    EXPECT_EQ(state["terminated"].getObject()["exitCode"].getInt(), row.exitCode);
  }
}

// ---- the websocket client itself ----------------------------------------------------------------

// Whatever the process writes on its standard output while this lives goes to a file: in the
// plugin, standard output carries the launcher protocol, so nothing else may reach it.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int file = ::open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::close(file);
  }
  ~StdoutCapture() { restore(); }
  // What was written, with standard output back in place.
  std::string finish() {
    restore();
    return testing_support::readFile(dir_.file("stdout"));
  }

 private:
  void restore() {
    if (saved_ < 0)
      return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

  testing_support::TempDir dir_;
  int saved_ = -1;
};

struct WebsocketCalls {
  std::mutex mutex;
  std::condition_variable changed;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> messages;
  std::vector<core::Error> errors;

  void run(IWebsocketClient& client, bool writeOnOpen = false) {
    client.execute(
        [this, &client, writeOnOpen] {
          if (writeOnOpen) {
            EXPECT_FALSE(client.write(std::string("\0early\n", 7))) << "nothing to send yet";
          }
          note([this] { ++opened; });
        },
        [this, &client](const std::string& message) {
          note([&] { messages.push_back(message); });
          client.close();
        },
        [this] { note([this] { ++closed; }); },
        [this](const core::Error& error) { note([&] { errors.push_back(error); }); });
  }
  template <typename Change>
  void note(Change change) {
    std::lock_guard<std::mutex> guard(mutex);
    change();
    changed.notify_all();
  }
  bool waitEnded() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60),
                            [this] { return closed + errors.size() > 0; });
  }
};

TEST_F(Exec, WebsocketClientTable) {
  std::string authority = testing_support::readFile(fake->caFile());
  const std::string execPath = "/api/v1/namespaces/default/pods/p/exec?command=x&stdin=true";
  struct Row {
    const char* name;
    std::string url;
    bool verify;
    std::string certificateAuthority;
    bool opens;
  };
  const std::vector<Row> rows = {
      {"plain", fake->url("http") + execPath, true, "", true},
      {"TLS, the test CA", fake->url("https") + execPath, true, authority, true},
      {"TLS over IPv6, the test CA", fake->url("https6") + execPath, true, authority, true},
      {"TLS, the system's store refuses the test CA", fake->url("https") + execPath, true, "",
       false},
      {"TLS, no verification", fake->url("https") + execPath, false, "", true},
  };
  const int baseline = test_support::threadCount();
  StdoutCapture capture;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WebsocketCalls calls;
    {
      auto client =
          makeWebsocketClient(row.url, {{"Authorization", "Bearer test-token"}},
                              row.url.rfind("https", 0) == 0, row.verify, row.certificateAuthority);
      calls.run(*client, true);
      ASSERT_TRUE(calls.waitEnded());
    }
    std::lock_guard<std::mutex> guard(calls.mutex);
    if (row.opens) {
      EXPECT_EQ(calls.opened, 1);
      EXPECT_EQ(calls.closed, 1);
      // Neither stdout nor stderr asked for: the first frame is on channel 3.
      EXPECT_EQ(calls.messages, std::vector<std::string>{std::string(1, '\3')});
      EXPECT_TRUE(calls.errors.empty());
    } else {
      EXPECT_EQ(calls.opened + calls.closed, 0);
      ASSERT_EQ(calls.errors.size(), 1u);
      EXPECT_NE(calls.errors[0].getDescription().find(
                    "Connection closed before it was successfully opened"),
                std::string::npos);
    }
  }
  EXPECT_EQ(capture.finish(), "") << "the websocket library wrote to standard output";
  // Only the early write of each session would have shown up as a frame; none did.
  for (const core::json::Value& session : fake->sessions())
    EXPECT_EQ(session.getObject()["framesBase64"].getArray().getSize(), 0u);
  EXPECT_TRUE(FakeKubeApi::waitFor([&] { return test_support::threadCount() <= baseline; }))
      << "every client's threads end after its close";
}

TEST_F(Exec, AClientCountsAsRunningUntilItsThreadsEnd) {
  // No other client of this process runs now.
  ASSERT_TRUE(waitForWebsocketClients(std::chrono::seconds(60)));
  WebsocketCalls calls;
  auto client = makeWebsocketClient(
      fake->url("http") + "/api/v1/namespaces/default/pods/p/exec?command=x&stdin=true",
      {{"Authorization", "Bearer test-token"}}, false, true, "");
  client->execute(
      [] {},
      [&calls](const std::string& message) {
        calls.note([&] { calls.messages.push_back(message); });
      },
      [&calls] { calls.note([&] { ++calls.closed; }); },
      [&calls](const core::Error& error) { calls.note([&] { calls.errors.push_back(error); }); });
  {
    std::unique_lock<std::mutex> lock(calls.mutex);
    ASSERT_TRUE(calls.changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return !calls.messages.empty();
    })) << ::testing::PrintToString(calls.errors.size());
  }
  // Open, and the server waits for the client: a process must not end now.
  EXPECT_FALSE(waitForWebsocketClients(std::chrono::milliseconds(100)));
  client->close();
  EXPECT_TRUE(calls.waitEnded());
  EXPECT_TRUE(waitForWebsocketClients(std::chrono::seconds(60)));
}

TEST_F(Exec, WebsocketFailuresBeforeOpening) {
  // No scheme: refused at once, no thread started.
  {
    const int before = test_support::threadCount();
    WebsocketCalls calls;
    auto client =
        makeWebsocketClient("/api/v1/namespaces/default/pods/p/exec", {}, false, true, "");
    calls.run(*client);
    ASSERT_EQ(calls.errors.size(), 1u);
    EXPECT_EQ(calls.errors[0].getCode(), 22);
    EXPECT_EQ(calls.errors[0].getDescription(), "URL is invalid");
    EXPECT_EQ(test_support::threadCount(), before);
  }
  // A refused handshake: the status and reason in the text and as "StatusCode".
  fake->failNext("GET", "/api/v1/namespaces/default/pods/p/exec", 1, 403,
                 R"({"kind":"Status","code":403})");
  WebsocketCalls calls;
  {
    auto client = makeWebsocketClient(fake->url("http") + "/api/v1/namespaces/default/pods/p/exec",
                                      {}, false, true, "");
    calls.run(*client);
    ASSERT_TRUE(calls.waitEnded());
  }
  std::lock_guard<std::mutex> guard(calls.mutex);
  EXPECT_EQ(calls.opened + calls.closed, 0);
  ASSERT_EQ(calls.errors.size(), 1u);
  EXPECT_EQ(calls.errors[0].getDescription().rfind(
                "Connection closed before it was successfully opened: HTTP 403 Forbidden: ", 0),
            0u)
      << calls.errors[0].getDescription();
  EXPECT_EQ(calls.errors[0].getProperty("StatusCode"), "403");
}

// A one-connection TLS peer (tls_probe.py): the server name it was sent and whether the
// handshake went through.
class TlsProbe {
 public:
  TlsProbe(const std::string& host, const std::string& cert, const std::string& key,
           bool onlyTls11 = false) {
    const std::string script =
        (std::filesystem::path(VX_FAKE_KUBE_API).parent_path() / "tls_probe.py").string();
    const std::string command = "/usr/bin/python3 " + script + " --host " + host + " --cert " +
                                cert + " --key " + key + (onlyTls11 ? " --only-tls11" : "");
    pipe_ = ::popen(command.c_str(), "r");
    port_ = std::atoi(line().c_str());
  }
  ~TlsProbe() {
    if (pipe_ != nullptr)
      ::pclose(pipe_);
  }
  int port() const { return port_; }
  // What the peer saw, once its connection ended.
  core::json::Object result() {
    core::json::Value value;
    EXPECT_FALSE(value.parse(line()));
    return value.isObject() ? value.getObject() : core::json::Object();
  }

 private:
  std::string line() {
    char buffer[4096];
    if (pipe_ == nullptr || ::fgets(buffer, sizeof(buffer), pipe_) == nullptr)
      return std::string();
    return buffer;
  }

  FILE* pipe_ = nullptr;
  int port_ = 0;
};

// A self-signed certificate with the given subjectAltName, its own authority.
void makeCertificate(const testing_support::TempDir& dir, const std::string& name,
                     const std::string& altName) {
  const std::string command =
      "cd " + dir.str() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=probe -addext subjectAltName=" +
      altName + " -keyout " + name + ".key -out " + name + ".pem 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST_F(Exec, WebsocketTlsChecks) {
  testing_support::TempDir dir;
  makeCertificate(dir, "other", "DNS:other.example");
  makeCertificate(dir, "right", "IP:127.0.0.1");
  const std::string fakeCerts = std::filesystem::path(fake->caFile()).parent_path().string();
  struct Row {
    const char* name;
    std::string host;  // as the probe binds it
    std::string urlHost;
    std::string cert;  // and its key beside it
    bool verify;
    std::string authority;
    bool onlyTls11;
    bool handshake;
    std::string serverName;
  };
  const std::vector<Row> rows = {
      {"an IPv6 literal as the server name", "::1", "[::1]", fakeCerts + "/server", false, "",
       false, true, "::1"},
      {"a certificate for another name", "127.0.0.1", "127.0.0.1", dir.file("other"), true,
       testing_support::readFile(dir.file("other.pem")), false, false, "127.0.0.1"},
      {"a certificate for the URL's host", "127.0.0.1", "127.0.0.1", dir.file("right"), true,
       testing_support::readFile(dir.file("right.pem")), false, true, "127.0.0.1"},
      {"self-signed, not verified", "127.0.0.1", "127.0.0.1", dir.file("other"), false, "", false,
       true, "127.0.0.1"},
      {"a peer of TLS 1.1 only", "127.0.0.1", "127.0.0.1", fakeCerts + "/server", false, "", true,
       false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsProbe probe(row.host, row.cert + ".pem", row.cert + ".key", row.onlyTls11);
    ASSERT_GT(probe.port(), 0);
    WebsocketCalls calls;
    {
      auto client = makeWebsocketClient(
          "https://" + row.urlHost + ":" + std::to_string(probe.port()) + "/api/v1/x?stdin=true",
          {}, true, row.verify, row.authority);
      calls.run(*client);
      ASSERT_TRUE(calls.waitEnded());
    }
    core::json::Object seen = probe.result();
    EXPECT_EQ(seen["handshake"].getString() == "ok", row.handshake) << seen.write();
    if (!row.serverName.empty()) {
      EXPECT_EQ(seen["serverName"].isNull() ? "" : seen["serverName"].getString(), row.serverName);
    }
    std::lock_guard<std::mutex> guard(calls.mutex);
    ASSERT_EQ(calls.errors.size(), 1u) << "the probe never opens a websocket";
    EXPECT_EQ(calls.errors[0].getProperty("StatusCode"), row.handshake ? "403" : "");
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
