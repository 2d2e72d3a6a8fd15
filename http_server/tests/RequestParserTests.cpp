/*
 * Feeds fixed request heads to RequestParser and checks the status, the byte at which it is
 * decided and the request left behind. Heads go byte by byte through consume(), by way of
 * consumeAll(); the accepted, malformed, whitespace and Host cases are then given whole to
 * parse(), which must agree. A Content-Length that cannot be converted, or that contradicts an
 * earlier one, shows as an exception instead of a status, so those cases catch it and stay away
 * from the comparison with parse(). The parser and the request both carry state from one byte to
 * the next, so each case starts with a new pair of them.
 */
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

// Makes a head readable in a failure message: CR, LF and tab become their escapes, other control
// bytes and everything from 0x7f up become \x and two hex digits. A backslash in the text is
// copied as it is, so the result is for reading and cannot be turned back into the bytes without
// doubt.
std::string printable(const std::string& text) {
  std::string out;
  // The loop variable has to be unsigned: with a signed char, 0xe9 would be negative, would pass
  // for a control byte below 0x20 and would give a negative index into the digits.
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
      // The high half comes first, then the low half: 0xe9 gives digits[14] and digits[9], so
      // "e9", and NUL gives "00", always two digits.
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
  // An exception from either parser is not caught here and would end the calling test, so callers
  // pass only heads whose Content-Length, if there is one, converts.
  const ConsumeOutcome outcome = consumeAll(byByte, byteRequest, head);

  RequestParser whole;
  Request wholeRequest;
  const RequestParser::status status =
      whole.parse(wholeRequest, head.data(), head.data() + head.size());
  // The two calls name a finished head differently, Complete and headers_parsed, so that one
  // status is translated. A refusal needs no translation: the same CONNECT head is compared with
  // Malformed in one table and with error in another, which holds only if the two are equal.
  const RequestParser::status expected =
      outcome.status == RequestParser::Complete ? RequestParser::headers_parsed : outcome.status;
  EXPECT_EQ(status, expected) << printable(head);
  // The request is compared after a refusal too: whatever was stored before the refused byte must
  // be the same whether the bytes came singly or in runs.
  EXPECT_EQ(wholeRequest.method(), byteRequest.method());
  EXPECT_EQ(wholeRequest.uri(), byteRequest.uri());
  EXPECT_EQ(wholeRequest.httpVersionMajor(), byteRequest.httpVersionMajor());
  EXPECT_EQ(wholeRequest.httpVersionMinor(), byteRequest.httpVersionMinor());
  // The loop below indexes both lists by the same number, so unequal sizes must stop here.
  // ASSERT_EQ returns from this helper only; the calling test goes on with its next case.
  ASSERT_EQ(wholeRequest.headers().size(), byteRequest.headers().size());
  for (std::size_t i = 0; i < byteRequest.headers().size(); ++i) {
    EXPECT_EQ(wholeRequest.headers()[i].name, byteRequest.headers()[i].name);
    EXPECT_EQ(wholeRequest.headers()[i].value, byteRequest.headers()[i].value);
  }
}

// Pins down that the head is complete at exactly one byte: the 27 bytes here must answer
// Incomplete for indexes 0 to 25 and Complete at 26, the line feed of the empty line.
TEST(RequestHead, MinimalRequestIsIncompleteUntilItsLastByte) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  RequestParser parser;
  Request request;
  // The last byte is left for the check after the loop. Writing i + 1 < size instead of i < size -
  // 1 keeps the unsigned arithmetic from wrapping if the head were ever empty.
  for (std::size_t i = 0; i + 1 < head.size(); ++i)
    ASSERT_EQ(parser.consume(request, head[i]), RequestParser::Incomplete) << "byte " << i;
  EXPECT_EQ(parser.consume(request, head.back()), RequestParser::Complete);

  EXPECT_EQ(request.method(), "GET");
  EXPECT_EQ(request.uri(), "/");
  EXPECT_EQ(request.httpVersionMajor(), 1);
  EXPECT_EQ(request.httpVersionMinor(), 1);
  ASSERT_EQ(request.headers().size(), 1u);
  EXPECT_EQ(request.headers()[0].value, "h");
  // Without a Content-Length header the length reads as 0, the same as for an explicit "0".
  EXPECT_EQ(parser.contentLength(), 0u);
}

// Each row gives a head and the whole request it must produce. A row's head has to end at its
// empty line, because the last byte is expected to be the one that completes it.
TEST(RequestHead, AcceptedHeadsTable) {
  struct Case {
    const char* name;
    std::string head;
    std::string method;
    std::string uri;
    int major;
    int minor;
    // The headers as the request holds them afterwards, which need not be those sent: in the row
    // with an absolute target, "Host: other" must come out as "h.example:8080", while the uri
    // keeps the full target.
    Headers headers;
  } cases[] = {
      // clang-format off
      {"HTTP/1.0 needs no Host",
       "GET / HTTP/1.0\r\n\r\n",
       "GET", "/", 1, 0, {}},
      {"a later minor version",
       "GET / HTTP/1.9\r\nHost: h\r\n\r\n",
       "GET", "/", 1, 9, {{"Host", "h"}}},
      {"one empty line before the request line is ignored",
       "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET", "/", 1, 1, {{"Host", "h"}}},
      {"headers keep order and letter case",
       "POST /a?b=c HTTP/1.1\r\nHost: h\r\ncontent-TYPE: t/x\r\nX-Host: again\r\n\r\n",
       "POST", "/a?b=c", 1, 1, {{"Host", "h"}, {"content-TYPE", "t/x"}, {"X-Host", "again"}}},
      {"an empty value",
       "GET / HTTP/1.0\r\nX-Empty: \r\n\r\n",
       "GET", "/", 1, 0, {{"X-Empty", ""}}},
      {"blanks and tabs inside a value stay, those around it go",
       "GET / HTTP/1.0\r\nX: \t a b\t\tc  \t \r\n\r\n",
       "GET", "/", 1, 0, {{"X", "a b\t\tc"}}},
      {"bytes 0x80 to 0xFF in the target and in values",
       "GET /caf\xc3\xa9\x80\xff HTTP/1.0\r\nX: \xe9t\xe9\xff\x80\r\n\r\n",
       "GET", "/caf\xc3\xa9\x80\xff", 1, 0, {{"X", "\xe9t\xe9\xff\x80"}}},
      {"token characters in the method and names",
       "M-E.T_H!O#D~ * HTTP/1.0\r\nX-$%&'*+^`|~: v\r\n\r\n",
       "M-E.T_H!O#D~", "*", 1, 0, {{"X-$%&'*+^`|~", "v"}}},
      {"separators and quotes inside the target and values",
       "GET /\"(a)\"<>@,;:[]{}?= HTTP/1.0\r\nX: \"(a)\" <>@,;:/[]{}?=\r\n\r\n",
       "GET", "/\"(a)\"<>@,;:[]{}?=", 1, 0, {{"X", "\"(a)\" <>@,;:/[]{}?="}}},
      {"an absolute target's authority stands in for the Host",
       "GET http://h.example:8080/a?b HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET", "http://h.example:8080/a?b", 1, 1, {{"Host", "h.example:8080"}}},
      // clang-format on
  };
  for (const Case& c : cases) {
    // The name is attached to every failure in this pass, including those inside
    // expectParseAgreesWithConsume, whose own messages do not tell which row was running.
    SCOPED_TRACE(c.name);
    RequestParser parser;
    Request request;
    const ConsumeOutcome outcome = consumeAll(parser, request, c.head);
    // A failed ASSERT leaves the whole test, so the rows after it are not run. It is used where
    // the later checks would have no meaning, on the status here and on the header count before
    // indexing.
    ASSERT_EQ(outcome.status, RequestParser::Complete) << printable(c.head);
    // Complete must not come early: stopping at an earlier byte would leave the status right but
    // this index too small.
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
    // Held as a std::string so that a row can contain a NUL. That row passes its length, 25, since
    // a conversion from the bare literal would stop at the NUL, at index 20, and lose the byte
    // under test.
    std::string head;
    // The index shows when a rule is applied. A wrong byte is refused on the spot, a target's form
    // at the space that ends it ("GET a/b " gives 7), and an unaccepted major version at the CR
    // after it (14 for HTTP/2.0), though a second digit is refused at once (12 for HTTP/10.1).
    // Host rules wait for the head's final line feed: "Host: h/x" is refused at 28, the last of 29
    // bytes.
    std::size_t at;
  } cases[] = {
      {"empty method", " / HTTP/1.1\r\n\r\n", 0},
      {"a second empty line before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 2},
      {"a bare LF before the request line", "\nGET / HTTP/1.1\r\n\r\n", 0},
      {"a CR alone before the request line", "\rGET / HTTP/1.1\r\n\r\n", 1},
      {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n", 2},
      {"0x80 starting the method", "\x80GET / HTTP/1.1\r\n\r\n", 0},
      {"0xFF in the method", "G\xffT / HTTP/1.1\r\n\r\n", 1},
      {"tab after the method", "GET\t/ HTTP/1.1\r\n\r\n", 3},
      {"CONNECT, at the end of its method", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 7},
      {"an empty target", "GET  HTTP/1.1\r\n\r\n", 4},
      {"a relative target", "GET a/b HTTP/1.1\r\n\r\n", 7},
      {"the authority form", "GET h:80 HTTP/1.1\r\n\r\n", 8},
      {"an absolute target without a host", "GET http:///a HTTP/1.1\r\n\r\n", 13},
      {"an absolute target with a user part", "GET http://u@h/ HTTP/1.1\r\n\r\n", 15},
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
      {"a major number of two digits", "GET / HTTP/10.1\r\n\r\n", 12},
      {"a minor number of two digits", "GET / HTTP/1.10\r\n\r\n", 14},
      {"a leading zero", "GET / HTTP/01.1\r\n\r\n", 12},
      {"major version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 14},
      {"major version 0", "GET / HTTP/0.9\r\n\r\n", 14},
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
      {"tab before the colon", "GET / HTTP/1.1\r\nX\t: y\r\n\r\n", 17},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 20},
      {"byte 127 in a header value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", 20},
      {"byte 127 right after the colon", "GET / HTTP/1.1\r\nX:\x7f\r\n\r\n", 18},
      {"a vertical tab in a header value", "GET / HTTP/1.1\r\nX: a\vb\r\n\r\n", 20},
      {"NUL in a header value", std::string("GET / HTTP/1.1\r\nX: a\0\r\n\r\n", 25), 20},
      {"a CR inside a header value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 21},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", 23},
      {"two Host lines", "GET / HTTP/1.0\r\nHost: h\r\nhost: h\r\n\r\n", 35},
      {"a Host that is no host", "GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    Request request;
    const ConsumeOutcome outcome = consumeAll(parser, request, c.head);
    // Both checks are EXPECT, so one wrong row is reported and the remaining rows still run.
    EXPECT_EQ(outcome.status, RequestParser::Malformed) << printable(c.head);
    EXPECT_EQ(outcome.at, c.at) << printable(c.head);
    expectParseAgreesWithConsume(c.head);
  }
}

// Blanks and tabs before and after a value, however many, are not part of it, and the value
// may be empty; those inside it are. The Content-Length read is that of the value so trimmed.
TEST(RequestHead, OptionalWhitespaceAroundValues) {
  const struct {
    // The full header line without its CRLF, so a row decides what stands between the colon and
    // the value, including nothing at all.
    std::string header;
    std::string value;
  } cases[] = {
      {"Host:h", "h"},       {"Authorization:", ""},      {"Authorization: Bearer k ", "Bearer k"},
      {"X: \t  v w", "v w"}, {"X:\tv\tw\t", "v\tw"},      {"X:\t", ""},
      {"X: \t \t ", ""},     {"Content-Length:\t0", "0"}, {"Content-Length:  0 \t", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.header));
    // Version 1.0 lets the rows without a Host line pass. The second header shows that the blanks
    // dropped at the end of the first value do not disturb the line after it.
    const std::string head = "GET / HTTP/1.0\r\n" + c.header + "\r\nY: z\r\n\r\n";
    RequestParser parser;
    Request request;
    ASSERT_EQ(consumeAll(parser, request, head).status, RequestParser::Complete);
    ASSERT_EQ(request.headers().size(), 2u);
    EXPECT_EQ(request.headers()[0].value, c.value);
    EXPECT_EQ(request.headers()[1].value, "z");
    expectParseAgreesWithConsume(head);
  }
}

// The Host lines a head may have: one at most, in HTTP/1.1 exactly one, whose value is a host
// with an optional port.
TEST(RequestHead, HostHeadersTable) {
  struct Case {
    const char* version;
    // Zero, one or two complete lines, each bringing its own CRLF, so an empty string simply
    // leaves the Host out.
    std::string hostLines;
    // The rows mark the edges of the rule: a Host with an empty value passes but a missing one
    // does not in 1.1, a repeat is refused even with the same value, "%2F" passes but "%2" lacks
    // its second digit, and brackets must hold an address form such as "::1" or "v1.x".
    bool accepted;
  } cases[] = {
      {"1.1", "Host: h\r\n", true},
      {"1.1", "Host: \r\n", true},  // a target without an authority
      {"1.1", "HOST: h.example:8080\r\n", true},
      {"1.1", "Host: 127.0.0.1:80\r\n", true},
      {"1.1", "Host: [::1]:8080\r\n", true},
      {"1.1", "Host: [v1.x]\r\n", true},
      {"1.1", "Host: a%2Fb_c~d!$&'()*+,;=\r\n", true},
      {"1.0", "", true},
      {"1.1", "", false},
      {"1.1", "Host: h\r\nHost: h\r\n", false},
      {"1.0", "Host: a\r\nhost: b\r\n", false},
      {"1.1", "Host: h/x\r\n", false},
      {"1.1", "Host: h?x\r\n", false},
      {"1.1", "Host: u@h\r\n", false},
      {"1.1", "Host: h:8x\r\n", false},
      {"1.1", "Host: h:80:80\r\n", false},
      {"1.1", "Host: a b\r\n", false},
      {"1.1", "Host: h%2\r\n", false},
      {"1.1", "Host: [::1\r\n", false},
      {"1.1", "Host: [::1]x\r\n", false},
      {"1.1", "Host: [nothing]\r\n", false},
      {"1.1", "Host: h\xc3\xa9\r\n", false},
  };
  for (const Case& c : cases) {
    // The header after the Host lines keeps the refusal from coinciding with the end of a Host
    // line. With version 1.1 and no Host line the head is 24 bytes long and must be refused at 23.
    const std::string head =
        std::string("GET / HTTP/") + c.version + "\r\n" + c.hostLines + "X: y\r\n\r\n";
    SCOPED_TRACE(printable(head));
    RequestParser parser;
    Request request;
    const ConsumeOutcome outcome = consumeAll(parser, request, head);
    EXPECT_EQ(outcome.status, c.accepted ? RequestParser::Complete : RequestParser::Malformed);
    // Known only once every header is in: at the head's last byte.
    EXPECT_EQ(outcome.at, head.size() - 1);
    expectParseAgreesWithConsume(head);
  }
}

// A refusal the connection answers with a status of its own says so.
TEST(RequestHead, RefusedVersionsAndMethodsSayWhy) {
  struct Case {
    std::string head;
    // True only for a well-formed version whose major number is not 1, such as 2.0 or 0.9.
    // HTTP/1.10 and HTTP/12.0 break the one-digit form, so they are plain errors with both flags
    // false.
    bool unsupportedVersion;
    // CONNECT is refused at the end of its method, before the target or the version is read, so
    // what follows it makes no difference and the version flag stays false.
    bool connect;
  } cases[] = {
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", true, false},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true, false},
      {"GET / HTTP/0.9\r\n\r\n", true, false},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", false, true},
      {"CONNECT / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", false, true},
      {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", false, false},
      {"GET / HTTP/12.0\r\nHost: h\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.head));
    RequestParser parser;
    Request request;
    // parse() gets the whole text even though the refusal falls inside it; the flags are read
    // afterwards from the parser, which must still hold the reason.
    EXPECT_EQ(parser.parse(request, c.head.data(), c.head.data() + c.head.size()),
              RequestParser::error);
    EXPECT_EQ(parser.unsupportedVersion(), c.unsupportedVersion);
    EXPECT_EQ(parser.connectRefused(), c.connect);
  }
  // Any other method passes, CONNECT in another letter case included (an unknown one).
  for (const std::string method : {"GET", "POST", "OPTIONS", "connect", "CONNECTX"}) {
    RequestParser parser;
    Request request;
    const std::string head = method + " / HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(parser.parse(request, head.data(), head.data() + head.size()),
              RequestParser::headers_parsed)
        << method;
    // "CONNECTX" and "connect" show that the method is compared whole and with its letter case; a
    // prefix or caseless comparison would refuse one of them.
    EXPECT_FALSE(parser.connectRefused());
  }
}

// A head that has been completed takes stray line feeds without complaint, but any of the other
// bytes tried, a CR included, is Malformed. A second request therefore cannot be started by
// feeding its first letter to the same parser.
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
    ASSERT_EQ(consumeAll(parser, request, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status,
              RequestParser::Complete);
    // The byte is printed as a number, since CR and NUL would be unreadable in the message.
    EXPECT_EQ(parser.consume(request, c.byte), c.expected) << "byte " << int(c.byte);
    // Repeated line feeds keep answering Complete.
    if (c.expected == RequestParser::Complete) {
      EXPECT_EQ(parser.consume(request, '\n'), RequestParser::Complete);
    }
  }
}

// A refused byte must change nothing: it is not stored and the parser does not move on. After "GET
// /a" and a refused tab, the "b" that follows still belongs to the target, giving "/ab" with no
// tab in it.
TEST(RequestHead, MalformedKeepsTheStateItHad) {
  RequestParser parser;
  Request request;
  // consumeAll() can be called again for the rest of a head, because the position is kept in the
  // parser and the text read so far in the request.
  ASSERT_EQ(consumeAll(parser, request, "GET /a").status, RequestParser::Incomplete);
  EXPECT_EQ(parser.consume(request, '\t'), RequestParser::Malformed);
  // Still reading the target: the next allowed bytes go on from there.
  const ConsumeOutcome outcome = consumeAll(parser, request, "b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(outcome.status, RequestParser::Complete);
  EXPECT_EQ(request.uri(), "/ab");
}

// The value of a Content-Length header after "Content-Length: ": its number, or nothing
// when the header must raise the conversion failure.
TEST(RequestHead, ContentLengthValuesTable) {
  struct Case {
    std::string value;
    // Empty stands for an exception, not for a length of 0. The largest value that fits,
    // 18446744073709551615, must be read exactly, and one more must raise the failure and not wrap
    // round to 0.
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
      // Blanks and tabs around it are no part of the value.
      {" 12", 12u},
      {"12 ", 12u},
      {"\t12 \t", 12u},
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
    const std::string head =
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + c.value + "\r\n\r\n";
    // Only rows with a number should reach the end of the head; for the others the exception comes
    // out of consumeAll() and there is no status to compare.
    if (c.expected) {
      EXPECT_EQ(consumeAll(parser, request, head).status, RequestParser::Complete);
      EXPECT_EQ(parser.contentLength(), *c.expected);
      // Trims the row's value in the same way to get the text the request should hold: for "\t12
      // \t" the first kept index is 1 and the last is 2, so substr(1, 2) gives "12". Each row that
      // gets here contains a digit, so neither search can come back with npos.
      const std::size_t first = c.value.find_first_not_of(" \t");
      EXPECT_EQ(request.headerValue("Content-Length"),
                c.value.substr(first, c.value.find_last_not_of(" \t") - first + 1));
    } else {
      try {
        consumeAll(parser, request, head);
        // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the loop go
        // on to the next value.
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
    // Names that are longer or shorter than Content-Length by a letter or a prefix carry "abc" as
    // their value: if one were taken for the length, the conversion would throw, so a plain 0, or
    // the 5 of the real header, proves it was passed over.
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
    EXPECT_EQ(
        consumeAll(parser, request, "POST /x HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n").status,
        RequestParser::Complete);
    EXPECT_EQ(parser.contentLength(), c.expected);
  }

  RequestParser parser;
  Request request;
  // Matching without regard to letter case must not rewrite the name: the request has to keep it
  // as it was sent. Version 1.0 is used so that the length is the only header.
  consumeAll(parser, request, "POST /x HTTP/1.0\r\ncontent-length: 12\r\n\r\n");
  ASSERT_EQ(request.headers().size(), 1u);
  EXPECT_EQ(request.headers()[0].name, "content-length");
  EXPECT_EQ(request.headers()[0].value, "12");
}

// Two lengths that disagree leave the body's end unknown: refused at the second one.
TEST(RequestHead, DifferingContentLengthsAreRefused) {
  // The second list puts another header between the two lengths, so the earlier value has to be
  // remembered across lines and not just compared with the line before.
  for (const std::string& headers :
       {std::string("Content-Length: 5\r\ncontent-length: 9\r\n"),
        std::string("Content-Length: 5\r\nX-A: b\r\nCONTENT-LENGTH: 6\r\n")}) {
    SCOPED_TRACE(printable(headers));
    RequestParser parser;
    Request request;
    try {
      // This 1.1 head has no Host, which would be answered with Malformed at its last byte. The
      // exception has to come before that, at the second length; otherwise no exception is seen
      // and the test fails.
      consumeAll(parser, request, "POST /x HTTP/1.1\r\n" + headers + "\r\n");
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Content-Length"), std::string::npos) << e.what();
    }
  }
}

// A letter is an allowed value byte, so "12a" is still Incomplete when its last byte is read. The
// value is converted only once the CR ends it, and that is the call that must throw.
TEST(RequestHead, ContentLengthFailureComesAtTheCarriageReturn) {
  RequestParser parser;
  Request request;
  ASSERT_EQ(consumeAll(parser, request, "POST /x HTTP/1.1\r\nContent-Length: 12a").status,
            RequestParser::Incomplete);
  EXPECT_THROW(parser.consume(request, '\r'), std::invalid_argument);
}

}  // namespace
}  // namespace core::http
