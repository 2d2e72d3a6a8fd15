// The plugin's options as the plugin program reads them: each case starts the probe program
// (the SDK's entry point with the Kubernetes options) with its own command line, environment,
// launcher.kubernetes.conf and token, CA and launcher.conf files, and checks the exit status,
// standard error and the values it prints. The options object is process-wide and read once,
// so only the template-mode detection, which reads nothing, runs in this process.

#include <kubernetes_plugin/Options.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProgram.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

using Env = std::map<std::string, std::string>;

const std::string kNoApiUrl =
    "No api-url specified, and KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT env vars were "
    "not specified";
// Expected even when the path names a missing file, so the conflict has to be reported before the
// token file is looked for; otherwise that row would exit with 2 instead of 22.
const std::string kConflictingTokens =
    "Conflicting token configuration options. Configure only one of 'auth-token' or "
    "'auth-token-path'.";
// Expected when neither option is given and the file named by KUBERNETES_AUTH_TOKEN_OVERRIDE_FILE
// does not exist either; with that file present the same command line starts.
const std::string kNoToken =
    "No auth token specified. Configure either 'auth-token' or 'auth-token-path'.";

// What `base64 -w0` gives for kCaPem.
const std::string kCaPem = "-----BEGIN CERTIFICATE-----\nMIIBvx\n-----END CERTIFICATE-----\n";
// Kept as a literal, not computed from kCaPem, so that the plugin's encoding is compared with an
// independent result. Changing kCaPem means changing this text too.
const std::string kCaBase64 =
    "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJ2eAotLS0tLUVORCBDRVJUSUZJQ0FURS0tLS0tCg==";

// Adds the quotes and escapes nothing, so it suits only text without quotes, backslashes or
// control characters: tok becomes "tok", and an empty text becomes a pair of quotes, the printed
// form of an unset string.
std::string jsonText(const std::string& text) {
  return "\"" + text + "\"";
}

// The path occurs twice in the message, once as the culprit and once in the suggested command, so
// both places are checked against the file the case really wrote.
std::string refusedMode(const std::string& path) {
  return "The config file " + path +
         " must have user read/write permissions (to protect its contents). Please change its "
         "permissions to user read/write as follows: sudo chmod 0600 " +
         path;
}

// Counts occurrences of the word with a blank on both sides, so a message that itself contained
// the word in that form would count twice.
std::size_t warningLines(const std::string& err) {
  return testing_support::countOccurrences(err, " WARNING ");
}

// Holds what the probe cases share: a scratch directory, a writer for files of a chosen mode and a
// runner that shuts out the surrounding environment. Googletest builds a new fixture object for
// each test, so files pass between the cases of one test but not from one test to another.
class KubernetesOptionsProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cases name other accounts as the server user, and changing to another user needs root.
    VX_REQUIRE_ROOT();
    // The two accounts must differ: vx-bob is given on command lines and vx-alice in configuration
    // files, so the printed name shows which source won.
    VX_REQUIRE_ACCOUNT("vx-bob");
    VX_REQUIRE_ACCOUNT("vx-alice");
    // The scratch path below is handed to the server user, who must be able to reach it.
    ::chmod(dir_.str().c_str(), 0755);
  }

  // Writes a file in the scratch directory, replacing an earlier one of that name, and returns its
  // path. The default mode is private to the owner, as the plugin demands of a file given with
  // auth-token-path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_.file(name);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode changes and before a child reads it. The chmod that follows makes the mode exact,
    // whatever the umask took away at creation.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Runs the probe with `configText` as launcher.kubernetes.conf. Every variable the options
  // read is cleared unless `env` sets it; the in-cluster token and CA files point at nothing so
  // that this machine's files cannot take part.
  test_support::ChildResult run(const std::vector<std::string>& args, const Env& env = {},
                                const std::string& configText = "") {
    // The configuration file is written again for each run, also when the text is empty, so that
    // settings such as fetch-limit=7 from one case do not reach the next.
    std::vector<std::string> all = {"--config-file", write("launcher.kubernetes.conf", configText),
                                    "--scratch-path", dir_.file("scratch")};
    // The bare file name skips the existence test of the profiles file.
    if (std::find(args.begin(), args.end(), "--profile-config") == args.end())
      all.insert(all.end(), {"--profile-config", "launcher.kubernetes.profiles.conf"});
    // The case's own arguments come last. Since --config-file and --scratch-path are already in
    // the list, a case that passed one of them would give it twice.
    all.insert(all.end(), args.begin(), args.end());
    // The two override paths name files that no test creates. A case that wants a token or a CA
    // from there replaces the entry with the path of a file it has written.
    Env fullEnv = {{"KUBERNETES_SERVICE_HOST", ""},
                   {"KUBERNETES_SERVICE_PORT", ""},
                   {"KUBERNETES_AUTH_TOKEN_OVERRIDE_FILE", dir_.file("no-token")},
                   {"KUBERNETES_CA_PATH_OVERRIDE_FILE", dir_.file("no-ca")},
                   {"LAUNCHER_INSTANCE_ID", ""},
                   // A process that changed its effective user cannot be checked for leaks.
                   {"LSAN_OPTIONS", "detect_leaks=0"}};
    // Assignment through the index operator replaces a default of the same name; insert would keep
    // the default and silently drop the case's value.
    for (const auto& [name, value] : env)
      fullEnv[name] = value;
    return test_support::runChild(VX_OPTIONS_PROBE, all, fullEnv);
  }

  // Names taken from here without a call to write, such as no-token, no-ca and missing-token,
  // stand for absent files and must stay unwritten.
  testing_support::TempDir dir_;
};

// One table drives all start-up checks. The literal rows come first, the rows for token file modes
// are generated and appended, and a single loop then starts a child for each row, so the
// process-wide options begin afresh every time.
TEST_F(KubernetesOptionsProbe, StartUpTable) {
  // The blanks in front and the newline behind are there to be trimmed: the row that reads this
  // file expects exactly tok.
  const std::string token = write("token", "  tok\n");
  const std::string token0400 = write("token-0400", "tok", 0400);
  const std::string missing = dir_.file("missing-token");
  const std::string ca = write("ca.crt", kCaPem, 0644);
  // A server user and an API URL but no token. Used as it stands it leads to the missing token
  // error, or to the override file when a case provides one.
  const std::vector<std::string> connected = {"--server-user", "vx-bob", "--api-url",
                                              "https://10.1.1.1:6443"};
  // Works on a copy of the base arguments, so what one row adds never shows up in another.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = connected;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<std::string> staticToken = with({"--auth-token", "t"});

  // The rows are filled by position, so a new field belongs at the end with a default value; put
  // elsewhere it would shift the meaning of the existing rows.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string config;
    // The rows expect different statuses for different failures: 22 for refused settings, 2 for a
    // token file that is not found, 13 for a refused file mode and 1 for an unknown key in the
    // file.
    int exitCode;
    // Each text must occur somewhere in standard error. An empty list checks nothing, so a row
    // that wants silence about warnings sets the count below to 0.
    std::vector<std::string> stderrHas;
    // Strings need their quotes from jsonText, while numbers and booleans are written bare, as in
    // 7 or true. Keys left out are not checked.
    std::map<std::string, std::string> values;  // printed value as JSON text
    int warnings = -1;                          // WARNING lines on stderr; -1: not counted
  };
  std::vector<Case> cases = {
      // The API URL from the in-cluster environment.
      {"no api-url and no service variables",
       {"--server-user", "vx-bob", "--auth-token", "t"},
       {},
       "",
       22,
       {kNoApiUrl},
       {}},
      {"IPv6 service host",
       {"--server-user", "vx-bob", "--auth-token", "t"},
       {{"KUBERNETES_SERVICE_HOST", "fd00::10"}, {"KUBERNETES_SERVICE_PORT", "6443"}},
       "",
       0,
       {},
       {{"apiUrl", jsonText("https://[fd00::10]:6443")}},
       0},
      {"IPv6 service host already in brackets",
       {"--server-user", "vx-bob", "--auth-token", "t"},
       {{"KUBERNETES_SERVICE_HOST", "[fd00::10]"}, {"KUBERNETES_SERVICE_PORT", "6443"}},
       "",
       0,
       {},
       {{"apiUrl", jsonText("https://[fd00::10]:6443")}}},
      {"IPv4 service host",
       {"--server-user", "vx-bob", "--auth-token", "t"},
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       "",
       0,
       {},
       {{"apiUrl", jsonText("https://10.0.0.1:443")}}},
      {"service host without port",
       {"--server-user", "vx-bob", "--auth-token", "t"},
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       "",
       22,
       {kNoApiUrl},
       {}},
      {"configured api-url is used unchanged",
       with({"--auth-token", "t"}),
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       "",
       0,
       {},
       {{"apiUrl", jsonText("https://10.1.1.1:6443")}}},

      // The token.
      {"both token options",
       with({"--auth-token", "t", "--auth-token-path", token}),
       {},
       "",
       22,
       {kConflictingTokens},
       {}},
      {"both token options, file missing",
       with({"--auth-token", "t", "--auth-token-path", missing}),
       {},
       "",
       22,
       {kConflictingTokens},
       {}},
      {"auth-token-path names no file",
       with({"--auth-token-path", missing}),
       {},
       "",
       2,
       {"Required auth token file not found at: " + missing},
       {}},
      {"no token and the override file names nothing", connected, {}, "", 22, {kNoToken}, {}},
      {"token file 0600, blanks trimmed",
       with({"--auth-token-path", token}),
       {},
       "",
       0,
       {},
       {{"authToken", jsonText("tok")}, {"authTokenPath", jsonText(token)}}},
      {"token file 0400",
       with({"--auth-token-path", token0400}),
       {},
       "",
       0,
       {},
       {{"authToken", jsonText("tok")}}},
      {"configured token trimmed",
       with({"--auth-token", " \t tok2 \n"}),
       {},
       "",
       0,
       {},
       {{"authToken", jsonText("tok2")}, {"authTokenPath", jsonText("")}}},
      {"token of blanks only is accepted",
       with({"--auth-token", "  "}),
       {},
       "",
       0,
       {},
       {{"authToken", jsonText("")}}},

      // The CA.
      {"CA from the override file",
       staticToken,
       {{"KUBERNETES_CA_PATH_OVERRIDE_FILE", ca}},
       "",
       0,
       {},
       {{"certificateAuthority", jsonText(kCaBase64)}}},
      {"no CA read without verification",
       with({"--auth-token", "t", "--verify-ssl-certs", "0"}),
       {{"KUBERNETES_CA_PATH_OVERRIDE_FILE", ca}},
       "",
       0,
       {},
       {{"certificateAuthority", jsonText("")}}},
      {"no CA read over a configured one",
       with({"--auth-token", "t", "--certificate-authority", "Y27rQnjawXTgIN=="}),
       {{"KUBERNETES_CA_PATH_OVERRIDE_FILE", ca}},
       "",
       0,
       {},
       {{"certificateAuthority", jsonText("Y27rQnjawXTgIN==")}}},
      {"no CA file", staticToken, {}, "", 0, {}, {{"certificateAuthority", jsonText("")}}, 0},

      // The file is read before the command line and wins.
      {"fetch-limit in the file wins",
       with({"--auth-token", "t", "--fetch-limit", "9"}),
       {},
       "fetch-limit=7\n",
       0,
       {},
       {{"fetchLimit", "7"}}},
      {"server-user in the file wins",
       staticToken,
       {},
       "server-user=vx-alice\n",
       0,
       {},
       {{"serverUser", jsonText("vx-alice")}}},
      {"command line counts where the file is silent",
       with({"--auth-token", "t", "--fetch-limit", "0"}),
       {},
       "kubernetes-namespace=team\n",
       0,
       {},
       {{"fetchLimit", "0"}, {"kubernetesNamespace", jsonText("team")}}},
      {"unknown key in the file",
       staticToken,
       {},
       "bogus-key=1\n",
       1,
       {"unrecognised option 'bogus-key'"},
       {}},

      // The instance id.
      {"instance id from the environment",
       staticToken,
       {{"LAUNCHER_INSTANCE_ID", "env-1"}},
       "",
       0,
       {},
       {{"instanceId", jsonText("env-1")}},
       0},
      {"instance id equal in both",
       with({"--auth-token", "t", "--instance-id", "same-1"}),
       {{"LAUNCHER_INSTANCE_ID", "same-1"}},
       "",
       0,
       {},
       {{"instanceId", jsonText("same-1")}},
       0},
      {"instance id different in both",
       with({"--auth-token", "t", "--instance-id", "a1"}),
       {{"LAUNCHER_INSTANCE_ID", "b2"}},
       "",
       0,
       {"WARNING The 'instance-id' is specified in both the configuration ('a1') and in the "
        "LAUNCHER_INSTANCE_ID environment variable ('b2'). The environment variable takes "
        "precedence"},
       {{"instanceId", jsonText("b2")}},
       1},
      {"one-character instance id",
       with({"--auth-token", "t", "--instance-id", "x"}),
       {},
       "",
       0,
       {"Launcher instance ID is not a valid Kubernetes label value: x"},
       {{"instanceId", jsonText("x")}}},
      {"instance id with a leading dash",
       with({"--auth-token", "t", "--instance-id", "-ab"}),
       {},
       "",
       0,
       {"Launcher instance ID is not a valid Kubernetes label value: -ab"},
       {{"instanceId", jsonText("-ab")}}},

      // The two modes.
      {"resource-limit-mode with a capital",
       with({"--auth-token", "t", "--resource-limit-mode", "Max"}),
       {},
       "",
       22,
       {"Invalid resource-limit-mode 'Max' - must be one of: last-match, min, max"},
       {}},
      {"resource-limit-mode min",
       with({"--auth-token", "t", "--resource-limit-mode", "min"}),
       {},
       "",
       0,
       {"INFO Using resource-limit-mode: min"},
       {{"resourceLimitMode", jsonText("min")}}},
      {"container-images-mode merge",
       with({"--auth-token", "t", "--container-images-mode", "merge"}),
       {},
       "",
       0,
       {"INFO Using container-images-mode: merge"},
       {{"containerImagesMode", jsonText("merge")}}},
      {"container-images-mode unknown",
       with({"--auth-token", "t", "--container-images-mode", "union"}),
       {},
       "",
       22,
       {"Invalid container-images-mode 'union' - must be one of: last-match, merge"},
       {}},

      // The template modes check nothing.
      {"generate-templates alone",
       {"--generate-templates"},
       {},
       "",
       0,
       {},
       {{"generateTemplates", "true"}, {"apiUrl", jsonText("")}},
       0},
      {"profiles file missing",
       with({"--auth-token", "t", "--profile-config", dir_.file("absent.conf")}),
       {},
       "",
       0,
       {"Specified profiles path " + dir_.file("absent.conf") +
        " does not exist. Profiles will not be loaded"},
       {}},
  };

  // The token file's mode: an administrator's file must be private; the service-account token
  // found in the pod may also be readable by others, never writable.
  struct ModeCase {
    // Written in octal with a leading zero. For a file given by option, any group or other bit
    // leads to refusal, so 0640 fails while 0700 passes; the owner's execute bit does not matter.
    mode_t mode;
    // Chooses the route to the file: true goes through the override variable, false through
    // --auth-token-path. 0644 and 0640 appear under both and give opposite results, which shows
    // that the two rules are separate.
    bool serviceAccount;
    bool accepted;
  } modes[] = {{0600, false, true},  {0400, false, true},  {0644, false, false},
               {0640, false, false}, {0660, false, false}, {0644, true, true},
               {0444, true, true},   {0640, true, true},   {0666, true, false},
               {0664, true, false},  {0700, false, true}};
  // Turns each mode into an ordinary row of the table, so the checks at the end need no special
  // handling for modes.
  for (const ModeCase& m : modes) {
    // Four octal digits and the terminating null take five bytes, which leaves room to spare;
    // snprintf would cut longer text instead of overrunning.
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", m.mode);
    // The children start only after all these files exist, so each row gets a file of its own,
    // such as file-0644 and sa-0644, and no later row can change its mode.
    const std::string path =
        write(std::string(m.serviceAccount ? "sa-" : "file-") + octal, "mode-tok\n", m.mode);
    // The service-account route passes no token option at all, because the fallback file is used
    // only then.
    Case c{
        std::string(m.serviceAccount ? "service-account" : "auth-token-path") + " token " + octal,
        m.serviceAccount ? connected : with({"--auth-token-path", path}),
        m.serviceAccount ? Env{{"KUBERNETES_AUTH_TOKEN_OVERRIDE_FILE", path}} : Env{},
        "",
        m.accepted ? 0 : 13,
        {},
        {}};
    // On both routes authTokenPath must show the file that was read, so a token found by fallback
    // is reported like a configured one.
    if (m.accepted)
      c.values = {{"authToken", jsonText("mode-tok")}, {"authTokenPath", jsonText(path)}};
    else
      c.stderrHas = {refusedMode(path)};
    cases.push_back(c);
  }

  // Uses EXPECT checks throughout, so one failing row does not hide the rows after it.
  for (const Case& c : cases) {
    // Adds the row's name to each failure message; without it the failures of this shared loop
    // could not be told apart.
    SCOPED_TRACE(c.name);
    const test_support::ChildResult result = run(c.args, c.env, c.config);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    for (const std::string& text : c.stderrHas)
      EXPECT_NE(result.err.find(text), std::string::npos) << text << "\nstderr:\n" << result.err;
    // A refused start must print nothing on standard output, so a row with a nonzero status leaves
    // its values empty.
    if (c.exitCode != 0) {
      EXPECT_EQ(result.out, "");
    }
    // Compares raw text without parsing it, so the probe has to print its members without a blank
    // after the colon.
    for (const auto& [key, value] : c.values) {
      const std::string member = "\"" + key + "\":" + value;
      EXPECT_NE(result.out.find(member), std::string::npos) << member << "\nstdout: " << result.out;
    }
    // The test for -1 has to come before the cast, which would turn it into a huge unsigned number
    // that no count matches.
    if (c.warnings >= 0) {
      EXPECT_EQ(warningLines(result.err), static_cast<std::size_t>(c.warnings)) << result.err;
    }
  }
}

// The server user and scratch path the template commands use, as the probe prints them in a
// template mode: explicit values win, else the launcher's configuration decides.
TEST_F(KubernetesOptionsProbe, ServerUserAndScratchPathFromTheLauncherConfiguration) {
  // The common start of the valid files. Its scratch path is the parent directory to which a
  // cluster or plugin name is added.
  const std::string server =
      "[server]\naddress=127.0.0.1\nport=5559\nserver-user=vx-alice\n"
      "scratch-path=/srv/launcher\n";
  auto cluster = [](const std::string& name, const std::string& type) {
    return "[cluster]\nname=" + name + "\ntype=" + type + "\n";
  };
  // The Local cluster must be passed over: the result is /srv/launcher plus the Kubernetes
  // cluster's name, /srv/launcher/kube.
  const std::string oneCluster =
      write("one.conf", server + cluster("Local", "Local") + cluster("kube", "Kubernetes"));
  // The two types differ only in the case of the first letter. Both must count, or the choice
  // would look unique and give a path instead of the error about multiple clusters.
  const std::string twoClusters =
      write("two.conf", server + cluster("k1", "Kubernetes") + cluster("k2", "kubernetes"));
  const std::string noCluster = write("none.conf", server + cluster("Local", "Local"));
  const std::string invalid = write("invalid.conf", "this is not a launcher configuration\n");

  // Passing this value counts as not having chosen a path: the rows that do so expect a derived
  // one, whereas /srv/k is kept as given.
  const std::string kDefaultScratch = "/var/lib/vexmoor-launcher";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Holds either a quoted name or the start of an error object. The texts with code 71 stop
    // before the closing brace, so whatever follows the description is left unchecked.
    std::string serverUser;   // printed JSON value
    std::string scratchPath;  // printed JSON value
  } cases[] = {
      {"explicit values win over an invalid file",
       {"--launcher-config-file", invalid, "--server-user", "vx-bob", "--scratch-path", "/srv/k"},
       jsonText("vx-bob"),
       jsonText("/srv/k")},
      {"defaults derive from the launcher configuration",
       {"--launcher-config-file", oneCluster, "--scratch-path", kDefaultScratch},
       jsonText("vx-alice"),
       jsonText("/srv/launcher/kube")},
      {"plugin-name names the directory",
       {"--launcher-config-file", twoClusters, "--scratch-path", kDefaultScratch, "--plugin-name",
        "chosen"},
       jsonText("vx-alice"),
       jsonText("/srv/launcher/chosen")},
      {"two Kubernetes clusters whatever their case",
       {"--launcher-config-file", twoClusters, "--scratch-path", kDefaultScratch},
       jsonText("vx-alice"),
       "{\"code\":22,\"description\":\"Could not determine scratch-path because there are "
       "multiple Kubernetes clusters defined in " +
           twoClusters +
           ". You must specify which cluster by specifying plugin-name<name of cluster> on the "
           "command line.\""},
      {"no Kubernetes cluster",
       {"--launcher-config-file", noCluster, "--scratch-path", kDefaultScratch},
       jsonText("vx-alice"),
       "{\"code\":22,\"description\":\"Could not determine scratch-path because there are no "
       "Kubernetes clusters defined in " +
           noCluster +
           ". Either define a Kubernetes cluster via config or specify the scratch path with the "
           "--scratch-path argument.\""},
      {"invalid launcher configuration",
       {"--launcher-config-file", invalid, "--scratch-path", kDefaultScratch},
       "{\"code\":71,\"description\":\"Could not determine server-user because the Launcher "
       "config file is invalid\"",
       "{\"code\":71,\"description\":\"Could not determine scratch-path because the Launcher "
       "config file is invalid\""},
  };
  // Does not use run(), which adds a --scratch-path of its own, while here that option is part of
  // what the rows vary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--config-file", write("k.conf", "")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Puts the probe in a template mode, in which a value that cannot be determined is printed as
    // an error object and the program still exits with 0.
    args.push_back("--validate-templates");
    const test_support::ChildResult result = test_support::runChild(VX_OPTIONS_PROBE, args);
    // Without a successful start there is no output to compare, so this check ends the whole test
    // instead of moving on to the next row.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string user = "\"resolvedServerUser\":" + c.serverUser;
    const std::string scratch = "\"resolvedScratchPath\":" + c.scratchPath;
    EXPECT_NE(result.out.find(user), std::string::npos) << user << "\n" << result.out;
    EXPECT_NE(result.out.find(scratch), std::string::npos) << scratch << "\n" << result.out;
  }
}

// A plain test without the fixture, so it needs neither root nor the two accounts.
TEST(KubernetesOptions, TemplateModeDetection) {
  struct Case {
    // Includes the program name as the first element, as in main; the last row leaves even that
    // out to cover an argument count of zero.
    std::vector<std::string> args;
    // True needs a whole argument equal to a mode's name, at any place after the program name. An
    // attached value, a shortened name or capitals do not count.
    bool templateMode;
  } cases[] = {
      {{"plugin", "--plugin-name", "k8s", "--validate-templates"}, true},
      {{"plugin", "--generate-templates"}, true},
      {{"plugin", "--diff-templates", "--verbose"}, true},
      {{"plugin", "--validate-templates=1"}, false},
      {{"plugin", "--verbose"}, false},
      {{"plugin", "--generate"}, false},
      {{"plugin", "--Generate-Templates"}, false},
      {{"plugin"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The rows are const, but argv needs pointers to writable characters, hence the copy. It must
    // stay alive and unchanged in size while argv points into it.
    std::vector<std::string> texts = c.args;
    std::vector<char*> argv;
    // The reference matters: with a copy as the loop variable, the stored pointers would dangle
    // after each pass.
    for (std::string& text : texts)
      argv.push_back(text.data());
    // Ends the array as the language promises for main, and is not part of the count passed below.
    // It also gives the row without arguments a valid array to point at.
    argv.push_back(nullptr);
    EXPECT_EQ(Options::getInstance().isCommandLineMode(static_cast<int>(texts.size()), argv.data()),
              c.templateMode)
        << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
