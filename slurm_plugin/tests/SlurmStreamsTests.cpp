// What the Slurm Api answers about the cluster and about one job, in process: the cluster
// information a user gets from partitions, profiles and options; the network of a job not yet
// placed; the output stream (the first line and the end markers cut at any chunk boundary, the
// wait for a marker that does not come, the files of a job that is over); the resource stream
// of a running job, of jobs that are not running, of a failing sstat, and its readings of
// sstat's texts.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/StreamAcceptance.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <slurm_plugin/BatchCommand.hpp>
#include <slurm_plugin/SlurmFileOutputStream.hpp>
#include <slurm_plugin/SlurmResourceUtilizationStream.hpp>

#include "FedOutputStream.hpp"
#include "InProcessSlurm.hpp"
#include "SlurmApiTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;
using test::aliceJob;
using test::Delivered;
using test::FedStream;
using namespace std::chrono_literals;

// The leading line feed belongs to the marker and not to the output before it. So "err" followed
// by this text must be delivered as "err", and "out\n" followed by it as "out\n", with just the
// one line feed the job wrote.
const std::string kMarkerLine = std::string("\n") + kEndOfOutputMarker + "\n";

// ---- Cluster information ---------------------------------------------------------------------

class SlurmApiAnswers : public test::InProcessSlurmTest {
 protected:
  // Sends the request and waits for its answer, which is looked up by the request ID. A test that
  // calls this repeatedly therefore has to pass a new ID each time, or it could read an earlier
  // answer.
  core::json::Object clusterInfo(std::uint64_t requestId, const std::string& user = "vx-alice") {
    dispatch(std::make_shared<plugins::ClusterInfoRequest>(requestId, user, user));
    return answerTo(requestId);
  }

  // A job of vx-alice in the repository only, as the watcher would have stored it.
  JobPtr storedJob(const std::string& id, const std::string& status) {
    // The job goes straight into the repository and is never submitted, so its status is whatever
    // the test says. Tests that need output files set their paths on the returned job before they
    // dispatch a request for it.
    auto job = std::make_shared<Job>();
    job->id = id;
    job->name = "stored";
    job->user = "vx-alice";
    job->status = status;
    job->submissionTime = boost::posix_time::microsec_clock::universal_time();
    job->lastUpdateTime = job->submissionTime;
    api_->addJob(job);
    return job;
  }

  // The chunks of one output stream until it completed (or the wait ended).
  std::vector<core::json::Object> outputOf(std::uint64_t requestId) {
    // If the wait runs out, the chunks that have come so far are returned without a failure being
    // recorded here. Callers notice it by comparing the texts or by looking at the last chunk's
    // "complete".
    std::vector<core::json::Object> chunks;
    testing_support::waitUntil(
        [&] {
          // Each poll goes through the responses from the start again. Without this, chunks found
          // by an earlier poll would be collected twice and their text would appear doubled.
          chunks.clear();
          for (core::json::Object response : responses()) {
            if (response["requestId"].getUInt64() == requestId)
              chunks.push_back(response);
          }
          // The stream counts as over when its latest chunk says so. The type is checked before
          // the value is read, so a chunk without a boolean "complete" means that more is awaited.
          return !chunks.empty() && chunks.back()["complete"].isBool() &&
                 chunks.back()["complete"].getBool();
        },
        test::kSlurmWait);
    return chunks;
  }
  // Joins the chunks of each output type in the order they came, so the result does not depend on
  // how the stream was cut. A chunk without an output string, such as one that only ends the
  // stream, makes no entry; an empty string would make one and so break a comparison with an empty
  // map.
  static std::map<std::string, std::string> textByType(
      const std::vector<core::json::Object>& chunks) {
    std::map<std::string, std::string> texts;
    for (core::json::Object chunk : chunks) {
      if (chunk["output"].isString())
        texts[chunk["outputType"].getString()] += chunk["output"].getString();
    }
    return texts;
  }

  // The samples of the resource stream of `requestId` so far.
  // The SDK's acceptance of the stream, which carries no sample, is no sample.
  std::vector<core::json::Object> samplesOf(std::uint64_t requestId) {
    // Unlike output chunks, these responses carry the request ID inside the entries of "sequences"
    // and not at the top. The whole response is returned for a matching entry, so its readings are
    // at hand. The list is built anew on each call, and its order is the order of arrival.
    std::vector<core::json::Object> samples;
    for (core::json::Object response : responses()) {
      if (!response["sequences"].isArray() || test_support::isStreamAcceptance(response))
        continue;
      for (const core::json::Value& sequence : response["sequences"].getArray()) {
        if (sequence.getObject()["requestId"].getUInt64() == requestId)
          samples.push_back(response);
      }
    }
    return samples;
  }
};

// The limit entries of an answer as "type max default" texts ("-" for an absent value).
std::vector<std::string> limitEntries(core::json::Object answer) {
  // An absent value must stay distinct from a zero: "GPUs - 0" has no maximum but a default of 0,
  // while "cpuCount 4.000000 -" has a maximum and no default.
  std::vector<std::string> entries;
  for (const core::json::Value& value : answer["resourceLimits"].getArray()) {
    core::json::Object limit = value.getObject();
    entries.push_back(limit["type"].getString() + " " +
                      (limit.hasMember("maxValue") ? limit["maxValue"].getString() : "-") + " " +
                      (limit.hasMember("defaultValue") ? limit["defaultValue"].getString() : "-"));
  }
  return entries;
}

// Without `member` the array holds plain strings. With it the array holds objects, and a default
// value is appended to the name: a name of Zeta with a default of 1 becomes "Zeta=1". Anything but
// an array gives an empty list, so an absent member and an empty array look the same here.
std::vector<std::string> names(core::json::Value array, const char* member = nullptr) {
  std::vector<std::string> result;
  if (!array.isArray())
    return result;
  for (const core::json::Value& value : array.getArray()) {
    if (member == nullptr)
      result.push_back(value.getString());
    else
      result.push_back(value.getObject()[member].getString() +
                       (value.getObject().hasMember("defaultValue")
                            ? "=" + value.getObject()["defaultValue"].getString()
                            : ""));
  }
  return result;
}

// One test walks through the whole table by restarting the Api with new profiles and options for
// each case. It ends with a controller that cannot be reached, where the same request has to give
// an error instead of cluster information.
TEST_F(SlurmApiAnswers, ClusterInformationFollowsPartitionsProfilesAndOptions) {
  const std::string images = files_.file("images");
  const std::string empty = files_.file("empty");
  // The image in the subdirectory shows that the search descends and that names are relative to
  // the image directory ("sub/b.sif"). The empty directory shows that naming a directory is not
  // enough: without an image in it, containers are not reported as supported.
  std::filesystem::create_directories(images + "/sub");
  std::filesystem::create_directories(empty);
  std::ofstream(images + "/a.sif") << "a";
  std::ofstream(images + "/sub/b.sif") << "b";
  // `users` is the profile text that is written before the start. The last two members have
  // defaults, so only the case that expects images needs to name them.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string users;
    std::vector<std::string> queues;
    std::string defaultQueue;
    std::vector<std::string> limits;
    std::vector<std::string> constraints;
    bool supportsContainers = false;
    std::vector<std::string> images = {};
  };
  // For CPUs and memory, -1 removes the limit from the answer, 0 keeps it without a maximum, and a
  // positive number becomes the maximum: max-cpus=4 gives "cpuCount 4.000000 -". GPU types alone
  // add nothing unless GPUs are enabled. Constraints come sorted by name after GRES, although the
  // option lists Zeta before Alpha. The default queue remains "debug" even where only "gpu" is
  // allowed.
  const std::vector<Case> cases = {
      {"defaults", {}, "", {"debug", "gpu"}, "debug", {"cpuCount - -", "memory - -"}, {}},
      {"a default partition",
       {},
       "[*]\ndefault-partition=gpu\n",
       {"debug", "gpu"},
       "gpu",
       {"cpuCount - -", "memory - -"},
       {}},
      {"allowed partitions, one unknown",
       {},
       "[*]\nallowed-partitions=gpu,nope\n",
       {"gpu"},
       "debug",
       {"cpuCount - -", "memory - -"},
       {}},
      {"CPUs hidden", {}, "[*]\nmax-cpus=-1\n", {"debug", "gpu"}, "debug", {"memory - -"}, {}},
      {"CPUs unbounded with a default",
       {},
       "[*]\nmax-cpus=0\ndefault-cpus=2\n",
       {"debug", "gpu"},
       "debug",
       {"cpuCount - 2.000000", "memory - -"},
       {}},
      {"CPUs bounded",
       {},
       "[*]\nmax-cpus=4\nmax-mem-mb=-1\n",
       {"debug", "gpu"},
       "debug",
       {"cpuCount 4.000000 -"},
       {}},
      {"untyped GPUs",
       {"--enable-gpus=1"},
       "",
       {"debug", "gpu"},
       "debug",
       {"cpuCount - -", "memory - -", "GPUs - 0"},
       {}},
      {"typed GPUs",
       {"--enable-gpus=1", "--gpu-types=a100"},
       "[*]\nmax-gpus-a100=2\n",
       {"debug", "gpu"},
       "debug",
       {"cpuCount - -", "memory - -", "GPUs (a100) 2 0"},
       {}},
      {"GPUs off",
       {"--gpu-types=a100"},
       "",
       {"debug", "gpu"},
       "debug",
       {"cpuCount - -", "memory - -"},
       {}},
      {"GRES and constraints",
       {"--enable-gres=1", "--constraints=Zeta=zeta:1,Alpha=alpha"},
       "",
       {"debug", "gpu"},
       "debug",
       {"cpuCount - -", "memory - -"},
       {"GRES", "Alpha", "Zeta=1"}},
      {"images",
       {},
       "[*]\nsingularity-image-directory=" + images + "\n",
       {"debug", "gpu"},
       "debug",
       {"cpuCount - -", "memory - -"},
       {},
       true,
       {"a.sif", "sub/b.sif"}},
      {"an empty image directory",
       {},
       "[*]\nsingularity-image-directory=" + empty + "\n",
       {"debug", "gpu"},
       "debug",
       {"cpuCount - -", "memory - -"},
       {}},
  };
  std::uint64_t requestId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProfiles(c.users, "");
    // The capture has to exist before the start, so that a warning is caught whether it is logged
    // while starting or while answering.
    test_support::LogCapture log(LogLevel::WARNING);
    start(c.options, false);
    core::json::Object answer = clusterInfo(++requestId);
    // With no images the member is missing altogether. The comparison through names() further down
    // cannot tell that from an empty array, so presence is checked by itself.
    EXPECT_EQ(answer.hasMember("images"), !c.images.empty());
    EXPECT_EQ(answer["messageType"].getInt(), 8) << answer.write();
    EXPECT_EQ(names(answer["queues"]), c.queues);
    EXPECT_EQ(answer["defaultQueue"].getString(), c.defaultQueue);
    EXPECT_EQ(limitEntries(answer), c.limits);
    EXPECT_EQ(names(answer["placementConstraints"], "name"), c.constraints);
    EXPECT_EQ(answer["supportsContainers"].getBool(), c.supportsContainers);
    EXPECT_EQ(names(answer["images"]), c.images);
    EXPECT_EQ(answer["config"].write(), "[]");
    EXPECT_FALSE(answer["supportsInitContainers"].getBool());
    EXPECT_TRUE(answer["allowUnknownImages"].getBool());
    EXPECT_TRUE(answer["containersUseHostNetwork"].getBool());
    // Comparing two truth values checks both directions: the warning must be there for the profile
    // that names the unknown partition, and must be absent in the other cases.
    EXPECT_EQ(log.contains(LogLevel::WARNING,
                           "Skipping partition 'nope' defined via 'allowed-partitions' in "
                           "launcher.slurm.profiles.conf because it does not exist in your HPC "
                           "Cluster."),
              c.users.find("nope") != std::string::npos);
  }

  // A controller that does not answer.
  tools_.setHook("sinfo", tools_.unreachableHook());
  // Clears the profile left by the last case, so that only the failing sinfo shapes the answer.
  writeProfiles("", "");
  start({"--slurm-bin-path=" + tools_.path()}, false);
  core::json::Object answer = clusterInfo(++requestId);
  EXPECT_EQ(answer["errorCode"].getInt(), 0);
  const std::string message = answer["errorMessage"].getString();
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  // The rest of the message comes from the tool's own words and is checked by a fragment.
  EXPECT_EQ(message.rfind("Failed to retrieve slurm partitions: slurm error 7 (", 0), 0u)
      << message;
  EXPECT_NE(message.find("Unable to contact slurm controller"), std::string::npos) << message;
}

// ---- Network and streams of stored jobs ------------------------------------------------------

TEST_F(SlurmApiAnswers, StoredJobsNetworkAndStreamsAnswerWithoutTheCluster) {
  // Slurm's commands are taken from the test's tool directory. That lets the test replace sstat
  // below and see from the recorded runs that the network request for an unplaced job started no
  // command.
  start({"--slurm-bin-path=" + tools_.path()}, false);

  // Not placed yet: nothing is asked of Slurm.
  storedJob("41", "Pending");
  dispatch(std::make_shared<plugins::JobNetworkRequest>(1, "vx-alice", "vx-alice", "e41", "41"));
  core::json::Object network = answerTo(1);
  EXPECT_EQ(network["host"].getString(), "");
  EXPECT_EQ(network["ipAddresses"].write(), "[]");
  EXPECT_EQ(tools_.runs(), std::vector<std::string>());

  // No resource stream for a job that does not run.
  storedJob("42", "Suspended");
  // The groups of requests in this test use separate ID ranges (1, from 11, 20, from 31), because
  // answers are picked by ID out of the responses the test has collected so far.
  std::uint64_t requestId = 10;
  for (const char* id : {"41", "42"}) {
    SCOPED_TRACE(id);
    dispatch(std::make_shared<plugins::JobResourceUtilizationRequest>(
        ++requestId, "vx-alice", "vx-alice", std::string("e") + id, id, false));
    core::json::Object refused = answerTo(requestId);
    EXPECT_EQ(refused["errorCode"].getInt(), 6);
    EXPECT_EQ(refused["errorMessage"].getString(), "The job is not currently running");
  }

  // A running job whose sstat fails: one empty sample that ends the stream.
  tools_.setHook("sstat", "echo 'sstat: error: no steps' >&2; exit 1");
  // The hook is in place before the job is asked about, so the first reading already fails. The
  // client then gets a sample with "complete" set and without the readings, not an error answer.
  storedJob("43", "Running");
  dispatch(std::make_shared<plugins::JobResourceUtilizationRequest>(20, "vx-alice", "vx-alice",
                                                                    "e43", "43", false));
  ASSERT_TRUE(testing_support::waitUntil([&] { return !samplesOf(20).empty(); }, 30s));
  core::json::Object sample = samplesOf(20).front();
  EXPECT_TRUE(sample["complete"].getBool());
  EXPECT_FALSE(sample.hasMember("cpuTime")) << sample.write();
  EXPECT_FALSE(sample.hasMember("virtualMemory")) << sample.write();

  // The files of a job that is over are read once, whatever way it ended.
  const std::string outputs = files_.file("outputs");
  // The modes are set explicitly here and on the files, whatever the umask of the test run, so
  // that a user other than the one who creates them, such as vx-alice, can read them.
  std::filesystem::create_directories(outputs);
  ::chmod(outputs.c_str(), 0755);
  std::uint64_t outputRequest = 30;
  for (const char* status : {"Failed", "Canceled", "Finished", "Killed"}) {
    SCOPED_TRACE(status);
    // The request counter makes the ID, and with it the file names, different in each pass: "530",
    // "531", "532" and "533". The counter is raised only at the dispatch below, so the ID is
    // formed from the value before it.
    const std::string id = std::string("5") + std::to_string(outputRequest);
    JobPtr job = storedJob(id, status);
    job->stdoutFile = outputs + "/" + id + ".out";
    job->stderrFile = outputs + "/" + id + ".err";
    // The first line of standard output is metadata and must not be delivered. Standard error has
    // no such line, so its text has to come through from the first byte.
    std::ofstream(job->stdoutFile) << "metadata\nout\n" << kMarkerLine;
    std::ofstream(job->stderrFile) << "err" << kMarkerLine;
    ::chmod(job->stdoutFile.c_str(), 0644);
    ::chmod(job->stderrFile.c_str(), 0644);
    dispatch(std::make_shared<plugins::JobOutputRequest>(++outputRequest, "vx-alice", "vx-alice",
                                                         "e" + id, id, plugins::JobOutputBoth));
    std::vector<core::json::Object> chunks = outputOf(outputRequest);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back()["complete"].getBool());
    EXPECT_EQ(textByType(chunks),
              (std::map<std::string, std::string>{{"stdout", "out\n"}, {"stderr", "err"}}));
  }

  // Relative output files are where the batch script had Slurm write them: in the user's
  // storage directory (not the working directory), a "/" in the name written as a blank.
  const std::string own = storage() + "/vx-alice";
  std::filesystem::create_directories(own);
  ::chmod(own.c_str(), 0755);
  std::ofstream(own + "/rel.out") << "metadata\nrelative\n" << kMarkerLine;
  std::ofstream(own + "/sub rel.err") << "also" << kMarkerLine;
  ::chmod((own + "/rel.out").c_str(), 0644);
  ::chmod((own + "/sub rel.err").c_str(), 0644);
  JobPtr relative = storedJob("59", "Finished");
  // The files are not put here, so a lookup relative to the working directory would not yield the
  // expected texts.
  relative->workingDirectory = "/tmp";
  relative->stdoutFile = "rel.out";
  relative->stderrFile = "sub/rel.err";
  dispatch(std::make_shared<plugins::JobOutputRequest>(++outputRequest, "vx-alice", "vx-alice",
                                                       "e59", "59", plugins::JobOutputBoth));
  EXPECT_EQ(textByType(outputOf(outputRequest)),
            (std::map<std::string, std::string>{{"stdout", "relative\n"}, {"stderr", "also"}}));
}

// ---- Streams of jobs on the cluster ----------------------------------------------------------

TEST_F(SlurmApiAnswers, AFinishedJobsOutputComesByTypeWithoutMetadataOrMarker) {
  start();
  // The command's last output has no line feed, so the marker's own line feed follows "last"
  // directly. The expected "out\nlast" fails if that line feed is delivered as part of the text.
  const std::string id =
      submittedId(submit(1, aliceJob("output", "echo out; printf err >&2; printf last")));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitForStatus(id, "Finished")) << statusOf(id);
  const struct {
    int type;
    std::map<std::string, std::string> texts;
  } cases[] = {
      {plugins::JobOutputStdout, {{"stdout", "out\nlast"}}},
      {plugins::JobOutputStderr, {{"stderr", "err"}}},
      {plugins::JobOutputBoth, {{"stdout", "out\nlast"}, {"stderr", "err"}}},
  };
  std::uint64_t requestId = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    dispatch(std::make_shared<plugins::JobOutputRequest>(++requestId, "vx-alice", "vx-alice",
                                                         "e" + id, id, c.type));
    EXPECT_EQ(textByType(outputOf(requestId)), c.texts);
  }
}

TEST_F(SlurmApiAnswers, ARunningJobHasItsNodeAndIsSampledWithItsCpuTimeRising) {
  start();
  // Busy, with some 50 MB held.
  const std::string id = submittedId(
      submit(1, aliceJob("burner", "x=$(yes abcdefgh | head -c 50000000); while :; do :; done")));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitForStatus(id, "Running")) << statusOf(id);
  // Placed: its node and the node's address.
  dispatch(std::make_shared<plugins::JobNetworkRequest>(4, "vx-alice", "vx-alice", "e" + id, id));
  core::json::Object network = answerTo(4);
  EXPECT_EQ(network["host"].getString(), api_->storedJob(id)->host);
  EXPECT_FALSE(network["host"].getString().empty());
  EXPECT_EQ(network["ipAddresses"].write(), R"(["127.0.0.1"])");

  // The last argument is false to begin the stream. The request at the end of the test repeats the
  // same ID with true to leave it.
  dispatch(std::make_shared<plugins::JobResourceUtilizationRequest>(5, "vx-alice", "vx-alice",
                                                                    "e" + id, id, false));
  // sstat's figures change every few seconds: wait until two samples differ in CPU time.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        // One sample proves nothing about growth, so at least two are needed. Comparing the first
        // with the latest, and not neighbours, tolerates readings that repeat while sstat's
        // figures stand still.
        const std::vector<core::json::Object> samples = samplesOf(5);
        if (samples.size() < 2)
          return false;
        core::json::Object first = samples.front();
        core::json::Object last = samples.back();
        return last["cpuTime"].getDouble() > first["cpuTime"].getDouble();
      },
      60s))
      << samplesOf(5).size() << " samples";
  // The stream must not have ended while the job runs. The samples are in megabytes, and the bound
  // is kept far below the 50 MB of the job because the first sample may be taken before the shell
  // holds all of its text.
  for (core::json::Object sample : samplesOf(5)) {
    EXPECT_FALSE(sample["complete"].getBool()) << sample.write();
    EXPECT_GT(sample["virtualMemory"].getDouble(), 1.0) << sample.write();
    EXPECT_GT(sample["residentMemory"].getDouble(), 1.0) << sample.write();
  }
  // Leaving stops the polling.
  dispatch(std::make_shared<plugins::JobResourceUtilizationRequest>(5, "vx-alice", "vx-alice",
                                                                    "e" + id, id, true));
}

// ---- The output stream on its own ------------------------------------------------------------

class SlurmOutputStream : public ::testing::Test {
 protected:
  // Limits how long an ended stream waits for a missing marker. The fixed pause in the one-file
  // test is chosen to be longer than these 2 seconds, so the two have to be changed together.
  void SetUp() override { test::setTestOptions({"--max-output-stream-seconds=2"}); }

  // No file feeds the stream: the tests pass text in through emitOutput(). The paths still decide
  // its shape. Equal paths mean one shared file that is delivered as "mixed", and an empty error
  // path means that only standard output is wanted.
  std::shared_ptr<FedStream> stream(Delivered& delivered, const std::string& out,
                                    const std::string& err) {
    return std::make_shared<FedStream>(supervisor_, true, "vx-alice", core::FilePath(out),
                                       core::FilePath(err), io_.context(), delivered.callback(),
                                       OutputStream::ErrorCallback(), 30);
  }

  // The supervisor is built on the context of `io_`, so `io_` must be declared first. Members are
  // destroyed in reverse order, which also takes the supervisor away before the context it uses.
  test_support::IoThreads io_{2};
  core::system::AsioProcessSupervisor supervisor_{io_.context()};
};

TEST_F(SlurmOutputStream, FirstLineAndMarkersAreCutAtAnyChunkBoundary) {
  // Standard output begins with a line that must be dropped, standard error does not. A shared
  // file ends with two markers, one for each of the two streams, and both have to be removed.
  const struct {
    const char* name;
    bool shared;
    std::string out;  // the file(s) as the batch script leaves them
    std::string err;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"lines",
       false,
       "bWV0YQ==\nout\n" + kMarkerLine,
       "err\n" + kMarkerLine,
       {{"stdout", "out\n"}, {"stderr", "err\n"}}},
      {"no line feed at the end",
       false,
       "bWV0YQ==\nab" + kMarkerLine,
       "c" + kMarkerLine,
       {{"stdout", "ab"}, {"stderr", "c"}}},
      {"nothing but the markers", false, "bWV0YQ==\n" + kMarkerLine, kMarkerLine, {}},
      {"one shared file",
       true,
       "bWV0YQ==\nout\nerr" + kMarkerLine + kMarkerLine,
       "",
       {{"mixed", "out\nerr"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& text = c.out;
    // Every place of one cut in the first file, and of two cuts a few bytes apart.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // The first value cuts the text in two, the second in three with a middle piece of up to 3
      // bytes. A cut at 5, for example, gives the bytes 0 to 5, 5 to 8 and the rest. Near the end
      // the second cut is held at the text's length, since substr() throws when its start lies
      // beyond it.
      for (std::size_t second : {cut, std::min(text.size(), cut + 3)}) {
        Delivered delivered;
        const auto fed = c.shared ? stream(delivered, "/o", "/o") : stream(delivered, "/o", "/e");
        const ProcessOutputType type = c.shared ? Mixed : StandardOutput;
        for (const std::string& chunk :
             {text.substr(0, cut), text.substr(cut, second - cut), text.substr(second)}) {
          // A cut at either end, or two equal cuts, leaves empty pieces. They are not emitted, so
          // an empty chunk counted below can only come from the stream itself.
          if (!chunk.empty())
            fed->emitOutput(type, chunk);
        }
        if (!c.shared)
          fed->emitOutput(StandardError, c.err);
        // Every marker has come: the end needs no wait.
        fed->endStream();
        // This is read straight after endStream() without waiting, so the completion has to come
        // within that call. A count of 2 would be as wrong as 0.
        ASSERT_EQ(delivered.completed(), 1u) << "cut at " << cut << ", " << second;
        EXPECT_EQ(delivered.texts, c.expected) << "cut at " << cut << ", " << second;
        EXPECT_EQ(delivered.emptyChunks, 0u);
      }
    }
  }
}

TEST_F(SlurmOutputStream, AHeldBackEndIsPassedOnWhenNoMarkerFollows) {
  Delivered delivered;
  const auto fed = stream(delivered, "/o", "/e");
  fed->emitOutput(StandardOutput, "bWV0YQ==\nsecond line\n");
  // The line feed could begin a marker, until a moment shows that nothing follows it.
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        // The held back line feed is delivered later from another thread while this one polls, so
        // the texts are read under the lock.
        std::lock_guard<std::mutex> lock(delivered.mutex);
        return delivered.texts["stdout"] == "second line\n";
      },
      10s));
  // This line feed and the next chunk together form one marker. The stream has to hold the line
  // feed back and recognise the marker across the two chunks, or a second line feed would appear
  // in the text.
  fed->emitOutput(StandardOutput, "\n");
  fed->emitOutput(StandardOutput, std::string(kEndOfOutputMarker) + "\n");
  // Standard error must bring its marker too, even without any text. Otherwise endStream() would
  // wait, and the completion checked right after it would not have come yet.
  fed->emitOutput(StandardError, kMarkerLine);
  fed->endStream();
  EXPECT_EQ(delivered.completed(), 1u);
  EXPECT_EQ(delivered.texts["stdout"], "second line\n");
}

TEST_F(SlurmOutputStream, AOneFileStreamWaitsForTheOtherMarkerAndEndsOnce) {
  test_support::LogCapture log(LogLevel::DEBUG);
  Delivered delivered;
  // Only standard output is wanted, but its marker is not enough to complete the stream. Without a
  // marker from standard error the stream ends by the timeout, which is why the log names the
  // error stream and not the output stream.
  const auto fed = stream(delivered, "/o", "");
  fed->emitOutput(StandardOutput, "bWV0YQ==\nout\n" + kMarkerLine);
  fed->endStream();
  // A second end while the first waits changes nothing.
  fed->endStream();
  EXPECT_EQ(delivered.completed(), 0u);
  ASSERT_TRUE(testing_support::waitUntil([&] { return delivered.completed() > 0; }, 30s));
  // Long enough for a second completion to have come, had the second end armed one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(delivered.completed(), 1u);
  EXPECT_EQ(
      log.count(LogLevel::DEBUG, {"Standard Error Stream timed out while waiting for last line"}),
      1u);
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"Standard Output Stream timed out"}), 0u);

  // A stream of both ends as soon as the last marker comes, without the timeout line.
  Delivered both;
  const auto waiting = stream(both, "/o", "/e");
  waiting->emitOutput(StandardOutput, "bWV0YQ==\nout" + kMarkerLine);
  waiting->endStream();
  // Standard error has not brought its marker yet, so the end is pending. The next chunk completes
  // the stream inside emitOutput() itself, long before the timeout.
  EXPECT_EQ(both.completed(), 0u);
  waiting->emitOutput(StandardError, "err" + kMarkerLine);
  EXPECT_EQ(both.completed(), 1u);
  // The capture covers both streams of this test, so the one line counted here is that of the
  // first stream.
  EXPECT_EQ(log.count(LogLevel::DEBUG, {"timed out while waiting for last line"}), 1u);
}

// ---- sstat's texts ---------------------------------------------------------------------------

TEST(SlurmResourceSamples, CpuTimeAndMemoryTexts) {
  test::setTestOptions();
  // The time "1-02:03:04" is 86400 + 7200 + 180 + 4 = 93784 seconds. Memory is given in megabytes:
  // 2048K is 2, 3G is 3072, and a number without a unit counts as bytes. Fractions such as "1.5G"
  // and a lower-case "k" give no value. A part of the time that is no number adds nothing, so
  // "xx:01:02" is 62, and "5.5" without a colon is 0.
  const struct {
    std::string cpu;
    std::string memory;
    std::optional<double> cpuTime;
    std::optional<double> megabytes;
  } cases[] = {
      {"01:02:03", "2048K", 3723, 2},
      {"02:03.456", "3G", 123.456, 3072},
      {"1-02:03:04", "123456", 93784, 123456.0 / 1048576},
      {"5.5", "1.5G", 0, std::nullopt},
      {"", "2048k", std::nullopt, std::nullopt},
      {"00:00:00", "5512K\n", 0, 5512.0 / 1024},
      {"xx:01:02", "", 62, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu + " " + c.memory);
    // The same text serves as virtual and as resident memory, so one expected value covers both
    // readings.
    core::json::Object sample = resourceSample(SlurmMetric{c.cpu, c.memory, c.memory});
    // Presence is checked apart from the value, because a time of 0 is a reading and must be sent,
    // while an empty text must leave the member out.
    EXPECT_EQ(sample.hasMember("cpuTime"), c.cpuTime.has_value());
    if (c.cpuTime) {
      EXPECT_NEAR(sample["cpuTime"].getDouble(), *c.cpuTime, 1e-9);
    }
    EXPECT_EQ(sample.hasMember("virtualMemory"), c.megabytes.has_value());
    EXPECT_EQ(sample.hasMember("residentMemory"), c.megabytes.has_value());
    if (c.megabytes) {
      EXPECT_NEAR(sample["virtualMemory"].getDouble(), *c.megabytes, 1e-9);
      EXPECT_NEAR(sample["residentMemory"].getDouble(), *c.megabytes, 1e-9);
    }
  }

  // Whatever sstat prints, reading it never fails the process.
  const std::vector<std::string> seeds = {"00:01:02.345|5512K|3240K\n", "1-00:00:00|3G|1.5G", "||",
                                          "a|b|c|d"};
  testing_support::forEachRandomInput(0x55a7, [&](testing_support::RandomInput& input) {
    const std::string text =
        input.oneIn(4) ? input.bytes(40) : input.mutate(input.pick(seeds), {":", "|", "-", "."});
    SlurmMetric metric;
    // A result that tests false means the text was read, so a sample is only built from a metric
    // that has been filled.
    if (!parseSlurmMetrics(text, &metric))
      static_cast<void>(resourceSample(metric));
    // These two also get the whole text with its separators and extra fields, which is input they
    // would not meet by way of the split metric.
    static_cast<void>(parseSlurmCpuTime(text));
    static_cast<void>(parseSlurmMemory(text));
  });
}

}  // namespace
}  // namespace job_launcher::impls::slurm
