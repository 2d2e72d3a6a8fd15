// The job's JSON form: it is the wire format and the job-file format, so fixtures must
// round-trip byte for byte and the odd-looking rules must hold.

#include <plugin_sdk/Job.hpp>

#include <shared_core/json/JsonReadObject.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>
#include <testing/RandomInput.hpp>

namespace job_launcher::impls {
namespace {

using testing_support::parseObject;

// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and can't stand
// in a function that returns one. A refused fixture is therefore recorded as a failure, with its
// text and the error, and the caller still gets whatever fromJson left in the pointer. The tests
// that walk the fixtures check that pointer before using it.
JobPtr readJob(const std::string& text, bool strict = true) {
  JobPtr job;
  core::Error error = Job::fromJson(parseObject(text), &job, strict);
  EXPECT_FALSE(error) << text << "\n" << error.asString();
  return job;
}

// Pins both the set of members and their order. Texts, lists, metadata and systemJob are written
// even when empty or false, while members without a value (cluster, group, container,
// initContainers, pid, exitCode, statusMessage, statusCode and both times) are left out. A new
// member that is always written changes this text.
TEST(Job, NewJobWritesExactlyTheseMembers) {
  Job job;
  EXPECT_EQ(job.toJson().write(),
            R"({"id":"","name":"","user":"","queues":[],"workingDirectory":"","host":"",)"
            R"("status":"","command":"","exe":"","stdoutFile":"","stderrFile":"","stdin":"",)"
            R"("args":[],"environment":[],"placementConstraints":[],"exposedPorts":[],)"
            R"("mounts":[],"config":[],"resourceLimits":[],"tags":[],"metadata":{},)"
            R"("resourceProfile":"","systemJob":false,"instanceId":""})");
}

// Every member; each mount kind.
const char* const kJobFixtures[] = {
    // Every member.
    R"({"id":"j1","cluster":"Local","name":"n","group":"g","user":"u","queues":["q1","q2"],)"
    R"("workingDirectory":"/w","container":{"image":"img","runAsUserId":1000,)"
    R"("runAsGroupId":1000,"supplementalGroupIds":[4,5],"capabilitiesAdd":["NET_ADMIN"],)"
    R"("capabilitiesDrop":["ALL"]},"initContainers":[{"image":"i","name":"init",)"
    R"("exe":"/bin/x","mounts":[],"runAsUserId":0}],"host":"h1","status":"Running",)"
    R"("statusMessage":"ok","statusCode":"3","pid":0,"exitCode":-1,"command":"",)"
    R"("exe":"/bin/e","stdoutFile":"/o","stderrFile":"/e","stdin":"in","args":["-a","b"],)"
    R"("environment":[{"name":"B","value":"1"},{"name":"A","value":"2"}],)"
    R"("placementConstraints":[{"name":"zone","value":"a"}],)"
    R"("lastUpdateTime":"2024-03-05T14:07:09.250000Z","submissionTime":"2024-03-05T14:07:09Z",)"
    R"("exposedPorts":[{"targetPort":80,"publishedPort":8080,"protocol":"UDP"}],)"
    R"("mounts":[{"mountPath":"/a","readOnly":true,"mountSource":{"type":"nfs",)"
    R"("source":{"host":"h","path":"/p"}},"name":"m"},{"mountPath":"/b","readOnly":false,)"
    R"("mountSource":{"type":"passthrough","source":{"x":[1,{"y":null}]}}},)"
    R"({"mountPath":"/c","readOnly":false,"mountSource":{"type":"Host","source":{}}}],)"
    R"("config":[{"name":"c","valueType":"int","value":"1"}],)"
    R"("resourceLimits":[{"type":"cpuCount","value":"2"}],"tags":["a","b"],)"
    R"("metadata":{"k":{"n":[1,2]}},"resourceProfile":"small","systemJob":true,)"
    R"("instanceId":"i-1"})",
    // Each mount kind.
    R"({"id":"","name":"m","user":"","queues":[],"workingDirectory":"","host":"","status":"",)"
    R"("command":"c","exe":"","stdoutFile":"","stderrFile":"","stdin":"","args":[],)"
    R"("environment":[],"placementConstraints":[],"exposedPorts":[],"mounts":[)"
    R"({"mountPath":"/1","readOnly":false,"mountSource":{"type":"host","source":{"path":"/h"}}},)"
    R"({"mountPath":"/2","readOnly":false,"mountSource":{"type":"cephFs","source":{)"
    R"("monitors":["m1"],"path":"/p","user":"u","secretFile":"f","secretRef":"r"}}},)"
    R"({"mountPath":"/3","readOnly":false,"mountSource":{"type":"glusterFs","source":{)"
    R"("endpoints":"e","path":"/p"}}},)"
    R"({"mountPath":"/4","readOnly":false,"mountSource":{"type":"azureFile","source":{)"
    R"("secretName":"s","shareName":"n"}}}],"config":[],"resourceLimits":[],"tags":[],)"
    R"("metadata":{},"resourceProfile":"","systemJob":false,"instanceId":""})",
};

TEST(Job, FixturesRoundTripByteForByte) {
  const auto& fixtures = kJobFixtures;
  for (const char* fixture : fixtures) {
    JobPtr job = readJob(fixture);
    ASSERT_TRUE(job);
    // Comparing text instead of objects makes order and spelling count. The environment must stay
    // B before A, a pid of 0 must not vanish, and the mount types "nfs", "passthrough" and "Host"
    // must come back with their sources untouched, down to the null inside a nested list.
    EXPECT_EQ(job->toJson().write(), fixture);
  }
}

// The text written straight from the fields is the object's text, also with a field list and
// for values the reader never makes (a NUL inside a text, metadata that is not an object).
TEST(Job, TextFormIsTheObjectsText) {
  std::vector<JobPtr> jobs;
  for (const char* fixture : kJobFixtures)
    jobs.push_back(readJob(fixture));
  jobs.push_back(std::make_shared<Job>());
  auto odd = std::make_shared<Job>();
  // The length is passed explicitly because building a string from the bare literal would stop at
  // the NUL and leave only "a".
  odd->name = std::string("a\0b", 3);
  odd->args = {std::string("x\0y", 3), "\"\n\x01"};
  odd->metadata = core::json::Object(core::json::Value("not an object"));
  odd->pid = 7;
  jobs.push_back(odd);
  // Checks the escape itself: the raw literal holds a backslash, a "u" and four digits, so the NUL
  // must be written out as text. Comparing the two writers alone would not show a name that both
  // cut short at "a".
  EXPECT_NE(odd->toJsonText().find(R"("name":"a\u0000b")"), std::string::npos);

  // The empty set and the set holding only "" name no real member, so both must give a text with
  // just the id. An empty list is thus a filter that drops everything else, not the same as
  // passing no list.
  const std::set<std::string> fieldLists[] = {{}, {"name", "tags", "metadata"}, {"id"}, {""}};
  for (const JobPtr& job : jobs) {
    ASSERT_TRUE(job);
    EXPECT_EQ(job->toJsonText(), job->toJson().write());
    for (const std::set<std::string>& fields : fieldLists) {
      // Builds the expected text by removing members from the full object. The id stays whether or
      // not it is listed: {"name", "tags", "metadata"} leaves four members. Names are gathered
      // first and erased afterwards, so the object isn't changed while it is being iterated.
      core::json::Object object = job->toJson();
      std::vector<std::string> dropped;
      for (auto it = object.begin(); it != object.end(); ++it) {
        if ((*it).getName() != "id" && fields.count((*it).getName()) == 0)
          dropped.push_back((*it).getName());
      }
      for (const std::string& name : dropped)
        object.erase(name);
      EXPECT_EQ(job->toJsonText(&fields), object.write());
    }
  }
}

// The text a listing keeps for a job is what the writer gives now, with or without a field
// list, after every kind of change: changes under the lock, under a lock taken again through
// a reading lock, and under a lock whose holder also asked for the text before it changed the
// job. A text the member walk cannot take (not UTF-8) is written anew.
TEST(JobText, KeptTextIsAlwaysTheWritersText) {
  std::vector<JobPtr> jobs;
  for (const char* fixture : kJobFixtures)
    jobs.push_back(readJob(fixture));
  // A job whose values look like JSON structure. The 13 characters of the name include a NUL and,
  // once past the "b", a quote, a brace and what reads like a second id member. The metadata
  // repeats the names id and cluster one level down. Code that finds members by searching the
  // text, instead of following strings and nesting, would cut this job in the wrong place.
  auto odd = std::make_shared<Job>();
  odd->id = "o";
  odd->name = std::string("a\0b\"},\"id\":\"x", 13);
  odd->metadata = parseObject(R"({"id":"m","cluster":"c","requestId":1,"n":[1.5,{"seqId":2}]})");
  jobs.push_back(odd);
  auto latin1 = std::make_shared<Job>();
  // The byte E9 on its own is not valid UTF-8, so this job takes the path where the text has to be
  // written anew.
  latin1->id = "l";
  latin1->name = "caf\xE9";
  jobs.push_back(latin1);

  const std::set<std::string> fieldLists[] = {
      {}, {"name", "tags", "metadata"}, {"id"}, {""}, {"status", "lastUpdateTime", "cluster"}};
  // Compares appendJsonText, which works under the job's lock, with toJsonText as the reference.
  // The second pass repeats every request with nothing changed in between, so text kept by the
  // first pass is compared as well as freshly written text. The trace names the job and the step
  // before it, since the same checks run after every change.
  auto expectWritersText = [&](const JobPtr& job, const std::string& step) {
    SCOPED_TRACE(job->id + " after " + step);
    JobLock lock = job->acquireLockToRead();
    for (int pass = 0; pass < 2; ++pass) {
      // Starts with a bracket to show that the text is added after what the caller already has
      // there, as when a list of jobs is built, and doesn't replace it.
      std::string text = "[";
      job->appendJsonText(lock, &text);
      EXPECT_EQ(text, "[" + job->toJsonText());
      for (const std::set<std::string>& fields : fieldLists) {
        text.clear();
        job->appendJsonText(lock, &text, &fields);
        EXPECT_EQ(text, job->toJsonText(&fields));
      }
    }
  };

  struct Change {
    const char* name;
    std::function<void(Job&)> change;
  };
  // Covers different kinds of member: a plain text, a time, nested metadata, an optional number
  // and a list. The metadata value is a string that itself reads like a member, quotes included,
  // and must stay escaped.
  const Change changes[] = {
      {"a status", [](Job& job) { job.status = "Running"; }},
      {"a time",
       [](Job& job) {
         job.lastUpdateTime = boost::posix_time::from_iso_string("20240305T140709.25");
       }},
      {"metadata", [](Job& job) { job.metadata["requestId"] = "\"seqId\":1"; }},
      {"an exit code", [](Job& job) { job.exitCode = -1; }},
      {"a tag", [](Job& job) { job.tags.push_back("\u2028"); }},
  };
  for (const JobPtr& job : jobs) {
    expectWritersText(job, "nothing");
    // The changes pile up on the same job and are never undone, so the last check sees all five
    // together. A change that had no effect on the text would weaken its step, because the old
    // text would still be right.
    for (const Change& change : changes) {
      {
        // The inner braces release the lock before expectWritersText takes its own, so each check
        // is a separate reader coming after the change.
        JobLock lock = job->acquireLock();
        change.change(*job);
      }
      expectWritersText(job, change.name);
    }
    {
      // The lock was first acquired for reading, but after unlock and lock the holder changes the
      // job. Text kept before this must not be reused just because the lock began as a reading
      // one. The new name also replaces the Latin-1 one, so from here on that job's name is plain
      // ASCII.
      JobLock lock = job->acquireLockToRead();
      lock.unlock();
      lock.lock();
      job->name = "taken again";
    }
    expectWritersText(job, "a relock");
    {
      // Here the text is requested first and the status changed afterwards under the same lock.
      // The status was "Running" from the earlier changes, so text kept at the request would still
      // say "Running" where the next check expects "Finished".
      JobLock lock = job->acquireLock();
      std::string text;
      job->appendJsonText(lock, &text);
      job->status = "Finished";
    }
    expectWritersText(job, "a change after asking for the text");
  }
}

// A job read from its text without a document is the job fromJson reads from the text's
// object, or the text is left to fromJson: for the fixtures (which it reads itself), a job file
// with members of the plugin's own, and seeded random changes of them, strict or not.
TEST(JobText, ReadFromTextAsFromTheDocument) {
  std::vector<std::string> seeds(std::begin(kJobFixtures), std::end(kJobFixtures));
  // Ordinary literals carry the two UTF-8 bytes of the accented letter, because escapes are not
  // processed inside raw literals. The job combines a name that reads like a second id member, an
  // id nested in metadata, a null exit code, and two members at the end, originalHost and
  // processIdentity, that the job itself doesn't have.
  seeds.push_back(
      R"({"id":"x\u0000y","name":"\"},\"id\":\"z","user":"vx-bob","queues":[],)"
      R"("workingDirectory":"","host":"h","status":"Finished","pid":42,"exitCode":null,)"
      R"("command":"echo \"caf)"
      "\xC3\xA9"
      R"(\"","exe":"","stdoutFile":"","stderrFile":"",)"
      R"("stdin":"","args":["\u001F"],"environment":[],"placementConstraints":[],)"
      R"("lastUpdateTime":"2026-12-28T03:15:01.250713Z","exposedPorts":[],"mounts":[],)"
      R"("config":[],"resourceLimits":[],"tags":["caf)"
      "\xC3\xA9"
      R"("],"metadata":{"id":[1.5,{}]},)"
      R"("resourceProfile":"custom","systemJob":false,"instanceId":"","originalHost":"h",)"
      R"("processIdentity":"p 1"})");
  // Fragments for changing a text directly. Some break the syntax, such as a lone quote or comma;
  // others keep it valid but give a member twice or with the wrong kind of value. 2147483648 is
  // one more than a 32-bit signed int can hold.
  const std::vector<std::string> tokens = {"null",
                                           "\"",
                                           "[]",
                                           "{}",
                                           ",",
                                           ":",
                                           "1",
                                           "-1",
                                           "2147483648",
                                           "1.5",
                                           "true",
                                           "\"x\"",
                                           "\"2024-03-05T14:07:09Z\"",
                                           "\"pid\":",
                                           "\"name\":",
                                           "\"exe\":\"e\",",
                                           "\"command\":\"\",",
                                           "\"metadata\":",
                                           "[1]",
                                           "[\"a\",2]",
                                           "{\"image\":\"i\"}",
                                           "\\u0000",
                                           "\\/",
                                           " "};

  std::size_t readFromText = 0;
  // Runs one text through both readers. Declining a text is allowed unless mustRead is set, but
  // once fromJsonText accepts one, the parser and fromJson must accept it too and give the same
  // job. A failed ASSERT in here leaves only this lambda, so the remaining inputs are still tried.
  auto check = [&](const std::string& text, bool strict, bool mustRead) {
    SCOPED_TRACE(text + (strict ? " (strict)" : ""));
    std::vector<std::string> others;
    JobPtr fromText;
    const bool read =
        Job::fromJsonText(text, &fromText, strict, [&](std::string_view name, std::string_view) {
          // Collects the names of members that are not the job's own. They are copied into strings
          // so that the list doesn't depend on how long the passed view stays valid.
          others.emplace_back(name);
          return true;
        });
    if (mustRead)
      EXPECT_TRUE(read);
    if (!read)
      return;
    ++readFromText;
    core::json::Value value;
    ASSERT_FALSE(value.parse(text));
    JobPtr fromDocument;
    ASSERT_FALSE(Job::fromJson(value.getObject(), &fromDocument, strict));
    EXPECT_EQ(fromText->toJson().write(), fromDocument->toJson().write());
    // The job's own member names, against which the document's members are sorted into known and
    // other. A member added to the job must be added here too; otherwise it counts as an other on
    // the document side only, and the comparison below fails.
    static const std::set<std::string> kMembers = {"id",
                                                   "cluster",
                                                   "name",
                                                   "group",
                                                   "user",
                                                   "queues",
                                                   "workingDirectory",
                                                   "container",
                                                   "initContainers",
                                                   "host",
                                                   "status",
                                                   "statusMessage",
                                                   "statusCode",
                                                   "pid",
                                                   "exitCode",
                                                   "command",
                                                   "exe",
                                                   "stdoutFile",
                                                   "stderrFile",
                                                   "stdin",
                                                   "args",
                                                   "environment",
                                                   "placementConstraints",
                                                   "lastUpdateTime",
                                                   "submissionTime",
                                                   "exposedPorts",
                                                   "mounts",
                                                   "config",
                                                   "resourceLimits",
                                                   "tags",
                                                   "metadata",
                                                   "resourceProfile",
                                                   "systemJob",
                                                   "instanceId"};
    std::vector<std::string> documentOthers;
    const core::json::Object object = value.getObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (kMembers.count((*it).getName()) == 0)
        documentOthers.push_back((*it).getName());
    }
    // Comparing vectors makes order and repetition count, not just which names were seen.
    EXPECT_EQ(others, documentOthers);
  };
  for (const std::string& seed : seeds) {
    // The unchanged seeds must be read from their text in both modes. Without this, a reader that
    // declined everything would pass the comparison.
    check(seed, true, true);
    check(seed, false, true);
  }
  // Members given other values, of every kind, in texts of the writer's form.
  const std::vector<std::string> values = {"null",
                                           "\"\"",
                                           "\"x\"",
                                           "1",
                                           "-1",
                                           "2147483648",
                                           "1.5",
                                           "true",
                                           "false",
                                           "[]",
                                           "{}",
                                           "[\"a\"]",
                                           "[\"a\",1]",
                                           "[{}]",
                                           "[{\"name\":\"A\",\"value\":\"1\"}]",
                                           "{\"image\":\"i\"}",
                                           "{\"x\":[1,{\"y\":null}]}",
                                           "\"2024-03-05T14:07:09Z\"",
                                           "\"2024-03-05 14:07\""};
  testing_support::forEachRandomInput(
      0x6a6f6274,
      [&](testing_support::RandomInput& input) {
        const std::string& seed = input.pick(seeds);
        // About half of the inputs are damaged as raw text and may no longer be JSON at all. The
        // rest are edited as objects below, which keeps the syntax valid and puts the strain on
        // the values.
        if (input.oneIn(2)) {
          check(input.mutate(seed, tokens), input.oneIn(2), false);
          return;
        }
        core::json::Object job;
        ASSERT_FALSE(job.parse(seed));
        std::vector<std::string> names;
        for (auto it = job.begin(); it != job.end(); ++it)
          names.push_back((*it).getName());
        // Makes one or two edits, each giving a member a value that may be of the wrong kind.
        // Roughly one edit in eight goes to originalHost instead, which adds it to a seed without
        // it, so the path for other members is exercised with odd values too.
        for (std::size_t edits = 1 + input.below(2); edits > 0; --edits) {
          core::json::Value value;
          ASSERT_FALSE(value.parse(input.pick(values)));
          job[input.oneIn(8) ? std::string("originalHost") : input.pick(names)] = value;
        }
        check(job.write(), input.oneIn(2), false);
      },
      600);
  // Guards against a test that passes because nearly everything was declined. The three seeds
  // account for 6 reads, strict and not, so the count must exceed 66: at least 61 changed texts
  // have to be read directly.
  EXPECT_GT(readFromText, 2 * seeds.size() + 60) << "changed jobs are read from their text too";
}

TEST(Job, RefusedJobs) {
  // The error's name and code are checked together, since a code has meaning only within its name.
  // A missing required member or one of the wrong kind comes as JsonReadError (1 and 2 here),
  // while the job's own rules come as jsonrpc. Giving both command and exe is refused even when
  // not strict. An empty container counts as nothing to run because it has no image.
  struct Case {
    const char* input;
    bool strict;
    const char* name;
    int code;
    const char* description;  // nullptr: not checked
  } cases[] = {
      {R"({"name":"n","command":"c","exe":"e"})", true, "jsonrpc", 10,
       "Cannot specify both command and exe"},
      {R"({"name":"n","command":"c","exe":"e"})", false, "jsonrpc", 10,
       "Cannot specify both command and exe"},
      {R"({"name":"n"})", true, "jsonrpc", 8,
       "Must specify one of command, exe, or container.image"},
      {R"({"name":"n","container":{}})", true, "jsonrpc", 8,
       "Must specify one of command, exe, or container.image"},
      {R"({"command":"c"})", true, "JsonReadError", 1, nullptr},
      {R"({"name":"n","command":"c","lastUpdateTime":"yesterday"})", true, "jsonrpc", 5, nullptr},
      {R"({"name":"n","command":"c","queues":[1]})", true, "jsonrpc", 9, nullptr},
      {R"({"name":"n","command":"c","tags":["a",2]})", true, "jsonrpc", 9, nullptr},
      {R"({"name":"n","command":"c","args":[true]})", true, "jsonrpc", 9, nullptr},
      {R"({"name":"n","command":"c","mounts":["/m"]})", true, "jsonrpc", 9, nullptr},
      {R"({"name":"n","command":"c","environment":["A=1"]})", true, "jsonrpc", 9, nullptr},
      // The first bad member in read order is reported: "exe" comes before "tags".
      {R"({"name":"n","exe":5,"tags":"t"})", true, "JsonReadError", 2, nullptr},
      {R"({"name":"n","command":"c","container":{"image":"i","capabilitiesAdd":[""]}})", true,
       "jsonrpc", 9, nullptr},
  };
  for (const Case& c : cases) {
    JobPtr job;
    core::Error error = Job::fromJson(parseObject(c.input), &job, c.strict);
    // Asserted because the name, code and description read below mean something only for a real
    // error.
    ASSERT_TRUE(error) << c.input;
    EXPECT_TRUE(job) << c.input;  // the partly filled job is handed out
    EXPECT_EQ(error.getName(), c.name) << c.input;
    EXPECT_EQ(error.getCode(), c.code) << c.input;
    if (c.description) {
      EXPECT_EQ(error.getProperty("description"), c.description) << c.input;
    }
  }
  JobPtr job;
  // Both exe and tags have the wrong kind in this input, and the code alone doesn't say which one
  // was reported, so the message has to name exe.
  core::Error exeFirst =
      Job::fromJson(parseObject(R"({"name":"n","exe":5,"tags":"t"})"), &job, true);
  EXPECT_NE(exeFirst.asString().find("exe"), std::string::npos) << exeFirst.asString();
  core::Error message =
      Job::fromJson(parseObject(R"({"name":"n","command":"c","submissionTime":"x"})"), &job, true);
  EXPECT_NE(message.asString().find("Invalid json or unexpected error occurred while parsing"),
            std::string::npos);
}

TEST(Job, LenientAndOddLookingRules) {
  // Lenient: no name and nothing to run.
  JobPtr peer = readJob(R"({"id":"x"})", false);
  EXPECT_EQ(peer->name, "");
  // A container image is enough to run.
  EXPECT_TRUE(readJob(R"({"name":"n","container":{"image":"i"}})")->container);

  // Shows how absent, null and special numbers differ. A pid of -1 or null reads as no pid, while
  // 0 is kept. An exit code that is absent stays unset, but an explicit null becomes -1, so null
  // and absent are not interchangeable there.
  struct Case {
    const char* input;
    std::optional<int> pid;
    std::optional<int> exitCode;
  } cases[] = {
      {R"({"name":"n","command":"c","pid":-1})", std::nullopt, std::nullopt},
      {R"({"name":"n","command":"c","pid":0})", 0, std::nullopt},
      {R"({"name":"n","command":"c","pid":null,"exitCode":null})", std::nullopt, -1},
      {R"({"name":"n","command":"c","exitCode":3})", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    JobPtr job = readJob(c.input);
    EXPECT_EQ(job->pid, c.pid) << c.input;
    EXPECT_EQ(job->exitCode, c.exitCode) << c.input;
  }

  // An empty time means no time and is accepted even when strict, unlike "yesterday", which is
  // refused with code 5. A port without a protocol gets "TCP".
  JobPtr defaults = readJob(
      R"({"name":"n","command":"c","lastUpdateTime":"","exposedPorts":[{"targetPort":1}]})");
  EXPECT_TRUE(defaults->lastUpdateTime.is_not_a_date_time());
  EXPECT_EQ(defaults->exposedPorts.at(0).protocol, "TCP");
  // Values that are not set must be left out of the text altogether, not written as empty or null.
  const std::string written = defaults->toJson().write();
  EXPECT_EQ(written.find("lastUpdateTime"), std::string::npos);
  EXPECT_EQ(written.find("exitCode"), std::string::npos);
}

TEST(Job, TimesAreWrittenAndReadBackExactly) {
  using namespace boost::posix_time;
  // The cases cover both written forms: a whole second has no fraction, and anything else gets six
  // digits, so 250 ms becomes .250000. The last is 14:08 plus 1.5 seconds, giving 14:08:01.500000.
  const ptime whole(boost::gregorian::date(2024, 3, 5), hours(14) + minutes(7) + seconds(9));
  const ptime quarter = whole + milliseconds(250);
  const ptime halfPastMinute = ptime(boost::gregorian::date(2024, 3, 5), hours(14) + minutes(8)) +
                               seconds(1) + milliseconds(500);
  const std::pair<ptime, const char*> cases[] = {
      {whole, "2024-03-05T14:07:09Z"},
      {quarter, "2024-03-05T14:07:09.250000Z"},
      {halfPastMinute, "2024-03-05T14:08:01.500000Z"},
  };
  for (const auto& [time, text] : cases) {
    Job job;
    job.submissionTime = time;
    const core::json::Object json = job.toJson();
    std::string written;
    ASSERT_FALSE(core::json::readObject(json, "submissionTime", written));
    EXPECT_EQ(written, text);
    ptime parsed;
    // Parses the expected text back and compares the time value, so the fraction must survive
    // reading as well as writing.
    ASSERT_TRUE(parseJobTime(text, &parsed)) << text;
    EXPECT_EQ(parsed, time) << text;
  }
}

TEST(Job, MatchingTagsUsersAndConfig) {
  Job job;
  job.tags = {"a", "b"};
  job.user = "alice";
  // An empty request matches any job, and otherwise every requested tag must be on the job.
  // Repeats are not ignored: "a", "b", "a" is refused for a job tagged a and b, although each name
  // in it is present.
  const std::pair<std::vector<std::string>, bool> tagCases[] = {
      {{}, true}, {{"b"}, true}, {{"a", "b"}, true}, {{"a", "c"}, false}, {{"a", "b", "a"}, false}};
  for (const auto& [tags, expected] : tagCases)
    EXPECT_EQ(job.matchesTags(tags), expected) << tags.size();

  // Only the exact text "*" is a wildcard; "**" and " *" are compared as ordinary names, and case
  // matters. An empty user is no wildcard either: it fails for alice's job and matches only the
  // job that has no user.
  EXPECT_TRUE(job.matchesUser("*"));
  EXPECT_TRUE(job.matchesUser("alice"));
  for (const char* other : {"", "**", " *", "Alice"})
    EXPECT_FALSE(job.matchesUser(other)) << other;
  Job nobody;
  EXPECT_TRUE(nobody.matchesUser(""));

  // With two entries of the same name the first one wins, so "x" gives "1". For an unknown name
  // the result is false and the caller's string keeps its value, which lets a caller set a default
  // beforehand.
  job.config = {{"x", "", "1"}, {"x", "", "2"}};
  std::string value = "unchanged";
  EXPECT_FALSE(job.getJobConfigValue("y", &value));
  EXPECT_EQ(value, "unchanged");
  EXPECT_TRUE(job.getJobConfigValue("x", &value));
  EXPECT_EQ(value, "1");
}

}  // namespace
}  // namespace job_launcher::impls
