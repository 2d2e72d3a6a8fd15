/*
 * Reads an R package's DESCRIPTION file into an RPackageInfo and uses it to answer simple
 * questions about a directory. read insists on the Package and Version fields and takes the others
 * if present; the archive names and both directory helpers build on its result.
 */
#include <core/r_util/RPackageInfo.hpp>

#include <cerrno>
#include <map>

#include <boost/format.hpp>

#include <core/text/DcfParser.hpp>
#include <shared_core/Logger.hpp>

namespace core::r_util {

namespace {

constexpr char kDescription[] = "DESCRIPTION";

// The caller passes its own location, so the error points at the check that failed rather than at
// this helper.
Error fieldNotFoundError(const FilePath& descFilePath, const std::string& fieldName,
                         const ErrorLocation& location) {
  return systemError(EPROTO, fieldName + " field not found in " + descFilePath.getPath(), location);
}

}  // namespace

Error RPackageInfo::read(const FilePath& packageDir) {
  FilePath descFilePath = packageDir.completeChildPath(kDescription);
  if (!descFilePath.exists())
    return fileNotFoundError(descFilePath, ERROR_LOCATION);

  std::map<std::string, std::string> fields;
  std::string userMessage;
  Error error = text::parseDcfFile(descFilePath, true, &fields, &userMessage);
  if (error)
    return error;

  auto it = fields.find("Package");
  if (it == fields.end())
    return fieldNotFoundError(descFilePath, "Package", ERROR_LOCATION);
  name_ = it->second;
  it = fields.find("Version");
  if (it == fields.end())
    return fieldNotFoundError(descFilePath, "Version", ERROR_LOCATION);
  version_ = it->second;

  const std::pair<const char*, std::string*> optional[] = {
      {"Depends", &depends_},
      {"Imports", &imports_},
      {"Suggests", &suggests_},
      {"LinkingTo", &linkingTo_},
      {"SystemRequirements", &systemRequirements_},
      {"Type", &type_},
      {"RdMacros", &rdMacros_},
  };
  // A missing field leaves its member as it was, except Type, which becomes "Package"; a
  // DESCRIPTION without Type thus counts as a package in directoryHoldsPackage.
  for (const auto& [field, member] : optional) {
    it = fields.find(field);
    if (it != fields.end())
      *member = it->second;
    else if (member == &type_)
      type_ = "Package";
  }
  return Success();
}

// Name abc, version 1.2 and extension tar.gz give abc_1.2.tar.gz.
std::string RPackageInfo::archiveFilename(const std::string& extension) const {
  return boost::str(boost::format("%1%_%2%.%3%") % name_ % version_ % extension);
}

std::string RPackageInfo::sourceArchiveFilename() const {
  return archiveFilename("tar.gz");
}

// An unreadable or incomplete DESCRIPTION simply means no, and the error is not logged here.
bool directoryHoldsPackage(const FilePath& dir) {
  if (!dir.completeChildPath(kDescription).exists())
    return false;
  RPackageInfo info;
  if (info.read(dir))
    return false;
  return info.type() == "Package";
}

// Does not look at Type, and unlike directoryHoldsPackage it logs a failed read.
std::string packageNameFromDirectory(const FilePath& dir) {
  if (!dir.completeChildPath(kDescription).exists())
    return std::string();
  RPackageInfo info;
  Error error = info.read(dir);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return std::string();
  }
  return info.name();
}

}  // namespace core::r_util
