// A value or the error that prevented it.

#ifndef SHARED_CORE_RESULT_HPP
#define SHARED_CORE_RESULT_HPP

#include <tl/expected.hpp>

#include <shared_core/Error.hpp>

namespace core {

template <typename T>
using Result = tl::expected<T, Error>;

// Wraps an error for returning it from a function that returns a Result.
inline tl::unexpected<Error> unexpected(const Error& error) {
  return tl::unexpected<Error>(error);
}

}  // namespace core

#endif  // SHARED_CORE_RESULT_HPP
