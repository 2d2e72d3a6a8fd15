// The members of a submitted job that the plugins read, with the JSON kind each must have, so
// that a job the plugins would refuse is refused here with the member and what it must be.
// Only kinds and required members are checked; the values are the plugins' to judge.

#ifndef LAUNCHER_JOB_OBJECT_CHECK_HPP
#define LAUNCHER_JOB_OBJECT_CHECK_HPP

#include <optional>
#include <string>

namespace core::json {
class Object;
}

namespace job_launcher::api {

// The first member of `job` that has the wrong kind or is missing, as "value for key
// 'environment[1].name' must be a string" or "key 'name' is missing; it must be a string";
// nothing when every member is as the plugins read it. A member that is null counts as absent.
std::optional<std::string> findInvalidJobMember(const core::json::Object& job);

}  // namespace job_launcher::api

#endif  // LAUNCHER_JOB_OBJECT_CHECK_HPP
