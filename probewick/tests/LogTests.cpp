#include <probewick/api/TextHandler.hpp>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <probewick/api/RuntimeClient.hpp>
#include <tools_common/Errors.hpp>

namespace probewick::api {
namespace {

namespace log = tools::log;

// The lines a handler writes.
struct Captured {
  std::vector<std::string> lines;
  log::Sink sink() {
    return [this](std::string_view line) {
      lines.emplace_back(line);
      return core::Success();
    };
  }
};

// 2024-05-01T12:00:00.123456Z
log::Record record(std::string message, std::vector<log::Attr> attrs,
                   log::Level level = log::LevelDebug) {
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::microseconds(1714564800LL * 1000000 + 123456));
  return log::Record{time, level, std::move(message), std::move(attrs)};
}

TEST(TextHandler, WritesOneLineOfKeyValuePairsPerRecord) {
  Captured captured;
  log::HandlerPtr handler = textHandler(captured.sink(), log::LevelDebug);
  ASSERT_FALSE(handler->Handle(record(
      "Executing kestrune",
      {log::String("path", "/usr/lib/vexmoor-server/bin/kestrune"),
       log::String("endpoint", "/runtime_rpc/list_runtimes"), log::String("params", "[\"a b\"]"),
       log::Int("json_length", 17), log::Bool("ok", true), log::Float64("ratio", 0.5),
       log::Any("languages", std::vector<std::string>{"python", "r"}),
       log::Err(tools::newError("kestrune failed: exit status 3\nOutput: x", ERROR_LOCATION)),
       log::Group("g", {log::String("k", "v")})})));
  ASSERT_EQ(1u, captured.lines.size());
  EXPECT_EQ(
      "time=2024-05-01T12:00:00.123Z level=DEBUG msg=\"Executing kestrune\" "
      "path=/usr/lib/vexmoor-server/bin/kestrune endpoint=/runtime_rpc/list_runtimes "
      "params=\"[\\\"a b\\\"]\" json_length=17 ok=true ratio=0.5 languages=\"[python r]\" "
      "error=\"kestrune failed: exit status 3\\nOutput: x\" g.k=v\n",
      captured.lines[0]);
}

TEST(TextHandler, QuotesValuesThatWouldNotReadBackAsOneValue) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "plain"},
      {"/path/to-x_1.2", "/path/to-x_1.2"},
      {"back\\slash", "back\\slash"},
      {"caf\u00e9", "caf\u00e9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"tab\there", "\"tab\\there\""},
      {"nbsp\u00a0here", "\"nbsp\\u00a0here\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"split\xc3"
       "a\xa9",
       "\"split\\xc3a\\xa9\""},
  };
  for (const auto& [text, expected] : rows)
    EXPECT_EQ(expected, textValue(text)) << text;
}

TEST(TextHandler, HonoursItsLevelAndKeepsAddedAttributesAndGroups) {
  Captured captured;
  log::Logger logger(textHandler(captured.sink(), log::LevelInfo));
  logger.Debug("hidden");
  logger.Info("shown", {log::String("k", "1")});
  logger.Error("failed");
  logger.With({log::String("run", "a")}).WithGroup("rpc").Warn("slow", {log::Int("ms", 5)});
  ASSERT_EQ(3u, captured.lines.size());
  EXPECT_NE(std::string::npos, captured.lines[0].find(" level=INFO msg=shown k=1\n"));
  EXPECT_NE(std::string::npos, captured.lines[1].find(" level=ERROR msg=failed\n"));
  EXPECT_NE(std::string::npos, captured.lines[2].find(" level=WARN msg=slow run=a rpc.ms=5\n"));
}

TEST(RuntimeClient, LogsFromTheLevelItsVerbosityChooses) {
  const std::vector<std::pair<int, log::Level>> rows = {
      {-1, log::LevelError}, {0, log::LevelError}, {1, log::LevelInfo},
      {2, log::LevelDebug},  {5, log::LevelDebug},
  };
  for (const auto& [verbosity, level] : rows) {
    EXPECT_EQ(level, minimumLevel(verbosity)) << verbosity;
    Captured captured;
    const RuntimeClient client = NewRuntimeClient(verbosity, captured.sink());
    EXPECT_EQ(verbosity, client.Verbosity);
    client.Logger.Log(level, "at");
    client.Logger.Log(level - 1, "below");
    ASSERT_EQ(1u, captured.lines.size()) << verbosity;
    EXPECT_NE(std::string::npos, captured.lines[0].find("msg=at")) << verbosity;
  }
}

}  // namespace
}  // namespace probewick::api
