// An environment variable set (or removed) for the life of the object and restored after.
// The environment is process-wide: use it only where no other thread reads it meanwhile.

#ifndef TESTING_SCOPED_ENV_HPP
#define TESTING_SCOPED_ENV_HPP

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

class ScopedEnvVar {
 public:
  // A null `value` removes the variable.
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_ENV_HPP
