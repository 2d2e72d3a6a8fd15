#include <core/r_util/RProjectFile.hpp>

#include <vector>

#include <core/StringUtils.hpp>
#include <shared_core/Logger.hpp>

namespace core::r_util {

namespace {

bool isProjectFileName(const FilePath& path) {
  return path.getExtensionLowerCase() == kProjectFileExtension;
}

}  // namespace

FilePath projectFromDirectory(const FilePath& directory) {
  FilePath dir(directory.getWeaklyCanonicalPath());
  std::string dirName = dir.getFilename();

  if (dirName.empty() || dirName[0] != '/') {
    FilePath named = dir.completeChildPath(dirName + kProjectFileExtension);
    if (named.exists())
      return named;
  }

  std::vector<FilePath> children;
  Error error = dir.getChildren(children);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return FilePath();
  }

  const std::string lowerDirName = string_utils::toLower(dirName);
  std::vector<FilePath> candidates;
  for (const FilePath& child : children) {
    if (!isProjectFileName(child) || child.isDirectory())
      continue;
    if (string_utils::toLower(child.getStem()) == lowerDirName)
      return child;
    candidates.push_back(child);
  }
  if (candidates.empty())
    return FilePath();
  // The most recently modified; the listing order decides between equal times.
  FilePath newest = candidates.front();
  std::time_t newestTime = newest.getLastWriteTime();
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    std::time_t time = candidates[i].getLastWriteTime();
    if (time > newestTime) {
      newest = candidates[i];
      newestTime = time;
    }
  }
  return newest;
}

Error findProjectFile(FilePath filePath, FilePath anchorPath, FilePath* pProjectFilePath) {
  if (isProjectFileName(filePath)) {
    *pProjectFilePath = filePath;
    return Success();
  }
  if (!filePath.isDirectory())
    filePath = filePath.getParent();

  std::vector<FilePath> stopList;
  for (FilePath stop = anchorPath; stop.exists(); stop = stop.getParent()) {
    stopList.push_back(stop);
    if (stop.getParent() == stop)
      break;
  }

  FilePath current = filePath;
  while (true) {
    if (!current.exists())
      return fileNotFoundError(current, ERROR_LOCATION);
    for (const FilePath& stop : stopList) {
      if (current == stop)
        return fileNotFoundError(current, ERROR_LOCATION);
    }
    if (current.completeChildPath(kProjectUserDirectory).exists()) {
      FilePath projectFile = projectFromDirectory(current);
      if (!projectFile.isEmpty()) {
        *pProjectFilePath = projectFile;
        return Success();
      }
    }
    FilePath parent = current.getParent();
    if (parent == current)
      return fileNotFoundError(current, ERROR_LOCATION);
    current = parent;
  }
}

Error findProjectConfig(FilePath filePath, const FilePath& anchorPath, RProjectConfig* pConfig) {
  FilePath projectFilePath;
  Error error = findProjectFile(filePath, anchorPath, &projectFilePath);
  if (error)
    return error;
  std::string userMessage;
  return readProjectFile(projectFilePath, pConfig, &userMessage);
}

FilePath findWebsiteRoot(const FilePath& filePath) {
  FilePath dir = filePath.getParent();
  while (!dir.isEmpty()) {
    if (isWebsiteDirectory(dir))
      return dir;
    FilePath parent = dir.getParent();
    if (parent == dir)
      break;
    dir = parent;
  }
  return FilePath();
}

}  // namespace core::r_util
