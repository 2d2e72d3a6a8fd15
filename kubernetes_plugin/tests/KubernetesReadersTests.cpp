// Reading Kubernetes objects as the API server returns them: labels, containers, node
// addresses, quantities, times, pod status, volume mounts, and Job objects back into launcher
// jobs. Fixtures in tests/cluster are shaped like real answers; each table row changes one
// of them at a few JSON pointer paths.

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <shared_core/DateTime.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <testing/FakeKubeApi.hpp>
#include <testing/JsonFixtures.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include "ObjectFixtures.hpp"

namespace job_launcher::impls::kubernetes {
namespace {

namespace json = core::json;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using core::log::LogLevel;
using testing_support::parseObject;

// Reads and parses the file anew on each call, so two calls give separate documents even where
// objects share their storage, and a test that changes its fixture cannot disturb another test.
json::Object clusterFixture(const std::string& name) {
  return parseObject(testing_support::readFile(std::string(VX_CLUSTER_FIXTURES) + "/" + name));
}

// Splits a JSON pointer path into its member names and array indexes. The path must begin with
// '/', which is skipped without being checked: "/status/containerStatuses/1/state" gives "status",
// "containerStatuses", "1" and "state". An empty path gives no segments, which stands for the
// whole document.
std::vector<std::string> pointerSegments(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 1;
  // The comparison includes the end of the text so that a trailing '/' still yields its empty last
  // segment: for "/a/", start becomes 3, equal to the size, and substr(3) gives "".
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return segments;
}

// `value` rebuilt with the node at `path` replaced by `replacement` (added when absent), or
// removed when there is no replacement.
json::Value rebuilt(const json::Value& value, const std::vector<std::string>& path,
                    std::size_t depth, const std::optional<json::Value>& replacement) {
  // The recursion gets this deep only when there is something to store: on a removal the parent
  // leaves the node out and does not descend into it. A removal therefore needs a path of at least
  // one segment, or the empty optional would be read here.
  if (depth == path.size())
    return *replacement;
  const bool last = depth + 1 == path.size();
  // Array elements are matched by the decimal text of their position, counted in the source array,
  // so a removal does not shift which element is meant. An index past the end, or one written
  // "01", matches nothing and leaves the array as it was; unlike a missing object member it is not
  // added.
  if (value.isArray()) {
    json::Array array;
    std::size_t index = 0;
    for (const json::Value& element : value.getArray()) {
      if (std::to_string(index++) != path[depth])
        array.push_back(element);
      else if (!last || replacement)
        array.push_back(rebuilt(element, path, depth + 1, replacement));
    }
    return array;
  }
  // A replaced member keeps its place among its siblings and a new one goes last. That order
  // matters to tests that compare the written text of an edited object with another one.
  json::Object object;
  bool seen = false;
  for (const json::Object::Member& member : value.getObject()) {
    if (member.getName() != path[depth]) {
      object.insert(member.getName(), member.getValue());
    } else {
      seen = true;
      if (!last || replacement)
        object.insert(member.getName(), rebuilt(member.getValue(), path, depth + 1, replacement));
    }
  }
  // Missing parents are created on the way down, as objects even if the next segment is a number.
  // Storing at /a/b in {} first builds {} for "a", then puts "b" into it. Removing something that
  // is absent ends here without any change.
  if (!seen && replacement)
    object.insert(path[depth], rebuilt(json::Object(), path, depth + 1, replacement));
  return object;
}

// A JSON text to store at a path, or nullopt to remove what is there.
using Edit = std::pair<std::string, std::optional<std::string>>;

// Applies the edits in order, each to the result of the one before, so a row can replace a whole
// node and then change something inside the replacement. `base` itself stays as it is, because
// each step builds a new value; the tables rely on that when all their rows start from one
// fixture.
json::Object edited(const json::Object& base, const std::vector<Edit>& edits) {
  json::Value value = base;
  for (const auto& [path, text] : edits) {
    std::optional<json::Value> replacement;
    // An Edit's text is JSON, so a string value carries its own quotes: "\"Failed\"" stores a
    // string, while "7" stores a number. The text "null" stores a null member, which is not the
    // same as nullopt, the removal.
    if (text)
      replacement = testing_support::parsed(*text);
    value = rebuilt(value, pointerSegments(path), 0, replacement);
  }
  return value.getObject();
}

ptime at(const std::string& text) {
  return time_from_string(text);
}

std::string errorText(const core::Error& error) {
  return error ? error.asString() : "success";
}

// ---- Labels, containers' neighbours, phases ----

TEST(KubernetesObjectReaders, PodPhaseToJobStatus) {
  struct Row {
    std::string phase;
    std::optional<std::int32_t> exitCode;
    std::string status;
  };
  // The exit code matters only once the pod has ended. 137, which is 128 + 9 for SIGKILL, turns
  // both Succeeded and Failed into Killed, while 143 (128 + 15, SIGTERM) stays Finished and a
  // Running pod stays Running whatever the code. Phase names are matched exactly: "failed",
  // "Evicted" and "" all fall back to Pending.
  const std::vector<Row> rows = {
      {"Pending", std::nullopt, "Pending"},
      {"Running", std::nullopt, "Running"},
      {"Running", 137, "Running"},
      {"Succeeded", std::nullopt, "Finished"},
      {"Succeeded", 0, "Finished"},
      {"Succeeded", 137, "Killed"},
      {"Failed", 137, "Killed"},
      {"Failed", std::nullopt, "Finished"},
      {"Failed", 1, "Finished"},
      {"Failed", 143, "Finished"},
      {"Unknown", std::nullopt, "Pending"},
      {"Evicted", 137, "Pending"},
      {"", std::nullopt, "Pending"},
      {"failed", 137, "Pending"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase + " / " + (row.exitCode ? std::to_string(*row.exitCode) : "none"));
    EXPECT_EQ(podPhaseToJobStatus(row.phase, row.exitCode), row.status);
  }
}

// The views a watch reads its objects through: what they find and the errors they give are
// json::readObject's, and they neither copy the member nor change the watched document.
TEST(KubernetesObjectReaders, MemberViewsReadAsReadObjectWithoutCopying) {
  struct Row {
    std::string member;  // the JSON text of member "m", or "" for no member
    bool array;          // read as an array, else as an object
    bool orEmpty;        // the form where absent and null read as empty
  };
  // The rows cross both kinds of member with both forms of reading: present, absent, null and of
  // the wrong type. The "or empty" form forgives an absent or null member but not a mistyped one,
  // so "text" read as an object must still give an error there.
  const std::vector<Row> rows = {
      {R"({"a":1,"b":{"c":"\u0000\"x"}})", false, false},
      {R"({"a":1})", false, true},
      {"[1,{\"a\":2}]", true, false},
      {"[]", true, true},
      {"", false, false},
      {"", false, true},
      {"", true, false},
      {"", true, true},
      {"null", false, false},
      {"null", true, true},
      {"\"text\"", false, false},
      {"\"text\"", false, true},
      {"{}", true, false},
      {"[1]", false, true},
      {"3", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member + (row.array ? " array" : " object") +
                 (row.orEmpty ? " or empty" : ""));
    // The document always has the member "other", so that a missing "m" is tested in a document
    // with content, and so that the comparison of the written texts below has something to notice.
    const std::string text =
        row.member.empty() ? R"({"other":[1]})" : R"({"other":[1],"m":)" + row.member + "}";
    const json::Object parent = parseObject(text);
    // What json::readObject gives, on a copy of the document.
    const json::Object copy = parseObject(text);
    // The expected outcome comes from json::readObject itself instead of a list of codes in the
    // table, so the two ways of reading are held together even if the codes or descriptions
    // change.
    core::Error expected;
    std::string expectedText;
    if (row.array) {
      json::Array read;
      expected = row.orEmpty ? json::readObject(copy, "m", json::Array(), read)
                             : json::readObject(copy, "m", read);
      expectedText = read.write();
    } else {
      json::Object read;
      expected = row.orEmpty ? json::readObject(copy, "m", json::Object(), read)
                             : json::readObject(copy, "m", read);
      expectedText = read.write();
    }
    core::Error error;
    // The view is turned into text within the same expression and compared as text, since its type
    // differs between the array and the object rows.
    const std::string viewed = row.array ? (row.orEmpty ? arrayViewOrEmpty(parent, "m", &error)
                                                        : arrayView(parent, "m", &error))
                                               .write()
                                         : (row.orEmpty ? objectViewOrEmpty(parent, "m", &error)
                                                        : objectView(parent, "m", &error))
                                               .write();
    EXPECT_EQ(static_cast<bool>(error), static_cast<bool>(expected));
    EXPECT_EQ(error.getCode(), expected.getCode());
    EXPECT_EQ(error.getProperty("description"), expected.getProperty("description"));
    // After an error the view must be an empty container of the kind that was asked for, so a
    // caller that loops over it without looking at the error finds nothing. On success it must
    // show exactly what readObject read.
    EXPECT_EQ(viewed, expected ? (row.array ? "[]" : "{}") : expectedText);
    EXPECT_EQ(parent.write(), copy.write()) << "the view changed the document it reads";
  }

  // A view is the member itself, not a copy of it: a change made through the document shows.
  json::Object parent = parseObject(R"({"m":{"a":1}})");
  core::Error error;
  // The view is taken before the document changes. Had objectView copied the member, the later
  // write would still show {"a":1}. Callers therefore have to expect that changes to the document
  // show through views they hold.
  const json::Object view = objectView(parent, "m", &error);
  ASSERT_FALSE(error);
  ASSERT_FALSE(parent.setValueAtPointerPath("/m/a", 2));
  EXPECT_EQ(view.write(), R"({"a":2})");
}

TEST(KubernetesObjectReaders, LabelsNamesAndSharedProcessNamespace) {
  const json::Object pod = clusterFixture("pod.json");
  const json::Object job = clusterFixture("job.json");
  struct Row {
    std::string what;
    json::Object object;
    std::string expected;  // the value read, or "error <code>"
  };
  // Runs the five readers on one object and joins the results with " | ", in this order: object
  // name, managed-by label, job name, instance id, share flag. One expected string per row thus
  // shows how a single defect affects each reader. Where an error is followed by "untouched", the
  // reader failed and left its output alone.
  auto readAll = [](const json::Object& object) {
    std::vector<std::string> values;
    std::string name = "untouched";
    core::Error error = getKubernetesObjectName(object, &name);
    values.push_back(error ? "error " + std::to_string(error.getCode()) + " " + name : name);
    // This reader has three outcomes: a missing label is a success without a value, shown as
    // "(absent)", whereas a missing labels object is error 1 and labels of the wrong type are
    // error 2.
    std::optional<std::string> managedBy;
    error = isManagedByLauncher(object, &managedBy);
    values.push_back(error ? "error " + std::to_string(error.getCode())
                           : managedBy.value_or("(absent)"));
    std::string jobName = "untouched";
    error = getJobNameFromKubernetesObject(object, &jobName);
    values.push_back(error ? "error " + std::to_string(error.getCode()) + " " + jobName : jobName);
    // The id is printed in quotes so that an empty one can be seen. Missing labels give '' and no
    // error here, although the same object makes the managed-by and job name readers fail; missing
    // metadata is an error for this reader as well.
    std::string instance = "untouched";
    error = getLauncherInstanceId(object, &instance);
    values.push_back(error ? "error " + std::to_string(error.getCode()) + " " + instance
                           : "'" + instance + "'");
    // Starts as true so that the "false" expected for a pod without shareProcessNamespace proves
    // that the reader wrote its default. Starting from false, a reader that wrote nothing would
    // pass too.
    bool share = true;
    error = getShareProcessNamespace(object, &share);
    values.push_back(error ? "error " + std::to_string(error.getCode())
                           : (share ? "true" : "false"));
    std::string joined;
    for (const std::string& value : values)
      joined += (joined.empty() ? "" : " | ") + value;
    return joined;
  };
  // Error code 1 stands for a missing member and 2 for one of the wrong type, here and in the
  // other tables of these tests. The Job rows look at the Job's own /spec, not the pod template
  // inside it, so removing /spec turns "false" into error 1.
  const std::vector<Row> rows = {
      {"pod", pod, "session-x7k2p-5jz8q | (absent) | session-x7k2p | 'i1' | true"},
      {"job", job, "session-x7k2p | launcher | error 1 untouched | 'i1' | false"},
      {"no labels", edited(pod, {{"/metadata/labels", std::nullopt}}),
       "session-x7k2p-5jz8q | error 1 | error 1 untouched | '' | true"},
      {"no metadata", edited(pod, {{"/metadata", std::nullopt}}),
       "error 1 untouched | error 1 | error 1 untouched | error 1 untouched | true"},
      {"no spec, share member absent", edited(job, {{"/spec", std::nullopt}}),
       "session-x7k2p | launcher | error 1 untouched | 'i1' | error 1"},
      {"no shareProcessNamespace", edited(pod, {{"/spec/shareProcessNamespace", std::nullopt}}),
       "session-x7k2p-5jz8q | (absent) | session-x7k2p | 'i1' | false"},
      {"mistyped",
       edited(pod, {{"/metadata/labels/launcher-instance-id", "7"},
                    {"/metadata/labels/app.kubernetes.io~1managed-by", "true"},
                    {"/spec/shareProcessNamespace", "\"yes\""}}),
       "session-x7k2p-5jz8q | (absent) | session-x7k2p | error 2 untouched | error 2"},
      {"labels not an object", edited(pod, {{"/metadata/labels", "[]"}}),
       "session-x7k2p-5jz8q | error 2 | error 2 untouched | error 2 untouched | true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(readAll(row.object), row.expected);
  }
}

// ---- Node addresses ----

TEST(KubernetesObjectReaders, NodeAddressesForAJobHost) {
  const json::Object node = clusterFixture("node.json");
  // The list mixes defects with good nodes: a node without status, an element that is no object,
  // the plain fixture, and a node whose address list holds bad entries. A lookup has to get past
  // the first two to reach the nodes it can match.
  json::Array nodes;
  nodes.push_back(edited(node, {{"/status", std::nullopt}}));  // logged and skipped
  nodes.push_back(7);
  nodes.push_back(node);
  nodes.push_back(edited(node, {{"/status/addresses",
                                 R"([{"type":"InternalIP","address":"10.0.3.18"},
                                     {"type":"ExternalIP","address":"fe80::1%lo"},
                                     {"type":"InternalIP","address":"fe80::2%no-such-if"},
                                     {"type":"InternalIP"},
                                     {"type":"InternalIP","address":"10.0.3.018"},
                                     7])"}}));
  struct Row {
    std::string address;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"192.0.2.9", {"192.0.2.9"}},
      {"fd00:10:0:3::17", {"10.0.3.17", "fd00:10:0:3::17"}},
      {"10.0.3.17", {"10.0.3.17", "fd00:10:0:3::17"}},
      {"worker-1", {"worker-1"}},
      // A scope that names an interface is kept; one naming no interface is not an address.
      {"10.0.3.18", {"10.0.3.18", "fe80::1%lo"}},
      {"fe80::2%no-such-if", {"fe80::2%no-such-if"}},
      {"", {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    test_support::LogCapture capture(LogLevel::ERROR);
    EXPECT_EQ(getIpAddressesForNode(nodes, row.address), row.expected);
    // The one ERROR line per lookup is for the node without status. The stray number in the list
    // and the unusable address entries must not add lines at this level.
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  EXPECT_EQ(getIpAddressesForNode(json::Array(), "10.0.3.17"),
            std::vector<std::string>{"10.0.3.17"});
}

// ---- Quantities, times, durations ----

TEST(KubernetesObjectReaders, QuantityConversion) {
  struct Row {
    std::string quantity;
    std::string unit;
    std::string expected;
  };
  // The result is number × suffix multiplier ÷ unit multiplier, with at most two decimals and no
  // trailing zeros. 512Mi in M is 512 × 1048576 ÷ 1000000 = 536.870912, shown as 536.87; 1m is
  // 0.001 and shows as 0. A known suffix without a readable number ("Mi", "xMi") gives 0, but an
  // unknown suffix or unit gives the input text back, so callers can receive text that is no
  // number.
  const std::vector<Row> rows = {
      {"1500m", "", "1.5"},
      {"100m", "", "0.1"},
      {"1m", "", "0"},
      {"2", "", "2"},
      {"512Mi", "Gi", "0.5"},
      {"2Gi", "M", "2147.48"},
      {"1G", "M", "1000"},
      {"1Gi", "M", "1073.74"},
      {"2G", "M", "2000"},
      {"512Mi", "M", "536.87"},
      {"4096M", "M", "4096"},
      {"1k", "", "1000"},
      {"1K", "", "1000"},
      {"3Ei", "Pi", "3072"},
      {"250m", "m", "250"},
      {"1.5", "", "1.5"},
      {"Mi", "", "0"},
      {"xMi", "", "0"},
      {"3x", "", "3x"},
      {"abc", "", "abc"},
      {"5ki", "", "5ki"},
      // Left to us: no number to split off, or a unit outside the table, give the input.
      {"", "", ""},
      {"i", "", "i"},
      {"2Gi", "X", "2Gi"},
      {"2Gi", "Mx", "2Gi"},
      {"1e3", "", "1000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quantity + " in '" + row.unit + "'");
    EXPECT_EQ(convertKubernetesQuantity(row.quantity, row.unit), row.expected);
  }
  // A multiplier of 0 means that the suffix is unknown, so the result must be checked before
  // dividing by it. The empty suffix gives 0 as well, although a quantity without a suffix
  // converts properly. Case counts: "Ki" is known and "ki" is not.
  EXPECT_EQ(getQuantityMultiplier("Ki"), 1024.0);
  EXPECT_EQ(getQuantityMultiplier("E"), 1e18);
  EXPECT_EQ(getQuantityMultiplier(""), 0.0);
  EXPECT_EQ(getQuantityMultiplier("ki"), 0.0);
}

TEST(KubernetesObjectReaders, TimesAndMetricWindows) {
  const ptime untouched = at("2000-01-01 00:00:00");
  struct TimeRow {
    std::string text;
    std::optional<std::string> expected;  // nullopt: EINVAL
  };
  // The date has to exist in the calendar, not just have the right shape: 29 February 2024 is
  // accepted because it is a leap year, 30 February and month 13 are refused. "not-a-date-time" is
  // the text Boost prints for an unset time, and it must be an error too instead of being read as
  // that special value.
  const std::vector<TimeRow> times = {
      {"2024-05-01T12:30:00Z", "2024-05-01 12:30:00"},
      {"2024-02-29T23:59:59Z", "2024-02-29 23:59:59"},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"not-a-date-time", std::nullopt},
  };
  for (const TimeRow& row : times) {
    SCOPED_TRACE(row.text);
    // The output starts from a recognisable time, so that a failed conversion which had already
    // written something would show below.
    ptime time = untouched;
    const core::Error error = kubernetesTimeToPTime(row.text, &time);
    if (row.expected) {
      EXPECT_FALSE(error) << error.asString();
      EXPECT_EQ(time, at(*row.expected));
    } else {
      EXPECT_EQ(error.getCode(), EINVAL);
      EXPECT_EQ(time, untouched);
    }
  }

  // Only the forms "<n>m<n>s" and "<n>s" are understood: 1m30s is 60 + 30 = 90. Anything else,
  // including "2m", "1h" and a trailing space, counts as 30 seconds. Numbers too large do not wrap
  // around: a seconds count that does not fit gives 0, and 2147483647 minutes are capped at
  // 2147483647 seconds.
  const std::vector<std::pair<std::string, std::int32_t>> windows = {
      {"1m30s", 90}, {"45s", 45},         {"0s", 0},
      {"1m0s", 60},  {"2m", 30},          {"1h", 30},
      {"", 30},      {"1m30", 30},        {"s", 30},
      {"30s ", 30},  {"99999999999s", 0}, {"2147483647m0s", 2147483647},
  };
  for (const auto& [text, seconds] : windows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kubernetesDurationToSeconds(text), seconds);
  }
}

TEST(KubernetesObjectReaders, CreatedObjectNameUidAndTime) {
  const json::Object job = clusterFixture("job.json");
  std::string name;
  std::string uid;
  ptime created;
  ASSERT_FALSE(getObjectUidAndCreationTime(job, &name, &uid, &created));
  EXPECT_EQ(name, "session-x7k2p");
  EXPECT_EQ(uid, "0d9e8f7a-1b2c-4d3e-8f4a-5b6c7d8e9f01");
  EXPECT_EQ(created, at("2024-05-01 12:29:49"));

  // One member of the Job is removed or spoiled per row. `namesWritten` tells whether name and uid
  // were already stored when the error came back, so the table records how far the reader gets and
  // not just that it fails.
  struct Row {
    std::string path;
    std::optional<std::string> value;
    int code;
    bool namesWritten;
  };
  // Name, uid and the creation timestamp's text are all read before anything is written, so a
  // missing one leaves all outputs alone. The timestamp is parsed last: with "yesterday" the
  // caller gets EINVAL but name and uid are already filled in. The time itself stays untouched in
  // every row.
  const std::vector<Row> rows = {
      {"/metadata", std::nullopt, 1, false},
      {"/metadata/uid", std::nullopt, 1, false},
      {"/metadata/name", "1", 2, false},
      {"/metadata/creationTimestamp", std::nullopt, 1, false},
      {"/metadata/creationTimestamp", "\"yesterday\"", EINVAL, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string readName = "n";
    std::string readUid = "u";
    ptime time = at("2000-01-01 00:00:00");
    const core::Error error = getObjectUidAndCreationTime(edited(job, {{row.path, row.value}}),
                                                          &readName, &readUid, &time);
    EXPECT_EQ(error.getCode(), row.code) << errorText(error);
    EXPECT_EQ(readName, row.namesWritten ? "session-x7k2p" : "n");
    EXPECT_EQ(readUid, row.namesWritten ? "0d9e8f7a-1b2c-4d3e-8f4a-5b6c7d8e9f01" : "u");
    EXPECT_EQ(time, at("2000-01-01 00:00:00"));
  }
}

// ---- Pod status ----

const char kTerminated[] =
    R"({"terminated": {"exitCode": 0, "reason": "Completed", "startedAt": "2024-05-01T12:30:01Z",
                       "finishedAt": "2024-05-01T12:40:00Z", "containerID": "containerd://4b7e"}})";

TEST(KubernetesObjectReaders, PodStatusSummaries) {
  const json::Object pod = clusterFixture("pod.json");
  // In the fixture the second container status belongs to the launcher's container and the first
  // to a side-car. The edits address them by position, so reordering the statuses in pod.json
  // would change what these rows test.
  const std::string launcherState = "/status/containerStatuses/1/state";
  // The expected summary for one edited pod. An empty exitCode means that no terminated state
  // counted, which is different from an exit code of 0.
  struct Row {
    std::string what;
    std::vector<Edit> edits;
    std::string phase;
    std::string message;
    std::string code;
    std::optional<std::int32_t> exitCode;
    std::string time;  // "now": between the times before and after the call
  };
  // The update time is the latest of the condition times and the start or finish of the launcher's
  // container: conditions at 12:29 and a start at 12:30:01 give 12:30:01. Message and code come
  // from the newest condition, and among equal times from the last one that has a message. A
  // termination reason replaces them unless it is Completed or Error. Signal 9 gives 137 even
  // beside exitCode 2. A terminated state without finishedAt counts as ending now, so its time can
  // only be checked as a range.
  const std::vector<Row> rows = {
      {"running: the latest of the conditions and the container's start",
       {},
       "Running",
       "",
       "",
       std::nullopt,
       "2024-05-01 12:30:02"},
      {"a container started after the last condition",
       {{launcherState + "/running/startedAt", "\"2024-05-01T12:35:00Z\""}},
       "Running",
       "",
       "",
       std::nullopt,
       "2024-05-01 12:35:00"},
      {"the newest condition wins",
       {{"/status/conditions",
         R"([{"type":"A","lastTransitionTime":"2024-05-01T12:31:00Z","message":"new","reason":"R2"},
             {"type":"B","lastTransitionTime":"2024-05-01T12:29:00Z","message":"old","reason":"R1"}])"}},
       "Running",
       "new",
       "R2",
       std::nullopt,
       "2024-05-01 12:31:00"},
      {"at equal times the later condition with a message",
       {{"/status/conditions",
         R"([{"type":"A","lastTransitionTime":"2024-05-01T12:29:00Z","message":"first","reason":"R1"},
             {"type":"B","lastTransitionTime":"2024-05-01T12:29:00Z","reason":"R2"},
             {"type":"C","lastTransitionTime":"2024-05-01T12:29:00Z","message":"third","reason":"R3"},
             {"type":"D","message":"undated","reason":"R4"}, 5])"}},
       "Running",
       "third",
       "R3",
       std::nullopt,
       "2024-05-01 12:30:01"},
      {"equal times, only the first has a message",
       {{"/status/conditions",
         R"([{"type":"A","lastTransitionTime":"2024-05-01T12:29:00Z","message":"first","reason":"R1"},
             {"type":"B","lastTransitionTime":"2024-05-01T12:29:00Z","reason":"R2"}])"}},
       "Running",
       "first",
       "R1",
       std::nullopt,
       "2024-05-01 12:30:01"},
      {"signal 9 is 137 even with an exit code",
       {{"/status/phase", "\"Failed\""},
        {launcherState,
         R"({"terminated":{"exitCode":2,"signal":9,"reason":"Error","finishedAt":"2024-05-01T12:50:00Z"}})"}},
       "Failed",
       "",
       "",
       137,
       "2024-05-01 12:50:00"},
      {"exit code without a signal",
       {{"/status/phase", "\"Succeeded\""}, {launcherState, kTerminated}},
       "Succeeded",
       "",
       "",
       0,
       "2024-05-01 12:40:00"},
      {"OOMKilled without a message",
       {{"/status/phase", "\"Failed\""},
        {launcherState,
         R"({"terminated":{"exitCode":137,"reason":"OOMKilled","finishedAt":"2024-05-01T12:45:00Z"}})"}},
       "Failed",
       "Terminated due to an out of memory error",
       "OOMKilled",
       137,
       "2024-05-01 12:45:00"},
      {"a reason's own message wins, an unknown reason shows itself",
       {{launcherState,
         R"({"terminated":{"exitCode":1,"reason":"StartError","message":"exec: no such file"}})"},
        {"/status/containerStatuses/0/state",
         R"({"terminated":{"exitCode":3,"reason":"Odd","finishedAt":"2024-05-01T12:40:00Z"}})"}},
       "Running",
       "exec: no such file",
       "StartError",
       1,
       "now"},
      {"Completed and Error keep what the conditions gave",
       {{"/status/conditions",
         R"([{"type":"Ready","lastTransitionTime":"2024-05-01T12:31:00Z","message":"m","reason":"r"}])"},
        {launcherState,
         R"({"terminated":{"exitCode":1,"reason":"Error","message":"boom","finishedAt":"2024-05-01T12:32:00Z"}})"}},
       "Running",
       "m",
       "r",
       1,
       "2024-05-01 12:32:00"},
      {"no finishedAt counts as now",
       {{launcherState, R"({"terminated":{"exitCode":0}})"}},
       "Running",
       "",
       "",
       0,
       "now"},
      {"side-car statuses are ignored",
       {{"/status/containerStatuses/0/state", R"({"terminated":{"exitCode":5,"signal":15}})"},
        {launcherState, R"({"waiting":{"reason":"ContainerCreating"}})"}},
       "Running",
       "",
       "",
       std::nullopt,
       "2024-05-01 12:30:02"},
      {"an unnamed launcher container: every status counts, the last terminated one decides",
       {{"/spec/containers", R"([{"image":"jupyter:latest"}])"},
        {"/status/containerStatuses/0/state",
         R"({"terminated":{"exitCode":5,"finishedAt":"2024-05-01T12:41:00Z"}})"},
        {launcherState, kTerminated}},
       "Running",
       "",
       "",
       0,
       "2024-05-01 12:41:00"},
      {"pending pod without lists or host",
       {{"/status", R"({"phase":"Pending"})"}},
       "Pending",
       "",
       "",
       std::nullopt,
       "not-a-date-time"},
      {"mistyped lists are logged and count as empty",
       {{"/status/conditions", "{}"}, {"/status/containerStatuses", "7"}},
       "Running",
       "",
       "",
       std::nullopt,
       "not-a-date-time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PodStatusInfo info;
    // The clock is read on both sides of the call with microsecond precision, and the comparison
    // below includes both ends, because all three readings may fall in the same microsecond.
    const ptime before = core::date_time::currentTimeWithMicroseconds();
    const core::Error error = getPodStatusInfo(edited(pod, row.edits), &info);
    const ptime after = core::date_time::currentTimeWithMicroseconds();
    ASSERT_FALSE(error) << error.asString();
    EXPECT_EQ(info.phase, row.phase);
    EXPECT_EQ(info.statusMessage, row.message);
    EXPECT_EQ(info.statusCode, row.code);
    EXPECT_EQ(info.exitCode, row.exitCode);
    // The Pending row replaces the whole status and so loses hostIP; a missing host address reads
    // as "" without an error. The other rows keep the fixture's address.
    EXPECT_EQ(info.hostIp, row.phase == "Pending" ? "" : "10.0.3.17");
    if (row.time == "now") {
      EXPECT_TRUE(before <= info.lastUpdateTime && info.lastUpdateTime <= after)
          << info.lastUpdateTime;
    } else if (row.time == "not-a-date-time") {
      // With no dated condition and no container state there is nothing to take a time from, so
      // the field stays unset instead of becoming the current time. Code that compares or stores
      // it has to allow for that value.
      EXPECT_TRUE(info.lastUpdateTime.is_not_a_date_time()) << info.lastUpdateTime;
    } else {
      EXPECT_EQ(info.lastUpdateTime, at(row.time));
    }
  }
}

TEST(KubernetesObjectReaders, PodStatusErrorsLeaveTheSummaryUntouched) {
  const json::Object pod = clusterFixture("pod.json");
  const std::string launcherState = "/status/containerStatuses/1/state";
  struct Row {
    std::string what;
    std::vector<Edit> edits;
    int code;
  };
  // Codes are 1 for missing, 2 for mistyped and EINVAL for a time that does not parse. A missing
  // startedAt is an error, whereas a missing finishedAt is accepted as now and only a malformed
  // one fails. Signal 0 is no signal, so an exit code is still needed. Even a side-car's status
  // must have a name, since the name is what decides whether the status can be skipped.
  const std::vector<Row> rows = {
      {"no phase", {{"/status/phase", std::nullopt}}, 1},
      {"host address not a string", {{"/status/hostIP", "[]"}}, 2},
      {"running with an empty startedAt", {{launcherState + "/running/startedAt", "\"\""}}, EINVAL},
      {"running without startedAt", {{launcherState + "/running", R"({"pid":1})"}}, 1},
      {"terminated without exit code or signal",
       {{launcherState, R"({"terminated":{"reason":"Error"}})"}},
       1},
      {"terminated with signal 0 and no exit code",
       {{launcherState, R"({"terminated":{"signal":0}})"}},
       1},
      {"malformed finishedAt",
       {{launcherState, R"({"terminated":{"exitCode":0,"finishedAt":"soon"}})"}},
       EINVAL},
      {"a container status without state", {{launcherState, std::nullopt}}, 1},
      {"a side-car status without name", {{"/status/containerStatuses/0/name", std::nullopt}}, 1},
      {"condition with a malformed time",
       {{"/status/conditions/0/lastTransitionTime", "\"12:00\""}},
       EINVAL},
      {"condition message not a string", {{"/status/conditions/1/message", "{}"}}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Two fields get marker values before the call. An error may be found late, after the phase
    // and the conditions have been read, so the reader has to collect its results aside and hand
    // them over only at the end; writing fields as it goes would show up here.
    PodStatusInfo info;
    info.phase = "untouched";
    info.exitCode = 42;
    const core::Error error = getPodStatusInfo(edited(pod, row.edits), &info);
    EXPECT_EQ(error.getCode(), row.code) << errorText(error);
    EXPECT_EQ(info.phase, "untouched");
    EXPECT_EQ(info.exitCode, 42);
  }
}

// The status texts are read where they lie in the pod's document and copied only when kept;
// what a container or the cluster wrote (NULs, quotes, other scripts, long texts, names that
// differ only after a NUL) reads byte for byte as it did when every text was copied first.
TEST(KubernetesObjectReaders, PodStatusTextsWithOddBytesReadAsBefore) {
  const json::Object pod = clusterFixture("pod.json");
  const std::string launcherState = "/status/containerStatuses/1/state";
  // Long enough that a fixed-size buffer or a short-string shortcut on the way would show as a cut
  // or changed message.
  const std::string longMessage(4000, 'x');
  struct Row {
    std::string what;
    std::vector<Edit> edits;
    std::string message;
    std::string code;
    std::optional<std::int32_t> exitCode;
    std::string time;
  };
  const std::vector<Row> rows = {
      {"NULs, quotes and another script in a condition",
       {{"/status/conditions", R"([{"type":"A","lastTransitionTime":"2024-05-01T12:31:00Z",)"
                               R"("message":"a\u0000b\"c \u00e9","reason":"R\u0000"}])"}},
       std::string("a\0b\"c \xc3\xa9", 8),
       std::string("R\0", 2),
       std::nullopt,
       "2024-05-01 12:31:00"},
      {"a long condition message is kept whole",
       {{"/status/conditions", R"([{"lastTransitionTime":"2024-05-01T12:31:00Z","message":")" +
                                   longMessage + R"(","reason":"Long"}])"}},
       longMessage,
       "Long",
       std::nullopt,
       "2024-05-01 12:31:00"},
      {"a termination reason that only starts with Error shows itself",
       {{launcherState,
         R"({"terminated":{"exitCode":1,"reason":"Error\u0000","finishedAt":"2024-05-01T12:50:00Z"}})"}},
       std::string("Error\0", 6),
       std::string("Error\0", 6),
       1,
       "2024-05-01 12:50:00"},
      {"a known reason with an empty message gets the known text",
       {{launcherState, R"({"terminated":{"exitCode":137,"reason":"DeadlineExceeded","message":"",)"
                        R"("finishedAt":"2024-05-01T12:50:00Z"}})"}},
       "Terminated due to job deadline",
       "DeadlineExceeded",
       137,
       "2024-05-01 12:50:00"},
      {"a status named like the launcher up to a NUL is a side-car's",
       {{"/status/containerStatuses/1/name", R"("vx-launcher-container\u0000")"},
        {launcherState, R"({"terminated":{"exitCode":5,"reason":"OOMKilled"}})"}},
       "",
       "",
       std::nullopt,
       "2024-05-01 12:30:02"},
      {"a spec name with a NUL names no container: the first one is the launcher's",
       {{"/spec/containers/1/name", R"("vx-launcher-container\u0000")"}},
       "",
       "",
       std::nullopt,
       "2024-05-01 12:30:05"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PodStatusInfo info;
    const core::Error error = getPodStatusInfo(edited(pod, row.edits), &info);
    ASSERT_FALSE(error) << error.asString();
    // None of the rows edits phase or host address, so these two are the same throughout; a change
    // would mean that an odd text had spoiled its neighbours.
    EXPECT_EQ(info.phase, "Running");
    EXPECT_EQ(info.hostIp, "10.0.3.17");
    EXPECT_EQ(info.statusMessage, row.message);
    EXPECT_EQ(info.statusCode, row.code);
    EXPECT_EQ(info.exitCode, row.exitCode);
    EXPECT_EQ(info.lastUpdateTime, at(row.time));
  }
}

// The ERROR line of a pod without status names the pod, but never the job's environment or
// its stdin, which may hold credentials.
TEST(KubernetesObjectReaders, PodWithoutStatusIsLoggedByNameOnly) {
  // The marker is placed in the two spots where a job's secrets would be, the stdin annotation and
  // the environment of the launcher's container. Removing the status forces the error path that
  // logs something about the pod.
  const json::Object pod =
      edited(clusterFixture("pod.json"),
             {{"/status", std::nullopt},
              {"/metadata/annotations/stdin", "\"password=marker-8d1f\""},
              {"/spec/containers/1/env", R"([{"name":"TOKEN","value":"marker-8d1f"}])"}});
  test_support::LogCapture capture;
  PodStatusInfo info;
  const core::Error error = getPodStatusInfo(pod, &info);
  EXPECT_EQ(error.getCode(), 1);
  const std::vector<test_support::LogCapture::Line> lines = capture.lines();
  // Exactly one line is expected, so the search for the marker below covers everything that was
  // captured, not just the first of several lines.
  ASSERT_EQ(lines.size(), 1u);
  const auto& [level, line] = lines[0];
  EXPECT_EQ(level, LogLevel::ERROR);
  // The pod is identified as namespace/name, which is enough to look it up in the cluster without
  // writing the object itself to the log.
  EXPECT_NE(line.find("json: vexmoor/session-x7k2p-5jz8q"), std::string::npos) << line;
  EXPECT_EQ(line.find("marker-8d1f"), std::string::npos) << line;
}

// ---- Volume mounts ----

TEST(KubernetesObjectReaders, VolumeMountsBecomeJobMounts) {
  // The map goes from the name of a pod volume to a Mount that holds the volume's source. The
  // entries cover both forms of a source: typed ones (HostMount) and one given by its type name
  // with a plain JSON object.
  std::map<std::string, Mount> volumes;
  volumes["mount3"].mountSource = MountSource(TypedMountSource(HostMount{"/srv"}));
  volumes["mount3"].name = "kept";
  volumes["data"].mountSource =
      MountSource(kPersistentVolumeClaimMountType, parseObject(R"({"claimName":"c1"})"));
  volumes["mount12x"].mountSource = MountSource(TypedMountSource(HostMount{"/x"}));

  // Entries that name an unknown volume or are no objects are passed over without an error. "data"
  // is mounted twice, first with a subPath and then with an empty one.
  const json::Array volumeMounts = testing_support::parsed(R"([
      {"name": "mount3", "mountPath": "/a"},
      {"name": "unknown", "mountPath": "/b"},
      "not an object",
      {"name": "data", "mountPath": "/c", "readOnly": true, "subPath": "sub"},
      {"name": "data", "mountPath": "/d", "subPath": ""},
      {"name": "mount12x", "mountPath": "/e"}])")
                                       .getArray();
  core::Result<std::vector<Mount>> mounts =
      kubernetesVolumeMountsToJobMounts(volumeMounts, volumes);
  ASSERT_TRUE(mounts) << mounts.error().asString();
  std::vector<std::string> shown;
  for (const Mount& mount : *mounts)
    shown.push_back(mount.toJson().write());
  // The sub path is put into the claim's source, and an empty one is left out. The second "data"
  // mount shows no "sub", so the first must have changed its own source and not the one in the
  // map. "mount3" keeps the name from its map entry, "kept", while "data" and "mount12x" take the
  // volume's name.
  const std::vector<std::string> expected = {
      R"({"mountPath":"/a","readOnly":false,"mountSource":{"type":"host","source":{"path":"/srv"}},"name":"kept"})",
      R"({"mountPath":"/c","readOnly":true,"mountSource":{"type":"kubernetesPersistentVolumeClaim","source":{"claimName":"c1","subPath":"sub"}},"name":"data"})",
      R"({"mountPath":"/d","readOnly":false,"mountSource":{"type":"kubernetesPersistentVolumeClaim","source":{"claimName":"c1"}},"name":"data"})",
      R"({"mountPath":"/e","readOnly":false,"mountSource":{"type":"host","source":{"path":"/x"}},"name":"mount12x"})",
  };
  EXPECT_EQ(shown, expected);

  // A missing or mistyped member inside an object is treated more strictly than a stray element:
  // one such mount fails the whole conversion, and no partial list comes back.
  for (const char* bad : {R"([{"mountPath": "/a"}])", R"([{"name": "data"}])",
                          R"([{"name": "data", "mountPath": "/a", "readOnly": "yes"}])",
                          R"([{"name": "data", "mountPath": "/a", "subPath": 1}])"}) {
    SCOPED_TRACE(bad);
    core::Result<std::vector<Mount>> result =
        kubernetesVolumeMountsToJobMounts(testing_support::parsed(bad).getArray(), volumes);
    ASSERT_FALSE(result);
    EXPECT_TRUE(json::isJsonReadError(result.error()));
  }
}

// ---- Job objects back to jobs ----

std::string joinedViews(const std::vector<std::string>& parts) {
  // The comma is added only once there is text, so empty parts at the front leave no trace, while
  // an empty part after other text shows as a trailing comma.
  std::string text;
  for (const std::string& part : parts)
    text += (text.empty() ? "" : ",") + part;
  return text;
}

// Shows a mount as path, "(ro)" if it is read-only, "=" with the source as JSON, and "@name" if it
// has a name. The three mount constants below are written in this form.
std::string mountView(const Mount& mount) {
  return mount.mountPath + (mount.readOnly ? "(ro)" : "") + "=" +
         mount.mountSource.toJson().write() + (mount.name.empty() ? "" : "@" + mount.name);
}

// One field group of a rebuilt job as short text, for the tables below.
std::string jobView(const Job& job, const std::string& field) {
  std::vector<std::string> parts;
  if (field == "identity") {
    // The uid attribute must exist and hold a std::string. `at` throws if the attribute is
    // missing, and the pointer form of any_cast gives null for any other stored type.
    const auto* uid = boost::any_cast<std::string>(&job.pluginData.at(kKubernetesUidAttribute));
    return job.id + "|" + *uid + "|" + job.instanceId + "|" +
           boost::posix_time::to_simple_string(job.submissionTime);
  }
  if (field == "annotations")
    return job.user + "|" + job.name + "|" + job.stdin + "|" + joinedViews(job.tags) + "|" +
           job.metadata.write();
  if (field == "ports") {
    // A port without "->" has no published port; "8080->30080/TCP" is published as 30080. The
    // difference matters because ports from the annotation come back unpublished and ports from
    // the container published.
    for (const ExposedPort& port : job.exposedPorts)
      parts.push_back(std::to_string(port.targetPort) +
                      (port.publishedPort ? "->" + std::to_string(*port.publishedPort) : "") + "/" +
                      port.protocol);
  } else if (field == "mounts") {
    for (const Mount& mount : job.mounts)
      parts.push_back(mountView(mount));
  } else if (field == "config") {
    // A "!" marks an entry whose valueType is not empty. None of the expected strings contains
    // one, so a value type that turned up in a rebuilt job would fail the row.
    for (const JobConfig& config : job.config)
      parts.push_back(config.name + "=" + config.value + (config.valueType.empty() ? "" : "!"));
    // The service account is kept in two places, as a config entry and as plugin data. Both go
    // into the view, "serviceAccountName=runner" and "attribute=runner", so that losing one of
    // them is noticed.
    auto account = job.pluginData.find(kServiceAccountNameAttribute);
    if (account != job.pluginData.end())
      parts.push_back("attribute=" + boost::any_cast<std::string>(account->second));
  } else if (field == "constraints") {
    for (const PlacementConstraint& constraint : job.placementConstraints)
      parts.push_back(constraint.name + "=" + constraint.value);
  } else if (field == "limits") {
    for (const ResourceLimit& limit : job.resourceLimits)
      parts.push_back(limit.type + "=" + limit.value);
  } else if (field == "container") {
    // Five parts divided by "|": container JSON, working directory, command, exe and args.
    // "start-notebook.sh --port 8787||" therefore means a shell command with neither exe nor args,
    // while "||/usr/bin/env|A=1,run" is an exe with two args and no command.
    return (job.container ? job.container->toJson().write() : "none") + "|" + job.workingDirectory +
           "|" + job.command + "|" + job.exe + "|" + joinedViews(job.args);
  } else if (field == "env") {
    for (const auto& [name, value] : job.environment)
      parts.push_back(name + "=" + value);
  } else if (field == "init") {
    for (const InitContainer& init : job.initContainers)
      parts.push_back(init.toJson().write());
  } else if (field == "status") {
    return job.status + "|" + job.statusCode + "|" + job.statusMessage + "|" +
           boost::posix_time::to_simple_string(job.lastUpdateTime);
  } else {
    // A misspelt field name in a table fails the test by itself; without this, an empty expected
    // value would match the empty parts and the row would check nothing.
    ADD_FAILURE() << "no view " << field;
  }
  return joinedViews(parts);
}

// One change to the fixture Job, with just the field groups worth checking for it. Groups that are
// not listed are not compared, so a row says nothing about them.
struct JobObjectRow {
  std::string what;
  std::vector<Edit> edits;
  std::vector<std::pair<std::string, std::string>> views;  // field group, expected view
  // Each entry: texts that one ERROR line holds together.
  std::vector<std::vector<std::string>> errorLines = {};
};

// Runs rows in which the conversion must succeed despite the edit. Failing conversions have a
// table of their own in ErrorsLeaveTheCallersJobAlone, because there the interest is in the code
// and in the caller's job.
void expectJobObjectRows(const std::vector<JobObjectRow>& rows) {
  const json::Object base = clusterFixture("job.json");
  for (const JobObjectRow& row : rows) {
    SCOPED_TRACE(row.what);
    test_support::LogCapture capture(LogLevel::ERROR);
    JobPtr job;
    const core::Error error = kubernetesJobObjectToJob(edited(base, row.edits), &job);
    ASSERT_FALSE(error) << error.asString();
    ASSERT_TRUE(job);
    for (const auto& [field, expected] : row.views)
      EXPECT_EQ(jobView(*job, field), expected) << field;
    // The total is checked as well as the single texts. Together they mean that each expected line
    // appears once and that no further ERROR line was written, so a row without errorLines also
    // asserts silence.
    EXPECT_EQ(capture.lines().size(), row.errorLines.size());
    for (const std::vector<std::string>& texts : row.errorLines)
      EXPECT_EQ(capture.count(LogLevel::ERROR, texts), 1u) << texts.front();
  }
}

const char kHomeMount[] = R"(/home/vx-alice={"type":"host","source":{"path":"/home/vx-alice"}})";
const char kDataMount[] =
    R"(/data(ro)={"type":"kubernetesPersistentVolumeClaim","source":{"claimName":"c1","subPath":"sub"}}@data)";
const char kCfgMount[] =
    R"(/etc/cfg={"type":"passthrough","source":{"configMap":{"name":"x","defaultMode":420}}}@cfg)";

TEST(KubernetesJobObjects, AJobFoundInTheClusterBecomesItsJob) {
  const std::string mounts = std::string(kHomeMount) + "," + kDataMount + "," + kCfgMount;
  // The unedited fixture is checked in all field groups, which gives the baseline for the edge
  // cases below. Limits are converted to the launcher's units, so memory reads 536.87, the value
  // of 512Mi in M. The home mount has no "@name", while the claim and the passthrough volume keep
  // their volume names.
  expectJobObjectRows({{
      "as found",
      {},
      {{"identity", "session-x7k2p|0d9e8f7a-1b2c-4d3e-8f4a-5b6c7d8e9f01|i1|2024-May-01 12:29:49"},
       {"annotations", "vx-alice|Session 1|print(1)|course,gpu|{}"},
       {"ports", "8787/TCP,8080->30080/TCP"},
       // The service-account token volume the API server added is no volume of the pod spec.
       {"mounts", mounts},
       {"config", "serviceAccountName=runner,secret=s1:k1:V1,attribute=runner"},
       {"constraints", "disk=ssd"},
       {"limits", "cpuCount=1.5,memory=536.87,CPU Request=1,Memory Request=2000,NVIDIA GPUs=1"},
       {"container",
        R"({"image":"jupyter:latest","runAsUserId":1001,"runAsGroupId":1000,"supplementalGroupIds":[10,20],"capabilitiesAdd":["SYS_PTRACE"],"capabilitiesDrop":["NET_RAW"]}|/home/vx-alice|start-notebook.sh --port 8787||)"},
       {"env", "HOME=/home/vx-alice,EMPTY="},
       {"init",
        R"({"image":"busybox:1.36","name":"prep","command":"cp -r /src /dst","environment":[{"name":"MODE","value":"copy"}],"mounts":[{"mountPath":"/dst","readOnly":false,"mountSource":{"type":"kubernetesPersistentVolumeClaim","source":{"claimName":"c1","subPath":"prep"}},"name":"data"}],"runAsUserId":0})"},
       {"status", "Finished|Completed|Job completed|2024-May-01 13:02:11"}},
      {},
  }});
}

TEST(KubernetesJobObjects, EdgeCases) {
  // Annotations carry what a pod spec has no place for: user, job name, stdin, tags, metadata and
  // unpublished ports. Losing them costs those fields but does not fail the job: with {} the user
  // and name are empty and the container's own port remains. service_ports and user_metadata hold
  // JSON inside a string, so they are parsed a second time; text that does not parse is logged and
  // dropped, and a bad port element does not take the good ones with it.
  const std::string annotations = "/spec/template/metadata/annotations";
  // In the volume row the second volume called "n" replaces the first, so /1 is the host path
  // /second and not the nfs share. A volume with a filled hostPath is a host mount even if it also
  // lists a secret. An empty hostPath is passed through as it is, whereas a non-empty one without
  // a path is an error in the table further down. A volume with no known source takes its mount
  // with it, so /8 is missing.
  const std::string podSpec = "/spec/template/spec";
  // A container port without hostPort counts as published under its own number: 8787 becomes
  // 8787->8787. For resources, an empty request such as cpu "" is dropped, and a GPU count may be
  // a JSON integer or a string. Without any container the job is still built, with an empty image
  // and an ERROR line naming it, since the rest of the pod spec remains useful.
  const std::string container = podSpec + "/containers/0";
  const std::string volume = podSpec + "/volumes/0";
  // The conditions use two times five minutes apart, so 13:05 must win wherever it stands in the
  // list. At equal times the first condition's texts stay, unlike in a pod's conditions, where a
  // later one with a message takes over. A condition without a time is passed over, even one of
  // type Failed, and the job remains Pending.
  const std::string t1 = "2024-05-01T13:00:00Z";
  const std::string t2 = "2024-05-01T13:05:00Z";
  expectJobObjectRows({
      {"empty annotations",
       {{annotations, "{}"}},
       {{"annotations", "||||{}"}, {"ports", "8080->30080/TCP"}}},
      {"any key beginning USER_TAG is a tag; other values and keys are skipped",
       {{annotations,
         R"({"USER_TAG_0":"a","USER_TAGS":"b","USER_TAG_2":7,"user":["x"],"other":"y","USER_TAG":"c"})"}},
       {{"annotations", "|||a,b,c|{}"}}},
      {"service ports: unreadable text",
       {{annotations + "/service_ports", "\"not json\""}},
       {{"ports", "8080->30080/TCP"}},
       {{"Invalid service_ports annotation: not json"}}},
      {"service ports: not an array",
       {{annotations + "/service_ports", R"("{\"targetPort\":1}")"}},
       {{"ports", "8080->30080/TCP"}},
       {{"Invalid service_ports annotation: {\"targetPort\":1}"}}},
      {"service ports: elements that are no ports",
       {{annotations + "/service_ports",
         R"("[{\"targetPort\":8787},5,{\"targetPort\":\"x\"},{\"targetPort\":9000,\"protocol\":\"UDP\"}]")"}},
       {{"ports", "8787/TCP,9000/UDP,8080->30080/TCP"}},
       {{"Could not read exposed port from Kubernetes job object: 5"},
        {"Could not read exposed port from kubernetes job object: {\"targetPort\":\"x\"}"}}},
      {"user metadata",
       {{annotations + "/user_metadata", R"("{\"pod\":{\"labels\":{\"a\":\"b\"}}}")"}},
       {{"annotations", R"(vx-alice|Session 1|print(1)|course,gpu|{"pod":{"labels":{"a":"b"}}})"}}},
      {"user metadata not an object",
       {{annotations + "/user_metadata", "\"[1]\""}},
       {{"annotations", "vx-alice|Session 1|print(1)|course,gpu|{}"}},
       {{"Invalid user_metadata annotation: [1]"}}},
      {"annotation ports first, then container ports, unpublished ones published as themselves",
       {{container + "/ports",
         R"([{"containerPort":8787,"protocol":"TCP"},7,{"containerPort":8080,"hostPort":30080,"protocol":"UDP"}])"},
        {annotations + "/service_ports", R"("[{\"targetPort\":9000}]")"}},
       {{"ports", "9000/TCP,8787->8787/TCP,8080->30080/UDP"}}},
      {"run-as ids of 0 are dropped for the job, kept for init containers",
       {{podSpec + "/securityContext", R"({"runAsUser":0,"runAsGroup":1000})"},
        {podSpec + "/initContainers/0/securityContext", R"({"runAsUser":0,"runAsGroup":0})"}},
       {{"container",
         R"({"image":"jupyter:latest","runAsGroupId":1000,"capabilitiesAdd":["SYS_PTRACE"],"capabilitiesDrop":["NET_RAW"]}|/home/vx-alice|start-notebook.sh --port 8787||)"}}},
      {"supplemental groups end at the first non-integer",
       {{podSpec + "/securityContext", R"({"supplementalGroups":[10,"a",20]})"},
        {container + "/securityContext", "{}"}},
       {{"container",
         R"({"image":"jupyter:latest","supplementalGroupIds":[10]}|/home/vx-alice|start-notebook.sh --port 8787||)"}}},
      {"node selector values that are not strings",
       {{podSpec + "/nodeSelector", R"({"disk":"ssd","n":1,"zone":"b"})"}},
       {{"constraints", "disk=ssd,zone=b"}},
       {{"Invalid nodeSelector value: 1"}}},
      {"no service account",
       {{podSpec + "/serviceAccountName", std::nullopt},
        {container + "/env",
         R"([{"name":"V1","valueFrom":{"secretKeyRef":{"name":"s1","key":"k1"}}}])"}},
       {{"config", "secret=s1:k1:V1"}, {"env", ""}}},
      {"volume kinds",
       {{podSpec + "/volumes",
         R"([{"name":"n","nfs":{"server":"nfs.example","path":"/export","readOnly":true}},
             {"name":"c","cephfs":{"monitors":["10.0.0.1:6789"],"path":"/","user":"admin","secretRef":{"name":"ceph-secret"}}},
             {"name":"g","glusterfs":{"endpoints":"ep","path":"vol"}},
             {"name":"a","azureFile":{"secretName":"az","shareName":"share"}},
             {"name":"e","emptyDir":{}},
             {"name":"h","hostPath":{},"configMap":{"name":"x"}},
             {"name":"s","secret":{"secretName":"t"},"hostPath":{"path":"/h"}},
             {"name":"none","note":"x"},
             {"name":"n","hostPath":{"path":"/second"}}, 7])"},
        {container + "/volumeMounts",
         R"([{"name":"n","mountPath":"/1"},{"name":"c","mountPath":"/2"},{"name":"g","mountPath":"/3"},
             {"name":"a","mountPath":"/4"},{"name":"e","mountPath":"/5"},{"name":"h","mountPath":"/6"},
             {"name":"s","mountPath":"/7"},{"name":"none","mountPath":"/8"}])"},
        {podSpec + "/initContainers", "[]"}},
       {{"mounts",
         R"(/1={"type":"host","source":{"path":"/second"}}@n,)"
         R"(/2={"type":"cephFs","source":{"monitors":["10.0.0.1:6789"],"path":"/","user":"admin","secretRef":"ceph-secret"}}@c,)"
         R"(/3={"type":"glusterFs","source":{"endpoints":"ep","path":"vol"}}@g,)"
         R"(/4={"type":"azureFile","source":{"secretName":"az","shareName":"share"}}@a,)"
         R"(/5={"type":"passthrough","source":{"emptyDir":{}}}@e,)"
         R"(/6={"type":"passthrough","source":{"hostPath":{}}}@h,)"
         R"(/7={"type":"host","source":{"path":"/h"}}@s)"}}},
      {"no containers",
       {{podSpec + "/containers", "[]"}},
       {{"container",
         "{\"image\":\"\",\"runAsUserId\":1001,\"runAsGroupId\":1000,\"supplementalGroupIds\":[10,"
         "20]}||||"},
        {"mounts", ""},
        {"ports", "8787/TCP"},
        {"init", ""},
        {"limits", ""},
        {"env", ""},
        {"config", "serviceAccountName=runner,attribute=runner"}},
       {{"No containers found", "job-id", "session-x7k2p"}}},
      {"status {}", {{"/status", "{}"}}, {{"status", "Pending|||not-a-date-time"}}},
      {"status with a start time only",
       {{"/status", R"({"active":1,"startTime":"2024-05-01T12:29:55Z"})"}},
       {{"status", "Pending|||2024-May-01 12:29:55"}}},
      {"Complete and Failed conditions: the newest dated one gives the texts",
       {{"/status/conditions", R"([{"type":"Complete","lastTransitionTime":")" + t2 +
                                   R"(","reason":"r2"},
             {"type":"Failed","lastTransitionTime":")" +
                                   t1 + R"(","reason":"r1","message":"m1"}])"}},
       {{"status", "Finished|r2||2024-May-01 13:05:00"}}},
      {"conditions of the same time keep the first's texts",
       {{"/status/conditions", R"([{"type":"Suspended","lastTransitionTime":")" + t1 +
                                   R"(","reason":"r1","message":"m1"},
             {"type":"Other","lastTransitionTime":")" +
                                   t1 + R"(","reason":"r2","message":"m2"}])"}},
       {{"status", "Pending|r1|m1|2024-May-01 13:00:00"}}},
      {"a Failed condition without a time does not finish the job",
       {{"/status/conditions", R"([{"type":"Failed","reason":"BackoffLimitExceeded"}])"}},
       {{"status", "Pending|||not-a-date-time"}}},
      {"quantities",
       {{container + "/resources",
         R"({"limits":{"cpu":"2","memory":"1Gi","nvidia.com/gpu":2,"amd.com/gpu":"1"},"requests":{"cpu":"","memory":"512Mi"}})"}},
       {{"limits", "cpuCount=2,memory=1073.74,Memory Request=536.87,NVIDIA GPUs=2,AMD GPUs=1"}}},
      {"an exe with args, and no command at all for an init container",
       {{container + "/command", R"(["/usr/bin/env"])"},
        {container + "/args", R"(["A=1","run"])"},
        {podSpec + "/initContainers/0/command", std::nullopt},
        {podSpec + "/initContainers/0/args", std::nullopt}},
       {{"container",
         R"({"image":"jupyter:latest","runAsUserId":1001,"runAsGroupId":1000,"supplementalGroupIds":[10,20],"capabilitiesAdd":["SYS_PTRACE"],"capabilitiesDrop":["NET_RAW"]}|/home/vx-alice||/usr/bin/env|A=1,run)"},
        {"init",
         R"({"image":"busybox:1.36","name":"prep","environment":[{"name":"MODE","value":"copy"}],"mounts":[{"mountPath":"/dst","readOnly":false,"mountSource":{"type":"kubernetesPersistentVolumeClaim","source":{"claimName":"c1","subPath":"prep"}},"name":"data"}],"runAsUserId":0})"}}},
  });
}

TEST(KubernetesJobObjects, ErrorsLeaveTheCallersJobAlone) {
  const json::Object base = clusterFixture("job.json");
  const std::string podSpec = "/spec/template/spec";
  const std::string container = podSpec + "/containers/0";
  // One defect per row. The description is checked only where it is filled in, which is for the
  // capability entries, whose message reaches the user as a JSON-RPC error.
  struct Row {
    std::string what;
    std::vector<Edit> edits;
    int code;
    std::string description;  // for the JSON-RPC errors
  };
  // These defects are errors because a job without the member would be wrong or could not be
  // identified. Null counts as missing: runAsUser null gives 1, while the string "0" gives 2. A
  // status of {} is accepted as Pending in EdgeCases, but a status that has members and neither
  // conditions nor a start time gives 1. A cpu limit given as the number 1.5 is refused with 2,
  // since the limit is expected as a quantity string.
  const std::vector<Row> rows = {
      {"no metadata", {{"/metadata", std::nullopt}}, 1, ""},
      {"no uid", {{"/metadata/uid", std::nullopt}}, 1, ""},
      {"bad creation time", {{"/metadata/creationTimestamp", "\"today\""}}, EINVAL, ""},
      {"instance id not a string", {{"/metadata/labels/launcher-instance-id", "1"}}, 2, ""},
      {"no annotations", {{"/spec/template/metadata/annotations", std::nullopt}}, 1, ""},
      {"no pod spec", {{"/spec/template/spec", std::nullopt}}, 1, ""},
      {"volumes not an array", {{podSpec + "/volumes", "{}"}}, 2, ""},
      {"hostPath without path",
       {{podSpec + "/volumes/0/hostPath", R"({"type":"Directory"})"}},
       1,
       ""},
      {"nfs without server",
       {{podSpec + "/volumes/0", R"({"name":"n","nfs":{"path":"/x"}})"}},
       1,
       ""},
      {"cephfs without monitors",
       {{podSpec + "/volumes/0", R"({"name":"c","cephfs":{"path":"/"}})"}},
       1,
       ""},
      {"claim without claimName",
       {{podSpec + "/volumes/1/persistentVolumeClaim", R"({"readOnly":true})"}},
       1,
       ""},
      {"volume without name", {{podSpec + "/volumes/2/name", std::nullopt}}, 1, ""},
      {"runAsUser not an integer", {{podSpec + "/securityContext/runAsUser", "\"0\""}}, 2, ""},
      {"node selector not an object", {{podSpec + "/nodeSelector", "[]"}}, 2, ""},
      {"no image", {{container + "/image", std::nullopt}}, 1, ""},
      {"container port without protocol", {{container + "/ports/0/protocol", std::nullopt}}, 1, ""},
      {"a field reference in env",
       {{container + "/env/2/valueFrom", R"({"fieldRef":{"fieldPath":"metadata.name"}})"}},
       1,
       ""},
      {"env without name", {{container + "/env/0/name", std::nullopt}}, 1, ""},
      {"mount without path", {{container + "/volumeMounts/0/mountPath", std::nullopt}}, 1, ""},
      {"init container without image",
       {{podSpec + "/initContainers/0/image", std::nullopt}},
       1,
       ""},
      {"init runAsUser not an integer",
       {{podSpec + "/initContainers/0/securityContext/runAsUser", "null"}},
       1,
       ""},
      {"cpu limit a fraction", {{container + "/resources/limits/cpu", "1.5"}}, 2, ""},
      {"capability 5",
       {{container + "/securityContext/capabilities/add", "[5]"}},
       9,
       "container securityContext.capabilities.add entries must be strings"},
      {"empty capability",
       {{container + "/securityContext/capabilities/drop", R"(["ALL",""])"}},
       9,
       "container securityContext.capabilities.drop entries must not be empty"},
      {"capabilities not an object", {{container + "/securityContext/capabilities", "[]"}}, 2, ""},
      {"status without conditions or start", {{"/status", R"({"active":1})"}}, 1, ""},
      {"condition without type", {{"/status/conditions/0/type", std::nullopt}}, 1, ""},
      {"condition with a bad time",
       {{"/status/conditions/0/lastTransitionTime", "\"later\""}},
       EINVAL,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    JobPtr job = std::make_shared<Job>();
    // This second pointer keeps the first Job alive, so a newly made Job cannot get the same
    // address, and equal pointers below really mean that the caller's pointer was not replaced.
    const JobPtr before = job;
    const core::Error error = kubernetesJobObjectToJob(edited(base, row.edits), &job);
    EXPECT_EQ(error.getCode(), row.code) << errorText(error);
    EXPECT_EQ(job, before);
    if (!row.description.empty()) {
      // Code 9 belongs to the JSON-RPC error category here, so the name is checked too; the bare
      // number could mean something else in another category.
      EXPECT_EQ(error.getName(), "jsonrpc") << errorText(error);
      EXPECT_EQ(error.getProperty("description"), row.description);
    }
  }
}

// ---- Round trip: job, Job object, the object as the API server stores it, job again ----

// What the rebuilt job cannot carry: the API server names the Job and gives it a uid and a
// creation time; the host and the templated path's metadata are not written; a command's args
// join its shell line; a run-as id of 0 means none; unpublished ports come from the
// annotation, before the container's published ones; only secrets and the service account
// come back as config; a node selector holds one value per name; resource limits come back in
// the reader's order, each once, GPU counts only when non-zero; mounts of unknown kinds are
// not written, an emptyDir comes back as the volume it is, a passthrough volume keeps only
// its source, and a mount naming an earlier mount's volume mounts that volume.
void applyRoundTripLosses(const json::Object& created, Job* job) {
  std::string uid;
  // The id and the submission time are read from the stored object, because the API server chooses
  // them and no fixture can know them beforehand. A failed ASSERT returns from this function only;
  // the caller goes on and then fails its comparison.
  ASSERT_FALSE(getObjectUidAndCreationTime(created, &job->id, &uid, &job->submissionTime));
  job->pluginData[kKubernetesUidAttribute] = uid;
  job->status = "Pending";
  job->host.clear();
  job->metadata = json::Object();
  // A shell command and its args become one line: "run.sh" with the args "-n" and "4" is expected
  // back as "run.sh -n 4". Nothing is quoted, so the borders between args are lost. A job that
  // runs an exe has an empty command and keeps its args as a list.
  if (!job->command.empty() && !job->args.empty()) {
    for (const std::string& arg : job->args)
      job->command += " " + arg;
    job->args.clear();
  }
  // Comparing an optional with 0 is true only if it holds 0, so an id that was not set stays as it
  // is.
  if (job->container && job->container->runAsUserId == 0)
    job->container->runAsUserId.reset();
  if (job->container && job->container->runAsGroupId == 0)
    job->container->runAsGroupId.reset();

  // The partition must be the stable one, since the order inside both groups is kept on the way:
  // published 80, unpublished 90, published 70 becomes 90, 80, 70. A plain partition could swap 80
  // and 70 and make the comparison fail.
  std::stable_partition(job->exposedPorts.begin(), job->exposedPorts.end(),
                        [](const ExposedPort& port) { return !port.publishedPort; });

  // The order is fixed: the service account first, then the secrets in their old order. The
  // account is taken from the plugin data and not from the job's config entries, and all other
  // config entries are left out of the expected job.
  std::vector<JobConfig> config;
  auto account = job->pluginData.find(kServiceAccountNameAttribute);
  if (account != job->pluginData.end())
    config.push_back(
        {kServiceAccountNameAttribute, "", boost::any_cast<std::string>(account->second)});
  for (const JobConfig& entry : job->config) {
    if (entry.name == "secret")
      config.push_back({"secret", "", entry.value});
  }
  job->config = config;

  std::vector<PlacementConstraint> constraints;
  // A repeated name keeps its first position and takes the last value, as happens when members of
  // a JSON object are overwritten: disk=hdd, zone=b, disk=ssd becomes disk=ssd, zone=b.
  for (const PlacementConstraint& constraint : job->placementConstraints) {
    auto same =
        std::find_if(constraints.begin(), constraints.end(),
                     [&](const PlacementConstraint& c) { return c.name == constraint.name; });
    if (same != constraints.end())
      same->value = constraint.value;
    else
      constraints.push_back({constraint.name, constraint.value, ""});
  }
  job->placementConstraints = constraints;

  std::vector<ResourceLimit> limits;
  // The outer loop runs over the types and not over the job's limits, which gives the reader's
  // order and leaves out unknown types. If a type occurs twice, the inner loop ends with the last
  // value.
  for (const char* type :
       {"cpuCount", "memory", "CPU Request", "Memory Request", "NVIDIA GPUs", "AMD GPUs"}) {
    std::optional<std::string> value;
    for (const ResourceLimit& limit : job->resourceLimits) {
      if (limit.type == type)
        value = limit.value;
    }
    const bool gpu = std::string(type).find("GPUs") != std::string::npos;
    // GPU counts travel as integers, so the expected text is the integer's: "02" would come back
    // as "2", and text that is no number becomes 0, which the next condition then drops together
    // with a real 0.
    if (value && gpu)
      value = std::to_string(core::safe_convert::stringToInt(*value, 0));
    if (value && !value->empty() && !(gpu && *value == "0"))
      limits.push_back({type, *value, "", ""});
  }
  job->resourceLimits = limits;

  // The map lives outside the lambda because the volumes of a pod are shared: a mount of an init
  // container that names a volume of the job's own mounts gets that volume's source. The job's
  // mounts have to be handled first for this to come out as expected.
  std::map<std::string, MountSource> named;
  auto mountLosses = [&named](std::vector<Mount>* mounts) {
    std::vector<Mount> kept;
    for (Mount mount : *mounts) {
      MountSource& source = mount.mountSource;
      // A source without a typed form survives only if it is a volume claim or an emptyDir; other
      // kinds are left out here, as they are when the Job is built.
      if (!source.typedSource && source.type != kPersistentVolumeClaimMountType &&
          source.type != kEmptyDirMountType)
        continue;
      // Whatever options the emptyDir source had are gone afterwards: the expected source is a
      // passthrough of {"emptyDir":{}}.
      if (source.type == kEmptyDirMountType) {
        PassthroughMount passthrough;
        passthrough.source.insert("emptyDir", json::Object());
        source = MountSource(TypedMountSource(passthrough));
      } else if (source.type == "passthrough") {
        // A passthrough source may carry the volume's name among its members. In the pod spec that
        // name belongs to the volume and not to its source, so it is not expected back inside the
        // source.
        PassthroughMount passthrough{source.source};
        passthrough.source.erase("name");
        source = MountSource(TypedMountSource(passthrough));
      }
      // For a named mount the first source with that name wins, even if the later mount describes
      // something else. The stored source is the one already adjusted above, so a second mount of
      // an emptyDir also comes out as the passthrough form. Mounts without a name are not matched
      // with each other.
      if (!mount.name.empty()) {
        auto earlier = named.find(mount.name);
        if (earlier != named.end())
          source = earlier->second;
        else
          named[mount.name] = source;
      }
      kept.push_back(mount);
    }
    *mounts = kept;
  };
  mountLosses(&job->mounts);
  // Init containers lose the border between command and args in the same way as the job, and their
  // mounts go through the same lambda, with the volume names collected so far.
  for (InitContainer& init : job->initContainers) {
    if (!init.command.empty() && !init.args.empty()) {
      for (const std::string& arg : init.args)
        init.command += " " + arg;
      init.args.clear();
    }
    mountLosses(&init.mounts);
  }
}

// Every attribute must hold a std::string, because this form of any_cast throws for other types.
// The plugin data gets its own view so that the uid and the service account are compared on their
// own, beside the job's JSON.
std::string pluginDataView(const Job& job) {
  std::string text;
  for (const auto& [key, value] : job.pluginData)
    text += key + "=" + boost::any_cast<std::string>(value) + ";";
  return text;
}

TEST(KubernetesJobObjects, FixtureJobsComeBackFromTheApiServer) {
  test_support::FakeKubeApi fake(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS);
  const std::vector<std::string> files = kube_fixtures::objectFixtureFiles(VX_OBJECT_FIXTURES);
  // The exact count guards against a wrong or empty fixture folder, with which the loop below
  // would run zero times and the test would pass. Adding a fixture means raising the number.
  ASSERT_EQ(files.size(), 4u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const json::Object fixture = parseObject(testing_support::readFile(file));
    const JobPtr job = kube_fixtures::fixtureJob(fixture);
    ASSERT_TRUE(job);
    bool share = false;
    ASSERT_FALSE(json::readObject(fixture, "shareProcessNamespace", share));
    json::Object built;
    ASSERT_FALSE(jobToKubernetesJobObject(job, share, &built));
    // Seeding returns the object as the fake server stored it, with its own name, uid, creation
    // time and defaults. Reading that back, instead of `built`, is what tests the reader against
    // things the launcher did not write itself.
    const json::Object created = fake.seed("jobs", built.write(), "vexmoor");
    ASSERT_TRUE(created.hasMember("metadata")) << created.write();

    JobPtr back;
    const core::Error error = kubernetesJobObjectToJob(created, &back);
    ASSERT_FALSE(error) << error.asString();

    // The expected job is made afresh from the fixture and then reduced to what can survive. Using
    // `job` again would hide a change that the building step might have made to it.
    const JobPtr expected = kube_fixtures::fixtureJob(fixture);
    applyRoundTripLosses(created, expected.get());
    EXPECT_EQ(back->toJson().writeFormatted(), expected->toJson().writeFormatted());
    EXPECT_EQ(pluginDataView(*back), pluginDataView(*expected));

    // Built again, the rebuilt job gives the same object, but for the host it does not carry.
    json::Object rebuiltObject;
    // The second half of the round trip: what the reader recovered must be enough to build the
    // same Job again. This catches fields that are lost in both the rebuilt and the expected job,
    // which the comparison of jobs above cannot see. Only the node name is blanked beforehand,
    // because the host is not carried over.
    ASSERT_FALSE(jobToKubernetesJobObject(back, share, &rebuiltObject));
    const json::Object original = edited(built, {{"/spec/template/spec/nodeName", "\"\""}});
    EXPECT_EQ(rebuiltObject.writeFormatted(), original.writeFormatted());
  }
}

// ---- Random objects and texts ----

// Values of every kind a mutated member may take.
const std::vector<std::string> kMutantValues = {
    "null",      "0",    "-1",   "137",       "2147483648",
    "1.5",       "true", "\"\"", "\"x\"",     "\"2024-05-01T12:30:00Z\"",
    "\"1500m\"", "[]",   "{}",   "[1,\"a\"]", R"({"name":"x"})"};

// A copy of `value` in which the node with pre-order number `target` is dropped, given another
// kind, or truncated. `counter` numbers the nodes; `drop` tells the parent to leave it out.
json::Value mutatedNode(const json::Value& value, std::size_t target, std::size_t& counter,
                        testing_support::RandomInput& in, bool& drop) {
  // Nodes are numbered in the order they are visited, a parent before its children, with the root
  // as 0. In {"a":[1,2]} the root is 0, the array 1 and the numbers 2 and 3. With a target beyond
  // the last number the call changes nothing, draws no random number and just leaves the node
  // count in `counter`.
  if (counter++ == target) {
    switch (in.below(3)) {
      case 0:
        // A node cannot remove itself from its parent, so it sets the flag and returns a
        // placeholder that the parent then ignores. The flag must be a fresh one for each child,
        // or a single drop would remove all later siblings too.
        drop = true;
        return json::Value();
      case 1:
        return testing_support::parsed(in.pick(kMutantValues));
      default:
        break;
    }
    // The cut is made between bytes, anywhere from the empty string to the full text, so it may
    // split a UTF-8 character or leave the value as it was.
    if (value.isString())
      return json::Value(value.getString().substr(0, in.below(value.getString().size() + 1)));
    if (value.isArray()) {
      json::Array shorter;
      const json::Array array = value.getArray();
      for (std::size_t i = 0, n = in.below(array.getSize() + 1); i < n; ++i)
        shorter.push_back(array[i]);
      return shorter;
    }
    if (value.isObject()) {
      // Keeps the first n members, with n from 0 to the full size, so members at the end are lost
      // more often than those at the front. The check comes before the insert, which makes n = 0
      // give {}.
      json::Object shorter;
      std::size_t n = in.below(value.getObject().getSize() + 1);
      for (const json::Object::Member& member : value.getObject()) {
        if (n-- == 0)
          break;
        shorter.insert(member.getName(), member.getValue());
      }
      return shorter;
    }
    // Numbers, booleans and null have no length to cut, so they become 0.
    return json::Value(0);
  }
  if (value.isObject()) {
    json::Object object;
    for (const json::Object::Member& member : value.getObject()) {
      bool dropped = false;
      json::Value child = mutatedNode(member.getValue(), target, counter, in, dropped);
      if (!dropped)
        object.insert(member.getName(), child);
    }
    return object;
  }
  if (value.isArray()) {
    json::Array array;
    for (const json::Value& element : value.getArray()) {
      bool dropped = false;
      json::Value child = mutatedNode(element, target, counter, in, dropped);
      if (!dropped)
        array.push_back(child);
    }
    return array;
  }
  return value;
}

json::Object mutatedObject(const json::Object& base, testing_support::RandomInput& in) {
  json::Value value = base;
  // Makes one to three changes, each on the result of the previous one, so a case can combine
  // defects that the tables above test one at a time.
  for (std::size_t edits = 1 + in.below(3); edits > 0; --edits) {
    std::size_t nodes = 0;
    bool dropped = false;
    // This first pass only counts the nodes. It has to be repeated for every change, because the
    // previous one may have removed or added nodes and the old count would then give wrong
    // targets.
    mutatedNode(value, SIZE_MAX, nodes, in, dropped);
    std::size_t counter = 0;
    // The target lies between 1 and nodes - 1, so the root is never chosen and the result is still
    // an object that getObject can return. The value therefore needs at least one member below its
    // root.
    value = mutatedNode(value, 1 + in.below(nodes - 1), counter, in, dropped);
  }
  return value.getObject();
}

// Each case rebuilds whole objects; VX_RANDOM_INPUT_CASES runs more.
constexpr std::size_t kRandomObjectCases = 80;

TEST(KubernetesJobObjects, RandomPodsAndJobsGiveAnErrorOrAValue) {
  const json::Object pod = clusterFixture("pod.json");
  // The fixture's launcher container is running, so mutations of it alone would seldom reach the
  // code for ended containers. This variant starts there, with exit code, signal, reason and
  // finish time all present to be spoiled.
  const json::Object terminatedPod = edited(
      pod,
      {{"/status/containerStatuses/1/state",
        R"({"terminated":{"exitCode":0,"signal":9,"reason":"OOMKilled","finishedAt":"2024-05-01T12:40:00Z"}})"}});
  const json::Object jobObject = clusterFixture("job.json");
  const std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "\"", "null", "0", "\"\""};
  testing_support::forEachRandomInput(
      0x6b7562657265ULL,
      [&](testing_support::RandomInput& in) {
        // Drawn once per case and used for both the pod and the Job: a quarter of the cases damage
        // the written JSON text, the others change the tree.
        const bool asText = in.oneIn(4);
        auto variant = [&](const json::Object& base) {
          if (!asText)
            return mutatedObject(base, in);
          // The parse result is ignored on purpose: if the damaged text is no JSON, the readers
          // are given whatever the object holds after the failed parse, and that too must lead to
          // an error or a value and not to a crash.
          json::Object object;
          (void)object.parse(in.mutate(base.write(), tokens));
          return object;
        };

        PodStatusInfo info;
        info.phase = "untouched";
        const json::Object podVariant = variant(in.oneIn(2) ? pod : terminatedPod);
        // There is no expected value for a random pod, only the promise tested with fixed rows
        // above: if the reader reports an error, the caller's summary is as it was before.
        if (getPodStatusInfo(podVariant, &info)) {
          EXPECT_EQ(info.phase, "untouched");
        }

        JobPtr job = std::make_shared<Job>();
        const JobPtr before = job;
        // A mutated Job either fails and leaves the caller's pointer alone, or yields a job that
        // has a status. An empty status would mean that the conversion reported success before it
        // was finished.
        if (kubernetesJobObjectToJob(variant(jobObject), &job)) {
          EXPECT_EQ(job, before);
        } else {
          EXPECT_FALSE(job->status.empty());
        }

        // Nothing is asserted about the text, since unreadable quantities are handed back as they
        // came; the call just has to return for any suffix and number the mutation produces.
        const std::string quantity = in.mutate(in.pick({"1500m", "2Gi", "512Mi", "3", "1e3"}));
        (void)convertKubernetesQuantity(quantity, in.pick({"", "M", "Gi", "m"}));
        const ptime untouched = at("2000-01-01 00:00:00");
        ptime time = untouched;
        if (kubernetesTimeToPTime(in.mutate("2024-05-01T12:30:00Z"), &time)) {
          EXPECT_EQ(time, untouched);
        }
        // Whatever the text, the window must not be negative. Digits inserted by the mutation can
        // make the numbers very large, and an overflow in minutes × 60 would show here as a
        // negative count.
        EXPECT_GE(kubernetesDurationToSeconds(in.mutate("1m30s")), 0);
      },
      kRandomObjectCases);
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
