// Error wrapping for the tools: a failure wraps exactly one cause behind a message that starts
// with the cause's text, and callers classify it by the cause, never by its text.

#ifndef TOOLS_COMMON_ERRORS_HPP
#define TOOLS_COMMON_ERRORS_HPP

#include <string>

#include <shared_core/Error.hpp>

namespace tools {

// Name and code of every error made by `wrap`. No error that a caller classifies by (the
// catalogue values of the tools' libraries) carries them, so a wrapper is never taken for
// the error it wraps.
inline constexpr const char* kWrappedErrorName = "wrapped";
inline constexpr int kWrappedErrorCode = 1;

// Name and code of the tools' plain errors (a message and nothing to classify them by).
inline constexpr const char* kToolErrorName = "tool";
inline constexpr int kToolErrorCode = 2;

// A plain error with the message.
core::Error newError(const std::string& message, const core::ErrorLocation& location);

// The text an error shows in a wrapper: its message, or its name when it has none.
std::string errorText(const core::Error& error);

// A new error whose message is the cause's text, ": " and `rest`, with the cause attached.
// `wrap(ErrNotFound, "schema not found", ...)` reads "notFound: schema not found".
core::Error wrap(const core::Error& cause, const std::string& rest,
                 const core::ErrorLocation& location);
// The same with another separator than ": ", for the few messages written "%w, ...".
core::Error wrap(const core::Error& cause, const std::string& separator, const std::string& rest,
                 const core::ErrorLocation& location);

// A wrapper of the same kind as `wrap` makes, for messages written "<prefix>%w": its
// message is `prefix` followed by the cause's text.
core::Error wrapAfter(const std::string& prefix, const core::Error& cause,
                      const core::ErrorLocation& location);

// True when `error` itself, or the cause it wraps directly, has the target's name and code.
// Causes further down are not looked at: a value wrapped twice no longer counts as it.
// A success matches nothing.
bool errorIs(const core::Error& error, const core::Error& target);

}  // namespace tools

#endif  // TOOLS_COMMON_ERRORS_HPP
