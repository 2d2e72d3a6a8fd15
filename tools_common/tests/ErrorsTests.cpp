/*
 * Checks the message text that wrap builds and the rule by which errorIs matches an error to a
 * target. A wrapped error reads as the cause's text, a separator (": " when none is given) and the
 * added words, with the cause still attached. errorIs compares name and code, first on the error
 * and then on its direct cause, so the table builds its rows from errors wrapped once and twice.
 */
#include <tools_common/Errors.hpp>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace tools {
namespace {

// A stand-in for a catalogue value of a tools library: its message is its kind.
const core::Error kNotFound("example", 9, "notFound", core::ErrorLocation());
// Shares its name with kNotFound and differs in code, so a match on the name alone would fail the
// "another value" row.
const core::Error kConflict("example", 10, "conflict", core::ErrorLocation());

TEST(Wrap, MessageStartsWithTheCauseTextAndKeepsTheCause) {
  core::Error wrapped = wrap(kNotFound, "schema not found", ERROR_LOCATION);
  EXPECT_TRUE(wrapped.isError());
  EXPECT_EQ(wrapped.getMessage(), "notFound: schema not found");
  EXPECT_EQ(errorText(wrapped), "notFound: schema not found");
  ASSERT_TRUE(wrapped.hasCause());
  EXPECT_EQ(wrapped.getCause().getMessage(), "notFound");
  EXPECT_EQ(wrapped.getName(), kWrappedErrorName);
  EXPECT_GT(wrapped.getLocation().getLine(), 0);

  // Wrapping a wrapper prefixes the whole text again.
  core::Error twice = wrap(wrapped, "while loading", ERROR_LOCATION);
  EXPECT_EQ(twice.getMessage(), "notFound: schema not found: while loading");

  // Another separator changes only the text between the cause and the rest.
  core::Error comma = wrap(kNotFound, ", ", "value is odd", ERROR_LOCATION);
  EXPECT_EQ(comma.getMessage(), "notFound, value is odd");
  EXPECT_TRUE(errorIs(comma, kNotFound));
}

TEST(Wrap, CauseWithoutMessageShowsItsName) {
  // Built from a name and a code with no message, so the text to prefix falls back to the name.
  core::Error bare("bare", 3, core::ErrorLocation());
  EXPECT_EQ(wrap(bare, "x", ERROR_LOCATION).getMessage(), "bare: x");
  // The expected text comes from systemErrorMessage because the wording for ENOENT depends on the
  // platform.
  core::Error system = core::systemError(ENOENT, ERROR_LOCATION);
  EXPECT_EQ(wrap(system, "reading the file", ERROR_LOCATION).getMessage(),
            core::systemErrorMessage(ENOENT) + ": reading the file");
}

TEST(ErrorIs, OnlyTheErrorAndItsDirectCause) {
  const core::Error once = wrap(kNotFound, "schema not found", ERROR_LOCATION);
  // The direct cause here is another wrapper, so kNotFound sits two levels down, out of reach of
  // errorIs.
  const core::Error twice = wrap(once, "again", ERROR_LOCATION);
  // A copy with another message and location is still the same kind.
  const core::Error sameKind("example", 9, "other text", ERROR_LOCATION);
  struct Case {
    const char* name;
    core::Error error;
    core::Error target;
    bool expected;
  } cases[] = {
      {"the value itself", kNotFound, kNotFound, true},
      {"same name and code", sameKind, kNotFound, true},
      {"wrapped once", once, kNotFound, true},
      {"wrapped twice", twice, kNotFound, false},
      {"another value", kConflict, kNotFound, false},
      {"another value wrapped", wrap(kConflict, "x", ERROR_LOCATION), kNotFound, false},
      {"same code, other name", core::Error("other", 9, "notFound", ERROR_LOCATION), kNotFound,
       false},
      {"success", core::Success(), kNotFound, false},
      {"success as target", kNotFound, core::Success(), false},
  };
  // The row name is streamed so that a failure tells which case broke.
  for (const auto& c : cases)
    EXPECT_EQ(errorIs(c.error, c.target), c.expected) << c.name;
}

}  // namespace
}  // namespace tools
