/*
 * Exercises KubernetesApi, its clients, the credential manager and the request queue, partly
 * against a fake API server and partly against a closed port or with no traffic at all. The
 * exchange tests share one path: start the fake, build an ApiOnFake on it, script the server with
 * hold, failNext or setToken, send through a new client, await the Outcome, then compare it with
 * what the server recorded and the log captured. Holding requests on the server pins down which
 * ones are on the wire before a test goes on. The registry tests inject their own client factory
 * and timer, so a sweep runs when the test fires it. Checks that the registry empties show that a
 * settled request also let go of its client.
 */
#include <kubernetes_client/KubernetesApi.hpp>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/SafeConvert.hpp>

#include <core/Base64.hpp>
#include <core/http/TcpIpAsyncClient.hpp>

#include <kubernetes_client/CredentialManager.hpp>
#include <kubernetes_client/KubernetesClient.hpp>
#include <kubernetes_client/KubernetesRequestQueue.hpp>
#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "KubeTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using core::log::LogLevel;
using kube_test::Outcome;

// The default token is the one the header test expects to see and QueueRecords sends. TokenReload
// passes its own, because it changes the server's token later.
std::unique_ptr<test_support::FakeKubeApi> startFake(const std::string& token = "test-token") {
  return kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, token);
}

// The temporary stream is destroyed at the end of its statement, so the contents are flushed and
// the file is closed before chmod runs and before a caller triggers a reload. Truncation matters
// because callers write shorter contents over longer ones.
void writeTokenFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::trunc) << contents;
  ::chmod(path.c_str(), 0600);
}

using kube_test::ApiOnFake;

// ---- init ------------------------------------------------------------------------------------

TEST(KubernetesApiInit, UrlParts) {
  // One URL and the four parts that init() must split it into.
  struct Row {
    std::string url, scheme, host, port, basePath;
  };
  const std::vector<Row> rows = {
      {"https://kube.example.com", "https", "kube.example.com", "443", ""},
      {"http://kube.example.com", "http", "kube.example.com", "80", ""},
      {"https://10.0.0.1:6443/base/path", "https", "10.0.0.1", "6443", "/base/path"},
      {"https://[::1]:8443/k8s", "https", "::1", "8443", "/k8s"},
      {"https://[fe80::1]", "https", "fe80::1", "443", ""},
  };
  boost::asio::io_context io;
  for (const Row& row : rows) {
    // The 500 near the end is the page size that comes back from limitQuery() as limit=500. The
    // parts are read after init(), which does the parsing and reports a bad URL.
    auto api = std::make_shared<KubernetesApi>(io, row.url, "t", "", "ns", true, "", 500, 5);
    ASSERT_FALSE(api->init()) << row.url;
    EXPECT_EQ(api->scheme(), row.scheme) << row.url;
    EXPECT_EQ(api->host(), row.host) << row.url;
    EXPECT_EQ(api->port(), row.port) << row.url;
    EXPECT_EQ(api->basePath(), row.basePath) << row.url;
    EXPECT_EQ(api->limitQuery(), "limit=500");
  }
  // The Host header needs the brackets that host() lacks. They are put back around a bare IPv6
  // literal, not doubled when already present, and left off a name. The port is written even when
  // it is the scheme's default.
  EXPECT_EQ(kubernetesHostHeader("::1", "443"), "[::1]:443");
  EXPECT_EQ(kubernetesHostHeader("[::1]", "443"), "[::1]:443");
  EXPECT_EQ(kubernetesHostHeader("kube", "80"), "kube:80");
}

TEST(KubernetesApiInit, InvalidUrlsAreRefused) {
  boost::asio::io_context io;
  for (const std::string url : {"127.0.0.1:6443", "https://", "", "kube.example.com"}) {
    auto api = std::make_shared<KubernetesApi>(io, url, "t", "", "ns", true, "", 500, 5);
    const core::Error error = api->init();
    ASSERT_TRUE(error) << url;
    // Code and description are both fixed, so a caller sees the same error whichever part of the
    // URL is missing.
    EXPECT_EQ(error.getCode(), EINVAL) << url;
    EXPECT_EQ(error.getProperty("description"), "Invalid Kubernetes URL") << url;
  }
}

TEST(KubernetesApiInit, CertificateAuthority) {
  boost::asio::io_context io;
  {
    // No certificate authority is a valid setup: init() succeeds and the accessor stays empty.
    auto api = std::make_shared<KubernetesApi>(io, "https://k", "t", "", "ns", true, "", 500, 5);
    EXPECT_FALSE(api->init());
    EXPECT_EQ(api->certificateAuthority(), "");
  }
  {
    // The authority is handed over base64 encoded, and init() replaces it with the decoded text. A
    // lone BEGIN line is enough to pass, so init() decodes the value without requiring a complete
    // certificate.
    std::string encoded;
    ASSERT_FALSE(core::base64::encode(std::string("-----BEGIN CERTIFICATE-----\n"), &encoded));
    auto api =
        std::make_shared<KubernetesApi>(io, "https://k", "t", "", "ns", true, encoded, 500, 5);
    EXPECT_FALSE(api->init());
    EXPECT_EQ(api->certificateAuthority(), "-----BEGIN CERTIFICATE-----\n");
  }
  {
    test_support::LogCapture log;
    auto api =
        std::make_shared<KubernetesApi>(io, "https://k", "t", "", "ns", true, "not*base64", 500, 5);
    const core::Error error = api->init();
    // The expected error is taken from the decoder itself instead of a fixed code. This pins that
    // init() hands the decoder's error through, besides logging which setting was at fault.
    std::string ignored;
    const core::Error decoderError = core::base64::decode("not*base64", &ignored);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getCode(), decoderError.getCode());
    EXPECT_EQ(error.getName(), decoderError.getName());
    EXPECT_TRUE(log.contains(LogLevel::ERROR, "Could not base64 decode certificate-authority"));
  }
}

// ---- requests through the client -------------------------------------------------------------

TEST(KubernetesClientExchange, HeadersReachTheServerOverTlsOnBothLoopbacks) {
  auto fake = startFake();
  // The three names select the fake's listeners: TLS on IPv4, TLS on IPv6, and plain HTTP. The
  // same headers must arrive on each of them.
  for (const std::string which : {"https", "https6", "http"}) {
    ApiOnFake setup(*fake, which, 5);
    // The fake is shared by the three rounds, so its records are cleared to let the check below
    // count exactly one request for this round.
    fake->clearRequests();
    auto future = kube_test::send(setup.api->newKubernetesClient(false), "GET",
                                  "/api/v1/namespaces/default/pods");
    Outcome outcome = kube_test::await(future);
    ASSERT_FALSE(outcome.isError) << which << ": " << outcome.error.asString();
    EXPECT_EQ(outcome.status, 200) << which;
    EXPECT_NE(outcome.body.find("PodList"), std::string::npos);

    core::json::Array requests = fake->requests();
    ASSERT_EQ(requests.getSize(), 1u);
    core::json::Object request = requests[0].getObject();
    EXPECT_EQ(kube_test::header(request, "Content-Type"), "application/json");
    EXPECT_EQ(kube_test::header(request, "Accept"), "application/json");
    EXPECT_EQ(kube_test::header(request, "Authorization"), "Bearer test-token");
    // For https6 the expected header is [::1] followed by the port. Without the brackets the
    // colons of the address could not be told from the one before the port.
    const std::string host = which == "https6" ? "[::1]" : "127.0.0.1";
    EXPECT_EQ(kube_test::header(request, "Host"), host + ":" + std::to_string(fake->port(which)));
    EXPECT_TRUE(setup.registryEmpties()) << which;
  }
}

TEST(KubernetesClientExchange, ErrorStatusesGoToTheResponseHandler) {
  auto fake = startFake();
  ApiOnFake setup(*fake, "https", 5);
  // Any HTTP status is an answer, so 404 and 500 arrive with isError false. Error handlers are for
  // requests that got no usable response.
  for (int status : {404, 500}) {
    // The count of 1 uses up the scripted failure within this round, so the 404 cannot leak into
    // the 500 round, nor the 500 into the real request after the loop.
    fake->failNext("GET", "/api/v1/namespaces/default/pods", 1, status);
    auto future = kube_test::send(setup.api->newKubernetesClient(false), "GET",
                                  "/api/v1/namespaces/default/pods");
    Outcome outcome = kube_test::await(future);
    EXPECT_FALSE(outcome.isError);
    EXPECT_EQ(outcome.status, status);
  }
  // A real 404 of the fake carries its Status object.
  auto future = kube_test::send(setup.api->newKubernetesClient(false), "GET",
                                "/api/v1/namespaces/default/pods/none");
  Outcome outcome = kube_test::await(future);
  EXPECT_EQ(outcome.status, 404);
  EXPECT_NE(outcome.body.find("\"NotFound\""), std::string::npos);
  EXPECT_TRUE(setup.registryEmpties());
}

// A 401 is answered by reading the token file again and sending the request once more.
class TokenReload : public ::testing::Test {
 protected:
  // Server and file start out agreeing on tok1. The file ends in a newline, as token files often
  // do, so a reload has to trim it.
  void SetUp() override {
    fake = startFake("tok1");
    tokenFile = dir.file("token");
    writeTokenFile(tokenFile, "tok1\n");
  }

  // The server starts accepting `serverToken`, the token file gets `fileContents` (deleted when
  // there are none), then one GET goes out.
  Outcome rotateThenGet(ApiOnFake& setup, const std::string& serverToken,
                        const std::optional<std::string>& fileContents) {
    // From here on the client still holds the old token while the server wants another, which is
    // what provokes the 401.
    fake->setToken(serverToken);
    if (fileContents)
      writeTokenFile(tokenFile, *fileContents);
    else
      EXPECT_EQ(::unlink(tokenFile.c_str()), 0);
    // Clearing right before the GET makes the record count tell what happened: one entry means the
    // 401 was not followed by a resend, two mean it was.
    fake->clearRequests();
    auto future = kube_test::send(setup.api->newKubernetesClient(false), "GET",
                                  "/api/v1/namespaces/default/pods");
    return kube_test::await(future);
  }

  // Members are destroyed in reverse order, so the fake goes first and the directory holding the
  // token file last.
  testing_support::TempDir dir;
  std::string tokenFile;
  std::unique_ptr<test_support::FakeKubeApi> fake;
};

TEST_F(TokenReload, OneResendWithTheNewTokenAnswersTheRequest) {
  // The client is given tok1 directly as its starting token. The file is consulted after a 401,
  // not before the first request.
  ApiOnFake setup(*fake, "https", 5, tokenFile, "tok1");
  test_support::LogCapture log;
  // The blanks and the CRLF around tok2 check that the trimmed token goes into the header. Left
  // in, the line break would corrupt the request.
  Outcome outcome = rotateThenGet(setup, "tok2", "  tok2\r\n");
  ASSERT_FALSE(outcome.isError) << outcome.error.asString();
  EXPECT_EQ(outcome.status, 200);
  core::json::Array requests = fake->requests();
  // The first request carried tok1 and was refused with 401, the reload read tok2, and the second
  // request was accepted. The caller sees just the final 200.
  ASSERT_EQ(requests.getSize(), 2u);
  EXPECT_EQ(kube_test::header(requests[0].getObject(), "Authorization"), "Bearer tok1");
  EXPECT_EQ(kube_test::header(requests[1].getObject(), "Authorization"), "Bearer tok2");
  EXPECT_EQ(requests[1].getObject()["uri"].getString(), "/api/v1/namespaces/default/pods");
  // The new token is kept in the shared credential manager, so later clients of this api start
  // with tok2 and need no reload of their own.
  EXPECT_EQ(setup.api->getCredentialManager()->getAuthToken(), "tok2");
  EXPECT_TRUE(setup.registryEmpties());

  // The resend went straight to the wire: the queue saw one request and settled it.
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Immediately executing Kubernetes request"}), 1u);
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Retrying request with updated Kubernetes Auth Token"));
  // At DEBUG no line shows a bearer token.
  for (const auto& [level, line] : log.lines()) {
    EXPECT_EQ(line.find("tok1"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok2"), std::string::npos) << line;
  }
}

TEST_F(TokenReload, ASecond401ReachesTheCaller) {
  ApiOnFake setup(*fake, "https", 5, tokenFile, "tok1");
  // The server wants tok3 while the file holds tok2, so both the first request and the resend are
  // refused. The second 401 is delivered as a plain response. Two records show that there is no
  // third attempt, which could otherwise go on without end.
  Outcome outcome = rotateThenGet(setup, "tok3", "tok2");
  EXPECT_FALSE(outcome.isError);
  EXPECT_EQ(outcome.status, 401);
  EXPECT_EQ(fake->requests().getSize(), 2u);
  EXPECT_TRUE(setup.registryEmpties());
}

TEST_F(TokenReload, WithoutATokenPathThe401IsDelivered) {
  // The file does hold tok2, but the empty path means the client is not told about it. It
  // therefore cannot reload, sends nothing more and keeps tok1.
  ApiOnFake setup(*fake, "https", 5, "", "tok1");
  Outcome outcome = rotateThenGet(setup, "tok2", "tok2");
  EXPECT_FALSE(outcome.isError);
  EXPECT_EQ(outcome.status, 401);
  EXPECT_EQ(fake->requests().getSize(), 1u);
  EXPECT_EQ(setup.api->getCredentialManager()->getAuthToken(), "tok1");
}

TEST_F(TokenReload, ADeletedTokenFileGivesTheReadErrorAndKeepsTheToken) {
  ApiOnFake setup(*fake, "https", 5, tokenFile, "tok1");
  // With nullopt the helper deletes the file, so the reload after the 401 fails.
  Outcome outcome = rotateThenGet(setup, "tok2", std::nullopt);
  // The ENOENT from reading the file takes the place of the 401, and the error handler gets it.
  // There is no resend, and the old token stays as it was instead of being emptied.
  ASSERT_TRUE(outcome.isError);
  EXPECT_EQ(outcome.error.getCode(), ENOENT);
  EXPECT_EQ(fake->requests().getSize(), 1u);
  EXPECT_EQ(setup.api->getCredentialManager()->getAuthToken(), "tok1");
  EXPECT_TRUE(setup.registryEmpties());
}

TEST(CredentialManagerTest, ReloadTrimsTheSurroundingBlanksOnly) {
  testing_support::TempDir dir;
  const std::string path = dir.file("token");
  struct Row {
    std::string contents, token;
  };
  // Space, tab, newline, carriage return, form feed and vertical tab are trimmed at both ends,
  // while blanks inside stay: "a b\tc\n" becomes "a b\tc". A file that is empty or holds just
  // blanks reloads without error and gives an empty token.
  const std::vector<Row> rows = {
      {"tok\n", "tok"},       {"  tok2\r\n", "tok2"}, {"\t\f\vtok\v", "tok"},
      {"a b\tc\n", "a b\tc"}, {" \n\r\t", ""},        {"", ""},
  };
  // One manager serves all the rows, so a reload must replace the token read for the row before.
  CredentialManager credentials("old", path);
  for (const Row& row : rows) {
    writeTokenFile(path, row.contents);
    ASSERT_FALSE(credentials.reloadAuthToken());
    EXPECT_EQ(credentials.getAuthToken(), row.token) << "[" << row.contents << "]";
  }
  // An empty path marks a manager that has no file to reload from.
  EXPECT_FALSE(credentials.getAuthTokenPath().isEmpty());
  EXPECT_TRUE(CredentialManager("t", "").getAuthTokenPath().isEmpty());
}

// ---- the request queue -----------------------------------------------------------------------

TEST(KubernetesRequestQueueTest, BoundFiveHoldsTwoOfSevenAndHandsOnSlotsOldestFirst) {
  auto fake = startFake();
  ApiOnFake setup(*fake, "https", 5);
  test_support::LogCapture log;
  // The hold has to be in place before the first send, or early requests would be answered and
  // free their slots before the others arrive.
  fake->hold("GET", "/api/v1/namespaces/default/pods");

  std::vector<std::future<Outcome>> futures;
  // The callbacks may run on I/O threads and are copied into the requests, hence an atomic behind
  // a shared pointer. A callback counts up just when the line about handing on the slot has
  // already been logged at the time it runs.
  auto sawHandOn = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 7; ++i) {
    futures.push_back(kube_test::send(
        setup.api->newKubernetesClient(false), "GET",
        "/api/v1/namespaces/default/pods?n=" + std::to_string(i), [&log, sawHandOn] {
          if (log.contains(LogLevel::DEBUG,
                           "Kubernetes request completed - executing first request in queue"))
            ++*sawHandOn;
        }));
  }
  // Requests n=0 to n=4 fill the five slots and are held by the server. The other two, n=5 and
  // n=6, wait in the queue, which gives the two "Queued" lines counted below.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return fake->held() == 5; }));
  EXPECT_EQ(fake->openConnections(), 5);
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Queued Kubernetes request"}), 2u);

  // One settles: the oldest waiting request starts before the settled one's handler runs.
  fake->release(1);
  // Which of the five held requests is answered is left open, so all futures are polled. A wait of
  // zero leaves a future valid, so it can still be awaited further down.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] {
    for (auto& future : futures) {
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        return true;
    }
    return false;
  }));
  // A value of 1 proves the order: by the time the handler ran, the freed slot had already been
  // handed on.
  EXPECT_EQ(sawHandOn->load(), 1);
  // Four of the first five are still held, and the request that was handed the slot makes five
  // again.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return fake->held() == 5; }));
  core::json::Array requests = fake->requests();
  // Six requests have reached the server by now, five at first and one handed on. The sixth, at
  // index 5, must be n=5 because it waited longest, while n=6 is still in the queue.
  ASSERT_EQ(requests.getSize(), 6u);
  EXPECT_EQ(requests[5].getObject()["uri"].getString(), "/api/v1/namespaces/default/pods?n=5");

  // With -1 the hold is lifted for good. The last queued request reaches the server only after a
  // slot frees up, and it must be answered too.
  fake->release(-1);
  for (auto& future : futures) {
    if (future.valid()) {
      EXPECT_EQ(kube_test::await(future).status, 200);
    }
  }
  // Seven requests settle. Two of them pass their slot to a waiting request and the other five
  // find the queue empty and lower the count, which brings it back from 5 to 0.
  EXPECT_EQ(
      log.count(LogLevel::DEBUG,
                {"Kubernetes request completed - no requests in queue, decrementing executing"}),
      5u);
  EXPECT_TRUE(setup.registryEmpties());
}

TEST(KubernetesRequestQueueTest, ASynchronousRequestAtTheBoundIsRefusedAtOnce) {
  auto fake = startFake();
  ApiOnFake setup(*fake, "https", 5);
  fake->hold("GET", "/api/v1/nodes");
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < 5; ++i)
    futures.push_back(
        kube_test::send(setup.api->newKubernetesClient(false), "GET", "/api/v1/nodes"));
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return fake->held() == 5; }));

  // A client with a context of its own counts as synchronous. No thread runs this context, so
  // nothing posted to it could ever deliver an answer.
  boost::asio::io_context privateContext;
  auto refused = kube_test::send(setup.api->newKubernetesClient(privateContext, false), "GET",
                                 "/api/v1/nodes");
  // A wait of zero shows that the refusal is delivered inside the send call itself. EAGAIN tells
  // the caller that the same request may succeed later.
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Outcome outcome = refused.get();
  ASSERT_TRUE(outcome.isError);
  EXPECT_EQ(outcome.error.getCode(), EAGAIN);
  EXPECT_EQ(outcome.error.getProperty("description"),
            "Kubernetes API request queue is saturated; refusing to defer a synchronous request");

  // The refusal must not have touched the five requests that held the slots, so they still finish
  // with 200.
  fake->release(-1);
  for (auto& future : futures)
    EXPECT_EQ(kube_test::await(future).status, 200);
  EXPECT_TRUE(setup.registryEmpties());
}

TEST(KubernetesRequestQueueTest, NoBoundOrANegativeOneSendsEverythingAtOnce) {
  auto fake = startFake();
  // Zero and a negative number both mean no bound. Seven requests are two more than the bound of 5
  // used elsewhere, and all of them must be held by the server at the same time.
  for (int bound : {0, -3}) {
    ApiOnFake setup(*fake, "https", bound);
    test_support::LogCapture log;
    fake->clearRequests();
    fake->hold("GET", "/api/v1/nodes");
    std::vector<std::future<Outcome>> futures;
    for (int i = 0; i < 7; ++i)
      futures.push_back(
          kube_test::send(setup.api->newKubernetesClient(false), "GET", "/api/v1/nodes"));
    ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return fake->held() == 7; })) << bound;
    EXPECT_EQ(fake->openConnections(), 7);
    fake->release(-1);
    for (auto& future : futures)
      EXPECT_EQ(kube_test::await(future).status, 200);
    // Without a bound nothing waits and no slot is handed on, so the queue's lines about that are
    // absent.
    EXPECT_EQ(log.count(LogLevel::DEBUG, {"Kubernetes request"}), 0u) << bound;
    EXPECT_TRUE(setup.registryEmpties());
  }
}

TEST(KubernetesRequestQueueTest, NegativeBoundIsWarnedAboutOnce) {
  test_support::LogCapture log;
  // Constructing the queue is enough to log the warning; no request is sent. The second argument
  // is the number of seconds after which a request counts as slow.
  KubernetesRequestQueue queue(-1, 120);
  EXPECT_EQ(log.count(LogLevel::WARNING, {"max-concurrent-clients"}), 1u);
}

// The queue on its own, with plain core clients: what counts as success, and the slow line.
class QueueRecords : public ::testing::Test {
 protected:
  // Puts a bare HTTP client into the queue, bypassing KubernetesApi and with it the registry and
  // the token reload. Both handlers fulfil the same promise, and a second set_value would throw,
  // so a request has to settle through exactly one of them.
  std::future<Outcome> queueRequest(KubernetesRequestQueue& queue, const std::string& port,
                                    const std::string& uri) {
    AsyncClientPtr client = boost::make_shared<core::http::TcpIpAsyncClient>(
        io.context(), "127.0.0.1", port, boost::posix_time::pos_infin);
    client->request().setMethod("GET");
    client->request().setUri(uri);
    client->request().setHeader("Authorization", "Bearer test-token");
    auto promise = std::make_shared<std::promise<Outcome>>();
    QueuedRequest request;
    request.client = client;
    request.responseHandler = [promise](const core::http::Response& response) {
      Outcome outcome;
      outcome.status = response.statusCode();
      promise->set_value(outcome);
    };
    request.errorHandler = [promise](const core::Error& error) {
      Outcome outcome;
      outcome.isError = true;
      outcome.error = error;
      promise->set_value(outcome);
    };
    queue.queue(request);
    // The future may be taken after queueing: the promise keeps a result that was already set, and
    // the handlers' copies of the pointer keep the promise alive.
    return promise->get_future();
  }

  // The order matters: port is initialised from fake, so it has to be declared after it.
  test_support::IoThreads io{4};
  std::unique_ptr<test_support::FakeKubeApi> fake = startFake();
  std::string port = std::to_string(fake->port("http"));
};

TEST_F(QueueRecords, NotFoundCountsAsSucceededUnavailableAndRefusedDoNot) {
  KubernetesRequestQueue queue(5, 120);
  // The observer is called while requests settle on the I/O threads, so the map needs a lock.
  std::mutex mutex;
  std::map<std::string, KubernetesRequestQueue::SettleRecord> records;
  queue.setSettleObserver([&](const KubernetesRequestQueue::SettleRecord& record) {
    std::lock_guard<std::mutex> guard(mutex);
    // The key is the path without its query, so the request for /api/v1/nodes?watch=0 is found
    // under /api/v1/nodes.
    records[record.path] = record;
  });
  // The held request stays open while three others settle one after the other, and its record then
  // reports what happened during its lifetime.
  fake->hold("GET", "/api/v1/nodes");
  auto longOne = queueRequest(queue, port, "/api/v1/nodes?watch=0");
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return fake->held() == 1; }));

  fake->failNext("GET", "/api/v1/services", 1, 503);
  // A port nothing listens on: bound, then closed.
  std::string closedPort;
  {
    boost::asio::io_context scratch;
    // Port 0 lets the system choose a free port, which is read back before the acceptor closes at
    // the end of the block.
    boost::asio::ip::tcp::acceptor acceptor(
        scratch, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closedPort = std::to_string(acceptor.local_endpoint().port());
  }
  // Each of the three is awaited before the next is sent, so all of them have settled before the
  // held one is released.
  auto notFound = queueRequest(queue, port, "/api/v1/namespaces/default/pods/none");
  EXPECT_EQ(kube_test::await(notFound).status, 404);
  auto unavailable = queueRequest(queue, port, "/api/v1/services");
  EXPECT_EQ(kube_test::await(unavailable).status, 503);
  auto refused = queueRequest(queue, closedPort, "/refused");
  EXPECT_TRUE(kube_test::await(refused).isError);

  fake->release(-1);
  EXPECT_EQ(kube_test::await(longOne).status, 200);
  // The lookup relies on the observer having run before the response handler completed the future;
  // at() would throw if the record were not there yet.
  std::lock_guard<std::mutex> guard(mutex);
  const auto& record = records.at("/api/v1/nodes");
  // Of the three others, the 404 counts as a success because the server did its work. The 503 and
  // the refused connection settle without success, which gives 1 of 3.
  EXPECT_EQ(record.othersSucceeded, 1u);
  EXPECT_EQ(record.othersSettled, 3u);
  EXPECT_EQ(record.method, "GET");
  // The record is taken after the request has given up its own slot, so with nothing else running
  // both counts are 0.
  EXPECT_EQ(record.executing, 0);
  EXPECT_EQ(record.queued, 0u);
  EXPECT_FALSE(record.slow);
}

TEST_F(QueueRecords, ASlowRequestIsLoggedWithItsPathWithoutTheQuery) {
  // The limit for a slow request is one second here, and the 1100 ms delay below passes it. The
  // time is logged in whole seconds, hence "after 1s".
  KubernetesRequestQueue queue(5, 1);
  test_support::LogCapture log;
  fake->delay(1100);
  auto slow = queueRequest(queue, port, "/api/v1/namespaces/default/pods?limit=3");
  EXPECT_EQ(kube_test::await(slow).status, 200);
  // The query limit=3 must not show up in the path. The log is read as soon as the answer arrives,
  // so the line has to be written before the handler runs.
  EXPECT_EQ(log.count(LogLevel::INFO, {"Kubernetes request settled after 1s: method=GET "
                                       "path=/api/v1/namespaces/default/pods othersSucceeded=0 "
                                       "othersSettled=0 executing=0 queued=0"}),
            1u);
}

TEST(KubernetesClientExchange, AGoneQueueDropsTheRequest) {
  boost::asio::io_context io;
  auto api =
      std::make_shared<KubernetesApi>(io, "http://127.0.0.1:1", "t", "", "ns", true, "", 500, 5);
  ASSERT_FALSE(api->init());
  test_support::LogCapture log;
  AsyncClientPtr http = boost::make_shared<core::http::TcpIpAsyncClient>(
      io, "127.0.0.1", "1", boost::posix_time::pos_infin);
  // The client is put together by hand to give it an empty weak pointer. Locking that fails just
  // as it would after the queue had been destroyed.
  auto client =
      boost::make_shared<KubernetesClient>(http, api->getCredentialManager(), api,
                                           std::weak_ptr<KubernetesRequestQueue>(), io, false, 900);
  // Registered by hand, because the client did not come from the api's factory. The count of 0 at
  // the end then shows that dropping the request also removed its client.
  api->addKubernetesClient(client);
  auto future = kube_test::send(client, "GET", "/api/v1/nodes");
  // No thread runs io, so the error must be delivered during the send call.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Outcome outcome = future.get();
  ASSERT_TRUE(outcome.isError);
  EXPECT_EQ(outcome.error.getCode(), ECANCELED);
  EXPECT_EQ(outcome.error.getProperty("description"),
            "Kubernetes API request queue no longer exists");
  EXPECT_TRUE(log.contains(LogLevel::WARNING,
                           "Kubernetes request queue no longer exists; request dropped"));
  EXPECT_EQ(api->clientCountForTest(), 0u);
}

TEST(KubernetesClientExchange, AStreamStaysRegisteredAfterItsErrorUntilClosed) {
  test_support::IoThreads io(2);
  // Nothing listens on port 1: the connection is refused.
  auto api = std::make_shared<KubernetesApi>(io.context(), "http://127.0.0.1:1", "t", "", "ns",
                                             true, "", 500, 5);
  ASSERT_FALSE(api->init());
  // The argument true makes this a streaming client, whose registration is not tied to a single
  // answer.
  AsyncClientPtr stream = api->newKubernetesClient(true);
  auto future = kube_test::send(stream, "GET", "/api/v1/namespaces/ns/pods?watch=true");
  EXPECT_TRUE(kube_test::await(future).isError);
  // A stream stays registered even though its error has been delivered, and close() is what takes
  // it out.
  EXPECT_EQ(api->clientCountForTest(), 1u);
  stream->close();
  EXPECT_EQ(api->clientCountForTest(), 0u);
}

TEST(KubernetesClientExchange, APendingRequestSweptFromTheRegistryStillGetsItsAnswer) {
  auto fake = startFake();
  ApiOnFake setup(*fake, "https", 5);
  fake->hold("GET", "/api/v1/nodes");
  std::future<Outcome> future;
  {
    // Only the pending request holds the client once the sweep has dropped it.
    AsyncClientPtr client = setup.api->newKubernetesClient(false);
    future = kube_test::send(client, "GET", "/api/v1/nodes");
  }
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return fake->held() == 1; }));
  // Ages are whole seconds from 0 upwards, so with a limit of -1 the client is too old at once and
  // the sweep below needs no waiting time.
  setup.api->setClientAgeLimitForTest(-1);
  setup.api->sweepClients();
  // The registry has let go of the client while its request is still held by the server, so the
  // answer now depends on the references the request itself keeps.
  EXPECT_EQ(setup.api->clientCountForTest(), 0u);
  fake->release(-1);
  Outcome outcome = kube_test::await(future);
  EXPECT_FALSE(outcome.isError);
  EXPECT_EQ(outcome.status, 200);
}

// ---- the registry and its sweep --------------------------------------------------------------

using kube_test::ManualTimer;

// Plain clients that never send anything, and the manual timer.
class TestDependencies : public KubernetesApi::IDependencies {
 public:
  // Stands in for the production factory. The unnamed connection arguments are ignored because
  // nothing is sent, while credentials, queue and streaming flag are passed on, since the sweep
  // treats streams differently.
  AsyncClientPtr createKubernetesClient(boost::asio::io_context& ioContext, const std::string&,
                                        const std::string&, bool,
                                        const std::shared_ptr<KubernetesApi>& api,
                                        const std::string&, const std::string&,
                                        const std::shared_ptr<CredentialManager>& credentials,
                                        const std::weak_ptr<KubernetesRequestQueue>& queue,
                                        bool streaming) override {
    AsyncClientPtr http = boost::make_shared<core::http::TcpIpAsyncClient>(
        ioContext, "127.0.0.1", "1", boost::posix_time::pos_infin);
    auto client = boost::make_shared<KubernetesClient>(http, credentials, api, queue, ioContext,
                                                       streaming, 900);
    // Registering is part of the factory's work. Without this call the sweep and the client count
    // would not see the client.
    api->addKubernetesClient(client);
    return client;
  }
  // Every call returns the same timer, so the test can reach the one the api waits on. One
  // instance therefore suits one api at a time.
  core::TimerPtr createTimer(boost::asio::io_context&) override { return timer; }

  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
};

class Registry : public ::testing::Test {
 protected:
  std::shared_ptr<KubernetesApi> makeApi() {
    auto api = std::make_shared<KubernetesApi>(io, "http://127.0.0.1:1", "t", "", "ns", true, "",
                                               500, 5, dependencies);
    // EXPECT is used because a fatal ASSERT needs a function that returns void.
    EXPECT_FALSE(api->init());
    return api;
  }
  // No thread runs this context, so sweeps happen just when a test fires the manual timer.
  boost::asio::io_context io;
  std::shared_ptr<TestDependencies> dependencies = std::make_shared<TestDependencies>();
};

TEST_F(Registry, TheThirtyThirdClientIsCountedAndADoubleRemovalReported) {
  // The production factory logs the count; its clients are made on the real TLS path.
  boost::asio::io_context context;
  auto api = std::make_shared<KubernetesApi>(context, "https://127.0.0.1:1", "t", "", "ns", true,
                                             "", 500, 5);
  ASSERT_FALSE(api->init());
  test_support::LogCapture log;
  std::vector<KubernetesClientPtr> clients;
  // Up to 32 clients the count is not logged. The next one exceeds that, and being a stream it
  // also shows that streams are included in the count.
  for (int i = 0; i < 32; ++i)
    clients.push_back(
        boost::dynamic_pointer_cast<KubernetesClient>(api->newKubernetesClient(false)));
  EXPECT_FALSE(log.contains(LogLevel::DEBUG, "Number of kubernetes clients: "));
  clients.push_back(boost::dynamic_pointer_cast<KubernetesClient>(api->newKubernetesClient(true)));
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Number of kubernetes clients: 33"));
  EXPECT_EQ(api->clientCountForTest(), 33u);

  for (const auto& client : clients)
    api->removeKubernetesClient(client);
  EXPECT_EQ(api->clientCountForTest(), 0u);
  EXPECT_FALSE(log.contains(LogLevel::ERROR, "already been removed"));
  // The registry is empty at this point, which makes the repeated removal an error. The case
  // further down, with one client registered, must leave the count of error lines at 1.
  api->removeKubernetesClient(clients.back());
  EXPECT_EQ(
      log.count(LogLevel::ERROR, {"KubernetesApi::removeKubernetesClient(): Error: Attempting "
                                  "to remove KubernetesClient that has already been removed!"}),
      1u);

  // An unregistered client while others are registered: DEBUG lines only.
  auto other = api->newKubernetesClient(false);
  api->removeKubernetesClient(clients.front());
  EXPECT_EQ(log.count(LogLevel::ERROR, {"already been removed"}), 1u);
  api->removeKubernetesClient(boost::dynamic_pointer_cast<KubernetesClient>(other));
}

TEST_F(Registry, TheSweepRemovesOldNonStreamingClientsOnly) {
  auto api = makeApi();
  // init() has already started the wait for the first sweep.
  ASSERT_TRUE(dependencies->timer->armed());
  auto old = api->newKubernetesClient(false);
  auto oldStream = api->newKubernetesClient(true);
  // Ages are whole seconds: the old ones pass the lowered limit of 0 once a second is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto young = api->newKubernetesClient(false);
  auto youngStream = api->newKubernetesClient(true);
  // The sweep drops ages above the limit: the old client is at least 1 second old and 1 > 0, while
  // the young one is at 0 and stays.
  api->setClientAgeLimitForTest(0);

  test_support::LogCapture log;
  ASSERT_TRUE(dependencies->timer->fire());
  // Four clients were registered and just the old non-streaming one goes. The old stream has the
  // same age and stays, since a watch may rightly last long.
  EXPECT_EQ(api->clientCountForTest(), 3u);
  // The dump is written before anything is removed, so it still counts 4.
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Dumping 4 KubernetesClients"));
  // The address in the line identifies which client was closed. The test still holds old, so no
  // other client can have the same address.
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Explicitly closing KubernetesClient: " +
                                                core::safe_convert::numberToString(
                                                    static_cast<const void*>(old.get()))));
  EXPECT_TRUE(dependencies->timer->armed()) << "the sweep waits again";

  for (const auto& client : {oldStream, young, youngStream})
    api->removeKubernetesClient(boost::dynamic_pointer_cast<KubernetesClient>(client));
  EXPECT_EQ(api->clientCountForTest(), 0u);
}

TEST_F(Registry, ASweepAfterTheApiIsGoneTouchesNothing) {
  auto api = makeApi();
  auto timer = dependencies->timer;
  // The wait's handler outlives the destructor, as one already queued before its cancel does.
  ManualTimer::Handler stale = timer->pending();
  ASSERT_TRUE(stale);
  api.reset();
  EXPECT_FALSE(timer->fire()) << "the destructor cancelled the wait";
  // The handler is called with a success code, so it cannot tell from the error that its wait was
  // cancelled. It has to notice that the api is gone before touching any member.
  stale(boost::system::error_code());
}

TEST(KubernetesApiLifetime, DestroyedWhileItsIoContextRuns) {
  // Twenty rounds vary the moment of destruction against the four I/O threads. The api goes first
  // in each round, while those threads are still running.
  for (int i = 0; i < 20; ++i) {
    test_support::IoThreads io(4);
    auto api = std::make_shared<KubernetesApi>(io.context(), "https://127.0.0.1:1", "t", "", "ns",
                                               true, "", 500, 5);
    ASSERT_FALSE(api->init());
    api.reset();
  }
}

// ---- latency ---------------------------------------------------------------------------------

TEST(KubernetesApiLatency, SnapshotCountsPerBucketAndResets) {
  // init() is not called: the latency counts work on a freshly constructed api.
  boost::asio::io_context io;
  auto api = std::make_shared<KubernetesApi>(io, "https://k", "t", "", "ns", true, "", 500, 5);
  api->observeLatency(0.005);
  api->observeLatency(2);
  LatencySample sample = api->takeLatencySnapshot();
  // Each observation is counted in one bucket and not in the larger ones as well: 0.005 goes into
  // the first and 2 into the eighth of eleven. The sum is 0.005 + 2 = 2.005.
  const std::vector<double> expected = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(sample.bucketCounts, expected);
  EXPECT_DOUBLE_EQ(sample.sum, 2.005);

  // Taking a snapshot also clears the counts, so a second one without new observations is all
  // zero.
  LatencySample next = api->takeLatencySnapshot();
  EXPECT_EQ(next.bucketCounts, std::vector<double>(11, 0));
  EXPECT_EQ(next.sum, 0);
}

// Exec reaches the pod over its own websocket: a server that refuses the connection is
// reported through the error handler, once, and nothing completes.
TEST(KubernetesApiSlots, ExecToARefusingServerFailsOnce) {
  // Counted before anything is created, so that a thread left behind by the websocket shows up in
  // the comparison at the end.
  const int baseline = test_support::threadCount();
  boost::asio::io_context io;
  auto api =
      std::make_shared<KubernetesApi>(io, "http://127.0.0.1:1", "t", "", "ns", true, "", 500, 5);
  ASSERT_FALSE(api->init());
  std::promise<core::Error> failed;
  std::atomic<int> calls{0};
  // Success and failure raise the same counter. A final value of 1 together with a delivered error
  // therefore proves that the completion handler did not run.
  api->execPod(
      "pod", "container", "true", [&] { ++calls; },
      [&](const core::Error& e) {
        // Just the first call fulfils the promise. A second set_value would throw inside the
        // callback and hide the duplicate that the counter is there to show.
        if (++calls == 1)
          failed.set_value(e);
      });
  auto outcome = failed.get_future();
  // The wait ends as soon as the error arrives, and the 60 seconds are an upper limit. No thread
  // runs io, so the failure has to come from the websocket's own thread.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(
      outcome.get().getDescription().find("Connection closed before it was successfully opened"),
      std::string::npos);
  EXPECT_EQ(calls, 1);
  // The websocket's clean-up thread ends before the test does.
  EXPECT_TRUE(
      test_support::FakeKubeApi::waitFor([&] { return test_support::threadCount() <= baseline; }));
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
