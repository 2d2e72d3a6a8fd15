#include <core/r_util/SessionScopeCheck.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <core/r_util/RProjectFile.hpp>
#include <core/r_util/SessionNames.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

namespace core::r_util {

ScopeCheckResult checkSessionScope(
    const std::shared_ptr<IActiveSessionsStorage>& storage, const SessionScope& scope,
    const FilePath& userHomePath, const FilePath& rootStoragePath,
    const std::function<std::string(const ProjectId&)>& projectIdToPath, bool projectSharingEnabled,
    std::string* pProjectFilePath, std::string* pMessage) {
  ActiveSessions sessions(storage, rootStoragePath);
  std::shared_ptr<ActiveSession> session = sessions.get(scope.id(), {kActiveSessionProject});
  if (session->empty()) {
    *pMessage = "Empty active session with id: " + scope.id();
    return ScopeCheckResult::SessionUnusable;
  }
  if (!session->checkMetadata()) {
    *pMessage = "Session validation failed for: " + scope.id();
    return ScopeCheckResult::SessionUnusable;
  }

  if (scope.project().id() == kProjectNoneId) {
    std::string project = session->readProperty(kActiveSessionProject);
    if (project != "none") {
      *pMessage =
          "Expected project of 'none' but found: " + project + " for session: " + scope.id();
      return ScopeCheckResult::ProjectMismatch;
    }
  } else {
    std::string projectPath = projectIdToPath(scope.project());
    if (projectPath.empty()) {
      *pMessage =
          "Project with id: " + scope.project().id() + " - not found in project-id-mappings";
      return ScopeCheckResult::ProjectUnavailable;
    }
    FilePath projectDir = FilePath::resolveHomeAlias(projectPath, userHomePath);
    std::string recorded = session->readProperty(kActiveSessionProject);
    if (projectPath != recorded) {
      FilePath recordedDir = FilePath::resolveHomeAlias(recorded, userHomePath);
      if (projectDir != recordedDir) {
        *pMessage = "Project paths do not match:" + projectPath + " and " + recorded +
                    " for session: " + scope.id();
        return ScopeCheckResult::ProjectMismatch;
      }
    }
    if (recorded.empty()) {
      *pMessage = "Session has no project recorded for session: " + scope.id();
      return ScopeCheckResult::ProjectMismatch;
    }
    if (!projectDir.exists()) {
      *pMessage = "Project directory does not exist:" + projectDir.getPath();
      return ScopeCheckResult::ProjectUnavailable;
    }
    FilePath projectFile = projectFromDirectory(projectDir);
    if (projectFile.isEmpty() || !projectFile.exists()) {
      *pMessage =
          "Project file does not exist:" + projectFile.getPath() + " for session: " + scope.id();
      return ScopeCheckResult::ProjectUnavailable;
    }
    *pProjectFilePath = projectFile.getPath();
  }

  if (projectSharingEnabled)
    return ScopeCheckResult::Valid;
  if (isSharedPath(*pProjectFilePath, userHomePath)) {
    *pMessage = "Project path requires project sharing but sharing is not enabled for: " +
                *pProjectFilePath;
    return ScopeCheckResult::ProjectUnavailable;
  }
  return ScopeCheckResult::Valid;
}

bool isSharedPath(const std::string& projectPath, const FilePath& userHomePath) {
  FilePath path = FilePath::resolveHomeAlias(projectPath, userHomePath);
  if (!path.exists())
    return false;

  struct stat info {};
  if (::stat(path.getPath().c_str(), &info) != 0) {
    Error error = systemError(errno, ERROR_LOCATION);
    error.addProperty("path", path.getPath());
    log::logError(error, ERROR_LOCATION);
    return false;
  }
  if (info.st_uid == ::geteuid())
    return false;
  if ((info.st_mode & S_IRWXO) != 0)
    return false;

  core::system::User user;
  Error error = core::system::User::getCurrentUser(&user);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return false;
  }
  if (info.st_gid == user.getGroupId())
    return false;
  return ::group_member(info.st_gid) == 0;
}

}  // namespace core::r_util
