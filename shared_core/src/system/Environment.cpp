#include <shared_core/system/Environment.hpp>

#include <pthread.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace core::system {

namespace {

// Statically initialised, so it is usable before any constructor runs and never destroyed.
pthread_mutex_t s_environmentMutex = PTHREAD_MUTEX_INITIALIZER;

// Registers the lock with fork before main runs: a fork waits for any environment access in
// progress, and the child (whose only thread is the forking one) starts with the lock free.
struct ForkHandlerRegistration {
  ForkHandlerRegistration() {
    ::pthread_atfork(lockEnvironment, unlockEnvironment, unlockEnvironment);
  }
};
const ForkHandlerRegistration s_forkHandlerRegistration;

}  // namespace

void lockEnvironment() {
  ::pthread_mutex_lock(&s_environmentMutex);
}

void unlockEnvironment() {
  ::pthread_mutex_unlock(&s_environmentMutex);
}

std::string getenv(const std::string& name) {
  EnvironmentLock lock;
  // The value is copied while the lock is held: another thread's setenv may free it.
  const char* value = ::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

void setenv(const std::string& name, const std::string& value) {
  EnvironmentLock lock;
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetenv(const std::string& name) {
  EnvironmentLock lock;
  ::unsetenv(name.c_str());
}

void environment(Options* pEnvironment) {
  if (pEnvironment == nullptr)
    return;
  EnvironmentLock lock;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* separator = std::strchr(*entry, '=');
    if (separator == nullptr)
      continue;
    pEnvironment->emplace_back(std::string(static_cast<const char*>(*entry), separator),
                               std::string(separator + 1));
  }
}

}  // namespace core::system
