#include <core/BoostErrors.hpp>

#include <array>

#include <boost/interprocess/exceptions.hpp>
#include <boost/thread/exceptions.hpp>

namespace boost {

namespace thread_error {

const char* thread_error_category::name() const noexcept {
  return "thread";
}

std::string thread_error_category::message(int) const {
  return "Thread resource error";
}

const boost::system::error_category& thread_category() {
  static const thread_error_category instance;
  return instance;
}

boost::system::error_code error_code_from(const boost::thread_resource_error&) {
  return boost::system::error_code(1, thread_category());
}

}  // namespace thread_error

namespace interprocess {

const char* interprocess_error_category::name() const noexcept {
  return "interprocess";
}

std::string interprocess_error_category::message(int value) const {
  static const std::array<const char*, 20> messages = {"No error",
                                                       "System error",
                                                       "Library generated error",
                                                       "Security error",
                                                       "Read only error",
                                                       "IO error",
                                                       "Path error",
                                                       "Not found error",
                                                       "Busy error",
                                                       "Already exists error",
                                                       "Not empty error",
                                                       "Is directory error",
                                                       "Out of space error",
                                                       "Out of memory error",
                                                       "Out of resource error",
                                                       "Lock error",
                                                       "Sem error",
                                                       "Mode error",
                                                       "Size error",
                                                       "Corrupted error"};
  if (value < 0 || static_cast<std::size_t>(value) >= messages.size())
    return "Unknown error";
  return messages[static_cast<std::size_t>(value)];
}

const boost::system::error_category& interprocess_category() {
  static const interprocess_error_category instance;
  return instance;
}

boost::system::error_code error_code_from(const boost::interprocess::interprocess_exception& e) {
  return error_code_from(static_cast<int>(e.get_error_code()), e.get_native_error());
}

boost::system::error_code error_code_from(int kind, int nativeError) {
  if (kind == boost::interprocess::system_error)
    return boost::system::error_code(nativeError, boost::system::system_category());
  return boost::system::error_code(kind, interprocess_category());
}

}  // namespace interprocess

}  // namespace boost
