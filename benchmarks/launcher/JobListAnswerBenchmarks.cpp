// A Local plugin's answer to GET /v1/jobs with 1,000 jobs (about 550 bytes each, as the plugin
// SDK writes them) turned into the caller's answer: read from its text and copied into the
// answer (ours), beside the document way the launcher took before (the reference: the message
// parsed, each job edited in place, the joined array written again). Both from the message
// text the plugin sent to the answer's text (ours also copies the message first, as the
// launcher hands its text over); one cluster. "OursAgain" is the same list asked for again:
// the same jobs in a new envelope, read after the one before as the launcher keeps it.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include <launcher_protocol/JobListText.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include "JobListAnswer.hpp"
#include "JobListReference.hpp"

namespace {

namespace v1 = job_launcher::api::v1;
using job_launcher::plugins::JobListText;
using job_launcher::plugins::JobStateResponse;

std::string localJob(int index) {
  const std::string id = "pA3xQ" + std::to_string(100000 + index) + "zKd0w9Xq";
  return R"({"id":")" + id +
         R"(","name":"load","user":"vexmoor-server","queues":[],"workingDirectory":"",)"
         R"("host":"devhost","status":"Finished","pid":)" +
         std::to_string(20000 + index) +
         R"(,"exitCode":0,"command":"true","exe":"","stdoutFile":"",)"
         R"("stderrFile":"","stdin":"","args":[],"environment":[],"placementConstraints":[],)"
         R"("lastUpdateTime":"2026-12-28T03:15:01.250713Z","submissionTime":)"
         R"("2026-12-28T03:15:01.018236Z","exposedPorts":[],"mounts":[],"config":[],)"
         R"("resourceLimits":[{"type":"cpuCount","value":"1"},{"type":"memory","value":"512"}],)"
         R"("tags":[],"metadata":{},"resourceProfile":"custom","systemJob":false,)"
         R"("instanceId":""})";
}

std::string listMessage(int requestId) {
  static const std::string jobs = [] {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i)
      text += (i == 0 ? "" : ",") + localJob(i);
    return text + "]";
  }();
  return R"({"messageType":2,"requestId":)" + std::to_string(requestId) +
         R"(,"responseId":77,"jobs":)" + jobs + "}";
}

const std::string& listMessage() {
  static const std::string text = [] {
    // As the launcher sets it at start: freed large buffers stay in the heap for the next.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return listMessage(41);
  }();
  return text;
}

void BM_ListingAnswer_Reference(benchmark::State& state) {
  const v1::reference::Answers answers = {{"Local", listMessage()}};
  for (auto _ : state)
    benchmark::DoNotOptimize(v1::reference::referenceAnswer(answers));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listMessage().size()));
}
BENCHMARK(BM_ListingAnswer_Reference)->Unit(benchmark::kMicrosecond);

// One message turned into the caller's answer as the launcher does it, read after `previous`
// when there is one; the list read, or null (the benchmark then stops with an error).
std::shared_ptr<const JobListText> answerOnce(benchmark::State& state, std::string text,
                                              const JobListText* previous) {
  std::shared_ptr<const JobListText> list = JobListText::read(std::move(text), previous);
  if (!list) {
    state.SkipWithError("the list is not read from its text");
    return nullptr;
  }
  auto response = std::make_shared<JobStateResponse>(list);
  response->setClusterName("Local");
  std::vector<v1::ClusterJobs> lists{v1::takeClusterJobs(response)};
  benchmark::DoNotOptimize(v1::joinJobLists(lists));
  return list;
}

void BM_ListingAnswer_Ours(benchmark::State& state) {
  for (auto _ : state) {
    if (!answerOnce(state, listMessage(), nullptr))
      return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listMessage().size()));
}
BENCHMARK(BM_ListingAnswer_Ours)->Unit(benchmark::kMicrosecond);

void BM_ListingAnswer_OursAgain(benchmark::State& state) {
  const std::string messages[] = {listMessage(), listMessage(42)};
  std::shared_ptr<const JobListText> last;
  std::size_t round = 0;
  for (auto _ : state) {
    last = answerOnce(state, messages[round++ % 2], last.get());
    if (!last)
      return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listMessage().size()));
}
BENCHMARK(BM_ListingAnswer_OursAgain)->Unit(benchmark::kMicrosecond);

}  // namespace
