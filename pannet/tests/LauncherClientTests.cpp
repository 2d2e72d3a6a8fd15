// The launcher client without a launcher: where merrid.conf says the launcher listens, the
// secure-cookie key it finds, the cookie and signature it sends (checked with the openssl
// program), the launcher's answers as reload errors and their translation for the pages.

#include <pannet/LauncherClient.hpp>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Util.hpp>
#include <pannet/Api.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/HttpTestServer.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Errors.hpp>

#include "PannetTestSupport.hpp"

namespace pannet::launcherclient {
namespace {

using testing_support::ScopedEnvVar;

ini::Document parsed(const std::string& text) {
  ini::Document document;
  EXPECT_FALSE(ini::Document::Parse(text, &document)) << text;
  return document;
}

std::string shell(const std::string& script) {
  const core::testing::ShellResult result = core::testing::runShell(script);
  EXPECT_EQ(result.status, 0) << script << "\n" << result.output;
  return result.output;
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

TEST(LauncherClientFromMerridConf, WhereTheLauncherListens) {
  ScopedEnvVar key("HALVERY_ENCRYPTION_KEY", "k");
  struct Row {
    std::string conf;
    std::string baseUrl;
    std::string socketPath;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"launcher-port=1", "http://localhost:1", "", ""},
      {"launcher-port=65535", "http://localhost:65535", "", ""},
      {"launcher-port=0", "", "", "invalid launcher-port in merrid.conf"},
      {"launcher-port=65536", "", "", "invalid launcher-port in merrid.conf"},
      {"launcher-port=5559x", "", "", "launcher-port in merrid.conf is not an integer: \"5559x\""},
      {"launcher-address=::1\nlauncher-port=5559", "http://[::1]:5559", "", ""},
      {"launcher-address=10.0.0.5\nlauncher-port=5559\nlauncher-use-ssl=1", "https://10.0.0.5:5559",
       "", ""},
      {"launcher-port=5559\nlauncher-use-ssl=true", "http://localhost:5559", "", ""},
      {"launcher-address=launcher.host", "", "",
       "launcher-port must be specified when launcher-address is a TCP host"},
      {"launcher-address= ./run/launcher.sock \nlauncher-use-ssl=1", "http://unix",
       "./run/launcher.sock", ""},
      {"launcher-address=/run/l.sock", "http://unix", "/run/l.sock", ""},
      {"", "http://unix", "/var/run/vexmoor-server/merrid-launcher.socket", ""},
      {"server-data-dir=/srv/data", "http://unix", "/srv/data/merrid-launcher.socket", ""},
      {"base=/run/x\nlauncher-address=%(base)s/l.sock", "http://unix", "/run/x/l.sock", ""},
      // Keys of named sections are not read.
      {"[other]\nlauncher-port=9", "http://unix", "/var/run/vexmoor-server/merrid-launcher.socket",
       ""},
  };
  for (const Row& row : rows) {
    auto client = newLauncherClientFromIni(parsed(row.conf));
    if (!row.error.empty()) {
      ASSERT_FALSE(client) << row.conf;
      EXPECT_EQ(tools::errorText(client.error()), row.error) << row.conf;
      continue;
    }
    ASSERT_TRUE(client) << row.conf << ": " << tools::errorText(client.error());
    EXPECT_EQ(client->BaseUrl, row.baseUrl) << row.conf;
    EXPECT_EQ(client->SocketPath, row.socketPath) << row.conf;
  }
}

TEST(LauncherClientFromMerridConf, TheSecureCookieKey) {
  pannet_test::ConfigDir config;
  config.write("named-key", "from the named file\n");
  config.write("secure-cookie-key", "from the configuration folder");
  ::mkdir(config.path("a-folder").c_str(), 0755);
  struct Row {
    const char* env;
    std::string conf;
    std::string key;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"from the environment", "secure-cookie-key-file=" + config.path("named-key"),
       "from the environment", ""},
      {nullptr, "secure-cookie-key-file=" + config.path("named-key"), "from the named file\n", ""},
      {"", "secure-cookie-key-file=" + config.path("missing"), "", ""},
      {nullptr, "", "from the configuration folder", ""},
      {nullptr, "secure-cookie-key-file=" + config.path("a-folder"), "",
       "read " + config.path("a-folder") + ": Is a directory"},
  };
  for (const Row& row : rows) {
    ScopedEnvVar env("HALVERY_ENCRYPTION_KEY", row.env);
    pannet_test::LogLines lines;
    auto client = newLauncherClientFromIni(parsed(row.conf));
    if (!row.error.empty()) {
      ASSERT_FALSE(client) << row.conf;
      EXPECT_EQ(tools::errorText(client.error()), row.error);
      continue;
    }
    ASSERT_TRUE(client) << row.conf << ": " << tools::errorText(client.error());
    EXPECT_EQ(client->cookieKey, row.key) << row.conf;
    EXPECT_EQ(lines.has("WARN", "no secure cookie key found"), row.key.empty()) << row.conf;
  }
  // Without merrid.conf there is no client.
  pannet_test::LogLines lines;
  auto missing = NewLauncherClient();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(lines.has("ERROR", "Error reading merrid.conf [error: open " +
                                     config.path("merrid.conf") + ": No such file or directory]"));
}

TEST(LauncherClientWire, CookieAndSignatureAsTheOpensslProgramComputesThem) {
  testing_support::TempDir dir;
  LauncherClient client;
  client.BaseUrl = "http://unix";
  client.cookieKey = "a key file's text\n";
  // 2026-05-01 10:00:00 UTC.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1777629600));
  Request request = client.buildRequest("/v2/config/reload", "{}", now);
  EXPECT_EQ(request.url, "http://unix/v2/config/reload");
  const std::string cookie = request.header("Cookie");
  const std::string expiryField = "Fri%2C+01+May+2026+11%3A00%3A00+GMT";
  ASSERT_EQ(cookie.rfind("user-id=vexmoor-server|" + expiryField + "|", 0), 0u) << cookie;
  const std::string hmac = core::http::util::urlDecode(cookie.substr(cookie.rfind('|') + 1));
  EXPECT_EQ(hmac, shell("printf %s 'vexmoor-serverFri, 01 May 2026 11:00:00 GMT' | openssl dgst "
                        "-sha256 -mac HMAC -macopt hexkey:" +
                        hex(client.cookieKey) + " -binary | base64 | tr -d '\\n'"));

  ASSERT_FALSE(signRequest(&request, "{}", now));
  EXPECT_EQ(request.header("Date"), "Fri, 01 May 2026 10:00:00 GMT");
  std::ofstream(dir.file("payload"), std::ios::binary) << "Fri, 01 May 2026 10:00:00 GMT\n{}";
  std::ofstream(dir.file("signature.b64")) << request.header("X-VX-Message-Signature") << "\n";
  shell("cd '" + dir.str() + "' && openssl pkey -in '" + std::string(VX_REQUEST_SIGNING_KEY) +
        "' -pubout -out public.pem && base64 -d signature.b64 > signature && "
        "openssl dgst -sha256 -verify public.pem -signature signature payload");
  EXPECT_EQ(FormatDate(std::chrono::system_clock::time_point()), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(LauncherClientWire, TheLaunchersAnswers) {
  // A stand-in for the launcher's reload endpoint on a loopback port.
  int status = 200;
  std::string body;
  core::http::Request received;
  test_support::HttpTestServer launcher(
      [&](const core::http::Request& request, core::http::Response* response) {
        if (request.method() != "POST" || request.uri() != "/v2/config/reload") {
          response->setStatusCode(404);
          return;
        }
        received = request;
        response->setStatusCode(status);
        response->setBody(body);
      });
  const int port = launcher.port();
  ScopedEnvVar key("HALVERY_ENCRYPTION_KEY", "k");
  auto client = newLauncherClientFromIni(
      parsed("launcher-address=127.0.0.1\nlauncher-port=" + std::to_string(port)));
  ASSERT_TRUE(client);
  struct Row {
    int status;
    std::string body;
    std::string error;  // empty: no errors
  };
  const std::vector<Row> rows = {
      {200, "anything at all", ""},
      {500, "[]", ""},
      {500, "", "The document is empty."},
      {401, "", "Launcher returned HTTP 401"},
      {400, R"({"message":"Invalid json object"})", "Launcher returned HTTP 400"},
  };
  for (const Row& row : rows) {
    status = row.status;
    body = row.body;
    auto errors = client->ReloadConfig();
    if (row.error.empty()) {
      ASSERT_TRUE(errors) << row.status << ": " << tools::errorText(errors.error());
      EXPECT_TRUE(errors->empty());
    } else {
      ASSERT_FALSE(errors) << row.status;
      EXPECT_NE(tools::errorText(errors.error()).find(row.error), std::string::npos)
          << tools::errorText(errors.error());
    }
  }
  // What the launcher got: the empty object, signed, with the cookie and no content type.
  EXPECT_EQ(received.body(), "{}");
  EXPECT_FALSE(received.containsHeader("Content-Type"));
  EXPECT_EQ(received.headerValue("Cookie").rfind("user-id=vexmoor-server|", 0), 0u);
  EXPECT_FALSE(received.headerValue("Date").empty());
  EXPECT_FALSE(received.headerValue("X-VX-Message-Signature").empty());
  launcher.stop();
  // Nothing listens any more: the transport's failure names the address.
  auto unreachable = client->ReloadConfig();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(tools::errorText(unreachable.error()).rfind("Post \"http://127.0.0.1:", 0), 0u)
      << tools::errorText(unreachable.error());
}

TEST(LauncherKey, OnlyAnRsaPrivateKeyThatChecks) {
  testing_support::TempDir dir;
  shell("cd '" + dir.str() +
        "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem "
        "2>/dev/null && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 "
        "-out ec.pem 2>/dev/null && openssl pkey -in rsa.pem -pubout -out public.pem && "
        "echo garbage > garbage.pem");
  struct Row {
    std::string file;
    std::string error;  // a part of the error's text
  };
  const std::vector<Row> rows = {
      {dir.file("rsa.pem"), ""},
      {dir.file("ec.pem"), dir.file("ec.pem") + ": not an RSA key"},
      {dir.file("public.pem"), dir.file("public.pem") + ": not a PEM private key"},
      {dir.file("garbage.pem"), dir.file("garbage.pem") + ": not a PEM private key"},
      {dir.file("missing.pem"), dir.file("missing.pem") + ": No such file or directory"},
      {"", ""},
  };
  for (const Row& row : rows) {
    const core::Error error = loadLauncherKey(row.file);
    if (row.error.empty())
      EXPECT_FALSE(error) << row.file << ": " << tools::errorText(error);
    else
      EXPECT_NE(tools::errorText(error).find(row.error), std::string::npos)
          << tools::errorText(error);
  }
  // The built-in key is the build tree's.
  EXPECT_EQ(getLauncherKey(), testing_support::readFile(VX_REQUEST_SIGNING_KEY));
}

TEST(ParseReloadErrors, ArraysOfErrorsOnly) {
  struct Row {
    std::string body;
    bool ok;
    std::vector<ReloadError> errors;
  };
  const std::vector<Row> rows = {
      {"[]", true, {}},
      {R"([{"cluster":"Local","errorType":"Load","errorMessage":"bad","extra":[1]}])",
       true,
       {{"Local", "Load", "bad"}}},
      {R"([{"cluster":"A"},{}, null])", true, {{"A", "", ""}, {"", "", ""}, {"", "", ""}}},
      {R"([{"cluster":"A","errorType":"Unknown","errorMessage":null}])",
       true,
       {{"A", "Unknown", ""}}},
      {"", false, {}},
      {"{}", false, {}},
      {"null", false, {}},
      {"[1]", false, {}},
      {R"([{"cluster":5}])", false, {}},
      {"[{\"cluster\":\"A\"", false, {}},
  };
  for (const Row& row : rows) {
    auto errors = ParseReloadErrors(row.body);
    EXPECT_EQ(static_cast<bool>(errors), row.ok) << row.body;
    if (errors) {
      EXPECT_EQ(*errors, row.errors) << row.body;
    }
  }
}

TEST(ParseReloadErrors, SurvivesRandomAnswers) {
  const std::vector<std::string> seeds = {
      R"([{"cluster":"Local","errorType":"Load","errorMessage":"bad"}])", "[]",
      R"([{"cluster":"a"},{"errorType":"Save","errorMessage":"x\ny"}])"};
  testing_support::forEachRandomInput(0x4e10ad, [&](testing_support::RandomInput& input) {
    const std::string body =
        input.oneIn(4) ? input.bytes(64) : input.mutate(input.pick(seeds), {"[", "{", "\"", ":"});
    auto errors = ParseReloadErrors(body);
    if (errors) {
      const auto translated = api::translateReloadErrors(*errors);
      EXPECT_FALSE(translated.Type.empty());
    }
  });
}

TEST(TranslateReloadErrors, OneKindOrGeneric) {
  struct Row {
    std::vector<ReloadError> errors;
    std::string level;
    std::string type;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{}, "error", "launcher_generic", ""},
      {{{"a", "Save", "disk full"}, {"b", "Save", "read-only"}},
       "warning",
       "launcher_save",
       "When reloading cluster 'a': disk full\nWhen reloading cluster 'b': read-only"},
      {{{"a", "Load", "x"}, {"b", "Save", "y"}},
       "error",
       "launcher_generic",
       "When reloading cluster 'a': x\nWhen reloading cluster 'b': y"},
      {{{"a", "Validate", "x"}}, "error", "launcher_validate", "When reloading cluster 'a': x"},
      {{{"a", "Load", "x"}, {"b", "Load", "y"}},
       "error",
       "launcher_load",
       "When reloading cluster 'a': x\nWhen reloading cluster 'b': y"},
      {{{"a", "Unknown", "x"}, {"b", "Load", "y"}},
       "error",
       "launcher_generic",
       "When reloading cluster 'a': x\nWhen reloading cluster 'b': y"},
      {{{"a", "None", "x"}}, "error", "launcher_generic", "When reloading cluster 'a': x"},
  };
  for (const Row& row : rows) {
    const auto translated = api::translateReloadErrors(row.errors);
    EXPECT_EQ(translated.Level, row.level) << row.message;
    EXPECT_EQ(translated.Type, row.type) << row.message;
    EXPECT_EQ(translated.Message, row.message);
  }
}

}  // namespace
}  // namespace pannet::launcherclient
