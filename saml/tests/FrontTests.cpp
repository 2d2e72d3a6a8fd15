// The built `saml` program's HTTP front as the web server meets it: the listener chosen by the
// socket variable and the port, the shared secret, routes and methods, the metadata failure
// replies, the public base URI and the debug output.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <saml/cmd/Front.hpp>

#include "ResponseCrafter.hpp"
#include "SamlFlowSupport.hpp"

namespace saml_test {
namespace {

using saml::cmd::errorReply;

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string metadataFile(const testing_support::TempDir& dir) {
  const std::string path = dir.file("idp.xml");
  crypto_test::writeFile(path, craftedIdpMetadata());
  return path;
}

TEST(SamlFront, TheSocketVariableAndThePortChooseTheListener) {
  testing_support::TempDir dir;
  const std::string metadata = metadataFile(dir);

  // The socket alone, in place of a file an earlier run left.
  const std::string socketPath = dir.file("stale.sock");
  crypto_test::writeFile(socketPath, "left over");
  SamlProgram::Launch onSocket{{"--idp-metadata-path", metadata}};
  onSocket.socketPath = socketPath;
  SamlProgram socketOnly(onSocket);
  ASSERT_TRUE(socketOnly.waitUntilListening()) << socketOnly.err();
  EXPECT_TRUE(isSocket(socketPath));
  EXPECT_EQ(socketOnly.out(), "SAML Version 0.9.2\n");
  EXPECT_EQ(Merrid(socketOnly.endpoint()).send("GET", "/saml/metadata").status, 200);

  // The port as well: TCP only.
  const int port = test_support::freeLoopbackPort();
  SamlProgram::Launch both{
      {"--idp-metadata-path", metadata, "--listen-port", std::to_string(port)}};
  both.socketPath = dir.file("unused.sock");
  SamlProgram tcp(both);
  ASSERT_TRUE(tcp.waitUntilListening()) << tcp.err();
  EXPECT_FALSE(isSocket(dir.file("unused.sock")));
  EXPECT_EQ(tcp.out(),
            "SAML Version 0.9.2\nNow listening on port " + std::to_string(port) + " ...\n");
  Endpoint endpoint;
  endpoint.port = port;
  EXPECT_EQ(Merrid(endpoint).send("GET", "/saml/metadata").status, 200);

  // A port that is taken ends the program.
  SamlProgram second(both);
  EXPECT_EQ(second.waitForExit(), 1);
  EXPECT_EQ(second.err(), "Problem starting HTTP listener: listen tcp :" + std::to_string(port) +
                              ": Address already in use\n");

  // A socket that cannot be made ends the program.
  SamlProgram::Launch badSocket{{"--idp-metadata-path", metadata}};
  badSocket.socketPath = dir.file("no/such/dir/saml.sock");
  SamlProgram failed(badSocket);
  EXPECT_EQ(failed.waitForExit(), 1);
  EXPECT_EQ(failed.err().rfind("can't open unix socket: listen unix " + badSocket.socketPath, 0),
            0u)
      << failed.err();
}

TEST(SamlFront, WithoutSocketOrPortItListensOnPort8000) {
  if (!portIsFree(8000))
    GTEST_SKIP() << "port 8000 is taken on this machine";
  testing_support::TempDir dir;
  SamlProgram::Launch launch{{"--idp-metadata-path", metadataFile(dir)}};
  launch.socket = false;
  SamlProgram saml(launch);
  if (!saml.waitUntilListening() && saml.err().find("Address already in use") != std::string::npos)
    GTEST_SKIP() << "port 8000 was taken while the helper started";
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  EXPECT_EQ(saml.out(), "SAML Version 0.9.2\nNow listening on port 8000 ...\n");
  Endpoint endpoint;
  endpoint.port = 8000;
  EXPECT_EQ(Merrid(endpoint).send("GET", "/saml/metadata").status, 200);
}

TEST(SamlFront, TheSecretIsCheckedBeforeAnySamlWork) {
  MetadataServer metadata(craftedIdpMetadata(), false);
  const std::vector<std::string> args = {"--skip-checks", "--idp-metadata-url",
                                         metadata.url("http")};
  SamlProgram saml(args);
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  const std::string secret = kSecret;
  std::string oneOff = secret;
  oneOff.back() = 'X';
  for (const std::string& presented :
       {oneOff, secret.substr(0, secret.size() - 1), secret + "x", std::string()}) {
    SCOPED_TRACE(presented);
    const HttpReply reply = Merrid(saml.endpoint(), presented).send("GET", "/saml/metadata");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Forbidden\n");
  }
  EXPECT_EQ(metadata.requests(), 0);
  EXPECT_EQ(Merrid(saml.endpoint()).send("GET", "/saml/metadata").status, 200);
  EXPECT_EQ(metadata.requests(), 1);

  // Without a secret nobody gets in.
  SamlProgram::Launch open{args};
  open.secret = "";
  SamlProgram unguarded(open);
  ASSERT_TRUE(unguarded.waitUntilListening()) << unguarded.err();
  EXPECT_EQ(unguarded.out(), "Warning: SAML secret is not defined\n");
  for (const std::string& presented : {std::string(), secret}) {
    Headers headers = {{"X-Saml-Secret", presented}};
    EXPECT_EQ(httpExchange(unguarded.endpoint(), "GET", "/saml/metadata", headers).status, 403);
  }
  EXPECT_EQ(metadata.requests(), 1);
}

TEST(SecretMatches, OnlyTheWholeSetSecret) {
  EXPECT_TRUE(saml::cmd::secretMatches("s3cret", "s3cret"));
  EXPECT_FALSE(saml::cmd::secretMatches("s3cret", "s3cre"));
  EXPECT_FALSE(saml::cmd::secretMatches("s3cret", "s3cret!"));
  EXPECT_FALSE(saml::cmd::secretMatches("s3cret", "S3cret"));
  EXPECT_FALSE(saml::cmd::secretMatches("s3cret", std::string("s3cret\0", 7)));
  EXPECT_FALSE(saml::cmd::secretMatches("", ""));
}

TEST(SamlFront, RoutesMethodsAndCacheHeaders) {
  MetadataServer metadata(craftedIdpMetadata(), false);
  SamlProgram saml(
      std::vector<std::string>{"--skip-checks", "--idp-metadata-url", metadata.url("http")});
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  const Merrid merrid(saml.endpoint());
  struct Row {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not compared
    bool samlAnswer;   // reached the SAML handling: cache headers, a metadata fetch
  };
  const Row rows[] = {
      {"GET", "/other", 404, "404 page not found\n", false},
      {"GET", "/samlx", 404, "404 page not found\n", false},
      {"POST", "/saml", 405, "405 method not allowed\n", true},
      {"GET", "/saml/acs", 405, "405 method not allowed\n", true},
      {"GET", "/saml/acs/", 405, "405 method not allowed\n", true},
      {"GET", "/saml/acs//", 405, "405 method not allowed\n", true},
      {"DELETE", "/saml/metadata", 405, "405 method not allowed\n", true},
      {"GET", "/saml/other", 404, "404 page not found\n", true},
      {"GET", "/saml/", 301, nullptr, true},
      {"GET", "/saml/metadata/", 200, nullptr, true},
      {"POST", "/saml/acs/", 200, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    const int fetchedBefore = metadata.requests();
    const HttpReply reply = merrid.send(row.method, row.target);
    EXPECT_EQ(reply.status, row.status);
    if (row.body != nullptr) {
      EXPECT_EQ(reply.body, row.body);
    }
    if (reply.status == 404 || reply.status == 405) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(metadata.requests(), fetchedBefore + (row.samlAnswer ? 1 : 0));
    EXPECT_EQ(reply.header("Cache-Control"),
              row.samlAnswer ? "no-cache, no-store, must-revalidate" : "");
    EXPECT_EQ(reply.header("Pragma"), row.samlAnswer ? "no-cache" : "");
    EXPECT_EQ(reply.header("Expires"), row.samlAnswer ? "0" : "");
  }
  const HttpReply document = merrid.send("GET", "/saml/metadata");
  EXPECT_EQ(document.headerCount("Content-Length"), 1u);
  EXPECT_EQ(document.header("Content-Length"), std::to_string(document.body.size()));
}

TEST(SamlFront, AMetadataFailureAnswersJsonOrTheMetadataPathsError) {
  MetadataServer metadata(craftedIdpMetadata(), false);
  SamlProgram saml(std::vector<std::string>{"--skip-checks", "--idp-metadata-url",
                                            metadata.url("http", "/missing")});
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
  const Merrid merrid(saml.endpoint());
  const HttpReply start = merrid.startLogin("state=abc");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body,
            "{\"attributes\":null,\"state\":\"\",\"error\":\"loading the metadata returned a HTTP "
            "status 404\"}");
  EXPECT_NE(saml.err().find("SAML handling error trying to determine IdP metadata: loading the "
                            "metadata returned a HTTP status 404\n"),
            std::string::npos)
      << saml.err();
  const HttpReply document = merrid.send("GET", "/saml/metadata");
  EXPECT_EQ(document.status, 500);
  EXPECT_EQ(document.body, "Unable to obtain metadata\n");
}

TEST(SamlFront, ThePublicBaseUriShapesTheServiceProviderUrls) {
  testing_support::TempDir dir;
  SamlProgram saml(std::vector<std::string>{"--idp-metadata-path", metadataFile(dir)});
  ASSERT_TRUE(saml.waitUntilListening()) << saml.err();

  const Merrid prefixed(saml.endpoint(), kSecret, "https://public.test:8443/prefix?ignored=1");
  const HttpReply start = prefixed.startLogin();
  ASSERT_EQ(start.status, 301);
  const std::string request = redirectRequestXml(start.header("Location"));
  EXPECT_NE(
      request.find("AssertionConsumerServiceURL=\"https://public.test:8443/prefix/saml/acs\""),
      std::string::npos)
      << request;
  EXPECT_NE(request.find(">https://public.test:8443/prefix/saml/metadata</saml:Issuer>"),
            std::string::npos)
      << request;
  EXPECT_NE(prefixed.send("GET", "/saml/metadata")
                .body.find("entityID=\"https://public.test:8443/prefix/saml/metadata\""),
            std::string::npos);

  // Without the header: the request's own host, plain http.
  const Merrid direct(saml.endpoint(), kSecret, "");
  const HttpReply document =
      direct.send("GET", "/saml/metadata", "", {{"Host", "sp.internal:9000"}});
  EXPECT_NE(document.body.find("entityID=\"http://sp.internal:9000/saml/metadata\""),
            std::string::npos)
      << document.body;
  EXPECT_NE(document.body.find("Location=\"http://sp.internal:9000/saml/acs\""), std::string::npos);

  const Merrid broken(saml.endpoint(), kSecret, "https://bad host/");
  EXPECT_EQ(broken.startLogin().body,
            errorReply("parse \"https://bad host/\": invalid character \" \" in URL"));
  EXPECT_NE(saml.err().find("SAML handling error trying to parse 'https://bad host/' as a URL"),
            std::string::npos)
      << saml.err();
}

TEST(SamlFront, DebugLinesAppearOnlyWithDebug) {
  testing_support::TempDir dir;
  const std::string metadata = metadataFile(dir);
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "with --debug" : "without --debug");
    std::vector<std::string> args = {"--idp-metadata-path", metadata};
    if (debug)
      args.push_back("--debug");
    SamlProgram saml(args);
    ASSERT_TRUE(saml.waitUntilListening()) << saml.err();
    EXPECT_EQ(Merrid(saml.endpoint()).startLogin().status, 301);
    const std::string out = saml.out();
    for (const char* line :
         {"SAML request received with path /saml\n", "Creating authentication request\n",
          "Returning authentication request as redirect\n"})
      EXPECT_EQ(out.find(line) != std::string::npos, debug) << out;
  }
}

}  // namespace
}  // namespace saml_test
