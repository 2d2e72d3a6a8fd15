// What the tests of SlurmApi's operations share: handler call recording and a fixture with a
// SlurmApi on real I/O threads and process supervisor, fake or wrapped tools, and jobs
// submitted to the test cluster that are cancelled at the end.

#ifndef SLURM_PLUGIN_TESTS_SLURM_API_TEST_SUPPORT_HPP
#define SLURM_PLUGIN_TESTS_SLURM_API_TEST_SUPPORT_HPP

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <core/system/AsioProcessSupervisor.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/CommandUtils.hpp>
#include <slurm_plugin/JobMetadata.hpp>
#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmTimeZone.hpp>

#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm::test {

// Every call of a handler, in order.
template <typename... Args>
class Calls {
 public:
  using Call = std::tuple<std::decay_t<Args>...>;

  std::function<void(Args...)> handler() {
    return [this](Args... args) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(args...);
      changed_.notify_all();
    };
  }

  // The first `n` calls; fails the test when they did not come within a generous limit.
  std::vector<Call> wait(std::size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(
        changed_.wait_for(lock, std::chrono::seconds(120), [&]() { return calls_.size() >= n; }))
        << "only " << calls_.size() << " of " << n << " calls came";
    return calls_;
  }

  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// The one error of a submission or control operation; a failed start counts as the call.
using ErrorCalls = Calls<const core::Error&>;

// Runs `program` with `args` as `user` through the sandbox helper and returns its result.
inline core::system::ProcessResult runAs(const std::string& user, const std::string& program,
                                         const std::vector<std::string>& args) {
  core::system::ProcessResult result;
  result.exitCode = -1;
  const core::Error error = CommandUtils().runProcess(program, user, args, &result, false);
  EXPECT_FALSE(error) << error.asString();
  return result;
}

// The metadata line of the job `record` describes, read through `api` as the watcher reads it
// (readJobMetadataLine), waited for.
inline MetadataLine readMetadataLine(SlurmApi& api, const JobDesc& record) {
  Calls<const MetadataLine&> read;
  readJobMetadataLine(api, record, read.handler());
  const std::vector<std::tuple<MetadataLine>> calls = read.wait();
  if (calls.empty())
    return core::unexpected(core::systemError(ETIMEDOUT, ERROR_LOCATION));
  return std::get<0>(calls.front());
}

// A SlurmApi against the test cluster, as vx-alice's and vx-bob's jobs see it.
class SlurmApiTest : public ::testing::Test {
 protected:
  // The first step of a fixture's SetUp, given the sandbox helper (VX_DRASTEL, which only the
  // test files' builds define): false when the test skips or has failed already.
  bool prepare(const std::string& drastelPath) {
    process_spawning::setDrastelPath(drastelPath);
    requireCluster();
    return !IsSkipped() && !HasFatalFailure();
  }
  void requireCluster() { VX_REQUIRE_SLURM_ACCOUNTS(); }

  void TearDown() override {
    EXPECT_TRUE(supervisor_->wait(boost::posix_time::seconds(120)));
    api_.reset();
    timeZone_.reset();
    supervisor_.reset();
    io_.reset();
    for (const std::string& id : submitted_)
      std::system(("scancel " + id + " 2>/dev/null").c_str());
  }

  // A name no other test of this run uses.
  std::string uniqueName(const std::string& stem) const {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return stem + "-" + test->name() + "-" + std::to_string(::getpid());
  }

  // Cancels the job when the test ends.
  void track(const std::string& id) {
    if (!id.empty())
      submitted_.push_back(id);
  }

  // Submits a job of `user` directly with sbatch; held jobs stay pending. Its id.
  std::string submitDirectly(const std::string& user, const std::string& name,
                             const std::string& command = "sleep 300", bool held = false) {
    std::vector<std::string> args = {"--parsable", "--job-name=" + name, "--output=/dev/null",
                                     "--chdir=/tmp", "--wrap=" + command};
    if (held)
      args.insert(args.begin(), "-H");
    const core::system::ProcessResult result = runAs(user, "/usr/bin/sbatch", args);
    EXPECT_EQ(result.exitCode, 0) << result.stderrText;
    const std::string id = result.stdoutText.substr(0, result.stdoutText.find_first_of(";\n"));
    track(id);
    return id;
  }

  // The job's state as squeue shows it ("" when Slurm no longer lists it).
  static std::string jobState(const std::string& id) {
    const core::system::ProcessResult result = runAs(
        "vx-bob", "/usr/bin/squeue", {"--noheader", "--state=all", "--jobs=" + id, "--format=%T"});
    return result.stdoutText.substr(0, result.stdoutText.find('\n'));
  }

  // Waits until `done` holds, checking every 100 ms; false when it did not within two minutes.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {
      if (done())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  // Waits until the job reaches `state`.
  static void waitForState(const std::string& id, const std::string& state) {
    std::string last;
    EXPECT_TRUE(eventually([&]() { return (last = jobState(id)) == state; }))
        << "job " << id << " is " << last << ", not " << state;
  }

  // The ids of `user`'s jobs named `name`, in any state.
  static std::vector<std::string> jobsNamed(const std::string& user, const std::string& name) {
    const core::system::ProcessResult result =
        runAs(user, "/usr/bin/squeue",
              {"--noheader", "--state=all", "--user=" + user, "--name=" + name, "--format=%i"});
    std::vector<std::string> ids;
    for (std::size_t start = 0; start < result.stdoutText.size();) {
      const std::size_t end =
          std::min(result.stdoutText.find('\n', start), result.stdoutText.size());
      if (end > start)
        ids.push_back(result.stdoutText.substr(start, end - start));
      start = end + 1;
    }
    return ids;
  }

  ToolDir tools_;
  std::vector<std::string> submitted_;
  std::unique_ptr<test_support::IoThreads> io_ = std::make_unique<test_support::IoThreads>(2);
  std::unique_ptr<core::system::AsioProcessSupervisor> supervisor_ =
      std::make_unique<core::system::AsioProcessSupervisor>(io_->context());
  // This host is the cluster, so its zone (offset 0 until initialised) is the cluster's.
  SlurmTimeZonePtr timeZone_ = std::make_shared<SlurmTimeZone>(io_->context());
  std::shared_ptr<SlurmApi> api_ = std::make_shared<SlurmApi>(
      timeZone_, io_->context(), *supervisor_, std::make_shared<CommandUtils>());
};

}  // namespace job_launcher::impls::slurm::test

#endif  // SLURM_PLUGIN_TESTS_SLURM_API_TEST_SUPPORT_HPP
