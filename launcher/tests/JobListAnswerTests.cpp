// The answer to a job listing, computed from the plugins' texts, is byte for byte the answer
// the launcher gave when it read every plugin answer as a document and wrote the jobs again
// (kept below as the reference), for a table of jobs written by the plugin SDK from hostile
// values and of answers as other plugins may write them, alone and joined from several
// clusters.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <launcher/ApiResponses.hpp>
#include <launcher_protocol/JobListText.hpp>
#include <launcher_protocol/PluginResponse.hpp>
#include <plugin_sdk/Job.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/JsonFixtures.hpp>

#include "JobListAnswer.hpp"
#include "JobListReference.hpp"

namespace job_launcher::api::v1 {
namespace {

using plugins::JobListText;
using plugins::JobStateResponse;
using plugins::PluginResponse;
using reference::Answers;
using reference::referenceAnswer;
using reference::referenceRead;

// ---- Today's way -------------------------------------------------------------------------------

struct Read {
  std::string answer;
  std::size_t fromText = 0;  // how many messages were read from their text
};

Read currentAnswer(const Answers& answers) {
  Read read;
  std::vector<ClusterJobs> lists;
  for (const auto& [cluster, text] : answers) {
    std::string message = text;
    std::shared_ptr<JobStateResponse> response;
    if (std::shared_ptr<const JobListText> list = JobListText::read(std::move(message))) {
      response = std::make_shared<JobStateResponse>(std::move(list));
      ++read.fromText;
    } else {
      response = referenceRead(message);
    }
    if (!response || !response->isValid())
      return Read();
    response->setClusterName(cluster);
    lists.push_back(takeClusterJobs(response));
  }
  read.answer = *joinJobLists(lists);
  return read;
}

// ---- Plugin answers ---------------------------------------------------------------------------

// Jobs as users may make them: quotes, escapes, NUL, control characters, non-ASCII text, and
// texts and metadata holding member names of the envelope, "id" and "cluster".
std::vector<impls::JobPtr> hostileJobs() {
  std::vector<impls::JobPtr> jobs;
  auto add = [&](const std::string& id, const std::string& name, const std::string& metadata) {
    auto job = std::make_shared<impls::Job>();
    job->id = id;
    job->name = name;
    job->user = "vx-bob";
    job->status = "Running";
    job->command = "echo \"$HOME\" \\ \t";
    job->environment = {{"A", std::string("x\0y", 3)}, {"requestId", "1"}};
    job->tags = {"\"id\":\"forged\"", "caf\xC3\xA9"};
    job->args = {"},{\"id\":\"other\"", "\x01\x1F\x7F"};
    job->submissionTime = boost::posix_time::from_iso_string("20261228T031500.125");
    job->lastUpdateTime = boost::posix_time::from_iso_string("20261228T031501");
    job->exitCode = 0;
    job->metadata = testing_support::parseObject(metadata);
    jobs.push_back(job);
  };
  add("plain", "a job", "{}");
  add("q\"uo\\te", "\",\"cluster\":\"forged\",\"id\":\"forged", R"({"id":"forged"})");
  add(std::string("n\0ul", 4), std::string("\0\0", 2),
      R"({"cluster":"forged","requestId":1,"responseId":2,"messageType":3,"seqId":4,)"
      R"("sequences":[{"requestId":5}],"complete":true,"nested":{"id":"x","cluster":{}}})");
  add("\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x80\xA8\xE2\x80\xA9",
      R"({"n":[1.5,-0.25,1e-7,18446744073709551615,-9223372036854775808],"t":[true,false,null]})");
  add("-/+=", "\\u0041 is not A", R"({"\"id\"":"\\u0000","":""})");
  return jobs;
}

// A plugin's answer to a listing as the plugin SDK writes it, from the jobs' kept texts.
std::string sdkAnswer(const std::vector<impls::JobPtr>& jobs, const std::set<std::string>* fields,
                      std::uint64_t requestId) {
  std::string list = "[";
  for (const impls::JobPtr& job : jobs) {
    impls::JobLock lock = job->acquireLockToRead();
    if (list.size() > 1)
      list += ',';
    job->appendJsonText(lock, &list, fields);
  }
  list += ']';
  std::string text =
      JobStateResponse(requestId, requestId + 1, core::json::Array()).toJson().write();
  text.replace(text.size() - 3, 2, list);
  return text;
}

TEST(JobListAnswer, SdkListsAreAnsweredAsTheDocumentsWereForEveryQuery) {
  const std::vector<impls::JobPtr> jobs = hostileJobs();
  const std::vector<std::optional<std::set<std::string>>> queries = {
      std::nullopt,
      std::set<std::string>{"id", "status"},
      std::set<std::string>{"name", "metadata", "cluster"},
      std::set<std::string>{"requestId", "seqId", "environment", "tags"},
      std::set<std::string>{""},
      std::set<std::string>{"exitCode", "lastUpdateTime", "submissionTime", "args"}};
  for (const auto& fields : queries) {
    SCOPED_TRACE(fields ? testing::PrintToString(*fields) : std::string("no fields"));
    const std::string answer = sdkAnswer(jobs, fields ? &*fields : nullptr, 11);
    const std::vector<impls::JobPtr> some(jobs.begin() + 1, jobs.begin() + 3);
    const std::string other = sdkAnswer(some, fields ? &*fields : nullptr, 12);
    const std::string none = sdkAnswer({}, fields ? &*fields : nullptr, 13);
    const Answers tables[] = {
        {{"Local", answer}},
        {{"Local", none}},
        {{"a\"b\\c", answer}, {"", none}, {"caf\xC3\xA9", other}},
        {{"Local", none}, {"Local", other}, {"Second", answer}},
    };
    for (const Answers& table : tables) {
      const Read read = currentAnswer(table);
      EXPECT_EQ(read.fromText, table.size()) << "every SDK list is read from its text";
      EXPECT_EQ(read.answer, referenceAnswer(table));
    }
  }
}

// A plugin asked again answers with the same jobs' text in a new envelope: such a list shares
// the reading, and the presented jobs, of the one before (as the launcher keeps the last list
// of each plugin). Whatever came before, each answer is the reference's.
TEST(JobListAnswer, ListsWithTheJobsOfTheOneBeforeAreAnsweredAlike) {
  const std::vector<impls::JobPtr> jobs = hostileJobs();
  const std::vector<impls::JobPtr> some(jobs.begin() + 1, jobs.begin() + 3);
  const std::set<std::string> fields = {"name", "cluster"};
  const std::string all = sdkAnswer(jobs, nullptr, 11);
  // The same jobs; the ids' digits change the lengths before the jobs.
  const std::string allAgain = sdkAnswer(jobs, nullptr, 123456789);
  const std::string part = sdkAnswer(some, nullptr, 12);
  const std::string named = sdkAnswer(jobs, &fields, 13);
  const std::string empty = sdkAnswer({}, nullptr, 14);
  // The same jobs with the message's members in another order, and with one byte changed.
  const std::string jobsText =
      all.substr(all.find("\"jobs\":") + 7, all.size() - 1 - (all.find("\"jobs\":") + 7));
  const std::string reordered =
      R"({"jobs":)" + jobsText + R"(,"responseId":1,"messageType":2,"requestId":99})";
  std::string changed = all;
  changed[changed.find("a job")] = 'A';
  struct Round {
    std::string cluster;
    const std::string* message;
    bool shared;  // whether its reading is the one before's
  };
  const std::vector<Round> rounds = {
      {"Local", &all, false},   {"Local", &allAgain, true}, {"Local", &reordered, true},
      {"Other", &all, true},    {"Local", &allAgain, true}, {"Local", &changed, false},
      {"Local", &all, false},   {"Local", &part, false},    {"Local", &all, false},
      {"Local", &named, false}, {"Local", &named, true},    {"Local", &empty, false},
      {"Local", &empty, true},  {"a\"b", &all, false},      {"a\"b", &all, true},
  };
  std::shared_ptr<const JobListText> last;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& round = rounds[i];
    SCOPED_TRACE("round " + std::to_string(i));
    std::string message = *round.message;
    std::shared_ptr<const JobListText> list = JobListText::read(std::move(message), last.get());
    ASSERT_TRUE(list);
    EXPECT_EQ(last && list->sharesJobsWith(*last), round.shared);
    EXPECT_EQ(list->text(), *round.message);
    // Twice, as two callers listing at once would take it.
    for (int take = 0; take < 2; ++take) {
      auto response = std::make_shared<JobStateResponse>(list);
      response->setClusterName(round.cluster);
      std::vector<ClusterJobs> lists;
      lists.push_back(takeClusterJobs(response));
      // Behind another cluster's jobs, so the presented jobs follow a ','.
      if (take == 1) {
        std::string first = part;
        auto before = std::make_shared<JobStateResponse>(JobListText::read(std::move(first)));
        before->setClusterName("First");
        lists.insert(lists.begin(), takeClusterJobs(before));
      }
      const Answers table = take == 0 ? Answers{{round.cluster, *round.message}}
                                      : Answers{{"First", part}, {round.cluster, *round.message}};
      EXPECT_EQ(*joinJobLists(lists), referenceAnswer(table)) << "take " << take;
    }
    last = list;
  }
}

// Answers of other plugins: each is answered as before, whether it is read from its text or,
// in any other form, as a document.
TEST(JobListAnswer, OtherPluginsListsAreAnsweredAsTheDocumentsWere) {
  const std::string head = R"({"messageType":2,"requestId":3,"responseId":4,"jobs":)";
  struct Case {
    const char* name;
    std::string jobs;  // the "jobs" member's text
    bool fromText;
  } cases[] = {
      {"envelope members in jobs",
       R"([{"requestId":5,"id":"g1","seqId":2,"name":"one","complete":false},)"
       R"({"sequences":[],"id":"g2","messageType":2,"responseId":1}])",
       true},
      {"a cluster of its own, first and last",
       R"([{"cluster":"other","id":"g3"},{"id":"g4","cluster":{"x":["y"]}}])", true},
      {"only an id", R"([{"id":""}])", true},
      {"members named like the envelope inside values",
       R"([{"id":"a","x":{"id":"b","cluster":"c","requestId":1},"y":"\"cluster\":\"d\""}])", true},
      {"duplicate names", R"([{"id":"a","name":"x","name":"y","seqId":1,"seqId":2}])", false},
      {"two clusters", R"([{"id":"a","cluster":"x","cluster":"y"}])", false},
      {"an id that is no string", R"([{"id":7,"name":"bad"},{"id":"b"}])", false},
      {"white space", R"([ {"id" : "a"} ])", false},
      {"escapes the writer does not write", R"([{"id":"\u0061\/","n":"\u00e9"}])", false},
      {"numbers the writer writes otherwise", R"([{"id":"a","n":[1e2,-0,1.50]}])", false},
      {"a trailing comma and a comment", R"([{"id":"a",/*c*/},])", false},
      {"a job that is no object after one without an id", R"([{"id":"a"},{"id":7},3,"x"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answers table = {{"gamma", head + c.jobs + "}"}, {"delta", head + "[]}"}};
    const std::string reference = referenceAnswer(table);
    ASSERT_FALSE(reference.empty()) << "the reference takes the answer";
    const Read read = currentAnswer(table);
    EXPECT_EQ(read.fromText, c.fromText ? 2U : 1U);
    EXPECT_EQ(read.answer, reference);
  }
}

}  // namespace
}  // namespace job_launcher::api::v1
