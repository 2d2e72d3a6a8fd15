// Service facts on jobs: the type, hosts, published ports and endpoints a Service gives its
// job, the read errors that leave the job untouched, and seeded random Service objects.

#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>
#include <testing/RandomInput.hpp>

namespace job_launcher::impls::kubernetes {
namespace {

namespace json = core::json;
using Texts = std::vector<std::string>;

// The argument is the JSON array itself. The check is an EXPECT because gtest's fatal assertions
// cannot be used in a function that returns a value.
JobPtr jobWithPorts(const std::string& ports) {
  JobPtr job;
  core::Error error = Job::fromJson(
      testing_support::parseObject(R"({"name": "n", "exposedPorts": )" + ports + "}"), &job, false);
  EXPECT_FALSE(error) << error.asString();
  return job;
}

// The ports and status are inserted as raw JSON so that rows can pass the wrong kind of value. An
// empty status leaves the member out, which is a read error of its own, unlike "{}".
std::string serviceText(const std::string& type, const std::string& ports,
                        const std::string& status) {
  return R"({"metadata": {"name": "s1", "namespace": "ns"}, "spec": {"type": ")" + type +
         R"(", "ports": )" + ports + "}" + (status.empty() ? "" : R"(, "status": )" + status) + "}";
}

// The pointer form of any_cast gives null for a value of another type instead of throwing, so null
// means either no entry or no list of texts. The result points into the job's pluginData and is
// valid only while that entry stays unchanged.
const Texts* texts(const Job& job, const char* key) {
  auto found = job.pluginData.find(key);
  return found == job.pluginData.end() ? nullptr : boost::any_cast<Texts>(&found->second);
}

std::string joinedTexts(const Texts* values) {
  if (values == nullptr)
    return "<none>";
  std::string text;
  for (const std::string& value : *values)
    text += (text.empty() ? "" : ",") + value;
  return text;
}

// Everything applyServiceToJob may change, as one text.
std::string snapshot(const Job& job) {
  // The attributes are appended one by one, with a marker for a missing type, so that adding,
  // dropping or changing one alters the text.
  auto type = job.pluginData.find(kServiceTypeAttribute);
  return job.toJson().write() + " type=" +
         (type == job.pluginData.end() ? "<none>" : boost::any_cast<std::string>(type->second)) +
         " hosts=" + joinedTexts(texts(job, kServiceHostsAttribute)) +
         " endpoints=" + joinedTexts(texts(job, kJobEndpointsAttribute));
}

core::Error applyText(const JobPtr& job, const std::string& service) {
  return applyServiceToJob(job, testing_support::parseObject(service));
}

TEST(ServiceFacts, AppliedTable) {
  const std::string port80 = R"([{"targetPort": 8787, "port": 80, "protocol": "TCP"}])";
  struct Row {
    std::string what;
    std::string service;
    std::string ports;  // the job's exposed ports afterwards
    std::string hosts;
    std::string endpoints;
  };
  // Endpoints are the hosts combined with the published ports: two load balancer hosts and port 80
  // give two entries. Types without hosts still publish their ports. The bare 7 among the ports
  // and "junk" among the ingress entries are skipped without an error, whereas a malformed member
  // inside an object is one, as ReadErrorsLeaveTheJobUntouched shows.
  const std::vector<Row> rows = {
      {"ClusterIP", serviceText("ClusterIP", port80, "{}"),
       R"([{"targetPort":8787,"publishedPort":80,"protocol":"TCP"}])", "s1.ns", "s1.ns:80"},
      {"NodePort publishes the node port",
       serviceText("NodePort",
                   R"([{"targetPort": 8787, "port": 80, "nodePort": 30080, "protocol": "TCP"}])",
                   "{}"),
       R"([{"targetPort":8787,"publishedPort":30080,"protocol":"TCP"}])", "", ""},
      {"LoadBalancer address, then name",
       serviceText("LoadBalancer", port80,
                   R"({"loadBalancer": {"ingress": [{"ip": "203.0.113.7",
                                                     "hostname": "lb.example"}]}})"),
       R"([{"targetPort":8787,"publishedPort":80,"protocol":"TCP"}])", "203.0.113.7,lb.example",
       "203.0.113.7:80,lb.example:80"},
      {"LoadBalancer not provisioned yet",
       serviceText("LoadBalancer", port80, R"({"loadBalancer": {}})"),
       R"([{"targetPort":8787,"publishedPort":80,"protocol":"TCP"}])", "", ""},
      {"LoadBalancer IPv6 address, odd entries skipped",
       serviceText("LoadBalancer", port80,
                   R"({"loadBalancer": {"ingress": ["junk", {"ip": "fd00::1"},
                                                    {"hostname": ""}, {}]}})"),
       R"([{"targetPort":8787,"publishedPort":80,"protocol":"TCP"}])", "fd00::1", "[fd00::1]:80"},
      {"unknown target port appended, protocol of a known one kept",
       serviceText("ClusterIP",
                   R"([7, {"targetPort": 8787, "port": 80, "protocol": "UDP"},
                       {"targetPort": 9000, "port": 9001, "protocol": "UDP"}])",
                   "{}"),
       R"([{"targetPort":8787,"publishedPort":80,"protocol":"TCP"},)"
       R"({"targetPort":9000,"publishedPort":9001,"protocol":"UDP"}])",
       "s1.ns", "s1.ns:80,s1.ns:9001"},
      {"other type: no hosts", serviceText("ExternalName", port80, "{}"),
       R"([{"targetPort":8787,"publishedPort":80,"protocol":"TCP"}])", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The port starts with neither a published port nor a protocol. The TCP in the results is the
    // job's own value, which is why the row whose Service says UDP for 8787 still expects TCP.
    JobPtr job = jobWithPorts(R"([{"targetPort": 8787}])");
    ASSERT_FALSE(applyText(job, row.service));
    // The comparison is on the written text, so the order of the ports and of their members counts
    // too.
    EXPECT_EQ(job->toJson()["exposedPorts"].write(), row.ports);
    EXPECT_EQ(joinedTexts(texts(*job, kServiceHostsAttribute)), row.hosts);
    EXPECT_EQ(joinedTexts(texts(*job, kJobEndpointsAttribute)), row.endpoints);
    const json::Object service = testing_support::parseObject(row.service);
    // The type is recorded as the Service states it, even for ExternalName, which gives no hosts.
    EXPECT_EQ(boost::any_cast<std::string>(job->pluginData[kServiceTypeAttribute]),
              json::Object(service)["spec"].getObject()["type"].getString());

    // The same Service again changes nothing.
    const std::string once = snapshot(*job);
    ASSERT_FALSE(applyText(job, row.service));
    EXPECT_EQ(snapshot(*job), once);
  }
}

TEST(ServiceFacts, ChangedPortsUpdateInPlaceAndReplaceEndpoints) {
  JobPtr job = jobWithPorts(R"([{"targetPort": 8787}, {"targetPort": 22, "publishedPort": 2222}])");
  ASSERT_FALSE(applyText(
      job,
      serviceText("ClusterIP", R"([{"targetPort": 8787, "port": 80, "protocol": "TCP"}])", "{}")));
  // Port 22 is not in the Service but already has a published port, so it gets an endpoint on the
  // Service's host as well.
  EXPECT_EQ(joinedTexts(texts(*job, kJobEndpointsAttribute)), "s1.ns:80,s1.ns:2222");
  ASSERT_FALSE(applyText(job, serviceText("NodePort",
                                          R"([{"targetPort": 8787, "port": 80, "nodePort": 31000,
                                           "protocol": "TCP"}])",
                                          "{}")));
  // The entry for 8787 goes from 80 to 31000 in its place instead of being appended again, and
  // port 22 keeps its 2222.
  EXPECT_EQ(job->toJson()["exposedPorts"].write(),
            R"([{"targetPort":8787,"publishedPort":31000,"protocol":"TCP"},)"
            R"({"targetPort":22,"publishedPort":2222,"protocol":"TCP"}])");
  EXPECT_EQ(joinedTexts(texts(*job, kServiceHostsAttribute)), "");
  EXPECT_EQ(joinedTexts(texts(*job, kJobEndpointsAttribute)), "");
  EXPECT_EQ(boost::any_cast<std::string>(job->pluginData[kServiceTypeAttribute]), "NodePort");
}

TEST(ServiceFacts, ReadErrorsLeaveTheJobUntouched) {
  const std::string port80 = R"([{"targetPort": 8787, "port": 80, "protocol": "TCP"}])";
  // Some rows fail only after a valid part, such as the good first port 81 before a bad second
  // one, or a good first ingress address. They catch code that writes to the job while it is still
  // reading. An empty loadBalancer object is accepted in AppliedTable as not provisioned yet, but
  // one with other members and no ingress is an error.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"no status", serviceText("ClusterIP", port80, "")},
      {"status not an object", serviceText("ClusterIP", port80, "[]")},
      {"no metadata", R"({"spec": {"type": "ClusterIP", "ports": []}, "status": {}})"},
      {"no namespace",
       R"({"metadata": {"name": "s"}, "spec": {"type": "ClusterIP", "ports": []}, "status": {}})"},
      {"name not a string",
       R"({"metadata": {"name": 1, "namespace": "n"}, "spec": {"type": "ClusterIP",
           "ports": []}, "status": {}})"},
      {"ports not an array", serviceText("ClusterIP", "{}", "{}")},
      {"no type", R"({"metadata": {"name": "s", "namespace": "n"}, "spec": {"ports": []},
                      "status": {}})"},
      {"named target port",
       serviceText("ClusterIP", R"([{"targetPort": "http", "port": 80, "protocol": "TCP"}])",
                   "{}")},
      {"NodePort without nodePort", serviceText("NodePort", port80, "{}")},
      {"no protocol", serviceText("ClusterIP", R"([{"targetPort": 1, "port": 2}])", "{}")},
      {"bad second port",
       serviceText("ClusterIP",
                   R"([{"targetPort": 8787, "port": 81, "protocol": "TCP"}, {"port": 2}])", "{}")},
      {"LoadBalancer without loadBalancer", serviceText("LoadBalancer", port80, "{}")},
      {"LoadBalancer without ingress",
       serviceText("LoadBalancer", port80, R"({"loadBalancer": {"x": 1}})")},
      {"ingress address not a string",
       serviceText("LoadBalancer", port80,
                   R"({"loadBalancer": {"ingress": [{"ip": "198.51.100.1"}, {"ip": 1}]}})")},
  };
  for (const auto& [what, service] : rows) {
    SCOPED_TRACE(what);
    // Facts of an earlier Service are there and must survive.
    JobPtr job = jobWithPorts(R"([{"targetPort": 8787}])");
    // Published port 1 differs from the 80 and 81 of the rows, so a partly applied Service would
    // show in the snapshot.
    ASSERT_FALSE(applyText(
        job,
        serviceText("ClusterIP", R"([{"targetPort": 8787, "port": 1, "protocol": "TCP"}])", "{}")));
    const std::string before = snapshot(*job);
    core::Error error = applyText(job, service);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.getName(), "JsonReadError");
    EXPECT_EQ(snapshot(*job), before);
  }
}

// The order is fixed: hosts outside, ports inside, so four hosts and two published ports give
// eight entries. The port without a published one is left out. A bare IPv6 address gets brackets
// to keep its colons apart from the port's, and one that has them already does not get a second
// pair.
TEST(ServiceFacts, EndpointsTable) {
  std::vector<ExposedPort> ports(3);
  ports[0].targetPort = 1;
  ports[1].targetPort = 2;
  ports[1].publishedPort = 20;
  ports[2].targetPort = 3;
  ports[2].publishedPort = 30;
  EXPECT_EQ(getJobEndpoints({"a", "fd00::1", "[fd00::2]", "b"}, ports),
            (Texts{"a:20", "a:30", "[fd00::1]:20", "[fd00::1]:30", "[fd00::2]:20", "[fd00::2]:30",
                   "b:20", "b:30"}));
  EXPECT_TRUE(getJobEndpoints({}, ports).empty());
  // A host alone is not enough; without a published port there is no endpoint.
  EXPECT_TRUE(getJobEndpoints({"a"}, {ports[0]}).empty());
}

// Two rules must hold for whatever parses: an error leaves the job exactly as it was, and a
// success leaves both lists present with one endpoint for each pair of host and published port.
TEST(ServiceFacts, RandomServicesGiveAnErrorOrAResultNeverACrash) {
  const Texts seeds = {
      serviceText("ClusterIP",
                  R"([{"name": "port0", "targetPort": 8787, "port": 80, "protocol": "TCP"},
                      {"targetPort": 9000, "port": 9000, "protocol": "UDP"}])",
                  "{}"),
      serviceText("NodePort",
                  R"([{"targetPort": 8787, "port": 80, "nodePort": 30080, "protocol": "TCP"}])",
                  R"({"loadBalancer": {}})"),
      serviceText("LoadBalancer", R"([{"targetPort": 8787, "port": 443, "protocol": "TCP"}])",
                  R"({"loadBalancer": {"ingress": [{"ip": "fd00::1", "hostname": "h.example"},
                                                   {"ip": "192.0.2.1"}]}})"),
  };
  // 2147483648 is one more than a signed 32-bit integer can hold, and 1e3 is a valid JSON number
  // written with an exponent.
  const Texts tokens = {"{}",         "[]",           "null",     "\"\"",         "0",      "-1",
                        "2147483648", "\"NodePort\"", "\"port\"", "\"nodePort\"", "\"ip\"", ":",
                        ",",          "\"status\"",   "1e3"};
  // Values of every kind for the members the reader looks at; most cases stay valid JSON.
  const Texts values = {
      "0",       "80",   "-1", "2147483648", "\"80\"", "\"\"", "\"fd00::1\"", "\"h.example\"",
      "\"TCP\"", "null", "{}", "[]",         "true",   "1.5"};
  // About one member in six is left out. The others end in a comma, so the caller must close the
  // object with a member of its own; the "x": 0 below does that and keeps the object valid even
  // when nothing else was produced.
  auto member = [&](testing_support::RandomInput& in, const std::string& name) {
    return in.oneIn(6) ? std::string() : "\"" + name + "\": " + in.pick(values) + ", ";
  };
  auto structured = [&](testing_support::RandomInput& in) {
    std::string ports = "[";
    // Counting down makes the comma simple: it follows an entry while i is above 1, so three
    // entries get two commas and an empty array gets none.
    for (std::size_t i = in.below(4); i > 0; --i) {
      ports += in.oneIn(8) ? in.pick(values)
                           : "{" + member(in, "targetPort") + member(in, "port") +
                                 member(in, "nodePort") + member(in, "protocol") + "\"x\": 0}";
      ports += i > 1 ? "," : "";
    }
    std::string ingress = "[";
    for (std::size_t i = in.below(3); i > 0; --i)
      ingress += "{" + member(in, "ip") + member(in, "hostname") + "\"x\": 0}" + (i > 1 ? "," : "");
    // The second draw happens only if the first fails, so roughly one case in eight has no status,
    // seven in 24 have an empty one and the rest carry the ingress list.
    const std::string status = in.oneIn(8)   ? ""
                               : in.oneIn(3) ? "{}"
                                             : R"({"loadBalancer": {"ingress": )" + ingress + "]}}";
    return serviceText(in.pick({"ClusterIP", "NodePort", "LoadBalancer", "Other", ""}), ports + "]",
                       status);
  };
  testing_support::forEachRandomInput(0x73657276696365ULL, [&](testing_support::RandomInput& in) {
    json::Object service;
    const std::string text = in.oneIn(2) ? structured(in) : in.mutate(in.pick(seeds), tokens);
    // parse() gives an error for invalid JSON, which says nothing about Services, so such a text
    // is dropped. That is why half of the cases are built from valid parts instead of mutated.
    if (service.parse(text))
      return;
    JobPtr job = jobWithPorts(R"([{"targetPort": 8787}, {"targetPort": 1, "publishedPort": 2}])");
    // The seeds are well-formed Services and must apply, so the random one meets a job that
    // already has a type, hosts and endpoints to lose.
    ASSERT_FALSE(applyText(job, in.pick(seeds)));
    const std::string before = snapshot(*job);
    if (applyServiceToJob(job, service)) {
      EXPECT_EQ(snapshot(*job), before);
      return;
    }
    // Ports are counted after the Service was applied, since it may have published 8787 or
    // appended new ones.
    std::size_t published = 0;
    for (const ExposedPort& port : job->exposedPorts)
      published += port.publishedPort ? 1 : 0;
    const Texts* hosts = texts(*job, kServiceHostsAttribute);
    const Texts* endpoints = texts(*job, kJobEndpointsAttribute);
    // Both lists must exist even for a type without hosts, where they are empty; the check also
    // has to stop the case before the pointers are used.
    ASSERT_TRUE(hosts != nullptr && endpoints != nullptr);
    // Two hosts and three published ports must give six endpoints, and no hosts must give none.
    EXPECT_EQ(endpoints->size(), hosts->size() * published);
  });
}

}  // namespace
}  // namespace job_launcher::impls::kubernetes
