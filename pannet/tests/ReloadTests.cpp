// The reload route against the built launcher running the Local plugin, on its socket, on TCP
// and on TLS. The launcher takes the admin service as "vexmoor-server", which its admin group
// (vx-launcher-admins, made by scripts/test-fixtures) holds, so a reload reaches every cluster.

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <testing/SslTestFixture.hpp>

#include "LocalLauncher.hpp"
#include "PannetServiceSupport.hpp"

namespace pannet_test {
namespace {

const std::string kReload = "/api/config/v1/reload";

std::string merridConf(const std::string& launcherLines, const std::string& keyFile) {
  return launcherLines + "secure-cookie-key-file=" + keyFile + "\n";
}

TEST(Reload, OverTheLaunchersSocket) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vexmoor-server");
  LocalLauncher launcher(LauncherTransport::LocalSocket);
  ASSERT_TRUE(launcher.started());
  Service service({VX_PANNET});
  const std::string address = "launcher-address=" + launcher.runner().socketPath() + "\n";
  service.config().write("merrid.conf", merridConf(address, LauncherRunner::cookieKeyFile()));
  ASSERT_TRUE(service.start());

  const HttpAnswer reloaded = service.post(kReload, "ignored");
  EXPECT_EQ(reloaded.status, 200) << reloaded.body << service.output();
  EXPECT_EQ(reloaded.body, R"({"success":true})");
  EXPECT_EQ(reloaded.header("Content-Type"), "application/json");

  // A profiles file the plugin refuses: the cluster's error, for the page.
  writeReadable(launcher.profiles(), "[*]\nno-such-option=1\n");
  const HttpAnswer refused = service.post(kReload, "");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find(R"("message":"When reloading cluster 'Local': )"), std::string::npos)
      << refused.body;
  writeReadable(launcher.profiles(), "");

  // A cookie made with another key is refused by the launcher.
  service.config().write("other-key", "another key, not the launcher's, 0123456789abcdef");
  service.config().write("merrid.conf", merridConf(address, service.config().path("other-key")));
  const HttpAnswer wrongKey = service.post(kReload, "");
  EXPECT_EQ(wrongKey.status, 500);
  EXPECT_EQ(wrongKey.body,
            R"({"level":"error","type":"any","message":"Launcher returned HTTP 401"})");
  EXPECT_NE(service.output().find("ERROR Error processing request [error: Launcher returned HTTP "
                                  "401, method: POST, path: /api/config/v1/reload]"),
            std::string::npos)
      << service.output();

  service.stop();

  // The key in the environment wins over the file merrid.conf names.
  Service fromEnvironment(
      {VX_PANNET,
       {},
       true,
       {{"HALVERY_ENCRYPTION_KEY", testing_support::readFile(LauncherRunner::cookieKeyFile())}}});
  fromEnvironment.config().write("other-key", "another key, not the launcher's, 0123456789abcdef");
  fromEnvironment.config().write("merrid.conf",
                                 merridConf(address, fromEnvironment.config().path("other-key")));
  ASSERT_TRUE(fromEnvironment.start());
  EXPECT_EQ(fromEnvironment.post(kReload, "").body, R"({"success":true})");
}

TEST(Reload, SigningKeyChosenOnTheCommandLine) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vexmoor-server");
  test_support::TestCertificates keys;
  keys.makeRsaKeyPair("signing");
  LocalLauncher launcher(LauncherTransport::LocalSocket,
                         {"signature-public-key-file=" + keys.path("signing.pub")});
  ASSERT_TRUE(launcher.started());
  const std::string conf = merridConf("launcher-address=" + launcher.runner().socketPath() + "\n",
                                      LauncherRunner::cookieKeyFile());
  {
    Service matching({VX_PANNET, {"-signature-private-key-file=" + keys.path("signing.key")}});
    matching.config().write("merrid.conf", conf);
    ASSERT_TRUE(matching.start());
    const HttpAnswer reloaded = matching.post(kReload, "");
    EXPECT_EQ(reloaded.status, 200) << reloaded.body;
    EXPECT_EQ(reloaded.body, R"({"success":true})");
  }
  // The built-in key is not the one the launcher trusts now.
  Service builtIn({VX_PANNET});
  builtIn.config().write("merrid.conf", conf);
  ASSERT_TRUE(builtIn.start());
  const HttpAnswer refused = builtIn.post(kReload, "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            R"({"level":"error","type":"any","message":"Launcher returned HTTP 401"})");
}

// The request carries the launcher's credentials: it goes to the launcher itself, never to a
// proxy that the environment names (here one that nothing listens on).
const std::map<std::string, std::string> kProxies = {{"http_proxy", "http://127.0.0.1:9"},
                                                     {"https_proxy", "http://127.0.0.1:9"}};

TEST(Reload, OverTcpAndTls) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vexmoor-server");
  {
    LocalLauncher launcher(LauncherTransport::Tcp);
    ASSERT_TRUE(launcher.started());
    Service service({VX_PANNET, {}, true, kProxies});
    service.config().write(
        "merrid.conf",
        merridConf("launcher-port=" + std::to_string(launcher.runner().port()) + "\n",
                   LauncherRunner::cookieKeyFile()));
    ASSERT_TRUE(service.start());
    const HttpAnswer reloaded = service.post(kReload, "");
    EXPECT_EQ(reloaded.status, 200) << reloaded.body;
    EXPECT_EQ(reloaded.body, R"({"success":true})");
  }
  test_support::TestCertificates certificates;
  LocalLauncher launcher(LauncherTransport::Tls, {}, &certificates);
  ASSERT_TRUE(launcher.started());
  const std::string conf = merridConf(
      "launcher-port=" + std::to_string(launcher.runner().port()) + "\nlauncher-use-ssl=1\n",
      LauncherRunner::cookieKeyFile());
  {
    // The launcher's authority is trusted through the environment's certificate file.
    std::map<std::string, std::string> env = kProxies;
    env["SSL_CERT_FILE"] = certificates.path("ca1.pem");
    Service trusting({VX_PANNET, {}, true, env});
    trusting.config().write("merrid.conf", conf);
    ASSERT_TRUE(trusting.start());
    const HttpAnswer reloaded = trusting.post(kReload, "");
    EXPECT_EQ(reloaded.status, 200) << reloaded.body;
    EXPECT_EQ(reloaded.body, R"({"success":true})");
  }
  Service other({VX_PANNET, {}, true, {{"SSL_CERT_FILE", certificates.path("ca2.pem")}}});
  other.config().write("merrid.conf", conf);
  ASSERT_TRUE(other.start());
  const HttpAnswer untrusted = other.post(kReload, "");
  EXPECT_EQ(untrusted.status, 500);
  EXPECT_NE(untrusted.body.find("not trusted"), std::string::npos) << untrusted.body;
}

}  // namespace
}  // namespace pannet_test
