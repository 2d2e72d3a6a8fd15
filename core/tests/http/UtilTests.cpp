/*
 * Checks the text helpers that requests and responses are built on: fields and query strings,
 * percent-encoding, path cleaning, request targets, addresses, dates and multipart forms. Most
 * tests run a table of inputs through one helper, with rows chosen at the edges of its rule.
 * Encoders and decoders are also run against each other over all byte values, and the date
 * functions are compared with the date-time facets of Boost, which serve as the reference.
 */
#include <core/http/Util.hpp>

#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/Request.hpp>
#include <testing/RandomInput.hpp>

namespace core::http {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(HttpFields, ParseFieldsTable) {
  // Separators are sets of characters, so ";, " splits at any of the three. Empty items are
  // skipped, an item with no value gets an empty one, and text after a second value separator is
  // dropped: "a=1=2" gives "1". An item that starts with the separator, "=3", becomes a field
  // named "3".
  struct Case {
    const char* text;
    const char* listSeparators;
    const char* valueSeparators;
    util::FieldDecodeType decode;
    Fields expected;
  } cases[] = {
      {"a=1&&b=2&=3&c",
       "&",
       "=",
       util::FieldDecodeNone,
       {{"a", "1"}, {"b", "2"}, {"3", ""}, {"c", ""}}},
      {"a=1=2&b=", "&", "=", util::FieldDecodeNone, {{"a", "1"}, {"b", ""}}},
      {"a%20b=x+y&%zz=1", "&", "=", util::FieldDecodeForm, {{"a b", "x y"}, {"%zz", "1"}}},
      {"q=%41", "&", "=", util::FieldDecodeQueryString, {{"q", "A"}}},
      {"q=%41", "&", "=", util::FieldDecodeNone, {{"q", "%41"}}},
      {"a=1; b=2,c=3", ";, ", "= ", util::FieldDecodeNone, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"", "&", "=", util::FieldDecodeNone, {}},
      {"&&&", "&", "=", util::FieldDecodeNone, {}},
  };
  for (const auto& c : cases) {
    // The field already in the list shows that parsing appends and does not clear what the caller
    // passes in.
    Fields fields = {{"kept", "first"}};
    util::parseFields(c.text, c.listSeparators, c.valueSeparators, &fields, c.decode);
    Fields expected = c.expected;
    expected.insert(expected.begin(), {"kept", "first"});
    EXPECT_EQ(fields, expected) << c.text;
  }
  Fields twice = {{"a", "1"}, {"a", "2"}};
  // The first of several equal names wins. Names are compared with regard to case, and an unknown
  // name gives an empty string.
  EXPECT_EQ(util::fieldValue(twice, "a"), "1");
  EXPECT_EQ(util::fieldValue(twice, "A"), "");
}

TEST(HttpFields, QueryStrings) {
  // The old text has to be gone afterwards: unlike parseFields, buildQueryString replaces its
  // output, even when there are no fields.
  std::string query = "stale";
  util::buildQueryString({{"a b", "x&y"}}, &query);
  EXPECT_EQ(query, "a+b=x%26y");
  util::buildQueryString({{"a", "1"}, {"b", ""}}, &query);
  EXPECT_EQ(query, "a=1&b=");
  util::buildQueryString({}, &query);
  EXPECT_EQ(query, "");

  EXPECT_EQ(util::addQueryParam("/p?x=1", "y=2"), "/p?x=1&y=2");
  EXPECT_EQ(util::addQueryParam("/p", "y=2"), "/p?y=2");

  // An output is written only when its part is there. "/p?" sets the path but leaves the query
  // alone, and an empty URI leaves both, so callers must give the two strings a starting value.
  struct Case {
    const char* uri;
    const char* path;
    const char* query;
  } cases[] = {
      {"/p?", "/p", "untouched"},
      {"/p?a=1?b", "/p", "a=1?b"},
      {"/p", "/p", "untouched"},
      {"", "untouched", "untouched"},
      {"?q", "", "q"},
  };
  for (const auto& c : cases) {
    std::string path = "untouched";
    std::string query = "untouched";
    util::splitUriAtQuery(c.uri, &path, &query);
    EXPECT_EQ(path, c.path) << c.uri;
    EXPECT_EQ(query, c.query) << c.uri;
  }
}

TEST(HttpUrlEncoding, EncodeAndDecode) {
  EXPECT_EQ(util::urlEncode("a b/~", true), "a+b%2F~");
  EXPECT_EQ(util::urlEncode("a b/~", false), "a%20b%2F~");
  // urlEncode keeps the marks !*'() as they are, while percentEncode with its default marks, two
  // lines down, turns them into escapes.
  EXPECT_EQ(util::urlEncode("\xC3-_.!*'()", false), "%C3-_.!*'()");
  // The length is given because a plain literal would end at the NUL and encode as nothing.
  EXPECT_EQ(util::urlEncode(std::string("\0", 1)), "%00");
  EXPECT_EQ(util::percentEncode("a b/~-_.!*'():\xC3"), "a%20b%2F~-_.%21%2A%27%28%29%3A%C3");
  EXPECT_EQ(util::percentEncode("a b/c", util::kUnreservedPathMarks), "a%20b/c");

  // Decoding is all or nothing. In "%41%4" the first escape is good, yet the broken second one
  // leaves the whole text as it was, and in "a+b%zz" even the "+" stays.
  struct Case {
    std::string text;
    std::string decoded;
  } cases[] = {
      {"a%20b+c", "a b c"},
      // An escape is "%" and two hex digits exactly; a text with any other "%" is as sent,
      // never read as bytes it does not spell.
      {"%41%4", "%41%4"},
      {"%4G", "%4G"},
      {"%4x", "%4x"},
      {"%-1", "%-1"},
      {"%+1", "%+1"},
      {"% 1", "% 1"},
      {"%2/", "%2/"},
      {"id,name%-1", "id,name%-1"},
      {"a+b%zz", "a+b%zz"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%00", std::string("\0", 1)},
      {"x%", "x%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::urlDecode(c.text), c.decoded) << c.text;

  std::string all;
  for (int c = 0; c < 256; ++c)
    all += static_cast<char>(c);
  // Works for both forms of the space because a real "+" is written as "%2B", so a "+" in encoded
  // text can stand for nothing but a space.
  EXPECT_EQ(util::urlDecode(util::urlEncode(all, true)), all);
  EXPECT_EQ(util::urlDecode(util::urlEncode(all, false)), all);
}

// One encoder, the rules of its users as its parameters: which marks stay and whether a
// space is "+".
TEST(HttpUrlEncoding, PercentEncodeKeepsLettersDigitsAndTheGivenMarks) {
  // text and plain carry their lengths, so a NUL can be in the input and even among the marks to
  // keep.
  struct Row {
    const char* rule;
    std::string text;
    std::string_view plain;
    bool spaceAsPlus;
    std::string encoded;
  };
  const std::string nul("a\0b", 3);
  // Encoding goes byte by byte, so a two-byte UTF-8 letter becomes two escapes. "%" and "+" are
  // escaped under these rules, which keeps the result decodable, and a NUL is escaped even if the
  // caller lists it as plain.
  const Row rows[] = {
      {"query value", "a b&c=d/\xC3\xA9~-_.", util::kUnreservedMarks, true,
       "a+b%26c%3Dd%2F%C3%A9~-_."},
      {"query value", "+%", util::kUnreservedMarks, true, "%2B%25"},
      {"unreserved", "a b", util::kUnreservedMarks, false, "a%20b"},
      {"unreserved path", "/v2/a b/tags", util::kUnreservedPathMarks, false, "/v2/a%20b/tags"},
      {"path", "/a b/c;d=e@f:g?h#i%", util::kPathMarks, false, "/a%20b/c;d=e@f:g%3Fh%23i%25"},
      {"component", "a'b(c)*!", util::kComponentMarks, false, "a'b(c)*!"},
      {"NUL is never plain", nul, std::string_view("\0", 1), false, "a%00b"},
      {"control and high bytes", "\x01\x7F\xFF", util::kPathMarks, true, "%01%7F%FF"},
      {"nothing", "", util::kPathMarks, false, ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(util::percentEncode(row.text, row.plain, row.spaceAsPlus), row.encoded) << row.rule;
}

TEST(HttpUrlEncoding, PercentDecodeIsStrictAboutEscapes) {
  struct Row {
    std::string text;
    bool plusAsSpace;
    // Empty for a broken escape, which keeps a failure apart from an empty text that decodes to an
    // empty string.
    std::optional<std::string> decoded;
    // Offset of the "%" that starts the broken escape: "/saml/" has six characters, so "/saml/%zz"
    // gives 6. Rows that decode do not use it.
    std::size_t badEscape;
  };
  const Row rows[] = {
      {"a%20b+c", true, "a b c", 0},           {"a%20b+c", false, "a b+c", 0},
      {"%e2%82%AC", false, "\xE2\x82\xAC", 0}, {"%00", false, std::string("\0", 1), 0},
      {"/saml/%zz", false, std::nullopt, 6},   {"%4", false, std::nullopt, 0},
      {"ab%", true, std::nullopt, 2},          {"% 1", false, std::nullopt, 0},
      {"%+1", true, std::nullopt, 0},          {"", true, "", 0},
  };
  for (const Row& row : rows) {
    // A value that no row expects, so the check below also shows that a successful decode leaves
    // the offset untouched.
    std::size_t bad = 99;
    EXPECT_EQ(util::percentDecode(row.text, row.plusAsSpace, &bad), row.decoded) << row.text;
    EXPECT_EQ(bad, row.decoded ? 99 : row.badEscape) << row.text;
  }
  std::string all;
  for (int c = 0; c < 256; ++c)
    all += static_cast<char>(c);
  EXPECT_EQ(util::percentDecode(util::percentEncode(all, util::kUnreservedMarks, true), true), all);
}

// The three rules differ only at the edges: relative paths, the root, and a final "/".
TEST(HttpUtil, CleanPathByRule) {
  using util::CleanPathRule;
  // Lexical keeps a relative path relative, gives "." for an empty one and drops a final "/".
  // Route puts a "/" in front, stops ".." at the root and keeps a final "/". RouteDotDirectories
  // does the same, but also ends in "/" when the last segment is "." or "..": "/a/b/.." becomes
  // "/a/" instead of "/a".
  struct Row {
    std::string path;
    std::string lexical;
    std::string route;
    std::string routeDotDirectories;
  };
  // Escapes are not decoded here: "%2e%2e" is an ordinary segment, so a caller that wants it to
  // count as ".." has to decode first.
  const Row rows[] = {
      {"", ".", "/", "/"},
      {"a", "a", "/a", "/a"},
      {"/a/./b/../c//", "/a/c", "/a/c/", "/a/c/"},
      {"/..", "/", "/", "/"},
      {"/a/..", "/", "/", "/"},
      {"/a/b/..", "/a", "/a", "/a/"},
      {"/x/.", "/x", "/x", "/x/"},
      {"/../../etc/passwd", "/etc/passwd", "/etc/passwd", "/etc/passwd"},
      {"//x//y", "/x/y", "/x/y", "/x/y"},
      {"../a/../../b", "../../b", "/b", "/b"},
      {"x/./y/.", "x/y", "/x/y", "/x/y/"},
      {"a/b/", "a/b", "/a/b/", "/a/b/"},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {".", ".", "/", "/"},
      {"..", "..", "/", "/"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b", "/a/%2e%2e/b", "/a/%2e%2e/b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(util::cleanPath(row.path, CleanPathRule::Lexical), row.lexical);
    EXPECT_EQ(util::cleanPath(row.path, CleanPathRule::Route), row.route);
    EXPECT_EQ(util::cleanPath(row.path, CleanPathRule::RouteDotDirectories),
              row.routeDotDirectories);
  }
}

TEST(HttpUtil, FormatChunk) {
  // The size is written in lower-case hexadecimal: 26 is 1 times 16 plus 10, so "1a".
  EXPECT_EQ(util::formatChunk(std::string(26, 'a')).substr(0, 4), "1a\r\n");
  EXPECT_EQ(util::formatChunk("abc"), "3\r\nabc\r\n");
  // An empty text gives the last chunk with its closing blank line, so formatting an empty piece
  // of data ends the body.
  EXPECT_EQ(util::formatChunk(""), "0\r\n\r\n");
}

TEST(HttpUtil, PathAfterPrefixNeverClimbs) {
  // The query goes, the prefix is taken off if the path starts with it, and the rest is decoded
  // before dots are resolved. That order matters: resolving first would miss "%2e%2e%2f". The
  // result is empty where a ".." is left over, as at the end of the path or behind a decoded "#",
  // and where a NUL appears.
  struct Case {
    const char* uri;
    const char* prefix;
    std::string expected;
  } cases[] = {
      {"/static/a/./b/../c.js?v=1", "/static", "/a/c.js"},
      {"/static/a%20b.txt", "/static", "/a b.txt"},
      {"/static/a/b", "", "/static/a/b"},
      {"/other/a", "/static", "/other/a"},
      {"/static/../etc/passwd", "/static", "/etc/passwd"},
      // Encoded dots and slashes are normalised like plain ones.
      {"/static/%2e%2e%2f%2e%2e%2fetc/passwd", "/static", "/etc/passwd"},
      {"/static/a/%2e%2e", "/static", ""},
      {"/static/%2e%2e", "/static", ""},
      {"/static/x%23/../../../y", "/static", ""},
      {"/static/a%00.txt", "/static", ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.setUri(c.uri);
    EXPECT_EQ(util::pathAfterPrefix(request, c.prefix), c.expected) << c.uri;
  }
}

// The forms of a request target a server reads, and what it reads of each; nothing for any
// other text.
TEST(HttpUtil, RequestTargetsTable) {
  // A target is a path, a lone "*" or an absolute URL. A scheme starts with a letter and may go on
  // with letters, digits, "+" and ".". The authority must have a host, a port made of digits, and
  // no user name or blank.
  struct Case {
    std::string target;
    bool read;
    std::string path;
    // A query that is there but empty, as in "/a?", is kept apart from no query at all.
    std::optional<std::string> query;
    std::string authority;  // of the absolute form
  } cases[] = {
      {"/", true, "/", std::nullopt, ""},
      {"/a/b?c=d?e", true, "/a/b", "c=d?e", ""},
      {"/a?", true, "/a", "", ""},
      {"/%zz//x", true, "/%zz//x", std::nullopt, ""},  // escapes as sent
      {"*", true, "*", std::nullopt, ""},
      {"http://h/a?b", true, "/a", "b", "h"},
      {"https://h.example:8443", true, "/", std::nullopt, "h.example:8443"},
      {"HTTP://h?q", true, "/", "q", "h"},
      {"http://[::1]:8080/x", true, "/x", std::nullopt, "[::1]:8080"},
      {"svn+ssh.1://h/", true, "/", std::nullopt, "h"},
      {"", false, "", std::nullopt, ""},
      {"a/b", false, "", std::nullopt, ""},
      {"h:443", false, "", std::nullopt, ""},  // the authority form
      {"**", false, "", std::nullopt, ""},
      {"http:/a", false, "", std::nullopt, ""},
      {"http:///a", false, "", std::nullopt, ""},
      {"http://u:p@h/a", false, "", std::nullopt, ""},
      {"http://h:8x/a", false, "", std::nullopt, ""},
      {"http://a b/", false, "", std::nullopt, ""},
      {"1http://h/", false, "", std::nullopt, ""},
      {"ht~tp://h/", false, "", std::nullopt, ""},
      {"://h/", false, "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<util::RequestTarget> read = util::readRequestTarget(c.target);
    // Has to hold before the fields are read below; a row with the wrong answer ends the test.
    ASSERT_EQ(read.has_value(), c.read);
    if (!read)
      continue;
    EXPECT_EQ(read->path, c.path);
    EXPECT_EQ(read->query, c.query);
    EXPECT_EQ(read->absolute, !c.authority.empty());
    EXPECT_EQ(read->authority, c.authority);
  }
}

TEST(HttpUtil, AddressTests) {
  // An address may carry a scope after "%", as a name or a number. Brackets, a port or a missing
  // part make the text something other than an address.
  struct Case {
    const char* text;
    bool ip;
  } cases[] = {
      {"127.0.0.1", true}, {"::1", true},    {"fe80::1%lo", true},
      {"fe80::1%2", true}, {"1.2.3", false}, {"localhost", false},
      {"", false},         {"[::1]", false}, {"1.2.3.4:80", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::isIpAddress(c.text), c.ip) << c.text;

  // The real system resolver.
  EXPECT_TRUE(util::isNetworkAddress("localhost"));
  EXPECT_TRUE(util::isNetworkAddress("127.0.0.1"));
  EXPECT_TRUE(addressResolves("::1"));
  // The "invalid" top-level domain is reserved, so no resolver should have an answer for it.
  EXPECT_FALSE(util::isNetworkAddress("no-such-host.invalid"));
  EXPECT_FALSE(addressResolves(""));
  // A socket path in place of a host name has to count as unresolved and must not raise an error.
  EXPECT_FALSE(addressResolves("/var/run/vexmoor.socket"));
}

TEST(HttpUtil, CertificateVerifyError) {
  // The code packs two numbers, 20 from bit 23 up and 134 in the low bits, which makes 167772294.
  // The rows below change one part at a time: the low number, the high number, the top bit and the
  // error category. All must match for the answer to be true.
  const int verifyFailed = (20 << 23) | 134;
  EXPECT_TRUE(util::isCertificateVerifyError(Error("asio.ssl", verifyFailed, ERROR_LOCATION)));
  EXPECT_FALSE(util::isCertificateVerifyError(Error("asio.ssl", (20 << 23) | 135, ERROR_LOCATION)));
  EXPECT_FALSE(util::isCertificateVerifyError(Error("asio.ssl", (11 << 23) | 134, ERROR_LOCATION)));
  EXPECT_FALSE(util::isCertificateVerifyError(
      Error("asio.ssl", static_cast<int>(0x80000000u | (20u << 23) | 134u), ERROR_LOCATION)));
  EXPECT_FALSE(util::isCertificateVerifyError(Error("system", verifyFailed, ERROR_LOCATION)));
}

// The date is written from the time's fields; it must be exactly what the date-time facet writes
// in the classic locale, on every day of the week and every month, at the ends of the range,
// with a fraction (dropped) and for special times.
TEST(HttpDates, WrittenAsTheFacetWritesThem) {
  auto facetText = [](const ptime& time) {
    // The locale takes over the facet and deletes it with its last copy, so there is no delete
    // here. The same holds for the input facet further down.
    auto* facet = new boost::posix_time::time_facet("%a, %d %b %Y %H:%M:%S GMT");
    std::ostringstream stream;
    stream.imbue(std::locale(std::locale::classic(), facet));
    stream << time;
    return stream.str();
  };
  std::vector<ptime> times = {time_from_string("1400-01-01 00:00:00"),
                              time_from_string("1970-01-01 00:00:00"),
                              time_from_string("2024-02-29 23:59:59.999999"),
                              time_from_string("2038-01-19 03:14:08"),
                              time_from_string("9999-12-31 23:59:59"),
                              ptime(),
                              ptime(boost::posix_time::pos_infin),
                              ptime(boost::posix_time::neg_infin)};
  // Steps of three days pass through all seven weekdays every 21 days, and 400 days reach every
  // month.
  for (int day = 0; day < 400; day += 3)
    times.push_back(time_from_string("2025-01-01 09:05:07") + boost::posix_time::hours(24 * day));
  for (const ptime& time : times)
    EXPECT_EQ(util::httpDate(time), facetText(time)) << time;
  // Each text written again right after another, and within its second, is its own.
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Writes the two neighbours one after the other, so a text or a part of one carried over from
    // the previous call would show.
    EXPECT_EQ(util::httpDate(times[i - 1]), facetText(times[i - 1])) << times[i - 1];
    EXPECT_EQ(util::httpDate(times[i]), facetText(times[i])) << times[i];
    // Special times have no second to move within, so they are left out. For most others 999
    // milliseconds stay in the same second, but 23:59:59.999999 on 29 February 2024 moves to
    // 00:00:00 on 1 March, where all the date fields change.
    if (!times[i].is_special()) {
      const ptime later = times[i] + boost::posix_time::milliseconds(999);
      EXPECT_EQ(util::httpDate(later), facetText(later)) << later;
    }
  }
}

// Read back as the facet in the classic locale reads them: written dates of every weekday and
// month, and texts that differ from the written form (case, blanks, short fields, a wrong
// weekday, days past the month's end, the end of the text anywhere).
TEST(HttpDates, ReadAsTheFacetReadsThem) {
  auto facetTime = [](const std::string& text) {
    auto* facet = new boost::posix_time::time_input_facet("%a, %d %b %Y %H:%M:%S GMT");
    std::istringstream stream(text);
    stream.imbue(std::locale(std::locale::classic(), facet));
    ptime time;
    // The facet reports bad text by an exception or by a failed stream. Both become ptime(), the
    // not-a-date-time value that parseHttpDate gives for text it cannot read, so the two can be
    // compared directly.
    try {
      stream >> time;
    } catch (...) {
      return ptime();
    }
    return stream.fail() || stream.bad() ? ptime() : time;
  };
  std::vector<std::string> texts = {
      "Fri, 03 May 2024 07:08:09 GMT", "Mon, 03 May 2024 07:08:09 GMT",
      "fri, 03 may 2024 07:08:09 gmt", "Friday, 03 May 2024 07:08:09 GMT",
      "Fri, 3 May 2024 07:08:09 GMT",  "Fri,  03 May 2024 07:08:09 GMT",
      "Fri, 31 Apr 2024 07:08:09 GMT", "Fri, 29 Feb 2023 07:08:09 GMT",
      "Fri, 03 Mai 2024 07:08:09 GMT", "Fri, 03 May 2024 24:08:09 GMT",
      "Fri, 03 May 1399 07:08:09 GMT", " Fri, 03 May 2024 07:08:09 GMT",
      "Fri, 03 May 2024 07:08:09 UTC", "Xyz, 03 May 2024 07:08:09 GMT"};
  // The extra day % 24 hours vary the hour and may move the date: day 21 turns 09:05:07 on 22
  // January into 06:05:07 on the 23rd. As 7 and 24 share no factor, all hours come up.
  for (int day = 0; day < 400; day += 7)
    texts.push_back(util::httpDate(time_from_string("2025-01-01 09:05:07") +
                                   boost::posix_time::hours(24 * day + day % 24)));
  // Taken before the loop because the loop appends to the same list. With texts.size() as the
  // bound it would go on to cut its own prefixes.
  const std::size_t written = texts.size();
  for (std::size_t i = 0; i < written; ++i) {
    // A written date has 29 characters, so it is cut at 0, 4 and so on up to 28, which gives eight
    // prefixes, the empty text among them.
    for (std::size_t end = 0; end < texts[i].size(); end += 4)
      texts.push_back(texts[i].substr(0, end));
  }
  for (const std::string& text : texts)
    EXPECT_EQ(util::parseHttpDate(text), facetTime(text)) << '"' << text << '"';

  // A caller chooses the Date header and the cookie's expiry: any bytes, read as the facet
  // reads them and never past their end.
  testing_support::forEachRandomInput(0x4da7e, [&](testing_support::RandomInput& input) {
    // One input in four is random bytes; the others are changed copies of texts from the list,
    // which get further into the parser before they fail.
    std::string text =
        input.oneIn(4)
            ? input.bytes(40)
            : input.mutate(input.pick(texts), {",", " ", ":", "GMT", "Jan", "Mon", "99", "\xff"});
    // The + 1 keeps the argument above zero when the text is empty.
    if (input.oneIn(3))
      text.resize(input.below(text.size() + 1));
    // After a cut, the buffer of text may still hold the removed bytes. The copy holds only what
    // is left, so a read past the end does not come upon the old tail and look right by chance.
    const std::string exact(text.data(), text.size());
    EXPECT_EQ(util::parseHttpDate(exact), facetTime(exact)) << '"' << text << '"';
  });
}

TEST(HttpDates, WriteParseAndRecognise) {
  ptime time = time_from_string("2024-05-03 07:08:09");
  EXPECT_EQ(util::httpDate(time), "Fri, 03 May 2024 07:08:09 GMT");
  EXPECT_EQ(util::parseHttpDate("Fri, 03 May 2024 07:08:09 GMT"), time);
  EXPECT_TRUE(util::parseHttpDate("yesterday").is_not_a_date_time());
  EXPECT_TRUE(util::parseHttpDate("").is_not_a_date_time());

  // The pattern may stand anywhere in the text, with other text before and after it, but it is
  // strict in itself: a two-digit day, the written case of the names and "GMT".
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"Fri, 03 May 2024 07:08:09 GMT", true},
      {"Date: Fri, 03 May 2024 07:08:09 GMT trailing", true},
      {"Fri, 3 May 2024 07:08:09 GMT", false},
      {"Fri, 03 May 2024 07:08:09 UTC", false},
      {"fri, 03 May 2024 07:08:09 GMT", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::isValidHttpDate(c.text), c.valid) << c.text;

  EXPECT_EQ(util::parseIsoDateTime("2024-05-03T07:08:09"), time);
  // A fraction of a second is kept here, while the HTTP date form has no place for one.
  EXPECT_EQ(util::parseIsoDateTime("2024-05-03T07:08:09.250"),
            time + boost::posix_time::milliseconds(250));
  EXPECT_TRUE(util::parseIsoDateTime("03/05/2024").is_not_a_date_time());
}

// The delimiter lines in the body have two more dashes than this boundary, and the closing one has
// another two at its end.
const char kCurlContentType[] =
    "multipart/form-data; boundary=------------------------5e9cfb9552e2937d";
// Captured from curl -F; the file parts hold a NUL byte, so it is built with its length.
const std::string kCurlBody(
    "--------------------------5e9cfb9552e2937d\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n"
    "\r\n"
    "Alice\r\n"
    "--------------------------5e9cfb9552e2937d\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "two\r\n"
    "--------------------------5e9cfb9552e2937d\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "three\r\n"
    "--------------------------5e9cfb9552e2937d\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"up.bin\"\r\n"
    "Content-Type: application/x-test\r\n"
    "\r\n"
    "line1\r\n"
    "line2\0"
    "\xff"
    "\r\n"
    "--------------------------5e9cfb9552e2937d\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"up.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "line1\r\n"
    "line2\0"
    "\xff"
    "\r\n"
    "--------------------------5e9cfb9552e2937d\r\n"
    "Content-Disposition: form-data; name=\"plain\"; filename=\"p.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line1\r\n"
    "line2\0"
    "\xff"
    "\r\n"
    "--------------------------5e9cfb9552e2937d--\r\n",
    820);
// Seven bytes for "line1" with its line end, five for "line2", then a NUL and 0xff make 14. The
// line end, the NUL and the high byte are all content, so a part may end only at the boundary.
const std::string kFileBytes("line1\r\nline2\0\xff", 14);

TEST(MultipartForm, CurlFieldsAndFiles) {
  Fields fields;
  Files files;
  util::parseMultipartForm(kCurlContentType, kCurlBody, &fields, &files);
  // A repeated field name keeps all its values in the order they were sent, unlike files, where
  // one per name is kept.
  EXPECT_EQ(fields, (Fields{{"name", "Alice"}, {"note", "two"}, {"note", "three"}}));
  ASSERT_EQ(files.size(), 2u);
  // The first file of a field name is kept.
  EXPECT_EQ(files["upload"].name, "up.bin");
  // The two "upload" parts have the same file name and bytes, so the content type is what shows
  // which of them was kept.
  EXPECT_EQ(files["upload"].contentType, "application/x-test");
  EXPECT_EQ(files["upload"].contents, kFileBytes);
  EXPECT_EQ(files["plain"].name, "p.txt");
  EXPECT_EQ(files["plain"].contentType, "text/plain");
  EXPECT_EQ(files["plain"].contents, kFileBytes);
}

TEST(MultipartForm, PartsThatAreSkippedOrDefaulted) {
  // Field values lose the blanks around them. A part without a disposition or without a name is
  // skipped, while the rest are still read. Header names match in any case, a file with no type
  // becomes application/octet-stream, and text after the closing boundary is ignored.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"padded\"\r\n\r\n  v \r\n"
      "--b\r\nX-Other: 1\r\n\r\nno disposition\r\n"
      "--b\r\nContent-Disposition: attachment\r\n\r\nno name\r\n"
      "--b\r\ncontent-disposition: form-data; name=\"f\"; filename=\"n.bin\"\r\n\r\nraw\r\n"
      "--b--\r\nepilogue";
  Fields fields;
  Files files;
  // The blanks around the boundary are not part of it, so it matches "--b" in the body.
  util::parseMultipartForm("multipart/form-data; boundary= b ", body, &fields, &files);
  EXPECT_EQ(fields, (Fields{{"padded", "v"}}));
  ASSERT_EQ(files.count("f"), 1u);
  EXPECT_EQ(files["f"].contentType, "application/octet-stream");
  EXPECT_EQ(files["f"].contents, "raw");

  // Each row has to leave both outputs empty. Quotes around a boundary count as part of it, so "b"
  // in quotes does not match "--b". A missing or empty boundary reads nothing, even where the body
  // has bare "--" lines, and a part with no closing boundary is dropped instead of taken up to the
  // end of the text.
  struct Case {
    const char* contentType;
    std::string body;
  } none[] = {
      {"multipart/form-data; boundary=\"b\"", body},
      {"multipart/form-data", body},
      {"multipart/form-data; boundary=", "\r\n\r\n--\r\n\r\n"},
      {"multipart/form-data; boundary=b", "no boundary here"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n"
       "\r\nnever closed"},
  };
  for (const auto& c : none) {
    Fields noFields;
    Files noFiles;
    util::parseMultipartForm(c.contentType, c.body, &noFields, &noFiles);
    EXPECT_TRUE(noFields.empty()) << c.contentType;
    EXPECT_TRUE(noFiles.empty()) << c.contentType;
  }
}

}  // namespace
}  // namespace core::http
