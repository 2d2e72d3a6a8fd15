// Pieces of launcher.conf and plugin scripts for the tests that run the built launcher.

#ifndef LAUNCHER_TESTS_LAUNCHER_PROGRAM_SUPPORT_HPP
#define LAUNCHER_TESTS_LAUNCHER_PROGRAM_SUPPORT_HPP

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/LauncherRunner.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

namespace launcher_test {

inline test_support::LauncherRunner::Options launcherOptions(
    const std::string& launcher, const std::string& signingKey,
    test_support::LauncherTransport transport = test_support::LauncherTransport::Tcp) {
  test_support::LauncherRunner::Options options;
  options.launcherPath = launcher;
  options.signingKeyPath = signingKey;
  options.transport = transport;
  return options;
}

inline std::string clusterSection(const std::string& name, const std::string& exe,
                                  const std::string& type = "Local") {
  return "[cluster]\nname=" + name + "\ntype=" + type + "\nexe=" + exe + "\n";
}

// The scripted plugin of cluster `name` keeps its script and records here.
inline std::string pluginDir(const test_support::LauncherRunner& runner, const std::string& name) {
  return runner.dir() + "/scratch/" + name;
}

inline void writePluginScript(const test_support::LauncherRunner& runner, const std::string& name,
                              const std::string& json) {
  std::filesystem::create_directories(pluginDir(runner, name));
  std::ofstream(pluginDir(runner, name) + "/script.json") << json;
}

// A scripted-plugin action answering the request with `response` ("$requestId" is replaced).
inline std::string answerWith(const job_launcher::plugins::PluginResponse& response) {
  core::json::Object frame = response.toJson();
  frame["requestId"] = std::string("$requestId");
  return "{\"frame\":" + frame.write() + "}";
}

// A script that answers every cluster-information request with `queue` as its only queue.
inline std::string clusterInfoScript(const std::string& queue) {
  core::json::Array queues;
  queues.push_back(queue);
  return "{\"requests\":{\"9\":[" +
         answerWith(
             job_launcher::plugins::ClusterInfoResponse(0, 1, false, queues, {}, {}, {}, {})) +
         "]}}";
}

// The messages the scripted plugin of cluster `name` has read, of message type `type`, in
// order.
inline std::vector<core::json::Object> pluginFrames(const test_support::LauncherRunner& runner,
                                                    const std::string& name, int type) {
  std::vector<core::json::Object> frames;
  std::ifstream lines(pluginDir(runner, name) + "/frames");
  std::string line;
  while (std::getline(lines, line)) {
    core::json::Object record;
    core::json::Object message;
    if (record.parse(line) || message.parse(record["frame"].getString()))
      continue;
    if (message["messageType"].getInt() == type)
      frames.push_back(message);
  }
  return frames;
}

// Calls `visit`(process id, command name, parent id) for every process that is not a zombie,
// until it returns true.
template <typename Visit>
void visitLiveProcesses(const Visit& visit) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string stat = testing_support::readFile("/proc/" + pid + "/stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state != 'Z' && visit(static_cast<pid_t>(std::atoi(pid.c_str())),
                              stat.substr(open + 1, close - open - 1), ppid))
      return;
  }
}

// The running child process of `parent` whose command name starts with `name`; -1 when none.
inline pid_t childNamed(pid_t parent, const std::string& name) {
  pid_t found = -1;
  visitLiveProcesses([&](pid_t pid, const std::string& comm, pid_t ppid) {
    if (ppid != parent || comm.compare(0, std::min(comm.size(), name.size()), name) != 0)
      return false;
    found = pid;
    return true;
  });
  return found;
}

// The processes whose command line names something inside `dir`: the plugins of a launcher
// run by a runner of that folder (their scratch paths lie in it).
inline std::vector<pid_t> processesNaming(const std::string& dir) {
  std::vector<pid_t> found;
  visitLiveProcesses([&](pid_t pid, const std::string&, pid_t) {
    if (testing_support::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(dir) !=
        std::string::npos)
      found.push_back(pid);
    return false;
  });
  return found;
}

// Launches `runner`'s launcher, waits until `starting` holds while its plugins start, and
// stops it with `signal`: it exits 0 as after any stop, and nothing it started is left.
inline void expectStopDuringStartUp(test_support::LauncherRunner& runner, int signal,
                                    const std::function<bool()>& starting) {
  runner.launch();
  ASSERT_TRUE(testing_support::waitUntil([&] { return starting() || runner.exited(); },
                                         std::chrono::seconds(120)))
      << runner.stderrText();
  ASSERT_FALSE(runner.exited()) << runner.stderrText();
  ::kill(runner.pid(), signal);
  EXPECT_EQ(runner.waitForExit(std::chrono::seconds(120)), 0) << runner.stderrText();
  const std::string log = runner.stderrText();
  EXPECT_NE(log.find("Received signal [signal: " + std::to_string(signal) + "]"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Job Launcher exiting..."), std::string::npos) << log;
  EXPECT_TRUE(testing_support::waitUntil([&] { return processesNaming(runner.dir()).empty(); },
                                         std::chrono::seconds(30)));
}

inline core::json::Value parseBody(const test_support::LauncherResponse& response) {
  core::json::Value value;
  static_cast<void>(value.parse(response.body));
  return value;
}

}  // namespace launcher_test

#endif  // LAUNCHER_TESTS_LAUNCHER_PROGRAM_SUPPORT_HPP
