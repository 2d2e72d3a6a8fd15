// The write filters through the create, replace and patch services over the in-memory store:
// what a write keeps of what the request sent, the meta stamps, validation and uniqueness.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/service/Service.hpp>
#include <scim/service/filter/Filter.hpp>

#include "ServiceTestSupport.hpp"

namespace scim::service::filter {
namespace {

using testing::textOf;

// A fourth filter that only records the id and version each call saw.
class RecordingFilter final : public ByResource {
 public:
  core::Error Filter(const Context&, prop::Resource& resource) const override {
    seen.push_back(resource.IdOrEmpty() + " " + resource.MetaVersionOrEmpty());
    return core::Success();
  }
  core::Error FilterRef(const Context& context, prop::Resource& resource,
                        const prop::Resource&) const override {
    return Filter(context, resource);
  }
  // Mutable because the filter interface makes Filter const. There is no lock, so the recorder
  // suits one request at a time.
  mutable std::vector<std::string> seen;
};

// From the clock the service stamps with: std::time() reads a coarser clock, which can still
// show the previous second when the service's clock has passed it.
std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  // gmtime_r gives UTC whatever TZ says, which the time zone test depends on. The text, such as
  // 2024-02-29T23:59:59, has a fixed width, so comparing two as strings compares the times.
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

// An empty text passes too, so callers check the length first.
bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class WriteFilters : public testing::ServiceSchemas {
 protected:
  // The body with the User schema listed, as clients send it.
  static std::string withSchemas(const std::string& body) {
    if (body.find("\"schemas\"") != std::string::npos)
      return body;
    // The opening brace is cut off and written again before the new member: {"userName":"bob"}
    // becomes {"schemas":[...],"userName":"bob"}. The body therefore has to start with the brace
    // and hold at least one member, or a stray comma is left.
    return R"({"schemas":[")" + testing::kUserUrn + "\"]," + body.substr(1);
  }

  core::Result<CreateResponse> create(const std::string& body) {
    Filters chain = createChain(database);
    // Added at the end, so that it sees the resource after the id, the meta stamp and validation.
    chain.push_back(recorder);
    return CreateService(type, database, chain)->Do(Context(), CreateRequest{withSchemas(body)});
  }

  // Stores a user as a store would hand it back, with the meta of an earlier write.
  void store(const std::string& id, const std::string& members = "[]") {
    // members is pasted in as JSON and must be an array. The 2020 dates and the short version
    // W/"stored" can't be mistaken for a new stamp, which is how tests tell whether a write
    // restamped the user.
    database->put(parse(type, R"({"schemas":[")" + testing::kUserUrn + R"("],"id":")" + id +
                                  R"(","userName":"bob","displayName":"john smith",
        "meta":{"resourceType":"User","created":"2020-01-01T00:00:00",
        "lastModified":"2020-01-01T00:00:00","location":"/Users/)" +
                                  id + R"(",
        "version":"W/\"stored\""},"members":)" +
                                  members + "}"));
  }

  core::Result<ReplaceResponse> replace(const std::string& id, const std::string& body) {
    // Runs with allSupported() and not with the fixture's config, so changing config in a test has
    // no effect here or in patch.
    return ReplaceService(allSupported(), type, database, replaceChain(database))
        ->Do(Context(), ReplaceRequest{id, withSchemas(body), nullptr});
  }

  core::Result<PatchResponse> patch(const std::string& id, const std::string& operations) {
    return PatchService(allSupported(), database, {}, replaceChain(database))
        ->Do(Context(), PatchRequest{id, nullptr, testing::patchBody(operations)});
  }

  std::shared_ptr<RecordingFilter> recorder = std::make_shared<RecordingFilter>();
};

TEST_F(WriteFilters, CreateDiscardsSentIdAndMetaAndStampsFreshOnes) {
  // The clock is read on both sides of the call, so the stamps must fall between the two, ends
  // included.
  const std::string before = utcNow();
  auto created = create(R"({"id":"sent","userName":"alice","meta":{"created":"2000-01-01T00:00:00",
      "version":"W/\"sent\"","location":"/elsewhere","resourceType":"Group"}})");
  const std::string after = utcNow();
  ASSERT_TRUE(created) << textOf(created.error());
  const prop::Resource& user = created->Resource;

  const std::string id = user.IdOrEmpty();
  // 32 hex digits and 4 dashes. The check stops the test on failure, since fixed positions up to
  // 23 are read next; position 14 is the first digit after the second dash, where a UUID has its
  // version.
  ASSERT_EQ(36u, id.size()) << id;
  EXPECT_NE("sent", id);
  EXPECT_EQ('4', id[14]) << "version 4: " << id;
  for (std::size_t dash : {8u, 13u, 18u, 23u})
    EXPECT_EQ('-', id[dash]) << id;
  std::string digits = id;
  std::erase(digits, '-');
  EXPECT_TRUE(isLowerHex(digits)) << id;

  EXPECT_EQ("User", textAt(user, "meta.resourceType"));
  EXPECT_EQ("/Users/" + id, user.MetaLocationOrEmpty());
  const std::string version = user.MetaVersionOrEmpty();
  // 44 is W/" with 3 characters, 40 hex digits and the closing quote.
  ASSERT_EQ(44u, version.size()) << version;
  EXPECT_EQ("W/\"", version.substr(0, 3));
  EXPECT_EQ('"', version.back());
  EXPECT_TRUE(isLowerHex(version.substr(3, 40))) << version;
  for (const char* stamp : {"meta.created", "meta.lastModified"}) {
    auto fresh = crud::Evaluate(
        user, std::string(stamp) + " ge \"" + before + "\" and " + stamp + " le \"" + after + "\"");
    ASSERT_TRUE(fresh) << textOf(fresh.error());
    EXPECT_TRUE(*fresh) << stamp << " " << textAt(user, stamp) << " not in " << before << ".."
                        << after;
  }

  // The last filter saw the finished id and version, and the store got the same resource.
  EXPECT_EQ(std::vector<std::string>{id + " " + version}, recorder->seen);
  ASSERT_NE(nullptr, database->find(id));
  EXPECT_EQ(version, database->find(id)->MetaVersionOrEmpty());
  EXPECT_EQ("Insert " + id, database->calls().back());
}

// Stamps are UTC whatever the process's zone, since dateTime values without a zone are read
// as UTC.
TEST_F(WriteFilters, StampsAreUtcInAnotherTimeZone) {
  const char* previous = std::getenv("TZ");
  // The value is copied before setenv, which may overwrite or free the text that getenv returned.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TZ", "America/New_York", 1);
  // tzset makes the C library take up the new zone. New York is 4 or 5 hours behind UTC, so a
  // stamp in local time would fall well before the range.
  tzset();
  const std::string before = utcNow();
  auto created = create(R"({"userName":"alice"})");
  const std::string after = utcNow();
  // The zone is put back before the first ASSERT, which would leave the test on failure and let
  // the changed zone reach later tests. A variable that wasn't set is removed again.
  previous != nullptr ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
  ASSERT_TRUE(created) << textOf(created.error());
  const std::string stamp = textAt(created->Resource, "meta.created");
  EXPECT_TRUE(stamp >= before && stamp <= after) << stamp << " not in " << before << ".." << after;
}

TEST_F(WriteFilters, LocationJoinsEndpointAndIdWithOneSlash) {
  struct Row {
    const char* endpoint;
    const char* prefix;
  };
  // A slash is added when the endpoint has none at its end; slashes already there are kept, so
  // "/Users//" stays doubled.
  for (const Row& row :
       {Row{"/Users", "/Users/"}, Row{"/Users/", "/Users/"}, Row{"/Users//", "/Users//"}}) {
    type = userTypeAt(row.endpoint);
    // The endpoint doubles as the user name because the three users share one store and names must
    // be unique.
    auto created = create(R"({"userName":")" + std::string(row.endpoint) + "\"}");
    ASSERT_TRUE(created) << row.endpoint << ": " << textOf(created.error());
    EXPECT_EQ(row.prefix + created->Resource.IdOrEmpty(), created->Resource.MetaLocationOrEmpty())
        << row.endpoint;
  }
}

TEST_F(WriteFilters, TwoStampsOfOneResourceInOneSecondDiffer) {
  prop::Resource user = parse(type, withSchemas(R"({"id":"fixed","userName":"alice"})"));
  // The filter is called directly, on a resource that already has an id, which it needs. Success
  // is an empty error, hence ASSERT_FALSE.
  ASSERT_FALSE(MetaFilter()->Filter(Context(), user));
  const std::string first = user.MetaVersionOrEmpty();
  ASSERT_FALSE(MetaFilter()->Filter(Context(), user));
  // Id and second can be the same for both stamps, so the version has to draw on something more.
  EXPECT_NE(first, user.MetaVersionOrEmpty());
}

TEST_F(WriteFilters, MetaBeforeUuidHasNoIdToStamp) {
  // Here UUIDFilter stands after MetaFilter, the reverse of createChain. MetaFilter fails on a
  // resource without an id, and the create ends before the store sees a call.
  auto chain = Filters{ByPropertyToByResource(ReadOnlyFilter()), MetaFilter(),
                       ByPropertyToByResource(UUIDFilter())};
  auto created = CreateService(type, database, chain)
                     ->Do(Context(), CreateRequest{withSchemas(R"({"userName":"alice"})")});
  ASSERT_FALSE(created);
  EXPECT_EQ("internal: empty id", textOf(created.error()));
  EXPECT_TRUE(database->calls().empty());
}

TEST_F(WriteFilters, ReplaceKeepsStoredIdAndVersionAndWritesOnlyChanges) {
  store("u1");
  struct Row {
    const char* name;
    std::string body;
    bool replaced;
  };
  // The rows build on each other: the third runs against what the second stored. The first sends
  // another id and version, but the stored ones are kept, so nothing differs.
  const Row rows[] = {
      {"same content, other id and version sent",
       R"({"schemas":[")" + testing::kUserUrn + R"("],"id":"other","userName":"bob",
           "displayName":"john smith","meta":{"version":"W/\"sent\""}})",
       false},
      {"a change of letter case only",
       R"({"schemas":[")" + testing::kUserUrn +
           R"("],"userName":"bob","displayName":"John Smith"})",
       true},
      {"another change",
       R"({"schemas":[")" + testing::kUserUrn + R"("],"userName":"bob","displayName":"Jim"})",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string storedVersion = database->find("u1")->MetaVersionOrEmpty();
    database->clearCalls();
    auto replaced = replace("u1", row.body);
    ASSERT_TRUE(replaced) << textOf(replaced.error());
    EXPECT_EQ(row.replaced, replaced->Replaced);
    EXPECT_EQ(storedVersion, replaced->Ref.MetaVersionOrEmpty());
    const prop::Resource& now = *database->find("u1");
    EXPECT_EQ("u1", now.IdOrEmpty());
    if (!row.replaced) {
      EXPECT_FALSE(replaced->Resource.has_value());
      // Validation counts other users with the same name; without id ne "u1" the user would clash
      // with its own stored record. The service finds no change and writes nothing.
      EXPECT_EQ(
          std::vector<std::string>({"Get u1", "Count (id ne \"u1\") and (userName eq \"bob\")"}),
          database->calls());
      EXPECT_EQ(storedVersion, now.MetaVersionOrEmpty());
      continue;
    }
    ASSERT_TRUE(replaced->Resource.has_value());
    EXPECT_EQ("Replace u1", database->calls().back());
    EXPECT_NE(storedVersion, now.MetaVersionOrEmpty());
    EXPECT_EQ(44u, now.MetaVersionOrEmpty().size());
    // Compared with the 2020 date and not with the row before, which may have been stamped in the
    // same second.
    EXPECT_NE("2020-01-01T00:00:00", textAt(now, "meta.lastModified"));
    EXPECT_EQ("2020-01-01T00:00:00", textAt(now, "meta.created"));
    EXPECT_EQ("/Users/u1", now.MetaLocationOrEmpty());
    EXPECT_EQ(textAt(*replaced->Resource, "displayName"), textAt(now, "displayName"));
  }
}

TEST_F(WriteFilters, ChangesBelowHashPrecisionAreChanges) {
  database->put(parse(type, withSchemas(R"({"id":"u1","userName":"bob","score":1.25,
      "lastSeen":"2024-01-01T10:00:00","meta":{"version":"W/\"stored\""}})")));
  struct Row {
    const char* body;
    bool replaced;
  };
  // Each row is compared with what the last successful write left. The second changes score from
  // 1.25 to 1.75, the third just the letter case of userName, and the fourth adds half a second to
  // lastSeen.
  for (const Row& row :
       {Row{R"({"userName":"bob","score":1.25,"lastSeen":"2024-01-01T10:00:00"})", false},
        Row{R"({"userName":"bob","score":1.75,"lastSeen":"2024-01-01T10:00:00"})", true},
        Row{R"({"userName":"BOB","score":1.75,"lastSeen":"2024-01-01T10:00:00"})", true},
        Row{R"({"userName":"BOB","score":1.75,"lastSeen":"2024-01-01T10:00:00.5"})", true}}) {
    auto replaced = replace("u1", row.body);
    ASSERT_TRUE(replaced) << row.body << ": " << textOf(replaced.error());
    EXPECT_EQ(row.replaced, replaced->Replaced) << row.body;
  }
}

TEST_F(WriteFilters, ImmutableValuesMaySetOnceAndUnmatchedElementsPass) {
  store("u1", R"([{"display":"Bob","value":"a"},{"display":"Ann"}])");
  struct Row {
    const char* operations;
    const char* error;
  };
  // Bob's value is set, so b in place of a is refused while sending a again passes. Ann has no
  // value yet, so a first one may be set. Cy is a new element with no stored counterpart to
  // compare with.
  const Row rows[] = {
      {R"({"op":"replace","path":"members[display eq \"Bob\"].value","value":"b"})",
       "mutability: 'members.value' is immutable"},
      {R"({"op":"replace","path":"members[display eq \"Bob\"].value","value":"a"})", ""},
      {R"({"op":"replace","path":"members[display eq \"Ann\"].value","value":"first"})", ""},
      {R"({"op":"add","path":"members","value":{"display":"Cy","value":"c"}})", ""},
  };
  for (const Row& row : rows) {
    auto patched = patch("u1", row.operations);
    EXPECT_EQ(row.error, patched ? "" : textOf(patched.error())) << row.operations;
  }
  // A PUT whose element matches no stored one walks on against placeholders.
  auto replaced = replace("u1", R"({"userName":"bob","members":[{"display":"Dee","value":"d"}]})");
  ASSERT_TRUE(replaced) << textOf(replaced.error());
  EXPECT_TRUE(replaced->Replaced);

  // Among thousands of stored elements each finds its own counterpart.
  std::string many = "[";
  for (int i = 0; i < 3000; ++i)
    many +=
        "{\"display\":\"M" + std::to_string(i) + "\",\"value\":\"m" + std::to_string(i) + "\"},";
  // This replaces u1, so the list left by the rows above is gone. Bob comes last, after M0 to
  // M2999.
  store("u1", many + "{\"display\":\"Bob\",\"value\":\"a\"}]");
  auto immutable =
      patch("u1", R"({"op":"replace","path":"members[display eq \"Bob\"].value","value":"b"})");
  ASSERT_FALSE(immutable);
  EXPECT_EQ(textOf(immutable.error()), "mutability: 'members.value' is immutable");
  // Passes just when M2999 is compared with its own stored element: against a neighbour such as
  // M2998 its value would look like a change.
  auto same = patch(
      "u1", R"({"op":"replace","path":"members[display eq \"M2999\"].value","value":"m2999"})");
  EXPECT_TRUE(same) << textOf(same.error());
}

TEST_F(WriteFilters, ValidationRules) {
  database->put(parse(type, withSchemas(R"({"id":"taken","userName":"bob","employeeNumber":7})")));
  struct Row {
    const char* body;
    const char* error;
  };
  // Rows that succeed stay in the store, so they use names of their own. BOB clashes with bob
  // because userName is compared without regard to case.
  const Row rows[] = {
      {R"({"displayName":"x"})", "invalidValue: 'userName' is required"},
      {R"({"userName":"bob"})", "uniqueness: value of 'userName' is not unique"},
      {R"({"userName":"BOB"})", "uniqueness: value of 'userName' is not unique"},
      {R"({"userName":"carl","level":"medium"})",
       "invalidValue: value of 'level' does not conform to canonicalValues"},
      {R"({"userName":"dan","level":"low"})", ""},
      {R"({"userName":"eve","code":"a1"})",
       "invalidValue: value of 'code' does not conform to canonicalValues"},
      {R"({"userName":"fay","code":"B2"})", ""},
  };
  for (const Row& row : rows) {
    auto created = create(row.body);
    EXPECT_EQ(row.error, created ? "" : textOf(created.error())) << row.body;
  }
}

TEST_F(WriteFilters, UniquenessCountsOnlyServerUniqueValuesWithQuotedLiterals) {
  auto created = create(R"({"userName":"bo\"b\\","employeeNumber":7,"badge":"g1",
      "displayName":"none"})");
  ASSERT_TRUE(created) << textOf(created.error());
  const std::string id = created->Resource.IdOrEmpty();
  EXPECT_EQ(std::vector<std::string>(
                {"Count (id ne \"" + id + "\") and (userName eq \"bo\\\"b\\\\\")",
                 "Count (id ne \"" + id + "\") and (employeeNumber eq \"7\")", "Insert " + id}),
            database->calls());
}

}  // namespace
}  // namespace scim::service::filter
