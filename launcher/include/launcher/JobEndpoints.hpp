// The job endpoints. Five answer with one JSON document (submit, list across clusters, one job,
// control, network); four answer with a stream of chunks, one JSON object and a line feed each
// (status of all jobs, status of one job, output, resource use). Each hands one plugin request
// to the plugin manager with callbacks bound to the request's context and answers from them.
//
// Job ids leave as the cluster-qualified encoded id and come back in that form as {jobId}.
// A stream sends its status line and headers as soon as it is accepted (the plugin's first
// response, which may carry nothing else; at once for the status of every job). It ends with
// the terminating chunk only when the plugin completes it (output, resource use). It ends
// without it, cut, for any other reason: its plugin ended or failed it, the launcher stops, or
// the caller goes away (the plugin is told to cancel it) or is dropped for not reading. An
// error before the head gives the caller the JSON error instead. One caller holds at most
// the streams and waiting bytes its share allows (StreamShares): a stream above the count is
// refused with 429.

#ifndef LAUNCHER_JOB_ENDPOINTS_HPP
#define LAUNCHER_JOB_ENDPOINTS_HPP

#include <map>
#include <memory>
#include <string>

namespace job_launcher {
class RoutingConnectionContext;
}

namespace job_launcher::plugins {
class StreamHandle;
}

namespace job_launcher::api::v1 {

using JobContext = std::shared_ptr<RoutingConnectionContext>;
using JobPathParams = std::map<std::string, std::string>;

// POST /jobs: the body is the job; its "cluster" names where it goes.
void createJob(const JobContext& context);
// GET /jobs: every cluster's jobs; "startTime", "endTime", "status" (split at "|"), "fields"
// (split at ",") and each "tag" are passed to the plugins as given, once each is known to be
// text (else 400 naming it).
void getJobs(const JobContext& context);
// GET /jobs/{jobId}, with "fields".
void getJob(const JobContext& context, const JobPathParams& params);
// POST /jobs/{jobId}/control: {"operation": suspend, resume, stop, kill or cancel}.
void controlJob(const JobContext& context, const JobPathParams& params);
// GET /jobs/{jobId}/network.
void getJobNetwork(const JobContext& context, const JobPathParams& params);

// GET /jobs/status: the status changes of every job of every cluster the caller may use.
void getJobStatuses(const JobContext& context);
// GET /jobs/{jobId}/status.
void getJobStatus(const JobContext& context, const JobPathParams& params);
// GET /jobs/{jobId}/output with "type" stdout, stderr or both (the default).
void getJobOutput(const JobContext& context, const JobPathParams& params);
// GET /jobs/{jobId}/resourceUtilization.
void getJobResourceUtilization(const JobContext& context, const JobPathParams& params);

// The close handler of every stream: logs "Streaming connection closed" at DEBUG and releases
// the stream's handle, which cancels the stream in the plugin when it was the last reference.
void connectionClosedCallback(const JobContext& context,
                              std::shared_ptr<plugins::StreamHandle>& handle);

}  // namespace job_launcher::api::v1

#endif  // LAUNCHER_JOB_ENDPOINTS_HPP
