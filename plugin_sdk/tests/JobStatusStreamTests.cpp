// The status stream with a real notifier and repository: first messages, numbering per
// request, the user filter and one message for all matching requests.

#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusStream.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

using plugins::StreamSequence;
using Sent = std::pair<std::vector<StreamSequence>, std::string>;

const boost::posix_time::ptime kStreamStart(boost::gregorian::date(2024, 1, 1));

class JobStatusStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repository_ = std::make_shared<JobRepository>();
    notifier_ = std::make_shared<JobStatusNotifier>();
    stream_ = std::make_shared<JobStatusStream>(
        repository_, notifier_,
        [this](const std::vector<StreamSequence>& sequences, const core::json::Object& status) {
          sent_.emplace_back(sequences, status.write());
        });
    stream_->initialize();
  }

  JobPtr addJob(const std::string& id, const std::string& user) {
    auto job = std::make_shared<Job>();
    job->id = id;
    job->name = "n" + id;
    job->user = user;
    job->status = "Pending";
    repository_->addJob(job);
    return job;
  }

  void update(const JobPtr& job, const std::string& status, const std::string& message = "",
              const std::string& code = "") {
    JobLock lock = job->acquireLock();
    notifier_->updateJobStatus(lock, job, status, kStreamStart, message, code);
  }

  std::shared_ptr<JobRepository> repository_;
  std::shared_ptr<JobStatusNotifier> notifier_;
  std::shared_ptr<JobStatusStream> stream_;
  std::vector<Sent> sent_;
};

TEST_F(JobStatusStreamTest, AllJobsRequestsGetTheVisibleJobsNumbered) {
  addJob("c", "bob");
  addJob("a", "alice");
  addJob("b", "alice");
  stream_->addRequestId(1, "*", "*");
  EXPECT_EQ(sent_, (std::vector<Sent>{{{{1, 1}}, R"({"id":"a","name":"na","status":"Pending"})"},
                                      {{{1, 2}}, R"({"id":"b","name":"nb","status":"Pending"})"},
                                      {{{1, 3}}, R"({"id":"c","name":"nc","status":"Pending"})"}}));
  sent_.clear();
  stream_->addRequestId(2, "bob", "*");
  EXPECT_EQ(sent_, (std::vector<Sent>{{{{2, 1}}, R"({"id":"c","name":"nc","status":"Pending"})"}}));
  sent_.clear();
  stream_->addRequestId(2, "alice", "a");  // already open: nothing
  EXPECT_TRUE(sent_.empty());
}

TEST_F(JobStatusStreamTest, OneMessageListsEveryMatchingRequest) {
  JobPtr job = addJob("j", "alice");
  stream_->addRequestId(5, "alice", "j");
  stream_->addRequestId(3, "alice", "j");
  stream_->addRequestId(9, "*", "*");
  stream_->addRequestId(8, "bob", "*");  // cannot see alice's job
  sent_.clear();
  update(job, "Running", "started", "0");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].first, (std::vector<StreamSequence>{{9, 2}, {3, 2}, {5, 2}}));
  EXPECT_EQ(
      sent_[0].second,
      R"({"id":"j","name":"nj","status":"Running","statusMessage":"started","statusCode":"0"})");

  stream_->removeRequestId(3);
  stream_->removeRequestId(5);
  stream_->removeRequestId(9);
  sent_.clear();
  update(job, "Finished");
  EXPECT_TRUE(sent_.empty());

  // Reopened: numbering starts again; a job not yet there is announced with its first change.
  stream_->addRequestId(3, "alice", "later");
  EXPECT_TRUE(sent_.empty());
  JobPtr later = addJob("later", "alice");
  update(later, "Running");
  EXPECT_EQ(
      sent_,
      (std::vector<Sent>{{{{3, 1}}, R"({"id":"later","name":"nlater","status":"Running"})"}}));
}

// Two quick changes of one job both reach the stream, each with the status it set, in order:
// here the second is made while the first is being delivered (another plugin component reacts
// to "Running" at once), so the job already shows "Finished" when the first reaches the stream.
TEST_F(JobStatusStreamTest, EachChangeIsSentWithItsOwnStatusInOrder) {
  auto reactor = std::make_shared<JobStatusNotifier>();
  notifier_ = reactor;
  stream_ = std::make_shared<JobStatusStream>(
      repository_, notifier_,
      [this](const std::vector<StreamSequence>& sequences, const core::json::Object& status) {
        sent_.emplace_back(sequences, status.write());
      });
  // Subscribed before the stream, so it runs first for every change.
  auto finisher = notifier_->subscribeAll([this](JobPtr job) {
    JobLock lock = job->acquireLock();
    if (job->status == "Running")
      notifier_->updateJobStatus(lock, job, "Finished", kStreamStart, "", "");
  });
  stream_->initialize();
  JobPtr job = addJob("j", "alice");
  stream_->addRequestId(1, "alice", "j");
  sent_.clear();
  update(job, "Running");
  EXPECT_EQ(sent_,
            (std::vector<Sent>{{{{1, 2}}, R"({"id":"j","name":"nj","status":"Running"})"},
                               {{{1, 3}}, R"({"id":"j","name":"nj","status":"Finished"})"}}));
}

}  // namespace
}  // namespace job_launcher::impls
