/*
 * Checks the text line that a handler makes of a log record: UTC time with microseconds, prefix,
 * level, message and then the attributes in brackets. Captured supplies a sink that stores lines
 * in memory, and the fixed time from sampleTime lets tests compare them whole. Handlers derived
 * through WithAttrs and WithGroup write to the sink of their base, and an error from the sink
 * comes back through Handle. The last test takes the same path through Logger and the default
 * logger.
 */
#include <tools_common/HalveryHandler.hpp>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>

namespace tools::log {
namespace {

// 2024-05-01T10:20:30.000123Z
std::chrono::system_clock::time_point sampleTime() {
  // The extra 999 nanoseconds show that the time is cut, not rounded: the line must read .000123,
  // not .000124.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714558830)) +
         std::chrono::microseconds(123) + std::chrono::nanoseconds(999);
}

// The sink captures this object's address, so a Captured must stay in place and outlive the
// handlers that use its sink.
struct Captured {
  std::vector<std::string> lines;
  Sink sink() {
    return [this](std::string_view line) {
      // Makes an owned string, since the view need not stay valid after the call.
      lines.emplace_back(line);
      return core::Error(core::Success());
    };
  }
};

Record record(Level level, std::string message, std::vector<Attr> attrs = {}) {
  return Record{sampleTime(), level, std::move(message), std::move(attrs)};
}

// A single stored line, ending in its newline, proves that the record reached the sink in one
// call. Level 2 lies two above INFO, and the group name prefixes both keys, including "error", the
// key that Err supplies.
TEST(HalveryHandler, WritesTheWholeLineInOneWrite) {
  Captured out;
  HandlerPtr handler = halveryHandler(out.sink(), LevelDebug, "idcrest")->WithGroup("g");
  const core::Error boom("test", 5, "boom", ERROR_LOCATION);
  ASSERT_FALSE(handler->Handle(record(2, "hello", {Int("k", 1), Err(boom)})));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "2024-05-01T10:20:30.000123Z [idcrest] INFO+2 hello [g.k: 1, g.error: boom]\n");
}

TEST(HalveryHandler, LineEndsAfterTheMessageWithoutWrittenAttributes) {
  Captured out;
  HandlerPtr handler = halveryHandler(out.sink(), LevelDebug, "p");
  ASSERT_FALSE(handler->Handle(record(LevelInfo, "plain")));
  // Durations, times, groups and values given through Any are left out. As nothing remains to
  // print here, the brackets disappear as well.
  ASSERT_FALSE(handler->Handle(
      record(LevelInfo, "left out",
             {Duration("d", std::chrono::seconds(3)), Time("t", sampleTime()),
              Group("grp", {String("a", "b")}), Any("list", std::vector<std::string>{"x"})})));
  EXPECT_EQ(out.lines[0], "2024-05-01T10:20:30.000123Z [p] INFO plain\n");
  EXPECT_EQ(out.lines[1], "2024-05-01T10:20:30.000123Z [p] INFO left out\n");
}

// Floats change to exponent form outside a middle range: 0.0001 and 123456 stay plain, while
// 0.00001 and 1e6 do not. The digits are not cut to six, as 1234567.5 keeps all eight. The Uint64
// row is the largest 64-bit value, which a signed conversion would print as -1.
TEST(HalveryHandler, ValueTexts) {
  struct Row {
    Attr attr;
    std::string text;
  };
  const std::vector<Row> rows = {
      {String("s", "a b"), "s: a b"},
      {Int("i", -7), "i: -7"},
      {Uint64("u", 18446744073709551615ull), "u: 18446744073709551615"},
      {Float64("f", 123456), "f: 123456"},
      {Float64("f", 1e6), "f: 1e+06"},
      {Float64("f", 0.00001), "f: 1e-05"},
      {Float64("f", 0.0001), "f: 0.0001"},
      {Float64("f", 1.5), "f: 1.5"},
      {Float64("f", 1234567.5), "f: 1.2345675e+06"},
      {Float64("f", 1e100), "f: 1e+100"},
      {Bool("b", true), "b: true"},
      {Bool("b", false), "b: false"},
  };
  for (const Row& row : rows) {
    Captured out;
    ASSERT_FALSE(halveryHandler(out.sink(), LevelDebug, "p")->Handle(record(0, "m", {row.attr})));
    EXPECT_EQ(out.lines.at(0), "2024-05-01T10:20:30.000123Z [p] INFO m [" + row.text + "]\n");
  }
}

// The handler prints what LogValue returns, so a type can decide how it appears in the log.
TEST(HalveryHandler, ValuerIsAskedForItsValue) {
  struct Secret final : LogValuer {
    Value LogValue() const override { return Value::String("redacted"); }
  };
  Captured out;
  ASSERT_FALSE(halveryHandler(out.sink(), LevelDebug, "p")
                   ->Handle(record(0, "m", {{"v", Value::Valuer(std::make_shared<Secret>())}})));
  EXPECT_EQ(out.lines.at(0), "2024-05-01T10:20:30.000123Z [p] INFO m [v: redacted]\n");
}

// The name is that of the nearest base level at or below the number, plus the distance: 7 is WARN
// (4) plus 3, and -1 is DEBUG (-4) plus 3. Below DEBUG the distance turns negative, so -6 gives
// DEBUG-2.
TEST(HalveryHandler, LevelNames) {
  const std::vector<std::pair<Level, std::string>> rows = {
      {-4, "DEBUG"}, {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {0, "INFO"},   {2, "INFO+2"},
      {4, "WARN"},   {7, "WARN+3"},   {8, "ERROR"},    {9, "ERROR+1"}};
  for (const auto& [level, name] : rows)
    EXPECT_EQ(levelName(level), name) << level;
}

// "\r\n" counts as one break and gives one "|||", but "\n\r" is two breaks and gives two.
// Replacing them keeps a record on one line, whatever its message or attribute values contain.
TEST(HalveryHandler, LineBreaksInMessageAndAttributesAreReplaced) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a\r\nb", "a|||b"}, {"a\n\rb", "a||||||b"}, {"a\nb\rc", "a|||b|||c"}, {"ab", "ab"}};
  for (const auto& [in, out] : rows)
    EXPECT_EQ(stripNewlines(in), out);
  Captured out;
  ASSERT_FALSE(halveryHandler(out.sink(), LevelDebug, "p")
                   ->Handle(record(0, "x\r\ny", {String("k", "v\nw")})));
  EXPECT_EQ(out.lines.at(0), "2024-05-01T10:20:30.000123Z [p] INFO x|||y [k: v|||w]\n");
}

// Deriving must leave the base unchanged: if a and b shared one attribute list, the line of b
// would also show "a: 1".
TEST(HalveryHandler, DerivedHandlersKeepTheirOwnAttributes) {
  Captured out;
  HandlerPtr base = halveryHandler(out.sink(), LevelInfo, "p");
  HandlerPtr a = base->WithAttrs({String("a", "1")});
  HandlerPtr b = base->WithAttrs({String("b", "2")});
  // The groups are opened after the attribute was added, yet they prefix it too, outermost first:
  // "a" becomes "g.h.a".
  HandlerPtr grouped = a->WithGroup("g")->WithGroup("h");
  ASSERT_FALSE(a->Handle(record(0, "m")));
  ASSERT_FALSE(b->Handle(record(0, "m")));
  ASSERT_FALSE(grouped->Handle(record(0, "m", {String("k", "v")})));
  EXPECT_EQ(out.lines[0], "2024-05-01T10:20:30.000123Z [p] INFO m [a: 1]\n");
  EXPECT_EQ(out.lines[1], "2024-05-01T10:20:30.000123Z [p] INFO m [b: 2]\n");
  EXPECT_EQ(out.lines[2], "2024-05-01T10:20:30.000123Z [p] INFO m [g.h.a: 1, g.h.k: v]\n");
  EXPECT_FALSE(base->Enabled(LevelDebug));
  EXPECT_TRUE(base->Enabled(LevelInfo));
  EXPECT_TRUE(standardHalveryHandler("p")->Enabled(LevelDebug));
}

// Kolkata is 5:30 ahead of UTC, so a handler using local time would print 15:50:30 instead of
// 10:20:30.
TEST(HalveryHandler, TimeIsUtcWhateverTheZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, because changing the variable may invalidate the text behind the
  // pointer from getenv. Afterwards old only tells whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  Captured out;
  // A whole second, to show that the fraction is still written with six zeros.
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1714558830));
  ASSERT_FALSE(halveryHandler(out.sink(), LevelDebug, "p")->Handle(Record{whole, 0, "m", {}}));
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(out.lines.at(0), "2024-05-01T10:20:30.000000Z [p] INFO m\n");
}

// A failed write is not swallowed: the caller of Handle gets the sink's error with its message.
TEST(HalveryHandler, SinkErrorIsReturned) {
  const core::Error failure("test", 32, "broken pipe", ERROR_LOCATION);
  HandlerPtr handler = halveryHandler([&](std::string_view) { return failure; }, LevelDebug, "p");
  EXPECT_EQ(handler->Handle(record(0, "m")).getMessage(), "broken pipe");
}

}  // namespace
}  // namespace tools::log

namespace tools::log {
namespace {

TEST(Logger, DefaultLoggerAndLevels) {
  std::vector<std::string> lines;
  // Holds a reference to the local lines, so a logger with this sink must not remain the default
  // once the test returns.
  auto sink = [&lines](std::string_view line) {
    lines.emplace_back(line);
    return core::Error(core::Success());
  };
  const Logger previous = Default();
  SetDefault(Logger(halveryHandler(sink, LevelInfo, "idcrest")));
  Default().Debug("hidden");
  // The route is added before the group is opened and is still printed as "req.route".
  Default().With({String("route", "/Users")}).WithGroup("req").Warn("slow", {Int("ms", 12)});
  Default().Error("failed", {Err(core::Error("test", 1, "no such user", ERROR_LOCATION))});
  // Restored ahead of the assertions, since a failing ASSERT returns at once and would skip it.
  SetDefault(previous);
  // Two lines from three calls: the Debug record is below the handler's LevelInfo and is dropped.
  ASSERT_EQ(lines.size(), 2u);
  // Searches for the part after the time, because these records carry the current time and not a
  // fixed one.
  EXPECT_NE(lines[0].find(" [idcrest] WARN slow [req.route: /Users, req.ms: 12]\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" [idcrest] ERROR failed [error: no such user]\n"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace tools::log
