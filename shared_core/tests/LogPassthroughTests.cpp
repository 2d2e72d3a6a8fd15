// Relay of log lines written by other programs: marking, level, which destinations get them,
// and robustness against whatever a child writes.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Logger.hpp>

#include "LogCapture.hpp"

namespace core::log {
namespace {

using test_log::CaptureDestination;

// Runs `sh -c script` with its standard error on a pipe and returns what it wrote there, cut
// into lines that keep their line feed (a last line without one is kept as it is).
std::vector<std::string> childStderrLines(const std::string& script) {
  int fds[2];
  if (::pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The child's output is read to its end before waitpid. Waiting first could hang: a child that
  // fills the pipe blocks until somebody reads.
  std::string all;
  char buffer[4096];
  // End of file arrives only when no write end is open any more, which is why the parent closed
  // its own copy above.
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    // A signal can interrupt read before any data arrives; that is no end of input, so the read is
    // repeated.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exec ends the child with 127 and shows up here. This is EXPECT because ASSERT macros
  // return without a value and cannot be used in a function that returns one.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // For "a\nb" the first round has end 1 and next 2 and yields "a\n"; the second finds no line
    // feed, takes next 3 and yields "b".
    std::size_t next = end == std::string::npos ? all.size() : end + 1;
    lines.push_back(all.substr(start, next - start));
    start = next;
  }
  return lines;
}

// The tests feed lines to writePassthroughMessage and read the level and text that capture
// destinations received. Those capture at TRACE, unless a test is about filtering, so that a
// missing line means it was dropped and not filtered out.
class LogPassthroughTest : public test_log::LoggerTest {};

TEST_F(LogPassthroughTest, LinesFromARealChildAreMarkedWithTheirSource) {
  auto capture = this->capture("capture", LogLevel::TRACE);
  // The shell's printf repeats its format for each argument, so the three arguments become three
  // lines.
  std::vector<std::string> lines = childStderrLines(
      "printf '%s\\n' "
      "'2024-05-01T10:00:00Z [job-runner] INFO Started job 7' "
      "'{\"time\":\"t\",\"service\":\"job-runner\",\"level\":\"WARNING\",\"message\":\"m\"}' "
      "'no bracket here' >&2");
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines)
    writePassthroughMessage("local", line);

  auto received = capture->lines();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].first, LogLevel::INFO);
  // The source goes in front of the first closing bracket, and the level is read from the word
  // after that bracket.
  EXPECT_EQ(received[0].second,
            "2024-05-01T10:00:00Z [job-runner, log-source: local] INFO Started job 7\n");
  EXPECT_EQ(received[1].first, LogLevel::WARNING);
  // An object without a logSource member gets one appended as its last member; the others keep
  // their order.
  EXPECT_EQ(received[1].second,
            R"({"time":"t","service":"job-runner","level":"WARNING","message":"m",)"
            R"("logSource":"local"})"
            "\n");
  // Without a bracket there is no place for the mark, so the text passes unchanged and at DEBUG.
  EXPECT_EQ(received[2].first, LogLevel::DEBUG);
  EXPECT_EQ(received[2].second, "no bracket here\n");
}

TEST_F(LogPassthroughTest, MarkingLevelAndDroppingRules) {
  struct Case {
    const char* name;
    std::string line;
    // When this is false, the loop checks only that nothing arrived; level and expected are then
    // not read, and the table fills them with OFF and "".
    bool written;
    LogLevel level;
    std::string expected;
  };
  // Level words count only in upper case and with something after them: "ERROR\n" falls back to
  // DEBUG, while "INFO Started" gives INFO. JSON objects without a usable level string are
  // dropped, whereas an unknown word such as "chatty" is relayed at DEBUG.
  const Case cases[] = {
      {"json keeps logSource in place",
       R"({"logSource":"old","level":"ERROR"})"
       "\n",
       true, LogLevel::ERROR,
       R"({"logSource":"local","level":"ERROR"})"
       "\n"},
      {"json without level",
       R"({"message":"m"})"
       "\n",
       false, LogLevel::OFF, ""},
      {"json with empty level", R"({"level":""})", false, LogLevel::OFF, ""},
      {"json with a number level", R"({"level":3})", false, LogLevel::OFF, ""},
      {"json unknown level word", R"({"level":"chatty"})", true, LogLevel::DEBUG,
       R"({"level":"chatty","logSource":"local"})"
       "\n"},
      {"json array is text", "[1]\n", true, LogLevel::DEBUG, "[1, log-source: local]\n"},
      {"lower-case level word", "t [p] info msg\n", true, LogLevel::DEBUG,
       "t [p, log-source: local] info msg\n"},
      {"level word ends the line", "t [p] ERROR\n", true, LogLevel::DEBUG,
       "t [p, log-source: local] ERROR\n"},
      {"level word without line feed", "t [p] TRACE", true, LogLevel::TRACE,
       "t [p, log-source: local] TRACE"},
      {"bracket ends the line", "t [p]", false, LogLevel::OFF, ""},
      {"bracket then line feed", "t [p]\n", true, LogLevel::DEBUG, "t [p, log-source: local]\n"},
      {"only the first bracket is marked", "[a] WARNING [b] x\n", true, LogLevel::WARNING,
       "[a, log-source: local] WARNING [b] x\n"},
      {"no bracket", "plain\n", true, LogLevel::DEBUG, "plain\n"},
      {"empty line", "", true, LogLevel::DEBUG, ""},
  };
  for (const Case& c : cases) {
    // Each case registers a new destination under the same id, so the previous one has to be
    // removed first: registering a taken id keeps the old destination.
    auto capture = this->capture("capture", LogLevel::TRACE);
    writePassthroughMessage("local", c.line);
    auto received = capture->lines();
    removeLogDestination("capture");
    if (!c.written) {
      EXPECT_TRUE(received.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(received.size(), 1u) << c.name;
    EXPECT_EQ(received[0].first, c.level) << c.name;
    EXPECT_EQ(received[0].second, c.expected) << c.name;
  }
}

TEST_F(LogPassthroughTest, OnlyDefaultDestinationsEachAtItsOwnLevel) {
  auto verbose = this->capture("a-verbose", LogLevel::TRACE);
  auto json = this->capture("b-json", LogLevel::TRACE, LogMessageFormatType::JSON);
  // Of the two lines below, DEBUG is too detailed for INFO and only WARNING gets through.
  auto quiet = this->capture("c-quiet", LogLevel::INFO);
  auto sectioned =
      this->capture("d-section", LogLevel::TRACE, LogMessageFormatType::PRETTY, "audit");

  writePassthroughMessage("local", "t [p] DEBUG detail\n");
  writePassthroughMessage("local", "t [p] WARNING careful\n");

  EXPECT_EQ(verbose->lines().size(), 2u);
  // The line is relayed as it came, whatever form the destination writes itself.
  EXPECT_EQ(json->texts(), verbose->texts());
  ASSERT_EQ(quiet->lines().size(), 1u);
  EXPECT_EQ(quiet->lines()[0].first, LogLevel::WARNING);
  // Relayed lines carry no section, so a destination registered only for "audit" receives none.
  EXPECT_TRUE(sectioned->lines().empty());
}

// A destination that fails while writing.
class ThrowingDestination : public ILogDestination {
 public:
  explicit ThrowingDestination(const std::string& id)
      : ILogDestination(id, LogLevel::TRACE, LogMessageFormatType::PRETTY, false) {}
  void refresh(const RefreshParams&) override {}
  void writeLog(LogLevel, const std::string&) override { throw std::runtime_error("disk full"); }
};

TEST_F(LogPassthroughTest, AFailingDestinationDoesNotEscape) {
  // This destination has to be served before "b-later"; otherwise that one would already hold the
  // line when the exception is thrown.
  auto throwing = std::make_shared<ThrowingDestination>("a-throwing");
  addLogDestination(throwing);
  auto later = this->capture("b-later", LogLevel::TRACE);
  EXPECT_NO_THROW(writePassthroughMessage("local", "t [p] INFO x\n"));
  // The exception ends the delivery of this line, so destinations further on miss it.
  EXPECT_TRUE(later->lines().empty());
  // The logger is still usable afterwards.
  removeLogDestination("a-throwing");
  writePassthroughMessage("local", "t [p] INFO y\n");
  EXPECT_EQ(later->lines().size(), 1u);
}

TEST_F(LogPassthroughTest, MalformedInputNeverThrows) {
  auto capture = this->capture("capture", LogLevel::TRACE);
  // The first input needs its explicit length of 8: it begins with a zero byte, where construction
  // from a plain C string would stop. The two inputs of 100000 opening brackets would show a
  // parser whose recursion has no limit.
  const std::string inputs[] = {
      std::string("\0\x01\xff\xfe]\x80 \n", 8),
      std::string(1, '\0'),
      "{\"level\":\"INFO\",\"message\":\"unterminated\n",
      "{\"level\":\"INFO\"",
      "{",
      "]",
      "]]\n",
      "\n",
      "",
      std::string(100000, '['),
      std::string(100000, '{'),
      "{\"level\":\"INFO\",\"message\":\"\xff\xfe\"}\n",
  };
  for (const std::string& input : inputs)
    EXPECT_NO_THROW(writePassthroughMessage("local", input));
  // An empty source name is accepted too. This call is the one added to the number of inputs in
  // the bound below.
  EXPECT_NO_THROW(writePassthroughMessage("", "t [p] INFO x\n"));
  // Whatever was written is one line per input at most.
  EXPECT_LE(capture->lines().size(), std::size(inputs) + 1);
}

}  // namespace
}  // namespace core::log
