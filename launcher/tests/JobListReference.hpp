// The launcher's answer to a job listing as it was computed before plugin lists were read
// from their text: every plugin answer parsed into a document, each job edited in place and
// the joined array written again. Kept as the reference the text path is compared with, byte
// for byte (tests) and for speed (benchmarks).

#ifndef LAUNCHER_TESTS_JOB_LIST_REFERENCE_HPP
#define LAUNCHER_TESTS_JOB_LIST_REFERENCE_HPP

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <launcher/ApiResponses.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::api::v1::reference {

using plugins::JobStateResponse;
using plugins::PluginResponse;

inline void referencePresentJob(const std::string& cluster, core::json::Object& job,
                                const std::string* id, bool envelopeLater) {
  if (!(id != nullptr ? replaceJobIdWithEncoded(cluster, *id, &job)
                      : replaceJobIdWithEncoded(cluster, &job))) {
    core::json::Object shown = job;
    if (envelopeLater)
      removeMessageEnvelope(shown);
    core::log::logErrorMessage("Could not replace Job id from JobStateResponse", std::string(),
                               core::log::LogMessageProperties{{"response", shown.write()}},
                               ERROR_LOCATION);
  }
  job.insert("cluster", cluster);
}

inline void referencePresentJobs(const JobStateResponse& response, core::json::Array& jobs) {
  const std::string& cluster = response.getClusterName();
  const std::vector<plugins::Job>& entries = response.getJobEntries();
  std::size_t index = 0;
  for (auto it = jobs.begin(); it != jobs.end(); ++index) {
    core::json::Value value = *it;
    if (!value.isObject()) {
      it = jobs.erase(it);
      continue;
    }
    core::json::Object job = value.getObject();
    referencePresentJob(cluster, job, index < entries.size() ? &entries[index].getId() : nullptr,
                        true);
    ++it;
  }
}

inline core::json::Array referenceJoinJobLists(std::vector<core::json::Array>& lists) {
  core::json::Array all;
  for (core::json::Array& jobs : lists) {
    for (const core::json::Value& value : jobs) {
      core::json::Object job = value.getObject();
      removeMessageEnvelope(job);
    }
    if (all.isEmpty()) {
      all = std::move(jobs);
      continue;
    }
    for (const core::json::Value& job : jobs)
      all.push_back(job);
  }
  return all;
}

// A plugin answer as the launcher read it: parsed, then a response taking the message.
inline std::shared_ptr<JobStateResponse> referenceRead(const std::string& text) {
  core::json::Value value;
  if (value.parse(text) || !value.isObject())
    return nullptr;
  auto response =
      std::dynamic_pointer_cast<JobStateResponse>(PluginResponse::fromJson(value.getObject()));
  return response && response->isValid() ? response : nullptr;
}

using Answers = std::vector<std::pair<std::string, std::string>>;  // cluster, message text

// The reference's answer; empty when some message would not have been taken.
inline std::string referenceAnswer(const Answers& answers) {
  std::vector<core::json::Array> lists;
  for (const auto& [cluster, text] : answers) {
    std::shared_ptr<JobStateResponse> response = referenceRead(text);
    if (!response)
      return std::string();
    response->setClusterName(cluster);
    core::json::Array jobs = response->takeJobs();
    referencePresentJobs(*response, jobs);
    lists.push_back(std::move(jobs));
  }
  return referenceJoinJobLists(lists).write();
}

}  // namespace job_launcher::api::v1::reference

#endif  // LAUNCHER_TESTS_JOB_LIST_REFERENCE_HPP
