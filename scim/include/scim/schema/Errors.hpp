// The engine's error catalogue: twelve process-wide values of the error category "scim".
//
// Every engine failure wraps exactly one of them once (tools::wrap, "%w: ..."); callers tell
// the kind with tools::errorIs, never by the text. The message of each value is its SCIM
// error type, and its HTTP status and type are looked up from its code.

#ifndef SCIM_SPEC_ERRORS_HPP
#define SCIM_SPEC_ERRORS_HPP

#include <string_view>

#include <shared_core/Error.hpp>

namespace scim::spec {

// The error category (name) of the catalogue values.
inline constexpr const char* kErrorCategory = "scim";

// The catalogue value with a code from 1 to 12; any other code stops the process.
core::Error catalogueError(int code);

inline const core::Error ErrInvalidFilter = catalogueError(1);
inline const core::Error ErrTooMany = catalogueError(2);
inline const core::Error ErrUniqueness = catalogueError(3);
inline const core::Error ErrMutability = catalogueError(4);
inline const core::Error ErrInvalidSyntax = catalogueError(5);
inline const core::Error ErrInvalidPath = catalogueError(6);
inline const core::Error ErrNoTarget = catalogueError(7);
inline const core::Error ErrInvalidValue = catalogueError(8);
inline const core::Error ErrNotFound = catalogueError(9);
inline const core::Error ErrConflict = catalogueError(10);
inline const core::Error ErrInternal = catalogueError(11);
// The store cannot be reached for now (the request may succeed later): 503.
inline const core::Error ErrUnavailable = catalogueError(12);

// Whether the error has the name and code of a catalogue value (not what it wraps).
bool isCatalogueError(const core::Error& error);

// The HTTP status and SCIM error type of a catalogue value; for any other error those of
// ErrInternal (500, "internal").
int errorStatus(const core::Error& error);
std::string_view errorType(const core::Error& error);

}  // namespace scim::spec

#endif  // SCIM_SPEC_ERRORS_HPP
