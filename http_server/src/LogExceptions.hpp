// How the server and its connections log an exception that escapes one of their steps:
// a system error as the error it carries, any other standard exception as "Unexpected
// exception: " with its text, anything else as "Unknown exception". Nothing more is done.

#ifndef HTTP_SERVER_LOG_EXCEPTIONS_HPP
#define HTTP_SERVER_LOG_EXCEPTIONS_HPP

#include <exception>
#include <string>
#include <system_error>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

// Follows a try block.
#define VX_LOG_EXCEPTIONS                                                          \
  catch (const std::system_error& e) {                                             \
    ::core::log::logError(::core::systemError(e, ERROR_LOCATION));                 \
  }                                                                                \
  catch (const std::exception& e) {                                                \
    ::core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), \
                                 ERROR_LOCATION);                                  \
  }                                                                                \
  catch (...) {                                                                    \
    ::core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);             \
  }

#endif  // HTTP_SERVER_LOG_EXCEPTIONS_HPP
