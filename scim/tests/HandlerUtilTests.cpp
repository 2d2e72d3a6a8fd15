// The HTTP helpers: errors, list documents, query parameters and preconditions as a server
// sees them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/handlerutil/HandlerUtil.hpp>
#include <scim/schema/Errors.hpp>

#include "ServiceTestSupport.hpp"

namespace scim::handlerutil {
namespace {

using testing::FakeRequest;
using testing::RecordingWriter;
using testing::textOf;

// GoogleTest builds a new fixture object for each test, so nothing a test stores in it reaches the
// next one.
class HandlerUtil : public testing::ServiceSchemas {};

// The status comes from an engine error that is passed bare or wrapped once. A second wrapping
// hides it: the same "not found" error gives 404 with one layer and 500 "internal" with two,
// although the detail still starts with "notFound". Code that adds context to an error before
// handing it to WriteError therefore changes the answer the client gets.
TEST_F(HandlerUtil, WriteErrorTakesTheEngineErrorOneLevelDown) {
  const core::Error notFound = tools::wrap(spec::ErrNotFound, "user 7 not found", ERROR_LOCATION);
  struct Row {
    core::Error error;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {notFound, 404,
       R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":404,)"
       R"("scimType":"notFound","detail":"notFound: user 7 not found"})"},
      {tools::wrap(notFound, "while listing", ERROR_LOCATION), 500,
       R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":500,)"
       R"("scimType":"internal","detail":"notFound: user 7 not found: while listing"})"},
      {tools::newError("disk <full> & \"gone\"", ERROR_LOCATION), 500,
       R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":500,)"
       R"("scimType":"internal","detail":"disk \u003cfull\u003e \u0026 \"gone\""})"},
      {spec::ErrTooMany, 400,
       R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":400,)"
       R"("scimType":"tooMany","detail":"tooMany"})"},
      {tools::wrap(spec::ErrConflict, "resource does not meet pre condition", ERROR_LOCATION), 412,
       R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":412,)"
       R"("scimType":"conflict","detail":"conflict: resource does not meet pre condition"})"},
  };
  for (const Row& row : rows) {
    RecordingWriter writer;
    // The returned error concerns the writing itself, not the error being reported, so it must be
    // empty even for the 500 rows.
    ASSERT_FALSE(WriteError(writer, row.error));
    EXPECT_EQ(row.status, writer.status) << row.body;
    // Indexing a map adds an empty entry for a missing key, so an absent header fails the
    // comparison instead of breaking the test.
    EXPECT_EQ("application/scim+json", writer.headers["Content-Type"]);
    EXPECT_EQ(row.body, writer.body);
  }
}

// One result object serves both halves: it is written first without resources, then with two. The
// total of 5 and the start index of 2 are reported as set, whatever the page holds.
TEST_F(HandlerUtil, ListDocuments) {
  service::QueryResponse result;
  result.TotalResults = 5;
  result.StartIndex = 2;
  RecordingWriter empty;
  ASSERT_FALSE(WriteSearchResultToResponse(empty, result));
  EXPECT_EQ(200, empty.status);
  EXPECT_EQ("application/scim+json", empty.headers["Content-Type"]);
  // An empty page has no "Resources" key at all, and a list document ends with a newline, unlike
  // the error and single resource bodies.
  EXPECT_EQ(R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],)"
            R"("totalResults":5,"startIndex":2,"itemsPerPage":0})"
            "\n",
            empty.body);

  result.Resources.push_back(parse(type, R"({"id":"a","userName":"<b> & c\u2028"})"));
  result.Resources.push_back(parse(type, R"({"id":"b","userName":"d","displayName":"D"})"));
  result.ItemsPerPage = 2;
  RecordingWriter full;
  // The projection drops displayName from the second resource, but "id" and "schemas" stay
  // although they were not asked for.
  ASSERT_FALSE(WriteSearchResultToResponse(full, result, {json::Include({"userName"})}));
  EXPECT_EQ(R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],)"
            R"("totalResults":5,"startIndex":2,"itemsPerPage":2,"Resources":[)"
            R"({"schemas":[],"id":"a","userName":"\u003cb\u003e \u0026 c\u2028"},)"
            R"({"schemas":[],"id":"b","userName":"d"}]})"
            "\n",
            full.body);
}

TEST_F(HandlerUtil, ResourceResponses) {
  RecordingWriter writer;
  ASSERT_FALSE(WriteResourceToResponse(
      writer, parse(type, R"({"id":"a","userName":"u","meta":{"location":"/Users/a",
                              "version":"W/\"1\""}})")));
  EXPECT_EQ(200, writer.status);
  // The whole map is compared, so an extra header fails too. ETag carries the resource's
  // meta.version and Location its meta.location.
  EXPECT_EQ((std::map<std::string, std::string>{{"Content-Type", "application/scim+json"},
                                                {"ETag", "W/\"1\""},
                                                {"Location", "/Users/a"}}),
            writer.headers);
  // Here "meta" precedes "userName" although the input had them the other way round: the order is
  // not taken from the body read.
  EXPECT_EQ(R"({"schemas":[],"id":"a","meta":{"location":"/Users/a","version":"W/\"1\""},)"
            R"("userName":"u"})",
            writer.body);

  RecordingWriter bare;
  ASSERT_FALSE(WriteResourceToResponse(bare, parse(type, R"({"userName":"u"})")));
  // Without "meta" there is nothing to fill ETag or Location from. The count is taken before any
  // lookup by index, which would add an entry.
  EXPECT_EQ(1u, bare.headers.size());
}

TEST_F(HandlerUtil, QueryParameters) {
  struct Row {
    const char* query;
    // Holds either the text of show() or the text of the error; the loop picks whichever applies.
    std::string expected;
  };
  // Optional parts are printed only when present, so a bare "filter=" also states that no sort,
  // page or projection was set.
  const auto show = [](const service::QueryRequest& q) {
    std::string out = "filter=" + q.Filter;
    if (q.Sort)
      out += " sort=" + q.Sort->By + "/" + q.Sort->Order;
    if (q.Pagination)
      out += " page=" + std::to_string(q.Pagination->StartIndex) + "/" +
             std::to_string(q.Pagination->Count);
    // The brackets make blanks and empty paths visible: two blanks as the value give "[]", a list
    // of one empty path.
    const auto list = [](const std::vector<std::string>& paths) {
      std::string joined;
      for (const std::string& path : paths)
        joined += "[" + path + "]";
      return joined;
    };
    if (q.Projection)
      out += " attributes=" + list(q.Projection->Attributes) +
             " excluded=" + list(q.Projection->ExcludedAttributes);
    return out;
  };
  // Values are decoded before they are checked: "%2B3" becomes "+3" and counts as 3, while "+3"
  // becomes a blank and 3 and is refused. Path lists are trimmed as a whole, then split, so "a,+b"
  // keeps the blank before b. Giving one paging parameter fills in the other, start 1 or count 0.
  // The first of two equal names wins, unless its pair is malformed or holds a semicolon; then
  // that pair is dropped and the second is used.
  const Row rows[] = {
      {"", "filter="},
      {"attributes=%20%20", "filter= attributes=[] excluded="},
      {"attributes=a,+b", "filter= attributes=[a][ b] excluded="},
      {"excludedAttributes=+a,b+", "filter= attributes= excluded=[a][b]"},
      {"attributes=a&excludedAttributes=b",
       "invalidSyntax: only one of attributes and excludedAttributes may be specified"},
      {"attributes=&excludedAttributes=b", "filter= attributes= excluded=[b]"},
      {"startIndex=0", "invalidSyntax: parameter startIndex must be a 1-based integer"},
      {"startIndex=-1", "invalidSyntax: parameter startIndex must be a 1-based integer"},
      {"startIndex=x", "invalidSyntax: parameter startIndex must be a 1-based integer"},
      {"startIndex=99999999999999999999",
       "invalidSyntax: parameter startIndex must be a 1-based integer"},
      {"count=-1", "invalidSyntax: parameter count must be a non-negative integer"},
      {"count=%2B3", "filter= page=1/3"},
      {"count=+3", "invalidSyntax: parameter count must be a non-negative integer"},
      {"startIndex=5", "filter= page=5/0"},
      {"count=0", "filter= page=1/0"},
      {"filter=userName+eq+%22a%26b%22&filter=second", "filter=userName eq \"a&b\""},
      {"filter=%zz&filter=second", "filter=second"},
      {"filter=a;b&filter=second", "filter=second"},
      {"sortOrder=descending", "filter="},
      {"sortBy=userName", "filter= sort=userName/"},
      {"sortBy=userName&sortOrder=Ascending", "filter= sort=userName/Ascending"},
      {"filter&sortBy=a", "filter= sort=a/"},
  };
  for (const Row& row : rows) {
    // A new request object for each row keeps fields set by an earlier row out of this one.
    service::QueryRequest query;
    core::Error error = QueryRequestFromGet(FakeRequest(row.query), query);
    EXPECT_EQ(row.expected, error ? textOf(error) : show(query)) << row.query;
  }
}

// Each header set is tried on a resource with a version and on one without. "*" in If-Match
// accepts both and in If-None-Match rejects both. A list matches if one of its tags does, and the
// W/ prefix counts, so "abc" without it does not match. When both headers are given, both must
// hold: in the last row If-None-Match would pass, but If-Match fails.
TEST_F(HandlerUtil, MatchCriteriaOnVersions) {
  const prop::Resource versioned =
      parse(type, R"({"userName":"u","meta":{"version":"W/\"abc\""}})");
  const prop::Resource unversioned = parse(type, R"({"userName":"u"})");
  struct Row {
    std::map<std::string, std::string> headers;
    bool versionedMatches;
    bool unversionedMatches;
  };
  const Row rows[] = {
      {{}, true, true},
      {{{"If-Match", " * "}}, true, true},
      {{{"If-Match", "W/\"abc\""}}, true, false},
      {{{"If-Match", "\"abc\""}}, false, false},
      {{{"If-Match", "W/\"x\" ,  W/\"abc\" "}}, true, false},
      {{{"If-None-Match", "*"}}, false, false},
      {{{"If-None-Match", "W/\"abc\""}}, false, true},
      {{{"If-Match", "W/\"x\""}, {"If-None-Match", "W/\"x\""}}, false, false},
  };
  for (const Row& row : rows) {
    // The request is a temporary that is gone after this statement, so the returned predicate must
    // carry what it needs from the headers.
    const service::MatchCriteria criteria = MatchCriteria(FakeRequest("", row.headers));
    std::string name;
    for (const auto& [header, value] : row.headers)
      name += header + ": " + value + "; ";
    EXPECT_EQ(row.versionedMatches, criteria(versioned)) << name;
    EXPECT_EQ(row.unversionedMatches, criteria(unversioned)) << name;
  }
  // A comma may stand inside an entity tag: each tag is taken whole up to its closing quote,
  // and exactly the tag the ETag header sent matches.
  const prop::Resource comma = parse(type, R"({"userName":"u","meta":{"version":"W/\"a,b\""}})");
  // Cutting W/"a,b" at the comma would leave W/"a and b", and the rows with just those halves show
  // that neither counts as a tag. Letter case matters as well.
  for (const auto& [header, matches] :
       std::vector<std::pair<std::string, bool>>{{"W/\"a,b\"", true},
                                                 {"W/\"x\",W/\"a,b\"", true},
                                                 {" W/\"a,b\" , W/\"x\"", true},
                                                 {"W/\"a", false},
                                                 {"b\"", false},
                                                 {"\"a,b\"", false},
                                                 {"W/\"A,B\"", false}}) {
    EXPECT_EQ(MatchCriteria(FakeRequest("", {{"If-Match", header}}))(comma), matches) << header;
    // For this versioned resource the two headers are exact opposites, also for malformed values:
    // a tag that cannot be read matches nothing, so If-None-Match lets the request through.
    EXPECT_EQ(MatchCriteria(FakeRequest("", {{"If-None-Match", header}}))(comma), !matches)
        << header;
  }
}

}  // namespace
}  // namespace scim::handlerutil
