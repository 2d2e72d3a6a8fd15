#include "StackGuard.hpp"

#include <pthread.h>

#include <cstdint>

namespace template_engine::detail {

namespace {

// What must stay free for the work done between two checks (a function call, the YAML
// writer, the sanitizers' own frames).
constexpr std::uintptr_t kReserve = 256 * 1024;

std::uintptr_t readStackLimit() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0)
    return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int rc = ::pthread_attr_getstack(&attributes, &low, &size);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0 || size <= kReserve)
    return 0;
  return reinterpret_cast<std::uintptr_t>(low) + kReserve;
}

}  // namespace

bool stackNearlyExhausted() {
  // The stack grows down on every platform this runs on.
  thread_local const std::uintptr_t limit = readStackLimit();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return limit != 0 && here < limit;
}

}  // namespace template_engine::detail
