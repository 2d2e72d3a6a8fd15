// Keeps deep parsing and execution from running off the end of the calling thread's stack.

#ifndef TEMPLATE_ENGINE_STACK_GUARD_HPP
#define TEMPLATE_ENGINE_STACK_GUARD_HPP

#include <cstddef>

namespace template_engine::detail {

// True when less than a safe margin of the calling thread's stack is left below the caller's
// frame. The thread's stack bounds are read once per thread.
bool stackNearlyExhausted();

}  // namespace template_engine::detail

#endif  // TEMPLATE_ENGINE_STACK_GUARD_HPP
