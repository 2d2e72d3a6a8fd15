// A finding about a posted or stored value, attached to the field or section it concerns.
#ifndef PANNET_VALIDATION_ERRORS_HPP
#define PANNET_VALIDATION_ERRORS_HPP

#include <string>

namespace pannet::values::validation_errors {

using ErrorLevel = std::string;
using ErrorType = std::string;

// Levels: an "error" fails an update, a "warning" does not.
inline const ErrorLevel Error = "error";
inline const ErrorLevel Warning = "warning";

inline const ErrorType Any = "any";
inline const ErrorType VersionMismatch = "version_mismatch";
inline const ErrorType Constraint = "constraint";
inline const ErrorType UnrecognizedKey = "unrecognized_key";
inline const ErrorType DuplicateKey = "duplicate_key";
inline const ErrorType InvalidType = "invalid_type";
inline const ErrorType InvalidKey = "invalid_key";
inline const ErrorType LauncherGeneric = "launcher_generic";
inline const ErrorType LauncherLoad = "launcher_load";
inline const ErrorType LauncherValidate = "launcher_validate";
inline const ErrorType LauncherSave = "launcher_save";

struct ValidationError {
  ErrorLevel Level;
  ErrorType Type;
  std::string Message;
  bool operator==(const ValidationError&) const = default;
};

}  // namespace pannet::values::validation_errors

#endif  // PANNET_VALIDATION_ERRORS_HPP
