// Job lists read from their text: the scanner takes a value exactly when the JSON reader and
// writer give it back byte for byte (so copying it is what a document would have written),
// and a job state answer is read so only when its envelope and jobs are plain; the document
// reads every other answer.

#include <launcher_protocol/CompactJsonText.hpp>
#include <launcher_protocol/JobListText.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <testing/RandomInput.hpp>

namespace job_launcher::plugins {
namespace {

// Whether the document's reader takes the text whole and its writer gives it back unchanged.
bool writerGivesItBack(const std::string& text) {
  if (text.find('\0') != std::string::npos)
    return false;
  core::json::Value value;
  return !value.parse(text) && value.write() == text;
}

bool scannerTakes(const std::string& text) {
  return compact_json::skipValue(text.data(), text.data() + text.size()) ==
         text.data() + text.size();
}

TEST(CompactJsonText, TakesAValueExactlyWhenTheWriterGivesItBack) {
  const std::vector<std::string> cases = {
      R"({})", R"([])", R"({"a":1})", R"({"a":[1,2,{"b":null}],"c":true,"d":false})", R"("plain")",
      R"("")", R"("\"\\\b\f\n\r\t")", R"("\u0000")", R"("\u001F\u0001\u000B")",
      // Escapes the writer never writes: lower-case hex, short forms spelled out, "\/", a
      // character above U+001F, a surrogate pair.
      R"("\u001f")", R"("\u0008")", R"("\u000A")", R"("\/")", R"("\u0041")", R"("\u00e9")",
      R"("\ud83d\ude00")", R"("\x")", R"("\u00")", "\"\\", "\"\\u00",
      // UTF-8, well-formed and not: overlong, surrogate, beyond U+10FFFF, cut short, a lone
      // continuation byte; a raw control character.
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xED\x9F\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\x80\"", "\"a\tb\"",
      "\"a\x7F\"",
      // Numbers: what the reader keeps as integers comes back; doubles as the writer prints
      // them; -0, exponents, out-of-range integers and malformed numbers do not.
      "0", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "-0", "1.5", "1.0", "0.1", "-0.0", "1e5", "1E5", "100000.0", "1.50",
      "01", "1.", ".5", "-", "1e", "1e+", "2.5e-7", "1e400",
      // White space, comments, trailing commas, duplicated names, text after the value.
      R"({ "a":1})", R"({"a" :1})", R"([1 ])", "{\"a\":1}\n", R"([1,])", R"({"a":1,})",
      R"([1/*c*/])", R"({"a":1,"a":2})", R"({"a":1}x)", R"({"a":1}{})", R"({"a"})", R"({"a":})",
      R"({1:2})", R"([,1])", R"([1,,2])", "tru", "nul", "falsey", "[true,false,null]",
      R"({"a":{"b":{"c":[]}},"d":{}})", "{", "[", "\"", "]", ""};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scannerTakes(text), writerGivesItBack(text));
  }
}

TEST(CompactJsonText, DeepValuesAreLeftToTheDocument) {
  const auto nested = [](unsigned depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(scannerTakes(nested(compact_json::kMaxDepth)));
  EXPECT_FALSE(scannerTakes(nested(compact_json::kMaxDepth + 1)));
  EXPECT_FALSE(scannerTakes(std::string(100000, '[')));
}

// Random changes of texts in the writer's form: whatever the scanner takes, the writer gives
// back unchanged, and it takes whatever the writer gives back (within its depth).
TEST(CompactJsonText, AgreesWithTheReaderAndWriterOnMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"id":"a\"b","name":"x\u0000y","n":[1,-2,3.25,1e-7],"m":{"k":[true,false,null]}})",
      "[\"caf\xC3\xA9\",\"\\u001F\\n\",{},[],18446744073709551615,-9223372036854775808]",
      R"({"jobs":[{"id":"1","cluster":"c","metadata":{"requestId":1,"id":"x"}}]})"};
  const std::vector<std::string> tokens = {
      "\"",   "\\",   "\\u00", "\\u001F", "\\u001f", "\\/",  ",",
      ":",    "{",    "}",     "[",       "]",       " ",    "-",
      "0",    "1",    ".",     "e",       "\xC3",    "\xA9", "\xED\xA0\x80",
      "\x01", "null", "true",  "\"a\":"};
  testing_support::forEachRandomInput(
      0x6a6f62,
      [&](testing_support::RandomInput& input) {
        const std::string text = input.mutate(input.pick(seeds), tokens);
        SCOPED_TRACE(text);
        EXPECT_EQ(scannerTakes(text), writerGivesItBack(text));
      },
      2000);
}

TEST(CompactJsonText, DecodesStringsAndWalksMembers) {
  const std::string quoted = R"("a\"b\\c\n\u0000\u001F\t")";
  EXPECT_EQ(compact_json::decodeString(quoted), std::string("a\"b\\c\n\0\x1F\t", 9));

  const std::string text = R"({"a":1,"b\"c":{"d":[1,2]},"e":"f"})";
  std::vector<std::string> seen;
  const char* end = compact_json::forEachMember(
      text.data(), text.data() + text.size(),
      [&](std::string_view name, const char* memberBegin, const char* valueBegin) {
        const char* valueEnd = compact_json::skipValue(valueBegin, text.data() + text.size());
        seen.push_back(std::string(name) + "=" + std::string(memberBegin, valueEnd));
        return valueEnd;
      });
  EXPECT_EQ(end, text.data() + text.size());
  EXPECT_EQ(seen,
            (std::vector<std::string>{R"(a="a":1)", R"(b\"c="b\"c":{"d":[1,2]})", R"(e="e":"f")"}));
}

// A job state answer with `jobs` as its list's text.
std::string answer(const std::string& jobs) {
  return R"({"messageType":2,"requestId":7,"responseId":9,"jobs":)" + jobs + "}";
}

TEST(JobListText, ReadsPlainAnswersAndLeavesTheRestToTheDocument) {
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {answer("[]"), true},
      {answer(R"([{"id":"a"},{"id":"b\"c","cluster":"x","requestId":1,"complete":true}])"), true},
      // Names that look like the envelope's, inside values and nested objects, are values.
      {answer(R"([{"id":"a","metadata":{"id":"m","cluster":"c","seqId":1},"name":"\"id\":"}])"),
       true},
      {R"({"jobs":[{"id":"a"}],"responseId":9,"messageType":2,"requestId":7,"other":[1]})", true},
      // Anything the envelope's or a job's reader might take otherwise: to the document.
      {answer(R"([{"id":"a","id":"b"}])"), false},
      {answer(R"([{"id":1}])"), false},
      {answer(R"([{"name":"a"}])"), false},
      {answer(R"([{"id":"a"},3])"), false},
      {answer(R"([{"id":"a","cluster":"x","cluster":"y"}])"), false},
      {answer(R"([{"id":"a","seqId":1,"seqId":2}])"), false},
      {answer(R"([{"id":"a"}])") + " ", false},
      {answer(R"([{"id": "a"}])"), false},
      {answer(R"({"id":"a"})"), false},
      {R"({"messageType":3,"requestId":7,"responseId":9,"jobs":[]})", false},
      {R"({"messageType":2,"requestId":null,"responseId":9,"jobs":[]})", false},
      {R"({"messageType":2,"requestId":-7,"responseId":9,"jobs":[]})", false},
      {R"({"messageType":2,"requestId":7,"jobs":[]})", false},
      {R"({"messageType":2,"messageType":2,"requestId":7,"responseId":9,"jobs":[]})", false},
      {R"({"messageType":2.0,"requestId":7,"responseId":9,"jobs":[]})", false},
      {R"({"messageType":2,"requestId":7,"responseId":9,"jobs":[],"jobs":[]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    std::shared_ptr<const JobListText> list = JobListText::read(std::move(text));
    EXPECT_EQ(list != nullptr, c.read);
    if (!list) {
      EXPECT_EQ(text, c.text) << "an answer left to the document keeps its text";
      continue;
    }
    EXPECT_EQ(list->text(), c.text);
    EXPECT_EQ(list->requestId(), 7U);
    EXPECT_EQ(list->responseId(), 9U);
  }
}

TEST(JobListText, KnowsWhereEachJobAndItsPresentedMembersLie) {
  const std::string jobs =
      R"([{"name":"n","id":"a\u0000b","seqId":1},{"cluster":"x","id":"c","metadata":{"id":"d"}}])";
  std::shared_ptr<const JobListText> list = JobListText::read(answer(jobs));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->jobs().size(), 2U);
  EXPECT_EQ(list->jobsText(), jobs);
  const std::string text(list->jobsText());
  auto span = [&](std::size_t begin, std::size_t end) { return text.substr(begin, end - begin); };
  auto members = [&](const JobListText::JobText& job) {
    std::vector<std::string> found;
    for (std::size_t i = job.firstMember; i < job.firstMember + job.memberCount; ++i)
      found.push_back(span(list->members()[i].begin, list->members()[i].end));
    return found;
  };
  const JobListText::JobText& first = list->jobs()[0];
  EXPECT_EQ(span(first.begin, first.end), R"({"name":"n","id":"a\u0000b","seqId":1})");
  EXPECT_EQ(list->id(first), std::string("a\0b", 3));
  EXPECT_EQ(members(first), (std::vector<std::string>{R"("id":"a\u0000b")", R"("seqId":1)"}));
  const JobListText::JobText& second = list->jobs()[1];
  EXPECT_EQ(list->id(second), "c");
  EXPECT_EQ(members(second), (std::vector<std::string>{R"("cluster":"x")", R"("id":"c")"}));
}

// A list read after another shares its reading only when its "jobs" are the same bytes; the
// rest of the message is read as ever, and a message that is no list is none.
TEST(JobListText, SharesTheReadingOfTheSameJobsOnly) {
  const std::string jobs = R"([{"id":"a\"b","seqId":1},{"id":"c","cluster":"x"}])";
  std::shared_ptr<const JobListText> previous = JobListText::read(answer(jobs));
  ASSERT_TRUE(previous);
  struct Case {
    const char* name;
    std::string text;
    bool read;
    bool shared;
  } cases[] = {
      {"the same answer", answer(jobs), true, true},
      {"another envelope first",
       R"({"requestId":123456789012,"jobs":)" + jobs + R"(,"messageType":2,"responseId":0})", true,
       true},
      {"a job more", answer(jobs.substr(0, jobs.size() - 1) + R"(,{"id":"d"}])"), true, false},
      {"one byte other", answer(R"([{"id":"a\"c","seqId":1},{"id":"c","cluster":"x"}])"), true,
       false},
      {"cut inside the jobs", answer(jobs).substr(0, 60), false, false},
      {"the jobs given twice", answer(jobs).substr(0, answer(jobs).size() - 1) + R"(,"jobs":[]})",
       false, false},
      {"no message type", R"({"requestId":7,"responseId":9,"jobs":)" + jobs + "}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    std::shared_ptr<const JobListText> list = JobListText::read(std::move(text), previous.get());
    ASSERT_EQ(list != nullptr, c.read);
    if (!list)
      continue;
    EXPECT_EQ(list->sharesJobsWith(*previous), c.shared);
    // What a reading of its own finds.
    std::string again = c.text;
    std::shared_ptr<const JobListText> alone = JobListText::read(std::move(again));
    ASSERT_TRUE(alone);
    EXPECT_EQ(list->jobsText(), alone->jobsText());
    EXPECT_EQ(list->requestId(), alone->requestId());
    EXPECT_EQ(list->responseId(), alone->responseId());
    ASSERT_EQ(list->jobs().size(), alone->jobs().size());
    for (std::size_t i = 0; i < list->jobs().size(); ++i) {
      EXPECT_EQ(list->id(list->jobs()[i]), alone->id(alone->jobs()[i]));
      EXPECT_EQ(list->jobs()[i].memberCount, alone->jobs()[i].memberCount);
    }
  }
}

}  // namespace
}  // namespace job_launcher::plugins
