// The SCIM API of the running program over its local socket: the token levels, the router's
// own answers, the handlers' documents and status codes, and what reaches the log.

#include <algorithm>
#include <cctype>
#include <set>

#include <gtest/gtest.h>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest::testing {
namespace {

// Runs one table of requests against a single service and a single user. Each write in the table
// is expected to be refused, so the user stays as created and later rows can still read it. A row
// added here that succeeds in changing or deleting that user would break the rows after it.
TEST(Api, TokenLevels) {
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  const std::string id = createdId(
      client.send("POST", "/scim/v2/Users", kRequestKey,
                  userDoc(R"("userName":"tokenuser","password":"Token-pw-1","active":true)")));
  const std::string user = "/scim/v2/Users/" + id;
  // Ends at the equals sign, so that a row appends just the encoded attribute list. The ids and
  // tokens are made before the table because the rows copy them in.
  const std::string asked = user + "?attributes=";
  const std::string coreUrn = "urn:ietf:params:scim:schemas:core:2.0:User:";

  // An empty refusal, bodyHas or bodyLacks means that the check is skipped, not that an empty
  // value is expected. The refusal text also selects the stricter checks on the body, the
  // WWW-Authenticate header and the log.
  struct Row {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string refusal;  // the ERROR entry of a refusal
    std::string bodyHas;  // for answers with a body
    std::string bodyLacks;
  };
  // These texts have to be the very end of their log entry, since the loop compares them with
  // ends_with. An entry with attributes appended after the message would fail.
  const std::string noHeader = "Unauthorized request. No Authorization header";
  const std::string invalid = "Unauthorized request. Invalid token";
  const std::string noRoot = "Unauthorized request. No root access";
  const std::string readOnly = "Unauthorized request. Read-only token";
  const std::string userToken = authorization(kUserToken);
  const std::string rootToken = authorization(kRootToken);
  // The token is what follows the first seven characters of the header value. "Bearer " and
  // "Token: " are both seven long, so the key is accepted behind either one. "Bearer" has six
  // characters and "abc" three, which leaves no token, and the expected refusal is "Invalid token"
  // rather than "No Authorization header".
  const std::vector<Row> rows = {
      {"no header", "GET", user, {}, 401, noHeader, "", ""},
      {"empty header", "GET", user, {"Authorization;"}, 401, noHeader, "", ""},
      {"Bearer alone", "GET", user, {"Authorization: Bearer"}, 401, invalid, "", ""},
      {"three characters", "GET", user, {"Authorization: abc"}, 401, invalid, "", ""},
      {"unknown token", "GET", user, {authorization("not-a-token")}, 401, invalid, "", ""},
      {"key after Bearer", "GET", user, {authorization(kRequestKey)}, 200, "", "tokenuser", ""},
      {"key after any seven characters",
       "GET",
       user,
       {std::string("Authorization: Token: ") + kRequestKey},
       200,
       "",
       "tokenuser",
       ""},
      {"user token without attributes",
       "GET",
       user,
       {userToken},
       200,
       "",
       "tokenuser",
       "shadowPassword"},
      {"user token lists",
       "GET",
       "/scim/v2/Users",
       {userToken},
       200,
       "",
       "tokenuser",
       "shadowPassword"},
      {"user token, bare name resolves to nothing",
       "GET",
       asked + "shadowPassword",
       {userToken},
       200,
       "",
       "\"id\"",
       "shadowPassword"},
      {"user token asks for the shadow password",
       "GET",
       asked + queryEncode(kShadowPassword),
       {userToken},
       403,
       noRoot,
       "",
       ""},
      {"in capitals",
       "GET",
       asked + queryEncode(upper(kShadowPassword)),
       {userToken},
       403,
       noRoot,
       "",
       ""},
      {"behind the core User URN",
       "GET",
       asked + queryEncode(coreUrn + kShadowPassword),
       {userToken},
       403,
       noRoot,
       "",
       ""},
      {"among other attributes",
       "GET",
       asked + queryEncode("userName," + kShadowPassword),
       {userToken},
       403,
       noRoot,
       "",
       ""},
      {"filter by it",
       "GET",
       "/scim/v2/Users?filter=" + queryEncode(kShadowPassword + " sw \"$6$a\""),
       {userToken},
       403,
       noRoot,
       "",
       ""},
      {"sort by it",
       "GET",
       "/scim/v2/Users?sortBy=" + queryEncode(kShadowPassword),
       {userToken},
       403,
       noRoot,
       "",
       ""},
      {"root token gets it",
       "GET",
       asked + queryEncode(kShadowPassword),
       {rootToken},
       200,
       "",
       "\"shadowPassword\":\"$6$",
       ""},
      {"root token filters by it",
       "GET",
       "/scim/v2/Users?filter=" + queryEncode(kShadowPassword + " sw \"$6$\""),
       {rootToken},
       200,
       "",
       "\"totalResults\":1",
       ""},
      {"root token cannot create", "POST", "/scim/v2/Users", {rootToken}, 403, readOnly, "", ""},
      {"root token cannot replace", "PUT", user, {rootToken}, 403, readOnly, "", ""},
      {"root token cannot patch", "PATCH", user, {rootToken}, 403, readOnly, "", ""},
      {"root token cannot delete", "DELETE", user, {rootToken}, 403, readOnly, "", ""},
      {"user token cannot create", "POST", "/scim/v2/Users", {userToken}, 403, readOnly, "", ""},
      // HEAD reads as GET does.
      {"user token reads with HEAD", "HEAD", user, {userToken}, 200, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log grows over the whole test and several rows share one refusal text, so the entries
    // are counted before the request and exactly one more is expected after it. Without the
    // earlier count, an entry left by a previous row would satisfy the check. Rows without a
    // refusal do not use the number.
    const std::size_t refusalsBefore =
        row.refusal.empty() ? 0
                            : logLines(service.process().log(), {"] ERROR " + row.refusal}).size();
    // PATCH gets a plain user document too, not a patch operation. That is enough here, because
    // the PATCH row is refused for its token.
    const std::optional<std::string> body =
        row.method == "GET" || row.method == "HEAD" || row.method == "DELETE"
            ? std::nullopt
            : std::optional<std::string>(userDoc(R"("userName":"someone")"));
    const HttpAnswer answer = client.request(row.method, row.target, row.headers, body);
    EXPECT_EQ(answer.status, row.status) << answer.body << answer.failure;
    const std::string log = service.process().log();
    if (!row.refusal.empty()) {
      // Refusals: a status alone, logged without attributes; a 401 names the scheme.
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.header("WWW-Authenticate"), row.status == 401 ? "Bearer" : "");
      const auto refusals = logLines(log, {"] ERROR " + row.refusal});
      EXPECT_EQ(refusals.size(), refusalsBefore + 1) << log;
      // The count above is an EXPECT, which lets the test go on after a failure, so back() needs
      // its own guard against an empty list.
      if (!refusals.empty()) {
        EXPECT_TRUE(refusals.back().ends_with(row.refusal)) << refusals.back();
      }
    }
    if (!row.bodyHas.empty()) {
      EXPECT_NE(answer.body.find(row.bodyHas), std::string::npos) << answer.body;
    }
    // The guard is needed: find("") returns 0, not npos, so an empty bodyLacks would fail for any
    // answer.
    if (!row.bodyLacks.empty()) {
      EXPECT_EQ(answer.body.find(row.bodyLacks), std::string::npos) << answer.body;
    }
    // Every routed request is logged after it was answered, refusals included; a request
    // with a body that its token may not make is refused from its head, before the router.
    const auto served = logLines(log, {"DEBUG Serving request [method: " + row.method});
    // The four rows that come here are POST and PUT and PATCH with the root token and POST with
    // the user token. The POST that created the user may already have left an entry of the same
    // method, so the check is for a 403 in the last entry, not for an empty list. The root token's
    // DELETE carries no body and takes the normal path below, where its 403 must be logged. The
    // message calls back() just when the check fails, and then the list is not empty.
    if (body && row.status == 403) {
      EXPECT_TRUE(served.empty() || served.back().find("status: 403,") == std::string::npos)
          << served.back();
      continue;
    }
    // Stops the test here, as back() on an empty list is undefined. The entries are filtered by
    // method, so the last one belongs to this row's request.
    ASSERT_FALSE(served.empty());
    EXPECT_NE(served.back().find("status: " + std::to_string(row.status) + ","), std::string::npos)
        << served.back();
  }
  // Read again after the last row, so the search covers all requests of the test, including the
  // refused ones whose headers carried a valid token.
  const std::string log = service.process().log();
  for (const char* token : {kRequestKey, kRootToken, kUserToken})
    EXPECT_EQ(log.find(token), std::string::npos) << "a token reached the log";
  EXPECT_EQ(log.find("Token-pw-1"), std::string::npos) << "the password reached the log";
}

// Checks what the router answers by itself. A redirect is 301 for GET and HEAD and 308 for the
// other methods, because 308 obliges a client to repeat the same method and body, while after a
// 301 many turn a POST into a GET.
TEST(Api, RouterAnswers) {
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  struct Row {
    std::string method;
    std::string target;
    int status;
    std::string header;  // "Location" or "Allow"
    std::string value;
    std::string body;  // a part of the body, when not empty
  };
  const std::string usersAllow = "GET, HEAD, OPTIONS, POST";
  // The redirect goes straight to the final path in one step. In "/scim/v2/./schemas/../Schemas/"
  // the single dot falls away, "schemas/.." cancels itself and the last slash is cut, which gives
  // "/scim/v2/Schemas". Letter case is corrected in the fixed segments but not in an id:
  // "/SCIM/V2/USERS/AbC" keeps "AbC". A query string is carried over unchanged.
  const std::vector<Row> rows = {
      {"GET", "/scim/v2/Users/", 301, "Location", "/scim/v2/Users", "Moved Permanently"},
      {"GET", "/scim/v2/Users/?count=1&filter=x", 301, "Location",
       "/scim/v2/Users?count=1&filter=x", ""},
      {"POST", "/scim/v2/Users/", 308, "Location", "/scim/v2/Users", ""},
      {"GET", "/scim/v2/users", 301, "Location", "/scim/v2/Users", ""},
      {"DELETE", "/SCIM/V2/USERS/AbC", 308, "Location", "/scim/v2/Users/AbC", ""},
      {"GET", "/scim/v2//Users", 301, "Location", "/scim/v2/Users", ""},
      {"GET", "/scim/v2/./schemas/../Schemas/", 301, "Location", "/scim/v2/Schemas", ""},
      // HEAD takes the GET routes, redirected as GET is.
      {"HEAD", "/scim/v2/users", 301, "Location", "/scim/v2/Users", ""},
      {"HEAD", "/scim/v2/Users/", 301, "Location", "/scim/v2/Users", ""},
      {"PUT", "/scim/v2/Users", 405, "Allow", usersAllow, "Method Not Allowed"},
      {"OPTIONS", "/scim/v2/Users", 200, "Allow", usersAllow, ""},
      {"OPTIONS", "/scim/v2/Users/42", 200, "Allow", "DELETE, GET, HEAD, OPTIONS, PATCH, PUT", ""},
      {"OPTIONS", "/scim/v2/ServiceProviderConfig", 200, "Allow", "GET, HEAD, OPTIONS", ""},
      {"GET", "/scim/v2/Nothing", 404, "", "", "404 page not found"},
      {"GET", "/", 404, "", "", "404 page not found"},
      {"HEAD", "/scim/v2/Nothing", 404, "", "", ""},
  };
  // The same rows run without and with a key and must give the same answers, which shows that the
  // router decides before any token is looked at. A missing token here gives a redirect, 404 or
  // 405, not a 401.
  for (const bool withToken : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.method + " " + row.target + (withToken ? " with a token" : ""));
      std::vector<std::string> headers;
      if (withToken)
        headers.push_back(authorization(kRequestKey));
      const HttpAnswer answer = client.request(row.method, row.target, headers);
      EXPECT_EQ(answer.status, row.status) << answer.failure;
      if (!row.header.empty()) {
        EXPECT_EQ(answer.header(row.header), row.value);
      }
      if (!row.body.empty()) {
        EXPECT_NE(answer.body.find(row.body), std::string::npos) << answer.body;
      }
      // An empty body cell in a row means unchecked, so the empty OPTIONS answer needs this check
      // of its own.
      if (row.method == "OPTIONS") {
        EXPECT_EQ(answer.body, "");
      }
    }
  }
  // None of these reached a route, so none was logged.
  EXPECT_EQ(logLines(service.process().log(), {"Serving request"}).size(), 0u)
      << service.process().log();
}

// The user token is enough for all the discovery documents. jsonAt gives a value as JSON text, so
// numbers are compared bare, as in "5", and strings with their quotes, as in "\"User\"".
TEST(Api, DiscoveryDocuments) {
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  const HttpAnswer config = client.get("/scim/v2/ServiceProviderConfig", kUserToken);
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("Content-Type"), "application/scim+json");
  // Compared as one exact string, so the order of the members and the lack of spaces count as
  // well. A change in how the document is serialized fails here even when its meaning stays the
  // same.
  EXPECT_EQ(config.body,
            R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],)"
            R"("documentationUri":"","patch":{"supported":true},)"
            R"("bulk":{"supported":false,"maxOperations":0,"maxPayloadSize":0},)"
            R"("filter":{"supported":true,"maxResults":0},"changePassword":{"supported":false},)"
            R"("sort":{"supported":true},"etag":{"supported":true},"authenticationSchemes":[)"
            R"({"type":"oauthbearertoken","name":"OAuth Bearer Token","description":)"
            R"("Authentication scheme using the OAuth Bearer Token Standard",)"
            R"("specUri":"https://www.rfc-editor.org/info/rfc6750","documentationUri":""}]})");

  const HttpAnswer schemas = client.get("/scim/v2/Schemas", kUserToken);
  EXPECT_EQ(schemas.status, 200);
  EXPECT_EQ(jsonAt(schemas.body, "/totalResults"), "5");
  EXPECT_EQ(jsonAt(schemas.body, "/itemsPerPage"), "5");
  EXPECT_EQ(jsonAt(schemas.body, "/startIndex"), "1");
  // A set, because the order of the schemas is left open. A schema listed twice would shrink the
  // set below five and fail the comparison. The resource types further down are checked by
  // position instead.
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.insert(unquoted(jsonAt(schemas.body, "/Resources/" + std::to_string(i) + "/id")));
  EXPECT_EQ(ids,
            (std::set<std::string>{kCoreUserSchema, kCoreGroupSchema,
                                   "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User",
                                   kUserExtensionURN, kGroupExtensionURN}));

  const HttpAnswer types = client.get("/scim/v2/ResourceTypes", kUserToken);
  EXPECT_EQ(types.status, 200);
  EXPECT_EQ(jsonAt(types.body, "/totalResults"), "2");
  EXPECT_EQ(jsonAt(types.body, "/Resources/0/id"), "\"User\"");
  EXPECT_EQ(jsonAt(types.body, "/Resources/1/id"), "\"Group\"");

  struct Row {
    std::string target;
    int status;
    std::string pointer;
    std::string value;
  };
  // Ids in the path are matched by exact case: "User" is found and "user" is a 404. This differs
  // from the fixed path segments, whose case the router corrects with a redirect.
  const std::vector<Row> rows = {
      {"/scim/v2/Schemas/core", 200, "/id", "\"core\""},
      {"/scim/v2/Schemas/" + kCoreUserSchema, 200, "/name", "\"User\""},
      {"/scim/v2/Schemas/nothing", 404, "/detail", "\"notFound: schema not found\""},
      {"/scim/v2/ResourceTypes/User", 200, "/endpoint", "\"/Users\""},
      {"/scim/v2/ResourceTypes/Group", 200, "/schema", "\"" + kCoreGroupSchema + "\""},
      {"/scim/v2/ResourceTypes/user", 404, "/detail", "\"notFound: resource type not found\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const HttpAnswer answer = client.get(row.target, kUserToken);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.header("Content-Type"), "application/scim+json");
    EXPECT_EQ(jsonAt(answer.body, row.pointer), row.value) << answer.body;
    // A missing document is answered by the handler with a SCIM error body, unlike the router's
    // plain "404 page not found". The status in that body is a JSON number, hence no quotes in the
    // expected value.
    if (row.status == 404) {
      EXPECT_EQ(jsonAt(answer.body, "/status"), "404");
      EXPECT_EQ(jsonAt(answer.body, "/scimType"), "\"notFound\"");
    }
  }
}

// Follows one user from creation to deletion, then a group, and reads the log at the end. The
// steps depend on their order: each uses the state and version left by the one before, and the log
// checks count the requests made here. Another GET of the user with the same query, or another
// PATCH of the password, would upset the counts of one.
TEST(Api, WritesAndPreconditions) {
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  // Inactive, so locked: only a locked user may be deleted.
  const HttpAnswer created =
      client.send("POST", "/scim/v2/Users", kRequestKey,
                  userDoc(R"("userName":"writer","password":"pw-secret-1","active":false)",
                          R"("shadowPassword":"pw-secret-3")"));
  const std::string id = createdId(created);
  EXPECT_EQ(created.header("Location"), "/scim/v2/Users/" + id);
  EXPECT_EQ(created.header("Content-Type"), "application/scim+json");
  // Kept for the whole test: it is the current version here and the outdated one for the DELETE
  // below, after the PATCH has replaced it.
  const std::string version = unquoted(jsonAt(created.body, "/meta/version"));
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(created.header("ETag"), version);

  const std::string target = "/scim/v2/Users/" + id;
  const HttpAnswer got = client.get(target + "?excludedAttributes=emails", kRequestKey);
  EXPECT_EQ(got.status, 200);
  // A read gives the Location without the "/scim/v2" prefix, while the creation above gives it
  // with the prefix. Groups behave the same way further down.
  EXPECT_EQ(got.header("Location"), "/Users/" + id);
  EXPECT_EQ(got.header("ETag"), version);

  // Writing back what was read changes nothing.
  EXPECT_EQ(client.send("PUT", target, kRequestKey, got.body).status, 204);
  // Left open inside the Operations array. Each use adds its operations and closes with "]}".
  const std::string patchOp =
      std::string(R"({"schemas":[")") + kPatchOpSchema + R"("],"Operations":[)";
  // The user was created inactive, so this sets a value it already has. A write that changes
  // nothing is answered with 204 and no new version; the next PATCH does change something and gets
  // 200 with the document.
  EXPECT_EQ(client
                .send("PATCH", target, kRequestKey,
                      patchOp + R"({"op":"replace","path":"active","value":false}]})")
                .status,
            204);
  const HttpAnswer patched =
      client.send("PATCH", target, kRequestKey,
                  patchOp + R"({"op":"replace","path":"password","value":"pw-secret-2"},)" +
                      R"({"op":"replace","path":"displayName","value":"Writer"}]})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(jsonAt(patched.body, "/displayName"), "\"Writer\"");
  const std::string newVersion = patched.header("ETag");
  EXPECT_NE(newVersion, version);

  const HttpAnswer found = client.get(
      "/scim/v2/Users?filter=" + queryEncode("userName eq \"writer\"") + "&count=5", kRequestKey);
  EXPECT_EQ(jsonAt(found.body, "/totalResults"), "1") << found.body;

  // The refused DELETE must come first, since the second one removes the user. "If-Match: *"
  // matches whatever version exists, so it passes where the old tag gave 412.
  const HttpAnswer stale =
      client.request("DELETE", target, {authorization(kRequestKey), "If-Match: " + version});
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(jsonAt(stale.body, "/scimType"), "\"conflict\"");
  EXPECT_EQ(jsonAt(stale.body, "/detail"), "\"conflict: resource does not meet pre condition\"");
  EXPECT_EQ(client.request("DELETE", target, {authorization(kRequestKey), "If-Match: *"}).status,
            204);
  const HttpAnswer gone = client.get(target, kRequestKey);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(jsonAt(gone.body, "/detail"), "\"notFound: user " + id + " not found\"");

  const HttpAnswer group =
      client.send("POST", "/scim/v2/Groups", kRequestKey, groupDoc(R"("displayName":"Writers")"));
  const std::string groupId = createdId(group);
  EXPECT_EQ(group.header("Location"), "/scim/v2/Groups/" + groupId);
  EXPECT_EQ(client.get("/scim/v2/Groups/" + groupId, kRequestKey).header("Location"),
            "/Groups/" + groupId);

  // An empty POST is refused by the service, and leaves no "Request body" entry.
  const std::size_t bodies = logLines(service.process().log(), {"DEBUG Request body"}).size();
  const HttpAnswer empty = client.send("POST", "/scim/v2/Users", kRequestKey, "");
  EXPECT_GE(empty.status, 400);
  EXPECT_EQ(jsonAt(empty.body, "/schemas/0"), "\"urn:ietf:params:scim:api:messages:2.0:Error\"");

  const std::string log = service.process().log();
  EXPECT_EQ(logLines(log, {"DEBUG Request body"}).size(), bodies);
  // The three values came in by different ways: the first as password and the third as
  // shadowPassword in the creation, the second as the value of a PATCH operation.
  for (const char* secret : {"pw-secret-1", "pw-secret-2", "pw-secret-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log:\n" << log;
  const auto posted = logLines(log, {"DEBUG Request body [method: POST, path: /scim/v2/Users, "
                                     "body: {"});
  // front() is the creation of the user, the first POST to this path, and it has to exist before
  // it can be inspected.
  ASSERT_FALSE(posted.empty()) << log;
  EXPECT_NE(posted.front().find(R"("password":"[REDACTED]")"), std::string::npos);
  EXPECT_NE(posted.front().find(R"("shadowPassword":"[REDACTED]")"), std::string::npos);
  // In a PATCH the secret stands under the key "value" and just the path beside it says that it is
  // a password, so masking by key name alone would miss it. The earlier PATCH of "active" has the
  // same id but not this path, which is why one entry is expected.
  const auto patchLogged = logLines(
      log, {"DEBUG Request body [method: PATCH, path: /scim/v2/Users/:id, id: " + id + ", body:",
            R"("path":"password","value":"[REDACTED]")"});
  EXPECT_EQ(patchLogged.size(), 1u) << log;
  // The request line: method, route pattern, id, the decoded query, status, duration.
  const auto served =
      logLines(log, {"DEBUG Serving request [method: GET, path: /scim/v2/Users/:id, id: " + id +
                     ", query: excludedAttributes=emails, status: 200, duration: "});
  ASSERT_EQ(served.size(), 1u) << log;
  // The duration differs from run to run, so just the end of its unit and the closing bracket are
  // compared.
  EXPECT_TRUE(served.front().ends_with("s]")) << served.front();
  EXPECT_EQ(logLines(log, {"DEBUG Serving request [method: GET, path: /scim/v2/Users, query: "
                           "filter=userName eq \"writer\"&count=5, status: 200, duration: "})
                .size(),
            1u)
      << log;
}

// Whether the text is one entity tag as HTTP has it (RFC 7232): an optional W/, then a
// quoted run of the bytes a tag may hold.
bool isEntityTag(std::string tag) {
  // The tag is taken by value because the prefix is cut from it. W/"a1" becomes "a1" in quotes,
  // and the bytes a and 1 are then checked.
  if (tag.rfind("W/", 0) == 0)
    tag.erase(0, 2);
  // The size check comes first: front() and back() need a character, and a single quote mark would
  // otherwise count as both the opening and the closing one. An empty pair of quotes passes, as
  // all_of is true for an empty range.
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"')
    return false;
  return std::all_of(tag.begin() + 1, tag.end() - 1, [](char c) {
    // Plain char may be signed, and a byte from 0x80 up would then be negative and be rejected.
    // The ranges leave out the control characters, the space (0x20), the quote (0x22) and DEL
    // (0x7f).
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x21 || (byte >= 0x23 && byte <= 0x7e) || byte >= 0x80;
  });
}

// The parameter is the database engine's name. It is also used as the suffix of the test's name,
// so it may hold just letters, digits and underscores.
class EntityTags : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Engines, EntityTags, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Every ETag and meta.version is an entity tag of one form, before and after a change, and the
// preconditions take back exactly what was sent.
TEST_P(EntityTags, RoundTrips) {
  IDCREST_REQUIRE_ENGINE(GetParam());
  RunningService service(VX_PRODUCT_DB_FIXTURES, GetParam());
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  const std::string patchOp =
      std::string(R"({"schemas":[")") + kPatchOpSchema + R"("],"Operations":[)";
  // The headers are taken by value because two more are added to them. Each accepted call needs a
  // display name that differs from the stored one, or nothing would change and the answer would be
  // 204 instead of 200.
  const auto patch = [&](const std::string& target, const std::string& value,
                         std::vector<std::string> headers) {
    headers.push_back(authorization(kRequestKey));
    headers.push_back("Content-Type: application/scim+json");
    return client.request(
        "PATCH", target, headers,
        patchOp + R"({"op":"replace","path":"displayName","value":")" + value + R"("}]})");
  };
  for (const std::string kind : {"Users", "Groups"}) {
    SCOPED_TRACE(kind);
    const HttpAnswer created =
        kind == "Users"
            ? client.send("POST", "/scim/v2/Users", kRequestKey, userDoc(R"("userName":"tagged")"))
            : client.send("POST", "/scim/v2/Groups", kRequestKey,
                          groupDoc(R"("displayName":"Labelled")"));
    const std::string target = "/scim/v2/" + kind + "/" + createdId(created);
    const std::string first = created.header("ETag");
    EXPECT_TRUE(isEntityTag(first)) << first;
    EXPECT_EQ(first.rfind("W/\"", 0), 0u) << first;
    EXPECT_EQ(unquoted(jsonAt(created.body, "/meta/version")), first);
    EXPECT_EQ(client.get(target, kRequestKey).header("ETag"), first);

    // The tag as sent passes If-Match, alone or in a list; once changed, it no longer does.
    const HttpAnswer changed = patch(target, "Once", {"If-Match: " + first});
    ASSERT_EQ(changed.status, 200) << changed.body;
    const std::string second = changed.header("ETag");
    EXPECT_TRUE(isEntityTag(second)) << second;
    EXPECT_EQ(second.rfind("W/\"", 0), 0u) << second;
    EXPECT_NE(second, first);
    EXPECT_EQ(unquoted(jsonAt(changed.body, "/meta/version")), second);
    EXPECT_EQ(client.get(target, kRequestKey).header("ETag"), second);
    // This call is refused, so "Twice" has not been stored and the next call can send it again and
    // still make a change. There the list matches through its second tag.
    const HttpAnswer stale = patch(target, "Twice", {"If-Match: " + first});
    EXPECT_EQ(stale.status, 412) << stale.body;
    EXPECT_EQ(jsonAt(stale.body, "/scimType"), "\"conflict\"");
    EXPECT_EQ(patch(target, "Twice", {"If-Match: W/\"other\", " + second}).status, 200);
    const std::string third = client.get(target, kRequestKey).header("ETag");
    // If-None-Match works the other way round: the current tag blocks the write, while the
    // outdated first tag matches nothing and lets it through.
    EXPECT_EQ(patch(target, "Thrice", {"If-None-Match: " + third}).status, 412);
    EXPECT_EQ(patch(target, "Thrice", {"If-None-Match: " + first}).status, 200);
  }

  // A version the product stored, in any form, is shown as a tag and taken back as shown.
  ProductTables& tables = service.tables();
  // Writes the version directly into the table, past the service, with characters that a tag
  // cannot carry as they are. The stored value is a, space, quote, b, quote, percent sign. The
  // space becomes %20, each quote %22 and the percent sign %25, which gives a%20%22b%22%25 between
  // the quotes of the tag. The percent sign must be escaped as well, or a stored "%20" and a
  // stored space would look alike.
  tables.exec("UPDATE licensed_users SET version = 'a \"b\"%' WHERE user_name = 'tagged';");
  const HttpAnswer found =
      client.get("/scim/v2/Users?filter=" + queryEncode("userName eq \"tagged\""), kRequestKey);
  const std::string id = unquoted(jsonAt(found.body, "/Resources/0/id"));
  const HttpAnswer odd = client.get("/scim/v2/Users/" + id, kRequestKey);
  const std::string shown = odd.header("ETag");
  EXPECT_EQ(shown, "W/\"a%20%22b%22%25\"");
  EXPECT_EQ(patch("/scim/v2/Users/" + id, "Odd", {"If-Match: " + shown}).status, 200);
  // What the service stores itself is the product's bare form.
  const std::string stored =
      tables.scalar("SELECT version FROM licensed_users WHERE user_name = 'tagged';");
  // find_first_of looks for any one of the three characters W, slash and quote, not for the
  // sequence. The PATCH just above has replaced the version set by hand, so this is one the
  // service made.
  EXPECT_EQ(stored.find_first_of("W/\""), std::string::npos) << stored;
  EXPECT_EQ(client.get("/scim/v2/Users/" + id, kRequestKey).header("ETag"), "W/\"" + stored + "\"");
}

// Another user of the machine, vx-bob, on the service's socket (which anyone may open) with
// the name services' user token: what a root caller's request left in the caches never
// answers his, and no spelling of a filter, sort or projection reaches the shadow password.
TEST(Api, AnotherUserWithTheUserTokenGetsNoShadowPassword) {
  // Root is needed to run a command as vx-bob through su without a password.
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  // The socket's folder open to everyone, as the service's run folder is.
  std::filesystem::permissions(std::filesystem::path(service.socketPath()).parent_path(),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec);
  const Client client = service.client();
  createdId(
      client.send("POST", "/scim/v2/Users", kRequestKey,
                  userDoc(R"("userName":"guarded","password":"Guarded-pw-1","active":true)")));
  const std::string byName = "/scim/v2/Users?filter=" + queryEncode("userName eq \"guarded\"");
  // The attribute's full name with its schema URN. The short name alone would not resolve to the
  // attribute for this purpose.
  const std::string shadow = std::string(kUserExtensionURN) + ":shadowPassword";
  // Root's listings, with and without the hash, are cached first.
  const HttpAnswer root = client.get(byName + "&attributes=" + queryEncode(shadow), kRootToken);
  ASSERT_EQ(root.status, 200) << root.body;
  // The hash must really be in root's answer. If it were missing there, its absence from vx-bob's
  // answers would prove nothing.
  ASSERT_NE(root.body.find("$6$"), std::string::npos) << root.body;
  ASSERT_EQ(client.get(byName, kRootToken).status, 200);
  // The status is written after the body on a line of its own, so the callers test for endings
  // such as "\n200". The command passes through two shells, with double quotes for the outer one
  // and single quotes for the inner one; the target and the token must therefore hold neither
  // kind. The inner quotes also keep the & of a query from ending the command.
  const auto asBob = [&](const std::string& target, const std::string& token) {
    const auto ran = core::testing::runShell(
        "su -s /bin/sh vx-bob -c \"curl -s -g --max-time 20 -w '\\n%{http_code}' --unix-socket '" +
        service.socketPath() + "' -H 'Authorization: Bearer " + token + "' 'http://localhost" +
        target + "'\" 2>&1");
    return ran.output;
  };
  // The same target as root's last listing, so an answer cached for root would be the one to turn
  // up here.
  const std::string plain = asBob(byName, kUserToken);
  EXPECT_TRUE(plain.ends_with("\n200")) << plain;
  EXPECT_NE(plain.find("\"userName\":\"guarded\""), std::string::npos) << plain;
  EXPECT_EQ(plain.find("$6$"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("shadowPassword"), std::string::npos) << plain;
  // The spellings cover a projection, the same in capitals, a presence filter, a condition behind
  // "or", and a sort. In the "or" filter the left side already holds for users with a name, yet
  // naming the attribute anywhere is enough for the refusal.
  for (const std::string& target :
       {byName + "&attributes=" + queryEncode(shadow),
        byName + "&attributes=" + queryEncode(upper(shadow)),
        "/scim/v2/Users?filter=" + queryEncode(shadow + " pr"),
        "/scim/v2/Users?filter=" + queryEncode("userName pr or " + upper(shadow) + " sw \"$6\""),
        "/scim/v2/Users?sortBy=" + queryEncode(shadow)}) {
    const std::string answer = asBob(target, kUserToken);
    EXPECT_TRUE(answer.ends_with("\n403")) << target << ": " << answer;
    EXPECT_EQ(answer.find("$6$"), std::string::npos) << target;
  }
  // This listing has already been answered with 200 for both valid tokens, so a 401 shows that the
  // token is checked before an earlier answer could be reused.
  EXPECT_TRUE(asBob(byName, "not-a-token").ends_with("\n401"));
}

}  // namespace
}  // namespace idcrest::testing
