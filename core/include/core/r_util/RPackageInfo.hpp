// What a package's DESCRIPTION file says about it.

#ifndef CORE_R_UTIL_R_PACKAGE_INFO_HPP
#define CORE_R_UTIL_R_PACKAGE_INFO_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::r_util {

class RPackageInfo {
 public:
  // Reads the DESCRIPTION file of `packageDir`; "Package" and "Version" are required.
  Error read(const FilePath& packageDir);

  // name_version.extension
  std::string archiveFilename(const std::string& extension) const;
  std::string sourceArchiveFilename() const;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& depends() const { return depends_; }
  const std::string& imports() const { return imports_; }
  const std::string& suggests() const { return suggests_; }
  const std::string& linkingTo() const { return linkingTo_; }
  const std::string& systemRequirements() const { return systemRequirements_; }
  const std::string& type() const { return type_; }
  const std::string& rdMacros() const { return rdMacros_; }

 private:
  std::string name_;
  std::string version_;
  std::string depends_;
  std::string imports_;
  std::string suggests_;
  std::string linkingTo_;
  std::string systemRequirements_;
  std::string type_;
  std::string rdMacros_;
};

// True when the directory's DESCRIPTION reads and declares a package (the default type).
bool directoryHoldsPackage(const FilePath& dir);

// The package name from the directory's DESCRIPTION, or empty (a read failure is logged).
std::string packageNameFromDirectory(const FilePath& dir);

}  // namespace core::r_util

#endif  // CORE_R_UTIL_R_PACKAGE_INFO_HPP
