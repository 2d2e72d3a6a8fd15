// What the listeners' set-up code shares: a descriptor closed unless released, and the error of
// a system call made for a named listener.

#ifndef HTTP_SERVER_DESCRIPTOR_HPP
#define HTTP_SERVER_DESCRIPTOR_HPP

#include <unistd.h>

#include <cstring>
#include <string>

#include <shared_core/Error.hpp>

namespace core::http {

// Closes the descriptor unless it is released.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0)
      ::close(fd);
  }
  int release() {
    const int released = fd;
    fd = -1;
    return released;
  }
};

// "<what>: <reason>" with the system's error number `code`; the reason is the system's text
// for it unless given.
inline Error systemFailure(const std::string& what, int code, const std::string& reason,
                           const ErrorLocation& location) {
  return Error(boost::system::error_code(code, boost::system::system_category()),
               what + ": " + reason, location);
}

inline Error systemFailure(const std::string& what, int code, const ErrorLocation& location) {
  return systemFailure(what, code, std::strerror(code), location);
}

}  // namespace core::http

#endif  // HTTP_SERVER_DESCRIPTOR_HPP
