// Reading a process's descriptor directory (/proc/<pid>/fd) with nothing but system calls and
// a buffer on the stack, for code that runs where allocating, taking a lock or calling a
// function a sanitizer intercepts is not allowed: a forked child before exec, or a child that
// shares the parent's memory.

#ifndef CORE_SYSTEM_DESCRIPTOR_DIRECTORY_HPP
#define CORE_SYSTEM_DESCRIPTOR_DIRECTORY_HPP

// Leaves a function out of the sanitizers' instrumentation: in a child that shares the
// parent's memory their bookkeeping belongs to the parent's threads.
#define VX_UNINSTRUMENTED __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

namespace core::system {

// Calls `visit(context, number)` for each descriptor number in the open directory, in the
// order the directory gives them, until `visit` returns false. True when the directory was
// read to its end; false when a read failed or `visit` stopped it. Leaves the directory open.
// Closing a number already visited does not disturb the listing: the directory goes by number.
bool readDescriptorDirectory(int directory, bool (*visit)(void* context, int number),
                             void* context);

}  // namespace core::system

#endif  // CORE_SYSTEM_DESCRIPTOR_DIRECTORY_HPP
