// The OCI registry client against scripted registries, for the answers a real registry will
// not give: challenges of every shape, token bodies, a 401 without a challenge, paging links
// that loop or leave the registry, manifests and configuration blobs without labels, failing
// tag lists; and seeded random answers, which must end in a result or an error. Each HTTP
// exchange is a connection of its own, so connection i of a scripted server is request i.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_plugin/registry/OciRegistryClient.hpp>

#include <testing/LogCapture.hpp>
#include <testing/LoopbackPort.hpp>
#include <testing/RandomInput.hpp>

#include "RegistryTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using registry_test::headerOf;
using registry_test::httpAnswer;
using registry_test::reply;
using registry_test::requestHead;
using registry_test::requestTarget;
using testing_support::Script;
using testing_support::ScriptedServer;

// Checks OciRegistryClient from both ends: the result, error text and log lines it gives back, and
// the request targets and headers that reached the server. The parsing and glob tests call static
// functions on tables; the others give a loopback server one script per expected request, run the
// client against it and then read the recorded requests by index. Scripts therefore stand in the
// exact order in which the client asks, and an extra or missing request shifts the answers after
// it. The connection counts at the end of many cases catch requests that should not have been
// made.
constexpr char kBasicValue[] = "Basic dTpw";  // "u:p"

// The defaults have to stay in step with kBasicValue, which the tests expect in the Authorization
// header whenever credentials are sent.
CredentialsProvider fixedCredentials(const std::string& user = "u",
                                     const std::string& password = "p") {
  // Captured by value, because the provider lives on in the client after the argument strings are
  // gone.
  return [user, password](std::string* username, std::string* secret) {
    *username = user;
    *secret = password;
    return core::Success();
  };
}

// A scripted registry on a port chosen before its scripts, so that they can name it.
struct Scripted {
  // The member order matters: url is built from port during initialisation, so port has to be
  // declared first.
  int port = test_support::freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<ScriptedServer> server;

  // Has to run before head(), which dereferences server. Scripts are passed here and not to a
  // constructor because bearer() and other answers need url, which exists as soon as the object
  // does.
  void start(std::vector<Script> scripts) {
    server = std::make_unique<ScriptedServer>(std::move(scripts), "127.0.0.1", std::nullopt,
                                              static_cast<unsigned short>(port));
  }
  std::string head(std::size_t index) const { return requestHead(*server, index); }
  // The realm lies on the registry's own host and port, so the token request that follows is
  // expected back at this same server and takes up the next script. The caller's rest follows the
  // closing quote directly and must bring its own comma, as in ,scope="x".
  std::string bearer(const std::string& rest = "") const {
    return "WWW-Authenticate: Bearer realm=\"" + url + "/token\"" + rest;
  }
};

// Also called on successful results: the rows of ProbeAnswers with code 0 expect an empty string
// here.
std::string description(const core::Error& error) {
  return error.getProperty("description");
}

// The outputs start with a marker value, so the test can tell an output that was set to empty from
// one that was never written.
TEST(OciRegistryClient, ParsesBearerChallenges) {
  struct Row {
    std::string header;
    bool parsed;
    std::string realm, service, scope;
  };
  // The scheme name matches in any case and may be followed by a tab; parameters may come in any
  // order with a space after the comma. A realm that is unquoted, empty or missing fails the
  // parse, and so does a leading space or no gap after the scheme.
  const std::vector<Row> rows = {
      {R"(Bearer realm="https://auth/token",service="reg",scope="repository:a:pull")", true,
       "https://auth/token", "reg", "repository:a:pull"},
      {R"(BEARER realm="https://auth/token")", true, "https://auth/token", "", ""},
      {"bearer\trealm=\"r\"", true, "r", "", ""},
      {R"(Bearer service="s", realm="r")", true, "r", "s", ""},
      // The first occurrence of a name wins; names are case-sensitive.
      {R"(Bearer realm="a",realm="b",Service="x")", true, "a", "", ""},
      {R"(Bearer realm=https://auth/token)", false, "", "", ""},
      {R"(Bearer realm="")", false, "", "", ""},
      {R"(Basic realm="registry")", false, "", "", ""},
      {R"(Bearerrealm="r")", false, "", "", ""},
      {R"( Bearer realm="r")", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    // A parameter absent from a good challenge must come back as an empty string, not keep its old
    // value: the second row, with a realm alone, has to turn service and scope from "unset" into
    // "".
    std::string realm = "unset", service = "unset", scope = "unset";
    EXPECT_EQ(OciRegistryClient::parseBearerChallenge(row.header, &realm, &service, &scope),
              row.parsed);
    if (row.parsed) {
      EXPECT_EQ(realm, row.realm);
      EXPECT_EQ(service, row.service);
      EXPECT_EQ(scope, row.scope);
    } else {
      EXPECT_EQ(realm, "unset");  // untouched on failure
    }
    // Each output pointer may be null; the verdict must not depend on whether the caller wants the
    // values.
    EXPECT_EQ(OciRegistryClient::parseBearerChallenge(row.header, nullptr, nullptr, nullptr),
              row.parsed);
  }
}

// A pattern has to cover the whole name, and case counts. Only the star and the question mark are
// special.
TEST(OciRegistryClient, GlobMatching) {
  struct Row {
    std::string pattern, name;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"*", "", true},
      {"*", "team/app/x", true},
      {"team/*", "team/app/x", true},
      {"team/*", "team", false},
      {"v?", "v1", true},
      {"v?", "v12", false},
      {"v?", "v", false},
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
      {"[x]", "[x]", true},
      {"[x]", "x", false},
      {"App", "app", false},
      {"a+b", "a+b", true},
      {"(a|b)", "(a|b)", true},
      {"(a|b)", "a", false},
      {"^a$", "^a$", true},
      {"x{2}", "x{2}", true},
      {"*-dev", "app-dev", true},
      {"", "", true},
      {"", "a", false},
      {"a\\b", "a\\b", true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(OciRegistryClient::globMatch(row.pattern, row.name), row.matches)
        << row.pattern << " ~ " << row.name;
  // One matching pattern is enough, and the input order is kept. "ab" matches both patterns yet
  // appears once; "c" matches neither and is dropped.
  EXPECT_EQ(OciRegistryClient::filterByGlobs({"b", "a", "c", "ab"}, {"a*", "*b"}),
            (std::vector<std::string>{"b", "a", "ab"}));
  // An empty pattern list keeps nothing rather than everything. Discovery relies on the same rule
  // when its tag patterns are cleared.
  EXPECT_TRUE(OciRegistryClient::filterByGlobs({"a"}, {}).empty());
}

TEST(OciRegistryClient, ProbeAnswers) {
  // Longer than the 500 characters of body that an error text quotes, so the first failing row
  // shows the cut.
  const std::string longBody(600, 'x');
  struct Row {
    std::string name;
    // One entry per request the client is expected to make; the size is compared with the
    // connection count at the end.
    std::vector<std::string> answers;  // "%URL%" stands for the registry's URL
    int code;
    std::string description;
  };
  // An empty challenge header counts as a missing one. A "token" member of the wrong type is an
  // error even when a usable "access_token" stands beside it; the second name serves only when the
  // first is absent. Refusals give EACCES, answers that cannot be understood give EPROTO.
  const std::vector<Row> rows = {
      {"ok", {httpAnswer(200, "{}")}, 0, ""},
      {"no challenge",
       {httpAnswer(401, longBody)},
       EACCES,
       "Registry returned 401 without WWW-Authenticate header. Body: " + std::string(500, 'x')},
      {"empty challenge",
       {httpAnswer(401, "no", {"WWW-Authenticate: "})},
       EACCES,
       "Registry returned 401 without WWW-Authenticate header. Body: no"},
      {"unexpected status",
       {httpAnswer(503, "busy")},
       EPROTO,
       "Registry /v2/ returned unexpected status 503. Body: busy"},
      {"basic challenge",
       {httpAnswer(401, "", {"WWW-Authenticate: Basic realm=\"reg\""})},
       EPROTO,
       "Failed to parse Bearer challenge: Basic realm=\"reg\""},
      {"unquoted realm",
       {httpAnswer(401, "", {"WWW-Authenticate: Bearer realm=%URL%/token"})},
       EPROTO,
       "Failed to parse Bearer challenge: Bearer realm=%URL%/token"},
      {"empty realm",
       {httpAnswer(401, "", {"WWW-Authenticate: Bearer realm=\"\""})},
       EPROTO,
       "Failed to parse Bearer challenge: Bearer realm=\"\""},
      {"access_token only",
       {httpAnswer(401, "", {"WWW-Authenticate: BEARER realm=\"%URL%/token\""}),
        httpAnswer(200, R"({"access_token":"abc"})")},
       0,
       ""},
      {"token not a string",
       {httpAnswer(401, "", {"WWW-Authenticate: Bearer realm=\"%URL%/token\""}),
        httpAnswer(200, R"({"token":5,"access_token":"abc"})")},
       EPROTO,
       "Token response missing 'token' or 'access_token' field"},
      {"no token member",
       {httpAnswer(401, "", {"WWW-Authenticate: Bearer realm=\"%URL%/token\""}),
        httpAnswer(200, R"({"expires_in":60})")},
       EPROTO,
       "Token response missing 'token' or 'access_token' field"},
      {"token body not JSON",
       {httpAnswer(401, "", {"WWW-Authenticate: Bearer realm=\"%URL%/token\""}),
        httpAnswer(200, "{nope")},
       EPROTO,
       "Failed to parse token response JSON"},
      {"token body an array",
       {httpAnswer(401, "", {"WWW-Authenticate: Bearer realm=\"%URL%/token\""}),
        httpAnswer(200, "[\"abc\"]")},
       EPROTO,
       "Token response is not a JSON object"},
      {"token refused",
       {httpAnswer(401, "", {"WWW-Authenticate: Bearer realm=\"%URL%/token\""}),
        httpAnswer(403, "{}")},
       EACCES,
       "Token endpoint returned status 403"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted registry;
    // Searches from the start after each replacement, which ends only because the registry's URL
    // does not itself contain the placeholder. It works on the finished HTTP answer, so the
    // placeholder belongs in header lines: replacing it in a body would change the body's length
    // after the answer was built.
    auto expand = [&](std::string text) {
      for (std::size_t at = text.find("%URL%"); at != std::string::npos; at = text.find("%URL%"))
        text.replace(at, 5, registry.url);
      return text;
    };
    std::vector<Script> scripts;
    for (const std::string& answer : row.answers)
      scripts.push_back(Script().readRequest().send(expand(answer)));
    registry.start(scripts);
    // The added slash checks that the base URL is normalised; a plain concatenation would ask for
    // "//v2/" and fail the target check below.
    OciRegistryClient client(registry.url + "/", fixedCredentials(), 5, {});
    const core::Error error = client.authenticate();
    EXPECT_EQ(error.getCode(), row.code) << error.getSummary();
    // The expected text is expanded too, since the unquoted-realm error quotes the header as the
    // client received it.
    EXPECT_EQ(description(error), expand(row.description));
    // The probe: "/v2/" with the Basic value and a Host that names the port.
    const std::string probe = registry.head(0);
    EXPECT_EQ(requestTarget(probe), "/v2/");
    EXPECT_EQ(headerOf(probe, "Authorization"), kBasicValue);
    EXPECT_EQ(headerOf(probe, "Host"), "127.0.0.1:" + std::to_string(registry.port));
    // Rows with a second answer are those whose challenge parses, so request 1 is the token
    // request.
    if (row.answers.size() > 1) {
      // The token request to a realm on the registry's own host and port gets the Basic value.
      const std::string token = registry.head(1);
      // The service parameter is sent even when the challenge names none, with an empty value; the
      // scope is left out altogether.
      EXPECT_EQ(requestTarget(token), "/token?service=");
      EXPECT_EQ(headerOf(token, "Authorization"), kBasicValue);
      EXPECT_EQ(headerOf(token, "Accept"), "");
    }
    // Rules out retries: a refused token or an unreadable challenge must not lead to another
    // request.
    EXPECT_EQ(registry.server->connectionCount(), row.answers.size());
  }
}

TEST(OciRegistryClient, TokenRequestsAndTheirCredentials) {
  // Needed for the https token server further down, the one TLS peer in these tests.
  registry_test::trustTestAuthorities();
  // Service and scope are percent-encoded into the token URL.
  {
    Scripted registry;
    // The colon, and the slash within the scope, are reserved in URLs, so
    // "repository:team/app:pull" has to arrive as "repository%3Ateam%2Fapp%3Apull".
    registry.start({reply(401, "",
                          {registry.bearer(
                              ",service=\"reg.example:5000\",scope=\"repository:team/app:pull\"")}),
                    reply(200, R"({"token":"t1"})")});
    OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that authentication
    // succeeded.
    ASSERT_FALSE(client.authenticate());
    EXPECT_EQ(requestTarget(registry.head(1)),
              "/token?service=reg.example%3A5000&scope=repository%3Ateam%2Fapp%3Apull");
    EXPECT_EQ(headerOf(registry.head(1), "Host"), "127.0.0.1:" + std::to_string(registry.port));
  }
  // A plain-http realm on another port gets no credentials; an https realm elsewhere does.
  {
    // A second server gives the realm the same host but a different port, which is enough to make
    // it foreign. Basic credentials are merely base64, so over plain http they would be readable
    // on the way; the token is requested without them.
    ScriptedServer tokens({reply(200, R"({"token":"t2"})")});
    Scripted registry;
    registry.start({reply(401, "",
                          {"WWW-Authenticate: Bearer realm=\"http://127.0.0.1:" +
                           std::to_string(tokens.port()) + "/auth\""})});
    OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
    ASSERT_FALSE(client.authenticate());
    // The server records the exchange on its own side, so the test waits for connection 0 to
    // finish before it reads the request.
    ASSERT_TRUE(tokens.waitForFinished(0));
    const std::string head = requestHead(tokens, 0);
    EXPECT_EQ(requestTarget(head), "/auth?service=");
    EXPECT_EQ(headerOf(head, "Authorization"), "");
  }
  {
    // Differs from the registry in scheme, host name and port, so the Basic value seen below can
    // only be due to the https rule and not to a shared origin.
    auto tokens = registry_test::tlsScriptedServer({reply(200, R"({"token":"t3"})")});
    Scripted registry;
    registry.start({reply(401, "",
                          {"WWW-Authenticate: Bearer realm=\"https://localhost:" +
                           std::to_string(tokens->port()) + "/auth\",service=\"s\""})});
    OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
    const core::Error error = client.authenticate();
    ASSERT_FALSE(error) << error.getSummary();
    ASSERT_TRUE(tokens->waitForFinished(0));
    const std::string head = requestHead(*tokens, 0);
    EXPECT_EQ(requestTarget(head), "/auth?service=s");
    EXPECT_EQ(headerOf(head, "Authorization"), kBasicValue);
    EXPECT_EQ(headerOf(head, "Host"), "localhost:" + std::to_string(tokens->port()));
  }
  // A provider that fails ends authenticate before any request; none at all gives no
  // Authorization header, and getCredentials code 95 with the outputs untouched.
  {
    Scripted registry;
    // One script serves two clients: the failing one must not connect at all, which leaves
    // connection 0 to the anonymous one.
    registry.start({reply(200, "{}")});
    OciRegistryClient failing(registry.url,
                              [](std::string*, std::string*) {
                                return core::systemError(EACCES, "provider refused",
                                                         ERROR_LOCATION);
                              },
                              5, {});
    // The provider's own error comes back with its text unchanged, so the cause is still visible
    // to the caller.
    const core::Error error = failing.authenticate();
    EXPECT_EQ(description(error), "provider refused");
    EXPECT_EQ(registry.server->connectionCount(), 0u);

    OciRegistryClient anonymous(registry.url, CredentialsProvider(), 5, {});
    ASSERT_FALSE(anonymous.authenticate());
    EXPECT_EQ(headerOf(registry.head(0), "Authorization"), "");
    // Marker values show that a failing getCredentials leaves the caller's strings alone, both
    // without a provider and with one that refuses.
    std::string user = "keep", password = "keep";
    const core::Error none = anonymous.getCredentials(&user, &password);
    EXPECT_EQ(none.getCode(), EOPNOTSUPP);
    EXPECT_EQ(description(none), "No credentials provider configured");
    EXPECT_EQ(user, "keep");
    EXPECT_EQ(password, "keep");
    EXPECT_TRUE(failing.getCredentials(&user, &password));
    EXPECT_EQ(user, "keep");
  }
}

TEST(OciRegistryClient, SilentRegistryEndsAtTheTimeLimit) {
  // A registry that accepts and never answers: the time limit bounds the whole exchange, so a
  // cold start (which holds the image cache's lock) cannot hang on it.
  ScriptedServer silent({Script().readRequest().stall()});
  // The limit is 1 here against 5 in the other tests, because this test has to wait until it runs
  // out.
  OciRegistryClient client("http://127.0.0.1:" + std::to_string(silent.port()), fixedCredentials(),
                           1, {});
  const core::Error error = client.authenticate();
  EXPECT_EQ(error.getCode(), ETIMEDOUT) << error.getSummary();
  silent.stop();
}

TEST(OciRegistryClient, RegistryGetWithTokens) {
  // A cached token goes out as "Bearer"; a 401 clears it, asks once for a new one and tries
  // once more; the second 401 is the result.
  Scripted registry;
  // The first registryGet uses request 2, the second uses requests 3 to 5, and the third uses
  // request 6; the indexes given to head() below follow from this list.
  registry.start({
      reply(401, "", {registry.bearer()}),                                       // probe
      reply(200, R"({"token":"first"})"),                                        // token
      reply(200, R"({"repositories":[]})"),                                      // GET with "first"
      reply(401, "denied", {registry.bearer(",scope=\"registry:catalog:*\"")}),  // GET
      reply(200, R"({"token":"second"})"),                                       // token
      reply(401, "still denied", {registry.bearer()}),                           // retried GET
      reply(401, std::string(700, 'y')),  // GET, no challenge
  });
  OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
  ASSERT_FALSE(client.authenticate());

  auto first = client.registryGet("/v2/_catalog?n=100", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->statusCode(), 200);
  EXPECT_EQ(headerOf(registry.head(2), "Authorization"), "Bearer first");
  EXPECT_EQ(headerOf(registry.head(2), "Accept"), "application/json");

  // This call starts with the cached "first", is refused, and fetches "second" with the scope from
  // the new challenge, not from the one seen at the probe.
  auto second = client.registryGet("/v2/_catalog?n=100", "application/json");
  ASSERT_TRUE(second) << second.error().getSummary();
  // A refusal that survives the retry is handed back as a normal response with its status and
  // body, so callers have to check statusCode() even when the result holds a value.
  EXPECT_EQ((*second)->statusCode(), 401);
  EXPECT_EQ((*second)->body(), "still denied");
  EXPECT_EQ(requestTarget(registry.head(4)), "/token?service=&scope=registry%3Acatalog%3A%2A");
  EXPECT_EQ(headerOf(registry.head(5), "Authorization"), "Bearer second");
  EXPECT_EQ(headerOf(registry.head(5), "Accept"), "application/json");
  // Six connections, so the second 401 did not start another token round although it carried a
  // challenge as well.
  EXPECT_EQ(registry.server->connectionCount(), 6u);

  // Without a challenge there is no realm to ask for a token, so this 401 becomes an error at once
  // instead of a response. Its 700-character body is quoted up to 500.
  auto third = client.registryGet("/v2/x/tags/list", "application/json");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().getCode(), EACCES);
  EXPECT_EQ(description(third.error()),
            "Registry returned 401 for /v2/x/tags/list. Body: " + std::string(500, 'y'));
  // The request carried the token cached before the 401.
  EXPECT_EQ(headerOf(registry.head(6), "Authorization"), "Bearer second");
}

TEST(OciRegistryClient, PagingStopsOnLoopsAndForeignLinks) {
  // The same target the client asks for first, which is why a link to it counts as a page already
  // read.
  const std::string catalog = "/v2/_catalog?n=100";
  {
    // A page whose next link names itself.
    Scripted registry;
    // There is a single script, so the loop has to be noticed from the link itself, before the
    // page is asked for again.
    registry.start(
        {reply(200, R"({"repositories":["a"]})", {"Link: <" + catalog + ">; rel=\"next\""})});
    OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
    // No authenticate() beforehand: discovery also works without a cached token as long as the
    // registry answers without a 401.
    auto images = client.discoverImages(RegistryFilterConfig());
    ASSERT_FALSE(images);
    EXPECT_EQ(images.error().getCode(), EPROTO);
    EXPECT_EQ(description(images.error()), "_catalog paging stopped: the next-page link '" +
                                               catalog + "' names a page already read");
    EXPECT_EQ(registry.server->connectionCount(), 1u);
  }
  {
    // Two pages that link to each other; the names already read are dropped with them.
    Scripted registry;
    // The first page links to the second and the second back to the first. Comparing a link with
    // the current page alone would miss this; the client has to remember the pages it has read.
    registry.start({
        reply(200, R"({"repositories":["a"]})",
              {"Link: </v2/_catalog?last=a&n=100>; rel=\"next\""}),
        reply(200, R"({"repositories":["b"]})", {"Link: <" + catalog + ">; rel=\"next\""}),
    });
    OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
    auto images = client.discoverImages(RegistryFilterConfig());
    ASSERT_FALSE(images);
    EXPECT_NE(description(images.error()).find("'" + catalog + "'"), std::string::npos);
    EXPECT_EQ(registry.server->connectionCount(), 2u);
  }
  {
    // An absolute link to the registry itself is followed by its path and query; one to
    // another host (or scheme, or port) ends the listing.
    Scripted registry;
    // Only the host's spelling differs: the scheme and port are the registry's own. The link must
    // be refused on its text, whatever address the name resolves to.
    const std::string foreign =
        "http://localhost:" + std::to_string(registry.port) + "/v2/_catalog?last=b";
    registry.start({
        reply(200, R"({"repositories":["a"]})",
              {"Link: <" + registry.url + "/v2/_catalog?last=a&n=100>; rel=\"next\""}),
        reply(200, R"({"repositories":["b"]})", {"Link: <" + foreign + ">; rel=\"next\""}),
    });
    OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
    auto images = client.discoverImages(RegistryFilterConfig());
    ASSERT_FALSE(images);
    EXPECT_EQ(requestTarget(registry.head(1)), "/v2/_catalog?last=a&n=100");
    EXPECT_EQ(description(images.error()), "_catalog paging stopped: the next-page link '" +
                                               foreign + "' points away from the registry " +
                                               registry.url);
    // The two pages were read and the foreign link was not requested.
    EXPECT_EQ(registry.server->connectionCount(), 2u);
  }
}

TEST(OciRegistryClient, DiscoveryOfImagesWithoutMetadata) {
  const std::string manifestWithConfig =
      R"({"schemaVersion":2,"config":{"mediaType":"x","digest":"sha256:c0"},"layers":[]})";
  // Scripts for two configured repositories: r1 with tags a (manifest 404), b (no config), c
  // (Labels null), d (labels); r2 whose tag list fails; r3 whose tags are null.
  auto scripts = [&]() {
    std::vector<Script> list = {
        reply(200, R"({"name":"r1","tags":["a",7,"b",null,"c","d"]})"),
        reply(404, R"({"errors":[]})"),
        reply(200, R"({"schemaVersion":2})"),
        reply(200, manifestWithConfig),
        reply(200, R"({"config":{"Labels":null}})"),
        reply(200, manifestWithConfig),
        reply(200,
              R"({"config":{"Labels":{"com.zenth.display-name":"","com.zenth.access-users":"",)"
              R"("com.zenth.access-groups":"g","x":"","n":5}}})"),
        reply(500, "tags broke"),
        reply(200, R"({"name":"r3","tags":null})"),
    };
    return list;
  };
  const std::vector<std::string> repositories = {"r1", "r2", "r3"};
  {
    Scripted registry;
    registry.start(scripts());
    // Created before the discovery call so that the warnings logged during it are captured.
    test_support::LogCapture log;
    OciRegistryClient client(registry.url, fixedCredentials(), 5, repositories);
    auto images = client.discoverImages(RegistryFilterConfig());
    ASSERT_TRUE(images) << images.error().getSummary();
    const std::string host = "127.0.0.1:" + std::to_string(registry.port);
    // All four come from r1. The failing tag list of r2 costs only its own images, and r3's null
    // tags count as an empty list, not as a failure, hence "1 of 3" in the summary below.
    ASSERT_EQ(images->size(), 4u);
    const std::vector<std::string> tags = {"a", "b", "c", "d"};
    for (std::size_t i = 0; i < 4; ++i) {
      const DiscoveredImage& image = (*images)[i];
      EXPECT_EQ(image.image, host + "/r1:" + tags[i]);
      // Holds for d as well, whose display-name label is present but empty: an empty label falls
      // back to the image reference.
      EXPECT_EQ(image.displayName, image.image);
      EXPECT_EQ(image.accessUsers, "");
      EXPECT_EQ(image.accessGroups, i == 3 ? "g" : "");
    }
    // No catalog: the first request is r1's tag list; the blob is asked by its digest.
    EXPECT_EQ(requestTarget(registry.head(0)), "/v2/r1/tags/list?n=100");
    EXPECT_EQ(requestTarget(registry.head(1)), "/v2/r1/manifests/a");
    EXPECT_EQ(headerOf(registry.head(1), "Accept"),
              "application/vnd.oci.image.manifest.v1+json, "
              "application/vnd.docker.distribution.manifest.v2+json");
    EXPECT_EQ(requestTarget(registry.head(4)), "/v2/r1/blobs/sha256:c0");
    EXPECT_EQ(headerOf(registry.head(4), "Accept"),
              "application/vnd.oci.image.config.v1+json, "
              "application/vnd.docker.container.image.v1+json");
    // An image whose manifest cannot be read is still listed when no label filter is set. Its
    // access fields are then empty, and the warning is what tells an operator so.
    EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                             "Could not read OCI labels for " + host +
                                 "/r1:a (Protocol error); listing it without label metadata "
                                 "(access labels not enforced)."));
    EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                             "Failed to list tags for repository 'r2' in registry " + registry.url +
                                 ": Protocol error. Images from this repository will be missing."));
    // The escaped bytes are an em dash in UTF-8. The space after the last escape matters, because
    // a hex digit there would be read as part of it.
    EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                             "Registry " + registry.url +
                                 ": discovered 4 images total (1 of 3 repositories failed "
                                 "\xE2\x80\x94 results are partial)"));
  }
  {
    // With a required label, images whose labels could not be read or lack it are left out.
    Scripted registry;
    registry.start(scripts());
    test_support::LogCapture log;
    OciRegistryClient client(registry.url, fixedCredentials(), 5, repositories);
    RegistryFilterConfig filter;
    // The label only has to be present: d carries "x" with an empty value and is kept. Images b
    // and c simply lack it, while a is dropped because its labels are unknown.
    filter.labels = {"x"};
    auto images = client.discoverImages(filter);
    ASSERT_TRUE(images);
    const std::string host = "127.0.0.1:" + std::to_string(registry.port);
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0].image, host + "/r1:d");
    EXPECT_TRUE(log.contains(core::log::LogLevel::WARNING,
                             "Excluding " + host +
                                 "/r1:a from discovery: could not read its OCI labels to evaluate "
                                 "filter.labels (Protocol error)"));
  }
  {
    // An empty tag pattern list keeps no image but still lists the repositories.
    Scripted registry;
    registry.start(
        {reply(200, R"({"repositories":["r1"]})"), reply(200, R"({"name":"r1","tags":["a"]})")});
    OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
    RegistryFilterConfig filter;
    // A default filter lets tags through, as the cases above show, so the list has to be emptied
    // explicitly to reach this case.
    filter.tags.clear();
    auto images = client.discoverImages(filter);
    ASSERT_TRUE(images);
    EXPECT_TRUE(images->empty());
    EXPECT_EQ(requestTarget(registry.head(0)), "/v2/_catalog?n=100");
    // The catalog and one tag list: the tag was filtered out before its manifest was asked for.
    EXPECT_EQ(registry.server->connectionCount(), 2u);
  }
  {
    // Errors of the list endpoints fail a catalog listing.
    struct Row {
      std::string answer;
      std::string description;
    };
    // With no configured repositories the catalog is the only source of names, so a bad answer
    // fails the whole call, unlike a single broken tag list, which is logged and skipped.
    const std::vector<Row> rows = {
        {httpAnswer(500, "down"), "_catalog returned status 500. Body: down"},
        {httpAnswer(200, "not json"), "Failed to parse _catalog JSON response"},
        {httpAnswer(200, "[]"), "_catalog response is not a JSON object"},
    };
    for (const Row& row : rows) {
      Scripted registry;
      registry.start({Script().readRequest().send(row.answer)});
      OciRegistryClient client(registry.url, fixedCredentials(), 5, {});
      auto images = client.discoverImages(RegistryFilterConfig());
      ASSERT_FALSE(images);
      EXPECT_EQ(images.error().getCode(), EPROTO);
      EXPECT_EQ(description(images.error()), row.description);
    }
  }
}

// Random and mutated answers of every kind at every step: the client ends with a result or
// an error, never a crash, a hang or an exception.
TEST(OciRegistryClient, RandomRegistryAnswers) {
  // Well-formed bodies for each step, plus JSON of the wrong type and an empty body. They are
  // picked regardless of the request, so a tag list may answer the catalog or a token request.
  const std::vector<std::string> bodies = {
      R"({"repositories":["a","b/c"]})",
      R"({"name":"a","tags":["1","2"]})",
      R"({"schemaVersion":2,"config":{"digest":"sha256:00"}})",
      R"({"config":{"Labels":{"com.zenth.display-name":"A","com.zenth.access-users":"u"}}})",
      R"({"token":"t","access_token":"u"})",
      "{}",
      "[]",
      "null",
      "",
      "\"x\"",
      R"({"tags":null})"};
  // Good and bad paging links and challenges, some pointing at another port. The chunked header
  // contradicts a body that is sent unchunked, which exercises the reading of the answer itself.
  const std::vector<std::string> headers = {
      "Link: </v2/_catalog?last=a&n=100>; rel=\"next\"",
      "Link: <http://127.0.0.1:1/v2/x>; rel=\"next\"",
      "Link: <>; rel=\"next\"",
      "Link: </v2/a/tags/list?n=1>;rel=\"next\", <x>; rel=\"prev\"",
      "WWW-Authenticate: Bearer realm=\"%URL%/token\",service=\"s\",scope=\"x\"",
      "WWW-Authenticate: Bearer realm=\"http://127.0.0.1:1/token\"",
      "WWW-Authenticate: Basic realm=\"r\"",
      "WWW-Authenticate: bearer realm=%URL%",
      "Content-Type: application/json",
      "Transfer-Encoding: chunked"};
  const std::vector<std::string> tokens = {
      "\"",           "{",      "}",    "[",    "]", ":", ",", "null", "<", ">",
      "rel=\"next\"", "realm=", "\r\n", "%URL%"};
  // 200 is listed three times so that a third of the answers succeed and more rounds get past the
  // first request.
  const std::vector<int> statuses = {200, 200, 200, 401, 404, 500, 301, 100, 999};
  testing_support::forEachRandomInput(
      0x0c1b0a,
      [&](testing_support::RandomInput& input) {
        Scripted registry;
        auto expand = [&](std::string text) {
          // Mutation can insert the placeholder several times, so it is replaced until none is
          // left. Only headers pass through here; one that lands in a body is sent as it stands.
          for (std::size_t at = text.find("%URL%"); at != std::string::npos;
               at = text.find("%URL%"))
            text.replace(at, 5, registry.url);
          return text;
        };
        std::vector<Script> scripts;
        // One to eight answers, which may be fewer than the client wants to ask for, so it also
        // meets a server whose scripts have run out.
        const std::size_t count = 1 + input.below(8);
        for (std::size_t i = 0; i < count; ++i) {
          std::string body = input.pick(bodies);
          if (input.oneIn(2))
            body = input.mutate(body, tokens);
          std::vector<std::string> extra;
          for (std::size_t h = input.below(3); h > 0; --h) {
            std::string header = input.pick(headers);
            if (input.oneIn(3))
              header = input.mutate(header, tokens);
            extra.push_back(expand(header));
          }
          std::string answer = httpAnswer(statuses[input.below(statuses.size())], body, extra);
          // The added 1 makes the full length possible, so the cut ranges from an empty answer to
          // a complete one and may fall within the status line, the headers or the body.
          if (input.oneIn(8))
            answer = answer.substr(0, input.below(answer.size() + 1));  // cut short
          scripts.push_back(Script().readRequest().send(answer));
        }
        registry.start(scripts);
        // About a third of the rounds name a repository and so skip the catalog; the rest start
        // from it.
        OciRegistryClient client(
            registry.url, fixedCredentials(), 5,
            input.oneIn(3) ? std::vector<std::string>{"a"} : std::vector<std::string>{});
        RegistryFilterConfig filter;
        if (input.oneIn(3))
          filter.labels = {"com.zenth.display-name"};
        (void)client.authenticate();
        // Runs whether or not authenticate succeeded, so discovery is tried with and without a
        // cached token.
        auto images = client.discoverImages(filter);
        // Random answers have no expected result, so the one thing to check is that a missing
        // value comes with a real error.
        if (!images) {
          EXPECT_TRUE(images.error().isError());
        }
      },
      400);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
