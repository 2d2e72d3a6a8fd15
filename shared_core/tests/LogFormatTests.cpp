// Line forms: the pretty text line and the JSON line, property rendering and level names.

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/DateTime.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include "LogCapture.hpp"

namespace {

using core::Error;
using core::ErrorLocation;
using core::Success;
using core::log::formatLogMessage;
using core::log::LogLevel;
using core::log::LogMessageFormatType;
using core::log::LogMessageProperties;

const LogMessageFormatType kPretty = LogMessageFormatType::PRETTY;
const LogMessageFormatType kJson = LogMessageFormatType::JSON;

class LogFormatTest : public test_log::LoggerTest {
 protected:
  static std::string pretty(const std::string& message,
                            const std::optional<LogMessageProperties>& properties = std::nullopt,
                            const ErrorLocation& location = ErrorLocation(),
                            const Error& error = Success()) {
    return formatLogMessage(LogLevel::INFO, message, "prog", kPretty, properties, location, error);
  }
  static std::string json(const std::string& message,
                          const std::optional<LogMessageProperties>& properties = std::nullopt,
                          const ErrorLocation& location = ErrorLocation(),
                          const Error& error = Success()) {
    return formatLogMessage(LogLevel::INFO, message, "prog", kJson, properties, location, error);
  }
};

const std::string kPrettyPrefix = "2024-05-01T10:00:00.250000Z [prog] INFO ";
const std::string kJsonPrefix =
    R"({"time":"2024-05-01T10:00:00.250000Z","service":"prog","level":"INFO",)";

TEST_F(LogFormatTest, WorkedExampleInBothForms) {
  LogMessageProperties properties{{"host", std::string("node1")}, {"count", 3}};
  ErrorLocation location("void Worker::run()", "src/worker/Worker.cpp", 42);

  EXPECT_EQ(formatLogMessage(LogLevel::INFO, "Adding new node", "job-runner", kPretty, properties,
                             location, Success()),
            "2024-05-01T10:00:00.250000Z [job-runner] INFO Adding new node [host: node1, count: "
            "3]; LOGGED FROM: void Worker::run() src/worker/Worker.cpp:42\n");

  EXPECT_EQ(formatLogMessage(LogLevel::INFO, "Adding new node", "job-runner", kJson, properties,
                             location, Success()),
            R"({"time":"2024-05-01T10:00:00.250000Z","service":"job-runner","level":"INFO",)"
            R"("message":"Adding new node","properties":{"host":"node1","count":3},)"
            R"j("location":{"file":"src/worker/Worker.cpp","function":"void Worker::run()",)j"
            R"("lineNumber":42}})"
            "\n");
}

TEST_F(LogFormatTest, MessagesAreCleaned) {
  struct Case {
    std::string message;
    std::string prettyText;
    std::string jsonText;
  };
  const Case cases[] = {
      {"first\nsecond\n", "first|||second", "first|||second"},
      {"a\r\nb", "a\r|||b", "a\\r|||b"},
      {" \t\n\r\f\v", "", ""},
      {"  leading stays", "  leading stays", "  leading stays"},
      {"quote \" and \\ back", "quote \" and \\ back", "quote \\\" and \\\\ back"},
      {"semi;colon", "semi;colon", "semi;colon"},
      {"inner \v\f kept\t \v", "inner \v\f kept", "inner \\u000B\\f kept"},
      {"\n\nlead", "||||||lead", "||||||lead"},
      {"non-blank \xc2\xa0", "non-blank \xc2\xa0", "non-blank \xc2\xa0"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10), "nul\\u0000inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(pretty(c.message), kPrettyPrefix + c.prettyText + "\n");
    EXPECT_EQ(json(c.message), kJsonPrefix + R"("message":")" + c.jsonText + "\"}\n");
  }
}

TEST_F(LogFormatTest, TimeWithoutFractionHasNoDecimalPoint) {
  core::log::setLogClockForTest([] {
    return boost::posix_time::ptime(boost::gregorian::date(2024, 5, 1),
                                    boost::posix_time::hours(10));
  });
  EXPECT_EQ(formatLogMessage(LogLevel::ERROR, "m", "p", kPretty, std::nullopt, ErrorLocation(),
                             Success()),
            "2024-05-01T10:00:00Z [p] ERROR m\n");
}

// Without the test clock a line carries the system clock's UTC time, read once.
TEST(LogLineTime, TheSystemClockInTheLineForm) {
  core::log::setLogClockForTest(nullptr);
  const boost::posix_time::ptime before = core::date_time::currentTimeWithMicroseconds();
  const std::string line =
      formatLogMessage(LogLevel::INFO, "m", "p", kPretty, std::nullopt, ErrorLocation(), Success());
  const boost::posix_time::ptime after = core::date_time::currentTimeWithMicroseconds();
  const std::size_t blank = line.find(' ');
  ASSERT_NE(blank, std::string::npos) << line;
  EXPECT_EQ(line.substr(blank), " [p] INFO m\n");
  boost::posix_time::ptime stamped;
  ASSERT_TRUE(core::date_time::parseTime(line.substr(0, blank), "%Y-%m-%dT%H:%M:%S%FZ", &stamped))
      << line;
  EXPECT_EQ(core::date_time::formatTime(stamped, "%Y-%m-%dT%H:%M:%S%FZ"), line.substr(0, blank));
  EXPECT_LE(before, stamped);
  EXPECT_LE(stamped, after);
}

TEST_F(LogFormatTest, PropertiesPresentAbsentEmptyAndRepeated) {
  EXPECT_EQ(pretty("m"), kPrettyPrefix + "m\n");
  EXPECT_EQ(json("m"), kJsonPrefix + R"("message":"m"})" + "\n");

  EXPECT_EQ(pretty("m", LogMessageProperties{}), kPrettyPrefix + "m []\n");
  EXPECT_EQ(json("m", LogMessageProperties{}),
            kJsonPrefix + R"("message":"m","properties":{}})" + "\n");

  LogMessageProperties multiLine{{"text", std::string("one\ntwo")}};
  EXPECT_EQ(pretty("m", multiLine), kPrettyPrefix + "m [text: one|||two]\n");
  EXPECT_EQ(json("m", multiLine),
            kJsonPrefix + R"("message":"m","properties":{"text":"one\ntwo"}})" + "\n");

  LogMessageProperties repeated{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(pretty("m", repeated), kPrettyPrefix + "m [a: 1, b: 2, a: 3]\n");
  EXPECT_EQ(json("m", repeated),
            kJsonPrefix + R"("message":"m","properties":{"a":3,"b":2}})" + "\n");
}

TEST_F(LogFormatTest, EveryConvertibleTypeInBothForms) {
  char mutableChars[] = "mutable";
  Error error("system", 2, "No such file", ErrorLocation());
  core::json::Object object;
  ASSERT_FALSE(object.parse(R"({"a":[1,{"b":"x\ny"}],"n":null})"));
  core::json::Array array;
  ASSERT_FALSE(array.parse(R"([1.5,"s",{}])"));
  struct Case {
    const char* name;
    boost::any value;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"int32", std::int32_t(-5), "-5", "-5"},
      {"uint64", std::uint64_t(18446744073709551615ULL), "18446744073709551615",
       "18446744073709551615"},
      {"uint32", std::uint32_t(4000000000U), "4000000000", "4000000000"},
      {"float-small", 0.5f, "0.5", "0.5"},
      {"float-large", 1234567.0f, "1.23457e+06", "1234567.0"},
      {"double", 0.5, "0.500000", "0.5"},
      {"double-nan", std::numeric_limits<double>::quiet_NaN(), "nan", "null"},
      {"bool", true, "true", "true"},
      {"string", std::string("x\"y"), "x\"y", R"("x\"y")"},
      {"const-chars", static_cast<const char*>("lit"), "lit", R"("lit")"},
      {"chars", static_cast<char*>(mutableChars), "mutable", R"("mutable")"},
      {"json-object", object, R"({"a":[1,{"b":"x\ny"}],"n":null})",
       R"({"a":[1,{"b":"x\ny"}],"n":null})"},
      {"json-array", array, R"([1.5,"s",{}])", R"([1.5,"s",{}])"},
      {"error", error, R"({"code":2,"message":"No such file","type":"system"})",
       R"({"code":2,"message":"No such file","type":"system"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogMessageProperties properties{{"v", c.value}};
    EXPECT_EQ(pretty("m", properties), kPrettyPrefix + "m [v: " + c.text + "]\n");
    EXPECT_EQ(json("m", properties),
              kJsonPrefix + R"("message":"m","properties":{"v":)" + c.json + "}}\n");
  }
}

TEST_F(LogFormatTest, UnsupportedPropertyIsLeftOutAndReportedAsFailedCheck) {
  auto sink = capture("sink");
  struct Opaque {};
  LogMessageProperties properties{
      {"a", 1}, {"opaque", Opaque{}}, {"long", 7L}, {"b", std::string("x")}};
  core::log::logInfoMessage("with odd properties", std::string(), properties, ErrorLocation());

  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].first, LogLevel::WARNING);
    EXPECT_NE(lines[i].second.find("WARNING ASSERTION FAILED: false; LOGGED FROM: "),
              std::string::npos)
        << lines[i].second;
  }
  EXPECT_EQ(lines[2].second,
            "2024-05-01T10:00:00.250000Z [] INFO with odd properties [a: 1, b: x]\n");
}

TEST_F(LogFormatTest, ErrorReplacesMessage) {
  Error error("system", 13, "Permission denied", ErrorLocation("void f()", "src/f.cpp", 7));
  error.addProperty("path", "/tmp/x");

  std::string line = pretty("ignored message", std::nullopt, ErrorLocation(), error);
  EXPECT_EQ(line, kPrettyPrefix + error.asString() + "\n");
  EXPECT_EQ(line.find("ignored"), std::string::npos);

  EXPECT_EQ(json("ignored message", std::nullopt, ErrorLocation(), error),
            kJsonPrefix +
                R"j("error":{"code":13,"location":{"file":"src/f.cpp","function":"void f()",)j"
                R"("lineNumber":7},"message":"Permission denied","type":"system",)"
                R"("properties":{"path":"/tmp/x"}}})" +
                "\n");
}

TEST_F(LogFormatTest, LineFeedsInErrorTextDoNotBreakTheLine) {
  Error error("system", 5, "first\nsecond", ErrorLocation());
  std::string line = pretty("", std::nullopt, ErrorLocation(), error);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find("first|||second"), std::string::npos) << line;
}

TEST_F(LogFormatTest, ErrorLogFormNestsCausesAndOmitsEmptyParts) {
  Error inner("", 5, "inner", ErrorLocation());
  Error outer("outer-category", 7, "outer", inner, ErrorLocation("void g()", "src/g.cpp", 3));
  outer.addProperty("k", "first");
  outer.addProperty("other", "x");
  outer.addProperty("k", "second");

  EXPECT_EQ(json("", std::nullopt, ErrorLocation(), outer),
            kJsonPrefix +
                R"("error":{"cause":{"code":5,"message":"inner"},"code":7,)"
                R"j("location":{"file":"src/g.cpp","function":"void g()","lineNumber":3},)j"
                R"("message":"outer","type":"outer-category",)"
                R"("properties":{"k":"second","other":"x"}}})" +
                "\n");
}

TEST_F(LogFormatTest, LocationIsWrittenOnlyWhenPresentAndCleaned) {
  EXPECT_EQ(pretty("m", std::nullopt, ErrorLocation("f", "file.cpp", 0)), kPrettyPrefix + "m\n");
  EXPECT_EQ(json("m", std::nullopt, ErrorLocation("f", "file.cpp", 0)),
            kJsonPrefix + R"("message":"m"})" + "\n");
  EXPECT_EQ(pretty("m", std::nullopt, ErrorLocation("void f(); x", "file.cpp", 9)),
            kPrettyPrefix + "m; LOGGED FROM: void f()  x file.cpp:9\n");
}

TEST(LogLevelTest, NamesAndParsing) {
  const std::pair<std::string, LogLevel> parsed[] = {
      {"ERROR", LogLevel::ERROR}, {"WARNING", LogLevel::WARNING}, {"INFO", LogLevel::INFO},
      {"OFF", LogLevel::OFF},     {"TRACE", LogLevel::TRACE},     {"DEBUG", LogLevel::DEBUG},
      {"debug", LogLevel::DEBUG}, {"", LogLevel::DEBUG},          {"Error", LogLevel::DEBUG},
      {"off", LogLevel::DEBUG},   {"INFO ", LogLevel::DEBUG},
  };
  for (const auto& [text, level] : parsed)
    EXPECT_EQ(core::log::logLevelFromString(text), level) << "'" << text << "'";

  EXPECT_EQ(core::log::logLevelToString(LogLevel::WARNING), "WARNING");
  EXPECT_EQ(core::log::logLevelToString(static_cast<LogLevel>(9)), "OFF");
  std::ostringstream os;
  os << LogLevel::TRACE << LogLevel::OFF;
  EXPECT_EQ(os.str(), "TRACEOFF");
  EXPECT_EQ(core::log::cleanDelimiters("a;b;;c"), "a b  c");
}

}  // namespace
