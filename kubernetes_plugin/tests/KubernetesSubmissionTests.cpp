// Job submission to the Kubernetes plugin's Api in process, against the fake Kubernetes API
// server: the checks of images, configuration entries, resource profiles, limits and placement
// constraints; the Job object, its JSON overrides or its rendering; the answer of the creation,
// also when the creation's answer was lost; and the job's own image pull secret.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kubernetes_client/KubernetesApi.hpp>
#include <kubernetes_plugin/KubernetesTemplating.hpp>

#include <testing/LogCapture.hpp>

#include "SubmitTestSupport.hpp"
#include "TestText.hpp"
#include "registry/RegistryTestSupport.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

using api_test::answeredJob;
using api_test::ApiHarness;
using api_test::kJobsUri;
using api_test::kSecretsUri;
using api_test::Submitter;
using core::log::LogLevel;
using test_text::has;

// Runs whole submissions through the Api in process and judges them from both ends: the answer the
// caller receives and the requests the fake Kubernetes server recorded. Several tests are tables,
// where a row changes the default job, a new Submitter starts the Api with the row's profile text,
// and the answer, the log or the POSTed body is compared with the row. The harness lives as long
// as its test, so recorded requests add up and are cleared after the start and before the
// submission under test. Rows with templating on need templating::init first. LosingAnswers
// replaces the client where a creation's answer has to get lost.
core::json::Array array(const std::string& text) {
  core::json::Value value;
  EXPECT_FALSE(value.parse(text)) << text;
  return value.getArray();
}

// A job-json-overrides line whose values are JSON files in the harness's folder.
std::string overridesLine(ApiHarness& harness,
                          const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Two pairs "/a" and "/b" give
  // job-json-overrides="/a":"<folder>/override-0.json","/b":"<folder>/override-1.json". The files
  // are numbered from 0 in each call, so a second call with the same harness rewrites the files
  // that the first line names.
  std::string line = "job-json-overrides=";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string file = harness.file("override-" + std::to_string(i) + ".json");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before anything can read the returned line. Truncating matters when an earlier
    // call left a longer override of the same number.
    std::ofstream(file, std::ios::trunc) << pairs[i].second;
    line += (i ? "," : "") + std::string("\"") + pairs[i].first + "\":\"" + file + "\"";
  }
  // The newline ends the entry, so that further profile lines can follow; callers put the section
  // header, such as "[*]\n", in front.
  return line + "\n";
}

// Reports bad JSON with EXPECT because gtest's ASSERT macros return without a value and so cannot
// stand in a function that returns one. The test goes on with whatever the parse left, and the
// text in the failure message tells which input was wrong.
core::json::Object parsed(const std::string& text) {
  core::json::Object object;
  EXPECT_FALSE(object.parse(text)) << text;
  return object;
}

// "key=value;" of each entry of a list member of a job record ("" when it has none).
std::string entriesOf(core::json::Object job, const std::string& member, const std::string& key,
                      const std::string& value) {
  // Entries keep the order they have in the record, so the expected strings of the tables also fix
  // the order of limits and constraints: a cpuCount of 4 followed by a CPU Request of 2 becomes
  // "cpuCount=4;CPU Request=2;".
  std::string text;
  // A missing member and an empty list both give "", so a row that expects "" does not tell the
  // two apart.
  if (!job.hasMember(member))
    return text;
  for (const core::json::Value& entry : job[member].getArray()) {
    core::json::Object object = entry.getObject();
    text += object[key].getString() + "=" + object[value].getString() + ";";
  }
  return text;
}

// Every refusal is one ErrorResponse with code 2, and Kubernetes hears nothing of the job.
TEST(KubernetesSubmission, RefusalsAnswerOnceWithCodeTwoAndReachNoKubernetes) {
  ApiHarness harness;
  testing_support::TempDir templates;
  // An init that succeeds yields a false value. The folder is new and empty, so the rows with
  // templating on do not depend on a job.tpl lying on the machine.
  ASSERT_FALSE(templating::init(core::FilePath(templates.str()), false));
  struct Case {
    // Text of the user profiles, given to start(); "" leaves the user with no profile entries at
    // all.
    std::string users;
    std::function<void(core::json::Object&)> change;
    // Compared as a whole with errorMessage, so a row also fixes the order in which allowed values
    // are listed.
    std::string message;
    // "" submits as the Submitter's own default user; the system job row uses "*" instead.
    std::string requestUser;
    // Defaulted, so rows for the plain path can leave the value out and those for the template
    // path add true at the end.
    bool templating = false;
  };
  // With "small" defined here, the table can tell two refusals apart: "nope" exists nowhere and is
  // unknown, while "small" exists but is invalid for a user whose resource-profiles names just
  // "other".
  const std::string resources = "[small]\ncpus=2\nmem-mb=512\n";
  // The returned function holds its own copy of the text, because it is stored in the table and
  // called in the loop below, long after the argument is gone. The other helpers here capture by
  // value for the same reason.
  const auto limits = [](const std::string& text) {
    return [text](core::json::Object& job) { job["resourceLimits"] = array(text); };
  };
  // The value is pasted between JSON quotes unescaped, so it may hold colons but no quote or
  // backslash.
  const auto secret = [](const std::string& value) {
    return [value](core::json::Object& job) {
      job["config"] = array(R"([{"name":"secret","value":")" + value + R"("}])");
    };
  };
  const auto noContainer = [](core::json::Object& job) { job.erase("container"); };
  // Sets the job's own initContainers member. The next helper puts the same list under
  // metadata.pod instead, and the refusal then names the longer path,
  // "metadata.pod.initContainers.image".
  const auto inits = [](const std::string& text) {
    return [text](core::json::Object& job) { job["initContainers"] = array(text); };
  };
  const auto podInits = [](const std::string& text) {
    return [text](core::json::Object& job) {
      job["metadata"] = parsed(R"({"pod":{"initContainers":)" + text + "}}");
    };
  };
  // The default job runs img/a, so its main container passes this list and a refusal can come from
  // nothing but the init containers.
  const std::string onlyImgA = "[*]\nallow-unknown-images=0\ncontainer-images=img/a\n";
  const std::string secretForm =
      " - must be in the form of [Secret name]:[Secret key]:[Environment var name]";
  // In the first row the default image "other" is not in container-images, so it is dropped and a
  // job without a container has no image left. In the second, a default alone does not make a
  // list: img/a is refused and the message ends with nothing after "one of". The third is
  // configured as img/b,img/a but answers img/a,img/b, so the list is sorted. With cpuCount 1 and
  // then 5 under max-cpus=4, checking the first entry would accept the job; the 5 has to be the
  // one judged.
  const std::vector<Case> cases{
      {"[*]\nallow-unknown-images=0\ncontainer-images=img/a\ndefault-container-image=other\n",
       noContainer, "container required", ""},
      {"[*]\nallow-unknown-images=0\ndefault-container-image=img/a\n", [](core::json::Object&) {},
       "container.image must be one of ", ""},
      {"[*]\nallow-unknown-images=0\ncontainer-images=img/b,img/a\n",
       [](core::json::Object& job) { job["container"] = parsed(R"({"image":"img/c"})"); },
       "container.image must be one of img/a,img/b", ""},
      // Init containers are held to the same list, also the later of two and when templated.
      {onlyImgA, inits(R"([{"name":"i","image":"evil/miner","command":"true"}])"),
       "initContainers.image must be one of img/a", ""},
      {onlyImgA, inits(R"([{"name":"i","image":"img/a"},{"name":"j","image":"evil/miner"}])"),
       "initContainers.image must be one of img/a", ""},
      {onlyImgA, inits(R"([{"name":"i","image":"evil/miner","command":"true"}])"),
       "initContainers.image must be one of img/a", "", true},
      {onlyImgA, podInits(R"([{"name":"i","image":"img/a"},{"name":"j","image":"evil/miner2"}])"),
       "metadata.pod.initContainers.image must be one of img/a", "", true},
      {onlyImgA, podInits(R"([{"name":"i","image":7}])"),
       "metadata.pod.initContainers.image must be one of img/a", "", true},
      {"", secret("a:b"), "Invalid secret: a:b" + secretForm, ""},
      {"", secret("a:b:c:d"), "Invalid secret: a:b:c:d" + secretForm, ""},
      {"", secret(""), "Invalid secret: " + secretForm, ""},
      {"[*]\nallow-custom-resources=0\n", [](core::json::Object&) {},
       "Invalid resource profile for user", ""},
      {"", [](core::json::Object& job) { job["resourceProfile"] = std::string("nope"); },
       "Unknown resource profile", ""},
      {"[*]\nresource-profiles=other\n",
       [](core::json::Object& job) { job["resourceProfile"] = std::string("small"); },
       "Invalid resource profile for user", ""},
      {"", limits(R"([{"type":"cpuCount","value":"0"}])"),
       "Specified CPU resource limit invalid. Must be a positive non-zero number.", ""},
      {"[*]\nmax-cpus=4\n", limits(R"([{"type":"cpuCount","value":"5"}])"),
       "Specified CPU resource limit invalid. Must be a positive non-zero number which is less "
       "than or equal to 4.000000",
       ""},
      // The later of two entries of a type is the one checked.
      {"[*]\nmax-cpus=4\n",
       limits(R"([{"type":"cpuCount","value":"1"},{"type":"cpuCount","value":"5"}])"),
       "Specified CPU resource limit invalid. Must be a positive non-zero number which is less "
       "than or equal to 4.000000",
       ""},
      {"", limits(R"([{"type":"cpuCount","value":"2"},{"type":"CPU Request","value":"3"}])"),
       "Specified CPU Request resource limit must be smaller than or equal to specified cpuCount",
       ""},
      {"[*]\nplacement-constraints=b,a:1\n",
       [](core::json::Object& job) {
         // The profile allows "a" with the value 1 alone and "b", which has no colon, with any
         // value. So a:2 fails, and the message lists the allowed entries sorted, a:1 before b,
         // not in their configured order.
         job["placementConstraints"] = array(R"([{"name":"a","value":"2"}])");
       },
       "Invalid placementConstraint value: a:2 - must be one of a:1,b", ""},
      // A system job skips the resource profile, not the constraints.
      {"[*]\nplacement-constraints=a:1\n",
       [](core::json::Object& job) {
         // Both the profile "nope" and the constraint z:9 are bad here. Had the profile been
         // looked up, the answer would have been "Unknown resource profile"; getting the
         // constraint's message shows that the lookup was skipped and the constraint check was
         // not.
         job["systemJob"] = true;
         job["resourceProfile"] = std::string("nope");
         job["placementConstraints"] = array(R"([{"name":"z","value":"9"}])");
       },
       "Invalid placementConstraint value: z:9 - must be one of a:1", "*"},
  };
  // The rows share one harness but not a Submitter: each start brings its own profile text, so no
  // limit or image list carries over to the next row.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.message + " / " + row.users);
    Submitter submitter(harness);
    ASSERT_TRUE(submitter.start(row.users, resources, row.templating));
    // Has to come after start() and before submit(), so that the empty request list expected below
    // speaks of this submission alone.
    harness.fake().clearRequests();
    core::json::Object job = Submitter::job();
    row.change(job);
    // Capturing begins after the start, so the count below covers messages written during the
    // submission and not those of loading the profiles.
    test_support::LogCapture log;
    core::json::Object answer =
        row.requestUser.empty() ? submitter.submit(job) : submitter.submit(job, row.requestUser);
    EXPECT_EQ(answer["errorCode"].getInt(), 2);
    EXPECT_EQ(answer["errorMessage"].getString(), row.message);
    // Covers requests of every kind, not just the creation of a Job: a check that ran after a
    // Secret had been posted would fail here.
    EXPECT_TRUE(harness.fake().requests().isEmpty());
    // Picks out the first row by its message, the one whose default image is outside its own list.
    // The caller hears just "container required", so the reason must be in the log, and exactly
    // once per submission.
    if (row.message == "container required") {
      EXPECT_EQ(log.count(LogLevel::WARNING,
                          {"default-container-image 'other' is not in container-images for user '" +
                           testing_support::currentUserName() +
                           "'; ignoring default. Check profile inheritance in "
                           "launcher.kubernetes.profiles.conf."}),
                1u);
    }
  }
}

// What an accepted job becomes: its record in the answer and the Job object Kubernetes got.
TEST(KubernetesSubmission, AcceptedJobsCarryTheirImagesLimitsAndConfiguration) {
  ApiHarness harness;
  struct Case {
    std::string name;
    std::string users;
    std::function<void(core::json::Object&)> change;
    std::string image;
    // This and the next field are in the form entriesOf() builds, entries in the order of the
    // answered record.
    std::string limits;
    std::string constraints;
    std::vector<std::string> inJob;  // texts of the POSTed Job object
    std::string requestUser;
  };
  // The constraints of this profile matter in the row that names it: they are merged into those
  // the job brought along.
  const std::string resources =
      "[small]\ncpus=2\nmem-mb=512\nplacement-constraints=zone:a,disk:ssd\n";
  const auto limits = [](const std::string& text) {
    return [text](core::json::Object& job) { job["resourceLimits"] = array(text); };
  };
  // With cpu-request-ratio=0.5, a cpuCount of 4 gets a CPU Request of 4 * 0.5 = 2. A ratio of 1
  // would only repeat the limit, so no request entry is added. With default-cpus-request=1.5 as
  // well, the answer is 1.5 and not 2. A GPU count of 0 is accepted, unlike a CPU count of 0, and
  // the defaults for CPU and memory are appended after the entries the job sent.
  const std::vector<Case> cases{
      {"default outside every list runs",
       "[*]\ndefault-container-image=some/default\n",
       [](core::json::Object& job) { job.erase("container"); },
       "some/default",
       "",
       "",
       {},
       ""},
      {"listed default",
       "[*]\nallow-unknown-images=0\ncontainer-images=img/a\n"
       "default-container-image=img/a\n",
       [](core::json::Object& job) { job["container"] = parsed(R"({"image":""})"); },
       "img/a",
       "",
       "",
       {},
       ""},
      {"listed init container image runs",
       "[*]\nallow-unknown-images=0\ncontainer-images=img/a,img/i\n",
       [](core::json::Object& job) {
         // The image has to be in container-images along with the main one; looking for it in the
         // POSTed Job shows that the init container was passed on and not just tolerated.
         job["initContainers"] = array(R"([{"name":"i","image":"img/i","command":"true"}])");
       },
       "img/a",
       "",
       "",
       {R"("image":"img/i")"},
       ""},
      {"secret with empty middle and service account",
       "",
       [](core::json::Object& job) {
         // "s::ENV" has the three parts the form asks for, with an empty second one, so it passes
         // where "a:b" with two parts and "a:b:c:d" with four are refused. Of the two
         // serviceAccountName entries the later wins, so the Job carries "robot".
         job["config"] = array(R"([{"name":"secret","value":"s::ENV"},)"
                               R"({"name":"serviceAccountName","value":"first"},)"
                               R"({"name":"serviceAccountName","value":"robot"}])");
       },
       "img/a",
       "",
       "",
       {R"("serviceAccountName":"robot")"},
       ""},
      {"named profile replaces limits and overwrites constraints",
       "[*]\nplacement-constraints=gpu\n",
       [](core::json::Object& job) {
         // The profile's cpus=2 and mem-mb=512 take the place of the job's own cpuCount of 1. The
         // record then lists both GPU types with 0 too, although neither the profile nor the job
         // names them.
         job["resourceProfile"] = std::string("small");
         job["resourceLimits"] = array(R"([{"type":"cpuCount","value":"1"}])");
         // Merging goes by name. The profile's zone:a overwrites zone=b at its place, gpu=x stays
         // because the profile does not mention it, and disk:ssd is new and goes to the end, which
         // gives "zone=a;gpu=x;disk=ssd;".
         job["placementConstraints"] =
             array(R"([{"name":"zone","value":"b"},{"name":"gpu","value":"x"}])");
       },
       "img/a",
       "cpuCount=2;memory=512;AMD GPUs=0;NVIDIA GPUs=0;",
       "zone=a;gpu=x;disk=ssd;",
       {},
       ""},
      {"request from the ratio",
       "[*]\ncpu-request-ratio=0.5\n",
       limits(R"([{"type":"cpuCount","value":"4"}])"),
       "img/a",
       "cpuCount=4;CPU Request=2;",
       "",
       {R"("requests":{"cpu":"2")"},
       ""},
      {"ratio 1 makes no request",
       "",
       limits(R"([{"type":"cpuCount","value":"4"}])"),
       "img/a",
       "cpuCount=4;",
       "",
       {},
       ""},
      {"default request wins over the ratio",
       "[*]\ncpu-request-ratio=0.5\ndefault-cpus-request=1.5\n",
       limits(R"([{"type":"cpuCount","value":"4"}])"),
       "img/a",
       "cpuCount=4;CPU Request=1.5;",
       "",
       {},
       ""},
      {"defaults and a GPU of 0",
       "[*]\ndefault-cpus=2\ndefault-mem-mb=256\nmax-nvidia-gpus=2\n",
       limits(R"([{"type":"NVIDIA GPUs","value":"0"}])"),
       "img/a",
       "NVIDIA GPUs=0;cpuCount=2;memory=256;",
       "",
       {},
       ""},
      {"open constraint admits any value",
       "[*]\nplacement-constraints=a:1,b\n",
       [](core::json::Object& job) {
         // "b" is configured without a value and takes "anything", while "a" has to be exactly 1.
         // The record keeps the job's order, b before a, although the profile lists them the other
         // way round.
         job["placementConstraints"] =
             array(R"([{"name":"b","value":"anything"},{"name":"a","value":"1"}])");
       },
       "img/a",
       "",
       "b=anything;a=1;",
       {},
       ""},
      {"system job skips the profile",
       "[*]\nallow-custom-resources=0\n",
       [](core::json::Object& job) {
         // For an ordinary job allow-custom-resources=0 is refused when no profile is named, and
         // "nope" is unknown. A system job passes both checks and its record gets no resource
         // limits.
         job["systemJob"] = true;
         job["resourceProfile"] = std::string("nope");
       },
       "img/a",
       "",
       "",
       {},
       "*"},
      {"overrides apply, a malformed one is skipped",
       "[*]\n" + overridesLine(harness, {{"/spec/template/spec/nodeName", "\"node-7\""},
                                         {"bad~pointer", "1"},
                                         {"/metadata/annotations/extra", "\"yes\""}}),
       [](core::json::Object&) {},
       "img/a",
       "",
       "",
       {R"("nodeName":"node-7")", R"("extra":"yes")"},
       ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Submitter submitter(harness);
    ASSERT_TRUE(submitter.start(row.users, resources));
    harness.fake().clearRequests();
    core::json::Object job = Submitter::job();
    row.change(job);
    core::json::Object answer =
        row.requestUser.empty() ? submitter.submit(job) : submitter.submit(job, row.requestUser);
    // Stops the row here, since the record read below would be meaningless after a refusal; the
    // printed answer holds the reason.
    ASSERT_FALSE(answer.hasMember("errorCode")) << answer.write();
    core::json::Object record = answeredJob(answer);
    EXPECT_EQ(record["container"].getObject()["image"].getString(), row.image);
    EXPECT_EQ(entriesOf(record, "resourceLimits", "type", "value"), row.limits);
    EXPECT_EQ(entriesOf(record, "placementConstraints", "name", "value"), row.constraints);
    const std::vector<std::string> posts = submitter.posts();
    // The checks below read posts[0], so a missing creation must end the test first. More than one
    // would mean that the job was created twice.
    ASSERT_EQ(posts.size(), 1u);
    // The label a lost creation is later found by, so it belongs in every Job whatever the row
    // changed. There is no space after the colon because this path writes the Job object as
    // compact JSON.
    EXPECT_TRUE(has(posts[0], "\"launcher-submission-id\":\"")) << posts[0];
    // For the overrides row these texts stand on both sides of the malformed one: "bad~pointer" is
    // no JSON Pointer, as it lacks the leading slash, and the entry after it must still be
    // applied.
    for (const std::string& text : row.inJob)
      EXPECT_TRUE(has(posts[0], text)) << posts[0];
  }
}

// What a job's own values ask of its pod, with templating on (its metadata goes into the Job
// and the pod) and off: each wider privilege than the main container's is refused with its
// field named and nothing reaches Kubernetes; what only narrows, the job's host mounts and
// what the administrators set pass.
TEST(KubernetesSubmission, JobValuesCannotGiveThePodMoreThanItsMainContainer) {
  // All rows submit as vx-bob, so the test needs that account on the machine.
  VX_REQUIRE_ACCOUNT("vx-bob");
  ApiHarness harness;
  testing_support::TempDir templates;
  ASSERT_FALSE(templating::init(core::FilePath(templates.str()), false));
  struct Row {
    std::string name;
    bool templating;
    // Merged at the top level only: a member named here replaces the whole member of the same name
    // in the base job, so a row with its own "mounts" loses the base job's host mount.
    std::string change;                   // merged into the job
    // Compared in full, including the path of the offending field with its array index, so a check
    // that refuses for another reason does not pass for this one.
    std::string refusal;                  // "" when accepted
    // This and the next field are defaulted, so rows that expect a refusal end after their
    // message.
    std::vector<std::string> inJob = {};  // texts of the POSTed Job when accepted
    std::string users = "";
  };
  // vx-bob's job: its main container runs as its user and group with one added capability,
  // and mounts one folder of the host.
  const std::string main =
      R"({"container":{"image":"img/a","runAsUserId":1001,"runAsGroupId":1001,)"
      R"("capabilitiesAdd":["NET_BIND_SERVICE"]},"mounts":[{"mountPath":"/data",)"
      R"("mountSource":{"type":"host","source":{"path":"/srv/data"}}}]})";
  // "more" is pasted right behind the security context, inside the init container's object, and
  // therefore has to start with a comma. Working on text instead of a JSON object is what lets a
  // row give a name twice, for instance a second "image".
  const auto podInit = [](const std::string& securityContext, const std::string& more = "") {
    return R"({"metadata":{"pod":{"initContainers":[{"name":"i","image":"img/a",)"
           R"("securityContext":)" +
           securityContext + more + "}]}}}";
  };
  // Takes the complete pod object with its braces, unlike the helper above, which builds the init
  // container around its arguments.
  const auto pod = [](const std::string& members) {
    return R"({"metadata":{"pod":)" + members + "}}";
  };
  // An init container "i" with these resources, of a job whose own limits are 2 CPUs and 1024
  // MB.
  const auto limited = [&podInit](const std::string& resources) {
    // substr(1) cuts off the opening brace of podInit()'s text, so that its "metadata" member
    // continues the object begun here with resourceLimits. Without the cut the result would not be
    // valid JSON.
    return R"({"resourceLimits":[{"type":"cpuCount","value":"2"},{"type":"memory",)"
           R"("value":"1024"}],)" +
           podInit("{}", R"(,"resources":)" + resources).substr(1);
  };
  const std::string field = "metadata.pod.initContainers[0].securityContext";
  // These endings are plain C strings, so a row that joins one to a string literal has to make one
  // side a std::string first; after "field", which is a std::string already, they can be added
  // directly.
  const char* root = " is not allowed: the job's container does not run as root";
  const char* label = " is not allowed: the plugin finds its own objects by this label";
  // Ends in the middle of a sentence: the row adds the proper spelling of the field, as in
  // "HostNetwork is not allowed: the API server may read it as hostNetwork".
  const char* spelled = " is not allowed: the API server may read it as ";
  const char* hostPort = " is not allowed: the job's containers take no port of the node's own";
  const char* ascii = " is not allowed: Kubernetes spells its field names in printable ASCII";
  // The quantities sit right at the bounds. Against 2 CPUs, "2001m" is one thousandth too much and
  // "2000m" is equal and passes. Against 1024 MB, "1025M" is refused, "1024M" passes, and so does
  // "1e9", which is 1000M. Where the job sets no limit, the user's max-cpus=4 bounds the init
  // container, so 4.5 is refused; with no maximum either, 64 CPUs pass. Rows with templating off
  // show which checks do not depend on it, such as the root user of the job's own init containers
  // or a repeated key.
  const std::vector<Row> rows = {
      {"privileged", true, podInit(R"({"privileged":true})"),
       field + ".privileged is not allowed: the job's containers run unprivileged"},
      {"privilege escalation", true, podInit(R"({"allowPrivilegeEscalation":true})"),
       field + ".allowPrivilegeEscalation is not allowed: the job's containers cannot gain "
               "privileges"},
      {"capability the main container lacks", true,
       podInit(R"({"capabilities":{"add":["NET_BIND_SERVICE","cap_sys_admin"]}})"),
       field + ".capabilities.add[1] is not allowed: only the capabilities the job's container "
               "is given can be added"},
      {"root user", true, podInit(R"({"runAsUser":0})"), field + ".runAsUser" + root},
      {"root user as a fraction", true, podInit(R"({"runAsUser":0.0})"),
       field + ".runAsUser" + root},
      {"root group", true, podInit(R"({"runAsGroup":0})"),
       field + ".runAsGroup is not allowed: the job's container does not run in the root group"},
      {"root allowed", true, podInit(R"({"runAsNonRoot":false})"), field + ".runAsNonRoot" + root},
      {"an SELinux type", true, podInit(R"({"seLinuxOptions":{"type":"spc_t"}})"),
       field + ".seLinuxOptions is not allowed: the job's containers are given no such setting"},
      {"no seccomp", true, podInit(R"({"seccompProfile":{"type":"Unconfined"}})"),
       field + ".seccompProfile is not allowed: the job's containers keep the runtime's "
               "confinement"},
      {"no AppArmor by annotation", true,
       pod(R"({"annotations":{"container.apparmor.security.beta.kubernetes.io/vx-launcher-)"
           R"(container":"unconfined"}})"),
       R"(metadata.pod.annotations["container.apparmor.security.beta.kubernetes.io/vx-)"
       R"(launcher-container"] is not allowed: the job's containers keep the runtime's )"
       R"(confinement)"},
      {"host network", true, pod(R"({"hostNetwork":true})"),
       "metadata.pod.hostNetwork is not allowed: the job's pod does not share the node's "
       "namespaces"},
      {"host processes", true, pod(R"({"spec":{"hostPID":true}})"),
       "metadata.pod.spec.hostPID is not allowed: the job's pod does not share the node's "
       "namespaces"},
      {"host IPC", true, pod(R"({"hostIPC":1})"),
       "metadata.pod.hostIPC is not allowed: the job's pod does not share the node's namespaces"},
      {"host path", true, pod(R"({"volumes":[{"name":"root","hostPath":{"path":"/"}}]})"),
       "metadata.pod.volumes[0].hostPath is not allowed: the job's volumes are those of its "
       "mounts"},
      {"volume the job does not define", true,
       podInit("{}", R"(,"volumeMounts":[{"name":"mount0","mountPath":"/d"},)"
                     R"({"name":"kubelet","mountPath":"/k"}])"),
       "metadata.pod.initContainers[0].volumeMounts[1].name is not allowed: the job defines no "
       "volume of that name"},
      {"pod label of another job", true, pod(R"({"labels":{"job-name":"alices-job"}})"),
       R"(metadata.pod.labels["job-name"])" + std::string(label)},
      {"job label of another submission", true,
       R"({"metadata":{"job":{"labels":{"launcher-submission-id":"x"}}}})",
       R"(metadata.job.labels["launcher-submission-id"])" + std::string(label)},
      {"job label of another manager", true,
       R"({"metadata":{"job":{"labels":{"app.kubernetes.io/managed-by":"other"}}}})",
       R"(metadata.job.labels["app.kubernetes.io/managed-by"])" + std::string(label)},
      {"service label of another instance", true,
       R"({"metadata":{"service":{"labels":{"launcher-instance-id":"b"}}}})",
       R"(metadata.service.labels["launcher-instance-id"])" + std::string(label)},
      // Another spelling of a field the check judges, at any depth.
      {"security context spelled with a capital", true,
       R"({"metadata":{"pod":{"initContainers":[{"name":"i","image":"img/a",)"
       R"("SecurityContext":{"privileged":true}}]}}})",
       "metadata.pod.initContainers[0].SecurityContext" + std::string(spelled) + "securityContext"},
      {"security context in lower case", true,
       R"({"metadata":{"pod":{"initContainers":[{"name":"i","image":"img/a",)"
       R"("securitycontext":{}}]}}})",
       "metadata.pod.initContainers[0].securitycontext" + std::string(spelled) + "securityContext"},
      {"privileged in capitals", true, podInit(R"({"PRIVILEGED":true})"),
       field + ".PRIVILEGED" + spelled + "privileged"},
      {"capabilities to add spelled otherwise", true,
       podInit(R"({"capabilities":{"Add":["SYS_ADMIN"]}})"),
       field + ".capabilities.Add" + spelled + "add"},
      {"seccomp type spelled otherwise", true,
       podInit(R"({"seccompProfile":{"type":"RuntimeDefault","Type":"Unconfined"}})"),
       field + ".seccompProfile.Type" + spelled + "type"},
      // A name given twice: the checks and the template would read different ones.
      {"a second seccomp type", true,
       podInit(R"({"seccompProfile":{"type":"RuntimeDefault","type":"Unconfined"}})"),
       "Invalid job object: key '" + field + ".seccompProfile.type' is repeated"},
      {"a second pod label", true,
       pod(R"({"labels":{"app":"b"},"labels":{"job-name":"alices-job"}})"),
       "Invalid job object: key 'metadata.pod.labels' is repeated"},
      {"a second init image", true, podInit("{}", R"(,"image":"other/root")"),
       "Invalid job object: key 'metadata.pod.initContainers[0].image' is repeated"},
      {"a second name spelled with an escape, without templating", false,
       R"({"initContainers":[{"name":"i","image":"img/a","im\u0061ge":"other/root"}]})",
       "Invalid job object: key 'initContainers[0].image' is repeated"},
      // Keys outside printable ASCII, which a decoder may fold into a field's name.
      {"security context with a long s", true,
       podInit("{}", R"(,"\u017FecurityContext":{"privileged":true})"),
       "metadata.pod.initContainers[0][\"\u017FecurityContext\"]" + std::string(ascii)},
      {"a label key beyond ASCII", true, R"({"metadata":{"job":{"labels":{"t\u00e9am":"a"}}}})",
       "metadata.job.labels[\"t\u00e9am\"]" + std::string(ascii)},
      {"a control character in a key", true, pod(R"({"host\tNetwork":true})"),
       "metadata.pod[\"host\\tNetwork\"]" + std::string(ascii)},
      {"a passed-through volume source beyond ASCII", false,
       R"({"mounts":[{"mountPath":"/c","mountSource":{"type":"passthrough",)"
       R"("source":{"configMap":{"n\u0430me":"x"}}}}]})",
       "mounts[0].mountSource.source.configMap[\"n\u0430me\"]" + std::string(ascii)},
      // An init container's resources: within the main container's 2 CPUs and 1024 MB.
      {"an init container's CPU limit above the main container's", true,
       limited(R"({"limits":{"cpu":"2001m"}})"),
       "metadata.pod.initContainers[0].resources.limits.cpu is not allowed: container \"i\" "
       "may not have more cpu than the job's main container (2)"},
      {"an init container's memory request above the main container's", true,
       limited(R"({"requests":{"memory":"1025M"}})"),
       "metadata.pod.initContainers[0].resources.requests.memory is not allowed: container "
       "\"i\" may not have more memory than the job's main container (1024M)"},
      {"GPUs the main container has none of", true, limited(R"({"limits":{"amd.com/gpu":"1"}})"),
       "metadata.pod.initContainers[0].resources.limits[\"amd.com/gpu\"] is not allowed: "
       "container \"i\" may not have more amd.com/gpu than the job's main container (none)"},
      {"a quantity of nothing", true, limited(R"({"limits":{"cpu":"lots"}})"),
       "metadata.pod.initContainers[0].resources.limits.cpu is not allowed: expected a quantity"},
      {"a claim on other resources", true, limited(R"({"claims":[{"name":"gpu"}]})"),
       "metadata.pod.initContainers[0].resources.claims is not allowed: the job's containers "
       "are given no such setting"},
      {"resources spelled otherwise", true,
       podInit("{}", R"(,"Resources":{"limits":{"cpu":"64"}})"),
       "metadata.pod.initContainers[0].Resources" + std::string(spelled) + "resources"},
      {"limits spelled otherwise", true, limited(R"({"Limits":{"cpu":"64"}})"),
       "metadata.pod.initContainers[0].resources.Limits" + std::string(spelled) + "limits"},
      {"above the user's maximum where the job sets no limit",
       true,
       podInit("{}", R"(,"resources":{"limits":{"cpu":"4.5"}})"),
       "metadata.pod.initContainers[0].resources.limits.cpu is not allowed: container \"i\" "
       "may not have more cpu than the job's main container (4)",
       {},
       "[*]\nmax-cpus=4\n"},
      {"labels spelled otherwise", true, pod(R"({"Labels":{"job-name":"alices-job"}})"),
       "metadata.pod.Labels" + std::string(spelled) + "labels"},
      {"host network spelled otherwise", true, pod(R"({"HostNetwork":true})"),
       "metadata.pod.HostNetwork" + std::string(spelled) + "hostNetwork"},
      {"host path spelled otherwise", true,
       pod(R"({"volumes":[{"name":"root","hostpath":{"path":"/"}}]})"),
       "metadata.pod.volumes[0].hostpath" + std::string(spelled) + "hostPath"},
      {"volume mounts spelled otherwise", true,
       podInit("{}", R"(,"VolumeMounts":[{"name":"kubelet","mountPath":"/k"}])"),
       "metadata.pod.initContainers[0].VolumeMounts" + std::string(spelled) + "volumeMounts"},
      {"a second volume name spelled otherwise", true,
       podInit("{}", R"(,"volumeMounts":[{"name":"mount0","Name":"kubelet","mountPath":"/k"}])"),
       "metadata.pod.initContainers[0].volumeMounts[0].Name" + std::string(spelled) + "name"},
      {"image spelled otherwise", true, podInit("{}", R"(,"Image":"other/root")"),
       "metadata.pod.initContainers[0].Image" + std::string(spelled) + "image"},
      // The node's ports.
      {"host port of an init container", true,
       podInit("{}", R"(,"ports":[{"containerPort":80,"hostPort":8080}])"),
       "metadata.pod.initContainers[0].ports[0].hostPort" + std::string(hostPort)},
      {"host port spelled otherwise", true,
       podInit("{}", R"(,"ports":[{"containerPort":80,"hostport":8080}])"),
       "metadata.pod.initContainers[0].ports[0].hostport" + std::string(spelled) + "hostPort"},
      {"own init container as root, templated", true,
       R"({"initContainers":[{"name":"i","image":"img/a"},)"
       R"({"name":"j","image":"img/a","runAsUserId":0}]})",
       "initContainers[1].runAsUserId" + std::string(root)},
      {"own init container as root", false,
       R"({"initContainers":[{"name":"i","image":"img/a","runAsUserId":0}]})",
       "initContainers[0].runAsUserId" + std::string(root)},
      {"own init container in the root group", false,
       R"({"initContainers":[{"name":"i","image":"img/a","runAsGroupId":0}]})",
       "initContainers[0].runAsGroupId is not allowed: the job's container does not run in the "
       "root group"},
      // Accepted.
      {"narrowing security context on a volume of the job",
       true,
       podInit(R"({"runAsUser":1001,"runAsGroup":4000,"runAsNonRoot":true,"privileged":false,)"
               R"("allowPrivilegeEscalation":false,"readOnlyRootFilesystem":true,)"
               R"("capabilities":{"add":["cap_net_bind_service"],"drop":["ALL"]},)"
               R"("seccompProfile":{"type":"RuntimeDefault"},"procMount":"Default"})",
               R"(,"volumeMounts":[{"name":"mount0","mountPath":"/d","readOnly":true}])"),
       "",
       {R"("readOnlyRootFilesystem":true)", R"("name":"mount0")", R"("hostPath":{"path":)"}},
      {"labels of the job's own",
       true,
       R"({"metadata":{"job":{"labels":{"team":"a"}},"pod":{"labels":{"app":"b"},)"
       R"("annotations":{"note":"unconfined"}}}})",
       "",
       {R"("team": "a")", R"("app": "b")"}},
      {"no host port, templated",
       true,
       podInit("{}", R"(,"ports":[{"containerPort":80,"hostPort":0}])"),
       "",
       {R"("hostPort":0)"}},
      {"the job's published port on its main container, templated",
       true,
       R"({"exposedPorts":[{"targetPort":8080,"publishedPort":30080}]})",
       "",
       {"hostPort: 30080"}},
      {"the job's published port on its main container",
       false,
       R"({"exposedPorts":[{"targetPort":8080,"publishedPort":30080}]})",
       "",
       {R"("hostPort":30080)"}},
      {"an init container's resources as much as the main container's, spelled otherwise",
       true,
       limited(R"({"limits":{"cpu":"2000m","memory":"1024M"},)"
               R"("requests":{"cpu":0.5,"memory":"1e9"}})"),
       "",
       {R"("limits":{"cpu":"2000m","memory":"1024M"})"}},
      {"an init container's resources where nothing bounds the main container",
       true,
       podInit("{}", R"(,"resources":{"limits":{"cpu":"64","memory":"1Ti"}})"),
       "",
       {R"("cpu":"64")"}},
      {"metadata unused without templating", false, podInit(R"({"privileged":true})"), "", {}},
      {"host mount without templating", false, "{}", "", {R"("path":"/srv/data")"}},
      {"profile override of the pod, a host port included",
       false,
       "{}",
       "",
       {R"("securityContext":{"privileged":true})", R"("hostPort":8443)"},
       "[*]\n" + overridesLine(harness, {{"/spec/template/spec/containers/0/securityContext",
                                          R"({"privileged":true})"},
                                         {"/spec/template/spec/containers/0/ports",
                                          R"([{"containerPort":443,"hostPort":8443}])"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Submitter submitter(harness);
    // The second argument is empty because no row names a resource profile; limits come from the
    // job itself or from the user's entry.
    ASSERT_TRUE(submitter.start(row.users, "", row.templating));
    core::json::Object job = Submitter::job();
    // Has to match the user given to submit() below, as the job is vx-bob's own.
    job["user"] = std::string("vx-bob");
    // The base job comes first and the row second, so the row's members win. The braced list keeps
    // both parsed objects alive for the whole loop.
    for (const core::json::Object& change : {parsed(main), parsed(row.change)}) {
      for (const core::json::Object::Member& member : change)
        job[member.getName()] = member.getValue();
    }
    harness.fake().clearRequests();
    core::json::Object answer = submitter.submit(job, "vx-bob");
    // An empty refusal marks the row as accepted. A refused row ends with the continue, since it
    // has no POSTed Job to look at.
    if (!row.refusal.empty()) {
      EXPECT_EQ(answer["errorCode"].getInt(), 2) << answer.write();
      EXPECT_EQ(answer["errorMessage"].getString(), row.refusal);
      EXPECT_TRUE(harness.fake().requests().isEmpty());
      continue;
    }
    ASSERT_FALSE(answer.hasMember("errorCode")) << answer.write();
    const std::vector<std::string> posts = submitter.posts();
    ASSERT_EQ(posts.size(), 1u);
    // Texts from the job's own JSON appear compact, as in "hostPort":0, while parts written by the
    // template have a space after the colon, as in hostPort: 30080. The expected texts follow
    // whichever wrote them.
    for (const std::string& text : row.inJob)
      EXPECT_TRUE(has(posts[0], text)) << posts[0];
    // This row has no text to look for but one that must be absent: its init container asks for
    // privileged, and with templating off the metadata must not reach the Job. The row is found by
    // its name, so a rename has to be made in both places.
    if (row.name == "metadata unused without templating") {
      EXPECT_FALSE(has(posts[0], "privileged")) << posts[0];
    }
  }
}

// An administrator's own job template may give the pod what a job may not ask for.
TEST(KubernetesSubmission, AnAdministratorsTemplateSetsPrivilegesItself) {
  ApiHarness harness;
  testing_support::TempDir templates;
  // Starting from the built-in template keeps the rest of the Job as usual, so the one added line
  // is the only difference.
  std::string text = templating::builtInJobTemplate();
  // The six spaces are the depth of the pod spec's members. The line inserted before this one has
  // the same indentation, which makes hostNetwork a sibling of containers in the YAML.
  const std::string containers = "      containers:\n";
  const std::size_t at = text.find(containers);
  // Guards the insert: with npos as its position std::string::insert would throw instead of giving
  // a readable failure.
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "      hostNetwork: true\n");
  std::ofstream(templates.file("job.tpl")) << text;
  ::chmod(templates.file("job.tpl").c_str(), 0644);
  // Comes after job.tpl is written and its mode set, so that the folder is complete when
  // templating is set up from it.
  ASSERT_FALSE(templating::init(core::FilePath(templates.str()), false));
  Submitter submitter(harness);
  ASSERT_TRUE(submitter.start("", "", true));
  harness.fake().clearRequests();
  core::json::Object job = Submitter::job();
  // Gives the job pod metadata of its own, as the refused jobs of the previous test had. The same
  // hostNetwork that is refused in a job's metadata must pass when the template sets it.
  job["metadata"] = parsed(R"({"pod":{"labels":{"app":"b"}}})");
  core::json::Object answer = submitter.submit(job);
  ASSERT_FALSE(answer.hasMember("errorCode")) << answer.write();
  const std::vector<std::string> posts = submitter.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(has(posts[0], "hostNetwork: true")) << posts[0];
}

// The answer of a creation: the Job's name, Pending since its creation time, then found by
// later requests; a failing creation or a broken answer leaves nothing tracked.
TEST(KubernetesSubmission, AnswersFollowTheCreationAndOnlyCreatedJobsAreTracked) {
  ApiHarness harness;
  Submitter submitter(harness);
  // The Api is kept because its repository is looked into below, to see what is tracked apart from
  // what the answers say.
  auto api = submitter.start("");
  ASSERT_TRUE(api);
  core::json::Object answer = submitter.submit(Submitter::job());
  core::json::Object record = answeredJob(answer);
  const std::string id = record["id"].getString();
  ASSERT_FALSE(id.empty()) << answer.write();
  // Asks the fake's own store by the answered id, which proves two things at once: the id is the
  // name of the Job, and the Job exists there.
  core::json::Object created =
      harness.fake().control(R"({"cmd":"get","resource":"jobs","name":")" + id + R"("})");
  ASSERT_TRUE(created["object"].isObject()) << id;
  core::json::Object metadata = created["object"].getObject()["metadata"].getObject();
  EXPECT_EQ(record["status"].getString(), "Pending");
  const std::string stamp = metadata["creationTimestamp"].getString();
  ASSERT_FALSE(stamp.empty());
  // The first 19 characters are the date and time up to the second, as in "2030-01-01T00:00:00".
  // Fractions and the zone suffix may be written differently on the two sides and are left out.
  EXPECT_EQ(record["lastUpdateTime"].getString().substr(0, 19), stamp.substr(0, 19));
  EXPECT_TRUE(api->repository()->getJob(id, "*"));

  // A creation the server refuses.
  harness.fake().failNext("POST", kJobsUri, 1, 500);
  answer = submitter.submit(Submitter::job());
  // A failure on the side of Kubernetes is answered with code 0, whereas a job refused by the
  // plugin's own checks gets code 2.
  EXPECT_EQ(answer["errorCode"].getInt(), 0);
  EXPECT_EQ(answer["errorMessage"].getString(), "Kubernetes API failure");

  // A created answer without uid, and nothing created: the listing finds no Job either.
  harness.fake().clearRequests();
  // The fake returns this body without storing a Job. The missing uid makes the answer unusable,
  // and the search for the Job that follows finds nothing, so the submission has to end in an
  // error.
  harness.fake().answerNext("POST", kJobsUri, 201,
                            R"({"kind":"Job","metadata":{"name":"ghost","creationTimestamp":)"
                            R"("2030-01-01T00:00:00Z"}})");
  answer = submitter.submit(Submitter::job());
  EXPECT_EQ(answer["errorMessage"].getString(), "Kubernetes did not return proper job object");
  EXPECT_EQ(answer["errorCode"].getInt(), 0);
  EXPECT_FALSE(api->repository()->getJob("ghost", "*"));
  // The one job left is that of the first, successful submission; neither failure added an entry.
  EXPECT_EQ(api->repository()->getJobs("*").size(), 1u);
}

// A client whose creation reports what the test asks for, after the fake created the Job or
// without asking it at all.
class LosingAnswers : public KubernetesApi {
 public:
  // Pass behaves like the base class. The two AfterCreating modes let the server make the Job and
  // then spoil the answer, one with an error, the other with an object lacking most of its
  // metadata. TimeoutWithoutCreating gives the same error as the first but sends nothing, so a
  // caller cannot tell these two apart without asking the server.
  enum class Mode { Pass, TimeoutAfterCreating, UnreadableAfterCreating, TimeoutWithoutCreating };
  using KubernetesApi::KubernetesApi;

  // Either ends in the base class's creation or reports the timeout directly through onError, so
  // the caller hears of each creation through its usual handlers.
  void createJob(const core::json::Object& job, const CreateResourceHandler& onCreated,
                 const ErrorHandler& onError) override {
    if (mode == Mode::Pass)
      return KubernetesApi::createJob(job, onCreated, onError);
    if (mode == Mode::TimeoutWithoutCreating)
      return onError(core::systemError(110, "timed out", ERROR_LOCATION));
    // The lambda gets a copy of the mode and not the member, so a test that changes the mode
    // afterwards does not alter the outcome of a creation already under way.
    const Mode current = mode;
    // Only the success handler is replaced. An error of the real creation still goes to the
    // caller's onError unchanged.
    KubernetesApi::createJob(
        job,
        [current, onCreated, onError](const core::json::Object&) {
          if (current == Mode::TimeoutAfterCreating)
            onError(core::systemError(110, "timed out", ERROR_LOCATION));
          else
            onCreated(parsed(R"({"metadata":{"name":"unreadable"}})"));
        },
        onError);
  }

  // Public so that a test can switch it between submissions. It affects createJob() alone;
  // listings and other requests reach the fake as usual, which the search for a lost Job relies
  // on.
  Mode mode = Mode::Pass;
};

// The mend of a lost creation answer: the Job found by its submission label is the answer, so
// the caller gets the running job once and no second Job is made.
TEST(KubernetesSubmission, ALostCreationAnswerFindsTheCreatedJobOnce) {
  ApiHarness harness;
  auto client = harness.makeClient<LosingAnswers>();
  ASSERT_FALSE(client->init());
  // Has to precede start(), so that the Api made there works with this client.
  harness.useClient(client);
  Submitter submitter(harness);
  auto api = submitter.start("");
  ASSERT_TRUE(api);
  std::size_t jobs = 0;
  for (auto mode :
       {LosingAnswers::Mode::TimeoutAfterCreating, LosingAnswers::Mode::UnreadableAfterCreating}) {
    client->mode = mode;
    core::json::Object answer = submitter.submit(Submitter::job());
    // Counts what should exist after each round: one Job per submission, although each creation
    // reported trouble.
    ++jobs;
    const std::string id = answeredJob(answer)["id"].getString();
    ASSERT_FALSE(id.empty()) << answer.write();
    EXPECT_EQ(answeredJob(answer)["status"].getString(), "Pending");
    EXPECT_TRUE(api->repository()->getJob(id, "*"));
    // The two counts catch different mistakes. A second creation attempt would make the server's
    // list longer than "jobs", and a Job that was found but tracked twice or not at all would show
    // in the repository.
    EXPECT_EQ(api->repository()->getJobs("*").size(), jobs);
    EXPECT_EQ(
        harness.fake().control(R"({"cmd":"list","resource":"jobs"})")["items"].getArray().getSize(),
        jobs);
  }
  // The caller sees the same error as in the first round, but this time the search has nothing to
  // find. So the submission fails and the count of tracked jobs stays as it was.
  client->mode = LosingAnswers::Mode::TimeoutWithoutCreating;
  core::json::Object answer = submitter.submit(Submitter::job());
  EXPECT_EQ(answer["errorCode"].getInt(), 0);
  EXPECT_EQ(answer["errorMessage"].getString(), "Kubernetes API failure");
  EXPECT_EQ(api->repository()->getJobs("*").size(), jobs);
  // The test's and the harness's hold on the Api are given up first and the client is withdrawn
  // last, so that no Api is left working with a client already taken away.
  api.reset();
  harness.resetApi();
  harness.useClient(nullptr);
}

// The template path renders job.tpl with the submission's id and ignores the JSON overrides.
TEST(KubernetesSubmission, TemplatePathRendersTheJobAndIgnoresOverrides) {
  ApiHarness harness;
  testing_support::TempDir templates;
  ASSERT_FALSE(templating::init(core::FilePath(templates.str()), false));
  Submitter submitter(harness);
  // The override is the same one that takes effect in the test of accepted jobs; here templating
  // is on, and that alone has to keep it out.
  ASSERT_TRUE(submitter.start(
      "[*]\n" + overridesLine(harness, {{"/spec/template/spec/nodeName", "\"node-7\""}}), "",
      true));
  harness.fake().clearRequests();
  core::json::Object answer = submitter.submit(Submitter::job());
  ASSERT_FALSE(answeredJob(answer)["id"].getString().empty()) << answer.write();
  const std::vector<std::string> posts = submitter.posts();
  ASSERT_EQ(posts.size(), 1u);
  // The space after the colon is the template's way of writing the label; the compact form of the
  // other path has none. So this also shows that the Job was rendered.
  EXPECT_TRUE(has(posts[0], "\"launcher-submission-id\": \"")) << posts[0];
  EXPECT_FALSE(has(posts[0], "node-7")) << posts[0];
}

// Reads the name from the body of a POSTed Secret, since the tests cannot predict it: it differs
// from submission to submission.
std::string secretName(const std::string& body) {
  return parsed(body)["metadata"].getObject()["name"].getString();
}

// Asks the fake's store and not the recorded requests, so it tells whether a Secret is still there
// after a later deletion.
bool secretExists(ApiHarness& harness, const std::string& name) {
  return harness.fake()
      .control(R"({"cmd":"get","resource":"secrets","name":")" + name + R"("})")["object"]
      .isObject();
}

// Pull secrets of the test registry's images: one per submission, named in the Job and owned
// by it before the answer; none for other images or without provisioning; kept or deleted by
// what became of the creation; on the template path named by the rendered Job.
TEST(KubernetesSubmission, PullSecretsFollowTheirJobs) {
  VX_REQUIRE_TEST_REGISTRY(registries, registry_test::registryFile());
  registry_test::trustTestAuthorities();
  ApiHarness harness;
  auto client = harness.makeClient<LosingAnswers>();
  ASSERT_FALSE(client->init());
  harness.useClient(client);
  // The port belongs to the host part of an image name, so the images below match the configured
  // registry only with it.
  const std::string host = "127.0.0.1:" + registries.value("basic", "port");
  const std::string image = host + "/team/app:1.0";
  // Writes the settings and nothing more; an Api takes them up with configReloadImpl(), so a call
  // of this has to be followed by a reload, or by a new Api and its reload, before it counts.
  const auto configure = [&](const std::string& provision) {
    harness.writeImageConfig(
        registries.url("basic"), registries.value("basic", "username"),
        registries.password("basic"),
        "  provision-pull-secret: " + provision + "\n  repository-list: [team/app]\n");
  };
  configure("true");
  Submitter submitter(harness);
  auto api = submitter.start("");
  ASSERT_TRUE(api);
  // Done once before the first submission, so that the Api knows the registry and may provision
  // Secrets for its images.
  ASSERT_FALSE(api->configReloadImpl());

  std::vector<std::string> names;
  // The same image is submitted twice, to show that the Secret belongs to the submission and is
  // not shared between jobs of one image.
  for (int i = 0; i < 2; ++i) {
    harness.fake().clearRequests();
    core::json::Object answer = submitter.submit(Submitter::job(image));
    const std::string id = answeredJob(answer)["id"].getString();
    ASSERT_FALSE(id.empty()) << answer.write();
    const std::vector<std::string> secrets = submitter.posts(kSecretsUri);
    ASSERT_EQ(secrets.size(), 1u);
    const std::string name = secretName(secrets[0]);
    // The prefix "vexmoor-pull-" has 13 characters, so the whole name is 13 + 32 = 45 long.
    EXPECT_EQ(name.size(), std::string("vexmoor-pull-").size() + 32) << name;
    // The Job's pod spec has to name exactly the Secret that was posted for it, as its first
    // entry.
    EXPECT_TRUE(has(submitter.posts()[0], R"("imagePullSecrets":[{"name":")" + name))
        << submitter.posts()[0];
    core::json::Object stored =
        harness.fake()
            .control(R"({"cmd":"get","resource":"secrets","name":")" + name + R"("})")["object"]
            .getObject();
    // The Secret's own name starts with the pull prefix, so a "name" beginning with the Job's id
    // can only come from the reference to its owner. It is looked up right after the answer, with
    // no waiting, so the owner must have been set by then.
    EXPECT_TRUE(has(stored["metadata"].write(), R"("name":")" + id)) << stored.write();
    names.push_back(name);
  }
  EXPECT_NE(names[0], names[1]);

  // Another host, or none: no Secret call, nothing logged about secrets.
  for (const std::string other : {"elsewhere.example/team/app:1.0", "team/app:1.0"}) {
    // The second image names no host at all, so it does not belong to the configured registry even
    // though its repository path is the same.
    harness.fake().clearRequests();
    test_support::LogCapture log;
    EXPECT_FALSE(answeredJob(submitter.submit(Submitter::job(other))).isEmpty());
    EXPECT_TRUE(submitter.posts(kSecretsUri).empty());
    // Leaving out the first letter lets the text match both "Pull secret" and "pull secret"; the
    // next line does the same for the spelling with a hyphen.
    EXPECT_EQ(log.count(LogLevel::WARNING, {"ull secret"}), 0u);
    EXPECT_EQ(log.count(LogLevel::WARNING, {"ull-secret"}), 0u);
  }

  // A failed creation deletes the Secret.
  harness.fake().clearRequests();
  harness.fake().failNext("POST", kJobsUri, 1, 500);
  core::json::Object answer = submitter.submit(Submitter::job(image));
  EXPECT_EQ(answer["errorMessage"].getString(), "Kubernetes API failure");
  // at(0) throws when no Secret was posted, so this cannot pass by nothing having been created:
  // the Secret was made first and removed after the Job failed.
  EXPECT_FALSE(secretExists(harness, secretName(submitter.posts(kSecretsUri).at(0))));

  // A timed-out one with no Job created keeps it, with its warning.
  {
    harness.fake().clearRequests();
    // The mode is set back right after the submission, before any check, so the sections that
    // follow create their Jobs normally.
    client->mode = LosingAnswers::Mode::TimeoutWithoutCreating;
    test_support::LogCapture log;
    answer = submitter.submit(Submitter::job(image));
    client->mode = LosingAnswers::Mode::Pass;
    EXPECT_EQ(answer["errorMessage"].getString(), "Kubernetes API failure");
    // After a timeout a Job may exist that has not been seen, and deleting the Secret would leave
    // its pods unable to pull their image. A definite failure, as in the section above, leaves no
    // such doubt.
    EXPECT_TRUE(secretExists(harness, secretName(submitter.posts(kSecretsUri).at(0))));
    EXPECT_EQ(log.count(LogLevel::WARNING, {"createJob timed out; the create's outcome is "
                                            "unknown, so pull secret 'vexmoor-pull-"}),
              1u);
  }

  // Credentials that cannot be read: one warning, the job goes without a Secret.
  {
    ::unlink(harness.file("registry-password").c_str());
    harness.fake().clearRequests();
    test_support::LogCapture log;
    // No reload follows the removal of the password file, so the failure has to arise when the
    // submission reads the credentials. The job is still accepted, as its image may be pullable
    // without them.
    EXPECT_FALSE(answeredJob(submitter.submit(Submitter::job(image))).isEmpty());
    EXPECT_TRUE(submitter.posts(kSecretsUri).empty());
    EXPECT_EQ(log.count(LogLevel::WARNING,
                        {"Pull-secret provisioning skipped (credential fetch failed) for job '"}),
              1u);
  }

  // A Job object the Secret cannot be named in (an override replaced its pod spec): the
  // Secret goes again and the job is submitted without it.
  {
    // Writes the registry settings again, password included, because the section above removed the
    // password file and this one needs a Secret to be made.
    configure("true");
    Submitter overriding(harness);
    // The override turns the whole pod spec into the string "replaced", so there is no object left
    // to put imagePullSecrets into.
    auto overridden = overriding.start(
        "[*]\n" + overridesLine(harness, {{"/spec/template/spec", "\"replaced\""}}));
    ASSERT_TRUE(overridden);
    ASSERT_FALSE(overridden->configReloadImpl());
    harness.fake().clearRequests();
    test_support::LogCapture log;
    // The answer is not looked at, since what matters here is what was sent: one Secret, gone
    // again afterwards, and one Job.
    overriding.submit(Submitter::job(image));
    const std::vector<std::string> secrets = overriding.posts(kSecretsUri);
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_FALSE(secretExists(harness, secretName(secrets[0])));
    EXPECT_EQ(overriding.posts().size(), 1u);
    EXPECT_EQ(log.count(LogLevel::WARNING, {"Failed to inject imagePullSecrets for pull secret '" +
                                            secretName(secrets[0]) + "': "}),
              1u);
    // From here on requests are served by this Api, so "api" has to point to it; the reload below
    // would otherwise go to one that no longer answers.
    api = overridden;
  }

  // Provisioning off: nothing of secrets. (Requests go to the Api made last.)
  configure("false");
  ASSERT_FALSE(api->configReloadImpl());
  harness.fake().clearRequests();
  EXPECT_FALSE(answeredJob(submitter.submit(Submitter::job(image))).isEmpty());
  EXPECT_TRUE(submitter.posts(kSecretsUri).empty());

  // With unknown images refused, an image only the registry lists is accepted, and named in
  // the refusal of another.
  {
    Submitter strict(harness);
    auto refusing = strict.start("[*]\nallow-unknown-images=0\ncontainer-images=own/img\n");
    ASSERT_TRUE(refusing);
    ASSERT_FALSE(refusing->configReloadImpl());
    // An image the registry offers this user, as the cluster information lists it.
    const std::string user = testing_support::currentUserName();
    // Asks for the cluster information to learn a real image name, so the test does not need to
    // know what the registry holds under this user's settings.
    refusing->getClusterInfo(std::make_shared<plugins::ClusterInfoRequest>(40, user, user));
    std::string offered;
    for (const core::json::Value& entry : harness.responses().at(0)["images"].getArray()) {
      const std::string listed = core::json::Object(entry.getObject())["image"].getString();
      // rfind with position 0 compares at the start only, which makes this a prefix test. If
      // several images match, the last one is used.
      if (listed.rfind(host + "/", 0) == 0)
        offered = listed;
    }
    ASSERT_FALSE(offered.empty());
    EXPECT_FALSE(answeredJob(strict.submit(Submitter::job(offered))).isEmpty());
    const std::string refusal =
        strict.submit(Submitter::job("not/listed:1"))["errorMessage"].getString();
    EXPECT_TRUE(has(refusal, "container.image must be one of ")) << refusal;
    EXPECT_TRUE(has(refusal, offered + ",")) << refusal;
    EXPECT_TRUE(has(refusal, ",own/img")) << refusal;
    api = refusing;
  }

  // The template path: the rendered Job names the Secret; a render that fails deletes it.
  configure("true");
  testing_support::TempDir templates;
  // Templating is set up on an empty folder first, so the submission below renders without a
  // job.tpl of the test's own; a broken one is put there later.
  ASSERT_FALSE(templating::init(core::FilePath(templates.str()), false));
  Submitter rendering(harness);
  auto templated = rendering.start("", "", true);
  ASSERT_TRUE(templated);
  ASSERT_FALSE(templated->configReloadImpl());
  harness.fake().clearRequests();
  EXPECT_FALSE(answeredJob(rendering.submit(Submitter::job(image))).isEmpty());
  const std::string rendered = secretName(rendering.posts(kSecretsUri).at(0));
  // Looks for the name alone and not the JSON around it, because the template writes the entry in
  // its own layout.
  EXPECT_TRUE(has(rendering.posts().at(0), rendered)) << rendering.posts().at(0);

  // Asks for a member "missing" of the job's id, which has none. The template loads, as the reload
  // shows, and fails only when it is rendered for a job.
  std::ofstream(templates.file("job.tpl"), std::ios::trunc)
      << "# Version: 2.5.0\nkind: {{ .Job.id.missing }}\n";
  ASSERT_FALSE(templating::reload());
  harness.fake().clearRequests();
  answer = rendering.submit(Submitter::job(image));
  // A failed render counts as a refusal, with code 2 and no Job sent. By then the Secret had been
  // posted, so it has to be deleted again or it would stay without an owner.
  EXPECT_EQ(answer["errorCode"].getInt(), 2);
  EXPECT_TRUE(rendering.posts().empty());
  EXPECT_FALSE(secretExists(harness, secretName(rendering.posts(kSecretsUri).at(0))));
  // Both handles to the Apis are given up before the harness drops its own and the client, in the
  // same order as in the test of lost answers.
  api.reset();
  templated.reset();
  harness.resetApi();
  harness.useClient(nullptr);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
