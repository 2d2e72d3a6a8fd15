#include <conformance/PluginDescription.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <conformance/Session.hpp>

#include <shared_core/system/Crypto.hpp>

#include <core/Base64.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/CryptoTestSupport.hpp>
#include <testing/FakeKubeApi.hpp>
#include <testing/LauncherRunner.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace conformance {

namespace {

core::json::Object configEntry(const std::string& name, const std::string& value) {
  core::json::Object entry;
  entry["name"] = name;
  entry["value"] = value;
  return entry;
}

void writeReadable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0644);
}

// printf's arguments that print `text`: bytes from 0x80 (and the backslash) as octal escapes,
// since the command travels in a JSON body, which must be UTF-8 whatever the text is.
std::string printfArguments(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && c != '\\') {
      escaped += c;
      continue;
    }
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\0%03o", byte);
    escaped += octal;
  }
  return "%b " + crypto_test::quote(escaped);
}

// Prints the job's texts, then waits for the file the finishing step creates (or for its folder
// to go, so that no job outlives its test), and runs what it is to run then.
std::string printAndWaitCommand(const RecipeJob& job) {
  const std::string finish = crypto_test::quote(job.folder + "/finish");
  std::string command = "printf " + printfArguments(job.stdoutText) + "; printf " +
                        printfArguments(job.stderrText) + " >&2; while [ ! -e " + finish +
                        " ] && [ -d " + crypto_test::quote(job.folder) + " ]; do sleep 0.1; done";
  if (!job.then.empty())
    command += "; if [ -e " + finish + " ]; then " + job.then + "; fi";
  return command;
}

// Waits until Slurm reports the figures of the job's batch step. Slurm shows a job as running
// before the step has gathered its first figures, and meanwhile sstat prints a line without
// the memory sizes ("<CPU time>||"), which a resource stream rightly takes as a failed poll.
bool slurmHasFiguresOfTheBatchStep(const RecipeJob& job) {
  const std::string decoded = decodedJobId(job.encodedId);
  if (decoded.find(':') == std::string::npos)
    return false;
  const std::string step = decoded.substr(decoded.find(':') + 1) + ".batch";
  const std::string command =
      "sstat --noheader --format=AveCpu,AveVMSize,AveRSS --parsable2 --job=" +
      crypto_test::quote(step) + " 2>/dev/null";
  return testing_support::waitUntil(
      [&] {
        std::string line = core::testing::runShell(command).output;
        if (!line.empty() && line.back() == '\n')
          line.pop_back();
        // Three texts, none of them empty.
        return std::count(line.begin(), line.end(), '|') == 2 && line.front() != '|' &&
               line.back() != '|' && line.find("||") == std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
}

}  // namespace

std::string decodedJobId(std::string encoded) {
  std::replace(encoded.begin(), encoded.end(), '-', '/');
  std::string decoded;
  if (core::system::crypto::base64Decode(encoded, decoded))
    return std::string();
  return decoded;
}

PluginDescription sdkTestPlugin(const Programs& programs) {
  PluginDescription description;
  description.name = "SdkTestPlugin";
  description.exe = programs.sdkTestPlugin;
  description.clusterType = "Local";
  const std::string drastel = programs.drastel;
  description.configFile = [drastel](const std::string&) {
    return "test-drastel-path=" + drastel + "\n";
  };
  // It leaves cluster information to the SDK, which answers that it is not supported.
  description.clusterInfoStatus = 501;
  description.clusterInfoErrorCode = 1;
  description.jobUser = "vx-alice";
  description.recipe.submission = [](const RecipeJob& job) {
    core::json::Object body;
    body["name"] = std::string("conformance");
    body["user"] = std::string("vx-alice");
    body["command"] = std::string("true");
    body["stdoutFile"] = job.folder + "/stdout";
    body["stderrFile"] = job.folder + "/stderr";
    core::json::Array config;
    config.push_back(configEntry("test-initial-status", "Running"));
    body["config"] = config;
    return body;
  };
  // The plugin runs nothing: the steps write the files the job names.
  description.recipe.run = [](Session&, const RecipeJob& job) {
    writeReadable(job.folder + "/stdout", job.stdoutText);
    writeReadable(job.folder + "/stderr", job.stderrText);
    return true;
  };
  // What the job runs last is run here, into the file the job names.
  description.recipe.finish = [](Session& session, const RecipeJob& job) {
    if (!job.then.empty() && core::testing::runShell("{ " + job.then + "; } >> " +
                                                     crypto_test::quote(job.folder + "/stdout"))
                                     .status != 0)
      return false;
    return session.control(job, "stop").status == 200;
  };
  // Its network answer is a diagnostic error.
  description.networkStatus = 500;
  description.networkErrorCode = 0;
  description.resourceMembers = {"cpuPercent"};
  description.needsRoot = true;
  description.keepsJobsAcrossRestart = false;
  // It answers a control first, then records the new status.
  description.statusAfterAnswer = true;
  return description;
}

PluginDescription localPlugin(const Programs& programs) {
  PluginDescription description;
  description.name = "LocalPlugin";
  description.exe = programs.localPlugin;
  description.clusterType = "Local";
  const std::string drastel = programs.drastel;
  description.configFile = [drastel](const std::string& folder) {
    const std::string users = folder + "/launcher.local.profiles.conf";
    const std::string resources = folder + "/launcher.local.resources.conf";
    writeReadable(users, "");
    writeReadable(resources, "");
    return "unprivileged=1\ndrastel-path=" + drastel +
           "\nsecure-cookie-key-file=" + test_support::launcherCookieKeyFile() +
           "\nprofile-config=" + users + "\nresource-profile-config=" + resources + "\n";
  };
  if (::geteuid() != 0)
    description.serverLines = {"unprivileged=1"};
  description.jobUser = test_support::LauncherRunner::currentUserName();
  const std::string user = description.jobUser;
  description.recipe.submission = [user](const RecipeJob& job) {
    core::json::Object body;
    body["name"] = std::string("conformance");
    body["user"] = user;
    body["command"] = printAndWaitCommand(job);
    body["stdoutFile"] = job.folder + "/stdout";
    body["stderrFile"] = job.folder + "/stderr";
    return body;
  };
  description.recipe.run = [](Session&, const RecipeJob&) { return true; };
  description.recipe.finish = [](Session&, const RecipeJob& job) {
    writeReadable(job.folder + "/finish", "");
    return true;
  };
  description.networkStatus = 200;
  description.networkMembers = {"host", "ipAddresses"};
  description.resourceMembers = {"cpuPercent", "cpuTime", "virtualMemory", "residentMemory"};
  description.exitCode = 0;
  description.needsRoot = false;
  description.keepsJobsAcrossRestart = true;
  // A plugin killed at once finds its jobs at the next start and ends those still running; one
  // that stops because its launcher went away marks them as it stops.
  description.unfinishedAfterPluginKill = {"Killed", "Job killed because the Launcher restarted"};
  description.unfinishedAfterLauncherKill = {"Failed", "Launcher shutting down"};
  return description;
}

PluginDescription slurmPlugin(const Programs& programs) {
  PluginDescription description;
  description.name = "SlurmPlugin";
  description.exe = programs.slurmPlugin;
  description.clusterType = "Slurm";
  const std::string drastel = programs.drastel;
  description.configFile = [drastel](const std::string& folder) {
    const std::string users = folder + "/launcher.slurm.profiles.conf";
    const std::string resources = folder + "/launcher.slurm.resources.conf";
    writeReadable(users, "");
    writeReadable(resources, "");
    // The default output files of each user go below it; the users make their own folders.
    const std::string storage = folder + "/storage";
    std::filesystem::create_directories(storage);
    ::chmod(storage.c_str(), 01777);
    return "slurm-service-user=root\nslurm-update-interval=1\nmax-output-stream-seconds=2\n"
           "plugin-name=conformance-" +
           std::filesystem::path(folder).filename().string() + "\ndrastel-path=" + drastel +
           "\nprofile-config=" + users + "\nresource-profile-config=" + resources +
           "\nuser-storage-path=" + storage + "/{USER}\n";
  };
  description.jobUser = "vx-alice";
  description.recipe.submission = [](const RecipeJob& job) {
    core::json::Object body;
    body["name"] = std::string("conformance");
    body["user"] = std::string("vx-alice");
    body["command"] = printAndWaitCommand(job);
    body["workingDirectory"] = job.folder;
    body["stdoutFile"] = job.folder + "/stdout";
    body["stderrFile"] = job.folder + "/stderr";
    return body;
  };
  description.recipe.run = [](Session&, const RecipeJob& job) {
    return slurmHasFiguresOfTheBatchStep(job);
  };
  description.recipe.finish = [](Session&, const RecipeJob& job) {
    writeReadable(job.folder + "/finish", "");
    return true;
  };
  description.networkStatus = 200;
  description.networkMembers = {"host", "ipAddresses"};
  description.resourceMembers = {"cpuTime", "virtualMemory", "residentMemory"};
  description.exitCode = 0;
  description.needsRoot = true;
  description.needsSlurm = true;
  // Slurm's job states reach the plugin by polling.
  description.statusAfterAnswer = true;
  // Its own output stream completes `max-output-stream-seconds` (2 here) after the job's end
  // whatever is left to relay when the end of output has not been read by then.
  description.casesNotYet = {"OutputStreamFollowsALargeFastOutputToItsEnd"};
  // Slurm keeps the jobs: a job running across a restart is still running afterwards.
  description.keepsJobsAcrossRestart = true;
  description.unfinishedAfterPluginKill = {"Running", ""};
  description.unfinishedAfterLauncherKill = {"Running", ""};
  return description;
}

namespace {

// Started when a session writes the plugin's configuration, so before its launcher, and kept
// as long as the description.
struct KubernetesServices {
  std::unique_ptr<test_support::FakeKubeApi> fake;
};

}  // namespace

PluginDescription kubernetesPlugin(const Programs& programs, const KubernetesSettings& settings) {
  PluginDescription description;
  description.name = "KubernetesPlugin";
  description.exe = programs.kubernetesPlugin;
  description.clusterType = "Kubernetes";
  auto services = std::make_shared<KubernetesServices>();
  description.services = services;
  const std::string script = programs.fakeKubeApi;
  const std::string certs = programs.fakeKubeApiCerts;
  description.configFile = [services, script, certs, settings](const std::string& folder) {
    if (!services->fake)
      services->fake = std::make_unique<test_support::FakeKubeApi>(script, certs);
    std::string authority;
    // Encoding bytes in memory cannot fail.
    (void)core::base64::encode(testing_support::readFile(services->fake->caFile()), &authority);
    // The token file must be private to the server user, which is the test's own user.
    const std::string token = folder + "/kubernetes-token";
    std::ofstream(token) << "test-token\n";
    ::chmod(token.c_str(), 0600);
    const std::string users = folder + "/launcher.kubernetes.profiles.conf";
    const std::string resources = folder + "/launcher.kubernetes.resources.conf";
    writeReadable(users, settings.profiles);
    writeReadable(resources, settings.resources);
    std::string text = "api-url=" + services->fake->url("https") +
                       "\ncertificate-authority=" + authority + "\nauth-token-path=" + token +
                       "\nkubernetes-namespace=default\nprofile-config=" + users +
                       "\nresource-profile-config=" + resources + "\nimage-config=" + folder +
                       "/launcher.kubernetes.images.conf\n";
    for (const std::string& line : settings.lines)
      text += line + "\n";
    return text;
  };
  if (::geteuid() != 0)
    description.serverLines = {"unprivileged=1"};
  description.jobUser = test_support::LauncherRunner::currentUserName();
  const std::string user = description.jobUser;
  description.recipe.submission = [user](const RecipeJob& job) {
    core::json::Object body;
    body["name"] = std::string("conformance");
    body["user"] = user;
    body["command"] = printAndWaitCommand(job);
    core::json::Object container;
    container["image"] = std::string("conformance:1");
    body["container"] = container;
    return body;
  };
  // The fake's pod runs the command as soon as the Job exists.
  description.recipe.run = [](Session&, const RecipeJob&) { return true; };
  description.recipe.finish = [](Session&, const RecipeJob& job) {
    writeReadable(job.folder + "/finish", "");
    return true;
  };
  description.networkMembers = {"host", "ipAddresses", "endpoints"};
  description.resourceMembers = {"cpuPercent", "virtualMemory"};
  description.mixedOutput = true;
  description.exitCode = 0;
  description.needsRoot = false;
  // The jobs are the cluster's: a restarted plugin finds them again, still running.
  description.keepsJobsAcrossRestart = true;
  description.unfinishedAfterPluginKill = {"Running", ""};
  description.unfinishedAfterLauncherKill = {"Running", ""};
  return description;
}

test_support::FakeKubeApi* kubernetesFake(const PluginDescription& description) {
  if (description.clusterType != "Kubernetes" || !description.services)
    return nullptr;
  return std::static_pointer_cast<KubernetesServices>(description.services)->fake.get();
}

}  // namespace conformance
