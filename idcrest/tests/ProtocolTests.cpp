// A SCIM protocol check of the running program on each engine: media type, list and error
// messages, paging, sorting, projections, filters and status codes, with every User, Group
// and list body also read by an independent SCIM implementation (testing/scim-check), which
// also says which users each filter selects.

#include <set>

#include <gtest/gtest.h>

#include <testing/ScimCheck.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest::testing {
namespace {

const std::string kListSchema = "\"urn:ietf:params:scim:api:messages:2.0:ListResponse\"";
const std::string kErrorSchema = "\"urn:ietf:params:scim:api:messages:2.0:Error\"";

// The ids of a list answer's resources, in order.
std::vector<std::string> idsOf(const std::string& list) {
  std::vector<std::string> ids;
  for (int i = 0;; ++i) {
    const std::string id = jsonAt(list, "/Resources/" + std::to_string(i) + "/id");
    if (id.empty())
      return ids;
    ids.push_back(unquoted(id));
  }
}

class Protocol : public ::testing::TestWithParam<std::string> {};

TEST_P(Protocol, AnswersAsScimClientsExpect) {
  VX_REQUIRE_SCIM_CHECK(VX_SCIM_CHECK);
  IDCREST_REQUIRE_ENGINE(GetParam());
  RunningService service(VX_PRODUCT_DB_FIXTURES, GetParam());
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  // Bodies for the cross-check: each question names the schema of the body.
  std::vector<std::string> questions;
  auto check = [&](const std::string& kind, const HttpAnswer& answer) {
    EXPECT_EQ(answer.header("Content-Type"), "application/scim+json");
    if (jsonAt(answer.body, "/schemas/0") == kListSchema)
      questions.push_back(R"({"of":")" + kind + R"(","list":)" + answer.body + "}");
    else
      questions.push_back(R"({"validate":")" + kind + R"(","resource":)" + answer.body + "}");
  };

  struct Person {
    std::string userName;
    std::string displayName;
    bool active;
    std::string email;
    std::string emailType;
  };
  const std::vector<Person> people = {{"alice", "Alice Archer", true, "alice@example.com", "work"},
                                      {"bob", "Bob Baker", true, "bob@example.com", "work"},
                                      {"carol", "Carol Cooper", false, "carol@example.org", "work"},
                                      {"dave", "Dave Archer", true, "dave@example.net", "work"}};
  std::vector<std::string> ids;
  for (const Person& person : people) {
    const HttpAnswer created = client.send(
        "POST", "/scim/v2/Users", kRequestKey,
        userDoc(R"("userName":")" + person.userName + R"(","displayName":")" + person.displayName +
                R"(","active":)" + (person.active ? "true" : "false") + R"(,"emails":[{"value":")" +
                person.email + R"(","type":")" + person.emailType + R"(","primary":true}])"));
    ASSERT_EQ(created.status, 201) << created.body;
    check("User", created);
    ids.push_back(unquoted(jsonAt(created.body, "/id")));
  }
  const HttpAnswer group = client.send("POST", "/scim/v2/Groups", kRequestKey,
                                       groupDoc(R"("displayName":"Archers","members":[{"value":")" +
                                                ids[0] + R"("},{"value":")" + ids[3] + R"("}])"));
  ASSERT_EQ(group.status, 201) << group.body;
  check("Group", group);
  const std::string groupId = unquoted(jsonAt(group.body, "/id"));
  EXPECT_EQ(jsonAt(group.body, "/members/1/value"), "\"" + ids[3] + "\"");
  const HttpAnswer gotGroup = client.get("/scim/v2/Groups/" + groupId, kRequestKey);
  EXPECT_EQ(gotGroup.status, 200);
  check("Group", gotGroup);
  const HttpAnswer groups = client.get("/scim/v2/Groups", kRequestKey);
  EXPECT_EQ(jsonAt(groups.body, "/totalResults"), "1");
  check("Group", groups);

  const HttpAnswer all = client.get("/scim/v2/Users", kRequestKey);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(jsonAt(all.body, "/schemas"), "[" + kListSchema + "]");
  EXPECT_EQ(jsonAt(all.body, "/totalResults"), "4");
  EXPECT_EQ(jsonAt(all.body, "/itemsPerPage"), "4");
  check("User", all);

  // Paging, sorting and projections.
  struct Listing {
    std::string query;
    std::vector<std::string> expected;  // ids, in order when `ordered`
    bool ordered;
    std::string total;
    std::string startIndex;
  };
  const std::vector<Listing> listings = {
      {"sortBy=userName&sortOrder=descending", {ids[3], ids[2], ids[1], ids[0]}, true, "4", "0"},
      {"sortBy=displayName", {ids[0], ids[1], ids[2], ids[3]}, true, "4", "0"},
      {"sortBy=userName&startIndex=2&count=2", {ids[1], ids[2]}, true, "4", "2"},
      {"startIndex=4&count=10&sortBy=userName", {ids[3]}, true, "4", "4"},
      {"count=0", {}, true, "4", "1"},
  };
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.query);
    const HttpAnswer answer = client.get("/scim/v2/Users?" + listing.query, kRequestKey);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(idsOf(answer.body), listing.expected);
    EXPECT_EQ(jsonAt(answer.body, "/totalResults"), listing.total);
    EXPECT_EQ(jsonAt(answer.body, "/startIndex"), listing.startIndex);
    EXPECT_EQ(jsonAt(answer.body, "/itemsPerPage"), std::to_string(listing.expected.size()));
    check("User", answer);
  }
  const HttpAnswer projected =
      client.get("/scim/v2/Users/" + ids[1] + "?attributes=userName,emails.value", kRequestKey);
  EXPECT_EQ(projected.body, R"({"schemas":[")" + kCoreUserSchema + R"(",")" + kUserExtensionURN +
                                R"("],"id":")" + ids[1] +
                                R"(","userName":"bob","emails":[{"value":"bob@example.com"}]})");
  check("User", projected);
  const HttpAnswer excluded = client.get(
      "/scim/v2/Users?excludedAttributes=emails,meta&filter=" + queryEncode("userName eq \"bob\""),
      kRequestKey);
  EXPECT_EQ(jsonAt(excluded.body, "/Resources/0/emails"), "");
  EXPECT_EQ(jsonAt(excluded.body, "/Resources/0/meta"), "");
  EXPECT_EQ(jsonAt(excluded.body, "/Resources/0/displayName"), "\"Bob Baker\"");
  check("User", excluded);

  // Filters: the service's answers against what the cross-check selects from the full list.
  const std::vector<std::string> filters = {
      R"(userName eq "bob")",
      R"(userName co "a")",
      R"(displayName sw "Dave")",
      R"(displayName pr)",
      R"(emails.value ew "@example.com")",
      R"(active eq false)",
      R"((userName sw "a" or displayName co "Archer") and active eq true)",
      R"(userName eq "carol" or not (active eq false) and displayName sw "B")",
  };
  // The core attributes the filters name; the other implementation does not read the
  // extension's member name (its URN holds a ".").
  std::string resources = "[";
  for (int i = 0; i < 4; ++i) {
    const std::string at = "/Resources/" + std::to_string(i) + "/";
    std::string members;
    for (const char* name : {"id", "userName", "displayName", "active", "emails"}) {
      const std::string value = jsonAt(all.body, at + name);
      if (!value.empty())
        members += (members.empty() ? "\"" : ",\"") + std::string(name) + "\":" + value;
    }
    resources += (i > 0 ? ",{" : "{") + members + "}";
  }
  resources += "]";
  std::string filterQuestion = R"({"filters":[)";
  for (std::size_t i = 0; i < filters.size(); ++i)
    filterQuestion += (i > 0 ? "," : "") + jsonString(filters[i]);
  filterQuestion += R"(],"resources":)" + resources + "}";
  const std::string matches = testing_support::askScimCheck(VX_SCIM_CHECK, filterQuestion);
  const std::vector<std::string> listed = idsOf(all.body);
  for (std::size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE(filters[i]);
    std::set<std::string> expected;
    for (int k = 0;; ++k) {
      const std::string index =
          jsonAt(matches, "/matches/" + std::to_string(i) + "/" + std::to_string(k));
      if (index.empty())
        break;
      expected.insert(listed.at(std::stoul(index)));
    }
    const HttpAnswer answer =
        client.get("/scim/v2/Users?filter=" + queryEncode(filters[i]), kRequestKey);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const std::vector<std::string> found = idsOf(answer.body);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
    EXPECT_EQ(jsonAt(answer.body, "/totalResults"), std::to_string(expected.size()));
    check("User", answer);
  }

  // Texts compare without regard to case unless the attribute is case-exact (the other
  // implementation, reading plain objects, does not know which are).
  EXPECT_EQ(idsOf(client
                      .get("/scim/v2/Users?sortBy=userName&filter=" +
                               queryEncode(R"(displayName co "ARCHER" or userName eq "BOB")"),
                           kRequestKey)
                      .body),
            (std::vector<std::string>{ids[0], ids[1], ids[3]}));

  // Status codes and error messages.
  const HttpAnswer got = client.get("/scim/v2/Users/" + ids[0], kRequestKey);
  EXPECT_EQ(got.status, 200);
  check("User", got);
  struct Failure {
    std::string name;
    HttpAnswer answer;
    int status;
    std::string scimType;
  };
  const std::vector<Failure> failures = {
      {"unknown id", client.get("/scim/v2/Users/999999", kRequestKey), 404, "notFound"},
      {"unknown group",
       client.get("/scim/v2/Groups/00000000-0000-4000-8000-000000000000", kRequestKey), 404,
       "notFound"},
      {"taken user name",
       client.send("POST", "/scim/v2/Users", kRequestKey, userDoc(R"("userName":"alice")")), 409,
       "uniqueness"},
      {"stale version",
       client.send("PUT", "/scim/v2/Users/" + ids[1], kRequestKey, userDoc(R"("userName":"bobby")"),
                   {"If-Match: W/\"stale\""}),
       412, "conflict"},
      {"bad filter", client.get("/scim/v2/Users?filter=" + queryEncode("userName eq"), kRequestKey),
       400, "invalidFilter"},
      {"bad paging", client.get("/scim/v2/Users?startIndex=0", kRequestKey), 400, "invalidSyntax"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    EXPECT_EQ(failure.answer.status, failure.status) << failure.answer.body;
    EXPECT_EQ(failure.answer.header("Content-Type"), "application/scim+json");
    EXPECT_EQ(jsonAt(failure.answer.body, "/schemas"), "[" + kErrorSchema + "]");
    // A number, as the service writes it.
    EXPECT_EQ(jsonAt(failure.answer.body, "/status"), std::to_string(failure.status));
    EXPECT_EQ(jsonAt(failure.answer.body, "/scimType"), "\"" + failure.scimType + "\"");
  }
  const HttpAnswer deleteLocked =
      client.request("DELETE", "/scim/v2/Users/" + ids[2], {authorization(kRequestKey)});
  EXPECT_EQ(deleteLocked.status, 204) << deleteLocked.body;
  EXPECT_EQ(client.get("/scim/v2/Users/" + ids[2], kRequestKey).status, 404);
  EXPECT_EQ(
      client.request("DELETE", "/scim/v2/Groups/" + groupId, {authorization(kRequestKey)}).status,
      204);

  // Everything the service answered with a User, Group or list body, read by the other
  // implementation in one run.
  std::string batch = "[";
  for (std::size_t i = 0; i < questions.size(); ++i)
    batch += (i > 0 ? "," : "") + questions[i];
  batch += "]";
  const std::string replies = testing_support::askScimCheck(VX_SCIM_CHECK, batch);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    SCOPED_TRACE(questions[i]);
    EXPECT_EQ(jsonAt(replies, "/" + std::to_string(i) + "/ok"), "true")
        << jsonAt(replies, "/" + std::to_string(i) + "/error");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Protocol, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace idcrest::testing
