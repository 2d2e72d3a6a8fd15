// The launcher's cancel of a stream handled at the same moment as the request that opens it,
// on two threads, as the communicator hands every request to a thread of its own: whichever
// runs first, the stream ends up closed and nothing of it stays registered or running.

#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>
#include <plugin_sdk/OutputStream.hpp>
#include <plugin_sdk/ResourceUtilizationStream.hpp>

#include <testing/RecordingCommunicator.hpp>

#include "ApiTestSupport.hpp"

namespace {

using namespace job_launcher::impls;
namespace plugins = job_launcher::plugins;

// Stands in for a real output stream and only counts: init() reports success without starting
// anything, and stop() records that it was called. The counters are atomic because the opening and
// the cancelling thread can reach the same stream at once.
class CountedOutputStream : public OutputStream {
 public:
  using OutputStream::OutputStream;
  core::Error init() override {
    ++inits;
    return core::Success();
  }
  // Left empty so that ending the stream shows up in the counters only through stop().
  void endStream() override {}
  std::atomic<int> inits{0};
  std::atomic<int> stops{0};

 protected:
  void stop() override { ++stops; }
};

// Counts only stop(), as the test expects exactly one for each resource stream that was created,
// whichever request was handled first.
class CountedResourceStream : public ResourceUtilizationStream {
 public:
  using ResourceUtilizationStream::ResourceUtilizationStream;
  core::Error init() override { return core::Success(); }
  std::atomic<int> stops{0};

 protected:
  void stop() override { ++stops; }
};

// Replaces the stream factories with ones that hand out counting streams and keep a shared_ptr to
// each. The counts can therefore still be read after the Api has dropped its own reference.
class RacingApi : public test_support::InProcessApi {
 public:
  using InProcessApi::InProcessApi;

  // The fields are filled in before addJob() makes the job visible to others, so no job lock is
  // taken here.
  JobPtr addRunningJob(const std::string& id) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->user = "alice";
    job->status = "Running";
    jobRepository_->addJob(job);
    return job;
  }
  void setStatus(const JobPtr& job, const std::string& status) {
    JobLock lock = job->acquireLock();
    jobStatusNotifier_->updateJobStatus(lock, job, status,
                                        boost::posix_time::microsec_clock::universal_time(),
                                        std::string(), std::string());
  }
  // Output streams, their subscriptions and resource streams still registered.
  std::string registered() {
    std::string text;
    {
      // Each pair of containers is read under its own mutex, and the first lock ends with its
      // block before the second is taken, so this method never holds both. With nothing registered
      // the text is "0 0 0".
      std::shared_lock<std::shared_mutex> lock(outputStreamsMutex_);
      text = std::to_string(outputStreams_.size()) + " " +
             std::to_string(outputStatusSubscriptions_.size());
    }
    std::shared_lock<std::shared_mutex> lock(resourceStreamsMutex_);
    return text + " " + std::to_string(resourceStreams_.size());
  }

  // Guards the two vectors below, which the factories fill from whichever thread handles the
  // opening request.
  std::mutex mutex;
  std::vector<std::shared_ptr<CountedOutputStream>> outputs;
  std::vector<std::shared_ptr<CountedResourceStream>> resources;

 protected:
  std::shared_ptr<OutputStream> createJobOutputStream(
      const std::shared_ptr<plugins::JobOutputRequest>&, JobPtr) override {
    auto stream = std::make_shared<CountedOutputStream>([](core::json::Object&, bool) {}, [] {});
    std::lock_guard<std::mutex> lock(mutex);
    outputs.push_back(stream);
    return stream;
  }
  std::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(
      const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr) override {
    auto stream = std::make_shared<CountedResourceStream>(
        request->getRequestId(), communicator_->ioContext(),
        [](const std::vector<plugins::StreamSequence>&, core::json::Object&, bool) {});
    std::lock_guard<std::mutex> lock(mutex);
    resources.push_back(stream);
    return stream;
  }
};

// Runs the two requests on two threads released together.
template <typename Request>
void race(test_support::RecordingCommunicator& communicator, std::shared_ptr<Request> open,
          std::shared_ptr<Request> cancel) {
  // Neither thread dispatches until both have arrived, so the time it takes to create the second
  // thread gives the first no head start. The order after that is left to the scheduler.
  std::barrier start(2);
  std::thread opener([&] {
    start.arrive_and_wait();
    communicator.dispatch(open);
  });
  std::thread canceller([&] {
    start.arrive_and_wait();
    communicator.dispatch(cancel);
  });
  // Both threads use this function's locals by reference, so they must have ended before it
  // returns.
  opener.join();
  canceller.join();
}

TEST(ApiStreamConcurrency, ACancelRacingItsOpenLeavesNoStream) {
  auto communicator = std::make_shared<test_support::RecordingCommunicator>();
  auto api =
      std::make_shared<RacingApi>(communicator, std::make_shared<test_support::CurrentUser>(true));
  ASSERT_FALSE(api->init());
  const JobPtr job = api->addRunningJob("j1");
  // One run shows one interleaving only, so the race is repeated to meet both orders and the steps
  // in between.
  constexpr std::uint64_t kRounds = 200;
  // An open and its cancel share a request id, while the three kinds of stream use separate
  // ranges: round 1 takes 1, 201 and 401, round 200 takes 200, 400 and 600.
  for (std::uint64_t id = 1; id <= kRounds; ++id) {
    race(*communicator, std::make_shared<plugins::JobOutputRequest>(id, "", "*", "j1", "j1", 2),
         std::make_shared<plugins::JobOutputRequest>(id, "", "*", "j1", "j1", true));
    race(*communicator,
         std::make_shared<plugins::JobResourceUtilizationRequest>(kRounds + id, "", "*", "j1", "j1",
                                                                  false),
         std::make_shared<plugins::JobResourceUtilizationRequest>(kRounds + id, "", "*", "j1", "j1",
                                                                  true));
    race(*communicator,
         std::make_shared<plugins::JobStatusRequest>(2 * kRounds + id, "", "*", "j1", "j1", false),
         std::make_shared<plugins::JobStatusRequest>(2 * kRounds + id, "", "*", "j1", "j1", true));
  }
  EXPECT_EQ(api->registered(), "0 0 0");
  std::lock_guard<std::mutex> lock(api->mutex);
  // Every open creates its output stream, even when the cancel was handled before it.
  EXPECT_EQ(api->outputs.size(), kRounds);
  // A stream whose cancel won before init() has nothing to stop, so its stop count is not
  // restricted; one that was initialised must be stopped exactly once.
  for (const auto& stream : api->outputs)
    EXPECT_TRUE(stream->inits == 0 || stream->stops == 1) << stream->inits << " " << stream->stops;
  for (const auto& stream : api->resources)
    EXPECT_EQ(stream->stops, 1);
  // A status stream opened after its cancel would report this change.
  communicator->take();
  // The record was emptied just before, so anything found after this change comes from a status
  // stream that is still subscribed.
  api->setStatus(job, "Suspended");
  EXPECT_TRUE(communicator->take().empty());
}

}  // namespace
