// The generic requests and the named operations against the fake API server: what reaches
// the wire, which answers are success, the error texts, paging, the blocking forms, the chained
// deletions, latency, logging, and answers made of random bytes.

#include <kubernetes_client/KubernetesApi.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <shared_core/json/JsonReadObject.hpp>

#include <kubernetes_client/KubernetesRequestQueue.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>

#include "KubeTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using core::log::LogLevel;
using kube_test::ApiOnFake;

// Every handler call of one operation, in order, and the thread each ran on.
class Calls {
 public:
  // The handlers capture this object by bare pointer, so a Calls must outlive the operation it was
  // handed to. Tests with asynchronous calls therefore wait for the answer, and mostly for the
  // registry to empty too, before the Calls leaves scope.
  IKubernetesApi::GetResourceHandler onObject() {
    return [this](const core::json::Object& object) { record("object", object, {}, {}); };
  }
  IKubernetesApi::GetCollectionHandler onItems() {
    return [this](const core::json::Array& items) { record("items", {}, items, {}); };
  }
  std::function<void()> onDone() {
    return [this] { record("done", {}, {}, {}); };
  }
  IKubernetesApi::ErrorHandler onError() {
    return [this](const core::Error& error) { record("error", {}, {}, error); };
  }

  // Waits (bounded, so a lost answer fails instead of hanging) for `count` calls.
  bool waitFor(std::size_t count) {
    // The predicate is tested under the lock, so an answer recorded before the wait starts is not
    // missed. It asks for at least `count` calls: one call too many also returns true, which is
    // why tests go on to compare kinds() or its size. After 60 seconds without enough calls the
    // result is false.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return kinds_.size() >= count; });
  }
  // The accessors copy under the lock and return by value, so a test can read while a handler on
  // another thread is still recording.
  std::vector<std::string> kinds() {
    std::lock_guard<std::mutex> guard(mutex_);
    return kinds_;
  }
  std::size_t count(const std::string& kind) {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<std::size_t>(std::count(kinds_.begin(), kinds_.end(), kind));
  }
  // Holds the object of the latest "object" call, and is empty when there was none. As an
  // operation may also deliver an empty object, check kinds() before drawing conclusions from an
  // empty result.
  core::json::Object object() {
    std::lock_guard<std::mutex> guard(mutex_);
    return object_;
  }
  core::json::Array items() {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_;
  }
  // Indexed by error calls alone, not by position in kinds(): after an "items" call followed by an
  // "error" call, the error is errors()[0].
  std::vector<core::Error> errors() {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }
  std::thread::id lastThread() {
    std::lock_guard<std::mutex> guard(mutex_);
    return thread_;
  }

 private:
  // The four handlers meet here, each passing empty values for what it does not carry. Kind,
  // payload and thread id change under one lock, so a waiter that sees the new count also sees the
  // payload. Notifying with the lock held keeps that waiter from returning, and perhaps destroying
  // this object, while changed_ is still in use.
  void record(const std::string& kind, const core::json::Object& object,
              const core::json::Array& items, const core::Error& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    kinds_.push_back(kind);
    if (kind == "object")
      object_ = object;
    if (kind == "items")
      items_ = items;
    if (kind == "error")
      errors_.push_back(error);
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> kinds_;
  core::json::Object object_;
  core::json::Array items_;
  std::vector<core::Error> errors_;
  std::thread::id thread_;
};

// Parsing returns an error that converts to false on success, hence EXPECT_FALSE. The fatal ASSERT
// form cannot be used in a function that returns a value, so after bad input the test is marked
// failed but runs on with whatever the object holds.
core::json::Object parse(const std::string& text) {
  core::json::Object object;
  EXPECT_FALSE(object.parse(text)) << text;
  return object;
}

// Keeps the order of the array, so tests can check the order of a listing as well as its content.
// Items need a metadata object with a string name.
std::vector<std::string> names(const core::json::Array& items) {
  std::vector<std::string> result;
  for (const core::json::Value& item : items)
    result.push_back(item.getObject()["metadata"].getObject()["name"].getString());
  return result;
}

// "METHOD uri" of every request the fake recorded.
std::vector<std::string> sent(test_support::FakeKubeApi& fake) {
  std::vector<std::string> lines;
  for (const core::json::Value& value : fake.requests()) {
    core::json::Object request = value.getObject();
    lines.push_back(request["method"].getString() + " " + request["uri"].getString());
  }
  return lines;
}

// With a job, the labels become {"job-name":"j1"}, the label that the job's pod lookup selects on;
// without one they are {} and no such lookup finds the pod. Both arguments are pasted in
// unescaped, so they must not contain quotes or backslashes. The image name is later searched for
// to show that an item kept its spec.
std::string podJson(const std::string& name, const std::string& job = "") {
  const std::string labels = job.empty() ? "{}" : R"({"job-name":")" + job + R"("})";
  return R"({"metadata":{"name":")" + name + R"(","labels":)" + labels +
         R"(},"spec":{"containers":[{"name":"c","image":"busybox"}]}})";
}

// GoogleTest builds a new fixture object for each test, so each test calls startFake() for itself.
// Within one test the seeds, canned answers and recorded requests add up, which is why loops over
// rows clear them. The token is the same one the explicit Settings below give the client.
class Requests : public ::testing::Test {
 protected:
  std::unique_ptr<test_support::FakeKubeApi> fake =
      kube_test::startFake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS, "test-token");
};

// ---- where requests go -------------------------------------------------------------------------

TEST(KubernetesRequestUrls, PathsResolveAgainstTheApiUrl) {
  struct Row {
    std::string apiUrl, path, uri;
  };
  // The path of the API URL is kept as a prefix, and a trailing slash on it is not doubled: "/k8s"
  // and "/k8s/" both give "/k8s/api/v1/nodes". The colons inside "[::1]" must not be taken for the
  // end of the host. A query in the path passes through untouched. In the last row the URL has no
  // scheme, and the path comes back without a leading slash.
  const std::vector<Row> rows = {
      {"https://127.0.0.1:6443", "api/v1/nodes", "/api/v1/nodes"},
      {"https://127.0.0.1:6443/", "api/v1/nodes", "/api/v1/nodes"},
      {"https://127.0.0.1:6443/k8s", "api/v1/nodes", "/k8s/api/v1/nodes"},
      {"https://127.0.0.1:6443/k8s/", "api/v1/nodes", "/k8s/api/v1/nodes"},
      {"https://[::1]:6443/a/b", "version", "/a/b/version"},
      {"https://kube", "api/v1/namespaces/ns/pods?labelSelector=job-name=j",
       "/api/v1/namespaces/ns/pods?labelSelector=job-name=j"},
      {"kube:6443", "api/v1/nodes", "api/v1/nodes"},
  };
  // Nothing runs this context and init() is not called, as resolving a path is plain text work
  // that needs no connection.
  boost::asio::io_context io;
  for (const Row& row : rows) {
    auto api = std::make_shared<KubernetesApi>(io, row.apiUrl, "t", "", "ns", true, "", 500, 5);
    EXPECT_EQ(api->resolveUrl(row.path), row.uri) << row.apiUrl << " + " << row.path;
  }
}

TEST_F(Requests, CollectionReadsCarryThePageLimitAfterAnyQuery) {
  struct Row {
    std::string suffix;
    std::function<void(KubernetesApi&, Calls&)> call;
    std::string line;
  };
  // The limit starts the query with "?" when the path has none and joins with "&" when a selector
  // is already there. The "/k8s" row shows that the prefix of the API URL also reaches the wire,
  // not just resolveUrl().
  const std::vector<Row> rows = {
      {"",
       [](KubernetesApi& api, Calls& calls) {
         api.listNodesSync(calls.onItems(), calls.onError());
       },
       "GET /api/v1/nodes?limit=500"},
      {"/k8s",
       [](KubernetesApi& api, Calls& calls) {
         api.listNodesSync(calls.onItems(), calls.onError());
       },
       "GET /k8s/api/v1/nodes?limit=500"},
      {"",
       [](KubernetesApi& api, Calls& calls) {
         api.listJobPodsSync("j", calls.onItems(), calls.onError());
       },
       "GET /api/v1/namespaces/default/pods?labelSelector=job-name=j&limit=500"},
  };
  for (const Row& row : rows) {
    // The URL suffix is fixed when the API is built, so each row needs its own instance. The 500
    // in the settings is the page limit that shows up as "limit=500".
    ApiOnFake setup(*fake, "http",
                    ApiOnFake::Settings{5, "", "test-token", 500, row.suffix, nullptr});
    fake->clearRequests();
    Calls calls;
    row.call(*setup.api, calls);
    // No wait is needed before counting: the blocking form has run its handler by the time it
    // returns.
    EXPECT_EQ(calls.kinds().size(), 1u) << row.line;
    EXPECT_EQ(sent(*fake), std::vector<std::string>{row.line});
  }
}

// ---- paging ------------------------------------------------------------------------------------

class Paging : public Requests {
 protected:
  // Five pods at a page limit of 2 make pages of 2, 2 and 1, so a full listing takes three
  // requests. Clearing the record last lets tests count requests from zero.
  void SetUp() override {
    for (int i = 0; i < 5; ++i)
      fake->seed("pods", podJson("p" + std::to_string(i)));
    fake->clearRequests();
  }
  // Uses `fake`, which exists by now because base class members are constructed first; destruction
  // runs the other way round, so the client goes before the server. The 2 is the page limit.
  // SetUp() runs after this member is built.
  ApiOnFake setup{*fake, "https", ApiOnFake::Settings{5, "", "test-token", 2, "", nullptr}};
};

TEST_F(Paging, FivePodsComeInThreePagesInServerOrder) {
  Calls calls;
  setup.api->listPods(calls.onItems(), calls.onError());
  ASSERT_TRUE(calls.waitFor(1));
  // Checked between the first handler call and the reading of kinds(), so that the count is taken
  // once the request has left the registry and not while it may still be at work.
  ASSERT_TRUE(setup.registryEmpties());
  EXPECT_EQ(calls.kinds(), std::vector<std::string>{"items"});
  EXPECT_EQ(names(calls.items()), (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));

  const std::vector<std::string> lines = sent(*fake);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GET /api/v1/namespaces/default/pods?limit=2");
  // The continue token is the server's own affair, so the pattern only asks for some non-empty
  // text without "&". That the second and third lines differ shows that each page's new token
  // replaces the one before, instead of the first being sent again.
  const std::regex next(R"(GET /api/v1/namespaces/default/pods\?limit=2&continue=[^&]+)");
  EXPECT_TRUE(std::regex_match(lines[1], next)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], next)) << lines[2];
  EXPECT_NE(lines[1], lines[2]);

  // Items taken out of later pages arrive whole: the same as the one page of a read that fits.
  ApiOnFake onePage{*fake, "https", ApiOnFake::Settings{5, "", "test-token", 10, "", nullptr}};
  Calls whole;
  onePage.api->listPods(whole.onItems(), whole.onError());
  ASSERT_TRUE(whole.waitFor(1));
  // With a limit of 10 the five pods fit on one page, so this compares items merged from three
  // pages with items that were never merged. The search for "busybox" rules out that the two match
  // only because both lost their content.
  EXPECT_EQ(calls.items().write(), whole.items().write());
  EXPECT_NE(calls.items().write().find("busybox"), std::string::npos);
}

// A pod a user made, read on the last page: what the user wrote in it comes through unchanged
// after its page is dropped, in a list with the items of the earlier pages.
TEST_F(Paging, WhatAUserWroteInALaterPageItemSurvivesThePage) {
  // The NUL is added as a single char because a string built from a literal ends at its first NUL.
  // The other pieces are a quote, a backslash, a two-byte UTF-8 character and text that looks like
  // JSON; each would show up a copy that escapes wrongly or not at all.
  const std::string note = std::string("quote \" back \\ nul ") + '\0' + " \xc3\xa9 {\"x\":[1]}";
  // Builds 40 arrays around one string, as [[..."leaf"...]], so that copying an item out of its
  // page has to follow deep nesting.
  std::string nested = "\"leaf\"";
  for (int depth = 0; depth < 40; ++depth)
    nested = "[" + nested + "]";
  core::json::Object annotations;
  annotations["note"] = note;
  // Serializing the annotations escapes the note, which keeps the seed valid JSON. This is the
  // sixth pod, so at two per page it is the last item of the third page.
  fake->seed("pods", R"({"metadata":{"name":"vx-bob-pod","annotations":)" + annotations.write() +
                         R"(},"spec":{"containers":[{"name":"c","image":"busybox"}]},"extra":)" +
                         nested + "}");
  Calls calls;
  setup.api->listPods(calls.onItems(), calls.onError());
  ASSERT_TRUE(calls.waitFor(1));
  const core::json::Array items = calls.items();
  ASSERT_EQ(names(items), (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "vx-bob-pod"}));
  core::json::Object pod = items[5].getObject();
  EXPECT_EQ(pod["metadata"].getObject()["annotations"].getObject()["note"].getString(), note);
  core::json::Value extra;
  // Both sides are compared as parsed values, so spacing in the text makes no difference.
  ASSERT_FALSE(extra.parse(nested));
  EXPECT_EQ(pod["extra"], extra);
  // The first item came with the first page, which two later pages have followed since; its nested
  // array must still be there.
  EXPECT_EQ(items[0].getObject()["spec"].getObject()["containers"].getArray().getSize(), 1u);
}

// The fixture seeds only pods, so the job listing is empty. That is a success with an empty array
// and not an error, and it takes a single request.
TEST_F(Paging, AnEmptyCollectionIsAnEmptyArray) {
  Calls calls;
  setup.api->listJobsSync(calls.onItems(), calls.onError());
  EXPECT_EQ(calls.kinds(), std::vector<std::string>{"items"});
  EXPECT_TRUE(calls.items().isEmpty());
  EXPECT_EQ(sent(*fake).size(), 1u);
}

TEST_F(Paging, AnExpiredTokenEndsTheReadWithGoneAndNoItems) {
  // The first page still succeeds and delivers two pods; only the follow-up request with the
  // continue token is refused. The two pods already read must not reach the items handler, since a
  // caller could take a partial list for the whole one.
  fake->expireNextContinue();
  Calls calls;
  setup.api->listPodsSync(calls.onItems(), calls.onError());
  ASSERT_EQ(calls.kinds(), std::vector<std::string>{"error"});
  const core::Error error = calls.errors()[0];
  const std::vector<std::string> lines = sent(*fake);
  ASSERT_EQ(lines.size(), 2u);
  // Drops the four characters of "GET ", leaving the URI of the second page. The error must name
  // that page and not the one the read began with.
  const std::string pageUri = lines[1].substr(4);
  const std::string description = error.getProperty("description");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the text is the server's own status body, of which only the reason is checked.
  EXPECT_EQ(description.rfind("Error retrieving collection at " + pageUri + ": Gone - {", 0), 0u)
      << description;
  EXPECT_NE(description.find("\"Expired\""), std::string::npos) << description;
  EXPECT_EQ(error.getCode(), EPROTO);
  EXPECT_EQ(error.getProperty("StatusCode"), "410");
}

TEST_F(Paging, MalformedPagesEndTheReadAtThatPage) {
  struct Row {
    std::string body;
    // Empty: the JSON reader's error for the same page, unchanged.
    std::string description;
    // What the error tells of an answer that is not JSON at all: its first bytes.
    std::string bodyStart = "";
    int status = 200;
  };
  const std::string uri = "/api/v1/namespaces/default/pods?limit=2";
  // The text before the dots is 30 bytes: 6 for the first tag, 2 for the line break, 6 for the
  // second tag, 12 for "Bad gateway " with its space, 3 for the UTF-8 dash and 1 for the last
  // space. The error keeps the first 64 bytes of the body, so 64 - 30 = 34 of the 60 dots remain.
  // The limit counts raw bytes; writing control and non-ASCII bytes as \x.. afterwards makes the
  // result longer.
  const std::string page = "<html>\r\n<body>Bad gateway \xe2\x80\x94 " + std::string(60, '.');
  const std::string pageStart =
      "<html>\\x0d\\x0a<body>Bad gateway \\xe2\\x80\\x94 " + std::string(64 - 30, '.');
  // Whether the error carries a body start depends on the body being a JSON object, not on the
  // status: the array, the cut-off text and the HTML page carry one, while the 503 with a Status
  // object does not. The first row has both a bad item and a continue token, so it also shows that
  // the bad item stops the read before the next page is asked for.
  const std::vector<Row> rows = {
      {R"({"metadata":{"continue":"more"},"items":[42]})",
       "Invalid body returned from get resource at " + uri +
           R"(: {"metadata":{"continue":"more"},"items":[42]})"},
      {R"([{"metadata":{}}])",
       "Invalid body returned from get collection at " + uri + R"(: [{"metadata":{}}])",
       R"([{"metadata":{}}])"},
      {R"({"metadata":{"con)",
       "Invalid body returned from get collection at " + uri + R"(: {"metadata":{"con)",
       R"({"metadata":{"con)"},
      {page, "Invalid body returned from get collection at " + uri + ": " + page, pageStart},
      {page, "Error retrieving collection at " + uri + ": Bad Gateway - " + page, pageStart, 502},
      {R"({"kind":"Status","code":503})",
       "Error retrieving collection at " + uri +
           R"(: Service Unavailable - {"kind":"Status","code":503})",
       "", 503},
      {R"({"items":[]})", ""},
      {R"({"metadata":[],"items":[]})", ""},
      {R"({"metadata":{},"items":{}})", ""},
      {R"({"metadata":{"continue":5},"items":[]})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    fake->clearRequests();
    // Replaces the fake's own answer to the next matching request, so the seeded pods play no part
    // in these rows.
    fake->answerNext("GET", "/api/v1/namespaces/default/pods", row.status, row.body);
    Calls calls;
    setup.api->listPodsSync(calls.onItems(), calls.onError());
    ASSERT_EQ(calls.kinds(), std::vector<std::string>{"error"}) << row.body;
    EXPECT_EQ(sent(*fake).size(), 1u) << "no further page for " << row.body;
    const core::Error error = calls.errors()[0];
    EXPECT_EQ(error.getProperty(kNotApiJsonProperty), row.bodyStart.empty() ? "" : "true");
    EXPECT_EQ(error.getProperty("bodyStart"), row.bodyStart);
    if (!row.bodyStart.empty()) {
      EXPECT_EQ(error.getProperty("responseStatus"), std::to_string(row.status));
      EXPECT_EQ(error.getProperty("url"), uri);
    }
    if (row.description.empty()) {
      // Works out the expected error by reading the page in two steps, first metadata and items,
      // then the token. A continue of 5 passes the first step and fails the second; a missing
      // metadata fails the first. Comparing with the reader's own result keeps its wording out of
      // this test.
      core::json::Object page = parse(row.body);
      core::json::Object metadata;
      core::json::Array items;
      core::Error expected = core::json::readObject(page, "metadata", metadata, "items", items);
      if (!expected) {
        std::string token;
        expected = core::json::readObject(metadata, "continue", std::string(), token);
      }
      // Guards the table itself: a row without a description whose page reads without error would
      // leave nothing to compare with.
      ASSERT_TRUE(expected) << row.body;
      EXPECT_TRUE(core::json::isJsonReadError(error)) << row.body;
      EXPECT_EQ(error.getCode(), expected.getCode()) << row.body;
      EXPECT_EQ(error.getProperty("description"), expected.getProperty("description"));
    } else {
      EXPECT_EQ(error.getCode(), EPROTO) << row.body;
      EXPECT_EQ(error.getProperty("description"), row.description);
      // The status code is set only when the status itself was the failure; a 200 with an unusable
      // body leaves the property empty.
      EXPECT_EQ(error.getProperty("StatusCode"),
                row.status == 200 ? "" : std::to_string(row.status))
          << row.body;
    }
  }
}

// A page wraps its items two levels deep: an item as deep as a JSON reader takes (a Job made of
// a job read at that limit, whose pod holds what its init containers were given) is read; a page
// deeper than the room answers are read with is no JSON.
TEST_F(Paging, ItemsAsDeepAsAReaderTakesAreRead) {
  struct Row {
    unsigned depth;
    bool read;
  };
  // The page adds two levels around the item, its own object and the items array. The first row
  // therefore reaches kMaxParseDepth + 2 and must be read. The second reaches kMaxParseDepth +
  // kWrappingRoom - 1 + 2, which is one level more than the limit and the room together.
  for (const Row& row : {Row{core::json::kMaxParseDepth, true},
                         Row{core::json::kMaxParseDepth + core::json::kWrappingRoom - 1, false}}) {
    SCOPED_TRACE(row.depth);
    fake->answerNext(
        "GET", "/api/v1/namespaces/default/pods", 200,
        R"({"metadata":{},"items":[)" + testing_support::nestedObject(row.depth) + "]}");
    Calls calls;
    setup.api->listPodsSync(calls.onItems(), calls.onError());
    ASSERT_EQ(calls.kinds(), std::vector<std::string>{row.read ? "items" : "error"});
    if (row.read)
      EXPECT_EQ(calls.items()[0].write(), testing_support::nestedObject(row.depth));
  }
}

// ---- which answers are success ---------------------------------------------------------------

TEST_F(Requests, StatusRules) {
  ApiOnFake setup(*fake, "http", 5);
  KubernetesApi& api = *setup.api;
  const std::string jobs = "/apis/batch/v1/namespaces/default/jobs";
  const std::string pods = "/api/v1/namespaces/default/pods";
  const core::json::Object job = parse(R"({"metadata":{"name":"j"}})");
  // One operation against one answer. For a canned answer the path is matched as a leading part:
  // the one for `jobs` also serves the request for `jobs` + "/j". With status 0 the method, path
  // and body of the row are not used.
  struct Row {
    std::string name;
    std::string method, path;
    int status;  // 0: the fake's own answer
    std::string body;
    std::function<void(Calls&)> call;
    std::string outcome;      // the one handler that must run
    std::string description;  // of the error; "*" appends the answer's body
    std::string statusCode;
  };
  // The rules differ by operation. A get needs a JSON object; a create accepts 201 alone and also
  // needs an object; a patch accepts 200 and does not look at the body. A delete accepts 200, and
  // 404 as well, since the resource is gone either way, but not 202. The status code property is
  // filled for the failed get and the failed deletes, but stays empty for creates and patches.
  const std::vector<Row> rows = {
      {"get 404", "", "", 0, "", [&](Calls& c) { api.getJob("none", c.onObject(), c.onError()); },
       "error", "Error retrieving resource at " + jobs + "/none: Not Found - *", "404"},
      {"get 200 array", "GET", jobs, 200, "[1]",
       [&](Calls& c) { api.getJob("j", c.onObject(), c.onError()); }, "error",
       "Invalid body returned from get resource at " + jobs + "/j: [1]", ""},
      {"create 200", "POST", jobs, 200, "{}",
       [&](Calls& c) { api.createJob(job, c.onObject(), c.onError()); }, "error",
       "Invalid status returned from create resource at " + jobs + ": OK - {}", ""},
      {"create 202", "POST", jobs, 202, "{}",
       [&](Calls& c) { api.createJob(job, c.onObject(), c.onError()); }, "error",
       "Invalid status returned from create resource at " + jobs + ": Accepted - {}", ""},
      {"create 201 array", "POST", jobs, 201, "[{}]",
       [&](Calls& c) { api.createJobFromYaml("a: b\n", c.onObject(), c.onError()); }, "error",
       "Invalid body returned from create resource at " + jobs + ": [{}]", ""},
      {"create 201 object", "POST", jobs, 201, R"({"metadata":{"name":"x"}})",
       [&](Calls& c) { api.createJob(job, c.onObject(), c.onError()); }, "object", "", ""},
      {"patch 204", "PATCH", "/x", 204, "",
       [&](Calls& c) { api.patchResourceSync("/x", job, c.onDone(), c.onError(), true); }, "error",
       "Invalid status returned from patch resource at /x: No Content - ", ""},
      {"patch 201 with body", "PATCH", "/x", 201, R"({"a":1})",
       [&](Calls& c) { api.patchResourceSync("/x", job, c.onDone(), c.onError(), true); }, "error",
       R"(Invalid status returned from patch resource at /x: Created - {"a":1})", ""},
      {"patch 200", "PATCH", "/x", 200, "not json",
       [&](Calls& c) { api.patchResourceSync("/x", job, c.onDone(), c.onError(), true); }, "done",
       "", ""},
      {"delete 404", "", "", 0, "",
       [&](Calls& c) { api.deletePod("none", c.onDone(), c.onError()); }, "done", "", ""},
      {"delete 200", "DELETE", pods, 200, "not json",
       [&](Calls& c) { api.deletePod("p", c.onDone(), c.onError()); }, "done", "", ""},
      {"delete 202", "DELETE", pods, 202, R"({"kind":"Status"})",
       [&](Calls& c) { api.deletePod("p", c.onDone(), c.onError()); }, "error",
       "Invalid status returned for delete resource from " + pods +
           R"(/p?gracePeriodSeconds=0: Accepted - {"kind":"Status"})",
       "202"},
      {"delete 500", "DELETE", pods, 500, "oops",
       [&](Calls& c) { api.deleteResourceImpl(pods + "/p", c.onDone(), c.onError()); }, "error",
       "Invalid status returned for delete resource from " + pods +
           "/p: Internal Server Error - oops",
       "500"},
  };
  for (const Row& row : rows) {
    fake->clearRequests();
    if (row.status != 0)
      fake->answerNext(row.method, row.path, row.status, row.body);
    Calls calls;
    row.call(calls);
    ASSERT_TRUE(calls.waitFor(1)) << row.name;
    ASSERT_TRUE(setup.registryEmpties()) << row.name;
    ASSERT_EQ(calls.kinds(), std::vector<std::string>{row.outcome}) << row.name;
    // For a success the handler that ran is the whole result, so the error checks below do not
    // apply.
    if (row.outcome != "error")
      continue;
    const core::Error error = calls.errors()[0];
    EXPECT_EQ(error.getCode(), EPROTO) << row.name;
    std::string description = row.description;
    // The fake words its own 404 body, so that text is not spelled out in the table. Without the
    // star, the description "... Not Found - " must be a prefix of the error text, and the body
    // after it is only searched for its reason.
    if (!description.empty() && description.back() == '*') {
      description.pop_back();
      const std::string got = error.getProperty("description");
      EXPECT_EQ(got.rfind(description, 0), 0u) << row.name << ": " << got;
      EXPECT_NE(got.find("\"NotFound\""), std::string::npos) << row.name << ": " << got;
    } else {
      EXPECT_EQ(error.getProperty("description"), description) << row.name;
    }
    EXPECT_EQ(error.getProperty("StatusCode"), row.statusCode) << row.name;
  }
}

TEST_F(Requests, BodiesReachTheServerAsSent) {
  ApiOnFake setup(*fake, "https", 5);
  // The comment line inside the YAML would be lost if the text were parsed and written again, so
  // finding it in the recorded body shows that the text went out as given. There is no name, only
  // generateName, so the name that comes back must be the server's, beginning with "batch-".
  const std::string yaml =
      "apiVersion: batch/v1\nkind: Job\nmetadata:\n  generateName: batch-\n  # kept as is\n"
      "spec:\n  template:\n    spec:\n      containers: []\n";
  // The uneven spacing is deliberate: the body sent must be the compact form that write() gives,
  // not this text.
  const core::json::Object job =
      parse(R"({ "metadata" : { "name" : "j1", "labels": {"a": "b"} }, "spec": {} })");
  // In a JSON merge patch null removes a key and other values set it. Applied to the labels
  // {"a":"b"} this leaves {"c":"d"}, which is checked below in the stored secret.
  const core::json::Object patch = parse(R"({"metadata": {"labels": {"a": null, "c": "d"}}})");

  Calls created;
  setup.api->createJobFromYaml(yaml, created.onObject(), created.onError());
  ASSERT_TRUE(created.waitFor(1));
  ASSERT_EQ(created.kinds(), std::vector<std::string>{"object"});
  EXPECT_EQ(created.object()["metadata"].getObject()["name"].getString().rfind("batch-", 0), 0u);

  Calls createdJson;
  setup.api->createJob(job, createdJson.onObject(), createdJson.onError());
  ASSERT_TRUE(createdJson.waitFor(1));
  ASSERT_EQ(createdJson.kinds(), std::vector<std::string>{"object"});
  // The job was sent without a uid, so a uid here shows that the handler received the server's
  // object and not a copy of the one sent.
  EXPECT_FALSE(createdJson.object()["metadata"].getObject()["uid"].getString().empty());

  fake->seed("secrets", R"({"metadata":{"name":"s1","labels":{"a":"b"}}})");
  Calls patched;
  setup.api->patchSecretSync("s1", patch, patched.onDone(), patched.onError());
  EXPECT_EQ(patched.kinds(), std::vector<std::string>{"done"});
  // Reads the secret over the fake's control channel, which does not add to the recorded requests:
  // the count below is still three.
  core::json::Object stored =
      fake->control(R"({"cmd":"get","resource":"secrets","name":"s1"})")["object"].getObject();
  EXPECT_EQ(stored["metadata"].getObject()["labels"].getObject().write(), R"({"c":"d"})");

  core::json::Array requests = fake->requests();
  ASSERT_EQ(requests.getSize(), 3u);
  struct Expected {
    std::string method, uri, contentType, body;
  };
  // In the order the calls were made. The content type tells the server how to read each body:
  // YAML and JSON creates go to the same URI, and the patch has to be marked as a merge patch.
  const std::vector<Expected> expected = {
      {"POST", "/apis/batch/v1/namespaces/default/jobs", "application/yaml", yaml},
      {"POST", "/apis/batch/v1/namespaces/default/jobs", "application/json", job.write()},
      {"PATCH", "/api/v1/namespaces/default/secrets/s1", "application/merge-patch+json",
       patch.write()},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    core::json::Object request = requests[i].getObject();
    EXPECT_EQ(request["method"].getString(), expected[i].method);
    EXPECT_EQ(request["uri"].getString(), expected[i].uri);
    EXPECT_EQ(kube_test::header(request, "Content-Type"), expected[i].contentType);
    EXPECT_EQ(kube_test::header(request, "Accept"), "application/json");
    EXPECT_EQ(request["body"].getString(), expected[i].body);
  }
  EXPECT_EQ(job.write().find(' '), std::string::npos) << "compact JSON";
}

// ---- blocking forms ----------------------------------------------------------------------------

TEST_F(Requests, BlockingFormsRunTheHandlerOnTheCallingThread) {
  ApiOnFake setup(*fake, "https", 5);
  fake->seed("pods", podJson("p0", "j"));
  fake->seed("services", R"({"metadata":{"name":"s","labels":{"job-name":"j"}}})");
  // One operation for each kind of success handler: items, object and done. The service is looked
  // up before it is deleted, so the lookup has something to find.
  const std::vector<std::function<void(Calls&)>> calls = {
      [&](Calls& c) { setup.api->listPodsSync(c.onItems(), c.onError()); },
      [&](Calls& c) { setup.api->getJobServiceSync("j", c.onObject(), c.onError()); },
      [&](Calls& c) { setup.api->deleteServiceSync("s", c.onDone(), c.onError()); },
  };
  for (const auto& call : calls) {
    Calls recorded;
    call(recorded);
    ASSERT_EQ(recorded.kinds().size(), 1u);
    EXPECT_NE(recorded.kinds()[0], "error");
    // Handlers of the blocking forms may use the caller's locals and thread-bound state without
    // locking, and that rests on this equality. A handler run by the I/O side would record a
    // different thread id.
    EXPECT_EQ(recorded.lastThread(), std::this_thread::get_id());
  }
  EXPECT_TRUE(setup.registryEmpties());
}

TEST_F(Requests, BlockingFormsFailAtOnceWhenTheQueueIsFull) {
  // With a queue limit of 1, a single unanswered request fills the queue.
  ApiOnFake setup(*fake, "http", 1);
  fake->hold("GET", "/api/v1/nodes");
  Calls waiting;
  setup.api->listNodes(waiting.onItems(), waiting.onError());
  // Waits until the fake really holds the request. Starting the rows earlier would leave it open
  // whether the only slot is already taken.
  ASSERT_TRUE(test_support::FakeKubeApi::waitFor([&] { return fake->held() == 1; }));

  KubernetesApi& api = *setup.api;
  const core::json::Object object = parse(R"({"metadata":{"name":"x"}})");
  // A blocking form that waited for a free slot would never return here, because the slot is freed
  // by the release further down, on this same thread. Each form has to report EAGAIN through its
  // error handler instead, which tells a full queue from a failed answer, reported as EPROTO.
  const std::vector<std::pair<std::string, std::function<void(Calls&)>>> rows = {
      {"listNodesSync", [&](Calls& c) { api.listNodesSync(c.onItems(), c.onError()); }},
      {"listJobsSync", [&](Calls& c) { api.listJobsSync(c.onItems(), c.onError()); }},
      {"listServicesSync", [&](Calls& c) { api.listServicesSync(c.onItems(), c.onError()); }},
      {"getJobServiceSync",
       [&](Calls& c) { api.getJobServiceSync("j", c.onObject(), c.onError()); }},
      {"deleteServiceSync", [&](Calls& c) { api.deleteServiceSync("s", c.onDone(), c.onError()); }},
      {"listPodsSync", [&](Calls& c) { api.listPodsSync(c.onItems(), c.onError()); }},
      {"listJobPodsSync", [&](Calls& c) { api.listJobPodsSync("j", c.onItems(), c.onError()); }},
      {"listServiceAccountsSync",
       [&](Calls& c) { api.listServiceAccountsSync(c.onItems(), c.onError()); }},
      {"createSecretSync",
       [&](Calls& c) { api.createSecretSync(object, c.onObject(), c.onError()); }},
      {"patchSecretSync",
       [&](Calls& c) { api.patchSecretSync("x", object, c.onDone(), c.onError()); }},
      {"deleteSecretSync", [&](Calls& c) { api.deleteSecretSync("x", c.onDone(), c.onError()); }},
      {"listSecretsSync", [&](Calls& c) { api.listSecretsSync("a=b", c.onItems(), c.onError()); }},
  };
  for (const auto& [name, call] : rows) {
    Calls calls;
    call(calls);
    ASSERT_EQ(calls.kinds(), std::vector<std::string>{"error"}) << name;
    EXPECT_EQ(calls.errors()[0].getCode(), EAGAIN) << name;
  }
  EXPECT_EQ(fake->requests().getSize(), 1u) << "nothing but the held request reached the fake";
  fake->release(-1);
  // The request that filled the queue still ends normally, so the refused calls did not disturb
  // it.
  ASSERT_TRUE(waiting.waitFor(1));
  EXPECT_EQ(waiting.kinds(), std::vector<std::string>{"items"});
  EXPECT_TRUE(setup.registryEmpties());
}

// ---- the named operations ----------------------------------------------------------------------

TEST_F(Requests, EachOperationSendsItsRequest) {
  ApiOnFake setup(*fake, "https", 5);
  KubernetesApi& api = *setup.api;
  const core::json::Object object = parse(R"({"metadata":{"name":"x"}})");
  const std::string ns = "/api/v1/namespaces/default/";
  const std::string batch = "/apis/batch/v1/namespaces/default/";
  struct Row {
    std::string line;
    std::function<void(Calls&)> call;
  };
  // Listings carry the page limit, and so does the job's service lookup, which is a listing with a
  // selector. Deleting pods and services asks for no grace period; deleting jobs and secrets sends
  // no such parameter. A caller's selector is percent-encoded, "a=b,c d" becoming "a%3Db%2Cc%20d",
  // and an empty one leaves the parameter out altogether.
  const std::vector<Row> rows = {
      {"GET /api/v1/nodes?limit=500", [&](Calls& c) { api.listNodes(c.onItems(), c.onError()); }},
      {"GET " + batch + "jobs/j1", [&](Calls& c) { api.getJob("j1", c.onObject(), c.onError()); }},
      {"GET " + batch + "jobs?limit=500",
       [&](Calls& c) { api.listJobs(c.onItems(), c.onError()); }},
      {"POST " + batch + "jobs",
       [&](Calls& c) {
         api.createJobFromYaml("metadata: {name: y}\n", c.onObject(), c.onError());
       }},
      {"POST " + batch + "jobs",
       [&](Calls& c) { api.createJob(object, c.onObject(), c.onError()); }},
      {"GET " + ns + "services?limit=500",
       [&](Calls& c) { api.listServices(c.onItems(), c.onError()); }},
      {"GET " + ns + "services?labelSelector=job-name=j1&limit=500",
       [&](Calls& c) { api.getJobService("j1", c.onObject(), c.onError()); }},
      {"POST " + ns + "services",
       [&](Calls& c) { api.createService(object, c.onObject(), c.onError()); }},
      {"POST " + ns + "services",
       [&](Calls& c) {
         api.createServiceFromYaml("metadata: {name: y}\n", c.onObject(), c.onError());
       }},
      {"DELETE " + batch + "jobs/j1",
       [&](Calls& c) { api.deleteJob("j1", c.onDone(), c.onError()); }},
      {"DELETE " + ns + "pods/p1?gracePeriodSeconds=0",
       [&](Calls& c) { api.deletePod("p1", c.onDone(), c.onError()); }},
      {"DELETE " + ns + "services/s1?gracePeriodSeconds=0",
       [&](Calls& c) { api.deleteService("s1", c.onDone(), c.onError()); }},
      {"GET " + ns + "pods?limit=500", [&](Calls& c) { api.listPods(c.onItems(), c.onError()); }},
      {"GET " + ns + "pods?labelSelector=job-name=j1&limit=500",
       [&](Calls& c) { api.listJobPods("j1", c.onItems(), c.onError()); }},
      {"GET " + ns + "serviceaccounts?limit=500",
       [&](Calls& c) { api.listServiceAccountsSync(c.onItems(), c.onError()); }},
      {"POST " + ns + "secrets",
       [&](Calls& c) { api.createSecretSync(object, c.onObject(), c.onError()); }},
      {"PATCH " + ns + "secrets/x",
       [&](Calls& c) { api.patchSecretSync("x", object, c.onDone(), c.onError()); }},
      {"DELETE " + ns + "secrets/x",
       [&](Calls& c) { api.deleteSecretSync("x", c.onDone(), c.onError()); }},
      {"GET " + ns + "secrets?limit=500",
       [&](Calls& c) { api.listSecretsSync("", c.onItems(), c.onError()); }},
      {"GET " + ns + "secrets?labelSelector=a%3Db%2Cc%20d&limit=500",
       [&](Calls& c) { api.listSecretsSync("a=b,c d", c.onItems(), c.onError()); }},
      {"GET /version", [&](Calls& c) { api.getVersion(c.onObject(), c.onError()); }},
      {"GET /apis/metrics.k8s.io/v1beta1/namespaces/default/pods/p1",
       [&](Calls& c) { api.getPodMetrics("p1", c.onObject(), c.onError()); }},
  };
  for (const Row& row : rows) {
    fake->clearRequests();
    Calls calls;
    row.call(calls);
    ASSERT_TRUE(calls.waitFor(1)) << row.line;
    ASSERT_TRUE(setup.registryEmpties()) << row.line;
    // Only the number of calls is checked, not which handler ran: several rows name resources that
    // were never seeded, such as job j1, and end in an error. The request line is the point here.
    EXPECT_EQ(calls.kinds().size(), 1u) << row.line;
    EXPECT_EQ(sent(*fake), std::vector<std::string>{row.line});
  }
}

TEST_F(Requests, ReadsReturnTheServersObjects) {
  ApiOnFake setup(*fake, "https", 5);
  // Metrics are a resource of their own in the fake; no pod p1 is seeded. The seed has no kind, so
  // the "PodMetrics" checked below is added by the server.
  fake->seed("podmetrics",
             R"({"metadata":{"name":"p1"},"timestamp":"2024-01-01T00:00:00Z","window":"30s",)"
             R"("containers":[{"name":"c","usage":{"cpu":"5m","memory":"10Mi"}}]})");
  Calls version;
  setup.api->getVersion(version.onObject(), version.onError());
  ASSERT_TRUE(version.waitFor(1));
  ASSERT_EQ(version.kinds(), std::vector<std::string>{"object"});
  EXPECT_EQ(version.object()["gitVersion"].getString(), "v1.29.0-fake");

  Calls metrics;
  setup.api->getPodMetrics("p1", metrics.onObject(), metrics.onError());
  ASSERT_TRUE(metrics.waitFor(1));
  ASSERT_EQ(metrics.kinds(), std::vector<std::string>{"object"});
  core::json::Object object = metrics.object();
  EXPECT_EQ(object["kind"].getString(), "PodMetrics");
  core::json::Object usage = object["containers"].getArray()[0].getObject()["usage"].getObject();
  EXPECT_EQ(usage["memory"].getString(), "10Mi");

  Calls missing;
  setup.api->getPodMetrics("p2", missing.onObject(), missing.onError());
  ASSERT_TRUE(missing.waitFor(1));
  ASSERT_EQ(missing.kinds(), std::vector<std::string>{"error"});
  EXPECT_EQ(missing.errors()[0].getProperty("StatusCode"), "404");
}

TEST_F(Requests, TheJobServiceIsTheFirstListedOrNone) {
  ApiOnFake setup(*fake, "https", 5);
  // Seeded out of name order on purpose. The expected a-svc was seeded second, so "first" means
  // first in the server's listing and not first created. "0-other" sorts before both, but belongs
  // to another job and must be left out by the selector.
  fake->seed("services", R"({"metadata":{"name":"b-svc","labels":{"job-name":"j"}}})");
  fake->seed("services", R"({"metadata":{"name":"a-svc","labels":{"job-name":"j"}}})");
  fake->seed("services", R"({"metadata":{"name":"0-other","labels":{"job-name":"k"}}})");
  Calls found;
  setup.api->getJobService("j", found.onObject(), found.onError());
  ASSERT_TRUE(found.waitFor(1));
  ASSERT_EQ(found.kinds(), std::vector<std::string>{"object"});
  EXPECT_EQ(found.object()["metadata"].getObject()["name"].getString(), "a-svc");

  Calls none;
  setup.api->getJobServiceSync("nothing", none.onObject(), none.onError());
  ASSERT_EQ(none.kinds(), std::vector<std::string>{"object"});
  // No service is not an error: the object handler runs with an empty object. Callers have to test
  // for that before they read a name from it.
  EXPECT_TRUE(none.object().isEmpty());
}

class FullDeletion : public Requests {
 protected:
  ApiOnFake setup{*fake, "https", 5};
};

TEST_F(FullDeletion, ServiceJobThenPodsThenOneCompletion) {
  // Has one service, two pods of the job and one pod of another job, so a selector that was
  // dropped or wrong would delete too much.
  fake->seed("jobs", R"({"metadata":{"name":"j1"},"spec":{}})");
  fake->seed("services", R"({"metadata":{"name":"j1-svc","labels":{"job-name":"j1"}}})");
  fake->seed("pods", podJson("j1-a", "j1"));
  fake->seed("pods", podJson("j1-b", "j1"));
  fake->seed("pods", podJson("other", "j2"));
  fake->clearRequests();

  Calls calls;
  setup.api->fullyDeleteJob("j1", calls.onDone(), calls.onError());
  ASSERT_TRUE(calls.waitFor(1));
  ASSERT_TRUE(setup.registryEmpties());
  EXPECT_EQ(calls.kinds(), std::vector<std::string>{"done"});

  std::vector<std::string> lines = sent(*fake);
  // One lookup and one deletion for the service, one deletion for the job, one listing of its pods
  // and two pod deletions make six. The first four run strictly one after another and are checked
  // by position; the last two may arrive in either order and are compared as a set.
  ASSERT_EQ(lines.size(), 6u);
  const std::string ns = "/api/v1/namespaces/default/";
  EXPECT_EQ(lines[0], "GET " + ns + "services?labelSelector=job-name=j1&limit=500");
  EXPECT_EQ(lines[1], "DELETE " + ns + "services/j1-svc?gracePeriodSeconds=0");
  EXPECT_EQ(lines[2], "DELETE /apis/batch/v1/namespaces/default/jobs/j1");
  EXPECT_EQ(lines[3], "GET " + ns + "pods?labelSelector=job-name=j1&limit=500");
  // The pods' deletions run at once.
  EXPECT_EQ(std::set<std::string>(lines.begin() + 4, lines.end()),
            (std::set<std::string>{"DELETE " + ns + "pods/j1-a?gracePeriodSeconds=0",
                                   "DELETE " + ns + "pods/j1-b?gracePeriodSeconds=0"}));
  // The completion came after both pods were gone.
  core::json::Array left = fake->control(R"({"cmd":"list","resource":"pods"})")["items"].getArray();
  EXPECT_EQ(names(left), std::vector<std::string>{"other"});
}

// Covers the zero cases of the chain. Without a service its deletion is skipped, the 404 for the
// job counts as deleted, and an empty pod list has to complete by itself, as there is no last pod
// whose deletion could trigger it.
TEST_F(FullDeletion, NothingToDeleteStillCompletes) {
  Calls calls;
  setup.api->fullyDeleteJob("ghost", calls.onDone(), calls.onError());
  ASSERT_TRUE(calls.waitFor(1));
  ASSERT_TRUE(setup.registryEmpties());
  EXPECT_EQ(calls.kinds(), std::vector<std::string>{"done"});
  const std::string ns = "/api/v1/namespaces/default/";
  EXPECT_EQ(sent(*fake), (std::vector<std::string>{
                             "GET " + ns + "services?labelSelector=job-name=ghost&limit=500",
                             "DELETE /apis/batch/v1/namespaces/default/jobs/ghost",
                             "GET " + ns + "pods?labelSelector=job-name=ghost&limit=500"}));
}

TEST_F(FullDeletion, EachFailingPodIsReportedAndNothingCompletes) {
  fake->seed("pods", podJson("j1-a", "j1"));
  fake->seed("pods", podJson("j1-b", "j1"));
  // The last argument makes the answer serve two requests, one for each pod. The trailing slash in
  // the path leaves the pod listing and the job deletion to the fake's own answers.
  fake->answerNext("DELETE", "/api/v1/namespaces/default/pods/", 500, R"({"kind":"Status"})", 2);
  Calls calls;
  setup.api->fullyDeleteJob("j1", calls.onDone(), calls.onError());
  // One failing pod does not stop the other from being tried, so two errors arrive. A caller of
  // fullyDeleteJob() must expect its error handler to run more than once.
  ASSERT_TRUE(calls.waitFor(2));
  ASSERT_TRUE(setup.registryEmpties());
  EXPECT_EQ(calls.kinds(), (std::vector<std::string>{"error", "error"}));
  for (const core::Error& error : calls.errors())
    EXPECT_EQ(error.getProperty("StatusCode"), "500");
}

TEST_F(FullDeletion, AFailingStepEndsTheChain) {
  struct Row {
    std::string name, method, path;
    int status;
    std::string body;
    std::size_t requests;
    bool readerError;
  };
  // The request count shows where the chain stopped. No service is seeded for j9, so the order is
  // service lookup (1), job deletion (2), pod listing (3). A refused status gives a plain API
  // error, while an item without a usable name gives the JSON reader's error; in both cases no
  // later step may run.
  const std::vector<Row> rows = {
      {"service lookup fails", "GET", "/api/v1/namespaces/default/services", 403, "{}", 1, false},
      {"service without a name", "GET", "/api/v1/namespaces/default/services", 200,
       R"({"metadata":{},"items":[{"metadata":{}}]})", 1, true},
      {"job deletion fails", "DELETE", "/apis/batch/v1/", 409, "{}", 2, false},
      {"pod without metadata", "GET", "/api/v1/namespaces/default/pods", 200,
       R"({"metadata":{},"items":[{"spec":{}}]})", 3, true},
  };
  for (const Row& row : rows) {
    fake->clearRequests();
    fake->answerNext(row.method, row.path, row.status, row.body);
    Calls calls;
    setup.api->fullyDeleteJob("j9", calls.onDone(), calls.onError());
    ASSERT_TRUE(calls.waitFor(1)) << row.name;
    ASSERT_TRUE(setup.registryEmpties()) << row.name;
    ASSERT_EQ(calls.kinds(), std::vector<std::string>{"error"}) << row.name;
    EXPECT_EQ(core::json::isJsonReadError(calls.errors()[0]), row.readerError) << row.name;
    EXPECT_EQ(sent(*fake).size(), row.requests) << row.name;
  }
}

// ---- latency and logging -----------------------------------------------------------------------

TEST_F(Requests, OneLatencyObservationPerAnsweredRequest) {
  ApiOnFake setup(*fake, "http", 5);
  // Taking a snapshot also resets the counts, so anything observed earlier is dropped and the next
  // snapshot covers just the two requests below.
  setup.api->takeLatencySnapshot();
  for (int delay : {5, 2000}) {
    fake->delay(delay);
    Calls calls;
    setup.api->getVersion(calls.onObject(), calls.onError());
    ASSERT_TRUE(calls.waitFor(1));
  }
  fake->delay(0);
  const LatencySample sample = setup.api->takeLatencySnapshot();
  ASSERT_EQ(sample.bucketCounts.size(), 11u);
  double total = 0;
  // Each bucket holds only its own observations and not those of the lower ones. With cumulative
  // buckets the sum would be larger than 2.
  for (double count : sample.bucketCounts)
    total += count;
  EXPECT_EQ(total, 2);
  // The answer delayed 2 s cannot land below the 5 s bucket; the 5 ms one lands below 1 s.
  EXPECT_EQ(sample.bucketCounts[7], 1) << "(1 s, 5 s]";
  double belowOneSecond = 0;
  // Buckets 0 to 6 reach up to 1 s. The fast request is not tied to one of them, because a busy
  // machine may add to its 5 ms.
  for (std::size_t i = 0; i <= 6; ++i)
    belowOneSecond += sample.bucketCounts[i];
  EXPECT_EQ(belowOneSecond, 1);
  // The sum is in seconds: delays of 5 ms and 2000 ms are at least 0.005 + 2 = 2.005. There is no
  // upper bound, as the time taken by the requests comes on top.
  EXPECT_GE(sample.sum, 2.005);

  // A refused connection is no answer: nothing observed.
  std::string closedPort;
  {
    boost::asio::io_context scratch;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
    // after the number has been noted, so connecting to that port is refused.
    boost::asio::ip::tcp::acceptor acceptor(
        scratch, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closedPort = std::to_string(acceptor.local_endpoint().port());
  }
  test_support::IoThreads io(2);
  auto refused = std::make_shared<KubernetesApi>(io.context(), "http://127.0.0.1:" + closedPort,
                                                 "t", "", "ns", true, "", 500, 5);
  // Succeeds although nobody listens on the port: the failure only shows once a request is made.
  ASSERT_FALSE(refused->init());
  Calls calls;
  refused->listPodsSync(calls.onItems(), calls.onError());
  EXPECT_EQ(calls.kinds(), std::vector<std::string>{"error"});
  EXPECT_EQ(refused->takeLatencySnapshot().bucketCounts, std::vector<double>(11, 0));
  // Lets go of the client while `calls` and the I/O threads still exist. Left to the end of the
  // scope, `calls` would be destroyed first, as it was declared later.
  refused.reset();
}

TEST_F(Requests, AtInfoNoRequestOrResponseLineIsLogged) {
  test_support::LogCapture log(LogLevel::INFO);
  // A precondition: if something else in the process had DEBUG switched on, the lines would be
  // produced anyway and the check for an empty log would say nothing about INFO.
  ASSERT_FALSE(core::log::isLogLevel(LogLevel::DEBUG)) << "another destination wants DEBUG";
  ApiOnFake setup(*fake, "http", 5);
  fake->seed("pods", podJson("p0"));
  Calls calls;
  setup.api->listPodsSync(calls.onItems(), calls.onError());
  setup.api->deletePod("p0", calls.onDone(), calls.onError());
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_TRUE(log.empty());
}

TEST_F(Requests, AtDebugEachRequestLogsItsStartAndResponse) {
  ApiOnFake setup(*fake, "http", 5);
  fake->seed("pods", podJson("p0"));
  // Created after the setup and the seeding, so the exact counts below concern the two operations
  // alone.
  test_support::LogCapture log;
  Calls calls;
  setup.api->listPodsSync(calls.onItems(), calls.onError());
  setup.api->deleteServiceSync("none", calls.onDone(), calls.onError());
  EXPECT_EQ(calls.kinds(), (std::vector<std::string>{"items", "done"}));
  EXPECT_TRUE(log.contains(LogLevel::DEBUG,
                           "KubernetesApi::getCollectionImpl(): Getting collection at "
                           "/api/v1/namespaces/default/pods and creating KubernetesClient"));
  // One pod fits on one page, so there is exactly one response line. It has to show both the
  // request's query and the body.
  EXPECT_EQ(log.count(LogLevel::DEBUG,
                      {"Resource get collection response", "limit=500", "responseBody", "PodList"}),
            1u);
  EXPECT_TRUE(log.contains(LogLevel::DEBUG,
                           "KubernetesApi::deleteResourceImpl(): Deleting "
                           "resource at /api/v1/namespaces/default/services/"
                           "none?gracePeriodSeconds=0 and creating"));
  // The service does not exist, so the server's 404 is visible in the log even though the caller
  // is told "done".
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Received delete resource response", "NotFound"}), 1u);
}

// Whatever the server answers, a Secret's content stays out of error texts and DEBUG lines.
TEST_F(Requests, SecretValuesStayOutOfErrorsAndDebugLines) {
  // A value that occurs nowhere else, so finding it in an error or a log line means that Secret
  // content got out.
  const std::string value = "pl4nted-s3cret";
  const std::string secret =
      R"({"metadata":{"name":"s1","labels":{"a":"b"}},"stringData":{"k":")" + value + R"("}})";
  ApiOnFake setup(*fake, "http", 5);
  KubernetesApi& api = *setup.api;
  const core::json::Object object = parse(secret);
  const std::string path = "/api/v1/namespaces/default/secrets";
  struct Answer {
    std::string method;
    int status;  // 0: the fake's own answer
    std::string body;
    int count;
  };
  const std::string page = R"({"metadata":{"continue":"c"},"items":[)" + secret + "]}";
  // An empty method matches any method, and a count of 4 covers the four calls made per row. Rows
  // with a method and a count of 1 spoil just one of them. Between them they cover refused
  // statuses, wrong shapes, text that is not JSON, and success codes that the operation does not
  // accept: each is a path that elsewhere copies the body into the error text.
  const std::vector<Answer> answers = {
      {"", 0, "", 0},
      {"", 500, secret, 4},
      {"", 409, R"({"message":")" + value + R"("})", 4},
      {"GET", 200, R"({"metadata":{},"items":[")" + value + R"("]})", 1},
      {"GET", 200, R"({"items":")" + value + R"("})", 1},
      {"GET", 200, "[" + secret + "]", 1},
      {"GET", 200, value, 1},
      {"GET", 200, page, 1},  // the fake does not know the token: 410 on the second page
      {"POST", 201, "[" + secret + "]", 1},
      {"POST", 200, secret, 1},
      {"PATCH", 201, secret, 1},
      {"DELETE", 202, secret, 1},
  };
  test_support::LogCapture log;
  for (const Answer& answer : answers) {
    fake->clearAnswers();
    // The last call of a round deletes s1, so it is seeded again for the next one.
    fake->seed("secrets", secret);
    if (answer.status != 0)
      fake->answerNext(answer.method, path, answer.status, answer.body, answer.count);
    Calls calls;
    api.listSecretsSync("a=b", calls.onItems(), calls.onError());
    api.createSecretSync(object, calls.onObject(), calls.onError());
    api.patchSecretSync("s1", parse(R"({"stringData":{"k":")" + value + R"("}})"), calls.onDone(),
                        calls.onError());
    api.deleteSecretSync("s1", calls.onDone(), calls.onError());
    // Four operations with one handler call each. Without this check a lost answer would pass,
    // since it leaves no error text to search.
    EXPECT_EQ(calls.kinds().size(), 4u) << answer.body;
    for (const core::Error& error : calls.errors())
      EXPECT_EQ(error.asString().find(value), std::string::npos) << error.asString();
  }
  std::size_t debugLines = 0;
  for (const auto& [level, line] : log.lines()) {
    EXPECT_EQ(line.find(value), std::string::npos) << line;
    debugLines += level == LogLevel::DEBUG ? 1 : 0;
  }
  // Makes sure the search had something to look at: with no DEBUG lines captured, the loop above
  // would pass without testing them.
  EXPECT_GT(debugLines, 0u);
}

// ---- random answers ----------------------------------------------------------------------------

// Bodies of every shape a broken or hostile server could send; each request still ends with
// exactly one handler call. More cases: VX_RANDOM_INPUT_CASES.
TEST_F(Requests, RandomAnswersGetExactlyOneHandlerCallEach) {
  ApiOnFake setup(*fake, "http", 5);
  KubernetesApi& api = *setup.api;
  const std::vector<std::string> seeds = {
      R"({"kind":"PodList","metadata":{"continue":"","resourceVersion":"7"},"items":[)" +
          podJson("a") + "," + podJson("b") + "]}",
      R"({"kind":"Job","metadata":{"name":"j","uid":"u"},"spec":{"template":{}},"status":{}})",
      R"({"metadata":{"continue":"x"},"items":[]})",
      R"([{"metadata":{}}, 1, "s", null, true, 1.5e300])",
  };
  // Pieces that break or change the structure when put into a seed: brackets, quotes, the keys
  // that the reader looks for, a raw NUL byte, an escaped NUL, and a byte that is not valid UTF-8.
  const std::vector<std::string> tokens = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           ":",
                                           "\"",
                                           "null",
                                           "42",
                                           "\"items\"",
                                           "\"metadata\"",
                                           "\"continue\"",
                                           std::string(1, '\0'),
                                           "\\u0000",
                                           "\xff"};
  const core::json::Object object = parse(R"({"metadata":{"name":"x"}})");
  using Call = std::function<void(Calls&)>;
  // Blocking and asynchronous forms are mixed, and reads with paging, single reads, creates,
  // patches and deletes are all present. deleteJobService looks the service up before it deletes,
  // so a random body can also strike between two steps.
  const std::vector<Call> operations = {
      [&](Calls& c) { api.listPodsSync(c.onItems(), c.onError()); },
      [&](Calls& c) { api.getJobServiceSync("j", c.onObject(), c.onError()); },
      [&](Calls& c) { api.listSecretsSync("a=b", c.onItems(), c.onError()); },
      [&](Calls& c) { api.createSecretSync(object, c.onObject(), c.onError()); },
      [&](Calls& c) { api.patchSecretSync("x", object, c.onDone(), c.onError()); },
      [&](Calls& c) { api.deleteServiceSync("x", c.onDone(), c.onError()); },
      [&](Calls& c) { api.getJob("j", c.onObject(), c.onError()); },
      [&](Calls& c) { api.createJob(object, c.onObject(), c.onError()); },
      [&](Calls& c) { api.deleteJobService("j", c.onDone(), c.onError()); },
  };
  testing_support::forEachRandomInput(
      0x6b756265,
      [&](testing_support::RandomInput& input) {
        std::string body;
        switch (input.below(5)) {
          case 0:  // truncated
            body = input.pick(seeds);
            // The new length is below the old one, so at least one byte is cut off, and the body
            // may become empty.
            body.resize(input.below(body.size()));
            break;
          case 1:
            body = input.mutate(input.pick(seeds), tokens);
            break;
          case 2:
            body = input.bytes(512);
            break;
          case 3: {  // a very long array, of objects or not
            const std::string element = input.oneIn(2) ? podJson("p") : "7";
            body = R"({"metadata":{},"items":[)";
            // Gives 1000 to 30999 elements. About one body in three lacks the closing brackets, so
            // the reader gets through the whole array before it finds the input incomplete.
            const std::size_t count = 1000 + input.below(30000);
            for (std::size_t i = 0; i < count; ++i)
              body += (i == 0 ? "" : ",") + element;
            body += input.oneIn(3) ? "" : "]}";
            break;
          }
          default:  // wrong types
            // Valid JSON, or nearly so, with a value of the wrong type where the client reads one;
            // 1e999 is too large for a double.
            body = input.pick({R"({"metadata":"x","items":[]})", R"({"metadata":{},"items":1})",
                               R"({"metadata":{"continue":[]},"items":[]})", "null", "\"text\"",
                               "1e999", R"({"metadata":{"name":7}})"});
            break;
        }
        const int statuses[] = {200, 201, 404, 410, 500};
        const int status = statuses[input.below(5)];
        // Answers from the previous case may not have been used up, since most operations send
        // fewer requests than were provided for.
        fake->clearAnswers();
        // Sometimes a proper first page leads to the random one.
        if (input.oneIn(3)) {
          // Queued before the random answer, so a listing takes this as its first page and meets
          // the random body on the second. Operations that send no GET skip it and get the random
          // body at once.
          fake->answerNext("GET", "/", 200, R"({"metadata":{"continue":"next"},"items":[]})");
        }
        // Eight uses cover operations with several requests and bodies that name a further page.
        // Such a body cannot keep a read going for ever: when the uses run out, the fake answers
        // by itself and rejects a token it does not know.
        fake->answerNext("", "/", status, body, 8);
        Calls calls;
        operations[input.below(operations.size())](calls);
        ASSERT_TRUE(calls.waitFor(1));
        // The handlers point into `calls`, which ends with this case, so the operation has to be
        // finished first. Waiting also gives a wrong second call the chance to be counted below.
        ASSERT_TRUE(setup.registryEmpties());
        EXPECT_EQ(calls.kinds().size(), 1u);
      },
      12);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
