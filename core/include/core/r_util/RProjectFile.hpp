// R project files (".hvproj"): the settings record, reading and writing the file, and finding
// the project file of a directory or of a path inside a project.

#ifndef CORE_R_UTIL_R_PROJECT_FILE_HPP
#define CORE_R_UTIL_R_PROJECT_FILE_HPP

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace core::r_util {

inline constexpr char kProjectFileExtension[] = ".hvproj";
inline constexpr char kProjectUserDirectory[] = ".hvproj.user";

enum YesNoAskValue : std::int32_t {
  DefaultValue = 0,
  YesValue = 1,
  NoValue = 2,
  AskValue = 3,
};

// "Yes", "No", "Ask"; "Default" for 0 and any other number.
std::string yesNoAskValueToString(int value);
std::ostream& operator<<(std::ostream& os, const YesNoAskValue& value);

struct RVersionInfo {
  RVersionInfo() : number("Default") {}
  RVersionInfo(const std::string& number, const std::string& arch = std::string())
      : number(number), arch(arch) {}
  bool operator==(const RVersionInfo&) const = default;

  std::string number;  // a version number such as 4.3.1, or "Default"
  std::string arch;    // empty, "32" or "64"
};

struct RProjectBuildDefaults {
  RProjectBuildDefaults()
      : roxygenize("rd,collate,namespace"), useDevtools(true), cleanBeforeInstall(true) {}
  std::string roxygenize;
  bool useDevtools;
  bool cleanBeforeInstall;
};

struct RProjectConfig {
  bool operator==(const RProjectConfig&) const = default;

  double version = 1.0;
  std::string projectId;
  RVersionInfo rVersion;
  YesNoAskValue saveWorkspace = DefaultValue;
  YesNoAskValue restoreWorkspace = DefaultValue;
  YesNoAskValue alwaysSaveHistory = DefaultValue;
  bool enableCodeIndexing = true;
  bool useSpacesForTab = true;
  int numSpacesForTab = 2;
  YesNoAskValue useNativePipeOperator = DefaultValue;
  bool autoAppendNewline = false;
  bool stripTrailingWhitespace = false;
  int lineEndings = -1;  // -1: the default; else a string_utils::LineEnding (3: no conversion)
  std::string encoding;
  std::string rnwWeave;
  std::string latex;
  std::string rootDocument;
  std::string buildType;
  std::string packagePath;
  std::string packageInstallArgs;
  std::string packageBuildArgs;
  std::string packageBuildBinaryArgs;
  std::string packageCheckArgs;
  std::string packageRoxygenize;
  bool packageUseDevtools = false;
  bool packageCleanBeforeInstall = true;
  std::string makefilePath;
  std::string websitePath;
  std::string customScriptPath;
  std::string tutorialPath;
  YesNoAskValue quitChildProcessesOnExit = DefaultValue;
  bool disableExecuteRprofile = false;
  std::string defaultOpenDocs;
  std::string defaultTutorial;
  std::string markdownWrap = "Default";
  int markdownWrapAtColumn = 72;
  std::string markdownReferences = "Default";
  YesNoAskValue markdownCanonical = DefaultValue;
  std::optional<std::vector<std::string>> zoteroLibraries;
  std::string pythonType;
  std::string pythonVersion;
  std::string pythonPath;
  std::string spellingDictionary;
  std::string projectName;
  std::string editorTheme;
  std::map<std::string, std::string> unknownFields;
};

// Reads the project file into `pConfig` (fields the file does not name keep what the caller
// or the defaults give). `pProvidedDefaults` tells whether a default stood in for a key
// worth writing back. On failure `pUserErrMsg` receives a one-line text for the user.
Error readProjectFile(const FilePath& projectFilePath, const RProjectConfig& defaultConfig,
                      const RProjectBuildDefaults& buildDefaults, RProjectConfig* pConfig,
                      bool* pProvidedDefaults, std::string* pUserErrMsg);
Error readProjectFile(const FilePath& projectFilePath, RProjectConfig* pConfig,
                      std::string* pUserErrMsg);

// Writes the record over the file through a temporary file and a rename. Line breaks inside
// values are written as continuation lines; a value with an empty inner line and a key that
// could not be read back are refused (EINVAL) and the file is left alone.
Error writeProjectFile(const FilePath& projectFilePath, const RProjectBuildDefaults& buildDefaults,
                       const RProjectConfig& config);

// Detects the build type from the project's directory, stores it (and the package fields
// it implies) in the record and returns it.
std::string detectBuildType(const FilePath& projectFilePath,
                            const RProjectBuildDefaults& buildDefaults, RProjectConfig* pConfig);

bool isWebsiteDirectory(const FilePath& projectDir);

// "--no-multiarch" becomes "--no-multiarch --with-keep.source"; true when changed.
bool updatePackageInstallArgsDefault(RProjectConfig* pConfig);

// The project file of a directory, or an empty path.
FilePath projectFromDirectory(const FilePath& directory);

// Walks up from `filePath` to the nearest directory holding ".hvproj.user" and a project
// file, never reaching `anchorPath` or a directory above it.
Error findProjectFile(FilePath filePath, FilePath anchorPath, FilePath* pProjectFilePath);
Error findProjectConfig(FilePath filePath, const FilePath& anchorPath, RProjectConfig* pConfig);

// The nearest website directory above `filePath` (not `filePath` itself), or an empty path.
FilePath findWebsiteRoot(const FilePath& filePath);

}  // namespace core::r_util

#endif  // CORE_R_UTIL_R_PROJECT_FILE_HPP
