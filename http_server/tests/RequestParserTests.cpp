#include <http_server/RequestParser.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>

#include "ParserFeeding.hpp"

namespace core::http {
namespace {

using test_support::consumeAll;
using test_support::ConsumeOutcome;

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// parse() takes runs of target, name and value bytes at once; over the whole head it must
// end where consume() ends, with the same request.
void expectParseAgreesWithConsume(const std::string& head) {
  RequestParser byByte;
  Request byteRequest;
  const ConsumeOutcome outcome = consumeAll(byByte, byteRequest, head);

  RequestParser whole;
  Request wholeRequest;
  const RequestParser::status status =
      whole.parse(wholeRequest, head.data(), head.data() + head.size());
  const RequestParser::status expected =
      outcome.status == RequestParser::Complete ? RequestParser::headers_parsed : outcome.status;
  EXPECT_EQ(status, expected) << printable(head);
  EXPECT_EQ(wholeRequest.method(), byteRequest.method());
  EXPECT_EQ(wholeRequest.uri(), byteRequest.uri());
  EXPECT_EQ(wholeRequest.httpVersionMajor(), byteRequest.httpVersionMajor());
  EXPECT_EQ(wholeRequest.httpVersionMinor(), byteRequest.httpVersionMinor());
  ASSERT_EQ(wholeRequest.headers().size(), byteRequest.headers().size());
  for (std::size_t i = 0; i < byteRequest.headers().size(); ++i) {
    EXPECT_EQ(wholeRequest.headers()[i].name, byteRequest.headers()[i].name);
    EXPECT_EQ(wholeRequest.headers()[i].value, byteRequest.headers()[i].value);
  }
}

TEST(RequestHead, MinimalRequestIsIncompleteUntilItsLastByte) {
  const std::string head = "GET / HTTP/1.1\r\n\r\n";
  RequestParser parser;
  Request request;
  for (std::size_t i = 0; i + 1 < head.size(); ++i)
    ASSERT_EQ(parser.consume(request, head[i]), RequestParser::Incomplete) << "byte " << i;
  EXPECT_EQ(parser.consume(request, head.back()), RequestParser::Complete);

  EXPECT_EQ(request.method(), "GET");
  EXPECT_EQ(request.uri(), "/");
  EXPECT_EQ(request.httpVersionMajor(), 1);
  EXPECT_EQ(request.httpVersionMinor(), 1);
  EXPECT_TRUE(request.headers().empty());
  EXPECT_EQ(parser.contentLength(), 0u);
}

TEST(RequestHead, AcceptedHeadsTable) {
  struct Case {
    const char* name;
    std::string head;
    std::string method;
    std::string uri;
    int major;
    int minor;
    Headers headers;
  } cases[] = {
      // clang-format off
      {"two spaces after the method give an empty target",
       "GET  HTTP/1.1\r\n\r\n",
       "GET", "", 1, 1, {}},
      {"numbers of several digits",
       "GET / HTTP/10.23\r\n\r\n",
       "GET", "/", 10, 23, {}},
      {"the largest version number",
       "GET / HTTP/2147483647.0\r\n\r\n",
       "GET", "/", 2147483647, 0, {}},
      {"headers keep order and letter case",
       "POST /a?b=c HTTP/1.0\r\nHost: h\r\ncontent-TYPE: t/x\r\nhost: again\r\n\r\n",
       "POST", "/a?b=c", 1, 0, {{"Host", "h"}, {"content-TYPE", "t/x"}, {"host", "again"}}},
      {"an empty value",
       "GET / HTTP/1.1\r\nX-Empty: \r\n\r\n",
       "GET", "/", 1, 1, {{"X-Empty", ""}}},
      {"spaces inside and after a value stay",
       "GET / HTTP/1.1\r\nX: a b  \r\n\r\n",
       "GET", "/", 1, 1, {{"X", "a b  "}}},
      {"bytes 0x80 to 0xFF in the target and in values",
       "GET /caf\xc3\xa9\x80\xff HTTP/1.1\r\nX: \xe9t\xe9\xff\x80\r\n\r\n",
       "GET", "/caf\xc3\xa9\x80\xff", 1, 1, {{"X", "\xe9t\xe9\xff\x80"}}},
      {"token characters in the method and names",
       "M-E.T_H!O#D~ * HTTP/1.1\r\nX-$%&'*+^`|~: v\r\n\r\n",
       "M-E.T_H!O#D~", "*", 1, 1, {{"X-$%&'*+^`|~", "v"}}},
      {"separators and quotes inside the target and values",
       "GET /\"(a)\"<>@,;:[]{}?= HTTP/1.1\r\nX: \"(a)\" <>@,;:/[]{}?=\r\n\r\n",
       "GET", "/\"(a)\"<>@,;:[]{}?=", 1, 1, {{"X", "\"(a)\" <>@,;:/[]{}?="}}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    Request request;
    const ConsumeOutcome outcome = consumeAll(parser, request, c.head);
    ASSERT_EQ(outcome.status, RequestParser::Complete) << printable(c.head);
    EXPECT_EQ(outcome.at, c.head.size() - 1);
    EXPECT_EQ(request.method(), c.method);
    EXPECT_EQ(request.uri(), c.uri);
    EXPECT_EQ(request.httpVersionMajor(), c.major);
    EXPECT_EQ(request.httpVersionMinor(), c.minor);
    ASSERT_EQ(request.headers().size(), c.headers.size());
    for (std::size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(request.headers()[i].name, c.headers[i].name) << "header " << i;
      EXPECT_EQ(request.headers()[i].value, c.headers[i].value) << "header " << i;
    }
    expectParseAgreesWithConsume(c.head);
  }
}

TEST(RequestHead, MalformedHeadsTable) {
  // `at` is the index of the byte that must give Malformed; everything before it is
  // Incomplete.
  struct Case {
    const char* name;
    std::string head;
    std::size_t at;
  } cases[] = {
      {"empty method", " / HTTP/1.1\r\n\r\n", 0},
      {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n", 2},
      {"0x80 starting the method", "\x80GET / HTTP/1.1\r\n\r\n", 0},
      {"0xFF in the method", "G\xffT / HTTP/1.1\r\n\r\n", 1},
      {"tab after the method", "GET\t/ HTTP/1.1\r\n\r\n", 3},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n", 6},
      {"byte 127 in the target", "GET /a\x7f HTTP/1.1\r\n\r\n", 6},
      {"CR ending the target", "GET /\r\n\r\n", 5},
      {"lower-case version", "GET / http/1.1\r\n\r\n", 6},
      {"lower-case letter inside the version name", "GET / HTtP/1.1\r\n\r\n", 8},
      {"missing slash", "GET / HTTP1.1\r\n\r\n", 10},
      {"missing minor number", "GET / HTTP/1\r\n\r\n", 12},
      {"missing major number", "GET / HTTP/.1\r\n\r\n", 11},
      {"dot after the minor number", "GET / HTTP/1.1.\r\n\r\n", 14},
      {"letter in the minor number", "GET / HTTP/1.x\r\n\r\n", 13},
      {"space after the version", "GET / HTTP/1.1 \r\n\r\n", 14},
      {"major number past INT_MAX", "GET / HTTP/2147483648.1\r\n\r\n", 20},
      {"major number far past INT_MAX", "GET / HTTP/99999999999.1\r\n\r\n", 20},
      {"minor number past INT_MAX", "GET / HTTP/1.21474836470\r\n\r\n", 23},
      {"bare LF ending the request line", "GET / HTTP/1.1\n\r\n", 14},
      {"CR CR ending the request line", "GET / HTTP/1.1\r\r\n", 15},
      {"bare LF ending a header line", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 23},
      {"a line continued with a blank (obs-fold)", "GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", 25},
      {"a line continued with a tab (obs-fold)",
       "GET / HTTP/1.1\r\nContent-Length: 0\r\n\t143\r\n\r\n", 35},
      {"a continuation of blanks only", "GET / HTTP/1.1\r\nX: a\r\n   \r\n\r\n", 22},
      {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: h\r\n\n", 25},
      {"bare LF as the empty line right after the request line", "GET / HTTP/1.1\r\n\n", 16},
      {"CR then a byte other than LF ending the head", "GET / HTTP/1.1\r\n\rx", 17},
      {"space starting the first header line", "GET / HTTP/1.1\r\n x: y\r\n\r\n", 16},
      {"tab starting the first header line", "GET / HTTP/1.1\r\n\tx: y\r\n\r\n", 16},
      {"0x80 in a header name", "GET / HTTP/1.1\r\nX\x80: y\r\n\r\n", 17},
      {"0xFF starting a header name", "GET / HTTP/1.1\r\n\xff: y\r\n\r\n", 16},
      {"separator in a header name", "GET / HTTP/1.1\r\nX(: y\r\n\r\n", 17},
      {"space before the colon", "GET / HTTP/1.1\r\nX : y\r\n\r\n", 17},
      {"no space after the colon", "GET / HTTP/1.1\r\nHost:h\r\n\r\n", 21},
      {"no space after a Content-Length colon", "GET / HTTP/1.1\r\nContent-Length:12\r\n\r\n", 31},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 20},
      {"tab in a header value", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", 20},
      {"byte 127 in a header value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", 20},
      {"NUL in a header value", std::string("GET / HTTP/1.1\r\nX: a\0\r\n\r\n", 25), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    Request request;
    const ConsumeOutcome outcome = consumeAll(parser, request, c.head);
    EXPECT_EQ(outcome.status, RequestParser::Malformed) << printable(c.head);
    EXPECT_EQ(outcome.at, c.at) << printable(c.head);
    expectParseAgreesWithConsume(c.head);
  }
}

// With optional white space allowed, the blanks after a colon, however many, are not part of
// the value, which may be empty; a control byte there is still malformed.
TEST(RequestHead, OptionalWhitespaceAfterTheColon) {
  const struct {
    std::string header;
    std::string value;
  } cases[] = {
      {"Host:h", "h"}, {"Authorization:", ""},      {"X: \t  v w", "v w"},
      {"X:\t", ""},    {"Content-Length:\t0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.header));
    const std::string head = "GET / HTTP/1.1\r\n" + c.header + "\r\nY: z\r\n\r\n";
    RequestParser parser;
    parser.setOptionalWhitespace(true);
    Request request;
    ASSERT_EQ(consumeAll(parser, request, head).status, RequestParser::Complete);
    ASSERT_EQ(request.headers().size(), 2u);
    EXPECT_EQ(request.headers()[0].value, c.value);
    EXPECT_EQ(request.headers()[1].value, "z");
    // The default keeps to exactly one space and no blank in a value.
    RequestParser strict;
    Request refused;
    EXPECT_EQ(consumeAll(strict, refused, head).status, RequestParser::Malformed);
  }
  RequestParser parser;
  parser.setOptionalWhitespace(true);
  Request request;
  EXPECT_EQ(consumeAll(parser, request, "GET / HTTP/1.1\r\nX:\x7f\r\n\r\n").status,
            RequestParser::Malformed);
}

TEST(RequestHead, AfterCompleteOnlyLineFeedsAreAccepted) {
  struct Case {
    char byte;
    RequestParser::status expected;
  } cases[] = {
      {'\n', RequestParser::Complete},  {'\r', RequestParser::Malformed},
      {'G', RequestParser::Malformed},  {' ', RequestParser::Malformed},
      {'\0', RequestParser::Malformed},
  };
  for (const Case& c : cases) {
    RequestParser parser;
    Request request;
    ASSERT_EQ(consumeAll(parser, request, "GET / HTTP/1.1\r\n\r\n").status,
              RequestParser::Complete);
    EXPECT_EQ(parser.consume(request, c.byte), c.expected) << "byte " << int(c.byte);
    // Repeated line feeds keep answering Complete.
    if (c.expected == RequestParser::Complete) {
      EXPECT_EQ(parser.consume(request, '\n'), RequestParser::Complete);
    }
  }
}

TEST(RequestHead, MalformedKeepsTheStateItHad) {
  RequestParser parser;
  Request request;
  ASSERT_EQ(consumeAll(parser, request, "GET /a").status, RequestParser::Incomplete);
  EXPECT_EQ(parser.consume(request, '\t'), RequestParser::Malformed);
  // Still reading the target: the next allowed bytes go on from there.
  const ConsumeOutcome outcome = consumeAll(parser, request, "b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(outcome.status, RequestParser::Complete);
  EXPECT_EQ(request.uri(), "/ab");
}

// The value of a Content-Length header after "Content-Length: ": its number, or nothing
// when the header must raise the conversion failure.
TEST(RequestHead, ContentLengthValuesTable) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"12", 12u},
      {"0", 0u},
      {"000", 0u},
      // Only digits: a sign is no part of a length.
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"-5", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"104857601", 104857601u},
      {"", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"12a", std::nullopt},
      {"a12", std::nullopt},
      {"1 2", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"\xd9\xa1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + printable(c.value) + "\"");
    RequestParser parser;
    Request request;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: " + c.value + "\r\n\r\n";
    if (c.expected) {
      EXPECT_EQ(consumeAll(parser, request, head).status, RequestParser::Complete);
      EXPECT_EQ(parser.contentLength(), *c.expected);
      EXPECT_EQ(request.headerValue("Content-Length"), c.value);
    } else {
      try {
        consumeAll(parser, request, head);
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& e) {
        // The connection logs this text.
        EXPECT_NE(std::string(e.what()).find("Content-Length"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(RequestHead, ContentLengthNameMatchesInAnyLetterCaseAndKeepsItsSpelling) {
  struct Case {
    std::string headers;
    std::uint64_t expected;
  } cases[] = {
      {"content-length: 12\r\n", 12},
      {"CONTENT-LENGTH: 7\r\n", 7},
      {"Content-Length: 5\r\ncontent-length: 5\r\n", 5},  // repeated with its value
      {"Content-Length: 5\r\nX-Content-Length: abc\r\n", 5},
      {"Content-Lengths: abc\r\n", 0},
      {"Content-Lengt: abc\r\n", 0},
      {"Content-Type: abc\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.headers));
    RequestParser parser;
    Request request;
    EXPECT_EQ(consumeAll(parser, request, "POST /x HTTP/1.1\r\n" + c.headers + "\r\n").status,
              RequestParser::Complete);
    EXPECT_EQ(parser.contentLength(), c.expected);
  }

  RequestParser parser;
  Request request;
  consumeAll(parser, request, "POST /x HTTP/1.1\r\ncontent-length: 12\r\n\r\n");
  ASSERT_EQ(request.headers().size(), 1u);
  EXPECT_EQ(request.headers()[0].name, "content-length");
  EXPECT_EQ(request.headers()[0].value, "12");
}

// Two lengths that disagree leave the body's end unknown: refused at the second one.
TEST(RequestHead, DifferingContentLengthsAreRefused) {
  for (const std::string& headers :
       {std::string("Content-Length: 5\r\ncontent-length: 9\r\n"),
        std::string("Content-Length: 5\r\nX-A: b\r\nCONTENT-LENGTH: 6\r\n")}) {
    SCOPED_TRACE(printable(headers));
    RequestParser parser;
    Request request;
    try {
      consumeAll(parser, request, "POST /x HTTP/1.1\r\n" + headers + "\r\n");
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Content-Length"), std::string::npos) << e.what();
    }
  }
}

TEST(RequestHead, ContentLengthFailureComesAtTheCarriageReturn) {
  RequestParser parser;
  Request request;
  ASSERT_EQ(consumeAll(parser, request, "POST /x HTTP/1.1\r\nContent-Length: 12a").status,
            RequestParser::Incomplete);
  EXPECT_THROW(parser.consume(request, '\r'), std::invalid_argument);
}

}  // namespace
}  // namespace core::http
