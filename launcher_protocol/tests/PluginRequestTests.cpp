// Launcher-plugin requests as the two ends see them: the launcher's exact texts, the plugin's
// factory on received texts (valid, invalid and malformed), and the round trip between them.

#include <launcher_protocol/PluginRequest.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/LogCapture.hpp>

namespace job_launcher::plugins {
namespace {

using core::json::Object;
using core::log::LogLevel;
using test_support::LogCapture;

using testing_support::parseObject;

std::string join(const std::vector<std::string>& values) {
  // Each value ends with a semicolon, so an empty list gives "[]" and a list holding one empty
  // string gives "[;]"; the two never compare equal.
  std::string result = "[";
  for (const std::string& value : values)
    result += value + ";";
  return result + "]";
}

// Keeps three states apart: "unset" for no value, "[]" for an empty list and '' for an empty
// string. The quotes also tell a string that reads unset from a missing one. Sets come out in
// sorted order, vectors in their own.
template <typename T>
std::string optionalText(const std::optional<T>& value) {
  if (!value)
    return "unset";
  // The choice must be made at compile time, because neither branch compiles for the other's type:
  // a set cannot be joined with a quote character, and a string's iterators yield characters and
  // not strings.
  if constexpr (std::is_same_v<T, std::string>)
    return "'" + *value + "'";
  else
    return join(std::vector<std::string>(value->begin(), value->end()));
}

// Every member a request holds, as one text, so that a written and a read request compare.
std::string describe(const PluginRequest& request) {
  std::ostringstream out;
  // typeid on a reference to a polymorphic object names its dynamic type, so requests of two
  // classes differ even when all their members agree. The pointer casts below give null for other
  // classes, so each adds text only where it applies.
  out << typeid(request).name() << " type=" << request.getMessageType()
      << " id=" << request.getRequestId() << " requestUser=" << request.getRequestUsername()
      << " user=" << request.getUsername();
  if (auto* r = dynamic_cast<const BootstrapRequest*>(&request))
    out << " version=" << r->getVersion().major << "." << r->getVersion().minor << "."
        << r->getVersion().patch;
  if (auto* r = dynamic_cast<const SubmitJobRequest*>(&request))
    out << " job=" << r->getJob().write();
  if (auto* r = dynamic_cast<const JobStateRequest*>(&request))
    out << " ids=" << r->getEncodedJobId() << "/" << r->getJobId()
        << " fields=" << optionalText(r->getFields()) << " tags=" << optionalText(r->getTags())
        << " start=" << optionalText(r->getStartTime()) << " end=" << optionalText(r->getEndTime())
        << " statuses=" << optionalText(r->getStatuses());
  if (auto* r = dynamic_cast<const JobStatusRequest*>(&request))
    out << " ids=" << r->getEncodedJobId() << "/" << r->getJobId() << " cancel=" << r->isCancel();
  if (auto* r = dynamic_cast<const JobControlRequest*>(&request))
    out << " ids=" << r->getEncodedJobId() << "/" << r->getJobId()
        << " operation=" << r->getOperation();
  // The pause member has three states, none, true and false, so its presence is tested before its
  // value is read. Printing the type, the cancel flag and the pause together tells the stream,
  // cancel and pause forms of one class apart.
  if (auto* r = dynamic_cast<const JobOutputRequest*>(&request))
    out << " ids=" << r->getEncodedJobId() << "/" << r->getJobId() << " cancel=" << r->isCancel()
        << " outputType=" << r->getOutputType()
        << " pause=" << (r->getPause() ? (*r->getPause() ? "true" : "false") : "none") << "/"
        << r->getPauseSeqId();
  if (auto* r = dynamic_cast<const JobResourceUtilizationRequest*>(&request))
    out << " ids=" << r->getEncodedJobId() << "/" << r->getJobId() << " cancel=" << r->isCancel();
  if (auto* r = dynamic_cast<const JobNetworkRequest*>(&request))
    out << " ids=" << r->getEncodedJobId() << "/" << r->getJobId();
  if (auto* r = dynamic_cast<const SetLoadBalancerNodesRequest*>(&request)) {
    out << " nodes=";
    for (const LoadBalancerNode& node : r->getNodes())
      out << "{" << node.host << "," << node.port << "," << node.ipv4 << "," << node.lastSeen << ","
          << node.status << "}";
  }
  return out.str();
}

// Hands a text to the factory the way the plugin does: parse, then fromJson.
std::shared_ptr<PluginRequest> receive(const std::string& text) {
  std::shared_ptr<PluginRequest> request;
  // Success here means only that a request object was made; wrong members show later through
  // isValid(). The check is non-fatal because GoogleTest's fatal assertions cannot be used in a
  // function that returns a value, so the pointer may be null after a failure.
  core::Error error = PluginRequest::fromJson(parseObject(text), &request);
  EXPECT_FALSE(error) << text << ": " << error.asString();
  return request;
}

// Positional initialisation: host, port, ipv4, lastSeen, status. All five are text, including the
// port, so swapping two of them would still compile.
const std::vector<LoadBalancerNode> kNodes = {
    {"host1", "5559", "10.0.0.1", "2024-05-01T10:00:00Z", "online"},
    {"host2", "5560", "10.0.0.2", "2024-05-01T10:00:01Z", "offline"},
};

// ---- What the launcher writes ------------------------------------------------------------

TEST(PluginRequestWriters, GiveExactCompactTexts) {
  // Captured by reference in one of the rows, so it has to outlive the loop that calls them.
  Object job = parseObject(R"({"name":"j","command":"ls"})");
  struct Case {
    const char* name;
    // A function rather than a request, so that rows can build objects of different classes and
    // run them when compared.
    std::function<std::string()> write;
    const char* expected;
  };
  // Whole texts are compared, so member order is fixed as well: the type and id, then the user
  // names, then the payload. An empty user name is left out, while empty job ids are written. The
  // largest id is 2^64 - 1, which a signed integer could not hold and a double would round.
  const std::vector<Case> cases = {
      {"heartbeat", [] { return HeartbeatRequest().toJson().write(); },
       R"({"messageType":0,"requestId":0})"},
      {"bootstrap", [] { return BootstrapRequest().toJson().write(); },
       R"({"messageType":1,"requestId":0,"version":{"major":3,"minor":9,"patch":0}})"},
      {"no user names", [] { return ClusterInfoRequest(12, "", "").toJson().write(); },
       R"({"messageType":9,"requestId":12})"},
      {"request user and all users",
       [] { return ConfigReloadRequest(13, "alice", "*").toJson().write(); },
       R"({"messageType":202,"requestId":13,"requestUsername":"alice","username":"*"})"},
      {"only the effective user", [] { return ClusterInfoRequest(14, "", "bob").toJson().write(); },
       R"({"messageType":9,"requestId":14,"username":"bob"})"},
      {"job follows the header",
       [&job] { return SubmitJobRequest(2, "alice", "alice", job).toJson().write(); },
       R"({"messageType":2,"requestId":2,"requestUsername":"alice","username":"alice",)"
       R"("job":{"name":"j","command":"ls"}})"},
      {"output stream form",
       [] { return JobOutputRequest(5, "", "", "e", "j", JobOutputStderr).toJson().write(); },
       R"({"messageType":6,"requestId":5,"encodedJobId":"e","jobId":"j","cancel":false,)"
       R"("outputType":1})"},
      {"output cancel form",
       [] { return JobOutputRequest(5, "", "", "e", "j", true).toJson().write(); },
       R"({"messageType":6,"requestId":5,"encodedJobId":"e","jobId":"j","cancel":true})"},
      {"output pause form",
       [] {
         // The stream request supplies the request id, both user names and the job ids, so a pause
         // names the stream it belongs to. Its output type is not carried over: the text has
         // "pause" and "seqId" in its place.
         const JobOutputRequest stream(5, "a", "b", "e", "j", JobOutputStderr);
         return JobOutputRequest::pauseRequest(stream, true, 3).toJson().write();
       },
       R"({"messageType":6,"requestId":5,"requestUsername":"a","username":"b",)"
       R"("encodedJobId":"e","jobId":"j","cancel":false,"pause":true,"seqId":3})"},
      {"state with only a start time",
       [] {
         // The optional arguments are fields, tags, start time, end time and statuses, in that
         // order. Those passed as nullopt are absent from the text, not written as null.
         return JobStateRequest(3, "", "", "*", "*", std::nullopt, std::nullopt,
                                std::string("2024-05-01T00:00:00Z"))
             .toJson()
             .write();
       },
       R"({"messageType":3,"requestId":3,"encodedJobId":"*","jobId":"*",)"
       R"("startTime":"2024-05-01T00:00:00Z"})"},
      {"state with sorted fields and empty lists",
       [] {
         // The set sorts its members, so "id" precedes "name" whatever the order given, while the
         // statuses vector keeps its order. Empty lists and the empty start time are written out;
         // only the end time, being nullopt, is omitted.
         return JobStateRequest(3, "", "", "*", "*", std::set<std::string>{"name", "id"},
                                std::vector<std::string>{}, std::string(""), std::nullopt,
                                std::vector<std::string>{"Running", "Pending"})
             .toJson()
             .write();
       },
       R"({"messageType":3,"requestId":3,"encodedJobId":"*","jobId":"*","fields":["id","name"],)"
       R"("tags":[],"startTime":"","statuses":["Running","Pending"]})"},
      {"status with empty ids",
       [] { return JobStatusRequest(4, "", "", "", "", false).toJson().write(); },
       R"({"messageType":4,"requestId":4,"encodedJobId":"","jobId":"","cancel":false})"},
      {"control",
       [] { return JobControlRequest(6, "", "", "e", "j", JobControlKill).toJson().write(); },
       R"({"messageType":5,"requestId":6,"encodedJobId":"e","jobId":"j","operation":3})"},
      {"network", [] { return JobNetworkRequest(7, "", "", "e", "j").toJson().write(); },
       R"({"messageType":8,"requestId":7,"encodedJobId":"e","jobId":"j"})"},
      {"nodes", [] { return SetLoadBalancerNodesRequest(8, "", "", {kNodes[0]}).toJson().write(); },
       R"({"messageType":201,"requestId":8,"nodes":[{"host":"host1","port":"5559",)"
       R"("ipv4":"10.0.0.1","lastSeen":"2024-05-01T10:00:00Z","status":"online"}]})"},
      {"largest request id",
       [] { return ClusterInfoRequest(18446744073709551615ULL, "", "").toJson().write(); },
       R"({"messageType":9,"requestId":18446744073709551615})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.write(), c.expected) << c.name;
}

TEST(PluginRequestWriters, AreValidByConstruction) {
  // Installed before the request is built, so a line logged by the constructor would be caught
  // too.
  LogCapture log;
  JobStatusRequest request(1, "alice", "*", "e", "j", true);
  EXPECT_TRUE(request.isValid());
  // The expected type belongs to the class and getType() to the message; a request written here
  // must have both equal.
  EXPECT_EQ(request.getExpectedMessageType(), JobStatusRequestType);
  EXPECT_EQ(request.getType(), JobStatusRequestType);
  EXPECT_TRUE(log.empty());
}

// ---- Round trip ---------------------------------------------------------------------------

TEST(PluginRequestRoundTrip, EveryTypeReadsBackAsWritten) {
  Object job = parseObject(R"({"id":"1","user":"alice","args":["-c","x"],"limits":{"cpu":2}})");
  // Covers each message type at least once, and more often where a class has several forms: a
  // state request bare and with all its filters, the stream, cancel and pause forms of an output
  // request, and a node list with and without entries. Lists and times that are set but empty are
  // left to the next test, since they do not read back the same.
  const std::vector<std::shared_ptr<PluginRequest>> written = {
      std::make_shared<HeartbeatRequest>(),
      std::make_shared<BootstrapRequest>(),
      std::make_shared<SubmitJobRequest>(21, "alice", "alice", job),
      std::make_shared<JobStateRequest>(22, "alice", "*", "*", "*"),
      std::make_shared<JobStateRequest>(
          23, "", "bob", "ZW5j", "17", std::set<std::string>{"status", "id"},
          std::vector<std::string>{"b", "a"}, std::string("2024-01-01T00:00:00Z"),
          std::string("2024-02-01T00:00:00Z"), std::vector<std::string>{"Running"}),
      std::make_shared<JobStatusRequest>(24, "alice", "*", "*", "*", false),
      std::make_shared<JobStatusRequest>(25, "", "", "", "", true),
      std::make_shared<JobControlRequest>(26, "a", "b", "ZW5j", "17", JobControlCancel),
      std::make_shared<JobOutputRequest>(27, "a", "b", "ZW5j", "17", JobOutputStdout),
      std::make_shared<JobOutputRequest>(28, "a", "b", "ZW5j", "17", true),
      std::make_shared<JobOutputRequest>(JobOutputRequest::pauseRequest(
          JobOutputRequest(28, "a", "b", "ZW5j", "17", JobOutputStdout), false, 7)),
      std::make_shared<JobResourceUtilizationRequest>(29, "a", "b", "ZW5j", "17", false),
      std::make_shared<JobNetworkRequest>(30, "a", "b", "ZW5j", "17"),
      std::make_shared<ClusterInfoRequest>(31, "a", "*"),
      std::make_shared<SetLoadBalancerNodesRequest>(32, "a", "*", kNodes),
      std::make_shared<SetLoadBalancerNodesRequest>(33, "a", "*", std::vector<LoadBalancerNode>{}),
      std::make_shared<ConfigReloadRequest>(34, "a", "*"),
  };
  LogCapture log;
  // A set collapses the repeated forms: the 17 requests above give 12 distinct codes, 0 to 9, 201
  // and 202. A new message type needs a row above and a higher count below.
  std::set<int> types;
  for (const auto& request : written) {
    const std::string text = request->toJson().write();
    std::shared_ptr<PluginRequest> read = receive(text);
    // Must stop the test, since the pointer is dereferenced from here on.
    ASSERT_TRUE(read) << text;
    EXPECT_TRUE(read->isValid()) << text;
    // Both sides name the dynamic type, so this checks that the factory picked the very class that
    // wrote the text and not merely a common base.
    EXPECT_EQ(typeid(*read), typeid(*request)) << text;
    EXPECT_EQ(describe(*read), describe(*request)) << text;
    // The received object is held as it came.
    EXPECT_EQ(read->toJson().write(), text);
    types.insert(read->getMessageType());
  }
  EXPECT_EQ(types.size(), 12u);
  EXPECT_TRUE(log.empty());
}

TEST(PluginRequestRoundTrip, EmptyListsAndTimesReadBackUnset) {
  // The one place where a round trip is not exact: the writer puts these empty values into the
  // text, and the reader treats them as not given. A receiver therefore cannot tell an empty
  // filter from an absent one.
  JobStateRequest written(1, "", "", "*", "*", std::set<std::string>{}, std::vector<std::string>{},
                          std::string(""), std::string(""), std::vector<std::string>{});
  // The cast gives null for a null pointer and for a request of another class, so the assertion
  // below covers both.
  auto read = std::dynamic_pointer_cast<JobStateRequest>(receive(written.toJson().write()));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->isValid());
  EXPECT_FALSE(read->getFields());
  EXPECT_FALSE(read->getTags());
  EXPECT_FALSE(read->getStartTime());
  EXPECT_FALSE(read->getEndTime());
  EXPECT_FALSE(read->getStatuses());
}

// ---- The factory on received texts ----------------------------------------------------------

struct FactoryCase {
  // The received text, parsed as it stands. The spaces and line breaks in the longer rows are
  // ordinary JSON whitespace.
  const char* text;
  int expectedType;  // the class's code; -1000 for UnknownRequest
  // Separate from the class: a request with bad members is still created, and an unknown type with
  // a readable header counts as valid.
  bool valid;
  const char* logged;  // a text of an ERROR line, or nullptr for no log line at all
};

// Must differ from each message type in use and from -1, which one row sends as a type.
constexpr int kUnknown = -1000;

TEST(PluginRequestFactory, PicksClassAndValidity) {
  // The unknown codes lie right beside the known ranges: -1 and 10 around 0 to 9, 200 and 203
  // around 201 and 202. Some faults are silent and others logged: a username of the wrong kind
  // makes the request invalid without a line, while a missing requestId logs its name. A null
  // username counts as absent, so that row is valid.
  const std::vector<FactoryCase> cases = {
      {R"({"messageType": 9, "requestId": 12})", ClusterInfoRequestType, true, nullptr},
      {R"({"messageType": 0, "requestId": 0})", HeartbeatRequestType, true, nullptr},
      {R"({"messageType": 201, "requestId": 1, "nodes": []})", SetLoadBalancerNodesRequestType,
       true, nullptr},
      {R"({"messageType": 202, "requestId": 1})", ConfigReloadRequestType, true, nullptr},
      {R"({"messageType": -1, "requestId": 1})", kUnknown, true,
       "Unknown message type received: -1"},
      {R"({"messageType": 10, "requestId": 1})", kUnknown, true,
       "Unknown message type received: 10"},
      {R"({"messageType": 200, "requestId": 1})", kUnknown, true,
       "Unknown message type received: 200"},
      {R"({"messageType": 203, "requestId": 1})", kUnknown, true,
       "Unknown message type received: 203"},
      // An unknown type whose header does not read.
      {R"({"messageType": 500})", kUnknown, false, "requestId"},
      {R"({"messageType": 9})", ClusterInfoRequestType, false, "requestId"},
      {R"({"messageType": 9, "requestId": "12"})", ClusterInfoRequestType, false, "requestId"},
      {R"({"messageType": 9, "requestId": 1.5})", ClusterInfoRequestType, false, "requestId"},
      {R"({"messageType": 9, "requestId": 1, "username": 5})", ClusterInfoRequestType, false,
       nullptr},
      {R"({"messageType": 9, "requestId": 1, "requestUsername": ["a"]})", ClusterInfoRequestType,
       false, nullptr},
      {R"({"messageType": 9, "requestId": 1, "username": null, "requestUsername": null})",
       ClusterInfoRequestType, true, nullptr},
      // Fields: leading strings only; another JSON type is invalid without a log line.
      {R"({"messageType": 3, "requestId": 1, "encodedJobId": "*", "jobId": "*",
           "fields": ["id", 3, "name"]})",
       JobStateRequestType, true, nullptr},
      {R"({"messageType": 3, "requestId": 1, "encodedJobId": "*", "jobId": "*",
           "fields": "id"})",
       JobStateRequestType, false, nullptr},
      {R"({"messageType": 3, "requestId": 1, "encodedJobId": "*", "jobId": "*",
           "endTime": 5})",
       JobStateRequestType, false, nullptr},
      {R"({"messageType": 3, "requestId": 1, "jobId": "*"})", JobStateRequestType, false,
       "encodedJobId"},
      // Output type: defaulted when absent or null, logged when of another kind.
      {R"({"messageType": 6, "requestId": 1, "encodedJobId": "e", "jobId": "j",
           "cancel": false, "outputType": null})",
       JobOutputRequestType, true, nullptr},
      {R"({"messageType": 6, "requestId": 1, "encodedJobId": "e", "jobId": "j",
           "cancel": false, "outputType": "stdout"})",
       JobOutputRequestType, false, "outputType"},
      {R"({"messageType": 6, "requestId": 1, "encodedJobId": "e", "jobId": "j"})",
       JobOutputRequestType, false, "cancel"},
      {R"({"messageType": 5, "requestId": 1, "encodedJobId": "e", "jobId": "j",
           "operation": "kill"})",
       JobControlRequestType, false, "operation"},
      {R"({"messageType": 4, "requestId": 1, "encodedJobId": "e", "jobId": "j",
           "cancel": "false"})",
       JobStatusRequestType, false, "cancel"},
      {R"({"messageType": 7, "requestId": 1, "encodedJobId": 1, "jobId": "j",
           "cancel": true})",
       JobResourceUtilizationRequestType, false, "encodedJobId"},
      {R"({"messageType": 8, "requestId": 1, "encodedJobId": "e"})", JobNetworkRequestType, false,
       "jobId"},
      {R"({"messageType": 2, "requestId": 1, "job": []})", SubmitJobRequestType, false, "job"},
      {R"({"messageType": 1, "requestId": 0, "version": {"major": 3, "minor": 9}})",
       BootstrapRequestType, false, "patch"},
      {R"({"messageType": 1, "requestId": 0, "version": "3.9.0"})", BootstrapRequestType, false,
       "version"},
      {R"({"messageType": 201, "requestId": 1,
           "nodes": [{"host":"h","port":"p","ipv4":"i","lastSeen":"t","status":"s"}, 7]})",
       SetLoadBalancerNodesRequestType, false, "Invalid object in nodes array"},
      {R"({"messageType": 201, "requestId": 1,
           "nodes": [{"host":"h","port":5559,"ipv4":"i","lastSeen":"t","status":"s"}]})",
       SetLoadBalancerNodesRequestType, false, "port"},
      {R"({"messageType": 201, "requestId": 1, "nodes": {}})", SetLoadBalancerNodesRequestType,
       false, "nodes"},
  };
  for (const FactoryCase& c : cases) {
    // One capture for each row, made before the text is received, so lines from one row cannot
    // satisfy or spoil another.
    LogCapture log;
    std::shared_ptr<PluginRequest> request = receive(c.text);
    ASSERT_TRUE(request) << c.text;
    // An unknown request is recognised by its class alone; the type it reports is not compared,
    // because the constant is only a marker.
    if (c.expectedType == kUnknown) {
      EXPECT_NE(dynamic_cast<UnknownRequest*>(request.get()), nullptr) << c.text;
    } else {
      EXPECT_EQ(dynamic_cast<UnknownRequest*>(request.get()), nullptr) << c.text;
      EXPECT_EQ(request->getExpectedMessageType(), c.expectedType) << c.text;
    }
    // Has to come before the log is examined, because checking validity can itself log: a type
    // mismatch, for instance, is reported on the first isValid() call.
    EXPECT_EQ(request->isValid(), c.valid) << c.text;
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty list.
    if (c.logged == nullptr)
      EXPECT_TRUE(log.empty()) << c.text << "\nfirst line: " << log.lines().front().second;
    else
      EXPECT_TRUE(log.contains(LogLevel::ERROR, c.logged)) << c.text;
  }
}

TEST(PluginRequestFactory, ReadsHeaderAndPayloadMembers) {
  // One message combining the lenient cases. Reading a list stops at its first element that is no
  // string: ["id", 3, "name"] gives only "id", and [1, "x"] gives an empty list. Neither makes the
  // request invalid.
  auto state = std::dynamic_pointer_cast<JobStateRequest>(receive(
      R"({"messageType": 3, "requestId": 77, "requestUsername": "alice", "username": "*",
          "encodedJobId": "*", "jobId": "*", "fields": ["id", 3, "name"], "tags": [1, "x"],
          "startTime": "", "statuses": ["Running", "Failed"]})"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->isValid());
  EXPECT_EQ(state->getRequestId(), 77u);
  EXPECT_EQ(state->getRequestUsername(), "alice");
  EXPECT_EQ(state->getUsername(), "*");
  EXPECT_EQ(state->getFields(), (std::set<std::string>{"id"}));
  // A first element of another kind leaves a set but empty member.
  EXPECT_EQ(state->getTags(), std::vector<std::string>{});
  // An empty time counts as not given, unlike the tags above, which were present and so stay set.
  EXPECT_FALSE(state->getStartTime());
  EXPECT_EQ(state->getStatuses(), (std::vector<std::string>{"Running", "Failed"}));

  auto output = std::dynamic_pointer_cast<JobOutputRequest>(receive(
      R"({"messageType": 6, "requestId": 1, "encodedJobId": "e", "jobId": "j", "cancel": false})"));
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->isValid());
  // Without an "outputType" a stream request asks for both outputs.
  EXPECT_EQ(output->getOutputType(), JobOutputBoth);

  auto cluster = receive(R"({"messageType": 9, "requestId": 12})");
  // Absent user names read as empty strings, so there is no separate unset state for them.
  EXPECT_EQ(cluster->getRequestUsername(), "");
  EXPECT_EQ(cluster->getUsername(), "");
  EXPECT_EQ(cluster->getRequestId(), 12u);
}

TEST(PluginRequestFactory, KeepsNodesReadBeforeABadOne) {
  LogCapture log;
  auto request = std::dynamic_pointer_cast<SetLoadBalancerNodesRequest>(receive(
      R"({"messageType": 201, "requestId": 1,
          "nodes": [{"host":"h","port":"p","ipv4":"i","lastSeen":"t","status":"s"}, 7]})"));
  ASSERT_TRUE(request);
  // The list holds what was read up to the bad element, so a non-empty list does not mean a good
  // request; isValid() has to be asked first.
  ASSERT_EQ(request->getNodes().size(), 1u);
  EXPECT_EQ(request->getNodes()[0], (LoadBalancerNode{"h", "p", "i", "t", "s"}));
  EXPECT_FALSE(request->isValid());
}

TEST(PluginRequestFactory, FailsWithoutAnIntegerMessageType) {
  struct Case {
    const char* text;
    int code;
  };
  // Code 1 stands for a type that is missing or null, code 2 for one that is present but unusable.
  // 4294967296 is 2^32, one more than 32 bits can hold, so it is refused rather than cut down to
  // 0, which would be a heartbeat.
  const std::vector<Case> cases = {
      {R"({"requestId": 1})", 1},
      {R"({"messageType": null, "requestId": 1})", 1},
      {R"({"messageType": "2", "requestId": 1})", 2},
      {R"({"messageType": 2.5, "requestId": 1})", 2},
      {R"({"messageType": 4294967296, "requestId": 1})", 2},
      {R"({"messageType": [2]})", 2},
  };
  for (const Case& c : cases) {
    Object message = parseObject(c.text);
    // Starting from a request that is not null lets the pointer comparison below tell an untouched
    // out-parameter from one that was reset or replaced.
    auto previous = std::make_shared<HeartbeatRequest>();
    std::shared_ptr<PluginRequest> request = previous;
    core::Error error = PluginRequest::fromJson(message, &request);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error.getCode(), c.code) << c.text;
    // The description quotes the whole message as compact JSON, so the log of a failure shows what
    // was received.
    EXPECT_EQ(error.getProperty("description"),
              "Could not deserialize framework message: " + message.write())
        << c.text;
    EXPECT_EQ(request, previous) << "the out-parameter must stay untouched: " << c.text;
  }
}

TEST(PluginRequestFactory, TypeMismatchIsLoggedOnFirstCheckOnly) {
  LogCapture log;
  // Built directly, because the factory chooses the class from the type and could not produce this
  // mismatch. The object says 9 while the class expects 0.
  HeartbeatRequest request(parseObject(R"({"messageType": 9, "requestId": 1})"));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(request.isValid());
  EXPECT_FALSE(request.isValid());
  // Lines are counted, since a plain search would not tell one report from two. The two isValid()
  // calls above must give the same answer, with only the first one logging.
  int mismatchLines = 0;
  for (const auto& [level, line] : log.lines()) {
    if (line.find("Attempted to construct message of type 0 from message type: 9") !=
        std::string::npos)
      ++mismatchLines;
  }
  EXPECT_EQ(mismatchLines, 1);
}

TEST(PluginRequestFactory, ReceivedObjectIsACopy) {
  Object message = parseObject(R"({"messageType": 9, "requestId": 1})");
  std::shared_ptr<PluginRequest> request;
  ASSERT_FALSE(PluginRequest::fromJson(message, &request));
  // Changes the caller's object after the request was made; if both shared one document, the new
  // member would show up in the request.
  message.insert("added", 1);
  EXPECT_FALSE(request->toJson().hasMember("added"));
  // The holder may amend its own message in place.
  request->toJson().insert("name", "local");
  // toJson() gives access to the held object itself, so a member inserted through it is there on
  // the next call, after the received ones.
  EXPECT_EQ(request->toJson().write(), R"({"messageType":9,"requestId":1,"name":"local"})");
}

// ---- Malformed members never throw ----------------------------------------------------------

// A valid received object for each type, and the members a reader looks at, each with the
// member variants it accepts. Every variant of every member is tried on its own.
struct MemberCase {
  const char* parent;  // "" for the top level, "version" or "nodes/0"
  const char* name;
  // Variant names from the first column of kVariants. A variant not named here must make the
  // request invalid, so the set states both what is accepted and what is refused.
  std::set<std::string> accepted;
};

struct TypeFixture {
  // Has to be valid as it stands, which the test asserts before changing anything.
  const char* text;
  std::vector<MemberCase> members;
};

// Ten variants, each a name and a JSON text to put in place of the member; nullptr means that the
// member is removed. The integer is 7, the array holds a number and the object is empty, which
// decides what the fixtures below can accept.
const std::vector<std::pair<std::string, const char*>> kVariants = {
    {"missing", nullptr},  {"null", "null"},    {"true", "true"},         {"int", "7"},
    {"real", "1.5"},       {"string", "\"s\""}, {"empty string", "\"\""}, {"array", "[1]"},
    {"empty array", "[]"}, {"object", "{}"},
};

// For required texts: an empty string will do, but a missing member or a null will not.
const std::set<std::string> kText = {"string", "empty string"};
const std::set<std::string> kOptionalText = {"missing", "null", "string", "empty string"};
// The "array" variant is [1], with no string in it, and is accepted all the same: reading stops at
// the first element and leaves an empty list.
const std::set<std::string> kOptionalList = {"missing", "null", "array", "empty array"};

// Takes the list by value and puts the three header members in front. requestId must be an
// integer, while the two user names may be missing or null.
std::vector<MemberCase> withHeader(std::vector<MemberCase> members) {
  members.insert(members.begin(), {{"", "requestId", {"int"}},
                                   {"", "username", kOptionalText},
                                   {"", "requestUsername", kOptionalText}});
  return members;
}

// Puts the job ids first and then the header before them, so the order is header, ids, payload.
std::vector<MemberCase> withJobIds(std::vector<MemberCase> members) {
  members.insert(members.begin(), {{"", "encodedJobId", kText}, {"", "jobId", kText}});
  return withHeader(members);
}

const std::vector<TypeFixture>& typeFixtures() {
  // Built once, on the first call. "version" accepts no variant, because even the object {} lacks
  // its three numbers, and "nodes" accepts only the empty array, because [1] holds no object.
  // "cancel" lists just "true", as false is not among the variants. The code 7 passes for
  // "operation" and "outputType": validity looks at the JSON kind, not at the named values. Type 6
  // has two rows, since its pause form reads other members: without "pause" it is still a valid
  // stream request, but with it "seqId" is required.
  static const std::vector<TypeFixture> fixtures = {
      {R"({"messageType":0,"requestId":0})", withHeader({})},
      {R"({"messageType":1,"requestId":0,"version":{"major":3,"minor":9,"patch":0}})",
       withHeader({{"", "version", {}},
                   {"version", "major", {"int"}},
                   {"version", "minor", {"int"}},
                   {"version", "patch", {"int"}}})},
      {R"({"messageType":2,"requestId":1,"username":"u","job":{"id":"1"}})",
       withHeader({{"", "job", {"object"}}})},
      {R"({"messageType":3,"requestId":1,"encodedJobId":"*","jobId":"*","fields":["id"],)"
       R"("tags":["t"],"startTime":"a","endTime":"b","statuses":["Running"]})",
       withJobIds({{"", "fields", kOptionalList},
                   {"", "tags", kOptionalList},
                   {"", "startTime", kOptionalText},
                   {"", "endTime", kOptionalText},
                   {"", "statuses", kOptionalList}})},
      {R"({"messageType":4,"requestId":1,"encodedJobId":"e","jobId":"j","cancel":false})",
       withJobIds({{"", "cancel", {"true"}}})},
      {R"({"messageType":5,"requestId":1,"encodedJobId":"e","jobId":"j","operation":1})",
       withJobIds({{"", "operation", {"int"}}})},
      {R"({"messageType":6,"requestId":1,"encodedJobId":"e","jobId":"j","cancel":false,)"
       R"("outputType":0})",
       withJobIds({{"", "cancel", {"true"}}, {"", "outputType", {"missing", "null", "int"}}})},
      {R"({"messageType":6,"requestId":1,"encodedJobId":"e","jobId":"j","cancel":false,)"
       R"("pause":true,"seqId":2})",
       withJobIds({{"", "pause", {"missing", "true"}}, {"", "seqId", {"int"}}})},
      {R"({"messageType":7,"requestId":1,"encodedJobId":"e","jobId":"j","cancel":true})",
       withJobIds({{"", "cancel", {"true"}}})},
      {R"({"messageType":8,"requestId":1,"encodedJobId":"e","jobId":"j"})", withJobIds({})},
      {R"({"messageType":9,"requestId":1})", withHeader({})},
      {R"({"messageType":201,"requestId":1,"nodes":[{"host":"h","port":"1","ipv4":"i",)"
       R"("lastSeen":"t","status":"s"}]})",
       withHeader({{"", "nodes", {"empty array"}},
                   {"nodes/0", "host", kText},
                   {"nodes/0", "port", kText},
                   {"nodes/0", "ipv4", kText},
                   {"nodes/0", "lastSeen", kText},
                   {"nodes/0", "status", kText}})},
      {R"({"messageType":202,"requestId":1})", withHeader({})},
  };
  return fixtures;
}

// The object or array element below `root` at `parent`, as a handle into root's document.
Object memberParent(Object& root, const std::string& parent) {
  // The result must refer to root's own data and not to a copy; otherwise the changes made through
  // it would never reach the message, and each variant would test the unchanged fixture.
  if (parent.empty())
    return root.getObject();
  // A fixed name and not a general path: any other non-empty parent is looked up as a direct
  // member of the root.
  if (parent == "nodes/0")
    return root["nodes"].getArray()[0].getObject();
  return root[parent].getObject();
}

TEST(PluginRequestFactory, BadMembersGiveInvalidRequestsAndNeverThrow) {
  LogCapture log;
  for (const TypeFixture& fixture : typeFixtures()) {
    // The unchanged fixture must be valid, or the refusals below would prove nothing about the
    // member being varied.
    ASSERT_TRUE(receive(fixture.text)->isValid()) << fixture.text;
    for (const MemberCase& member : fixture.members) {
      for (const auto& [variant, valueText] : kVariants) {
        // Parsed again for each variant, so exactly one member differs from the valid text and
        // changes do not add up. It also has to outlive `parent`, which is a handle into it.
        Object message = parseObject(fixture.text);
        Object parent = memberParent(message, member.parent);
        if (valueText == nullptr) {
          parent.erase(member.name);
        } else {
          core::json::Value value;
          ASSERT_FALSE(value.parse(valueText));
          // Replaces the member where the fixture has it. User names are mostly absent from the
          // fixtures, so there this adds one.
          parent.insert(member.name, value);
        }
        // Composed after the change, so that a failure prints the message as it was actually sent.
        const std::string where =
            message.write() + " (" + member.parent + "/" + member.name + " " + variant + ")";
        std::shared_ptr<PluginRequest> request;
        core::Error error;
        // The assignment stands inside the macro, so the returned error is still available for the
        // next check.
        EXPECT_NO_THROW(error = PluginRequest::fromJson(message, &request)) << where;
        // The message type is intact in these messages, so the factory must succeed; a bad member
        // is reported by isValid() and not by an error.
        ASSERT_FALSE(error) << where;
        ASSERT_TRUE(request) << where;
        bool valid = false;
        EXPECT_NO_THROW(valid = request->isValid()) << where;
        // Checks both directions: for a "cancel" member, "true" must give a valid request and the
        // other nine variants an invalid one.
        EXPECT_EQ(valid, member.accepted.count(variant) == 1) << where;
      }
    }
  }
}

TEST(PluginRequestFactory, MessageTypeOfEveryWrongKindFails) {
  for (const auto& [variant, valueText] : kVariants) {
    // An integer is the right kind for a message type, and 7 is a known code, so this variant
    // would succeed.
    if (variant == "int")
      continue;
    Object message = parseObject(R"({"messageType":9,"requestId":1})");
    if (valueText == nullptr) {
      message.erase("messageType");
    } else {
      core::json::Value value;
      ASSERT_FALSE(value.parse(valueText));
      message.insert("messageType", value);
    }
    // Starts null and must still be null after the failure, as the factory leaves its
    // out-parameter alone on error.
    std::shared_ptr<PluginRequest> request;
    core::Error error;
    EXPECT_NO_THROW(error = PluginRequest::fromJson(message, &request)) << variant;
    EXPECT_TRUE(error) << variant;
    EXPECT_FALSE(request) << variant;
  }
}

}  // namespace
}  // namespace job_launcher::plugins
