// Groups of many members through the built service, on both engines: a group of 4,000 members
// is created, read (with the read-only token too, as the host's name service reads it) and
// found by a filter no index answers; a group is changed by PATCH: 2,000 members added to a
// group that has none, then one more, then one removed and one's display renamed. Each answer
// holds exactly the members it should, and the tables hold them once. (What each costs, at
// 400, 4,000 and 10,000 members: benchmarks/idcrest/group-load. Here the sizes keep each
// request within a few seconds in a sanitizer's build on two busy cores, well inside the
// request's deadline: a PATCH of 4,000 members there took 2.8 s alone and three times that
// beside the rest of the tests.)

#include <string>

#include <gtest/gtest.h>

#include <testing/TestPaths.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest {
namespace {

using testing::HttpAnswer;
using testing::jsonAt;
using testing::kPatchOpSchema;
using testing::kRequestKey;
using testing::kUserToken;
using testing::parseJson;
using testing::queryEncode;
using testing::RunningService;

constexpr int kMembers = 4000;
constexpr int kPatched = 2000;
// Users 1 to kUsers; the last is in no group at first.
constexpr int kUsers = kMembers + 1;

// "[{"value":"first"},...,{"value":"last"}]" for the user ids first..last.
std::string memberList(int first, int last) {
  std::string list = "[";
  for (int id = first; id <= last; ++id)
    list += (id == first ? "" : ",") + std::string(R"({"value":")") + std::to_string(id) + "\"}";
  return list + "]";
}

std::size_t membersIn(const std::string& body, const std::string& pointer = "/members") {
  const rapidjson::Document document = parseJson(body);
  const rapidjson::Value* members = rapidjson::Pointer(pointer.c_str()).Get(document);
  return members != nullptr && members->IsArray() ? members->Size() : 0;
}

class LargeGroups : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Engines, LargeGroups, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_P(LargeGroups, ThousandsOfMembersAreReadFoundAndPatched) {
  IDCREST_REQUIRE_ENGINE(GetParam());
  RunningService::Setup setup;
  setup.env["HALVERY_MIN_GROUP_ID"] = "200000";
  RunningService service(VX_PRODUCT_DB_FIXTURES, GetParam(), setup);
  ASSERT_TRUE(service.ready());
  const bool pg = GetParam() == "postgresql";
  service.tables().exec(
      pg ? "INSERT INTO licensed_users (id, user_name, user_id, posix_name) SELECT i, 'user' || i, "
           "70000 + i, 'user' || i FROM generate_series(1, " +
               std::to_string(kUsers) + ") AS i;"
         : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(kUsers) +
               ") INSERT "
               "INTO licensed_users (id, user_name, user_id, posix_name) SELECT i, 'user' || i, "
               "70000 "
               "+ i, 'user' || i FROM n;");
  const testing::Client client = service.client();

  const HttpAnswer made = client.send(
      "POST", "/scim/v2/Groups", kRequestKey,
      testing::groupDoc(R"("displayName":"Everyone","members":)" + memberList(1, kMembers)));
  ASSERT_EQ(made.status, 201) << made.body.substr(0, 300);
  EXPECT_EQ(membersIn(made.body), static_cast<std::size_t>(kMembers));
  const std::string id = testing::unquoted(jsonAt(made.body, "/id"));

  for (const char* token : {kRequestKey, kUserToken}) {
    const HttpAnswer read = client.get("/scim/v2/Groups/" + id, token);
    ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
    EXPECT_EQ(membersIn(read.body), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(membersIn(read.body, "/" + std::string(kGroupExtensionURN) + "/members"),
              static_cast<std::size_t>(kMembers));
  }
  const HttpAnswer found =
      client.get("/scim/v2/Groups?filter=" +
                     queryEncode(R"(displayName co "very" and members.value eq "3999")"),
                 kRequestKey);
  ASSERT_EQ(found.status, 200) << found.body.substr(0, 300);
  EXPECT_EQ(jsonAt(found.body, "/totalResults"), "1");
  EXPECT_EQ(membersIn(found.body, "/Resources/0/members"), static_cast<std::size_t>(kMembers));

  const HttpAnswer empty = client.send("POST", "/scim/v2/Groups", kRequestKey,
                                       testing::groupDoc(R"("displayName":"Filled")"));
  ASSERT_EQ(empty.status, 201) << empty.body;
  const std::string filled = "/scim/v2/Groups/" + testing::unquoted(jsonAt(empty.body, "/id"));
  auto patch = [&](const std::string& operation) {
    return client.send(
        "PATCH", filled, kRequestKey,
        R"({"schemas":[")" + kPatchOpSchema + R"("],"Operations":[)" + operation + "]}");
  };
  struct Row {
    std::string name;
    std::string operation;
    std::size_t members;
  };
  const Row rows[] = {
      {"all of them", R"({"op":"add","path":"members","value":)" + memberList(1, kPatched) + "}",
       kPatched},
      {"one more",
       R"({"op":"add","path":"members","value":[{"value":")" + std::to_string(kUsers) + "\"}]}",
       kPatched + 1},
      {"one less", R"({"op":"remove","path":"members[value eq \"1000\"]"})", kPatched},
      {"a display of one's own",
       R"({"op":"replace","path":"members[value eq \"7\"].display","value":"Seven"})", kPatched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpAnswer patched = patch(row.operation);
    ASSERT_EQ(patched.status, 200) << patched.body.substr(0, 300);
    EXPECT_EQ(membersIn(patched.body), row.members);
  }
  const std::string internal =
      service.tables().scalar("SELECT id FROM groups WHERE display_name = 'Filled';");
  EXPECT_EQ(service.tables().scalar(
                "SELECT count(*) FROM groups_licensed_users WHERE group_id = " + internal + ";"),
            std::to_string(kPatched));
  EXPECT_EQ(service.tables().scalar("SELECT count(*) FROM groups_licensed_users WHERE group_id = " +
                                    internal + " AND user_id = 1000;"),
            "0");
  EXPECT_EQ(service.tables().scalar("SELECT display FROM groups_licensed_users WHERE group_id = " +
                                    internal + " AND user_id = 7;"),
            "Seven");
}

}  // namespace
}  // namespace idcrest
