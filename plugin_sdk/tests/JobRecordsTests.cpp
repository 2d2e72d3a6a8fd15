// JSON forms of the small job records and the placement-constraint text that administrators
// write in profile files.

#include <plugin_sdk/JobRecords.hpp>

#include <shared_core/json/JsonReadObject.hpp>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>

namespace job_launcher::impls {
namespace {

using testing_support::parseObject;

// Checks how the small job records are read from JSON and written back, what their read errors
// say, how placement constraints are parsed from text, and how they sort in a set. Each fromJson
// fills a record owned by the caller and returns an error that tests false on success; toJson then
// shows what was kept. Tables of cases drive most of this, and the input is streamed into the
// assertions so that a failure names its row.
TEST(JobRecords, RecordsRoundTripWithOptionalMembersLeftOut) {
  struct Case {
    const char* input;
    const char* written;
  };
  // A published port of 0 or null counts as absent and is left out when written. The last row
  // shows that members are written in a fixed order, whatever order they were read in.
  const Case ports[] = {
      {R"({"targetPort":8080})", R"({"targetPort":8080,"protocol":"TCP"})"},
      {R"({"targetPort":80,"publishedPort":0})", R"({"targetPort":80,"protocol":"TCP"})"},
      {R"({"targetPort":80,"publishedPort":null,"protocol":null})",
       R"({"targetPort":80,"protocol":"TCP"})"},
      {R"({"protocol":"UDP","publishedPort":9,"targetPort":53})",
       R"({"targetPort":53,"publishedPort":9,"protocol":"UDP"})"},
  };
  for (const Case& c : ports) {
    ExposedPort port;
    // The record holds a protocol before it is read: the rows with an absent or null protocol
    // expect TCP to be written, and the last row expects UDP to take its place.
    port.protocol = "TCP";
    ASSERT_FALSE(ExposedPort::fromJson(parseObject(c.input), &port)) << c.input;
    EXPECT_EQ(port.toJson().write(), c.written) << c.input;
  }

  PlacementConstraint constraint;
  ASSERT_FALSE(PlacementConstraint::fromJson(parseObject(R"({"name":"n"})"), &constraint));
  EXPECT_EQ(constraint.toJson().write(), R"({"name":"n"})");
  ASSERT_FALSE(PlacementConstraint::fromJson(
      parseObject(R"({"defaultValue":"d","value":"v","name":"n"})"), &constraint));
  EXPECT_EQ(constraint.toJson().write(), R"({"name":"n","value":"v","defaultValue":"d"})");

  JobConfig config;
  ASSERT_FALSE(
      JobConfig::fromJson(parseObject(R"({"value":"1","valueType":"int","name":"c"})"), &config));
  EXPECT_EQ(config.toJson().write(), R"({"name":"c","valueType":"int","value":"1"})");

  // A job's limit never carries a maximum or default.
  ResourceLimit limit;
  ASSERT_FALSE(ResourceLimit::fromJson(
      parseObject(R"({"type":"memory","value":"4","maxValue":"8","defaultValue":"2"})"), &limit));
  EXPECT_EQ(limit.toJson().write(), R"({"type":"memory","value":"4"})");
  // Set in code, both members are written, the default ahead of the maximum; it is reading that
  // ignores them.
  limit.maxValue = "8";
  limit.defaultValue = "2";
  EXPECT_EQ(limit.toJson().write(),
            R"({"type":"memory","value":"4","defaultValue":"2","maxValue":"8"})");
}

// Code 1 goes with a missing member and code 2 with one of the wrong type: {"publishedPort":1} has
// no targetPort, while {"targetPort":"80"} has one that is a string. The kind selects the record
// type below and is also the name expected in the message.
TEST(JobRecords, ReadErrorsNameTheObject) {
  struct Case {
    const char* kind;
    const char* input;
    int code;
  } cases[] = {
      {"exposedPort", R"({"publishedPort":1})", 1},
      {"exposedPort", R"({"targetPort":"80"})", 2},
      {"placementConstraint", R"({"value":"v"})", 1},
      {"jobConfig", R"({"name":"c","valueType":"int"})", 1},
      {"resourceLimit", R"({"type":"cpuCount","value":2})", 2},
  };
  for (const Case& c : cases) {
    const core::json::Object object = parseObject(c.input);
    core::Error error;
    const std::string kind = c.kind;
    if (kind == "exposedPort") {
      ExposedPort port;
      error = ExposedPort::fromJson(object, &port);
    } else if (kind == "placementConstraint") {
      PlacementConstraint constraint;
      error = PlacementConstraint::fromJson(object, &constraint);
    } else if (kind == "jobConfig") {
      JobConfig config;
      error = JobConfig::fromJson(object, &config);
    } else {
      // Takes whatever kind was not matched above, so a row for a further record type needs its
      // own branch.
      ResourceLimit limit;
      error = ResourceLimit::fromJson(object, &limit);
    }
    ASSERT_TRUE(error) << c.input;
    EXPECT_TRUE(core::json::isJsonReadError(error)) << c.input;
    EXPECT_EQ(error.getCode(), c.code) << c.input;
    // The description ends with the object written out again, for example: on object exposedPort:
    // {"targetPort":"80"}. The inputs must therefore be in compact form, without spaces.
    EXPECT_TRUE(error.getProperty("description")
                    .ends_with(std::string(" on object ") + c.kind + ": " + c.input))
        << error.getProperty("description");
  }
  // Success passes through unchanged.
  EXPECT_FALSE(annotateError(core::Success(), "x", core::json::Object()));
}

// Text is split at commas and each part at its first colon, so "n:v:w" gives the name "n" and the
// value "v:w". A part without a colon has an empty value, but a colon with nothing after it is an
// error. Blanks are kept, and "," yields two constraints with empty names.
TEST(JobRecords, PlacementConstraintText) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> constraints;
    const char* failure;  // description, or nullptr
  } cases[] = {
      {"zone:east", {{"zone", "east"}}, nullptr},
      {"a,b:1", {{"a", ""}, {"b", "1"}}, nullptr},
      {"n:v:w", {{"n", "v:w"}}, nullptr},
      {",", {{"", ""}, {"", ""}}, nullptr},
      {" a : b", {{" a ", " b"}}, nullptr},
      {"c,a:", {{"c", ""}}, "Constraint a: missing value"},
      {"a:1,b:,c:2", {{"a", "1"}}, "Constraint b: missing value"},
  };
  for (const Case& c : cases) {
    std::vector<PlacementConstraint> list;
    core::Error error = PlacementConstraint::arrayFromStr(c.text, &list);
    if (c.failure) {
      ASSERT_TRUE(error) << c.text;
      EXPECT_EQ(error.getCode(), EINVAL);
      EXPECT_EQ(error.getProperty("description"), c.failure);
    } else {
      EXPECT_FALSE(error) << c.text;
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& constraint : list)
      got.emplace_back(constraint.name, constraint.value);
    // Compared after a failure too: "a:1,b:,c:2" stops at b, leaving a in the list and never
    // reaching c.
    EXPECT_EQ(got, c.constraints) << c.text;
  }

  // Empty text means no constraints, not one with an empty name, and the list passed in keeps what
  // it held.
  std::vector<PlacementConstraint> kept{{"x", "1", ""}};
  EXPECT_FALSE(PlacementConstraint::arrayFromStr("", &kept));
  EXPECT_EQ(kept.size(), 1u);
}

TEST(JobRecords, ConstraintSetsIgnoreTheDefaultValue) {
  // The two "n" entries differ in their default alone and count as one, so five entries give four.
  // The rest sort by name, then by value.
  std::set<PlacementConstraint> set{
      {"n", "v", "d1"}, {"n", "v", "d2"}, {"b", "z", ""}, {"a", "z", ""}, {"a", "y", ""}};
  std::vector<std::string> order;
  for (const auto& constraint : set)
    order.push_back(constraint.name + "=" + constraint.value);
  EXPECT_EQ(order, (std::vector<std::string>{"a=y", "a=z", "b=z", "n=v"}));
}

}  // namespace
}  // namespace job_launcher::impls
