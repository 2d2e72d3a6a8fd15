// Picking the job's container among a pod's containers.

#include <kubernetes_client/PodContainers.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

using core::log::LogLevel;
using testing_support::parseObject;

TEST(PodContainers, PicksTheLauncherContainer) {
  struct Row {
    std::string pod;
    std::string expectedName;  // of the picked container; "" for an empty object
  };
  const std::vector<Row> rows = {
      {R"({"spec":{"containers":[{"name":"main"}]}})", "main"},
      {R"({"spec":{"containers":[{"name":"istio-proxy"},{"name":"vx-launcher-container"}]}})",
       "vx-launcher-container"},
      {R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]}})", "a"},
      // Unnamed and non-object side-cars are passed over; the first object stays the fallback.
      {R"({"spec":{"containers":[{"image":"x"},7,{"name":"vx-launcher-container"}]}})",
       "vx-launcher-container"},
      {R"({"spec":{"containers":[{"name":"a","image":"x"},{"name":3}]}})", "a"},
      {R"({"spec":{"containers":[7]}})", ""},
      {R"({"spec":{"containers":[7,{"name":"b"}]}})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pod);
    core::json::Object container;
    ASSERT_FALSE(getContainerFromKubernetesPod(parseObject(row.pod), &container));
    std::string name;
    if (container.hasMember("name"))
      name = container["name"].getString();
    EXPECT_EQ(name, row.expectedName);
    EXPECT_EQ(getContainerNameFromKubernetesPod(parseObject(row.pod)), row.expectedName);
  }
}

TEST(PodContainers, ErrorsLeaveTheOutputAndNameEmpty) {
  struct Row {
    std::string pod;
    std::string errorText;
  };
  const std::vector<Row> rows = {
      {R"({"spec":{"containers":[]}})", "No containers found"},
      {R"({"metadata":{}})", "spec"},
      {R"({"spec":{}})", "containers"},
      {R"({"spec":{"containers":{}}})", "containers"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pod);
    core::json::Object container = parseObject(R"({"name":"untouched"})");
    const core::Error error = getContainerFromKubernetesPod(parseObject(row.pod), &container);
    ASSERT_TRUE(error);
    EXPECT_NE(error.asString().find(row.errorText), std::string::npos) << error.asString();
    EXPECT_EQ(container["name"].getString(), "untouched");

    test_support::LogCapture capture(LogLevel::ERROR);
    EXPECT_EQ(getContainerNameFromKubernetesPod(parseObject(row.pod)), "");
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  core::json::Object container;
  const core::Error error =
      getContainerFromKubernetesPod(parseObject(R"({"spec":{"containers":[]}})"), &container);
  EXPECT_EQ(error.getCode(), EPROTO);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
