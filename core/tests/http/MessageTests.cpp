/*
 * Exercises the message classes and parsers at the level of bytes: header lookup and editing, the
 * wire form, shared bodies, list fields and chunked bodies. Messages are built through their
 * setters, turned into buffers and joined into one string, so order and line ends are compared
 * exactly. The chunk parser keeps its state between calls, so its tests feed the same body whole
 * and in pieces. A last test sends mutated input through the header, chunk and multipart parsers.
 */
#include <core/http/Message.hpp>

#include <deque>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>
#include <shared_core/SafeConvert.hpp>

#include <testing/LogCapture.hpp>

namespace core::http {
namespace {

using Chunks = std::deque<std::shared_ptr<std::string>>;

// The buffers are views, so the message they point into must still be alive and unchanged when
// this copies them.
std::string wire(const BufferList& buffers) {
  std::string bytes;
  for (const auto& buffer : buffers)
    bytes.append(buffer.data(), buffer.size());
  return bytes;
}

// Copies the texts out so that tests compare contents; comparing the deques would compare
// pointers.
std::vector<std::string> chunkTexts(const Chunks& chunks) {
  std::vector<std::string> texts;
  for (const auto& chunk : chunks)
    texts.push_back(*chunk);
  return texts;
}

TEST(HttpHeaders, LookupIgnoresCaseAndSetTakesThePlaceOfTheOld) {
  Request message;
  message.addHeader("content-length", "5");
  EXPECT_EQ(message.contentLength(), 5u);
  EXPECT_TRUE(message.containsHeader("Content-Length"));

  // The old entry gives way entirely, its spelling included: "content-length" becomes
  // "Content-Length" and the count stays 1.
  message.setHeader("Content-Length", 7);
  ASSERT_EQ(message.headers().size(), 1u);
  EXPECT_EQ(message.headers()[0].name, "Content-Length");
  EXPECT_EQ(message.headers()[0].value, "7");

  // The whole value must be a number: "5x" is not read as 5, nor is a leading space skipped. What
  // cannot be read counts as 0, the same as a missing header.
  for (const char* value : {"", "x", "5x", " 5"}) {
    message.setHeader("Content-Length", value);
    EXPECT_EQ(message.contentLength(), 0u) << "'" << value << "'";
  }
  // 2^33 does not fit in 32 bits, so a narrowed length would show here.
  message.setContentLength(std::uint64_t{1} << 33);
  EXPECT_EQ(message.headerValue("content-length"), "8589934592");
  // Setting a body also sets Content-Length, for an empty body too, and so overwrites the length
  // set by hand above.
  message.setBody("");
  EXPECT_EQ(message.headerValue("Content-Length"), "0");
  message.setBody("hello");
  EXPECT_EQ(message.contentLength(), 5u);
}

// Names differ in case only by their letters; the characters next to the letters in the code
// table, and bytes above 127, match only themselves.
TEST(HttpHeaders, NameComparisonFoldsLettersOnly) {
  // "[" and "{", "@" and "`", "^" and "~" each differ by 0x20, the same bit that separates "A"
  // from "a". Folding by that bit without first checking for a letter would make these pairs
  // equal.
  struct Case {
    const char* stored;
    const char* asked;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"X-VX-Message-Signature", "x-vx-MESSAGE-signature", true},
      {"Date", "Dates", false},
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      {"a_1", "A_1", true},
      {"\xC0", "\xE0", false},
      {"", "", true},
      {"Host", "Hosu", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headerNameEquals(Header{c.stored, "v"}, c.asked), c.equal)
        << c.stored << " / " << c.asked;
    // The swapped call catches a comparison that folds just one of its two sides.
    EXPECT_EQ(headerNameEquals(Header{c.asked, "v"}, c.stored), c.equal)
        << c.asked << " / " << c.stored;
  }
}

// The editing calls treat repeated names differently, and the tests below follow one list through
// them, so each step depends on the one before.
TEST(HttpHeaders, DuplicatesUnderSetReplaceAndRemove) {
  Request message;
  message.addHeaders({{"X-A", "1"}, {"Other", "o"}, {"x-a", "2"}});
  EXPECT_EQ(headerValues(message.headers(), "X-a"), (std::vector<std::string>{"1", "2"}));

  // setHeader changes the first match and leaves later ones: "1", "2" becomes "s", "2".
  message.setHeader("X-A", "s");
  EXPECT_EQ(headerValues(message.headers(), "x-a"), (std::vector<std::string>{"s", "2"}));

  // replaceHeader writes to all matches in place, so "Other" keeps its index between them. With no
  // match it adds nothing, as the "Absent" call shows.
  message.replaceHeader("X-A", "r");
  EXPECT_EQ(headerValues(message.headers(), "x-a"), (std::vector<std::string>{"r", "r"}));
  EXPECT_EQ(message.headers()[1].name, "Other");

  message.replaceHeader("Absent", "v");
  EXPECT_EQ(message.headers().size(), 3u);

  message.removeHeader("x-A");
  ASSERT_EQ(message.headers().size(), 1u);
  EXPECT_EQ(message.headers()[0].name, "Other");

  // Set-Cookie may repeat, since one header carries one cookie, so it is added. Any other existing
  // name, here "other", has its value replaced. That leaves one Other and two cookies.
  message.setOrAddHeader({"Set-Cookie", "a=1"});
  message.setOrAddHeader({"set-cookie", "b=2"});
  message.setOrAddHeader({"other", "p"});
  EXPECT_EQ(headerValues(message.headers(), "Set-Cookie").size(), 2u);
  EXPECT_EQ(headerValue(message.headers(), "Other"), "p");
  EXPECT_EQ(message.headers().size(), 3u);

  // The carriage return left over from splitting at line feeds is dropped. "Broken:line" has no
  // space after the colon, so it is ignored and the count rises by one, from 3 to 4.
  message.setHeaderLine("Host: h\r");
  message.setHeaderLine("Broken:line");
  EXPECT_EQ(message.headerValue("host"), "h");
  EXPECT_EQ(message.headers().size(), 4u);
}

// A line splits at its first colon followed by a space, so "X: a: b" keeps "a: b" as the value.
// Blanks around both parts are trimmed, and an empty name is accepted.
TEST(HttpHeaders, ParseHeaderLines) {
  struct Case {
    const char* line;
    bool parsed;
    const char* name;
    const char* value;
  } cases[] = {
      {"Host: name\r", true, "Host", "name"},
      {"Host:name", false, "", ""},
      {"  Host : a b \t", true, "Host", "a b"},
      {"X: a: b", true, "X", "a: b"},
      {": v", true, "", "v"},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // The preset texts show that a refused line leaves the caller's header as it was.
    Header header{"untouched", "untouched"};
    EXPECT_EQ(parseHeader(c.line, &header), c.parsed) << c.line;
    EXPECT_EQ(header.name, c.parsed ? c.name : "untouched") << c.line;
    EXPECT_EQ(header.value, c.parsed ? c.value : "untouched") << c.line;
  }
}

TEST(HttpHeaders, ParseHeaderBlocks) {
  // An empty line before the first header is skipped; the one after the headers ends the block.
  // Reading must stop right there, because the caller takes the body from the same stream.
  std::istringstream crlf("\r\nA: 1\r\nB: 2\r\n\r\nBody: not a header\r\n");
  Headers headers;
  parseHeaders(crlf, &headers);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].value, "2");
  std::string rest;
  std::getline(crlf, rest);
  EXPECT_EQ(rest, "Body: not a header\r");

  // A bare-LF empty line does not end the block.
  std::istringstream lf("A: 1\nB: 2\n\nC: 3");
  // The list is cleared by hand because parseHeaders is given the caller's list to fill. C, after
  // the empty line and without a line end of its own, is still read.
  headers.clear();
  parseHeaders(lf, &headers);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[2].name, "C");

  std::istringstream empty("");
  headers.clear();
  parseHeaders(empty, &headers);
  EXPECT_TRUE(headers.empty());
}

TEST(HttpHeaders, WireFormAndOverrideHeader) {
  Request request;
  request.setMethod("POST");
  request.setUri("/jobs?x=1");
  request.addHeader("connection", "keep-alive");
  request.addHeader("Host", "h");
  request.setBody("abc");
  // The override takes the place of the header in any spelling: two Connection headers
  // that disagree would leave the peer to pick one.
  EXPECT_EQ(wire(request.toBuffers({"Connection", "close"})),
            "POST /jobs?x=1 HTTP/1.1\r\nHost: h\r\n"
            "Content-Length: 3\r\nConnection: close\r\n\r\nabc");

  // The lower-case entry is rewritten where it stands, so Connection stays first in the plain
  // header form below. With an override it is left out there and written last instead.
  request.setHeader("Connection", "keep-alive");
  request.setHttpVersion(1, 0);
  EXPECT_EQ(wire(request.toBuffers({"Connection", "close"})),
            "POST /jobs?x=1 HTTP/1.0\r\nHost: h\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nabc");
  // An empty override header means no override. This form ends with the empty line and carries no
  // body.
  EXPECT_EQ(wire(request.headerBuffers({})),
            "POST /jobs?x=1 HTTP/1.0\r\nConnection: keep-alive\r\nHost: h\r\n"
            "Content-Length: 3\r\n\r\n");

  // The body buffer refers to the message's own text.
  BufferList buffers = request.toBuffers({});
  EXPECT_EQ(buffers.back().data(), request.body().data());

  // The debug form uses bare line feeds and adds one after the body, so it is not what goes on the
  // wire.
  std::ostringstream debug;
  debug << request;
  EXPECT_EQ(debug.str(),
            "POST /jobs?x=1 HTTP/1.0\nConnection: keep-alive\nHost: h\nContent-Length: 3\n\nabc\n");

  // Reset also takes the version from 1.0 back to 1.1. The empty method and URI leave the two
  // spaces that begin the line.
  request.reset();
  EXPECT_TRUE(request.headers().empty());
  EXPECT_EQ(request.body(), "");
  EXPECT_EQ(request.method(), "");
  EXPECT_EQ(wire(request.toBuffers({})), "  HTTP/1.1\r\n\r\n");
}

// A body others hold too goes out from where it is and is never changed: what changes the
// message's body takes its own copy first, and a new body or a reset lets it go.
TEST(HttpHeaders, SharedBodyIsWrittenInPlaceAndNeverChanged) {
  auto shared = std::make_shared<const std::string>("[1,2]");
  Response response;
  response.setBody(shared);
  EXPECT_EQ(response.body(), "[1,2]");
  EXPECT_EQ(response.headerValue("Content-Length"), "5");
  BufferList buffers = response.toBuffers({});
  EXPECT_EQ(buffers.back().data(), shared->data()) << "written from where it is";
  // Nine bytes: four for the two line ends and five for the body.
  EXPECT_EQ(wire(buffers).substr(wire(buffers).size() - 9), "\r\n\r\n[1,2]");

  Request request;
  request.setBody(shared);
  Request copy;
  // Assignment may share the text, but the append must not show through in the source message or
  // in the shared string.
  copy = request;
  EXPECT_EQ(copy.body(), "[1,2]");
  copy.appendBody(",3", 2);
  EXPECT_EQ(copy.body(), "[1,2],3");
  EXPECT_EQ(request.body(), "[1,2]");
  EXPECT_EQ(*shared, "[1,2]");

  // Reserving prepares for a change, so it already moves the body to a copy of its own although
  // the text is the same.
  response.reserveBody(100);
  EXPECT_EQ(response.body(), "[1,2]");
  EXPECT_NE(response.body().data(), shared->data());

  response.setBody(shared);
  response.setBody(std::string("x"));
  EXPECT_EQ(response.body(), "x");
  EXPECT_EQ(response.headerValue("Content-Length"), "1");
  // A null pointer is taken as an empty body, with the length set to 0.
  response.setBody(std::shared_ptr<const std::string>());
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response.headerValue("Content-Length"), "0");
  response.setBody(shared);
  response.reset();
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(*shared, "[1,2]");
}

// Each way of putting text into a message is tried with a line break: method, URI, header name and
// value, header line, cookie and override. The text is cut at the first CR or LF, so "3\rX: y"
// becomes "3". Without the cut, the rest would reach the peer as a header line of its own.
TEST(HttpHeaders, LineBreaksNeverReachTheWire) {
  test_support::LogCapture capture;
  Request request;
  request.setMethod("GET\r\nX-Evil: 1");
  request.setUri("/a\nHost: evil");
  request.addHeader("X-Name\r\nInjected", "v");
  request.addHeader({"A", "1\r\nSet-Cookie: s=1"});
  request.setHeader("B", "2\nX: y");
  request.replaceHeader("B", "3\rX: y");
  request.setHeaderLine("C: 4\r\nX: y");
  request.addCookie("k", "v\r\nX: y");
  std::string bytes = wire(request.toBuffers({"D", "5\r\nX: y"}));
  // The whole message is compared, so an extra line anywhere would fail the test.
  EXPECT_EQ(bytes,
            "GET /a HTTP/1.1\r\nX-Name: v\r\nA: 1\r\nB: 3\r\nC: 4\r\nCookie: k=v\r\nD: 5\r\n\r\n");
  EXPECT_TRUE(capture.contains(log::LogLevel::WARNING, "Line break in HTTP header value"));
  EXPECT_TRUE(capture.contains(log::LogLevel::WARNING, "Line break in HTTP request URI"));
  EXPECT_TRUE(capture.contains(log::LogLevel::WARNING, "Line break in HTTP request method"));
  EXPECT_TRUE(capture.contains(log::LogLevel::WARNING, "Line break in HTTP header name"));
}

// A list field is one list over all its lines; the check of one element and the code that
// acts on it read the same list.
TEST(HttpHeaders, ListElementsAcrossLines) {
  // Elements are split at commas, trimmed of spaces and tabs, and dropped when empty. "a b" stays
  // one element, because a space does not separate. The "close" under X-Other must not count.
  const Headers headers = {
      {"Connection", "keep-alive"}, {"X-Other", "close"},  {"connection", " , Upgrade,\tclose ,, "},
      {"CONNECTION", ""},           {"Connection", "a b"},
  };
  EXPECT_EQ(headerListElements(headers, "Connection"),
            (std::vector<std::string>{"keep-alive", "Upgrade", "close", "a b"}));
  EXPECT_TRUE(headerListContains(headers, "Connection", "CLOSE"));
  EXPECT_TRUE(headerListContains(headers, "Connection", "upgrade"));
  // An element matches as a whole: neither "a" out of "a b" nor "clos" out of "close" is enough.
  EXPECT_FALSE(headerListContains(headers, "Connection", "a"));
  EXPECT_FALSE(headerListContains(headers, "Connection", "clos"));
  EXPECT_TRUE(headerListElements(headers, "Expect").empty());
}

// Upgrade is looked for as a list element in any case, so "Upgrades" does not match. A request
// without the header gives false.
TEST(HttpHeaders, UpgradeInConnectionHeader) {
  struct Case {
    const char* value;
    bool upgrade;
  } cases[] = {{"keep-alive, Upgrade", true},
               {"upgrade", true},
               {"Upgrades", false},
               {"keep-alive", false},
               {"", false}};
  for (const auto& c : cases) {
    Request request;
    request.addHeader("connection", c.value);
    EXPECT_EQ(Message::checkConnectionHeader(request), c.upgrade) << c.value;
  }
  EXPECT_FALSE(Message::checkConnectionHeader(Request()));
}

// The metrics count every answer's Content-Length: plain digits are read directly, and every
// text reads as the general conversion reads it (0 for what it refuses).
TEST(HttpHeaders, ContentLengthReadsAsTheGeneralConversion) {
  // The long numbers sit around the 64-bit limit: 18446744073709551615 is the largest unsigned
  // value and the next row is one more. Nineteen nines still fit, twenty do not. Leading zeros
  // make a text of twenty digits whose value is 1, so the number of digits alone cannot decide.
  const std::vector<std::string> texts = {"0",
                                          "89",
                                          "550001",
                                          "007",
                                          "9999999999999999999",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "99999999999999999999",
                                          "00000000000000000001",
                                          "",
                                          " 5",
                                          "5 ",
                                          "+5",
                                          "-1",
                                          "5x",
                                          "0x10",
                                          "\xd9\xa3"};
  for (const std::string& text : texts) {
    Request request;
    request.addHeader("content-length", text);
    // The expected value comes from the general conversion itself, so the direct reading of digits
    // cannot drift away from it unnoticed.
    EXPECT_EQ(request.contentLength(), safe_convert::parseIntegerOr(text, 0)) << '"' << text << '"';
  }
  Request request;
  EXPECT_EQ(request.contentLength(), 0u);
  // With repeated headers the first one counts.
  request.addHeader("Content-Length", "12");
  request.addHeader("Content-Length", "34");
  EXPECT_EQ(request.contentLength(), 12u);
}

// Sizes 4 and 5 with their data, then the zero size that ends the body.
const std::string kTwoChunks = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";

TEST(ChunkParser, WholeBodyInOneCall) {
  ChunkParser parser;
  Chunks chunks;
  EXPECT_TRUE(parser.parse(kTwoChunks.data(), kTwoChunks.size(), &chunks));
  EXPECT_EQ(chunkTexts(chunks), (std::vector<std::string>{"Wiki", "pedia"}));
  EXPECT_TRUE(parser.isComplete());
  EXPECT_FALSE(parser.hasFailed());
  // An ended parser stays ended and takes nothing more.
  EXPECT_TRUE(parser.parse("3\r\nabc\r\n", 8, &chunks));
  EXPECT_EQ(chunks.size(), 2u);
}

TEST(ChunkParser, ByteByByteEndsOnlyAfterTheZeroSizeLine) {
  ChunkParser parser;
  Chunks chunks;
  // The index of the carriage return after the zero size, 20 in this text. The 21 bytes up to it
  // are fed one at a time.
  const std::size_t zeroLineCr = kTwoChunks.find("0\r\n") + 1;
  for (std::size_t i = 0; i <= zeroLineCr; ++i)
    EXPECT_FALSE(parser.parse(&kTwoChunks[i], 1, &chunks)) << i;
  // The state is complete at that carriage return, but parse() reports the end on the next byte it
  // is given. The final empty line is not waited for.
  EXPECT_TRUE(parser.isComplete());
  EXPECT_TRUE(parser.parse(&kTwoChunks[zeroLineCr + 1], 1, &chunks));
  EXPECT_EQ(chunkTexts(chunks), (std::vector<std::string>{"Wiki", "pedia"}));
}

// Sizes are hexadecimal, so "1a" announces 26 bytes, and an extension after the semicolon is
// ignored. A size line must end in CR and LF together. Chunks finished before a failure stay in
// the list, as in the row with "2\n".
TEST(ChunkParser, SizeLinesAndFailures) {
  struct Case {
    std::string body;
    bool complete;
    bool failed;
    std::vector<std::string> chunks;
  } cases[] = {
      {"1a;ext=1\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n",
       true,
       false,
       {std::string(26, 'z')}},
      {"0x3\r\nabc\r\n0\r\n\r\n", true, false, {"abc"}},
      {" 3\r\nabc\r\n0\r\n\r\n", true, false, {"abc"}},
      // No hexadecimal digit reads as size 0: the body ends.
      {"zz\r\nmore", true, false, {}},
      {"3\nabc", false, true, {}},
      {"3\rXabc", false, true, {}},
      {"3\r\nabc\r\n2\n", false, true, {"abc"}},
      // Whatever stands between a chunk's data and the line feed is skipped.
      {"3\r\nabcjunk\r\n1\r\nd\r\n0\r\n\r\n", true, false, {"abc", "d"}},
  };
  for (const auto& c : cases) {
    ChunkParser parser;
    Chunks chunks;
    std::string body = c.body + "x";  // one byte past the end lets parse() report the end
    // parse() also returns true for a failed body, so true means no more input is wanted; the two
    // flags tell a complete body from a broken one.
    EXPECT_TRUE(parser.parse(body.data(), body.size(), &chunks)) << c.body;
    EXPECT_EQ(parser.isComplete(), c.complete) << c.body;
    EXPECT_EQ(parser.hasFailed(), c.failed) << c.body;
    EXPECT_EQ(chunkTexts(chunks), c.chunks) << c.body;
  }
  ChunkParser waiting;
  Chunks chunks;
  // Fewer than the five announced bytes have come, which is neither an end nor a failure: the
  // parser waits for the next call.
  EXPECT_FALSE(waiting.parse("5\r\nab", 6, &chunks));
  EXPECT_FALSE(waiting.isComplete());
  EXPECT_FALSE(waiting.hasFailed());
}

// Random and mutated inputs: no crash, hang or throw, and feeding a body whole or byte by
// byte gives the same chunks and the same end.
TEST(HttpParsersRandomInput, NoCrashAndSplitIndependence) {
  // The fixed seed gives the same inputs on each run, so the round number printed with a failure
  // is enough to find its input again.
  std::mt19937 random(20240503);
  // Made of the characters the parsers act on, so that many edits hit the structure. About one
  // edit in four takes any byte value instead.
  const std::string alphabet = "0123456789abcdefxX;\r\n :=-\"";
  const std::vector<std::string> seeds = {
      kTwoChunks,
      "Host: h\r\nA: b\r\n\r\nbody",
      "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz\r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"n\"\r\n\r\nDATA\r\n--xyz--\r\n",
  };
  for (int round = 0; round < 3000; ++round) {
    // The seeds take turns, 1000 rounds each, with 0 to 7 edits, so some inputs go through
    // unchanged.
    std::string input = seeds[round % seeds.size()];
    int edits = static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // The empty case avoids a remainder by zero. Inserting at 0 is still valid there; erasing
      // and overwriting are skipped.
      std::size_t at = input.empty() ? 0 : random() % input.size();
      char c = (random() % 4 == 0) ? static_cast<char>(random() % 256)
                                   : alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          input.insert(at, 1, c);
          break;
        case 1:
          if (!input.empty())
            input.erase(at, 1);
          break;
        default:
          if (!input.empty())
            input[at] = c;
      }
    }

    // Each input goes through all the parsers, whichever one its seed was written for. singleEnded
    // keeps the answer of the last call alone, which can be compared with the whole feed because
    // an ended parser goes on returning true.
    ASSERT_NO_THROW({
      std::istringstream stream(input);
      Headers headers;
      parseHeaders(stream, &headers);

      ChunkParser whole;
      Chunks wholeChunks;
      bool wholeEnded = whole.parse(input.data(), input.size(), &wholeChunks);
      ChunkParser single;
      Chunks singleChunks;
      bool singleEnded = false;
      for (char c : input)
        singleEnded = single.parse(&c, 1, &singleChunks);
      EXPECT_EQ(chunkTexts(wholeChunks), chunkTexts(singleChunks)) << round;
      EXPECT_EQ(whole.isComplete(), single.isComplete()) << round;
      EXPECT_EQ(whole.hasFailed(), single.hasFailed()) << round;
      EXPECT_EQ(wholeEnded, singleEnded) << round;

      Fields fields;
      Files files;
      util::parseMultipartForm("multipart/form-data; boundary=xyz", input, &fields, &files);
    }) << round;
  }
}

}  // namespace
}  // namespace core::http
