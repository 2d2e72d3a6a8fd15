// Parallel requests to the running program: creates that compete for one user name, and, on
// PostgreSQL as root, fifty creates that each get a uid and a home directory of their own.

#include <sys/stat.h>

#include <filesystem>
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

INSTANTIATE_TEST_SUITE_P(Engines, ParallelCreates, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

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
