/*
 * Feeds request bytes to RequestParser::parse in chosen cuts and checks the statuses, the
 * collected body, the form pieces and the logged errors. The parser keeps its state between calls.
 * The call that ends the head returns headers_parsed, and the same read must then be passed again,
 * because the parser goes on at the first body byte in it. Some tests make these calls by hand
 * through parseText, where the exact sequence matters. The others pass a list of reads to
 * feedReads and look at its outcome. A fresh parser and Request are used for each combination of
 * case and read size.
 */
#include <http_server/RequestParser.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>
#include <testing/LogCapture.hpp>

#include "ParserFeeding.hpp"

namespace core::http {
namespace {

using log::LogLevel;
using test_support::FeedOutcome;
using test_support::feedReads;
using test_support::LogCapture;
using test_support::splitInput;

using Status = RequestParser::status;

// Makes exactly one parse call and returns its status unchanged, so a caller that gets
// headers_parsed has to pass the same text again itself. The end is given by pointer, so a view
// cut from the middle of a string works without a terminator.
Status parseText(RequestParser& parser, Request& request, std::string_view text) {
  return parser.parse(request, text.data(), text.data() + text.size());
}

// Builds a complete head, up to and including its empty line. The length is only what the head
// declares: it is not compared with any body, which lets tests append more bytes than announced or
// none. An empty contentType leaves the Content-Type line out altogether.
std::string postHead(const std::string& uri, std::uint64_t contentLength,
                     const std::string& contentType = std::string()) {
  std::string head = "POST " + uri + " HTTP/1.1\r\nHost: h\r\n";
  if (!contentType.empty())
    head += "Content-Type: " + contentType + "\r\n";
  return head + "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

// A body of `size` bytes that shows where each byte came from.
std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  // The step of 7 shares no factor with 26, so 26 neighbouring bytes all differ: the body starts
  // "ahovc". The i / 251 term moves the pattern on by one letter every 251 bytes, so it does not
  // simply repeat every 26 bytes, and a lost, doubled or swapped stretch is likely to show up in a
  // comparison. At i = 251 the sum is 1757 + 1, which gives 'q' instead of 'p'.
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

// Reads of `size` bytes at most, as a connection's fixed read buffer gives them.
std::vector<std::string_view> readsOf(std::string_view input, std::size_t size) {
  // Cuts lie strictly inside the input, so there is no empty last read: 10 bytes in reads of 5 get
  // the single cut 5, and in reads of 4 the cuts 4 and 8, which leaves a last read of 2 bytes. The
  // size must not be 0, or the loop below would never advance.
  std::vector<std::size_t> cuts;
  for (std::size_t at = size; at < input.size(); at += size)
    cuts.push_back(at);
  return splitInput(input, cuts);
}

// Records what a form handler is given.
struct FormRecorder {
  // Holds one entry per offer, not per accepted piece: data that was declined and offered again
  // appears once for each offer.
  std::vector<std::string> pieces;
  // Runs parallel to pieces: completes[i] is the flag that came with pieces[i].
  std::vector<bool> completes;
  int declinesLeft = 0;  // how many offers to refuse before accepting

  // The closure captures this, so the recorder must stay in place and alive for as long as the
  // parser may call the handler.
  RequestParser::FormHandler handler() {
    return [this](const std::string& data, bool complete) {
      pieces.push_back(data);
      completes.push_back(complete);
      // The offer is already recorded at this point, so refusals leave a trace too. With
      // declinesLeft at 2, the first two calls return false and the third returns true, which
      // makes three entries.
      if (declinesLeft > 0) {
        --declinesLeft;
        return false;
      }
      return true;
    };
  }
};

// The head is 55 bytes and the whole input 60, so the cuts run from 1 to 59 and fall inside the
// request line, between a CR and its LF, exactly at the end of the head, and within the body.
TEST(RequestParse, HeadSplitAcrossReadsAtEveryPoint) {
  const std::string head = postHead("/jobs?x=1", 5);
  const std::string input = head + "hello";
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    RequestParser parser;
    Request request;
    const Status first = parseText(parser, request, std::string_view(input).substr(0, cut));
    const std::string_view rest = std::string_view(input).substr(cut);
    // Below 55 the first read stops inside the head, so the head ends in the second read and that
    // one has to be passed twice. At cut 54, for example, the second read is the final LF followed
    // by "hello".
    if (cut < head.size()) {
      EXPECT_EQ(first, RequestParser::incomplete);
      EXPECT_EQ(parseText(parser, request, rest), RequestParser::headers_parsed);
      // The same read again goes on with its first body byte.
      EXPECT_EQ(parseText(parser, request, rest), RequestParser::complete);
    } else {
      // From cut 55 on, the first read contains the whole head and is the one passed twice. At cut
      // 55 its second pass has no body bytes to take, at cut 57 it takes "he"; both times bytes
      // are still missing, hence incomplete.
      EXPECT_EQ(first, RequestParser::headers_parsed);
      // The body bytes of the first read, if any; the body is not complete yet.
      EXPECT_EQ(parseText(parser, request, std::string_view(input).substr(0, cut)),
                RequestParser::incomplete);
      EXPECT_EQ(parseText(parser, request, rest), RequestParser::complete);
    }
    EXPECT_EQ(request.method(), "POST");
    EXPECT_EQ(request.uri(), "/jobs?x=1");
    EXPECT_EQ(request.headerValue("Host"), "h");
    EXPECT_EQ(request.body(), "hello");
  }
}

// Even a request without a body reports headers_parsed first, so the caller gets the same stop
// between head and body for every request.
TEST(RequestParse, RequestWithoutBodyIsCompleteOnTheNextCall) {
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"no Content-Length", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"Content-Length 0", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no trailing bytes the second call has nothing left to read and must still return
    // complete: the end of an empty body does not wait for more input. With trailing bytes, none
    // may slip into the body.
    for (const std::string trailing : {"", "junk that is not looked at"}) {
      RequestParser parser;
      Request request;
      const std::string input = c.head + trailing;
      EXPECT_EQ(parseText(parser, request, input), RequestParser::headers_parsed);
      EXPECT_EQ(parseText(parser, request, input), RequestParser::complete);
      EXPECT_EQ(request.body(), "");
    }
  }
}

TEST(RequestParse, BodyEndingInsideAReadIgnoresTheRest) {
  RequestParser parser;
  Request request;
  // Declares 3 bytes but sends 6, so "def" lies beyond the end of the request.
  const std::string input = postHead("/x", 3) + "abcdef";
  const FeedOutcome outcome = feedReads(parser, request, {input});
  EXPECT_EQ(outcome.status, RequestParser::complete);
  EXPECT_EQ(request.body(), "abc");
  // One read leads to two parse calls: the first stops at the end of the head, the second takes
  // the body from the same read.
  EXPECT_EQ(outcome.results,
            (std::vector<Status>{RequestParser::headers_parsed, RequestParser::complete}));
}

TEST(RequestParse, BodyIsCollectedAcrossReads) {
  const std::string body = patternBody(100000);
  const std::string input = postHead("/x", body.size()) + body;
  // The head is 53 bytes here, so reads of 100000 give two reads, the first with the head and most
  // of the body and the second with the last 53 bytes. Reads of 1 and 7 bytes also cut up the
  // head.
  for (std::size_t readSize : {1u, 7u, 8192u, 100000u}) {
    SCOPED_TRACE("reads of " + std::to_string(readSize));
    RequestParser parser;
    Request request;
    const FeedOutcome outcome = feedReads(parser, request, readsOf(input, readSize));
    EXPECT_EQ(outcome.status, RequestParser::complete);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 100000 bytes.
    EXPECT_TRUE(request.body() == body);
  }
}

TEST(RequestParse, FormBodyGoesToTheHandlerInPieces) {
  // The extra 12345 bytes make sure the body is larger than three full pieces, so small reads have
  // to produce several deliveries.
  const std::size_t size = 3 * RequestParser::kFormPieceSize + 12345;
  const std::string body = patternBody(size);
  // Bytes after the declared length are not part of the form.
  const std::string input =
      postHead("/upload", size, "multipart/form-data; boundary=xyz") + body + "trailing";
  // Reads of 8192 bytes make the parser gather data before it offers a piece, while the larger
  // sizes hand it much more at once.
  for (std::size_t readSize : {8192u, 1000003u, 5000000u}) {
    SCOPED_TRACE("reads of " + std::to_string(readSize));
    RequestParser parser;
    Request request;
    FormRecorder recorder;
    parser.setFormHandler(recorder.handler());
    const FeedOutcome outcome = feedReads(parser, request, readsOf(input, readSize));

    EXPECT_EQ(outcome.status, RequestParser::form_complete);
    // Data that goes to the handler is not kept in the request as well.
    EXPECT_EQ(request.body(), "");
    ASSERT_FALSE(recorder.pieces.empty());
    std::string joined;
    for (std::size_t i = 0; i < recorder.pieces.size(); ++i) {
      // The complete flag may come only with the final piece. A handler that saw it earlier would
      // finish the form with data still to come.
      const bool last = i + 1 == recorder.pieces.size();
      if (!last) {
        // Only a lower bound is checked, since a piece may be larger than kFormPieceSize. The
        // final piece is exempt because it carries whatever is left.
        EXPECT_GE(recorder.pieces[i].size(), RequestParser::kFormPieceSize) << "piece " << i;
      }
      EXPECT_EQ(recorder.completes[i], last) << "piece " << i;
      joined += recorder.pieces[i];
    }
    EXPECT_TRUE(joined == body) << joined.size() << " bytes delivered of " << body.size();
  }
}

// The parser decides where the body goes when it reads the body, not when it reads the
// Content-Type line, so a handler set after headers_parsed and before the next call still receives
// all of it.
TEST(RequestParse, FormHandlerInstalledAfterTheHeadAsTheServerDoes) {
  const std::string body = patternBody(2000);
  const std::string input = postHead("/upload", body.size(), "multipart/form-data") + body;
  RequestParser parser;
  Request request;
  FormRecorder recorder;
  ASSERT_EQ(parseText(parser, request, input), RequestParser::headers_parsed);
  parser.setFormHandler(recorder.handler());
  EXPECT_EQ(parseText(parser, request, input), RequestParser::form_complete);
  // The body lies within a single read and arrives as a single piece that is also the final one.
  // This is an ASSERT because the next lines index into the vectors.
  ASSERT_EQ(recorder.pieces.size(), 1u);
  EXPECT_EQ(recorder.pieces[0], body);
  EXPECT_TRUE(recorder.completes[0]);
}

// Two conditions must hold together: a handler is installed and the Content-Type contains
// "multipart/form-data" in exactly that case. If either fails, the body is collected in the
// request as usual and the handler is not called.
TEST(RequestParse, OnlyMultipartFormDataGoesToTheHandler) {
  struct Case {
    std::string contentType;
    bool withHandler;
    bool toHandler;
  } cases[] = {
      {"multipart/form-data; boundary=b", true, true},
      {"text/plain; x=multipart/form-data", true, true},  // the type is found as a substring
      {"multipart/form-data; boundary=b", false, false},
      {"multipart/mixed; boundary=b", true, false},
      {"Multipart/Form-Data; boundary=b", true, false},
      {"", true, false},
  };
  // The handler gets these bytes raw, with boundary lines included; the parser does not split the
  // form into its fields.
  const std::string body = "--b\r\n\r\nvalue\r\n--b--\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType + (c.withHandler ? " with a form handler" : " without"));
    RequestParser parser;
    Request request;
    FormRecorder recorder;
    if (c.withHandler)
      parser.setFormHandler(recorder.handler());
    const FeedOutcome outcome =
        feedReads(parser, request, {postHead("/upload", body.size(), c.contentType) + body});
    if (c.toHandler) {
      EXPECT_EQ(outcome.status, RequestParser::form_complete);
      EXPECT_EQ(request.body(), "");
      EXPECT_EQ(recorder.pieces, std::vector<std::string>{body});
    } else {
      EXPECT_EQ(outcome.status, RequestParser::complete);
      EXPECT_EQ(request.body(), body);
      EXPECT_TRUE(recorder.pieces.empty());
    }
  }
}

// A handler that returns false makes parse return form_data_waiting, and the caller must then pass
// the same read again. The parser keeps the piece it has gathered and offers it once more; if it
// also took the read's bytes again, the repeated piece would grow.
TEST(RequestParse, DeclinedFormDataIsOfferedAgainWithoutTakingNewBytes) {
  const std::size_t size = RequestParser::kFormPieceSize + 100;
  const std::string body = patternBody(size);
  const std::string head = postHead("/upload", size, "multipart/form-data; boundary=b");
  // The first read carries exactly one full piece after the head, which is enough for an offer,
  // and leaves 100 bytes of the body for the second read.
  const std::string first = head + body.substr(0, RequestParser::kFormPieceSize);
  const std::string second = body.substr(RequestParser::kFormPieceSize);

  RequestParser parser;
  Request request;
  FormRecorder recorder;
  recorder.declinesLeft = 2;
  parser.setFormHandler(recorder.handler());
  ASSERT_EQ(parseText(parser, request, first), RequestParser::headers_parsed);
  EXPECT_EQ(parseText(parser, request, first), RequestParser::form_data_waiting);
  EXPECT_EQ(parseText(parser, request, first), RequestParser::form_data_waiting);
  // The third offer is accepted. The status is incomplete rather than form_complete because 100 of
  // the declared bytes have not come yet.
  EXPECT_EQ(parseText(parser, request, first), RequestParser::incomplete);
  ASSERT_EQ(recorder.pieces.size(), 3u);
  EXPECT_TRUE(recorder.pieces[0] == body.substr(0, RequestParser::kFormPieceSize));
  EXPECT_TRUE(recorder.pieces[1] == recorder.pieces[0]);
  EXPECT_TRUE(recorder.pieces[2] == recorder.pieces[0]);

  // The last piece declined once, then taken.
  recorder.declinesLeft = 1;
  // These 100 bytes are far below a full piece but are offered at once, since they end the body.
  // The complete flag is therefore true on the declined offer as well as on the repeated one.
  EXPECT_EQ(parseText(parser, request, second), RequestParser::form_data_waiting);
  EXPECT_EQ(parseText(parser, request, second), RequestParser::form_complete);
  ASSERT_EQ(recorder.pieces.size(), 5u);
  EXPECT_EQ(recorder.pieces[3], second);
  EXPECT_EQ(recorder.pieces[4], second);
  // Three offers of the first piece, then two of the last: the flag depends on the piece offered,
  // not on whether it was accepted.
  EXPECT_EQ(recorder.completes, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(request.body(), "");
}

// The limit is inclusive: 104857600 bytes (100 * 1024 * 1024) pass and one more is refused. The
// largest length, 2^64 - 1, must be read as that number and refused, not wrap around to a small
// value.
TEST(RequestParse, ContentLengthLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;  // 0: the default
    std::string contentLength;
    bool refused;
  } cases[] = {
      {"default limit, one byte over", 0, "104857601", true},
      {"default limit, exactly at it", 0, "104857600", false},
      {"a lowered limit, one byte over", 1048576, "1048577", true},
      {"a lowered limit, exactly at it", 1048576, "1048576", false},
      {"the largest length", 0, "18446744073709551615", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    RequestParser parser;
    EXPECT_EQ(parser.maxContentLength(), 104857600u);
    if (c.limit != 0)
      parser.setMaxContentLength(c.limit);
    Request request;
    const std::string input =
        "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + c.contentLength + "\r\n\r\n";
    ASSERT_EQ(parseText(parser, request, input), RequestParser::headers_parsed);
    // The head alone is not refused; the first body byte is.
    EXPECT_EQ(parseText(parser, request, input), RequestParser::incomplete);
    // A single byte is enough for the refusal because the declared length is what is compared with
    // the limit, not the amount received. In the accepted cases the body simply remains
    // unfinished.
    EXPECT_EQ(parseText(parser, request, "z"),
              c.refused ? RequestParser::error : RequestParser::incomplete);
    EXPECT_EQ(
        capture.count(LogLevel::ERROR, {"Max content length exceeded for request with uri /x"}),
        c.refused ? 1u : 0u);
  }
}

// A chunked body is decoded into the request, whatever the reads cut, within the same limit
// as a body of announced length; broken framing and a body past the limit end the request.
TEST(RequestParse, ChunkedBodies) {
  // Used as a chunk extension whose line never ends, so the parser has to give up on the size line
  // by its length.
  const std::string endless(5000, 'x');
  struct Case {
    const char* name;
    std::string headers;  // after the request line and Host
    std::string body;
    std::uint64_t limit;  // 0: the default
    Status status;
    // The body expected at the end, also after an error: chunk data decoded before the failure
    // stays in the request. With a limit of 10 and chunks of 6 and 5 bytes, the second size line
    // brings the total to 11 and is refused, so "abcdef" remains.
    std::string decoded;
    // Tells the two kinds of error apart: true for a body past the limit, false for broken
    // framing. Both end with the same status.
    bool tooLarge;
  } cases[] = {
      {"one chunk", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", 0,
       RequestParser::complete, "abc", false},
      {"extensions, upper-case digits", "Transfer-Encoding: chunked\r\n",
       "A;name=v\r\n0123456789\r\n1 ; x\r\nz\r\n0;end\r\n\r\n", 0, RequestParser::complete,
       "0123456789z", false},
      {"trailers are read and dropped", "Transfer-Encoding: chunked\r\n",
       "2\r\nab\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", 0, RequestParser::complete, "ab", false},
      {"bytes after the end", "Transfer-Encoding: chunked\r\n",
       "1\r\nq\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, RequestParser::complete, "q",
       false},
      {"the coding's name in any case", "Transfer-Encoding:  Chunked \r\n",
       "0003\r\nabc\r\n0\r\n\r\n", 0, RequestParser::complete, "abc", false},
      {"no data yet", "Transfer-Encoding: chunked\r\n", "3\r\nab", 0, RequestParser::incomplete,
       "ab", false},
      {"exactly at the limit", "Transfer-Encoding: chunked\r\n",
       "4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n", 10, RequestParser::complete, "abcdefghij", false},
      {"a chunk past the limit is refused before its data", "Transfer-Encoding: chunked\r\n",
       "b\r\nabcdefghijk\r\n0\r\n\r\n", 10, RequestParser::error, "", true},
      {"chunks that add up past the limit", "Transfer-Encoding: chunked\r\n",
       "6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n", 10, RequestParser::error, "abcdef", true},
      {"a size past 64 bits", "Transfer-Encoding: chunked\r\n", "10000000000000000\r\n", 0,
       RequestParser::error, "", false},
      {"a bare line feed", "Transfer-Encoding: chunked\r\n", "3\nabc\r\n0\r\n\r\n", 0,
       RequestParser::error, "", false},
      {"data longer than its size", "Transfer-Encoding: chunked\r\n", "3\r\nabcd\r\n0\r\n\r\n", 0,
       RequestParser::error, "abc", false},
      {"no size", "Transfer-Encoding: chunked\r\n", "\r\nabc\r\n", 0, RequestParser::error, "",
       false},
      {"not a hex digit", "Transfer-Encoding: chunked\r\n", "g\r\n", 0, RequestParser::error, "",
       false},
      {"an endless extension", "Transfer-Encoding: chunked\r\n", "1;" + endless, 0,
       RequestParser::error, "", false},
      {"endless trailers", "Transfer-Encoding: chunked\r\n",
       "0\r\n" + std::string(70000, 't') + "\r\n\r\n", 0, RequestParser::error, "", false},
      {"extensions with blanks around \";\" and \"=\", a quoted value",
       "Transfer-Encoding: chunked\r\n", "3 ;a = b\t; c;q=\"x \\\" ;y\"\r\nabc\r\n0\r\n\r\n", 0,
       RequestParser::complete, "abc", false},
      {"words after a blank are no extension", "Transfer-Encoding: chunked\r\n",
       "5 not an extension\r\nhello\r\n0\r\n\r\n", 0, RequestParser::error, "", false},
      {"a second size after a blank", "Transfer-Encoding: chunked\r\n", "1 2\r\nab\r\n", 0,
       RequestParser::error, "", false},
      // Blanks only come before or after a ";" or "=" of an extension, never at the end of the
      // line (they are BWS of chunk-ext, which needs its ";").
      {"blanks and tabs before and after \";\"", "Transfer-Encoding: chunked\r\n",
       "1 \t; \ta\r\nz\r\n0\t;b\r\n\r\n", 0, RequestParser::complete, "z", false},
      {"a blank after the size", "Transfer-Encoding: chunked\r\n", "5 \r\nhello\r\n0\r\n\r\n", 0,
       RequestParser::error, "", false},
      {"a tab after the size", "Transfer-Encoding: chunked\r\n", "5\t\r\nhello\r\n0\r\n\r\n", 0,
       RequestParser::error, "", false},
      {"a blank after the last chunk's size", "Transfer-Encoding: chunked\r\n",
       "1\r\nz\r\n0 \r\n\r\n", 0, RequestParser::error, "z", false},
      {"a blank after an extension's name", "Transfer-Encoding: chunked\r\n",
       "1;a \r\nz\r\n0\r\n\r\n", 0, RequestParser::error, "", false},
      {"a blank after a token value", "Transfer-Encoding: chunked\r\n", "1;a=b \r\nz\r\n0\r\n\r\n",
       0, RequestParser::error, "", false},
      {"a blank after a quoted value", "Transfer-Encoding: chunked\r\n",
       "1;a=\"b\" \r\nz\r\n0\r\n\r\n", 0, RequestParser::error, "", false},
      {"a blank before \";\" and nothing after it", "Transfer-Encoding: chunked\r\n",
       "1 ;\r\nz\r\n0\r\n\r\n", 0, RequestParser::error, "", false},
      {"an extension without a name", "Transfer-Encoding: chunked\r\n", "1;=v\r\nz\r\n", 0,
       RequestParser::error, "", false},
      {"an extension with \"=\" and no value", "Transfer-Encoding: chunked\r\n", "1;a=\r\nz\r\n", 0,
       RequestParser::error, "", false},
      {"a separator in an extension's name", "Transfer-Encoding: chunked\r\n", "1;a/b\r\nz\r\n", 0,
       RequestParser::error, "", false},
      {"a quoted value left open", "Transfer-Encoding: chunked\r\n", "1;a=\"v\r\nz\r\n", 0,
       RequestParser::error, "", false},
      {"a control byte in an extension", "Transfer-Encoding: chunked\r\n",
       std::string("1;a\0\r\nz\r\n", 8), 0, RequestParser::error, "", false},
      {"a trailer with an empty value", "Transfer-Encoding: chunked\r\n", "0\r\nX:\r\n\r\n", 0,
       RequestParser::complete, "", false},
      {"a trailer line without a colon", "Transfer-Encoding: chunked\r\n",
       "0\r\nnot a field\r\n\r\n", 0, RequestParser::error, "", false},
      {"a trailer line continued (obs-fold)", "Transfer-Encoding: chunked\r\n",
       "0\r\nX: a\r\n b\r\n\r\n", 0, RequestParser::error, "", false},
      {"a control byte in a trailer value", "Transfer-Encoding: chunked\r\n",
       "0\r\nX: a\x01\r\n\r\n", 0, RequestParser::error, "", false},
      {"a blank before a trailer's colon", "Transfer-Encoding: chunked\r\n", "0\r\nX : a\r\n\r\n",
       0, RequestParser::error, "", false},
  };
  for (const Case& c : cases) {
    const std::string input = "POST /c HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n" + c.body;
    // One-byte reads split every size line, CR LF pair and chunk; reads of 5 put the cuts at other
    // places; the last size passes everything at once. The result has to be the same for all
    // three.
    for (std::size_t readSize : {std::size_t(1), std::size_t(5), input.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(readSize));
      LogCapture capture;
      RequestParser parser;
      if (c.limit != 0)
        parser.setMaxContentLength(c.limit);
      Request request;
      const FeedOutcome outcome = feedReads(parser, request, readsOf(input, readSize));
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(request.body(), c.decoded);
      EXPECT_EQ(parser.chunkedBodyTooLarge(), c.tooLarge);
      EXPECT_EQ(capture.count(LogLevel::ERROR, {"Max content length exceeded"}),
                c.tooLarge ? 1u : 0u);
      // A failed body logs exactly one of the two messages, and a body that is complete or still
      // incomplete logs neither.
      EXPECT_EQ(capture.count(LogLevel::ERROR, {"Malformed chunked body for request with uri /c"}),
                c.status == RequestParser::error && !c.tooLarge ? 1u : 0u);
    }
  }
}

// The Transfer-Encoding lines are one list, read before any of the body: only chunks as the
// last and only coding frame a body; chunks under another coding cannot be read; any other
// list leaves the body's end unknown. A Content-Length beside chunks is not used, and the
// connection must not be kept after the answer.
TEST(RequestParse, TransferEncodingFramesTheBodyOrRefusesIt) {
  // Chunked means the body is decoded. The other two both end in error and differ in
  // unsupportedCoding(), which is true only for chunks under another coding.
  enum class Expect { Chunked, Unsupported, Unframed };
  struct Case {
    const char* name;
    std::string head;  // the request line and its headers
    Expect expect;
    // True only where a Content-Length stands beside chunks that are accepted, in either order. A
    // list that is refused leaves it false, even with a Content-Length present.
    bool closeAfterAnswer;
  } cases[] = {
      {"chunked", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n", Expect::Chunked,
       false},
      {"empty elements of the list",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , chunked ,\r\n", Expect::Chunked, false},
      {"chunks and a length",
       "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n",
       Expect::Chunked, true},
      {"a length after the chunks",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n",
       Expect::Chunked, true},
      {"two lines that make one list",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Expect::Unsupported, false},
      {"chunks under gzip, with a length",
       "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n",
       Expect::Unsupported, false},
      {"an unknown coding before chunked",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: rot13, chunked\r\n", Expect::Unsupported,
       false},
      {"gzip alone", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n", Expect::Unframed,
       false},
      {"gzip last", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n",
       Expect::Unframed, false},
      {"the second line is not chunked",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "identity\r\n",
       Expect::Unframed, false},
      {"chunked twice", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n",
       Expect::Unframed, false},
      {"chunked with a parameter",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;q=1\r\n", Expect::Unframed,
       false},
      {"an empty list", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n", Expect::Unframed,
       false},
      {"HTTP/1.0", "POST /c HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", Expect::Unframed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    Request request;
    // The same chunked body follows every head, so differences in the outcome come from the
    // headers alone. Where Content-Length is 3, using it would yield "3\r\n" as the body instead
    // of "abc".
    const std::string input = c.head + "\r\n3\r\nabc\r\n0\r\n\r\n";
    const FeedOutcome outcome = feedReads(parser, request, {input});
    EXPECT_EQ(outcome.status,
              c.expect == Expect::Chunked ? RequestParser::complete : RequestParser::error);
    EXPECT_EQ(request.body(), c.expect == Expect::Chunked ? "abc" : "");
    EXPECT_EQ(parser.unsupportedCoding(), c.expect == Expect::Unsupported);
    EXPECT_EQ(parser.closeAfterAnswer(), c.closeAfterAnswer);
    // A refused coding is reported through the status, not by an exception out of parse.
    EXPECT_FALSE(outcome.exceptionText);
  }
}

// Takes a body of exactly the limit through to its last byte, so a check that refused the final
// bytes, after accepting the declared length, would be noticed.
TEST(RequestParse, BodyAtALoweredLimitIsCollectedWhole) {
  const std::string body = patternBody(1048576);
  RequestParser parser;
  parser.setMaxContentLength(body.size());
  Request request;
  // The joined string is a temporary that lives until the end of this full expression, so the
  // views readsOf cuts from it remain valid while feedReads runs.
  const FeedOutcome outcome =
      feedReads(parser, request, readsOf(postHead("/x", body.size()) + body, 8192));
  EXPECT_EQ(outcome.status, RequestParser::complete);
  EXPECT_TRUE(request.body() == body);
}

TEST(RequestParse, UploadsToAFormHandlerAreNotBoundByTheBodyLimit) {
  RequestParser parser;
  // Ten times smaller than the upload below. The limit guards the body held in the request, and
  // form data goes to the handler instead.
  parser.setMaxContentLength(10);
  Request request;
  FormRecorder recorder;
  parser.setFormHandler(recorder.handler());
  const std::string body = patternBody(100);
  const FeedOutcome outcome =
      feedReads(parser, request, {postHead("/up", body.size(), "multipart/form-data") + body});
  EXPECT_EQ(outcome.status, RequestParser::form_complete);
  EXPECT_EQ(recorder.pieces, std::vector<std::string>{body});
}

TEST(RequestParse, BodyCollectedDespiteAFormHandlerIsBoundByTheLimit) {
  LogCapture capture;
  RequestParser parser;
  parser.setMaxContentLength(10);
  Request request;
  FormRecorder recorder;
  parser.setFormHandler(recorder.handler());
  // The JSON text is 11 bytes, one over the limit of 10. An installed handler does not lift the
  // limit by itself: this content type is collected in the request, so the limit applies.
  const FeedOutcome outcome =
      feedReads(parser, request, {postHead("/up", 11, "application/json") + "{\"a\": 1234}"});
  EXPECT_EQ(outcome.status, RequestParser::error);
  EXPECT_TRUE(
      capture.contains(LogLevel::ERROR, "Max content length exceeded for request with uri /up"));
  EXPECT_TRUE(recorder.pieces.empty());
}

TEST(RequestParse, HeadSizeLimit) {
  const std::string start = "GET /x HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  const std::size_t limit = RequestParser::kMaxHeadSize;
  // kMaxHeadSize is the largest size accepted, counted over the whole head with its closing empty
  // line, so refusal begins at limit + 1.
  for (std::size_t size : {limit - 1, limit, limit + 1, limit + 1000}) {
    SCOPED_TRACE("head of " + std::to_string(size) + " bytes");
    // The fixed parts take 34 + 4 = 38 bytes and the filler makes up the rest. The subtraction is
    // unsigned, so size must not be below 38.
    const std::string head = start + std::string(size - start.size() - end.size(), 'f') + end;
    ASSERT_EQ(head.size(), size);
    // Reads of one byte show that the count runs on across calls instead of starting again with
    // each read.
    for (std::size_t readSize : {8192u, 1u}) {
      LogCapture capture;
      RequestParser parser;
      Request request;
      const FeedOutcome outcome = feedReads(parser, request, readsOf(head, readSize));
      const bool refused = size > limit;
      EXPECT_EQ(outcome.status, refused ? RequestParser::error : RequestParser::complete);
      EXPECT_EQ(
          capture.count(LogLevel::ERROR, {"Max header size exceeded for request with uri /x"}),
          refused ? 1u : 0u);
    }
  }
}

TEST(RequestParse, EndlessTargetIsRefusedWithTheTargetReadSoFar) {
  LogCapture capture;
  RequestParser parser;
  Request request;
  // Five bytes longer than the limit and without a blank after the target, so the parser is still
  // inside the target when the limit is reached.
  const std::string input = "GET /" + std::string(RequestParser::kMaxHeadSize, 'u');
  EXPECT_EQ(feedReads(parser, request, readsOf(input, 4096)).status, RequestParser::error);
  EXPECT_TRUE(parser.headTooLarge());
  EXPECT_TRUE(parser.targetTooLong());
  // "GET /" uses 5 of the kMaxHeadSize bytes, which leaves kMaxHeadSize - 5 for the letters. The
  // check further down that one more 'u' is not logged pins the cut to that exact byte.
  const std::string uriSoFar = "/" + std::string(RequestParser::kMaxHeadSize - 5, 'u');
  EXPECT_TRUE(capture.contains(LogLevel::ERROR,
                               "Max header size exceeded for request with uri " + uriSoFar));
  EXPECT_FALSE(capture.contains(LogLevel::ERROR, uriSoFar + "u"));
}

TEST(RequestParse, EndlessHeaderLinesAreRefused) {
  LogCapture capture;
  RequestParser parser;
  Request request;
  std::string input = "GET /many HTTP/1.1\r\nHost: h\r\n";
  // Every line is valid and short, and the empty line that would end the head never comes, so only
  // the total size can cause the refusal. The target was complete long before, which is why
  // targetTooLong() stays false.
  while (input.size() <= RequestParser::kMaxHeadSize)
    input += "X: y\r\n";
  EXPECT_EQ(feedReads(parser, request, readsOf(input, 8192)).status, RequestParser::error);
  EXPECT_TRUE(
      capture.contains(LogLevel::ERROR, "Max header size exceeded for request with uri /many"));
  EXPECT_TRUE(parser.headTooLarge());
  EXPECT_FALSE(parser.targetTooLong());
}

// What a client may send on a kept connection between two requests: one empty line.
TEST(RequestParse, OneEmptyLineBeforeTheNextRequestIsIgnored) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string before;
    Status status;
  } cases[] = {
      {"", RequestParser::complete},      {"\r\n", RequestParser::complete},
      {"\r\n\r\n", RequestParser::error}, {"\n", RequestParser::error},
      {" \r\n", RequestParser::error},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the CR and LF, so the trace shows which prefix failed.
    SCOPED_TRACE(::testing::PrintToString(c.before));
    // With one-byte reads the CR and the LF of the empty line arrive in separate calls, so the
    // parser has to remember between them that it is skipping a line.
    for (std::size_t readSize : {std::size_t(1), std::size_t(1000)}) {
      RequestParser parser;
      Request request;
      const FeedOutcome outcome = feedReads(parser, request, readsOf(c.before + next, readSize));
      EXPECT_EQ(outcome.status, c.status);
      if (c.status == RequestParser::complete) {
        EXPECT_EQ(request.uri(), "/next");
      }
    }
  }
}

// 99999999999 does not fit in 32 bits. The number has to be turned down as a malformed request
// through the error status, without an overflow or an exception.
TEST(RequestParse, HugeVersionNumberIsMalformed) {
  RequestParser parser;
  Request request;
  const FeedOutcome outcome = feedReads(parser, request, {"GET / HTTP/99999999999.1\r\n\r\n"});
  EXPECT_EQ(outcome.status, RequestParser::error);
  EXPECT_FALSE(outcome.exceptionText);
}

// Unlike malformed framing, a Content-Length that is not a number makes parse throw instead of
// returning error, so whoever calls parse has to be ready to catch. The text must name the
// offending value.
TEST(RequestParse, ContentLengthFailureLeavesParseAsAStandardException) {
  RequestParser parser;
  Request request;
  const FeedOutcome outcome =
      feedReads(parser, request, {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 12a\r\n\r\n"});
  // Stops the test if nothing was thrown, because the next line dereferences the text.
  ASSERT_TRUE(outcome.exceptionText);
  EXPECT_NE(outcome.exceptionText->find("12a"), std::string::npos) << *outcome.exceptionText;
}

// Every way to `error` drops the form handler, so nothing the handler holds stays alive
// with a connection that is only writing its 400.
TEST(RequestParse, EveryErrorAndCompletionClearsTheFormHandler) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    // Each string is one read, so a head and its body given separately reach the parser in
    // different reads.
    std::vector<std::string> reads;
    Status expected;
  } cases[] = {
      {"malformed byte", 0, {"GET / HTTP/1.1\r\nHost: h\r\nX : y\r\n\r\n"}, RequestParser::error},
      {"head too large",
       0,
       {"GET /" + std::string(RequestParser::kMaxHeadSize, 'u')},
       RequestParser::error},
      {"body too large", 4, {postHead("/x", 5), "12345"}, RequestParser::error},
      {"body complete", 0, {postHead("/x", 5), "12345"}, RequestParser::complete},
      {"no body", 0, {"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}, RequestParser::complete},
      {"form complete",
       0,
       {postHead("/x", 5, "multipart/form-data"), "12345"},
       RequestParser::form_complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture quiet;
    RequestParser parser;
    if (c.limit != 0)
      parser.setMaxContentLength(c.limit);
    // Serves as a probe for the handler's lifetime: the count is 2 while the parser holds the
    // closure with its copy, and falls back to 1 once the closure is destroyed.
    auto held = std::make_shared<int>(0);
    parser.setFormHandler([held](const std::string&, bool) { return true; });
    ASSERT_EQ(held.use_count(), 2);
    Request request;
    // The views point into the strings of the case table, which outlives the loop.
    std::vector<std::string_view> reads(c.reads.begin(), c.reads.end());
    EXPECT_EQ(feedReads(parser, request, reads).status, c.expected);
    // The parser is still alive here, so a count of 1 means that parse itself released the handler
    // and not the parser's destructor.
    EXPECT_EQ(held.use_count(), 1);
  }
}

TEST(RequestParse, FormHandlerMayClearItselfWhileItRuns) {
  RequestParser parser;
  Request request;
  std::vector<std::string> seen;
  // Large enough a closure to live on the heap, so that running it after its own release
  // would be caught.
  const std::string tag = "piece:";
  // The tag is captured by value and so lives inside the closure, while parser and seen are
  // references to locals of the test.
  parser.setFormHandler([&parser, &seen, tag](const std::string& data, bool) {
    // Clearing comes first on purpose of the check: the next line still reads tag from the
    // closure, so the parser has to keep the running handler alive until it returns.
    parser.clearFormHandler();
    seen.push_back(tag + data);
    return true;
  });
  const FeedOutcome outcome =
      feedReads(parser, request, {postHead("/x", 3, "multipart/form-data") + "abc"});
  // The handler's return value still counts after it has cleared itself, so the form ends
  // normally.
  EXPECT_EQ(outcome.status, RequestParser::form_complete);
  EXPECT_EQ(seen, std::vector<std::string>{"piece:abc"});
}

}  // namespace
}  // namespace core::http
