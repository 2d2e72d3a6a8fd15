#include "JobListAnswer.hpp"

#include <launcher/ApiResponses.hpp>
#include <launcher_protocol/JobListText.hpp>
#include <launcher_protocol/LauncherUtils.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

namespace job_launcher::api::v1 {

namespace {

// Appends each job of a presented document's list, without its envelope, to the answer's text
// ("[" and the jobs before, each followed by nothing: the caller closes the list).
void appendJobs(core::json::Array& jobs, std::string* answer) {
  for (const core::json::Value& value : jobs) {
    core::json::Object job = value.getObject();
    removeMessageEnvelope(job);
    if (answer->size() > 1)
      answer->push_back(',');
    answer->append(job.write());
  }
}

// Appends the jobs of a list read from its text as presentJobs and the envelope's removal
// would leave them, copied from the text: each job's members in order, its "id" replaced by
// the encoded id, its "cluster" by the cluster's name (or one appended), and the envelope's
// names left out. False, with the answer as it was, when an id cannot be encoded (the
// document's way logs it).
bool writeJobsFromText(const plugins::JobListText& list, const std::string& cluster,
                       std::string* answer) {
  using Kind = plugins::JobListText::MemberKind;
  const char* const text = list.jobsText().data();
  // What the document's writer writes for the replaced members. Encoded ids are Base64 with
  // "-" for "/", which no JSON string escapes.
  const std::string clusterMember = "\"cluster\":" + core::json::Value(cluster).write();
  const std::size_t mark = answer->size();
  std::string idScratch;
  std::string encodeScratch;
  for (const plugins::JobListText::JobText& job : list.jobs()) {
    if (answer->size() > 1)
      answer->push_back(',');
    answer->push_back('{');
    const std::size_t open = answer->size();
    auto piece = [&](const char* begin, std::size_t size) {
      if (answer->size() != open)
        answer->push_back(',');
      answer->append(begin, size);
    };
    // From just after the '{', and after each member from just after the ',' that follows it.
    std::size_t at = job.begin + 1;
    const std::size_t close = job.end - 1;
    bool hasCluster = false;
    for (std::size_t i = job.firstMember; i < job.firstMember + job.memberCount; ++i) {
      const plugins::JobListText::Member& member = list.members()[i];
      if (member.begin > at)
        piece(text + at, member.begin - 1 - at);
      if (member.kind == Kind::Id) {
        piece("\"id\":\"", 6);
        if (!util::appendEncodedJobId(cluster, list.id(job, &idScratch), &encodeScratch, answer)) {
          answer->resize(mark);
          return false;
        }
        answer->push_back('"');
      } else if (member.kind == Kind::Cluster) {
        piece(clusterMember.data(), clusterMember.size());
        hasCluster = true;
      }
      at = member.end + 1;
    }
    if (at < close)
      piece(text + at, close - at);
    if (!hasCluster)
      piece(clusterMember.data(), clusterMember.size());
    answer->push_back('}');
  }
  return true;
}

// The cluster's jobs as a whole answer ("[" and the jobs, each written as writeJobsFromText
// writes it, then "]"), kept with the list's reading for every list with the same jobs' text,
// for the cluster it was made for. Null when an id cannot be encoded.
std::shared_ptr<const std::string> presentedFromText(const plugins::JobStateResponse& response) {
  const plugins::JobListText& list = *response.getListText();
  const std::string& cluster = response.getClusterName();
  if (std::shared_ptr<const std::string> made = list.madeFromJobs(cluster))
    return made;
  std::string answer = "[";
  if (!writeJobsFromText(list, cluster, &answer))
    return nullptr;
  answer.push_back(']');
  auto made = std::make_shared<const std::string>(std::move(answer));
  list.keepMadeFromJobs(cluster, made);
  return made;
}

// Appends the presented jobs of a list read from its text. False, with the answer as it was,
// when an id cannot be encoded.
bool appendJobsFromText(const plugins::JobStateResponse& response, std::string* answer) {
  const std::shared_ptr<const std::string> made = presentedFromText(response);
  if (!made)
    return false;
  if (made->size() > 2) {
    if (answer->size() > 1)
      answer->push_back(',');
    answer->append(*made, 1, made->size() - 2);
  }
  return true;
}

}  // namespace

// The job as callers see it: the encoded id and the cluster that answered. A failed id
// rewrite is logged (the job as it goes out, without its envelope) and the job goes out with
// the plugin's id. `id` is the job's "id" when the response has read it already; with
// `envelopeLater` the envelope is removed afterwards, which changes nothing of what is done
// here since its names are neither "id" nor "cluster".
void presentJob(const std::string& cluster, core::json::Object& job, const std::string* id,
                bool envelopeLater) {
  if (!(id != nullptr ? replaceJobIdWithEncoded(cluster, *id, &job)
                      : replaceJobIdWithEncoded(cluster, &job))) {
    core::json::Object shown = job;
    if (envelopeLater)
      removeMessageEnvelope(shown);
    core::log::logErrorMessage("Could not replace Job id from JobStateResponse", std::string(),
                               core::log::LogMessageProperties{{"response", shown.write()}},
                               ERROR_LOCATION);
  }
  // The first "cluster" is replaced in place, or one is appended.
  job.insert("cluster", cluster);
}

// A cluster's list, edited in place: what is not an object is left out and every job gets its
// encoded id and cluster. The response's entries hold the ids of the leading jobs, read where
// they are. The envelope stays for joinJobLists.
void presentJobs(const plugins::JobStateResponse& response, core::json::Array& jobs) {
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
    presentJob(cluster, job, index < entries.size() ? &entries[index].getId() : nullptr, true);
    ++it;
  }
}

ClusterJobs takeClusterJobs(const std::shared_ptr<plugins::JobStateResponse>& response) {
  ClusterJobs cluster;
  if (response->getListText()) {
    cluster.response = response;
  } else {
    // Nothing reads the response after this: its jobs are handed over whole.
    cluster.jobs = response->takeJobs();
    presentJobs(*response, cluster.jobs);
  }
  return cluster;
}

// The answer to a listing: the jobs of every cluster's list, in the order the clusters
// answered, without their envelopes, written once into the answer's text (one cluster's list
// read from its text is the answer kept with it).
std::shared_ptr<const std::string> joinJobLists(std::vector<ClusterJobs>& lists) {
  if (lists.size() == 1 && lists.front().response) {
    if (std::shared_ptr<const std::string> made = presentedFromText(*lists.front().response))
      return made;
  }
  std::size_t size = 2;
  for (const ClusterJobs& cluster : lists) {
    if (cluster.response)
      size += cluster.response->getListText()->text().size() +
              64 * cluster.response->getListText()->jobs().size();
  }
  std::string answer;
  answer.reserve(size);
  answer.push_back('[');
  for (ClusterJobs& cluster : lists) {
    if (cluster.response && !appendJobsFromText(*cluster.response, &answer)) {
      cluster.jobs = cluster.response->takeJobs();
      presentJobs(*cluster.response, cluster.jobs);
      cluster.response.reset();
    }
    if (!cluster.response)
      appendJobs(cluster.jobs, &answer);
  }
  answer.push_back(']');
  return std::make_shared<const std::string>(std::move(answer));
}

}  // namespace job_launcher::api::v1
