/*
 * Checks how Boost thread and interprocess failures turn into error codes, and how Error then
 * shows their name, code and message. Thread failures share a single code and text, while
 * interprocess failures keep their kind unless they wrap a native system error, in which case the
 * system category takes over.
 */
#include <core/BoostErrors.hpp>

#include <cerrno>

#include <gtest/gtest.h>
#include <boost/interprocess/exceptions.hpp>
#include <boost/thread/exceptions.hpp>

#include <shared_core/Error.hpp>

namespace core {
namespace {

TEST(BoostErrors, ThreadCategory) {
  // The native EAGAIN does not come through: the resulting code is 1 in the "thread" category.
  boost::thread_resource_error failure(EAGAIN, "cannot create thread");
  Error e(boost::thread_error::error_code_from(failure), ERROR_LOCATION);
  EXPECT_EQ(e.getName(), "thread");
  EXPECT_EQ(e.getCode(), 1);
  EXPECT_EQ(e.getMessage(), "Thread resource error");

  const auto& category = boost::thread_error::thread_category();
  // Both calls must return the same object, since categories are told apart by identity and a
  // second instance could make equal codes compare unequal.
  EXPECT_EQ(&category, &boost::thread_error::thread_category());
  // The message does not depend on the value, not even for 0 or a negative one.
  for (int value : {0, 1, 7, -1})
    EXPECT_EQ(category.message(value), "Thread resource error") << value;
}

TEST(BoostErrors, InterprocessMessages) {
  const auto& category = boost::interprocess::interprocess_category();
  EXPECT_STREQ(category.name(), "interprocess");
  // The rows sample the known kinds; 20 and -1 lie outside them and fall back to the unknown text.
  struct Case {
    int value;
    const char* message;
  } cases[] = {
      {0, "No error"},
      {1, "System error"},
      {7, "Not found error"},
      {9, "Already exists error"},
      {13, "Out of memory error"},
      {19, "Corrupted error"},
      {20, "Unknown error"},
      {-1, "Unknown error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(category.message(c.value), c.message) << c.value;
}

TEST(BoostErrors, InterprocessCodes) {
  // Kind 1 is the general system error, so the native code given with it is used instead: the
  // result is EACCES, 13, in Boost's system category.
  auto systemKind = boost::interprocess::error_code_from(1, EACCES);
  EXPECT_EQ(systemKind.value(), 13);
  EXPECT_EQ(&systemKind.category(), &boost::system::system_category());
  Error e(systemKind, ERROR_LOCATION);
  EXPECT_EQ(e.getMessage(), systemErrorMessage(EACCES));

  // An exception whose native error has no kind of its own is a system error.
  boost::interprocess::interprocess_exception fromNative(
      boost::interprocess::error_info(static_cast<boost::interprocess::native_error_t>(EPERM)));
  auto native = boost::interprocess::error_code_from(fromNative);
  EXPECT_EQ(native.value(), EPERM);
  EXPECT_EQ(&native.category(), &boost::system::system_category());

  // A kind of its own stays in the interprocess category, so the code is 7 and not an errno value.
  boost::interprocess::interprocess_exception notFound{
      boost::interprocess::error_info(boost::interprocess::not_found_error)};
  Error kind(boost::interprocess::error_code_from(notFound), ERROR_LOCATION);
  EXPECT_EQ(kind.getName(), "interprocess");
  EXPECT_EQ(kind.getCode(), 7);
  EXPECT_EQ(kind.getMessage(), "Not found error");
}

}  // namespace
}  // namespace core
