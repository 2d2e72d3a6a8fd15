// Pieces of launcher.conf and plugin scripts for the tests that run the built launcher.

#ifndef LAUNCHER_TESTS_LAUNCHER_PROGRAM_SUPPORT_HPP
#define LAUNCHER_TESTS_LAUNCHER_PROGRAM_SUPPORT_HPP

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/LauncherRunner.hpp>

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

inline core::json::Value parseBody(const test_support::LauncherResponse& response) {
  core::json::Value value;
  static_cast<void>(value.parse(response.body));
  return value;
}

}  // namespace launcher_test

#endif  // LAUNCHER_TESTS_LAUNCHER_PROGRAM_SUPPORT_HPP
