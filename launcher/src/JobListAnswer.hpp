// The jobs of the launcher's answers as callers see them: each with its cluster-qualified
// encoded id and the cluster that answered, without the plugin message's envelope, and a
// listing's answer joined from every cluster's list.

#ifndef LAUNCHER_JOB_LIST_ANSWER_HPP
#define LAUNCHER_JOB_LIST_ANSWER_HPP

#include <memory>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

namespace job_launcher::plugins {
class JobStateResponse;
}

namespace job_launcher::api::v1 {

// The job as callers see it: the encoded id and the cluster that answered (the first
// "cluster" replaced in place, or one appended). A failed id rewrite is logged (the job as it
// goes out, without its envelope) and the job goes out with the plugin's id. `id` is the
// job's "id" when the response has read it already; with `envelopeLater` the envelope is
// removed afterwards, which changes nothing of what is done here since its names are neither
// "id" nor "cluster".
void presentJob(const std::string& cluster, core::json::Object& job,
                const std::string* id = nullptr, bool envelopeLater = false);

// A cluster's list read as a document, edited in place: what is not an object is left out
// and every job gets its encoded id and cluster. The response's entries hold the ids of the
// leading jobs, read where they are. The envelope stays for joinJobLists.
void presentJobs(const plugins::JobStateResponse& response, core::json::Array& jobs);

// One cluster's answer to a listing as it waits for the others: a list read from its text,
// presented when the answer is written, or a document's list presented as it came.
struct ClusterJobs {
  std::shared_ptr<plugins::JobStateResponse> response;
  core::json::Array jobs;
};

// A cluster's answer, taken over for joinJobLists (a document's list presented here).
ClusterJobs takeClusterJobs(const std::shared_ptr<plugins::JobStateResponse>& response);

// The answer to a listing: the jobs of every cluster's list, in order, without their
// envelopes, as the compact text of one array, written once. A list read from its text is
// copied from it member by member run; one whose ids cannot all be encoded is presented as a
// document instead. The text may be kept for later answers and is never to be changed.
std::shared_ptr<const std::string> joinJobLists(std::vector<ClusterJobs>& lists);

}  // namespace job_launcher::api::v1

#endif  // LAUNCHER_JOB_LIST_ANSWER_HPP
