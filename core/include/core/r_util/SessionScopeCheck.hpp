// Checking, before a session is reused for a scope, that the scope still fits what the
// active-session store records.

#ifndef CORE_R_UTIL_SESSION_SCOPE_CHECK_HPP
#define CORE_R_UTIL_SESSION_SCOPE_CHECK_HPP

#include <functional>
#include <memory>
#include <string>

#include <core/r_util/ActiveSessions.hpp>
#include <core/r_util/SessionContext.hpp>
#include <shared_core/FilePath.hpp>

namespace core::r_util {

enum class ScopeCheckResult {
  Valid = 0,
  SessionUnusable = 1,
  ProjectMismatch = 2,
  ProjectUnavailable = 3,
};

// `projectIdToPath` maps a project id to its directory (empty when unknown) and must be set.
// `pMessage` is written only for a result other than Valid; `pProjectFilePath` only when the
// project file was found.
ScopeCheckResult checkSessionScope(
    const std::shared_ptr<IActiveSessionsStorage>& storage, const SessionScope& scope,
    const FilePath& userHomePath, const FilePath& rootStoragePath,
    const std::function<std::string(const ProjectId&)>& projectIdToPath, bool projectSharingEnabled,
    std::string* pProjectFilePath, std::string* pMessage);

// True when the path exists but the current user reaches it neither as its owner, nor
// through the bits for others, nor through its group.
bool isSharedPath(const std::string& projectPath, const FilePath& userHomePath);

}  // namespace core::r_util

#endif  // CORE_R_UTIL_SESSION_SCOPE_CHECK_HPP
