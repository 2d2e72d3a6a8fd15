// What the launcher makes of a plugin's stdout and stderr: frames whole, batched and split,
// routing, every kind of broken message, answers above the size limit, seeded random byte
// streams, and stderr lines.

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <launcher_protocol/PluginMessageHandler.hpp>
#include <launcher_protocol/PluginRequest.hpp>
#include <launcher_protocol/PluginResponse.hpp>

#include <launcher/LauncherMetrics.hpp>
#include <launcher/Plugin.hpp>

#include <testing/LogCapture.hpp>
#include <testing/MetricsScrape.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>

#include "PluginTestSupport.hpp"

namespace job_launcher::plugins {
namespace {

using launcher_test::lengthPrefixHex;
using launcher_test::OwnerRecorder;
using launcher_test::PluginRun;
using launcher_test::script;
using launcher_test::ScriptedCluster;
using namespace std::chrono_literals;

std::string controlResponse(int requestId) {
  return "{'frame':{'messageType':4,'requestId':" + std::to_string(requestId) +
         ",'responseId':" + std::to_string(requestId) +
         ",'statusMessage':'done','operationComplete':true}}";
}

std::string hex(const std::string& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 0xf]);
  }
  return text;
}

TEST(PluginReading, BatchedAndSplitFramesAreDeliveredAndRouted) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  // After the bootstrap answer: two frames in one write, one frame in four pieces, a heartbeat
  // answer, and a metrics message with both ids 0.
  cluster.writeScript(
      script("{'bootstrap':[{'frame':{'messageType':1,'requestId':0,'responseId':0,"
             "'version':{'major':3,'minor':9,'patch':0}}},"
             "{'batch':[" +
             controlResponse(1) + "," + controlResponse(2) +
             "]},"
             "{'frame':{'messageType':0,'requestId':0,'responseId':0}}," +
             controlResponse(3).substr(0, controlResponse(3).size() - 1) + ",'split':[1,3,20]}," +
             "{'frame':{'messageType':203,'requestId':0,'responseId':0,'uptimeSeconds':5,"
             "'memoryUsageBytes':1024}}]}"));
  auto metrics = std::make_shared<metrics::LauncherMetrics>();
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 0, metrics);
  ASSERT_FALSE(plugin->start());

  ASSERT_TRUE(
      run.owner().waitFor([](const OwnerRecorder& r) { return r.responsesLocked().size() >= 4; }));
  // The heartbeat answer was read (and counted) but not handed on.
  auto heartbeatCounted = [&]() {
    return test_support::MetricsScrape(metrics->serialize())
        .value("kvd_launcher_plugin_responses_total", {{"cluster_name", "Local"}, {"type", "0"}});
  };
  for (int i = 0; i < 500 && !heartbeatCounted(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(heartbeatCounted(), 1.0);

  std::multiset<std::uint64_t> controlIds;
  int metricsMessages = 0;
  for (const std::shared_ptr<PluginResponse>& response : run.owner().responses()) {
    if (response->getMessageType() == JobControlResponseType)
      controlIds.insert(response->getRequestId());
    else if (response->getMessageType() == MetricsResponseType)
      ++metricsMessages;
    else
      ADD_FAILURE() << "unexpected response " << response->toJson().write();
  }
  EXPECT_EQ(controlIds, (std::multiset<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(metricsMessages, 1);
  EXPECT_TRUE(run.owner().errors().empty());
}

TEST(PluginReading, BrokenMessagesAfterTheBootstrapReachOnError) {
  const std::string unknownType = R"({"messageType":77,"requestId":5,"responseId":1})";
  const std::string missingMembers = R"({"messageType":4,"requestId":5,"responseId":1})";
  struct Case {
    std::string label;
    std::string action;
    std::string description;
  };
  const std::vector<Case> cases{
      {"not JSON", "{'text':'not json'}", "Received malformed plugin message: not json"},
      {"not an object", "{'text':'[1,2]'}", "Received malformed plugin message: [1,2]"},
      {"unknown type", "{'hex':'" + hex(PluginMessageHandler::formatMessage(unknownType)) + "'}",
       "Could not deserialize plugin message: " + unknownType},
      {"invalid members",
       "{'hex':'" + hex(PluginMessageHandler::formatMessage(missingMembers)) + "'}",
       "Received invalid plugin message: " + missingMembers},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
    cluster.installConfig();
    // The broken message comes in the same write as the bootstrap answer: it is judged
    // after the answer, so it reaches onError and cannot fail the bootstrap.
    // A second broken message is not reported: the owner replaces the plugin on the first.
    const std::string actions =
        "[{'batch':[{'frame':{'messageType':1,'requestId':0,'responseId':0,"
        "'version':{'major':3,'minor':9,'patch':0}}}," +
        c.action + "," + c.action + "]},{'delayMs':200}," + controlResponse(9);
    cluster.writeScript(script("{'bootstrap':" + actions + "]}"));
    PluginRun run(cluster);
    std::shared_ptr<Plugin> plugin = run.make(30, 0);
    ASSERT_FALSE(plugin->start());

    ASSERT_TRUE(run.owner().waitFor([&](const OwnerRecorder& r) {
      return !r.errorsLocked().empty() && !r.responsesLocked().empty();
    }));
    ASSERT_EQ(run.owner().errors().size(), 1u);
    const core::Error error = run.owner().errors().front();
    EXPECT_EQ(error.getCode(), EPROTO);
    EXPECT_EQ(error.getProperty("description"), c.description);
    ASSERT_EQ(run.owner().responses().size(), 1u);
    EXPECT_EQ(run.owner().responses().front()->getRequestId(), 9u);
  }
}

// Answers longer than the maximum message size are no fault of the plugin: each is passed
// over, the requests it answered get an error naming the limit and how to narrow them, and
// what follows is read as usual. (During the bootstrap such an answer fails it, as the
// bootstrap tests show.)
TEST(PluginReading, OversizedAnswersArePassedOverAndAnswerTheirRequests) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  // A job list whose envelope comes first, a status stream response naming two requests after
  // its content, and a frame that only declares its length and then never ends.
  cluster.writeScript(
      script("{'bootstrap':[{'frame':{'messageType':1,'requestId':0,'responseId':0,"
             "'version':{'major':3,'minor':9,'patch':0}}},"
             "{'frame':{'messageType':2,'requestId':9,'responseId':3,'jobs':[{'id':'j',"
             "'name':'$pad:5300000'}]}}," +
             controlResponse(10) +
             ",{'frame':{'messageType':3,'responseId':4,'id':'j','status':'$pad:5300000',"
             "'sequences':[{'requestId':4,'seqId':1},{'requestId':6,'seqId':3}]}}," +
             controlResponse(11) + "]}"));
  test_support::LogCapture log;
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 0);
  ASSERT_FALSE(plugin->start());
  ASSERT_TRUE(
      run.owner().waitFor([](const OwnerRecorder& r) { return r.responsesLocked().size() >= 5; }));

  std::map<std::uint64_t, std::shared_ptr<PluginResponse>> byRequest;
  for (const std::shared_ptr<PluginResponse>& response : run.owner().responses())
    byRequest[response->getRequestId()] = response;
  ASSERT_EQ(byRequest.size(), 5u);
  for (const std::uint64_t request : {9u, 4u, 6u}) {
    SCOPED_TRACE(request);
    auto* error = dynamic_cast<ErrorResponse*>(byRequest[request].get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getErrorCode(), ErrorResponse::InvalidRequest);
    const std::string& message = error->getErrorMessage();
    EXPECT_NE(message.find("The answer of cluster " + cluster.cluster()->name + " is 5300"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("5242880 bytes of max-message-size"), std::string::npos) << message;
    EXPECT_NE(message.find("\"fields\", \"status\""), std::string::npos) << message;
  }
  EXPECT_EQ(byRequest[9]->getResponseId(), 3u);
  EXPECT_EQ(byRequest[10]->getMessageType(), JobControlResponseType);
  EXPECT_EQ(byRequest[11]->getMessageType(), JobControlResponseType);
  EXPECT_TRUE(run.owner().errors().empty());
  EXPECT_TRUE(run.owner().exits().empty());
  EXPECT_EQ(log.count(core::log::LogLevel::WARNING, {"Passed over a message of plugin"}), 2u);
  EXPECT_EQ(log.count(core::log::LogLevel::ERROR, {}), 0u) << log.text();
}

// Whatever bytes a plugin writes after its bootstrap, each message ends in onResponse or
// onError, and the exit is reported: nothing crashes and nothing hangs.
TEST(PluginReading, SeededRandomStreamsEndInDeliveryOrErrors) {
  const std::vector<std::string> seeds{
      R"({"messageType":4,"requestId":7,"responseId":1,"statusMessage":"s","operationComplete":true})",
      R"({"messageType":203,"requestId":0,"responseId":0,"uptimeSeconds":3,"memoryUsageBytes":9,)"
      R"("clusterInteractionLatencySample":{"buckets":[1,2],"sum":0.5}})",
      R"({"messageType":-1,"requestId":3,"responseId":2,"errorCode":3,"errorMessage":"gone"})",
      R"({"messageType":0,"requestId":0,"responseId":0})",
      R"({"messageType":3,"requestId":4,"responseId":5,"id":"j","status":"Running",)"
      R"("statusMessage":"","sequences":[{"requestId":4,"seqId":1}]})",
  };
  const std::vector<std::string> tokens{
      "{", "}", "\"", ":", ",", "null", "-1", "1e999", "\"messageType\"", "[", "]", "\\u0000"};
  // Each case starts a plugin process, so fewer cases run by default than for in-process
  // parsers; VX_RANDOM_INPUT_CASES asks for more.
  const std::size_t caseCount =
      std::getenv("VX_RANDOM_INPUT_CASES") != nullptr ? testing_support::randomInputCases() : 24;
  std::size_t casesRun = 0;
  testing_support::forEachRandomInput(0x5c1a7ed, [&](testing_support::RandomInput& input) {
    if (++casesRun > caseCount)
      return;
    std::string stream;
    const std::size_t pieces = 1 + input.below(6);
    for (std::size_t i = 0; i < pieces; ++i) {
      switch (input.below(5)) {
        case 0:
          stream += PluginMessageHandler::formatMessage(input.pick(seeds));
          break;
        case 1:
        case 2:
          stream += PluginMessageHandler::formatMessage(input.mutate(input.pick(seeds), tokens));
          break;
        case 3:
          stream += input.bytes(64);
          break;
        default: {
          // A length prefix of any size, then what bytes there are.
          const auto length =
              static_cast<std::uint32_t>(input.below(1u << 24) * (input.oneIn(4) ? 256 : 1));
          std::string prefix(4, '\0');
          for (int b = 0; b < 4; ++b)
            prefix[b] = static_cast<char>((length >> (24 - 8 * b)) & 0xff);
          stream += prefix + input.bytes(32);
        }
      }
    }
    std::string write = "{'hex':'" + hex(stream) + "'";
    if (stream.size() > 2 && input.oneIn(2)) {
      write +=
          ",'splitDelayMs':10,'split':[" + std::to_string(1 + input.below(stream.size() - 1)) + "]";
    }
    write += "}";

    ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
    cluster.installConfig();
    cluster.writeScript(
        script("{'bootstrap':[{'frame':{'messageType':1,'requestId':0,'responseId':0,"
               "'version':{'major':3,'minor':9,'patch':0}}}," +
               write + ",{'exit':0}]}"));
    PluginRun run(cluster);
    std::shared_ptr<Plugin> plugin = run.make(30, 0);
    const core::Error error = plugin->start();
    ASSERT_FALSE(error) << error.asString();
    EXPECT_TRUE(run.owner().waitForExit());
    for (const core::Error& reported : run.owner().errors())
      EXPECT_EQ(reported.getCode(), EPROTO) << reported.asString();
  });
}

TEST(PluginReading, StderrLinesArePassedOnWhenComplete) {
  ScriptedCluster cluster(VX_SCRIPTED_PLUGIN);
  cluster.installConfig();
  cluster.writeScript(
      script("{'bootstrap':[{'frame':{'messageType':1,'requestId':0,'responseId':0,"
             "'version':{'major':3,'minor':9,'patch':0}}},"
             "{'stderr':'2024-05-01T10:00:00Z [plug] INFO abc'},"
             "{'delayMs':300,'stderr':'def\\nxyz'},{'delayMs':300,'exit':0}]}"));
  test_support::LogCapture log;
  PluginRun run(cluster);
  std::shared_ptr<Plugin> plugin = run.make(30, 0);
  ASSERT_FALSE(plugin->start());
  ASSERT_TRUE(run.owner().waitForExit());

  std::vector<std::string> relayed;
  for (const auto& [level, line] : log.lines()) {
    if (line.find("abc") != std::string::npos || line.find("xyz") != std::string::npos)
      relayed.push_back(line);
  }
  EXPECT_EQ(relayed, std::vector<std::string>{
                         "2024-05-01T10:00:00Z [plug, log-source: Local] INFO abcdef\n"});
  EXPECT_TRUE(log.contains(core::log::LogLevel::INFO, "[plug, log-source: Local] INFO abcdef"));
}

}  // namespace
}  // namespace job_launcher::plugins
