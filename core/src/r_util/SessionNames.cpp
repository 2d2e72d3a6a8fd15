#include <core/r_util/SessionNames.hpp>

#include <iterator>

namespace core::r_util {

namespace {

constexpr const char* kKnownProjectFileKeys[] = {
    "Version",
    "ProjectId",
    "RVersion",
    "RestoreWorkspace",
    "SaveWorkspace",
    "AlwaysSaveHistory",
    "EnableCodeIndexing",
    "UseSpacesForTab",
    "NumSpacesForTab",
    "Encoding",
    "RnwWeave",
    "LaTeX",
    "RootDocument",
    "AutoAppendNewline",
    "StripTrailingWhitespace",
    "LineEndingConversion",
    "BuildType",
    "PackageUseDevtools",
    "PackageCleanBeforeInstall",
    "PackagePath",
    "PackageInstallArgs",
    "PackageBuildArgs",
    "PackageBuildBinaryArgs",
    "PackageCheckArgs",
    "PackageRoxygenize",
    "MakefilePath",
    "WebsitePath",
    "CustomScriptPath",
    "Tutorial",
    "UseNativePipeOperator",
    "QuitChildProcessesOnExit",
    "DisableExecuteRprofile",
    "DefaultOpenDocs",
    "DefaultTutorial",
    "MarkdownWrap",
    "MarkdownWrapAtColumn",
    "MarkdownReferences",
    "MarkdownCanonical",
    "ZoteroLibraries",
    "PythonType",
    "PythonVersion",
    "PythonPath",
    "SpellingDictionary",
    "ProjectName",
};

}  // namespace

const std::set<std::string>& knownProjectFileKeys() {
  static const std::set<std::string> keys(std::begin(kKnownProjectFileKeys),
                                          std::end(kKnownProjectFileKeys));
  return keys;
}

bool isKnownProjectFileKey(const std::string& key) {
  return knownProjectFileKeys().count(key) != 0;
}

}  // namespace core::r_util
