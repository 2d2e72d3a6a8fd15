// Parsing helpers of the /proc readers, kept out of the public header so that the tests can
// reach the cases /proc itself never produces.

#ifndef CORE_SYSTEM_PROC_STAT_HPP
#define CORE_SYSTEM_PROC_STAT_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace core::system::detail {

// The fields of a /proc/<pid>/stat line: the command name, from the first "(" to the last
// ")", is one field whatever it holds; everything else is split at runs of spaces.
std::vector<std::string> splitStatFields(const std::string& line);

// Boot time plus start ticks, in whole seconds since the epoch (the fraction dropped).
std::int64_t creationSeconds(double bootTime, double startTicks, double ticksPerSecond);

}  // namespace core::system::detail

#endif  // CORE_SYSTEM_PROC_STAT_HPP
