// The router, its handlers and the HTTP server in this process: create retries after store
// conflicts (through a store that reports them on purpose), the masking of logged bodies, the
// duration text, and the server's limits with short deadlines.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <idcrest/Api.hpp>
#include <idcrest/Handlers.hpp>
#include <idcrest/HttpServer.hpp>
#include <idcrest/StoreManager.hpp>
#include <scim/schema/Errors.hpp>
#include <tools_common/Database.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest::testing {
namespace {

// A store that answers the first `conflicts` inserts with a transaction conflict, and the
// first `replaceFailures` replaces with `replaceFailure`, and passes everything else to the
// real store.
class ConflictingStore final : public scim::db::DB {
 public:
  // replaceFailure is handed out only while replaceFailures is above zero. A test that is about
  // inserts alone can leave both defaults, and the Success value is then never returned as a
  // refusal.
  ConflictingStore(scim::db::DBPtr store, int conflicts, int replaceFailures = 0,
                   core::Error replaceFailure = core::Success())
      : store_(std::move(store)),
        conflicts_(conflicts),
        replaceFailures_(replaceFailures),
        replaceFailure_(std::move(replaceFailure)) {}

  core::Result<std::int64_t> Count(const scim::db::Context& context,
                                   const std::string& filter) override {
    return store_->Count(context, filter);
  }
  core::Error Delete(const scim::db::Context& context,
                     const scim::prop::Resource& resource) override {
    return store_->Delete(context, resource);
  }
  core::Result<scim::prop::Resource> Get(
      const scim::db::Context& context, const std::string& id,
      const std::optional<scim::crud::Projection>& projection) override {
    return store_->Get(context, id, projection);
  }
  core::Error Insert(const scim::db::Context& context, scim::prop::Resource& resource) override {
    // The refusal comes before the real store is reached, so a refused insert leaves no row behind
    // for the next attempt to collide with. With conflicts at 2, the first two calls fail and the
    // third is stored.
    if (conflicts_ > 0) {
      --conflicts_;
      return tools::db::RetryError(
          tools::newError("could not serialize access due to concurrent update", ERROR_LOCATION));
    }
    return store_->Insert(context, resource);
  }
  core::Result<std::vector<scim::prop::Resource>> Query(
      const scim::db::Context& context, const std::string& filter,
      const std::optional<scim::crud::Sort>& sort,
      const std::optional<scim::crud::Pagination>& pagination,
      const std::optional<scim::crud::Projection>& projection) override {
    return store_->Query(context, filter, sort, pagination, projection);
  }
  core::Error Replace(const scim::db::Context& context, const scim::prop::Resource& reference,
                      scim::prop::Resource& replacement) override {
    // Counts down like Insert, but also records each refusal, which lets a test work out how often
    // the handler tried.
    if (replaceFailures_ > 0) {
      --replaceFailures_;
      ++replacesRefused;
      return replaceFailure_;
    }
    return store_->Replace(context, reference, replacement);
  }

  // Counts refusals only, not the calls passed on: after two failures and a success it is 2,
  // although Replace ran three times.
  int replacesRefused = 0;

 private:
  scim::db::DBPtr store_;
  int conflicts_;
  int replaceFailures_;
  core::Error replaceFailure_;
};

// Builds a request that carries the same key that Service registers in its configuration, so the
// tests get past the key check and reach the handlers.
http::Request request(const std::string& method, const std::string& path, std::string body) {
  http::Request made;
  made.method = method;
  made.path = path;
  made.headers = {{"Authorization", std::string("Bearer ") + kRequestKey}};
  made.body = std::move(body);
  return made;
}

// The stores of the service on SQLite tables and a configuration with the request key.
struct Service {
  // Declared before the stores, so it is destroyed after them: the database file must outlive the
  // StoreManager that has it open.
  ProductTables tables{VX_PRODUCT_DB_FIXTURES, "sqlite"};
  std::unique_ptr<StoreManager> stores;
  Config config = NewConfig();

  // A constructor cannot use the ASSERT macros, because they return from the function. Failures
  // therefore leave stores null, and each test has to assert ready() before it dereferences the
  // pointer.
  Service() {
    config.WithToken(kRequestKey, false, true);
    if (!tables.ready())
      return;
    Options options = StartingOptions();
    options.File = tables.file();
    auto made = NewStoreManager(options);
    EXPECT_TRUE(made) << tools::errorText(made.error());
    if (made)
      stores = std::move(*made);
  }
  bool ready() const { return stores != nullptr; }
};

TEST(Handlers, CreateRetriesAfterStoreConflicts) {
  ToolLog log;
  Service service;
  ASSERT_TRUE(service.ready());
  StoreManager* stores = service.stores.get();
  const Config& config = service.config;
  struct Row {
    std::string kind;
    int conflicts;
    int status;
  };
  // Ten conflicts are exactly as many as the attempts allowed. An eleventh attempt would find the
  // wrapper's countdown at zero, reach the real store and answer 201, so the 500 also proves that
  // the loop stops in time.
  const std::vector<Row> rows = {
      {"Users", 2, 201}, {"Users", 10, 500}, {"Groups", 2, 201}, {"Groups", 10, 500}};
  int created = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + ", " + std::to_string(row.conflicts) + " conflicts");
    const bool users = row.kind == "Users";
    // Only the store of the kind under test reports conflicts; the other gets a count of 0 and
    // passes everything on. Both wrappers are new for each row, so no countdown is left over from
    // the row before.
    auto router = NewRouterWithStores(
        *stores, config,
        std::make_shared<ConflictingStore>(stores->UserStore, users ? row.conflicts : 0),
        std::make_shared<ConflictingStore>(stores->GroupStore, users ? 0 : row.conflicts));
    // The log is shared by all rows, so the checks below compare against counts taken before the
    // request instead of absolute numbers.
    const std::size_t retries = log.count({"INFO Retrying user creation"});
    // The comma after the number ends the match: without it, attempt 1 would also match attempt
    // 10.
    const auto lastAttempts = [&](int attempt) {
      return log.count({"INFO Retrying user creation [attempt: " + std::to_string(attempt) + ","});
    };
    // Each refused attempt logs one line, the last one included: 2 conflicts give min(2, 10) = 2
    // lines and 10 conflicts give 10. The number of the last line is therefore the same as the
    // number of lines.
    const int logged = std::min(row.conflicts, kMaxCreateAttempts);
    const std::size_t lastBefore = lastAttempts(logged);
    // The tables are shared by the rows, so each create needs a name of its own; a repeated one
    // could be refused for a reason that has nothing to do with the conflicts.
    const std::string name = "retried" + std::to_string(created++);
    http::Response response;
    router->Serve(response, request("POST", "/scim/v2/" + row.kind,
                                    users ? userDoc(R"("userName":")" + name + "\"")
                                          : groupDoc(R"("displayName":")" + name + "\"")));
    EXPECT_EQ(response.status(), row.status) << response.body();
    EXPECT_EQ(log.count({"INFO Retrying user creation [attempt: ",
                         "error: could not serialize access due to concurrent update]"}),
              retries + logged)
        << log.all();
    // Exactly one more line with the final number shows that the attempts are numbered from 1
    // without a gap or a repeat at the end. Before the third row, attempt 2 has already been
    // logged twice, by the first and the second row.
    EXPECT_EQ(lastAttempts(logged), lastBefore + 1) << log.all();
    if (row.status == 201) {
      EXPECT_EQ(response.header("Location")->rfind("/scim/v2/" + row.kind + "/", 0), 0u);
    } else {
      // The text speaks of a user for Groups as well, since both kinds expect the same message.
      EXPECT_EQ(jsonAt(response.body(), "/detail"),
                "\"internal: failed to create user after 10 retries\"");
      EXPECT_EQ(jsonAt(response.body(), "/scimType"), "\"internal\"");
      // The path holds the kind, so one line for each failing row is expected without a count
      // taken beforehand. lastError keeps a "retry: " prefix that the lines of the single attempts
      // do not show.
      EXPECT_EQ(log.count({"ERROR Failed to create user after exhausting all retries [method: "
                           "POST, path: /scim/v2/" +
                           row.kind +
                           ", maxRetries: 10, lastError: retry: could not "
                           "serialize access due to concurrent update]"}),
                1u)
          << log.all();
    }
  }
}

// A change that meets another write's version, or a database that reports a failure worth
// repeating, is made again on what is stored then; what remains after the attempts is the
// refusal it wraps (a version conflict: 412) or an internal error, each with a SCIM body.
TEST(Handlers, ChangesRetryAfterStoreConflicts) {
  ToolLog log;
  Service service;
  ASSERT_TRUE(service.ready());
  StoreManager* stores = service.stores.get();
  const Config& config = service.config;
  // Both errors are wrapped as worth repeating, and differ in what is inside. That inner error
  // decides the answer once the attempts run out: the version conflict becomes 412, the locked
  // database 500.
  const core::Error conflict = tools::db::RetryError(
      tools::wrap(scim::spec::ErrConflict, "user update conflict", ERROR_LOCATION));
  const core::Error busy = tools::db::RetryError(
      core::Error(tools::db::kSQLiteErrorName, 5, "database is locked", ERROR_LOCATION));
  struct Row {
    const char* what;
    int failures;
    core::Error failure;
    int status;
    std::string scimType;
  };
  // 1000 failures is far more than the attempts a handler makes, so those rows never reach the
  // real Replace; 2 failures leave room for a third attempt that does.
  const std::vector<Row> rows = {
      {"two version races", 2, conflict, 200, ""},
      {"a locked database, twice", 2, busy, 200, ""},
      {"versions that keep moving", 1000, conflict, 412, "\"conflict\""},
      {"a database that stays locked", 1000, busy, 500, "\"internal\""},
  };
  int made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Kept in a variable, unlike in the create test, because replacesRefused is read after the
    // request. Inserts have 0 conflicts here, so the user to be changed is created at the first
    // try.
    auto users =
        std::make_shared<ConflictingStore>(stores->UserStore, 0, row.failures, row.failure);
    auto router = NewRouterWithStores(*stores, config, users, stores->GroupStore);
    http::Response created;
    router->Serve(created, request("POST", "/scim/v2/Users",
                                   userDoc(R"("userName":"changed)" + std::to_string(made++) +
                                           R"(","active":true)")));
    ASSERT_EQ(created.status(), 201) << created.body();
    const std::string id = unquoted(jsonAt(created.body(), "/id"));
    http::Response changed;
    router->Serve(changed, request("PATCH", "/scim/v2/Users/" + id,
                                   std::string(R"({"schemas":[")") + kPatchOpSchema +
                                       R"("],"Operations":[{"op":"replace","path":"displayName",)"
                                       R"("value":"Changed"}]})"));
    EXPECT_EQ(changed.status(), row.status) << changed.body();
    if (row.status == 200) {
      // Each planned failure was met once and the change then went through, so the handler neither
      // gave up early nor skipped the store.
      EXPECT_EQ(users->replacesRefused, row.failures);
      EXPECT_EQ(jsonAt(changed.body(), "/displayName"), "\"Changed\"");
    } else {
      EXPECT_EQ(jsonAt(changed.body(), "/scimType"), row.scimType) << changed.body();
      EXPECT_EQ(jsonAt(changed.body(), "/schemas/0"),
                "\"urn:ietf:params:scim:api:messages:2.0:Error\"");
      // The handler stops after 32 refused attempts. This limit is separate from the 10 of the
      // creates, and a change to it has to be followed here.
      EXPECT_EQ(users->replacesRefused, 32);
    }
  }
  // The number is left open at the end, so attempts 10 to 19 match as well as attempt 1. At least
  // one line from each of the four rows is required, which is why this is a lower bound. The path
  // is logged as the route pattern and not with the real id.
  EXPECT_GE(log.count({"INFO Retrying change [path: /scim/v2/Users/:id, attempt: 1"}), 4u)
      << log.all();
  EXPECT_EQ(log.count({"ERROR Failed to change a resource after exhausting all retries"}), 2u)
      << log.all();
}

TEST(Handlers, MaskedBodies) {
  const std::string mask = std::string("\"") + kPasswordMask + "\"";
  // Keys match without regard to case, also behind a schema URN and at any depth shown, but only
  // as whole names: "passwords" is kept. A masked value is replaced whole, even when it is an
  // object. In a patch operation the path decides, although "value" may come before "path" in the
  // text. Member order stays as sent. Text that is not one complete JSON document gives nullopt,
  // as do arrays nested 100 deep.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {R"({"userName":"a","password":"x"})", R"({"userName":"a","password":)" + mask + "}"},
      {R"({"PassWord":"x","shadowpassword":{"deep":1}})",
       R"({"PassWord":)" + mask + R"(,"shadowpassword":)" + mask + "}"},
      {R"({"urn:ietf:params:scim:schemas:core:2.0:User:password":"x"})",
       R"({"urn:ietf:params:scim:schemas:core:2.0:User:password":)" + mask + "}"},
      {R"({"a":[{"b":{"shadowPassword":"x"}}],"passwords":"kept"})",
       R"({"a":[{"b":{"shadowPassword":)" + mask + R"(}}],"passwords":"kept"})"},
      {R"({"Operations":[{"op":"replace","value":"x","path":"password"},)"
       R"({"op":"add","path":"urn:vexmoor:params:scim:schemas:extension:halvery:1.0:User:shadowPassword","value":{"x":1}},)"
       R"({"op":"add","path":"displayName","value":"kept"},)"
       R"({"op":"replace","value":{"password":"x","name":"kept"}}]})",
       R"({"Operations":[{"op":"replace","value":)" + mask + R"(,"path":"password"},)" +
           R"({"op":"add","path":"urn:vexmoor:params:scim:schemas:extension:halvery:1.0:User:shadowPassword","value":)" +
           mask + R"(},)" + R"({"op":"add","path":"displayName","value":"kept"},)" +
           R"({"op":"replace","value":{"password":)" + mask + R"(,"name":"kept"}}]})"},
      {"[1,2.5,true,null]", "[1,2.5,true,null]"},
      {"not json", std::nullopt},
      {R"({"password":"x"} trailing)", std::nullopt},
      {std::string(100, '[') + std::string(100, ']'), std::nullopt},
  };
  for (const auto& [body, expected] : rows) {
    SCOPED_TRACE(body);
    EXPECT_EQ(maskPasswords(body), expected);
  }
}

TEST(Handlers, DurationText) {
  using namespace std::chrono;
  // The largest fitting unit below a second is used, with trailing zeros dropped: 1500 ns is
  // 1.5µs. From a minute on, the units are split, so 65250 ms is one minute and 5.25 s, and lower
  // units are written even when zero, as in 2h0m0s. The sign goes in front of the whole text.
  const std::vector<std::pair<nanoseconds, std::string>> rows = {
      {nanoseconds(0), "0s"},        {nanoseconds(750), "750ns"},
      {microseconds(350), "350µs"},  {nanoseconds(1500), "1.5µs"},
      {microseconds(1500), "1.5ms"}, {nanoseconds(16909151), "16.909151ms"},
      {milliseconds(2100), "2.1s"},  {milliseconds(65250), "1m5.25s"},
      {hours(2), "2h0m0s"},          {-milliseconds(1), "-1ms"},
  };
  for (const auto& [duration, text] : rows)
    EXPECT_EQ(formatDuration(duration), text);
}

TEST(HttpServer, LimitsAndConnections) {
  testing_support::TempDir dir;
  const std::string path = dir.file("server.sock");
  // Small limits let short requests cross them: 2000 header bytes against 1024, and a body of 65
  // bytes against 64. The 300 ms deadline keeps the rows that wait for a timeout short.
  http::ServerLimits limits;
  limits.maxHeadBytes = 1024;
  limits.maxBodyBytes = 64;
  limits.idleTimeout = std::chrono::milliseconds(300);
  http::Listen listen;
  listen.socketPath = path;
  // The handler echoes method, path, raw query and body, so each answer shows how the server
  // parsed the request.
  auto front = http::Open(
      listen,
      [](http::Response& response, const http::Request& request) {
        response.Header("Content-Type", "text/plain");
        (void)response.Write(request.method + " " + request.path + " ?" + request.rawQuery + " [" +
                             request.body + "]");
      },
      http::Admission(), limits);
  ASSERT_TRUE(front) << tools::errorText(front.error());
  // serve() keeps its thread until stop() is called, so the clients below run on the test's own
  // thread.
  std::thread server([&] { (void)(*front)->serve(); });

  struct Row {
    std::string name;
    // What the client writes, in one piece. With closeSending the client then ends its sending
    // side, which lets the server finish a connection that would otherwise be kept open; the other
    // rows rely on the server to close it.
    std::string sent;
    bool closeSending;
    std::string answerStart;
    std::string answerHas;
  };
  const std::string get = "GET /a%20b?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n";
  // The length expected for HEAD is that of the body a GET-like answer would have: "HEAD /h ? []"
  // is 12 characters, announced but not sent. In the last row the body arrives with its head, so
  // the answer must start with 200 and not with 100 Continue.
  const std::vector<Row> rows = {
      {"decoded path, raw query", get, true, "HTTP/1.1 200 OK\r\n", "GET /a b ?x=%41 []"},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", false,
       "HTTP/1.1 431 ", "Connection: close"},
      {"body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'b'), false,
       "HTTP/1.1 413 ", "Connection: close"},
      {"chunked body",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true, "HTTP/1.1 200 ", "[abc]"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", false, "HTTP/1.1 400 ", "Connection: close"},
      {"bad escape in the path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", false, "HTTP/1.1 400 ",
       ""},
      {"stalled request", "GET / HTTP/1.1\r\nHost: h\r\n", false, "HTTP/1.1 408 ",
       "Connection: close"},
      {"idle connection closes without an answer", "", false, "", ""},
      {"HTTP/1.0 closes after the answer", "GET /old HTTP/1.0\r\n\r\n", false, "HTTP/1.0 200 ",
       "Connection: close"},
      {"HEAD has no body", "HEAD /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false,
       "HTTP/1.1 200 ", "Content-Length: 12\r\n"},
      {"body already there: no interim answer",
       "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", true,
       "HTTP/1.1 200 ", "[ok]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection connection(path);
    ASSERT_TRUE(connection.connected());
    connection.send(row.sent);
    if (row.closeSending)
      connection.finishSending();
    // Reads until the server closes the connection, so a row also fails to finish if the server
    // keeps it open.
    const std::string answer = connection.readAll();
    // rfind with position 0 matches only at the very start, so nothing may come before the
    // expected status line.
    EXPECT_EQ(answer.rfind(row.answerStart, 0), 0u) << answer;
    EXPECT_NE(answer.find(row.answerHas), std::string::npos) << answer;
    if (row.name == "HEAD has no body") {
      // The blank line that ends the head must be the last thing sent; any body bytes would follow
      // it.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
    }
  }

  // A client that waits for the interim answer before it sends the body.
  RawConnection waiting(path);
  waiting.send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The whole text is compared, so the final answer must not be sent before the body has arrived.
  EXPECT_EQ(waiting.readAnswers(1), "HTTP/1.1 100 Continue\r\n\r\n");
  waiting.send("ok");
  EXPECT_NE(waiting.readAnswers(1).find("[ok]"), std::string::npos);

  // Two requests on one connection, the second sent with the first.
  RawConnection kept(path);
  // Neither request asks for the connection to be closed, so the server must keep the bytes of the
  // second while it answers the first, and then answer in order.
  kept.send(get + "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string both = kept.readAnswers(2);
  EXPECT_EQ(testing_support::countOccurrences(both, "HTTP/1.1 200 OK"), 2u) << both;
  EXPECT_NE(both.find("GET /second"), std::string::npos);
  // The connection stays open for a third.
  kept.send(get);
  EXPECT_NE(kept.readAnswers(1).find("GET /a b"), std::string::npos);

  (*front)->stop();
  server.join();
}

}  // namespace
}  // namespace idcrest::testing
