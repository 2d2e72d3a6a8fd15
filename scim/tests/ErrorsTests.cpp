/*
 * Pins the catalogue of SCIM errors and how an error is classified: each entry's name, code,
 * status and type text, what is left of its kind after wrapping, and how a foreign error is
 * treated.
 */
#include <scim/schema/Errors.hpp>

#include <string>

#include <gtest/gtest.h>

#include <tools_common/Errors.hpp>

namespace scim::spec {
namespace {

TEST(EngineErrors, Catalogue) {
  struct Case {
    const core::Error& error;
    int code;
    int status;
    std::string type;
  } cases[] = {
      {ErrInvalidFilter, 1, 400, "invalidFilter"}, {ErrTooMany, 2, 400, "tooMany"},
      {ErrUniqueness, 3, 409, "uniqueness"},       {ErrMutability, 4, 400, "mutability"},
      {ErrInvalidSyntax, 5, 400, "invalidSyntax"}, {ErrInvalidPath, 6, 400, "invalidPath"},
      {ErrNoTarget, 7, 400, "noTarget"},           {ErrInvalidValue, 8, 400, "invalidValue"},
      {ErrNotFound, 9, 404, "notFound"},           {ErrConflict, 10, 412, "conflict"},
      {ErrInternal, 11, 500, "internal"},          {ErrUnavailable, 12, 503, "unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.getName(), "scim") << c.type;
    EXPECT_EQ(c.error.getCode(), c.code) << c.type;
    EXPECT_EQ(c.error.getMessage(), c.type);
    EXPECT_EQ(tools::errorText(c.error), c.type);
    EXPECT_EQ(errorStatus(c.error), c.status) << c.type;
    EXPECT_EQ(errorType(c.error), c.type);
    EXPECT_TRUE(isCatalogueError(c.error)) << c.type;
  }
}

// Wrapping puts the new text after the kind, and errorIs sees through one layer: "schema not
// found" still matches ErrNotFound, but once "while reading" is added the match is gone. Code that
// branches on the kind must do so before a second wrap.
TEST(EngineErrors, WrappingOnceKeepsTheKindTwiceLosesIt) {
  core::Error once = tools::wrap(ErrNotFound, "schema not found", ERROR_LOCATION);
  EXPECT_EQ(tools::errorText(once), "notFound: schema not found");
  EXPECT_TRUE(tools::errorIs(once, ErrNotFound));
  EXPECT_FALSE(tools::errorIs(once, ErrConflict));
  EXPECT_FALSE(isCatalogueError(once));

  core::Error twice = tools::wrap(once, "while reading", ERROR_LOCATION);
  EXPECT_FALSE(tools::errorIs(twice, ErrNotFound));
}

TEST(EngineErrors, OtherErrorsCountAsInternal) {
  // Code 9 is also ErrNotFound's, yet the status here is 500 and not 404, so the code by itself
  // does not decide membership.
  core::Error other("json-parse", 9, "not a catalogue value", ERROR_LOCATION);
  EXPECT_FALSE(isCatalogueError(other));
  EXPECT_EQ(errorStatus(other), 500);
  EXPECT_EQ(errorType(other), "internal");
  EXPECT_FALSE(isCatalogueError(core::Success()));
}

}  // namespace
}  // namespace scim::spec
