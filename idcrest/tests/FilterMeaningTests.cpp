// One meaning for every filter, whichever way the store finds its rows: the same table of
// filters through the index of identities, through the SQL conditions (a store without an
// index) and through the in-memory evaluation of every row, on both engines, over rows the
// product wrote itself (names that differ only in letter case, non-ASCII letters, quotes and
// backslashes, missing values, times with fractions). And the look-ups by identity never read
// the whole directory: a row that cannot be read does not stop them.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include <idcrest/GroupStore.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/UserStore.hpp>
#include <scim/schema/Errors.hpp>
#include <testing/TestPaths.hpp>
#include <tools_common/Errors.hpp>

#include "IdentityTestSupport.hpp"
#include "StoreTestSupport.hpp"

namespace idcrest {
namespace {

using scim::prop::Resource;
using testing::ProductTables;

const scim::db::Context kMeaningContext;
const std::string kUserUrn = kUserExtensionURN;
const std::string kGroupUrn = kGroupExtensionURN;
// "Kelvin" written with U+212A KELVIN SIGN, whose lower case is the ASCII "k".
const std::string kKelvin =
    "\xe2\x84\xaa"
    "elvin";

// The product's own rows: SQL run by the engine's client, so nothing of the stores shapes
// them.
std::string productRows(const std::string& engine) {
  // Ids given, so that filters can name them; PostgreSQL's sequences then move past them.
  const std::string sequences =
      engine == "postgresql"
          ? "SELECT setval('licensed_users_id_seq', 1000); SELECT setval('groups_id_seq', 1000);"
          : "";
  return "INSERT INTO licensed_users (id, user_name, display_name, user_id, posix_name, "
         "homedir, shadow, last_modified) VALUES "
         "(1, 'Alice', 'Alice A', 1200, 'alice', '/home/alice', '', "
         "'2026-12-27 09:00:00+00:00'),"
         "(2, 'alice', NULL, 1201, 'alice2', '/home/alice2', '', '2026-12-27 10:00:00+00:00'),"
         "(3, '\xc3\x84RGER', NULL, 1202, 'aerger', '/home/aerger', '', "
         "'2026-12-27 10:00:00.5+00:00'),"
         "(4, '" +
         kKelvin +
         "', NULL, 1203, 'kelvin', '/home/kelvin', '', '2026-12-27 11:00:00+00:00'),"
         "(5, 'say \"hi\"\\now', NULL, 1204, 'quoted', '/home/quoted', '', "
         "'2026-12-27 11:30:00+00:00'),"
         "(6, 'O''Brien', NULL, 1205, 'obrien', '/home/obrien', '$6$salt$hash', "
         "'2026-12-27 12:00:00+00:00'),"
         "(7, 'nohome', NULL, 1206, 'nohome', NULL, '', '2026-12-27 12:00:00+00:00');"
         "INSERT INTO groups (id, gid, name, uuid, display_name) VALUES "
         "(1, 2000, 'staff', 'g-staff', 'Staff'), (2, 2001, 'ops', 'g-ops', 'Ops');"
         "INSERT INTO groups_licensed_users (user_id, group_id) VALUES (1, 1), (5, 2);" +
         sequences;
}

struct FilterRow {
  std::string filter;
  // The userNames (or group displayNames) selected, in id order; or the error's SCIM type.
  std::vector<std::string> selected;
  std::string error = "";
};

const std::vector<FilterRow>& userRows() {
  static const std::vector<FilterRow> rows = {
      {R"(userName eq "alice")", {"Alice", "alice"}},
      {R"(userName eq "ALICE")", {"Alice", "alice"}},
      {R"(userName eq "\u0041lIcE")", {"Alice", "alice"}},
      {R"(username EQ "alice")", {"Alice", "alice"}},
      {"urn:ietf:params:scim:schemas:core:2.0:User:userName eq \"alice\"", {"Alice", "alice"}},
      {"userName eq \"\xc3\xa4rger\"", {"\xc3\x84RGER"}},
      {R"(userName eq "KELVIN")", {kKelvin}},
      {R"(userName eq "say \"hi\"\\now")", {"say \"hi\"\\now"}},
      {R"(userName eq "SAY \"HI\"\\NOW")", {"say \"hi\"\\now"}},
      {R"(userName eq "say \"hi\"\now")", {}},
      {R"(userName eq "o'brien")", {"O'Brien"}},
      {R"(userName eq "x' OR '1'='1")", {}},
      {kUserUrn + R"(:posixUserName eq "ALICE")", {"Alice"}},
      {kUserUrn + R"(:posixUserId eq 1201)", {"alice"}},
      {kUserUrn + R"(:posixUserId eq 01201)", {"alice"}},
      {kUserUrn + R"(:posixUserId eq 99)", {}},
      {kUserUrn + R"(:homeDirectory eq "/HOME/ALICE")", {"Alice"}},
      {kUserUrn + R"(:homeDirectory eq "")", {"nohome"}},
      {kUserUrn + R"(:shadowPassword pr)", {"O'Brien"}},
      {kUserUrn + R"(:shadowPassword eq "")", {}},
      {"displayName pr", {"Alice"}},
      {R"(displayName eq "")", {}},
      {R"((id ne "1") and (userName eq "alice"))", {"alice"}},
      {R"(id eq "2")", {"alice"}},
      {R"(id eq "02")", {}},
      {"userName eq \"alice\" or " + kUserUrn + ":posixUserId eq 1205",
       {"Alice", "alice", "O'Brien"}},
      {R"(userName eq "alice" and userName eq "nohome")", {}},
      {R"(not (userName eq "alice"))",
       {"\xc3\x84RGER", kKelvin, "say \"hi\"\\now", "O'Brien", "nohome"}},
      // Instants in RFC 3339, in any zone; the stores keep whole seconds.
      {R"(meta.lastModified gt "2026-12-27T10:00:00Z")",
       {kKelvin, "say \"hi\"\\now", "O'Brien", "nohome"}},
      {R"(meta.lastModified gt "2026-12-27T11:00:00+01:00")",
       {kKelvin, "say \"hi\"\\now", "O'Brien", "nohome"}},
      {R"(meta.lastModified ge "2026-12-27T10:00:00")",
       {"alice", "\xc3\x84RGER", kKelvin, "say \"hi\"\\now", "O'Brien", "nohome"}},
      {R"(meta.lastModified lt "2026-12-27T09:00:00.5Z")", {"Alice"}},
      {R"(meta.lastModified eq "2026-12-27t07:00:00-05:00")", {"O'Brien", "nohome"}},
      // Literals that do not suit their attribute are the filter's error, rows or not.
      {R"(meta.lastModified gt "yesterday")", {}, "invalidFilter"},
      {R"(meta.lastModified gt "2026-12-27 10:00:00")", {}, "invalidFilter"},
      {kUserUrn + R"(:posixUserId eq "1201")", {}, "invalidFilter"},
      {"userName eq 5", {}, "invalidFilter"},
      {R"(userName eq "alice" or userName eq 5)", {}, "invalidFilter"},
      {R"(nickName eq "x")", {}, ""},
      {"userName eq", {}, "invalidFilter"},
  };
  return rows;
}

const std::vector<FilterRow>& groupRows() {
  static const std::vector<FilterRow> rows = {
      {R"(displayName eq "STAFF")", {"Staff"}},
      {kGroupUrn + R"(:posixGroupName eq "Staff")", {"Staff"}},
      {kGroupUrn + R"(:posixGroupId eq 2001)", {"Ops"}},
      {kGroupUrn + R"(:members.posixUserName eq "ALICE")", {"Staff"}},
      {kGroupUrn + R"(:members.posixUserName eq "Quoted")", {"Ops"}},
      {kGroupUrn + R"(:members.posixUserName eq "alice2")", {}},
      {R"(id eq "g-ops")", {"Ops"}},
      {R"(id eq "G-OPS")", {}},
      {R"(displayName co "s")", {"Staff", "Ops"}},
      {kGroupUrn + R"(:posixGroupId eq "2001")", {}, "invalidFilter"},
  };
  return rows;
}

class FilterMeaning : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    IDCREST_REQUIRE_ENGINE(GetParam());
    RegisterSchemas();
    tables_ = std::make_unique<ProductTables>(VX_PRODUCT_DB_FIXTURES, GetParam());
    ASSERT_TRUE(tables_->ready());
    tables_->exec(productRows(GetParam()));
    auto directory = testing::directoryFor(*tables_);
    ASSERT_TRUE(directory);
    const auto& db = tables_->db();
    const std::string provider = tables_->provider();
    indexed_ = {std::make_shared<UserStore>(db, provider, "vexmoor",
                                            std::make_shared<ResourceCache>(), false, directory),
                std::make_shared<GroupStore>(db, provider, "vexmoor",
                                             std::make_shared<ResourceCache>(), directory)};
    plain_ = {
        std::make_shared<UserStore>(db, provider, "vexmoor", std::make_shared<ResourceCache>(),
                                    false),
        std::make_shared<GroupStore>(db, provider, "vexmoor", std::make_shared<ResourceCache>())};
  }

  struct Stores {
    scim::db::DBPtr users;
    scim::db::DBPtr groups;
  };

  // What one store answers for the filter: the names selected by Query (and Count alike, when
  // `counted`), or the error's SCIM type.
  static std::string answer(scim::db::DB& store, const std::string& filter, const char* name,
                            bool withCount = true) {
    auto listed = store.Query(kMeaningContext, filter, std::nullopt, std::nullopt, std::nullopt);
    auto counted =
        withCount
            ? store.Count(kMeaningContext, filter)
            : core::Result<std::int64_t>(listed ? static_cast<std::int64_t>(listed->size()) : 0);
    if (!withCount && !listed)
      counted = core::unexpected(listed.error());
    if (!counted || !listed) {
      const core::Error error = !counted ? counted.error() : listed.error();
      const bool bothFail = !counted && !listed;
      return std::string(bothFail ? "" : "(only one failed) ") +
             (tools::errorIs(error, scim::spec::ErrInvalidFilter) ? "invalidFilter"
                                                                  : tools::errorText(error));
    }
    std::string names;
    for (const Resource& resource : *listed) {
      auto navigator = resource.Navigator();
      navigator.Dot(name);
      const auto value = navigator.Current()->Raw();
      names += (value.asText() != nullptr ? *value.asText() : "?") + "|";
    }
    if (static_cast<std::int64_t>(listed->size()) != *counted)
      names += " (count " + std::to_string(*counted) + ")";
    return names;
  }

  static std::string expected(const FilterRow& row) {
    if (!row.error.empty())
      return row.error;
    std::string names;
    for (const std::string& name : row.selected)
      names += name + "|";
    return names;
  }

  void expectOneMeaning(const std::vector<FilterRow>& rows, bool users, const char* name) {
    int converted = 0;
    for (const FilterRow& row : rows) {
      SCOPED_TRACE(row.filter);
      const auto provider = tables_->db()->provider();
      const bool converts = users ? OptimizeQuery(row.filter, provider).has_value()
                                  : OptimizeGroupQuery(row.filter, provider).has_value();
      converted += converts ? 1 : 0;
      scim::db::DB& indexed = users ? *indexed_.users : *indexed_.groups;
      scim::db::DB& plain = users ? *plain_.users : *plain_.groups;
      EXPECT_EQ(answer(indexed, row.filter, name), expected(row)) << "through the index";
      // A store without an index answers a filter that converts with SQL, any other in
      // memory; "and id pr" changes no answer, but no SQL condition is made of it.
      if (converts) {
        EXPECT_EQ(answer(plain, row.filter, name), expected(row)) << "through SQL";
      }
      const std::string inMemory =
          row.filter == "userName eq" ? row.filter : "(" + row.filter + ") and id pr";
      // Counting in memory is the same walk that lists.
      EXPECT_EQ(answer(plain, inMemory, name, false), expected(row)) << "in memory";
    }
    // The SQL path was taken where it could be.
    EXPECT_GE(converted, users ? 12 : 4);
  }

  std::unique_ptr<ProductTables> tables_;
  Stores indexed_;
  Stores plain_;
};

INSTANTIATE_TEST_SUITE_P(Engines, FilterMeaning, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_P(FilterMeaning, UsersThroughEveryPath) {
  expectOneMeaning(userRows(), true, "userName");
}

TEST_P(FilterMeaning, GroupsThroughEveryPath) {
  expectOneMeaning(groupRows(), false, "displayName");
}

// A row that cannot be read (a null last_sign_in, which the product never writes) fails every
// read that reaches it: the look-ups by identity, the uniqueness check of a create and the
// create itself do not, since they read only the rows they name. A filter that names no
// identity still reads every row, and fails.
TEST_P(FilterMeaning, IdentityLookUpsReadOnlyTheRowsTheyName) {
  ProductTables relaxed(VX_PRODUCT_DB_FIXTURES, GetParam(), /*nullableLastSignIn=*/true);
  ASSERT_TRUE(relaxed.ready());
  relaxed.exec(productRows(GetParam()) +
               "INSERT INTO licensed_users (id, user_name, user_id, posix_name, last_sign_in) "
               "VALUES (100, 'poison', 1300, 'poison', NULL);");
  auto directory = testing::directoryFor(relaxed);
  ASSERT_TRUE(directory);
  auto users = std::make_shared<UserStore>(relaxed.db(), relaxed.provider(), "vexmoor",
                                           std::make_shared<ResourceCache>(), false, directory);
  for (const std::string& filter :
       {std::string(R"(userName eq "ALICE")"), std::string(R"((id ne "1") and (userName eq "x"))"),
        kUserUrn + ":posixUserId eq 1203", kUserUrn + R"(:posixUserName eq "quoted")",
        kUserUrn + R"(:homeDirectory eq "/home/obrien")"}) {
    auto counted = users->Count(kMeaningContext, filter);
    EXPECT_TRUE(counted) << filter << ": " << tools::errorText(counted.error());
  }
  Resource created = testing::userFromJson(
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"fresh",")" +
      kUserUrn +
      R"(":{"posixUserId":1400,"posixUserName":"fresh","homeDirectory":"/home/fresh"}})");
  const core::Error inserted = users->Insert(kMeaningContext, created);
  EXPECT_FALSE(inserted) << tools::errorText(inserted);
  Resource clash = testing::userFromJson(
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"FRESH",")" +
      kUserUrn + R"(":{"posixUserId":1401,"posixUserName":"other","homeDirectory":"/home/o"}})");
  EXPECT_EQ(tools::errorText(users->Insert(kMeaningContext, clash)),
            "uniqueness: user with userName FRESH, posixUserName other, or homeDirectory "
            "/home/o already exists");
  EXPECT_FALSE(users->Count(kMeaningContext, "active eq true"));
}

}  // namespace
}  // namespace idcrest
