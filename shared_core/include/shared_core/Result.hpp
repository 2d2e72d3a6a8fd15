// A value or the error that prevented it.

#ifndef SHARED_CORE_RESULT_HPP
#define SHARED_CORE_RESULT_HPP

#include <utility>

#include <tl/expected.hpp>

#include <shared_core/Error.hpp>

namespace core {

// tl::expected with the error fixed to core::Error. A class of its own rather than an alias so
// that, like Error, a returned result cannot be dropped silently: a result dropped on purpose
// goes through core::ignore with the reason that is safe.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;

  Result() = default;
  // What tl::expected's own operations (map and the like) give back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Wraps an error for returning it from a function that returns a Result.
inline tl::unexpected<Error> unexpected(const Error& error) {
  return tl::unexpected<Error>(error);
}

}  // namespace core

#endif  // SHARED_CORE_RESULT_HPP
