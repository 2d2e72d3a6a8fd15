// The steps that prepare the shell's session and hand the process over to it.

#ifndef DRASTEL_SESSION_HPP
#define DRASTEL_SESSION_HPP

#include <optional>
#include <string>
#include <vector>

#include <drastel/Options.hpp>

namespace drastel {

// Reads a descriptor to its end.
Outcome<std::string> readAll(int fd);

// A descriptor positioned at the start of an anonymous file holding `text`. A file and not a
// pipe, so that input of any size is there before the shell starts reading.
Outcome<int> createInputFile(const std::string& text);

// The cgroup.procs file of a cgroup option: absolute paths as they are, relative ones under
// /sys/fs/cgroup.
std::string cgroupProcsPath(const std::string& cgroup);

// Writes `pid` into the cgroup's cgroup.procs.
std::optional<Failure> joinCgroup(const std::string& cgroup, int pid);

// The whole run: parse, read the profile, prepare, exec. Returns only on failure (or after
// printing the usage), with the exit code; the failure message is already on stderr.
int run(const std::vector<std::string>& arguments);

}  // namespace drastel

#endif  // DRASTEL_SESSION_HPP
