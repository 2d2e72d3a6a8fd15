/*
 * Pins down the text forms of session identity: a user id becomes a five-digit hexadecimal part,
 * that part and an eight-digit id form a ProjectId, and a project with a session id forms a
 * SessionScope, which is written into storage keys and URLs and read back from URLs. Expected
 * values are mostly literal strings, so a change of format shows up as a failure. The minimum user
 * id lives in an environment variable with a fallback, state shared between tests, so the tests
 * that change it run in a fixture that resets both.
 */
#include <core/r_util/SessionContext.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/system/Environment.hpp>

#include <testing/LogCapture.hpp>

namespace core::r_util {
namespace {

using core::log::LogLevel;
using test_support::LogCapture;

// Used where no user id is passed and the user part comes from the running process, so the
// expected value cannot be written out.
std::string myUserPart() {
  return projectUserPart(static_cast<std::uint32_t>(::geteuid()));
}

bool isLowerHexId(const std::string& id) {
  return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Restores the minimum-user-id variable and the fallback when a test ends.
class MinimumUserId : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value must be saved before the variable is removed; each test then starts without an
    // inherited minimum.
    saved_ = core::system::getenv(kMinimumUserIdVariable);
    core::system::unsetenv(kMinimumUserIdVariable);
  }
  void TearDown() override {
    // At zero, nothing is subtracted from a user id.
    setDefaultMinimumUserId(0);
    if (saved_.empty())
      core::system::unsetenv(kMinimumUserIdVariable);
    else
      core::system::setenv(kMinimumUserIdVariable, saved_);
  }

 private:
  // Empty stands for a variable that was not set, so TearDown removes it instead of setting it.
  std::string saved_;
};

TEST_F(MinimumUserId, UserParts) {
  // An id above 0xFFFFF has the minimum subtracted before hashing: 2000000 with a minimum of
  // 1000000 is hashed as 1000000 and gives c4b40, while without a usable minimum it is hashed
  // whole and gives 89680. A leading plus sign is accepted, and text that is not a number counts
  // as no minimum.
  struct Case {
    std::uint32_t userId;
    const char* variable;  // nullptr: unset
    const char* userPart;
  } cases[] = {
      {1000, nullptr, "81388"},
      {0, nullptr, "00000"},
      {1048575, "1000", "cfffb"},  // at or below 0xFFFFF: never reduced
      {2000000, "1000000", "c4b40"},
      {2000000, "+1000000", "c4b40"},
      {2000000, "3000000", "89680"},  // below the minimum: hashed as it is
      {2000000, "not a number", "89680"},
      // 0xFFFFE above the minimum is still reduced (to 1048574), 0xFFFFF above is not.
      {2048574, "1000000", "9fff6"},
      {2048575, "1000000", "94b3b"},
  };
  for (const auto& c : cases) {
    if (c.variable)
      core::system::setenv(kMinimumUserIdVariable, c.variable);
    else
      core::system::unsetenv(kMinimumUserIdVariable);
    EXPECT_EQ(projectUserPart(c.userId), c.userPart)
        << c.userId << " " << (c.variable ? c.variable : "(unset)");
  }
}

TEST_F(MinimumUserId, FallbackAppliesOnlyWithoutTheVariable) {
  setDefaultMinimumUserId(1000000);
  EXPECT_EQ(projectUserPart(2000000), "c4b40");
  // An empty variable counts as unset and leaves the fallback in force. The 3000000 set next
  // overrides the fallback and, being above the id, causes no subtraction.
  core::system::setenv(kMinimumUserIdVariable, "");
  EXPECT_EQ(projectUserPart(2000000), "c4b40");
  core::system::setenv(kMinimumUserIdVariable, "3000000");
  EXPECT_EQ(projectUserPart(2000000), "89680");
}

TEST(ProjectIdTest, FromText) {
  // Thirteen characters split into five for the user and eight for the project.
  ProjectId full("0a1b2abcdef12");
  EXPECT_EQ(full.userId(), "0a1b2");
  EXPECT_EQ(full.id(), "abcdef12");
  EXPECT_EQ(full.asString(), "0a1b2abcdef12");

  // Nine characters fit neither accepted length, so both parts stay empty.
  ProjectId nine("0a1b2abcd");
  EXPECT_EQ(nine.userId(), "");
  EXPECT_EQ(nine.id(), "");

  ProjectId eight("abcdef12");
  EXPECT_EQ(eight.id(), "abcdef12");
  EXPECT_EQ(eight.userId(), myUserPart());
}

TEST(ProjectIdTest, FromTextAndUserId) {
  // The numeric user id replaces the part in the text, so 0a1b2 becomes 81388. As 1000 is below
  // 0xFFFFF, no configured minimum can alter that value.
  ProjectId full("0a1b2abcdef12", 1000);
  EXPECT_EQ(full.id(), "abcdef12");
  EXPECT_EQ(full.userId(), "81388");

  ProjectId eight("abcdef12", 0);
  EXPECT_EQ(eight.id(), "abcdef12");
  EXPECT_EQ(eight.userId(), "00000");

  // Text of an unusable length leaves the id empty, but the user part is still filled in.
  ProjectId other("abc", 1000);
  EXPECT_EQ(other.id(), "");
  EXPECT_EQ(other.userId(), "81388");
}

TEST(SessionIds, NeverReserved) {
  const std::vector<std::string>& reserved = reservedSessionIds();
  // The indexing below and the expected twelve calls both depend on eleven entries, so a different
  // count stops the test here.
  ASSERT_EQ(reserved.size(), 11u);
  // The source first yields every reserved id (some in upper case, which is lowered), then
  // a short and a long id.
  std::deque<std::string> draws(reserved.begin(), reserved.end());
  draws[0] = "A1F03C52";
  draws[5] = "0C7B35F2";
  draws.push_back("ABC");
  draws.push_back("0123456789");
  int calls = 0;
  auto source = [&]() {
    ++calls;
    std::string next = draws.front();
    draws.pop_front();
    return next;
  };
  // Eleven draws are rejected as reserved and the twelfth is accepted: ABC is lowered and padded
  // on the left with f to eight characters. The next draw, 0123456789, is cut to its first eight.
  EXPECT_EQ(generateSessionId(source), "fffffabc");
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(generateSessionId(source), "01234567");

  // An id already in a caller's list is drawn again.
  std::deque<std::string> more = {"11111111", "22222222"};
  auto second = [&]() {
    std::string next = more.front();
    more.pop_front();
    return next;
  };
  EXPECT_EQ(generateUnusedId({"11111111"}, second), "22222222");

  // The real source.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generateSessionId();
    EXPECT_TRUE(isLowerHexId(id)) << id;
    EXPECT_EQ(std::find(reserved.begin(), reserved.end(), id), reserved.end()) << id;
    seen.insert(id);
  }
  // Random ids may repeat, so up to nine duplicates in 200 draws are tolerated.
  EXPECT_GT(seen.size(), 190u);
}

TEST(SessionScopeTest, FixedScopesAndKinds) {
  // An unknown kind such as Emacs falls back to the no-project scope. The last row spells out
  // 81388 in its text so that it meets the same user part check as the rows built from user 1000.
  struct Case {
    SessionScope scope;
    const char* projectId;
    const char* kind;
  } cases[] = {
      {SessionScope::forNoProject("s1", 1000), kProjectNoneId, "Vexmoor"},
      {SessionScope::forJupyterLab("s1", 1000), kProjectJupyterLabId, "JupyterLab"},
      {SessionScope::forJupyterNotebook("s1", 1000), kProjectJupyterNotebookId, "Jupyter Notebook"},
      {SessionScope::forVSCode("s1", 1000), kProjectVSCodeId, "VS Code"},
      {SessionScope::forCorvane("s1", 1000), kProjectCorvaneId, "Corvane"},
      {SessionScope::forKind("s1", "VS Code", 1000), kProjectVSCodeId, "VS Code"},
      {SessionScope::forKind("s1", "Emacs", 1000), kProjectNoneId, "Vexmoor"},
      {SessionScope(ProjectId("81388" + std::string(kProjectSecondFixedId)), "s1"),
       kProjectSecondFixedId, "Vexmoor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.scope.project().id(), c.projectId) << c.kind;
    EXPECT_EQ(c.scope.project().userId(), "81388") << c.kind;
    EXPECT_EQ(c.scope.id(), "s1");
    EXPECT_EQ(sessionKindName(c.scope), c.kind) << c.projectId;
  }
  EXPECT_TRUE(SessionScope::forJupyterLab("x").isJupyter());
  EXPECT_TRUE(SessionScope::forJupyterNotebook("x").isJupyter());
  EXPECT_FALSE(SessionScope::forVSCode("x").isJupyter());
  EXPECT_TRUE(SessionScope::forNoProject("x").isNoneProject());
  EXPECT_EQ(SessionScope::forCorvane("x").project().userId(), myUserPart());
}

TEST(SessionScopeTest, ForProjectPath) {
  int conversions = 0;
  auto convert = [&](const std::string& path) {
    ++conversions;
    EXPECT_EQ(path, "/home/a/p");
    return ProjectId("0a1b2abcdef12");
  };
  // The word none is recognized without a conversion, while the real path is converted exactly
  // once.
  SessionScope none = SessionScope::forProjectPath("none", "s1", convert);
  EXPECT_TRUE(none.isNoneProject());
  EXPECT_EQ(conversions, 0);
  SessionScope project = SessionScope::forProjectPath("/home/a/p", "s1", convert);
  EXPECT_EQ(project.project().asString(), "0a1b2abcdef12");
  EXPECT_EQ(conversions, 1);
}

TEST(SessionScopeTest, GetSessionScope) {
  {
    LogCapture capture;
    // An empty kind and Vexmoor keep the project but take the user part from the number passed in,
    // whereas JupyterLab ignores the project given. None of these calls may log.
    EXPECT_EQ(getSessionScope("", "s1", "0a1b2abcdef12", 1000).project().asString(),
              "81388abcdef12");
    EXPECT_EQ(getSessionScope("Vexmoor", "s1", "abcdef12", 0).project().asString(),
              "00000abcdef12");
    EXPECT_TRUE(getSessionScope("JupyterLab", "s1", "abcdef12", 1000).isJupyterLab());
    EXPECT_TRUE(capture.empty());
  }
  // The first capture ended with the block above, so the single line expected here comes from the
  // unknown kind, which is logged but still yields the project scope.
  LogCapture capture;
  SessionScope scope = getSessionScope("Emacs", "s1", "0a1b2abcdef12", 1000);
  EXPECT_EQ(scope.project().asString(), "81388abcdef12");
  EXPECT_EQ(scope.id(), "s1");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "Invalid session kind in getSessionScope: Emacs"));
}

TEST(SessionContextTest, StreamText) {
  // An empty project or session id is left out together with its dashes or brackets.
  struct Case {
    SessionContext context;
    const char* text;
  } cases[] = {
      {SessionContext("analyst", SessionScope(ProjectId("0a1b2abcdef12"), "12345678")),
       "analyst -- 0a1b2abcdef12 [12345678]"},
      {SessionContext("analyst"), "analyst"},
      {SessionContext("analyst", SessionScope(ProjectId(), "12345678")), "analyst [12345678]"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << c.context;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(SessionContextTest, StorageKeys) {
  const ProjectId project("0a1b2abcdef12");
  // The stem is -d without a scope and -ds with one. An empty session id drops the last segment,
  // so that key is also the path under which the project's sessions are stored.
  struct Case {
    SessionContext context;
    const char* key;
  } cases[] = {
      {SessionContext("analyst", SessionScope(project, "12345678")),
       "analyst-ds/0a1b2abcdef12/12345678"},
      {SessionContext("analyst"), "analyst-d"},
      {SessionContext("analyst", SessionScope(project, "")), "analyst-ds/0a1b2abcdef12"},
      // The two fixed no-project ids stand without their user part.
      {SessionContext("analyst", SessionScope::forNoProject("12345678", 1000)),
       "analyst-ds/a1f03c52/12345678"},
      {SessionContext("analyst", SessionScope(ProjectId(kProjectSecondFixedId, 1000), "12345678")),
       "analyst-ds/7d4e19b0/12345678"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sessionContextKey(c.context), c.key);
  // The first prefix is itself the start of the second, so matching on analyst-d also finds the
  // scoped keys.
  EXPECT_EQ(sessionScopePrefix("analyst"), "analyst-d");
  EXPECT_EQ(sessionScopesPrefix("analyst"), "analyst-ds");
}

TEST(SessionUrls, UrlPath) {
  EXPECT_EQ(sessionScopeUrlPath(SessionScope(ProjectId(), "12345678")), "/s/12345678/");
  EXPECT_EQ(sessionScopeUrlPath(SessionScope()), "/");
  // Project and session id are joined without a separator, so reading them back relies on fixed
  // lengths: 13 plus 8 gives 21 digits.
  EXPECT_EQ(sessionScopeUrlPath(SessionScope(ProjectId("0a1b2abcdef12"), "12345678")),
            "/s/0a1b2abcdef1212345678/");
  EXPECT_EQ(sessionUrl(SessionScope(ProjectId("0a1b2abcdef12"), "12345678"), ""),
            "/s/0a1b2abcdef1212345678/");
}

TEST(SessionUrls, Decompose) {
  const std::string ids = "0A1B2ABCDEF1212345678";  // upper-case hexadecimal matches too
  // withoutPrefix joins what stands before and after the match. In the files row, ?y=1 belongs to
  // the remaining path and query is empty; a query directly after the match is returned in query
  // and removed from the URL.
  struct Case {
    std::string url;
    const char* prefix;
    const char* withoutPrefix;
    const char* basePath;
    const char* query;
  } cases[] = {
      {"http://host/base/s/" + ids, "/s/0A1B2ABCDEF1212345678", "http://host/base/", "/base", ""},
      {"http://host/base/s/" + ids + "/", "/s/0A1B2ABCDEF1212345678/", "http://host/base/", "/base",
       ""},
      {"http://host/s/" + ids + "/files/x?y=1", "/s/0A1B2ABCDEF1212345678/",
       "http://host/files/x?y=1", "", ""},
      // The query belongs to the match; a relative URL has no base path.
      {"/base/p/" + ids + "/?a=b", "/p/0A1B2ABCDEF1212345678/", "/base/", "", "?a=b"},
  };
  for (const auto& c : cases) {
    SessionScope scope;
    // query starts with text so that the rows expecting an empty one prove that a match overwrites
    // it.
    std::string prefix, withoutPrefix, basePath, query = "untouched";
    decomposeSessionUrl(c.url, &scope, &prefix, &withoutPrefix, &basePath, &query);
    EXPECT_EQ(prefix, c.prefix) << c.url;
    EXPECT_EQ(withoutPrefix, c.withoutPrefix) << c.url;
    EXPECT_EQ(basePath, c.basePath) << c.url;
    EXPECT_EQ(query, c.query) << c.url;
    EXPECT_EQ(scope.project().userId(), "0A1B2") << c.url;
    EXPECT_EQ(scope.project().id(), "ABCDEF12") << c.url;
    EXPECT_EQ(scope.id(), "12345678") << c.url;
  }

  // Only the outputs that are given are filled.
  std::string prefix;
  decomposeSessionUrl("http://host/s/" + ids + "/", nullptr, &prefix, nullptr, nullptr, nullptr);
  EXPECT_EQ(prefix, "/s/0A1B2ABCDEF1212345678/");

  // No match: empty scope and prefix, the whole URL, and the query left alone.
  SessionScope scope(ProjectId("0a1b2abcdef12"), "x");
  std::string withoutPrefix, basePath = "old", query = "old";
  prefix = "old";
  // The first URL has 20 digits, one short of the 21 needed. The old values make it visible that
  // basePath is emptied too, while query is not.
  for (const std::string url : {"http://host/s/0a1b2abcdef121234567/", "http://host/x/"}) {
    decomposeSessionUrl(url, &scope, &prefix, &withoutPrefix, &basePath, &query);
    EXPECT_TRUE(scope.empty()) << url;
    EXPECT_EQ(prefix, "") << url;
    EXPECT_EQ(withoutPrefix, url);
    EXPECT_EQ(basePath, "");
    EXPECT_EQ(query, "old");
  }
}

TEST(SessionUrls, CreateNextToThePage) {
  const SessionScope scope(ProjectId("0a1b2abcdef12"), "12345678");
  {
    LogCapture capture;
    // The page's own session part marks where the new one goes, so base is kept and everything
    // after that part, here files/a and the query, is dropped.
    EXPECT_EQ(createSessionUrl("https://host/base/s/ffffffffffffffffffff0/files/a?b=c", scope),
              "https://host/base/s/0a1b2abcdef1212345678/");
    EXPECT_EQ(sessionUrl(scope, "https://host/s/ffffffffffffffffffff0"),
              "https://host/s/0a1b2abcdef1212345678/");
    EXPECT_TRUE(capture.empty());
  }
  LogCapture capture;
  // With no session part to replace, the whole path of the page is dropped and the new URL starts
  // at the host root.
  EXPECT_EQ(createSessionUrl("https://host/base/page", scope),
            "https://host/s/0a1b2abcdef1212345678/");
  EXPECT_TRUE(capture.contains(
      LogLevel::WARNING,
      "Attempted to create session url from non prefixed host page https://host/base/page"));
}

}  // namespace
}  // namespace core::r_util
