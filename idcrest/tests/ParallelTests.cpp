// Parallel requests to the running program: creates that compete for one user name, 64
// creates at once (names differing only in letter case among them), 16 changes of one group
// at once, and, on PostgreSQL as root, fifty creates that each get a uid and a home
// directory of their own. Every answer is a success or a refusal of the client's request,
// and nothing a success reported is lost.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest::testing {
namespace {

namespace fs = std::filesystem;

// The answers of `count` creates sent at once, each with the body made for its index.
std::vector<HttpAnswer> createInParallel(const Client& client, int count,
                                         const std::function<std::string(int)>& body) {
  std::vector<HttpAnswer> answers(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      answers[static_cast<std::size_t>(i)] =
          client.send("POST", "/scim/v2/Users", kRequestKey, body(i));
    });
  for (auto& thread : threads)
    thread.join();
  return answers;
}

class ParallelCreates : public ::testing::TestWithParam<std::string> {};

TEST_P(ParallelCreates, OneUserNameIsCreatedOnce) {
  IDCREST_REQUIRE_ENGINE(GetParam());
  RunningService service(VX_PRODUCT_DB_FIXTURES, GetParam());
  ASSERT_TRUE(service.ready());
  const auto answers = createInParallel(
      service.client(), 20, [](int) { return userDoc(R"("userName":"contested","active":true)"); });
  int created = 0;
  int refused = 0;
  for (const HttpAnswer& answer : answers) {
    if (answer.status == 201)
      ++created;
    if (answer.status == 409 && jsonAt(answer.body, "/scimType") == "\"uniqueness\"")
      ++refused;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 19) << service.process().log();
  EXPECT_EQ(jsonAt(service.client().get("/scim/v2/Users", kRequestKey).body, "/totalResults"), "1");
}

// Sixty-four creates at once: eight of them want one name in different letter case, the
// others names of their own. One of the eight and every other is created, each once.
TEST_P(ParallelCreates, SixtyFourWritersLoseNothing) {
  IDCREST_REQUIRE_ENGINE(GetParam());
  RunningService service(VX_PRODUCT_DB_FIXTURES, GetParam());
  ASSERT_TRUE(service.ready());
  constexpr int kWriters = 64;
  const std::vector<std::string> cased = {"Shared", "shared", "SHARED", "sHaReD",
                                          "SHAred", "shaRED", "ShArEd", "sharED"};
  const auto nameOf = [&](int i) {
    return i < static_cast<int>(cased.size()) ? cased[static_cast<std::size_t>(i)]
                                              : "writer" + std::to_string(i);
  };
  const auto answers = createInParallel(service.client(), kWriters, [&](int i) {
    return userDoc(R"("userName":")" + nameOf(i) + R"(","active":true)");
  });
  // What was answered is what is stored: one listing holds every created user.
  const HttpAnswer listed = service.client().get("/scim/v2/Users?count=100", kRequestKey);
  std::map<std::string, std::string> stored;
  for (int i = 0; i < kWriters; ++i)
    stored[unquoted(jsonAt(listed.body, "/Resources/" + std::to_string(i) + "/id"))] =
        unquoted(jsonAt(listed.body, "/Resources/" + std::to_string(i) + "/userName"));
  int created = 0;
  int sharedCreated = 0;
  for (int i = 0; i < kWriters; ++i) {
    const HttpAnswer& answer = answers[static_cast<std::size_t>(i)];
    SCOPED_TRACE(nameOf(i) + ": " + answer.body);
    ASSERT_TRUE(answer.status == 201 || (answer.status >= 400 && answer.status < 500))
        << answer.status << answer.failure;
    if (answer.status != 201) {
      EXPECT_EQ(jsonAt(answer.body, "/scimType"), "\"uniqueness\"");
      EXPECT_LT(i, static_cast<int>(cased.size()));
      continue;
    }
    ++created;
    sharedCreated += i < static_cast<int>(cased.size()) ? 1 : 0;
    EXPECT_EQ(stored[unquoted(jsonAt(answer.body, "/id"))], nameOf(i));
  }
  EXPECT_EQ(sharedCreated, 1);
  EXPECT_EQ(created, kWriters - static_cast<int>(cased.size()) + 1);
  EXPECT_EQ(jsonAt(listed.body, "/totalResults"), std::to_string(created));
  // The one of the eight is found by its name in any letter case.
  const HttpAnswer found = service.client().get(
      "/scim/v2/Users?filter=" + queryEncode("userName eq \"sHARED\""), kRequestKey);
  EXPECT_EQ(jsonAt(found.body, "/totalResults"), "1") << found.body;
  EXPECT_EQ(service.tables().scalar("SELECT count(DISTINCT user_id) FROM licensed_users;"),
            std::to_string(created));
}

INSTANTIATE_TEST_SUITE_P(Engines, ParallelCreates, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

class ParallelChanges : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Engines, ParallelChanges, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Sixteen PATCHes of one group at once, each adding a member of its own and none with a
// precondition: each succeeds on the group as the ones before it left it, so every member
// is there at the end. One more with the version all of them started from is refused.
TEST_P(ParallelChanges, SixteenPatchesOfOneGroupKeepEveryMember) {
  IDCREST_REQUIRE_ENGINE(GetParam());
  RunningService service(VX_PRODUCT_DB_FIXTURES, GetParam());
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  constexpr int kPatches = 16;
  std::vector<std::string> members;
  for (int i = 0; i < kPatches; ++i)
    members.push_back(createdId(
        client.send("POST", "/scim/v2/Users", kRequestKey,
                    userDoc(R"("userName":"member)" + std::to_string(i) + R"(","active":true)"))));
  const HttpAnswer group =
      client.send("POST", "/scim/v2/Groups", kRequestKey, groupDoc(R"("displayName":"Busy")"));
  const std::string target = "/scim/v2/Groups/" + createdId(group);
  const std::string startingTag = group.header("ETag");
  std::vector<HttpAnswer> answers(kPatches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPatches; ++i)
    threads.emplace_back([&, i] {
      answers[static_cast<std::size_t>(i)] = client.request(
          "PATCH", target, {authorization(kRequestKey), "Content-Type: application/scim+json"},
          std::string(R"({"schemas":[")") + kPatchOpSchema +
              R"("],"Operations":[{"op":"add","path":"members","value":[{"value":")" +
              members[static_cast<std::size_t>(i)] + R"("}]}]})");
    });
  for (auto& thread : threads)
    thread.join();
  for (const HttpAnswer& answer : answers)
    EXPECT_EQ(answer.status, 200) << answer.body << answer.failure << service.process().log();
  const HttpAnswer final = client.get(target, kRequestKey);
  std::set<std::string> held;
  for (int i = 0; i < kPatches; ++i) {
    const std::string value =
        unquoted(jsonAt(final.body, "/members/" + std::to_string(i) + "/value"));
    if (!value.empty())
      held.insert(value);
  }
  EXPECT_EQ(held, std::set<std::string>(members.begin(), members.end())) << final.body;
  const HttpAnswer stale = client.request(
      "PATCH", target,
      {authorization(kRequestKey), "Content-Type: application/scim+json",
       "If-Match: " + startingTag},
      std::string(R"({"schemas":[")") + kPatchOpSchema +
          R"("],"Operations":[{"op":"replace","path":"displayName","value":"Late"}]})");
  EXPECT_EQ(stale.status, 412) << stale.body;
}

// Another program holds the group's row in a transaction of its own while a PATCH arrives: the
// PATCH waits for it (SQLite's write lock), or fails to serialize against it (PostgreSQL) and
// is made again; either way it succeeds once the other commits, and both changes stay.
TEST_P(ParallelChanges, AnotherWriterHoldingTheRow) {
  IDCREST_REQUIRE_ENGINE(GetParam());
  RunningService service(VX_PRODUCT_DB_FIXTURES, GetParam());
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  const HttpAnswer group =
      client.send("POST", "/scim/v2/Groups", kRequestKey, groupDoc(R"("displayName":"Held")"));
  const std::string uuid = createdId(group);
  ProductTables& tables = service.tables();
  const bool postgres = tables.pg() != nullptr;
  const std::string marker = service.homeRoot() + "/holding";
  // The other writer changes the row, says so, and commits half a second later.
  const std::string held =
      postgres
          ? "BEGIN ISOLATION LEVEL SERIALIZABLE; UPDATE groups SET gid = gid + 1 WHERE uuid = '" +
                uuid + "';\n\\! touch " + marker + "\nSELECT pg_sleep(0.5); COMMIT;"
          : "BEGIN IMMEDIATE; UPDATE groups SET gid = gid + 1 WHERE uuid = '" + uuid +
                "';\n.shell touch " + marker + "\n.shell sleep 0.5\nCOMMIT;";
  std::thread other([&] { tables.exec(held); });
  ASSERT_TRUE(core::testing::waitUntil([&] { return fs::exists(marker); }));
  const HttpAnswer patched = client.request(
      "PATCH", "/scim/v2/Groups/" + uuid,
      {authorization(kRequestKey), "Content-Type: application/scim+json"},
      std::string(R"({"schemas":[")") + kPatchOpSchema +
          R"("],"Operations":[{"op":"replace","path":"displayName","value":"Kept"}]})");
  other.join();
  EXPECT_EQ(patched.status, 200) << patched.body << service.process().log();
  EXPECT_EQ(tables.scalar("SELECT display_name FROM groups WHERE uuid = '" + uuid + "';"), "Kept");
  EXPECT_EQ(unquoted(jsonAt(client.get("/scim/v2/Groups/" + uuid, kRequestKey).body,
                            "/" + std::string(kGroupExtensionURN) + "/posixGroupId")),
            tables.scalar("SELECT gid FROM groups WHERE uuid = '" + uuid + "';"));
  if (postgres) {
    EXPECT_NE(service.process().log().find("INFO Retrying change"), std::string::npos)
        << service.process().log();
  }
}

// The names below the directory, recursively, relative to it.
std::set<std::string> treeOf(const fs::path& directory) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto entry = fs::recursive_directory_iterator(directory, ec);
       entry != fs::recursive_directory_iterator(); entry.increment(ec))
    names.insert(fs::relative(entry->path(), directory).string());
  return names;
}

TEST(ParallelCreatesOnPostgres, FiftyUsersGetUidsAndHomes) {
  VX_REQUIRE_ROOT();
  IDCREST_REQUIRE_ENGINE(std::string("postgresql"));
  RunningService service(
      VX_PRODUCT_DB_FIXTURES, "postgresql",
      {{{"HALVERY_MKHOMEDIR", "1"}, {"HALVERY_MIN_USER_ID", std::to_string(kFixtureMinimumId)}},
       {}});
  ASSERT_TRUE(service.ready());
  constexpr int kUsers = 50;
  const auto answers = createInParallel(service.client(), kUsers, [](int i) {
    return userDoc(R"("userName":"parallel)" + std::to_string(i) + R"(","active":true)");
  });
  const std::set<std::string> skeleton = treeOf("/etc/skel");
  std::set<std::int64_t> uids;
  std::set<std::string> homes;
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE("user " + std::to_string(i));
    const HttpAnswer& answer = answers[static_cast<std::size_t>(i)];
    ASSERT_EQ(answer.status, 201) << answer.body << answer.failure;
    const std::int64_t uid = std::stoll(jsonAt(answer.body, userExtensionPointer("posixUserId")));
    EXPECT_GE(uid, kFixtureMinimumId);
    uids.insert(uid);
    const std::string home = unquoted(jsonAt(answer.body, userExtensionPointer("homeDirectory")));
    EXPECT_EQ(home, service.homeRoot() + "/parallel" + std::to_string(i));
    homes.insert(fs::path(home).filename().string());
    struct stat info {};
    ASSERT_EQ(::stat(home.c_str(), &info), 0) << home;
    EXPECT_EQ(static_cast<std::int64_t>(info.st_uid), uid);
    EXPECT_EQ(treeOf(home), skeleton);
    for (const std::string& name : skeleton) {
      struct stat copied {};
      ASSERT_EQ(::lstat((fs::path(home) / name).c_str(), &copied), 0) << name;
      EXPECT_EQ(static_cast<std::int64_t>(copied.st_uid), uid) << name;
    }
  }
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(kUsers));
  // Nothing but the fifty homes was left under the root.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(service.homeRoot()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, homes);
}

}  // namespace
}  // namespace idcrest::testing
