// The engine's ECR functions through the C interface against the fake AWS endpoints, which
// check every signature with botocore's signer: the token's forms, the caller identity, the
// repositories' tags with skipped, denied and unreachable repositories, each credential source
// alone, refused and missing credentials, the time limits and the overall budget, and that no
// secret reaches a message or a log line. The classification of failures is a table.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <template_engine/TemplateEngine.h>

#include <testing/FakeAws.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>
#include <testing/ScopedEnv.hpp>
#include <testing/TestRegistry.hpp>
#include <testing/TestSupport.hpp>

#include "Ecr.hpp"

namespace template_engine {
namespace {

using aws::AwsError;
using AwsKind = aws::AwsError::Kind;

// The texts of one engine call; each released with EcrFreeString at once.
struct EcrOutcome {
  // The engine calls tested here return 0 or 1, so -1 marks an outcome that no call has filled.
  int rc = -1;
  // The result texts in the order of the call's out-parameters: token and proxy endpoint,
  // repositories and skipped entries, or the ARN alone. An absent value means the engine left the
  // pointer NULL.
  std::optional<std::string> first, second, code, message;
};

// Keeps NULL apart from an empty text, which matters because an empty token is a valid success.
// The text is copied before it is released, so the pointer must not be used afterwards.
std::optional<std::string> takeEngineText(char* text) {
  if (text == nullptr)
    return std::nullopt;
  std::string copy(text);
  EcrFreeString(text);
  return copy;
}

// Gives each test its own fake endpoint and temporary directory. A test first holds the scope that
// use returns, then sets up answers on the fake, makes engine calls through the static helpers,
// and finally inspects the requests the fake recorded.
class EcrEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake must exist first, since the authority file to be trusted comes from it. Without
    // that trust the engine's https calls to the fake would fail as network errors.
    fake_ = std::make_unique<test_support::FakeAws>(VX_FAKE_AWS, VX_FAKE_AWS_CERTS);
    testing_support::trustTestAuthorities({fake_->caFile()});
  }

  // Makes `source` the only credential source until the returned scope ends.
  std::unique_ptr<test_support::AwsEnvironment> use(
      const std::string& source, const std::map<std::string, std::string>& extra = {}) {
    auto variables = fake_->environmentFor(source, dir_.str());
    // Applied after the source's own variables, so an extra entry replaces one of the same name.
    // That is how a test swaps a single value, such as the secret key, and keeps the rest.
    for (const auto& [name, value] : extra)
      variables[name] = value;
    // The caller must keep the returned pointer in a variable; if it is discarded, the
    // environment's scope ends before the engine call is made.
    return std::make_unique<test_support::AwsEnvironment>(variables);
  }

  // The pointers start as NULL, so one the engine does not set reads as an absent text. All four
  // are taken whatever the return code is, which also releases them.
  static EcrOutcome token(int timeout = 5, const char* region = "us-east-1") {
    char *token = nullptr, *proxy = nullptr, *code = nullptr, *message = nullptr;
    EcrOutcome outcome;
    outcome.rc = EcrGetAuthorizationToken(region, timeout, &token, &proxy, &code, &message);
    outcome.first = takeEngineText(token);
    outcome.second = takeEngineText(proxy);
    outcome.code = takeEngineText(code);
    outcome.message = takeEngineText(message);
    return outcome;
  }

  // The ARNs go in as the text of a JSON array, not as a list, so a test can pass malformed text
  // as well.
  static EcrOutcome tags(const char* arns, int timeout = 5) {
    char *repositories = nullptr, *skipped = nullptr, *code = nullptr, *message = nullptr;
    EcrOutcome outcome;
    outcome.rc = EcrFetchRepositoryTags("us-east-1", arns, timeout, &repositories, &skipped, &code,
                                        &message);
    outcome.first = takeEngineText(repositories);
    outcome.second = takeEngineText(skipped);
    outcome.code = takeEngineText(code);
    outcome.message = takeEngineText(message);
    return outcome;
  }

  // There is only one result text, so second always stays absent.
  static EcrOutcome identity(int timeout = 5) {
    char *arn = nullptr, *code = nullptr, *message = nullptr;
    EcrOutcome outcome;
    outcome.rc = EcrGetCallerIdentity("us-east-1", timeout, &arn, &code, &message);
    outcome.first = takeEngineText(arn);
    outcome.code = takeEngineText(code);
    outcome.message = takeEngineText(message);
    return outcome;
  }

  static std::string arn(const std::string& repository) {
    return "arn:aws:ecr:us-east-1:123456789012:repository/" + repository;
  }

  // Members are destroyed in reverse order: the directory first, then the fake, then this
  // environment. Scopes made by use are locals of the test body and end before any of them.
  test_support::AwsEnvironment env_;
  std::unique_ptr<test_support::FakeAws> fake_;
  testing_support::TempDir dir_;
};

TEST_F(EcrEngine, TokenForms) {
  // Held for the whole test, so each row's call is signed with the same keys.
  auto scope = use("static");
  struct Row {
    std::string answer;  // as ECR answers it, Base64
    // How many authorization entries the answer lists. With 0 the token text is never looked at,
    // and the error differs from that of an entry with an empty token.
    int entries;
    int rc;
    std::string value;  // token, or message (a prefix when it ends in "...")
  };
  // Only the leading "AWS:" is removed, so the second colon stays and the result is "p:w".
  const std::string b64 = test_support::FakeAws::base64("AWS:p:w");
  // "AWS:" alone is a success with an empty token, while "AWSX:" is refused although it has a
  // colon: the user part must be exactly AWS.
  const std::vector<Row> rows = {
      {b64, 1, 0, "p:w"},
      {test_support::FakeAws::base64("AWS:"), 1, 0, ""},
      {test_support::FakeAws::base64("no-colon-secret-value"), 1, 1,
       "unexpected authorization token format"},
      {test_support::FakeAws::base64("AWSX:secret-value"), 1, 1,
       "unexpected authorization token format"},
      {"!!not base64!!", 1, 1, "invalid base64 in authorization token: ..."},
      {b64, 0, 1, "ECR returned no authorization data"},
      {"", 1, 1, "ECR returned an empty authorization token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    fake_->setToken(row.answer, row.entries);
    const EcrOutcome outcome = token();
    EXPECT_EQ(outcome.rc, row.rc);
    // A success carries neither code nor message; a failure carries both and no result text. The
    // two branches check this split for each row.
    if (row.rc == 0) {
      EXPECT_EQ(outcome.first, row.value);
      EXPECT_EQ(outcome.second, "https://123456789012.dkr.ecr.us-east-1.amazonaws.com");
      EXPECT_FALSE(outcome.code);
      EXPECT_FALSE(outcome.message);
      continue;
    }
    EXPECT_FALSE(outcome.first);
    EXPECT_FALSE(outcome.second);
    EXPECT_EQ(outcome.code, "OTHER");
    ASSERT_TRUE(outcome.message);
    // The message for invalid Base64 goes on with a detail that is not fixed here, so the row ends
    // in "..." and only the text before the dots is compared, as a prefix.
    if (row.value.size() > 3 && row.value.substr(row.value.size() - 3) == "...")
      EXPECT_EQ(outcome.message->rfind(row.value.substr(0, row.value.size() - 3), 0), 0u)
          << *outcome.message;
    else
      EXPECT_EQ(*outcome.message, row.value);
    // Two of the refused tokens contain this text, so an error that quoted the decoded token would
    // be caught.
    EXPECT_EQ(outcome.message->find("secret-value"), std::string::npos);
  }
  // Every request was signed by the static keys, for the service "ecr" and the region.
  for (const core::json::Object& request : fake_->requests("GetAuthorizationToken")) {
    core::json::Object copy = request;
    // The fake records whose keys signed the request, and an empty signatureError means the
    // signature matched.
    EXPECT_EQ(copy["principal"].getString(), "static");
    EXPECT_EQ(copy["signatureError"].getString(), "");
    EXPECT_EQ(copy["signingService"].getString(), "ecr");
    EXPECT_EQ(copy["region"].getString(), "us-east-1");
    EXPECT_EQ(copy["contentType"].getString(), "application/x-amz-json-1.1");
  }
}

TEST_F(EcrEngine, CallerIdentityAndOutParameters) {
  auto scope = use("static");
  const EcrOutcome outcome = identity();
  EXPECT_EQ(outcome.rc, 0);
  EXPECT_EQ(outcome.first, fake_->principal("static", "arn"));
  EXPECT_FALSE(outcome.code);
  auto requests = fake_->requests("GetCallerIdentity");
  // Exactly one request: a call that succeeds at once must not be sent again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["signingService"].getString(), "sts");
  EXPECT_EQ(requests[0]["version"].getString(), "2011-06-15");
  EXPECT_EQ(requests[0]["signatureError"].getString(), "");

  // A NULL out-parameter is skipped; the others are as without it.
  char* code = nullptr;
  EXPECT_EQ(EcrGetCallerIdentity("us-east-1", 5, nullptr, &code, nullptr), 0);
  EXPECT_EQ(code, nullptr);
  char* message = nullptr;
  // The time limit of 0 forces a failure, which shows that the message is written even when the
  // pointers before it are NULL.
  EXPECT_EQ(EcrGetCallerIdentity("us-east-1", 0, nullptr, nullptr, &message), 1);
  EXPECT_EQ(takeEngineText(message), "timeout-seconds must be greater than zero, got 0");
  char* proxy = nullptr;
  // A success with the token pointer NULL: the endpoint is delivered, although the token has
  // nowhere to go.
  EXPECT_EQ(EcrGetAuthorizationToken("us-east-1", 5, nullptr, &proxy, nullptr, nullptr), 0);
  EXPECT_EQ(takeEngineText(proxy), "https://123456789012.dkr.ecr.us-east-1.amazonaws.com");
  char* skipped = nullptr;
  EXPECT_EQ(EcrFetchRepositoryTags("us-east-1", ("[\"" + arn("plain") + "\"]").c_str(), 5, nullptr,
                                   &skipped, nullptr, nullptr),
            0);
  EXPECT_EQ(takeEngineText(skipped), "[]");
  // Without any out-parameter the return code is the only sign of failure. A NULL list counts as a
  // failure.
  EXPECT_EQ(EcrFetchRepositoryTags("us-east-1", nullptr, 5, nullptr, nullptr, nullptr, nullptr), 1);
  // A region that is no region name never becomes a host name.
  const EcrOutcome badRegion = [] {
    // Calls the engine directly because the identity helper fixes the region. The slash and dots
    // would change the host if the text were put into a host name.
    char *arnText = nullptr, *c = nullptr, *m = nullptr;
    EcrOutcome o;
    o.rc = EcrGetCallerIdentity("evil.example.com/x", 5, &arnText, &c, &m);
    o.first = takeEngineText(arnText);
    o.code = takeEngineText(c);
    o.message = takeEngineText(m);
    return o;
  }();
  EXPECT_EQ(badRegion.rc, 1);
  EXPECT_EQ(badRegion.code, "OTHER");
}

TEST_F(EcrEngine, RepositoryTags) {
  // These keys come with a session token, so the requests recorded below can be checked for it.
  auto scope = use("session");
  // The key "k" occurs twice on purpose: the later value wins, so the result has "2" and not "1".
  // A repository without tags must still be listed, with an empty object.
  fake_->setRepositories({{"team/app", {{"k", "1"}, {"zenth:display-name", "App"}, {"k", "2"}}},
                          {"team/tools", {}},
                          {"", {{"a", "b"}}}});
  // The unknown repository stands in the middle, so the test shows that reading goes on after a
  // skipped one and that the others keep their order.
  const std::string three =
      "[\"" + arn("team/app") + "\",\"" + arn("missing") + "\",\"" + arn("team/tools") + "\"]";
  EcrOutcome outcome = tags(three.c_str());
  ASSERT_EQ(outcome.rc, 0) << outcome.message.value_or("");
  // Compared as exact text, so the order of the fields and of the tag keys is part of what callers
  // can rely on.
  EXPECT_EQ(outcome.first, "[{\"name\":\"team/app\",\"arn\":\"" + arn("team/app") +
                               "\",\"tags\":{\"k\":\"2\",\"zenth:display-name\":\"App\"}},"
                               "{\"name\":\"team/tools\",\"arn\":\"" +
                               arn("team/tools") + "\",\"tags\":{}}]");
  core::json::Value skipped;
  // The parse call gives a true value on failure, hence the check for false.
  ASSERT_FALSE(skipped.parse(*outcome.second));
  ASSERT_EQ(skipped.getArray().getSize(), 1u);
  core::json::Object entry = skipped.getArray()[0].getObject();
  EXPECT_EQ(entry["name"].getString(), "missing");
  EXPECT_EQ(entry["code"].getString(), "NOT_FOUND");
  const std::string reason = entry["reason"].getString();
  // The request ID between the two checked parts differs from call to call, so the reason is
  // compared before and after it, not as a whole.
  EXPECT_EQ(reason.rfind("operation error ECR: ListTagsForResource, https response error "
                         "StatusCode: 400, RequestID: ",
                         0),
            0u)
      << reason;
  EXPECT_NE(reason.find(", RepositoryNotFoundException: The repository with name 'missing' does "
                        "not exist in the registry with id '123456789012'"),
            std::string::npos)
      << reason;
  // Each request was signed with the session token.
  for (core::json::Object request : fake_->requests("ListTagsForResource")) {
    EXPECT_EQ(request["principal"].getString(), "session");
    EXPECT_EQ(request["signatureError"].getString(), "");
    EXPECT_EQ(request["sessionToken"].getString(), fake_->principal("session", "token"));
  }

  // An ARN without ":repository/" names the repository "".
  outcome =
      tags(("[\"arn:aws:ecr:us-east-1:123456789012:repository/\",\"" + arn("team/tools") + "\"]")
               .c_str());
  ASSERT_EQ(outcome.rc, 0);
  EXPECT_EQ(outcome.first->rfind("[{\"name\":\"\",", 0), 0u) << *outcome.first;
  // With no such marker at all the name is empty too, the same result as for an ARN that ends
  // right after the marker.
  EXPECT_EQ(ecr::repoNameFromArn("arn:aws:ecr:us-east-1:1:nothing"), "");

  // Every repository denied: no repository and three AUTH_FAILED entries, success.
  fake_->deny({"team/app", "missing", "team/tools"});
  outcome = tags(three.c_str());
  ASSERT_EQ(outcome.rc, 0);
  EXPECT_EQ(outcome.first, "[]");
  ASSERT_FALSE(skipped.parse(*outcome.second));
  ASSERT_EQ(skipped.getArray().getSize(), 3u);
  for (const core::json::Value& denied : skipped.getArray()) {
    core::json::Object object = denied.getObject();
    EXPECT_EQ(object["code"].getString(), "AUTH_FAILED");
    EXPECT_NE(object["reason"].getString().find("AccessDeniedException"), std::string::npos);
  }
  // Denials stay in force until replaced; the network failure below needs the first repository to
  // be readable again.
  fake_->deny({});

  // A network failure on the second repository fails the whole call.
  fake_->closeNext("ListTagsForResource", 1, arn("missing"));
  outcome = tags(three.c_str());
  EXPECT_EQ(outcome.rc, 1);
  EXPECT_EQ(outcome.code, "NETWORK");
  EXPECT_EQ(outcome.message->rfind("network error reaching AWS: ", 0), 0u) << *outcome.message;
  // What was read before the failure is not handed out: unlike a denied or missing repository, a
  // network failure leaves no partial result.
  EXPECT_FALSE(outcome.first);
  EXPECT_FALSE(outcome.second);

  // No ARN is refused before the time limit is looked at; a list that is no list of texts.
  fake_->reset();
  for (const char* none : {"[]", "", "null"}) {
    // The limit of 0 would be refused too, so getting the message about repositories proves which
    // check runs first.
    outcome = tags(none, 0);
    EXPECT_EQ(outcome.rc, 1);
    EXPECT_EQ(outcome.code, "OTHER");
    EXPECT_EQ(outcome.message, "no repositories configured; repository-list is required") << none;
  }
  // A cut-off array, an array holding a number, an object and a bare text. The first is no JSON;
  // the others parse but are not a list of texts.
  for (const char* broken : {"[", "[1]", "{\"a\":1}", "\"x\""}) {
    outcome = tags(broken);
    EXPECT_EQ(outcome.code, "OTHER");
    EXPECT_EQ(outcome.message->rfind("invalid repository ARN list: ", 0), 0u) << broken;
  }
  EXPECT_EQ(fake_->requests().getSize(), 0u);
}

TEST_F(EcrEngine, EachCredentialSourceAlone) {
  struct Row {
    std::string source;
    std::string principal;  // whose keys the fake must see
  };
  // Source and principal differ for "profile" only: its file holds the session principal's keys,
  // so the fake sees that principal sign.
  const std::vector<Row> rows = {{"static", "static"},       {"session", "session"},
                                 {"profile", "session"},     {"webIdentity", "webIdentity"},
                                 {"container", "container"}, {"instance", "instance"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    // Needed in each round, because the checks below expect exactly one request of each kind.
    fake_->reset();
    // Ends with the round, so the variables of one source cannot satisfy the lookup meant for the
    // next.
    auto scope = use(row.source);
    const EcrOutcome outcome = identity();
    ASSERT_EQ(outcome.rc, 0) << outcome.message.value_or("");
    EXPECT_EQ(outcome.first, fake_->principal(row.principal, "arn"));
    auto signedRequests = fake_->requests("GetCallerIdentity");
    ASSERT_EQ(signedRequests.size(), 1u);
    EXPECT_EQ(signedRequests[0]["principal"].getString(), row.principal);
    EXPECT_EQ(signedRequests[0]["signatureError"].getString(), "");
    EXPECT_EQ(signedRequests[0]["sessionToken"].getString(),
              fake_->principal(row.principal, "token"));
    if (row.source == "webIdentity") {
      auto exchanges = fake_->requests("AssumeRoleWithWebIdentity");
      ASSERT_EQ(exchanges.size(), 1u);
      // The exchange is the one STS call here that goes out unsigned: the web identity token is
      // itself the proof, and the keys come only with the answer.
      EXPECT_FALSE(exchanges[0]["signed"].getBool());
      EXPECT_TRUE(exchanges[0]["webIdentityTokenValid"].getBool());
      EXPECT_EQ(exchanges[0]["roleArn"].getString(), "arn:aws:iam::123456789012:role/vx-web");
      EXPECT_EQ(exchanges[0]["roleSessionName"].getString(), "vx-test-session");
    }
    if (row.source == "container") {
      auto exchanges = fake_->requests("container");
      ASSERT_EQ(exchanges.size(), 1u);
      EXPECT_EQ(exchanges[0]["authorization"].getString(),
                fake_->principal("container", "authorization"));
    }
    if (row.source == "instance") {
      // Instance metadata works in three steps: a PUT fetches a token, then the role name and the
      // role's credentials are read with it. The lifetime of 21600 seconds is six hours.
      auto tokenRequests = fake_->requests("imds-token");
      ASSERT_EQ(tokenRequests.size(), 1u);
      EXPECT_EQ(tokenRequests[0]["method"].getString(), "PUT");
      EXPECT_EQ(tokenRequests[0]["ttl"].getString(), "21600");
      for (const char* step : {"imds-roles", "imds-credentials"}) {
        auto asked = fake_->requests(step);
        ASSERT_EQ(asked.size(), 1u) << step;
        EXPECT_EQ(asked[0]["sessionToken"].getString(), fake_->principal("instance", "imdsToken"));
      }
    }
  }

  // A wrong secret is refused by AWS: AUTH_FAILED.
  {
    fake_->reset();
    // The access key ID stays the known one, so the fake can find the key and fails on the
    // signature, not on an unknown ID.
    auto scope = use("static", {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}});
    const EcrOutcome refused = identity();
    EXPECT_EQ(refused.rc, 1);
    // SignatureDoesNotMatch is not among the codes isAuthenticationErrorCode accepts, so this
    // class has to come from another rule of the classification.
    EXPECT_EQ(refused.code, "AUTH_FAILED");
    EXPECT_NE(refused.message->find("SignatureDoesNotMatch"), std::string::npos)
        << *refused.message;
    // The same refusal through ECR, which answers in JSON where STS answers in XML, must end in
    // the same class.
    EXPECT_EQ(token().code, "AUTH_FAILED");
  }
  // No source at all (instance metadata off).
  {
    auto scope = use("none");
    const EcrOutcome none = token();
    EXPECT_EQ(none.rc, 1);
    EXPECT_EQ(none.code, "NO_CREDENTIALS");
    EXPECT_EQ(none.message->rfind("no AWS credentials available in the chain: ", 0), 0u)
        << *none.message;
  }
  // Plain http to a container endpoint that is neither loopback nor AWS's: refused unasked.
  {
    fake_->reset();
    auto scope = use("none", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}});
    const EcrOutcome refused = identity();
    EXPECT_EQ(refused.rc, 1);
    EXPECT_NE(refused.message->find("AWS_CONTAINER_CREDENTIALS_FULL_URI must use https"),
              std::string::npos)
        << *refused.message;
    // Shows that the refusal also kept the engine from sending the identity call itself to the
    // fake.
    EXPECT_EQ(fake_->requests().getSize(), 0u);
  }
}

TEST_F(EcrEngine, TimeLimits) {
  auto scope = use("static");
  // Out of range: refused before any AWS access.
  for (int timeout : {0, -5}) {
    // Both calls are made before the loop body runs, as the list is built first. The repository
    // listing is left out here and tested at the upper bound.
    for (const EcrOutcome& outcome : {token(timeout), identity(timeout)}) {
      EXPECT_EQ(outcome.code, "OTHER");
      EXPECT_EQ(outcome.message,
                "timeout-seconds must be greater than zero, got " + std::to_string(timeout));
    }
  }
  // The list must name a repository: an empty one would be refused before the time limit is looked
  // at.
  const std::string one = "[\"" + arn("team/app") + "\"]";
  // 3601 is the first value above the limit, so an error by one in the comparison would show.
  for (const EcrOutcome& outcome : {token(3601), identity(3601), tags(one.c_str(), 3601)}) {
    EXPECT_EQ(outcome.code, "OTHER");
    EXPECT_EQ(outcome.message, "timeout-seconds must be at most 3600, got 3601");
  }
  EXPECT_EQ(fake_->requests().getSize(), 0u);

  // An answer slower than the limit.
  fake_->sleepNext("GetCallerIdentity", 3);
  EcrOutcome slow = identity(1);
  EXPECT_EQ(slow.rc, 1);
  EXPECT_EQ(slow.code, "TIMEOUT");
  EXPECT_EQ(slow.message->rfind("AWS call timed out: ", 0), 0u) << *slow.message;
  fake_->sleepNext("ListTagsForResource", 3);
  slow = tags(one.c_str(), 1);
  EXPECT_EQ(slow.code, "TIMEOUT");
}

// A stand-in for ECR whose every listing takes `pause`.
class SlowEcr : public aws::EcrApi {
 public:
  // The pause is the same for each listing, so a test can place the end of the budget between two
  // repositories.
  explicit SlowEcr(std::chrono::milliseconds pause) : pause_(pause) {}
  // The listing under test does not need a token; the empty result is there only to complete the
  // interface.
  aws::AwsResult<std::vector<aws::AuthorizationData>> getAuthorizationToken(
      const aws::Deadline&) override {
    return std::vector<aws::AuthorizationData>();
  }
  aws::AwsResult<std::vector<aws::ResourceTag>> listTagsForResource(const std::string&,
                                                                    const aws::Deadline&) override {
    // Counted before the pause, so a listing counts as asked even if the budget runs out while it
    // sleeps.
    ++calls;
    // The deadline passed in is ignored, so an expired budget can be noticed only by the code that
    // calls this, between two repositories.
    std::this_thread::sleep_for(pause_);
    // The value is absent, not empty, to show how the listing turns it into text.
    return std::vector<aws::ResourceTag>{{std::string("k"), std::nullopt}};
  }
  int calls = 0;

 private:
  std::chrono::milliseconds pause_;
};

TEST(EcrCalls, OverallBudget) {
  const std::vector<std::string> arns = {"arn:x:repository/a", "arn:x:repository/b",
                                         "arn:x:repository/c"};
  const std::string overBudget =
      "ECR repository read exceeded its overall budget: context deadline exceeded";
  {
    // Already past before the first repository: nothing is asked.
    SlowEcr ecr(std::chrono::milliseconds(0));
    // A negative duration puts the deadline in the past from the start. The ten-second argument is
    // the same in all three blocks, so the outcomes follow from the deadline and the pause.
    auto listing = ecr::ecrFetchRepositoryTags(aws::Deadline::after(std::chrono::milliseconds(-1)),
                                               ecr, arns, std::chrono::seconds(10));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().code, "TIMEOUT");
    EXPECT_EQ(listing.error().message, overBudget);
    EXPECT_EQ(ecr.calls, 0);
  }
  {
    // Past before the second: the first repository read is dropped.
    SlowEcr ecr(std::chrono::milliseconds(80));
    // The first listing returns after at least 80 ms, when the 40 ms budget is already spent. The
    // check before the second repository then fails, leaving the call count at 1.
    auto listing = ecr::ecrFetchRepositoryTags(aws::Deadline::after(std::chrono::milliseconds(40)),
                                               ecr, arns, std::chrono::seconds(10));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message, overBudget);
    EXPECT_EQ(ecr.calls, 1);
  }
  {
    SlowEcr ecr(std::chrono::milliseconds(0));
    auto listing = ecr::ecrFetchRepositoryTags(aws::Deadline::after(std::chrono::seconds(10)), ecr,
                                               arns, std::chrono::seconds(10));
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->repositories.size(), 3u);
    EXPECT_EQ(listing->repositories[1].name, "b");
    EXPECT_EQ(listing->repositories[1].tags.at("k"), "");  // an absent value is ""
  }
}

// The defaults, an empty code and status 0, stand for a failure with no service answer, so only
// its kind and text can classify it.
AwsError awsFailure(AwsKind kind, const std::string& text, const std::string& code = "",
                    int status = 0) {
  AwsError error = aws::awsError(kind, text);
  error.serviceCode = code;
  error.httpStatus = status;
  return error;
}

TEST(EcrCalls, ClassificationRulesInOrder) {
  struct Row {
    std::string name;
    AwsError error;
    std::string code;
    std::string message;
  };
  // Kept outside the table because it is used again below, once the classification is done, to
  // check the code of a skipped repository.
  const AwsError denied =
      awsFailure(AwsKind::Service, "AccessDeniedException: no", "AccessDeniedException", 400);
  // The first matching rule decides: a deadline anywhere in the chain, then network failures, then
  // authentication codes, then HTTP 401 or 403, then missing credentials, then hints in the text.
  // Rows that fit two rules fix this order. For example, ExpiredToken with status 403 reports the
  // code and not the status, and a credentials failure with status 401 is AUTH_FAILED. Moving a
  // rule changes which code callers see.
  const std::vector<Row> rows = {
      {"deadline",
       aws::wrapError(AwsKind::Other, "op", awsFailure(AwsKind::DeadlineExceeded, "late")),
       "TIMEOUT", "AWS call timed out: op: late"},
      // The deadline comes before anything else the chain holds.
      {"deadline over network",
       aws::wrapError(AwsKind::Network, "net", awsFailure(AwsKind::DeadlineExceeded, "late")),
       "TIMEOUT", "AWS call timed out: net: late"},
      {"cancelled", awsFailure(AwsKind::Cancelled, "stop"), "TIMEOUT",
       "AWS call was cancelled: stop"},
      {"network time-out", awsFailure(AwsKind::NetworkTimeout, "i/o timeout"), "TIMEOUT",
       "AWS call timed out: i/o timeout"},
      {"network", awsFailure(AwsKind::Network, "refused"), "NETWORK",
       "network error reaching AWS: refused"},
      // A credential text wrapped in a network error is a network error.
      {"credentials over network",
       aws::wrapError(AwsKind::Network, "failed to retrieve credentials",
                      awsFailure(AwsKind::Other, "no providers in chain")),
       "NETWORK",
       "network error reaching AWS: failed to retrieve credentials: no providers in chain"},
      {"network wrapped in credentials",
       aws::wrapError(AwsKind::Credentials, "failed to retrieve credentials: web identity",
                      awsFailure(AwsKind::Network, "refused")),
       "NETWORK",
       "network error reaching AWS: failed to retrieve credentials: web identity: refused"},
      {"auth code", aws::wrapError(AwsKind::Other, "op", denied), "AUTH_FAILED",
       "AWS rejected the request (AccessDeniedException): op: AccessDeniedException: no"},
      {"auth code over 403", awsFailure(AwsKind::Service, "x", "ExpiredToken", 403), "AUTH_FAILED",
       "AWS rejected the request (ExpiredToken): x"},
      {"http 403", awsFailure(AwsKind::Service, "Forbidden", "SomethingElse", 403), "AUTH_FAILED",
       "AWS rejected the request (HTTP 403): Forbidden"},
      {"http 401", awsFailure(AwsKind::Credentials, "container 401", "", 401), "AUTH_FAILED",
       "AWS rejected the request (HTTP 401): container 401"},
      {"no credentials", awsFailure(AwsKind::Credentials, "x: no EC2 IMDS role found, y"),
       "NO_CREDENTIALS", "no AWS credentials available in the chain: x: no EC2 IMDS role found, y"},
      {"no credentials text", awsFailure(AwsKind::Other, "NoCredentialProviders: none"),
       "NO_CREDENTIALS", "no AWS credentials available in the chain: NoCredentialProviders: none"},
      {"status text", awsFailure(AwsKind::Other, "https response error StatusCode: 403"),
       "AUTH_FAILED", "AWS rejected the request: https response error StatusCode: 403"},
      {"exception name", awsFailure(AwsKind::Other, "UnrecognizedClientException seen"),
       "AUTH_FAILED", "AWS rejected the request: UnrecognizedClientException seen"},
      {"other service error",
       awsFailure(AwsKind::Service, "Throttling", "ThrottlingException", 400), "OTHER",
       "Throttling"},
      {"anything else", awsFailure(AwsKind::Other, "strange"), "OTHER", "strange"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Works on the error value alone, so the table needs neither the fake nor an environment.
    const ecr::EcrError classified = ecr::classifyEcrError(row.error);
    EXPECT_EQ(classified.code, row.code);
    EXPECT_EQ(classified.message, row.message);
  }
  const AwsError notFound = awsFailure(AwsKind::Service, "RepositoryNotFoundException: x",
                                       "RepositoryNotFoundException", 400);
  // The second argument is the class already found. A missing repository replaces it with
  // NOT_FOUND, also when the error is wrapped; any other error here keeps its class.
  EXPECT_EQ(ecr::skippedRepoCode(notFound, "OTHER"), "NOT_FOUND");
  EXPECT_EQ(ecr::skippedRepoCode(aws::wrapError(AwsKind::Other, "op", notFound), "OTHER"),
            "NOT_FOUND");
  EXPECT_EQ(ecr::skippedRepoCode(denied, "AUTH_FAILED"), "AUTH_FAILED");
  for (const char* code :
       {"AccessDeniedException", "AccessDenied", "UnrecognizedClientException",
        "InvalidClientTokenId", "InvalidSignatureException", "ExpiredTokenException",
        "ExpiredToken", "MissingAuthenticationToken", "AuthFailure", "UnauthorizedOperation"})
    EXPECT_TRUE(ecr::isAuthenticationErrorCode(code)) << code;
  EXPECT_FALSE(ecr::isAuthenticationErrorCode("SignatureDoesNotMatch"));
}

TEST_F(EcrEngine, NoSecretInMessagesOrLogs) {
  // Must be created before the first engine call, or lines logged earlier would not be searched.
  test_support::LogCapture log;
  std::vector<std::string> texts;
  // Gathers results as well as messages. The code is left out, being one of a few fixed words.
  auto collect = [&](const EcrOutcome& outcome) {
    for (const auto& text : {outcome.first, outcome.second, outcome.message})
      if (text)
        texts.push_back(*text);
  };
  const std::string one = "[\"" + arn("team/app") + "\",\"" + arn("nope") + "\"]";
  for (const char* source :
       {"static", "session", "profile", "webIdentity", "container", "instance"}) {
    fake_->reset();
    auto scope = use(source);
    // A server error with a cut-off body leads through the path where the answer cannot be parsed,
    // where quoting raw input would be tempting.
    fake_->answerNext("GetCallerIdentity", 500, "<oops");
    collect(identity());
    fake_->closeNext("ListTagsForResource");
    collect(tags(one.c_str()));
    collect(tags(one.c_str()));
    // The token has to be one the engine refuses: a successful call would return the registry
    // password as its result, and the search below would rightly find it.
    fake_->setToken(test_support::FakeAws::base64("no colon"));
    collect(token());
  }
  fake_->sleepNext("GetAuthorizationToken", 3);
  {
    auto scope = use("session");
    // The answer comes after the limit of one second, so this call ends in a time-out and brings
    // no token into the texts.
    collect(token(1));
  }
  {
    // This secret exists only in the environment, and the same text is in the list below, so a
    // refusal message that repeated it would be caught.
    auto scope = use("static", {{"AWS_SECRET_ACCESS_KEY", "wrong-secret-text"}});
    collect(identity());
  }
  // Added last, so that the lines of all the calls above are included.
  for (const auto& [level, line] : log.lines())
    texts.push_back(line);
  std::vector<std::string> secrets = {"wrong-secret-text", "fake-ecr-registry-password",
                                      fake_->principal("webIdentity", "webIdentityToken"),
                                      fake_->principal("container", "authorization"),
                                      fake_->principal("instance", "imdsToken")};
  // The profile source needs no entry, because it signs with the session principal's keys.
  for (const char* principal : {"static", "session", "webIdentity", "container", "instance"}) {
    secrets.push_back(fake_->principal(principal, "secret"));
    const std::string sessionToken = fake_->principal(principal, "token");
    // An empty text is found at position 0 of any string, so adding one would make each check
    // below fail.
    if (!sessionToken.empty())
      secrets.push_back(sessionToken);
  }
  // Guards against passing for lack of material: with hardly any texts gathered, the search would
  // prove nothing.
  ASSERT_GT(texts.size(), 20u);
  for (const std::string& text : texts) {
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
  }
}

// Random and mutated answers of ECR and STS (JSON, XML, error headers, bodies cut short): a
// result or a classified failure every time, no crash, no hang.
TEST_F(EcrEngine, RandomAnswers) {
  auto scope = use("static");
  // Valid answers, service errors, wrong types, and bodies that are empty or hold no object.
  // Changes start from these, so many inputs get past the first parsing step.
  const std::vector<std::string> json = {
      R"({"authorizationData":[{"authorizationToken":"QVdTOnA=","proxyEndpoint":"https://x"}]})",
      R"({"tags":[{"Key":"a","Value":"b"},{"Key":"c"}]})",
      R"({"__type":"com.amazon#AccessDeniedException","message":"no"})",
      R"({"__type":"RepositoryNotFoundException","Message":"gone"})",
      R"({"authorizationData":null,"tags":5})",
      "{}",
      "[]",
      "null",
      ""};
  const std::vector<std::string> xml = {
      "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:x</Arn>"
      "</GetCallerIdentityResult></GetCallerIdentityResponse>",
      "<ErrorResponse><Error><Code>InvalidClientTokenId</Code><Message>m</Message></Error>"
      "</ErrorResponse>",
      "<a><b>", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"e\">]><x>&e;</x>", ""};
  // Fragments handed to the mutation: structural characters of JSON and XML, an escaped NUL, and
  // names that occur in the answers.
  const std::vector<std::string> tokens = {"{", "}", "[", "]",    "\"",      ":",      ",",  "<",
                                           ">", "/", "&", "null", "\\u0000", "__type", "Arn"};
  // 200 is listed twice, so two draws in eight take the success path, where the body itself is
  // examined.
  const std::vector<int> statuses = {200, 200, 400, 403, 401, 500, 302, 999};
  const std::vector<std::string> errorTypes = {"AccessDeniedException:http://x", "", ":",
                                               "ExpiredTokenException", "\x01\xff"};
  // The complete set of classes a failure may have; a new class must be added here as well.
  const std::set<std::string> codes = {"TIMEOUT", "NETWORK", "AUTH_FAILED", "NO_CREDENTIALS",
                                       "OTHER"};
  const std::string one = "[\"" + arn("team/app") + "\",\"" + arn("team/tools") + "\"]";
  testing_support::forEachRandomInput(
      0xecbad,
      [&](testing_support::RandomInput& input) {
        // 0 is the token, 1 the repository tags and 2 the caller identity. The last is the STS
        // call, which is why it alone draws from the XML bodies.
        const std::size_t which = input.below(3);
        const bool sts = which == 2;
        std::string body = sts ? input.pick(xml) : input.pick(json);
        if (input.oneIn(2))
          body = input.mutate(body, tokens);
        // The bound is the size plus one, so the cut keeps anything from nothing to the whole
        // body: "{}" becomes "", "{" or "{}". It also keeps the bound above zero for an empty
        // body.
        if (input.oneIn(5))
          body = body.substr(0, input.below(body.size() + 1));
        std::map<std::string, std::string> headers;
        if (input.oneIn(3))
          headers["X-Amzn-ErrorType"] = input.pick(errorTypes);
        const char* operation = which == 0   ? "GetAuthorizationToken"
                                : which == 1 ? "ListTagsForResource"
                                             : "GetCallerIdentity";
        fake_->answerNext(operation, statuses[input.below(statuses.size())], body,
                          sts ? "text/xml" : "application/x-amz-json-1.1", 1 + input.below(2), "",
                          headers);
        // Has to pick the call that matches the operation above, or the prepared answer would not
        // be the one it meets.
        const EcrOutcome outcome = which == 0   ? token()
                                   : which == 1 ? tags(one.c_str())
                                                : identity();
        if (outcome.rc == 0) {
          // A successful token or identity call must hand out its text, even if that text is
          // empty. The tag listing is not held to this.
          EXPECT_TRUE(outcome.first || which == 1);
          EXPECT_FALSE(outcome.code);
        } else {
          // Inside the lambda an ASSERT returns from the lambda only, so a failure ends this input
          // and not the whole test.
          ASSERT_EQ(outcome.rc, 1);
          ASSERT_TRUE(outcome.code);
          EXPECT_EQ(codes.count(*outcome.code), 1u) << *outcome.code;
          EXPECT_TRUE(outcome.message);
        }
        // Drops a prepared answer the call did not use, which would otherwise reach a later input
        // and make its failure hard to trace.
        fake_->reset();
      },
      150);
}

}  // namespace
}  // namespace template_engine
