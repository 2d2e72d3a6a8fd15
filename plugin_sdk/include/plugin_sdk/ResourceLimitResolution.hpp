// One resource limit for a user from the values that every matching profile section gives
// (one entry per section in the profile's order, empty where a section does not set the
// limit), combined as the plugin's resource-limit-mode asks. A limit of 0 means no limit.

#ifndef PLUGIN_SDK_RESOURCE_LIMIT_RESOLUTION_HPP
#define PLUGIN_SDK_RESOURCE_LIMIT_RESOLUTION_HPP

#include <vector>

#include <boost/optional.hpp>

#include <plugin_sdk/ResourceLimitMode.hpp>

namespace job_launcher::impls {

// LastMatch: the last entry that holds a value, whatever it is; 0 when none does.
// Min: the tightest limit set: empty entries and 0 are skipped, the first negative value
//      met is the answer at once, else the smallest value; 0 when nothing is left.
// Max: the loosest: the first empty or 0 entry makes the answer 0 (a matching section that
//      sets no limit lifts it), the first negative value met before that is the answer,
//      else the largest value; 0 for no entries.
// Any other mode value is taken as LastMatch. Never fails.
double resolveResourceLimit(const std::vector<boost::optional<double>>& values,
                            ResourceLimitMode mode);
int resolveResourceLimit(const std::vector<boost::optional<int>>& values, ResourceLimitMode mode);

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_RESOURCE_LIMIT_RESOLUTION_HPP
