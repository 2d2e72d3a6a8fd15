// The built launcher as a program: its command-line modes, the start-up refusals, the three
// transports, a degraded plugin table, the sample configuration, and the ways it ends.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <testing/CgroupFixtures.hpp>
#include <testing/ChildProcess.hpp>
#include <testing/ChildProgram.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "LauncherProgramSupport.hpp"

namespace {

using launcher_test::clusterSection;
using launcher_test::parseBody;
using test_support::LauncherRequest;
using test_support::LauncherResponse;
using test_support::LauncherRunner;
using test_support::LauncherTransport;

// The tests run the built launcher as a child process and judge it from outside, by its exit code,
// its output, its HTTP answers and the files its scripted plugins leave behind. A test adjusts the
// options made here, builds a LauncherRunner from them, writes plugin scripts before the launcher
// starts, and then either launches it and waits for its exit or starts it, sends requests and
// stops it. Launching is for runs that end by themselves or are stopped while starting; start() is
// for those that must come up and serve. Plugins act in processes of their own, so the tests wait
// for a log line, a file or an answer before they go on.
LauncherRunner::Options programOptions(LauncherTransport transport = LauncherTransport::Tcp) {
  LauncherRunner::Options options =
      launcher_test::launcherOptions(VX_LAUNCHER, VX_REQUEST_SIGNING_KEY, transport);
  options.clusters = {clusterSection("Local", VX_SCRIPTED_PLUGIN)};
  return options;
}

// The text stops where the revision begins, since that differs from build to build.
const char kVersionLines[] = "Version 2.28.0-615\nRevision ";

// The log line that holds `text`; empty when there is none.
std::string logLineWith(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos)
    return std::string();
  // For "a\nbXc\nd" and the text "X", at is 3, start 1 and end 5, so substr(2, 3) gives "bXc". On
  // the first line start is npos and the unsigned arithmetic wraps: end - npos - 1 equals end,
  // which is the length counted from 0.
  const std::size_t start = log.rfind('\n', at);
  const std::size_t end = log.find('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1,
                    end == std::string::npos ? std::string::npos : end - start - 1);
}

TEST(LauncherCommandLine, VersionNeedsNoConfiguration) {
  const std::string launcher = VX_LAUNCHER;
  // The configuration file named here does not exist, so exit code 0 shows that this mode does not
  // depend on one.
  const test_support::ChildResult result =
      test_support::runChild(launcher, {"--version", "--launcher-config-file=/nonexistent/x"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.rfind(kVersionLines, 0), 0u) << result.out;
  // The last line names the executable by the path it was run with.
  EXPECT_NE(result.out.find("\nPlugin API Version 3.9.0\nExecutable " + launcher + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
}

TEST(LauncherCommandLine, ModesLoadAndValidateTheConfiguration) {
  // An empty `out` or `err` means that the stream is not checked. With an invalid configuration
  // --help still prints its text, but exits with 1 and names the bad setting; with --check-config
  // and --help together the help is printed.
  struct Case {
    std::vector<std::string> arguments;
    bool validConfig;
    int exitCode;
    std::string out;  // expected on standard output when not empty
    std::string err;  // expected on standard error when not empty
  } cases[] = {
      {{"--help"}, true, 0, "launcher-config-file", ""},
      {{"--help"}, false, 1, "gets the version of the launcher API", "thread-pool-size"},
      {{"--check-config"}, true, 0, "", ""},
      {{"--check-config"}, false, 1, "", "thread-pool-size must be set to at least 2"},
      {{"--check-config", "--help"}, true, 0, "optional path to launcher config file", ""},
      {{"--test-config"},
       true,
       0,
       "",
       "--test-config is deprecated and will be removed in a future release; use "
       "--check-config instead."},
      {{"--check-config=1"}, true, 1, "", ""},
      {{"--no-such-option"}, true, 1, "", ""},
      {{"extra-positional"}, true, 1, "", ""},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& argument : c.arguments)
      name += argument + " ";
    SCOPED_TRACE(name + (c.validConfig ? "(valid)" : "(invalid)"));
    LauncherRunner::Options options = programOptions();
    options.arguments = c.arguments;
    // One thread is below the minimum of 2, which makes the configuration readable but invalid.
    if (!c.validConfig)
      options.serverLines = {"thread-pool-size=1"};
    LauncherRunner runner(options);
    // launch() and not start(): the process ends by itself in every case and never begins to
    // serve.
    runner.launch();
    EXPECT_EQ(runner.waitForExit(), c.exitCode) << runner.stderrText();
    if (!c.out.empty()) {
      EXPECT_NE(runner.stdoutText().find(c.out), std::string::npos) << runner.stdoutText();
    }
    if (!c.err.empty()) {
      EXPECT_NE(runner.stderrText().find(c.err), std::string::npos) << runner.stderrText();
    }
    // Nothing was served.
    EXPECT_EQ(runner.stderrText().find("Running server"), std::string::npos);
  }
}

TEST(LauncherStartUp, LoggingConfigurationThatCannotBeReadIsLoggedOnStandardError) {
  testing_support::TempDir dir;
  // A directory where the logging configuration file should be: it exists but cannot be read.
  const std::string conf = dir.file("logging.conf");
  // A file without read permission would not do when the tests run as root, because root may read
  // it anyway. Reading a directory as a file fails for root as well.
  ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
  LauncherRunner::Options options = programOptions();
  options.arguments = {"--check-config"};
  options.environment["VX_LOG_CONF_FILE"] = conf;
  LauncherRunner runner(options);
  runner.launch();
  // The unreadable logging configuration is reported but does not fail the check, so the exit code
  // stays 0.
  EXPECT_EQ(runner.waitForExit(), 0) << runner.stderrText();
  EXPECT_NE(runner.stderrText().find(conf), std::string::npos) << runner.stderrText();
}

TEST(LauncherStartUp, RefusalsLogTheVersionAndTheError) {
  testing_support::TempDir dir;
  // The file can be read and looks like PEM, so it takes the path where the contents are refused
  // and not the one where opening fails; the missing file below covers the latter.
  std::ofstream(dir.file("not-a-key.pem")) << "-----BEGIN CERTIFICATE-----\nnonsense\n";
  struct Case {
    std::string name;
    std::vector<std::string> serverLines;
    std::string clusterExe;
    std::vector<std::string> arguments;
    std::string error;
    // The plugin manager had started: its threads and plugins are stopped before the exit
    // (threads left logging while the process exits used what the exit had destroyed).
    bool stopsThePluginManager = false;
  } cases[] = {
      {"invalid configuration",
       {"thread-pool-size=1"},
       VX_SCRIPTED_PLUGIN,
       {},
       "thread-pool-size must be set to at least 2"},
      {"address that does not resolve",
       {"address=vx-no-such-host.invalid"},
       VX_SCRIPTED_PLUGIN,
       {},
       "address vx-no-such-host.invalid in launcher.conf does not resolve"},
      {"address that does not resolve, checked",
       {"address=vx-no-such-host.invalid"},
       VX_SCRIPTED_PLUGIN,
       {"--check-config"},
       "address vx-no-such-host.invalid in launcher.conf does not resolve"},
      {"port that is neither a number nor a known service, checked",
       {"port=notaport"},
       VX_SCRIPTED_PLUGIN,
       {"--check-config"},
       "Configuration value for key 'port' in launcher.conf is invalid. Value: notaport"},
      {"signature key file that is no RSA public key",
       {"signature-public-key-file=" + dir.file("not-a-key.pem")},
       VX_SCRIPTED_PLUGIN,
       {},
       "signature-public-key-file " + dir.file("not-a-key.pem") +
           " in launcher.conf does not hold a PEM RSA public key"},
      {"missing signature key file",
       {"signature-public-key-file=" + dir.file("missing.pem")},
       VX_SCRIPTED_PLUGIN,
       {},
       "signature-public-key-file " + dir.file("missing.pem") + " in launcher.conf cannot be read"},
      {"plugin failing its bootstrap", {}, "/bin/false", {}, "Could not start plugin Local", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherRunner::Options options = programOptions();
    options.serverLines = c.serverLines;
    options.clusters = {clusterSection("Local", c.clusterExe)};
    options.arguments = c.arguments;
    LauncherRunner runner(options);
    runner.launch();
    EXPECT_EQ(runner.waitForExit(), 1) << runner.stderrText();
    const std::string log = runner.stderrText();
    // logLineWith returns an empty string when the message is missing, and find then gives npos,
    // so this one check fails both for a missing message and for one logged at another level.
    EXPECT_NE(logLineWith(log, c.error).find(" ERROR "), std::string::npos) << log;
    EXPECT_NE(log.find("INFO Version 2.28.0-615"), std::string::npos) << log;
    // The comparison works both ways: the plugin manager must be stopped in the bootstrap case,
    // and must not be mentioned in the cases refused before it started.
    EXPECT_EQ(log.find("Stopping PluginManager") != std::string::npos, c.stopsThePluginManager)
        << log;
  }
}

TEST(LauncherStartUp, WithoutRootALocalClusterNeedsUnprivilegedMode) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-bob");
  {
    // The two blocks differ only in unprivileged=1. Without it the launcher refuses to run and
    // exits with 1, with it the same account gets a serving launcher.
    LauncherRunner::Options options = programOptions();
    options.runAs = "vx-bob";
    LauncherRunner runner(options);
    runner.launch();
    EXPECT_EQ(runner.waitForExit(), 1);
    EXPECT_NE(runner.stderrText().find("ERROR It is recommended to run the Job Launcher as root. "
                                       "Without root privilege"),
              std::string::npos)
        << runner.stderrText();
  }
  {
    LauncherRunner::Options options = programOptions();
    options.runAs = "vx-bob";
    options.serverLines = {"unprivileged=1"};
    LauncherRunner runner(options);
    ASSERT_TRUE(runner.start()) << runner.stderrText();
    EXPECT_NE(runner.stderrText().find("INFO Running in unprivileged mode"), std::string::npos);
    EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
  }
}

TEST(LauncherTransports, StatusAnswersOverEachTransport) {
  // Made once and declared before the loop, so the certificate files outlive each runner that uses
  // them.
  test_support::TestCertificates certificates;
  for (LauncherTransport transport :
       {LauncherTransport::Tcp, LauncherTransport::Tls, LauncherTransport::LocalSocket}) {
    SCOPED_TRACE(static_cast<int>(transport));
    LauncherRunner::Options options = programOptions(transport);
    options.certificateFile = certificates.path("server1.pem");
    options.certificateKeyFile = certificates.path("server1.key");
    LauncherRunner runner(options);
    ASSERT_TRUE(runner.start()) << runner.stderrText();
    LauncherRequest request;
    // The status request goes out unsigned and must still be answered with 200, unlike the signed
    // user request that follows.
    request.sign = false;
    const LauncherResponse response = runner.send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(parseBody(response).getObject()["status"].getString(), "Green");
    // A signed caller gets through on every transport.
    LauncherRequest user;
    user.uri = "/v1/user";
    user.user = "vx-bob";
    EXPECT_EQ(runner.send(user).body, "{\"isAdmin\":false,\"username\":\"vx-bob\"}");
    if (transport == LauncherTransport::LocalSocket) {
      EXPECT_TRUE(std::filesystem::is_socket(runner.socketPath()));
    }
    // Each launcher is stopped inside the loop, so the exit after serving is checked once for each
    // transport.
    EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
  }
}

TEST(LauncherDegraded, FailedRestartsTurnYellowThenClustersUnavailable) {
  // Each cluster runs the scripted plugin through a link of its own, so that one can be made to
  // fail its restarts by pointing its link elsewhere.
  testing_support::TempDir dir;
  LauncherRunner::Options options = programOptions();
  // Drops the "Local" cluster that programOptions adds, leaving only "a" and "b"; with a third,
  // healthy cluster the status could not be expected to turn Red.
  options.clusters.clear();
  for (const char* name : {"a", "b"}) {
    std::filesystem::create_symlink(VX_SCRIPTED_PLUGIN, dir.file(name));
    options.clusters.push_back(clusterSection(name, dir.file(name)));
  }
  LauncherRunner runner(options);
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  // The link is replaced before the process is killed. In the other order the launcher could
  // restart the plugin through the old link, and the cluster would recover.
  auto breakPlugin = [&](const std::string& name) {
    std::filesystem::remove(dir.file(name));
    std::filesystem::create_symlink("/bin/false", dir.file(name));
    const pid_t pid = std::atoi(
        testing_support::readFile(launcher_test::pluginDir(runner, name) + "/pid").c_str());
    // atoi gives 0 for an empty or missing pid, and kill with 0 would signal the whole process
    // group of the test. The assertion leaves only this lambda, not the test.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
  };
  auto status = [&] {
    LauncherRequest request;
    request.sign = false;
    return parseBody(runner.send(request)).getObject()["status"].getString();
  };

  // One of two clusters is lost, so the launcher stays up and reports Yellow. Failed restarts take
  // time, hence the polling.
  breakPlugin("b");
  EXPECT_TRUE(
      testing_support::waitUntil([&] { return status() == "Yellow"; }, std::chrono::seconds(60)))
      << runner.stderrText();

  breakPlugin("a");
  LauncherRequest clusters;
  clusters.uri = "/v1/clusters";
  clusters.user = "vx-bob";
  // Declared outside the polling lambda, so that the answer which ended the wait is the one
  // examined afterwards.
  LauncherResponse response;
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        response = runner.send(clusters);
        return response.status == 503 && response.body.find("errorCode\":503") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << response.raw;
  EXPECT_EQ(response.body,
            "{\"errorCode\":503,\"message\":\"Clusters are currently unavailable. Please try "
            "again later.\"}");
  // With the second cluster gone too the status is Red, yet the launcher still answers and stops
  // with exit code 0.
  EXPECT_EQ(status(), "Red");
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
}

TEST(LauncherErrors, PluginErrorsAndAuthorizationOff) {
  LauncherRunner::Options options = programOptions();
  options.serverLines = {"authorization-enabled=0"};
  LauncherRunner runner(options);
  // The script is written before the start, so that it is in place when the plugin is launched. It
  // answers requests of type 9, the cluster information, with a plugin error of code 3.
  launcher_test::writePluginScript(
      runner, "Local",
      "{\"requests\":{\"9\":[" +
          launcher_test::answerWith(
              job_launcher::plugins::ErrorResponse(0, 1, 3, "No such cluster job")) +
          "]}}");
  ASSERT_TRUE(runner.start()) << runner.stderrText();

  LauncherRequest request;
  request.uri = "/v1/clusters";
  LauncherResponse response = runner.send(request);
  // The plugin's error code 3 becomes HTTP status 404, while the body keeps the plugin's own code
  // and message.
  EXPECT_EQ(response.status, 404) << response.raw;
  EXPECT_EQ(response.body, "{\"errorCode\":3,\"message\":\"No such cluster job\"}");

  // Signed, no caller: served for everyone.
  request.uri = "/v1/user";
  response = runner.send(request);
  EXPECT_EQ(response.status, 200) << response.raw;
  EXPECT_EQ(response.body, "{\"isAdmin\":true,\"username\":\"\"}");
  // Unsigned: still refused.
  request.sign = false;
  // Turning authorization off removes the need for a caller but not for a signature.
  EXPECT_EQ(runner.send(request).status, 401);
  EXPECT_EQ(runner.stop(), 0);
}

TEST(LauncherSample, SampleConfigurationServes) {
  LauncherRunner::Options options = programOptions();
  LauncherRunner runner(options);
  const std::string folder = runner.dir() + "/sample";
  // The script gets the port the runner has chosen, because the runner sends its requests there
  // whatever configuration file the launcher reads.
  const core::testing::ShellResult made = core::testing::runShell(
      std::string(VX_SAMPLE_CONFIG_SCRIPT) + " --port " + std::to_string(runner.port()) + " " +
      folder + " " + VX_SDK_TEST_PLUGIN);
  ASSERT_EQ(made.status, 0) << made.output;
  // Kept for the comparison at the end of the test, after the script has run a second time.
  const std::string conf = testing_support::readFile(folder + "/launcher.conf");
  EXPECT_NE(conf.find("signature-public-key-file=" + folder + "/signing/public.pem"),
            std::string::npos);
  EXPECT_NE(conf.find("server-user=" + LauncherRunner::currentUserName()), std::string::npos);

  runner.useConfigFile(folder + "/launcher.conf");
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  LauncherRequest request;
  request.sign = false;
  EXPECT_EQ(parseBody(runner.send(request)).getObject()["status"].getString(), "Green");
  // The build tree's key is not the sample's: its signature is refused.
  request.uri = "/v1/clusters";
  // The status above was served unsigned. Here the signature is present but made with a key that
  // does not match the sample's public key, so the answer is 401.
  request.sign = true;
  EXPECT_EQ(runner.send(request).status, 401);
  EXPECT_EQ(runner.stop(), 0) << runner.stderrText();

  // A second run keeps the configuration it wrote.
  const core::testing::ShellResult again = core::testing::runShell(
      std::string(VX_SAMPLE_CONFIG_SCRIPT) + " " + folder + " " + VX_SDK_TEST_PLUGIN);
  EXPECT_EQ(again.status, 0);
  // The second call passes no port, so an unchanged file, still with the runner's port, shows that
  // it was kept and not written anew.
  EXPECT_EQ(testing_support::readFile(folder + "/launcher.conf"), conf);
}

// A stop while requests that only read wait for their plugin and streams are open: every
// request is answered (503, code 4 "The launcher is stopping") and every stream that had
// begun is cut, with all its chunks and without the terminating chunk, before the
// connections close; then the plugins stop, and the launcher exits as after any stop (under
// the leak checker too).
TEST(LauncherShutdown, SigtermAnswersRequestsAndEndsStreamsInOrder) {
  LauncherRunner::Options options = programOptions();
  LauncherRunner runner(options);
  // Cluster information stays unanswered; each status stream gets one status and no more.
  launcher_test::writePluginScript(
      runner, "Local",
      "{\"requests\":{\"4\":[{\"frame\":{\"messageType\":3,\"requestId\":0,\"responseId\":1,"
      "\"sequences\":[{\"requestId\":\"$requestId\",\"seqId\":1}],\"id\":\"j1\",\"name\":"
      "\"job\",\"status\":\"Running\"}}]}}");
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  LauncherRequest request;
  request.uri = "/v1/clusters";
  request.user = "vx-bob";
  // Each request runs on a thread of its own because send() waits for an answer, which comes only
  // with the stop. The threads hold `request` by reference, so it must not change from here on;
  // the stream request below is a copy for that reason.
  std::vector<std::future<LauncherResponse>> pending;
  for (int i = 0; i < 3; ++i)
    pending.push_back(std::async(std::launch::async, [&] { return runner.send(request); }));
  LauncherRequest statuses = request;
  statuses.uri = "/v1/jobs/status";
  std::vector<std::unique_ptr<test_support::LauncherStream>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(runner.openStream(statuses));
    // Each stream must have delivered its one status before the stop. Otherwise it might not have
    // begun, and the expectation of a cut stream with exactly one chunk would not hold.
    ASSERT_TRUE(streams.back()->waitForChunks(1)) << streams.back()->response().raw;
  }
  // Waits until the plugin has read all three cluster requests (type 9). A signal sent earlier
  // could overtake a request that had not yet reached the launcher or its plugin.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return launcher_test::pluginFrames(runner, "Local", 9).size() == 3; },
      std::chrono::seconds(60)));
  // Stopping returns the exit code. The answers are read only afterwards, so they must have been
  // sent before the process ended.
  EXPECT_EQ(runner.stop(SIGTERM), 0) << runner.stderrText();

  for (std::future<LauncherResponse>& answer : pending) {
    const LauncherResponse response = answer.get();
    EXPECT_EQ(response.status, 503) << response.raw;
    EXPECT_EQ(response.body, "{\"errorCode\":4,\"message\":\"The launcher is stopping\"}");
  }
  for (const auto& stream : streams) {
    EXPECT_TRUE(stream->readToEnd());
    // The missing terminating chunk lets a client tell a stream cut by the stop from one that
    // ended normally.
    EXPECT_FALSE(stream->response().chunksComplete) << stream->response().raw;
    EXPECT_EQ(stream->response().chunks.size(), 1u) << stream->response().raw;
  }

  const std::string log = runner.stderrText();
  // Each search starts where the previous line was found, so the lines must appear in this order;
  // a line logged too early is reported as missing.
  std::size_t at = 0;
  for (const char* line :
       {"INFO Received signal [signal: 15]", "INFO Stopping server...",
        "INFO Answering the requests in progress before the stop", "INFO Stopping http server",
        "INFO Stopping PluginManager", "INFO Job Launcher exiting..."}) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("Closing the connections of requests that were not answered"),
            std::string::npos);
}

// SIGTERM or SIGINT while a plugin takes long to answer its bootstrap (one that answers late,
// and one that also ignores SIGTERM while it starts): the launcher stops the plugin started
// before it and the one starting, waits for them as any stop does, and exits 0.
TEST(LauncherShutdown, StopDuringASlowBootstrapEndsEveryPluginStarted) {
  // The answer is due after 600000 ms, ten minutes, while expectStopDuringStartUp waits at most
  // 120 seconds for each step. A late answer therefore cannot be what lets the launcher finish.
  const std::string bootstrapAnswer =
      "{\"delayMs\":600000,\"frame\":{\"messageType\":1,\"requestId\":0,\"responseId\":0,"
      "\"version\":{\"major\":3,\"minor\":9,\"patch\":0}}}";
  for (const char* ignoreSigterm : {"false", "true"}) {
    for (int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string("ignoreSigterm ") + ignoreSigterm + ", signal " +
                   std::to_string(signal));
      LauncherRunner::Options options = programOptions();
      // Longer than the ten minutes of the delayed answer, so the bootstrap does not time out
      // either, and the signal is the only thing that ends the start-up.
      options.serverLines = {"bootstrap-timeout-seconds=900"};
      options.clusters = {clusterSection("first", VX_SCRIPTED_PLUGIN),
                          clusterSection("second", VX_SCRIPTED_PLUGIN)};
      LauncherRunner runner(options);
      launcher_test::writePluginScript(runner, "second",
                                       std::string("{\"ignoreSigterm\":") + ignoreSigterm +
                                           ",\"bootstrap\":[" + bootstrapAnswer + "]}");
      // The signal is due once "second" has read its bootstrap request (type 1), so it is surely
      // in the middle of its start, and the launcher has a live scripted plugin as its child. The
      // name has 15 characters, which is just what Linux keeps of a command name.
      launcher_test::expectStopDuringStartUp(runner, signal, [&] {
        return !launcher_test::pluginFrames(runner, "second", 1).empty() &&
               launcher_test::childNamed(runner.pid(), "scripted-plugin") > 0;
      });
      // Its input's end ended the one that ignores SIGTERM: nothing had to be killed.
      EXPECT_EQ(runner.stderrText().find("Timed out waiting for all plugins"), std::string::npos);
    }
  }
}

TEST(LauncherShutdown, SighupReachesEachPluginOnce) {
  LauncherRunner::Options options = programOptions();
  options.clusters = {clusterSection("one", VX_SCRIPTED_PLUGIN),
                      clusterSection("two", VX_SCRIPTED_PLUGIN)};
  LauncherRunner runner(options);
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  ::kill(runner.pid(), SIGHUP);
  // The log line says only that the signals were sent. The plugins record them on their own time,
  // so their files are polled below.
  ASSERT_TRUE(runner.waitForLog("Successfully notified children of SIGHUP")) << runner.stderrText();
  for (const char* name : {"one", "two"}) {
    const std::string signals = launcher_test::pluginDir(runner, name) + "/signals";
    // The whole file is compared, not searched, so a file that already holds a second HUP does not
    // match.
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::readFile(signals) == "HUP\n"; }, std::chrono::seconds(30)))
        << name << ": " << testing_support::readFile(signals);
  }
  EXPECT_EQ(runner.stop(), 0);
  // Counted after the stop, when the log is complete.
  EXPECT_EQ(testing_support::countOccurrences(runner.stderrText(),
                                              "Successfully notified children of SIGHUP"),
            1u);
}

// The environment a plugin of the launcher was started with.
std::string environmentOf(pid_t pid) {
  std::string text = testing_support::readFile("/proc/" + std::to_string(pid) + "/environ");
  // Entries in /proc/<pid>/environ are separated by NUL bytes. With line feeds instead, and one
  // put in front, each entry can be searched as "\nNAME=value\n", so USER= does not match inside a
  // longer name such as SUDO_USER=.
  std::replace(text.begin(), text.end(), '\0', '\n');
  return "\n" + text;
}

// The Uid: line of /proc/<pid>/status lists the real, effective, saved and file system ids in that
// order, so the second is taken: "Uid: 0 1001 0 1001" gives "1001". The result is empty when there
// is no such line.
std::string effectiveUid(pid_t pid) {
  std::istringstream status(testing_support::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream ids(line.substr(4));
      std::string real;
      std::string effective;
      ids >> real >> effective;
      return effective;
    }
  }
  return std::string();
}

TEST(LauncherPrivileges, RootSwitchesToTheServerUser) {
  VX_REQUIRE_ROOT();
  VX_REQUIRE_ACCOUNT("vx-alice");
  VX_REQUIRE_ACCOUNT("vx-gecos");
  // The HOME of the test process, against which the plugin's is compared when the server user has
  // no home directory.
  const std::string home = std::getenv("HOME") == nullptr ? "" : std::getenv("HOME");
  struct Case {
    std::string user;
    bool homeExists;
  } cases[] = {{"vx-alice", true}, {"vx-gecos", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    struct passwd* account = ::getpwnam(c.user.c_str());
    ASSERT_NE(account, nullptr);
    // Copied into a string because getpwnam returns storage that a later lookup may overwrite.
    const std::string userHome = account->pw_dir;
    // The skip leaves the whole test, so the cases after this one do not run either.
    if (std::filesystem::exists(userHome) != c.homeExists)
      GTEST_SKIP() << "home of " << c.user << " is not as the test fixtures make it";
    LauncherRunner::Options options = programOptions();
    options.serverLines = {"server-user=" + c.user};
    // With the effective user changed the leak checker cannot inspect the process at exit.
    options.environment = {{"LSAN_OPTIONS", "detect_leaks=0"}};
    LauncherRunner runner(options);
    ASSERT_TRUE(runner.start()) << runner.stderrText();
    // The launcher was started as root, so an effective id equal to the account's shows that the
    // switch took place.
    EXPECT_EQ(effectiveUid(runner.pid()), std::to_string(account->pw_uid));
    // The environment is read from the plugin and not from the launcher, since what the plugins
    // inherit is what counts here.
    const pid_t plugin = std::atoi(
        testing_support::readFile(launcher_test::pluginDir(runner, "Local") + "/pid").c_str());
    const std::string environment = environmentOf(plugin);
    EXPECT_NE(environment.find("\nUSER=" + c.user + "\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("\nLOGNAME=" + c.user + "\n"), std::string::npos);
    const std::string warning = "WARNING Home directory '" + userHome + "' for server user '" +
                                c.user +
                                "' does not exist; HOME was not set and plugins may inherit an "
                                "incorrect HOME.";
    if (c.homeExists) {
      EXPECT_NE(environment.find("\nHOME=" + userHome + "\n"), std::string::npos);
      EXPECT_EQ(runner.stderrText().find(warning), std::string::npos);
    } else {
      // USER and LOGNAME change in both cases, but without a home directory HOME keeps the value
      // the launcher was started with, and the warning says so.
      EXPECT_NE(environment.find("\nHOME=" + home + "\n"), std::string::npos) << environment;
      EXPECT_NE(runner.stderrText().find(warning), std::string::npos) << runner.stderrText();
    }
    EXPECT_EQ(runner.stop(), 0) << runner.stderrText();
  }
}

// Whether cgroups can be made depends on the host, so both outcomes pass: either the warning was
// logged, after the error that caused it, or the launcher has moved itself into a cgroup of its
// own. In both it must start, serve and exit with 0.
TEST(LauncherCgroups, EnabledCgroupsAreMadeOrWarnedAbout) {
  VX_REQUIRE_ROOT();
  LauncherRunner::Options options = programOptions();
  options.serverLines = {"enable-cgroups=1"};
  LauncherRunner runner(options);
  ASSERT_TRUE(runner.start()) << runner.stderrText();
  const std::string log = runner.stderrText();
  const std::string warning =
      "WARNING enable-cgroups=1 is configured in launcher.conf, but cgroup initialization failed.";
  const std::string cgroup =
      testing_support::readFile("/proc/" + std::to_string(runner.pid()) + "/cgroup");
  std::string created;
  if (log.find(warning) != std::string::npos) {
    // The failing step was logged before the warning.
    EXPECT_LT(log.find(" ERROR "), log.find(warning)) << log;
    EXPECT_NE(log.find("The launcher will continue without cgroup enforcement"), std::string::npos);
  } else {
    const std::size_t entry = cgroup.find("0::");
    ASSERT_NE(entry, std::string::npos) << cgroup;
    // The cgroup v2 entry has the form "0::<path>". For "0::/a/launcher\n" the entry is at 0 and
    // the line feed at 14, so 14 - 0 - 3 = 11 characters give "/a/launcher"; cutting the suffix
    // below leaves "/a".
    const std::string path = cgroup.substr(entry + 3, cgroup.find('\n', entry) - entry - 3);
    EXPECT_TRUE(path.ends_with("/launcher")) << path;
    created = path.substr(0, path.size() - std::string("/launcher").size());
  }
  EXPECT_EQ(runner.stop(), 0);
  // Still empty when the launcher only warned, and then there is nothing to remove.
  if (!created.empty()) {
    // Leave the host's tree as it was.
    const std::optional<std::string> mount = test_support::cgroups::findWritableV2Mount();
    if (mount) {
      // This must follow the stop, because a cgroup that still holds processes cannot be removed.
      // remove() deletes just the directory, which is what the kernel expects; the control files
      // inside cannot be deleted one by one.
      std::filesystem::remove(*mount + created + "/launcher");
      std::filesystem::remove(*mount + created + "/jobs");
    }
  }
}

}  // namespace
