// Seeded random and mutated requests: however a connection's reads cut them, the parser
// must come to the same status and the same request, and nothing but an unconvertible
// Content-Length may throw.

#include <http_server/RequestParser.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>
#include <testing/LogCapture.hpp>
#include <testing/RandomInput.hpp>

#include "ParserFeeding.hpp"

namespace core::http {
namespace {

using log::LogLevel;
using test_support::consumeAll;
using test_support::FeedOutcome;
using test_support::feedReads;
using test_support::LogCapture;
using test_support::splitInput;
using testing_support::forEachRandomInput;
using testing_support::RandomInput;

// Valid requests that reach every part of the grammar: blanks inside values, bytes above
// 0x7f, bodies that end inside the input, negative and signed lengths, and uploads.
const std::vector<std::string> kSeeds = {
    "GET / HTTP/1.1\r\n\r\n",
    "POST /v1/jobs?cluster=local HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
    "PUT /a HTTP/1.0\r\nX-A: one  two \r\nContent-Length: 3\r\n\r\nabcdef",
    "POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
    "Content-Length: 21\r\n\r\n--b\r\n\r\nvalue\r\n--b--\r\nafter",
    "GET /caf\xc3\xa9?q=\x80\xff HTTP/10.23\r\nX: \xe9t\xe9\r\n\r\n",
    "DELETE /x HTTP/1.1\r\ncontent-length: -1\r\n\r\nzz",
    "OPTIONS * HTTP/1.1\r\nContent-Length: +0\r\nCONTENT-LENGTH: 2\r\n\r\nok",
    "GET  HTTP/1.1\r\nA: \r\nB: b\r\n\r\n\n\n",
};

const std::vector<std::string> kTokens = {
    "\r\n",
    "\r",
    "\n",
    " ",
    "\t",
    ":",
    "\r\n\r\n",
    "\x7f",
    "\x80",
    "\xff",
    std::string(1, '\0'),
    "-",
    "+",
    "0",
    "99999999999",
    "HTTP/1.1",
    "Content-Length: ",
    "Content-Type: multipart/form-data\r\n",
    "\r\n ",
};

// How the parser is set up for one case; every feeding of the case uses the same.
struct Setup {
  bool formHandler = false;
  bool declineEveryOtherOffer = false;
  std::optional<std::uint64_t> maxContentLength;
};

// Everything a feeding can show.
struct Result {
  FeedOutcome outcome;
  std::string method;
  std::string uri;
  int major = 0;
  int minor = 0;
  Headers headers;
  std::string body;
  std::uint64_t contentLength = 0;
  std::string formAccepted;  // what the form handler took, in order
  int formCompletes = 0;     // accepted pieces marked complete
  std::size_t errorLines = 0;
};

Result feed(const Setup& setup, const std::vector<std::string_view>& reads) {
  LogCapture capture;
  RequestParser parser;
  if (setup.maxContentLength)
    parser.setMaxContentLength(*setup.maxContentLength);
  Result result;
  int offers = 0;
  if (setup.formHandler) {
    parser.setFormHandler([&](const std::string& data, bool complete) {
      ++offers;
      if (setup.declineEveryOtherOffer && offers % 2 == 1)
        return false;
      result.formAccepted += data;
      result.formCompletes += complete ? 1 : 0;
      return true;
    });
  }
  Request request;
  result.outcome = feedReads(parser, request, reads);
  result.method = request.method();
  result.uri = request.uri();
  result.major = request.httpVersionMajor();
  result.minor = request.httpVersionMinor();
  result.headers = request.headers();
  result.body = request.body();
  result.contentLength = parser.contentLength();
  result.errorLines = capture.count(LogLevel::ERROR, {});
  return result;
}

void expectSameHead(const Request& byConsume, const Result& result, const char* how) {
  EXPECT_EQ(result.method, byConsume.method()) << how;
  EXPECT_EQ(result.uri, byConsume.uri()) << how;
  EXPECT_EQ(result.major, byConsume.httpVersionMajor()) << how;
  EXPECT_EQ(result.minor, byConsume.httpVersionMinor()) << how;
  ASSERT_EQ(result.headers.size(), byConsume.headers().size()) << how;
  for (std::size_t i = 0; i < result.headers.size(); ++i) {
    EXPECT_EQ(result.headers[i].name, byConsume.headers()[i].name) << how << ", header " << i;
    EXPECT_EQ(result.headers[i].value, byConsume.headers()[i].value) << how << ", header " << i;
  }
}

void expectSame(const Result& expected, const Result& actual, const char* how) {
  EXPECT_EQ(actual.outcome.status, expected.outcome.status) << how;
  EXPECT_EQ(actual.outcome.exceptionText, expected.outcome.exceptionText) << how;
  EXPECT_EQ(actual.method, expected.method) << how;
  EXPECT_EQ(actual.uri, expected.uri) << how;
  EXPECT_EQ(actual.major, expected.major) << how;
  EXPECT_EQ(actual.minor, expected.minor) << how;
  ASSERT_EQ(actual.headers.size(), expected.headers.size()) << how;
  for (std::size_t i = 0; i < actual.headers.size(); ++i) {
    EXPECT_EQ(actual.headers[i].name, expected.headers[i].name) << how << ", header " << i;
    EXPECT_EQ(actual.headers[i].value, expected.headers[i].value) << how << ", header " << i;
  }
  EXPECT_EQ(actual.body, expected.body) << how;
  EXPECT_EQ(actual.contentLength, expected.contentLength) << how;
  EXPECT_EQ(actual.formAccepted, expected.formAccepted) << how;
  EXPECT_EQ(actual.formCompletes, expected.formCompletes) << how;
  EXPECT_EQ(actual.errorLines, expected.errorLines) << how;
}

// Feeds `text` whole, byte by byte and in random reads, and through consume() alone.
void checkEveryWayAgrees(RandomInput& random, const std::string& text, const Setup& setup) {
  const Result whole = feed(setup, {text});

  std::vector<std::size_t> everyByte;
  for (std::size_t at = 1; at < text.size(); ++at)
    everyByte.push_back(at);
  const Result byByte = feed(setup, splitInput(text, everyByte));

  std::vector<std::size_t> cuts;
  for (std::size_t i = random.below(8); i > 0 && !text.empty(); --i)
    cuts.push_back(1 + random.below(text.size()));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  if (!cuts.empty() && cuts.back() == text.size())
    cuts.pop_back();
  const Result randomReads = feed(setup, splitInput(text, cuts));

  expectSame(whole, byByte, "byte by byte");
  expectSame(whole, randomReads, "random reads");

  // A thrown exception is only ever the Content-Length conversion.
  if (whole.outcome.exceptionText) {
    EXPECT_NE(whole.outcome.exceptionText->find("Content-Length is not a number"),
              std::string::npos)
        << *whole.outcome.exceptionText;
  }
  // The head as the state machine reads it byte by byte (no input here is long enough for
  // the head limit).
  RequestParser parser;
  Request request;
  bool threw = false;
  try {
    consumeAll(parser, request, text);
  } catch (const std::invalid_argument&) {
    threw = true;
  }
  EXPECT_EQ(threw, whole.outcome.exceptionText.has_value());
  expectSameHead(request, whole, "consume");
}

Setup randomSetup(RandomInput& random) {
  Setup setup;
  setup.formHandler = random.oneIn(2);
  setup.declineEveryOtherOffer = random.oneIn(3);
  if (random.oneIn(3))
    setup.maxContentLength = random.below(40);
  return setup;
}

TEST(RequestParserRandom, MutatedRequestsGiveTheSameResultHoweverTheyAreSplit) {
  forEachRandomInput(0x7265717061727365ULL, [](RandomInput& random) {
    const std::string text = random.mutate(random.pick(kSeeds), kTokens);
    checkEveryWayAgrees(random, text, randomSetup(random));
  });
}

// Random bytes where a target or a value may hold them: control bytes (and spaces, which end a
// target) become letters, except now and then.
std::string fieldBytes(RandomInput& random, std::size_t maxLength) {
  std::string text = random.bytes(maxLength);
  for (char& c : text) {
    const int value = static_cast<signed char>(c);
    if ((value >= 0 && value <= 32) || value == 127) {
      if (!random.oneIn(40))
        c = static_cast<char>('a' + value % 26);
    }
  }
  return text;
}

TEST(RequestParserRandom, RequestsWithRandomTargetsValuesAndBodiesAgree) {
  forEachRandomInput(0x626f6479ULL, [](RandomInput& random) {
    std::string body = random.bytes(64);
    std::string text =
        "POST /" + fieldBytes(random, 20) + " HTTP/1.1\r\nX: " + fieldBytes(random, 20) + "\r\n";
    if (random.oneIn(2))
      text += "Content-Type: multipart/form-data\r\n";
    text += "Content-Length: " + std::to_string(random.below(body.size() + 8)) + "\r\n\r\n";
    checkEveryWayAgrees(random, text + body, randomSetup(random));
  });
}

TEST(RequestParserRandom, RandomBytesGiveTheSameResultHoweverTheyAreSplit) {
  forEachRandomInput(0x6279746573ULL, [](RandomInput& random) {
    // Mostly a real request line first, so that the bytes reach the headers and the body.
    std::string text = random.oneIn(3) ? std::string() : "GET /r HTTP/1.1\r\n";
    text += random.bytes(200);
    checkEveryWayAgrees(random, text, randomSetup(random));
  });
}

}  // namespace
}  // namespace core::http
