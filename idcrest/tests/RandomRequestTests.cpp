// Seeded random requests over the running program's socket: mutated request lines, paths,
// queries, headers and bodies. The program must answer each with well-formed HTTP (or close a
// request it cannot finish), never hang, and still serve afterwards.
// VX_RANDOM_INPUT_CASES raises the number of requests, VX_RANDOM_INPUT_SEED replays one.

#include <gtest/gtest.h>

#include <testing/RandomInput.hpp>

#include "IdentityTestSupport.hpp"
#include "ProgramTestSupport.hpp"

namespace idcrest::testing {
namespace {

constexpr std::size_t kDefaultRequests = 2000;

// Whether `text` is a sequence of complete HTTP/1.x answers (possibly none); the reason
// when it is not.
std::string malformation(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n\r\n", at);
    if (end == std::string::npos)
      return "an answer without the end of its head";
    const std::string head = text.substr(at, end - at);
    if (head.size() < 13 || (head.rfind("HTTP/1.1 ", 0) != 0 && head.rfind("HTTP/1.0 ", 0) != 0))
      return "no status line: " + head.substr(0, 40);
    const int status = std::atoi(head.substr(9, 3).c_str());
    if (status < 100 || status > 599 || head[12] != ' ')
      return "bad status: " + head.substr(0, 40);
    std::optional<std::size_t> length;
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string field =
          head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      const std::size_t colon = field.find(": ");
      if (colon == std::string::npos || colon == 0)
        return "bad header line: " + field;
      if (field.rfind("Content-Length: ", 0) == 0)
        length = std::stoul(field.substr(16));
      line = next;
    }
    at = end + 4;
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (!bodiless && !length)
      return "no Content-Length";
    // A HEAD answer carries the length of a body it does not send: what follows it is the
    // next answer or nothing.
    const bool headAnswer = text.compare(at, 7, "HTTP/1.") == 0 || text.size() == at;
    if (length && !headAnswer) {
      if (text.size() < at + *length)
        return "a body shorter than its Content-Length";
      at = std::min(text.size(), at + *length);
    }
  }
  return std::string();
}

TEST(RandomRequests, AnswersStayWellFormed) {
  RunningService service(VX_PRODUCT_DB_FIXTURES, "sqlite");
  ASSERT_TRUE(service.ready());
  const Client client = service.client();
  const std::string id = unquoted(jsonAt(
      client.send("POST", "/scim/v2/Users", kRequestKey, userDoc(R"("userName":"fuzzed")")).body,
      "/id"));
  ASSERT_FALSE(id.empty());
  const std::string auth = std::string("Authorization: Bearer ") + kRequestKey;
  struct Seed {
    std::string line;  // method and target
    std::string body;
  };
  // A request framed as it should be: the length always fits the body.
  auto frame = [&](const std::string& line, const std::string& headers, const std::string& body) {
    return line + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
           "Content-Type: application/scim+json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string patch =
      std::string(R"({"schemas":[")") + kPatchOpSchema +
      R"("],"Operations":[{"op":"replace","path":"displayName","value":"x"},)"
      R"({"op":"add","path":"emails[type eq \"work\"].value","value":"a@b"}]})";
  const std::vector<Seed> seeds = {
      {"GET /scim/v2/Users?filter=userName%20eq%20%22fuzzed%22&sortBy=userName&count=2", ""},
      {"GET /scim/v2/Users/" + id + "?attributes=userName,emails.value", ""},
      {"GET /scim/v2/Groups?startIndex=1&count=5&excludedAttributes=members", ""},
      {"GET /scim/v2/Schemas/urn:ietf:params:scim:schemas:core:2.0:User", ""},
      {"GET /scim/v2/ResourceTypes/User", ""},
      {"POST /scim/v2/Users",
       userDoc(
           R"("userName":"new","name":{"givenName":"N"},"emails":[{"value":"n@x","primary":true}])")},
      {"POST /scim/v2/Groups",
       groupDoc(R"("displayName":"G","members":[{"value":")" + id + "\"}]")},
      {"PUT /scim/v2/Users/" + id, userDoc(R"("userName":"fuzzed","active":false)")},
      {"PATCH /scim/v2/Users/" + id, patch},
      {"DELETE /scim/v2/Users/" + id, ""},
      {"OPTIONS /scim/v2/Users/" + id, ""},
  };
  const std::vector<std::string> tokens = {"/",   "?",    "&",    "=",  "%",
                                           "%00", "\r\n", ":",    " ",  "{",
                                           "}",   "[",    "]",    "\"", ",",
                                           "..",  "\\",   "\x80", "eq", "or",
                                           "not", "null", "0",    "-1", "9999999999999999999"};
  testing_support::forEachRandomInput(
      0x1dc7e57,
      [&](testing_support::RandomInput& input) {
        const Seed& seed = seeds[input.below(seeds.size())];
        const std::string headers = auth + "\r\n";
        std::string sent;
        switch (input.below(8)) {
          case 0:
            sent = input.bytes(300);
            break;
          case 1:
          case 2:
            // The framing itself: line, headers, lengths.
            sent = input.mutate(frame(seed.line, headers, seed.body), tokens);
            break;
          case 3:
            sent = frame(seed.line, input.mutate(headers, tokens), seed.body);
            break;
          case 4:
          case 5:
            sent = frame(input.mutate(seed.line, tokens), headers, seed.body);
            break;
          default:
            sent = frame(seed.line, headers, input.mutate(seed.body, tokens));
        }
        RawConnection connection(service.socketPath());
        ASSERT_TRUE(connection.connected()) << "the service stopped accepting";
        connection.send(sent);
        connection.finishSending();
        bool timedOut = false;
        const std::string answer = connection.readAll(&timedOut);
        EXPECT_FALSE(timedOut) << "no answer within 20 s to:\n" << sent;
        EXPECT_EQ(malformation(answer), "") << "sent:\n" << sent << "\nanswer:\n" << answer;
      },
      kDefaultRequests);
  ASSERT_TRUE(service.process().running()) << service.process().errors();
  // Enough of the mutations stay requests that reach the handlers to test those too.
  const std::string log = service.process().log();
  const std::size_t served = logLines(log, {"DEBUG Serving request"}).size();
  EXPECT_GE(served, testing_support::randomInputCases(kDefaultRequests) / 4);
  EXPECT_EQ(client.get("/scim/v2/ServiceProviderConfig", kRequestKey).status, 200);
}

}  // namespace
}  // namespace idcrest::testing
