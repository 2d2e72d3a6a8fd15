// Seeded random PATCH bodies, query strings and precondition headers through the services
// and the HTTP helpers: whatever arrives ends in a result or a clear error, never a crash or
// a hang, and a refused request leaves the store as it was.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/handlerutil/HandlerUtil.hpp>
#include <scim/service/Service.hpp>
#include <testing/RandomInput.hpp>

#include "ServiceTestSupport.hpp"

namespace scim::service {
namespace {

using testing::patchBody;
using testing::textOf;
using testing_support::forEachRandomInput;
using testing_support::RandomInput;

// Well-formed bodies that mutation starts from, so that a damaged copy can still get past the JSON
// reader and reach paths, filters and values. A string may hold two operations, as the ones with
// "Replace" and "score" do; patchBody sets them side by side in one Operations array.
const std::vector<std::string> kPatchSeeds = {
    patchBody(R"({"op":"replace","path":"displayName","value":"New"})"),
    patchBody(R"({"op":"add","value":{"displayName":"Root","nicknames":["x"]}})"),
    patchBody(R"({"op":"remove","path":"members[display eq \"Ann\"]"})"),
    patchBody(R"({"op":"add","path":"members","value":[{"display":"Zed","value":"z"}]})"),
    patchBody(R"({"op":"Replace","path":"urn:ietf:params:scim:schemas:core:2.0:User:userName",)"
              R"("value":"bob2"},{"op":"remove","path":"nicknames"})"),
    patchBody(R"({"op":"replace","path":"members[display eq \"Ann\"].value","value":"q"})"),
    patchBody(R"({"op":"add","path":"score","value":1.5e3},{"op":"add","path":"lastSeen",)"
              R"("value":"2024-02-29T23:59:59.123"})"),
};
const std::vector<std::string> kPatchTokens = {
    "{",       "}",          "[",       "]",      ",",       ":",
    "\"",      "null",       "\\u0000", "op",     "path",    "value",
    "schemas", "Operations", "add",     "remove", "replace", "[display eq \"x\"]",
    ".",       "1e400",      "-0",
};

const std::vector<std::string> kQuerySeeds = {
    "filter=userName+eq+%22bob%22&sortBy=userName&sortOrder=ascending&startIndex=1&count=2",
    "attributes=userName,displayName&filter=nicknames+co+%22b%22",
    "excludedAttributes=members&startIndex=2",
    "filter=members%5Bdisplay+eq+%22Ann%22%5D&count=0",
    "sortBy=meta.lastModified&sortOrder=descending",
};
// % and %2 are cut-off escapes and %zz has no hex digits, while %00 is a valid escape for a zero
// byte.
const std::vector<std::string> kQueryTokens = {
    "&", "=", "%", "%2", "%zz", "+", ";", "%00", "count", "startIndex", "-1", "0", "filter"};

const std::vector<std::string> kHeaderSeeds = {"*", "W/\"v1\"", " W/\"a\" , \"b\",,", ""};

class ServiceRandomInput : public testing::ServiceSchemas {
 protected:
  // The base SetUp assigns config as a whole, so the limit has to be set after it.
  void SetUp() override {
    ServiceSchemas::SetUp();
    config.Filter.MaxResults = 50;
  }

  // Puts u1 back to the same content and version, replacing what an earlier input left there.
  void store() {
    database->put(parse(type, R"({"schemas":[")" + testing::kUserUrn + R"("],"id":"u1",
        "userName":"bob","nicknames":["b"],"members":[{"display":"Ann","value":"a"}],
        "meta":{"resourceType":"User","version":"W/\"v1\"","location":"/Users/u1"}})"));
  }

  // The answer to a PATCH: the stored user is untouched unless it succeeded.
  void patchSurvives(const std::string& body) {
    store();
    auto patched = PatchService(config, database, {}, replaceChain(database))
                       ->Do(Context(), PatchRequest{"u1", nullptr, body});
    const prop::Resource& now = *database->find("u1");
    if (!patched) {
      EXPECT_FALSE(textOf(patched.error()).empty());
      // A write would have stamped a new version through MetaFilter, so the old tag shows that
      // nothing was stored.
      EXPECT_EQ("W/\"v1\"", now.MetaVersionOrEmpty());
      // Whatever failed, the error writes as a document.
      testing::RecordingWriter writer;
      EXPECT_FALSE(handlerutil::WriteError(writer, patched.error()));
      // The writer's status starts at 0, so this also fails when no status was written.
      EXPECT_GE(writer.status, 400);
    }
  }
};

TEST_F(ServiceRandomInput, PatchBodies) {
  forEachRandomInput(0x5c1a7c4, [&](RandomInput& input) {
    const std::string body =
        input.oneIn(8) ? input.bytes(200) : input.mutate(input.pick(kPatchSeeds), kPatchTokens);
    // Adds the input to the message of a failed check, since the checks in patchSurvives don't
    // print it.
    SCOPED_TRACE(body);
    patchSurvives(body);
  });
}

// Nesting far beyond any stack: refused with a clear error wherever it stands.
TEST_F(ServiceRandomInput, DeeplyNestedPatchBodies) {
  const std::size_t depth = 1000000;
  const std::string open(depth, '['), close(depth, ']');
  // Nested objects need a loop because the repeated unit has several characters. At depth 2 the
  // text would be {"a":{"a":1}}.
  const std::string objects = [&] {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
      text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  }();
  // The nesting stands as the value for a path, inside a value without a path, in an operation
  // member named extra and in a top-level member named ignored. The last two bodies leave the
  // brackets unclosed.
  const std::vector<std::string> bodies = {
      patchBody(R"({"op":"add","path":"displayName","value":)" + open + close + "}"),
      patchBody(R"({"op":"add","path":"nicknames","value":)" + open + close + "}"),
      patchBody(R"({"op":"add","value":{"members":)" + open + close + "}}"),
      patchBody(R"({"op":"add","path":"displayName","value":"x","extra":)" + objects + "}"),
      R"({"ignored":)" + open + close + R"(,"schemas":["urn:x"]})",
      patchBody(R"({"op":"add","path":"displayName","value":)" + open + "}"),
      open,
  };
  for (const std::string& body : bodies) {
    store();
    auto patched = PatchService(config, database, {}, replaceChain(database))
                       ->Do(Context(), PatchRequest{"u1", nullptr, body});
    // Fails for a body that was applied, except the one with extra: its displayName is valid and
    // the nesting sits in a member beside it, so both outcomes are accepted there.
    EXPECT_FALSE(patched && patched->Patched && body.find("extra") == std::string::npos)
        << body.substr(0, 80);
    if (!patched) {
      EXPECT_FALSE(textOf(patched.error()).empty());
    }
  }
}

TEST_F(ServiceRandomInput, QueriesAndHeaders) {
  store();
  for (int i = 0; i < 3; ++i)
    database->put(parse(type, R"({"schemas":[")" + testing::kUserUrn + R"("],"id":"q)" +
                                  std::to_string(i) + R"(","userName":"n)" + std::to_string(i) +
                                  "\"}"));
  forEachRandomInput(0x9e7a11, [&](RandomInput& input) {
    const std::string query =
        input.oneIn(8) ? input.bytes(120) : input.mutate(input.pick(kQuerySeeds), kQueryTokens);
    const std::string header =
        input.oneIn(4) ? input.bytes(40) : input.mutate(input.pick(kHeaderSeeds));
    SCOPED_TRACE(query + " | " + header);
    const testing::FakeRequest request(query,
                                       {{input.oneIn(2) ? "If-Match" : "If-None-Match", header}});

    QueryRequest parsed;
    // A query that can't be read must be reported as a syntax error. The return ends just this
    // input, and the next one follows.
    if (core::Error error = handlerutil::QueryRequestFromGet(request, parsed)) {
      EXPECT_TRUE(tools::errorIs(error, spec::ErrInvalidSyntax)) << textOf(error);
      return;
    }
    auto result = QueryService(config, database)->Do(Context(), parsed);
    testing::RecordingWriter writer;
    if (result) {
      EXPECT_LE(result->ItemsPerPage, result->TotalResults);
      EXPECT_FALSE(handlerutil::WriteSearchResultToResponse(writer, *result));
      EXPECT_EQ('\n', writer.body.back());
    } else {
      EXPECT_FALSE(handlerutil::WriteError(writer, result.error()));
      EXPECT_GE(writer.status, 400);
    }
    // The criteria are built from the random header and run on a stored user. The answer depends
    // on the input, so it is dropped and the call just has to return.
    const MatchCriteria criteria = handlerutil::MatchCriteria(request);
    (void)criteria(*database->find("u1"));
  });
}

}  // namespace
}  // namespace scim::service
