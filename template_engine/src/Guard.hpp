// The guard of the C functions: a failure anywhere in their work ends it and becomes the
// error text the caller receives.

#ifndef TEMPLATE_ENGINE_GUARD_HPP
#define TEMPLATE_ENGINE_GUARD_HPP

#include <exception>
#include <string_view>

namespace template_engine {

inline constexpr const char* kUnknownError = "unknown error occurred while processing template";

// A NUL-ended copy in a block from malloc, which the caller releases with free.
char* newResult(std::string_view text) noexcept;

// A result copy of a failure's text; a failure without text gives kUnknownError.
char* errorResult(const char* text) noexcept;

// Runs `work`; NULL when it succeeded, else its error text as a result string. The texts are
// copied straight into the result, so that reporting a failure needs no further allocation
// that could fail in turn.
template <typename Work>
char* guardedError(Work&& work) noexcept {
  try {
    work();
    return nullptr;
  } catch (const std::exception& e) {
    return errorResult(e.what());
  } catch (...) {
    return errorResult(nullptr);
  }
}

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_GUARD_HPP
