// The process environment: one lock that serialises every access to it (and fork), and the
// four operations through which the whole system reads and changes it.

#ifndef SHARED_CORE_SYSTEM_ENVIRONMENT_HPP
#define SHARED_CORE_SYSTEM_ENVIRONMENT_HPP

#include <string>
#include <utility>
#include <vector>

namespace core::system {

// An environment (or argument list) for a child process: ordered (name, value) pairs. Names
// compare byte for byte; a list may hold a name twice.
using Option = std::pair<std::string, std::string>;
using Options = std::vector<Option>;

// Locks and unlocks the process-wide environment mutex. They are also the fork handlers:
// taken before a fork, released after it in the parent and in the child.
void lockEnvironment();
void unlockEnvironment();

// Holds the environment mutex for its lifetime. The mutex is not recursive: code holding it
// must not call any other environment operation.
class EnvironmentLock {
 public:
  EnvironmentLock() { lockEnvironment(); }
  ~EnvironmentLock() { unlockEnvironment(); }
  EnvironmentLock(const EnvironmentLock&) = delete;
  EnvironmentLock& operator=(const EnvironmentLock&) = delete;
};

// The variable's value; the empty text when it is unset (unset and empty look the same).
std::string getenv(const std::string& name);

// Sets the variable, replacing any value. A name the C library refuses (empty, or holding
// "=") leaves the environment unchanged, silently.
void setenv(const std::string& name, const std::string& value);

// Removes the variable; a refusal is ignored.
void unsetenv(const std::string& name);

// Appends one pair per process environment entry that holds "=" (others are skipped). The
// list is not cleared first.
void environment(Options* pEnvironment);

}  // namespace core::system

#endif  // SHARED_CORE_SYSTEM_ENVIRONMENT_HPP
