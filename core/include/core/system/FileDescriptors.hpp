// Listing and closing a process's descriptors, the parent-child hand-over through which a
// forked child learns which inherited descriptors to close before it executes a program,
// and the standard streams.

#ifndef CORE_SYSTEM_FILE_DESCRIPTORS_HPP
#define CORE_SYSTEM_FILE_DESCRIPTORS_HPP

#include <sys/types.h>

#include <vector>

#include <shared_core/Error.hpp>

#include <core/system/ResourceLimits.hpp>

namespace core::system {

// The open descriptor numbers of a process (/proc/<pid>/fd), or of the own process.
Error getOpenFileDescriptors(pid_t pid, std::vector<int>* pFds);
Error getOpenFileDescriptors(std::vector<int>* pFds);

// Close every open descriptor of the own process numbered at least `fdStart`. Only for a
// single-threaded child or a daemonising process.
Error closeFileDescriptorsFrom(int fdStart);
Error closeAllFileDescriptors();
Error closeNonStdFileDescriptors();

// One past the highest number a descriptor can have in a process whose soft limit on open
// files is `fdLimit` (or was higher before): where a close-every-number sweep must stop.
RLimitType descriptorSweepEnd(RLimitType fdLimit);

// Closes 3 up to `fdLimit` - 1 without listing; RLIM_INFINITY means 1024.
void closeNonStdFileDescriptorsBelow(RLimitType fdLimit);

// Parent side of the hand-over, right after fork: writes the child's open descriptor numbers
// to `pipeFd` as 4-byte integers, then -1. `fdStart` is not used on this side.
Error closeChildFileDescriptorsFrom(pid_t childPid, int pipeFd, int fdStart);

// Child side, between fork and exec (reads and closes only): closes every received number at
// least `fdStart` except `pipeFd`. When the parent sent no number, it closes every
// descriptor from `fdStart` up, except `pipeFd`. `fdLimit` is the parent's soft limit on
// open files, read before the fork.
void closeFileDescriptorsFromParent(int pipeFd, int fdStart, RLimitType fdLimit);

void closeStdFileDescriptors();
void attachStdFileDescriptorsToDevNull();
void reattachStdStreamsToDevNull();

bool stdoutIsTerminal();
bool stderrIsTerminal();

pid_t posixGetpid();

}  // namespace core::system

#endif  // CORE_SYSTEM_FILE_DESCRIPTORS_HPP
