// Error categories for Boost.Thread and Boost.Interprocess failures, which those libraries
// report as exceptions, so that they can become Boost error codes and then core::Errors.

#ifndef CORE_BOOST_ERRORS_HPP
#define CORE_BOOST_ERRORS_HPP

#include <boost/system/error_code.hpp>

namespace boost {

class thread_resource_error;

namespace interprocess {
class interprocess_exception;
}

namespace thread_error {

// Named "thread"; every value reads "Thread resource error".
class thread_error_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const boost::system::error_category& thread_category();

// Value 1 in the thread category; the exception itself is not inspected.
boost::system::error_code error_code_from(const boost::thread_resource_error& e);

}  // namespace thread_error

namespace interprocess {

// Named "interprocess"; messages by Boost.Interprocess's error kind.
class interprocess_error_category : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

const boost::system::error_category& interprocess_category();

// A system error (kind 1) gives the native error number in the system category; any other
// kind gives the kind's number in the interprocess category.
boost::system::error_code error_code_from(const boost::interprocess::interprocess_exception& e);

// The same from an error kind and a native error number.
boost::system::error_code error_code_from(int kind, int nativeError);

}  // namespace interprocess

}  // namespace boost

#endif  // CORE_BOOST_ERRORS_HPP
