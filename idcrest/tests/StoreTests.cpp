/*
 * Runs the user and group stores against real SQLite and PostgreSQL tables, and checks the helpers
 * they use for retries, version tags and paged listings. The parameterized tests build request
 * resources from JSON, pass them through the stores, and compare the result both as a resource and
 * as rows read with plain SQL. The fixture gives both stores one database and one directory but
 * separate caches, so a test can see how a write through one store affects the other. Replaces
 * take the resource last read plus a changed copy, and the version in the first decides whether
 * the write is accepted. The StoreSupport tests need no database and feed hand-made errors, tags
 * and rows straight to the helpers.
 */
#include <idcrest/GroupStore.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/UserStore.hpp>

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <scim/crud/Operations.hpp>
#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>

#include "StoreSupport.hpp"
#include "StoreTestSupport.hpp"

#include <testing/TestPaths.hpp>

namespace idcrest {
namespace {

using scim::prop::RawValue;
using scim::prop::Resource;
using testing::ProductTables;
using testing::ToolLog;

const std::string kCoreUserURN = "urn:ietf:params:scim:schemas:core:2.0:User";
const std::string kCoreGroupURN = "urn:ietf:params:scim:schemas:core:2.0:Group";
const std::string kUserExt = kUserExtensionURN;
const std::string kGroupExt = kGroupExtensionURN;
const scim::db::Context kContext;

// The name serves as userName, posixUserName and last part of the home directory, so two users
// with one name clash in all three. Both extra texts are spliced in as raw JSON members and must
// start with a comma: extra lands at the top level, extensionExtra inside the extension object.
// Nothing is escaped, so names must not contain quotes or backslashes.
std::string userJson(const std::string& name, std::int64_t uid, const std::string& extra = "",
                     const std::string& extensionExtra = "") {
  return R"({"schemas":[")" + kCoreUserURN + R"(",")" + kUserExt + R"("],"userName":")" + name +
         R"(","active":true)" + extra + R"(,")" + kUserExt + R"(":{"posixUserId":)" +
         std::to_string(uid) + R"(,"posixUserName":")" + name + R"(","homeDirectory":"/home/)" +
         name + R"(")" + extensionExtra + "}}";
}

// The members argument is the text of a whole JSON array. When it is empty the attribute is left
// out of the request altogether, which is not the same request as an empty list.
std::string groupJson(const std::string& display, std::int64_t gid, const std::string& name,
                      const std::string& members = "") {
  return R"({"schemas":[")" + kCoreGroupURN + R"(",")" + kGroupExt + R"("],"displayName":")" +
         display + R"(")" + (members.empty() ? "" : R"(,"members":)" + members) + R"(,")" +
         kGroupExt + R"(":{"posixGroupId":)" + std::to_string(gid) + R"(,"posixGroupName":")" +
         name + R"("}})";
}

// The value at the path (steps as the navigator takes them); null when there is none.
RawValue rawAt(const Resource& resource, const std::vector<std::string>& steps) {
  auto navigator = resource.Navigator();
  // A failed step is not checked here; the navigator remembers it, and the one HasError test after
  // the loop covers the whole path.
  for (const std::string& step : steps)
    navigator.Dot(step);
  return navigator.HasError() ? RawValue() : navigator.Current()->Raw();
}
std::string textAt(const Resource& resource, const std::vector<std::string>& steps) {
  const RawValue value = rawAt(resource, steps);
  return value.asText() != nullptr ? *value.asText() : std::string("<none>");
}
std::string member(const RawValue& list, std::size_t index, const std::string& key) {
  const RawValue::List* elements = list.asList();
  if (elements == nullptr || index >= elements->size())
    return "<none>";
  const RawValue::Table* table = (*elements)[index].asTable();
  // With no table this is a default-constructed iterator, which may not be compared or
  // dereferenced. The condition below therefore has to test the table pointer first.
  auto found = table != nullptr ? table->find(key) : RawValue::Table::const_iterator();
  if (table == nullptr || found == table->end() || found->second.asText() == nullptr)
    return "<none>";
  return *found->second.asText();
}
// A missing list and an empty one both count as 0, so a check for 0 does not tell them apart.
std::size_t listSize(const RawValue& value) {
  return value.asList() != nullptr ? value.asList()->size() : 0;
}

// The test parameter is the engine name. Each test case gets a fresh fixture object, and with it
// new tables, empty caches and new stores.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the engine is checked before tables are made for it, and the directory and
  // stores are built on those tables. A failed ASSERT leaves SetUp at once and googletest then
  // skips the test body, so no test runs with null stores.
  void SetUp() override {
    IDCREST_REQUIRE_ENGINE(GetParam());
    RegisterSchemas();
    tables_ = std::make_unique<ProductTables>(VX_PRODUCT_DB_FIXTURES, GetParam());
    ASSERT_TRUE(tables_->ready());
    // Separate caches let a group write leave cached user listings alone, which PagingAndCaching
    // checks through the statement counter.
    userCache_ = std::make_shared<ResourceCache>();
    groupCache_ = std::make_shared<ResourceCache>();
    directory_ = testing::directoryFor(*tables_);
    ASSERT_TRUE(directory_);
    users_ = std::make_shared<UserStore>(tables_->db(), tables_->provider(), "vexmoor", userCache_,
                                         false, directory_);
    groups_ = std::make_shared<GroupStore>(tables_->db(), tables_->provider(), "vexmoor",
                                           groupCache_, directory_);
  }

  // Insert fills the resource in place, so the returned object carries the stored id, location and
  // version and can serve as the reference for a later Replace or Delete.
  Resource insertUser(const std::string& name, std::int64_t uid, const std::string& extra = "",
                      const std::string& extensionExtra = "") {
    Resource user = testing::userFromJson(userJson(name, uid, extra, extensionExtra));
    // A core::Error is true when it holds a failure, so EXPECT_FALSE means success here, while the
    // results of Get, Query and Count are true on success. EXPECT is used because the ASSERT
    // macros need a function that returns void.
    const core::Error error = users_->Insert(kContext, user);
    EXPECT_FALSE(error) << tools::errorText(error);
    return user;
  }
  Resource insertGroup(const std::string& display, std::int64_t gid, const std::string& name,
                       const std::string& members = "") {
    Resource group = testing::groupFromJson(groupJson(display, gid, name, members));
    const core::Error error = groups_->Insert(kContext, group);
    EXPECT_FALSE(error) << tools::errorText(error);
    return group;
  }
  // A copy of the stored resource with changes and a new version, as the services pass it.
  static Resource changed(const Resource& stored,
                          const std::vector<std::pair<std::string, RawValue>>& changes,
                          const std::string& version = "v-next") {
    // The change is made on a clone, so the stored resource keeps its old version and can still be
    // passed as the reference the store compares with.
    Resource copy = stored.Clone();
    for (const auto& [path, value] : changes)
      EXPECT_FALSE(scim::crud::Replace(copy, path, value)) << path;
    EXPECT_FALSE(scim::crud::Replace(copy, "meta.version", RawValue(version)));
    return copy;
  }
  std::vector<std::string> userNames(const std::vector<Resource>& resources) {
    std::vector<std::string> names;
    for (const Resource& resource : resources)
      names.push_back(textAt(resource, {"userName"}));
    return names;
  }

  // Members are destroyed in reverse order, so with the tables first the fixture lets go of the
  // stores, directory and caches before the database they were built on.
  std::unique_ptr<ProductTables> tables_;
  std::shared_ptr<ResourceCache> userCache_;
  std::shared_ptr<ResourceCache> groupCache_;
  std::shared_ptr<Directory> directory_;
  std::shared_ptr<UserStore> users_;
  std::shared_ptr<GroupStore> groups_;
};

// The generator puts the engine in the test name, as in Engines/StoreTest.Errors/sqlite, so a
// failure shows which engine it came from.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Replace and filters take the extension attribute as one path with a colon after the URN. The
// navigator helpers take the URN and the attribute as two separate steps instead.
const std::string kUidPath = std::string(kUserExtensionURN) + ":posixUserId";
const std::string kLocked = std::string(kUserExtensionURN) + ":locked";
const std::string kGidPath = std::string(kGroupExtensionURN) + ":posixGroupId";

// The rows run in order on the same tables, so what one row stores is there for the next. All the
// refusals together must leave alice, bob and the first group as they were, which the checks after
// the loop confirm.
TEST_P(StoreTest, Errors) {
  Resource alice = insertUser("alice", 1000);
  Resource bob = insertUser("bob", 1001);
  Resource group = insertGroup("G", 2001, "g");
  // The call is held as a function so that it happens inside the loop, in table order, and not
  // while the table is being built.
  struct Row {
    const char* what;
    std::function<core::Error()> run;
    core::Error kind;
    std::string text;
  };
  // Has the form of the ids the store gives to groups, so the lookup fails because no such group
  // exists and not because the text is malformed.
  const std::string missingGroup = "0b7c1e52-2f4b-4b59-9d6e-1f0f3e0e2a11";
  const std::vector<Row> rows = {
      {"unknown user", [&] { return users_->Get(kContext, "42", std::nullopt).error(); },
       scim::spec::ErrNotFound, "notFound: user 42 not found"},
      {"non-decimal user id", [&] { return users_->Get(kContext, "abc", std::nullopt).error(); },
       scim::spec::ErrNotFound, "notFound: user abc not found"},
      {"unknown group", [&] { return groups_->Get(kContext, missingGroup, std::nullopt).error(); },
       scim::spec::ErrNotFound, "notFound: group " + missingGroup + " not found"},
      {"stale user version",
       [&] {
         // Only the reference is stale. Its version v-old is not the stored one, so the write is
         // refused although the new values are fine; the conflict comes back wrapped in a retry
         // error.
         Resource stale = changed(alice, {}, "v-old");
         Resource next = changed(alice, {{"displayName", RawValue("A")}});
         return users_->Replace(kContext, stale, next);
       },
       scim::spec::ErrConflict, "retry: conflict: user update conflict"},
      {"stale group version",
       [&] {
         Resource stale = changed(group, {}, "v-old");
         Resource next = changed(group, {{"displayName", RawValue("H")}});
         return groups_->Replace(kContext, stale, next);
       },
       scim::spec::ErrConflict, "retry: conflict: group update conflict"},
      {"uid held by another user",
       [&] {
         // Bob holds 1001. The refusal names the holder and is no retry error, since running the
         // same change again would meet the same clash.
         Resource next = changed(alice, {{kUidPath, RawValue(std::int64_t{1001})}});
         return users_->Replace(kContext, alice, next);
       },
       scim::spec::ErrUniqueness, "uniqueness: User bob has user_id 1001"},
      {"unlocked user deleted", [&] { return users_->Delete(kContext, bob); },
       scim::spec::ErrInvalidValue, "invalidValue: user bob is not locked"},
      {"group identity taken",
       [&] {
         // Only the gid clashes with the stored group; "other" and "Other" are free. The message
         // lists all three values, so it does not tell which one was taken.
         Resource again = testing::groupFromJson(groupJson("Other", 2001, "other"));
         return groups_->Insert(kContext, again);
       },
       scim::spec::ErrUniqueness,
       "uniqueness: group with gid 2001, name other, or displayName Other already exists"},
      {"group renamed onto another",
       [&] {
         // This row adds a second group of its own, with gid 1002 and name h. Changing just its
         // displayName to G is enough to clash with the first group.
         Resource second = insertGroup("H", 1002, "h");
         Resource next = changed(second, {{"displayName", RawValue("G")}});
         return groups_->Replace(kContext, second, next);
       },
       scim::spec::ErrUniqueness,
       "uniqueness: group with gid 1002, name h, or displayName G already exists"},
  };
  for (const Row& row : rows) {
    const core::Error error = row.run();
    // The full text is compared, so the kind prefix and the "retry: conflict:" wrapping are part
    // of what callers can rely on.
    EXPECT_EQ(tools::errorText(error), row.text) << row.what;
    // A version that moved on is worth the whole change again: the conflict is its cause.
    const core::Error& kind = tools::db::isRetryError(error) ? error.getCause() : error;
    EXPECT_TRUE(tools::errorIs(kind, row.kind)) << row.what;
  }
  // Nothing of the refused writes was stored.
  EXPECT_EQ(textAt(*users_->Get(kContext, alice.IdOrEmpty(), std::nullopt), {"displayName"}),
            "<none>");
  EXPECT_EQ(textAt(*groups_->Get(kContext, group.IdOrEmpty(), std::nullopt), {"displayName"}), "G");
  // The refused delete must leave bob readable.
  EXPECT_TRUE(users_->Get(kContext, bob.IdOrEmpty(), std::nullopt));
  // Renaming a group to its own current values is no clash.
  Resource same = changed(group, {});
  // The group's version is still the one it was inserted with, because the earlier replaces were
  // refused, so it passes as reference. The uniqueness check must not count the group's own row.
  EXPECT_FALSE(groups_->Replace(kContext, group, same));
}

TEST_P(StoreTest, InsertOfAStoredUid) {
  // The row is written past the store, with a user_name that differs from its POSIX name. This
  // shows that an insert finds it by uid and POSIX name, not by user name.
  tables_->exec(
      "INSERT INTO licensed_users (user_name, user_id, posix_name, locked, last_sign_in) "
      "VALUES ('old', 1001, 'a', true, '2024-05-01T10:00:00Z');");
  const std::string storedId = tables_->scalar("SELECT id FROM licensed_users;");

  // Same POSIX name: that row is updated and keeps its lock and last sign-in.
  Resource user = testing::userFromJson(userJson("a", 1001));
  ASSERT_FALSE(users_->Insert(kContext, user));
  EXPECT_EQ(user.IdOrEmpty(), storedId);
  // The userName moves from "old" to "a" although the row and its id stay the same.
  EXPECT_EQ(textAt(user, {"userName"}), "a");
  EXPECT_EQ(rawAt(user, {kUserExtensionURN, "locked"}), RawValue(true));
  EXPECT_EQ(textAt(user, {kUserExtensionURN, "lastSignIn"}), "2024-05-01T10:00:00Z");
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM licensed_users;"), "1");

  // Another POSIX name: the uid is taken, decided inside the write (nothing to repeat).
  Resource other = testing::userFromJson(userJson("b", 1001));
  // The refusal must be final: wrapped as a retry error it would send the caller through the same
  // change again for nothing.
  const core::Error error = users_->Insert(kContext, other);
  EXPECT_FALSE(tools::db::isRetryError(error));
  EXPECT_EQ(tools::errorText(error), "uniqueness: user ID 1001 is already taken by another user");
  // Still the one row with the values of the first insert, so the refused insert changed nothing.
  EXPECT_EQ(tables_->scalar("SELECT user_name FROM licensed_users;"), "a");
}

TEST_P(StoreTest, NewUsersAndGroupsTakeStoredValues) {
  Resource user = insertUser("carol", 1002, R"(,"id":"ignored-id")",
                             R"(,"lastSignIn":"2024-05-01T10:00:00Z","locked":true)");
  // The two extension values in the request are treated differently: the sign-in time is dropped
  // on creation, while the lock is taken over.
  EXPECT_EQ(textAt(user, {kUserExtensionURN, "lastSignIn"}), "");
  EXPECT_EQ(rawAt(user, {kUserExtensionURN, "locked"}), RawValue(true));
  // The id in the request is ignored; the database assigns it and Insert writes it back into the
  // resource.
  EXPECT_EQ(user.IdOrEmpty(), tables_->scalar("SELECT id FROM licensed_users;"));
  EXPECT_EQ(user.MetaLocationOrEmpty(), "/Users/" + user.IdOrEmpty());
  EXPECT_FALSE(user.MetaVersionOrEmpty().empty());

  // The schemas list names only the core schema, yet the extension object in the same request is
  // still accepted.
  Resource group = testing::groupFromJson(
      R"({"schemas":[")" + kCoreGroupURN + R"("],"id":"request-id","displayName":"Staff",")" +
      kGroupExtensionURN + R"(":{"posixGroupId":2000,"posixGroupName":"staff"}})");
  ASSERT_FALSE(groups_->Insert(kContext, group));
  const std::string id = group.IdOrEmpty();
  EXPECT_NE(id, "request-id");
  // Fatal on purpose, since the checks below index into the text up to position 35.
  ASSERT_EQ(id.size(), 36u) << id;
  // Checks the 8-4-4-4-12 layout of a UUID: dashes at 8, 13, 18 and 23, lowercase hex digits
  // elsewhere. Position 14, the first digit of the third group, is the UUID version, and 4 means a
  // random one.
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-') << id;
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_EQ(tables_->scalar("SELECT uuid FROM groups;"), id);
  EXPECT_EQ(group.MetaLocationOrEmpty(), "/Groups/" + id);
  // A group without members has neither list.
  EXPECT_TRUE(rawAt(group, {"members"}).isNull() || listSize(rawAt(group, {"members"})) == 0);
  EXPECT_EQ(listSize(rawAt(group, {kGroupExtensionURN, "members"})), 0u);
}

TEST_P(StoreTest, RowsAndResources) {
  // Only the primary work address is kept.
  Resource mailed =
      insertUser("dave", 1003,
                 R"(,"emails":[{"value":"home@x","type":"home"},{"value":"old@x","type":"work"},)"
                 R"({"value":"work@x","type":"work","primary":true}])");
  // Of the three addresses home@x has the wrong type and old@x is work but not primary, so work@x
  // is the one that reaches the single email column.
  EXPECT_EQ(tables_->scalar("SELECT email FROM licensed_users WHERE user_name = 'dave';"),
            "work@x");
  const RawValue emails = rawAt(mailed, {"emails"});
  ASSERT_EQ(listSize(emails), 1u);
  EXPECT_EQ(member(emails, 0, "value"), "work@x");
  EXPECT_EQ(member(emails, 0, "type"), "work");
  Resource plain = insertUser("erin", 1004, R"(,"emails":[{"value":"home@x","type":"home"}])");
  EXPECT_EQ(listSize(rawAt(plain, {"emails"})), 0u);

  // Nulls the product may leave.
  tables_->exec(
      "INSERT INTO licensed_users (user_name, user_id, posix_name, display_name, homedir) "
      "VALUES ('nulls', 1005, 'nulls', NULL, NULL);");
  const std::string nullsId =
      tables_->scalar("SELECT id FROM licensed_users WHERE user_name = 'nulls';");
  auto nulls = users_->Get(kContext, nullsId, std::nullopt);
  ASSERT_TRUE(nulls) << tools::errorText(nulls.error());
  // The two nulls read back differently: a null display name leaves the attribute out, a null home
  // directory becomes an empty string.
  EXPECT_TRUE(rawAt(*nulls, {"displayName"}).isNull());
  EXPECT_EQ(textAt(*nulls, {kUserExtensionURN, "homeDirectory"}), "");

  // A user's groups in display-name order; a group's members in user-name order.
  tables_->exec("UPDATE licensed_users SET display_name = 'Dave D' WHERE user_name = 'dave';");
  const std::string dave = mailed.IdOrEmpty();
  const std::string erin = plain.IdOrEmpty();
  // The request lists erin, dave, nulls, while the result below is expected as dave, erin, nulls.
  // The order therefore comes from the user names and not from the request.
  Resource zeta = insertGroup("Zeta", 3001, "zeta",
                              R"([{"value":")" + erin + R"(","display":"E!"},{"value":")" + dave +
                                  R"("},{"value":")" + nullsId + R"("}])");
  Resource alpha = insertGroup("Alpha", 3002, "alpha", R"([{"value":")" + dave + R"("}])");
  // Zeta was created before Alpha, so finding Alpha first in the user's groups shows the sort by
  // display name.
  auto read = users_->Get(kContext, dave, std::nullopt);
  ASSERT_TRUE(read);
  const RawValue groups = rawAt(*read, {"groups"});
  ASSERT_EQ(listSize(groups), 2u);
  EXPECT_EQ(member(groups, 0, "display"), "Alpha");
  EXPECT_EQ(member(groups, 0, "value"), alpha.IdOrEmpty());
  EXPECT_EQ(member(groups, 0, "$ref"), "/Groups/" + alpha.IdOrEmpty());
  EXPECT_EQ(member(groups, 0, "type"), "direct");
  EXPECT_EQ(member(groups, 1, "display"), "Zeta");

  const RawValue core = rawAt(zeta, {"members"});
  const RawValue extension = rawAt(zeta, {kGroupExtensionURN, "members"});
  ASSERT_EQ(listSize(core), 3u);
  ASSERT_EQ(listSize(extension), 3u);
  // A display given in the request wins, as with "E!". Without one the user's own display name is
  // used, here the one set by the UPDATE above, and a user without that gets an empty text.
  const std::vector<std::vector<std::string>> expected = {
      // value, display, posixUserName: dave < erin < nulls
      {dave, "Dave D", "dave"},
      {erin, "E!", "erin"},
      {nullsId, "", "nulls"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(member(core, i, "value"), expected[i][0]) << i;
    EXPECT_EQ(member(extension, i, "value"), expected[i][0]) << i;
    EXPECT_EQ(member(extension, i, "display"), expected[i][1]) << i;
    EXPECT_EQ(member(extension, i, "posixUserName"), expected[i][2]) << i;
    EXPECT_EQ(member(extension, i, "$ref"), "/Users/" + expected[i][0]) << i;
    EXPECT_EQ(member(core, i, "$ref"), "/Users/" + expected[i][0]) << i;
  }
  EXPECT_EQ(member(core, 2, "display"), "<none>");  // empty display left out of the core list
  // The null displays are dave and nulls in Zeta and dave in Alpha. A display taken from the user
  // is worked out on reading and not written to the membership row, whereas "E!" is stored.
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM groups_licensed_users WHERE display IS NULL;"),
            "3");
}

TEST_P(StoreTest, MembershipsOfWrites) {
  Resource ann = insertUser("ann", 1010);
  Resource ben = insertUser("ben", 1011);
  const std::string a = ann.IdOrEmpty();
  const std::string b = ben.IdOrEmpty();
  // Has to exist before the insert whose messages it counts.
  ToolLog log;
  // Listed twice (once with a leading zero), unknown, non-decimal: one membership.
  Resource group = insertGroup("Team", 4000, "team",
                               R"([{"value":")" + a + R"("},{"value":"0)" + a +
                                   R"("},{"value":"999999"},{"value":"abc"},{"value":""}])");
  // Of the five elements one survives. Skipped members do not fail the request; they are just
  // logged.
  EXPECT_EQ(listSize(rawAt(group, {"members"})), 1u);
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM groups_licensed_users;"), "1");
  EXPECT_EQ(log.count({"DEBUG Skipping non-existent group member", "member_id: 999999",
                       "group_name: team"}),
            1u)
      << log.all();
  EXPECT_EQ(log.count({"DEBUG Skipping non-existent group member", "member_id: abc"}), 1u)
      << log.all();
  // The id with the leading zero is different text but the same user. It is reported under another
  // message than the literal repeat further down, and with the text as it was sent.
  EXPECT_EQ(log.count({"DEBUG Skipping duplicate group member", "member_id: 0" + a}), 1u)
      << log.all();

  // A member named twice in the request keeps the later element.
  Resource twice =
      testing::groupFromJson(groupJson("Pair", 4001, "pair",
                                       R"([{"value":")" + b + R"(","display":"first"},{"value":")" +
                                           b + R"(","display":"second"}])"));
  ASSERT_FALSE(groups_->Insert(kContext, twice));
  EXPECT_EQ(member(rawAt(twice, {"members"}), 0, "display"), "second");
  EXPECT_EQ(log.count({"DEBUG Dropping duplicate group member from request payload",
                       "member_id: " + b, "member_display: second"}),
            1u)
      << log.all();

  // A replace rewrites every membership, and stores the new version.
  Resource next = changed(
      group, {{"members", RawValue(RawValue::List{RawValue::Table{{"value", b}}})}}, "v-team-2");
  ASSERT_FALSE(groups_->Replace(kContext, group, next));
  const RawValue members = rawAt(next, {"members"});
  ASSERT_EQ(listSize(members), 1u);
  // The list held a before and holds just b now, so the members of a replace take the place of the
  // stored ones and are not merged with them.
  EXPECT_EQ(member(members, 0, "value"), b);
  // The version was set as the bare text v-team-2 and comes back as a weak entity tag.
  EXPECT_EQ(next.MetaVersionOrEmpty(), "W/\"v-team-2\"");
  // The old version no longer passes: a second replace from the same reference is refused.
  Resource late = changed(group, {{"displayName", RawValue("Late")}}, "v-team-3");
  EXPECT_EQ(tools::errorText(groups_->Replace(kContext, group, late)),
            "retry: conflict: group update conflict");
}

TEST_P(StoreTest, ReplaceOfAUser) {
  Resource user = insertUser("fay", 1020);
  // Empty POSIX name and home directory keep the stored ones; the version moves on.
  Resource next = changed(user,
                          {{"displayName", RawValue("Fay")},
                           {std::string(kUserExtensionURN) + ":posixUserName", RawValue("")},
                           {std::string(kUserExtensionURN) + ":homeDirectory", RawValue("")},
                           {std::string(kUserExtensionURN) + ":lastSignIn", RawValue("now")}},
                          "v-fay-2");
  // On success the changed copy is updated in place as well, so the checks below read from it the
  // stored values that replaced the empty ones.
  ASSERT_FALSE(users_->Replace(kContext, user, next));
  EXPECT_EQ(textAt(next, {"displayName"}), "Fay");
  EXPECT_EQ(textAt(next, {kUserExtensionURN, "posixUserName"}), "fay");
  EXPECT_EQ(textAt(next, {kUserExtensionURN, "homeDirectory"}), "/home/fay");
  // A replace takes the sign-in time from the resource, unlike an insert, which drops it.
  EXPECT_EQ(textAt(next, {kUserExtensionURN, "lastSignIn"}), "now");
  EXPECT_EQ(next.MetaVersionOrEmpty(), "W/\"v-fay-2\"");
  // Two replaces from one reference: the second finds the version moved on.
  Resource late = changed(user, {{"displayName", RawValue("Late")}}, "v-fay-3");
  EXPECT_EQ(tools::errorText(users_->Replace(kContext, user, late)),
            "retry: conflict: user update conflict");
}

TEST_P(StoreTest, PagingAndCaching) {
  for (int i = 1; i <= 5; ++i)
    insertUser("user" + std::to_string(i), 1100 + i);
  // Start is the 1-based number of the first entry: of five users, 3 gives the last three and 6
  // gives an empty page, not an error. The "<error>" entry keeps a failed query from passing as an
  // empty page.
  const auto page = [&](std::int64_t start) {
    auto result = users_->Query(kContext, "id pr", std::nullopt, scim::crud::Pagination{start, 10},
                                std::nullopt);
    EXPECT_TRUE(result);
    return result ? userNames(*result) : std::vector<std::string>{"<error>"};
  };
  EXPECT_EQ(page(3), (std::vector<std::string>{"user3", "user4", "user5"}));
  EXPECT_EQ(page(6), std::vector<std::string>{});
  // Sorted descending, second page of two.
  auto sorted = users_->Query(kContext, "", scim::crud::Sort{"userName", "descending"},
                              scim::crud::Pagination{2, 2}, std::nullopt);
  ASSERT_TRUE(sorted);
  // Descending order is user5, user4, user3 and so on. Start 2 is the second entry, not the second
  // page, so two entries from there are user4 and user3.
  EXPECT_EQ(userNames(*sorted), (std::vector<std::string>{"user4", "user3"}));

  const std::vector<std::string> filters = {"", "id pr", "userName eq \"user2\"",
                                            "(id ne \"1\") and (userName eq \"user2\")"};
  for (const std::string& filter : filters) {
    auto counted = users_->Count(kContext, filter);
    ASSERT_TRUE(counted) << filter;
    auto listed = users_->Query(kContext, filter, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(listed) << filter;
    // Taken after the first count and listing have filled the cache. If the repeats below leave
    // the number unchanged, they were answered without touching the database.
    const auto statements = tables_->db()->statementCountForTest();
    EXPECT_EQ(*users_->Count(kContext, filter), *counted) << filter;
    EXPECT_EQ(users_->Query(kContext, filter, std::nullopt, std::nullopt, std::nullopt)->size(),
              listed->size())
        << filter;
    EXPECT_EQ(tables_->db()->statementCountForTest(), statements) << filter;
  }
  // A group write leaves the user cache; a user write empties it.
  auto statements = tables_->db()->statementCountForTest();
  insertGroup("G", 5000, "g");
  // Read again because the insert itself runs statements; an older reading would make the cached
  // count look like a miss.
  statements = tables_->db()->statementCountForTest();
  EXPECT_EQ(*users_->Count(kContext, "id pr"), 5);
  EXPECT_EQ(tables_->db()->statementCountForTest(), statements);
  insertUser("user6", 1106);
  statements = tables_->db()->statementCountForTest();
  EXPECT_EQ(*users_->Count(kContext, "id pr"), 6);
  // Here the number has to grow: the count of 6 must come from the database, as the cached 5 is
  // out of date.
  EXPECT_GT(tables_->db()->statementCountForTest(), statements);
  // Group writes empty the group cache.
  EXPECT_EQ(*groups_->Count(kContext, "id pr"), 1);
  insertGroup("H", 5001, "h");
  // The count before the insert put 1 into the cache, so 2 shows that the insert dropped it.
  EXPECT_EQ(*groups_->Count(kContext, "id pr"), 2);
}

TEST_P(StoreTest, Deleting) {
  Resource locked = insertUser("gil", 1300, "", R"(,"locked":true)");
  Resource open = insertUser("hal", 1301);
  Resource group =
      insertGroup("Grp", 7000, "grp", R"([{"value":")" + locked.IdOrEmpty() + R"("}])");
  // One row for each of the two users in five tables, ten in all. The first table is keyed by the
  // uid, the other four by user name, so the cleanup must use both keys.
  tables_->exec(
      "INSERT INTO vscode_state (user_id, state) VALUES (1300, 's'), (1301, 's');"
      "INSERT INTO idcrest_tokens (username, token) VALUES ('gil', 't'), ('hal', 't');"
      "INSERT INTO oauth2_tokens (user_name, token) VALUES ('gil', 't'), ('hal', 't');"
      "INSERT INTO vscode_session_state (username, state) VALUES ('gil', 's'), ('hal', 's');"
      "INSERT INTO corvane_session_state (username, state) VALUES ('gil', 's'), ('hal', 's');");
  const std::string remaining =
      "SELECT (SELECT count(*) FROM vscode_state) + (SELECT count(*) FROM idcrest_tokens) + "
      "(SELECT count(*) FROM oauth2_tokens) + (SELECT count(*) FROM vscode_session_state) + "
      "(SELECT count(*) FROM corvane_session_state);";
  // True means an error here: hal is not locked, so the delete is refused and all ten rows stay.
  EXPECT_TRUE(users_->Delete(kContext, open));
  EXPECT_EQ(tables_->scalar(remaining), "10");
  ASSERT_FALSE(users_->Delete(kContext, locked));
  EXPECT_EQ(tables_->scalar(remaining), "5");
  // The five rows left must be those of hal. The sum alone would not show whether the right user's
  // rows were removed.
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM idcrest_tokens WHERE username = 'hal';"), "1");
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM licensed_users;"), "1");
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM groups_licensed_users;"), "0");
  // A group that is gone already deletes without error.
  ASSERT_FALSE(groups_->Delete(kContext, group));
  EXPECT_FALSE(groups_->Delete(kContext, group));
  EXPECT_FALSE(groups_->Get(kContext, group.IdOrEmpty(), std::nullopt));
  // Clear also removes hal, who is not locked, so the rule that Delete enforces does not apply to
  // it.
  EXPECT_FALSE(users_->Clear());
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM licensed_users;"), "0");
}

TEST_P(StoreTest, ConcurrentCreatesOfOneUserStoreOne) {
  constexpr int kWriters = 20;
  // Sized before the threads start, so each thread writes its own element and neither a lock nor a
  // reallocation comes into play.
  std::vector<core::Error> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it while threads run. The
    // references stay valid because the threads are joined before this function ends.
    threads.emplace_back([&, i] {
      // The uids run from 2000 to 2019 and differ, while userName, POSIX name and home directory
      // are the same. The race is thus decided by the names and not by the uid.
      Resource user =
          testing::userFromJson(R"({"schemas":[")" + kCoreUserURN + R"("],"userName":"race",")" +
                                kUserExt + R"(":{"posixUserId":)" + std::to_string(2000 + i) +
                                R"(,"posixUserName":"race","homeDirectory":"/home/race"}})");
      results[i] = users_->Insert(kContext, user);
    });
  }
  // The results may be read only after the joins, which also make the writes of the threads
  // visible here.
  for (std::thread& thread : threads)
    thread.join();
  int stored = 0;
  for (const core::Error& error : results) {
    if (!error) {
      ++stored;
      continue;
    }
    // A loser may either have lost the race inside the database, which is worth a retry, or have
    // found the winner's row. Which of the two happens depends on timing, so both pass.
    const bool expected =
        tools::db::isRetryError(error) ||
        tools::errorText(error) ==
            "uniqueness: user with userName race, posixUserName race, or homeDirectory "
            "/home/race already exists";
    EXPECT_TRUE(expected) << tools::errorText(error);
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(tables_->scalar("SELECT count(*) FROM licensed_users;"), "1");
}

TEST_P(StoreTest, UnreadableRows) {
  // Uses tables of its own, made with a last_sign_in column that accepts NULL, so that the row
  // below can be stored at all.
  ProductTables relaxed(VX_PRODUCT_DB_FIXTURES, GetParam(), /*nullableLastSignIn=*/true);
  ASSERT_TRUE(relaxed.ready());
  UserStore users(relaxed.db(), relaxed.provider(), "vexmoor", std::make_shared<ResourceCache>(),
                  false);
  relaxed.exec(
      "INSERT INTO licensed_users (user_name, user_id, posix_name, last_sign_in) "
      "VALUES ('nosign', 1400, 'nosign', NULL);");
  auto read = users.Get(kContext, relaxed.scalar("SELECT id FROM licensed_users;"), std::nullopt);
  // A null sign-in time is an error that names table and column, unlike a null display name or
  // home directory, which are read as missing or empty.
  ASSERT_FALSE(read);
  EXPECT_EQ(tools::errorText(read.error()), "reading licensed_users: column last_sign_in is null");
  // One unreadable row fails the whole listing; it is not silently left out.
  EXPECT_FALSE(users.Query(kContext, "id pr", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_FALSE(users.Count(kContext, "active eq true"));
}

// What the stores repeat, and how: a lost race (a serialization failure, a deadlock, an
// outdated SQLite snapshot) is for the whole change to run again (a retry error); a database
// that is away or busy (another connection holds it, the connection broke or was refused,
// the server shuts down or starts, a statement was cancelled) the store tries again itself
// until the deadline, whatever extended code SQLite gives; a COMMIT whose connection broke
// may have committed and is not tried again.
TEST(StoreSupport, RetryableAndTransientDatabaseErrors) {
  // The numeric code is 1 for all these errors, so the classification has to come from the
  // sqlstate property.
  const auto pg = [](const char* state) {
    core::Error error(tools::db::kPostgreSQLErrorName, 1, "ERROR: x", ERROR_LOCATION);
    error.addProperty("sqlstate", state);
    return error;
  };
  // A broken or refused connection has no SQLSTATE from the server and is recognised by the
  // connection property instead.
  const auto pgConnection = [](const char* how) {
    core::Error error(tools::db::kPostgreSQLErrorName, 1, "server closed the connection",
                      ERROR_LOCATION);
    error.addProperty(tools::db::kConnectionProperty, how);
    return error;
  };
  const auto lite = [](int code) {
    return core::Error(tools::db::kSQLiteErrorName, code, "x", ERROR_LOCATION);
  };
  // The same lost connection is transient without the commit mark and not with it: repeating a
  // change that may already be stored could apply it twice.
  core::Error duringCommit = pgConnection("lost");
  duringCommit.addProperty(tools::db::kCommitUnknownProperty, "1");
  struct Row {
    core::Error error;
    bool retryable;
    bool transient;
  };
  // SQLite keeps the primary code in the low byte of an extended one: 261 is 256 + 5, busy, and
  // 2067 is 2048 + 19, a constraint. 517 is 512 + 5 and would pass as busy too, so the outdated
  // snapshot has to be told apart by its full code. The wrapped 57P01 shows that the cause is
  // looked at, and the last row that message text alone does not count.
  const std::vector<Row> rows = {
      {pg("40001"), true, false},
      {pg("40P01"), true, false},
      {pg("23505"), false, false},
      {pg("22003"), false, false},
      {pg("57P01"), false, true},
      {pg("57P02"), false, true},
      {pg("57P03"), false, true},
      {pg("57014"), false, true},
      {pg("08006"), false, true},
      {pgConnection("lost"), false, true},
      {pgConnection("failed"), false, true},
      {duringCommit, false, false},
      {tools::wrap(pg("57P01"), "failed to load user groups", ERROR_LOCATION), false, true},
      {lite(5), false, true},
      {lite(517), true, false},
      {lite(261), false, true},
      {lite(6), false, true},
      {lite(262), false, true},
      {lite(19), false, false},
      {lite(2067), false, false},
      {lite(1), false, false},
      {core::Success(), false, false},
      {tools::newError("database is locked", ERROR_LOCATION), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(tools::errorText(row.error) + " " + std::to_string(row.error.getCode()));
    EXPECT_EQ(store::isRetryable(row.error), row.retryable);
    // Checks that the conversion agrees with the test: errors that are not retryable, and success,
    // must not come out as retry errors.
    EXPECT_EQ(tools::db::isRetryError(store::retryable(row.error)), row.retryable);
    EXPECT_EQ(store::isTransient(row.error), row.transient);
  }
}

// Versions as ETags: what is already an entity tag stays, anything else becomes a weak tag
// that says the same and reads back to it.
TEST(StoreSupport, VersionsAsEntityTags) {
  // A percent sign is escaped along with spaces, quotes and line breaks, or an escaped text could
  // not be told from one that held "%20" itself. The value W/"half lacks its closing quote, so it
  // is no tag: it is wrapped whole, with the inner quote as %22.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a5ec37dd5029d803", "W/\"a5ec37dd5029d803\""},
      {"W/\"0123abcd\"", "W/\"0123abcd\""},
      {"\"strong\"", "\"strong\""},
      {"", "W/\"\""},
      {"a \"b\"%", "W/\"a%20%22b%22%25\""},
      {"W/\"half", "W/\"W/%22half\""},
      {"line\nbreak", "W/\"line%0Abreak\""},
  };
  for (const auto& [stored, tag] : rows) {
    EXPECT_EQ(store::entityTag(stored), tag) << stored;
    // The engine's versions are stored bare; a tag that is no bare version stays whole.
    EXPECT_EQ(store::entityTag(store::storedVersion(tag)), tag) << stored;
  }
  // A plain tag is reduced to its bare version, but one with an escape is kept whole. Cut down to
  // a%20b it would be escaped again and become W/"a%2520b", which no longer matches the tag the
  // client holds.
  EXPECT_EQ(store::storedVersion("W/\"3f2a\""), "3f2a");
  EXPECT_EQ(store::storedVersion("W/\"a%20b\""), "W/\"a%20b\"");
}

// Two listings whose filter, page and sort texts run together alike are cached apart: the
// second gets its own user, never the first one's.
TEST_P(StoreTest, ListingsThatReadAlikeAreCachedApart) {
  insertUser("twenty", 20001);
  // Gives other0 to other9 the uids 2100 to 2109 and other10 the uid 2000, so exactly one user
  // matches each of the two filters below.
  for (int i = 0; i < 11; ++i)
    insertUser("other" + std::to_string(i), 2000 + (i == 10 ? 0 : 100 + i));
  const auto names = [&](const std::string& filter, scim::crud::Pagination page) {
    auto found = users_->Query(kContext, filter, std::nullopt, page, std::nullopt);
    EXPECT_TRUE(found) << filter;
    return found ? userNames(*found) : std::vector<std::string>{"<error>"};
  };
  EXPECT_EQ(names(kUidPath + " eq 20001", {1, 5}), std::vector<std::string>{"twenty"});
  EXPECT_EQ(names(kUidPath + " eq 2000", {1, 5}), std::vector<std::string>{"other10"});
  // Filter, start and count run together as 2000 11 5, the same digits as 20001 1 5 in the first
  // query. With a key that merely joined them, this page would return twenty; the right answer is
  // empty, as there is one match and the page starts at 11.
  EXPECT_EQ(names(kUidPath + " eq 2000", {11, 5}), std::vector<std::string>{});
  EXPECT_EQ(*users_->Count(kContext, kUidPath + " eq 20001"), 1);
  EXPECT_EQ(*users_->Count(kContext, kUidPath + " eq 2000"), 1);
}

// A listing keeps of the batches it reads only what its page needs, and gives the page a
// sort of everything would: pages across batches, ascending and descending, beyond the end.
TEST(StoreSupport, ListingKeepsOnlyThePage) {
  // A plain TEST has no fixture to do this, and the resources and the plan below need the schemas.
  RegisterSchemas();
  // 37 and 60 share no factor, so i from 0 to 59 gives each name from u00 to u59 once, in mixed
  // order: 0, 1, 2 become u00, u37, u14. Every third user is inactive, which leaves 40 matches.
  auto userNamed = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%02d", (i * 37) % 60);
    return testing::userFromJson(R"({"schemas":[")" + kCoreUserURN + R"("],"userName":")" + name +
                                 R"(","active":)" + (i % 3 == 0 ? "false" : "true") + "}");
  };
  auto plan = lookup::planFor("active eq true", UserResourceType());
  ASSERT_TRUE(plan);
  struct Case {
    std::optional<scim::crud::Sort> sort;
    std::optional<scim::crud::Pagination> page;
  };
  // With 40 matches, start 39 yields two entries and start 38 yields three, both short of their
  // count. Matches 9 to 15 lie in the second and third batch, as the first three hold 6, 7 and 7.
  const std::vector<Case> cases = {
      {std::nullopt, scim::crud::Pagination{1, 5}},
      {std::nullopt, scim::crud::Pagination{9, 7}},
      {std::nullopt, scim::crud::Pagination{39, 5}},
      {std::nullopt, std::nullopt},
      {scim::crud::Sort{"userName", "ascending"}, scim::crud::Pagination{1, 3}},
      {scim::crud::Sort{"userName", "descending"}, scim::crud::Pagination{12, 6}},
      {scim::crud::Sort{"userName", "ascending"}, scim::crud::Pagination{38, 10}},
      {scim::crud::Sort{"userName", "ascending"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.sort ? c.sort->Order : std::string("unsorted")) + " " +
                 (c.page ? std::to_string(c.page->StartIndex) + "+" + std::to_string(c.page->Count)
                         : std::string("all")));
    // What a sort of every match, then the page, gives.
    std::vector<Resource> all;
    for (int i = 0; i < 60; ++i) {
      Resource user = userNamed(i);
      if (*scim::crud::Evaluate(user, "active eq true"))
        all.push_back(std::move(user));
    }
    // Without a sort the expected order is the order in which the rows arrive.
    if (c.sort) {
      ASSERT_FALSE(c.sort->Apply(all));
    }
    std::vector<std::string> expected;
    // StartIndex is 1-based, so start 9 becomes offset 8. It must be at least 1, or the
    // subtraction would wrap round in the unsigned type.
    const std::size_t first = c.page ? static_cast<std::size_t>(c.page->StartIndex - 1) : 0;
    for (std::size_t i = first; i < all.size() && (!c.page || i < first + c.page->Count); ++i)
      expected.push_back(textAt(all[i], {"userName"}));
    store::Listing listing(*plan, c.sort, c.page, false);
    for (int batch = 0; batch < 6; ++batch) {
      std::vector<Resource> rows;
      for (int i = batch * 10; i < batch * 10 + 10; ++i)
        rows.push_back(userNamed(i));
      auto more = listing.add(std::move(rows));
      ASSERT_TRUE(more);
      // False means that further rows cannot change the page. An unsorted page of the first five
      // is complete after the first batch with its six matches, but under a sort a later row may
      // still belong in front, so stopping too early would show as a wrong page below.
      if (!*more)
        break;
    }
    // Called once, after the last batch, to hand over the page in its final order.
    auto page = listing.finish();
    ASSERT_TRUE(page);
    std::vector<std::string> got;
    for (const Resource& resource : *page)
      got.push_back(textAt(resource, {"userName"}));
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace idcrest
