// The Api's request checks and its output and resource stream registries, driven in process
// through a communicator that records every response, with streams whose start can be made to
// fail and whose data the test emits.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/OutputStream.hpp>
#include <plugin_sdk/ResourceUtilizationStream.hpp>

#include <testing/TestSupport.hpp>

#include <testing/LogCapture.hpp>
#include <testing/RecordingCommunicator.hpp>

namespace {

using namespace job_launcher::impls;
namespace plugins = job_launcher::plugins;

using test_support::RecordingCommunicator;

// Stands in for a real output source by counting the calls the Api makes and handing out the
// inherited onData_ and onError_ callbacks through emit() and fail(). Nothing is produced on its
// own, so a test decides exactly when a chunk, a completion or an error reaches the Api.
class FakeOutputStream : public OutputStream {
 public:
  using OutputStream::OutputStream;
  // Each call is counted, whether it fails or not. The hook is moved out of duringInit before it
  // runs, so a request it dispatches cannot set it off again and a retried start does not repeat
  // it.
  core::Error init() override {
    ++inits;
    // A request of the launcher's that another thread handles while the stream starts.
    if (duringInit)
      std::exchange(duringInit, nullptr)();
    // A countdown rather than a flag: with failInits at 1 the first start returns the error and
    // the second succeeds, which is what the retry test relies on.
    if (failInits > 0) {
      --failInits;
      return core::systemError(5, "no output yet", ERROR_LOCATION);
    }
    return core::Success();
  }
  void endStream() override { ++ends; }
  // The chunk carries the text and no sequence number of its own. It goes through the same
  // callback a real stream would use, so the Api's completion handling runs inside this call.
  void emit(const std::string& text, bool complete) {
    core::json::Object output;
    output.insert("output", text);
    onData_(output, complete);
  }
  void fail() { onError_(); }

  int inits = 0;
  // Kept apart from stops, because a job that ends and a request that is cancelled must reach the
  // stream by different calls.
  int ends = 0;
  int stops = 0;
  int failInits = 0;
  // Records the pause states in the order they arrive, so a test can check both which requests
  // took effect and which were dropped.
  std::vector<bool> pauses;
  std::function<void()> duringInit;

 protected:
  void stop() override { ++stops; }
  void pauseSource(bool paused) override { pauses.push_back(paused); }
};

// Resource counterpart of the output fake. Here failInit is a plain flag, so a stream made with it
// set fails every start, not just the first.
class FakeResourceStream : public ResourceUtilizationStream {
 public:
  using ResourceUtilizationStream::ResourceUtilizationStream;
  core::Error init() override {
    return failInit ? core::systemError(5, "not running", ERROR_LOCATION) : core::Success();
  }
  bool failInit = false;
  int stops = 0;

 protected:
  void stop() override { ++stops; }
};

// Answers the Api's account lookups from fixed names, so the tests need no particular accounts on
// the machine.
class FakeDependencies : public ApiBase::IDependencies {
 public:
  core::Error getUser(const std::string& username, core::system::User* user) override {
    // The name "x" is the one that fails; any other name resolves to the user running the tests.
    if (username == "x")
      return core::systemError(2, "no such user", ERROR_LOCATION);
    return core::system::User::getCurrentUser(user);
  }
  // Gives three outcomes by group name: "member" is a yes, "broken" is a failed lookup that leaves
  // *belongs unwritten, and anything else is a successful lookup with the answer no.
  core::Error userBelongsToGroup(const core::system::User&, const std::string& groupName,
                                 bool* belongs) override {
    if (groupName == "broken")
      return core::systemError(5, "group database unavailable", ERROR_LOCATION);
    *belongs = groupName == "member";
    return core::Success();
  }
};

// Opens the protected checks and registries of ApiBase to the tests and supplies the fakes through
// the factory methods. An instance must be owned by a shared_ptr, since the factories call
// weak_from_this() to build the callbacks.
class StreamApi : public ApiBase {
 public:
  using ApiBase::ApiBase;
  using ApiBase::getUser;
  using ApiBase::userBelongsToGroup;
  using ApiBase::validateResourceLimit;

  // Puts the job straight into the repository without a status notification, so a request that
  // follows finds the job already in the given state.
  JobPtr addJob(const std::string& id, const std::string& user, const std::string& status) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->user = user;
    job->status = status;
    jobRepository_->addJob(job);
    return job;
  }

  // Sends the change through the notifier, as a real status update would go, with the job's lock
  // held. The time moves on one second per call, so each update is later than the one before: the
  // first is stamped 00:00:01, the second 00:00:02.
  void setStatus(const JobPtr& job, const std::string& status) {
    JobLock lock = job->acquireLock();
    updateTime_ += boost::posix_time::seconds(1);
    jobStatusNotifier_->updateJobStatus(lock, job, status, updateTime_, std::string(),
                                        std::string());
  }

  // Counts the status subscriptions held for output streams. A pending or running job's stream has
  // one, so a leftover here means a request that was not fully cleaned up.
  std::size_t subscriptionCount() {
    std::shared_lock<std::shared_mutex> lock(outputStreamsMutex_);
    return outputStatusSubscriptions_.size();
  }
  std::size_t outputStreamCount() {
    std::shared_lock<std::shared_mutex> lock(outputStreamsMutex_);
    return outputStreams_.size();
  }

  // Holds every stream ever created, in creation order. This keeps a stream alive after the Api
  // has let go of it, so its counters can still be read.
  std::vector<std::shared_ptr<FakeOutputStream>> outputs;
  std::vector<std::shared_ptr<FakeResourceStream>> resources;
  // Copied into each stream created from then on and not reset, so it has to be set before the
  // request is dispatched.
  int outputFailInits = 0;
  // Unlike outputFailInits this is used up: the next stream created takes it, and later ones start
  // without a hook.
  std::function<void()> outputDuringInit;
  bool resourceFailInit = false;

 protected:
  std::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override {
    return std::make_shared<JobStatusNotifier>();
  }
  std::shared_ptr<JobRepository> createJobRepository() override {
    return std::make_shared<JobRepository>();
  }
  // The callbacks hold the Api weakly because the Api's own list holds the streams; a shared_ptr
  // in them would form a cycle and neither would be destroyed. The ids are copied by value so the
  // callbacks do not depend on the request or the job.
  std::shared_ptr<OutputStream> createJobOutputStream(
      const std::shared_ptr<plugins::JobOutputRequest>& request, JobPtr job) override {
    std::weak_ptr<ApiBase> weak = weak_from_this();
    const std::uint64_t requestId = request->getRequestId();
    const std::string jobId = job->id;
    auto stream = std::make_shared<FakeOutputStream>(
        [weak, requestId, jobId](core::json::Object& output, bool complete) {
          onOutputDataCallback(weak, requestId, jobId, output, complete);
        },
        [weak, requestId, jobId]() { onOutputErrorCallback(weak, requestId, jobId); });
    // Both settings go in before the stream is returned, since the caller may start it straight
    // away when the job is past pending.
    stream->failInits = outputFailInits;
    stream->duringInit = std::exchange(outputDuringInit, nullptr);
    outputs.push_back(stream);
    return stream;
  }
  // Follows the same weak capture as the output factory. The stream also gets the communicator's
  // I/O context, which is why the tests must poll that context before they see its responses.
  std::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(
      const std::shared_ptr<plugins::JobResourceUtilizationRequest>& request, JobPtr job) override {
    std::weak_ptr<ApiBase> weak = weak_from_this();
    const std::uint64_t requestId = request->getRequestId();
    const std::string jobId = job->id;
    auto stream = std::make_shared<FakeResourceStream>(
        requestId, communicator_->ioContext(),
        [weak, requestId, jobId](const std::vector<plugins::StreamSequence>& sequences,
                                 core::json::Object& sample, bool complete) {
          onResourceDataCallback(weak, requestId, jobId, sequences, sample, complete);
        });
    stream->failInit = resourceFailInit;
    resources.push_back(stream);
    return stream;
  }

 private:
  boost::posix_time::ptime updateTime_{boost::gregorian::date(2024, 1, 1)};
};

// Builds a fresh Api and communicator for each test, so registries, recorded responses and the
// acceptance count start empty.
class ApiBaseStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests look for DEBUG lines about freed streams, which a higher log level could keep
    // from the capture.
    core::log::setLogLevel(core::log::LogLevel::DEBUG);
    communicator_ = std::make_shared<RecordingCommunicator>();
    api_ = std::make_shared<StreamApi>(communicator_, std::make_shared<FakeDependencies>());
    // An Error converts to true on failure, so this stops the test unless the Api initialised.
    ASSERT_FALSE(api_->init());
  }

  // An open's acceptance (the word that its stream runs) is counted in `acceptances_` and not
  // kept with the other responses.
  void output(std::uint64_t requestId, const std::string& jobId, bool cancel = false) {
    // The type of the last argument picks the constructor: a bool makes the cancel form, an int
    // the opening form. Changing the 2 to a bool would silently turn an open into a cancel.
    if (cancel)
      communicator_->dispatch(
          std::make_shared<plugins::JobOutputRequest>(requestId, "", "*", jobId, jobId, true));
    else
      communicator_->dispatch(
          std::make_shared<plugins::JobOutputRequest>(requestId, "", "*", jobId, jobId, 2));
    // Removing acceptances here lets a later take() be compared with just the output and errors a
    // test expects. Tests that examine an acceptance itself dispatch the request directly instead.
    acceptances_ += communicator_->discard(test_support::isStreamAcceptance);
  }
  void resource(std::uint64_t requestId, const std::string& jobId, bool cancel = false) {
    communicator_->dispatch(std::make_shared<plugins::JobResourceUtilizationRequest>(
        requestId, "", "*", jobId, jobId, cancel));
    // A resource stream's acceptance is queued on the I/O context, as its samples are.
    communicator_->ioContext().restart();
    // Runs the handlers that are ready and returns without waiting. An io_context that has run out
    // of work stays stopped, so without the restart before it a second call of this helper would
    // run nothing.
    communicator_->ioContext().poll();
    acceptances_ += communicator_->discard(test_support::isStreamAcceptance);
  }

  // Checks all four fields of an error response, where message type -1 marks an error. The checks
  // do not abort, so a mismatch in one field still shows the others.
  static void expectError(const core::json::Object& response, std::uint64_t requestId, int code,
                          const std::string& message) {
    core::json::Object copy = response;
    EXPECT_EQ(copy["messageType"].getInt(), -1) << response.write();
    EXPECT_EQ(copy["requestId"].getInt(), static_cast<int>(requestId));
    EXPECT_EQ(copy["errorCode"].getInt(), code);
    EXPECT_EQ(copy["errorMessage"].getString(), message);
  }

  std::shared_ptr<RecordingCommunicator> communicator_;
  std::shared_ptr<StreamApi> api_;
  // Adds up over the whole test and is never reset by the helpers, so an expected value covers
  // every open made through them so far.
  std::size_t acceptances_ = 0;
};

// A maximum of 0 means no upper bound, and a maximum that is set is inclusive: 4 passes against 4
// while 8 is refused. Text that is no number is treated like 0, so "abc" passes exactly where "0"
// does. NaN, infinities and negatives are refused even when zero is allowed.
TEST_F(ApiBaseStreamTest, ResourceLimitChecks) {
  struct Case {
    const char* value;
    bool allowZero;
    double maximum;
    const char* refusal;  // null: accepted
  };
  // The table keeps pointers into this string, so it must outlive the cases.
  const std::string positive =
      "Specified CPU resource limit invalid. Must be a positive non-zero "
      "number.";
  // The two large values sit on either side of what a double can hold: 1e308 fits and is accepted,
  // while 1e400 overflows (the limit is about 1.8e308) and is refused like "inf".
  const Case cases[] = {
      {"0", true, 0, nullptr},
      {"0", false, 0, positive.c_str()},
      {"abc", true, 0, nullptr},
      {"abc", false, 0, positive.c_str()},
      {"nan", true, 0, positive.c_str()},
      {"nan", false, 0, positive.c_str()},
      // Not finite: a plugin would otherwise hand "inf" on to its cluster.
      {"inf", false, 0, positive.c_str()},
      {"inf", true, 0, positive.c_str()},
      {"-inf", true, 0, positive.c_str()},
      {"1e400", false, 0, positive.c_str()},
      {"1e308", false, 0, nullptr},
      {"-1", true, 0, positive.c_str()},
      {"8", false, 0, nullptr},
      {"4", false, 4, nullptr},
      {"8", false, 4,
       "Specified CPU resource limit invalid. Must be a positive non-zero number which is less "
       "than or equal to 4.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " maximum " + std::to_string(c.maximum));
    // The return value and the response must agree: true with nothing sent, or false with exactly
    // one error under the request's id.
    EXPECT_EQ(api_->validateResourceLimit(9, c.value, "CPU", c.allowZero, c.maximum),
              c.refusal == nullptr);
    std::vector<core::json::Object> responses = communicator_->take();
    if (c.refusal) {
      ASSERT_EQ(responses.size(), 1u);
      expectError(responses[0], 9, 2, c.refusal);
    } else {
      EXPECT_TRUE(responses.empty());
    }
  }
}

TEST_F(ApiBaseStreamTest, UserAndGroupChecksAnswerCodeZero) {
  test_support::LogCapture capture;
  core::system::User user;
  EXPECT_FALSE(api_->getUser(4, "x", &user));
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  expectError(responses[0], 4, 0, "Could not get user information for x");

  // Fills in the user that the group checks below pass on, and shows that a successful lookup
  // sends nothing.
  ASSERT_TRUE(api_->getUser(5, "anyone", &user));
  EXPECT_TRUE(communicator_->take().empty());
  EXPECT_TRUE(api_->userBelongsToGroup(6, user, "member"));
  EXPECT_TRUE(communicator_->take().empty());
  // A plain no and a failed lookup give the requester the same answer; the difference shows in the
  // log, which is checked after the loop.
  for (const char* group : {"other", "broken"}) {
    EXPECT_FALSE(api_->userBelongsToGroup(7, user, group));
    responses = communicator_->take();
    ASSERT_EQ(responses.size(), 1u);
    expectError(responses[0], 7, 0, "User does not belong to requested group");
  }
  EXPECT_TRUE(capture.contains(core::log::LogLevel::ERROR, "group database unavailable"));
}

TEST_F(ApiBaseStreamTest, RunningJobStreamsAtOnceAndCancelFreesIt) {
  test_support::LogCapture capture;
  api_->addJob("j1", "alice", "Running");
  output(1, "j1");
  ASSERT_EQ(api_->outputs.size(), 1u);
  EXPECT_EQ(api_->outputs[0]->inits, 1);
  api_->outputs[0]->emit("hello", false);
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["messageType"].getInt(), plugins::JobOutputResponseType);
  EXPECT_EQ(responses[0]["requestId"].getInt(), 1);
  EXPECT_EQ(responses[0]["output"].getString(), "hello");

  // A cancel names its stream by repeating the request id of the open. It stops the stream,
  // removes both the stream and its status subscription, and gets no response.
  output(1, "j1", true);
  EXPECT_EQ(api_->outputs[0]->stops, 1);
  EXPECT_EQ(api_->outputStreamCount(), 0u);
  EXPECT_EQ(api_->subscriptionCount(), 0u);
  EXPECT_TRUE(communicator_->take().empty());
  EXPECT_TRUE(capture.contains(
      core::log::LogLevel::DEBUG,
      "Final subscriber of output stream for job has disconnected - freeing stream"));
}

TEST_F(ApiBaseStreamTest, PendingJobStartsOnRunningAndEndsWithTheJob) {
  JobPtr job = api_->addJob("j1", "alice", "Pending");
  output(1, "j1");
  ASSERT_EQ(api_->outputs.size(), 1u);
  std::shared_ptr<FakeOutputStream> stream = api_->outputs[0];
  // The stream exists and is registered while the job is pending, but is not started until the job
  // leaves that state.
  EXPECT_EQ(stream->inits, 0);
  api_->setStatus(job, "Running");
  EXPECT_EQ(stream->inits, 1);
  EXPECT_EQ(stream->ends, 0);
  // The end of the job calls endStream() and not stop(), so the stream can still deliver what
  // remains. The subscription goes at once because no further status matters.
  api_->setStatus(job, "Finished");
  EXPECT_EQ(stream->inits, 1);
  EXPECT_EQ(stream->ends, 1);
  EXPECT_EQ(api_->subscriptionCount(), 0u);
  // Registered while it relays the rest (the launcher may still pause or cancel it), freed by
  // its completion.
  EXPECT_EQ(api_->outputStreamCount(), 1u);
  stream->emit("rest", true);
  EXPECT_EQ(api_->outputStreamCount(), 0u);
}

// The pause form reaches the stream of its request id, also while the stream relays the rest
// after its job ended; it opens nothing, answers nothing, and one for a stream that is gone
// changes nothing.
TEST_F(ApiBaseStreamTest, PauseRequestsReachTheirStreamUntilItCompletes) {
  JobPtr job = api_->addJob("j1", "alice", "Running");
  output(1, "j1");
  ASSERT_EQ(api_->outputs.size(), 1u);
  std::shared_ptr<FakeOutputStream> stream = api_->outputs[0];
  // Serves as the template for the pause requests, which take their request id and job from the
  // opening request.
  const plugins::JobOutputRequest opened(1, "", "*", "j1", "j1", 2);
  auto pause = [&](bool paused, int seqId) {
    communicator_->dispatch(std::make_shared<plugins::JobOutputRequest>(
        plugins::JobOutputRequest::pauseRequest(opened, paused, seqId)));
  };
  pause(true, 1);
  // The job ends between the two pauses, so the second one has to find a stream that no longer has
  // a status subscription.
  api_->setStatus(job, "Finished");
  pause(false, 2);
  EXPECT_EQ(stream->pauses, (std::vector<bool>{true, false}));
  EXPECT_EQ(api_->outputs.size(), 1u);
  EXPECT_TRUE(communicator_->take().empty());
  // The completing chunk removes the stream from the registry. The response it causes is dropped
  // on the next line so that the last check sees just what the late pause would send.
  stream->emit("", true);
  communicator_->take();
  pause(true, 3);
  EXPECT_EQ(stream->pauses.size(), 2u);
  EXPECT_TRUE(communicator_->take().empty());
}

TEST_F(ApiBaseStreamTest, PendingJobCancelledStartsAndEndsTheStream) {
  JobPtr job = api_->addJob("j1", "alice", "Pending");
  output(1, "j1");
  std::shared_ptr<FakeOutputStream> stream = api_->outputs.at(0);
  // The job goes from pending to a final state without ever running, so one status change has to
  // do both steps: start the stream, then end it.
  api_->setStatus(job, "Canceled");
  EXPECT_EQ(stream->inits, 1);
  EXPECT_EQ(stream->ends, 1);
  EXPECT_EQ(api_->subscriptionCount(), 0u);
}

TEST_F(ApiBaseStreamTest, RequestCancelledWhilePendingLeavesNothingBehind) {
  JobPtr job = api_->addJob("j1", "alice", "Pending");
  output(1, "j1");
  EXPECT_EQ(api_->subscriptionCount(), 1u);
  output(1, "j1", true);
  EXPECT_EQ(api_->outputStreamCount(), 0u);
  EXPECT_EQ(api_->subscriptionCount(), 0u);
  // With the subscription gone, these changes must not reach the stream. Its counters stay at 0,
  // read through the test's own reference.
  api_->setStatus(job, "Running");
  api_->setStatus(job, "Finished");
  EXPECT_EQ(api_->outputs[0]->inits, 0);
  EXPECT_EQ(api_->outputs[0]->ends, 0);
  EXPECT_TRUE(communicator_->take().empty());
}

TEST_F(ApiBaseStreamTest, FailedStartOnLeavingPendingIsRetriedOnTheNextChange) {
  test_support::LogCapture capture;
  JobPtr job = api_->addJob("j1", "alice", "Pending");
  // Set before the open because the factory copies it, though the failure itself comes later, when
  // the job leaves pending.
  api_->outputFailInits = 1;
  output(3, "j1");
  std::shared_ptr<FakeOutputStream> stream = api_->outputs.at(0);
  api_->setStatus(job, "Running");
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  expectError(responses[0], 3, 7, "The job output could not be found");
  EXPECT_TRUE(capture.contains(core::log::LogLevel::ERROR, "no output yet"));
  // The failure is reported to the requester but the stream stays registered, which is what allows
  // another attempt.
  EXPECT_EQ(api_->outputStreamCount(), 1u);
  // The countdown went from 1 to 0 on the first start, so this second one succeeds and sends no
  // further error.
  api_->setStatus(job, "Suspended");
  EXPECT_EQ(stream->inits, 2);
  EXPECT_TRUE(communicator_->take().empty());
}

// The job is already running, so the start happens while the request is handled. Unlike a failed
// start after pending, nothing is kept and no retry follows.
TEST_F(ApiBaseStreamTest, FailedStartInTheHandlerRegistersNothing) {
  api_->addJob("j1", "alice", "Running");
  api_->outputFailInits = 1;
  output(3, "j1");
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  expectError(responses[0], 3, 7, "The job output could not be found");
  EXPECT_EQ(api_->outputStreamCount(), 0u);
  EXPECT_EQ(api_->subscriptionCount(), 0u);
}

// Each output request gets a stream of its own even for the same job, so cancelling one must leave
// the other running and answering under its own id.
TEST_F(ApiBaseStreamTest, TwoOutputRequestsAreIndependent) {
  api_->addJob("j1", "alice", "Running");
  output(1, "j1");
  output(2, "j1");
  ASSERT_EQ(api_->outputs.size(), 2u);
  output(1, "j1", true);
  EXPECT_EQ(api_->outputs[0]->stops, 1);
  EXPECT_EQ(api_->outputs[1]->stops, 0);
  api_->outputs[1]->emit("still here", false);
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["requestId"].getInt(), 2);
}

TEST_F(ApiBaseStreamTest, CompleteChunkFreesTheEntryAndLaterCancelSendsNothing) {
  api_->addJob("j1", "alice", "Finished");
  output(1, "j1");
  // The job is already finished, so there is no later status change to wait for and no
  // subscription is made.
  EXPECT_EQ(api_->subscriptionCount(), 0u);
  api_->outputs.at(0)->emit("last", true);
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0]["complete"].getBool());
  EXPECT_EQ(api_->outputStreamCount(), 0u);
  // A stream that completed by itself is released without stop(), and the late cancel below must
  // not call it either.
  EXPECT_EQ(api_->outputs[0]->stops, 0);
  output(1, "j1", true);
  EXPECT_TRUE(communicator_->take().empty());
  EXPECT_EQ(api_->outputs[0]->stops, 0);
}

TEST_F(ApiBaseStreamTest, StreamErrorAnswersCode7AndFreesTheEntry) {
  test_support::LogCapture capture;
  api_->addJob("j1", "alice", "Running");
  output(1, "j1");
  api_->outputs.at(0)->fail();
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  expectError(responses[0], 1, 7, "The job output could not be found");
  EXPECT_EQ(api_->outputStreamCount(), 0u);
  // In contrast to a completed stream, one that reports an error is stopped when it is freed.
  EXPECT_EQ(api_->outputs[0]->stops, 1);
  EXPECT_TRUE(capture.contains(core::log::LogLevel::DEBUG,
                               "Output stream encountered an error - freeing stream"));
}

// Resource requests for one job share a stream, which lives as long as it has a subscriber: the
// first cancel leaves it running, the second stops it, and a request after that creates a new one.
TEST_F(ApiBaseStreamTest, ResourceRequestsShareOneStream) {
  const std::string freed =
      "Final subscriber of resource utilization stream for job has disconnected - freeing stream";
  api_->addJob("j1", "alice", "Running");
  resource(1, "j1");
  resource(2, "j1");
  ASSERT_EQ(api_->resources.size(), 1u);
  {
    // The inner scope ends this capture before the next begins, so the freeing message can be tied
    // to the second cancel alone.
    test_support::LogCapture capture;
    resource(1, "j1", true);
    EXPECT_FALSE(capture.contains(core::log::LogLevel::DEBUG, freed));
    EXPECT_EQ(api_->resources[0]->stops, 0);
  }
  test_support::LogCapture capture;
  resource(2, "j1", true);
  EXPECT_TRUE(capture.contains(core::log::LogLevel::DEBUG, freed));
  EXPECT_EQ(api_->resources[0]->stops, 1);
  resource(3, "j1");
  EXPECT_EQ(api_->resources.size(), 2u);
  EXPECT_TRUE(communicator_->take().empty());
}

TEST_F(ApiBaseStreamTest, FailedResourceStartAnswersCode6AndNextRequestCreatesAnew) {
  api_->addJob("j1", "alice", "Running");
  api_->resourceFailInit = true;
  resource(1, "j1");
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  expectError(responses[0], 1, 6, "The job is not currently running");
  // Cleared before the second request because the factory copies the flag. The count of two then
  // shows that the stream that failed was not kept for reuse.
  api_->resourceFailInit = false;
  resource(2, "j1");
  EXPECT_EQ(api_->resources.size(), 2u);
  EXPECT_TRUE(communicator_->take().empty());
}

// A stream the plugin takes on answers at once: one acceptance per request, the output's
// with the stream's first number, before any output; a pending job's when it is registered;
// a resource request's with its own first number, also when it joins a running stream. A
// request refused (no job, a failed start) gets its error and no acceptance.
TEST_F(ApiBaseStreamTest, EveryStreamTakenOnIsAcceptedAtOnce) {
  api_->addJob("run", "alice", "Running");
  api_->addJob("wait", "alice", "Pending");
  // Dispatched directly, as the output() helper would discard the acceptance that is examined
  // here. For the same reason this one is missing from acceptances_.
  communicator_->dispatch(std::make_shared<plugins::JobOutputRequest>(1, "", "*", "run", "run", 2));
  std::vector<core::json::Object> responses = communicator_->take();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(test_support::isStreamAcceptance(responses[0])) << responses[0].write();
  EXPECT_EQ(responses[0]["requestId"].getInt(), 1);
  EXPECT_EQ(responses[0]["seqId"].getInt(), 1);
  api_->outputs.at(0)->emit("first", false);
  EXPECT_EQ(communicator_->take().at(0)["seqId"].getInt(), 0) << "emit gives no number";

  output(2, "wait");
  output(3, "none");
  // Set after the pending job's stream was created, so it affects request 4 alone. Request 3 names
  // a job that does not exist and never gets as far as a stream.
  api_->outputFailInits = 1;
  output(4, "run");
  // Of requests 2, 3 and 4, just the pending job's was accepted; the other two are the errors
  // taken next, in the order they were sent.
  EXPECT_EQ(acceptances_, 1u);
  responses = communicator_->take();
  ASSERT_EQ(responses.size(), 2u);
  expectError(responses[0], 3, 3, "Job not found");
  expectError(responses[1], 4, 7, "The job output could not be found");

  // Request 5 creates the stream and request 6 joins it. Each acceptance lists one sequence, its
  // own, starting at 1, so joining does not repeat the first subscriber's entry.
  for (std::uint64_t id : {5, 6}) {
    communicator_->dispatch(
        std::make_shared<plugins::JobResourceUtilizationRequest>(id, "", "*", "run", "run", false));
    communicator_->ioContext().restart();
    communicator_->ioContext().poll();
    responses = communicator_->take();
    ASSERT_EQ(responses.size(), 1u) << id;
    EXPECT_TRUE(test_support::isStreamAcceptance(responses[0])) << responses[0].write();
    core::json::Array sequences = responses[0]["sequences"].getArray();
    ASSERT_EQ(sequences.getSize(), 1u);
    EXPECT_EQ(sequences[0].getObject()["requestId"].getInt(), static_cast<int>(id));
    EXPECT_EQ(sequences[0].getObject()["seqId"].getInt(), 1);
  }
  EXPECT_EQ(api_->resources.size(), 1u);
}

// The launcher's cancel or pause of a stream may be handled before the request that opens it
// (each request is a task of its own), or while the stream starts: either way it takes
// effect. A cancel that came first leaves nothing open and nothing answered; a pause that
// came first starts the stream paused, and a later one goes on from its number.
TEST_F(ApiBaseStreamTest, CancelOrPauseBeforeTheStreamIsRegisteredTakesEffect) {
  JobPtr job = api_->addJob("j1", "alice", "Running");
  auto pause = [&](std::uint64_t id, bool paused, int seqId) {
    const plugins::JobOutputRequest request(id, "", "*", "j1", "j1", 2);
    communicator_->dispatch(std::make_shared<plugins::JobOutputRequest>(
        plugins::JobOutputRequest::pauseRequest(request, paused, seqId)));
  };

  output(1, "j1", true);
  output(1, "j1");
  // Either outcome is allowed: no stream was created, or one was created but never started. The
  // empty check comes first because back() on an empty vector is undefined.
  EXPECT_TRUE(api_->outputs.empty() || api_->outputs.back()->inits == 0);
  EXPECT_EQ(api_->outputStreamCount(), 0u);

  pause(2, true, 1);
  // Carries number 0, which is older than the pause numbered 1, so it is ignored and the stream
  // still opens paused. The resume numbered 2 further down is newer and takes effect.
  pause(2, false, 0);
  output(2, "j1");
  std::shared_ptr<FakeOutputStream> paused = api_->outputs.back();
  EXPECT_EQ(paused->pauses, (std::vector<bool>{true}));
  pause(2, false, 2);
  EXPECT_EQ(paused->pauses, (std::vector<bool>{true, false}));

  // Handled while the stream starts.
  api_->outputDuringInit = [&] { pause(3, true, 1); };
  // The hook dispatches the pause from inside the stream's init(), before the open has returned,
  // so this single call covers both requests on one thread.
  output(3, "j1");
  EXPECT_EQ(api_->outputs.back()->pauses, (std::vector<bool>{true}));
  api_->outputDuringInit = [&] { output(4, "j1", true); };
  // The cancel arrives in the middle of the start, so the open has to notice it once init()
  // returns and stop the stream it just started.
  output(4, "j1");
  EXPECT_EQ(api_->outputs.back()->stops, 1);
  // Cancelled while it started: neither followed nor accepted.
  EXPECT_EQ(api_->outputStreamCount(), 2u);
  // The two left are requests 2 and 3; requests 1 and 4 were cancelled, and the acceptance count
  // matches.
  EXPECT_EQ(api_->subscriptionCount(), 2u);
  EXPECT_EQ(acceptances_, 2u);

  resource(5, "j1", true);
  resource(5, "j1");
  // For resources the check is stricter than for output: an open whose cancel came first must not
  // create a stream at all.
  EXPECT_TRUE(api_->resources.empty());

  communicator_->dispatch(
      std::make_shared<plugins::JobStatusRequest>(6, "", "*", "j1", "j1", true));
  communicator_->dispatch(
      std::make_shared<plugins::JobStatusRequest>(6, "", "*", "j1", "j1", false));
  // Opened, it would have sent the job's status at once, and this change.
  api_->setStatus(job, "Finished");
  // The two output streams still open are told that the job ended, but the fakes send nothing on
  // that, so any response here would come from the status request.
  EXPECT_TRUE(communicator_->take().empty());
}

// The default dependencies against real accounts: vx-alice is in vx-staff through its
// primary group or a supplementary one, and not in vx-other.
TEST(ApiBaseDefaultDependenciesTest, GroupMembershipAgainstRealAccounts) {
  VX_REQUIRE_ACCOUNT("vx-alice");
  auto communicator = std::make_shared<RecordingCommunicator>();
  // No dependencies are passed, so the Api uses its default ones and asks the system's account
  // database.
  auto api = std::make_shared<StreamApi>(communicator);
  ASSERT_FALSE(api->init());
  core::system::User alice;
  ASSERT_TRUE(api->getUser(1, "vx-alice", &alice));
  EXPECT_TRUE(api->userBelongsToGroup(2, alice, "vx-staff"));
  // The account's own primary group lists no members; membership comes from the group id.
  EXPECT_TRUE(api->userBelongsToGroup(2, alice, "vx-alice"));
  EXPECT_FALSE(api->userBelongsToGroup(3, alice, "vx-other"));
  core::system::User nobody;
  EXPECT_FALSE(api->getUser(4, "vx-no-such-user", &nobody));
  std::vector<core::json::Object> responses = communicator->take();
  // The successful checks sent nothing, so the two responses belong to the refused group and the
  // unknown user, in that order.
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]["errorMessage"].getString(), "User does not belong to requested group");
  EXPECT_EQ(responses[1]["errorMessage"].getString(),
            "Could not get user information for vx-no-such-user");
}

}  // namespace
