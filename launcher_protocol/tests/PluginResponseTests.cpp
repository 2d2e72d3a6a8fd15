// Plugin responses as both ends see them: the plugin's exact JSON texts, and the launcher's
// reading of received objects, valid, invalid and unusable.

#include <launcher_protocol/PluginResponse.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/LogCapture.hpp>

namespace job_launcher::plugins {
namespace {

using core::json::Array;
using core::json::Object;
using core::log::LogLevel;
using test_support::LogCapture;

using testing_support::parseObject;

Array parseArray(const std::string& text) {
  Array array;
  core::Error error = array.parse(text);
  EXPECT_FALSE(error) << "fixture text does not parse: " << text;
  return array;
}

template <typename T>
std::shared_ptr<T> read(const std::string& text) {
  std::shared_ptr<PluginResponse> response = PluginResponse::fromJson(parseObject(text));
  EXPECT_TRUE(response) << text;
  auto typed = std::dynamic_pointer_cast<T>(response);
  EXPECT_TRUE(typed) << "wrong class for " << text;
  return typed;
}

TEST(PluginResponseTest, WritersGiveExactCompactJson) {
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  MetricsResponse metrics;
  metrics.setUptimeSeconds(12);
  metrics.setMemoryUsageBytes(4096);
  metrics.setClusterInteractionLatencyBuckets({1, 2.5});
  metrics.setClusterInteractionLatencySum(3.5);
  metrics.writeMetricsJson();
  metrics.writeMetricsJson();  // a second call replaces, it does not append

  const std::vector<Case> cases = {
      {"heartbeat", HeartbeatResponse().toJson().write(),
       R"({"messageType":0,"requestId":0,"responseId":0})"},
      {"error", ErrorResponse(42, 7, 3, "Job not found").toJson().write(),
       R"({"messageType":-1,"requestId":42,"responseId":7,"errorCode":3,)"
       R"("errorMessage":"Job not found"})"},
      {"bootstrap", BootstrapResponse(1, 2).toJson().write(),
       R"({"messageType":1,"requestId":1,"responseId":2,)"
       R"("version":{"major":3,"minor":9,"patch":0}})"},
      {"bootstrap of a plugin that pauses output streams",
       BootstrapResponse(1, 2, true).toJson().write(),
       R"({"messageType":1,"requestId":1,"responseId":2,)"
       R"("version":{"major":3,"minor":9,"patch":0},"pausesOutputStreams":true})"},
      {"job control", JobControlResponse(5, 6, "Done", true).toJson().write(),
       R"({"messageType":4,"requestId":5,"responseId":6,"statusMessage":"Done",)"
       R"("operationComplete":true})"},
      {"load balancer nodes", SetLoadBalancerNodesResponse(8, 9).toJson().write(),
       R"({"messageType":201,"requestId":8,"responseId":9})"},
      {"config reload",
       ConfigReloadResponse(3, 4, ConfigReloadErrorType::Validate, "bad").toJson().write(),
       R"({"messageType":202,"requestId":3,"responseId":4,"errorType":2,"errorMessage":"bad"})"},
      {"metrics before filling", MetricsResponse().toJson().write(),
       R"({"messageType":203,"requestId":0,"responseId":0})"},
      {"metrics", metrics.toJson().write(),
       R"({"messageType":203,"requestId":0,"responseId":0,"uptimeSeconds":12,)"
       R"("memoryUsageBytes":4096,"clusterInteractionLatencySample":{"buckets":[1.0,2.5],)"
       R"("sum":3.5}})"},
      {"job status",
       JobStatusResponse(40, {{12, 3}, {15, 0}},
                         parseObject(R"({"id":"j1","name":"n","status":"Running"})"))
           .toJson()
           .write(),
       R"({"messageType":3,"requestId":0,"responseId":40,)"
       R"("sequences":[{"seqId":3,"requestId":12},{"seqId":0,"requestId":15}],)"
       R"("id":"j1","name":"n","status":"Running"})"},
      {"resource utilisation",
       JobResourceUtilizationResponse(2, true, {{7, 1}}, parseObject(R"({"cpuPercent":1.5})"))
           .toJson()
           .write(),
       R"({"messageType":6,"requestId":0,"responseId":2,"sequences":[{"seqId":1,"requestId":7}],)"
       R"("complete":true,"cpuPercent":1.5})"},
      {"job output",
       JobOutputResponse(11, 12, parseObject(R"({"outputType":"stdout","output":"hi","seqId":4})"),
                         false)
           .toJson()
           .write(),
       R"({"messageType":5,"requestId":11,"responseId":12,"complete":false,)"
       R"("outputType":"stdout","output":"hi","seqId":4})"},
      {"job state, one job", JobStateResponse(1, 2, parseObject(R"({"id":"a"})")).toJson().write(),
       R"({"messageType":2,"requestId":1,"responseId":2,"jobs":[{"id":"a"}]})"},
      {"job state, array",
       JobStateResponse(1, 2, parseArray(R"([{"id":"a"},{"id":"b"}])")).toJson().write(),
       R"({"messageType":2,"requestId":1,"responseId":2,"jobs":[{"id":"a"},{"id":"b"}]})"},
      {"job network", JobNetworkResponse(3, 4, "h", {"10.0.0.1"}).toJson().write(),
       R"({"messageType":7,"requestId":3,"responseId":4,"host":"h","ipAddresses":["10.0.0.1"]})"},
      {"job network with endpoints", JobNetworkResponse(3, 4, "h", {}, {"h:80"}).toJson().write(),
       R"({"messageType":7,"requestId":3,"responseId":4,"host":"h","ipAddresses":[],)"
       R"("endpoints":["h:80"]})"},
      {"cluster info without container fields",
       ClusterInfoResponse(1, 2, false, Array(), parseArray("[1]"), parseArray("[2]"),
                           parseArray("[3]"), parseArray("[4]"))
           .toJson()
           .write(),
       R"({"messageType":8,"requestId":1,"responseId":2,"supportsContainers":false,)"
       R"("queues":[],"config":[1],"resourceLimits":[2],"placementConstraints":[3],)"
       R"("resourceProfiles":[4]})"},
      {"cluster info with container fields",
       ClusterInfoResponse(1, 2, true, parseArray(R"(["q"])"), "q", parseArray("[1]"),
                           parseArray("[2]"), parseArray(R"(["img"])"), "img", true, false, true,
                           parseArray("[3]"), parseArray("[4]"))
           .toJson()
           .write(),
       R"({"messageType":8,"requestId":1,"responseId":2,"supportsContainers":true,)"
       R"("supportsInitContainers":false,"queues":["q"],"defaultQueue":"q","config":[1],)"
       R"("resourceLimits":[2],"placementConstraints":[3],"resourceProfiles":[4],)"
       R"("images":["img"],"defaultImage":"img","allowUnknownImages":true,)"
       R"("containersUseHostNetwork":true})"},
      {"cluster info with container fields, empty optional members",
       ClusterInfoResponse(1, 2, true, Array(), "", Array(), Array(), Array(), "", false, true,
                           false, Array(), Array())
           .toJson()
           .write(),
       R"({"messageType":8,"requestId":1,"responseId":2,"supportsContainers":true,)"
       R"("supportsInitContainers":true,"config":[],"resourceLimits":[],)"
       R"("placementConstraints":[],"resourceProfiles":[],"allowUnknownImages":false,)"
       R"("containersUseHostNetwork":false})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(PluginResponseTest, EveryWrittenResponseReadsBackValid) {
  std::vector<std::shared_ptr<PluginResponse>> written = {
      std::make_shared<HeartbeatResponse>(),
      std::make_shared<ErrorResponse>(42, 7, 3, "Job not found"),
      std::make_shared<BootstrapResponse>(1, 2),
      std::make_shared<JobControlResponse>(5, 6, "Done", true),
      std::make_shared<SetLoadBalancerNodesResponse>(8, 9),
      std::make_shared<ConfigReloadResponse>(3, 4, ConfigReloadErrorType::Save, "x"),
      std::make_shared<JobStatusResponse>(40, std::vector<StreamSequence>{{12, 3}},
                                          parseObject(R"({"id":"j","name":"n","status":"s"})")),
      std::make_shared<JobResourceUtilizationResponse>(1, false, std::vector<StreamSequence>{},
                                                       Object()),
      std::make_shared<JobOutputResponse>(11, 12, parseObject(R"({"seqId":4})"), true),
      std::make_shared<JobStateResponse>(1, 2, parseObject(R"({"id":"a"})")),
      std::make_shared<JobNetworkResponse>(3, 4, "h", std::vector<std::string>{"ip"},
                                           std::vector<std::string>{"e"}),
      std::make_shared<ClusterInfoResponse>(1, 2, false, Array(), Array(), Array(), Array(),
                                            Array()),
  };
  auto metrics = std::make_shared<MetricsResponse>();
  metrics->writeMetricsJson();
  written.push_back(metrics);

  for (const auto& response : written) {
    const std::string text = response->toJson().write();
    std::shared_ptr<PluginResponse> read = PluginResponse::fromJson(parseObject(text));
    ASSERT_TRUE(read) << text;
    EXPECT_TRUE(read->isValid()) << text;
    EXPECT_EQ(read->getType(), response->getType()) << text;
    EXPECT_EQ(read->getRequestId(), response->getRequestId()) << text;
    EXPECT_EQ(read->getResponseId(), response->getResponseId()) << text;
    EXPECT_EQ(read->toJson().write(), text);
  }
}

TEST(PluginResponseTest, ReadFieldsMatchWhatWasWritten) {
  auto error = read<ErrorResponse>(ErrorResponse(42, 7, 3, "Job not found").toJson().write());
  EXPECT_EQ(error->getErrorCode(), 3);
  EXPECT_EQ(error->getErrorMessage(), "Job not found");

  auto bootstrap = read<BootstrapResponse>(BootstrapResponse(1, 2).toJson().write());
  EXPECT_EQ(bootstrap->getMajorVersion(), 3);
  EXPECT_EQ(bootstrap->getMinorVersion(), 9);
  EXPECT_EQ(bootstrap->getPatchVersion(), 0);
  EXPECT_FALSE(bootstrap->pausesOutputStreams());
  EXPECT_TRUE(read<BootstrapResponse>(BootstrapResponse(1, 2, true).toJson().write())
                  ->pausesOutputStreams());

  auto control = read<JobControlResponse>(JobControlResponse(5, 6, "Done", true).toJson().write());
  EXPECT_EQ(control->getStatusMessage(), "Done");
  EXPECT_TRUE(control->isOperationComplete());

  MetricsResponse metrics;
  metrics.setUptimeSeconds(12);
  metrics.setMemoryUsageBytes(4096);
  metrics.setClusterInteractionLatencyBuckets({1, 2.5});
  metrics.setClusterInteractionLatencySum(3.5);
  metrics.writeMetricsJson();
  auto readMetrics = read<MetricsResponse>(metrics.toJson().write());
  EXPECT_EQ(readMetrics->getUptimeSeconds(), 12U);
  EXPECT_EQ(readMetrics->getMemoryUsageBytes(), 4096U);
  EXPECT_EQ(readMetrics->getClusterInteractionLatencyBuckets(), (std::vector<double>{1, 2.5}));
  EXPECT_EQ(readMetrics->getClusterInteractionLatencySum(), 3.5);

  auto status = read<JobStatusResponse>(
      JobStatusResponse(40, {{12, 3}, {15, 0}},
                        parseObject(R"({"id":"j1","name":"n","status":"Running"})"))
          .toJson()
          .write());
  EXPECT_EQ(status->getSequences(), (std::vector<StreamSequence>{{12, 3}, {15, 0}}));
  EXPECT_EQ(status->getJobId(), "j1");
  EXPECT_EQ(status->getJobName(), "n");
  EXPECT_EQ(status->getJobStatus(), "Running");

  auto output = read<JobOutputResponse>(
      R"({"messageType":5,"requestId":11,"responseId":1,"complete":true,"seqId":4,)"
      R"("output":"hi","outputType":"stderr"})");
  EXPECT_TRUE(output->isValid());
  EXPECT_EQ(output->getRequestId(), 11U);
  EXPECT_EQ(output->getSequenceId(), 4);
  EXPECT_EQ(output->getOutput(), "hi");
  EXPECT_EQ(output->getOutputType(), "stderr");
  EXPECT_TRUE(output->isComplete());
}

TEST(PluginResponseTest, FactoryRefusesWhatIsNoResponse) {
  for (const char* type : {"9", "200", "204", "-2"}) {
    LogCapture log;
    EXPECT_FALSE(PluginResponse::fromJson(
        parseObject(std::string(R"({"messageType":)") + type + R"(,"responseId":1})")));
    EXPECT_TRUE(
        log.contains(LogLevel::ERROR, std::string("Invalid message type received: ") + type))
        << type;
  }
  for (const char* text : {R"({"responseId":1})", R"({"messageType":"0"})"}) {
    LogCapture log;
    EXPECT_FALSE(PluginResponse::fromJson(parseObject(text))) << text;
    EXPECT_TRUE(log.contains(LogLevel::ERROR, "messageType")) << text;
  }
}

// Reading cases whose outcome is only the valid flag (and, where given, a logged text).
TEST(PluginResponseTest, ReaderValidity) {
  struct Case {
    const char* text;
    bool valid;
    const char* logged;
  };
  const std::vector<Case> cases = {
      // Base members.
      {R"({"messageType":201,"responseId":1})", true, nullptr},
      {R"({"messageType":201,"requestId":null,"responseId":1})", true, nullptr},
      {R"({"messageType":201,"requestId":"4","responseId":1})", false, "requestId"},
      {R"({"messageType":201,"requestId":4})", false, "responseId"},
      // A heartbeat ignores both ids.
      {R"({"messageType":0})", true, nullptr},
      {R"({"messageType":0,"requestId":"x","responseId":"y"})", true, nullptr},
      // Payloads.
      {R"({"messageType":-1,"responseId":1,"errorCode":3})", false, "errorMessage"},
      {R"({"messageType":1,"responseId":1,"version":{"major":3,"patch":0}})", false, "minor"},
      {R"({"messageType":1,"responseId":1,"version":[]})", false, "version"},
      {R"({"messageType":4,"responseId":1,"statusMessage":"s"})", false, "operationComplete"},
      {R"({"messageType":202,"responseId":1,"errorType":1})", false, "errorMessage"},
      {R"({"messageType":203,"responseId":0,"uptimeSeconds":1})", false, "memoryUsageBytes"},
      {R"({"messageType":203,"responseId":0,"uptimeSeconds":1,"memoryUsageBytes":2,)"
       R"("clusterInteractionLatencySample":{"buckets":"no"}})",
       true, nullptr},
      // Streams.
      {R"({"messageType":3,"responseId":1,"id":"j","name":"n","status":"s"})", true, nullptr},
      {R"({"messageType":3,"responseId":1,"sequences":{},"id":"j","name":"n","status":"s"})", true,
       nullptr},
      {R"({"messageType":3,"responseId":1,"id":"j","status":"s","statusMessage":"m"})", false,
       "name"},
      {R"({"messageType":3,"responseId":1,"sequences":[{"requestId":1}],"id":"j","name":"n",)"
       R"("status":"s"})",
       false, "seqId"},
      {R"({"messageType":6,"responseId":1,"sequences":[{"requestId":1,"seqId":1}]})", false,
       "complete"},
      {R"({"messageType":5,"responseId":1,"complete":true,"seqId":1})", true, nullptr},
      {R"({"messageType":5,"responseId":1,"complete":true})", false, "seqId"},
      {R"({"messageType":5,"responseId":1,"complete":true,"seqId":4294967296})", false, "seqId"},
      {R"({"messageType":5,"responseId":1,"complete":true,"seqId":1,"output":5})", false, "output"},
      // Job state and network.
      {R"({"messageType":2,"responseId":1})", false, "jobs"},
      {R"({"messageType":2,"responseId":1,"jobs":["j"]})", false,
       "Received invalid job object array"},
      {R"({"messageType":7,"responseId":1,"host":"h","ipAddresses":[]})", true, nullptr},
      {R"({"messageType":7,"responseId":1,"host":"h","ipAddresses":[],"endpoints":null})", true,
       nullptr},
      {R"({"messageType":7,"responseId":1,"host":"h","ipAddresses":[],"endpoints":"e"})", false,
       "endpoints"},
      {R"({"messageType":7,"responseId":1,"host":"h","ipAddresses":[],"endpoints":[1]})", false,
       "Parameter value invalid"},
      {R"({"messageType":8,"responseId":1})", true, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::shared_ptr<PluginResponse> response = PluginResponse::fromJson(parseObject(c.text));
    ASSERT_TRUE(response) << c.text;
    EXPECT_EQ(response->isValid(), c.valid) << c.text;
    if (c.logged)
      EXPECT_TRUE(log.contains(LogLevel::ERROR, c.logged)) << c.text;
    else
      EXPECT_TRUE(log.empty()) << c.text;
  }
}

TEST(PluginResponseTest, ConfigReloadErrorTypes) {
  {
    LogCapture log;
    auto response = read<ConfigReloadResponse>(
        R"({"messageType":202,"responseId":1,"errorType":7,"errorMessage":"m"})");
    EXPECT_TRUE(response->isValid());
    EXPECT_EQ(response->getErrorType(), ConfigReloadErrorType::Unknown);
    EXPECT_TRUE(
        log.contains(LogLevel::ERROR, "Unable to deserialize ConfigReloadErrorType from JSON: 7"));
  }
  {
    LogCapture log;
    EXPECT_EQ(underlyingToConfigReloadErrorType(-5), ConfigReloadErrorType::Unknown);
    EXPECT_TRUE(log.contains(LogLevel::ERROR, "from JSON: -5"));
  }
  EXPECT_EQ(underlyingToConfigReloadErrorType(3), ConfigReloadErrorType::Save);
  EXPECT_EQ(configReloadErrorTypeFromString("Load"), ConfigReloadErrorType::Load);
  EXPECT_EQ(configReloadErrorTypeFromString("load"), ConfigReloadErrorType::Unknown);
  EXPECT_EQ(configReloadErrorTypeToString(ConfigReloadErrorType::Validate), "Validate");
  EXPECT_EQ(configReloadErrorTypeToString(static_cast<ConfigReloadErrorType>(9)), "Unknown");
}

TEST(PluginResponseTest, PartialListsKeepWhatWasReadBeforeTheFault) {
  {
    LogCapture log;
    auto response = read<JobStatusResponse>(
        R"({"messageType":3,"responseId":1,"sequences":[{"requestId":5,"seqId":2},7],)"
        R"("id":"j","name":"n","status":"s"})");
    EXPECT_FALSE(response->isValid());
    EXPECT_EQ(response->getSequences(), (std::vector<StreamSequence>{{5, 2}}));
    EXPECT_TRUE(log.contains(LogLevel::ERROR, "Received invalid stream sequence object"));
  }
  {
    LogCapture log;
    auto response = read<JobStateResponse>(R"({"messageType":2,"requestId":3,"responseId":1,)"
                                           R"("jobs":[{"id":"a"},{"name":"no id"},{"id":"c"}]})");
    EXPECT_TRUE(response->isValid());
    ASSERT_EQ(response->getJobEntries().size(), 1U);
    EXPECT_EQ(response->getJobEntries()[0].getId(), "a");
    EXPECT_EQ(response->getJobs().getSize(), 3U);
    // The job without an id is logged once, by whoever presents it; reading logs nothing.
    EXPECT_EQ(log.count(LogLevel::ERROR, {"id"}), 0U);
  }
  {
    LogCapture log;
    auto response = read<JobNetworkResponse>(
        R"({"messageType":7,"responseId":1,"host":"h","ipAddresses":["10.0.0.1",5]})");
    EXPECT_FALSE(response->isValid());
    EXPECT_EQ(response->getIpAddresses(), (std::vector<std::string>{"10.0.0.1"}));
  }
  {
    auto response = read<JobNetworkResponse>(
        R"({"messageType":7,"responseId":1,"host":"h","ipAddresses":["a"],"endpoints":["x","y"]})");
    EXPECT_TRUE(response->isValid());
    EXPECT_EQ(response->getHost(), "h");
    EXPECT_EQ(response->getEndpoints(), (std::vector<std::string>{"x", "y"}));
  }
  {
    // Without "ipAddresses" the host is not read.
    auto response = read<JobNetworkResponse>(R"({"messageType":7,"responseId":1,"host":"h"})");
    EXPECT_FALSE(response->isValid());
    EXPECT_EQ(response->getHost(), "");
  }
  {
    auto response = read<MetricsResponse>(
        R"({"messageType":203,"responseId":0,"uptimeSeconds":1,"memoryUsageBytes":2,)"
        R"("clusterInteractionLatencySample":{"buckets":[1,2,"x",4],"sum":9}})");
    EXPECT_TRUE(response->isValid());
    EXPECT_EQ(response->getClusterInteractionLatencyBuckets(), (std::vector<double>{1, 2}));
    EXPECT_EQ(response->getClusterInteractionLatencySum(), 0);
  }
  {
    auto response = read<BootstrapResponse>(
        R"({"messageType":1,"responseId":1,"version":{"major":4,"patch":0}})");
    EXPECT_FALSE(response->isValid());
    EXPECT_EQ(response->getMajorVersion(), 4);
  }
}

TEST(PluginResponseTest, DirectReadOfAnotherTypeFailsTheTypeCheck) {
  LogCapture log;
  ErrorResponse response(
      parseObject(R"({"messageType":4,"responseId":1,"errorCode":1,"errorMessage":"m"})"));
  EXPECT_FALSE(response.isValid());
  EXPECT_TRUE(log.contains(LogLevel::ERROR, "Attempted to construct message of type -1"));
}

}  // namespace
}  // namespace job_launcher::plugins
