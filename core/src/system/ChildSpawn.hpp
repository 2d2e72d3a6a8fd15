// Starting a thread-safe child without copying the parent's address space: the child runs in
// the parent's memory until it executes the program or exits, while the calling thread waits.
// No page table is copied and no page is copied on write by either side, which is most of the
// cost of a fork in a large, many-threaded program.

#ifndef CORE_SYSTEM_CHILD_SPAWN_HPP
#define CORE_SYSTEM_CHILD_SPAWN_HPP

#include <sys/types.h>

#include <cstddef>

#include <core/system/ResourceLimits.hpp>

namespace core::system {

// Everything the child does, worked out before it starts: the child makes raw system calls
// only and reads nothing but this request and what it points to.
struct ChildSpawnRequest {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;

  // The account to become: its groups first, then the group id, then the user id.
  bool switchAccount = false;
  uid_t userId = 0;
  gid_t groupId = 0;
  const gid_t* groups = nullptr;
  std::size_t groupCount = 0;

  // Real and saved ids take the effective ones.
  bool effectiveIdsOnly = false;
  bool newSession = false;
  bool ownProcessGroup = false;
  // SIGTERM when the starting thread ends; sent at once when the parent is already gone.
  bool dieWithParent = false;
  pid_t parentPid = -1;

  // The three pipes as pipe() made them: [0] reads, [1] writes.
  const int* stdinPipe = nullptr;
  const int* stdoutPipe = nullptr;
  const int* stderrPipe = nullptr;
  bool stderrToStdout = false;

  // Where closing every number stops when the descriptors can be neither closed as one range
  // nor listed (descriptorSweepEnd of the parent's soft limit).
  RLimitType sweepEnd = 0;
};

// Starts the child and returns once it has executed the program or ended: its pid, or -1 with
// errno set when no child could be made. A step that fails in the child ends it with the
// step's errno as its exit code, as a failed exec does. The child starts with an empty signal
// mask, the parent's ignored signals still ignored, and only descriptors 0, 1 and 2 open.
pid_t spawnChild(const ChildSpawnRequest& request);

}  // namespace core::system

#endif  // CORE_SYSTEM_CHILD_SPAWN_HPP
