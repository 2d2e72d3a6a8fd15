// The logger's registry, routing, entry points and assertion hooks.

#include <cstddef>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Assert.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/StderrLogDestination.hpp>

#include "LogCapture.hpp"

namespace {

using core::Error;
using core::ErrorLocation;
using core::log::LogLevel;
using core::log::LogMessageFormatType;
using core::log::LogMessageProperties;
using test_log::CaptureDestination;

// The tests drive the logger through its free functions and compare what capture destinations
// received, mostly as whole lines. The registry, the maximum level and the program id are shared
// by all callers, so the expected lines rely on every test starting without destinations and with
// an empty program id, shown as "[]". The logger reports registry changes through itself at DEBUG:
// a capture at TRACE sees those reports among the messages, and some tests clear it before they
// check for silence.
class LoggerRegistryTest : public test_log::LoggerTest {};

// The parameters are only declared in this library (their user type comes later); no
// destination here reads them, so any object stands in for them.
const core::log::RefreshParams& unusedRefreshParams() {
  // Static storage keeps the returned reference valid after the function returns, and the
  // alignment suits any ordinary type.
  alignas(std::max_align_t) static unsigned char storage[64] = {};
  return *reinterpret_cast<const core::log::RefreshParams*>(storage);
}

// The time every expected line starts with. The tests can compare complete lines only because the
// clock stands still.
const std::string kTime = "2024-05-01T10:00:00.250000Z";

TEST_F(LoggerRegistryTest, NothingIsWantedWithoutDestinations) {
  for (LogLevel level :
       {LogLevel::ERROR, LogLevel::WARNING, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE})
    EXPECT_FALSE(core::log::isLogLevel(level));
  // OFF passes even with an empty registry, unlike the five real levels.
  EXPECT_TRUE(core::log::isLogLevel(LogLevel::OFF));

  capture("info", LogLevel::INFO);
  EXPECT_TRUE(core::log::isLogLevel(LogLevel::INFO));
  EXPECT_FALSE(core::log::isLogLevel(LogLevel::DEBUG));
}

TEST_F(LoggerRegistryTest, SectionRouting) {
  auto defaults = capture("d");
  auto jobs = capture("j", LogLevel::TRACE, LogMessageFormatType::PRETTY, "jobs");
  // The only destination of section "gone" is reloadable, so the removal below empties the section
  // without deleting it.
  auto reloadable = capture("r", LogLevel::TRACE, LogMessageFormatType::PRETTY, "gone", true);

  // A section nobody registered falls back to the default destinations.
  core::log::logInfoMessage("to unknown section", "nosuch");
  core::log::logInfoMessage("to jobs", "jobs");
  core::log::logInfoMessage("to defaults");
  EXPECT_TRUE(defaults->contains("to unknown section"));
  EXPECT_TRUE(defaults->contains("to defaults"));
  EXPECT_FALSE(defaults->contains("to jobs"));
  // Comparing the whole list also proves that neither of the other two messages reached the
  // section.
  EXPECT_EQ(jobs->texts(), std::vector<std::string>{kTime + " [] INFO to jobs\n"});

  // The section outlives its reloadable destinations: its messages go nowhere.
  core::log::removeReloadableLogDestinations();
  // The removal itself logs a DEBUG line to the defaults; without this clear the emptiness check
  // below would fail.
  defaults->clear();
  core::log::logInfoMessage("to emptied section", "gone");
  EXPECT_TRUE(defaults->texts().empty());
  EXPECT_TRUE(reloadable->texts().empty());
}

TEST_F(LoggerRegistryTest, RegisteringATakenIdKeepsTheFirst) {
  auto first = capture("dup", LogLevel::WARNING);
  auto second = std::make_shared<CaptureDestination>("dup", LogLevel::TRACE);
  core::log::addLogDestination(second);
  // The rejected destination wants TRACE, but it must not raise the logger's maximum, which stays
  // at the WARNING of the first.
  EXPECT_FALSE(core::log::isLogLevel(LogLevel::INFO));

  // The report of the first rejection went unseen because nobody wanted DEBUG. From here on this
  // destination does, so the next reports are captured.
  auto debug = capture("observer");
  core::log::addLogDestination(second);
  // Ids are unique per section, not overall: the first call for "sec" succeeds silently although
  // the defaults hold another "dup", and only the second is reported.
  core::log::addLogDestination(second, "sec");
  core::log::addLogDestination(second, "sec");
  core::log::logWarningMessage("after");
  EXPECT_EQ(debug->texts(),
            (std::vector<std::string>{
                kTime + " [] DEBUG Attempted to register a log destination that has already been "
                        "registered with id dup\n",
                kTime + " [] DEBUG Attempted to register a log destination that has already been "
                        "registered with id dup to section sec\n",
                kTime + " [] WARNING after\n"}));
  EXPECT_TRUE(first->contains("after"));
  // It is registered in "sec" by now, but "after" was logged without a section.
  EXPECT_TRUE(second->texts().empty());
}

TEST_F(LoggerRegistryTest, RemovingWithoutSectionRemovesEverywhere) {
  auto observer = capture("observer");
  auto shared = std::make_shared<CaptureDestination>("x", LogLevel::TRACE);
  core::log::addLogDestination(shared);
  core::log::addLogDestination(shared, "only-x");
  core::log::addLogDestination(shared, "mixed");
  auto other = capture("y", LogLevel::TRACE, LogMessageFormatType::PRETTY, "mixed");

  // This empties both sections of "x". "only-x" had no other destination and disappears, while
  // "mixed" lives on through "y".
  core::log::removeLogDestination("x");
  shared->clear();
  observer->clear();
  core::log::logInfoMessage("default");
  core::log::logInfoMessage("mixed", "mixed");
  // "only-x" is gone as a section, so its messages reach the defaults.
  core::log::logInfoMessage("only-x", "only-x");
  EXPECT_TRUE(shared->texts().empty());
  EXPECT_EQ(other->texts(), std::vector<std::string>{kTime + " [] INFO mixed\n"});
  EXPECT_TRUE(observer->contains("INFO only-x"));
  // "mixed" still exists, so its message does not fall back to the defaults.
  EXPECT_FALSE(observer->contains("INFO mixed"));
}

TEST_F(LoggerRegistryTest, RemovingUnknownIdsIsReported) {
  auto observer = capture("observer");
  capture("z", LogLevel::TRACE, LogMessageFormatType::PRETTY, "sec");
  core::log::removeLogDestination("ghost");
  core::log::removeLogDestination("ghost", "sec");
  // This id is registered in the section, so its removal is silent: three calls give two reports.
  core::log::removeLogDestination("z", "sec");
  EXPECT_EQ(observer->texts(),
            (std::vector<std::string>{
                kTime + " [] DEBUG Attempted to unregister a log destination that has not been "
                        "registered with idghost\n",
                kTime + " [] DEBUG Attempted to unregister a log destination that has not been "
                        "registered to the specified section (sec) with id ghost\n"}));
}

TEST_F(LoggerRegistryTest, ReloadableDestinationsAreCleared) {
  auto kept = capture("kept");
  auto dropped = capture("dropped", LogLevel::TRACE, LogMessageFormatType::PRETTY, "", true);
  core::log::removeReloadableLogDestinations();
  core::log::logInfoMessage("later");
  EXPECT_EQ(kept->texts(),
            (std::vector<std::string>{kTime + " [] DEBUG Cleared all previously registered log "
                                              "destinations marked as reloadable\n",
                                      kTime + " [] INFO later\n"}));
  // The report about the clearing is missing here too, so it is logged only after the reloadable
  // destinations are gone.
  EXPECT_TRUE(dropped->texts().empty());
}

TEST_F(LoggerRegistryTest, ProgramIdChange) {
  auto sink = capture("sink");
  // Setting the first id and setting the same id again are silent. Only the change from A to B
  // warns, and that warning still carries the old id A.
  core::log::setProgramId("A");
  core::log::setProgramId("A");
  core::log::setProgramId("B");
  core::log::logInfoMessage("now B");
  EXPECT_EQ(sink->texts(),
            (std::vector<std::string>{kTime + " [A] WARNING Changing the program id from A to B\n",
                                      kTime + " [B] INFO now B\n"}));
}

TEST_F(LoggerRegistryTest, EachDestinationGetsItsFormAndFiltersByItsLevel) {
  auto pretty = capture("p", LogLevel::INFO);
  auto json = capture("q", LogLevel::TRACE, LogMessageFormatType::JSON);
  core::log::logDebugMessage("dbg");
  EXPECT_TRUE(pretty->texts().empty());
  ASSERT_EQ(json->texts().size(), 1u);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(json->texts()[0].rfind("{\"time\":", 0), 0u);
}

TEST_F(LoggerRegistryTest, ExpectedErrorsAreNeverLogged) {
  auto sink = capture("sink");
  Error error = core::systemError(2, ERROR_LOCATION);
  error.setExpected();
  core::log::logError(error);
  core::log::logError(error, ERROR_LOCATION);
  // The section does not exist, so an error that was logged by mistake would fall back to the sink
  // and be noticed.
  core::log::logError(error, "sec", ERROR_LOCATION);
  core::log::logErrorAsWarning(error);
  core::log::logErrorAsInfo(error);
  core::log::logErrorAsDebug(error);
  core::log::logErrorAsTrace(error);
  EXPECT_TRUE(sink->texts().empty());

  // The same error without the expected flag does arrive, which shows that the silence above comes
  // from the flag and not from the sink.
  core::log::logErrorAsWarning(core::systemError(2, ERROR_LOCATION));
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].first, LogLevel::WARNING);
}

TEST_F(LoggerRegistryTest, ProducersRunOnlyWhenWanted) {
  auto sink = capture("sink", LogLevel::DEBUG);
  int calls = 0;
  // The sink stops at DEBUG, so a TRACE producer must not be called at all; its cost is saved
  // along with the line.
  core::log::logTraceAction([&](std::optional<LogMessageProperties>&) {
    ++calls;
    return std::string("never");
  });
  EXPECT_EQ(calls, 0);

  core::log::logDebugAction([&](std::optional<LogMessageProperties>& properties) {
    ++calls;
    // The producer receives an empty optional and may fill it; what it sets is rendered after the
    // text, here as "[n: 1]".
    EXPECT_FALSE(properties.has_value());
    properties = LogMessageProperties{{"n", 1}};
    return std::string("built");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sink->texts(), std::vector<std::string>{kTime + " [] DEBUG built [n: 1]\n"});

  // An empty producer does no harm while its level is unwanted, since it is never called. At a
  // wanted level the call throws, and that exception reaches the code that logs.
  EXPECT_NO_THROW(core::log::logTraceAction(core::log::MessageProducer()));
  EXPECT_THROW(core::log::logDebugAction(core::log::MessageProducer()), std::bad_function_call);
}

// Fails on its first write and accepts the later ones, so one test can see both the lost line and
// the recovery. Every refresh throws.
class ThrowingDestination : public core::log::ILogDestination {
 public:
  explicit ThrowingDestination(const std::string& id)
      : ILogDestination(id, LogLevel::TRACE, LogMessageFormatType::PRETTY, false) {}
  void refresh(const core::log::RefreshParams&) override { throw std::runtime_error("refresh"); }
  void writeLog(LogLevel, const std::string&) override {
    if (throwNext) {
      throwNext = false;
      throw std::runtime_error("write");
    }
  }
  bool throwNext = true;
};

// Destinations are served in the order a, b, c. "a" has the first line before "b" throws and ends
// up with two; "c" misses it and gets only the second.
TEST_F(LoggerRegistryTest, AThrowingDestinationCostsOnlyThatLine) {
  auto before = capture("a");
  core::log::addLogDestination(std::make_shared<ThrowingDestination>("b"));
  auto after = capture("c");
  EXPECT_NO_THROW(core::log::logErrorMessage("lost for c"));
  EXPECT_NO_THROW(core::log::logErrorMessage("reaches all"));
  EXPECT_EQ(before->texts().size(), 2u);
  EXPECT_EQ(after->texts(), std::vector<std::string>{kTime + " [] ERROR reaches all\n"});
  // Exceptions from refresh are held back from the caller as well.
  EXPECT_NO_THROW(core::log::refreshAllLogDestinations(unusedRefreshParams()));
}

// Logs a line of its own from inside writeLog whenever it is handed a line holding "relay".
class RelayingDestination : public core::log::ILogDestination {
 public:
  explicit RelayingDestination(const std::string& id)
      : ILogDestination(id, LogLevel::TRACE, LogMessageFormatType::PRETTY, false) {}
  void refresh(const core::log::RefreshParams&) override {}
  void writeLog(LogLevel, const std::string& message) override {
    // The nested line does not contain "relay", so the recursion ends after one level.
    if (message.find("relay") != std::string::npos)
      core::log::logWarningMessage("seen while writing");
  }
};

// Lines are formatted into buffers each thread keeps: a line logged while another is being
// written, lines after a very long one and both forms of one line must all come out whole.
TEST_F(LoggerRegistryTest, LinesStayWholeThroughTheThreadsBuffers) {
  // The relaying destination is served first. Its nested line is therefore delivered completely
  // before the outer one reaches the two captures, and a shared buffer overwritten in between
  // would damage the outer line.
  core::log::addLogDestination(std::make_shared<RelayingDestination>("a-relay"));
  auto pretty = capture("b-pretty");
  auto json = capture("c-json", LogLevel::TRACE, LogMessageFormatType::JSON);
  core::log::logInfoMessage("relay this");
  EXPECT_EQ(pretty->texts(), (std::vector<std::string>{kTime + " [] WARNING seen while writing\n",
                                                       kTime + " [] INFO relay this\n"}));
  // Index 0 holds the nested line, index 1 the outer one.
  ASSERT_EQ(json->texts().size(), 2u);
  EXPECT_EQ(
      json->texts()[1],
      R"({"time":")" + kTime + R"(","service":"","level":"INFO","message":"relay this"})" + "\n");

  pretty->clear();
  json->clear();
  // After 200 KiB of text, a buffer that was not reset properly would leave remains in the short
  // lines that follow.
  const std::string longText(200 * 1024, 'x');
  core::log::logInfoMessage(longText);
  core::log::logInfoMessage("short");
  // An empty message is still a line: the blank after the level stays, followed by the line feed.
  core::log::logInfoMessage("");
  EXPECT_EQ(pretty->texts(),
            (std::vector<std::string>{kTime + " [] INFO " + longText + "\n",
                                      kTime + " [] INFO short\n", kTime + " [] INFO \n"}));
  ASSERT_EQ(json->texts().size(), 3u);
  EXPECT_EQ(json->texts()[2],
            R"({"time":")" + kTime + R"(","service":"","level":"INFO","message":""})" + "\n");
}

TEST_F(LoggerRegistryTest, RefreshReachesDefaultAndSectionedDestinations) {
  auto a = capture("a");
  auto b = capture("b", LogLevel::TRACE, LogMessageFormatType::PRETTY, "sec");
  // One call refreshes each destination once, whether it is a default or belongs to a section.
  core::log::refreshAllLogDestinations(unusedRefreshParams());
  EXPECT_EQ(a->refreshes(), 1);
  EXPECT_EQ(b->refreshes(), 1);
}

TEST_F(LoggerRegistryTest, StderrLevelsAndSetLogLevel) {
  EXPECT_FALSE(core::log::hasStderrLogDestination());
  EXPECT_EQ(core::log::getStderrLogLevel(), LogLevel::OFF);

  auto stderrDestination = std::make_shared<core::log::StderrLogDestination>(
      "stderr", LogLevel::DEBUG, LogMessageFormatType::PRETTY, false);
  core::log::addLogDestination(stderrDestination);
  EXPECT_TRUE(core::log::hasStderrLogDestination());
  EXPECT_EQ(core::log::getStderrLogLevel(), LogLevel::DEBUG);

  // Lowering a destination's level never lowers the logger's maximum.
  core::log::setStderrLogLevel(LogLevel::ERROR);
  EXPECT_EQ(stderrDestination->getLogLevel(), LogLevel::ERROR);
  EXPECT_TRUE(core::log::isLogLevel(LogLevel::DEBUG));
  // Raising the level works the other way: TRACE is more detailed than the present maximum of
  // DEBUG, so the maximum has to follow.
  core::log::setStderrLogLevel(LogLevel::TRACE);
  EXPECT_TRUE(core::log::isLogLevel(LogLevel::TRACE));

  auto plain = capture("plain", LogLevel::ERROR);
  auto sectioned = capture("s", LogLevel::ERROR, LogMessageFormatType::PRETTY, "sec");
  // Unlike setStderrLogLevel, this changes every registered destination, sectioned ones included.
  core::log::setLogLevel(LogLevel::WARNING);
  EXPECT_EQ(plain->getLogLevel(), LogLevel::WARNING);
  EXPECT_EQ(sectioned->getLogLevel(), LogLevel::WARNING);
  EXPECT_EQ(stderrDestination->getLogLevel(), LogLevel::WARNING);
  core::log::removeLogDestination("stderr");
}

TEST_F(LoggerRegistryTest, WriteErrorToStringIsAPrettyErrorLine) {
  core::log::setProgramId("prog");
  Error error("system", 2, "No such; file", ErrorLocation("void f()", "f.cpp", 3));
  // No destination is registered: the line is returned instead of logged. The expected text uses
  // asString, so this checks the frame around the error and not how the error itself is rendered.
  EXPECT_EQ(core::log::writeErrorToString(error),
            kTime + " [prog] ERROR " + error.asString() + "\n");
  std::ostringstream os;
  core::log::writeErrorToString(error, os);
  // Two separate calls can be equal only because the clock is fixed.
  EXPECT_EQ(os.str(), core::log::writeErrorToString(error));
}

TEST_F(LoggerRegistryTest, FailedChecksLogAWarningAndReturn) {
  auto sink = capture("sink");
  // The number of the line directly below, where the first check stands; the second check is
  // expected one line further on. These three lines must stay together, because a line inserted
  // between them shifts the expected numbers.
  const long line = __LINE__ + 1;
  BOOST_ASSERT(false);
  BOOST_ASSERT_MSG(false, "m");
  // Called directly with a made-up location, so the complete line can be compared below. The
  // macros insert their own function and path, of which only parts are checked.
  core::assertionFailed("x > 0", "void caller()", "src/caller.cpp", 12);

  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& [level, text] : lines)
    EXPECT_EQ(level, LogLevel::WARNING);
  // Only the end of the path is compared, as what __FILE__ puts in front depends on how the
  // compiler was called.
  const std::string here = "shared_core/tests/LoggerTests.cpp:";
  EXPECT_NE(lines[0].second.find("WARNING ASSERTION FAILED: false; LOGGED FROM: "),
            std::string::npos);
  EXPECT_NE(lines[0].second.find(here + std::to_string(line) + "\n"), std::string::npos)
      << lines[0].second;
  // The test name is part of the class that the TEST_F macro generates, so it appears in the
  // function name of the location.
  EXPECT_NE(lines[0].second.find("FailedChecksLogAWarningAndReturn"), std::string::npos);
  EXPECT_NE(lines[1].second.find("WARNING ASSERTION FAILED: false - m; LOGGED FROM: "),
            std::string::npos);
  EXPECT_NE(lines[1].second.find(here + std::to_string(line + 1) + "\n"), std::string::npos);
  EXPECT_EQ(lines[2].second, kTime +
                                 " [] WARNING ASSERTION FAILED: x > 0; LOGGED FROM: void "
                                 "caller() src/caller.cpp:12\n");
}

TEST_F(LoggerRegistryTest, GetCauseWithoutCauseReportsAndReturnsSuccess) {
  auto sink = capture("sink");
  Error error = core::systemError(5, ERROR_LOCATION);
  // The failed check logs and returns, so the caller gets an error object that stands for success
  // instead of an exception.
  EXPECT_FALSE(error.getCause().isError());
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].first, LogLevel::WARNING);
  EXPECT_TRUE(sink->contains("ASSERTION FAILED: "));
  EXPECT_TRUE(sink->contains("getCause called on an error without a cause"));
  // The location names the place of the check inside the library, not this caller.
  EXPECT_TRUE(sink->contains("shared_core/src/Error.cpp:"));
}

// A type whose output operator throws, to make a conversion fail halfway. The operator is found
// through the namespace of its argument, so it has to stand beside the type.
struct Unprintable {};
std::ostream& operator<<(std::ostream&, const Unprintable&) {
  throw std::runtime_error("boom");
}

TEST_F(LoggerRegistryTest, FailedConversionIsLoggedWithItsLocation) {
  auto sink = capture("sink");
  // The exception does not leave the conversion: the caller gets an empty string, and the ERROR
  // line is the only trace of the failure.
  EXPECT_EQ(core::safe_convert::numberToString(Unprintable{}), "");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].first, LogLevel::ERROR);
  EXPECT_TRUE(sink->contains(" [] ERROR Unexpected exception: boom; LOGGED FROM: "));
  EXPECT_TRUE(sink->contains("numberToString"));
  EXPECT_TRUE(sink->contains("shared_core/SafeConvert.hpp:"));
}

}  // namespace
