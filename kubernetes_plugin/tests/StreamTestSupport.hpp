// What the tests of the job streams share: the real client on the fake API server, pods of a
// job seeded there, recorders of what the streams hand the SDK's callbacks, and a clock the
// test moves.

#ifndef KUBERNETES_PLUGIN_TESTS_STREAM_TEST_SUPPORT_HPP
#define KUBERNETES_PLUGIN_TESTS_STREAM_TEST_SUPPORT_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <kubernetes_plugin/KubernetesOutputStream.hpp>
#include <kubernetes_plugin/KubernetesResourceUtilizationStream.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/StreamSequence.hpp>
#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/Job.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <testing/KubeApiOnFake.hpp>
#include <testing/RecordingCommunicator.hpp>
#include <testing/StreamAcceptance.hpp>
#include <testing/TestPaths.hpp>

#include "TestText.hpp"

namespace stream_test {

using test_text::has;

using job_launcher::impls::Job;
using job_launcher::impls::JobLock;
using job_launcher::impls::JobPtr;

inline constexpr char kContainer[] = "vx-launcher-container";

inline core::json::Object parsed(const std::string& text) {
  core::json::Value value;
  EXPECT_FALSE(value.parse(text)) << text;
  return value.isObject() ? value.getObject() : core::json::Object();
}

// A pod of job `jobName` whose containers are named `containers`.
inline std::string podText(const std::string& name, const std::string& jobName,
                           const std::vector<std::string>& containers = {kContainer}) {
  core::json::Array specContainers;
  for (const std::string& container : containers) {
    core::json::Object entry;
    entry.insert("name", container);
    entry.insert("image", std::string("busybox"));
    specContainers.push_back(entry);
  }
  core::json::Object pod = parsed(R"({"metadata":{},"spec":{},"status":{"phase":"Running"}})");
  core::json::Object metadata;
  metadata.insert("name", name);
  core::json::Object labels;
  labels.insert("job-name", jobName);
  metadata.insert("labels", labels);
  pod.insert("metadata", metadata);
  core::json::Object spec;
  spec.insert("containers", specContainers);
  pod.insert("spec", spec);
  return pod.write();
}

inline JobPtr runningJob(const std::string& id) {
  JobPtr job = std::make_shared<Job>();
  job->id = id;
  job->user = "alice";
  job->status = "Running";
  return job;
}

inline void setStatus(const JobPtr& job, const std::string& status) {
  JobLock lock = job->acquireLock();
  job->status = status;
}

// The fake API server and the real client on it.
struct Cluster {
  Cluster() : fake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS), client(fake, "https", 5) {}

  // The URIs of the requests so far whose path starts with `prefix`.
  std::vector<std::string> requestsTo(const std::string& prefix) {
    return fake.requestUris(prefix);
  }
  std::size_t follows(const std::string& pod) {
    return requestsTo("/api/v1/namespaces/default/pods/" + pod + "/log").size();
  }

  test_support::FakeKubeApi fake;
  kube_test::ApiOnFake client;
};

// Waits for `condition`, checked whenever the recorder changes.
class Waitable {
 public:
  bool waitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
  }

 protected:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// What an output stream hands the SDK: the text of its chunks, their types and numbers, the
// completion and the error callbacks.
class OutputRecorder : public Waitable {
 public:
  job_launcher::impls::OutputStream::DataCallback data() {
    return [this](core::json::Object& chunk, bool complete) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (completed || errors > 0)
        ++afterEnd;
      if (complete) {
        completed = true;
        completeSeqId = chunk["seqId"].getUInt64();
        completeChunk = chunk.write();
      } else {
        output += chunk["output"].getString();
        types.push_back(chunk["outputType"].getString());
        seqIds.push_back(chunk["seqId"].getUInt64());
      }
      changed_.notify_all();
    };
  }
  job_launcher::impls::OutputStream::ErrorCallback error() {
    return [this]() {
      std::lock_guard<std::mutex> guard(mutex_);
      ++errors;
      changed_.notify_all();
    };
  }
  std::size_t outputSize() {
    std::lock_guard<std::mutex> guard(mutex_);
    return output.size();
  }
  bool waitForOutput(std::size_t size) {
    return waitFor([&] { return output.size() >= size; });
  }
  bool waitForEnd() {
    return waitFor([&] { return completed || errors > 0; });
  }

  // Read once the stream has ended.
  std::string output;
  std::vector<std::string> types;
  std::vector<std::uint64_t> seqIds;
  bool completed = false;
  std::uint64_t completeSeqId = 0;
  std::string completeChunk;
  int errors = 0;
  int afterEnd = 0;
};

// What a resource stream hands the SDK: each sample's JSON text and complete flag, with the
// request numbers it went to.
class SampleRecorder : public Waitable {
 public:
  struct Sample {
    std::string json;
    bool complete = false;
    std::vector<job_launcher::plugins::StreamSequence> sequences;
  };

  job_launcher::impls::ResourceUtilizationStream::DataCallback data() {
    return [this](const std::vector<job_launcher::plugins::StreamSequence>& sequences,
                  core::json::Object& sample, bool complete) {
      std::lock_guard<std::mutex> guard(mutex_);
      samples.push_back({sample.write(), complete, sequences});
      changed_.notify_all();
    };
  }
  std::vector<Sample> taken() {
    std::lock_guard<std::mutex> guard(mutex_);
    return samples;
  }
  bool waitForSamples(std::size_t count) {
    return waitFor([&] { return samples.size() >= count; });
  }

  std::vector<Sample> samples;
};

// A UTC clock that the test moves, and that moves `step` seconds on every reading.
class TestClock {
 public:
  explicit TestClock(int step = 0) : step_(step) {}
  job_launcher::impls::kubernetes::KubernetesOutputStream::Clock clock() {
    return [this]() {
      return boost::posix_time::ptime(boost::gregorian::date(2030, 1, 1)) +
             boost::posix_time::seconds(seconds_.fetch_add(step_));
    };
  }
  void advance(int seconds) { seconds_ += seconds; }

 private:
  const int step_;
  std::atomic<int> seconds_{0};
};

// Manual timers of a stream, the newest last.
class Timers {
 public:
  job_launcher::impls::kubernetes::KubernetesOutputStream::TimerFactory factory() {
    return [this](boost::asio::io_context&) {
      auto timer = std::make_shared<kube_test::ManualTimer>();
      std::lock_guard<std::mutex> guard(mutex_);
      made_.push_back(timer);
      return timer;
    };
  }
  std::shared_ptr<kube_test::ManualTimer> last() {
    std::lock_guard<std::mutex> guard(mutex_);
    return made_.empty() ? nullptr : made_.back();
  }
  bool waitArmed() {
    return test_support::FakeKubeApi::waitFor([this] {
      auto timer = last();
      return timer && timer->armed();
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<kube_test::ManualTimer>> made_;
};

// The SDK's request handling with the two Kubernetes streams behind it, created as the
// plugin's job API creates them, answering into a recording communicator.
class StreamsApi : public job_launcher::impls::ApiBase {
 public:
  StreamsApi(std::shared_ptr<test_support::RecordingCommunicator> communicator,
             std::shared_ptr<job_launcher::impls::kubernetes::IKubernetesApi> kubernetesApi)
      : ApiBase(communicator), kubernetesApi_(std::move(kubernetesApi)) {}

  void addJob(const JobPtr& job) { jobRepository_->addJob(job); }
  // A status change as the watcher makes it: the SDK's output requests of the job hear of it.
  void updateStatus(const JobPtr& job, const std::string& status) {
    JobLock lock = job->acquireLock();
    jobStatusNotifier_->updateJobStatus(
        lock, job, status, boost::posix_time::microsec_clock::universal_time(), "", "");
  }

 protected:
  std::shared_ptr<job_launcher::impls::JobStatusNotifier> createJobStatusNotifier() override {
    return std::make_shared<job_launcher::impls::JobStatusNotifier>();
  }
  std::shared_ptr<job_launcher::impls::JobRepository> createJobRepository() override {
    return std::make_shared<job_launcher::impls::JobRepository>();
  }
  std::shared_ptr<job_launcher::impls::OutputStream> createJobOutputStream(
      const std::shared_ptr<job_launcher::plugins::JobOutputRequest>& request,
      JobPtr job) override {
    std::weak_ptr<ApiBase> weak = weak_from_this();
    const std::uint64_t requestId = request->getRequestId();
    const std::string jobId = job->id;
    bool finished = false;
    {
      JobLock lock = job->acquireLock();
      finished = job_launcher::impls::isFinalJobStatus(job->status);
    }
    return std::make_shared<job_launcher::impls::kubernetes::KubernetesOutputStream>(
        jobId, kubernetesApi_, 180, finished, job,
        [weak, requestId, jobId](core::json::Object& output, bool complete) {
          onOutputDataCallback(weak, requestId, jobId, output, complete);
        },
        [weak, requestId, jobId]() { onOutputErrorCallback(weak, requestId, jobId); });
  }
  std::shared_ptr<job_launcher::impls::ResourceUtilizationStream>
  createJobResourceUtilizationStream(
      const std::shared_ptr<job_launcher::plugins::JobResourceUtilizationRequest>& request,
      JobPtr job) override {
    std::weak_ptr<ApiBase> weak = weak_from_this();
    const std::uint64_t requestId = request->getRequestId();
    const std::string jobId = job->id;
    return std::make_shared<job_launcher::impls::kubernetes::KubernetesResourceUtilizationStream>(
        jobId, requestId, kubernetesApi_,
        [weak, requestId, jobId](
            const std::vector<job_launcher::plugins::StreamSequence>& sequences,
            core::json::Object& sample, bool complete) {
          onResourceDataCallback(weak, requestId, jobId, sequences, sample, complete);
        });
  }

 private:
  std::shared_ptr<job_launcher::impls::kubernetes::IKubernetesApi> kubernetesApi_;
};

// The responses the communicator has recorded by now, kept across calls.
class Responses {
 public:
  explicit Responses(std::shared_ptr<test_support::RecordingCommunicator> communicator)
      : communicator_(std::move(communicator)) {}
  // Waits until `condition` holds for the responses so far (the SDK's acceptances of the
  // streams, which carry nothing else, are only counted).
  bool waitFor(const std::function<bool(const std::vector<core::json::Object>&)>& condition) {
    return test_support::FakeKubeApi::waitFor([&] {
      for (core::json::Object& response : communicator_->take()) {
        if (test_support::isStreamAcceptance(response))
          ++acceptances_;
        else
          seen_.push_back(response);
      }
      return condition(seen_);
    });
  }
  const std::vector<core::json::Object>& seen() const { return seen_; }
  int acceptances() const { return acceptances_; }

 private:
  std::shared_ptr<test_support::RecordingCommunicator> communicator_;
  std::vector<core::json::Object> seen_;
  int acceptances_ = 0;
};

}  // namespace stream_test

#endif  // KUBERNETES_PLUGIN_TESTS_STREAM_TEST_SUPPORT_HPP
