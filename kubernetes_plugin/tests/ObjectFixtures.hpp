// The fixture jobs of tests/objects: each file holds a job, its plugin attributes, the builder
// flags and the golden objects built from it.

#ifndef KUBERNETES_PLUGIN_TESTS_OBJECT_FIXTURES_HPP
#define KUBERNETES_PLUGIN_TESTS_OBJECT_FIXTURES_HPP

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <plugin_sdk/Job.hpp>

#include <shared_core/json/JsonReadObject.hpp>

#include <testing/TestPaths.hpp>

namespace kube_fixtures {

// The .json files of `directory` (the tests' VX_OBJECT_FIXTURES), sorted.
inline std::vector<std::string> objectFixtureFiles(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".json")
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The fixture's "job" with its "pluginData" strings; a fixture that cannot be read fails the
// current test and gives a null job.
inline job_launcher::impls::JobPtr fixtureJob(const core::json::Object& fixture) {
  core::json::Object jobJson;
  core::json::Object pluginData;
  job_launcher::impls::JobPtr job;
  core::Error error = core::json::readObject(fixture, "job", jobJson, "pluginData", pluginData);
  if (!error)
    error = job_launcher::impls::Job::fromJson(jobJson, &job, false);
  EXPECT_FALSE(error) << error.asString();
  if (error)
    return nullptr;
  for (const core::json::Object::Member& member : pluginData)
    job->pluginData[member.getName()] = member.getValue().getString();
  return job;
}

}  // namespace kube_fixtures

#endif  // KUBERNETES_PLUGIN_TESTS_OBJECT_FIXTURES_HPP
