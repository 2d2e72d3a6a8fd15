// The launcher's check of a submitted job's members: each row names the member that is wrong
// and what it must be, and the plugins' own job reader agrees on every row, so that the check
// refuses nothing a plugin would take and takes nothing it would refuse for its kinds.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <plugin_sdk/Job.hpp>
#include <shared_core/json/Json.hpp>

#include "JobObjectCheck.hpp"

namespace job_launcher::api {
namespace {

// A job with a name (unless `members` gives its own) and a command, plus `members`.
core::json::Object jobWith(const std::string& members) {
  core::json::Object job;
  // The search is anchored at position 0, so a row that brings its own name must put it first. The
  // row "name":3 becomes {"command":"true","name":3}, while "args":"x" becomes
  // {"name":"n","command":"true","args":"x"}. A name further back would get the default one beside
  // it.
  const bool named = members.rfind("\"name\":", 0) == 0;
  const std::string text = std::string("{") + (named ? "" : "\"name\":\"n\",") +
                           "\"command\":\"true\"" +
                           (members.empty() ? std::string() : "," + members) + "}";
  // The parse returns an error that reads as true on failure, so false means the text was taken.
  // The printed text shows which row is malformed.
  EXPECT_FALSE(job.parse(text)) << text;
  return job;
}

// Every row runs through two readers: the launcher's check, whose reason is compared word for
// word, and the plugins' job reader, which must agree on whether the job is acceptable.
TEST(JobObjectCheck, NamesTheMemberAndWhatItMustBeAsThePluginsReadIt) {
  struct Case {
    std::string members;
    // Empty for a job that must be accepted. Otherwise the whole reason, with the path to the
    // member and zero-based array indexes: in ["a",2] the wrong element is args[1]. A null in a
    // required member counts as missing, and 8080.0 is no integer although its value is whole.
    std::optional<std::string> reason;
  } cases[] = {
      {"", std::nullopt},
      {R"("args":["a","b"],"environment":[{"name":"A","value":"1"}],"tags":[],"exitCode":null,)"
       R"("pid":7,"systemJob":false,"metadata":{"k":[1]},"container":{},"queues":["q"],)"
       R"("exposedPorts":[{"targetPort":80,"protocol":"TCP"}],"config":[{"name":"c","value":"v"}],)"
       R"("resourceLimits":[{"type":"cpuCount","value":"1"}],"placementConstraints":[{"name":"p"}],)"
       R"("mounts":[{"mountPath":"/m","readOnly":true,"mountSource":{"type":"passthrough",)"
       R"("source":{}}}],"initContainers":[{"image":"i","name":"n","args":["x"]}])",
       std::nullopt},
      {R"("args":"x")", "value for key 'args' must be an array of strings"},
      {R"("args":["a",2])", "value for key 'args[1]' must be a string"},
      {R"("environment":[1,2])", "value for key 'environment[0]' must be an object"},
      {R"("environment":[{"name":"A","value":"1"},{"name":"B"}])",
       "key 'environment[1].value' is missing; it must be a string"},
      {R"("environment":{"A":"1"})", "value for key 'environment' must be an array of objects"},
      {R"("name":3)", "value for key 'name' must be a string"},
      {R"("name":null)", "key 'name' is missing; it must be a string"},
      {R"("user":["u"])", "value for key 'user' must be a string"},
      {R"("exitCode":1.5)", "value for key 'exitCode' must be an integer"},
      {R"("pid":4294967296)", "value for key 'pid' must be an integer"},
      {R"("systemJob":"true")", "value for key 'systemJob' must be a boolean"},
      {R"("metadata":[])", "value for key 'metadata' must be an object"},
      {R"("container":{"runAsUserId":1})", "key 'container.image' is missing; it must be a string"},
      {R"("container":{"image":"i","supplementalGroupIds":[1,"2"]})",
       "value for key 'container.supplementalGroupIds[1]' must be an integer"},
      {R"("exposedPorts":[{"targetPort":8080.0}])",
       "value for key 'exposedPorts[0].targetPort' must be an integer"},
      {R"("mounts":[{"mountPath":"/m","mountSource":{"type":"host"}}])",
       "key 'mounts[0].mountSource.source' is missing; it must be an object"},
      {R"("tags":[null])", "value for key 'tags[0]' must be a string"},
      {R"("initContainers":[{"image":"i","name":"n","environment":[{"value":"v"}]}])",
       "key 'initContainers[0].environment[0].name' is missing; it must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const core::json::Object job = jobWith(c.members);
    // Both sides are optionals, so an accepted row fails on whatever reason is reported, and a
    // refused row fails when none is.
    EXPECT_EQ(findInvalidJobMember(job), c.reason);
    impls::JobPtr read;
    const core::Error error = impls::Job::fromJson(job, &read, true);
    // Only failure or success is compared here, because the two readers need not word their errors
    // alike. The plugin reader's own text is printed on a mismatch.
    EXPECT_EQ(static_cast<bool>(error), c.reason.has_value()) << error.asString();
  }
}

}  // namespace
}  // namespace job_launcher::api
