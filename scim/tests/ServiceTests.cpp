// The resource services over the in-memory store: PATCH bodies and operations, queries,
// preconditions and deletion.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/schema/Errors.hpp>
#include <scim/service/Service.hpp>

#include "ServiceTestSupport.hpp"

namespace scim::service {
namespace {

using testing::patchBody;
using testing::textOf;

// Each test gets a new store and configuration from the base SetUp, so changes to config end with
// the test. The helpers build a new service per call from the current config, which lets a test
// switch a feature off between two calls.
class Services : public testing::ServiceSchemas {
 protected:
  // A stored user with the id, as the create service would have made it.
  void store(const std::string& id, const std::string& userName = "bob") {
    // The id is spliced into the JSON twice, as id and at the end of meta.location; for "u1" that
    // gives "/Users/u1". The version W/"v1" is the mark that tests compare with to see whether a
    // write took place. put leaves no entry in the recorded calls.
    database->put(parse(type, R"({"schemas":[")" + testing::kUserUrn + R"("],"id":")" + id +
                                  R"(","userName":")" + userName + R"(","displayName":"Bob",
        "nicknames":["b"],"members":[{"display":"Ann","value":"a"}],
        "meta":{"resourceType":"User","version":"W/\"v1\"","location":"/Users/)" +
                                  id + R"("}})"));
  }

  // Works on u1 whatever the test, so that user has to be stored first. Without criteria the patch
  // has no precondition.
  core::Result<PatchResponse> patch(const std::string& body, MatchCriteria criteria = nullptr) {
    return PatchService(config, database, {}, replaceChain(database))
        ->Do(Context(), PatchRequest{"u1", std::move(criteria), body});
  }

  core::Result<QueryResponse> query(QueryRequest request) {
    // Drops earlier entries, so that calls() afterwards shows what this one query asked of the
    // store.
    database->clearCalls();
    return QueryService(config, database)->Do(Context(), request);
  }
};

TEST_F(Services, PatchBodiesThatAreRefused) {
  store("u1");
  // Valid by itself, so the rows that vary just the schemas list can fail for no other reason.
  const std::string op = R"({"op":"add","path":"displayName","value":"x"})";
  struct Row {
    std::string body;
    const char* error;
  };
  // The first four rows show that schemas must hold exactly the one PatchOp URN: missing, empty,
  // doubled and mixed with another are refused. For remove, the presence of value counts, so even
  // null is refused. In the 'nope' row the first operation is valid and the second is not, and the
  // whole patch fails without writing displayName.
  const Row rows[] = {
      {R"({"Operations":[)" + op + "]}", "invalidSyntax: invalid patch operation schema"},
      {R"({"schemas":[],"Operations":[)" + op + "]}",
       "invalidSyntax: invalid patch operation schema"},
      {R"({"schemas":[")" + testing::kPatchOp + R"(",")" + testing::kPatchOp +
           R"("],"Operations":[)" + op + "]}",
       "invalidSyntax: invalid patch operation schema"},
      {R"({"schemas":["urn:other",")" + testing::kPatchOp + R"("],"Operations":[)" + op + "]}",
       "invalidSyntax: invalid patch operation schema"},
      {patchBody(R"({"op":"add","path":"displayName"})"),
       "invalidSyntax: no value for add operation"},
      {patchBody(R"({"op":"replace","path":"displayName"})"),
       "invalidSyntax: no value for replace operation"},
      {patchBody(R"({"op":"remove"})"), "invalidSyntax: no path for remove operation"},
      {patchBody(R"({"op":"remove","path":"displayName","value":"x"})"),
       "invalidSyntax: value is unnecessary for remove operation"},
      {patchBody(R"({"op":"remove","path":"displayName","value":null})"),
       "invalidSyntax: value is unnecessary for remove operation"},
      {patchBody(R"({"op":"copy","path":"displayName","value":"x"})"),
       "invalidSyntax: invalid patch operation"},
      {patchBody(op + R"(,{"op":"add","path":"nope","value":"x"})"),
       "invalidPath: path 'nope' is invalid"},
      // Through a bracketed path the value is read for the list: a single element only for
      // add, where it then meets the selected element.
      {patchBody(R"({"op":"replace","path":"members[display eq \"Ann\"]","value":{"value":"z"}})"),
       "invalidSyntax: expects JSON array (pos:1)"},
      {patchBody(R"({"op":"add","path":"members[display eq \"Ann\"]","value":{"value":"z"}})"),
       "invalidValue: value is incompatible with 'members'"},
  };
  for (const Row& row : rows) {
    database->clearCalls();
    auto patched = patch(row.body);
    ASSERT_FALSE(patched) << row.body;
    EXPECT_EQ(row.error, textOf(patched.error())) << row.body;
    // Reading the user and counting for uniqueness are allowed before the refusal; an Insert,
    // Replace, Delete or Query entry fails the row.
    for (const std::string& call : database->calls())
      EXPECT_TRUE(call.starts_with("Get ") || call.starts_with("Count "))
          << row.body << ": " << call;
  }
}

// A body that is not JSON of the PatchOp shape is a decoding failure, not an engine error,
// so it is answered as internal.
TEST_F(Services, PatchBodiesThatDoNotDecodeAreNoEngineErrors) {
  store("u1");
  // Each body breaks the decoder's expectations at one place: no JSON at all, an array for the
  // object, or a wrong type for schemas, Operations, op or a list element.
  for (const char* body :
       {"", "not json", "[1]", R"({"schemas":"x"})", R"({"Operations":{}})",
        R"({"Operations":[{"op":1}]})", R"({"Operations":[7]})", R"({"schemas":[1]})"}) {
    auto patched = patch(body);
    ASSERT_FALSE(patched) << body;
    EXPECT_FALSE(spec::isCatalogueError(patched.error()) ||
                 spec::isCatalogueError(patched.error().getCause()))
        << body << ": " << textOf(patched.error());
  }
}

TEST_F(Services, PatchOperationsApply) {
  struct Row {
    const char* operations;
    const char* path;
    const char* expected;
  };
  // path is read back after the patch, and "" stands for unassigned. Letter case doesn't matter in
  // the member name op or in the operation names. An add without a path merges: displayName
  // changes and userName stays bob. An add to a list appends, so ["b"] with "c" becomes ["b","c"],
  // while replace swaps the whole list. The bracketed path changes display in Ann's element and
  // keeps its value a.
  const Row rows[] = {
      {R"({"OP":"Replace","path":"displayName","value":"New"})", "displayName", "New"},
      {R"({"op":"ADD","path":"urn:ietf:params:scim:schemas:core:2.0:User:displayName","value":"Urn"})",
       "displayName", "Urn"},
      {R"({"op":"ReMoVe","path":"displayName"})", "displayName", ""},
      {R"({"op":"add","value":{"displayName":"Root"}})", "displayName", "Root"},
      {R"({"op":"add","value":{"displayName":"Root"}})", "userName", "bob"},
      {R"({"op":"add","path":"nicknames","value":"c"})", "nicknames", R"(["b","c"])"},
      {R"({"op":"add","path":"members","value":{"display":"Zed","value":"z"}})", "members",
       R"([{"display":"Ann","value":"a"},{"display":"Zed","value":"z"}])"},
      {R"({"op":"replace","path":"members[display eq \"Ann\"].display","value":"Anne"})", "members",
       R"([{"display":"Anne","value":"a"}])"},
      {R"({"op":"replace","path":"nicknames","value":["x","y"]})", "nicknames", R"(["x","y"])"},
      {R"({"op":"Add","value":{"displayName":"Again"}},{"op":"remove","path":"nicknames"})",
       "nicknames", ""},
  };
  for (const Row& row : rows) {
    // Each row starts from the same user; otherwise the member added by one row would show up in
    // the list the next row expects.
    store("u1");
    auto patched = patch(patchBody(row.operations));
    ASSERT_TRUE(patched) << row.operations << ": " << textOf(patched.error());
    EXPECT_TRUE(patched->Patched) << row.operations;
    ASSERT_TRUE(patched->Resource) << row.operations;
    EXPECT_EQ(row.expected, textAt(*patched->Resource, row.path)) << row.operations;
    EXPECT_EQ(row.expected, textAt(*database->find("u1"), row.path)) << row.operations;
    EXPECT_NE("W/\"v1\"", database->find("u1")->MetaVersionOrEmpty()) << row.operations;
  }
}

// Three patches without effect: no operations, the value already stored, and read-only values.
// Each succeeds with Patched false and no Resource, and Ref carries the user with its old version.
// A new version here would mean that MetaFilter's stamp alone counted as a change.
TEST_F(Services, PatchThatChangesNothingWritesNothing) {
  // Read-only values sent in a patch end as stored.
  for (const std::string& body :
       {patchBody(""), patchBody(R"({"op":"replace","path":"displayName","value":"Bob"})"),
        patchBody(R"({"op":"replace","path":"id","value":"other"},)"
                  R"({"op":"replace","path":"meta.version","value":"W/\"mine\""})")}) {
    store("u1");
    database->clearCalls();
    auto patched = patch(body);
    ASSERT_TRUE(patched) << body << ": " << textOf(patched.error());
    EXPECT_FALSE(patched->Patched) << body;
    EXPECT_FALSE(patched->Resource.has_value());
    EXPECT_EQ("W/\"v1\"", patched->Ref.MetaVersionOrEmpty());
    for (const std::string& call : database->calls())
      EXPECT_FALSE(call.starts_with("Replace")) << body;
  }
  config.Patch.Supported = false;
  // The same empty patch succeeded above, so the refusal comes from the switch alone.
  auto off = patch(patchBody(""));
  ASSERT_FALSE(off);
  EXPECT_EQ("internal: patch operation is not supported", textOf(off.error()));
  config.Patch.Supported = true;
  auto none =
      PatchService(config, database, {}, {})->Do(Context(), PatchRequest{"u1", nullptr, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ("internal: no payload for patch service", textOf(none.error()));
}

TEST_F(Services, PreconditionsGuardEveryWrite) {
  store("u1");
  const MatchCriteria never = [](const prop::Resource&) { return false; };
  const std::string change = patchBody(R"({"op":"replace","path":"displayName","value":"New"})");
  const std::string body = R"({"userName":"bob","displayName":"New"})";
  const char* conflict = "conflict: resource does not meet pre condition";

  database->clearCalls();
  auto patched = patch(change, never);
  ASSERT_FALSE(patched);
  EXPECT_EQ(conflict, textOf(patched.error()));
  auto replaced = ReplaceService(config, type, database, replaceChain(database))
                      ->Do(Context(), ReplaceRequest{"u1", body, never});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(conflict, textOf(replaced.error()));
  auto deleted = DeleteService(config, database)->Do(Context(), DeleteRequest{"u1", never});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(conflict, textOf(deleted.error()));
  // One Get per request and nothing else: the criteria run on the stored user after it is read,
  // before validation, which would have left a Count, and before a write.
  EXPECT_EQ(std::vector<std::string>({"Get u1", "Get u1", "Get u1"}), database->calls());
  EXPECT_EQ("W/\"v1\"", database->find("u1")->MetaVersionOrEmpty());

  // Without entity tags the same requests go through.
  config.ETag.Supported = false;
  patched = patch(change, never);
  ASSERT_TRUE(patched) << textOf(patched.error());
  EXPECT_TRUE(patched->Patched);
  deleted = DeleteService(config, database)->Do(Context(), DeleteRequest{"u1", never});
  ASSERT_TRUE(deleted) << textOf(deleted.error());
  // Deleted holds the user as last stored, so it shows the name set by the patch just before.
  EXPECT_EQ("New", textAt(deleted->Deleted, "displayName"));
  EXPECT_EQ(0u, database->size());
  deleted = DeleteService(config, database)->Do(Context(), DeleteRequest{"u1", nullptr});
  ASSERT_FALSE(deleted);
  EXPECT_EQ("notFound: user u1 not found", textOf(deleted.error()));
  // The text comes from the store; this check adds that the error still counts as ErrNotFound
  // after being wrapped with a message.
  EXPECT_TRUE(tools::errorIs(deleted.error(), spec::ErrNotFound));
}

TEST_F(Services, GetAndMissingPayloads) {
  store("u1");
  auto got = GetService(database)->Do(Context(), GetRequest{"u1", std::nullopt});
  ASSERT_TRUE(got) << textOf(got.error());
  EXPECT_EQ("u1", got->Resource.IdOrEmpty());
  auto missing = GetService(database)->Do(Context(), GetRequest{"u9", std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ("notFound: user u9 not found", textOf(missing.error()));

  auto created =
      CreateService(type, database, createChain(database))->Do(Context(), CreateRequest{});
  ASSERT_FALSE(created);
  EXPECT_EQ("internal: no payload for create service", textOf(created.error()));
  // u1 does exist here, so the missing payload is the cause rather than a missing user.
  auto replaced = ReplaceService(config, type, database, replaceChain(database))
                      ->Do(Context(), ReplaceRequest{"u1", std::nullopt, nullptr});
  ASSERT_FALSE(replaced);
  EXPECT_EQ("internal: no payload for replace service", textOf(replaced.error()));
}

TEST_F(Services, QueryDefaultsAndPaging) {
  for (int i = 0; i < 3; ++i)
    store("u" + std::to_string(i), "user" + std::to_string(i));

  // An empty filter becomes "id pr", which selects the resources that have an id. The service
  // counts first and then fetches. Without pagination StartIndex stays 0 and the page holds the
  // full result of 3.
  auto all = query(QueryRequest{});
  ASSERT_TRUE(all) << textOf(all.error());
  EXPECT_EQ(std::vector<std::string>({"Count id pr", "Query id pr"}), database->calls());
  EXPECT_EQ(3, all->TotalResults);
  EXPECT_EQ(0, all->StartIndex);
  EXPECT_EQ(3, all->ItemsPerPage);

  // The members in order are filter, sort, pagination and projection. A count of 0 asks for the
  // total alone, so the service doesn't send the Query to the store.
  auto totalOnly = query(QueryRequest{"", std::nullopt, crud::Pagination{1, 0}, std::nullopt});
  ASSERT_TRUE(totalOnly) << textOf(totalOnly.error());
  EXPECT_EQ(std::vector<std::string>({"Count id pr"}), database->calls());
  EXPECT_EQ(3, totalOnly->TotalResults);
  EXPECT_EQ(0, totalOnly->ItemsPerPage);
  EXPECT_TRUE(totalOnly->Resources.empty());

  // A start index of 0 is raised to 1. Sorted descending, the names run user2, user1, user0, and a
  // count of 2 keeps the first two.
  auto page = query(QueryRequest{"userName sw \"user\"", crud::Sort{"userName", "descending"},
                                 crud::Pagination{0, 2}, crud::Projection{{"userName"}, {}}});
  ASSERT_TRUE(page) << textOf(page.error());
  EXPECT_EQ(1, page->StartIndex);
  EXPECT_EQ(2, page->ItemsPerPage);
  ASSERT_EQ(2u, page->Resources.size());
  EXPECT_EQ("user2", textAt(page->Resources[0], "userName"));
  // MemoryDB ignores the projection and returns whole resources, so the response has to carry it
  // on.
  ASSERT_TRUE(page->Projection.has_value());
  EXPECT_EQ(std::vector<std::string>{"userName"}, page->Projection->Attributes);

  auto noOrder = query(QueryRequest{"", crud::Sort{"userName", ""}, std::nullopt, std::nullopt});
  EXPECT_TRUE(noOrder) << textOf(noOrder.error());
}

TEST_F(Services, QueryRequestsThatAreRefused) {
  store("u1");
  struct Row {
    QueryRequest request;
    const char* error;
  };
  // Sort orders match by exact case, so "Ascending" is refused. A null error marks rows where the
  // refusal counts and the text isn't pinned: a sort path with an empty step and an excluded path
  // with an unclosed bracket.
  const Row rows[] = {
      {{"", crud::Sort{"userName", "Ascending"}, std::nullopt, std::nullopt},
       "invalidSyntax: invalid sortOrder"},
      {{"", std::nullopt, std::nullopt, crud::Projection{{"userName"}, {"displayName"}}},
       "invalidSyntax: only one of attributes and excludedAttributes may be used"},
      {{"userName eq", std::nullopt, std::nullopt, std::nullopt},
       "invalidFilter: error compiling filter"},
      {{"", crud::Sort{"a..b", ""}, std::nullopt, std::nullopt}, nullptr},
      {{"", std::nullopt, std::nullopt, crud::Projection{{}, {"a[b"}}}, nullptr},
  };
  for (const Row& row : rows) {
    auto result = query(row.request);
    ASSERT_FALSE(result) << row.error;
    if (row.error != nullptr) {
      EXPECT_EQ(row.error, textOf(result.error()));
    }
    // Requests are checked, and the filter compiled, before the store is asked, so no Count is
    // left behind.
    EXPECT_TRUE(database->calls().empty()) << textOf(result.error());
  }

  config.Filter.Supported = false;
  // "id pr" is also what an empty filter turns into, yet it is refused when sent. The switch
  // therefore applies to the filter in the request and not to the default.
  auto filtered = query(QueryRequest{"id pr", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(filtered);
  EXPECT_EQ("invalidSyntax: filter is not supported", textOf(filtered.error()));
  EXPECT_TRUE(query(QueryRequest{})) << "an empty filter needs no filtering";
  config.Sort.Supported = false;
  // Filtering is still off, so the filter stays empty to let sorting be what is refused.
  auto sorted = query(QueryRequest{"", crud::Sort{"userName", ""}, std::nullopt, std::nullopt});
  ASSERT_FALSE(sorted);
  EXPECT_EQ("invalidSyntax: sorting is not supported", textOf(sorted.error()));
}

TEST_F(Services, QueryResultLimit) {
  for (int i = 0; i < 11; ++i)
    store("u" + std::to_string(i), "user" + std::to_string(i));
  config.Filter.MaxResults = 10;
  struct Row {
    std::optional<crud::Pagination> pagination;
    bool tooMany;
  };
  // With 11 users and a limit of 10, what counts is how many results would be returned, not how
  // many match. Pages of 5 and of exactly 10 pass, while 11 or no pagination at all is too many.
  for (const Row& row : {Row{std::nullopt, true}, Row{crud::Pagination{1, 5}, false},
                         Row{crud::Pagination{1, 10}, false}, Row{crud::Pagination{1, 11}, true}}) {
    auto result = query(QueryRequest{"", std::nullopt, row.pagination, std::nullopt});
    const std::string name = row.pagination ? std::to_string(row.pagination->Count) : "unpaged";
    if (!row.tooMany) {
      EXPECT_TRUE(result) << name << ": " << textOf(result.error());
      continue;
    }
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(spec::isCatalogueError(result.error())) << name;
    EXPECT_EQ("tooMany", textOf(result.error())) << name;
    // The limit is applied after the count and before the fetch, so the users are not loaded.
    EXPECT_EQ(std::vector<std::string>{"Count id pr"}, database->calls()) << name;
  }
}

}  // namespace
}  // namespace scim::service
