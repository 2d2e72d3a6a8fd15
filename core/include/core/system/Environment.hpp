// Environment lists for child processes, PATH editing, and the start-up helpers of every
// program (exit statuses, random ids, logging at a numeric level). The process environment
// itself and its lock come from the foundation header included here.

#ifndef CORE_SYSTEM_ENVIRONMENT_HPP
#define CORE_SYSTEM_ENVIRONMENT_HPP

#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/system/Environment.hpp>

namespace core::system {

// --- Environment lists (no lock: a list belongs to its caller) ---------------------------

// The value of the first pair named `name`; the empty text when there is none.
std::string getenv(const Options& environment, const std::string& name);

// Gives the first pair named `name` the value, or appends (name, value).
void setenv(Options* pEnvironment, const std::string& name, const std::string& value);

// Removes every pair named `name`; the others keep their order.
void unsetenv(Options* pEnvironment, const std::string& name);

// Splits "NAME=value" at its first "="; false for a text without "=".
bool parseEnvironmentEntry(const std::string& entry, Option* pEntry);

// The process environment with `extras` set over it in order.
void overlayProcessEnvironment(const Options& extras, Options* pEnvironment);

// Copies each named process variable that is set and not empty into the list; replacing a
// different non-empty list value is logged as a warning.
void forwardEnvVars(const std::vector<std::string>& names, Options* pEnvironment);

// Replaces $NAME (where NAME ends at a word end) and ${NAME} by the list's values, pair by
// pair in list order. Names match literally and values are copied literally.
std::string expandVariables(const Options& environment, const std::string& text);

// --- PATH editing (":" separated) --------------------------------------------------------

// `directory` alone when `path` is empty; else joined in front or behind with ":".
std::string addToPathList(const std::string& path, const std::string& directory, bool prepend);
void addToPath(std::string* pPath, const std::string& directory, bool prepend);
void addToPath(Options* pEnvironment, const std::string& directory, bool prepend);

// Edits the process's own PATH.
void addToProcessPath(const std::string& directory, bool prepend);

// --- Encryption version bounds ----------------------------------------------------------

// Sets ZENTH_ENCRYPTION_MINIMUM_VERSION and ZENTH_ENCRYPTION_MAXIMUM_VERSION in the list to
// the current bounds, so a child encrypts and decrypts as this process does.
void exportEncryptionVersionBounds(Options* pEnvironment);

// Reads the two variables from the process environment; each non-empty one that starts with
// a number within the signed 32-bit range becomes its bound. Any other value leaves that
// bound unchanged and is logged as a warning.
void loadEncryptionVersionBoundsFromEnvironment();

// --- Start-up helpers --------------------------------------------------------------------

// Logs the error (unless success or expected) and returns the failure exit status 1.
int logErrorIfAny(const Error& error, const ErrorLocation& location);

// Logs the message at ERROR and returns the failure exit status 1.
int logErrorMessageAndFail(const std::string& message, const ErrorLocation& location);

// The success exit status 0.
int successExitCode();

// A new random (version 4) UUID in lower-case hexadecimal: 36 characters with dashes, or 32.
std::string generateUuid(bool includeDashes = true);

// Eight upper-case hexadecimal digits: the CRC-32 of a new dash-less UUID.
std::string generateShortUuid();

// Level 1 logs at ERROR, 2 WARNING, 3 INFO, 4 DEBUG, in `section`; other levels log nothing.
void logAtLevel(int level, const std::string& message, const std::string& section = std::string());
void logAtLevel(int level, const char* message, const std::string& section = std::string());

}  // namespace core::system

#endif  // CORE_SYSTEM_ENVIRONMENT_HPP
