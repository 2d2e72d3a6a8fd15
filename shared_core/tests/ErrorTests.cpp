/*
 * Pins down the behaviour of Error, ErrorLocation and Result, and of the functions that build
 * errors from errno values, standard codes and Boost codes. Expected texts are spelled out in
 * full, which works because here() supplies a fixed function and file; messages of the C library
 * are read through libcText() instead. Equality of two errors looks at code and name, so an
 * EXPECT_EQ between errors says nothing of their messages, properties or causes, and tests that
 * care for those check them separately. No state is shared between tests.
 */
#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

namespace core {
namespace {

// The C library's own text, read at run time: it differs between libc versions.
std::string libcText(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof(buffer));
  // The conversion to std::string copies the text before buffer goes out of scope, whichever of
  // the two places it points to.
  return text;
}

ErrorLocation here(std::int64_t line = 10) {
  return ErrorLocation("void f()", "shared_core/src/F.cpp", line);
}

TEST(ErrorLocation, TextAndPresence) {
  EXPECT_EQ(here(12).asString(), "void f() shared_core/src/F.cpp:12");
  // The separators stay when function and file are empty. This is also where the double space
  // after OCCURRED AT comes from in SummaryAndFullText.
  EXPECT_EQ(ErrorLocation().asString(), " :0");
  // The line number alone decides: function and file are filled in for all three, yet 0 and -3
  // count as no location.
  EXPECT_TRUE(here(1).hasLocation());
  EXPECT_FALSE(here(0).hasLocation());
  EXPECT_FALSE(here(-3).hasLocation());

  std::ostringstream os;
  os << here(7);
  EXPECT_EQ(os.str(), "void f() shared_core/src/F.cpp:7");
}

TEST(ErrorLocation, MovedFromReadsAsEmpty) {
  ErrorLocation a = here(5);
  ErrorLocation b(std::move(a));
  EXPECT_EQ(b, here(5));
  // More is promised than the usual valid but unspecified state. A plain member move would leave
  // the line at 5, so it has to be reset.
  EXPECT_EQ(a, ErrorLocation());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(a.hasLocation());
}

// Paths a compiler cache made relative to the build directory still name the file from the
// top of the tree; other paths are kept as given.
TEST(ErrorLocation, FileRelativeToTheTree) {
  // Leading "../" steps are dropped, however many: two in the first case, one in the second. A
  // step further in, an absolute path and a name that merely starts with two dots stay whole.
  const std::pair<const char*, const char*> cases[] = {
      {"../../shared_core/src/Error.cpp", "shared_core/src/Error.cpp"},
      {"../x.cpp", "x.cpp"},
      {"shared_core/src/Error.cpp", "shared_core/src/Error.cpp"},
      {"a/../b.cpp", "a/../b.cpp"},
      {"/abs/../x.cpp", "/abs/../x.cpp"},
      {"..x.cpp", "..x.cpp"},
  };
  for (const auto& [given, expected] : cases)
    EXPECT_EQ(ErrorLocation("f", given, 1).getFile(), expected) << given;
  // Null has to be caught before it reaches a std::string, for which it is undefined behaviour.
  EXPECT_EQ(ErrorLocation("f", nullptr, 1).getFile(), "");
}

TEST(ErrorLocation, MacroRecordsThisSite) {
  ErrorLocation location = ERROR_LOCATION;
  EXPECT_EQ(location.getFile(), "shared_core/tests/ErrorTests.cpp");
  // TEST puts this code into a method called TestBody(). The rest of the recorded name depends on
  // the compiler, hence the search.
  EXPECT_NE(location.getFunction().find("TestBody"), std::string::npos);
  EXPECT_GT(location.getLine(), 0);
}

TEST(Error, SuccessValues) {
  Error empty;
  Success success;
  Error zero("anything", 0, "msg", here());
  for (const Error* e : std::vector<const Error*>{&empty, &success, &zero}) {
    EXPECT_FALSE(e->isError());
    EXPECT_FALSE(static_cast<bool>(*e));
    EXPECT_TRUE(!*e);
    // Two successes are equal whatever their names: zero is called "anything" and has a message,
    // but its code is 0.
    EXPECT_EQ(*e, Success());
  }
}

TEST(Error, HandleWithoutBodyIsSuccessWithCodeZero) {
  Error moved("n", 3, here());
  Error target(std::move(moved));
  // The moved-from handle has no body; it counts as success and a query gives it one.
  EXPECT_FALSE(moved.isError());  // NOLINT(bugprone-use-after-move)
  // Name and code 3 went to target with the body. isError() is asked first on purpose, since a
  // query such as this one ends the state without a body.
  EXPECT_EQ(moved.getCode(), 0);
  EXPECT_EQ(moved.getName(), "");
  EXPECT_EQ(moved, Success());
}

TEST(Error, EqualityIsByCodeAndName) {
  Error a("system", 2, "one", here(1));
  Error b("system", 2, "two", here(2));
  b.addProperty("p", "v");
  // Message, location and properties differ here and do not count. The next two lines change just
  // the name, then just the code.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Error("other", 2, here()));
  EXPECT_NE(a, Error("system", 3, here()));
  EXPECT_NE(a, Success());
  EXPECT_NE(Success(), a);
  // Name and code are fixed for unknown errors, so any two of them compare equal.
  EXPECT_EQ(unknownError("x", here()), unknownError("y", here()));
}

TEST(Error, SummaryAndFullText) {
  Error e("system", 2, "M", here(42));
  e.addProperty("path", "P");
  EXPECT_EQ(e.getSummary(), "system error 2 (M) [path: P]");
  EXPECT_EQ(e.asString(),
            "system error 2 (M) [path: P]; OCCURRED AT void f() shared_core/src/F.cpp:42");

  Error noMessage("x", -5, ErrorLocation());
  // An empty message keeps its parentheses, while an empty property list leaves no brackets.
  EXPECT_EQ(noMessage.getSummary(), "x error -5 ()");
  EXPECT_EQ(noMessage.asString(), "x error -5 (); OCCURRED AT  :0");

  std::ostringstream os;
  os << e;
  EXPECT_EQ(os.str(), e.asString());
}

TEST(Error, SemicolonsOnlySeparateParts) {
  Error e("n", 1, "a;b", ErrorLocation("f;g", "h.cpp", 3));
  e.addProperty("k;", "v;");
  EXPECT_EQ(e.getSummary(), "n error 1 (a;b) [k;: v;]");
  // "; " separates the parts of the full text, so semicolons inside a part turn into spaces to
  // keep it splittable. The summary has no such parts and keeps them.
  EXPECT_EQ(e.asString(), "n error 1 (a b) [k : v ]; OCCURRED AT f g h.cpp:3");
}

TEST(Error, CauseChainOutermostFirst) {
  Error inner("i", 1, "in;ner", here(1));
  Error middle("m", 2, "middle", inner, here(2));
  Error outer("o", 3, middle, here(3));
  ASSERT_TRUE(outer.hasCause());
  EXPECT_EQ(outer.getCause(), middle);
  EXPECT_EQ(outer.getCause().getCause(), inner);
  EXPECT_FALSE(inner.hasCause());
  EXPECT_EQ(outer.asString(),
            "o error 3 (); OCCURRED AT void f() shared_core/src/F.cpp:3"
            "; CAUSED BY: m error 2 (middle); OCCURRED AT void f() shared_core/src/F.cpp:2"
            "; CAUSED BY: i error 1 (in ner); OCCURRED AT void f() shared_core/src/F.cpp:1");
}

TEST(Error, GetCauseWithoutCauseDoesNotCrash) {
  Error e("n", 1, here());
  EXPECT_FALSE(e.getCause().isError());
}

TEST(Error, RepeatedPropertyNames) {
  Error e("n", 1, here());
  e.addProperty("k", "first");
  e.addProperty("k", "second");
  EXPECT_EQ(e.getProperty("k"), "first");
  EXPECT_EQ(e.getProperty("K"), "");
  // Adding appends without looking for the name; reading gives the first match, with case
  // counting, and an empty string when there is none.
  EXPECT_EQ(e.getSummary(), "n error 1 () [k: first, k: second]");

  // Updating changes the first "k" and leaves the second; a name not yet present is appended.
  e.addOrUpdateProperty("k", "changed");
  e.addOrUpdateProperty("new", 17);
  e.addOrUpdateProperty("neg", -4);
  Error::Properties expected = {{"k", "changed"}, {"k", "second"}, {"new", "17"}, {"neg", "-4"}};
  EXPECT_EQ(e.getProperties(), expected);
}

// The message comes first, then the "category" property, then the name. getDescription() reads its
// own property, and without it gives "Name" or, where there is a message, "Msg".
TEST(Error, MessageCategoryAndDescriptionFallbacks) {
  Error e("Name", 1, here());
  EXPECT_EQ(e.getMessageOrCategory(), "Name");
  EXPECT_EQ(e.getDescription(), "Name");
  e.addProperty("category", "Cat");
  EXPECT_EQ(e.getMessageOrCategory(), "Cat");
  e.addProperty("description", "Desc");
  EXPECT_EQ(e.getDescription(), "Desc");

  Error withMessage("Name", 1, "Msg", here());
  withMessage.addProperty("category", "Cat");
  EXPECT_EQ(withMessage.getMessageOrCategory(), "Msg");
  EXPECT_EQ(withMessage.getDescription(), "Msg");
}

TEST(Error, CopyOnWriteKeepsOriginalsApart) {
  Error original("n", 1, here());
  original.addProperty("a", "1");
  Error copy = original;
  copy.addProperty("b", "2");
  // Both directions are tried: the copy wrote first, now the original does, and the copy must
  // still read a as "1".
  original.addOrUpdateProperty("a", "changed");
  EXPECT_EQ(original.getProperties(), (Error::Properties{{"a", "changed"}}));
  EXPECT_EQ(copy.getProperties(), (Error::Properties{{"a", "1"}, {"b", "2"}}));

  Error assigned;
  assigned = copy;
  assigned.addProperty("c", "3");
  EXPECT_EQ(copy.getProperties().size(), 2u);
  EXPECT_EQ(assigned.getProperties().size(), 3u);
}

TEST(Error, ExpectedMarkReachesLaterCopies) {
  Error e("n", 1, here());
  EXPECT_FALSE(e.isExpected());
  // Set before the copy is made; nothing is said here about copies taken earlier.
  e.setExpected();
  Error copy = e;
  EXPECT_TRUE(e.isExpected());
  EXPECT_TRUE(copy.isExpected());
  copy.addProperty("k", "v");  // the clone keeps the mark
  EXPECT_TRUE(copy.isExpected());
}

TEST(SystemError, FromErrno) {
  Error e = systemError(ENOENT, "d", here());
  EXPECT_EQ(e.getName(), "system");
  EXPECT_EQ(e.getCode(), 2);
  EXPECT_EQ(e.getMessage(), libcText(ENOENT));
  EXPECT_EQ(e.getProperties(), (Error::Properties{{"description", "d"}}));

  Error zero = systemError(0, here());
  EXPECT_FALSE(zero.isError());
  // A zero errno is a success that still carries its name.
  EXPECT_EQ(zero.getName(), "system");

  Error withCause = systemError(EACCES, "desc", e, here());
  EXPECT_EQ(withCause.getCode(), EACCES);
  EXPECT_EQ(withCause.getCause(), e);
  EXPECT_EQ(withCause.getProperty("description"), "desc");

  EXPECT_EQ(systemError(EIO, e, here()).getCause(), e);
}

TEST(SystemError, UnknownErrnoUsesLibraryText) {
  EXPECT_EQ(systemErrorMessage(123456), libcText(123456));
  EXPECT_EQ(systemError(123456, here()).getMessage(), libcText(123456));
}

TEST(SystemError, SystemCallAndUnknown) {
  Error e = systemCallError("read", EINTR, here());
  EXPECT_EQ(e.getName(), "system");
  EXPECT_EQ(e.getCode(), EINTR);
  EXPECT_EQ(e.getMessage(), "read: " + libcText(EINTR));
  EXPECT_EQ(systemCallError("inotify_add_watch", ENOSPC, "no watches", here()).getMessage(),
            "inotify_add_watch: no watches");

  Error unknown = unknownError("what happened", here());
  EXPECT_EQ(unknown.getName(), "UnknownError");
  EXPECT_EQ(unknown.getCode(), 1);
  EXPECT_EQ(unknown.getMessage(), "what happened");
  EXPECT_TRUE(unknownError("w", e, here()).hasCause());
}

TEST(SystemError, FromStandardCodesAndExceptions) {
  std::error_code code(EPERM, std::system_category());
  Error e = systemError(code, "desc", here());
  EXPECT_EQ(e.getName(), "system");
  EXPECT_EQ(e.getCode(), EPERM);
  EXPECT_EQ(e.getMessage(), code.message());
  EXPECT_EQ(e.getProperty("description"), "desc");

  std::system_error ex(code, "opening");
  Error fromException = systemError(ex, here());
  EXPECT_EQ(fromException.getCode(), EPERM);
  // what() joins "opening" with the text of the code, so this message is longer than
  // code.message().
  EXPECT_EQ(fromException.getMessage(), ex.what());
  EXPECT_EQ(systemError(ex, "d", e, here()).getCause(), e);
  EXPECT_EQ(systemError(code, e, here()).getCause(), e);

  // errc values belong to the generic category, and the error takes its name from the category.
  Error generic = systemError(std::make_error_code(std::errc::invalid_argument), here());
  EXPECT_EQ(generic.getName(), "generic");
}

TEST(SystemError, BoostCodesAndConditions) {
  boost::system::error_code ec(EACCES, boost::system::system_category());
  Error e(ec, here());
  EXPECT_EQ(e.getName(), "system");
  EXPECT_EQ(e.getCode(), EACCES);
  EXPECT_EQ(e.getMessage(), libcText(EACCES));
  EXPECT_TRUE(e == ec);
  EXPECT_FALSE(e != ec);
  // Value and category must both match: this line differs in the value, the next in the category.
  EXPECT_FALSE(e == boost::system::error_code(EPERM, boost::system::system_category()));
  EXPECT_FALSE(e == boost::system::error_code(EACCES, boost::system::generic_category()));
  EXPECT_EQ(Error(ec, "mine", here()).getMessage(), "mine");

  EXPECT_TRUE(Success() == boost::system::error_code());
  EXPECT_FALSE(Success() == ec);

  boost::system::error_condition noCategory;
  Error fromCondition(noCategory, here());
  EXPECT_EQ(fromCondition.getName(), "generic");
  EXPECT_FALSE(fromCondition.isError());

  boost::system::error_condition condition(ENOENT, boost::system::generic_category());
  Error c(condition, e, here());
  EXPECT_EQ(c.getName(), "generic");
  EXPECT_EQ(c.getMessage(), libcText(ENOENT));
  EXPECT_EQ(c.getCause(), e);
}

Result<int> half(int value) {
  // Compared with 0 and not 1 because -3 % 2 is -1 in C++.
  if (value % 2 != 0)
    return unexpected(Error("generic", EINVAL, "odd", ERROR_LOCATION));
  return value / 2;
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  Result<int> bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().getMessage(), "odd");
}

}  // namespace
}  // namespace core
