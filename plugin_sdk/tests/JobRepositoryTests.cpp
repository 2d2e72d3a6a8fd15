// The plugin's job table: visibility by user, ordering, and no replacement on re-add.

#include <plugin_sdk/JobRepository.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace job_launcher::impls {
namespace {

// Covers the job table's lookups by id and user, the order of its listings, adding and removing,
// and the process-wide count of changes. Jobs are shared pointers: the table holds one, and a
// caller may keep another beyond the job's removal. The helpers build a job from an id and a user,
// and reduce a listing to its ids for comparison.
JobPtr makeJob(const std::string& id, const std::string& user) {
  auto job = std::make_shared<Job>();
  job->id = id;
  job->user = user;
  return job;
}

std::vector<std::string> ids(const std::vector<JobPtr>& jobs) {
  std::vector<std::string> result;
  for (const JobPtr& job : jobs)
    result.push_back(job->id);
  return result;
}

TEST(JobRepository, EmptyRepository) {
  JobRepository repository;
  EXPECT_TRUE(repository.getJobs("*").empty());
  EXPECT_EQ(repository.getJobCount(), 0u);
  EXPECT_FALSE(repository.getJob("x", "*"));
  // Removing a job that was never added is harmless and leaves the count at 0.
  repository.removeJob(makeJob("x", "u"));
  EXPECT_EQ(repository.getJobCount(), 0u);
}

TEST(JobRepository, VisibilityAndOrder) {
  JobRepository repository;
  for (const auto& [id, user] : std::vector<std::pair<std::string, std::string>>{
           {"b", "alice"}, {"a2", "bob"}, {"a", "alice"}, {"c", ""}, {"\xff", "alice"}})
    ASSERT_TRUE(repository.addJob(makeJob(id, user)));

  // Ids sort by unsigned byte value, so "\xff" comes last; as a signed char it would come first.
  EXPECT_EQ(ids(repository.getJobs("*")), (std::vector<std::string>{"a", "a2", "b", "c", "\xff"}));
  EXPECT_EQ(ids(repository.getJobs("alice")), (std::vector<std::string>{"a", "b", "\xff"}));
  // An empty user is an ordinary name that matches the job without an owner, not a wildcard.
  EXPECT_EQ(ids(repository.getJobs("")), (std::vector<std::string>{"c"}));
  // The wildcard is exactly "*", and user names are compared with their case.
  for (const char* ordinary : {"**", " *", "ALICE"})
    EXPECT_TRUE(repository.getJobs(ordinary).empty()) << ordinary;
  EXPECT_EQ(repository.getJobCount(), 5u);

  EXPECT_TRUE(repository.getJob("a", "alice"));
  EXPECT_TRUE(repository.getJob("a", "*"));
  EXPECT_FALSE(repository.getJob("a", "bob"));
  EXPECT_FALSE(repository.getJob("zz", "*"));
}

TEST(JobRepository, AddNeverReplacesAndRemoveGoesById) {
  JobRepository repository;
  JobPtr first = makeJob("j", "u");
  first->name = "first";
  JobPtr second = makeJob("j", "u");
  second->name = "second";
  EXPECT_TRUE(repository.addJob(first));
  EXPECT_FALSE(repository.addJob(second));
  EXPECT_EQ(repository.getJob("j", "u")->name, "first");

  JobPtr held = repository.getJob("j", "*");
  repository.removeJob(second);  // another record with the same id
  EXPECT_FALSE(repository.getJob("j", "*"));
  EXPECT_EQ(repository.getJobCount(), 0u);
  EXPECT_EQ(held->name, "first");  // still intact
}

// Listings kept while nothing changed rely on every change of the table being counted, after
// it is made; a lock taken only to read counts nothing.
TEST(JobRepository, ChangesAreCounted) {
  JobRepository repository;
  auto job = std::make_shared<Job>();
  job->id = "a";
  // The counter is static and shared by all jobs, so the difference around one change is measured.
  // Locks taken inside the change are released before the second reading.
  auto counted = [](const std::function<void()>& change) {
    const std::uint64_t before = JobMutex::changeCount();
    change();
    return JobMutex::changeCount() - before;
  };
  EXPECT_EQ(counted([&] { repository.addJob(job); }), 1U);
  EXPECT_EQ(counted([&] { repository.addJob(job); }), 0U) << "nothing added";
  EXPECT_EQ(counted([&] { repository.getJobs("*"); }), 0U);
  EXPECT_EQ(counted([&] { JobLock lock = job->acquireLockToRead(); }), 0U);
  // An ordinary lock counts as a change even when nothing is modified under it, since the holder
  // could have changed the job.
  EXPECT_EQ(counted([&] { JobLock lock = job->acquireLock(); }), 1U);
  EXPECT_EQ(counted([&] { repository.removeJob(job); }), 1U);
}

}  // namespace
}  // namespace job_launcher::impls
